#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace dv {

// Largest image the view decodes (pixels), well above any scanned page: an
// A3 sheet at 600 dpi is 70 megapixels, A0 at 300 dpi 140.
inline constexpr qint64 kMaxImagePixels = 200LL * 1000 * 1000;
// What the view may hold for one page, counted in 32-bit pixels: the decoded
// page, its 32-bit copy for painting (pages of more than two colours) and
// its filtered picture together. A page over it is refused before it is
// decoded where the file tells its size and format.
inline constexpr qint64 kViewPixelBudget = 128LL * 1024 * 1024;

// Bytes of an image of `size` in `format`.
qint64 ImageBytes(QSize size, QImage::Format format);
// Bytes the view holds for a page of `size` decoded as `format`, before
// its filtered picture: the page and, unless it is drawn from its own
// pixels, its 32-bit copy.
qint64 PageBytes(QSize size, QImage::Format format, bool twoColour = false);
// Whether `bytes` stay within kViewPixelBudget.
bool WithinBudget(qint64 bytes);

// Reads page `page` (from 1) of the image file at `path`; on failure
// `error` holds the description shown under "Error Displaying Image". Safe
// on any thread.
bool DecodePage(const QString& path, QImage& out, QString& error, int page = 1);
// How many pages the image file at `path` holds (a many-page TIFF more than
// one); 0 when it is no image this viewer reads.
int PageCount(const QString& path);

} // namespace dv

#include "viewer/ImageScale.h"

namespace dv {

// A page read ahead of the user: decoded and, for a factor below 1, filtered
// to that factor, on a worker thread. `error` is set when it cannot be shown.
struct PreparedPage {
    QString fileName;
    QImage image;
    float factor = 0;
    SharpPicture sharp;
    QString error;
};
// Decodes the file and filters it to `factor`. Safe on any thread; `cancel`
// stops the filtering early.
PreparedPage PreparePage(const QString& path, float factor, const std::atomic<bool>* cancel = nullptr);
// The size of a page of `size` at `factor` in screen pixels.
QSize ScaledPageSize(QSize size, float factor);
// Whether the filtered picture of a page of `size` held as `format` at
// `factor` stays within the budget with the page.
bool SharpPictureFits(QSize size, QImage::Format format, bool twoColour, float factor);

} // namespace dv
