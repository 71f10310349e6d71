/*
 * Tests the password change against a fixture server: the checks made before sending, a refusal by
 * the server, a lost server, cancelling, and the new log-on that follows success. Each test gets a
 * fresh session and main window from init and connects through LogOnAs. Dialogs opened by the menu
 * command block until closed, so WhenModal has to be armed before the command is triggered. The
 * tests that stop a server or change a password start their own fixture, which leaves the accounts
 * of the shared one as they were.
 */
#include "MainWindowTestUtil.h"

#include "app/Connection.h"
#include "app/LogOn.h"
#include "app/PictureButton.h"
#include "app/frmChangePWD.h"
#include "components/LogonDialog.h"
#include "remote/RemoteListener.h"
#include "server/RemoteActivation.h"
#include "tests/support/ServerFixture.h"
#include "viewer/frmMain.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

const QString kTitle = QStringLiteral("Change Password");

// Takes the texts in the order old, new, repeated. It does not submit, so the caller chooses
// between OK, Return and Escape.
void Fill(frmChangePWD* d, const QString& old, const QString& fresh, const QString& verify)
{
    d->txtPassword->setText(old);
    d->txtPassword1->setText(fresh);
    d->txtPassword2->setText(verify);
}

// Asks through a server object of its own, with its own user and password, so the answer does not
// depend on the session's connection or change it.
bool CanLogOn(const ServerFixture& fx, const QString& user, const QString& password)
{
    auto server = CreateObject(fx.ClassName(), fx.Host());
    server->SetUserName(user);
    server->SetPassword(password);
    return server->IsLoggedOn();
}

} // namespace

class tst_ChangePWD : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void nothingWhileLoggedOff();
    void dialogShowsAccount();
    void typingStartsInOldPassword();
    void checksBeforeSending_data();
    void checksBeforeSending();
    void serverRefusalShown();
    void serverGoneShowsError();
    void cancelChangesNothing();
    void successLogsOnAgain_data();
    void successLogsOnAgain();

private:
    bool LogOnAs(const ServerFixture& fx, const char* user, const char* password);
    // The fixture is built once for the whole run; the window is rebuilt for each test.
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> w_;
    // Session.LogonPrompt points at this member between init and cleanup; the session does not own
    // it.
    LogonDialog prompt_;
};

// ClearSettings comes first because it also switches the standard paths to test mode, which is
// then in force when the fixture starts.
void tst_ChangePWD::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

void tst_ChangePWD::init()
{
    ClearSettings();
    ClearSession();
    Session.LogonPrompt = &prompt_;
    w_ = std::make_unique<frmMain>();
    w_->show();
    // The focus checks need an active window in the application.
    QApplication::setActiveWindow(w_.get());
}

// The window is destroyed before the session is cleared, so it goes while the session it worked
// with is still in place.
void tst_ChangePWD::cleanup()
{
    SetMsgBoxHandler(nullptr);
    w_.reset();
    Session.LogonPrompt = nullptr;
    ClearSession();
}

// The user and password go into the session first, because ConnectToServer passes them to the
// server object it creates. The host is a local copy since the call takes it by reference and may
// change it. If connecting fails, the && keeps Session.Server from being used, as it is then null.
bool tst_ChangePWD::LogOnAs(const ServerFixture& fx, const char* user, const char* password)
{
    Session.UserName = user;
    Session.Password = password;
    QString host = fx.Host();
    return ConnectToServer(host, false, false) && Session.Server->IsLoggedOn();
}

