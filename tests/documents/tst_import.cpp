// Importing images and objects: the importers' window driven like a person,
// the deferred events and the quick re-search, against a real server.

#include "MaintenanceHarness.h"

#include "components/ImageImporter.h"
#include "components/ObjectImporter.h"
#include "components/frmImport.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <tiffio.h>

using namespace dv;
using namespace dv::test;

namespace {

// Counts the audit rows for document reads. Tests take the number before and after an action,
// because a re-read that finds the same documents looks no different on screen.
int ReadsOf(const ServerFixture& fx)
{
    int n = 0;
    for (const QString& row : fx.AuditRows())
        n += row.startsWith(QLatin1String("read-documents|")) ? 1 : 0;
    return n;
}

// The file name matters beyond the path: the window proposes it, without its extension, as the
// document's comment, so "zulu chart.png" is later expected in the list as "zulu chart". The
// colour lets a test tell two stored images apart.
QString WritePng(const QTemporaryDir& dir, const QString& name, QColor colour = Qt::darkBlue)
{
    QImage image(120, 160, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    image.save(path, "PNG");
    return path;
}

// The QFile closes when it goes out of scope, which flushes the bytes before the caller uses the
// returned path. Empty bytes still give a file, since opening it for writing creates it; the
// "empty file" case relies on this.
QString WriteBytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// Types a path into the window's path box and presses Add.
bool AddPath(frmImport* w, const QString& path)
{
    // The count is taken before the click so that success means exactly one more entry. A refused
    // file leaves the count as it was and gives false.
    const int before = static_cast<int>(w->Entries().size());
    w->txtAddPath->setText(path);
    QTest::mouseClick(w->cmdAddPath, Qt::LeftButton);
    return w->Entries().size() == before + 1;
}

// Finds the visit by its number because a visit created by an import has an id that only the
// server knows; the test chose nothing but the number.
QVector<FixtureDocument> DocsOf(const ServerFixture& fx, const QString& number)
{
    return fx.Documents(fx.Visit(number).id);
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data supplies the rows
// for the test of the same name, and init and cleanup run around each row, not just around each
// test.
class TestImport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // The client keeps its state in globals such as Session, Imports and LastSearch. Resetting on
    // both sides matters because a failed check returns from the test early, and cleanup still
    // runs then.
    void init() { ResetClientState(); }
    void cleanup() { ResetClientState(); }

    void importsImageFilesIntoTheCurrentVisit();
    void importsAnObject();
    void badFilesAreRefused_data();
    void badFilesAreRefused();
    void refusedOrDeadServerFilesNothing_data();
    void refusedOrDeadServerFilesNothing();
    void stopMidUploadFilesNothing();
    void scansAPageFromTheTestDevice_data();
    void scansAPageFromTheTestDevice();
    void scannerFailingMidScanAddsNothing();
    void closingWithUnfiledDocumentsAsks();
    void quickResearchWidensThePeriodToTheNewVisit();
    void objectQuickResearchSearchesTheCurrentPatient();
    void quickResearchWithoutMatchLeavesTheListEmpty();
    void onlyTheLaterOfTwoEventsIsDone_data();
    void onlyTheLaterOfTwoEventsIsDone();
    void visitOfAnotherPatientIsNotOffered();
    void newDocumentWithoutTheRightBeeps();

private:
    // Shared by the tests and deleted with the test object, so file names are kept distinct
    // between tests; writing the same name again replaces the earlier file.
    QTemporaryDir files_;
    // Must live as long as the tests that scan, since the environment variable set in initTestCase
    // points into it.
    QTemporaryDir saneConfig_;
};

void TestImport::initTestCase()
{
    QVERIFY(files_.isValid());
    QVERIFY(saneConfig_.isValid());
    // SANE's dll.conf lists the backends to load. Naming just "test" leaves real scanners out, so
    // the result does not depend on the machine.
    WriteBytes(saneConfig_, QStringLiteral("dll.conf"), "test\n");
    // One device is enough and gives the fixed name "test:0", which the scanning test looks for.
    WriteBytes(saneConfig_, QStringLiteral("test.conf"), "number_of_devices 1\n");
    // Has to be set before SANE is first initialised, which is why it is done here and not in the
    // scanning tests.
    qputenv("SANE_CONFIG_DIR", QFile::encodeName(saneConfig_.path()));
}

void TestImport::importsImageFilesIntoTheCurrentVisit()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(1, QStringLiteral("Middle page"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    const QString first = WritePng(files_, QStringLiteral("zulu chart.png"));
    const QString second = WritePng(files_, QStringLiteral("alpha.png"), Qt::red);

    QStringList listedWhileOpen;
    QString status;
    // The menu command below blocks while its window is open, so the steps are registered first
    // and run from inside that modal loop. A failing check in here leaves the lambda and not the
    // test; values wanted afterwards are therefore copied into variables outside it.
    WhenModal<frmImport> modal([&](frmImport* w) {
        QVERIFY(w->optCurrentVisit->isChecked());
        QVERIFY(w->optCurrentVisit->text().contains(QString::fromLatin1(kMaintVN)));
        QVERIFY(AddPath(w, first));
        QVERIFY(AddPath(w, second));
        QCOMPARE(w->lstFiles->count(), 2);
        QVERIFY(!w->lblPreview->pixmap().isNull());
        // Keys of the second document.
        w->lstFiles->setCurrentRow(1);
        // keyClicks inserts into the text already there, so the proposed "alpha" is cleared first.
        // The typed spaces on both sides must be gone in the stored comment.
        w->txtComment->setText(QString());
        QTest::keyClicks(w->txtComment, QStringLiteral("  Admission note  "));
        // The boxes count from 0 and the stored codes from 1: index 6 is checked below as type 7,
        // and index 0 of the source box as source 1.
        w->cboType->setCurrentIndex(6);
        w->cboSource->setCurrentIndex(0);
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        // Read directly after the click, so the upload has to finish within the button's handler.
        // The text is copied because the window is gone when it is compared.
        status = w->lblStatus->text();
        // The viewer re-reads the visit while the window is still open.
        QTRY_COMPARE(viewer.Listed(1).size(), 3);
        listedWhileOpen = viewer.Listed(1);
        QCOMPARE(w->lstFiles->count(), 0);
        QTest::mouseClick(w->cmdClose, Qt::LeftButton);
    });
    viewer.form->mnuPatNewDoc_Click();
    QVERIFY(modal.ran);
    QVERIFY2(viewer.messages.shown.isEmpty(), qPrintable(viewer.messages.shown.value(0).text));
    QCOMPARE(status, QStringLiteral("2 document(s) filed."));
    // The order is alphabetical and not that of filing: "Middle page" was there before, and "zulu
    // chart" was added ahead of "Admission note".
    QCOMPARE(listedWhileOpen, (QStringList{"Admission note", "Middle page", "zulu chart"}));
    QVERIFY(!Imports.cNewImg);
    const QVector<FixtureDocument> stored = viewer.fx.Documents(viewer.visit.id);
    QCOMPARE(stored.size(), 3);
    // Documents are recognised by their comment, so the check does not depend on the order in
    // which the server returns them.
    for (const FixtureDocument& d : stored) {
        QCOMPARE(d.docClass, 1);
        if (d.comment == QLatin1String("Admission note")) {
            QCOMPARE(d.type, 7);
            QCOMPARE(d.source, 1);
            QCOMPARE(d.level, 1);
            QImage back;
            QVERIFY(back.loadFromData(d.content));
            // The red pixel shows that the keys typed for the second entry went with the second
            // file. Had the two been swapped, the dark blue of the first image would come back.
            QCOMPARE(back.pixel(5, 5), QColor(Qt::red).rgb());
        }
    }
}

void TestImport::importsAnObject()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    const QByteArray content = "Referral letter\nto the cardiology clinic\n";
    const QString path = WriteBytes(files_, QStringLiteral("referral.odt"), content);
    WhenModal<frmImport> modal([&](frmImport* w) {
        // Scanning belongs to the image window; the object window must not show the button.
        QVERIFY(!w->cmdScan->isVisible());
        QVERIFY(AddPath(w, path));
        QCOMPARE(w->Entries().front().comment, QStringLiteral("referral"));
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        QTRY_COMPARE(viewer.Listed(2), QStringList{"referral"});
        // The list is empty after the upload, so Escape closes the window without the question
        // about unfiled documents.
        QTest::keyClick(w, Qt::Key_Escape);
    });
    viewer.form->mnuPatNewObject_Click();
    QVERIFY(modal.ran);
    QVERIFY(!Imports.cNewObj);
    const QVector<FixtureDocument> stored = viewer.fx.Documents(viewer.visit.id);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.front().docClass, 2);
    // The test picks no source, so 8 is what the object window files for this document by itself.
    QCOMPARE(stored.front().source, 8);
    // An object is compared byte for byte, line ends included; it must come back exactly as it was
    // read from disk.
    QCOMPARE(stored.front().content, content);
}

void TestImport::badFilesAreRefused_data()
{
    // Class 1 opens the window for images and class 2 for objects. The last column is a fragment
    // of the expected message, so the rest of the wording and the path in it may vary.
    QTest::addColumn<int>("docClass");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("messagePart");
    QTest::newRow("text offered as an image") << 1 << "text"
                                              << "is not an image";
    QTest::newRow("damaged image") << 1 << "damaged"
                                   << "cannot be read";
    QTest::newRow("missing file") << 2 << "missing"
                                  << "does not exist";
    QTest::newRow("folder") << 2 << "folder"
                            << "does not exist";
    QTest::newRow("empty file") << 2 << "empty"
                                << "is empty";
    QTest::newRow("huge object") << 2 << "huge"
                                 << "too large";
    QTest::newRow("huge image") << 1 << "huge"
                                << "too large";
}

// No server is started here: AddFile has to refuse from the file alone, with one message and
// nothing left in the list.
void TestImport::badFilesAreRefused()
{
    QFETCH(int, docClass);
    QFETCH(QString, kind);
    QFETCH(QString, messagePart);
    QTemporaryDir dir;
    QString path;
    if (kind == QLatin1String("text")) {
        path = WriteBytes(dir, QStringLiteral("scan.png"), "not a picture at all");
    } else if (kind == QLatin1String("damaged")) {
        QFile png(WritePng(dir, QStringLiteral("whole.png")));
        png.open(QIODevice::ReadOnly);
        const QByteArray whole = png.readAll();
        // A PNG ends with a 12-byte IEND chunk, so cutting 30 bytes also takes the end of the
        // image data. The signature and header remain, and the file passes as an image until it is
        // decoded. That keeps this case apart from the text file, which is not an image at all.
        path = WriteBytes(dir, QStringLiteral("cut.png"), whole.left(whole.size() - 30));
    } else if (kind == QLatin1String("missing")) {
        path = dir.filePath(QStringLiteral("nothing-here.pdf"));
    } else if (kind == QLatin1String("folder")) {
        path = dir.path();
    } else if (kind == QLatin1String("empty")) {
        path = WriteBytes(dir, QStringLiteral("empty.doc"), {});
    } else {
        // Both "huge" rows use this file. It starts like a little-endian TIFF and is then
        // stretched to one byte over the limit, so its size is the reason for the refusal.
        path = WriteBytes(dir, QStringLiteral("huge.tif"), "II*");
        QFile f(path);
        QVERIFY(f.resize(frmImport::kMaxFileBytes + 1)); // sparse: no disk used
    }
    MessageLog messages;
    ImportTarget target;
    target.hn = QString::fromLatin1(kMaintHN);
    frmImport window(docClass, nullptr, target);
    QVERIFY(!window.AddFile(path));
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown.front().title, QStringLiteral("Error"));
    QVERIFY2(messages.shown.front().text.contains(messagePart), qPrintable(messages.shown.front().text));
    QVERIFY(window.Entries().isEmpty());
    QCOMPARE(window.lstFiles->count(), 0);
    // With no entry there is nothing to file, so the upload button must still be disabled after
    // the refusal.
    QVERIFY(!window.cmdUpload->isEnabled());
}

