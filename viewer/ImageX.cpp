/*
 * Shows one page with zoom, scrolling, quarter turns, recolouring, outlines and a rubber band.
 * Loading, turning and the colour changes that alter pixels end in PageChanged, which raises the
 * page number, drops derived pictures and calls RequestSharp; a pool thread then filters a reduced
 * picture, and SharpReady takes it in on the widget's thread if its page number still fits.
 * paintEvent draws that picture, or a nearest-neighbour tile until it comes. Layout is computed in
 * device pixels, while repaint areas and laidOut_ are in the widget's logical pixels. relayout_
 * marks layout changes during which scrolling must not shift the screen.
 */
#include "viewer/ImageX.h"

#include "server/ServerError.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QThread>
#include <QTransform>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <utility>

namespace dv {

namespace {

// Threads that filter pictures: one for the newest request, one for a
// stale one that has not yet seen its cancellation.
constexpr int kSharpWorkers = 2;

// The modifiers add up as bits 1, 2 and 4, so Shift with Alt gives 5.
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

// Unlike ButtonCode, which names the one button that changed, this combines all the handled
// buttons held down at the moment.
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

// Callers rely on this not returning: the code after a failed check assumes that the check held.
[[noreturn]] void Fail(const QString& text)
{
    throw ServerError(kErrInvalidArgument, text);
}

} // namespace

ImageX::ImageX(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    // Qt then does not clear the area before painting, so paintEvent has to fill each exposed
    // pixel itself, background included.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Resizing keeps what is shown; only what comes into view is painted.
    viewport()->setAttribute(Qt::WA_StaticContents);
    // Without tracking, Qt reports moves only while a button is down, and MouseMove would not be
    // emitted for plain hovering.
    viewport()->setMouseTracking(true);
    workers_.setMaxThreadCount(kSharpWorkers);
    connect(&watcher_, &QFutureWatcherBase::finished, this, &ImageX::SharpReady);
    SetBackColor(back_);
}

ImageX::~ImageX()
{
    // Only the newest request needs its flag set here; older ones were cancelled when they were
    // replaced. The wait then lasts until running workers notice the flag or finish.
    if (pending_.cancel)
        pending_.cancel->store(true);
    workers_.waitForDone();
}

void ImageX::LoadFile(const QString& path, int page)
{
    // Clearing first means that a failed decode leaves an empty view instead of the old page, and
    // the old page's images are let go before the new one is decoded.
    Clear();
    QImage img;
    QString error;
    if (!DecodePage(path, img, error, page))
        Fail(error);
    SetImage(img, path);
}

// Fails like LoadFile: the view is emptied, then the error is thrown. A filtered picture that
// comes along is drawn one to one only if its factor equals zoom_; otherwise it serves stretched
// while the right one is made.
void ImageX::LoadPrepared(const PreparedPage& page)
{
    if (page.image.isNull()) {
        Clear();
        Fail(page.error.isEmpty() ? QStringLiteral("The image cannot be read.") : page.error);
    }
    // With its filtered picture the worker is asked for nothing.
    ShowPage(page.image, page.fileName, page.sharp.picture.isNull() ? nullptr : &page.sharp, page.factor);
}

void ImageX::SetImage(const QImage& image, const QString& fileName)
{
    ShowPage(image, fileName, nullptr, 0);
}

void ImageX::ShowPage(const QImage& image, const QString& fileName, const SharpPicture* ready, float readyFactor)
{
    fileName_ = fileName;
    image_ = image;
    turns_ = 0;
    outlines_.clear();
    depth8_ = false;
    bandActive_ = false;
    // A new page starts at its top-left corner.
    relayout_ = true;
    // With relayout_ set, scrollContentsBy ignores these jumps and does not shift the old page's
    // pixels; PageChanged repaints instead.
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    relayout_ = false;
    PageChanged(ready, readyFactor);
}

void ImageX::Clear()
{
    fileName_.clear();
    image_ = QImage();
    turns_ = 0;
    outlines_.clear();
    depth8_ = false;
    bandActive_ = false;
    PageChanged();
}

void ImageX::ClearFileName()
{
    fileName_.clear();
}

// Must follow each change of image_ that makes the derived pictures wrong. A palette change on a
// two-colour page does not need it, because SharpInColours adapts the filtered picture.
void ImageX::PageChanged(const SharpPicture* ready, float readyFactor)
{
    // Results carry the number of the page they were made from, so raising it makes SharpReady and
    // PaintImage refuse those of the old page.
    ++page_;
    // What the worker makes of the page before is of no more use.
    if (pending_.cancel) {
        pending_.cancel->store(true);
        pending_ = {};
    }
    image8_ = QImage();
    sharp_ = ready ? Sharp{page_, readyFactor, *ready} : Sharp{};
    // A two-colour page gets no paintable copy; NearestTileInto reads its bits or indices
    // directly, which spares a 32-bit copy of the whole page.
    paintable_ = image_.isNull() || IsTwoColour(image_) ? QImage() : ToPaintable(image_);
    UpdateScrollBars();
    RequestSharp();
    // laidOut_ still tells where the last layout put the page, so that area is repainted too if
    // the new page is smaller.
    UpdateMovedPage(laidOut_);
}

double ImageX::Dpr() const
{
    return viewport()->devicePixelRatioF();
}

QSize ImageX::ViewportPixels() const
{
    const double d = Dpr();
    return {int(std::lround(viewport()->width() * d)), int(std::lround(viewport()->height() * d))};
}

QSize ImageX::ScaledSize() const
{
    if (image_.isNull())
        return {0, 0};
    return ScaledPageSize(image_.size(), zoom_);
}

// Also true when no filtered picture is wanted: no image, a factor of 1 or more, or a size
// SharpPictureFits refuses. Comparing floats with == works because the factor is a copy of zoom_,
// not computed again.
bool ImageX::ExactPictureReady() const
{
    if (image_.isNull() || zoom_ >= 1.0f)
        return true;
    if (!SharpPictureFits(image_.size(), image_.format(), IsTwoColour(image_), zoom_))
        return true;
    return sharp_.page == page_ && sharp_.factor == zoom_ && !sharp_.picture.picture.isNull();
}

// Blocks until the worker is done, then takes the result in directly, as the finished signal would
// need the event loop to arrive.
void ImageX::FinishPendingScale()
{
    if (watcher_.isRunning()) {
        watcher_.waitForFinished();
        SharpReady();
    }
}

// Pixels shared between two images are counted twice. An RGB32 page, for example, is its own
// paintable copy, so the sum can exceed the memory really in use.
qint64 ImageX::HeldBytes() const
{
    return image_.sizeInBytes() + image8_.sizeInBytes() + paintable_.sizeInBytes() + sharp_.picture.grey.sizeInBytes() +
           sharp_.picture.picture.sizeInBytes() + tile_.sizeInBytes();
}

void ImageX::RequestSharp()
{
    if (image_.isNull() || zoom_ >= 1.0f || ExactPictureReady())
        return;
    // The same picture is already being made; starting over on each call would only delay it.
    if (pending_.cancel && pending_.page == page_ && pending_.factor == zoom_)
        return;
    if (pending_.cancel)
        pending_.cancel->store(true);
    // Shared by the widget and the worker, so the flag lives until the last of them lets go of it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    pending_ = {page_, zoom_, cancel};
    // The worker gets its own QImage handles and no pointer to the widget. If the page is edited
    // meanwhile, Qt's copy-on-write leaves the worker's pixels alone.
    const QImage source = paintable_.isNull() ? image_ : paintable_;
    const QSize target = ScaledSize();
    const Sharp key{page_, zoom_, {}};
    watcher_.setFuture(QtConcurrent::run(&workers_, [source, target, key, cancel] {
        Sharp made = key;
        made.picture = MakeSharpPicture(source, target, cancel.get());
        return made;
    }));
}

void ImageX::SharpReady()
{
    // result() may only be read from a finished future that holds one.
    if (!watcher_.isFinished() || watcher_.future().resultCount() == 0)
        return;
    Sharp made = watcher_.result();
    // The request is closed even if its picture is null. Such a result is then dropped without a
    // new request, so a picture that cannot be made is not tried again in a loop.
    if (made.page == pending_.page && made.factor == pending_.factor)
        pending_ = {};
    // Only a picture of the page now shown is kept; one of another factor
    // still serves as the stretched picture until its own comes.
    if (made.page != page_ || made.picture.picture.isNull())
        return;
    sharp_ = std::move(made);
    // Asks for the picture at the present factor if the one just stored was made for another;
    // otherwise it does nothing.
    RequestSharp();
    UpdatePage();
    if (sharp_.factor == zoom_)
        Q_EMIT SharpPictureShown();
}

// Works because the grey holds only how much of colour 1 lies under each pixel, not the colours
// themselves. PaintImage calls it on drawing, so changing a two-colour palette takes no more than
// a repaint.
const QImage& ImageX::SharpInColours()
{
    SharpPicture& p = sharp_.picture;
    // A two-colour page recoloured since: its grey coverage is coloured anew.
    if (!p.grey.isNull() && IsTwoColour(image_)) {
        const QRgb c0 = PaletteColour(image_, 0);
        const QRgb c1 = PaletteColour(image_, 1);
        if (c0 != p.colour0 || c1 != p.colour1) {
            // Into the picture's own pixels: no new page memory to map.
            ColourizeInto(p.picture, p.grey, c0, c1);
            p.colour0 = c0;
            p.colour1 = c1;
        }
    }
    return p.picture;
}

void ImageX::SetZoomFactor(float factor)
{
    // isfinite is tested first because NaN compares false with both limits and would pass them.
    if (!std::isfinite(factor) || factor < kViewMinZoom || factor > kViewMaxZoom)
        Fail(QStringLiteral("Zoom factor %1 is out of range.").arg(double(factor)));
    if (factor == zoom_)
        return;
    // Keep the image point at the centre of the view where it is.
    const QPoint centre = QRect(QPoint(0, 0), ViewportPixels()).center();
    // Taken before zoom_ changes, as ViewToImage and PageOnScreen both depend on the old factor
    // and scroll position.
    const QPointF anchor = ViewToImage(centre);
    const QRect before = PageOnScreen();
    zoom_ = factor;
    RequestSharp();
    // The whole picture is drawn anew: moving the old one is wasted work.
    relayout_ = true;
    // The ranges must be renewed before the values are set, since a scroll bar cuts a value to its
    // present range.
    UpdateScrollBars();
    if (!image_.isNull()) {
        const QSize s = ScaledSize();
        const QSize vp = ViewportPixels();
        // With the anchor at image column 1000 and the view's centre at 400, going from factor 0.5
        // to 1 moves the scroll value from 100 to 600. An axis that fits the view is centred by
        // ContentOrigin and needs no value.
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

// Capped because a larger width would wrap in 16 bits: 40000 is reported as 32767.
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

// After a 1-bit page was converted to 8 bits this says 8, although image_ still holds single bits;
// Image() matches it by handing out an expanded copy.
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
    // Built on the first call and kept until the page or its palette changes. The returned
    // reference is to a member, so it must not be held across such a change.
    if (image8_.isNull())
        image8_ = MonoToIndexed8(image_);
    return image8_;
}

// Twips per device pixel, at 1440 to the inch. At 96 dpi a logical pixel is 15 twips, so with a
// pixel ratio of 1.5 a device pixel is 10.
double ImageX::TwipsPerPixelX() const
{
    const int dpi = logicalDpiX();
    return (dpi > 0 ? 1440.0 / dpi : 15.0) / Dpr();
}

double ImageX::TwipsPerPixelY() const
{
    const int dpi = logicalDpiY();
    return (dpi > 0 ? 1440.0 / dpi : 15.0) / Dpr();
}

void ImageX::Rotate(double degrees)
{
    if (image_.isNull())
        Fail(QStringLiteral("There is no image to rotate."));
    const double turns = degrees / 90.0;
    if (!std::isfinite(turns) || turns != std::round(turns))
        Fail(QStringLiteral("The image can only be turned by quarter turns."));
    // Brings negative turns into 0..3 as well: -90 degrees is -1, then (-1 + 4) % 4 = 3; 450
    // degrees is 5, which becomes 1.
    const int q = ((int(std::fmod(turns, 4.0)) % 4) + 4) % 4;
    if (q == 0)
        return;
    const QImage turned = image_.transformed(QTransform().rotate(90.0 * q));
    // If turning did not keep the page at 1 bit, it is expanded to 8-bit indices and turned in
    // that form. image_ then really has 8 bits, so the flag is dropped.
    if (depth8_ && turned.depth() != 1) {
        image_ = MonoToIndexed8(image_).transformed(QTransform().rotate(90.0 * q));
        depth8_ = false;
    } else {
        image_ = turned;
    }
    // Outlines stay in the pixels of the page as loaded; this sum of turns is what
    // PageRectOnDevice uses to place them. The band is in the old orientation's coordinates and is
    // therefore ended.
    turns_ = (turns_ + q) % 4;
    bandActive_ = false;
    PageChanged();
}

// image_ is replaced only after the checks have passed, so a failed conversion leaves the page as
// it was. Option values other than 0 are refused.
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
        // filtered picture stays valid.
        if (image_.depth() == 1) {
            if (image_.colorCount() < 2)
                image_.setColorTable({PaletteColour(image_, 0), PaletteColour(image_, 1)});
            // Only the flag changes, not page_, so the filtered picture still counts as this
            // page's.
            depth8_ = true;
            image8_ = QImage();
            UpdatePage();
            return;
        }
        out = image_.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
        break;
    case 24:
    case 32:
        // Counts the page itself plus two RGB32 images of its size, before any of them is
        // allocated.
        if (!WithinBudget(PageBytes(image_.size(), image_.format(), IsTwoColour(image_)) +
                          ImageBytes(image_.size(), QImage::Format_RGB32) * 2))
            Fail(QStringLiteral("The image is too large to convert."));
        out = image_.convertToFormat(QImage::Format_RGB32);
        break;
    default:
        Fail(QStringLiteral("Unsupported colour depth %1.").arg(bitsPerPixel));
    }
    if (out.isNull())
        Fail(QStringLiteral("Not enough memory to convert the image."));
    image_ = out;
    depth8_ = false;
    PageChanged();
}

