/*
 * Picks the server class, creates the server object and keeps the recent-server list that supplies
 * a host when the caller has none. ConnectToServer settles the host, lets CreateServer make the
 * attempt and, on success, moves the host to entry 1 of the list. Entry 1 is also what gets read
 * back after the selection dialog closes. Session carries the state between calls: the server
 * object, its host, and the user name and password passed from one object to the next.
 */
#include "app/Connection.h"

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "app/frmSelServer.h"
#include "documents/OfflineRequests.h"
#include "server/RemoteActivation.h"
#include "server/ServerError.h"
#include "settings/Settings.h"
#include "viewer/frmMain.h"

#include <QCoreApplication>
#include <QDebug>

namespace dv {

namespace {

// Empty means the program's own arguments count. An empty string is still an override and selects
// the default class.
std::optional<QString> commandLineOverride;

QString RecentKey(int entry)
{
    return QString::number(entry);
}

// Trimmed, so an entry of blanks counts as no server and ConnectToServer opens the selection
// dialog.
QString MostRecentServer()
{
    return GetSetting(kSecLastServer, RecentKey(1)).trimmed();
}

void ShowSelectServer()
{
    frmSelServer dialog(MainForm);
    dialog.exec();
}

// The user is told only that the connection failed; the reason goes to the
// viewer's log (standard error) for the administrator.
void LogConnectionFailure(const QString& host, const QString& className, uint32_t code, const QString& description)
{
    // The four strings go into one arg call, which fills the places in a single pass, so a "%1"
    // inside a host or description stays plain text. The code is padded to eight hex digits: 31 is
    // logged as 0x0000001f.
    qWarning().noquote() << QStringLiteral("docviewer: cannot connect to the document server at %1 (class %2): "
                                           "error 0x%3: %4")
                                .arg(host.isEmpty() ? QStringLiteral("this workstation") : host, className,
                                     QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')), description);
}

} // namespace

QString ServerClassFor(const QString& commandLine)
{
    // The whole line is compared, not its parts: " /UseOracle " matches, while "/2 /3" matches
    // nothing and gets the default class at the end.
    const QString line = commandLine.trimmed().toLower();
    if (line == QLatin1String("/usesybase"))
        return QStringLiteral("Halvex.Quen_SYB");
    if (line == QLatin1String("/useoracle"))
        return QStringLiteral("Halvex.Quen_ORC");
    if (line == QLatin1String("/2"))
        return QStringLiteral("Halvex.Wystan2");
    if (line == QLatin1String("/3"))
        return QStringLiteral("Halvex.Wystan3");
    if (line == QLatin1String("/4"))
        return QStringLiteral("Halvex.Wystan4");
    if (line == QLatin1String("/5"))
        return QStringLiteral("Halvex.Wystan5");
    return QStringLiteral("Halvex.Wystan");
}

QString CommandLine()
{
    if (commandLineOverride)
        return *commandLineOverride;
    QStringList args = QCoreApplication::arguments();
    // The list is empty when no application object exists, and removeFirst needs an element.
    if (!args.isEmpty())
        args.removeFirst();
    return args.join(QLatin1Char(' '));
}

void SetCommandLineOverride(std::optional<QString> commandLine)
{
    commandLineOverride = std::move(commandLine);
}

// With stored address A and name PC1, "A" becomes "PC1" and "A:90" becomes "PC1:90". The colon is
// part of the comparison so that a longer address merely beginning with A is left alone. Without a
// stored address, or when reading the settings throws, the host comes back unchanged.
QString ResolveWorkstationHost(const QString& host)
{
    try {
        const QString ip = GetSetting(kSecWorkstation, QStringLiteral("IP Address"));
        const QString name = GetSetting(kSecWorkstation, QStringLiteral("Computer Name"));
        if (ip.isEmpty())
            return host;
        if (host == ip)
            return name;
        // The same address with a port keeps its port.
        if (host.startsWith(ip + QLatin1Char(':')))
            return name + host.mid(ip.size());
    } catch (...) {
    }
    return host;
}

QStringList RecentServers()
{
    QStringList list;
    for (int i = 1; i <= 5; ++i)
        list << GetSetting(kSecLastServer, RecentKey(i));
    return list;
}

QStringList PushedServerList(const QStringList& list, const QString& host)
{
    QStringList old = list;
    // Padding lets the loops below index five entries even when a shorter list is passed in.
    while (old.size() < 5)
        old << QString();
    for (int i = 0; i < 5; ++i) {
        if (old[i] == host) {
            old[i].clear();
            break;
        }
    }
    // Pushing c onto a, b, c, d, e gives c, a, b, d, e; pushing a new f gives f, a, b, c, d and
    // drops e. Gaps close up, because empty entries are skipped here and added again at the end.
    QStringList result{host};
    for (int i = 0; i < 5 && result.size() < 5; ++i)
        if (!old[i].isEmpty())
            result << old[i];
    while (result.size() < 5)
        result << QString();
    return result;
}

void PushRecentServer(const QString& host)
{
    const QStringList list = PushedServerList(RecentServers(), host);
    for (int i = 0; i < 5; ++i)
        SaveSetting(kSecLastServer, RecentKey(i + 1), list[i]);
}

bool CreateServer(const QString& host)
{
    // The new object gets the user the current one holds: the session's user
    // after a log-on through the prompt, the sender's after a remote log-on,
    // which leaves the session's fields alone. A failed attempt keeps that
    // user for the next one.
    if (Session.Server) {
        Session.HandedUserName = Session.Server->GivenUserName();
        Session.HandedPassword = Session.Server->GivenPassword();
        Session.HandedUserKept = true;
    } else if (!Session.HandedUserKept) {
        Session.HandedUserName = Session.UserName;
        Session.HandedPassword = Session.Password;
    }
    // Local copies, because the session's copies are cleared once the new object has taken the
    // user.
    const QString userName = Session.HandedUserName;
    const QString password = Session.HandedPassword;
    Session.HandedUserKept = true;
    try {
        // The old object is released before the new one is requested, and an error while releasing
        // it must not stop the new connection.
        Session.Server.reset();
    } catch (...) {
    }
    const QString className = ServerClassFor(CommandLine());
    try {
        const QString target = ResolveWorkstationHost(host);
        ShowWaitCursor();
        Session.Server = CreateObject(className, target);
        ShowNormalCursor();
        Session.Server->SetUserName(userName);
        Session.Server->SetPassword(password);
        // Cleared only after both setters succeeded. Had one thrown, the handlers below would drop
        // the half-prepared object and the kept user would serve the next attempt.
        Session.HandedUserKept = false;
        Session.HandedUserName.clear();
        Session.HandedPassword.clear();
        return true;
    } catch (const ServerError& e) {
        ShowNormalCursor();
        Session.Server.reset();
        LogConnectionFailure(host, className, e.Code(), e.Description());
        if (e.Code() == kErrCannotSupport) {
            MsgBox(QStringLiteral("Automation Error :\r   If you are connecting to your current workstation.\r"
                                  "   You 'MUST' use your computer name rather than IP address.\r\r"
                                  "   * To avoid this error, please check 'Current workstation settings'."),
                   vbCritical, QStringLiteral("Fatal Error"));
            // Puts an empty entry first, so MostRecentServer finds nothing and a later call
            // without a host opens the dialog instead of trying this host again.
            PushRecentServer(QString());
        }
        return false;
    } catch (const std::exception& e) {
        ShowNormalCursor();
        Session.Server.reset();
        LogConnectionFailure(host, className, kErrServerFault, QString::fromLocal8Bit(e.what()));
        return false;
    } catch (...) {
        ShowNormalCursor();
        Session.Server.reset();
        LogConnectionFailure(host, className, kErrServerFault, QStringLiteral("unknown failure"));
        return false;
    }
}

bool ConnectToServer(QString& host, bool quiet, bool askOnFailure)
{
    // One pass is one attempt. The loop ends on success, on a failure the caller does not want
    // asked about, or when the user declines to choose another server.
    for (;;) {
        host = host.trimmed();
        if (host.isEmpty()) {
            host = MostRecentServer();
            if (host.isEmpty()) {
                ShowSelectServer();
                host = MostRecentServer();
            }
        }
        if (!quiet)
            ShowConnecting(host);
        if (CreateServer(host)) {
            PushRecentServer(host);
            Session.ServerHost = host;
            if (!quiet)
                ShowServerHost();
            return true;
        }
        // Callers that handle failure themselves get a session with neither server nor host, so no
        // stale host name is left behind.
        if (!askOnFailure) {
            Session.Server.reset();
            Session.ServerHost.clear();
            ShowNoConnection();
            return false;
        }
        const int answer = MsgBox(QStringLiteral("Can't connect to application server at: ") + host +
                                      QStringLiteral("\r     * Press 'OK' to select other server from list. or"
                                                     "\r     * Press 'CANCEL' to terminate program."),
                                  vbOKCancel + vbCritical, QStringLiteral("Connect To Application Server"));
        if (answer != vbOK) {
            // EndProgram returns when a handler is set, so the loop still has to be left here.
            EndProgram();
            return false;
        }
        ShowSelectServer();
        // Whatever entry 1 holds now is tried next; if it is blank, the top of the loop opens the
        // dialog once more.
        host = GetSetting(kSecLastServer, RecentKey(1));
    }
}

void Reconnect()
{
    ClearPatientState();
    SettleOfflineRequests(false);
    // Reset first, so that a true left by an earlier dialog is not taken for a choice made in this
    // one. Cancelling leaves the current connection as it was.
    Session.DialogAccepted = false;
    ShowSelectServer();
    if (!Session.DialogAccepted)
        return;
    QString host = GetSetting(kSecLastServer, RecentKey(1));
    ConnectToServer(host, false, true);
    SetStatusText(kPanelServer, Session.ServerHost.toUpper());
}

void ShowConnecting(const QString& host)
{
    // The repaint draws the panel at once, without waiting for control to return to the event loop
    // after the connection attempt.
    SetStatusText(kPanelServer, QStringLiteral(" Connecting to: ") + host + QStringLiteral(" ... "));
    if (MainForm)
        MainForm->StatusBar1->repaint();
}

void ShowNoConnection()
{
    SetStatusText(kPanelServer, QStringLiteral("no connection"));
}

void ShowServerHost()
{
    SetStatusText(kPanelServer, Session.ServerHost.toUpper());
    if (MainForm)
        MainForm->StatusBar1->repaint();
}

} // namespace dv
