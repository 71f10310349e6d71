// Zoom arithmetic of the view commands, as tables: steps, fitting, actual
// size, the zoom rectangle, zoom back, twips and the shown percentage.

#include "viewer/ZoomMath.h"

#include <QtTest>
#include <optional>

using namespace dv;

// Lets QTest carry an optional factor as a table column; an empty one stands for a refused
// quotient.
Q_DECLARE_METATYPE(std::optional<float>)

class TestZoomMath : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A step adds or subtracts 0.05 and the result is then held within 0.1 to 10: 9.98 + 0.05 =
    // 10.03 becomes 10, and 0.12 - 0.05 = 0.07 becomes 0.1.
    void zoomSteps_data()
    {
        QTest::addColumn<bool>("in");
        QTest::addColumn<float>("from");
        QTest::addColumn<float>("to");
        QTest::newRow("in from 1") << true << 1.0f << 1.05f;
        QTest::newRow("in from 9.98 stops at 10") << true << 9.98f << 10.0f;
        QTest::newRow("in from 10 stays 10") << true << 10.0f << 10.0f;
        QTest::newRow("out from 1") << false << 1.0f << 0.95f;
        QTest::newRow("out from 0.12 stops at 0.1") << false << 0.12f << 0.1f;
        QTest::newRow("out from 0.1 stays 0.1") << false << 0.1f << 0.1f;
        // The limit applies to the result, so a factor that starts below the range goes up even
        // when zooming out.
        QTest::newRow("out from 0.05 rises to 0.1") << false << 0.05f << 0.1f;
    }
    void zoomSteps()
    {
        QFETCH(bool, in);
        QFETCH(float, from);
        QFETCH(float, to);
        QCOMPARE(in ? ZoomInFactor(from) : ZoomOutFactor(from), to);
    }

    // The factor is screenDpi / imageDpi: 72 / 300 = 0.24. A quotient of exactly 10 is accepted,
    // 20 is refused rather than cut to 10.
    void actualSize_data()
    {
        QTest::addColumn<int>("imageDpi");
        QTest::addColumn<int>("screenDpi");
        QTest::addColumn<std::optional<float>>("factor");
        QTest::newRow("defaults give 0.24") << 300 << 72 << std::optional<float>(0.24f);
        QTest::newRow("equal resolutions") << 96 << 96 << std::optional<float>(1.0f);
        QTest::newRow("quotient 20 refused") << 10 << 200 << std::optional<float>();
        QTest::newRow("quotient 10 accepted") << 10 << 100 << std::optional<float>(10.0f);
        // A zero divisor gives an empty result like any other refusal.
        QTest::newRow("zero image dpi refused") << 0 << 72 << std::optional<float>();
    }
    void actualSize()
    {
        QFETCH(int, imageDpi);
        QFETCH(int, screenDpi);
        QFETCH(std::optional<float>, factor);
        QCOMPARE(ActualSizeFactor(imageDpi, screenDpi), factor);
    }

    // The factor is the smallest of paneW / imageW, paneH / imageH and 1. In the first row the
    // ratios are 3 and 2.25, so 1 wins; in the second they are 0.3 and 0.1, so the height decides.
    void wholePage_data()
    {
        QTest::addColumn<double>("paneW");
        QTest::addColumn<double>("paneH");
        QTest::addColumn<double>("imageW");
        QTest::addColumn<double>("imageH");
        QTest::addColumn<float>("factor");
        QTest::newRow("small image never enlarged") << 9000.0 << 9000.0 << 3000.0 << 4000.0 << 1.0f;
        QTest::newRow("height limits") << 9000.0 << 6000.0 << 30000.0 << 60000.0 << float(6000.0 / 60000.0);
        QTest::newRow("width limits") << 3000.0 << 9000.0 << 30000.0 << 30000.0 << float(3000.0 / 30000.0);
        // The width alone would allow 3, but 2000 / 4000 = 0.5 is what fits the height.
        QTest::newRow("wider only") << 9000.0 << 2000.0 << 3000.0 << 4000.0 << 0.5f;
    }
    void wholePage()
    {
        QFETCH(double, paneW);
        QFETCH(double, paneH);
        QFETCH(double, imageW);
        QFETCH(double, imageH);
        QFETCH(float, factor);
        QCOMPARE(WholePageFactor(paneW, paneH, imageW, imageH), factor);
    }

    // 195 twips of the pane are kept free for the scroll bar: (6195 - 195) / 12000 = 0.5.
    void fullWidthLeavesScrollBar() { QCOMPARE(FullWidthFactor(6195.0, 12000.0), 0.5f); }

    // The current zoom is divided by the larger share of the image that the band covers, and the
    // result is capped at 5. Half the width and an eighth of the height give 1 / 0.5 = 2.
    void rectangle_data()
    {
        QTest::addColumn<float>("zoom");
        QTest::addColumn<QRect>("band"); // left, top, width, height (may be negative)
        QTest::addColumn<bool>("zooms");
        QTest::addColumn<float>("factor");
        QTest::addColumn<QPoint>("corner");
        const int w = 1000; // the image is 1000 x 800
        QTest::newRow("a tenth each way is capped at 5")
            << 1.0f << QRect(100, 80, 100, 80) << true << 5.0f << QPoint(100, 80);
        QTest::newRow("half the width doubles") << 1.0f << QRect(0, 0, w / 2, 100) << true << 2.0f << QPoint(0, 0);
        // Negative sizes mean the drag ended left of and above its start, so the corner is (600 -
        // 500, 500 - 100) = (100, 400).
        QTest::newRow("dragged up and left")
            << 1.0f << QRect(600, 500, -w / 2, -100) << true << 2.0f << QPoint(100, 400);
        // The band is compared with the image size as passed, not divided by the zoom: shares of
        // 0.1 and 0.5 give 0.5 / 0.5 = 1.
        QTest::newRow("height decides when larger") << 0.5f << QRect(0, 0, 100, 400) << true << 1.0f << QPoint(0, 0);
        QTest::newRow("four pixels wide is a click") << 1.0f << QRect(10, 10, 4, 100) << false << 0.0f << QPoint();
        // One side of four pixels or less is enough to make it a click, whatever the sign.
        QTest::newRow("four pixels high is a click") << 1.0f << QRect(10, 10, 100, -4) << false << 0.0f << QPoint();
        QTest::newRow("floor 0.01") << 0.01f << QRect(0, 0, 1000, 800) << true << 0.01f << QPoint(0, 0);
    }
    void rectangle()
    {
        QFETCH(float, zoom);
        QFETCH(QRect, band);
        QFETCH(bool, zooms);
        QFETCH(float, factor);
        QFETCH(QPoint, corner);
        const auto z = RectZoomFor(zoom, band.x(), band.y(), band.width(), band.height(), 1000, 800);
        QCOMPARE(z.has_value(), zooms);
        // Rows that do not zoom end here; their factor and corner are just fillers.
        if (!z)
            return;
        QCOMPARE(z->factor, factor);
        QCOMPARE(QPoint(z->left, z->top), corner);
    }

    // The scroll offset is position times factor and must fit 16 signed bits: 7000 * 5 = 35000
    // exceeds 32767 and gives an empty result instead of wrapping.
    void rectangleOffsetOverflow()
    {
        QCOMPARE(RectZoomOffset(100, 5.0f), std::optional<int16_t>(500));
        QCOMPARE(RectZoomOffset(7000, 5.0f), std::optional<int16_t>());
    }

    // The step is subtracted from the zoom, so a step of 0 changes nothing, and 0.3 - 0.5 is
    // raised to the lower limit 0.1.
    void zoomBack_data()
    {
        QTest::addColumn<float>("zoom");
        QTest::addColumn<float>("step");
        QTest::addColumn<float>("to");
        QTest::newRow("no rectangle zoom yet") << 1.0f << 0.0f << 1.0f;
        QTest::newRow("one step back") << 5.0f << 4.0f << 1.0f;
        QTest::newRow("not below 0.1") << 0.3f << 0.5f << 0.1f;
    }
    void zoomBack()
    {
        QFETCH(float, zoom);
        QFETCH(float, step);
        QFETCH(float, to);
        QCOMPARE(ZoomBackFactor(zoom, step), to);
    }

    // At 15 twips per pixel, halves go to the even neighbour: 22.5 / 15 = 1.5 and 37.5 / 15 = 2.5
    // both give 2. Adding 0.5 and truncating would give 3 for the second.
    void twipsToPixels_data()
    {
        QTest::addColumn<double>("twips");
        QTest::addColumn<int>("pixels");
        QTest::newRow("whole") << 300.0 << 20;
        QTest::newRow("1.5 rounds to 2") << 22.5 << 2;
        QTest::newRow("2.5 rounds to 2") << 37.5 << 2;
        QTest::newRow("-0.5 rounds to 0") << -7.5 << 0;
        QTest::newRow("-1.5 rounds to -2") << -22.5 << -2;
    }
    void twipsToPixels()
    {
        QFETCH(double, twips);
        QFETCH(int, pixels);
        QCOMPARE(TwipsToPixels(twips, 15.0), pixels);
    }

    void percentAndCarriedFactor()
    {
        QCOMPARE(ZoomPercentText(0.24f), QStringLiteral("24%"));
        QCOMPARE(ZoomPercentText(1.0f), QStringLiteral("100%"));
        QCOMPARE(ZoomPercentText(10.0f), QStringLiteral("1000%"));
        // A carried factor outside the range falls back to 1 instead of the nearest limit, so 12
        // becomes 1, not 10. The limit 10 itself is kept.
        QCOMPARE(CarriedZoomFactor(12.0f), 1.0f);
        QCOMPARE(CarriedZoomFactor(2.5f), 2.5f);
        QCOMPARE(CarriedZoomFactor(0.0f), 1.0f);
        QCOMPARE(CarriedZoomFactor(10.0f), 10.0f);
    }
};

// The arithmetic needs no widgets, so a main without a GUI application is enough.
QTEST_GUILESS_MAIN(TestZoomMath)
#include "tst_zoommath.moc"