// The range is a box with its limits included, tested per channel: from (0,0,0) to (50,50,50), the
// colour (40,60,10) stays because its green is outside.
void ImageX::ReplaceColorRange(const QColor& from, const QColor& to, const QColor& replacement)
{
    if (image_.isNull())
        Fail(QStringLiteral("There is no image to recolour."));
    const auto inRange = [&](QRgb c) {
        return qRed(c) >= from.red() && qRed(c) <= to.red() && qGreen(c) >= from.green() && qGreen(c) <= to.green() &&
               qBlue(c) >= from.blue() && qBlue(c) <= to.blue();
    };
    const QRgb rep = replacement.rgb();
    // Pages with a palette change only their entries; indices and bits are not touched, so the
    // cost does not depend on the page size.
    if (image_.format() == QImage::Format_Indexed8 || image_.depth() == 1) {
        QList<QRgb> table = image_.colorTable();
        for (QRgb& c : table)
            if (inRange(c))
                c = rep;
        image_.setColorTable(table);
        image8_ = QImage();
        // A two-colour page's filtered picture is recoloured when drawn.
        if (IsTwoColour(image_)) {
            UpdatePage();
            return;
        }
        // With more than two colours the paintable copy holds the old colours, so the derived
        // pictures have to be made again.
        PageChanged();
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
    PageChanged();
}

QPoint ImageX::ContentOrigin() const
{
    // The image is centred while smaller than the view, else scrolled.
    const QSize s = ScaledSize();
    const QSize vp = ViewportPixels();
    // In a view 800 wide, a page 500 wide starts at 150; one 1200 wide scrolled by 100 starts at
    // -100.
    const int ox = s.width() < vp.width() ? (vp.width() - s.width()) / 2 : -horizontalScrollBar()->value();
    const int oy = s.height() < vp.height() ? (vp.height() - s.height()) / 2 : -verticalScrollBar()->value();
    return {ox, oy};
}

// Rounds outwards so that partly touched pixels are repainted too: at ratio 1.5, device columns 10
// to 20 become logical columns 6 to 14.
QRect ImageX::ToLogical(const QRect& device) const
{
    const double d = Dpr();
    return QRectF(device.x() / d, device.y() / d, device.width() / d, device.height() / d).toAlignedRect();
}

// The band may reach beyond the page, so the whole view is repainted while one is active.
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
    return ToLogical(QRect(ContentOrigin(), ScaledSize())).intersected(viewport()->rect());
}

