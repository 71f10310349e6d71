/*
 * Puts one page image on paper with a trace line under it, and holds the page helpers that saving
 * uses too. PrintImage takes the pixels from DocumentImage, lets the dialog set up the printer,
 * turns the margins from inches into device pixels and leaves the drawing to PaintImagePage. The
 * use is recorded only after the painter has ended without error. The footer and the audit entry
 * read the patient, visit and image name from the shared Session and CurrentDoc at the time of the
 * call.
 */
#include "components/ImagePrinter.h"

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "documents/DocumentList.h"
#include "search/Search.h"
#include "settings/Settings.h"
#include "viewer/ImageX.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace dv {

namespace {

PrintDialogHandler& DialogHandler()
{
    // Local to the function, so it exists from its first use whatever order files are initialised
    // in; while it is empty the real dialog is shown.
    static PrintDialogHandler handler;
    return handler;
}

bool ReadInches(const QString& key, double& value)
{
    bool ok = false;
    const float v = GetSetting(kSecPrinter, key).trimmed().toFloat(&ok);
    if (!ok)
        return false;
    value = double(v);
    return true;
}

} // namespace

void SetPrintDialogHandler(PrintDialogHandler handler)
{
    DialogHandler() = std::move(handler);
}

PrintMargins ReadPrintMargins()
{
    PrintMargins m;
    double x = 0, y = 0;
    // Both settings must parse before either is used: an IndentX of 0.25 beside an unreadable
    // IndentY still gives 0.5 and 0.5.
    if (ReadInches(QStringLiteral("IndentX"), x) && ReadInches(QStringLiteral("IndentY"), y)) {
        m.x = x;
        m.y = y;
    }
    return m;
}

QString BuddhistDateTime(const QDateTime& when)
{
    const QDate d = when.date();
    // Day and month are padded to two digits: 5 March 2026, 09:07 reads 05/03/2569 09:07.
    return QStringLiteral("%1/%2/%3 %4")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.year() + 543)
        .arg(when.time().toString(QStringLiteral("HH:mm")));
}

QString ImageFooterText(const QDateTime& when)
{
    // HN and the user with the time are always there; the name, visit and image name are left out
    // with their separator when empty.
    QStringList parts;
    parts << QStringLiteral("HN %1").arg(Session.CurrentHN);
    if (!Session.PatientName.trimmed().isEmpty())
        parts << Session.PatientName.trimmed();
    if (!Session.VisitNumber.isEmpty()) {
        QString visit = (Session.VisitKind == 2 ? QStringLiteral("AN-") : QStringLiteral("VN-")) + Session.VisitNumber;
        if (Session.VisitDate.isValid())
            visit += QStringLiteral(" (%1)").arg(ThaiShortDate(Session.VisitDate));
        parts << visit;
    }
    if (!CurrentDoc.ShownImageName.isEmpty())
        parts << CurrentDoc.ShownImageName;
    parts << QStringLiteral("%1 %2").arg(Session.UserName.toUpper(), BuddhistDateTime(when));
    return parts.join(QStringLiteral("  |  "));
}

QImage TurnedPage(const QImage& page, int quarterTurns)
{
    // A C++ remainder keeps the sign of its left side, so the second step brings negative turns
    // into 0 to 3: -1 stays -1, then becomes 3, while 5 becomes 1.
    const int q = ((quarterTurns % 4) + 4) % 4;
    if (q == 0 || page.isNull())
        return page;
    QImage turned = page.transformed(QTransform().rotate(90.0 * q));
    if (q % 2 == 1) {
        // After an odd number of quarter turns the old rows are columns, so the two resolutions
        // change places: a 200 by 100 dpi page becomes 100 by 200.
        turned.setDotsPerMeterX(page.dotsPerMeterY());
        turned.setDotsPerMeterY(page.dotsPerMeterX());
    }
    return turned;
}

QImage DocumentImage(const ImageX& view)
{
    const QImage& shown = view.Image();
    if (MainForm == nullptr || MainForm->ImageX != &view || MainForm->ShownPage.isNull())
        return shown;
    // Turned before the sizes are compared, since a quarter turn swaps width and height.
    QImage page = TurnedPage(MainForm->ShownPage, MainForm->ShownPageTurns);
    // Another picture put into the view since the load is what is shown.
    if (page.size() != shown.size())
        return shown;
    return page;
}

