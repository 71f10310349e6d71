// Copy, save and print of the shown image: the menu commands' gating, the
// formats written, the page layout inside the printer margins with its trace
// footer, printing to a PDF file, and the audit records on a real server.

#include "../search/SearchTestUtil.h"

#include "components/ImagePrinter.h"
#include "components/ImageSaver.h"
#include "documents/DocumentList.h"
#include "documents/OpenDocument.h"
#include "imaging/TiffWriter.h"
#include "search/Search.h"
#include "viewer/ImageCommands.h"
#include "viewer/ImageX.h"
#include "viewer/frmMain.h"

#include <QClipboard>
#include <QImageReader>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace dv;
using namespace dv::test;

namespace {

// Solid black page, index 0 being white and index 1 black. Its 600 x 800 size is written out again
// in the clipboard and save checks and in the layout arithmetic at 300 dpi, so a change here has
// to be made there too.
QImage Page()
{
    QImage img(600, 800, QImage::Format_Mono);
    img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    img.fill(1); // all ink, so the page's place is easy to see
    return img;
}

// A scanned A4 page at 300 dpi: white paper with lines of "text".
QImage ScannedPage()
{
    QImage img(2480, 3508, QImage::Format_Mono);
    img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    img.fill(0);
    // 11811 dots per metre times 0.0254 is 299.9994, which rounds to the 300 dpi that the save
    // test reads back.
    img.setDotsPerMeterX(11811);
    img.setDotsPerMeterY(11811);
    QPainter p(&img);
    // On a 1-bit image Qt::color1 paints with index 1, which is black in this colour table.
    p.setPen(QPen(Qt::color1, 3));
    // Strokes are 120 to 160 pixels long by row: at y = 300 the term is 300 / 60 % 5 = 0, so the
    // first one runs from x = 250 to 370. The save test reads its ink pixel (260, 300) from that
    // stroke.
    for (int y = 300; y < 3200; y += 60)
        for (int x = 250; x < 2200; x += 180)
            p.drawLine(x, y, x + 120 + (y / 60 % 5) * 10, y);
    return img;
}

// The rows of `pdfimages -list`: type, width, height, colour, bits per
// component, encoding of each image.
struct PdfImage {
    QString type;
    int width = 0;
    int height = 0;
    QString color;
    int bpc = 0;
    QString enc;
};
// Runs the external pdfimages tool and parses its table. An empty list comes back when the tool
// cannot start, takes over 30 seconds or exits with an error, so callers check the count, or use
// value(0), whose bpc is then 0.
QList<PdfImage> PdfImages(const QString& pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    QList<PdfImage> images;
    const QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    // The first two lines are the column titles and the rule of dashes beneath them.
    for (const QString& line : lines.mid(2)) {
        // simplified() squeezes the column padding to single spaces, so a column can be taken by
        // its index. Nine fields are needed because the encoding is f[8]; the empty line after the
        // last newline gives one field and is skipped.
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() < 9)
            continue;
        images << PdfImage{f[2], f[3].toInt(), f[4].toInt(), f[5], f[7].toInt(), f[8]};
    }
    return images;
}