// The result is not cut to the page: a point in the margin left of it gives a negative column.
// With the page at 150 and factor 0.5, view column 250 is image column 200.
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
    // Kept in image coordinates, so the band stays on the same part of the picture when the view
    // is scrolled or zoomed.
    bandStart_ = bandEnd_ = ViewToImage(viewPixel);
    viewport()->update();
}

void ImageX::MoveRubberBand(QPoint viewPixel)
{
    if (!bandActive_)
        return;
    const QRect before = BandViewRect();
    bandEnd_ = ViewToImage(viewPixel);
    // Covers the band's old and new places, since the old frame has to be wiped; the 2 extra
    // pixels leave room for the pen.
    viewport()->update(ToLogical(before.united(BandViewRect()).adjusted(-2, -2, 2, 2)));
}

void ImageX::EndRubberBand()
{
    if (!bandActive_)
        return;
    const QRect before = BandViewRect();
    // bandStart_ and bandEnd_ keep their values, so the RubberBand getters still describe the
    // selection after the band is gone.
    bandActive_ = false;
    viewport()->update(ToLogical(before.adjusted(-2, -2, 2, 2)));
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

// Negative when the band was drawn leftwards. Both ends are rounded before subtracting, so left
// plus width is the rounded end: 10.4 to 20.6 gives 10 and 11.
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
        // An unknown shape is stored as the default, so pointer_ agrees with the cursor shown.
        pointer_ = kPointerDefault;
        viewport()->setCursor(Qt::CrossCursor);
        break;
    }
}

