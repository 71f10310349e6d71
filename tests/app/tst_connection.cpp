/*
 * Tests how the program picks, reaches and remembers its server: the recent list, the class named
 * by the command line, the swap of the workstation's address for its name, and connecting, failing
 * and reconnecting. The data-driven helper tests need no server, while the others use the fixture,
 * a dead port or a small server of another protocol version. Session and settings are global, so
 * init resets both before each test. Message boxes are answered from a queue and dialogs by a
 * WhenModal watch, and both must be set up before the call that opens them.
 */
#include "MainWindowTestUtil.h"

#include "app/Connection.h"
#include "app/LogOn.h"
#include "app/PictureButton.h"
#include "app/frmSelServer.h"
#include "tests/support/ServerFixture.h"
#include "viewer/frmMain.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>
#include <docviewer/v1/docviewer.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// Writes the keys "1" to "5". value(i) gives an empty string past the end of the list, so a
// shorter list clears the remaining entries.
void SaveRecent(const QStringList& list)
{
    for (int i = 0; i < 5; ++i)
        SaveSetting(kSecLastServer, QString::number(i + 1), list.value(i));
}

// Picks "Other Location" in the Select Server dialog, types `host`, OK.
std::shared_ptr<bool> ChooseOtherServer(const QString& host)
{
    // Call this before the code that opens the dialog, as that code blocks until the dialog
    // closes. The host is captured by value because the action runs after this function has
    // returned.
    return WhenModal<frmSelServer>([host](frmSelServer* d) {
        d->Option1[5]->click();
        d->Text1->setText(host);
        d->cmdOK->click();
    });
}

// A loopback port with nothing listening.
QString DeadHost()
{
    return QStringLiteral("127.0.0.1:1");
}

// A real server on loopback that speaks a later protocol version, so it
// cannot support this client's requests.
class LaterVersionServer final : public docviewer::v1::DocumentService::Service {
public:
    LaterVersionServer()
    {
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free port. BuildAndStart writes the number to port_, so
        // Host() is meaningful from then on.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    // Shut down here, while the service object that handles the calls still exists.
    ~LaterVersionServer() override { server_->Shutdown(); }

    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    grpc::Status Activate(grpc::ServerContext*, const docviewer::v1::ActivateRequest*,
                          docviewer::v1::ActivateReply* reply) override
    {
        // The call itself succeeds; it is the version in the reply that the client has to turn
        // down.
        reply->set_protocol_version(2);
        return grpc::Status::OK;
    }

private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

} // namespace

class tst_Connection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void pushedList_data();
    void pushedList();
    void pushStoresAllFiveEntries();
    void serverClass_data();
    void serverClass();
    void commandLineIsTheArgumentsJoined();
    void resolveWorkstationHost_data();
    void resolveWorkstationHost();

    void connectsAndShowsHost();
    void emptyRecentListAsksForServerFirst();
    void failureOkShowsDialogAndRetries();
    void failureCancelEndsProgram();
    void failureCancelledDialogRetriesSameHost();
    void silentFailureLeavesNoConnection();
    void failureReasonWrittenToLog_data();
    void failureReasonWrittenToLog();
    void unsupportedRequestIsFatalAndForgetsHost();
    void badHostFailsWithoutHang_data();
    void badHostFailsWithoutHang();
    void ownIpAddressCreatesOnComputerName();
    void reconnectKeepsUser();
    void newServerGetsTheUserTheOldOneHeld();
    void reconnectCancelledKeepsConnection();

    void selectServerDialog();

private:
    // Tests against the server start with this.
    bool ServerUp() const { return fx_ && fx_->Ok(); }
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> window_;
    // Raised by the end-program handler and set back to 0 by init.
    int endCount_ = 0;
};

// A fixture that failed to start is not reported here, so the tests that need no server still run;
// the others check ServerUp() themselves. The handler counts requests to end the program instead
// of letting them end the test run.
void tst_Connection::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    SetEndProgramHandler([this] { ++endCount_; });
}

