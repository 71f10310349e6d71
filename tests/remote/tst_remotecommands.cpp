// The two remote commands end to end: a real docserver over gRPC, the real
// main window, and a peer on loopback sending the commands as another
// program would.

#include "app/SessionState.h"
#include "documents/DocumentList.h"
#include "documents/OfflineRequests.h"
#include "remote/RemoteListener.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "server/RemoteActivation.h"
#include "tests/app/MainWindowTestUtil.h"
#include "tests/remote/RemoteTestUtil.h"
#include "tests/support/ServerFixture.h"
#include "viewer/frmMain.h"

#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {
// Planted in the status panel or the receive buffer before a command is sent. The wait ends when
// it has been replaced, so it must be a text that no command here produces. An empty result also
// counts as a change.
const QString kSentinel = QStringLiteral("<before>");
// Planted in LastSearch.HN by init. If it is still there after a command, no search was recorded.
const QString kUntouchedHN = QStringLiteral("<untouched>");

// Builds the command as raw bytes, for example $LOGON$user$$$secret, with no line end, because a
// line end would be taken as part of the password.
QByteArray Logon(const char* user, const char* password)
{
    return QByteArray("$LOGON$") + user + "$$$" + password;
}

// Goes back one year at a time through YearBefore, because repeated steps starting on 29 February
// can end on another day than one jump over several years. Zero years gives the date itself.
QDate YearsBefore(const QDate& date, int years)
{
    QDate d = date;
    for (int i = 0; i < years; ++i)
        d = YearBefore(d);
    return d;
}
} // namespace

// Each test gets its own window, session, listener and connected peer, while the server fixture is
// shared. Peer and listener live in the same process, so a command is only served while the test
// lets events run, which the waiting helpers do.
class tst_remotecommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void logonSetsRightsWithoutDialog_data();
    void logonSetsRightsWithoutDialog();
    void logonWithoutServerStillShowsUser();
    void peerClosingRightAfterSendingIsServed();
    void searchFillsVisitList_data();
    void searchFillsVisitList();
    void searchTextTakenAsSent_data();
    void searchTextTakenAsSent();
    void notFoundMessageOnlyAfterDialogSearch();
    void searchIgnored_data();
    void searchIgnored();
    void logonClearsPatient();
    void commandWaitsWhileLogonAsks();

private:
    // Sends one command and waits until the log-on wrote panel 1.
    bool SendLogon(const QByteArray& bytes);
    // Sends one command and waits until it was dispatched.
    bool SendAndWait(const QByteArray& bytes);

    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> window_;
    std::unique_ptr<ScriptedBoxes> boxes_;
    std::unique_ptr<QTcpSocket> peer_;
    uint16_t port_ = 0;
};

void tst_remotecommands::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

void tst_remotecommands::cleanupTestCase()
{
    // Runs after the last cleanup, when the window and the session that talk to the server are
    // already gone.
    fx_.reset();
}

void tst_remotecommands::init()
{
    ClearSettings();
    ClearSession();
    // The server object is created without a log-on, so each test starts with nobody logged on.
    // The "nobody logged on" row of searchIgnored depends on this.
    Session.Server = CreateObject(fx_->ClassName(), fx_->Host());
    Session.ServerHost = fx_->Host();
    LastSearch = SearchParameters{};
    LastSearch.HN = kUntouchedHN;
    HasSearched = false;
    SearchDialogResult = 0;
    boxes_ = std::make_unique<ScriptedBoxes>();
    window_ = std::make_unique<frmMain>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));

    port_ = FreeListenPort();
    QVERIFY(port_ != 0);
    // FreeListenPort picks from 20000 up to 31999, so the port fits the signed 16-bit setting. It
    // has to be stored before listening starts.
    SaveListenPort(static_cast<int16_t>(port_));
    StartListening();
    QVERIFY(IsRemoteListening());
    peer_ = ConnectPeer(port_);
    QVERIFY(peer_->state() == QAbstractSocket::ConnectedState);
    // The peer sees its connection as established before the listener has accepted it, so the
    // listener's own view is awaited as well.
    QTRY_VERIFY(IsRemotePeerConnected());
    // Anything shown during start-up is dropped, so the tests count only the boxes their commands
    // raise.
    boxes_->shown.clear();
}

