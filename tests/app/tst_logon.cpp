/*
 * Drives the log-on prompt, the idle log-off timer and the ways out of the program through a real
 * frmMain connected to a test server. One ServerFixture serves the whole run, while init() gives
 * each test cleared settings, a cleared session, a new window and a new connection. Dialogs are
 * modal, so the code that answers them is armed before the call that opens them: ScriptedPrompt
 * for the log-on form, ScriptedBoxes for message boxes, WhenModal for the others. Ending the
 * program reaches a handler that counts in endCount_, which lets a test check for it and go on.
 */
#include "MainWindowTestUtil.h"

#include "app/Connection.h"
#include "app/LogOn.h"
#include "app/PictureButton.h"
#include "app/frmALogOff.h"
#include "app/frmSelServer.h"
#include "app/frmSplash.h"
#include "components/LogonDialog.h"
#include "documents/OfflineRequests.h"
#include "remote/RemoteListener.h"
#include "search/SearchState.h"
#include "search/UpDown.h"
#include "tests/support/ServerFixture.h"
#include "viewer/frmMain.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// Compared as a whole with the text of the box, so the carriage returns and the spaces in front of
// each asterisk count.
const QString kLogonErrorText = QStringLiteral("Incorrect Username and/or Password.\r"
                                               "Do you want to try again ?\r"
                                               "      * YES    - try again\r"
                                               "      * NO     - connect to other server\r"
                                               "      * CANCEL - exit program\r");

// What the person at the log-on prompt does, one entry per showing.
struct PromptAnswer {
    QString user;
    QString password;
    // False cancels the prompt; user and password are then not used.
    bool ok = true;
};

// Answers the prompt each time it comes up, in order, and records what it
// showed. A showing beyond the script gives up.
class ScriptedPrompt {
public:
    // Arms for the first showing at once, so the object must exist before LogOn() is called. An
    // empty script arms too, and cancels that first showing.
    ScriptedPrompt(std::initializer_list<PromptAnswer> answers) : answers_(answers) { Arm(); }
    // A callback that captured this object can still be waiting here: after an accepted last
    // answer the script has armed once more. The flag marks the object as gone.
    ~ScriptedPrompt() { *alive_ = false; }
    // A copy would share alive_, so destroying one would switch off both, and the armed callback
    // would still write to the first.
    ScriptedPrompt(const ScriptedPrompt&) = delete;
    ScriptedPrompt& operator=(const ScriptedPrompt&) = delete;

    // Recorded before the answer is typed over it, so entry 1 holds what the form offered at its
    // second showing.
    QStringList shownUsers;
    QStringList shownPasswords;
    int Showings() const { return static_cast<int>(shownUsers.size()); }
    // Called after the texts are recorded and before an answer is taken, so it can call LogOn() or
    // RemoteSearch() while the prompt is still open.
    std::function<void()> whileShown; // runs inside every showing

private:
    // One arming covers one showing. The callback therefore arms again for the next showing before
    // it closes the current form.
    void Arm()
    {
        WhenModal<frmLogon>(
            [this](frmLogon* f) {
                shownUsers << f->txtUserName->text();
                shownPasswords << f->txtPassword->text();
                if (whileShown)
                    whileShown();
                // A used-up script cancels instead of failing, so an unexpected extra showing ends
                // by itself and is found through Showings().
                const PromptAnswer a = answers_.isEmpty() ? PromptAnswer{{}, {}, false} : answers_.takeFirst();
                // Must come before the click, which lets LogOn() go on and perhaps show the prompt
                // again. Example: with a wrong password followed by a cancel, the first showing
                // arms again because one answer is left; the second does not, since the list is
                // empty and ok is false.
                if (!answers_.isEmpty() || a.ok)
                    Arm(); // the prompt may come again
                if (a.ok) {
                    f->txtUserName->setText(a.user);
                    f->txtPassword->setText(a.password);
                    f->cmdOK->click();
                } else {
                    f->cmdCancel->click();
                }
            },
            10000, alive_);
    }
    // Used up from the front, one entry per showing.
    QList<PromptAnswer> answers_;
    // Shared with the armed callbacks, so the flag can still be read after this object is
    // destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

// Qt Test runs the test slots in the order declared here. A slot ending in _data supplies the rows
// for the slot of the same name, and initTestCase(), init() and cleanup() are found by their
// names.
class tst_LogOn : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void rightsSetToolbar_data();
    void rightsSetToolbar();
    void userSavedTrimmedAsLastUser();
    void lastUserOffered();
    void refusedThenRetried();
    void givingUpLeavesBothEmpty();
    void noLeadsToReconnect();
    void cancelEndsProgram();
    void secondCallWhileBusyReturns();
    void remoteSearchWhileLoggingOnShowsNothing();
    void logOffMenuSettlesAndPausesTimer();
    void statusPanelOneLogsOn();

