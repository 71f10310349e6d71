// What the repaint paths of the image view must get right: a panned,
// zoomed or resized window, painted strip by strip, shows exactly what a full
// repaint shows; a 1-bit page counted as 8-bit keeps its pixels and colours;
// the custom page colour is applied without running other events in between.

#include "../app/MainWindowTestUtil.h"
#include "app/SessionState.h"
#include "settings/Settings.h"
#include "viewer/ImageScale.h"
#include "viewer/ImageX.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// A page with marks that show any seam or shift: diagonal lines and a grid
// of dots, as a 1-bit scan or in colour.
QImage Page(QImage::Format format)
{
    QImage img(900, 1300, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const bool ink = (x + y) % 37 < 2 || (x % 23 == 0 && y % 19 == 0) || x % 101 == 0;
            if (ink)
                line[x] = format == QImage::Format_Mono ? qRgb(0, 0, 0) : qRgb((x * 7) % 256, (y * 3) % 256, 90);
        }
    }
    if (format == QImage::Format_Mono)
        return img.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    return img;
}

// `view` shown at the size the tests use, with a page of `format` at `zoom`.
bool ShowPage(ImageX& view, QImage::Format format, float zoom)
{
    view.resize(420, 330);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return false;
    view.SetImage(Page(format));
    view.SetZoomFactor(zoom);
    return true;
}

// What the window shows: the window system's copy, not a fresh rendering.
QImage OnScreen(QWidget& w)
{
    return w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether what the window shows now is what it shows after the view and
// its scroll bars are repainted whole.
bool ShowsWhatAFullRepaintShows(QWidget& window, ImageX& view)
{
    const QImage shown = OnScreen(window);
    view.viewport()->repaint();
    view.horizontalScrollBar()->repaint();
    view.verticalScrollBar()->repaint();
    return shown == OnScreen(window);
}

// Whether the view's shown scroll bars look on screen as the toolkit draws a
// bar of the same size, range and value.
bool BarsAsTheToolkitDraws(QWidget& window, ImageX& view, QStyle* style = nullptr)
{
    const QImage shot = OnScreen(window);
    for (QScrollBar* bar : {view.verticalScrollBar(), view.horizontalScrollBar()}) {
        if (!bar->isVisible())
            continue;
        QScrollBar plain(bar->orientation());
        if (style)
            plain.setStyle(style);
        plain.setRange(bar->minimum(), bar->maximum());
        plain.setPageStep(bar->pageStep());
        plain.setSingleStep(bar->singleStep());
        plain.setValue(bar->value());
        plain.resize(bar->size());
        const QRect r(bar->mapTo(&window, QPoint(0, 0)), bar->size());
        if (shot.copy(r) != plain.grab().toImage().convertToFormat(QImage::Format_RGB32))
            return false;
    }
    return true;
}

class PaintRegions : public QObject {
public:
    QRegion painted;
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(e)->region();
            ++count;
        }
        return false;
    }
};

} // namespace

class TestImageRepaint : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void panShowsWhatAFullRepaintShows_data();
    void panShowsWhatAFullRepaintShows();
    void zoomStepsShowWhatAFullRepaintShows();
    void resizedViewShowsWhatAFullRepaintShows();
    void nextPageShowsWhatAFullRepaintShows();
    void suspendedViewPaintsOnceWhenResumed();
    void stretchedPictureIsTheNearestPicture_data();
    void stretchedPictureIsTheNearestPicture();
    void barsLookAsTheToolkitDrawsThem_data();
    void barsLookAsTheToolkitDrawsThem();
    void oneBitPageCountedAsEightBits();
    void pageColourAppliedWithoutEventPass();
};

