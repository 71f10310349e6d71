#pragma once

#include <QDateTime>
#include <QImage>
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

// Draws the image and the footer on one page; `page` is the whole page in
// device pixels, margins in device pixels.
void PaintImagePage(QPainter& painter, const QRectF& page, double marginX, double marginY, const QImage& image,
                    const QString& footer, double imageDpi, double deviceDpi);

// Records a print, save or copy in the server's audit; errors are ignored
// so a failing audit never blocks the user's work.
void RecordImageUse(const QString& action, const QString& detail);

} // namespace dv
