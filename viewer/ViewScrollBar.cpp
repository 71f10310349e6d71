#include "viewer/ViewScrollBar.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace dv {

ViewScrollBar::ViewScrollBar(Qt::Orientation o) : QScrollBar(o) {}

void ViewScrollBar::sliderChange(SliderChange change)
{
    const Shown now = Current();
    if (change == SliderOrientationChange || !shown_.valid || !now.valid || shown_.size != now.size ||
        style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)) {
        QScrollBar::sliderChange(change);
    } else {
        QRegion dirty(shown_.slider.united(now.slider).adjusted(-1, -1, 1, 1));
        // A style may show an end button differently at that end.
        if (shown_.atMin != now.atMin)
            dirty += now.subLine;
        if (shown_.atMax != now.atMax)
            dirty += now.addLine;
        update(dirty);
    }
    shown_ = now;
}

void ViewScrollBar::paintEvent(QPaintEvent* event)
{
    if (!OwnDrawing()) {
        drawnFromLines_ = false;
        if (testAttribute(Qt::WA_OpaquePaintEvent))
            UpdateOpaque();
        QScrollBar::paintEvent(event);
        shown_ = Current();
        return;
    }
    if (!testAttribute(Qt::WA_OpaquePaintEvent))
        UpdateOpaque(); // the style or the screen changed unannounced
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    opt.subControls = QStyle::SC_All;
    if (pressed_ != QStyle::SC_None) {
        opt.activeSubControls = pressed_;
        opt.state |= QStyle::State_Sunken;
    } else {
        opt.activeSubControls = hover_;
    }
    // A vertical bar in short pieces: the painter hands a fill of many
    // lines to worker threads, whose wake-up costs more than drawing a
    // narrow bar on this thread. Pieces are at fixed places along the
    // bar, each drawn whole on a picture of its own size, so that a part
    // repainted alone looks exactly as in a whole repaint; the window's
    // clip keeps the rest as it is. A horizontal bar's fills are only as
    // many lines as the bar is thick, so it is drawn in one piece.
    const bool vertical = Vertical();
    const int length = Length();
    const int step = vertical ? kBandLength : std::max(1, length);
    std::vector<bool> wanted(size_t(length / step + 1), false);
    for (const QRect& r : event->region()) {
        const int from = std::max(0, vertical ? r.top() : r.left());
        const int to = std::min(length - 1, vertical ? r.bottom() : r.right());
        for (int at = from / step; at <= to / step; ++at)
            wanted[size_t(at)] = true;
    }
    // Fusion draws the groove first, then the slider and the end buttons
    // over it. The bar without its slider is kept as a picture while it
    // looks the same; the slider is written onto it from its lines, which
    // the style drew once. Where the slider's edge lies under a button the
    // style draws the piece itself, in its own order.
    KeepGroove(opt, step);
    const bool fromLines = KeepSliderLines(opt, step);
    drawnFromLines_ = false;
    const Extent slider = SliderExtent(opt);
    const Extent touching = TouchingButtons(opt, slider);
    QPainter out(this);
    // Opaque pictures are drawn as such: copied instead of blended
    // (several times faster).
    const bool opaque = Opaque();
    const auto draw = [&](const QRect& band) {
        if (opaque)
            piece_.reinterpretAsFormat(QImage::Format_RGB32);
        out.drawImage(band.topLeft(), piece_);
    };
    // Neighbouring pieces written from the lines are drawn as one.
    int runFirst = 0;
    int runEnd = 0; // past the run's last line; empty when equal
    const auto flushRun = [&] {
        if (runEnd > runFirst) {
            const QRect band = Band(runFirst, runEnd - runFirst);
            piece_ = kept_.base.copy(band);
            WriteSlider(piece_, band, slider);
            draw(band);
            drawnFromLines_ = true;
        }
        runFirst = runEnd = 0;
    };
    for (size_t k = 0; k < wanted.size(); ++k) {
        const int at = int(k) * step;
        const int n = std::min(step, length - at);
        if (!wanted[k] || n <= 0) {
            flushRun();
            continue;
        }
        const bool touches = touching.Length() > 0 && touching.first <= at + n - 1 && touching.last >= at;
        if (fromLines && !touches && slider.Length() >= 2 * kCapLines + 1) {
            if (runEnd <= runFirst)
                runFirst = at;
            runEnd = at + n;
            continue;
        }
        flushRun();
        const QRect band = Band(at, n);
        StylePiece(opt, band, event->region().intersected(band).boundingRect());
        draw(band);
    }
    flushRun();
    // What is on screen now: the base of the next partial repaint.
    shown_ = Current();
}