void tst_ChangePWD::nothingWhileLoggedOff()
{
    ScriptedBoxes boxes;
    QString host = fx_->Host();
    QVERIFY(ConnectToServer(host, false, false));
    // The command runs its dialog before it returns: none by then, none at all.
    auto shown = WhenModal<QDialog>([](QDialog* d) { d->reject(); });
    // A value other than 0, so that the reset checked below proves the command was handled even
    // though no dialog came up.
    w_->IdleMinutes = 2;
    w_->mnuFileChangePWD->trigger();
    QVERIFY(!*shown);
    QCOMPARE(w_->IdleMinutes, 0);
    QVERIFY(boxes.shown.isEmpty());
    // Logged on, the same watch sees the dialog: it was watching all along.
    ClearSession();
    QVERIFY(LogOnAs(*fx_, kDoctorUser, kDoctorPassword));
    w_->mnuFileChangePWD->trigger();
    QVERIFY(*shown);
}

void tst_ChangePWD::dialogShowsAccount()
{
    QVERIFY(LogOnAs(*fx_, kDoctorUser, kDoctorPassword));
    frmChangePWD d(w_.get());
    QCOMPARE(d.windowTitle(), kTitle);
    QCOMPARE(d.lblUserName->text(), QString(kDoctorUser));
    QVERIFY(d.lblUserName->font().bold());
    QVERIFY(d.txtDescription->isReadOnly());
    QVERIFY(!d.txtDescription->text().isEmpty());
    for (QLineEdit* box : {d.txtPassword, d.txtPassword1, d.txtPassword2})
        QCOMPARE(box->echoMode(), QLineEdit::Password);
    // The session keeps the password it logged on with.
    QCOMPARE(Session.Password, QString(kDoctorPassword));
}

void tst_ChangePWD::typingStartsInOldPassword()
{
    QVERIFY(LogOnAs(*fx_, kClerkUser, kClerkPassword));
    QString focused;
    int cursor = -1;
    int boxWidth = 0;
    int textWidth = 0;
    QString description;
    // The lambda just collects values, and the checks follow after the command returns. A failing
    // check in here would return before reject() and leave the modal dialog open.
    auto shown = WhenModal<frmChangePWD>([&](frmChangePWD* d) {
        // Waits up to 2000 ms for the focus to arrive, in steps of 10 ms. On a timeout it carries
        // on, so the dialog is still closed and the comparison of the name reports the failure.
        QDeadlineTimer settle(2000);
        while (QApplication::focusWidget() != d->txtPassword && !settle.hasExpired())
            QTest::qWait(10);
        if (QWidget* w = QApplication::focusWidget())
            focused = w->objectName();
        description = d->txtDescription->text();
        cursor = d->txtDescription->cursorPosition();
        boxWidth = d->txtDescription->width();
        textWidth = d->txtDescription->fontMetrics().horizontalAdvance(description);
        d->reject();
    });
    w_->mnuFileChangePWD->trigger();
    QVERIFY(*shown);
    QVERIFY(!description.isEmpty());
    QCOMPARE(focused, QString("txtPassword"));
    // The read-only description shows from its start, whole.
    QCOMPARE(cursor, 0);
    // Equal widths would not do, because the box's frame and inner margins take up part of its
    // width.
    QVERIFY2(boxWidth > textWidth, qPrintable(QString("%1 px box for %2 px text").arg(boxWidth).arg(textWidth)));
}

// The expected messages also fix the order of the checks: the old password first, then whether the
// two new entries agree.
void tst_ChangePWD::checksBeforeSending_data()
{
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("verify");
    QTest::addColumn<QString>("message");
    const QString pass = kDoctorPassword;
    QTest::newRow("old wrong") << "nope"
                               << "new-pass-123"
                               << "new-pass-123"
                               << "Old password incorrect.";
    // Needs a lower-case letter in kDoctorPassword; without one, toUpper would return the correct
    // password.
    QTest::newRow("old differs in case") << pass.toUpper() << "new-pass-123"
                                         << "new-pass-123"
                                         << "Old password incorrect.";
    QTest::newRow("verify differs") << pass << "new-pass-123"
                                    << "new-pass-124"
                                    << "Please verify new password again.";
    // Getting the second message rather than the first shows that the old password was trimmed
    // before it was compared.
    QTest::newRow("old with spaces matches, verify differs") << "  " + pass + " "
                                                             << "new-pass-123"
                                                             << "other"
                                                             << "Please verify new password again.";
}

