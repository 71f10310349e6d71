#pragma once

#include <QImage>
#include <QRect>
#include <QScrollBar>
#include <QSize>
#include <QStyle>

class QStyleOptionSlider;

namespace dv {

// A scroll bar that, when its value, range or page changes, repaints only
// where the slider was and is, plus an end button whose state may follow
// the value; the groove elsewhere looks the same. A pan step then costs a
// small strip of scroll bar instead of all of it. Under Fusion it draws
// itself from pictures the style drew once (tested pixel for pixel against
// the toolkit's own bar); any other style draws it as the base class does.
class ViewScrollBar : public QScrollBar {
public:
    explicit ViewScrollBar(Qt::Orientation o);
    // The last paint wrote the slider from its lines instead of having the
    // style draw it.
    bool DrawnFromLines() const { return drawnFromLines_; }

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    // What the style is asked to draw, apart from sizes and places.
    struct StyleLook {
        QStyle::State state;
        QStyle::SubControls active;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        qint64 palette = 0;
        bool operator==(const StyleLook&) const = default;
    };
    // What the groove and the end buttons look like.
    struct GrooveLook {
        QSize size;
        StyleLook style;
        bool operator==(const GrooveLook&) const = default;
    };
    // The bar without its slider, for one look.
    struct BarPictures {
        GrooveLook look;
        QImage groove; // the groove alone
        QImage base;   // the groove with the end buttons on it
    };
    // What the slider's lines look like; not its length or place.
    struct SliderLook {
        int thickness = 0;
        StyleLook style;
        bool operator==(const SliderLook&) const = default;
    };
    // The slider's lines across the bar as the style draws them: kCapLines
    // from each end and one from its middle, which is alike all along.
    struct SliderLines {
        SliderLook look;
        bool made = false;
        bool ok = false; // drawing the bar from them gave what the style draws
        QImage lines;    // vertical bar: one row a line; horizontal: one column
    };
    // Lines along the bar, first to last, that the slider's drawing covers.
    struct Extent {
        int first = 0;
        int last = -1;
        int Length() const { return last - first + 1; }
    };
    struct Shown {
        bool valid = false;
        QSize size;
        QRect slider;
        QRect subLine;
        QRect addLine;
        bool atMin = false;
        bool atMax = false;
    };

    bool OwnDrawing() const;
    StyleLook LookOf(const QStyleOptionSlider& opt) const;
    // Every picture of the bar starts from the window colour: all of it is
    // opaque when that is.
    bool Opaque() const;
    void UpdateOpaque();
    bool Vertical() const { return orientation() == Qt::Vertical; }
    int Length() const { return Vertical() ? height() : width(); }
    QRect Band(int at, int n) const;
    QRect Part(const QStyleOptionSlider& opt, QStyle::SubControl sc) const;
    Extent SliderExtent(const QStyleOptionSlider& opt) const;
    // Lines of `e` that lie in an end button: there the button is drawn
    // over the slider's edge, which only the style itself draws right.
    Extent TouchingButtons(const QStyleOptionSlider& opt, const Extent& e) const;
    void KeepGroove(const QStyleOptionSlider& opt, int step);
    // The parts in `opt` of the bar's piece at `band`, onto the piece's
    // picture, only within `clip` (bar coordinates).
    void DrawPiece(const QStyleOptionSlider& opt, const QRect& band, const QRect& clip);
    // The style's picture of the piece at `band` over the groove, with the
    // parts of `opt` that reach `clip`.
    void StylePiece(QStyleOptionSlider opt, const QRect& band, const QRect& clip);
    bool KeepSliderLines(const QStyleOptionSlider& opt, int step);
    // The slider's lines of `e` that fall in `band`, onto `picture`, whose
    // corner is the band's.
    void WriteSlider(QImage& picture, const QRect& band, const Extent& e) const;
    Shown Current() const;
    QStyle::SubControl HitTest(QPoint at) const;
    void Hover(QPoint at);

    // Fills of fewer than 96 lines stay on this thread.
    static constexpr int kBandLength = 95;
    // Lines kept from each end of the slider.
    static constexpr int kCapLines = 3;
    Shown shown_;
    QImage piece_;
    BarPictures kept_;
    // The one before: a bar shortened by the other bar coming gets its
    // length back when it goes.
    BarPictures earlier_;
    SliderLines slider_;
    bool drawnFromLines_ = false;
    QStyle::SubControl hover_ = QStyle::SC_None;
    QStyle::SubControl pressed_ = QStyle::SC_None;
};

} // namespace dv
