#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFutureWatcher>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QThreadPool>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <memory>

#include "viewer/PageDecode.h"

namespace dv {

// Pointer shapes of the image view.
inline constexpr int kPointerDefault = 0;
inline constexpr int kPointerPan = 16;
inline constexpr int kPointerPanDrag = 17;

// Mouse buttons as the notifications report them.
inline constexpr int kButtonLeft = 1;
inline constexpr int kButtonRight = 2;

// Zoom factors the view accepts; others are refused with a ServerError.
inline constexpr float kViewMinZoom = 0.005f;
inline constexpr float kViewMaxZoom = 10.0f;

// The image view: one page image shown at a zoom factor, with scroll offsets,
// rotation, colour operations, a rubber band and mouse notifications in twips.
// Paints only what is visible, at the screen's device pixels: a zoom factor
// of 1 is one image pixel per device pixel, and scroll offsets, rubber-band
// points and twips per pixel are in device pixels too. Below 1 the page is
// shown filtered (1-bit pages as grey), the filtered picture made on a
// worker as soon as the page or factor is known and shown when ready; until
// then, and at 1 and above, it is drawn nearest-neighbour.
class ImageX : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit ImageX(QWidget* parent = nullptr);
    ~ImageX() override;

    // Loads page `page` (from 1) of an image file; throws ServerError with a
    // description the caller shows under "Error Displaying Image". On
    // failure the view is empty.
    void LoadFile(const QString& path, int page = 1);
    // Same as LoadFile for an image already in memory (tests, imports).
    void SetImage(const QImage& image, const QString& fileName = QString());
    // Shows a page read ahead (its filtered picture too when it was made for
    // the factor in effect); throws ServerError as LoadFile does when the
    // page could not be read.
    void LoadPrepared(const PreparedPage& page);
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

    // Outlines over the page (the boxes of found text): rectangles in
    // pixels of the page as loaded, before the turns the view has given it
    // since. They turn and zoom with the page; a new or empty page has none.
    void SetOutlines(const QVector<QRect>& boxes);
    const QVector<QRect>& Outlines() const { return outlines_; }
    // Clockwise quarter turns since the page was loaded (0 to 3).
    int Turns() const { return turns_; }
    // Where a rectangle of the page as loaded lies in the view now, in the
    // view's own (logical) coordinates.
    QRect PageRectOnView(const QRect& loadedPixels) const;
    // Scrolls so that the outlines are in the middle of the view, as far as
    // the scroll range allows.
    void ScrollToOutlines();
    static QColor OutlineColor();

    // Puts the shown image on the clipboard; throws ServerError without one.
    void CopyToClipboard() const;

    // Screen twips per device pixel of this view (1440 / logical DPI /
    // device pixel ratio).
    double TwipsPerPixelX() const;
    double TwipsPerPixelY() const;

    // True once the filtered picture for the current factor is on hand (or
    // none is needed).
    bool ExactPictureReady() const;
    // Waits for the worker's filtered picture and shows it.
    void FinishPendingScale();
    // Bytes of every copy of the page the view holds (the page, its 32-bit
    // and 8-bit copies, the filtered picture, the drawing tile).
    qint64 HeldBytes() const;

Q_SIGNALS:
    // Button kButtonLeft/kButtonRight, shift state (1 shift, 2 ctrl, 4 alt),
    // position in twips relative to the view's top-left corner.
    void MouseDown(int button, int shift, float xTwips, float yTwips);
    void MouseMove(int button, int shift, float xTwips, float yTwips);
    void MouseUp(int button, int shift, float xTwips, float yTwips);
    // A click in the view: the user turned to it.
    void UserNotify();
    // The filtered picture for the factor in effect was put on screen.
    void SharpPictureShown();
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

private:
    // The one place where a change of the page's pixels (a new page,
    // rotation, depth or colour change of a page of many colours) drops
    // what was made from them; a page read ahead brings its filtered
    // picture (`ready`, made for `readyFactor`).
    void PageChanged(const SharpPicture* ready = nullptr, float readyFactor = 0);
    void ShowPage(const QImage& image, const QString& fileName, const SharpPicture* ready, float readyFactor);
    void UpdateScrollBars();
    double Dpr() const;
    QSize ViewportPixels() const;
    QSize ScaledSize() const;
    QPoint ContentOrigin() const;
    // The part of the view the page covers (logical coordinates), and
    // repaints of it.
    QRect PageOnScreen() const;
    void UpdatePage();
    void UpdateMovedPage(const QRect& before);
    QPoint ImageToView(QPointF imagePixel) const;
    QPointF ViewToImage(QPoint viewPixel) const;
    QRect BandViewRect() const;
    QRect ToLogical(const QRect& device) const;
    // Asks the worker for the filtered picture of the factor in effect
    // unless it is on hand or on its way.
    void RequestSharp();
    void SharpReady();
    // The filtered picture in the page's present colours.
    const QImage& SharpInColours();
    void PaintImage(class QPainter& painter, const QRect& area);
    // A rectangle of the page as loaded, in device pixels of the view.
    QRectF PageRectOnDevice(const QRect& loadedPixels) const;
    void PaintOutlines(class QPainter& painter, const QRect& page);

    QString fileName_;
    QImage image_; // the shown image in its own format
    // A 1-bit page converted to 8 bits is kept in its bits (same two
    // colours, same picture); the 8-bit copy is made only when asked for.
    bool depth8_ = false;
    mutable QImage image8_;
    QImage paintable_; // pages of more than two colours in a format the painter draws fast
    quint64 page_ = 0; // counts PageChanged calls

    // The render cache: the filtered picture of page `page` at `factor`.
    struct Sharp {
        quint64 page = 0;
        float factor = 0;
        SharpPicture picture;
    };
    Sharp sharp_;
    // The request on the worker; a newer one cancels it.
    struct Request {
        quint64 page = 0;
        float factor = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    Request pending_;
    QThreadPool workers_;
    QFutureWatcher<Sharp> watcher_;
    QImage tile_; // reused for nearest-neighbour drawing

    float zoom_ = 1.0f;
    QColor back_{0, 128, 128};
    bool suspended_ = false;
    QRegion deferred_;      // asked to be painted while suspended
    bool relayout_ = false; // scroll changes come from a new size or zoom, not a pan
    QRect laidOut_;         // where the page is on the view since the last layout
    int pointer_ = kPointerDefault;

    bool bandActive_ = false;
    QPointF bandStart_; // image pixels
    QPointF bandEnd_;

    int turns_ = 0;
    QVector<QRect> outlines_;
};

// `box` of a page of `loadedSize` pixels, in the pixels of that page turned
// clockwise by `turns` quarter turns.
QRect TurnPageRect(const QRect& box, QSize loadedSize, int turns);

} // namespace dv
