// Opening documents from a real docserver over loopback: images into the
// view (temporary file gone at once, status panels, paging, the carried
// zoom factor, the image colour, failures), the fetcher's safety rules, and
// objects in a desktop application (one at a time, no application, the end
// of use, a launcher that hands the file on and returns).

#include "../search/SearchTestUtil.h"

#include "app/StartUp.h"
#include "components/Clock.h"
#include "components/DocumentFetcher.h"
#include "components/ObjectContainer.h"
#include "documents/DocumentList.h"
#include "documents/DocumentView.h"
#include "documents/OpenDocument.h"
#include "documents/Prefetch.h"
#include "search/VisitList.h"
#include "server/ServerError.h"
#include "viewer/ImageX.h"
#include "viewer/frmMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace dv;
using namespace dv::test;

namespace {

// Forwards every call to the real server.
class ForwardingServer : public DocumentServer {
public:
    // Takes a share of the wrapped server, so a test can put the wrapper into Session.Server in
    // its place: the old server lives on through real_.
    explicit ForwardingServer(std::shared_ptr<DocumentServer> real) : real_(std::move(real)) {}
    void SetUserName(const QString& u) override { real_->SetUserName(u); }
    void SetPassword(const QString& p) override { real_->SetPassword(p); }
    bool IsLoggedOn() override { return real_->IsLoggedOn(); }
    bool CanSearch() override { return real_->CanSearch(); }
    bool CanAddDocuments() override { return real_->CanAddDocuments(); }
    std::unique_ptr<DocumentSession> GetSession() override { return real_->GetSession(); }
    std::unique_ptr<UserAccounts> GetUserAccounts() override { return real_->GetUserAccounts(); }
    void RequestOffline(int32_t id) override { real_->RequestOffline(id); }
    void CancelOfflineRequest(int32_t id) override { real_->CancelOfflineRequest(id); }
    // This is the call the classes below replace. The progress callback is passed straight
    // through, so its answer reaches the real server.
    void DownloadDocument(const VisitAddress& v, const QString& f, const QString& n, int32_t c, const QString& t,
                          const Progress& p) override
    {
        real_->DownloadDocument(v, f, n, c, t, p);
    }
    UploadResult UploadDocument(const NewDocument& d, const Progress& p) override
    {
        return real_->UploadDocument(d, p);
    }
    QVector<PatientMatch> FindPatients(const QString& n, int32_t m) override { return real_->FindPatients(n, m); }
    void RecordImageUse(const QString& a, const VisitAddress& v, const QString& n, const QString& d) override
    {
        real_->RecordImageUse(a, v, n, d);
    }

protected:
    // Protected, so that a derived server can call the wrapped one directly before, after or
    // instead of its own step.
    std::shared_ptr<DocumentServer> real_;
};

// After a download it fails as a stream that broke would, with the partial
// data already written.
class BreakingServer : public ForwardingServer {
public:
    using ForwardingServer::ForwardingServer;
    void DownloadDocument(const VisitAddress& v, const QString& f, const QString& n, int32_t c, const QString& t,
                          const Progress& p) override
    {
        real_->DownloadDocument(v, f, n, c, t, p);
        // Thrown only once the real download has returned, so the caller has to deal with an
        // exception while data is already on disk. brokenStreamLeavesNoFile expects this text at
        // the start of its message box.
        throw ServerError(kErrServerUnavailable, QStringLiteral("The connection was lost."));
    }
};

// Serves the document stored as `stored` under the name `given`, as a
// server that names its files as it likes would.
class NamingServer : public ForwardingServer {
public:
    NamingServer(std::shared_ptr<DocumentServer> real, QString given, QString stored)
        : ForwardingServer(std::move(real)), given_(std::move(given)), stored_(std::move(stored))
    {
    }
    void DownloadDocument(const VisitAddress& v, const QString& f, const QString& n, int32_t c, const QString& t,
                          const Progress& p) override
    {
        // Only the made-up name is translated to the stored one. Other names pass unchanged, so
        // the rest of the visit's documents can still be fetched through this server.
        real_->DownloadDocument(v, f == given_ ? stored_ : f, n, c, t, p);
    }

private:
    QString given_;
    QString stored_;
};

// Refuses every download in words of its own, as a server that says why.
class RefusingServer : public ForwardingServer {
public:
    RefusingServer(std::shared_ptr<DocumentServer> real, QString why)
        : ForwardingServer(std::move(real)), why_(std::move(why))
    {
    }
    void DownloadDocument(const VisitAddress&, const QString&, const QString&, int32_t, const QString&,
                          const Progress&) override
    {
        // Throws before the real server is asked, so no data is written. The text is the test's
        // own, which lets serverTextsShowAsText send markup as the reason for a refusal.
        throw ServerError(kErrAccessDenied, why_);
    }

private:
    QString why_;
};

// A transfer that takes long: the client's clock moves on before each
// report of progress. Keeps how the progress window showed the name.
class SlowServer : public ForwardingServer {
public:
    using ForwardingServer::ForwardingServer;
    void DownloadDocument(const VisitAddress& v, const QString& f, const QString& n, int32_t c, const QString& t,
                          const Progress& p) override
    {
        // The lambda holds p and n by reference, which relies on the real server being done with
        // the callback when its DownloadDocument returns.
        real_->DownloadDocument(v, f, n, c, t, [&](qint64 done, qint64 total) {
            // The step is the sum of both fetch constants, so either span has gone by between two
            // reports and the test need not wait in real time.
            AdvanceClock(kFetchProgressDelayMs + kFetchPumpMs);
            // The client's callback runs before the search for labels, because it may be this very
            // call that puts the window up. Its answer is returned unchanged, so a wish to stop
            // still gets through.
            const bool go = p(done, total);
            // The test has no pointer to the progress window, so it is looked for among the
            // top-level widgets. A label counts only if its text contains the document's name.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QProgressDialog*>(w))
                    for (const QLabel* label : dialog->findChildren<QLabel*>())
                        if (label->text().contains(n))
                            labelFormats.append(label->textFormat());
            return go;
        });
    }
    // Gets one entry for each matching label at each report. It stays empty if no window with the
    // name was seen, so a test must check for that before it compares the formats.
    QList<Qt::TextFormat> labelFormats;
};

// Makes the parent folders and replaces a file that is already there. A failed QVERIFY in here
// marks the test as failed but returns only from this helper; the calling test runs on.
void WriteFile(const QString& path, const QByteArray& text, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    // Adds the execute bit to the permissions the file already has. Programs written by InstallApp
    // need it, since their desktop entry names them directly.
    if (executable)
        f.setPermissions(f.permissions() | QFile::ExeOwner);
}

} // namespace

