// Copy, save and print of the shown image: the menu commands' gating, the
// formats written, the page layout inside the printer margins with its trace
// footer, printing to a PDF file, and the audit records on a real server.

#include "../search/SearchTestUtil.h"

#include "components/ImagePrinter.h"
#include "components/ImageSaver.h"
#include "documents/DocumentList.h"
#include "search/Search.h"
#include "viewer/ImageCommands.h"
#include "viewer/ImageX.h"
#include "viewer/frmMain.h"

#include <QClipboard>
#include <QImageReader>
#include <QPainter>
#include <QPrinter>
#include <QTemporaryDir>
#include <QtTest>

using namespace dv;
using namespace dv::test;

namespace {

QImage Page()
{
    QImage img(600, 800, QImage::Format_Mono);
    img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    img.fill(1); // all ink, so the page's place is easy to see
    return img;
}

} // namespace

class TestPrint : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        fx = std::make_unique<ServerFixture>();
        QVERIFY2(fx->Ok(), qPrintable(fx->Error()));
    }
    void cleanupTestCase() { fx.reset(); }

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
        Session.ImageShown = true;
        boxes = std::make_unique<ScriptedBoxes>();
    }
    void cleanup()
    {
        SetPrintDialogHandler(nullptr);
        SetSaveFileNameHandler(nullptr);
        boxes.reset();
        form.reset();
        ClearSession();
        CurrentDoc = CurrentDocument{};
    }

    void withoutImageCopyBeepsSaveAndPrintDoNot()
    {
        Session.ImageShown = false;
        bool asked = false;
        SetSaveFileNameHandler([&](const QString&, QString&) {
            asked = true;
            return QString();
        });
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
        QApplication::clipboard()->clear();
        form->mnuFileCopy->trigger();
        QCOMPARE(QApplication::clipboard()->image().size(), QSize(600, 800));
        const QStringList rows = fx->AuditRows();
        QCOMPARE(rows.size(), before + 1);
        QVERIFY2(rows.last().startsWith(QStringLiteral("image-copy|doctor|") + Session.CurrentHN),
                 qPrintable(rows.last()));
    }

    void copyShortcutIsCtrlC() { QCOMPARE(form->mnuFileCopy->shortcut(), QKeySequence(QStringLiteral("Ctrl+C"))); }

    void saveWritesChosenFormat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png by extension") << QStringLiteral("a.png") << QString() << QByteArray("png");
        QTest::newRow("tiff by extension") << QStringLiteral("a.tif") << QString() << QByteArray("tiff");
        QTest::newRow("jpeg by extension") << QStringLiteral("a.jpeg") << QString() << QByteArray("jpeg");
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
        SetSaveFileNameHandler([&](const QString& p, QString& f) {
            proposed = p;
            if (!filter.isEmpty())
                f = filter;
            return dir.filePath(name);
        });
        const int before = fx->AuditRows().size();
        form->mnuFileSaveImage->trigger();
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        QVERIFY(proposed.endsWith(QStringLiteral("Discharge page.png")));
        QString path = dir.filePath(name);
        if (QFileInfo(path).suffix().isEmpty())
            path += QStringLiteral(".tif");
        QVERIFY(QFile::exists(path));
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
        QVERIFY(form->tmrALogOff->isActive());
    }

    void saveCancelledWritesNothing()
    {
        const int before = fx->AuditRows().size();
        SetSaveFileNameHandler([](const QString&, QString&) { return QString(); });
        form->mnuFileSaveImage->trigger();
        QVERIFY(boxes->shown.isEmpty());
        QCOMPARE(fx->AuditRows().size(), before);
    }

    void saveToUnwritablePlaceIsReported()
    {
        SetSaveFileNameHandler([](const QString&, QString&) { return QStringLiteral("/proc/no-such-dir/page.png"); });
        form->mnuFileSaveImage->trigger();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Save Image")});
        QVERIFY(form->tmrALogOff->isActive());
    }

    void printToPdfIsAudited()
    {
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("out.pdf"));
        SetPrintDialogHandler([&](QPrinter& p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        });
        const int before = fx->AuditRows().size();
        form->mnuFilePrint->trigger();
        QVERIFY(boxes->shown.isEmpty());
        QVERIFY(QFileInfo(pdf).size() > 1000);
        QCOMPARE(fx->AuditRows().size(), before + 1);
        QVERIFY(fx->AuditRows().last().startsWith(QStringLiteral("image-print|doctor|")));
        QVERIFY(form->tmrALogOff->isActive());
    }

    void printCancelledPrintsNothing()
    {
        const int before = fx->AuditRows().size();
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
        QTest::newRow("one not a number") << QStringLiteral("wide") << QStringLiteral("0.25") << 0.5 << 0.5;
        QTest::newRow("zero accepted") << QStringLiteral("0.00") << QStringLiteral("0") << 0.0 << 0.0;
    }
    void marginsFromSettings()
    {
        QFETCH(QString, x);
        QFETCH(QString, y);
        QFETCH(double, mx);
        QFETCH(double, my);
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
        const double dpi = 100;
        QImage sheet(850, 1100, QImage::Format_RGB32); // letter at 100 dpi
        sheet.fill(Qt::white);
        {
            QPainter p(&sheet);
            PaintImagePage(p, QRectF(0, 0, 850, 1100), 1.0 * dpi, 0.5 * dpi, Page(), QStringLiteral("HN 1 | footer"),
                           300, dpi);
        }
        const auto inkIn = [&](QRect r) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (qGray(sheet.pixel(x, y)) < 128)
                        return true;
            return false;
        };
        QVERIFY(!inkIn(QRect(0, 0, 99, 1100)));    // left margin
        QVERIFY(!inkIn(QRect(751, 0, 99, 1100)));  // right margin
        QVERIFY(!inkIn(QRect(0, 0, 850, 49)));     // top margin
        QVERIFY(!inkIn(QRect(0, 1051, 850, 49)));  // bottom margin
        QVERIFY(inkIn(QRect(300, 60, 200, 200)));  // the page
        QVERIFY(inkIn(QRect(100, 1020, 200, 30))); // the footer line
        // A 600 x 800 page at 300 dpi is 2 x 2.67 inches: printed at its size.
        const QRectF r = FitImageRect(QSize(600, 800), QRectF(100, 50, 650, 950), 300, dpi);
        QCOMPARE(r.size(), QSizeF(200, 800.0 / 3));
        // A page larger than the area is fitted.
        const QRectF big = FitImageRect(QSize(2480, 3508), QRectF(0, 0, 650, 950), 300, dpi);
        QVERIFY(big.width() <= 650.01 && big.height() <= 950.01);
    }

    void footerNamesPatientVisitAndPrinter()
    {
        Session.UserName = QStringLiteral("doctor");
        const QString text = ImageFooterText(QDateTime(QDate(2026, 12, 22), QTime(14, 5)));
        QVERIFY(text.contains(QStringLiteral("HN ") + Session.CurrentHN));
        QVERIFY(text.contains(QString::fromUtf8(kThaiName)));
        QVERIFY(text.contains(QStringLiteral("VN-") + Session.VisitNumber));
        QVERIFY(text.contains(ThaiShortDate(Session.VisitDate)));
        QVERIFY(text.contains(QStringLiteral("DOCTOR 22/12/2569 14:05")));
        Session.VisitKind = 2;
        QVERIFY(ImageFooterText(QDateTime::currentDateTime()).contains(QStringLiteral("AN-")));
    }

private:
    std::unique_ptr<ServerFixture> fx;
    std::unique_ptr<frmMain> form;
    std::unique_ptr<ScriptedBoxes> boxes;
};

QTEST_MAIN(TestPrint)
#include "tst_print.moc"
