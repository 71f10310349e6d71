/*
 * Checks how the program starts and ends: its temporary folder, the single-instance lock, start-up
 * itself, the splash and the pause window. Cases that need a second process, such as a crashed run
 * or a lock held elsewhere, start this same executable with a helper switch that main() handles
 * before Qt Test sees the arguments. A helper prints one line when it is ready and then sleeps
 * until it is killed. The tests share one process with its global Session and MainForm, so what
 * one test leaves behind is there for the next.
 */
#include "app/Connection.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/SingleInstance.h"
#include "app/StartUp.h"
#include "app/frmDelay.h"
#include "app/frmSplash.h"
#include "remote/RemoteListener.h"
#include "server/ServerError.h"
#include "settings/Settings.h"
#include "tests/support/ServerFixture.h"
#include "viewer/frmMain.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace dv;

namespace {

// Switches for the helper modes of this executable; main() looks for them in its first argument
// only.
constexpr char kHoldLockSwitch[] = "--hold-single-instance-lock";
constexpr char kKeepDocumentSwitch[] = "--keep-a-document";

// Used by the crash test and by the helper process, so that both work in the same folder.
QString SystemTempFolder()
{
    return TempFolderFrom(QDir::tempPath(), QCoreApplication::applicationDirPath());
}

// Expects the viewer in the same folder as the server program named by DV_DOCSERVER. The test that
// starts it checks first that the file exists.
QString ViewerProgram()
{
    return QFileInfo(qEnvironmentVariable("DV_DOCSERVER")).absolutePath() + QStringLiteral("/docviewer");
}

} // namespace

class tst_startup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void tempFolderFromTheSystemsAnswer_data();
    void tempFolderFromTheSystemsAnswer();
    void documentsGoToAFolderOfTheProgramsOwn();
    void documentsOfACrashedRunGoAtTheNextStart();
    void secondInstanceEndsSilently();
    void failedLogonPromptIsFatal();
    void clearPatientStateForgetsOnlyThePatient();
    void clearPatientStateWithoutMainWindow();
    void splashClosesByKeyOnlyWhenNotStayingOpen();
    void splashClosesAtTheEndOfItsDisplayTime();
    void pauseWindowClosesItself();
    void startUpConnectsShowsTheWindowAndListens();
    void programEndsWhenTheExitSplashHasClosed();
};

void tst_startup::initTestCase()
{
    // Makes QStandardPaths return test locations instead of the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
}

// Some of the handlers capture local variables of a test by reference. Those are gone when the
// test returns, so the handlers must be removed here, after a failed test as well.
void tst_startup::cleanup()
{
    SetMsgBoxHandler(nullptr);
    SetLogonPromptFactory(nullptr);
}

void tst_startup::tempFolderFromTheSystemsAnswer_data()
{
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("expected");
    QTest::newRow("system folder gets one slash") << "/tmp"
                                                  << "/tmp/";
    QTest::newRow("trailing slash kept single") << "/var/tmp/"
                                                << "/var/tmp/";
    QTest::newRow("folder with spaces") << "/home/nurse/my temp"
                                        << "/home/nurse/my temp/";
    QTest::newRow("no answer: program folder") << ""
                                               << "/opt/docviewer/bin/";
}

void tst_startup::tempFolderFromTheSystemsAnswer()
{
    QFETCH(QString, system);
    QFETCH(QString, expected);
    QCOMPARE(TempFolderFrom(system, QStringLiteral("/opt/docviewer/bin")), expected);
}

