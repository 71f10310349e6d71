// Image scaling the view draws with, without a view: box shrinking of grey
// pages, two-colour coverage in both bit orders, nearest-neighbour tiles.

#include "viewer/ImageScale.h"

#include <QImage>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstring>

using namespace dv;

class TestImageScale : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void boxDownscaleAverages()
    {
        QImage grey(4, 2, QImage::Format_Grayscale8);
        const uchar rows[2][4] = {{0, 255, 255, 255}, {0, 0, 255, 255}};
        for (int y = 0; y < 2; ++y)
            memcpy(grey.scanLine(y), rows[y], 4);
        const QImage out = BoxDownscaleGrey(grey, QSize(2, 1));
        QCOMPARE(out.size(), QSize(2, 1));
        // Columns 0 and 1 of both lines make the left byte: 0, 255, 0 and 0 sum to 255, and the
        // added 2 rounds to nearest, so 257 / 4 gives 64 where plain truncation would give 63.
        QCOMPARE(int(out.constScanLine(0)[0]), (0 + 255 + 0 + 0 + 2) / 4);
        QCOMPARE(int(out.constScanLine(0)[1]), 255);
    }

    void coverageOfBothBitOrders()
    {
        // Ten pixels need a second byte per line, so pixel 9 checks the step across a byte as well
        // as the bit order: it is bit 0x40 of byte 1 in Mono and 0x02 in MonoLSB.
        QImage msb(10, 1, QImage::Format_Mono);
        msb.fill(0);
        msb.setPixel(9, 0, 1);
        QImage lsb = msb.convertToFormat(QImage::Format_MonoLSB);
        for (const QImage& img : {msb, lsb}) {
            const QImage cov = TwoColourCoverage(img);
            for (int x = 0; x < 10; ++x)
                QCOMPARE(int(cov.constScanLine(0)[x]), x == 9 ? 255 : 0);
        }
    }

    // Nearest-neighbour pictures of every page format the view draws from,
    // against the page's own pixels: shrunk and enlarged, from the left edge
    // and out to the padded end of odd-width lines.
    void nearestTileMatchesPixels_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<float>("factor");
        QTest::addColumn<QRect>("area");
        const struct {
            const char* name;
            QImage::Format format;
        } formats[] = {{"1-bit", QImage::Format_Mono},
                       {"1-bit LSB", QImage::Format_MonoLSB},
                       {"8-bit two colours", QImage::Format_Indexed8},
                       {"colour", QImage::Format_RGB32}};
        for (const auto& f : formats) {
            QTest::newRow(qPrintable(QStringLiteral("%1, shrunk").arg(QLatin1String(f.name))))
                << int(f.format) << 0.37f << QRect(0, 0, 75, 15);
            QTest::newRow(qPrintable(QStringLiteral("%1, shrunk to a quarter").arg(QLatin1String(f.name))))
                << int(f.format) << 0.24f << QRect(1, 0, 47, 9);
            // At 1.7 the page is 345.1 wide and this tile ends at column 344, which maps to 344.5
            // / 1.7 = 202.6, the page's last column 202.
            QTest::newRow(qPrintable(QStringLiteral("%1, enlarged to the end").arg(QLatin1String(f.name))))
                << int(f.format) << 1.7f << QRect(300, 9, 45, 30);
            QTest::newRow(qPrintable(QStringLiteral("%1, nearly one to one").arg(QLatin1String(f.name))))
                << int(f.format) << 1.05f << QRect(3, 2, 210, 40);
        }
    }

    void nearestTileMatchesPixels()
    {
        QFETCH(int, format);
        QFETCH(float, factor);
        QFETCH(QRect, area);
        // 203 is no multiple of eight: a 1-bit line uses 26 bytes, the last with three pixels, and
        // is padded to 28.
        QImage page(203, 41, QImage::Format_RGB32);
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                page.setPixel(x, y, (x * 7 + y * 3 + x / 9) % 5 < 2 ? qRgb(200, 30, 90) : qRgb(250, 250, 240));
        // The 8-bit page goes through Mono first so that it holds two colours at most.
        // ThresholdDither decides each pixel alone and keeps the pattern sharp.
        if (format == QImage::Format_Indexed8)
            page =
                page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither).convertToFormat(QImage::Format_Indexed8);
        else if (format != QImage::Format_RGB32)
            page = page.convertToFormat(QImage::Format(format), Qt::ThresholdDither);
        QVERIFY(format == QImage::Format_RGB32 || IsTwoColour(page));
        const QImage tile = NearestTile(page, factor, area);
        QCOMPARE(tile.size(), area.size());
        for (int j = 0; j < area.height(); ++j)
            for (int i = 0; i < area.width(); ++i) {
                // The source is taken at the centre of the target pixel: column 0 at 0.37 reads
                // 0.5 / 0.37 = 1.35, so column 1. The clamp keeps rounding at the far end inside
                // the page.
                const int sx = std::min(page.width() - 1, int(std::floor((area.x() + i + 0.5) / double(factor))));
                const int sy = std::min(page.height() - 1, int(std::floor((area.y() + j + 0.5) / double(factor))));
                if ((tile.pixel(i, j) | 0xff000000u) != (page.pixel(sx, sy) | 0xff000000u))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 (from %3,%4)").arg(i).arg(j).arg(sx).arg(sy)));
            }
    }
};

// Without a GUI application QImage still works, but nothing here may create a widget or a QPixmap.
QTEST_GUILESS_MAIN(TestImageScale)
#include "tst_imagescale.moc"