bool ViewScrollBar::event(QEvent* e)
{
    const bool done = QScrollBar::event(e);
    switch (e->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        Hover(static_cast<QHoverEvent*>(e)->position().toPoint());
        break;
    case QEvent::HoverLeave:
        Hover(QPoint(-1, -1));
        break;
    case QEvent::Polish:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ScreenChangeInternal:
        UpdateOpaque();
        break;
    default:
        break;
    }
    return done;
}

void ViewScrollBar::mousePressEvent(QMouseEvent* e)
{
    QScrollBar::mousePressEvent(e);
    if (e->buttons() != Qt::NoButton)
        pressed_ = HitTest(e->position().toPoint());
    update();
}

void ViewScrollBar::mouseReleaseEvent(QMouseEvent* e)
{
    QScrollBar::mouseReleaseEvent(e);
    if (e->buttons() == Qt::NoButton)
        pressed_ = QStyle::SC_None;
    update();
}

ViewScrollBar::StyleLook ViewScrollBar::LookOf(const QStyleOptionSlider& opt) const
{
    return {opt.state, opt.activeSubControls, opt.direction, palette().cacheKey()};
}

bool ViewScrollBar::Opaque() const
{
    return palette().window().color().alpha() == 255;
}

void ViewScrollBar::UpdateOpaque()
{
    // Drawn here, the bar covers every pixel it repaints with opaque
    // pictures: the window need not paint what lies under it first.
    setAttribute(Qt::WA_OpaquePaintEvent, OwnDrawing() && Opaque());
}

// Pieces are drawn at one device pixel per pixel.
bool ViewScrollBar::OwnDrawing() const
{
    return style()->name() == QLatin1String("fusion") && devicePixelRatioF() == 1.0 &&
           !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this);
}

QRect ViewScrollBar::Band(int at, int n) const
{
    return Vertical() ? QRect(0, at, width(), n) : QRect(at, 0, n, height());
}

QRect ViewScrollBar::Part(const QStyleOptionSlider& opt, QStyle::SubControl sc) const
{
    return style()->subControlRect(QStyle::CC_ScrollBar, &opt, sc, this);
}

ViewScrollBar::Extent ViewScrollBar::SliderExtent(const QStyleOptionSlider& opt) const
{
    const QRect s = Part(opt, QStyle::SC_ScrollBarSlider);
    if (s.isEmpty())
        return {};
    // The slider's outline reaches a line beyond its rectangle.
    const int first = (Vertical() ? s.top() : s.left()) - 1;
    const int last = (Vertical() ? s.bottom() : s.right()) + 1;
    return {std::max(0, first), std::min(Length() - 1, last)};
}

ViewScrollBar::Extent ViewScrollBar::TouchingButtons(const QStyleOptionSlider& opt, const Extent& e) const
{
    Extent touching;
    for (const QStyle::SubControl sc : {QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarAddLine}) {
        const QRect b = Part(opt, sc);
        if (b.isEmpty())
            continue;
        const int first = std::max(e.first, Vertical() ? b.top() : b.left());
        const int last = std::min(e.last, Vertical() ? b.bottom() : b.right());
        if (first > last)
            continue;
        touching = touching.Length() > 0 ? Extent{std::min(touching.first, first), std::max(touching.last, last)}
                                         : Extent{first, last};
    }
    return touching;
}

