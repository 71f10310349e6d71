#include "viewer/ImageX.h"

#include "server/ServerError.h"
#include "viewer/ImageScale.h"
#include "viewer/TiffStrips.h"
#include "viewer/ViewScrollBar.h"

#include <QClipboard>
#include <QDebug>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImageReader>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QThread>
#include <QTransform>
#include <cmath>
#include <optional>
#include <utility>

namespace dv {

namespace {

// Delay before the filtered picture replaces the quick one, so a burst of
// zoom steps filters only once.
constexpr int kExactDelayMs = 120;
// Threads besides the GUI thread that draw bands of a large picture; more
// add little, as the window's memory is the limit.
constexpr int kMaxPainters = 3;
// How long the memory of an emptied page is kept for the next one.
constexpr int kSpareKeepMs = 2000;
// Above this many scaled pixels the filtered copy of the whole page is not
// kept; the view then draws nearest-neighbour only.
constexpr qint64 kMaxExactPixels = 64LL * 1000 * 1000;
// A two-colour page larger than this (pixels) gets no 32-bit copy for
// enlarging; it is drawn from its bits (an A4 page at 600 dpi is 35).
constexpr qint64 kMaxRenderPixels = 40LL * 1000 * 1000;

int ShiftState(Qt::KeyboardModifiers m)
{
    int s = 0;
    if (m & Qt::ShiftModifier)
        s |= 1;
    if (m & Qt::ControlModifier)
        s |= 2;
    if (m & Qt::AltModifier)
        s |= 4;
    return s;
}

int ButtonCode(Qt::MouseButton b)
{
    switch (b) {
    case Qt::LeftButton:
        return kButtonLeft;
    case Qt::RightButton:
        return kButtonRight;
    case Qt::MiddleButton:
        return 4;
    default:
        return 0;
    }
}

int ButtonsCode(Qt::MouseButtons b)
{
    int c = 0;
    if (b & Qt::LeftButton)
        c |= kButtonLeft;
    if (b & Qt::RightButton)
        c |= kButtonRight;
    if (b & Qt::MiddleButton)
        c |= 4;
    return c;
}

[[noreturn]] void Fail(const QString& text)
{
    throw ServerError(kErrInvalidArgument, text);
}

// Showing a widget posts a repaint of all of it for later. The scroll bars
// and their holders are shown again with almost every new page, and are
// painted whole in the same event pass; the later repaint would draw the
// same pixels once more (bars are drawn by the style, which is slow), so it
// is dropped when a whole paint came after the show. Every later change
// asks for its own repaint.
class ShownRepaintFilter : public QObject {
public:
    explicit ShownRepaintFilter(QObject* parent) : QObject(parent) {}

    void Watch(QWidget* w)
    {
        if (w && !watched_.contains(w)) {
            watched_.insert(w, {});
            w->installEventFilter(this);
            connect(w, &QObject::destroyed, this, [this, w] { watched_.remove(w); });
        }
    }

    bool eventFilter(QObject* o, QEvent* e) override
    {
        auto it = watched_.find(o);
        if (it == watched_.end())
            return false;
        switch (e->type()) {
        case QEvent::Show:
            *it = {true, false};
            break;
        case QEvent::Paint:
            if (it->due &&
                QRegion(static_cast<QWidget*>(o)->rect()).subtracted(static_cast<QPaintEvent*>(e)->region()).isEmpty())
                it->painted = true;
            break;
        case QEvent::UpdateLater:
            if (it->due) {
                const bool drop = it->painted;
                *it = {};
                return drop;
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    struct State {
        bool due = false;     // the repaint posted by the last show is still to come
        bool painted = false; // painted whole since that show
    };
    QHash<QObject*, State> watched_;
};

} // namespace

ImageX::ImageX(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBar(new ViewScrollBar(Qt::Horizontal));
    setVerticalScrollBar(new ViewScrollBar(Qt::Vertical));
    auto* shown = new ShownRepaintFilter(this);
    for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()}) {
        shown->Watch(bar);
        shown->Watch(bar->parentWidget());
    }
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Resizing keeps what is shown; only what comes into view is painted.
    viewport()->setAttribute(Qt::WA_StaticContents);
    viewport()->setMouseTracking(true);
    painters_.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, kMaxPainters));
    exactTimer_.setSingleShot(true);
    exactTimer_.setInterval(kExactDelayMs);
    connect(&exactTimer_, &QTimer::timeout, this, [this] {
        BuildExact();
        UpdatePage();
    });
    // Memory kept for the next page is let go when none comes soon.
    spareTimer_.setSingleShot(true);
    spareTimer_.setInterval(kSpareKeepMs);
    connect(&spareTimer_, &QTimer::timeout, this, [this] { spare_ = QImage(); });
    SetBackColor(back_);
}