void ImageX::SetRepaintSuspended(bool suspended)
{
    // Calls do not nest: a single false resumes painting however often true was passed.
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
    // Checked first, as the RGB32 copy exists beside the page itself.
    if (!WithinBudget(PageBytes(image_.size(), image_.format(), IsTwoColour(image_)) +
                      ImageBytes(image_.size(), QImage::Format_RGB32)))
        Fail(QStringLiteral("The image is too large to copy."));
    QGuiApplication::clipboard()->setImage(image_.convertToFormat(QImage::Format_RGB32));
}

void ImageX::UpdateScrollBars()
{
    const QSize s = ScaledSize();
    const QSize vp = ViewportPixels();
    horizontalScrollBar()->setPageStep(vp.width());
    verticalScrollBar()->setPageStep(vp.height());
    horizontalScrollBar()->setSingleStep(50);
    verticalScrollBar()->setSingleStep(50);
    // Ranges are in device pixels of the scaled page: 1200 in a view of 800 gives 0 to 400. A page
    // that fits gets an empty range, which leaves ContentOrigin to centre it.
    horizontalScrollBar()->setRange(0, std::max(0, s.width() - vp.width()));
    verticalScrollBar()->setRange(0, std::max(0, s.height() - vp.height()));
}

void ImageX::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A value the new size cuts back moves the page with the rest of the
    // layout: nothing is shifted on screen, the page is repainted below.
    const bool outer = std::exchange(relayout_, true);
    UpdateScrollBars();
    // The earlier value is put back instead of false, because a resize may arrive inside another
    // layout change that still needs the flag set.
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
    // unless the band has to move with the picture or the shift is not a
    // whole number of the window's pixels. A change of layout repaints what
    // it moved itself.
    if (relayout_)
        return;
    if (bandActive_ || suspended_ || Dpr() != 1.0)
        viewport()->update();
    else
        viewport()->scroll(dx, dy);
    // Keeps the recorded place in step, so the next resize does not take the scroll for a move of
    // the page and repaint it all.
    laidOut_ = PageOnScreen();
}