void tst_ChangePWD::checksBeforeSending()
{
    QFETCH(QString, old);
    QFETCH(QString, fresh);
    QFETCH(QString, verify);
    QFETCH(QString, message);
    ScriptedBoxes boxes;
    QVERIFY(LogOnAs(*fx_, kDoctorUser, kDoctorPassword));
    // A baseline taken after the log-on. The fixture is shared, so its audit may already hold
    // matching rows, and an unchanged count later shows that no password change was recorded.
    const int changes = fx_->AuditRows().filter("password").size();
    frmChangePWD d(w_.get());
    d.show();
    Fill(&d, old, fresh, verify);
    d.cmdOK->click();
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, message);
    QCOMPARE(boxes.shown[0].title, kTitle);
    QCOMPARE(boxes.shown[0].style, int(vbCritical));
    QVERIFY(d.isVisible());
    QVERIFY(!Session.DialogAccepted);
    // The entries stay, trimmed.
    QCOMPARE(d.txtPassword->text(), old.trimmed());
    QCOMPARE(d.txtPassword2->text(), verify.trimmed());
    QCOMPARE(fx_->AuditRows().filter("password").size(), changes);
    QVERIFY(CanLogOn(*fx_, kDoctorUser, kDoctorPassword));
}

// The old password is right and the new entries agree, so the dialog's own checks pass and the
// server has to decide. The box then has the exclamation style, where the dialog's own checks use
// the critical one.
void tst_ChangePWD::serverRefusalShown()
{
    ScriptedBoxes boxes;
    QVERIFY(LogOnAs(*fx_, kDoctorUser, kDoctorPassword));
    frmChangePWD d(w_.get());
    d.show();
    // Shorter than the site allows.
    Fill(&d, kDoctorPassword, "abc", "abc");
    d.cmdOK->click();
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].title, kTitle);
    QCOMPARE(boxes.shown[0].style, int(vbExclamation));
    QVERIFY(!boxes.shown[0].text.isEmpty());
    QVERIFY(d.isVisible());
    QVERIFY(!Session.DialogAccepted);
    QVERIFY(CanLogOn(*fx_, kDoctorUser, kDoctorPassword));
}

// Uses its own server, since stopping the shared one would break the tests that run after this.
void tst_ChangePWD::serverGoneShowsError()
{
    ScriptedBoxes boxes;
    ServerFixture doomed;
    QVERIFY2(doomed.Ok(), qPrintable(doomed.Error()));
    QVERIFY(LogOnAs(doomed, kDoctorUser, kDoctorPassword));
    frmChangePWD d(w_.get());
    d.show();
    // Stopped after the log-on and with the dialog already up, so that it is the change request
    // that meets the missing server.
    doomed.Server().Stop();
    Fill(&d, kDoctorPassword, "new-pass-123", "new-pass-123");
    QElapsedTimer clock;
    clock.start();
    d.cmdOK->click();
    // The user must get an answer within 15 seconds rather than a dialog that hangs.
    QVERIFY(clock.elapsed() < 15000);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].title, kTitle);
    QCOMPARE(boxes.shown[0].style, int(vbExclamation));
    QVERIFY(d.isVisible());
}

// The entries would be accepted if sent, so it is Escape alone that prevents the change.
void tst_ChangePWD::cancelChangesNothing()
{
    QVERIFY(LogOnAs(*fx_, kDoctorUser, kDoctorPassword));
    auto shown = WhenModal<frmChangePWD>([](frmChangePWD* d) {
        Fill(d, kDoctorPassword, "new-pass-123", "new-pass-123");
        QTest::keyClick(d, Qt::Key_Escape);
    });
    w_->mnuFileChangePWD->trigger();
    QVERIFY(*shown);
    QVERIFY(!Session.DialogAccepted);
    // The timer is off while the dialog is up, as successLogsOnAgain checks; cancelling has to
    // start it again.
    QVERIFY(w_->tmrALogOff->isActive());
    QVERIFY(CanLogOn(*fx_, kDoctorUser, kDoctorPassword));
}