ImageX::~ImageX() = default;

void ImageX::LoadFile(const QString& path)
{
    Clear();
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo(path).isFile())
        Fail(QStringLiteral("Image file \"%1\" not found.").arg(name));

    QImage img = std::exchange(spare_, QImage());
    // The memory of the last page carries that page's resolution; a page
    // without one of its own gets the default.
    const QImage fresh(1, 1, QImage::Format_Mono);
    img.setDotsPerMeterX(fresh.dotsPerMeterX());
    img.setDotsPerMeterY(fresh.dotsPerMeterY());
    if (ReadBilevelTiff(path, kMaxImagePixels, img)) {
        SetImage(img, path);
        return;
    }

    QImageReader reader(path);
    reader.setAllocationLimit(kDecodeAllocationLimitMB);
    reader.setAutoTransform(false);
    if (!reader.canRead())
        Fail(QStringLiteral("\"%1\" is not an image file this viewer can read.").arg(name));
    const QSize claimed = reader.size();
    if (claimed.isValid() && qint64(claimed.width()) * claimed.height() > kMaxImagePixels)
        Fail(QStringLiteral("The image \"%1\" is too large to display (%2 x %3 pixels).")
                 .arg(name)
                 .arg(claimed.width())
                 .arg(claimed.height()));
    if (!reader.read(&img) || img.isNull())
        Fail(QStringLiteral("The image \"%1\" cannot be read: %2.").arg(name, reader.errorString()));
    if (qint64(img.width()) * img.height() > kMaxImagePixels || img.width() > 32767 || img.height() > 32767)
        Fail(QStringLiteral("The image \"%1\" is too large to display (%2 x %3 pixels).")
                 .arg(name)
                 .arg(img.width())
                 .arg(img.height()));
    SetImage(img, path);
}

void ImageX::SetImage(const QImage& image, const QString& fileName)
{
    fileName_ = fileName;
    image_ = image;
    depth8_ = false;
    image8_ = QImage();
    exact_ = QImage();
    exactFactor_ = 0;
    bandActive_ = false;
    // A new page starts at its top-left corner.
    relayout_ = true;
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    relayout_ = false;
    ImageChanged();
}

void ImageX::Clear()
{
    fileName_.clear();
    // The next page is mostly the same size: its decode reuses this one's
    // memory (no fresh pages to map and fault in, none to unmap here).
    if (!image_.isNull()) {
        spare_ = std::move(image_);
        spareTimer_.start();
    }
    image_ = QImage();
    depth8_ = false;
    image8_ = QImage();
    exact_ = QImage();
    exactFactor_ = 0;
    bandActive_ = false;
    ImageChanged();
}

void ImageX::ClearFileName()
{
    fileName_.clear();
}

void ImageX::ImageChanged()
{
    render_ = QImage();
    coverage_ = QImage();
    // A two-colour page is drawn straight from its bits; its grey copy for
    // shrinking is made with the first filtered picture.
    if (!image_.isNull() && !IsTwoColour(image_))
        render_ = ToPaintable(image_);
    InvalidateScaled();
    UpdateScrollBars();
    UpdateMovedPage(laidOut_);
}

void ImageX::InvalidateScaled()
{
    // The old filtered picture stays as the source of the quick one.
    exactTimer_.stop();
    if (image_.isNull()) {
        exact_ = QImage();
        exactFactor_ = 0;
        return;
    }
    if (zoom_ < 1.0f || (render_.isNull() && qint64(image_.width()) * image_.height() <= kMaxRenderPixels))
        exactTimer_.start();
}

