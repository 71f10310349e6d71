#include "components/ImagePrinter.h"

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "documents/DocumentList.h"
#include "search/Search.h"
#include "settings/Settings.h"
#include "viewer/ImageX.h"

#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

namespace dv {

namespace {

PrintDialogHandler& DialogHandler()
{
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
    if (ReadInches(QStringLiteral("IndentX"), x) && ReadInches(QStringLiteral("IndentY"), y)) {
        m.x = x;
        m.y = y;
    }
    return m;
}

QString BuddhistDateTime(const QDateTime& when)
{
    const QDate d = when.date();
    return QStringLiteral("%1/%2/%3 %4")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.year() + 543)
        .arg(when.time().toString(QStringLiteral("HH:mm")));
}

QString ImageFooterText(const QDateTime& when)
{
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

QRectF FitImageRect(QSize imagePixels, const QRectF& area, double imageDpi, double deviceDpi)
{
    if (imagePixels.isEmpty() || area.isEmpty())
        return {};
    const double dpi = imageDpi > 0 ? imageDpi : 300.0;
    const double naturalW = imagePixels.width() / dpi * deviceDpi;
    const double naturalH = imagePixels.height() / dpi * deviceDpi;
    const double k = std::min({1.0, area.width() / naturalW, area.height() / naturalH});
    const double w = naturalW * k;
    const double h = naturalH * k;
    return {area.left() + (area.width() - w) / 2, area.top(), w, h};
}

void PaintImagePage(QPainter& painter, const QRectF& page, double marginX, double marginY, const QImage& image,
                    const QString& footer, double imageDpi, double deviceDpi)
{
    QRectF area = page.adjusted(marginX, marginY, -marginX, -marginY);
    if (area.width() <= 0 || area.height() <= 0)
        area = page; // margins wider than the paper: use the whole page

    QFont font(QStringLiteral("Sans Serif"));
    font.setPointSizeF(7.0);
    painter.setFont(font);
    const QFontMetricsF fm(font, painter.device());
    const double footerHeight = fm.height() * 1.6;
    QRectF imageArea = area.adjusted(0, 0, 0, -footerHeight);
    if (imageArea.height() <= 0)
        imageArea = area;

    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(FitImageRect(image.size(), imageArea, imageDpi, deviceDpi), image);
    painter.restore();

    const QRectF footerRect(area.left(), area.bottom() - fm.height(), area.width(), fm.height());
    painter.setPen(Qt::black);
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
    const QImage image = view.Image();
    if (image.isNull())
        return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(CurrentDoc.ShownImageName.isEmpty() ? QStringLiteral("Document Viewer")
                                                           : CurrentDoc.ShownImageName);
    printer.setFullPage(true);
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
    const double dpi = printer.resolution();
    const PrintMargins m = ReadPrintMargins();
    const QRectF page = printer.pageLayout().fullRectPixels(printer.resolution());
    PaintImagePage(painter, QRectF(0, 0, page.width(), page.height()), m.x * dpi, m.y * dpi, image,
                   ImageFooterText(QDateTime::currentDateTime()), GetImageDpi(), dpi);
    if (!painter.end()) {
        MsgBox(QStringLiteral("The image could not be printed."), vbExclamation, QStringLiteral("Print Image"));
        return;
    }
    RecordImageUse(QStringLiteral("print"),
                   printer.outputFileName().isEmpty() ? printer.printerName() : QStringLiteral("PDF file"));
}

} // namespace dv