    void idleTimer_data();
    void idleTimer();
    void commandsResetIdle();
    void patientOpenedSwitchesIdleTimerOn_data();
    void patientOpenedSwitchesIdleTimerOn();
    void autoLogOffDialog();
    void exitSettlesForcedThenCloses();
    void closeButtonDoesNotSettle();
    void aboutShowsSplashModally();
    void deadServerRefusesWithoutHang();

private:
    void Connect();
    // Created once in initTestCase(); init() only connects to it again.
    std::unique_ptr<ServerFixture> fx_;
    // Rebuilt for each test, so idle count, toolbar and timer do not carry over from the test
    // before.
    std::unique_ptr<frmMain> w_;
    // Lent to Session.LogonPrompt by address, so cleanup() takes the pointer back while this
    // object still exists.
    LogonDialog prompt_;
    // Set to zero by init(), so a test reads only its own count.
    int endCount_ = 0;
};

void tst_LogOn::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
    // Installed once for the whole run. Tests in which the program should end look for a count of
    // 1, the others for 0.
    SetEndProgramHandler([this] { ++endCount_; });
}

void tst_LogOn::init()
{
    ClearSettings();
    ClearSession();
    Session.LogonPrompt = &prompt_;
    endCount_ = 0;
    w_ = std::make_unique<frmMain>();
    w_->show();
    // Qt matches window shortcuts only in the active window. This makes the window active without
    // waiting for a window manager.
    QApplication::setActiveWindow(w_.get());
    Connect();
}

// Runs after a failed test too, where a check has returned early, so that box handler, window and
// session do not reach the next test.
void tst_LogOn::cleanup()
{
    SetMsgBoxHandler(nullptr);
    w_.reset();
    Session.LogonPrompt = nullptr;
    ClearSession();
}

// A failed check returns from this function alone, but it marks the test as failed, and Qt Test
// does not run a test body after a failed init().
void tst_LogOn::Connect()
{
    QString host = fx_->Host();
    QVERIFY(ConnectToServer(host, false, false));
}

// Expected rights per account: search belongs to button 1, add to buttons 2 and 3. Only the clerk
// has both, and the last row shows that a successful log-on by itself enables neither.
void tst_LogOn::rightsSetToolbar_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("search");
    QTest::addColumn<bool>("add");
    QTest::newRow("doctor searches") << kDoctorUser << kDoctorPassword << true << false;
    QTest::newRow("clerk adds documents") << kClerkUser << kClerkPassword << true << true;
    QTest::newRow("viewer searches") << kViewerUser << kViewerPassword << true << false;
    QTest::newRow("nobody has no rights") << kNobodyUser << kNobodyPassword << false << false;
}