void TestImageRepaint::panShowsWhatAFullRepaintShows_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<float>("ready");  // factor of the filtered picture made first
    QTest::addColumn<float>("factor"); // factor shown while panning
    QTest::newRow("1-bit, filtered") << int(QImage::Format_Mono) << 0.5f << 0.5f;
    QTest::newRow("1-bit, previous picture stretched") << int(QImage::Format_Mono) << 0.5f << 0.55f;
    QTest::newRow("1-bit, actual size") << int(QImage::Format_Mono) << 1.0f << 1.0f;
    QTest::newRow("1-bit, enlarged 1.05") << int(QImage::Format_Mono) << 1.05f << 1.05f;
    QTest::newRow("colour, enlarged 2") << int(QImage::Format_RGB32) << 2.0f << 2.0f;
    QTest::newRow("colour, enlarged 1.3") << int(QImage::Format_RGB32) << 1.3f << 1.3f;
}

void TestImageRepaint::panShowsWhatAFullRepaintShows()
{
    QFETCH(int, format);
    QFETCH(float, ready);
    QFETCH(float, factor);
    ImageX view;
    QVERIFY(ShowPage(view, QImage::Format(format), ready));
    view.FinishPendingScale();
    view.SetZoomFactor(factor);
    QApplication::processEvents();
    const struct {
        int dx, dy;
    } steps[] = {{0, 37}, {0, 50}, {23, 0}, {-11, 5}, {0, -64}, {70, 70}, {0, 3}, {-1, -1}};
    for (const auto& s : steps) {
        view.SetScrollX(view.ScrollX() + s.dx);
        view.SetScrollY(view.ScrollY() + s.dy);
        QApplication::processEvents();
    }
    QVERIFY(view.ScrollY() > 0);
    const QImage panned = OnScreen(view);
    view.repaint();
    view.viewport()->repaint();
    view.horizontalScrollBar()->repaint();
    view.verticalScrollBar()->repaint();
    const QImage full = OnScreen(view);
    QCOMPARE(panned.size(), full.size());
    QRect diff;
    for (int y = 0; y < full.height(); ++y)
        for (int x = 0; x < full.width(); ++x)
            if (panned.pixel(x, y) != full.pixel(x, y))
                diff |= QRect(x, y, 1, 1);
    QVERIFY2(diff.isNull(), qPrintable(QStringLiteral("differs in %1,%2 %3x%4 (view %5x%6)")
                                           .arg(diff.x())
                                           .arg(diff.y())
                                           .arg(diff.width())
                                           .arg(diff.height())
                                           .arg(full.width())
                                           .arg(full.height())));
}

// Zoom steps move both sliders, change their lengths and take them on and
// off the ends of their bars: the bars repainted in part must still look as
// after a full repaint.
void TestImageRepaint::zoomStepsShowWhatAFullRepaintShows()
{
    ImageX view;
    QVERIFY(ShowPage(view, QImage::Format_Mono, 1.0f));
    view.FinishPendingScale();
    QTest::qWait(50);
    // Below 0.3 the page is narrower than the view and centred; at 0.25 and
    // 0.24 it fits whole and both bars go, at 0.26 the vertical one is back.
    const float factors[] = {1.05f, 1.0f, 1.05f, 1.3f,  2.0f,  1.95f, 1.0f, 0.5f,
                             0.55f, 0.3f, 0.25f, 0.26f, 0.24f, 0.26f, 0.5f, 1.0f};
    for (const float f : factors) {
        view.SetZoomFactor(f);
        QApplication::processEvents();
        QVERIFY2(ShowsWhatAFullRepaintShows(view, view), qPrintable(QStringLiteral("after zoom %1").arg(double(f))));
        QVERIFY2(BarsAsTheToolkitDraws(view, view), qPrintable(QStringLiteral("bars after zoom %1").arg(double(f))));
    }
    // Bars whose range changed quietly still pan the picture the right way,
    // also from the far end, where zooming out cuts the value back.
    view.SetZoomFactor(2.0f);
    QApplication::processEvents();
    view.SetScrollX(1000000);
    view.SetScrollY(1000000);
    QApplication::processEvents();
    for (const float f : {1.95f, 1.9f, 2.0f}) {
        view.SetZoomFactor(f);
        QApplication::processEvents();
        view.SetScrollX(view.ScrollX() - 37);
        view.SetScrollY(view.ScrollY() - 23);
        QApplication::processEvents();
        QVERIFY2(ShowsWhatAFullRepaintShows(view, view),
                 qPrintable(QStringLiteral("panned at zoom %1").arg(double(f))));
    }
}

