// Reading 1-bit TIFF pages with libtiff directly, strips decoded side by side
// and CCITT rows written by our own routine: the same picture as Qt's own
// reader for every layout a scanner or writer uses, the files it leaves to
// that reader, and damaged strips.

#include "imaging/TiffWriter.h"
#include "viewer/PageDecode.h"
#include "viewer/TiffStrips.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>
#include <tiffio.h>

using namespace dv;

namespace {

// A page of short strokes, different on every row, `w` not a multiple of 8,
// with rows of long black runs (across, into and up to word and byte edges)
// and whole black and white rows between them.
QImage StrokePage(int w, int h)
{
    QImage img(w, h, QImage::Format_Mono);
    img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    img.fill(0);
    for (int y = 0; y < h; ++y) {
        // In each group of 23 rows a wholly black row is followed by a white one, so a row coded
        // against the row above it meets the largest possible change.
        if (y % 23 == 7) {
            for (int x = 0; x < w; ++x)
                img.setPixel(x, y, 1);
        } else if (y % 23 == 8) {
            // The row stays white from fill(0), except that the loop at the end may still set its
            // last pixel: row 54 is such a row.
            continue;
        } else if (y % 4 == 1) {
            int x = y % 7;
            // Run lengths grow by 7 and wrap past 200, with white gaps of 1 to 9 pixels. Row 1
            // starts at x = 1 with runs of 2, 9, 16 and so on up to 205, then 12.
            for (int run = 1 + y % 3; x < w; run = run % 200 + 7) {
                for (int i = x; i < std::min(w, x + run); ++i)
                    img.setPixel(i, y, 1);
                x += run + 1 + run % 9;
            }
        } else {
            // Single black pixels 5 to 15 columns apart; start and spacing depend on y, so a row
            // decoded into the wrong place shows up.
            for (int x = (y * 7) % 13; x < w; x += 5 + (x * y) % 11)
                img.setPixel(x, y, 1);
        }
    }
    // The last pixel of every row, which sits in the padded last byte.
    for (int y = 0; y < h; y += 3)
        img.setPixel(w - 1, y, 1);
    return img;
}

// The test rows name just the fields they change. Designated initialisers must follow the
// declaration order, so moving a field breaks rows that set several. The x and y resolutions
// differ so that mixing them up is noticed.
struct Layout {
    uint16_t compression = COMPRESSION_CCITTFAX4;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint32_t rowsPerStrip = 64;
    // Written for Group 3 files alone; 0 selects one-dimensional coding.
    uint32_t group3Options = GROUP3OPT_2DENCODING;
    bool tiled = false;
    bool resolution = true;
    uint16_t unit = RESUNIT_INCH;
    float xres = 300.0f;
    float yres = 200.0f;
};

// Writes `page` (colour 1 = black) with libtiff in `layout`.
bool WriteBilevel(const QString& path, const QImage& page, const Layout& layout)
{
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tif)
        return false;
    const uint32_t w = uint32_t(page.width()), h = uint32_t(page.height());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tif, TIFFTAG_FILLORDER, layout.fillOrder);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    if (layout.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, layout.group3Options);
    // With resolution off the tags are left out altogether, which is the "no resolution" case.
    if (layout.resolution) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, layout.xres);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, layout.yres);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, layout.unit);
    }
    // A width of 1001 needs (1001 + 7) / 8 = 126 bytes. QImage pads its rows to a multiple of 4,
    // here 128, so the image's own row length would be too long for the file.
    const qsizetype rowBytes = (page.width() + 7) / 8;
    // The stored bits: 1 = black for min-is-white, 1 = white for min-is-black.
    auto row = [&](uint32_t y) {
        // Copies the row, so inverting it for min-is-black leaves the page untouched. The
        // inversion also turns the unused bits after the last pixel into 1.
        QByteArray bits(reinterpret_cast<const char*>(page.constScanLine(int(y))), rowBytes);
        if (layout.photometric == PHOTOMETRIC_MINISBLACK)
            for (char& c : bits)
                c = char(~c);
        return bits;
    };
    bool ok = true;
    if (layout.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(64));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(64));
        // A 64 x 64 tile at one bit a pixel is 8 bytes a row and 512 bytes in all.
        QByteArray tile(64 * 64 / 8, 0);
        for (uint32_t ty = 0; ty < h && ok; ty += 64)
            for (uint32_t tx = 0; tx < w && ok; tx += 64) {
                // Tiles at the right and bottom edges are filled just in part; clearing keeps the
                // previous tile's bits out of the rest.
                tile.fill(0);
                for (uint32_t y = ty; y < std::min(h, ty + 64); ++y) {
                    const QByteArray bits = row(y);
                    // Stops at the end of the row: for a page 300 wide, 38 bytes a row, the tile
                    // at tx = 256 takes bytes 32 to 37 and leaves two empty.
                    for (uint32_t b = 0; b < 8 && tx / 8 + b < uint32_t(rowBytes); ++b)
                        tile[int((y - ty) * 8 + b)] = bits[int(tx / 8 + b)];
                }
                ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
        // Rows go in from top to bottom, as libtiff needs for compressed strips.
        for (uint32_t y = 0; y < h && ok; ++y) {
            QByteArray bits = row(y);
            ok = TIFFWriteScanline(tif, bits.data(), y, 0) >= 0;
        }
    }
    TIFFClose(tif);
    return ok;
}