void tst_remotecommands::cleanup()
{
    // The peer and the listener go before the window, so no command can arrive for a window that
    // no longer exists.
    peer_.reset();
    StopListening();
    window_.reset();
    boxes_.reset();
    ClearSession();
}

// Panel 1 gets the sentinel, the bytes are sent, and qWaitFor runs events until the log-on has
// written a user name there. It returns false after ten seconds without a change.
bool tst_remotecommands::SendLogon(const QByteArray& bytes)
{
    SetStatusText(kPanelUser, kSentinel);
    peer_->write(bytes);
    peer_->flush();
    return QTest::qWaitFor([] { return StatusText(kPanelUser) != kSentinel; }, 10000);
}

// Works for ignored commands too, since only the receive buffer has to change. It says nothing
// about what the command did, so callers check that themselves.
bool tst_remotecommands::SendAndWait(const QByteArray& bytes)
{
    ReceiveBuffer = kSentinel;
    peer_->write(bytes);
    peer_->flush();
    return QTest::qWaitFor([] { return ReceiveBuffer != kSentinel; }, 10000);
}

void tst_remotecommands::logonSetsRightsWithoutDialog_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("panel");
    QTest::addColumn<bool>("canSearch");
    QTest::addColumn<bool>("canAdd");

    QTest::newRow("doctor: search only") << Logon(kDoctorUser, kDoctorPassword) << "DOCTOR" << true << false;
    QTest::newRow("clerk: search and add") << Logon(kClerkUser, kClerkPassword) << "CLERK" << true << true;
    QTest::newRow("account without rights") << Logon(kNobodyUser, kNobodyPassword) << "NOBODY" << false << false;
    // A refused log-on still shows the name that was sent, in capitals. Only the rights tell it
    // from a successful one.
    QTest::newRow("wrong password") << Logon(kDoctorUser, "wrong") << "DOCTOR" << false << false;
    QTest::newRow("disabled account") << Logon(kDisabledUser, kDisabledPassword) << "DISABLED" << false << false;
    // After the prefix only $$$ is left, so user name and password are both empty. The panel
    // becomes empty, which still differs from the sentinel and ends the wait.
    QTest::newRow("only the separator") << QByteArray("$LOGON$$$$") << "" << false << false;
    // Spaces outside the command are trimmed before the password is cut out. If they were not, the
    // log-on would fail and the search right would be missing.
    QTest::newRow("spaces around the command") << "  " + Logon(kViewerUser, kViewerPassword) + "  "
                                               << "VIEWER" << true << false;
    // The search arrives with the log-on and ends up in its password.
    QTest::newRow("search sent together")
        << Logon(kDoctorUser, kDoctorPassword) + "$SEARCHPAT$" + kThaiHN << "DOCTOR" << false << false;
    QTest::newRow("line break ends up in the password") << Logon(kDoctorUser, kDoctorPassword) + "\r\n"
                                                        << "DOCTOR" << false << false;
    // Code page 874 (the default) whose bytes are valid UTF-8 as well ("ź").
    QTest::newRow("thai user name in code page 874")
        << QByteArray("$LOGON$\xC5\xBA$$$x") << QStringLiteral("ลบ") << false << false;
}

void tst_remotecommands::logonSetsRightsWithoutDialog()
{
    QFETCH(QByteArray, command);
    QFETCH(QString, panel);
    QFETCH(bool, canSearch);
    QFETCH(bool, canAdd);

    // Start from a user with every right, so both directions show.
    QVERIFY(SendLogon(Logon(kClerkUser, kClerkPassword)));
    QVERIFY(window_->Toolbar1->IsEnabled(1));
    QVERIFY(window_->Toolbar1->IsEnabled(2));

    // A made-up name that the command must leave alone: a remote log-on goes to the server object
    // and not to the session's user field.
    Session.UserName = QStringLiteral("earlier-user");
    QVERIFY(SendLogon(command));
    QCOMPARE(StatusText(kPanelUser), panel);
    QCOMPARE(window_->Toolbar1->IsEnabled(1), canSearch);
    // Buttons 2 and 3 both follow the right to add, button 1 follows the right to search, and
    // button 4 stays enabled in every row.
    QCOMPARE(window_->Toolbar1->IsEnabled(2), canAdd);
    QCOMPARE(window_->Toolbar1->IsEnabled(3), canAdd);
    QVERIFY(window_->Toolbar1->IsEnabled(4));

    // No log-on dialog, no message, the session's own user untouched, and
    // no search ran.
    QVERIFY(boxes_->shown.isEmpty());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QCOMPARE(Session.UserName, QStringLiteral("earlier-user"));
    QCOMPARE(LastSearch.HN, kUntouchedHN);
    QVERIFY(Session.CurrentHN.isEmpty());
}

