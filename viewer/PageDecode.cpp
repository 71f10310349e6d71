/*
 * Turns one page of an image file into a QImage and refuses pages that would take more memory than
 * the view's budget. DecodePage tries the bilevel TIFF reader first and falls back to
 * QImageReader, checking the size before and after decoding. PreparePage builds on it and adds a
 * filtered picture when the page is shown smaller than full size. The functions share no state;
 * the byte counts from ImageBytes and PageBytes tie the checks together.
 */
#include "viewer/PageDecode.h"

#include "viewer/ImageScale.h"
#include "viewer/TiffStrips.h"

#include <QFileInfo>
#include <QImageReader>
#include <algorithm>
#include <cmath>

namespace dv {

namespace {

QString TooLarge(const QString& name, QSize size)
{
    return QStringLiteral("The image \"%1\" is too large to display (%2 x %3 pixels).")
        .arg(name, QString::number(size.width()), QString::number(size.height()));
}

} // namespace

qint64 ImageBytes(QSize size, QImage::Format format)
{
    // A format still unknown before decoding is counted at 32 bits a pixel.
    const int bits = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    // Rows are padded to whole 32-bit words: 33 pixels at 1 bit take (33 + 31) / 32 * 4 = 8 bytes.
    const qint64 bytesPerLine = (qint64(std::max(0, size.width())) * bits + 31) / 32 * 4;
    return bytesPerLine * std::max(0, size.height());
}

qint64 PageBytes(QSize size, QImage::Format format, bool twoColour)
{
    const bool ownPixels = twoColour || format == QImage::Format_Mono || format == QImage::Format_MonoLSB ||
                           format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied;
    const qint64 copy = ownPixels ? 0 : ImageBytes(size, QImage::Format_RGB32);
    return ImageBytes(size, format) + copy;
}

bool WithinBudget(qint64 bytes)
{
    return bytes >= 0 && bytes <= kViewPixelBudget * 4;
}

bool DecodePage(const QString& path, QImage& out, QString& error, int page)
{
    out = QImage();
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("Image file \"%1\" not found.").arg(name);
        return false;
    }
    // Pages count from 1 here but from 0 in ReadBilevelTiff. A false result only means it did not
    // take the page, so no error is set and the general reader gets its turn.
    if (page >= 1 && ReadBilevelTiff(path, kMaxImagePixels, out, page - 1))
        return true;

    QImageReader reader(path);
    reader.setAllocationLimit(int(kViewPixelBudget * 4 / (1024 * 1024)));
    // Without the transform the decoded picture keeps the orientation that reader.size() reports
    // below.
    reader.setAutoTransform(false);
    if (!reader.canRead()) {
        error = QStringLiteral("\"%1\" is not an image file this viewer can read.").arg(name);
        return false;
    }
    // Page 1 needs no jump, so formats that cannot jump still show their first picture.
    if (page != 1 && (page < 1 || !reader.jumpToImage(page - 1))) {
        error = QStringLiteral("The image \"%1\" has no page %2.").arg(name, QString::number(page));
        return false;
    }
    const QSize claimed = reader.size();
    if (claimed.isValid() && (qint64(claimed.width()) * claimed.height() > kMaxImagePixels ||
                              !WithinBudget(PageBytes(claimed, reader.imageFormat())))) {
        error = TooLarge(name, claimed);
        return false;
    }
    QImage img;
    if (!reader.read(&img) || img.isNull()) {
        error = QStringLiteral("The image \"%1\" cannot be read: %2.").arg(name, reader.errorString());
        return false;
    }
    // Measured again on the real pixels, since the reader may have had no size to tell and
    // IsTwoColour needs the decoded image.
    if (qint64(img.width()) * img.height() > kMaxImagePixels || img.width() > 32767 || img.height() > 32767 ||
        !WithinBudget(PageBytes(img.size(), img.format(), IsTwoColour(img)))) {
        error = TooLarge(name, img.size());
        return false;
    }
    out = img;
    return true;
}

int PageCount(const QString& path)
{
    QImageReader reader(path);
    // A readable file whose format cannot count its images reports 0 and is taken as one page.
    return reader.canRead() ? std::max(1, reader.imageCount()) : 0;
}

} // namespace dv

namespace dv {

QSize ScaledPageSize(QSize size, float factor)
{
    // A thin page never shrinks to nothing: 1000 x 3 at 0.1 gives 100 x 1, not 100 x 0.
    return {std::max(1, int(std::lround(size.width() * double(factor)))),
            std::max(1, int(std::lround(size.height() * double(factor))))};
}

bool SharpPictureFits(QSize size, QImage::Format format, bool twoColour, float factor)
{
    const QSize s = ScaledPageSize(size, factor);
    // A two-colour page keeps the grey coverage beside the picture.
    const qint64 sharp =
        ImageBytes(s, QImage::Format_RGB32) + (twoColour ? ImageBytes(s, QImage::Format_Grayscale8) : 0);
    return WithinBudget(PageBytes(size, format, twoColour) + sharp);
}

PreparedPage PreparePage(const QString& path, float factor, const std::atomic<bool>* cancel)
{
    PreparedPage page;
    page.fileName = path;
    page.factor = factor;
    if (!DecodePage(path, page.image, page.error))
        return page;
    const bool two = IsTwoColour(page.image);
    // When the filtered picture would break the budget, the page is still returned, with `sharp`
    // left empty and no error.
    if (factor < 1.0f && SharpPictureFits(page.image.size(), page.image.format(), two, factor))
        page.sharp = MakeSharpPicture(two ? page.image : ToPaintable(page.image),
                                      ScaledPageSize(page.image.size(), factor), cancel);
    return page;
}

} // namespace dv