void ViewScrollBar::KeepGroove(const QStyleOptionSlider& opt, int step)
{
    const GrooveLook look{size(), LookOf(opt)};
    if (!kept_.groove.isNull() && look == kept_.look)
        return;
    std::swap(kept_, earlier_);
    if (!kept_.groove.isNull() && look == kept_.look)
        return;
    kept_.look = look;
    kept_.groove = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    QStyleOptionSlider rest = opt;
    rest.subControls = QStyle::SC_ScrollBarGroove;
    const int length = Length();
    // Each piece on a picture of its own, as a whole repaint draws it:
    // the style sets clips of its own, which would let one piece's
    // drawing reach into the others on a shared picture.
    {
        QPainter g(&kept_.groove);
        g.setCompositionMode(QPainter::CompositionMode_Source);
        for (int at = 0; at < length; at += step) {
            const QRect band = Band(at, std::min(step, length - at));
            if (piece_.size() != band.size() || piece_.format() != QImage::Format_ARGB32_Premultiplied)
                piece_ = QImage(band.size(), QImage::Format_ARGB32_Premultiplied);
            piece_.fill(palette().window().color());
            DrawPiece(rest, band, band);
            g.drawImage(band.topLeft(), piece_);
        }
    }
    // The end buttons on it, each in its own piece as a repaint draws them.
    kept_.base = kept_.groove.copy();
    QPainter b(&kept_.base);
    b.setCompositionMode(QPainter::CompositionMode_Source);
    QStyleOptionSlider buttons = opt;
    buttons.subControls = QStyle::SC_ScrollBarSubLine | QStyle::SC_ScrollBarAddLine;
    const QRect subLine = Part(opt, QStyle::SC_ScrollBarSubLine);
    const QRect addLine = Part(opt, QStyle::SC_ScrollBarAddLine);
    for (int at = 0; at < length; at += step) {
        const QRect band = Band(at, std::min(step, length - at));
        if (!subLine.intersects(band) && !addLine.intersects(band))
            continue;
        piece_ = kept_.groove.copy(band);
        DrawPiece(buttons, band, band);
        b.drawImage(band.topLeft(), piece_);
    }
}

void ViewScrollBar::DrawPiece(const QStyleOptionSlider& opt, const QRect& band, const QRect& clip)
{
    QPainter p(&piece_);
    p.translate(-band.topLeft());
    p.setClipRect(clip);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
}

void ViewScrollBar::StylePiece(QStyleOptionSlider opt, const QRect& band, const QRect& clip)
{
    // Without a clip of its own the painter fills the style's bar-long
    // rectangles (gradients) over the whole bar and hands such long fills
    // to worker threads; clipped to the part of the piece to be shown it
    // fills only that, on this thread. Clipping leaves the pixels inside as
    // they would be. Only the parts that reach the clip are drawn: the
    // others would change no pixel shown.
    const QRect slider = Part(opt, QStyle::SC_ScrollBarSlider).adjusted(-1, -1, 1, 1);
    opt.subControls = {};
    if (slider.intersects(clip))
        opt.subControls |= QStyle::SC_ScrollBarSlider;
    if (Part(opt, QStyle::SC_ScrollBarSubLine).intersects(clip))
        opt.subControls |= QStyle::SC_ScrollBarSubLine;
    if (Part(opt, QStyle::SC_ScrollBarAddLine).intersects(clip))
        opt.subControls |= QStyle::SC_ScrollBarAddLine;
    piece_ = kept_.groove.copy(band);
    if (opt.subControls)
        DrawPiece(opt, band, clip);
}

