#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <cstdint>

namespace dv {

// Pointer shapes of the image view.
inline constexpr int kPointerDefault = 0;
inline constexpr int kPointerPan = 16;
inline constexpr int kPointerPanDrag = 17;

// Mouse buttons as the notifications report them.
inline constexpr int kButtonLeft = 1;
inline constexpr int kButtonRight = 2;

// Largest image the view decodes (pixels), well above any scanned page: an
// A3 sheet at 600 dpi is 70 megapixels, A0 at 300 dpi 140.
inline constexpr qint64 kMaxImagePixels = 200LL * 1000 * 1000;
// Allocation ceiling for one decode, in megabytes.
inline constexpr int kDecodeAllocationLimitMB = 512;

// Zoom factors the view accepts; others are refused with a ServerError.
inline constexpr float kViewMinZoom = 0.005f;
inline constexpr float kViewMaxZoom = 10.0f;

// The image view: one page image shown at a zoom factor, with scroll offsets,
// rotation, colour operations, a rubber band and mouse notifications in twips.
// Paints only what is visible; shrinking is filtered (1-bit pages through an
// 8-bit grey copy), enlarging is nearest-neighbour.
class ImageX : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit ImageX(QWidget* parent = nullptr);
    ~ImageX() override;

    // Loads an image file; throws ServerError with a description the caller
    // shows under "Error Displaying Image". On failure the view is empty.
    void LoadFile(const QString& path);
    // Same as LoadFile for an image already in memory (tests, imports).
    void SetImage(const QImage& image, const QString& fileName = QString());
    // Empties the view: no file name, no picture.
    void Clear();
    // Forgets the file name only; the picture stays.
    void ClearFileName();
    QString FileName() const { return fileName_; }
    bool HasImage() const { return !image_.isNull(); }

    // The shown image (after rotation and colour operations), for copy, save
    // and print.
    const QImage& Image() const;

    // Zoom factor in effect; 1 is one image pixel per screen pixel. A factor
    // outside kViewMinZoom..kViewMaxZoom or not finite throws ServerError.
    float ZoomFactor() const { return zoom_; }
    void SetZoomFactor(float factor);

    // Scroll offsets in screen pixels, kept inside the scroll range.
    int32_t ScrollX() const;
    int32_t ScrollY() const;
    void SetScrollX(int32_t x);
    void SetScrollY(int32_t y);

    // Image size in pixels (after rotation) and in twips at factor 1.
    int16_t ImageWidth() const;
    int16_t ImageHeight() const;
    int32_t ImageWidthTwips() const;
    int32_t ImageHeightTwips() const;
    int BitsPerPixel() const;

    // Rotates the shown copy by a multiple of 90 degrees (positive turns
    // clockwise on screen); other angles throw ServerError.
    void Rotate(double degrees);
    // Converts to the given depth (8 or 24/32); the two options are accepted
    // for the callers' sake and must be 0.
    void ConvertColorDepth(int bitsPerPixel, int option1 = 0, int option2 = 0);
    // Replaces every pixel whose red, green and blue each lie within the
    // channels of `from`..`to` by `replacement`.
    void ReplaceColorRange(const QColor& from, const QColor& to, const QColor& replacement);

    // Rubber band, points in screen pixels of the view.
    void StartRubberBand(QPoint viewPixel);
    void MoveRubberBand(QPoint viewPixel);
    void EndRubberBand();
    bool RubberBandActive() const { return bandActive_; }
    // The band in image pixels; width and height negative when dragged up
    // or left.
    int32_t RubberBandLeft() const;
    int32_t RubberBandTop() const;
    int32_t RubberBandWidth() const;
    int32_t RubberBandHeight() const;

    // Pointer shape: kPointerDefault, kPointerPan or kPointerPanDrag.
    void SetMousePointer(int shape);
    int MousePointer() const { return pointer_; }

    // While suspended the view keeps its last picture on screen.
    void SetRepaintSuspended(bool suspended);
    bool RepaintSuspended() const { return suspended_; }

    void SetBackColor(const QColor& color);
    QColor BackColor() const { return back_; }

    // Puts the shown image on the clipboard; throws ServerError without one.
    void CopyToClipboard() const;

    // Screen twips per pixel of this view (1440 / logical DPI).
    double TwipsPerPixelX() const;
    double TwipsPerPixelY() const;

    // True once the exact (filtered) picture for the current factor is ready.
    bool ExactPictureReady() const;
    // Builds the exact picture now instead of after the debounce.
    void FinishPendingScale();

Q_SIGNALS:
    // Button kButtonLeft/kButtonRight, shift state (1 shift, 2 ctrl, 4 alt),
    // position in twips relative to the view's top-left corner.
    void MouseDown(int button, int shift, float xTwips, float yTwips);
    void MouseMove(int button, int shift, float xTwips, float yTwips);
    void MouseUp(int button, int shift, float xTwips, float yTwips);
    // A click in the view: the user turned to it.
    void UserNotify();
    void FocusIn();
    void FocusOut();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void ImageChanged();
    void UpdateScrollBars();
    void SetBarRange(class QScrollBar* bar, int maximum);
    void InvalidateScaled();
    void ColoursChanged();
    QPoint ContentOrigin() const;
    // The part of the view the page covers, and its repaint.
    QRect PageOnScreen() const;
    void UpdatePage();
    // The repaint of where the page was (`before`) and is, which is then
    // remembered as laid out.
    void UpdateMovedPage(const QRect& before);
    void BuildExact();
    QSize ScaledSize() const;
    QPoint ImageToView(QPointF imagePixel) const;
    QPointF ViewToImage(QPoint viewPixel) const;
    QRect BandViewRect() const;
    void PaintImage(class QPainter& painter, const QRect& exposed);
    // Nearest-neighbour picture of `source` at `factor` over `area` (view
    // pixels; `origin` is where the scaled image's corner is).
    void PaintStretched(class QPainter& painter, const QImage& source, float factor, const QRect& area,
                        const QPoint& origin);
    // `source` drawn one to one over `area`, its corner at `origin`.
    void PaintOneToOne(class QPainter& painter, const QImage& source, const QRect& area, const QPoint& origin);

    QString fileName_;
    QImage image_; // the shown image in its own format
    // A 1-bit page converted to 8 bits is kept in its bits (same two
    // colours, same picture); the 8-bit copy is made only when asked for.
    bool depth8_ = false;
    mutable QImage image8_;
    QImage render_;   // image_ in a format the painter draws fast (not for two-colour pages)
    QImage coverage_; // two-colour page as 8-bit grey (255 = colour 1), the source for shrinking
    QImage exact_;    // whole image filtered to exactFactor_ (< 1)
    float exactFactor_ = 0;
    QImage tile_; // reused for nearest-neighbour drawing
    // Threads that help draw a large picture straight into the window.
    QThreadPool painters_;
    QTimer exactTimer_;
    QImage spare_; // the last emptied page, whose memory the next decode reuses
    QTimer spareTimer_;

    float zoom_ = 1.0f;
    QColor back_{0, 128, 128};
    bool suspended_ = false;
    QRegion deferred_;      // asked to be painted while suspended
    bool relayout_ = false; // scroll changes come from a new size, not a pan
    QRect laidOut_;         // where the page is on the view since the last layout
    int pointer_ = kPointerDefault;

    bool bandActive_ = false;
    QPointF bandStart_; // image pixels
    QPointF bandEnd_;
};

} // namespace dv