void tst_Connection::init()
{
    ClearSettings();
    ClearSession();
    // An empty override, which is not the same as none: it keeps the test program's own arguments
    // from choosing the server class.
    SetCommandLineOverride(QString());
    endCount_ = 0;
    window_ = std::make_unique<frmMain>();
    window_->show();
}

void tst_Connection::cleanup()
{
    window_.reset();
    ClearSession();
}

void tst_Connection::pushedList_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("after");

    const QStringList full{"A", "B", "C", "D", "E"};
    QTest::newRow("present host moves to the top") << full << "C" << QStringList{"C", "A", "B", "D", "E"};
    QTest::newRow("new host drops the oldest") << full << "F" << QStringList{"F", "A", "B", "C", "D"};
    // Empty entries between hosts drop out and the list is filled up to five again.
    QTest::newRow("gaps close up") << QStringList{"A", "", "B", "", ""} << "A" << QStringList{"A", "B", "", "", ""};
    // An empty name is put on top like a host and is not closed up as a gap; E falls off the end.
    QTest::newRow("empty host on top keeps four") << full << "" << QStringList{"", "A", "B", "C", "D"};
    QTest::newRow("empty list") << QStringList{"", "", "", "", ""} << "srv1" << QStringList{"srv1", "", "", "", ""};
    QTest::newRow("case differs: separate entries")
        << QStringList{"srv", "B", "", "", ""} << "SRV" << QStringList{"SRV", "srv", "B", "", ""};
    // The A in first place is taken out and put back on top, while the one in third place stays,
    // so the list ends as it began.
    QTest::newRow("only the first copy is removed")
        << QStringList{"A", "B", "A", "", ""} << "A" << QStringList{"A", "B", "A", "", ""};
    QTest::newRow("top host pushed again") << full << "A" << full;
}

void tst_Connection::pushedList()
{
    QFETCH(QStringList, before);
    QFETCH(QString, host);
    QFETCH(QStringList, after);
    SaveRecent(before);
    PushRecentServer(host);
    QCOMPARE(RecentServers(), after);
}

// Reads the stored keys directly. The empty name pushes A to D down one place, so key "1" goes
// from A to empty and key "5" from E to D.
void tst_Connection::pushStoresAllFiveEntries()
{
    SaveRecent({"A", "B", "C", "D", "E"});
    PushRecentServer(QString());
    // The emptied entry is written, not left behind.
    QCOMPARE(GetSetting(kSecLastServer, "1"), QString());
    QCOMPARE(GetSetting(kSecLastServer, "5"), QString("D"));
}

// The command line is matched as a whole, trimmed and without regard to case, not argument by
// argument. That is why "/useoracle /2" selects neither class and falls back to the default, as
// does a digit outside 2 to 5.
void tst_Connection::serverClass_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("className");
    QTest::newRow("empty") << ""
                           << "Halvex.Wystan";
    QTest::newRow("sybase") << "/usesybase"
                            << "Halvex.Quen_SYB";
    QTest::newRow("oracle any case, spaces around") << "  /UseOracle  "
                                                    << "Halvex.Quen_ORC";
    QTest::newRow("oracle with a further argument") << "/useoracle /2"
                                                    << "Halvex.Wystan";
    QTest::newRow("2") << "/2"
                       << "Halvex.Wystan2";
    QTest::newRow("3") << "/3"
                       << "Halvex.Wystan3";
    QTest::newRow("4") << "/4"
                       << "Halvex.Wystan4";
    QTest::newRow("5") << " /5"
                       << "Halvex.Wystan5";
    QTest::newRow("6 is unknown") << "/6"
                                  << "Halvex.Wystan";
    QTest::newRow("without the slash") << "2"
                                       << "Halvex.Wystan";
    QTest::newRow("anything else") << "-platform offscreen"
                                   << "Halvex.Wystan";
}

void tst_Connection::serverClass()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, className);
    QCOMPARE(ServerClassFor(commandLine), className);
}

