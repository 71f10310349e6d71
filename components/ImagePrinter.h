#pragma once

#include <QDateTime>
#include <QImage>
#include <QMarginsF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <functional>

class QPainter;
class QPrinter;

namespace dv {

class ImageX;

// Prints the shown image: the printer dialog (which offers printing to a PDF
// file), then one page with the image inside the "IndentX"/"IndentY"
// margins and the trace footer. Created for one print and dropped after it.
class ImagePrinter {
public:
    void PrintImage(ImageX& view);
};

// Test seam: while set, called instead of showing the printer dialog; it may
// set up the printer (e.g. a PDF file) and returns whether to print.
using PrintDialogHandler = std::function<bool(QPrinter& printer)>;
void SetPrintDialogHandler(PrintDialogHandler handler);

// The document's own pixels of the page `view` shows: the page as it was
// loaded (not the display colours given to two-colour pages), turned as the
// view has turned it, with its own resolution. The view's image when the
// window holds no loaded page for it.
QImage DocumentImage(const ImageX& view);
// A page turned by `quarterTurns` clockwise quarter turns, resolution kept.
QImage TurnedPage(const QImage& page, int quarterTurns);
// A two-colour page as 1-bit black (0) on white (1), the form PDF and PNG
// keep as a bilevel image; other pages unchanged.
QImage BilevelForOutput(const QImage& page);
// The page's own resolution in dots per inch, or `fallback` when it has none.
double PageDpi(const QImage& page, double fallback);

// Margins per side in inches from "IndentX" and "IndentY" (section
// "Printer"); both 0.5 when either is missing or not a number.
struct PrintMargins {
    double x = 0.5;
    double y = 0.5;
};
PrintMargins ReadPrintMargins();

// The footer that lets a page found on a desk be traced: HN, patient, visit
// (VN/AN and its Thai short date), who printed it and when (Buddhist era).
QString ImageFooterText(const QDateTime& when);
// "22/12/2569 14:05" for 22 December 2026, 14:05.
QString BuddhistDateTime(const QDateTime& when);

// Where the image goes inside `area` (device pixels): proportions kept,
// centred horizontally, at the top, never larger than its size at
// `imageDpi` on a device of `deviceDpi`.
QRectF FitImageRect(QSize imagePixels, const QRectF& area, double imageDpi, double deviceDpi);

// The margins a page is laid out with (device pixels): a negative margin is
// taken as zero, one at least `least`, and a margin that leaves less than
// an inch of printable width or height as the largest that leaves that inch.
struct PageMargins {
    double x = 0;
    double y = 0;
};
PageMargins UsableMargins(const QSizeF& page, double marginX, double marginY, double deviceDpi,
                          const QMarginsF& least = {});

// Draws the image and the footer on one page; `page` is the whole page in
// device pixels, margins in device pixels (made usable as UsableMargins
// says, so the footer is always on the sheet).
void PaintImagePage(QPainter& painter, const QRectF& page, double marginX, double marginY, const QImage& image,
                    const QString& footer, double imageDpi, double deviceDpi);

// Records a print, save or copy in the server's audit; errors are ignored
// so a failing audit never blocks the user's work.
void RecordImageUse(const QString& action, const QString& detail);

} // namespace dv