void tst_LogOn::rightsSetToolbar()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, search);
    QFETCH(bool, add);
    ScriptedBoxes boxes;
    // Start from the opposite, so every button must be set.
    for (int i = 1; i <= 3; ++i)
        w_->Toolbar1->SetEnabled(i, i == 1 ? !search : !add);
    ScriptedPrompt person({{user, password}});
    LogOn();
    QCOMPARE(person.Showings(), 1);
    QVERIFY(boxes.shown.isEmpty());
    QVERIFY(Session.Server->IsLoggedOn());
    QCOMPARE(w_->StatusBar1->PanelText(kPanelUser), user.toUpper());
    QCOMPARE(w_->Toolbar1->IsEnabled(1), search);
    QCOMPARE(w_->Toolbar1->IsEnabled(2), add);
    QCOMPARE(w_->Toolbar1->IsEnabled(3), add);
    // Button 4 depends on neither right: it is expected to be enabled in each row, also for the
    // account without rights.
    QVERIFY(w_->Toolbar1->IsEnabled(4));
    QVERIFY(!IsLogonBusy());
}

// The name is stored even though the log-on is refused. The spaces are removed for the settings
// only; the session keeps them.
void tst_LogOn::userSavedTrimmedAsLastUser()
{
    ScriptedBoxes boxes;
    // Answers the box after the refusal. Cancel ends the attempt there, so no second prompt comes
    // up.
    boxes.answers = {vbCancel};
    ScriptedPrompt person({{"  someone  ", "x"}});
    LogOn();
    QCOMPARE(GetLastUser(), QString("someone"));
    // Given to the server as typed, refused: the question, then the end.
    QCOMPARE(Session.UserName, QString("  someone  "));
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(endCount_, 1);
}

// The stored name has to be in the form when it opens. The script records the text before typing,
// so the check does not see the script's own input.
void tst_LogOn::lastUserOffered()
{
    SaveLastUser(kViewerUser);
    ScriptedPrompt person({{kViewerUser, kViewerPassword}});
    LogOn();
    QCOMPARE(person.shownUsers, QStringList{kViewerUser});
    QVERIFY(Session.Server->IsLoggedOn());
}

// Two refusals, each answered with Yes, make three showings but only two boxes, because the third
// attempt succeeds.
void tst_LogOn::refusedThenRetried()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbYes, vbYes};
    ScriptedPrompt person({{kDoctorUser, "wrong"}, {kDoctorUser, "wrong again"}, {kDoctorUser, kDoctorPassword}});
    LogOn();
    QCOMPARE(person.Showings(), 3);
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(boxes.shown[0].text, kLogonErrorText);
    QCOMPARE(boxes.shown[0].title, QString("Logon Error"));
    QCOMPARE(boxes.shown[0].style, vbYesNoCancel + vbExclamation);
    // The prompt comes back with what was typed before.
    QCOMPARE(person.shownUsers[1], QString(kDoctorUser));
    QVERIFY(Session.Server->IsLoggedOn());
    QCOMPARE(w_->StatusBar1->PanelText(kPanelUser), QString("DOCTOR"));
    QCOMPARE(endCount_, 0);
}

void tst_LogOn::givingUpLeavesBothEmpty()
{
    ScriptedBoxes boxes;
    // This text and the enabled button are marks: giving up must empty user and password but leave
    // panel and toolbar as they were.
    w_->StatusBar1->SetPanelText(kPanelUser, "EARLIER");
    w_->Toolbar1->SetEnabled(1, true);
    // Filled beforehand, so that the check for an empty name proves that it was cleared.
    Session.UserName = kDoctorUser;
    ScriptedPrompt person({{{}, {}, false}});
    LogOn();
    QCOMPARE(person.Showings(), 1);
    QVERIFY(Session.UserName.isEmpty());
    QVERIFY(Session.Password.isEmpty());
    QVERIFY(boxes.shown.isEmpty());
    QVERIFY(!Session.Server->IsLoggedOn());
    QCOMPARE(w_->StatusBar1->PanelText(kPanelUser), QString("EARLIER"));
    QVERIFY(w_->Toolbar1->IsEnabled(1));
    QVERIFY(!IsLogonBusy());
    // Nothing is routed now.
    w_->DoCommand(kCmdNewDoc);
}