QImage BilevelForOutput(const QImage& page)
{
    if (page.depth() != 1 || page.isNull())
        return page;
    QImage out = page.convertToFormat(QImage::Format_Mono);
    const QList<QRgb> table = out.colorTable();
    // Index 0 must be the dark one.
    if (table.size() == 2 && qGray(table[0]) > qGray(table[1]))
        out.invertPixels();
    // Replaced only after the bits were flipped, so a dark index 1 is index 0 by now and stays
    // dark; whatever two shades the page had become pure black and white.
    out.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    out.setDotsPerMeterX(page.dotsPerMeterX());
    out.setDotsPerMeterY(page.dotsPerMeterY());
    return out;
}

double PageDpi(const QImage& page, double fallback)
{
    // Only the horizontal resolution is read: 11811 dots per metre gives 299.9994 dpi and is used,
    // 1000 gives 25.4 and the fallback is returned.
    const double dpi = page.dotsPerMeterX() * 0.0254;
    // Below 50 dpi is the "no resolution" default of a decoder, not a scan.
    return dpi >= 50 && dpi <= 4800 ? dpi : fallback;
}

PageMargins UsableMargins(const QSizeF& page, double marginX, double marginY, double deviceDpi, const QMarginsF& least)
{
    const double inch = deviceDpi > 0 ? deviceDpi : 72.0;
    // One margin serves both sides of an axis, so the larger of the two limits is taken.
    const double leastX = std::max(least.left(), least.right());
    const double leastY = std::max(least.top(), least.bottom());
    PageMargins m;
    // A margin that is infinite or not a number counts as zero.
    m.x = std::max({0.0, leastX, std::isfinite(marginX) ? marginX : 0.0});
    m.y = std::max({0.0, leastY, std::isfinite(marginY) ? marginY : 0.0});
    // At least an inch each way stays printable (a paper under an inch
    // wide keeps none for margins).
    m.x = std::min(m.x, std::max(0.0, (page.width() - inch) / 2));
    // At 600 dpi a page 6600 pixels high gives up at most 3000 at the top and at the bottom. This
    // cap comes last, so it wins over `least` as well.
    m.y = std::min(m.y, std::max(0.0, (page.height() - inch) / 2));
    return m;
}

QRectF FitImageRect(QSize imagePixels, const QRectF& area, double imageDpi, double deviceDpi)
{
    if (imagePixels.isEmpty() || area.isEmpty())
        return {};
    const double dpi = imageDpi > 0 ? imageDpi : 300.0;
    const double naturalW = imagePixels.width() / dpi * deviceDpi;
    const double naturalH = imagePixels.height() / dpi * deviceDpi;
    // One factor for both sides keeps the proportions. A 2480 by 3508 scan at 300 dpi is naturally
    // 4960 by 7016 on a 600 dpi device; in an area of 4800 by 6600 the factors are 0.968 and
    // 0.941, so it is drawn about 4666 by 6600.
    const double k = std::min({1.0, area.width() / naturalW, area.height() / naturalH});
    const double w = naturalW * k;
    const double h = naturalH * k;
    return {area.left() + (area.width() - w) / 2, area.top(), w, h};
}