// A view resized inside its window (as the splitter does) keeps its pixels
// and paints only what came into view, and where a centred page moved to
// and from; a bar comes and goes with the size.
void TestImageRepaint::resizedViewShowsWhatAFullRepaintShows()
{
    QWidget window;
    window.resize(520, 420);
    auto* view = new ImageX(&window);
    view->setGeometry(0, 0, 420, 330);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->SetImage(Page(QImage::Format_Mono));
    view->SetZoomFactor(0.26f);
    view->FinishPendingScale();
    QTest::qWait(50);
    // Each size from the far end of the page: a size at which the page fits
    // cuts the scroll value back and centres the page instead.
    for (const QSize size : {QSize(420, 360), QSize(300, 340), QSize(500, 300), QSize(411, 300), QSize(420, 330)}) {
        view->SetScrollX(1000000);
        view->SetScrollY(1000000);
        QApplication::processEvents();
        view->resize(size);
        QApplication::processEvents();
        QVERIFY2(ShowsWhatAFullRepaintShows(window, *view),
                 qPrintable(QStringLiteral("resized to %1 x %2").arg(size.width()).arg(size.height())));
        QVERIFY(BarsAsTheToolkitDraws(window, *view));
    }
}

// Paging: the view is emptied (its bars go) and the next page shown (they
// come back) with events run in between, as opening a document does; the
// bars' repaint that showing them posts is dropped once they were painted.
void TestImageRepaint::nextPageShowsWhatAFullRepaintShows()
{
    ImageX view;
    QVERIFY(ShowPage(view, QImage::Format_Mono, 0.5f));
    QTest::qWait(50);
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_Mono}) {
        view.Clear();
        QApplication::processEvents();
        QVERIFY(!view.verticalScrollBar()->isVisible());
        view.SetImage(Page(format));
        QApplication::processEvents();
        view.SetScrollY(120);
        QApplication::processEvents();
        QVERIFY(view.verticalScrollBar()->isVisible());
        QVERIFY(ShowsWhatAFullRepaintShows(view, view));
    }
    // A page turned or recoloured is repainted where it was and is; the
    // background around it stays.
    view.SetZoomFactor(0.25f);
    QApplication::processEvents();
    const auto changed = [&](const char* what, const std::function<void()>& change) {
        change();
        QApplication::processEvents();
        QVERIFY2(ShowsWhatAFullRepaintShows(view, view), what);
    };
    changed("turned", [&] { view.Rotate(90); });
    changed("recoloured", [&] { view.ReplaceColorRange(Qt::black, Qt::black, Qt::red); });
    changed("turned back", [&] { view.Rotate(-90); });
    changed("emptied", [&] { view.Clear(); });
}

// Opening a page asks for its repaint, then suspends the view's painting
// (to colour it), zooms, lets events run (the bars come and go) and resumes:
// nothing of the view is painted in between, not even what was asked before
// the suspension, and resuming paints what changed once, only where the
// page was and is, as a full repaint shows it.
void TestImageRepaint::suspendedViewPaintsOnceWhenResumed()
{
    ImageX view;
    QVERIFY(ShowPage(view, QImage::Format_Mono, 0.5f));
    view.FinishPendingScale();
    QTest::qWait(50);
    const QRect viewport(view.viewport()->mapTo(&view, QPoint(0, 0)), view.viewport()->size());
    for (const float f : {0.3f, 0.25f, 0.5f}) {
        const QImage before = OnScreen(view).copy(viewport);
        PaintRegions paints;
        view.viewport()->installEventFilter(&paints);
        view.SetZoomFactor(f);
        view.SetRepaintSuspended(true);
        QApplication::processEvents();
        QCOMPARE(OnScreen(view).copy(viewport), before);
        paints.painted = QRegion();
        paints.count = 0;
        view.SetRepaintSuspended(false);
        QApplication::processEvents();
        QCOMPARE(paints.count, 1);
        // From 0.3 to 0.25 the page stays inside the view: its corner keeps
        // the background it had.
        if (f == 0.25f)
            QVERIFY(!paints.painted.contains(QPoint(2, 2)));
        view.viewport()->removeEventFilter(&paints);
        QVERIFY2(ShowsWhatAFullRepaintShows(view, view), qPrintable(QStringLiteral("zoom %1").arg(double(f))));
    }
}