// No opens the choice of server. Cancelling that choice keeps the current server and brings the
// prompt back, where the second script entry gives up.
void tst_LogOn::noLeadsToReconnect()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbNo};
    // The result points to a flag that becomes true when the dialog has come up. It is read after
    // LogOn() returns, since the dialog opens and closes inside that call.
    auto reconnect = WhenModal<frmSelServer>([](frmSelServer* d) { d->cmdCancel->click(); });
    ScriptedPrompt person({{kDoctorUser, "wrong"}, {{}, {}, false}});
    LogOn();
    QVERIFY(*reconnect);
    QCOMPARE(person.Showings(), 2);
    // Same server, same user shown again; the password is typed afresh.
    QCOMPARE(person.shownUsers[1], QString(kDoctorUser));
    QCOMPARE(person.shownPasswords[1], QString());
    QCOMPARE(Session.ServerHost, fx_->Host());
    QCOMPARE(endCount_, 0);
}

void tst_LogOn::cancelEndsProgram()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbCancel};
    ScriptedPrompt person({{kDoctorUser, "wrong"}});
    LogOn();
    QCOMPARE(endCount_, 1);
    // The script is armed for a second showing after its accepted answer, so a count of 1 means
    // that Cancel did not bring the prompt back.
    QCOMPARE(person.Showings(), 1);
    QVERIFY(!IsLogonBusy());
}

void tst_LogOn::secondCallWhileBusyReturns()
{
    ScriptedPrompt person({{kDoctorUser, kDoctorPassword}});
    // Starts false, so the test also fails when the prompt does not come up and the lambda does
    // not run.
    bool busyInside = false;
    person.whileShown = [&] {
        busyInside = IsLogonBusy();
        LogOn(); // returns at once: no second prompt
    };
    LogOn();
    QVERIFY(busyInside);
    QCOMPARE(person.Showings(), 1);
    QVERIFY(!IsLogonBusy());
}

// The information system asks for a patient while the prompt is up: the
// rights are still the last user's, so nothing is searched, and whoever
// logs on (here an account without rights) finds no patient open.
void tst_LogOn::remoteSearchWhileLoggingOnShowsNothing()
{
    // Logs on as the earlier user without the prompt: name and password set on the server object
    // are enough, as the next check confirms.
    Session.Server->SetUserName(QString::fromLatin1(kDoctorUser));
    Session.Server->SetPassword(QString::fromLatin1(kDoctorPassword));
    QVERIFY(Session.Server->IsLoggedOn());
    ScriptedPrompt person({{kNobodyUser, kNobodyPassword}});
    person.whileShown = [] { RemoteSearch(QString::fromUtf8(kThaiHN)); };
    LogOn();
    QCOMPARE(person.Showings(), 1);
    QVERIFY2(Session.CurrentHN.isEmpty(), qPrintable(Session.CurrentHN));
}

void tst_LogOn::logOffMenuSettlesAndPausesTimer()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbYes};
    // The list and the count are filled by hand here and must agree: one visit, count 1.
    Offline.PendingRequests = {fx_->Visit(kThaiVN3).id};
    Offline.PendingCount = 1;
    Session.CurrentHN = kThaiHN;
    // Any value but 0 would do; it makes the reset visible.
    w_->IdleMinutes = 4;
    ScriptedPrompt person({{kDoctorUser, kDoctorPassword}});
    bool timerOff = false;
    // Read while the prompt is up, because the timer is running again once trigger() has returned.
    person.whileShown = [&] { timerOff = !w_->tmrALogOff->isActive(); };
    w_->mnuLogOn->trigger();
    QVERIFY(timerOff);
    QVERIFY(w_->tmrALogOff->isActive());
    QCOMPARE(w_->IdleMinutes, 0);
    // Settled before the prompt.
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, OfflineSettleText());
    QCOMPARE(person.Showings(), 1);
}