void TestImport::refusedOrDeadServerFilesNothing_data()
{
    QTest::addColumn<bool>("stopServer");
    QTest::newRow("level above the user's clearance") << false;
    QTest::newRow("server gone") << true;
}

// Both rows expect the same outcome: the upload ends at the first document that fails, gives one
// error naming it, and keeps both entries so that the user can correct them and try again.
void TestImport::refusedOrDeadServerFilesNothing()
{
    QFETCH(bool, stopServer);
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(1, QStringLiteral("Existing page"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    const QString a = WritePng(files_, QStringLiteral("first.png"));
    const QString b = WritePng(files_, QStringLiteral("second.png"));
    int left = -1;
    WhenModal<frmImport> modal([&](frmImport* w) {
        QVERIFY(AddPath(w, a));
        QVERIFY(AddPath(w, b));
        if (stopServer) {
            // Stopped after the files were added, so the window opens normally and the failure
            // falls in the upload itself.
            viewer.fx.Server().Stop();
        } else {
            // Just the first entry gets the refused level. The second would be acceptable, yet it
            // must not be filed either, because the upload does not go on past a failure.
            w->lstFiles->setCurrentRow(0);
            w->cboLevel->setCurrentIndex(2); // very restricted; the clerk may file usual control only
        }
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        left = static_cast<int>(w->Entries().size());
        QVERIFY(w->cmdUpload->isEnabled());
        QTest::mouseClick(w->cmdClose, Qt::LeftButton);
    });
    viewer.form->mnuPatNewDoc_Click();
    QVERIFY(modal.ran);
    QCOMPARE(left, 2);
    // Counted by title because closing with two entries left also brings up a question, which is
    // not an error.
    QCOMPARE(viewer.messages.Count(QStringLiteral("Error")), 1);
    QVERIFY2(viewer.messages.shown.front().text.startsWith(QStringLiteral("The document \"first\" was not filed.")),
             qPrintable(viewer.messages.shown.front().text));
    // The server has to be running again before the stored documents can be checked.
    if (stopServer)
        QVERIFY(viewer.fx.Restart());
    QCOMPARE(viewer.StoredComments(1), QStringList{"Existing page"});
    // The list is read again by the importer's queued event.
    QTRY_VERIFY(!viewer.form->tmr_Async->isActive());
    QCOMPARE(Imports.PendingAction, int32_t(kPendingNone));
    // Compared only where the server stayed up, since the re-read needs it to answer.
    if (!stopServer)
        QCOMPARE(viewer.Listed(1), QStringList{"Existing page"});
}

void TestImport::stopMidUploadFilesNothing()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    // 24 MiB takes long enough to send for the progress bar to pass through values between its
    // ends; a small file might jump straight to the end and leave no moment to press Stop.
    QByteArray big(24 * 1024 * 1024, 'x');
    const QString path = WriteBytes(files_, QStringLiteral("recording.wav"), big);
    big.clear();
    bool stopped = false;
    int left = -1;
    WhenModal<frmImport> modal([&](frmImport* w) {
        QVERIFY(AddPath(w, path));
        // The slot runs inside the upload, while the click on cmdUpload has not yet returned, so
        // Stop is pressed with part of the file sent. Using w as context ends the connection with
        // the window.
        QObject::connect(w->prgUpload, &QProgressBar::valueChanged, w, [w, &stopped](int value) {
            // The flag keeps later progress changes from pressing Stop again, and it shows
            // afterwards that a value in between was really seen.
            if (value > 0 && value < 1000 && !stopped) {
                stopped = true;
                QTest::mouseClick(w->cmdStop, Qt::LeftButton);
            }
        });
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        left = static_cast<int>(w->Entries().size());
        QTest::mouseClick(w->cmdClose, Qt::LeftButton);
    });
    viewer.form->mnuPatNewObject_Click();
    QVERIFY(modal.ran);
    QVERIFY(stopped);
    QCOMPARE(left, 1);
    // Only the question whether to close with a document still unfiled.
    QCOMPARE(viewer.messages.shown.size(), 1);
    QCOMPARE(viewer.messages.shown.front().title, QStringLiteral("New Object"));
    QVERIFY(viewer.messages.shown.front().text.startsWith(QStringLiteral("1 document(s) have not been filed")));
    // An upload that was stopped must leave no partial document behind on the server.
    QCOMPARE(viewer.StoredComments(2), QStringList{});
}

// A scanned page is stored as the site keeps scans: a 1-bit page as CCITT
// G4 in strips, others compressed, each at the resolution it was scanned at.
void TestImport::scansAPageFromTheTestDevice_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("compression");
    QTest::newRow("grey") << 8 << int(COMPRESSION_ADOBE_DEFLATE);
    QTest::newRow("line art") << 1 << int(COMPRESSION_CCITTFAX4);
}