void PaintImagePage(QPainter& painter, const QRectF& page, double marginX, double marginY, const QImage& image,
                    const QString& footer, double imageDpi, double deviceDpi)
{
    // Margins that PrintImage has already limited pass through unchanged; other callers may hand
    // in raw ones.
    const PageMargins m = UsableMargins(page.size(), marginX, marginY, deviceDpi);
    const QRectF area = page.adjusted(m.x, m.y, -m.x, -m.y);

    QFont font(QStringLiteral("Sans Serif"));
    font.setPointSizeF(7.0);
    painter.setFont(font);
    // Measured on the painter's device, because 7 points are a different number of pixels at each
    // resolution.
    const QFontMetricsF fm(font, painter.device());
    const double footerHeight = fm.height() * 1.6;
    QRectF imageArea = area.adjusted(0, 0, 0, -footerHeight);
    // On a sheet too low for both, the image takes the whole area and the footer is drawn over it.
    if (imageArea.height() <= 0)
        imageArea = area;

    painter.save();
    // The page's own pixels go onto the sheet: a two-colour page as a 1-bit
    // image drawn in black, others without lossy compression.
    const QImage out = BilevelForOutput(image);
    painter.setPen(Qt::black);
    painter.setRenderHint(QPainter::LosslessImageRendering, true);
    // Smoothing would blend black and white into greys, so a 1-bit page is drawn without it.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, out.depth() != 1);
    painter.drawImage(FitImageRect(out.size(), imageArea, imageDpi, deviceDpi), out);
    painter.restore();

    const QRectF footerRect(area.left(), area.bottom() - fm.height(), area.width(), fm.height());
    painter.setPen(Qt::black);
    // A line too wide for the sheet loses its middle, so the HN at the start and the user and time
    // at the end stay readable.
    painter.drawText(footerRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fm.elidedText(footer, Qt::ElideMiddle, area.width()));
}

void RecordImageUse(const QString& action, const QString& detail)
{
    if (!Session.Server)
        return;
    VisitAddress visit;
    visit.visitKey1 = Session.VisitKey1;
    visit.visitKey2 = Session.VisitKey2;
    visit.hn = Session.CurrentHN;
    visit.visitDate = Session.VisitDate;
    visit.visitKind = Session.VisitKind;
    visit.visitNumber = Session.VisitNumber;
    try {
        Session.Server->RecordImageUse(action, visit, CurrentDoc.ShownImageName, detail);
    } catch (...) {
    }
}

void ImagePrinter::PrintImage(ImageX& view)
{
    const QImage image = DocumentImage(view);
    if (image.isNull())
        return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(CurrentDoc.ShownImageName.isEmpty() ? QStringLiteral("Document Viewer")
                                                           : CurrentDoc.ShownImageName);
    // Puts the painter's origin at the corner of the paper, so the margins count from the edge of
    // the sheet, as the full page rectangle below does.
    printer.setFullPage(true);
    // Set before the dialog, so it is only the starting choice; a square image starts as portrait.
    printer.setPageOrientation(image.width() > image.height() ? QPageLayout::Landscape : QPageLayout::Portrait);

    bool accepted = false;
    if (DialogHandler()) {
        accepted = DialogHandler()(printer);
    } else {
        QPrintDialog dialog(&printer, view.window());
        dialog.setWindowTitle(QStringLiteral("Print Image"));
        accepted = dialog.exec() == QDialog::Accepted;
    }
    if (!accepted)
        return;

    QPainter painter;
    if (!painter.begin(&printer)) {
        MsgBox(QStringLiteral("The printer cannot be started."), vbExclamation, QStringLiteral("Print Image"));
        return;
    }
    // Resolution and layout are read after the dialog, which may have changed the printer, paper
    // or orientation.
    const double dpi = printer.resolution();
    const PrintMargins m = ReadPrintMargins();
    const QPageLayout layout = printer.pageLayout();
    const QRectF page = layout.fullRectPixels(printer.resolution());
    // Never closer to the edge than the printer can print.
    QPageLayout edge = layout;
    // Done on a copy, only to get the printer's own limits converted to pixels.
    edge.setMargins(layout.minimumMargins());
    const QMarginsF least = edge.marginsPixels(int(dpi)).toMarginsF();
    const PageMargins usable = UsableMargins(page.size(), m.x * dpi, m.y * dpi, dpi, least);
    PaintImagePage(painter, QRectF(0, 0, page.width(), page.height()), usable.x, usable.y, image,
                   ImageFooterText(QDateTime::currentDateTime()), PageDpi(image, GetImageDpi()), dpi);
    if (!painter.end()) {
        MsgBox(QStringLiteral("The image could not be printed."), vbExclamation, QStringLiteral("Print Image"));
        return;
    }
    RecordImageUse(QStringLiteral("print"),
                   printer.outputFileName().isEmpty() ? printer.printerName() : QStringLiteral("PDF file"));
}

} // namespace dv