void tst_Connection::commandLineIsTheArgumentsJoined()
{
    // nullopt removes the override set by init, so CommandLine() reads the real arguments.
    SetCommandLineOverride(std::nullopt);
    QStringList args = QCoreApplication::arguments();
    // The first argument is the program's own name, which is not part of the command line.
    args.removeFirst();
    QCOMPARE(CommandLine(), args.join(' '));
    SetCommandLineOverride(QString("/useoracle"));
    QCOMPARE(CommandLine(), QString("/useoracle"));
}

void tst_Connection::resolveWorkstationHost_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("created");
    QTest::newRow("own address") << "10.0.0.7"
                                 << "WS07"
                                 << "10.0.0.7"
                                 << "WS07";
    // The address is compared without the port, and the port is then carried over to the name.
    QTest::newRow("own address with port") << "10.0.0.7"
                                           << "WS07"
                                           << "10.0.0.7:6000"
                                           << "WS07:6000";
    // This address begins with the stored one, so a comparison of the beginning alone would
    // replace it wrongly.
    QTest::newRow("other address") << "10.0.0.7"
                                   << "WS07"
                                   << "10.0.0.70"
                                   << "10.0.0.70";
    QTest::newRow("name stays") << "10.0.0.7"
                                << "WS07"
                                << "docsrv"
                                << "docsrv";
    // With no address stored nothing can match, and the host must not be replaced by the empty
    // name.
    QTest::newRow("nothing stored") << ""
                                    << ""
                                    << "10.0.0.7"
                                    << "10.0.0.7";
    QTest::newRow("empty host") << "10.0.0.7"
                                << "WS07"
                                << ""
                                << "";
}

void tst_Connection::resolveWorkstationHost()
{
    QFETCH(QString, ip);
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QString, created);
    SaveSetting(kSecWorkstation, "IP Address", ip);
    SaveSetting(kSecWorkstation, "Computer Name", name);
    QCOMPARE(ResolveWorkstationHost(host), created);
}

void tst_Connection::connectsAndShowsHost()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    SaveRecent({"old1", "old2", "", "", ""});
    // The spaces are there to be trimmed. ConnectToServer takes the host by reference, so the
    // caller's variable is checked for the cleaned text too.
    QString host = "  " + fx_->Host() + " ";
    QVERIFY(ConnectToServer(host, false, true));
    QCOMPARE(host, fx_->Host());
    QVERIFY(Session.Server);
    QCOMPARE(Session.ServerHost, fx_->Host());
    QCOMPARE(window_->StatusBar1->PanelText(kPanelServer), fx_->Host().toUpper());
    QCOMPARE(RecentServers(), (QStringList{fx_->Host(), "old1", "old2", "", ""}));
    QVERIFY(boxes.shown.isEmpty());
}

void tst_Connection::emptyRecentListAsksForServerFirst()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    auto asked = ChooseOtherServer(fx_->Host());
    // Both the host and the recent list are empty, as init removed the settings file. The dialog
    // must come before an attempt is made, so no failure box appears.
    QString host;
    QVERIFY(ConnectToServer(host, true, true));
    QVERIFY(*asked);
    QCOMPARE(host, fx_->Host());
    QCOMPARE(RecentServers().first(), fx_->Host());
    QVERIFY(boxes.shown.isEmpty());
}

void tst_Connection::failureOkShowsDialogAndRetries()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    // One answer for one failure. A second box would find the queue empty and get vbCancel, which
    // ends the program, and endCount_ would no longer be 0.
    boxes.answers = {vbOK};
    auto asked = ChooseOtherServer(fx_->Host());
    QString host = DeadHost();
    QVERIFY(ConnectToServer(host, false, true));
    QVERIFY(*asked);
    QCOMPARE(boxes.shown.size(), 1);
    const ShownMessage& m = boxes.shown.first();
    QCOMPARE(m.title, QString("Connect To Application Server"));
    QCOMPARE(m.style, vbOKCancel + vbCritical);
    QCOMPARE(m.text, "Can't connect to application server at: " + DeadHost() +
                         "\r     * Press 'OK' to select other server from list. or"
                         "\r     * Press 'CANCEL' to terminate program.");
    QCOMPARE(Session.ServerHost, fx_->Host());
    QCOMPARE(endCount_, 0);
    // The failed host stays on the list behind the good one.
    QCOMPARE(RecentServers().mid(0, 1), QStringList{fx_->Host()});
}