void TestImport::scansAPageFromTheTestDevice()
{
    QFETCH(int, depth);
    QFETCH(int, compression);
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    WhenModal<frmImport> modal([&](frmImport* w) {
        QTest::mouseClick(w->cmdFindScanners, Qt::LeftButton);
        // findData gives -1 when the device is missing, so this also checks that the search for
        // scanners found the test device.
        const int device = w->cboScanner->findData(QStringLiteral("test:0"));
        QVERIFY(device >= 0);
        w->cboScanner->setCurrentIndex(device);
        // Both rows scan in "Gray"; the depth option alone decides between a grey page and a 1-bit
        // one.
        w->cboScanMode->setCurrentIndex(w->cboScanMode->findData(QStringLiteral("Gray")));
        w->spnResolution->setValue(75);
        w->ExtraScanOptions = {{QStringLiteral("depth"), depth}};
        QTest::mouseClick(w->cmdScan, Qt::LeftButton);
        QCOMPARE(w->lstFiles->count(), 1);
        QCOMPARE(w->Entries().front().comment, QStringLiteral("Scanned page 1"));
        QCOMPARE(w->Entries().front().source, 1);
        // Copied now because the upload removes the entry. The path is then used to check that the
        // temporary scan file was deleted once the page was filed.
        const QString scanFile = w->Entries().front().path;
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        QTRY_COMPARE(viewer.Listed(1), QStringList{"Scanned page 1"});
        QVERIFY(!QFile::exists(scanFile));
        QTest::mouseClick(w->cmdClose, Qt::LeftButton);
    });
    viewer.form->mnuPatNewDoc_Click();
    QVERIFY(modal.ran);
    QVERIFY2(viewer.messages.shown.isEmpty(), qPrintable(viewer.messages.shown.value(0).text));
    const QVector<FixtureDocument> stored = viewer.fx.Documents(viewer.visit.id);
    QCOMPARE(stored.size(), 1);
    QImage page;
    QVERIFY(page.loadFromData(stored.front().content));
    // 80 / 25.4 * 75 is about 236.2 pixels; the tolerance allows for rounding by the device.
    QVERIFY(qAbs(page.width() - 236) <= 2); // 80 mm at 75 dpi
    QCOMPARE(page.depth() == 1, depth == 1);
    // The image holds dots per metre and an inch is 0.0254 m. 75 dpi is stored as about 2953, and
    // 2953 * 0.0254 rounds back to 75.
    QCOMPARE(qRound(page.dotsPerMeterX() * 0.0254), 75);
    // QImage does not tell how a page was compressed, so the stored bytes go to a file that
    // libtiff can open and report on.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("stored.tif")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(stored.front().content) == stored.front().content.size());
    // Closing writes out what QFile still buffers; without it libtiff could find an incomplete
    // file.
    file.close();
    TIFF* tif = TIFFOpen(QFile::encodeName(file.fileName()).constData(), "r");
    QVERIFY(tif);
    // TIFFGetField writes through an untyped variable argument, so the variable must have the
    // 16-bit type libtiff uses for this tag.
    uint16_t storedCompression = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &storedCompression);
    const uint32_t strips = TIFFNumberOfStrips(tif);
    // Closed before the comparisons, because a failing one returns at once and would leave the
    // file open.
    TIFFClose(tif);
    QCOMPARE(int(storedCompression), compression);
    QVERIFY(strips > 1);
}