void tst_startup::documentsGoToAFolderOfTheProgramsOwn()
{
    const QString system = TempFolderFrom(QDir::tempPath(), QCoreApplication::applicationDirPath());
    const QString own = OwnTempFolder(system);
    QVERIFY(own.endsWith('/'));
    QVERIFY2(own.startsWith(system) && own != system, qPrintable(own));
    const QFileInfo folder(own);
    // isDir() follows a link to its target, so a link has to be ruled out separately.
    QVERIFY(folder.isDir() && !folder.isSymLink());
    QCOMPARE(folder.ownerId(), ::getuid());
    // The User flags repeat the access of the current user on top of the Owner flags, so they are
    // masked out. What remains must be read, write and execute for the owner alone, mode 0700.
    QCOMPARE(folder.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Asking again in the same run gives the same folder.
    QCOMPARE(OwnTempFolder(system), own);

    // Start-up takes it.
    QVERIFY(AcquireSingleInstance());
    SetMsgBoxHandler([](const ShownMessage&) { return int(vbOK); });
    // Stops start-up at the log-on prompt. TempFolder is already set by then, so this test needs
    // no main window.
    SetLogonPromptFactory([]() -> LogonDialog* { throw ServerError(kErrServerFault, "no prompt component"); });
    QVERIFY(!StartUp());
    QCOMPARE(Session.TempFolder, own);
}

void tst_startup::documentsOfACrashedRunGoAtTheNextStart()
{
    // A run with a document in its folder is killed.
    QProcess run;
    run.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kKeepDocumentSwitch)});
    QVERIFY(run.waitForStarted());
    QByteArray said;
    // The path may arrive in pieces, so output is collected until the newline that ends it.
    QTRY_VERIFY_WITH_TIMEOUT((said += run.readAllStandardOutput()).endsWith('\n'), 10000);
    const QString document = QString::fromLocal8Bit(said.trimmed());
    QVERIFY2(QFile::exists(document), qPrintable(document));
    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the helper gets no chance to clean up and its document is still
    // there afterwards.
    QVERIFY(run.waitForFinished());
    QVERIFY(QFile::exists(document));

    // A link of that form leads elsewhere: what it leads to is not the
    // program's.
    QTemporaryDir elsewhere;
    const QString kept = elsewhere.filePath(QStringLiteral("kept.txt"));
    QFile keptFile(kept);
    QVERIFY(keptFile.open(QIODevice::WriteOnly));
    keptFile.close();
    QVERIFY(QFile::link(elsewhere.path(), SystemTempFolder() + QStringLiteral("docviewer-linked")));

    // The next start leaves nothing of the killed run.
    const QString own = OwnTempFolder(SystemTempFolder());
    QVERIFY(!QFileInfo::exists(document));
    QVERIFY(!QFileInfo::exists(QFileInfo(document).absolutePath()));
    QVERIFY(QFileInfo(own).isDir());
    // The clean-up must not follow the link out of the temporary folder.
    QVERIFY(QFile::exists(kept));
}

void tst_startup::secondInstanceEndsSilently()
{
    // Another process holds the lock: this one may not run.
    QProcess holder;
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kHoldLockSwitch)});
    QVERIFY(holder.waitForStarted());
    QByteArray said;
    // Waits until the helper reports the lock; without this, the present process could take it
    // first.
    QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAll()).contains("held"), 10000);
    QVERIFY(!AcquireSingleInstance());

    // The holder crashes: its lock is taken over.
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    // The kill takes effect some time after the call, so the lock is tried only when the holder
    // has ended.
    QVERIFY(holder.waitForFinished());
    QVERIFY(AcquireSingleInstance());
    QVERIFY(AcquireSingleInstance()); // still ours

    // The real program, started while this process holds the lock, ends at
    // once, with success and without a word.
    QVERIFY2(QFileInfo::exists(ViewerProgram()), qPrintable(ViewerProgram()));
    QProcess second;
    second.start(ViewerProgram(), {});
    QVERIFY(second.waitForStarted());
    QVERIFY2(second.waitForFinished(30000), "the second instance kept running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
}