void tst_ChangePWD::successLogsOnAgain_data()
{
    QTest::addColumn<bool>("remote");
    QTest::newRow("logged on through the prompt") << false;
    // The remote command gives the server its user and leaves the
    // session's fields empty.
    QTest::newRow("logged on by the remote command") << true;
}

// Follows the whole path: the menu command opens the dialog, the accepted change brings up the
// log-on prompt, and the new password logs on there. It runs on a server of its own because the
// clerk's password is really changed.
void tst_ChangePWD::successLogsOnAgain()
{
    QFETCH(bool, remote);
    ScriptedBoxes boxes;
    ServerFixture::Options options;
    options.withSite = false;
    ServerFixture own(options);
    QVERIFY2(own.Ok(), qPrintable(own.Error()));
    if (remote) {
        // Empty credentials connect without logging on, so LogOnAs returns false but leaves
        // Session.Server in place for RemoteLogon.
        QVERIFY(!LogOnAs(own, "", ""));
        RemoteLogon(QStringLiteral("%1$$$%2").arg(kClerkUser, kClerkPassword));
        QVERIFY(Session.Server->IsLoggedOn());
        // With this field empty, the account name the dialog shows below has to come from the
        // server object.
        QVERIFY(Session.UserName.isEmpty());
    } else {
        QVERIFY(LogOnAs(own, kClerkUser, kClerkPassword));
    }
    Session.CurrentHN = kLatinHN;
    const QString fresh = "clerk-new-pass-2";

    bool timerOff = false;
    QString dialogUser;
    QString promptUser;
    QString promptPassword;
    QString sessionPassword;
    auto logon = std::make_shared<bool>(false);
    // Capturing locals by reference works because trigger() returns after both dialogs have
    // closed, while these variables still exist.
    auto changed = WhenModal<frmChangePWD>([&, logon](frmChangePWD* d) {
        timerOff = !MainForm->tmrALogOff->isActive();
        dialogUser = d->lblUserName->text();
        // The log-on prompt follows at once; log on with the new password.
        auto prompt = WhenModal<frmLogon>([&, logon](frmLogon* f) {
            *logon = true;
            promptUser = f->txtUserName->text();
            promptPassword = f->txtPassword->text();
            sessionPassword = Session.Password;
            f->txtPassword->setText(fresh);
            f->cmdOK->click();
        });
        Q_UNUSED(prompt);
        // Spaces around all three entries: the change must succeed as if they were not there, and
        // the later log-on uses the new password without them.
        Fill(d, QString(" ") + kClerkPassword, " " + fresh, fresh + " ");
        // Return in the last box has to submit the dialog, without a click on OK.
        QTest::keyClick(d->txtPassword2, Qt::Key_Return);
    });
    w_->mnuFileChangePWD->trigger();
    QVERIFY(*changed);
    QVERIFY(*logon);
    QVERIFY(timerOff);
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QCOMPARE(dialogUser, QString(kClerkUser));
    QCOMPARE(promptUser, QString(kClerkUser));
    // The session still held the old password until the prompt, which asks
    // for the password afresh.
    QCOMPARE(sessionPassword, QString(kClerkPassword));
    QVERIFY(promptPassword.isEmpty());
    QVERIFY(!Session.DialogAccepted);
    QVERIFY(Session.Server->IsLoggedOn());
    QCOMPARE(w_->StatusBar1->PanelText(kPanelUser), QString("CLERK"));
    QVERIFY(w_->tmrALogOff->isActive());
    // The new password must work and the old one must be refused, which shows that the server
    // stored the change.
    QVERIFY(CanLogOn(own, kClerkUser, fresh));
    QVERIFY(!CanLogOn(own, kClerkUser, kClerkPassword));
}

QTEST_MAIN(tst_ChangePWD)
#include "tst_changepwd.moc"