void TestImport::scannerFailingMidScanAddsNothing()
{
    MessageLog messages;
    ImportTarget target;
    target.hn = QString::fromLatin1(kMaintHN);
    frmImport window(1, nullptr, target);
    window.show();
    QTest::mouseClick(window.cmdFindScanners, Qt::LeftButton);
    QVERIFY(window.cboScanner->count() >= 1);
    // This option of SANE's test backend makes reading return the given status, so the scan starts
    // normally and breaks while data is being fetched.
    window.ExtraScanOptions = {{QStringLiteral("read-return-value"), QStringLiteral("SANE_STATUS_IO_ERROR")}};
    QTest::mouseClick(window.cmdScan, Qt::LeftButton);
    QCOMPARE(messages.shown.size(), 1);
    QVERIFY2(messages.shown.front().text.contains(QStringLiteral("stopped in the middle")),
             qPrintable(messages.shown.front().text));
    QVERIFY(window.Entries().isEmpty());
    // A failed scan must give the button back; the second scan below depends on it.
    QVERIFY(window.cmdScan->isEnabled());
    // The next page scans normally.
    window.ExtraScanOptions.clear();
    QTest::mouseClick(window.cmdScan, Qt::LeftButton);
    QCOMPARE(window.Entries().size(), 1);
}