void ImageX::ColoursChanged()
{
    image8_ = QImage();
    exact_ = QImage();
    exactFactor_ = 0;
    if (IsTwoColour(image_))
        render_ = QImage();
    InvalidateScaled();
    UpdatePage();
}

QSize ImageX::ScaledSize() const
{
    if (image_.isNull())
        return {0, 0};
    return {std::max(1, int(std::lround(image_.width() * double(zoom_)))),
            std::max(1, int(std::lround(image_.height() * double(zoom_))))};
}

bool ImageX::ExactPictureReady() const
{
    if (image_.isNull() || zoom_ >= 1.0f)
        return true;
    const QSize s = ScaledSize();
    if (qint64(s.width()) * s.height() > kMaxExactPixels)
        return true;
    return exactFactor_ == zoom_ && !exact_.isNull();
}

void ImageX::FinishPendingScale()
{
    if (exactTimer_.isActive()) {
        exactTimer_.stop();
        BuildExact();
        UpdatePage();
    }
}

void ImageX::BuildExact()
{
    if (image_.isNull())
        return;
    if (zoom_ >= 1.0f) {
        // Enlarging draws from a 32-bit copy, made once per page and
        // colouring, off the path of the first picture.
        if (render_.isNull() && qint64(image_.width()) * image_.height() <= kMaxRenderPixels)
            render_ = ToPaintable(image_);
        return;
    }
    const QSize s = ScaledSize();
    if (qint64(s.width()) * s.height() > kMaxExactPixels)
        return;
    if (IsTwoColour(image_) && coverage_.isNull())
        coverage_ = TwoColourCoverage(image_);
    if (!coverage_.isNull())
        exact_ = Colourize(BoxDownscaleGrey(coverage_, s), PaletteColour(image_, 0), PaletteColour(image_, 1));
    else
        exact_ = render_.scaled(s, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    exactFactor_ = zoom_;
}

void ImageX::SetZoomFactor(float factor)
{
    if (!std::isfinite(factor) || factor < kViewMinZoom || factor > kViewMaxZoom)
        Fail(QStringLiteral("Zoom factor %1 is out of range.").arg(double(factor)));
    if (factor == zoom_)
        return;
    // Keep the image point at the centre of the view where it is.
    const QPoint centre = viewport()->rect().center();
    const QPointF anchor = ViewToImage(centre);
    const QRect before = PageOnScreen();
    zoom_ = factor;
    InvalidateScaled();
    // The whole picture is drawn anew: moving the old one is wasted work.
    relayout_ = true;
    UpdateScrollBars();
    if (!image_.isNull()) {
        const QSize s = ScaledSize();
        const QSize vp = viewport()->size();
        if (s.width() > vp.width())
            horizontalScrollBar()->setValue(int(std::lround(anchor.x() * zoom_)) - centre.x());
        if (s.height() > vp.height())
            verticalScrollBar()->setValue(int(std::lround(anchor.y() * zoom_)) - centre.y());
    }
    relayout_ = false;
    UpdateMovedPage(before);
}

int32_t ImageX::ScrollX() const
{
    return horizontalScrollBar()->value();
}

int32_t ImageX::ScrollY() const
{
    return verticalScrollBar()->value();
}

void ImageX::SetScrollX(int32_t x)
{
    horizontalScrollBar()->setValue(x);
}

void ImageX::SetScrollY(int32_t y)
{
    verticalScrollBar()->setValue(y);
}

int16_t ImageX::ImageWidth() const
{
    return int16_t(std::min(image_.width(), 32767));
}

int16_t ImageX::ImageHeight() const
{
    return int16_t(std::min(image_.height(), 32767));
}

int32_t ImageX::ImageWidthTwips() const
{
    return int32_t(std::lround(image_.width() * TwipsPerPixelX()));
}

int32_t ImageX::ImageHeightTwips() const
{
    return int32_t(std::lround(image_.height() * TwipsPerPixelY()));
}

int ImageX::BitsPerPixel() const
{
    if (image_.isNull())
        return 0;
    return depth8_ ? 8 : image_.depth();
}

const QImage& ImageX::Image() const
{
    if (!depth8_)
        return image_;
    if (image8_.isNull())
        image8_ = MonoToIndexed8(image_);
    return image8_;
}

double ImageX::TwipsPerPixelX() const
{
    const int dpi = logicalDpiX();
    return dpi > 0 ? 1440.0 / dpi : 15.0;
}

double ImageX::TwipsPerPixelY() const
{
    const int dpi = logicalDpiY();
    return dpi > 0 ? 1440.0 / dpi : 15.0;
}

void ImageX::Rotate(double degrees)
{
    if (image_.isNull())
        Fail(QStringLiteral("There is no image to rotate."));
    const double turns = degrees / 90.0;
    if (!std::isfinite(turns) || turns != std::round(turns))
        Fail(QStringLiteral("The image can only be turned by quarter turns."));
    const int q = ((int(std::fmod(turns, 4.0)) % 4) + 4) % 4;
    if (q == 0)
        return;
    const QImage turned = image_.transformed(QTransform().rotate(90.0 * q));
    if (depth8_ && turned.depth() != 1) {
        image_ = MonoToIndexed8(image_).transformed(QTransform().rotate(90.0 * q));
        depth8_ = false;
    } else {
        image_ = turned;
    }
    image8_ = QImage();
    bandActive_ = false;
    exact_ = QImage();
    exactFactor_ = 0;
    ImageChanged();
}

void ImageX::ConvertColorDepth(int bitsPerPixel, int option1, int option2)
{
    if (image_.isNull())
        Fail(QStringLiteral("There is no image to convert."));
    if (option1 != 0 || option2 != 0)
        Fail(QStringLiteral("Unsupported colour conversion options."));
    QImage out;
    switch (bitsPerPixel) {
    case 8:
        if (image_.format() == QImage::Format_Indexed8 || depth8_)
            return;
        // A 1-bit page keeps its bits and two colours, now as an explicit
        // palette, so a later colour replacement only edits the palette; the
        // grey copy and the filtered picture stay valid.
        if (image_.depth() == 1) {
            if (image_.colorCount() < 2)
                image_.setColorTable({PaletteColour(image_, 0), PaletteColour(image_, 1)});
            depth8_ = true;
            image8_ = QImage();
            UpdatePage();
            return;
        }
        out = image_.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
        break;
    case 24:
    case 32:
        out = image_.convertToFormat(QImage::Format_RGB32);
        break;
    default:
        Fail(QStringLiteral("Unsupported colour depth %1.").arg(bitsPerPixel));
    }
    if (out.isNull())
        Fail(QStringLiteral("Not enough memory to convert the image."));
    // The same two colour indices: the grey copy and the filtered picture
    // stay valid.
    const bool sameIndices = image_.depth() == 1 && IsTwoColour(out);
    const QImage coverage = coverage_;
    image_ = out;
    depth8_ = false;
    image8_ = QImage();
    if (sameIndices) {
        render_ = QImage();
        coverage_ = coverage;
        UpdatePage();
        return;
    }
    exact_ = QImage();
    exactFactor_ = 0;
    ImageChanged();
}

void ImageX::ReplaceColorRange(const QColor& from, const QColor& to, const QColor& replacement)
{
    if (image_.isNull())
        Fail(QStringLiteral("There is no image to recolour."));
    const auto inRange = [&](QRgb c) {
        return qRed(c) >= from.red() && qRed(c) <= to.red() && qGreen(c) >= from.green() && qGreen(c) <= to.green() &&
               qBlue(c) >= from.blue() && qBlue(c) <= to.blue();
    };
    const QRgb rep = replacement.rgb();
    if (image_.format() == QImage::Format_Indexed8 || image_.depth() == 1) {
        QList<QRgb> table = image_.colorTable();
        for (QRgb& c : table)
            if (inRange(c))
                c = rep;
        image_.setColorTable(table);
        ColoursChanged();
        return;
    }
    QImage img = image_.convertToFormat(QImage::Format_RGB32);
    if (img.isNull())
        Fail(QStringLiteral("Not enough memory to recolour the image."));
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (inRange(line[x]))
                line[x] = rep;
    }
    image_ = img;
    exact_ = QImage();
    exactFactor_ = 0;
    ImageChanged();
}