// A double click on the user panel is a second way to the prompt and also leaves the idle timer
// running.
void tst_LogOn::statusPanelOneLogsOn()
{
    ScriptedPrompt person({{kClerkUser, kClerkPassword}});
    QTest::mouseDClick(w_->StatusBar1->Panel(kPanelUser), Qt::LeftButton);
    QCOMPARE(person.Showings(), 1);
    QCOMPARE(w_->StatusBar1->PanelText(kPanelUser), QString("CLERK"));
    QVERIFY(w_->tmrALogOff->isActive());
}

void tst_LogOn::idleTimer_data()
{
    QTest::addColumn<QString>("autoLogOff");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("closingTick"); // 0: never
    QTest::newRow("0 never closes") << "0" << 5 << 0;
    QTest::newRow("1 closes at the first tick") << "1" << 1 << 1;
    QTest::newRow("3 closes at the third tick") << "3" << 5 << 3;
    // Stops one tick short of the limit: 29 ticks against a limit of 30 must not close anything.
    QTest::newRow("30") << "30" << 29 << 0;
}

// Calls the timer's handler directly, so each pass of the loop stands for one tick of 60000 ms
// without the wait.
void tst_LogOn::idleTimer()
{
    QFETCH(QString, autoLogOff);
    QFETCH(int, ticks);
    QFETCH(int, closingTick);
    ScriptedBoxes boxes;
    boxes.answers = {vbYes};
    SaveSetting(kSecWorkstation, "Auto Log Off", autoLogOff);
    // A pending request shows when the patient is closed: it is settled then.
    Offline.PendingRequests = {fx_->Visit(kThaiVN3).id};
    Offline.PendingCount = 1;
    Session.CurrentHN = kThaiHN;
    int closedAt = 0;
    for (int tick = 1; tick <= ticks; ++tick) {
        tmrALogOff_Timer();
        // Keeps the first tick that brought up a box. With a limit of 3 the list is still empty
        // after ticks 1 and 2, tick 3 shows the box, and closedAt becomes 3.
        if (closedAt == 0 && !boxes.shown.isEmpty())
            closedAt = tick;
        // The idle action switches the timer off. A stopped timer sends no more ticks, so the
        // direct calls have to stop as well.
        if (!w_->tmrALogOff->isActive())
            break;
    }
    QCOMPARE(closedAt, closingTick);
    if (closingTick > 0) {
        QVERIFY(!w_->tmrALogOff->isActive());
        QCOMPARE(w_->IdleMinutes, 0);
        QCOMPARE(boxes.shown[0].text, OfflineSettleText());
        // The user stays logged on to the server through it.
        QCOMPARE(Session.ServerHost, fx_->Host());
    } else {
        QVERIFY(w_->tmrALogOff->isActive());
        // A limit of 0 leaves the count at 0 however many ticks come. With a limit of 30 the count
        // goes up by one per tick and ends at 29.
        QCOMPARE(w_->IdleMinutes, autoLogOff == "0" ? 0 : ticks);
    }
}

// With a limit of 2 one tick raises the count to 1 without closing. Each action is tried from
// there to see whether it brings the count back to 0.
void tst_LogOn::commandsResetIdle()
{
    SaveSetting(kSecWorkstation, "Auto Log Off", "2");
    tmrALogOff_Timer();
    QCOMPARE(w_->IdleMinutes, 1);
    w_->Toolbar1_ButtonClick("VwPort");
    QCOMPARE(w_->IdleMinutes, 0);
    tmrALogOff_Timer();
    w_->mnuReSearch->trigger();
    QCOMPARE(w_->IdleMinutes, 0);
    tmrALogOff_Timer();
    QCOMPARE(w_->IdleMinutes, 1);
    // Keys and About do not count as activity.
    QTest::keyClick(w_.get(), Qt::Key_Down);
    QCOMPARE(w_->IdleMinutes, 1);

    // After an automatic log-off the timer is off until the next command.
    tmrALogOff_Timer();
    // The count stood at 1, as the arrow key had not reset it, so this tick was the second and
    // reached the limit of 2.
    QVERIFY(!w_->tmrALogOff->isActive());
    w_->Toolbar1_ButtonClick("VwPort");
    QVERIFY(w_->tmrALogOff->isActive());
    QCOMPARE(w_->tmrALogOff->interval(), 60000);
}

