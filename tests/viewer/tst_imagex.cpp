// The image view on real files: the decoding guard against malformed files,
// sizes, zoom refusal, scrolling, rotation, colour operations, the rubber
// band, mouse notifications in twips, and that shrinking a 1-bit page stays
// readable. The pixel helpers it paints with are tested in tst_imagescale.

#include "server/ServerError.h"
#include "viewer/ImageScale.h"
#include "viewer/ImageX.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

using namespace dv;

namespace {

// Path of a sample below the folder named by DV_TEST_DATA. The variable is read on each call; when
// it is not set the path is taken from the working directory.
QString DataPath(const QString& rel)
{
    return QDir(qEnvironmentVariable("DV_TEST_DATA")).filePath(rel);
}

// A white 1-bit page with a black one-pixel vertical line every `period`
// pixels, like thin strokes on a scanned form.
QImage LinedPage(int w, int h, int period)
{
    QImage img(w, h, QImage::Format_Mono);
    // setPixel and fill take indexes into this table, so 1 is ink and 0 is paper. Column 0 always
    // carries a stroke: width 2480 with period 8 gives 310 of them.
    img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    img.fill(0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += period)
            img.setPixel(x, y, 1);
    return img;
}

} // namespace

class TestImageX : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test and each of its data rows, so no picture, zoom or scroll offset
    // carries over. Focus and mouse events need a window that is really on the screen, hence the
    // wait.
    void init()
    {
        view = std::make_unique<ImageX>();
        view->resize(400, 300);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }
    void cleanup() { view.reset(); }

    void malformedFileGivesErrorAndEmptyView_data()
    {
        QTest::addColumn<QString>("file");
        const QDir dir(DataPath(QStringLiteral("malformed")));
        const QStringList files = dir.entryList({QStringLiteral("*.png"), QStringLiteral("*.tif")}, QDir::Files);
        // A wrong data folder would list few files or none and the test would prove nothing, so a
        // lower bound is checked.
        QVERIFY(files.size() >= 10);
        for (const QString& f : files)
            QTest::newRow(qPrintable(f)) << dir.filePath(f);
    }
    void malformedFileGivesErrorAndEmptyView()
    {
        QFETCH(QString, file);
        // A picture from before must not survive the failed load either.
        view->SetImage(LinedPage(50, 50, 5), QStringLiteral("before.tif"));
        bool threw = false;
        try {
            view->LoadFile(file);
        } catch (const ServerError& e) {
            threw = true;
            QVERIFY(!e.Description().isEmpty());
        }
        QVERIFY(threw);
        QVERIFY(!view->HasImage());
        QVERIFY(view->FileName().isEmpty());
        view->repaint(); // painting an empty view is fine
    }

    // Odd but partly valid samples: whatever the decoder makes of them, the
    // view either shows a picture within its limits or reports an error.
    void oddSamplesNeverCrash_data()
    {
        QTest::addColumn<QString>("file");
        const QDir dir(DataPath(QStringLiteral("malformed/libtiff")));
        for (const QString& f : dir.entryList({QStringLiteral("*.tif"), QStringLiteral("*.tiff")}, QDir::Files))
            QTest::newRow(qPrintable(f)) << dir.filePath(f);
    }
    void oddSamplesNeverCrash()
    {
        QFETCH(QString, file);
        try {
            view->LoadFile(file);
            QVERIFY(view->HasImage());
            // The product can pass 32 bits, so one side is widened before the multiplication.
            QVERIFY(qint64(view->ImageWidth()) * view->ImageHeight() <= kMaxImagePixels);
            view->SetZoomFactor(0.3f);
            view->FinishPendingScale();
            view->repaint();
        } catch (const ServerError&) {
            QVERIFY(!view->HasImage());
        }
    }

    void faxPageSizesAndDepth()
    {
        view->LoadFile(DataPath(QStringLiteral("malformed/libtiff/testfax4.tiff")));
        QCOMPARE(view->BitsPerPixel(), 1);
        const QImage img = view->Image();
        QCOMPARE(int(view->ImageWidth()), img.width());
        QCOMPARE(int(view->ImageHeight()), img.height());
        // A twip is 1/1440 inch, so at 96 dpi a pixel is 15 twips. Each axis uses its own
        // resolution.
        QCOMPARE(view->ImageWidthTwips(), int32_t(std::lround(img.width() * 1440.0 / view->logicalDpiX())));
        QCOMPARE(view->ImageHeightTwips(), int32_t(std::lround(img.height() * 1440.0 / view->logicalDpiY())));
        QVERIFY(view->FileName().endsWith(QLatin1String("testfax4.tiff")));
        view->Clear();
        QVERIFY(!view->HasImage());
        QCOMPARE(view->BitsPerPixel(), 0);
    }

    void zoomOutsideRangeIsRefused_data()
    {
        QTest::addColumn<float>("factor");
        QTest::newRow("zero") << 0.0f;
        QTest::newRow("negative") << -1.0f;
        QTest::newRow("above ten") << 10.5f;
        // Every ordered comparison with NaN is false, so a check for too small or too large alone
        // would let it through.
        QTest::newRow("not a number") << std::nanf("");
        QTest::newRow("infinite") << INFINITY;
    }
    void zoomOutsideRangeIsRefused()
    {
        QFETCH(float, factor);
        // A valid factor goes in first, so that the refused call can be seen to leave it alone;
        // 2.5 is exact in a float and can be compared directly.
        view->SetZoomFactor(2.5f);
        QVERIFY_THROWS_EXCEPTION(ServerError, view->SetZoomFactor(factor));
        QCOMPARE(view->ZoomFactor(), 2.5f);
    }

    void scrollOffsetsStayInRange()
    {
        view->SetImage(LinedPage(1000, 800, 10));
        view->SetZoomFactor(1.0f);
        view->SetScrollX(-50);
        QCOMPARE(view->ScrollX(), 0);
        view->SetScrollX(100);
        QCOMPARE(view->ScrollX(), 100);
        view->SetScrollY(1000000);
        // The largest offset is the one that brings the last line to the bottom of the viewport.
        // 1000000 is cut to it, not refused.
        QCOMPARE(view->ScrollY(), 800 - view->viewport()->height());
        // A picture smaller than the view has nothing to scroll.
        view->SetZoomFactor(0.1f);
        // Now 100 by 80 pixels: the offsets left from before drop to 0 through the zoom change
        // alone.
        QCOMPARE(view->ScrollX(), 0);
        QCOMPARE(view->ScrollY(), 0);
    }

    void rotateTurnsQuarterTurnsOnly()
    {
        QImage img(30, 20, QImage::Format_RGB32);
        img.fill(Qt::white);
        img.setPixel(0, 0, qRgb(255, 0, 0)); // top-left corner marked
        view->SetImage(img);
        view->Rotate(90.0);
        QCOMPARE(int(view->ImageWidth()), 20);
        QCOMPARE(int(view->ImageHeight()), 30);
        // A clockwise quarter turn takes the top-left corner to the top right.
        QCOMPARE(view->Image().pixel(19, 0), qRgb(255, 0, 0));
        QVERIFY_THROWS_EXCEPTION(ServerError, view->Rotate(45.0));
        view->Rotate(-90.0);
        QCOMPARE(view->Image().pixel(0, 0), qRgb(255, 0, 0));
        view->Clear();
        QVERIFY_THROWS_EXCEPTION(ServerError, view->Rotate(90.0));
    }

    void oneBitPageTakesBackgroundColour()
    {
        view->SetImage(LinedPage(40, 10, 4));
        view->ConvertColorDepth(8, 0, 0);
        QCOMPARE(view->BitsPerPixel(), 8);
        // Both ends belong to the range: paper is 255 in all three channels, the upper end, and is
        // replaced; ink at 0 lies below 200.
        view->ReplaceColorRange(QColor(200, 200, 200), QColor(255, 255, 255), QColor(255, 255, 192));
        QCOMPARE(view->Image().pixel(1, 1), qRgb(255, 255, 192)); // paper
        QCOMPARE(view->Image().pixel(0, 1), qRgb(0, 0, 0));       // ink stays
        // The view shows the new paper colour.
        view->SetZoomFactor(1.0f);
        const QImage shot = view->viewport()->grab().toImage();
        // A picture smaller than the viewport is centred, so half of the spare room lies left of
        // and above it. With strokes every four pixels, column 1 is paper and column 4 ink. The
        // offsets count grabbed pixels, so they hold at a device pixel ratio of 1.
        const QPoint origin((view->viewport()->width() - 40) / 2, (view->viewport()->height() - 10) / 2);
        QCOMPARE(shot.pixel(origin + QPoint(1, 1)), qRgb(255, 255, 192));
        QCOMPARE(shot.pixel(origin + QPoint(4, 1)), qRgb(0, 0, 0));
        QVERIFY_THROWS_EXCEPTION(ServerError, view->ConvertColorDepth(8, 1, 0));
    }

    void colourRangeOnColourImage()
    {
        QImage img(4, 1, QImage::Format_RGB32);
        img.setPixel(0, 0, qRgb(210, 220, 230));
        img.setPixel(1, 0, qRgb(199, 255, 255)); // red just outside
        img.setPixel(2, 0, qRgb(255, 255, 255));
        img.setPixel(3, 0, qRgb(10, 10, 10));
        view->SetImage(img);
        // A pixel is replaced only when red, green and blue all lie in the range. Pixel 1 has
        // green and blue at the upper limit and stays because its red is 199, one below 200.
        view->ReplaceColorRange(QColor(200, 200, 200), QColor(255, 255, 255), QColor(1, 2, 3));
        QCOMPARE(view->Image().pixel(0, 0), qRgb(1, 2, 3));
        QCOMPARE(view->Image().pixel(1, 0), qRgb(199, 255, 255));
        QCOMPARE(view->Image().pixel(2, 0), qRgb(1, 2, 3));
        QCOMPARE(view->Image().pixel(3, 0), qRgb(10, 10, 10));
    }

    // At 24% every thin stroke of a page must still show, as grey: sampling
    // would drop most of them, and none may stay solid black.
    void shrunkOneBitPageStaysReadable()
    {
        // At 0.24 the page is 595 by 842 pixels, so this size shows it whole and without
        // scrolling.
        view->resize(700, 900);
        const int strokes = 2480 / 8;
        view->SetImage(LinedPage(2480, 3508, 8));
        view->SetZoomFactor(0.24f);
        // Setting the zoom returns before the filtered picture is made; QTRY then runs the event
        // loop until it is there.
        QVERIFY(!view->ExactPictureReady());
        QTRY_VERIFY(view->ExactPictureReady()); // the filtered picture follows by itself
        const QImage shot = view->viewport()->grab().toImage();
        const QSize s(int(std::lround(2480 * 0.24)), int(std::lround(3508 * 0.24)));
        const QPoint o((view->viewport()->width() - s.width()) / 2, (view->viewport()->height() - s.height()) / 2);
        for (int y = o.y() + 5; y < o.y() + s.height() - 5; y += 97) {
            int dark = 0, minV = 255;
            for (int x = o.x(); x < o.x() + s.width(); ++x) {
                const int v = qGray(shot.pixel(x, y));
                minV = std::min(minV, v);
                // The strokes are 8 * 0.24 = 1.92 pixels apart. By plain averaging one that falls
                // inside a single pixel covers 0.24 of it and leaves 255 * 0.76, about 194: under
                // 215, so it counts, and well over the 150 asked of the darkest.
                if (v <= 215)
                    ++dark;
            }
            // Three off in 310 allows for strokes that straddle two pixels.
            QVERIFY2(std::abs(dark - strokes) <= 3,
                     qPrintable(QStringLiteral("%1 strokes of %2").arg(dark).arg(strokes)));
            QVERIFY2(minV >= 150, qPrintable(QStringLiteral("darkest %1").arg(minV)));
        }
    }

    // Until the new page's filtered picture is ready, the quick picture is
    // of the new page, never the previous one stretched.
    void newPageNeverShowsPreviousPicture()
    {
        QImage black(800, 600, QImage::Format_Mono);
        black.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
        black.fill(1);
        view->SetImage(black);
        view->SetZoomFactor(0.5f);
        view->FinishPendingScale();
        QImage white = black;
        white.fill(0);
        // Same size and zoom as the black page, so only the content tells them apart, and the old
        // filtered picture would fit this one exactly if it were kept.
        view->SetImage(white);
        QVERIFY(!view->ExactPictureReady());
        const QImage shot = view->viewport()->grab().toImage();
        // At 0.5 the page is 400 by 300, as large as the view, so the centre lies in the picture
        // and not on the background.
        QCOMPARE(shot.pixel(view->viewport()->rect().center()), qRgb(255, 255, 255));
    }

    // The next page is decoded into the memory of the last one; a page that
    // names no resolution must not take the last page's.
    void nextPageKeepsItsOwnResolution()
    {
        QTemporaryDir dir;
        const QImage page = LinedPage(64, 40, 3);
        QImage fine = page;
        // 11811 dots per metre is 300 dpi. PNG stores it, PBM has no field for it.
        fine.setDotsPerMeterX(11811);
        fine.setDotsPerMeterY(11811);
        const QString first = dir.filePath(QStringLiteral("first.png"));
        const QString second = dir.filePath(QStringLiteral("second.pbm"));
        QVERIFY(fine.save(first));
        QVERIFY(page.save(second));
        view->LoadFile(first);
        QCOMPARE(view->Image().dotsPerMeterX(), 11811);
        view->Clear();
        view->LoadFile(second);
        // A new QImage carries the resolution Qt gives by default, which is what a file without
        // one must end up with.
        const QImage fresh(1, 1, QImage::Format_Mono);
        QCOMPARE(view->Image().dotsPerMeterX(), fresh.dotsPerMeterX());
        QCOMPARE(view->Image().dotsPerMeterY(), fresh.dotsPerMeterY());
    }

    void enlargingIsNearestNeighbour()
    {
        QImage img(4, 4, QImage::Format_RGB32);
        img.fill(Qt::white);
        img.setPixel(1, 1, qRgb(0, 0, 0));
        view->SetImage(img);
        view->SetZoomFactor(3.0f);
        const QImage shot = view->viewport()->grab().toImage();
        const QPoint o((view->viewport()->width() - 12) / 2, (view->viewport()->height() - 12) / 2);
        for (int dy = 0; dy < 3; ++dy)
            for (int dx = 0; dx < 3; ++dx)
                QCOMPARE(shot.pixel(o + QPoint(3 + dx, 3 + dy)), qRgb(0, 0, 0));
        QCOMPARE(shot.pixel(o + QPoint(2, 3)), qRgb(255, 255, 255));
        QCOMPARE(shot.pixel(o + QPoint(6, 3)), qRgb(255, 255, 255));
    }

    void rubberBandInImagePixels()
    {
        view->SetImage(LinedPage(2000, 2000, 10));
        view->SetZoomFactor(2.0f);
        view->SetScrollX(100);
        view->SetScrollY(40);
        view->StartRubberBand(QPoint(60, 80));
        view->MoveRubberBand(QPoint(20, 30)); // dragged up and left
        QVERIFY(view->RubberBandActive());
        // A point in the viewport becomes an image pixel by adding the scroll offset and dividing
        // by the zoom. The start stays the anchor and the size keeps its sign: (20 - 60) / 2 = -20
        // and (30 - 80) / 2 = -25.
        QCOMPARE(view->RubberBandLeft(), (60 + 100) / 2);
        QCOMPARE(view->RubberBandTop(), (80 + 40) / 2);
        QCOMPARE(view->RubberBandWidth(), -20);
        QCOMPARE(view->RubberBandHeight(), -25);
        view->EndRubberBand();
        QVERIFY(!view->RubberBandActive());
    }

    void mouseNotificationsInTwips()
    {
        // The spies have to exist before the click, as they record only what is sent after they
        // are made.
        QSignalSpy down(view.get(), &ImageX::MouseDown);
        QSignalSpy up(view.get(), &ImageX::MouseUp);
        QSignalSpy notify(view.get(), &ImageX::UserNotify);
        QTest::mousePress(view->viewport(), Qt::RightButton, Qt::ShiftModifier, QPoint(20, 30));
        QTest::mouseRelease(view->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(22, 31));
        QCOMPARE(down.count(), 1);
        // Press and release together give a single UserNotify, while each has its own signal.
        QCOMPARE(notify.count(), 1);
        QCOMPARE(down[0][0].toInt(), kButtonRight);
        QCOMPARE(down[0][1].toInt(), 1);
        QCOMPARE(down[0][2].toFloat(), float(20 * view->TwipsPerPixelX()));
        QCOMPARE(down[0][3].toFloat(), float(30 * view->TwipsPerPixelY()));
        QCOMPARE(up.count(), 1);
        QCOMPARE(up[0][0].toInt(), kButtonRight);
        // The release reports where the button came up, 22, not the place of the press.
        QCOMPARE(up[0][2].toFloat(), float(22 * view->TwipsPerPixelX()));
    }

    void focusNotifications()
    {
        QSignalSpy in(view.get(), &ImageX::FocusIn);
        QSignalSpy out(view.get(), &ImageX::FocusOut);
        // A window of its own, so the focus leaves the view by a change of active window. The
        // window system reports that later, hence the waiting comparisons.
        QLineEdit other;
        other.show();
        view->activateWindow();
        view->setFocus();
        QTRY_COMPARE(in.count(), 1);
        other.activateWindow();
        other.setFocus();
        QTRY_COMPARE(out.count(), 1);
    }

    void repaintSuspension()
    {
        view->SetRepaintSuspended(true);
        QVERIFY(view->RepaintSuspended());
        // Suspending twice and resuming once resumes.
        view->SetRepaintSuspended(true);
        view->SetRepaintSuspended(false);
        QVERIFY(!view->RepaintSuspended());
    }

    void pointerShapes()
    {
        view->SetMousePointer(kPointerPan);
        QCOMPARE(view->viewport()->cursor().shape(), Qt::OpenHandCursor);
        view->SetMousePointer(kPointerPanDrag);
        QCOMPARE(view->viewport()->cursor().shape(), Qt::ClosedHandCursor);
        view->SetMousePointer(kPointerDefault);
        QCOMPARE(view->MousePointer(), kPointerDefault);
    }

    void copyToClipboard()
    {
        view->SetImage(LinedPage(64, 32, 4));
        view->CopyToClipboard();
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.size(), QSize(64, 32));
        // The mask drops the alpha byte, which depends on the format the clipboard hands back.
        // Column 0 is a stroke, column 1 paper.
        QCOMPARE(copied.pixel(0, 0) & 0xffffff, 0u);
        QCOMPARE(copied.pixel(1, 0) & 0xffffff, 0xffffffu);
        view->Clear();
        QVERIFY_THROWS_EXCEPTION(ServerError, view->CopyToClipboard());
    }

    // Every copy the view makes of a page counts against one budget: a
    // page whose decode and 32-bit copy pass it is refused, a scanned page
    // of any usual size is not.
    void pageBudget_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("twoColour");
        QTest::addColumn<bool>("fits");
        QTest::newRow("2-bit grey 11500 square")
            << QSize(11500, 11500) << int(QImage::Format_Indexed8) << false << false;
        QTest::newRow("RGBA 11000 square") << QSize(11000, 11000) << int(QImage::Format_ARGB32) << false << false;
        // More pixels than the refused 11500 square, 139489119 against 132250000, and still within
        // budget: what counts is bytes, and this page has one bit per pixel.
        QTest::newRow("A0 1-bit at 300 dpi") << QSize(9933, 14043) << int(QImage::Format_Mono) << true << true;
        QTest::newRow("A3 colour at 300 dpi") << QSize(3508, 4961) << int(QImage::Format_RGB32) << false << true;
        QTest::newRow("A4 grey at 300 dpi") << QSize(2480, 3508) << int(QImage::Format_Grayscale8) << false << true;
    }
    void pageBudget()
    {
        QFETCH(QSize, size);
        QFETCH(int, format);
        QFETCH(bool, twoColour);
        QFETCH(bool, fits);
        // Only size and format go in, so the test needs no memory for pages this large.
        QCOMPARE(WithinBudget(PageBytes(size, QImage::Format(format), twoColour)), fits);
        // The filtered picture at a quarter comes on top and still fits.
        if (fits)
            QVERIFY(SharpPictureFits(size, QImage::Format(format), twoColour, 0.25f));
    }

private:
    std::unique_ptr<ImageX> view;
};

QTEST_MAIN(TestImageX)
#include "tst_imagex.moc"
