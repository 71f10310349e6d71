#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace dv {

// Connects to a document server and makes it current. `host` (trimmed, or the
// most recent server, or one picked in the Select Server dialog) is updated
// with the host tried. quiet: no status writes for the attempt (start-up).
// askOnFailure: on failure ask to pick another server or end the program;
// otherwise fail silently with no server and "no connection".
bool ConnectToServer(QString& host, bool quiet, bool askOnFailure);

// Creates the server object of the command line's class on `host` and gives
// it the session's user name and password. False on failure (the "Fatal
// Error" message only for a workstation addressed by its IP address).
bool CreateServer(const QString& host);

// The workstation's own stored IP address becomes its stored computer name.
QString ResolveWorkstationHost(const QString& host);

// The recent-server list ("Last Server" 1 to 5, most recent first).
QStringList RecentServers();
void PushRecentServer(const QString& host);
// The list after pushing `host` onto `list` (five entries).
QStringList PushedServerList(const QStringList& list, const QString& host);

// Lets the user pick a server and connects to it, keeping the user.
void Reconnect();

// Status panel 2; safe before the main window exists.
void ShowConnecting(const QString& host);
void ShowNoConnection();
void ShowServerHost();

// The server class chosen by a whole command line (spaces trimmed, any case).
QString ServerClassFor(const QString& commandLine);
// The program's whole command line: its arguments after the program name,
// joined by spaces.
QString CommandLine();
// Test seam: a command line to use instead of the program's (nullopt: the
// program's own again).
void SetCommandLineOverride(std::optional<QString> commandLine);

} // namespace dv