void TestImport::closingWithUnfiledDocumentsAsks()
{
    // The first question is answered with Cancel, and the answer is changed to OK further down, so
    // one window goes through both outcomes.
    MessageLog messages(vbCancel);
    ImportTarget target;
    target.hn = QString::fromLatin1(kMaintHN);
    QString scanFile;
    {
        frmImport window(1, nullptr, target);
        window.show();
        QTest::mouseClick(window.cmdFindScanners, Qt::LeftButton);
        QTest::mouseClick(window.cmdScan, Qt::LeftButton);
        QCOMPARE(window.Entries().size(), 1);
        scanFile = window.Entries().front().path;
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(window.isVisible());
        QCOMPARE(messages.shown.size(), 1);
        // Cancel is the default button, so pressing Enter without reading does not throw the pages
        // away.
        QCOMPARE(messages.shown.front().style, vbOKCancel + vbQuestion + vbDefaultButton2);
        messages.respond = [](const ShownMessage&) { return int(vbOK); };
        QTest::mouseClick(window.cmdClose, Qt::LeftButton);
        QVERIFY(!window.isVisible());
        // Closing merely hides the window. The scan file lasts as long as the window object, which
        // ends with this block.
        QVERIFY(QFile::exists(scanFile));
    }
    // The scanned page goes with the window.
    QVERIFY(!QFile::exists(scanFile));
}