void tst_startup::failedLogonPromptIsFatal()
{
    QVERIFY(AcquireSingleInstance());
    QVector<ShownMessage> shown;
    SetMsgBoxHandler([&](const ShownMessage& m) {
        shown.append(m);
        return int(vbOK);
    });
    SetLogonPromptFactory([]() -> LogonDialog* { throw ServerError(kErrServerFault, "no prompt component"); });

    QVERIFY(!StartUp());
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, QStringLiteral("LogOn Process"));
    // The text of the exception reaches the user unchanged as the text of the box.
    QCOMPARE(shown[0].text, QStringLiteral("no prompt component"));
    // The style is a sum of button set and icon. The icon is in bits 4 to 7, so the mask drops the
    // buttons and leaves vbCritical, which is 16 or 0x10.
    QCOMPARE(shown[0].style & 0xF0, int(vbCritical));
    QVERIFY(!MainForm);
    QVERIFY(Session.UserName.isEmpty());
    QVERIFY(Session.TempFolder.endsWith('/'));
    // The splash is gone with the message.
    QTRY_VERIFY(!LoadedSplash());
}

void tst_startup::clearPatientStateForgetsOnlyThePatient()
{
    frmMain form;
    // Building the window sets MainForm.
    QCOMPARE(MainForm, &form);
    Session.ServerHost = QStringLiteral("docs:7000");
    Session.UserName = QStringLiteral("doctor");
    Session.Password = QStringLiteral("doctor-pass-1");
    // Apart from VisitCount, the patient fields get values that differ from their cleared state,
    // so a field that is not cleared is noticed.
    Session.ImageShown = true;
    Session.CurrentHN = QStringLiteral("4700001");
    Session.PatientName = QStringLiteral("นายสมชาย ใจดี");
    Session.VisitCount = 0; // the result set behind the list is empty
    Session.VisitId = 17;
    Session.VisitOnline = 1;
    Session.VisitServerHost = QStringLiteral("archive");
    Session.VisitKey1 = QStringLiteral("k1");
    Session.VisitKey2 = QStringLiteral("k2");
    Session.VisitKind = 2;
    Session.VisitNumber = QStringLiteral("AN6501001");
    const QDateTime visitDate(QDate(2024, 3, 5), QTime(9, 30));
    Session.VisitDate = visitDate;
    form.lblCurPat->SetCaption(QStringLiteral("HN 4700001"));
    SetStatusText(kPanelDocName, QStringLiteral("page 1"));
    // On, off, on: a mixed pattern shows a change that sets the buttons all alike, whichever way.
    form.Toolbar1->SetEnabled(1, true);
    form.Toolbar1->SetEnabled(2, false);
    form.Toolbar1->SetEnabled(3, true);

    ClearPatientState();

    QVERIFY(!Session.ImageShown);
    QVERIFY(Session.CurrentHN.isEmpty());
    QVERIFY(Session.PatientName.isEmpty());
    QCOMPARE(Session.VisitCount, int16_t(0));
    QCOMPARE(Session.VisitId, 0);
    QCOMPARE(Session.VisitOnline, 0);
    QVERIFY(Session.VisitServerHost.isEmpty());
    QVERIFY(Session.VisitKey1.isEmpty());
    QVERIFY(Session.VisitKey2.isEmpty());
    QVERIFY(Session.VisitNumber.isEmpty());
    QCOMPARE(Session.VisitKind, 0);
    // The date survives while the other visit fields are cleared, so it does not tell whether a
    // visit is open; VisitId, 0 after clearing, does.
    QCOMPARE(Session.VisitDate, visitDate);
    QVERIFY(form.lblCurPat->Caption().isEmpty());
    QVERIFY(StatusText(kPanelDocName).isEmpty());

    QCOMPARE(Session.ServerHost, QStringLiteral("docs:7000"));
    QCOMPARE(Session.UserName, QStringLiteral("doctor"));
    QCOMPARE(Session.Password, QStringLiteral("doctor-pass-1"));
    QVERIFY(form.Toolbar1->IsEnabled(1));
    QVERIFY(!form.Toolbar1->IsEnabled(2));
    QVERIFY(form.Toolbar1->IsEnabled(3));

    // Again, on a session without a patient: nothing changes, nothing fails.
    ClearPatientState();
    QVERIFY(Session.CurrentHN.isEmpty());
    QCOMPARE(Session.UserName, QStringLiteral("doctor"));
}