void TestImageRepaint::stretchedPictureIsTheNearestPicture_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<float>("factor");
    QTest::addColumn<int>("scroll");
    QTest::newRow("1-bit, shrunk, first picture") << int(QImage::Format_Mono) << 0.45f << 0;
    QTest::newRow("1-bit, enlarged, scrolled") << int(QImage::Format_Mono) << 1.05f << 77;
    QTest::newRow("colour, enlarged") << int(QImage::Format_RGB32) << 1.5f << 0;
    QTest::newRow("colour, enlarged, scrolled") << int(QImage::Format_RGB32) << 2.3f << 301;
    QTest::newRow("1-bit, one to one") << int(QImage::Format_Mono) << 1.0f << 0;
    QTest::newRow("colour, one to one, scrolled") << int(QImage::Format_RGB32) << 1.0f << 150;
}

// The view placed inside a window, away from its corner: the stretched or
// one-to-one picture on screen is, pixel for pixel, the nearest-neighbour
// picture of the visible part, and nothing outside the view is touched.
void TestImageRepaint::stretchedPictureIsTheNearestPicture()
{
    QFETCH(int, format);
    QFETCH(float, factor);
    QFETCH(int, scroll);
    QWidget window;
    window.resize(820, 700);
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(10, 200, 30));
    window.setPalette(pal);
    auto* view = new ImageX(&window);
    // Large enough for the picture to be drawn in bands by several threads.
    view->setGeometry(37, 21, 701, 603);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage page = Page(QImage::Format(format));
    view->SetImage(page);
    // A shrunk 1-bit page first shows the nearest picture of its own bits;
    // an enlarged one is drawn from its 32-bit copy.
    if (factor >= 1.0f)
        view->FinishPendingScale();
    view->SetZoomFactor(factor);
    view->SetScrollY(scroll);
    view->viewport()->repaint();
    const QImage shown = OnScreen(window);
    const QWidget* vp = view->viewport();
    const QPoint at = vp->mapTo(&window, QPoint(0, 0));
    const QSize scaled(int(std::lround(page.width() * double(factor))),
                       int(std::lround(page.height() * double(factor))));
    // Centred while smaller than the view, else scrolled.
    const QPoint origin(scaled.width() < vp->width() ? (vp->width() - scaled.width()) / 2 : -view->ScrollX(),
                        scaled.height() < vp->height() ? (vp->height() - scaled.height()) / 2 : -view->ScrollY());
    const QRect visible = vp->rect() & QRect(origin, scaled);
    const QImage source = format == QImage::Format_Mono ? page : ToPaintable(page);
    const QImage expected =
        NearestTile(source, factor, visible.translated(-origin)).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.copy(QRect(at + visible.topLeft(), visible.size())), expected);
    // Outside the view the window's own colour is untouched.
    QCOMPARE(QColor(shown.pixel(at.x() - 1, at.y() + 5)), QColor(10, 200, 30));
    QCOMPARE(QColor(shown.pixel(5, 5)), QColor(10, 200, 30));
    QCOMPARE(QColor(shown.pixel(at.x() + 10, at.y() + view->height() + 3)), QColor(10, 200, 30));
}