// Cancel in the failure box returns false and asks for the end of the program exactly once.
void tst_Connection::failureCancelEndsProgram()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbCancel};
    QString host = DeadHost();
    QVERIFY(!ConnectToServer(host, false, true));
    QCOMPARE(endCount_, 1);
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY(!Session.Server);
}

// The empty host is taken from the top of the recent list. OK in the first box opens the server
// dialog, cancelling that tries the same host again, and Cancel in the second box ends the
// program.
void tst_Connection::failureCancelledDialogRetriesSameHost()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbOK, vbCancel};
    SaveRecent({DeadHost(), "", "", "", ""});
    auto cancelled = WhenModal<frmSelServer>([](frmSelServer* d) { d->cmdCancel->click(); });
    QString host;
    QVERIFY(!ConnectToServer(host, false, true));
    QVERIFY(*cancelled);
    QCOMPARE(boxes.shown.size(), 2);
    QVERIFY(boxes.shown[1].text.contains(DeadHost()));
    QCOMPARE(endCount_, 1);
}

void tst_Connection::unsupportedRequestIsFatalAndForgetsHost()
{
    LaterVersionServer later;
    SaveRecent({later.Host(), "B", "", "", ""});
    ScriptedBoxes boxes;
    // One answer for each box: OK dismisses the fatal error, and Cancel answers the usual
    // connection failure that follows it.
    boxes.answers = {vbOK, vbCancel};
    QString host = later.Host();
    QVERIFY(!ConnectToServer(host, false, true));
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(boxes.shown[0].title, QString("Fatal Error"));
    // The mask keeps the icon bits of the style, so the check does not depend on which buttons the
    // box has.
    QCOMPARE(boxes.shown[0].style & 0x70, int(vbCritical));
    QCOMPARE(boxes.shown[0].text, QString("Automation Error :\r   If you are connecting to your current workstation.\r"
                                          "   You 'MUST' use your computer name rather than IP address.\r\r"
                                          "   * To avoid this error, please check 'Current workstation settings'."));
    // The host is forgotten, so the next connection asks for one.
    QCOMPARE(RecentServers().first(), QString());
    // The same result as pushing an empty name: the list of this host and B becomes empty, this
    // host, B.
    QCOMPARE(RecentServers().at(1), later.Host());
    QCOMPARE(boxes.shown[1].title, QString("Connect To Application Server"));
    QCOMPARE(endCount_, 1);
    QVERIFY(!Session.Server);
}

// A failed attempt also drops the connection that worked before it: the server, the host and the
// panel text are all reset. With the last argument false no box appears, and the unreachable host
// does not take the top of the recent list.
void tst_Connection::silentFailureLeavesNoConnection()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    QString good = fx_->Host();
    QVERIFY(ConnectToServer(good, false, true));
    QString host = DeadHost();
    QVERIFY(!ConnectToServer(host, false, false));
    QVERIFY(!Session.Server);
    QVERIFY(Session.ServerHost.isEmpty());
    QCOMPARE(window_->StatusBar1->PanelText(kPanelServer), QString("no connection"));
    QVERIFY(boxes.shown.isEmpty());
    QCOMPARE(RecentServers().first(), fx_->Host());
}