QPoint ImageX::ContentOrigin() const
{
    // The image is centred while smaller than the view, else scrolled.
    const QSize s = ScaledSize();
    const QSize vp = viewport()->size();
    const int ox = s.width() < vp.width() ? (vp.width() - s.width()) / 2 : -horizontalScrollBar()->value();
    const int oy = s.height() < vp.height() ? (vp.height() - s.height()) / 2 : -verticalScrollBar()->value();
    return {ox, oy};
}

void ImageX::UpdatePage()
{
    // The background around the page stays as it is.
    viewport()->update(bandActive_ ? viewport()->rect() : PageOnScreen());
}

void ImageX::UpdateMovedPage(const QRect& before)
{
    // Only where the page was and is: the background around it stays.
    const QRect now = PageOnScreen();
    viewport()->update(bandActive_ ? viewport()->rect() : before.united(now));
    laidOut_ = now;
}

QRect ImageX::PageOnScreen() const
{
    if (image_.isNull())
        return {};
    return QRect(ContentOrigin(), ScaledSize()).intersected(viewport()->rect());
}

QPointF ImageX::ViewToImage(QPoint viewPixel) const
{
    const QPoint o = ContentOrigin();
    return {(viewPixel.x() - o.x()) / double(zoom_), (viewPixel.y() - o.y()) / double(zoom_)};
}