void TestImport::quickResearchWidensThePeriodToTheNewVisit()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search(QString::fromLatin1(kMaintHN), 1);
    QVERIFY(viewer.OpenVisit());
    const QDateTime when(QDate::currentDate().addYears(-3), QTime(10, 15));
    const QString number = QStringLiteral("VN6490077");
    const QString a = WritePng(files_, QStringLiteral("old visit page.png"));
    const QString b = WritePng(files_, QStringLiteral("second old page.png"));
    QString currentAfter;
    WhenModal<frmImport> modal([&](frmImport* w) {
        w->optNewVisit->setChecked(true);
        w->dtpVisitDate->setDateTime(when);
        w->cboVisitKind->setCurrentIndex(0);
        w->txtVisitNumber->setText(number);
        QVERIFY(AddPath(w, a));
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        // The search runs from a deferred event, so the new visit is not current when the click
        // returns. The QTRY macros keep the event loop going until it is, while the window stays
        // open.
        QTRY_COMPARE(Session.VisitNumber, number);
        QTRY_COMPARE(viewer.Listed(1), QStringList{"old visit page"});
        // The window now files to that visit as the current one.
        QVERIFY(w->optCurrentVisit->isChecked());
        // The second file follows this key. If the target kept its old visit, that page would be
        // filed there and the count of two at the end would fail.
        QCOMPARE(w->Target().visitKey1, Session.VisitKey1);
        QVERIFY(AddPath(w, b));
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton);
        QTRY_COMPARE(viewer.Listed(1).size(), 2);
        currentAfter = Session.VisitNumber;
        QTest::mouseClick(w->cmdClose, Qt::LeftButton);
    });
    viewer.form->mnuPatNewDoc_Click();
    QVERIFY(modal.ran);
    QVERIFY2(viewer.messages.shown.isEmpty(), qPrintable(viewer.messages.shown.value(0).text));
    // The period must reach back to one year before the date of the new visit, not just to the
    // visit itself.
    QCOMPARE(LastSearch.FirstDate, YearBefore(when.date()));
    QCOMPARE(Imports.ImportKind, 1);
    QCOMPARE(Imports.ImportNum, number);
    QCOMPARE(currentAfter, number);
    QCOMPARE(DocsOf(viewer.fx, number).size(), 2);
    QCOMPARE(viewer.fx.Visit(number).date, when);
    QCOMPARE(ViewerOnServer::VisitPosition(QString::fromLatin1(kMaintVN)) > 0, true);
}