// The "-" argument makes pdftotext write to standard output instead of a file. If the tool cannot
// run the result is empty, and the callers' contains() checks fail.
QString PdfText(const QString& pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The compression tag (259) of a TIFF file's first page; 0 when unreadable.
int TiffCompression(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray d = f.readAll();
    if (d.size() < 8)
        return 0;
    // A TIFF starts with "II" for little-endian or "MM" for big-endian; whatever is not "II" is
    // read as big-endian here.
    const bool le = d.startsWith("II");
    // Does no bounds check itself: the size tests around each use must cover the bytes read. The
    // 8-byte minimum above covers u32(4).
    auto u16 = [&](qsizetype at) -> quint32 {
        const auto* b = reinterpret_cast<const uchar*>(d.constData() + at);
        return le ? quint32(b[0] | b[1] << 8) : quint32(b[0] << 8 | b[1]);
    };
    // Joins two 16-bit halves, the low one first in a little-endian file: the bytes 08 00 00 00
    // after "II" and the version give a directory offset of 8.
    auto u32 = [&](qsizetype at) -> quint32 { return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    const quint32 ifd = u32(4);
    if (ifd + 2 > quint32(d.size()))
        return 0;
    const quint32 n = u16(ifd);
    // The directory is a 2-byte count followed by 12-byte entries. The second condition stops at
    // an entry that would run past the end of a cut-off file: entry 0 needs ifd + 14 bytes.
    for (quint32 i = 0; i < n && ifd + 2 + 12 * (i + 1) <= quint32(d.size()); ++i) {
        const qsizetype e = ifd + 2 + 12 * i;
        // The value field starts 8 bytes into the entry. A 16-bit value sits in its first two
        // bytes in both byte orders, so one read serves both.
        if (u16(e) == 259)
            return int(u16(e + 8));
    }
    return 0;
}

} // namespace

// One server fixture serves the whole run, while the window, session and message boxes are built
// anew around each test function and data row. The audit log therefore grows from test to test,
// and tests compare its length with a count taken just before the command instead of a fixed
// number.
class TestPrint : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        fx = std::make_unique<ServerFixture>();
        // A failure here makes Qt Test skip the test functions, so they can use fx without
        // checking it.
        QVERIFY2(fx->Ok(), qPrintable(fx->Error()));
    }
    void cleanupTestCase() { fx.reset(); }

    // Clears the settings and session first, because other tests leave printer margins and session
    // fields behind, then connects and fills in the visit by hand. The save name, footer and audit
    // checks compare against these Session fields.
    void init()
    {
        ClearSettings();
        ClearSession();
        form = std::make_unique<frmMain>();
        form->show();
        QVERIFY(ConnectAs(fx->Host(), QString::fromLatin1(kDoctorUser), QString::fromLatin1(kDoctorPassword)));
        const FixtureVisit v = fx->Visit(QString::fromLatin1(kThaiVN1));
        Session.CurrentHN = v.hn;
        Session.PatientName = QString::fromUtf8(kThaiName);
        Session.VisitKey1 = v.key1;
        Session.VisitKey2 = v.key2;
        Session.VisitDate = v.date;
        Session.VisitKind = v.kind;
        Session.VisitNumber = v.number;
        CurrentDoc.ShownImageName = QStringLiteral("Discharge page");
        form->ImageX->SetImage(Page(), QStringLiteral("page.tif"));
        // The menu commands depend on this flag: withoutImageCopyBeepsSaveAndPrintDoNot clears it
        // and expects them to do nothing.
        Session.ImageShown = true;
        boxes = std::make_unique<ScriptedBoxes>();
    }
    void cleanup()
    {
        // The handlers are lambdas that hold references to a finished test's local variables, so
        // they are removed before anything else could call them.
        SetPrintDialogHandler(nullptr);
        SetSaveFileNameHandler(nullptr);
        boxes.reset();
        form.reset();
        ClearSession();
        CurrentDoc = CurrentDocument{};
    }

    // Calls the click handlers directly instead of through the menu items. Copy adds one beep;
    // save and print return silently, so the count has to stay at beeps + 1 after them.
    void withoutImageCopyBeepsSaveAndPrintDoNot()
    {
        Session.ImageShown = false;
        bool asked = false;
        SetSaveFileNameHandler([&](const QString&, QString&) {
            asked = true;
            return QString();
        });
        // The assignment is also the return value, so the handler records the call and accepts the
        // dialog. It shares the flag with the save handler, and one check at the end covers both.
        SetPrintDialogHandler([&](QPrinter&) { return asked = true; });
        const int beeps = BeepCount();
        mnuFileCopy_Click();
        QCOMPARE(BeepCount(), beeps + 1);
        mnuFileSaveImage_Click();
        mnuFilePrint_Click();
        QCOMPARE(BeepCount(), beeps + 1);
        QVERIFY(!asked);
    }

    void copyPutsImageOnClipboardAndIsAudited()
    {
        const int before = fx->AuditRows().size();
        // Emptied first, so that an image left by something else cannot satisfy the size check.
        QApplication::clipboard()->clear();
        form->mnuFileCopy->trigger();
        QCOMPARE(QApplication::clipboard()->image().size(), QSize(600, 800));
        const QStringList rows = fx->AuditRows();
        QCOMPARE(rows.size(), before + 1);
        // Audit rows are text fields joined by "|", beginning with the action, the user and the
        // HN. The check relies on the newest row being last.
        QVERIFY2(rows.last().startsWith(QStringLiteral("image-copy|doctor|") + Session.CurrentHN),
                 qPrintable(rows.last()));
    }

    void copyShortcutIsCtrlC() { QCOMPARE(form->mnuFileCopy->shortcut(), QKeySequence(QStringLiteral("Ctrl+C"))); }

    void saveWritesChosenFormat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QByteArray>("format");
        // The last column holds the names QImageReader::format() reports, not file suffixes:
        // "a.jpeg" must read back as "jpeg" and "a.tif" as "tiff". An empty filter means the
        // handler leaves the proposed filter alone.
        QTest::newRow("png by extension") << QStringLiteral("a.png") << QString() << QByteArray("png");
        QTest::newRow("tiff by extension") << QStringLiteral("a.tif") << QString() << QByteArray("tiff");
        QTest::newRow("jpeg by extension") << QStringLiteral("a.jpeg") << QString() << QByteArray("jpeg");
        // A name without a suffix, so the chosen filter has to decide the format and supply
        // ".tif".
        QTest::newRow("tiff by filter") << QStringLiteral("b") << QStringLiteral("TIFF image (*.tif *.tiff)")
                                        << QByteArray("tiff");
        QTest::newRow("pdf by extension") << QStringLiteral("c.pdf") << QString() << QByteArray("pdf");
    }
    void saveWritesChosenFormat()
    {
        QFETCH(QString, name);
        QFETCH(QString, filter);
        QFETCH(QByteArray, format);
        QTemporaryDir dir;
        QString proposed;
        // Stands in for the file dialog: it receives the proposed path, may change the filter
        // through the reference, and returns the chosen path. An empty return value means cancel.
        SetSaveFileNameHandler([&](const QString& p, QString& f) {
            proposed = p;
            if (!filter.isEmpty())
                f = filter;
            return dir.filePath(name);
        });
        const int before = fx->AuditRows().size();
        form->mnuFileSaveImage->trigger();
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        // The proposal is built from the ShownImageName set in init() and has a .png suffix,
        // whatever format the row then chooses.
        QVERIFY(proposed.endsWith(QStringLiteral("Discharge page.png")));
        QString path = dir.filePath(name);
        // Applies to the row named "b", whose file is expected at b.tif; the other rows carry
        // their own suffix.
        if (QFileInfo(path).suffix().isEmpty())
            path += QStringLiteral(".tif");
        QVERIFY(QFile::exists(path));
        // A PDF is recognised by its first five bytes; the other formats are identified from their
        // content by QImageReader, so a wrong encoder behind a right suffix would show.
        if (format == "pdf") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.read(5) == "%PDF-");
        } else {
            QImageReader reader(path);
            QCOMPARE(reader.format(), format);
            QCOMPARE(reader.size(), QSize(600, 800));
        }
        QCOMPARE(fx->AuditRows().size(), before + 1);
        QVERIFY(fx->AuditRows().last().startsWith(QStringLiteral("image-save|doctor|")));
        // The timer must be running once the command has returned, after a successful save as here
        // and after a failed one as in saveToUnwritablePlaceIsReported.
        QVERIFY(form->tmrALogOff->isActive());
    }

    void saveCancelledWritesNothing()
    {
        const int before = fx->AuditRows().size();
        // Returning an empty path is the cancel case: no message box and no audit row may follow.
        SetSaveFileNameHandler([](const QString&, QString&) { return QString(); });
        form->mnuFileSaveImage->trigger();
        QVERIFY(boxes->shown.isEmpty());
        QCOMPARE(fx->AuditRows().size(), before);
    }

    void saveToUnwritablePlaceIsReported()
    {
        // No directory can be created under /proc on Linux, so the save fails for an ordinary user
        // and for root alike.
        SetSaveFileNameHandler([](const QString&, QString&) { return QStringLiteral("/proc/no-such-dir/page.png"); });
        form->mnuFileSaveImage->trigger();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Save Image")});
        QVERIFY(form->tmrALogOff->isActive());
    }

    void printToPdfIsAudited()
    {
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("out.pdf"));
        // Replaces the print dialog: it redirects the printer to a PDF file and returns true for
        // accepted, so the real print path runs on a machine without a printer.
        SetPrintDialogHandler([&](QPrinter& p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        });
        const int before = fx->AuditRows().size();
        form->mnuFilePrint->trigger();
        QVERIFY(boxes->shown.isEmpty());
        // QFileInfo::size() is 0 for a missing file, so this rules out both a missing and an
        // almost empty one.
        QVERIFY(QFileInfo(pdf).size() > 1000);
        QCOMPARE(fx->AuditRows().size(), before + 1);
        QVERIFY(fx->AuditRows().last().startsWith(QStringLiteral("image-print|doctor|")));
        QVERIFY(form->tmrALogOff->isActive());
    }

    void printCancelledPrintsNothing()
    {
        const int before = fx->AuditRows().size();
        // Returning false is the dialog's cancel; no "image-print" row may be written then.
        SetPrintDialogHandler([](QPrinter&) { return false; });
        form->mnuFilePrint->trigger();
        QCOMPARE(fx->AuditRows().size(), before);
    }

    void marginsFromSettings_data()
    {
        QTest::addColumn<QString>("x");
        QTest::addColumn<QString>("y");
        QTest::addColumn<double>("mx");
        QTest::addColumn<double>("my");
        QTest::newRow("both set") << QStringLiteral("1.00") << QStringLiteral("0.25") << 1.0 << 0.25;
        QTest::newRow("missing") << QString() << QString() << 0.5 << 0.5;
        // The margins stand or fall together: an unreadable x also discards the good 0.25 for y,
        // and both become the default of half an inch.
        QTest::newRow("one not a number") << QStringLiteral("wide") << QStringLiteral("0.25") << 0.5 << 0.5;
        QTest::newRow("zero accepted") << QStringLiteral("0.00") << QStringLiteral("0") << 0.0 << 0.0;
    }
    void marginsFromSettings()
    {
        QFETCH(QString, x);
        QFETCH(QString, y);
        QFETCH(double, mx);
        QFETCH(double, my);
        // An empty cell means the key is not written at all, which tests the missing setting
        // instead of an empty one.
        if (!x.isEmpty())
            SaveSetting(kSecPrinter, QStringLiteral("IndentX"), x);
        if (!y.isEmpty())
            SaveSetting(kSecPrinter, QStringLiteral("IndentY"), y);
        const PrintMargins m = ReadPrintMargins();
        QCOMPARE(m.x, mx);
        QCOMPARE(m.y, my);
    }

    // The page keeps clear of the margins and carries the footer.
    void pageLayoutInsideMargins()
    {
        // At 100 dpi the margins of 1 and 0.5 inch are 100 and 50 pixels, so the usable area runs
        // from x = 100 to 750 and from y = 50 to 1050.
        const double dpi = 100;
        QImage sheet(850, 1100, QImage::Format_RGB32); // letter at 100 dpi
        sheet.fill(Qt::white);
        {
            // The inner scope ends the painter before the sheet's pixels are read.
            QPainter p(&sheet);
            PaintImagePage(p, QRectF(0, 0, 850, 1100), 1.0 * dpi, 0.5 * dpi, Page(), QStringLiteral("HN 1 | footer"),
                           300, dpi);
        }
        // Tells whether a rectangle holds a pixel darker than mid-grey. Faint smoothing at an edge
        // stays above 128 and does not count as ink.
        const auto inkIn = [&](QRect r) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (qGray(sheet.pixel(x, y)) < 128)
                        return true;
            return false;
        };
        // The four margin checks stop one pixel short of the exact border, 99 of 100 columns and
        // 49 of 50 rows, so rounding at an edge does not fail them.
        QVERIFY(!inkIn(QRect(0, 0, 99, 1100)));    // left margin
        QVERIFY(!inkIn(QRect(751, 0, 99, 1100)));  // right margin
        QVERIFY(!inkIn(QRect(0, 0, 850, 49)));     // top margin
        QVERIFY(!inkIn(QRect(0, 1051, 850, 49)));  // bottom margin
        QVERIFY(inkIn(QRect(300, 60, 200, 200)));  // the page
        QVERIFY(inkIn(QRect(100, 1020, 200, 30))); // the footer line
        // A 600 x 800 page at 300 dpi is 2 x 2.67 inches: printed at its size.
        const QRectF r = FitImageRect(QSize(600, 800), QRectF(100, 50, 650, 950), 300, dpi);
        // 600 / 300 * 100 = 200 and 800 / 300 * 100 = 266.67 pixels, both within the area, so no
        // scaling takes place.
        QCOMPARE(r.size(), QSizeF(200, 800.0 / 3));
        // A page larger than the area is fitted.
        const QRectF big = FitImageRect(QSize(2480, 3508), QRectF(0, 0, 650, 950), 300, dpi);
        // At its own size this page would be 826.7 x 1169.3 pixels, too large both ways. The extra
        // 0.01 allows for floating-point rounding.
        QVERIFY(big.width() <= 650.01 && big.height() <= 950.01);
    }

    void footerNamesPatientVisitAndPrinter()
    {
        Session.UserName = QStringLiteral("doctor");
        // The time is passed in, so the expected text is fixed. The footer prints the user name in
        // capitals and the year in the Buddhist era: 2026 + 543 = 2569.
        const QString text = ImageFooterText(QDateTime(QDate(2026, 12, 22), QTime(14, 5)));
        QVERIFY(text.contains(QStringLiteral("HN ") + Session.CurrentHN));
        QVERIFY(text.contains(QString::fromUtf8(kThaiName)));
        QVERIFY(text.contains(QStringLiteral("VN-") + Session.VisitNumber));
        QVERIFY(text.contains(ThaiShortDate(Session.VisitDate)));
        QVERIFY(text.contains(QStringLiteral("DOCTOR 22/12/2569 14:05")));
        // Kind 2 changes the prefix of the visit number from "VN-" to "AN-".
        Session.VisitKind = 2;
        QVERIFY(ImageFooterText(QDateTime::currentDateTime()).contains(QStringLiteral("AN-")));
    }

    // A two-colour page shown in the custom background colour prints as its
    // own 1-bit pixels, black on white at its own resolution, turned as
    // the view turned it, with the footer, in a fraction of the size the
    // display copy takes.
    void printOfBilevelPageIsOneBitImage()
    {
        QTemporaryDir dir;
        const QString tif = dir.filePath(QStringLiteral("page.tif"));
        QVERIFY(WriteTiff(ScannedPage(), 300, tif));
        FirstDisplay(tif);
        QVERIFY(Session.ImageShown);
        // Guards the test's point: if the shown copy were 1-bit itself, a 1-bit print would not
        // prove that the page's own pixels were used.
        QVERIFY2(form->ImageX->Image().depth() > 1, "the page is shown in the custom colour");

        // The display copy as a print drew it before.
        const QString before = dir.filePath(QStringLiteral("display.pdf"));
        {
            // The painter is declared after the printer and so is destroyed first. Both are gone
            // at the end of the scope, which completes the PDF before pdfimages opens it.
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(before);
            printer.setFullPage(true);
            QPainter p(&printer);
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(QRectF(0, 0, printer.width(), printer.height()), form->ImageX->Image());
        }
        // Also proves that pdfimages works, since a failed run would give 0 here.
        QCOMPARE(PdfImages(before).value(0).bpc, 8);

        const QString pdf = dir.filePath(QStringLiteral("out.pdf"));
        SetPrintDialogHandler([&](QPrinter& p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        });
        form->mnuFilePrint->trigger();
        QVERIFY(boxes->shown.isEmpty());
        QList<PdfImage> images = PdfImages(pdf);
        // One image means that the footer is not drawn as a picture; the PdfText check below finds
        // it as text.
        QCOMPARE(images.size(), 1);
        QCOMPARE(images[0].type, QStringLiteral("image"));
        QCOMPARE(images[0].bpc, 1);
        QCOMPARE(images[0].color, QStringLiteral("gray"));
        QCOMPARE(QSize(images[0].width, images[0].height), QSize(2480, 3508));
        qInfo("printed page %lld bytes, display copy %lld bytes", QFileInfo(pdf).size(), QFileInfo(before).size());
        // Multiplying by 10 keeps the comparison in integers: the printed file must be smaller
        // than a tenth of the display copy.
        QVERIFY2(QFileInfo(pdf).size() * 10 < QFileInfo(before).size(),
                 qPrintable(QStringLiteral("%1 vs %2 bytes").arg(QFileInfo(pdf).size()).arg(QFileInfo(before).size())));
        QVERIFY(PdfText(pdf).contains(QStringLiteral("HN ") + Session.CurrentHN));

        // The print handler is still set, so the second print replaces out.pdf. A quarter turn
        // swaps width and height, and the image must stay 1-bit.
        QTest::mouseClick(form->c2Rotate, Qt::LeftButton);
        form->mnuFilePrint->trigger();
        images = PdfImages(pdf);
        QCOMPARE(images.size(), 1);
        QCOMPARE(images[0].bpc, 1);
        QCOMPARE(QSize(images[0].width, images[0].height), QSize(3508, 2480));
    }

    // A grey or colour page prints in its own colours, without lossy
    // compression.
    void printOfColourPageKeepsItsColours()
    {
        QImage page(400, 300, QImage::Format_RGB32);
        page.fill(QColor(200, 30, 40));
        form->ImageX->SetImage(page, QStringLiteral("photo.png"));
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("out.pdf"));
        SetPrintDialogHandler([&](QPrinter& p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        });
        form->mnuFilePrint->trigger();
        const QList<PdfImage> images = PdfImages(pdf);
        QCOMPARE(images.size(), 1);
        QCOMPARE(images[0].color, QStringLiteral("rgb"));
        // pdfimages reports "jpeg" for images stored with that lossy encoding.
        QVERIFY(images[0].enc != QStringLiteral("jpeg"));
    }

    // A two-colour page saves as its own 1-bit pixels: TIFF in CCITT G4, PNG
    // as a 1-bit image, black on white; the proposed name says whose page
    // it is.
    void saveOfBilevelPageKeepsItsPixels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("tiff") << QStringLiteral("page.tif");
        QTest::newRow("png") << QStringLiteral("page.png");
    }
    void saveOfBilevelPageKeepsItsPixels()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        // The source has another name than the saved file, so reading back the result cannot pick
        // up the source by mistake.
        const QString tif = dir.filePath(QStringLiteral("shown.tif"));
        const QImage scanned = ScannedPage();
        QVERIFY(WriteTiff(scanned, 300, tif));
        FirstDisplay(tif);
        CurrentDoc.ShownImageName = QStringLiteral("Progress Note");
        QVERIFY(form->ImageX->Image().depth() > 1);
        QString proposed;
        const QString path = dir.filePath(name);
        SetSaveFileNameHandler([&](const QString& p, QString&) {
            proposed = p;
            return path;
        });
        form->mnuFileSaveImage->trigger();
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        // completeBaseName() cuts off just the last suffix, so a dot inside the proposed name does
        // not shorten it.
        const QString base = QFileInfo(proposed).completeBaseName();
        QVERIFY2(base.contains(QStringLiteral("HN") + Session.CurrentHN), qPrintable(base));
        QVERIFY2(base.contains(QStringLiteral("VN-") + Session.VisitNumber), qPrintable(base));
        QVERIFY2(base.contains(QStringLiteral("Progress Note")), qPrintable(base));

        const QImage saved(path);
        QCOMPARE(saved.size(), scanned.size());
        QCOMPARE(saved.depth(), 1);
        // Lies on the first stroke of ScannedPage(), which covers x = 250 to 370 at y = 300; (10,
        // 10) below is outside the text.
        QCOMPARE(saved.pixel(260, 300), qRgb(0, 0, 0));        // ink
        QCOMPARE(saved.pixel(10, 10), qRgb(255, 255, 255));    // paper, not the display colour
        // Converts dots per metre back to dpi. Rounding absorbs the difference between the
        // metre-based and inch-based units of the two formats.
        QCOMPARE(qRound(saved.dotsPerMeterX() * 0.0254), 300); // its own resolution
        if (name.endsWith(QStringLiteral(".tif")))
            QCOMPARE(TiffCompression(path), 4); // CCITT Group 4
    }

    // Margins: a negative one is laid out as zero, one leaving no printable
    // area as the largest that leaves one (an inch); the footer is always on
    // the sheet and nothing lies in the margins.
    void marginsKeepPageAndFooterOnSheet_data()
    {
        // mx and my are the margins asked for in inches; ux and uy are the expected usable margins
        // in pixels at 100 dpi.
        QTest::addColumn<double>("mx");
        QTest::addColumn<double>("my");
        QTest::addColumn<double>("ux");
        QTest::addColumn<double>("uy");
        QTest::newRow("half an inch") << 0.5 << 0.5 << 50.0 << 50.0;
        QTest::newRow("zero") << 0.0 << 0.0 << 0.0 << 0.0;
        QTest::newRow("minus half an inch") << -0.5 << -0.5 << 0.0 << 0.0;
        QTest::newRow("minus five inches") << -5.0 << -5.0 << 0.0 << 0.0;
        // Leaving one inch of printable width gives (850 - 100) / 2 = 375, and of height (1100 -
        // 100) / 2 = 500.
        QTest::newRow("wider than the paper") << 5.0 << 6.0 << 375.0 << 500.0;
        // The two directions are limited separately: x keeps its 50 pixels while y drops from 2000
        // to 500.
        QTest::newRow("one way too wide") << 0.5 << 20.0 << 50.0 << 500.0;
    }
    void marginsKeepPageAndFooterOnSheet()
    {
        QFETCH(double, mx);
        QFETCH(double, my);
        QFETCH(double, ux);
        QFETCH(double, uy);
        const double dpi = 100;
        const PageMargins m = UsableMargins(QSizeF(850, 1100), mx * dpi, my * dpi, dpi);
        QCOMPARE(m.x, ux);
        QCOMPARE(m.y, uy);

        QImage sheet(850, 1100, QImage::Format_RGB32); // letter at 100 dpi
        sheet.fill(Qt::white);
        {
            QPainter p(&sheet);
            // Receives the margins as asked for, not the corrected ones in m, so the painting has
            // to apply the limits itself.
            PaintImagePage(p, QRectF(0, 0, 850, 1100), mx * dpi, my * dpi, Page(), QStringLiteral("HN 1 | footer"), 300,
                           dpi);
        }
        const auto inkIn = [&](QRect r) {
            // The strips passed in below may reach past the sheet, and with zero margins they lie
            // wholly outside it or are empty. Clipping keeps pixel() within the image, and an
            // empty rectangle runs no loop.
            r = r.intersected(sheet.rect());
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (qGray(sheet.pixel(x, y)) < 128)
                        return true;
            return false;
        };
        // For the "wider than the paper" row this is a 100 x 100 square at (375, 500), which still
        // has to hold both the page and the footer.
        const QRect area(int(ux), int(uy), 850 - 2 * int(ux), 1100 - 2 * int(uy));
        QVERIFY(!inkIn(QRect(0, 0, area.left(), 1100)));
        QVERIFY(!inkIn(QRect(area.right() + 1, 0, 850, 1100)));
        QVERIFY(!inkIn(QRect(0, 0, 850, area.top())));
        QVERIFY(!inkIn(QRect(0, area.bottom() + 1, 850, 1100)));
        // The top 40 rows must show the page and the bottom 31 the footer. In the 100-pixel square
        // these are y = 500 to 539 and 569 to 599, so the two checks do not overlap.
        QVERIFY(inkIn(QRect(area.left(), area.top(), area.width(), 40)));         // the page
        QVERIFY(inkIn(QRect(area.left(), area.bottom() - 30, area.width(), 31))); // the footer
    }

    // Through the printer, with "IndentY" at -5 inches: the footer is on
    // the printed sheet.
    void printWithNegativeMarginKeepsFooter()
    {
        // Saved after init() has cleared the settings, as text in inches, the form
        // marginsFromSettings reads back.
        SaveSetting(kSecPrinter, QStringLiteral("IndentX"), QStringLiteral("-5.00"));
        SaveSetting(kSecPrinter, QStringLiteral("IndentY"), QStringLiteral("-5.00"));
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("out.pdf"));
        SetPrintDialogHandler([&](QPrinter& p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        });
        form->mnuFilePrint->trigger();
        QVERIFY(PdfText(pdf).contains(QStringLiteral("HN ") + Session.CurrentHN));
    }

private:
    // Members are destroyed in reverse order, so the boxes and the window go before the server
    // fixture, the same order cleanup() and cleanupTestCase() follow.
    std::unique_ptr<ServerFixture> fx;
    std::unique_ptr<frmMain> form;
    std::unique_ptr<ScriptedBoxes> boxes;
};

// Creates the GUI application object that the window and the clipboard need.
QTEST_MAIN(TestPrint)
#include "tst_print.moc"
