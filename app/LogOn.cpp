#include "app/LogOn.h"

#include "app/Connection.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "components/LogonDialog.h"
#include "documents/OfflineRequests.h"
#include "settings/Settings.h"
#include "viewer/frmMain.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>

namespace dv {

namespace {

bool logonBusy = false;
std::function<void()> endProgramHandler;
// The idle action switched tmrALogOff off and nothing has switched it on
// since.
bool idleActionStoppedTimer = false;

const QString& LogonErrorText()
{
    static const QString text = QStringLiteral("Incorrect Username and/or Password.\r"
                                               "Do you want to try again ?\r"
                                               "      * YES    - try again\r"
                                               "      * NO     - connect to other server\r"
                                               "      * CANCEL - exit program\r");
    return text;
}

// Clears the flag on every way out of LogOn.
struct BusyGuard {
    BusyGuard() { logonBusy = true; }
    ~BusyGuard() { logonBusy = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
};

bool ServerSaysLoggedOn()
{
    try {
        return Session.Server && Session.Server->IsLoggedOn();
    } catch (...) {
        return false;
    }
}

void PromptForUser()
{
    if (Session.LogonPrompt)
        Session.LogonPrompt->Prompt(Session.UserName, Session.Password);
}

} // namespace

bool IsLogonBusy()
{
    return logonBusy;
}

bool UserLoggedOn()
{
    return ServerSaysLoggedOn();
}

void ApplyUserRights()
{
    if (MainForm == nullptr)
        return;
    bool search = false;
    bool add = false;
    try {
        if (Session.Server) {
            search = Session.Server->CanSearch();
            add = Session.Server->CanAddDocuments();
        }
    } catch (...) {
        search = add = false;
    }
    MainForm->Toolbar1->SetEnabled(1, search);
    MainForm->Toolbar1->SetEnabled(2, add);
    MainForm->Toolbar1->SetEnabled(3, add);
}

void LogOn()
{
    if (logonBusy)
        return;
    BusyGuard busy;

    ClearPatientState();
    SettleOfflineRequests(false);

    Session.UserName = Session.UserName.trimmed();
    if (Session.UserName.isEmpty())
        Session.UserName = GetLastUser();

    for (;;) {
        PromptForUser();
        if (!Session.UserName.isEmpty())
            SaveLastUser(Session.UserName.trimmed());
        try {
            if (Session.Server) {
                Session.Server->SetUserName(Session.UserName);
                Session.Server->SetPassword(Session.Password);
            } else {
                // No object holds a user now: the next one gets this one.
                Session.HandedUserKept = false;
            }
        } catch (...) {
            // A dead server refuses the user below.
        }
        if (Session.UserName.isEmpty() && Session.Password.isEmpty())
            return;
        if (ServerSaysLoggedOn())
            break;
        const int answer = MsgBox(LogonErrorText(), vbYesNoCancel + vbExclamation, QStringLiteral("Logon Error"));
        if (answer == vbYes)
            continue;
        if (answer == vbNo) {
            Reconnect();
            continue;
        }
        EndProgram();
        return;
    }

    SetStatusText(kPanelUser, Session.UserName.toUpper());
    ApplyUserRights();
}

void ResetIdle()
{
    if (MainForm)
        MainForm->IdleMinutes = 0;
}

void tmrALogOff_Timer()
{
    if (MainForm == nullptr)
        return;
    // Ticking: whatever stopped the timer has switched it on again.
    idleActionStoppedTimer = false;
    if (GetAutoLogOff() == 0) {
        MainForm->IdleMinutes = 0;
        return;
    }
    try {
        MainForm->IdleMinutes += 1;
        if (MainForm->IdleMinutes >= GetAutoLogOff()) {
            MainForm->tmrALogOff->stop();
            idleActionStoppedTimer = true;
            ClearPatientState();
            SettleOfflineRequests(false);
            if (MainForm)
                MainForm->IdleMinutes = 0;
        }
    } catch (...) {
    }
}

void IdleTimerOnForPatient()
{
    if (MainForm == nullptr || MainForm->tmrALogOff == nullptr)
        return;
    if (MainForm->tmrALogOff->isActive()) {
        idleActionStoppedTimer = false;
        return;
    }
    // Off for another reason (a dialog open meanwhile): the command that
    // switched it off switches it on again.
    if (!idleActionStoppedTimer)
        return;
    idleActionStoppedTimer = false;
    MainForm->tmrALogOff->start();
}

void EndProgram()
{
    if (endProgramHandler) {
        endProgramHandler();
        return;
    }
    // Nothing is kept in memory that must be written: settings are stored as
    // they change. Release the server first so its channel closes cleanly.
    Session.Server.reset();
    std::exit(0);
}

void SetEndProgramHandler(std::function<void()> handler)
{
    endProgramHandler = std::move(handler);
}

} // namespace dv