bool ViewScrollBar::KeepSliderLines(const QStyleOptionSlider& opt, int step)
{
    const SliderLook look{Vertical() ? width() : height(), LookOf(opt)};
    if (slider_.made && slider_.look == look)
        return slider_.ok;
    // The lines are taken from the bar as the style draws it, with the
    // slider clear of the end buttons and long enough to have a middle;
    // in the middle of the bar when it is not so where it is.
    QStyleOptionSlider o = opt;
    const auto usable = [&](const Extent& e) {
        return e.Length() >= 2 * kCapLines + 3 && TouchingButtons(o, e).Length() <= 0;
    };
    Extent e = SliderExtent(o);
    if (!usable(e)) {
        o.sliderPosition = o.sliderValue = o.minimum + (o.maximum - o.minimum) / 2;
        e = SliderExtent(o);
        if (!usable(e))
            return false; // tried again on a later paint
    }
    slider_ = {look, true, false, {}};
    const int length = Length();
    QImage whole(size(), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter w(&whole);
        w.setCompositionMode(QPainter::CompositionMode_Source);
        for (int at = 0; at < length; at += step) {
            const QRect band = Band(at, std::min(step, length - at));
            StylePiece(o, band, band);
            w.drawImage(band.topLeft(), piece_);
        }
    }
    const bool vertical = Vertical();
    const int thickness = look.thickness;
    const int count = 2 * kCapLines + 1;
    slider_.lines = vertical ? QImage(thickness, count, whole.format()) : QImage(count, thickness, whole.format());
    const auto take = [&](int line, int from) {
        for (int t = 0; t < thickness; ++t) {
            if (vertical)
                slider_.lines.setPixel(t, line, whole.pixel(t, from));
            else
                slider_.lines.setPixel(line, t, whole.pixel(from, t));
        }
    };
    for (int i = 0; i < kCapLines; ++i) {
        take(i, e.first + i);
        take(kCapLines + 1 + i, e.last - kCapLines + 1 + i);
    }
    take(kCapLines, e.first + e.Length() / 2);
    // Kept only if the bar drawn from them is the style's, pixel for pixel.
    QImage drawn = kept_.base.copy();
    WriteSlider(drawn, drawn.rect(), e);
    slider_.ok = drawn == whole;
    return slider_.ok;
}

void ViewScrollBar::WriteSlider(QImage& picture, const QRect& band, const Extent& e) const
{
    const bool vertical = Vertical();
    const int bandFirst = vertical ? band.top() : band.left();
    const int bandLast = vertical ? band.bottom() : band.right();
    const int from = std::max(e.first, bandFirst);
    const int to = std::min(e.last, bandLast);
    const auto lineOf = [&](int i) {
        if (i - e.first < kCapLines)
            return i - e.first;
        if (e.last - i < kCapLines)
            return 2 * kCapLines - (e.last - i);
        return kCapLines;
    };
    if (vertical) {
        const size_t bytes = size_t(slider_.lines.width()) * sizeof(QRgb);
        for (int i = from; i <= to; ++i)
            std::memcpy(picture.scanLine(i - bandFirst), slider_.lines.constScanLine(lineOf(i)), bytes);
        return;
    }
    // Across a horizontal bar each row of the slider's middle is one colour.
    const int middleFrom = std::max(from, e.first + kCapLines);
    const int middleTo = std::min(to, e.last - kCapLines);
    for (int t = 0; t < slider_.lines.height(); ++t) {
        const auto* line = reinterpret_cast<const QRgb*>(slider_.lines.constScanLine(t));
        auto* d = reinterpret_cast<QRgb*>(picture.scanLine(t));
        for (int i = from; i <= to; ++i) {
            if (i == middleFrom && middleFrom <= middleTo) {
                std::fill(d + (middleFrom - bandFirst), d + (middleTo - bandFirst) + 1, line[kCapLines]);
                i = middleTo;
                continue;
            }
            d[i - bandFirst] = line[lineOf(i)];
        }
    }
}

ViewScrollBar::Shown ViewScrollBar::Current() const
{
    Shown s;
    if (!isVisible())
        return s;
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    s.valid = true;
    s.size = size();
    s.slider = Part(opt, QStyle::SC_ScrollBarSlider);
    s.subLine = Part(opt, QStyle::SC_ScrollBarSubLine);
    s.addLine = Part(opt, QStyle::SC_ScrollBarAddLine);
    s.atMin = value() <= minimum();
    s.atMax = value() >= maximum();
    return s;
}

QStyle::SubControl ViewScrollBar::HitTest(QPoint at) const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return style()->hitTestComplexControl(QStyle::CC_ScrollBar, &opt, at, this);
}

void ViewScrollBar::Hover(QPoint at)
{
    const QStyle::SubControl now = rect().contains(at) ? HitTest(at) : QStyle::SC_None;
    if (now != hover_) {
        hover_ = now;
        update();
    }
}

} // namespace dv
