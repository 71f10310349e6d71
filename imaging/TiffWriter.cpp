/*
 * Turns images into TIFF through libtiff, one directory per page. The single-image functions wrap
 * their image in a list, and the encoding ones write a temporary file and read it back, so all the
 * work ends up in WriteTiffPages. That function hands each page to WritePage, which picks the
 * pixel format and compression from the image itself.
 */
#include "imaging/TiffWriter.h"

#include <QFile>
#include <QTemporaryFile>
#include <tiffio.h>

#include <algorithm>

namespace dv {

namespace {

// Writes `source` into the present directory of `tif`.
bool WritePage(TIFF* tif, const QImage& source, int dpi, int rowsPerStrip)
{
    QImage image;
    int samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_ADOBE_DEFLATE;
    if (source.depth() == 1) {
        image = source.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
        // Qt's mono colour table decides which bit is black; make 1 = black.
        if (qGray(image.color(1)) > qGray(image.color(0)))
            image.invertPixels();
        bits = 1;
        // Min-is-white means 0 is white, which fits the bits as arranged above; CCITT Group 4
        // takes only 1-bit data.
        photometric = PHOTOMETRIC_MINISWHITE;
        compression = COMPRESSION_CCITTFAX4;
    } else if (source.isGrayscale()) {
        image = source.convertToFormat(QImage::Format_Grayscale8);
    } else {
        image = source.convertToFormat(QImage::Format_RGB888);
        samples = 3;
        photometric = PHOTOMETRIC_RGB;
    }
    // The tags come before the first scanline, and size, bits and samples before the strip size,
    // which libtiff works out from them.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(photometric));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(compression));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_FILLORDER, uint16_t(FILLORDER_MSB2LSB));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(dpi));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(dpi));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    // Strips of about 8 KB of pixels, as TIFF readers expect; a reader can
    // decode them side by side.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip > 0 ? uint32_t(rowsPerStrip) : TIFFDefaultStripSize(tif, 0));
    // Rounded up to whole bytes: 1001 one-bit pixels take 126. QImage pads its lines to 4 bytes,
    // so 10 RGB pixels fill 30 bytes of a 32 byte line, and only the 30 are written.
    const qsizetype rowBytes = (qsizetype(image.width()) * bits * samples + 7) / 8;
    bool ok = true;
    for (int y = 0; y < image.height() && ok; ++y) {
        // A copy, because libtiff wants a writable buffer and may change it while encoding.
        QByteArray row(reinterpret_cast<const char*>(image.constScanLine(y)), rowBytes);
        ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) >= 0;
    }
    return ok;
}

} // namespace

bool WriteTiff(const QImage& source, int dpi, const QString& fileName, int rowsPerStrip)
{
    return WriteTiffPages({source}, dpi, fileName, rowsPerStrip);
}

bool WriteTiffPages(const QVector<QImage>& pages, int dpi, const QString& fileName, int rowsPerStrip)
{
    // Checked before the file is opened, as opening for writing would empty an existing one.
    if (pages.isEmpty() || std::any_of(pages.begin(), pages.end(), [](const QImage& p) { return p.isNull(); }))
        return false;
    TIFF* tif = TIFFOpen(QFile::encodeName(fileName).constData(), "w");
    if (!tif)
        return false;
    bool ok = true;
    for (qsizetype i = 0; i < pages.size() && ok; ++i) {
        if (pages.size() > 1) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
            // Pages count from 0: the first of three is stored as 0 of 3. A single image gets
            // neither tag.
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages.size()));
        }
        ok = WritePage(tif, pages[i], dpi, rowsPerStrip);
        // The last directory is written when the file is closed.
        if (ok && i + 1 < pages.size())
            ok = TIFFWriteDirectory(tif) == 1;
    }
    // Reached after a failed page too, so the handle is released either way.
    TIFFClose(tif);
    return ok;
}

QByteArray EncodeTiff(const QImage& source, int dpi, int rowsPerStrip)
{
    return EncodeTiffPages({source}, dpi, rowsPerStrip);
}

QByteArray EncodeTiffPages(const QVector<QImage>& pages, int dpi, int rowsPerStrip)
{
    // Holds the name that libtiff writes to, and removes the file when the function returns, also
    // on failure.
    QTemporaryFile tmp;
    if (!tmp.open() || !WriteTiffPages(pages, dpi, tmp.fileName(), rowsPerStrip))
        return {};
    QFile in(tmp.fileName());
    if (!in.open(QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

} // namespace dv