void ImageX::paintEvent(QPaintEvent* event)
{
    if (suspended_) {
        // The region is remembered because Qt regards it as painted; SetRepaintSuspended asks for
        // it again on resuming.
        deferred_ += event->region();
        return;
    }
    QPainter painter(viewport());
    // Drawn in device pixels: one image pixel at factor 1 is one of them.
    const double d = Dpr();
    // Undoes the pixel ratio Qt applies, so the coordinates below are device pixels and a page
    // pixel is not smoothed on a scaled screen.
    painter.setWorldTransform(QTransform::fromScale(1.0 / d, 1.0 / d));
    const QRect viewArea(QPoint(0, 0), ViewportPixels());
    const QRect exposed =
        QRectF(event->rect().x() * d, event->rect().y() * d, event->rect().width() * d, event->rect().height() * d)
            .toAlignedRect() &
        viewArea;
    if (image_.isNull()) {
        painter.fillRect(exposed, back_);
        return;
    }
    const QRect page(ContentOrigin(), ScaledSize());
    // The background only where the picture does not cover it.
    for (const QRect& r : QRegion(exposed).subtracted(page))
        painter.fillRect(r, back_);
    PaintImage(painter, exposed & page);
    if (!outlines_.isEmpty())
        PaintOutlines(painter, page);
    if (bandActive_) {
        // Solid black with white dashes on top remains visible on both light and dark parts of the
        // page.
        painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        const QRect r = BandViewRect();
        painter.drawRect(r);
        painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
        painter.drawRect(r);
    }
}