QPoint ImageX::ImageToView(QPointF imagePixel) const
{
    const QPoint o = ContentOrigin();
    return {int(std::lround(imagePixel.x() * zoom_)) + o.x(), int(std::lround(imagePixel.y() * zoom_)) + o.y()};
}

void ImageX::StartRubberBand(QPoint viewPixel)
{
    if (image_.isNull())
        return;
    bandActive_ = true;
    bandStart_ = bandEnd_ = ViewToImage(viewPixel);
    viewport()->update();
}

void ImageX::MoveRubberBand(QPoint viewPixel)
{
    if (!bandActive_)
        return;
    const QRect before = BandViewRect();
    bandEnd_ = ViewToImage(viewPixel);
    viewport()->update(before.united(BandViewRect()).adjusted(-2, -2, 2, 2));
}

void ImageX::EndRubberBand()
{
    if (!bandActive_)
        return;
    const QRect before = BandViewRect();
    bandActive_ = false;
    viewport()->update(before.adjusted(-2, -2, 2, 2));
}

QRect ImageX::BandViewRect() const
{
    return QRect(ImageToView(bandStart_), ImageToView(bandEnd_)).normalized();
}

int32_t ImageX::RubberBandLeft() const
{
    return int32_t(std::lround(bandStart_.x()));
}

int32_t ImageX::RubberBandTop() const
{
    return int32_t(std::lround(bandStart_.y()));
}

int32_t ImageX::RubberBandWidth() const
{
    return int32_t(std::lround(bandEnd_.x())) - RubberBandLeft();
}

int32_t ImageX::RubberBandHeight() const
{
    return int32_t(std::lround(bandEnd_.y())) - RubberBandTop();
}

void ImageX::SetMousePointer(int shape)
{
    pointer_ = shape;
    switch (shape) {
    case kPointerPan:
        viewport()->setCursor(Qt::OpenHandCursor);
        break;
    case kPointerPanDrag:
        viewport()->setCursor(Qt::ClosedHandCursor);
        break;
    default:
        pointer_ = kPointerDefault;
        viewport()->setCursor(Qt::CrossCursor);
        break;
    }
}

void ImageX::SetRepaintSuspended(bool suspended)
{
    if (suspended_ == suspended)
        return;
    suspended_ = suspended;
    // While suspended the view paints nothing and keeps what it was asked
    // to paint; resuming paints that once.
    if (!suspended && !deferred_.isEmpty()) {
        viewport()->update(deferred_);
        deferred_ = QRegion();
    }
}

void ImageX::SetBackColor(const QColor& color)
{
    back_ = color;
    viewport()->update();
}