// A sender that writes its command and closes at once: the close arrives
// while the command still runs, and the listener must come through it.
void tst_remotecommands::peerClosingRightAfterSendingIsServed()
{
    // Written out instead of calling SendLogon, because that helper would run events until the
    // command was done. Here the close has to follow the bytes at once.
    SetStatusText(kPanelUser, kSentinel);
    peer_->write(Logon(kClerkUser, kClerkPassword));
    peer_->flush();
    // Closes only after the pending bytes have been written, so the listener gets the whole
    // command and then the end of the connection.
    peer_->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(StatusText(kPanelUser), QStringLiteral("CLERK"), 10000);
    QVERIFY(window_->Toolbar1->IsEnabled(2));
    QTRY_VERIFY(IsRemoteListening());

    peer_ = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    // The new peer sends no log-on of its own. The search works because the rights from the first
    // connection belong to the session's server object and outlive the peer.
    QVERIFY(SendAndWait("$SEARCHPAT$" + QByteArray(kThaiHN)));
    QTRY_COMPARE(Session.CurrentHN, QString(kThaiHN));
}

void tst_remotecommands::logonWithoutServerStillShowsUser()
{
    // Rights are granted first, so the disabled buttons at the end show that they were taken away
    // and not merely never set.
    QVERIFY(SendLogon(Logon(kClerkUser, kClerkPassword)));
    QVERIFY(window_->Toolbar1->IsEnabled(1));
    Session.Server.reset();
    QVERIFY(SendLogon(Logon(kDoctorUser, kDoctorPassword)));
    QCOMPARE(StatusText(kPanelUser), QStringLiteral("DOCTOR"));
    // Without a server no right can be read, so none is shown.
    QVERIFY(!window_->Toolbar1->IsEnabled(1));
    QVERIFY(!window_->Toolbar1->IsEnabled(2));
    QVERIFY(!window_->Toolbar1->IsEnabled(3));
    QVERIFY(boxes_->shown.isEmpty());
}

void tst_remotecommands::searchFillsVisitList_data()
{
    QTest::addColumn<QString>("period"); // stored "Search Period", null for none
    QTest::addColumn<int>("years");
    // The null string means that nothing is stored, and the search then goes back two years.
    QTest::newRow("default period") << QString() << 2;
    QTest::newRow("five years") << "5" << 5;
}

void tst_remotecommands::searchFillsVisitList()
{
    QFETCH(QString, period);
    QFETCH(int, years);
    // isNull tells "nothing stored" from a stored value. The setting is saved before the command
    // arrives, so the search can pick it up.
    if (!period.isNull())
        SaveSetting(kSecWorkstation, QStringLiteral("Search Period"), period);

    QVERIFY(SendLogon(Logon(kDoctorUser, kDoctorPassword)));
    peer_->write(QByteArray("$SEARCHPAT$") + kThaiHN);
    // CurrentHN was empty before, so its change to the patient's number shows that the search has
    // come back.
    QTRY_COMPARE_WITH_TIMEOUT(Session.CurrentHN, QString::fromUtf8(kThaiHN), 10000);

    const QDate today = QDate::currentDate();
    QCOMPARE(LastSearch.HN, QString::fromUtf8(kThaiHN));
    QCOMPARE(LastSearch.LastDate, today);
    QCOMPARE(LastSearch.FirstDate, YearsBefore(today, years));
    QCOMPARE(LastSearch.NumberKind, 0);
    QCOMPARE(LastSearch.Limit, int16_t(50));
    QVERIFY(LastSearch.VNText.isEmpty());
    QVERIFY(LastSearch.ANText.isEmpty());
    // A remote search fills LastSearch but leaves HasSearched as init set it.
    QVERIFY(!HasSearched);

    QCOMPARE(Session.PatientName, QString::fromUtf8(kThaiName));
    QVERIFY(Session.VisitCount > 0);
    QCOMPARE(window_->List2->ItemCount(1), int(Session.VisitCount));
    QVERIFY(Visits.VisitNumbers.contains(QString::fromUtf8(kThaiVN1)));
    // No visit is opened.
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
    QVERIFY(boxes_->shown.isEmpty());
}