// One server and one folder of applications serve the whole run, while the window, the session and
// the message box script are made anew for each test. Tests drive the view as the window does:
// they fill the globals Session and Documents through ChooseVisit, set ListBarCurrentItem and call
// ShowCurrentImage. Positions in the list bar count from 1 and the arrays in Documents from 0, so
// position 2 is ImageNames[1].
class TestOpenDocument : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The search path for applications is set before the first window is made and the first object
    // opened. If the server does not start, the run ends here with the fixture's own error text,
    // as QtTest skips the tests after a failure in this slot.
    void initTestCase()
    {
        // Only the applications this test installs exist for it.
        QVERIFY(apps.isValid());
        qputenv("XDG_DATA_DIRS", apps.path().toUtf8());
        // The system's MIME database stays.
        QFile::link(QStringLiteral("/usr/share/mime"), apps.path() + QStringLiteral("/mime"));
        fx = std::make_unique<ServerFixture>();
        QVERIFY2(fx->Ok(), qPrintable(fx->Error()));
    }
    void cleanupTestCase() { fx.reset(); }

    // Settings, session and search state are emptied first, then the folder, the window and the
    // connection are built up, because the tests take all of these as given.
    void init()
    {
        ClearSettings();
        ClearSession();
        ClearSearchState();
        // Removes what an earlier test or an aborted run left, since many tests count the files in
        // this folder and expect none or one.
        QDir(QDir::tempPath() + QStringLiteral("/dv-open")).removeRecursively();
        // The slash at the end matters: the tests build paths by plain joining, as in
        // Session.TempFolder + Documents.ImageFiles[0].
        Session.TempFolder = QDir::tempPath() + QStringLiteral("/dv-open/");
        QDir().mkpath(Session.TempFolder);
        form = std::make_unique<frmMain>();
        form->resize(1000, 700);
        form->show();
        QVERIFY(ConnectAs(fx->Host(), QString::fromLatin1(kDoctorUser), QString::fromLatin1(kDoctorPassword)));
        // Made last, after the connection, so that boxes->shown holds only what the test itself
        // brings up. Tests compare its whole content.
        boxes = std::make_unique<ScriptedBoxes>();
    }
    // Also has to tidy up after a test that stopped halfway at a failed check, so it may find an
    // object still open or a server wrapper still in the session.
    void cleanup()
    {
        boxes.reset();
        // An open object is closed while the form still exists, since the container is reached
        // only through it. The guards allow for a missing form and a missing container.
        if (form && form->OLE1)
            form->OLE1->Close();
        form.reset();
        ClearSession();
        // These lists are globals and outlive the form. Left filled, they would give the next test
        // the documents of this one.
        Documents = DocumentList{};
        CurrentDoc = CurrentDocument{};
    }

    // The panels are checked against the code tables and not against fixed texts, so the test
    // holds whatever codes the fixture gives its first image.
    void imageShowsAndItsTemporaryFileIsGone()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        QVERIFY(Documents.ImageCount >= 3);
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY(boxes->shown.isEmpty());
        QVERIFY(Session.ImageShown);
        QVERIFY(form->ImageX->HasImage());
        QVERIFY(form->ListBar->isEnabled());
        // Hidden files are counted too, so a file left under a name starting with a dot would also
        // fail the test.
        QCOMPARE(QDir(Session.TempFolder).entryList(QDir::Files | QDir::Hidden).size(), 0);
        // Kind 1 goes with an image; objectOpensOnceAndClosesWhenDone expects 2 for an object.
        QCOMPARE(CurrentDoc.CurrentDocKind, 1);
        QCOMPARE(CurrentDoc.CurrentDocName, Documents.ImageNames[0]);
        QCOMPARE(StatusText(kPanelDocName), Documents.ImageNames[0]);
        // The lookup returns a null pointer for a code outside its table, as codeTables checks, so
        // this line and the next two need a fixture whose codes are in range.
        QCOMPARE(StatusText(kPanelLevel), SecurityLevelText(Documents.ImageLevels[0])->shortText);
        QCOMPARE(StatusText(kPanelType), DocumentTypeText(Documents.ImageTypes[0])->shortText);
        QCOMPARE(StatusText(kPanelSource), DocumentSourceText(Documents.ImageSources[0])->shortText);
        // The form is new for this test and no factor was set on it, so this is the factor a
        // window starts with.
        QCOMPARE(StatusText(kPanelZoom), QStringLiteral("100%"));
    }

    // A click on an item of the Image group shows that image.
    void clickOnImageItemShowsIt()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        ListBarWidget* bar = form->ListBar;
        const int images = bar->FindGroup(QStringLiteral("Image"));
        bar->SetOpenGroup(images);
        QListWidget* list = bar->ItemList(images);
        // The group may be laid out only when events run. Before that the item's rectangle would
        // not be where the click has to land.
        QTRY_VERIFY(list->isVisible());
        const QRect r = list->visualItemRect(list->item(1));
        // The click goes to the viewport because visualItemRect() gives coordinates within it.
        // Item 1 of the list is the second image, hence position 2 and ImageNames[1] below.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
        QTRY_VERIFY(Session.ImageShown);
        QCOMPARE(int(form->ListBarCurrentItem), 2);
        QCOMPARE(CurrentDoc.CurrentDocName, Documents.ImageNames[1]);
    }

    // ShowCurrentImage puts a position outside the list back to the nearest image. With 3 images,
    // 4 becomes 3 again and 0 becomes 1; each time there is one beep and the page stays as it was.
    void pagingPastBothEndsBeeps()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        const int count = Documents.ImageCount;
        form->ListBarCurrentItem = int16_t(count);
        ShowCurrentImage();
        const QString last = CurrentDoc.CurrentDocName;
        // The counter is read first and compared as a difference, so beeps from before this point
        // do not matter.
        const int beeps = BeepCount();
        form->ListBarCurrentItem = int16_t(count + 1); // Page Down on the last
        ShowCurrentImage();
        QCOMPARE(BeepCount(), beeps + 1);
        QCOMPARE(int(form->ListBarCurrentItem), count);
        QCOMPARE(CurrentDoc.CurrentDocName, last);
        QVERIFY(Session.ImageShown);

        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        form->ListBarCurrentItem = 0; // Page Up on the first
        ShowCurrentImage();
        // Still counted from the first reading: two beeps in all, so turning to page 1 in the
        // ordinary way added none.
        QCOMPARE(BeepCount(), beeps + 2);
        QCOMPARE(int(form->ListBarCurrentItem), 1);
    }

    // With no images there is no page to go back to, so position 0 stays 0, where a visit with
    // images would turn it into 1.
    void endOnVisitWithoutImagesBeeps()
    {
        ChooseVisit(QString::fromLatin1(kLatinAN1));
        QCOMPARE(int(Documents.ImageCount), 0);
        const int beeps = BeepCount();
        form->ListBarCurrentItem = 0; // End with no images
        ShowCurrentImage();
        QCOMPARE(BeepCount(), beeps + 1);
        QCOMPARE(int(form->ListBarCurrentItem), 0);
    }

    // The factor expected is the same as the one set in each row, for large and small values
    // alike: showing another image must neither reset it nor bring it into a narrower range.
    void zoomFactorCarriesIntoNextImage_data()
    {
        QTest::addColumn<float>("before");
        QTest::addColumn<float>("after");
        QTest::newRow("2.5 stays") << 2.5f << 2.5f;
        QTest::newRow("10 stays") << 10.0f << 10.0f;
        QTest::newRow("0.24 stays") << 0.24f << 0.24f;
    }
    void zoomFactorCarriesIntoNextImage()
    {
        QFETCH(float, before);
        QFETCH(float, after);
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        // Set before an image has been loaded, so it is the load itself that has to keep the
        // factor.
        form->ImageX->SetZoomFactor(before);
        form->ListBarCurrentItem = 2;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        // Both sides are float, which QCOMPARE compares with a small tolerance and not bit by bit.
        QCOMPARE(form->ImageX->ZoomFactor(), after);
        // A suspension still in force after the load would keep the new picture from being
        // painted.
        QVERIFY(!form->ImageX->RepaintSuspended());
    }

    // An empty useCustom means that nothing is saved, so the first row tests the default. The bits
    // column is the depth expected for a one-bit page: 8 once it has been recoloured, 1 if left
    // alone.
    void oneBitPageTakesCustomColour_data()
    {
        QTest::addColumn<QString>("useCustom");
        QTest::addColumn<int>("bits");
        QTest::newRow("on by default") << QString() << 8;
        QTest::newRow("switched off") << QStringLiteral("0") << 1;
    }
    void oneBitPageTakesCustomColour()
    {
        QFETCH(QString, useCustom);
        QFETCH(int, bits);
        if (!useCustom.isEmpty())
            SaveSetting(kSecWorkstation, QStringLiteral("Use Custom Color"), useCustom);
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        bool sawColour = false;
        for (int i = 1; i <= Documents.ImageCount; ++i) {
            form->ListBarCurrentItem = int16_t(i);
            ShowCurrentImage();
            QVERIFY(Session.ImageShown);
            const QImage shown = form->ImageX->Image();
            // A recoloured page has 8 bits per pixel but can still be told by its two colours,
            // while an untouched one is also known by its depth of 1. Both signs are needed to
            // catch the page with the setting on and off.
            if (shown.colorCount() == 2 || form->ImageX->BitsPerPixel() == 1) {
                QCOMPARE(form->ImageX->BitsPerPixel(), bits);
                // The custom colour is looked for only when recolouring is expected. At 1 bit the
                // page keeps the colour table it was loaded with, and the test makes no claim
                // about it.
                if (bits == 8)
                    QVERIFY(shown.colorTable().contains(qRgb(255, 255, 192)));
            } else {
                // Pages with more colours must never get the custom colour. The flag proves that
                // at least one such page was seen, without which this branch would have tested
                // nothing.
                sawColour = true;
                QVERIFY(!shown.colorTable().contains(qRgb(255, 255, 192)));
            }
        }
        QVERIFY(sawColour);
    }

    // A page is shown first on purpose: only then could the failed fetch leave an old name,
    // picture or panel text behind.
    void failedFetchAfterSuccessLeavesNoName()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        // Only the client's list is changed. The server is asked for a name it does not have and
        // refuses the download.
        Documents.ImageFiles[1] = QStringLiteral("no-such-file.tif");
        form->ListBarCurrentItem = 2;
        ShowCurrentImage();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Load Image")});
        QVERIFY(!Session.ImageShown);
        QVERIFY(!form->ImageX->HasImage());
        QVERIFY(CurrentDoc.CurrentDocName.isEmpty());
        QVERIFY(StatusText(kPanelDocName).isEmpty());
        // The level is already that of the page asked for, although the name is empty. The details
        // are taken over even when the fetch fails.
        QCOMPARE(CurrentDoc.CurrentDocLevel, Documents.ImageLevels[1]);
        QCOMPARE(QDir(Session.TempFolder).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    // Each name would leave the folder, end early or mean something to a shell if it were used as
    // given.
    void unsafeFileNameIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent folder") << QStringLiteral("../escape.tif");
        QTest::newRow("absolute") << QStringLiteral("/tmp/escape.tif");
        QTest::newRow("dot dot") << QStringLiteral("..");
        QTest::newRow("backslash") << QStringLiteral("..\\escape.tif");
        // The length is passed because the text has a zero byte in it: a, zero, b and .tif make 7
        // bytes. Without it the name would end after the first letter and be a harmless one.
        QTest::newRow("nul") << QString::fromUtf8("a\0b.tif", 7);
        QTest::newRow("empty") << QString();
        QTest::newRow("shell syntax") << QStringLiteral("a$(touch${IFS}ran);b.tif");
    }
    void unsafeFileNameIsRefused()
    {
        QFETCH(QString, name);
        // Tests the rule by itself first; the rest of the test shows that the view applies it to a
        // name from the visit's list.
        QVERIFY(!IsSafeDocumentFileName(name));
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        Documents.ImageFiles[0] = name;
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Load Image")});
        QVERIFY(boxes->shown[0].text.contains(QStringLiteral("not valid")));
        // Session.TempFolder is dv-open in the system's temporary folder, so ../escape.tif would
        // land exactly here. So would the absolute name where that folder is /tmp.
        QVERIFY(!QFile::exists(QDir::tempPath() + QStringLiteral("/escape.tif")));
    }

    // The file's name reaches the application's command line; one that a
    // desktop entry puts inside a shell command must run nothing.
    void shellSyntaxInAnObjectsNameRunsNothing()
    {
        // The entry puts %f inside the quoted command for sh -c, so the file's name becomes part
        // of the text that the shell reads.
        WriteFile(apps.path() + QStringLiteral("/applications/dvtest-shell.desktop"),
                  "[Desktop Entry]\nType=Application\nName=shell\nExec=sh -c \"cat %f >/dev/null\"\n"
                  "MimeType=text/plain;\n");
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        const int p = ObjectPosition(QStringLiteral(".txt"));
        QVERIFY(p > 0);
        // ${IFS} stands for a blank, so the name itself needs none. A shell that expanded it would
        // run "touch ran" and leave a file of that name.
        const QString given = QStringLiteral("a$(touch${IFS}ran).txt");
        // The stored name is read here, before the next line overwrites it. The wrapper makes the
        // download itself possible under the new name, so a refusal cannot come from a missing
        // file.
        Session.Server = std::make_shared<NamingServer>(Session.Server, given, Documents.ObjectFiles[p - 1]);
        Documents.ObjectFiles[p - 1] = given;
        OpenObjectDocument(p);
        // If an application was started after all, it has to end before the search for its traces
        // means something.
        QTRY_VERIFY_WITH_TIMEOUT(!form->ObjectActive, 20000);
        QVERIFY(!QFile::exists(Session.TempFolder + QStringLiteral("ran")));
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Load Object")});
        QVERIFY(boxes->shown[0].text.contains(QStringLiteral("not valid")));
    }

    // Calls the fetcher directly, because ShowCurrentImage removes the file again before its
    // permissions could be looked at.
    void fetchedFileIsOwnerOnly()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        QString message;
        DocumentFetcher fetcher;
        QVERIFY(fetcher.FetchDocumentFile(Session.Server, message, Session.TempFolder, Documents.ImageFiles[0],
                                          Session.VisitKey1, Session.VisitKey2, Session.CurrentHN, Session.VisitDate,
                                          Session.VisitKind, Session.VisitNumber, Documents.ImageNames[0], 1));
        const QString path = Session.TempFolder + Documents.ImageFiles[0];
        QVERIFY(QFileInfo(path).size() > 0);
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        // The mask keeps only the bits for the group and for others, so the owner's bits cannot
        // disturb the comparison with the empty set.
        QCOMPARE(QFile::permissions(path) & others, QFile::Permissions());
        QVERIFY(QFile::permissions(path) & QFile::ReadOwner);
        // Exactly one file: the document itself, with nothing else of the download left beside it.
        QCOMPARE(QDir(Session.TempFolder).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void brokenStreamLeavesNoFile()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        // A stale copy of the same name must not survive either.
        WriteFile(Session.TempFolder + Documents.ImageFiles[0], "stale");
        // The wrapper takes its share of the real server before the assignment replaces the
        // pointer in the session.
        Session.Server = std::make_shared<BreakingServer>(Session.Server);
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Load Image")});
        // Only the start is compared, which leaves the view free to add words of its own after the
        // server's message.
        QVERIFY(boxes->shown[0].text.startsWith(QStringLiteral("The connection was lost.")));
        QCOMPARE(QDir(Session.TempFolder).entryList(QDir::Files | QDir::Hidden).size(), 0);
        QVERIFY(!Session.ImageShown);
    }

    void undecodableImageShowsError()
    {
        const FixtureVisit v = fx->Visit(QString::fromLatin1(kLatinVN1));
        // The data starts with the signature of a TIFF file and goes on with nothing that can be
        // decoded. The length 11 is needed because of the zero byte: 4 bytes of signature and 7 of
        // text.
        fx->AddDocument(v.id, 1, QStringLiteral("Torn page"), QByteArray("II*\0garbage", 11), QStringLiteral(".tif"));
        ChooseVisit(QString::fromLatin1(kLatinVN1));
        // The fixture is shared and other tests add documents to this visit, so the page is found
        // by name. indexOf gives -1 for a missing name, which becomes position 0 and fails the
        // next check.
        const int p = int(Documents.ImageNames.indexOf(QStringLiteral("Torn page"))) + 1;
        QVERIFY(p > 0);
        form->ListBarCurrentItem = int16_t(p);
        ShowCurrentImage();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Error Displaying Image")});
        QVERIFY(!Session.ImageShown);
        QVERIFY(!form->ImageX->HasImage());
        // The name stays here, unlike after a failed fetch: the document did arrive and only its
        // decoding failed.
        QCOMPARE(CurrentDoc.CurrentDocName, QStringLiteral("Torn page"));
        QCOMPARE(QDir(Session.TempFolder).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    // The server names the files; a name another program uses in the
    // system's temporary folder leaves that program's file alone.
    void documentNamedLikeAnotherProgramsFileLeavesItAlone()
    {
        // Replaces the fixed folder from init() with the one the program works out for itself, as
        // that choice is what keeps the two files apart.
        Session.TempFolder = OwnTempFolder(TempFolderFrom(QDir::tempPath(), QCoreApplication::applicationDirPath()));
        // The usual name of a Kerberos ticket cache, made with the number of the account that runs
        // the test.
        const QString name = QStringLiteral("krb5cc_%1").arg(::getuid());
        const QString others = QDir::temp().filePath(name);
        WriteFile(others, "ticket");
        const FixtureVisit v = fx->Visit(QString::fromLatin1(kLatinVN1));
        const FixtureDocument doc =
            fx->AddDocument(v.id, 1, QStringLiteral("Named page"), ServerFixture::PngPage(), QStringLiteral(".png"));
        // The stored file is renamed and its row in the database updated to match. With only one
        // of the two changed, the server would not find the content.
        QVERIFY(QFile::rename(QDir(fx->Db().contentStore).filePath(doc.fileName),
                              QDir(fx->Db().contentStore).filePath(name)));
        QVERIFY(fx->Exec(QStringLiteral("UPDATE documents SET file_name = ? WHERE id = ?"), {name, doc.id}));
        ChooseVisit(QString::fromLatin1(kLatinVN1));
        const int p = int(Documents.ImageNames.indexOf(QStringLiteral("Named page"))) + 1;
        QVERIFY(p > 0);
        form->ListBarCurrentItem = int16_t(p);
        ShowCurrentImage();
        // value(0) gives an empty entry if no box was shown, whereas an index of 0 into an empty
        // list would not be allowed.
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        QVERIFY(Session.ImageShown);
        QFile kept(others);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("ticket"));
    }

    // A cleaner of old temporary files took the program's folder away
    // meanwhile: the next fetch makes it again, for this account only.
    void removedFolderComesBackOwnerOnly()
    {
        Session.TempFolder = OwnTempFolder(TempFolderFrom(QDir::tempPath(), QCoreApplication::applicationDirPath()));
        QVERIFY(QDir(Session.TempFolder).removeRecursively());
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        QVERIFY(Session.ImageShown);
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        // Compares only the bits for the group and for others. All must be off, however open the
        // parent folder is.
        QCOMPARE(QFileInfo(Session.TempFolder).permissions() & others, QFile::Permissions());
    }

    // Gone meanwhile, the folder was made again by someone else before the
    // next fetch: what is fetched there could be changed under the view, so
    // nothing is fetched there.
    void folderTakenOverIsNotUsed_data()
    {
        QTest::addColumn<bool>("otherOwner");
        QTest::newRow("open to everyone") << false;
        QTest::newRow("another account's") << true;
    }
    void folderTakenOverIsNotUsed()
    {
        QFETCH(bool, otherOwner);
        // Changing the owner of a folder needs root, so under an ordinary account this row is
        // skipped and not failed.
        if (otherOwner && ::getuid() != 0)
            QSKIP("only the superuser can give a folder to another account");
        Session.TempFolder = OwnTempFolder(TempFolderFrom(QDir::tempPath(), QCoreApplication::applicationDirPath()));
        const QString folder = QDir(Session.TempFolder).absolutePath();
        // The folder is removed and made again after OwnTempFolder has returned, so the check made
        // there cannot help; the fetch has to look again.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QDir().mkdir(folder));
        // mkdir() is subject to the umask, so the permissions are set afterwards. In Qt's flags
        // the four digits stand for owner, user, group and others, each with read, write and
        // execute.
        QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7777)));
        if (otherOwner)
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        // In both rows the process could write to the folder, the second one as root. The refusal
        // must therefore come from a check of the folder and not from a write that fails.
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Load Image")});
        QVERIFY(boxes->shown[0].text.contains(QStringLiteral("open to other users")));
        QVERIFY(!Session.ImageShown);
        // Folders and hidden entries are listed too, so the fetch must not have left even an empty
        // file or a subfolder.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // Names and messages come from the server: markup in them is shown as
    // the text it is, not laid out, nor offered as a link to follow.
    void serverTextsShowAsText()
    {
        // QLabel guesses the format of its text unless told otherwise, and would take this for
        // rich text with a link. The checks below therefore ask each label for its format, not
        // just its text.
        const QString markup = QStringLiteral("<a href=\"https://example.invalid/\">Log on again here</a>");
        const FixtureVisit v = fx->Visit(QString::fromLatin1(kLatinVN1));
        fx->AddDocument(v.id, 1, markup, ServerFixture::PngPage(), QStringLiteral(".png"));
        ChooseVisit(QString::fromLatin1(kLatinVN1));
        const int p = int(Documents.ImageNames.indexOf(markup)) + 1;
        QVERIFY(p > 0);
        // Kept so that the refusing server further down wraps the real one and not the slow one.
        const std::shared_ptr<DocumentServer> real = Session.Server;

        // The window of a fetch that takes long names the document.
        const auto slow = std::make_shared<SlowServer>(real);
        // slow keeps its own type, as labelFormats cannot be reached through Session.Server.
        Session.Server = slow;
        form->ListBarCurrentItem = int16_t(p);
        ShowCurrentImage();
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        QVERIFY(Session.ImageShown);
        // Needed because the comparison below holds for two empty lists as well, that is, if the
        // window never came up.
        QVERIFY(!slow->labelFormats.isEmpty());
        QCOMPARE(slow->labelFormats, QList<Qt::TextFormat>(slow->labelFormats.size(), Qt::PlainText));

        // The status bar names the document shown.
        const QLabel* panel = form->StatusBar1->Panel(kPanelDocName);
        QCOMPARE(panel->text(), markup);
        QCOMPARE(panel->textFormat(), Qt::PlainText);

        // The server's reason for a refusal, in the message box itself.
        Session.Server = std::make_shared<RefusingServer>(real, markup);
        // The script stands in for message boxes. It is removed so that a real QMessageBox comes
        // up, whose labels can be looked at.
        boxes.reset();
        bool asText = false;
        const std::shared_ptr<bool> found = WhenModal<QMessageBox>([&](QMessageBox* box) {
            for (const QLabel* label : box->findChildren<QLabel*>())
                if (label->text().contains(QStringLiteral("Log on again here")))
                    asText = label->textFormat() == Qt::PlainText;
            // The box is modal, so ShowCurrentImage returns only once it has been closed from in
            // here.
            box->accept();
        });
        ShowCurrentImage();
        // Tells a box that never appeared from one that showed the markup laid out; asText alone
        // would be false in both cases.
        QVERIFY(*found);
        QVERIFY(asText);
    }

    // Checks entries inside the tables and the first code beyond an end. Types end at 14 and
    // sources at 8, so 15 and 9 give null, as does level 0.
    void codeTables()
    {
        QCOMPARE(SecurityLevelText(3)->longText, QStringLiteral("Very Restrict"));
        QCOMPARE(DocumentTypeText(10)->shortText, QStringLiteral("PE"));
        QCOMPARE(DocumentTypeText(14)->longText, QStringLiteral("Transfer Summary"));
        QCOMPARE(DocumentSourceText(8)->shortText, QStringLiteral("OD"));
        QVERIFY(!SecurityLevelText(0));
        QVERIFY(!DocumentTypeText(15));
        QVERIFY(!DocumentSourceText(9));
    }

    // A code outside its table leaves that panel as it was.
    void unknownCodeLeavesPanel()
    {
        // A text that is in the panel beforehand shows that it was left alone; with an empty
        // panel, untouched and cleared would look the same.
        SetStatusText(kPanelType, QStringLiteral("XX"));
        CurrentDoc.ShownImageName = QStringLiteral("page");
        CurrentDoc.ShownImageLevel = 2;
        CurrentDoc.ShownImageType = 99;
        CurrentDoc.ShownImageSource = 1;
        // Takes the details from the ShownImage fields, so no image has to be loaded. Codes 2 and
        // 1 are in their tables and give R and SI, while type 99 is not.
        SelectImageDocument();
        QCOMPARE(StatusText(kPanelLevel), QStringLiteral("R"));
        QCOMPARE(StatusText(kPanelType), QStringLiteral("XX"));
        QCOMPARE(StatusText(kPanelSource), QStringLiteral("SI"));
    }

    void objectOpensOnceAndClosesWhenDone()
    {
        // The application runs for one second, so that the object is still open during the checks
        // that follow and then closes by itself.
        InstallApp(QStringLiteral("dvtest-editor"), QStringLiteral("text/plain"), "sleep 1\n");
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        const int p = ObjectPosition(QStringLiteral(".txt"));
        QVERIFY(p > 0);
        OpenObjectDocument(p);
        SelectObjectDocument();
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        QVERIFY(form->ObjectActive);
        QVERIFY(QFile::exists(form->ObjectTempPath));
        // The application works on a copy that even the owner may not write to.
        QVERIFY(!(QFile::permissions(form->ObjectTempPath) & QFile::WriteOwner));
        QCOMPARE(CurrentDoc.CurrentDocKind, 2);
        const QString openName = CurrentDoc.CurrentDocName;
        // Noted now because ObjectTempPath is emptied when the object closes, and the file's
        // removal is checked after that.
        const QString temp = form->ObjectTempPath;

        // A second object while one is open changes nothing.
        OpenObjectDocument(ObjectPosition(QStringLiteral(".pdf")));
        SelectObjectDocument();
        // One box for the two calls: opening reports the refusal and selecting adds nothing to it.
        QCOMPARE(boxes->shown.size(), 1);
        QCOMPARE(boxes->shown[0].text, QStringLiteral("Program can activate 1 object at a time."));
        QCOMPARE(boxes->shown[0].title, QStringLiteral("Load Object"));
        QCOMPARE(CurrentDoc.CurrentDocName, openName);

        // The application ends: the object closes and its file goes.
        QTRY_VERIFY_WITH_TIMEOUT(!form->ObjectActive, 20000);
        QVERIFY(!QFile::exists(temp));
        QVERIFY(form->ObjectTempPath.isEmpty());
    }

    // No application for PDF may be installed yet. The folder of applications is shared by the
    // whole run and QtTest runs the slots in the order they are declared, so this test has to stay
    // before handedOnObjectStaysWhileInUse, which installs one.
    void noApplicationForObject()
    {
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        const int p = ObjectPosition(QStringLiteral(".pdf"));
        QVERIFY(p > 0);
        OpenObjectDocument(p);
        QCOMPARE(boxes->shown.size(), 1);
        QCOMPARE(boxes->shown[0].text, QStringLiteral("Can't associate document with any application."));
        QVERIFY(!form->ObjectActive);
        // Whether or not the document had been fetched by the time no application was found, no
        // copy may stay behind.
        QCOMPARE(QDir(Session.TempFolder).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    // A launcher that passes the file to a running instance and returns at
    // once must not make the document vanish while that instance has it.
    void handedOnObjectStaysWhileInUse()
    {
        // Only the test moves time on: on a loaded machine the instance may
        // take longer than the hand-off grace to open the file.
        const ClockHold hold;
        // The instance keeps the file open until the test lets it go.
        const QString release = QDir::temp().filePath(QStringLiteral("release-handoff"));
        // The part in brackets runs in the background: it opens the file on descriptor 3 and holds
        // it until the release file exists. The script itself exits at once, as a launcher does.
        // The output goes to /dev/null, so the background part does not hold on to the launcher's
        // streams.
        InstallApp(QStringLiteral("dvtest-handoff"), QStringLiteral("application/pdf"),
                   QStringLiteral("( exec 3<\"$1\"; while [ ! -e '%1' ]; do sleep 0.05; done ) >/dev/null 2>&1 &\n"
                                  "exit 0\n")
                       .arg(release)
                       .toUtf8());
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        OpenObjectDocument(ObjectPosition(QStringLiteral(".pdf")));
        QVERIFY2(boxes->shown.isEmpty(), qPrintable(boxes->shown.value(0).text));
        QVERIFY(form->ObjectActive);
        const QString temp = form->ObjectTempPath;
        QVERIFY(form->OLE1);
        const qint64 launcher = form->OLE1->ProcessId();
        // A process that has ended keeps its entry in /proc until its parent collects it, so this
        // waits until the launcher has ended and been collected.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1").arg(launcher)), 10000);
        // The background part may open the file only after the launcher is gone. Moving the clock
        // before that would let the grace run out with nobody holding the file.
        QTRY_VERIFY(ObjectContainer::FileInUse(temp));

        // Far past the hand-off grace and the quiet time, looked at twice
        // more: the object stays while the file is held.
        AdvanceClock(kObjectHandOffGraceMs + kObjectQuietMs + 1000);
        // Read after the clock has moved. Two further checks mean that the container has looked at
        // the file with the new time and still kept the object.
        const int checks = form->OLE1->Checks();
        QTRY_VERIFY(form->OLE1->Checks() >= checks + 2);
        QVERIFY(form->ObjectActive);
        QVERIFY(QFile::exists(temp));

        // Let go, it closes once the file has been closed for the quiet time.
        QFile(release).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(!ObjectContainer::FileInUse(temp), 10000);
        // Comes only after the file has been let go, as time that passes while it is in use does
        // not count. One millisecond more than the quiet time is enough, since the held clock does
        // not move by itself.
        AdvanceClock(kObjectQuietMs + 1);
        QTRY_VERIFY_WITH_TIMEOUT(!form->ObjectActive, 10000);
        QVERIFY(!QFile::exists(temp));
    }

    // The path has a blank in it and must still arrive as one argument. A line without a file code
    // gets the path added at the end, and %U is given the plain path and not a URL.
    void execLineExpansion_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QStringList>("args");
        const QString f = QStringLiteral("/t/a b.txt");
        QTest::newRow("file code") << QStringLiteral("viewer %f") << QStringList{"viewer", f};
        QTest::newRow("url list code") << QStringLiteral("viewer --new %U") << QStringList{"viewer", "--new", f};
        QTest::newRow("no code appends") << QStringLiteral("viewer") << QStringList{"viewer", f};
        // Without the C++ escapes the line reads "/opt/my app/run" "a \"q\"" %f. The quotes group
        // the words and the backslashes keep the inner quotes, which gives three arguments.
        QTest::newRow("quoted and escaped")
            << QStringLiteral("\"/opt/my app/run\" \"a \\\"q\\\"\" %f") << QStringList{"/opt/my app/run", "a \"q\"", f};
        // %i leaves no argument at all, 100%% becomes 100%, and %c is replaced by the name passed
        // in, so four arguments remain.
        QTest::newRow("icon dropped, percent kept")
            << QStringLiteral("v %i 100%% %c %f") << QStringList{"v", "100%", "Name", f};
        // A quote that is never closed makes the whole line unusable, and the result is an empty
        // list instead of a guess.
        QTest::newRow("open quote") << QStringLiteral("v \"%f") << QStringList{};
    }
    void execLineExpansion()
    {
        QFETCH(QString, exec);
        QFETCH(QStringList, args);
        QCOMPARE(ExpandExec(exec, QStringLiteral("/t/a b.txt"), QStringLiteral("Name"), QString()), args);
    }

    // A page read ahead is shown at once, filtered for the factor in effect,
    // and is pixel for pixel the page read directly; the audit says it was
    // read ahead, then seen, and never downloaded as a view.
    void prefetchedPageEqualsPageReadDirectly()
    {
        // With recolouring off, the picture in the view can be compared directly with one read
        // from the file.
        SaveSetting(kSecWorkstation, QStringLiteral("Use Custom Color"), QStringLiteral("0"));
        // A visit of its own, so that its two pages are at positions 1 and 2 whatever documents
        // other tests have added.
        const FixtureVisit v = fx->AddVisit(QString::fromLatin1(kLatinHN), 1, QStringLiteral("VN6709901"),
                                            QDateTime::currentDateTime().addDays(-2));
        fx->AddDocument(v.id, 1, QStringLiteral("A first page"), ServerFixture::BilevelTiff(), QStringLiteral("tif"));
        const FixtureDocument second =
            fx->AddDocument(v.id, 1, QStringLiteral("B second page"), ServerFixture::PngPage(), QStringLiteral("png"));
        ChooseVisit(QStringLiteral("VN6709901"));
        // Set before the first page is shown, because the read ahead prepares the next page for
        // the factor in effect. ExactPictureReady() below depends on that.
        form->ImageX->SetZoomFactor(0.3f);
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        // Showing page 1 starts the read ahead of page 2. Without this wait the next page might be
        // fetched directly and the test would prove nothing.
        WaitForPrefetch();
        form->ListBarCurrentItem = 2;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        QVERIFY(boxes->shown.isEmpty());
        QVERIFY(form->ImageX->ExactPictureReady());
        QCOMPARE(CurrentDoc.CurrentDocName, QStringLiteral("B second page"));

        QTemporaryDir dir;
        const QString direct = dir.filePath(QStringLiteral("direct.png"));
        QFile f(direct);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The reference is made from the very bytes given to the fixture and read by a separate
        // ImageX, so neither the server nor the read ahead has a part in it.
        f.write(second.content);
        f.close();
        ImageX reader;
        reader.LoadFile(direct);
        QCOMPARE(form->ImageX->Image(), reader.Image());

        // The view's row is sent after the page is shown.
        QVERIFY(Session.Server->FlushReports(std::chrono::seconds(20)));
        QStringList rows;
        // Keeps the rows that mention the second page's file and cuts them down to their first
        // field. The comparison covers the whole list, so a further row, such as one for a
        // download, would fail it.
        for (const QString& row : fx->AuditRows())
            if (row.contains(second.fileName))
                rows << row.section(QLatin1Char('|'), 0, 0);
        QCOMPARE(rows, (QStringList{QStringLiteral("prefetch"), QStringLiteral("image-view")}));
        // Nothing of the read ahead is left in the temporary folder.
        WaitForPrefetch();
        // Subfolders are searched as well, where the flat listing used in other tests would miss a
        // file.
        QDirIterator files(Session.TempFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!files.hasNext(), qPrintable(files.hasNext() ? files.next() : QString()));
    }

    // The server goes away once the next page is read ahead: that page is
    // shown all the same, without a message; only its view report fails.
    void prefetchedPageShownWhenItsReportFails()
    {
        ChooseVisit(QString::fromLatin1(kThaiAN1));
        QVERIFY(Documents.ImageCount >= 2);
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        // The read ahead must be complete before the server stops, or there would be no page to
        // show.
        WaitForPrefetch();
        fx->Server().Stop();
        form->ListBarCurrentItem = 2;
        ShowCurrentImage();
        // Both results are stored and checked only after the restart. A failed QVERIFY returns at
        // once and would leave the shared server stopped for the tests that follow.
        const bool shown = Session.ImageShown;
        const bool reported = Session.Server->FlushReports(std::chrono::seconds(20));
        QVERIFY(fx->Restart());
        QVERIFY(shown);
        QVERIFY(boxes->shown.isEmpty());
        QVERIFY(!reported);
        QCOMPARE(CurrentDoc.ShownImageName, Documents.ImageNames[1]);
    }

    // The visit changes while its next page is being read ahead: that page
    // is never handed out for the new visit, and emptying the view (as a
    // new visit or a log-off does) stops the read.
    void visitChangeDuringPrefetch()
    {
        // There is deliberately no WaitForPrefetch() here, so the visit can change while the read
        // is still under way.
        ChooseVisit(QString::fromLatin1(kThaiAN1));
        QVERIFY(Documents.ImageCount >= 2);
        // Copied before ChooseVisit replaces the lists, as the old visit's file is asked for
        // below.
        const QString next = Documents.ImageFiles[1];
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        // ChooseVisit changes the session and the lists but does not empty the view, so it is
        // TakePrefetched itself that has to refuse a page belonging to another visit.
        QVERIFY(!TakePrefetched(next));
        ChooseVisit(QString::fromLatin1(kThaiAN1));
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        // Here the visit stays the same, so the refusal on the next line can come only from
        // emptying the view.
        ClearDocumentView();
        QVERIFY(!TakePrefetched(next));
        // The next page shown for the visit is its own, fetched anew.
        ChooseVisit(QString::fromLatin1(kThaiVN1));
        form->ListBarCurrentItem = 2;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        QCOMPARE(CurrentDoc.CurrentDocName, Documents.ImageNames[1]);
    }

    // A page read ahead that does not decode is reported only when the user
    // turns to it, under "Error Displaying Image".
    void brokenPageReportedWhenReached()
    {
        const FixtureVisit v = fx->AddVisit(QString::fromLatin1(kLatinHN), 1, QStringLiteral("VN6709902"),
                                            QDateTime::currentDateTime().addDays(-3));
        fx->AddDocument(v.id, 1, QStringLiteral("A good page"), ServerFixture::PngPage(), QStringLiteral("png"));
        fx->AddDocument(v.id, 1, QStringLiteral("B broken page"), QByteArray("II*\0 not really a page"),
                        QStringLiteral("tif"));
        ChooseVisit(QStringLiteral("VN6709902"));
        form->ListBarCurrentItem = 1;
        ShowCurrentImage();
        QVERIFY(Session.ImageShown);
        WaitForPrefetch();
        // Lets events that are still queued after the read ahead run, so that a message sent that
        // way would have shown up before the check.
        QApplication::processEvents();
        QVERIFY(boxes->shown.isEmpty());
        form->ListBarCurrentItem = 2;
        ShowCurrentImage();
        QCOMPARE(boxes->Titles(), QStringList{QStringLiteral("Error Displaying Image")});
        QVERIFY(!Session.ImageShown);
    }

private:
    // Puts a visit into the session and the list bar without the search window. A failed check in
    // here returns only to the test, which then runs on with what was filled in so far.
    void ChooseVisit(const QString& number)
    {
        const FixtureVisit v = fx->Visit(number);
        QVERIFY(v.id != 0);
        Session.CurrentHN = v.hn;
        Session.VisitId = v.id;
        Session.VisitKey1 = v.key1;
        Session.VisitKey2 = v.key2;
        Session.VisitDate = v.date;
        Session.VisitKind = v.kind;
        Session.VisitNumber = v.number;
        auto s = Session.Server->GetSession();
        DocumentList& d = Documents;
        QString message;
        // Fills parallel lists in which one index means the same document throughout. The counts
        // given back bound the loops here and in the tests.
        QVERIFY(s->ReadVisitDocuments(v.key1, v.key2, v.hn, v.date, v.kind, v.number, d.ImageNames, d.ImageFiles,
                                      d.ImageLevels, d.ImageTypes, d.ImageSources, d.ObjectNames, d.ObjectFiles,
                                      d.ObjectLevels, d.ObjectTypes, d.ObjectSources, d.ImageCount, d.ObjectCount,
                                      message));
        ListBarWidget* bar = form->ListBar;
        const int images = bar->FindGroup(QStringLiteral("Image"));
        const int objects = bar->FindGroup(QStringLiteral("Object"));
        // Both groups are emptied first, so that item i in the bar is again entry i of the list
        // when a test changes visits.
        bar->ClearItems(images);
        bar->ClearItems(objects);
        for (int i = 0; i < d.ImageCount; ++i)
            bar->AddItem(images, 0, QString(), d.ImageNames[i]);
        for (int i = 0; i < d.ObjectCount; ++i)
            bar->AddItem(objects, 0, QString(), d.ObjectNames[i]);
    }

    // Gives the position counted from 1, ready for OpenObjectDocument, or 0 if no object has the
    // suffix; most tests check for 0 first. Entry 0 of the list gives 1.
    int ObjectPosition(const QString& suffix) const
    {
        for (int i = 0; i < Documents.ObjectCount; ++i)
            if (Documents.ObjectFiles[i].endsWith(suffix, Qt::CaseInsensitive))
                return i + 1;
        return 0;
    }

    // The entry's Exec line is the program followed by %f, so the script finds the document's path
    // in $1. What is installed stays for the rest of the run.
    void InstallApp(const QString& id, const QString& mime, const QByteArray& script)
    {
        const QString dir = apps.path() + QStringLiteral("/applications");
        const QString program = apps.path() + QStringLiteral("/bin/") + id;
        WriteFile(program, "#!/bin/sh\n" + script, true);
        // The three values are filled in by one arg() call, which leaves %f alone because no digit
        // follows the percent sign.
        WriteFile(dir + QLatin1Char('/') + id + QStringLiteral(".desktop"),
                  QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2 %f\nMimeType=%3;\n")
                      .arg(id, program, mime)
                      .toUtf8());
    }

    // Lives as long as the test object, since XDG_DATA_DIRS points into it until the end of the
    // run.
    QTemporaryDir apps;
    // One server for all tests. Documents and visits added by one test are still there in the
    // next.
    std::unique_ptr<ServerFixture> fx;
    std::unique_ptr<frmMain> form;
    std::unique_ptr<ScriptedBoxes> boxes;
};

QTEST_MAIN(TestOpenDocument)
#include "tst_opendocument.moc"