void ImageX::CopyToClipboard() const
{
    if (image_.isNull())
        Fail(QStringLiteral("There is no image to copy."));
    QGuiApplication::clipboard()->setImage(image_.convertToFormat(QImage::Format_RGB32));
}

void ImageX::UpdateScrollBars()
{
    const QSize s = ScaledSize();
    const QSize vp = viewport()->size();
    horizontalScrollBar()->setPageStep(vp.width());
    verticalScrollBar()->setPageStep(vp.height());
    horizontalScrollBar()->setSingleStep(50);
    verticalScrollBar()->setSingleStep(50);
    SetBarRange(horizontalScrollBar(), std::max(0, s.width() - vp.width()));
    SetBarRange(verticalScrollBar(), std::max(0, s.height() - vp.height()));
}

void ImageX::SetBarRange(QScrollBar* bar, int maximum)
{
    // A new range makes the scroll area lay its bars out again on the next
    // event pass, raising them, which repaints them whole. That is needed
    // only when a bar comes or goes; while it stays, and its value is not
    // cut back by the new range (the area follows the value through its
    // own signal), the range is set without telling the area.
    const bool staysShown = (bar->maximum() > 0) == (maximum > 0);
    const bool keepsValue = bar->value() <= maximum;
    const bool transient = style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar);
    if (staysShown && keepsValue && !transient) {
        const QSignalBlocker quiet(bar);
        bar->setRange(0, maximum);
    } else {
        bar->setRange(0, maximum);
    }
}

void ImageX::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A value the new size cuts back moves the page with the rest of the
    // layout: nothing is shifted on screen, the page is repainted below.
    const bool outer = std::exchange(relayout_, true);
    UpdateScrollBars();
    relayout_ = outer;
    // The view keeps its pixels on a resize and is asked to paint only what
    // came into view; a centred page moves with the view's size.
    const QRect now = PageOnScreen();
    if (bandActive_)
        viewport()->update();
    else if (now != laidOut_)
        viewport()->update(now.united(laidOut_));
    laidOut_ = now;
}

void ImageX::scrollContentsBy(int dx, int dy)
{
    // Shift what is on screen and draw only the strip that came into view,
    // unless the band has to move with the picture. A change of layout
    // repaints what it moved itself.
    if (relayout_)
        return;
    if (bandActive_ || suspended_)
        viewport()->update();
    else
        viewport()->scroll(dx, dy);
    laidOut_ = PageOnScreen();
}

void ImageX::paintEvent(QPaintEvent* event)
{
    if (suspended_) {
        deferred_ += event->region();
        return;
    }
    QPainter painter(viewport());
    const QRect exposed = event->rect();
    if (image_.isNull()) {
        painter.fillRect(exposed, back_);
        return;
    }
    // The background only where the picture does not cover it.
    const QRegion around = QRegion(exposed).subtracted(QRect(ContentOrigin(), ScaledSize()));
    for (const QRect& r : around)
        painter.fillRect(r, back_);
    PaintImage(painter, exposed);
    if (bandActive_) {
        painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        const QRect r = BandViewRect();
        painter.drawRect(r);
        painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
        painter.drawRect(r);
    }
}

namespace {

// The pixels the painter writes into, when a stretched picture can be
// stored there directly: a 32-bit image of opaque pixels, reached by a
// whole-pixel shift only, with nothing else to apply. Saves drawing the
// picture into a tile first and copying the tile.
struct DirectPixels {
    QImage* image = nullptr;
    QPoint offset;
    QRegion clip; // device pixels that may be written; empty: all
};

std::optional<DirectPixels> DirectPixelsOf(QPainter& painter)
{
    QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || painter.hasClipping() || painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return std::nullopt;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return std::nullopt;
    auto* image = static_cast<QImage*>(device);
    const QImage::Format f = image->format();
    if ((f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 && f != QImage::Format_ARGB32_Premultiplied) ||
        image->devicePixelRatio() != 1.0 || !image->isDetached())
        return std::nullopt;
    const QTransform t = painter.deviceTransform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::round(t.dx()) || t.dy() != std::round(t.dy()))
        return std::nullopt;
    return DirectPixels{image, QPoint(int(t.dx()), int(t.dy())), engine->systemClip()};
}

