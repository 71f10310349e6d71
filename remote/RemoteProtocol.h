#pragma once

// The pure parts of the remote command protocol: decoding the bytes of one
// arrival, trimming, matching a command prefix, splitting a log-on, and
// deciding which peers may connect. No sockets, no windows.

#include "settings/Settings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace dv {

// Indexes of the command table, 1-based as the table is numbered.
enum RemoteCommandIndex : int { kNoRemoteCommand = 0, kRemoteLogonCommand = 1, kRemoteSearchCommand = 2 };

// The table of command prefixes in matching order: "$LOGON$", "$SEARCHPAT$".
QStringList BuildRemoteCommands();

// The bytes of one arrival as text in the workstation's remote encoding:
// Windows code page 874 (Thai), or UTF-8 with each invalid sequence read as
// the replacement character. There is no guessing: many short Thai texts in
// code page 874 are valid UTF-8 as well.
QString DecodeRemoteText(const QByteArray& bytes, RemoteEncoding encoding);
// Code page 874 alone (exposed for tests).
QString DecodeCp874(const QByteArray& bytes);

// Removes spaces (U+0020 only) from both ends.
QString TrimSpaces(const QString& text);

struct MatchedCommand {
    int index = kNoRemoteCommand; // 1-based entry of the table, 0 none
    QString rest;                 // the text after the prefix
};
// Trims the text and finds the first table entry it begins with
// (case-sensitive). Empty text or no prefix gives index 0.
MatchedCommand MatchRemoteCommand(const QString& text, const QStringList& commands);

struct LogonFields {
    QString userName;
    QString password;
};
// Splits "user$$$password" at the first "$$$". False when there is none.
bool SplitLogon(const QString& rest, LogonFields& fields);

// The peers named by the "Remote Hosts" setting: addresses separated by
// commas; blanks around them are ignored, as are entries that are not
// addresses.
QList<QHostAddress> ParseRemoteHosts(const QString& setting);
// The workstation itself (127.0.0.1 or ::1, also IPv4-mapped) or one of the
// named peers.
bool IsAllowedPeer(const QHostAddress& peer, const QList<QHostAddress>& remoteHosts);

} // namespace dv