// The view's own bars, painted in pieces and in part, look as the toolkit's
// scroll bar draws itself with the same range and value.
void TestImageRepaint::barsLookAsTheToolkitDrawsThem_data()
{
    // Fusion's slider is drawn over a kept picture of the rest of the bar;
    // other styles draw the bar whole.
    QTest::addColumn<QString>("styleName");
    QTest::newRow("fusion") << QStringLiteral("fusion");
    QTest::newRow("windows") << QStringLiteral("windows");
}

void TestImageRepaint::barsLookAsTheToolkitDrawsThem()
{
    QFETCH(QString, styleName);
    const std::unique_ptr<QStyle> style(QStyleFactory::create(styleName));
    QVERIFY(style);
    ImageX view;
    view.setStyle(style.get());
    view.horizontalScrollBar()->setStyle(style.get());
    view.verticalScrollBar()->setStyle(style.get());
    QVERIFY(ShowPage(view, QImage::Format_Mono, 1.0f));
    view.SetScrollY(200);
    view.SetScrollX(150);
    QTest::qWait(50);
    view.SetScrollY(260);
    QApplication::processEvents();
    QVERIFY(view.verticalScrollBar()->isVisible() && view.horizontalScrollBar()->isVisible());
    QVERIFY(BarsAsTheToolkitDraws(view, view, style.get()));
}

void TestImageRepaint::oneBitPageCountedAsEightBits()
{
    ImageX view;
    QImage page(40, 30, QImage::Format_Mono);
    page.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    page.fill(0);
    page.setPixel(3, 4, 1);
    view.SetImage(page);
    view.ConvertColorDepth(8);
    QCOMPARE(view.BitsPerPixel(), 8);
    QCOMPARE(view.Image().format(), QImage::Format_Indexed8);
    QCOMPARE(view.Image().pixel(3, 4), qRgb(0, 0, 0));
    QCOMPARE(view.Image().pixel(0, 0), qRgb(255, 255, 255));

    view.ReplaceColorRange(QColor(200, 200, 200), QColor(255, 255, 255), QColor(255, 255, 192));
    QCOMPARE(view.Image().pixel(0, 0), qRgb(255, 255, 192));
    QCOMPARE(view.Image().pixel(3, 4), qRgb(0, 0, 0));

    view.Rotate(90);
    QCOMPARE(view.BitsPerPixel(), 8);
    QCOMPARE(view.ImageWidth(), 30);
    QCOMPARE(view.Image().pixel(30 - 1 - 4, 3), qRgb(0, 0, 0));
    QCOMPARE(view.Image().pixel(0, 0), qRgb(255, 255, 192));

    view.ConvertColorDepth(32);
    QCOMPARE(view.BitsPerPixel(), 32);
    QCOMPARE(view.Image().pixel(30 - 1 - 4, 3), qRgb(0, 0, 0));
    QCOMPARE(view.Image().pixel(1, 1), qRgb(255, 255, 192));
}

void TestImageRepaint::pageColourAppliedWithoutEventPass()
{
    ClearSettings();
    ClearSession();
    SaveSetting(kSecWorkstation, QStringLiteral("Use Custom Color"), QStringLiteral("1"));
    frmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QImage page(64, 64, QImage::Format_Mono);
    page.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    page.fill(0);
    form.ImageX->SetImage(page, QStringLiteral("page.tif"));
    Session.ImageShown = true;
    QApplication::processEvents();
    // Nothing else may run in the middle of opening a page.
    bool ranInside = false;
    bool inside = true;
    QTimer::singleShot(0, &form, [&] { ranInside = inside; });
    form.ApplyImageColor();
    inside = false;
    QCOMPARE(form.ImageX->BitsPerPixel(), 8);
    QCOMPARE(QColor(form.ImageX->Image().pixel(1, 1)), QColor(255, 255, 192));
    QVERIFY(!QApplication::overrideCursor());
    QApplication::processEvents();
    QVERIFY(!ranInside);
    form.ImageX->SetRepaintSuspended(false);
    ClearSession();
}

QTEST_MAIN(TestImageRepaint)
#include "tst_imagerepaint.moc"