void ImageX::PaintImage(QPainter& painter, const QRect& area)
{
    if (area.isEmpty())
        return;
    const QPoint origin = ContentOrigin();
    // The same area counted from the corner of the scaled page, which is how the filtered picture
    // and NearestTileInto address pixels.
    const QRect part = area.translated(-origin);
    if (zoom_ < 1.0f && sharp_.page == page_ && !sharp_.picture.picture.isNull()) {
        const QImage& sharp = SharpInColours();
        // The filtered picture, when ready, is drawn one to one; until
        // then the last one made is stretched to the new size.
        if (sharp_.factor == zoom_ && sharp.rect().contains(part)) {
            painter.drawImage(area.topLeft(), sharp, part);
            return;
        }
        // The factor is relative to the picture's own: one made at 0.5 and shown at 0.4 is drawn
        // at 0.8.
        NearestTileInto(tile_, sharp, zoom_ / sharp_.factor, part);
        painter.drawImage(area.topLeft(), tile_);
        return;
    }
    // Also reached below factor 1 while there is no filtered picture of this page; the page is
    // then sampled directly.
    const QImage& source = paintable_.isNull() ? image_ : paintable_;
    if (zoom_ == 1.0f && !paintable_.isNull()) {
        painter.drawImage(area.topLeft(), source, part);
        return;
    }
    NearestTileInto(tile_, source, zoom_, part);
    painter.drawImage(area.topLeft(), tile_);
}

// Turns are clockwise, and the size is that before turning. On a page of 100 by 200, one turn
// takes the box at (10, 20) sized 30 by 40 to (200 - 20 - 40, 10) = (140, 10), sized 40 by 30.
QRect TurnPageRect(const QRect& box, QSize loadedSize, int turns)
{
    const int w = loadedSize.width();
    const int h = loadedSize.height();
    switch (((turns % 4) + 4) % 4) {
    case 1:
        return {h - box.y() - box.height(), box.x(), box.height(), box.width()};
    case 2:
        return {w - box.x() - box.width(), h - box.y() - box.height(), box.width(), box.height()};
    case 3:
        return {box.y(), w - box.x() - box.width(), box.height(), box.width()};
    default:
        return box;
    }
}