void tst_startup::clearPatientStateWithoutMainWindow()
{
    // Holds because the form of the test before was a local variable and MainForm is null again
    // after its destruction. No window may be left over when this test starts.
    QVERIFY(!MainForm);
    Session.CurrentHN = QStringLiteral("4700002");
    Session.VisitCount = 0;
    ClearPatientState();
    QVERIFY(Session.CurrentHN.isEmpty());
}

void tst_startup::splashClosesByKeyOnlyWhenNotStayingOpen()
{
    // QPointer becomes null when the splash is deleted, so the checks below can tell a destroyed
    // window from a hidden one.
    QPointer<frmSplash> splash = new frmSplash;
    splash->Splash1->DisplayTime = 0; // only keys and clicks count here
    splash->show();
    QVERIFY(QTest::qWaitForWindowExposed(splash));
    // Design-time: stays open on keys and clicks.
    QTest::keyClick(splash, Qt::Key_Escape);
    QTest::mouseClick(splash->Splash1, Qt::LeftButton);
    QVERIFY(splash && splash->isVisible());

    splash->Splash1->StayOpen = false;
    QTest::keyClick(splash, Qt::Key_A);
    QTRY_VERIFY(!splash);

    // The About box is modal and a key closes it.
    QTimer::singleShot(0, [] {
        QWidget* about = nullptr;
        QTRY_VERIFY((about = QApplication::activeModalWidget()) != nullptr);
        QVERIFY(qobject_cast<frmSplash*>(about));
        QTest::keyClick(about, Qt::Key_Space);
    });
    // Should the box not close, the test fails above but does not hang.
    QTimer::singleShot(8000, [] {
        if (frmSplash* left = LoadedSplash())
            left->close();
    });
    ShowAbout();
    QTRY_VERIFY(!LoadedSplash());
}

void tst_startup::splashClosesAtTheEndOfItsDisplayTime()
{
    ShowSplashAtExit();
    QPointer<frmSplash> splash = LoadedSplash();
    QVERIFY(splash);
    QCOMPARE(splash->Splash1->DisplayTime, 1000);
    QVERIFY(splash->isVisible());
    QVERIFY(splash->windowFlags().testFlag(Qt::FramelessWindowHint));
    QTRY_VERIFY_WITH_TIMEOUT(!splash, 5000);
    // The program is to end with this screen, not with the main window.
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    // The exit splash has switched this off for the whole application, so it is put back for the
    // tests that follow.
    QApplication::setQuitOnLastWindowClosed(true);
}

void tst_startup::pauseWindowClosesItself()
{
    frmDelay pause;
    QCOMPARE(pause.height(), pause.BackPanel->height());
    // 0 stands for no interval given: exec() then puts in 1000, while the 50 preset further down
    // is kept.
    QCOMPARE(pause.Timer1->interval(), 0);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(pause.exec(), int(QDialog::Accepted));
    QCOMPARE(pause.Timer1->interval(), 1000); // the default when none was given
    // Allows for Qt's coarse timers, which may fire about 5 percent early: 950 ms for an interval
    // of 1000.
    QVERIFY(clock.elapsed() >= 900);

    frmDelay quick;
    quick.Timer1->setInterval(50);
    QCOMPARE(quick.exec(), int(QDialog::Accepted));
    QCOMPARE(quick.Timer1->interval(), 50);
}