void tst_LogOn::patientOpenedSwitchesIdleTimerOn_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("Search Again (F12)") << "search again";
    QTest::newRow("remote search") << "remote";
}

void tst_LogOn::patientOpenedSwitchesIdleTimerOn()
{
    QFETCH(QString, command);
    ScriptedBoxes boxes;
    Session.Server->SetUserName(QString::fromLatin1(kDoctorUser));
    Session.Server->SetPassword(QString::fromLatin1(kDoctorPassword));
    QVERIFY(Session.Server->IsLoggedOn());
    // With a limit of 1 a single tick runs the idle action, so one tick after each opening is
    // enough.
    SaveSetting(kSecWorkstation, "Auto Log Off", "1");
    const QString hn = QString::fromUtf8(kThaiHN);
    const QDate today = QDate::currentDate();
    // F12 repeats a stored search. None has run in this window, so one is filled in by hand,
    // covering the five years up to today.
    LastSearch = SearchParameters{hn, today.addYears(-5), today, 0, QString(), QString(), 50};
    HasSearched = true;
    // Only the value "remote" takes the remote path; the other row presses the key.
    auto reopen = [&] {
        if (command == QLatin1String("remote"))
            RemoteSearch(hn);
        else
            QTest::keyClick(w_.get(), Qt::Key_F12);
    };

    reopen();
    QCOMPARE(Session.CurrentHN, hn);
    // The idle action closes the patient and switches the timer off.
    tmrALogOff_Timer();
    QVERIFY(Session.CurrentHN.isEmpty());
    QVERIFY(!w_->tmrALogOff->isActive());

    // Opening the patient again switches it on, so the patient is closed
    // again after the idle time.
    reopen();
    QCOMPARE(Session.CurrentHN, hn);
    QVERIFY(w_->tmrALogOff->isActive());
    QCOMPARE(w_->tmrALogOff->interval(), 60000);
    tmrALogOff_Timer();
    QVERIFY(Session.CurrentHN.isEmpty());
    QVERIFY(!w_->tmrALogOff->isActive());
    // Nothing is pending in this test, so closing the patient twice must not ask anything.
    QVERIFY(boxes.shown.isEmpty());
}

// The stored 29 lies just under the upper stop: one step down and three up would give 31, but the
// text must stay at 30.
void tst_LogOn::autoLogOffDialog()
{
    SaveSetting(kSecWorkstation, "Auto Log Off", "29");
    // A failed check returns from the handler alone. This becomes true only after the handler has
    // passed its checks, so the test can tell that they were reached.
    bool checked = false;
    // Clicks on the spin control's arrows as a person makes them.
    auto up = [](frmALogOff* d) { QTest::mouseClick(d->UpDown1->UpButton(), Qt::LeftButton); };
    auto down = [](frmALogOff* d) { QTest::mouseClick(d->UpDown1->DownButton(), Qt::LeftButton); };
    auto shown = WhenModal<frmALogOff>([&](frmALogOff* d) {
        QCOMPARE(d->windowTitle(), QString("Automatic Log Off"));
        QVERIFY(d->Text1->isReadOnly());
        QCOMPARE(d->Text1->text(), QString("29"));
        // The upper arrow is above the lower one and raises the number.
        QVERIFY(d->UpDown1->UpButton()->geometry().bottom() <= d->UpDown1->DownButton()->geometry().top());
        down(d);
        QCOMPARE(d->Text1->text(), QString("28"));
        for (int i = 0; i < 3; ++i)
            up(d);
        QCOMPARE(d->Text1->text(), QString("30"));
        checked = true;
        d->cmdOK->click();
    });
    w_->mnuConfigALogOff->trigger();
    QVERIFY(*shown);
    QVERIFY(checked);
    QCOMPARE(GetAutoLogOff(), int16_t(30));
    QVERIFY(w_->tmrALogOff->isActive());

    // Down to 0 and no further; Cancel keeps the stored value.
    shown = WhenModal<frmALogOff>([&](frmALogOff* d) {
        // From 30 it takes 30 clicks to reach 0; the two extra ones show that the number stops
        // there.
        for (int i = 0; i < 32; ++i)
            down(d);
        QCOMPARE(d->Text1->text(), QString("0"));
        d->cmdCancel->click();
    });
    w_->mnuConfigALogOff->trigger();
    QVERIFY(*shown);
    QCOMPARE(GetAutoLogOff(), int16_t(30));

    shown = WhenModal<frmALogOff>([&](frmALogOff* d) {
        // Changes the number to 29 first, so that Escape has something to discard.
        down(d);
        QTest::keyClick(d, Qt::Key_Escape);
    });
    w_->mnuConfigALogOff->trigger();
    QVERIFY(*shown);
    QCOMPARE(GetAutoLogOff(), int16_t(30));
}