void tst_Connection::failureReasonWrittenToLog_data()
{
    // The user sees only that the connection failed; the log (standard
    // error) says why, with the error's code and description.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("logged"); // a pattern of the log line
    // The expected text is a regular expression, hence the escaped dots and brackets. The port is
    // matched as digits and the transport's wording may vary before "Connection refused".
    QTest::newRow("refused port") << DeadHost()
                                  << "cannot connect to the document server at 127\\.0\\.0\\.1:\\d+ "
                                     "\\(class Halvex\\.Wystan\\): error 0x800706ba: .*Connection refused";
    QTest::newRow("host text that is no host") << "no such host!"
                                               << "at no such host! \\(class Halvex\\.Wystan\\): error "
                                                  "0x800401e4: \"no such host!\" is not a server host";
}

void tst_Connection::failureReasonWrittenToLog()
{
    QFETCH(QString, host);
    QFETCH(QString, logged);
    ScriptedBoxes boxes;
    // Must come before the call. Besides keeping the warning out of the output, it fails the test
    // if no matching message arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logged));
    QString tried = host;
    QVERIFY(!ConnectToServer(tried, false, false));
    QVERIFY(boxes.shown.isEmpty());
}

void tst_Connection::badHostFailsWithoutHang_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("not a host name") << "no such host!";
    // Names under .invalid are reserved and do not resolve.
    QTest::newRow("resolves nowhere") << "nosuchhost.invalid:50735";
    // Ports end at 65535.
    QTest::newRow("port out of range") << "127.0.0.1:99999";
}

void tst_Connection::badHostFailsWithoutHang()
{
    QFETCH(QString, host);
    ScriptedBoxes boxes;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!ConnectToServer(host, false, false));
    // Within the call deadline.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(boxes.shown.isEmpty());
    QCOMPARE(window_->StatusBar1->PanelText(kPanelServer), QString("no connection"));
}

void tst_Connection::ownIpAddressCreatesOnComputerName()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    // The workstation's own address is one the server does not listen on;
    // only its computer name reaches it.
    SaveSetting(kSecWorkstation, "IP Address", "192.0.2.44");
    SaveSetting(kSecWorkstation, "Computer Name", "127.0.0.1");
    // The port of the real server goes with the workstation's address. The connection can succeed
    // only if the address is swapped for the computer name and the port is kept.
    QString host = "192.0.2.44:" + QString::number(fx_->Port());
    QVERIFY(ConnectToServer(host, false, false));
    // The swap applies to creating the server object; the session, the panel and the recent list
    // keep the host as it was given.
    QCOMPARE(Session.ServerHost, host);
    QCOMPARE(window_->StatusBar1->PanelText(kPanelServer), host);
    QCOMPARE(RecentServers().first(), host);
    QVERIFY(boxes.shown.isEmpty());
}

// A remote log-on gives the server the sender's user and leaves the
// session's fields alone; switching to the server of a visit must keep that
// user logged on.
void tst_Connection::newServerGetsTheUserTheOldOneHeld()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    QString first = fx_->Host();
    QVERIFY(ConnectToServer(first, false, true));
    // Set on the server object and not in the session, which is the state a remote log-on leaves
    // behind.
    Session.Server->SetUserName(kClerkUser);
    Session.Server->SetPassword(kClerkPassword);
    QVERIFY(Session.Server->IsLoggedOn());
    QVERIFY(Session.UserName.isEmpty());

    ServerFixture* second = fx_->StartSecondServer();
    QVERIFY(second && second->Ok());
    QString other = second->Host();
    QVERIFY(ConnectToServer(other, false, false));
    QVERIFY(Session.Server->IsLoggedOn());
    QVERIFY(Session.Server->CanAddDocuments());
    // The session's fields are still empty, so the user logged on at the second server must have
    // come from the old server object.
    QVERIFY(Session.UserName.isEmpty());
    QVERIFY(Session.Password.isEmpty());
}