void tst_startup::startUpConnectsShowsTheWindowAndListens()
{
    test::ServerFixture fx;
    QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
    // An empty command line takes the place of the test program's own arguments; std::nullopt at
    // the end lifts the override.
    SetCommandLineOverride(QString());
    // Stored as entry 1 of the last servers, so that start-up has a server to connect to and need
    // not ask.
    SaveSetting(kSecLastServer, QStringLiteral("1"), fx.Host());
    // A free port the 16-bit setting can hold.
    quint16 port = 0;
    // The search starts at a port derived from the process ID, so that test runs side by side
    // seldom collide: ID 12345 gives 20000 + 2345 = 22345. The starting port is at most 29999,
    // below the int16_t limit of 32767.
    for (quint16 candidate = 20000 + QCoreApplication::applicationPid() % 10000; port == 0; ++candidate) {
        // Closes at the end of each pass, which leaves the port free for the program's own
        // listener.
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, candidate))
            port = candidate;
    }
    SaveListenPort(static_cast<int16_t>(port));
    QVector<ShownMessage> shown;
    SetMsgBoxHandler([&](const ShownMessage& m) {
        shown.append(m);
        return int(vbCancel);
    });
    // Start-up has to empty a name left in the session.
    Session.UserName = QStringLiteral("left over");

    QVERIFY(StartUp());
    QVERIFY2(shown.isEmpty(), shown.isEmpty() ? "" : qPrintable(shown.first().text));
    QVERIFY(Session.Server);
    QCOMPARE(Session.ServerHost, fx.Host());
    QVERIFY(Session.UserName.isEmpty());
    QVERIFY(Session.Password.isEmpty());
    QVERIFY(Session.LogonPrompt);
    QVERIFY(!Session.Server->IsLoggedOn());
    QVERIFY(MainForm);
    QVERIFY(MainForm->isVisible());
    QVERIFY(StatusText(kPanelUser).isEmpty());
    QCOMPARE(StatusText(kPanelServer), fx.Host().toUpper());
    QVERIFY(IsRemoteListening());
    QCOMPARE(RemoteListeningPort(), port);

    // Listener, window and connection outlive StartUp(), so the test takes them down itself. The
    // listener goes first, so that no request arrives once the window is deleted.
    StopListening();
    delete MainForm;
    Session.Server.reset();
    SetCommandLineOverride(std::nullopt);
}

void tst_startup::programEndsWhenTheExitSplashHasClosed()
{
    QApplication::setQuitOnLastWindowClosed(true);
    auto* form = new frmMain;
    // The form deletes itself when closed, so the test does not delete it and must not use the
    // pointer after the event loop.
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));

    bool splashSeenAfterClose = false;
    bool safetyNetUsed = false;
    // Queued so that the window closes inside exec(), as it does in a normal run.
    QTimer::singleShot(0, form, [&] {
        form->close();
        splashSeenAfterClose = LoadedSplash() && LoadedSplash()->isVisible();
    });
    // Ends the event loop after 10 seconds if the splash has not done so and records that, so a
    // failure is reported instead of hanging the run.
    QTimer safetyNet;
    safetyNet.setSingleShot(true);
    connect(&safetyNet, &QTimer::timeout, [&] {
        safetyNetUsed = true;
        QCoreApplication::quit();
    });
    safetyNet.start(10000);
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::exec(); // the program's run, until it ends by itself
    QVERIFY(splashSeenAfterClose);
    QVERIFY2(!safetyNetUsed, "the program did not end after the splash closed");
    QVERIFY(!LoadedSplash());
    QVERIFY(clock.elapsed() >= 900); // it waited for the splash's display time
    QApplication::setQuitOnLastWindowClosed(true);
}

// Written out instead of using QTEST_MAIN because the helper switches have to be handled first; Qt
// Test would reject them as unknown options.
int main(int argc, char* argv[])
{
    // Helper mode: hold the single-instance lock until killed.
    if (argc > 1 && std::strcmp(argv[1], kHoldLockSwitch) == 0) {
        QCoreApplication app(argc, argv);
        if (!AcquireSingleInstance())
            return 1;
        std::printf("held\n");
        // Output to a pipe is buffered. As this process does not end by itself, the waiting test
        // would not see the word without the flush.
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Helper mode: a run with a fetched document in its folder, until
    // killed; says where the document is.
    if (argc > 1 && std::strcmp(argv[1], kKeepDocumentSwitch) == 0) {
        QCoreApplication app(argc, argv);
        QFile document(OwnTempFolder(SystemTempFolder()) + QStringLiteral("20261225-0a1b2c3d.pdf"));
        if (!document.open(QIODevice::WriteOnly) || document.write("%PDF-1.4 patient record\n") <= 0)
            return 1;
        // Closed before the path is printed, so the file is complete when the test reads its name.
        document.close();
        std::printf("%s\n", qPrintable(document.fileName()));
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    QApplication app(argc, argv);
    tst_startup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