// Has `draw(out, at, part)` store the picture over `area` (view pixels; the
// scaled image's corner at `origin`) straight into the painter's pixels, a
// rectangle of the region to be painted at a time; false, with nothing
// drawn, when they cannot be reached so.
template <typename Draw> bool DrawDirect(QPainter& painter, const QRect& area, const QPoint& origin, const Draw& draw)
{
    const std::optional<DirectPixels> direct = DirectPixelsOf(painter);
    if (!direct)
        return false;
    const QRect target = area.translated(direct->offset);
    if (!direct->image->rect().contains(target))
        return false;
    const QRegion parts = direct->clip.isEmpty() ? QRegion(target) : direct->clip.intersected(target);
    for (const QRect& r : parts)
        draw(*direct->image, r.topLeft(), r.translated(-direct->offset - origin));
    return true;
}

} // namespace

void ImageX::PaintStretched(QPainter& painter, const QImage& source, float factor, const QRect& area,
                            const QPoint& origin)
{
    // Opaque sources only: their pixels replace what is there.
    if (source.format() != QImage::Format_ARGB32_Premultiplied && source.format() != QImage::Format_ARGB32 &&
        DrawDirect(painter, area, origin, [&](QImage& out, QPoint at, const QRect& part) {
            NearestInto(out, at, source, factor, part, &painters_);
        }))
        return;
    NearestTileInto(tile_, source, factor, area.translated(-origin));
    painter.drawImage(area.topLeft(), tile_);
}

void ImageX::PaintOneToOne(QPainter& painter, const QImage& source, const QRect& area, const QPoint& origin)
{
    if (source.format() == QImage::Format_RGB32 && source.rect().contains(area.translated(-origin)) &&
        DrawDirect(painter, area, origin,
                   [&](QImage& out, QPoint at, const QRect& part) { CopyInto(out, at, source, part, &painters_); }))
        return;
    painter.drawImage(area.topLeft(), source, area.translated(-origin));
}

void ImageX::PaintImage(QPainter& painter, const QRect& exposed)
{
    const QPoint origin = ContentOrigin();
    const QRect target(origin, ScaledSize());
    const QRect area = exposed & target;
    if (area.isEmpty())
        return;

    // The filtered picture, when ready, is drawn one to one.
    if (zoom_ < 1.0f && exactFactor_ == zoom_ && !exact_.isNull()) {
        PaintOneToOne(painter, exact_, area, origin);
        return;
    }
    // Until then the last filtered picture is stretched to the new size.
    if (zoom_ < 1.0f && !exact_.isNull() && exactFactor_ > 0) {
        PaintStretched(painter, exact_, zoom_ / exactFactor_, area, origin);
        return;
    }
    if (render_.isNull()) {
        PaintStretched(painter, image_, zoom_, area, origin);
        return;
    }
    if (zoom_ == 1.0f) {
        PaintOneToOne(painter, render_, area, origin);
        return;
    }
    PaintStretched(painter, render_, zoom_, area, origin);
}

void ImageX::mousePressEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    Q_EMIT UserNotify();
    Q_EMIT MouseDown(ButtonCode(event->button()), ShiftState(event->modifiers()), float(p.x() * TwipsPerPixelX()),
                     float(p.y() * TwipsPerPixelY()));
}

void ImageX::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    Q_EMIT MouseMove(ButtonsCode(event->buttons()), ShiftState(event->modifiers()), float(p.x() * TwipsPerPixelX()),
                     float(p.y() * TwipsPerPixelY()));
}

void ImageX::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    Q_EMIT MouseUp(ButtonCode(event->button()), ShiftState(event->modifiers()), float(p.x() * TwipsPerPixelX()),
                   float(p.y() * TwipsPerPixelY()));
}

void ImageX::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    Q_EMIT FocusIn();
}

void ImageX::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    Q_EMIT FocusOut();
}

void ImageX::keyPressEvent(QKeyEvent* event)
{
    // The main window's key handler decides what keys do to the view.
    event->ignore();
}

void ImageX::wheelEvent(QWheelEvent* event)
{
    QAbstractScrollArea::wheelEvent(event);
}

} // namespace dv