void tst_LogOn::exitSettlesForcedThenCloses()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbYes};
    Offline.PendingRequests = {fx_->Visit(kThaiVN3).id};
    Offline.PendingCount = 1;
    // Would keep the question away elsewhere, but leaving through the Exit menu must ask all the
    // same.
    Offline.DontAskAgain = true;
    w_->mnuExit->trigger();
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, OfflineSettleText());
    QVERIFY(!w_->isVisible());
    // Exit also gives up the connection, so Session.Server is null from here on.
    QVERIFY(!Session.Server);
}

// Unlike the Exit menu, closing the window leaves pending requests as they are: no box appears and
// the count stays at 1.
void tst_LogOn::closeButtonDoesNotSettle()
{
    ScriptedBoxes boxes;
    Offline.PendingRequests = {fx_->Visit(kThaiVN3).id};
    Offline.PendingCount = 1;
    QVERIFY(w_->close());
    QVERIFY(boxes.shown.isEmpty());
    QCOMPARE(Offline.PendingCount, int16_t(1));
    // The splash closes the program a second later.
    QVERIFY(LoadedSplash());
    QCOMPARE(LoadedSplash()->Splash1->DisplayTime, 1000);
}

void tst_LogOn::aboutShowsSplashModally()
{
    // Not 0, so that an unwanted reset would be noticed.
    w_->IdleMinutes = 2;
    auto shown = WhenModal<frmSplash>([](frmSplash* s) {
        // With StayOpen false a key closes the splash, and that lets the blocked trigger() call
        // return.
        QVERIFY(!s->Splash1->StayOpen);
        QTest::keyClick(s, Qt::Key_Space);
    });
    w_->mnuAbout->trigger();
    QVERIFY(*shown);
    // About is no user activity for the idle count.
    QCOMPARE(w_->IdleMinutes, 2);
}

void tst_LogOn::deadServerRefusesWithoutHang()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbCancel};
    // A separate server, so that stopping it leaves the shared fixture running.
    ServerFixture doomed;
    QVERIFY2(doomed.Ok(), qPrintable(doomed.Error()));
    QString host = doomed.Host();
    QVERIFY(ConnectToServer(host, false, false));
    // Stopped only after the connection is made, so the failure happens during log-on and not
    // while connecting.
    doomed.Server().Stop();
    ScriptedPrompt person({{kDoctorUser, kDoctorPassword}});
    QElapsedTimer clock;
    clock.start();
    LogOn();
    // A wide limit in milliseconds: it tells a refusal from a hang and does not measure speed.
    QVERIFY(clock.elapsed() < 30000);
    QCOMPARE(boxes.Titles(), QStringList{"Logon Error"});
    QCOMPARE(endCount_, 1);
    // Routed commands do nothing against it.
    w_->DoCommand(kCmdSearch);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is defined in a source file and not in a header.
QTEST_MAIN(tst_LogOn)
#include "tst_logon.moc"