void TestImport::objectQuickResearchSearchesTheCurrentPatient()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search(QString::fromLatin1(kMaintHN), 1);
    const QDateTime when(QDate::currentDate().addYears(-4), QTime(8, 0));
    const FixtureVisit old =
        viewer.fx.AddVisit(QString::fromLatin1(kMaintHN), 2, QStringLiteral("AN6300011"), when, true, viewer.fx.Host());
    viewer.fx.AddDocument(old.id, 2, QStringLiteral("Old summary"), ServerFixture::TextObject(), QStringLiteral("txt"));
    // A wrong number is planted in the last search. The object importer is given no patient, so
    // this shows that it takes the current one and corrects LastSearch as well.
    LastSearch.HN = QStringLiteral("someone else");
    ObjectImporter_QuickResearch(when, 2, QStringLiteral("AN6300011"));
    QCOMPARE(Imports.ImportHN, QString::fromLatin1(kMaintHN));
    QTRY_COMPARE(Session.VisitNumber, QStringLiteral("AN6300011"));
    QCOMPARE(LastSearch.HN, QString::fromLatin1(kMaintHN));
    QCOMPARE(viewer.Listed(2), QStringList{"Old summary"});
    QCOMPARE(Imports.PendingAction, int32_t(kPendingNone));
}