void tst_remotecommands::searchTextTakenAsSent_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("hn");
    // Only spaces around the whole command are trimmed. The space here stands after the prefix,
    // inside the command, and so becomes the first character of the HN.
    QTest::newRow("leading space kept") << QByteArray("$SEARCHPAT$ ") + kThaiHN << " " + QString(kThaiHN);
    QTest::newRow("trailing carriage return kept")
        << QByteArray("$SEARCHPAT$") + kThaiHN + "\r" << QString(kThaiHN) + "\r";
    QTest::newRow("outer spaces trimmed") << QByteArray("   $SEARCHPAT$") + kLatinHN + "   " << QString(kLatinHN);
    // Code page 874 (the default) whose bytes are valid UTF-8 as well ("á").
    QTest::newRow("thai HN in code page 874") << QByteArray("$SEARCHPAT$91\xC3\xA1") << QStringLiteral("91รก");
}

void tst_remotecommands::searchTextTakenAsSent()
{
    QFETCH(QByteArray, command);
    QFETCH(QString, hn);
    QVERIFY(SendLogon(Logon(kDoctorUser, kDoctorPassword)));
    QVERIFY(SendAndWait(command));
    // The HN is recorded whether or not the server finds a patient, so even numbers with stray
    // characters can be compared.
    QCOMPARE(LastSearch.HN, hn);
    // Whatever the server makes of it, nothing is said at start-up.
    QVERIFY(boxes_->shown.isEmpty());
}

