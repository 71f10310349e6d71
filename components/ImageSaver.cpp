/*
 * Saves the shown page as PNG, TIFF, JPEG or PDF. SaveImage takes the pixels and footer from the
 * printing helpers, asks for a path and settles the format from the extension or else the filter.
 * WriteImageFile then paints a PDF, has EncodeTiff build a TIFF, or leaves PNG and JPEG to Qt's
 * image writer. Each branch writes into one QSaveFile, so the chosen path changes only at the
 * final commit, and the use is recorded after that.
 */
#include "components/ImageSaver.h"

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "components/ImagePrinter.h"
#include "documents/DocumentList.h"
#include "imaging/TiffWriter.h"
#include "settings/Settings.h"
#include "viewer/ImageX.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QStandardPaths>
#include <cmath>

namespace dv {

namespace {

SaveFileNameHandler& NameHandler()
{
    static SaveFileNameHandler handler;
    return handler;
}

// These texts are both the entries of the dialog and the values SaveFormatFor compares with, so
// the two uses must stay identical to the letter.
const QString kPng = QStringLiteral("PNG image (*.png)");
const QString kTiff = QStringLiteral("TIFF image (*.tif *.tiff)");
const QString kJpeg = QStringLiteral("JPEG image (*.jpg *.jpeg)");
const QString kPdf = QStringLiteral("PDF document (*.pdf)");

QString ExtensionFor(const QString& format)
{
    // For these two formats the usual extension differs from the format name; the others use their
    // name.
    if (format == QLatin1String("tiff"))
        return QStringLiteral("tif");
    if (format == QLatin1String("jpeg"))
        return QStringLiteral("jpg");
    return format;
}

} // namespace

QString ProposedFileBase()
{
    // HN, visit and caption, so a saved page says whose and which it is.
    QStringList parts;
    if (!Session.CurrentHN.trimmed().isEmpty())
        parts << QStringLiteral("HN") + Session.CurrentHN.trimmed();
    if (!Session.VisitNumber.trimmed().isEmpty())
        parts << (Session.VisitKind == 2 ? QStringLiteral("AN-") : QStringLiteral("VN-")) +
                     Session.VisitNumber.trimmed();
    if (!CurrentDoc.ShownImageName.trimmed().isEmpty())
        parts << CurrentDoc.ShownImageName.trimmed();
    QString base = parts.join(QLatin1Char(' '));
    static const QString bad = QStringLiteral("/\\:*?\"<>|");
    // Separators, wildcards and control characters each become an underscore, so a caption "Lab
    // 1/2" gives "Lab 1_2" and cannot add a folder level to the path.
    for (QChar& c : base)
        if (bad.contains(c) || c.unicode() < 0x20)
            c = QLatin1Char('_');
    if (base.isEmpty())
        base = QStringLiteral("image");
    return base;
}

namespace {

// The proposed file: ProposedFileBase in the user's documents folder.
QString ProposedName()
{
    const QString base = ProposedFileBase();
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::homePath();
    // The extension agrees with the PNG filter that SaveImage starts with.
    return QDir(dir).filePath(base + QStringLiteral(".png"));
}

} // namespace

void SetSaveFileNameHandler(SaveFileNameHandler handler)
{
    NameHandler() = std::move(handler);
}

QString SaveImageFilters()
{
    return QStringList{kPng, kTiff, kJpeg, kPdf}.join(QStringLiteral(";;"));
}

QString SaveFormatFor(const QString& fileName, const QString& selectedFilter)
{
    // A known extension wins over the filter, and only the part after the last dot counts:
    // "scan.1.TIF" under the PNG filter is written as TIFF.
    const QString ext = QFileInfo(fileName).suffix().toLower();
    if (ext == QLatin1String("png"))
        return QStringLiteral("png");
    if (ext == QLatin1String("tif") || ext == QLatin1String("tiff"))
        return QStringLiteral("tiff");
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("jpeg");
    if (ext == QLatin1String("pdf"))
        return QStringLiteral("pdf");
    if (selectedFilter == kPng)
        return QStringLiteral("png");
    if (selectedFilter == kTiff)
        return QStringLiteral("tiff");
    if (selectedFilter == kJpeg)
        return QStringLiteral("jpeg");
    if (selectedFilter == kPdf)
        return QStringLiteral("pdf");
    return {};
}

bool WriteImageFile(const QImage& image, const QString& path, const QString& format, const QString& footer,
                    double imageDpi, QString& error)
{
    if (image.isNull()) {
        error = QStringLiteral("There is no image to save.");
        return false;
    }
    // The data goes to a temporary file first. Leaving without a commit discards it, so the early
    // returns below leave an existing file at the path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    if (format == QLatin1String("pdf")) {
        // One page of the image's own size at its resolution, plus a strip
        // for the footer.
        const double dpi = PageDpi(image, imageDpi > 0 ? imageDpi : 300.0);
        const double footerInches = 0.35;
        QPdfWriter pdf(&file);
        pdf.setResolution(int(dpi));
        pdf.setCreator(QStringLiteral("Document Viewer"));
        pdf.setTitle(CurrentDoc.ShownImageName);
        // A 2480 by 3508 scan at 300 dpi gets a page of about 8.27 by 12.14 inches: 11.69 for the
        // image, 0.35 for the footer and 0.1 for the two vertical margins of 0.05 passed to
        // PaintImagePage. ExactMatch keeps Qt from swapping this for a standard paper of nearly
        // the same size.
        pdf.setPageSize(QPageSize(QSizeF(image.width() / dpi, image.height() / dpi + footerInches + 0.1),
                                  QPageSize::Inch, QString(), QPageSize::ExactMatch));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter;
        if (!painter.begin(&pdf)) {
            error = QStringLiteral("The PDF file cannot be written.");
            file.cancelWriting();
            return false;
        }
        const QRectF page(0, 0, pdf.width(), pdf.height());
        PaintImagePage(painter, page, 0, 0.05 * dpi, image, footer, dpi, dpi);
        // Ending the painter writes the rest of the PDF into the file, so it must come before the
        // commit.
        painter.end();
    } else if (format == QLatin1String("tiff")) {
        // As the site stores pages: a two-colour page CCITT G4, others Deflate.
        const QByteArray tiff = EncodeTiff(image, int(std::lround(PageDpi(image, imageDpi > 0 ? imageDpi : 300.0))));
        if (tiff.isEmpty() || file.write(tiff) != tiff.size()) {
            error = tiff.isEmpty() ? QStringLiteral("The TIFF image cannot be encoded.") : file.errorString();
            file.cancelWriting();
            return false;
        }
    } else {
        QImageWriter writer(&file, format.toLatin1());
        // A two-colour page stays a 1-bit PNG; JPEG has no two-colour form.
        QImage out = BilevelForOutput(image);
        if (format == QLatin1String("jpeg") && out.depth() < 8)
            out = out.convertToFormat(QImage::Format_Grayscale8);
        // Set for JPEG only, as Qt takes the same value as a compression setting when it writes
        // PNG.
        if (format == QLatin1String("jpeg"))
            writer.setQuality(90);
        if (!writer.write(out)) {
            error = writer.errorString();
            file.cancelWriting();
            return false;
        }
    }
    // Only now does the new file take the place of the old one; data that could not be written out
    // to the disk also shows up as an error here.
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

void ImageSaver::SaveImage(ImageX& view)
{
    const QImage image = DocumentImage(view);
    if (image.isNull())
        return;
    QString filter = kPng;
    QString path;
    // The handler gets the filter by reference, as the dialog does, so its choice counts in the
    // same way below.
    if (NameHandler())
        path = NameHandler()(ProposedName(), filter);
    else
        path = QFileDialog::getSaveFileName(view.window(), QStringLiteral("Save Image"), ProposedName(),
                                            SaveImageFilters(), &filter);
    if (path.isEmpty())
        return;
    QString format = SaveFormatFor(path, filter);
    if (format.isEmpty())
        format = QStringLiteral("png");
    // "scan" under the TIFF filter becomes "scan.tif"; "scan.dat" keeps its name and holds a TIFF.
    if (QFileInfo(path).suffix().isEmpty())
        path += QLatin1Char('.') + ExtensionFor(format);

    QString error;
    // The footer is passed for each format, but only a PDF page has room for it; the others hold
    // the image alone.
    if (!WriteImageFile(image, path, format, ImageFooterText(QDateTime::currentDateTime()), GetImageDpi(), error)) {
        MsgBox(QStringLiteral("The image could not be saved to \"%1\".\r%2").arg(QDir::toNativeSeparators(path), error),
               vbExclamation, QStringLiteral("Save Image"));
        return;
    }
    RecordImageUse(QStringLiteral("save"), format);
}

} // namespace dv