// Takes Qt's own reader as the reference for format, colour table, resolution and pixels. A failed
// check leaves just this helper: the test is marked failed, but the caller carries on.
void CompareWithQtReader(const QString& path, const QImage& ours)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    const QImage theirs = reader.read();
    QVERIFY2(!theirs.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(ours.format(), theirs.format());
    QCOMPARE(ours.size(), theirs.size());
    QCOMPARE(ours.colorTable(), theirs.colorTable());
    QCOMPARE(ours.dotsPerMeterX(), theirs.dotsPerMeterX());
    QCOMPARE(ours.dotsPerMeterY(), theirs.dotsPerMeterY());
    // Compared as RGB32, so the visible colours count and not the unused bits at the row ends.
    QCOMPARE(ours.convertToFormat(QImage::Format_RGB32), theirs.convertToFormat(QImage::Format_RGB32));
}

// An unreadable file gives an empty array, the same as an empty file.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Where strip `index` of the TIFF at `path` starts, and its length.
QPair<quint64, quint64> StripPlace(const QString& path, uint32_t index)
{
    // Asks libtiff for the place of the strip's data, so tests can damage one strip without
    // parsing the file. Returns {0, 0} when the file cannot be opened, which the caller's length
    // check catches.
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif)
        return {0, 0};
    const QPair<quint64, quint64> place{TIFFGetStrileOffset(tif, index), TIFFGetStrileByteCount(tif, index)};
    TIFFClose(tif);
    return place;
}

} // namespace