void TestImport::quickResearchWithoutMatchLeavesTheListEmpty()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(1, QStringLiteral("Page"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    // Adds a second visit after the first search, so a count of two proves that the list was
    // searched again and is not the old one.
    viewer.fx.AddVisit(QString::fromLatin1(kMaintHN), 1, QStringLiteral("VN6790002"),
                       QDateTime(QDate::currentDate().addDays(-1), QTime(11, 0)), true, viewer.fx.Host());
    ImageImporter_QuickResearch(QString::fromLatin1(kMaintHN), QDateTime(QDate::currentDate(), QTime(7, 7)), 1,
                                QStringLiteral("VN-NOWHERE"));
    // The cast gives both sides the same type, which QCOMPARE requires.
    QTRY_COMPARE(Session.VisitCount, int16_t(2));
    QCOMPARE(viewer.form->List2->ItemCount(1), 2);
    // The page of the visit opened earlier must not stay on show when the searched number matches
    // none of the visits; the lists of both classes are emptied.
    QCOMPARE(viewer.form->ListBar->ItemCount(1), 0);
    QCOMPARE(viewer.form->ListBar->ItemCount(2), 0);
}

void TestImport::onlyTheLaterOfTwoEventsIsDone_data()
{
    QTest::addColumn<bool>("resetLast");
    QTest::newRow("re-read then reset") << true;
    QTest::newRow("reset then re-read") << false;
}

void TestImport::onlyTheLaterOfTwoEventsIsDone()
{
    QFETCH(bool, resetLast);
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(1, QStringLiteral("Page"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    // Taken after the visit was opened, since opening it reads the documents too.
    const int reads = ReadsOf(viewer.fx);
    // Both calls leave their request in the same pending action, so the second replaces the first.
    // They do no work themselves but start the timer, and the request is carried out when the
    // event loop runs.
    if (resetLast) {
        Importer_ReReadNode();
        Importer_ResetDocList();
    } else {
        Importer_ResetDocList();
        Importer_ReReadNode();
    }
    QVERIFY(viewer.form->tmr_Async->isActive());
    QTRY_VERIFY(!viewer.form->tmr_Async->isActive());
    // Nothing more is queued: the timer stays off once pending events ran.
    QCoreApplication::processEvents();
    QVERIFY(!viewer.form->tmr_Async->isActive());
    QCOMPARE(Imports.PendingAction, int32_t(kPendingNone));
    // With the reset last no read may reach the server; with the re-read last there is exactly
    // one, not one for each call.
    QCOMPARE(ReadsOf(viewer.fx), resetLast ? reads : reads + 1);
    QCOMPARE(viewer.Listed(1), resetLast ? QStringList{} : QStringList{"Page"});
}

void TestImport::visitOfAnotherPatientIsNotOffered()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    // After a search of another patient the visit read before is not theirs.
    viewer.fx.AddPatient(QStringLiteral("4790009"), QStringLiteral("Other Patient"));
    viewer.Search(QStringLiteral("4790009"));
    // Starts as true so that the check below fails if the window never opened.
    bool offered = true;
    QString hn;
    WhenModal<frmImport> modal([&](frmImport* w) {
        // Both the button and the target are looked at: a disabled choice would not help if the
        // target still carried the other patient's visit.
        offered = w->optCurrentVisit->isEnabled() || w->Target().hasVisit;
        hn = w->Target().hn;
        QVERIFY(w->optNewVisit->isChecked());
        QVERIFY(AddPath(w, WritePng(files_, QStringLiteral("stray.png"))));
        QTest::mouseClick(w->cmdUpload, Qt::LeftButton); // no number yet
        QTest::mouseClick(w->cmdClose, Qt::LeftButton);
    });
    viewer.form->mnuPatNewDoc_Click();
    QVERIFY(modal.ran);
    QVERIFY(!offered);
    QCOMPARE(hn, QStringLiteral("4790009"));
    QCOMPARE(viewer.messages.shown.size(), 2); // then the question on closing
    QCOMPARE(viewer.messages.shown.front().text, QStringLiteral("Enter the VN or AN of the new visit."));
    // The visit of the first patient must not have received the stray page.
    QCOMPARE(viewer.fx.Documents(viewer.visit.id).size(), 0);
}

void TestImport::newDocumentWithoutTheRightBeeps()
{
    ViewerOnServer viewer(kViewerUser, kViewerPassword);
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.Search();
    // The counter runs on through the program, so the test compares with its value at the start.
    const int beeps = BeepCount();
    // The commands run their dialog before they return: none by then, none at all.
    WhenModal<frmImport> modal([](frmImport* w) { w->reject(); });
    viewer.form->mnuPatNewDoc_Click();
    viewer.form->mnuPatNewObject_Click();
    QVERIFY(!modal.ran);
    // One beep for each of the two commands, in place of their windows.
    QCOMPARE(BeepCount(), beeps + 2);
}

// Provides a main with a QApplication, which the windows need. The moc output is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestImport)
#include "tst_import.moc"