// Here the user comes from the session's fields. Reconnect opens the server dialog, connects to
// the choice, logs the same user on there and clears the current HN, which is set beforehand so
// that the clearing can be seen.
void tst_Connection::reconnectKeepsUser()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    Session.UserName = kDoctorUser;
    Session.Password = kDoctorPassword;
    QString first = fx_->Host();
    QVERIFY(ConnectToServer(first, false, true));
    QVERIFY(Session.Server->IsLoggedOn());
    ServerFixture* second = fx_->StartSecondServer();
    QVERIFY(second && second->Ok());
    Session.CurrentHN = kThaiHN;

    auto asked = ChooseOtherServer(second->Host());
    Reconnect();
    QVERIFY(*asked);
    QCOMPARE(Session.ServerHost, second->Host());
    QCOMPARE(window_->StatusBar1->PanelText(kPanelServer), second->Host().toUpper());
    QVERIFY(Session.CurrentHN.isEmpty());
    QVERIFY(Session.Server->IsLoggedOn());
    QCOMPARE(RecentServers().mid(0, 2), (QStringList{second->Host(), fx_->Host()}));
}

void tst_Connection::reconnectCancelledKeepsConnection()
{
    QVERIFY2(ServerUp(), qPrintable(fx_->Error()));
    ScriptedBoxes boxes;
    QString first = fx_->Host();
    QVERIFY(ConnectToServer(first, false, true));
    // Kept to compare the object itself: a new connection to the same host would pass the check of
    // the host name but not this one.
    const auto server = Session.Server;
    auto cancelled = WhenModal<frmSelServer>([](frmSelServer* d) { QTest::keyClick(d, Qt::Key_Escape); });
    Reconnect();
    QVERIFY(*cancelled);
    QCOMPARE(Session.Server, server);
    QCOMPARE(Session.ServerHost, fx_->Host());
}

void tst_Connection::selectServerDialog()
{
    ScriptedBoxes boxes;
    SaveRecent({"alpha", "", "gamma", "", ""});
    // BeepCount() is a running total, so the checks below compare with its value at the start.
    const int beeps = BeepCount();
    frmSelServer d;
    d.show();
    // Needed for the focus checks further down, which fail in a window that is not active.
    QApplication::setActiveWindow(&d);
    QVERIFY(QTest::qWaitForWindowActive(&d));
    QCOMPARE(d.windowTitle(), QString("Select Server"));
    QCOMPARE(d.Option1[0]->text(), QString("alpha"));
    QCOMPARE(d.Option1[1]->text(), QString());
    QCOMPARE(d.Option1[2]->text(), QString("gamma"));
    QCOMPARE(d.Option1[5]->text(), QString("Other Location :"));
    QVERIFY(!d.Text1->isEnabled());

    // Nothing chosen, then an empty caption: only beeps.
    d.cmdOK->click();
    d.Option1[1]->click();
    d.cmdOK->click();
    // One beep for OK with no option chosen and one for an option whose caption is empty; the
    // dialog stays open after both.
    QCOMPARE(BeepCount(), beeps + 2);
    QVERIFY(d.isVisible());

    d.Option1[5]->click();
    QVERIFY(d.Text1->isEnabled());
    // Spaces alone count as no host, which adds the third beep.
    d.Text1->setText("   ");
    d.cmdOK->click();
    QCOMPARE(BeepCount(), beeps + 3);
    d.Option1[0]->click();
    QVERIFY(!d.Text1->isEnabled());

    d.Option1[5]->click();
    QVERIFY(d.Text1->hasFocus());
    d.Text1->setText("  delta ");
    // Moving the focus away is what trims the box, before OK is pressed.
    d.Option1[5]->setFocus();
    QCOMPARE(d.Text1->text(), QString("delta"));
    d.cmdOK->click();
    QVERIFY(Session.DialogAccepted);
    QVERIFY(!d.isVisible());
    // "delta" goes on top and the gap between "alpha" and "gamma" closes, so accepting the dialog
    // also updates the recent list.
    QCOMPARE(RecentServers(), (QStringList{"delta", "alpha", "gamma", "", ""}));
}

QTEST_MAIN(tst_Connection)
#include "tst_connection.moc"