void tst_remotecommands::notFoundMessageOnlyAfterDialogSearch()
{
    QVERIFY(SendLogon(Logon(kDoctorUser, kDoctorPassword)));
    SearchDialogResult = 1; // left by an earlier search from the dialog
    QVERIFY(SendAndWait(QByteArray("$SEARCHPAT$") + kNoVisitHN));
    QCOMPARE(LastSearch.HN, QString::fromUtf8(kNoVisitHN));
    // Polled, because the end of SendAndWait does not promise that the box has already been shown.
    QTRY_COMPARE(boxes_->shown.size(), 1);
    QCOMPARE(boxes_->shown.at(0).title, QStringLiteral("ค้นหาข้อมูล"));

    // With 4 in place of 1 the same empty result must pass without a word, so the value left by
    // the dialog decides whether the message appears.
    SearchDialogResult = 4;
    boxes_->shown.clear();
    QVERIFY(SendAndWait(QByteArray("$SEARCHPAT$") + kNoVisitHN));
    QCoreApplication::processEvents();
    QVERIFY(boxes_->shown.isEmpty());
    // The commands run in order: the next dialog search's message is the
    // only one, so the one before said nothing.
    SearchDialogResult = 1;
    QVERIFY(SendAndWait(QByteArray("$SEARCHPAT$") + kNoVisitHN));
    QTRY_COMPARE(boxes_->shown.size(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(boxes_->shown.size(), 1);
}

void tst_remotecommands::searchIgnored_data()
{
    QTest::addColumn<QByteArray>("logon"); // empty: nobody logged on
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("nobody logged on") << QByteArray() << QByteArray("$SEARCHPAT$") + kThaiHN;
    QTest::newRow("user without search right")
        << Logon(kNobodyUser, kNobodyPassword) << QByteArray("$SEARCHPAT$") + kThaiHN;
    QTest::newRow("empty HN") << Logon(kDoctorUser, kDoctorPassword) << QByteArray("$SEARCHPAT$");
    // The prefix is compared with regard to case, so this is no command at all.
    QTest::newRow("lower-case prefix") << Logon(kDoctorUser, kDoctorPassword) << QByteArray("$searchpat$") + kThaiHN;
    // Without $$$ the text cannot be split into user and password, so the log-on is dropped as a
    // whole and the earlier user stays in the panel.
    QTest::newRow("log-on without separator") << Logon(kDoctorUser, kDoctorPassword) << QByteArray("$LOGON$") + kThaiHN;
}

void tst_remotecommands::searchIgnored()
{
    QFETCH(QByteArray, logon);
    QFETCH(QByteArray, command);
    if (!logon.isEmpty())
        QVERIFY(SendLogon(logon));
    // Read before the command, since the panel differs from row to row and has to be unchanged
    // afterwards.
    const QString panel = StatusText(kPanelUser);

    QVERIFY(SendAndWait(command));
    // Pending events are run once more, so a search that was merely delayed would show up in the
    // checks below.
    QCoreApplication::processEvents();
    QCOMPARE(LastSearch.HN, kUntouchedHN);
    QVERIFY(Session.CurrentHN.isEmpty());
    QCOMPARE(window_->List2->ItemCount(1), 0);
    QCOMPARE(StatusText(kPanelUser), panel);
    QVERIFY(boxes_->shown.isEmpty());
    // The connection stays open.
    QVERIFY(IsRemotePeerConnected());
}

void tst_remotecommands::logonClearsPatient()
{
    QVERIFY(SendLogon(Logon(kDoctorUser, kDoctorPassword)));
    peer_->write(QByteArray("$SEARCHPAT$") + kThaiHN);
    QTRY_COMPARE_WITH_TIMEOUT(Session.CurrentHN, QString::fromUtf8(kThaiHN), 10000);
    QVERIFY(window_->List2->ItemCount(1) > 0);

    // A second user logs on while a patient is shown. Patient number, name and visit list must all
    // be emptied, so nothing found by the first user stays on screen.
    QVERIFY(SendLogon(Logon(kViewerUser, kViewerPassword)));
    QVERIFY(Session.CurrentHN.isEmpty());
    QVERIFY(Session.PatientName.isEmpty());
    QCOMPARE(window_->List2->ItemCount(1), 0);
    QCOMPARE(StatusText(kPanelUser), QStringLiteral("VIEWER"));
}

void tst_remotecommands::commandWaitsWhileLogonAsks()
{
    // A user who may search is logged on, so a search run at once would
    // show.
    QVERIFY(SendLogon(Logon(kClerkUser, kClerkPassword)));
    const FixtureVisit offline = fx_->Visit(QString::fromUtf8(kThaiVN3));
    QVERIFY(offline.id != 0);
    // One pending request with DontAskAgain off is what makes the next log-on stop and ask.
    Offline.PendingRequests = IntArray{offline.id};
    Offline.PendingCount = 1;
    Offline.DontAskAgain = false;

    // While the off-line question waits, the peer sends a search; it must
    // not run before the log-on it follows has finished.
    QString hnWhileAsking = QStringLiteral("<not asked>");
    // This handler runs while the log-on is waiting for its answer. It adds the message to
    // boxes_->shown itself, because the checks below count it there.
    SetMsgBoxHandler([&](const ShownMessage& message) {
        boxes_->shown.push_back(message);
        peer_->write(QByteArray("$SEARCHPAT$") + kThaiHN);
        peer_->flush();
        // Events keep running for 300 ms inside the question, long enough for the search to
        // arrive. If the listener did not hold it back, it would run now under the clerk's rights
        // and change LastSearch.HN.
        QTest::qWait(300);
        hnWhileAsking = LastSearch.HN;
        return int(vbYes); // keep the requests
    });

    // The sentinel in the panel is replaced only when the log-on finishes, so this returns after
    // the question has been answered.
    QVERIFY(SendLogon(Logon(kDoctorUser, kDoctorPassword)));
    QCOMPARE(boxes_->shown.size(), 1);
    QCOMPARE(boxes_->shown.at(0).text, OfflineSettleText());
    QCOMPARE(hnWhileAsking, kUntouchedHN);
    QCOMPARE(StatusText(kPanelUser), QStringLiteral("DOCTOR"));
    QVERIFY(window_->Toolbar1->IsEnabled(1));
    // Then the search runs with the doctor's rights.
    QTRY_COMPARE_WITH_TIMEOUT(Session.CurrentHN, QString::fromUtf8(kThaiHN), 10000);
    // Answering Yes kept the request, so it is still pending after the change of user.
    QCOMPARE(Offline.PendingCount, int16_t(1));
}

QTEST_MAIN(tst_remotecommands)
#include "tst_remotecommands.moc"