// Compares ReadBilevelTiff with Qt's reader and with the source pages, and checks which files it
// refuses. The tests write into one temporary directory shared by the whole run, so file names are
// made from the data row's name or are unique to a test.
class TestTiffStrips : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void samePictureAsQtReader_data()
    {
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QSize>("size");
        // 1001 pixels leave a single pixel in the last byte of a row. With the default 64 rows a
        // strip, 700 rows make 10 full strips and one of 60.
        const QSize page(1001, 700);
        QTest::newRow("G4 min-is-white") << Layout{} << page;
        QTest::newRow("G4 min-is-black") << Layout{.photometric = PHOTOMETRIC_MINISBLACK} << page;
        QTest::newRow("G4 reversed bit order") << Layout{.fillOrder = FILLORDER_LSB2MSB} << page;
        QTest::newRow("G4 one row a strip") << Layout{.rowsPerStrip = 1} << QSize(333, 50);
        // Seven strips of 97 rows cover 679, so the last strip has 21.
        QTest::newRow("G4 short last strip") << Layout{.rowsPerStrip = 97} << page;
        QTest::newRow("G4 one strip") << Layout{.rowsPerStrip = 700} << page;
        QTest::newRow("G4 one strip, a word wide") << Layout{.rowsPerStrip = 40} << QSize(64, 40);
        QTest::newRow("G4 one strip, one pixel wide") << Layout{.rowsPerStrip = 40} << QSize(1, 40);
        QTest::newRow("G4 widest page") << Layout{.rowsPerStrip = 8} << QSize(32767, 24);
        QTest::newRow("G3 2-D") << Layout{.compression = COMPRESSION_CCITTFAX3} << page;
        QTest::newRow("G3 2-D one strip") << Layout{.compression = COMPRESSION_CCITTFAX3, .rowsPerStrip = 700} << page;
        QTest::newRow("G3 1-D one strip, reversed bit order") << Layout{.compression = COMPRESSION_CCITTFAX3,
                                                                        .fillOrder = FILLORDER_LSB2MSB,
                                                                        .rowsPerStrip = 700,
                                                                        .group3Options = 0}
                                                              << page;
        QTest::newRow("LZW") << Layout{.compression = COMPRESSION_LZW} << page;
        QTest::newRow("LZW one strip") << Layout{.compression = COMPRESSION_LZW, .rowsPerStrip = 700} << page;
        QTest::newRow("uncompressed, reversed bit order")
            << Layout{.compression = COMPRESSION_NONE, .fillOrder = FILLORDER_LSB2MSB} << page;
        QTest::newRow("PackBits, no resolution")
            << Layout{.compression = COMPRESSION_PACKBITS, .resolution = false} << page;
        QTest::newRow("resolution in centimetres") << Layout{.unit = RESUNIT_CENTIMETER} << page;
    }
    void samePictureAsQtReader()
    {
        QFETCH(Layout, layout);
        QFETCH(QSize, size);
        // The row's name becomes the file name, so it must not contain a slash.
        const QString path = dir.filePath(QStringLiteral("%1.tif").arg(QTest::currentDataTag()));
        QVERIFY(WriteBilevel(path, StrokePage(size.width(), size.height()), layout));
        // Memory of another page, with another resolution, is reused as it is.
        QImage out(size, QImage::Format_Mono);
        // A value no test file uses: the reader has to overwrite it with the file's resolution.
        out.setDotsPerMeterX(1);
        // A file without resolution tags has nothing to overwrite the value with, so the image
        // starts from the default a new one has, which Qt's reader is expected to show as well.
        if (!layout.resolution) {
            const QImage fresh(1, 1, QImage::Format_Mono);
            out.setDotsPerMeterX(fresh.dotsPerMeterX());
            out.setDotsPerMeterY(fresh.dotsPerMeterY());
        }
        QVERIFY(ReadBilevelTiff(path, kMaxImagePixels, out));
        CompareWithQtReader(path, out);
    }

    // What the server writes is read this way, and the view's page decoder
    // gives that page.
    void serverPagesAreStriped()
    {
        const QImage page = StrokePage(2480, 400);
        const QString path = dir.filePath(QStringLiteral("server.tif"));
        QVERIFY(WriteTiff(page, 300, path));
        // Starts as a null image, so here the reader has to provide the memory, unlike in
        // samePictureAsQtReader.
        QImage out;
        QVERIFY(ReadBilevelTiff(path, kMaxImagePixels, out));
        CompareWithQtReader(path, out);
        QImage decoded;
        QString error;
        QVERIFY2(DecodePage(path, decoded, error), qPrintable(error));
        // Compared with the source page itself, so the whole way from writing to decoding is
        // covered, not just agreement between two readers.
        QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), page.convertToFormat(QImage::Format_RGB32));
    }

    // Each page of a many-page file, of a size of its own, is read as that
    // page by the page decoder, through the strip reader for 1-bit pages;
    // pages outside the file are refused with a description.
    void laterPagesOfAFile_data()
    {
        QTest::addColumn<bool>("twoColour");
        QTest::addColumn<int>("rowsPerStrip");
        QTest::newRow("1-bit, in strips") << true << 64;
        // 1000 rows a strip is more than the tallest page's 700, so each page ends up in one
        // strip.
        QTest::newRow("1-bit, one strip a page") << true << 1000;
        QTest::newRow("grey") << false << 0;
    }

    void laterPagesOfAFile()
    {
        QFETCH(bool, twoColour);
        QFETCH(int, rowsPerStrip);
        // The three sizes differ, so a page taken from the wrong place in the file cannot compare
        // equal.
        QVector<QImage> pages{StrokePage(1001, 700), StrokePage(640, 480), StrokePage(333, 50)};
        if (!twoColour)
            for (QImage& page : pages)
                page = page.convertToFormat(QImage::Format_Grayscale8);
        const QString path = dir.filePath(QStringLiteral("pages-%1.tif").arg(QTest::currentDataTag()));
        QVERIFY(WriteTiffPages(pages, 300, path, rowsPerStrip));
        QCOMPARE(PageCount(path), 3);
        for (int n = 1; n <= 3; ++n) {
            QImage decoded;
            QString error;
            // DecodePage counts pages from 1 and ReadBilevelTiff from 0, hence n here and n - 1
            // below.
            QVERIFY2(DecodePage(path, decoded, error, n), qPrintable(error));
            QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), pages[n - 1].convertToFormat(QImage::Format_RGB32));
            QImage strips;
            // The strip reader must accept the 1-bit pages and refuse the grey ones, which
            // DecodePage still decodes by another way.
            QCOMPARE(ReadBilevelTiff(path, kMaxImagePixels, strips, n - 1), twoColour);
        }
        // The numbers just outside the valid 1 to 3. The image must stay null, and the message
        // names the file without its directory.
        for (const int n : {0, 4}) {
            QImage decoded;
            QString error;
            QVERIFY(!DecodePage(path, decoded, error, n));
            QVERIFY(decoded.isNull());
            QCOMPARE(error, QStringLiteral("The image \"%1\" has no page %2.").arg(QFileInfo(path).fileName()).arg(n));
        }
    }

    void leftToTheUsualReader_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("maxPixels");
        const QImage page = StrokePage(300, 200);
        const QString tiled = dir.filePath(QStringLiteral("tiled.tif"));
        // Same page and compression as a readable file; being tiled is the sole reason for the
        // refusal.
        QVERIFY(WriteBilevel(tiled, page, Layout{.tiled = true}));
        QTest::newRow("tiled") << tiled << kMaxImagePixels;
        const QString grey = dir.filePath(QStringLiteral("grey.tif"));
        QVERIFY(WriteTiff(page.convertToFormat(QImage::Format_Grayscale8), 300, grey, 16));
        QTest::newRow("grey") << grey << kMaxImagePixels;
        const QString png = dir.filePath(QStringLiteral("page.png"));
        QVERIFY(page.save(png));
        QTest::newRow("not a TIFF") << png << kMaxImagePixels;
        const QString striped = dir.filePath(QStringLiteral("striped.tif"));
        QVERIFY(WriteBilevel(striped, page, Layout{.rowsPerStrip = 16}));
        // The page has 300 * 200 = 60000 pixels and the limit is 59999. The file is otherwise
        // readable, so the limit alone causes the refusal.
        QTest::newRow("over the pixel limit") << striped << qint64(300 * 200 - 1);
        QTest::newRow("missing") << dir.filePath(QStringLiteral("missing.tif")) << kMaxImagePixels;
    }
    void leftToTheUsualReader()
    {
        QFETCH(QString, file);
        QFETCH(qint64, maxPixels);
        QImage out;
        QVERIFY(!ReadBilevelTiff(file, maxPixels, out));
    }

    // A damaged strip is never shown as if it were whole: the page goes to
    // the usual reader, which decides (and the view's page decoder neither
    // crashes nor gives a page without a reason when that reader refuses it).
    void damagedStrips_data()
    {
        QTest::addColumn<QString>("file");
        const QString striped = dir.filePath(QStringLiteral("good.tif"));
        QVERIFY(WriteBilevel(striped, StrokePage(1001, 700), Layout{.rowsPerStrip = 64}));
        const QString oneStrip = dir.filePath(QStringLiteral("good-one-strip.tif"));
        QVERIFY(WriteBilevel(oneStrip, StrokePage(1001, 700), Layout{.rowsPerStrip = 700}));
        // Overwrites the part of strip `index` from `from` to `to` (shares
        // of its length) with `byte(i)`.
        const auto damage = [&](const QString& good, uint32_t index, double from, double to, auto byte,
                                const char* name) {
            // Starts from a new copy of the good file, so one row's damage does not carry over to
            // the next.
            QByteArray bytes = ReadAll(good);
            const auto [offset, length] = StripPlace(good, index);
            // Stops when the strip could not be found, length 0, or is too short for a share of it
            // to be a useful range.
            QVERIFY(length > 16);
            // A strip of 1000 bytes damaged from 0.5 to 0.6 loses bytes 500 to 599. The file keeps
            // its length, so the offsets in its directory still hold.
            for (auto i = quint64(double(length) * from); i < quint64(double(length) * to); ++i)
                bytes[qsizetype(offset + i)] = byte(i);
            const QString path = dir.filePath(QString::fromLatin1(name) + QStringLiteral(".tif"));
            QVERIFY(WriteAll(path, bytes));
            QTest::newRow(name) << path;
        };
        // A fixed pattern instead of random bytes, so a failure repeats: it starts with 0x5A, then
        // 0x7F.
        const auto garbage = [](quint64 i) { return char(0x5A ^ (i * 37)); };
        const auto zero = [](quint64) { return char(0); };
        // With 64 rows a strip, strip 5 holds rows 320 to 383, so there are intact strips on both
        // sides of the damage.
        damage(striped, 5, 0, 1, garbage, "garbled strip");
        damage(striped, 5, 0, 1, zero, "zeroed strip");
        // Rows above the damage decode; the page still goes as a whole.
        damage(oneStrip, 0, 0.5, 0.6, garbage, "garbled one strip");
        damage(oneStrip, 0, 0.5, 1, zero, "one strip zeroed from the middle");
    }
    void damagedStrips()
    {
        QFETCH(QString, file);
        QImage out;
        QVERIFY(!ReadBilevelTiff(file, kMaxImagePixels, out));
        QImage decoded;
        QString error;
        // Both outcomes are allowed because the usual reader may still make a picture from damaged
        // data. What is ruled out is success with a null image and failure without a message.
        if (DecodePage(file, decoded, error))
            QVERIFY(!decoded.isNull());
        else
            QVERIFY(!error.isEmpty());
    }

    // A resolution beyond what an int of dots per metre holds is ignored:
    // the page keeps the default, never a wrapped or negative value.
    void resolutionBeyondAnyPageIgnored_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<float>("resolution");
        // 6.0e7 dots per inch is about 2.36e9 per metre, and 2.5e7 per centimetre is 2.5e9; both
        // exceed the largest int, 2147483647.
        QTest::newRow("inch") << int(RESUNIT_INCH) << 6.0e7f;
        QTest::newRow("centimetre") << int(RESUNIT_CENTIMETER) << 2.5e7f;
        QTest::newRow("largest float") << int(RESUNIT_INCH) << std::numeric_limits<float>::max();
    }
    void resolutionBeyondAnyPageIgnored()
    {
        QFETCH(int, unit);
        QFETCH(float, resolution);
        const QString path = dir.filePath(QStringLiteral("dense-%1.tif").arg(QTest::currentDataTag()));
        QVERIFY(WriteBilevel(path, StrokePage(61, 40),
                             Layout{.unit = uint16_t(unit), .xres = resolution, .yres = resolution}));
        QImage out;
        QVERIFY(ReadBilevelTiff(path, kMaxImagePixels, out));
        // The default is taken from a new image instead of being written as a number.
        const QImage fresh(1, 1, QImage::Format_Mono);
        QCOMPARE(out.dotsPerMeterX(), fresh.dotsPerMeterX());
        QCOMPARE(out.dotsPerMeterY(), fresh.dotsPerMeterY());
    }

    // Every bit of the page past each row's last pixel is 0 whatever the
    // memory held before, for widths that end inside a byte.
    void rowEndsCleared_data()
    {
        QTest::addColumn<int>("compression");
        QTest::newRow("RLE") << int(COMPRESSION_CCITTRLE);
        QTest::newRow("G3") << int(COMPRESSION_CCITTFAX3);
        QTest::newRow("G4") << int(COMPRESSION_CCITTFAX4);
    }
    void rowEndsCleared()
    {
        QFETCH(int, compression);
        const QImage page = StrokePage(1001, 90);
        const QString path = dir.filePath(QStringLiteral("ends-%1.tif").arg(compression));
        // 90 rows a strip puts the whole page into one strip.
        QVERIFY(WriteBilevel(path, page, Layout{.compression = uint16_t(compression), .rowsPerStrip = 90}));
        QImage out(page.size(), QImage::Format_Mono);
        // Sets the bits of the whole buffer, padding included, so whatever the reader does not
        // write stays visible as 1.
        out.fill(1);
        QVERIFY(ReadBilevelTiff(path, kMaxImagePixels, out));
        QCOMPARE(out.convertToFormat(QImage::Format_RGB32), page.convertToFormat(QImage::Format_RGB32));
        for (int y = 0; y < out.height(); ++y) {
            const uchar* line = out.constScanLine(y);
            // Byte 125 holds pixel 1000 in its top bit; the mask 0x7f picks the seven unused bits
            // below it.
            QCOMPARE(int(line[1001 / 8] & 0x7f), 0);
            // Bytes 126 and 127 are padding that brings the row to a multiple of 4.
            for (qsizetype b = 1001 / 8 + 1; b < out.bytesPerLine(); ++b)
                QVERIFY2(line[b] == 0, qPrintable(QStringLiteral("y %1 b %2").arg(y).arg(b)));
        }
    }

private:
    // Removed with its files when the test object is destroyed.
    QTemporaryDir dir;
};

// Runs without a GUI application: QImage and the readers need no display.
QTEST_GUILESS_MAIN(TestTiffStrips)
#include "tst_tiffstrips.moc"