// Boxes are in pixels of the page as loaded, before any turn. An empty list removes the outlines,
// and nothing is repainted if there were none.
void ImageX::SetOutlines(const QVector<QRect>& boxes)
{
    if (image_.isNull() || (outlines_.isEmpty() && boxes.isEmpty()))
        return;
    outlines_ = boxes;
    viewport()->update();
}

QColor ImageX::OutlineColor()
{
    return {230, 0, 120};
}

QRectF ImageX::PageRectOnDevice(const QRect& loadedPixels) const
{
    // image_ is already turned, so after an odd number of quarter turns its sides are swapped back
    // to get the loaded size.
    const QSize loaded = turns_ % 2 == 0 ? image_.size() : image_.size().transposed();
    const QRect r = TurnPageRect(loadedPixels, loaded, turns_);
    const QPoint o = ContentOrigin();
    const double z = zoom_;
    return {o.x() + r.x() * z, o.y() + r.y() * z, r.width() * z, r.height() * z};
}

QRect ImageX::PageRectOnView(const QRect& loadedPixels) const
{
    if (image_.isNull())
        return {};
    const QRectF device = PageRectOnDevice(loadedPixels);
    const double d = Dpr();
    return QRectF(device.x() / d, device.y() / d, device.width() / d, device.height() / d).toAlignedRect();
}

void ImageX::ScrollToOutlines()
{
    if (image_.isNull() || outlines_.isEmpty())
        return;
    QRectF all;
    for (const QRect& box : outlines_)
        all = all.united(PageRectOnDevice(box));
    // Offsets are content pixels: take the page's origin back out.
    const QPoint o = ContentOrigin();
    const QSize vp = ViewportPixels();
    // Computed before either bar moves, because moving one changes ContentOrigin. A box centre at
    // 900 in a view 800 wide gives a scroll value of 500, which the bar cuts to its range.
    const QPointF centre = all.center() - QPointF(o);
    if (horizontalScrollBar()->maximum() > 0)
        horizontalScrollBar()->setValue(int(std::lround(centre.x() - vp.width() / 2.0)));
    if (verticalScrollBar()->maximum() > 0)
        verticalScrollBar()->setValue(int(std::lround(centre.y() - vp.height() / 2.0)));
}

void ImageX::PaintOutlines(QPainter& painter, const QRect& page)
{
    const double d = Dpr();
    const double margin = 2.0 * d;
    painter.save();
    // Keeps frames of boxes at the edge off the background, which page repaints leave alone. save
    // and restore stop the clip, pen and brush from reaching the rubber band drawn later.
    painter.setClipRect(page, Qt::IntersectClip);
    QColor fill = OutlineColor();
    fill.setAlpha(40);
    painter.setPen(QPen(OutlineColor(), 2.0 * d, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(fill);
    for (const QRect& box : outlines_)
        painter.drawRect(PageRectOnDevice(box).adjusted(-margin, -margin, margin, margin));
    painter.restore();
}

void ImageX::mousePressEvent(QMouseEvent* event)
{
    // The pixel ratio multiplied in here is divided out again by TwipsPerPixelX and
    // TwipsPerPixelY. At 96 dpi and ratio 2, logical column 100 is device column 200, times 7.5 is
    // 1500 twips.
    const QPointF p = event->position() * Dpr();
    Q_EMIT UserNotify();
    Q_EMIT MouseDown(ButtonCode(event->button()), ShiftState(event->modifiers()), float(p.x() * TwipsPerPixelX()),
                     float(p.y() * TwipsPerPixelY()));
}

void ImageX::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = event->position() * Dpr();
    Q_EMIT MouseMove(ButtonsCode(event->buttons()), ShiftState(event->modifiers()), float(p.x() * TwipsPerPixelX()),
                     float(p.y() * TwipsPerPixelY()));
}

void ImageX::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF p = event->position() * Dpr();
    // The released button comes from button(), as Qt no longer lists it among those held.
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

// An ignored event goes on to the parent widget. The base class is not called, so its own
// scrolling by arrow and page keys does not take place here.
void ImageX::keyPressEvent(QKeyEvent* event)
{
    // The main window's key handler decides what keys do to the view.
    event->ignore();
}

} // namespace dv
