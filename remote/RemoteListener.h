#pragma once

// The remote command listener: one TCP socket that either listens on the
// listen port or holds one peer, through which another program logs a user
// on ("$LOGON$" user "$$$" password) and opens a patient ("$SEARCHPAT$" HN).
// Nothing is ever sent back.
//
// Only the workstation itself (127.0.0.1, ::1) may connect, plus the
// addresses named by the "Remote Hosts" setting; with none named the socket
// listens on loopback alone.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstdint>

class QObject;

namespace dv {

// The command prefixes in matching order: 1 "$LOGON$", 2 "$SEARCHPAT$".
extern QStringList RemoteCommands;
// The text of the latest arrival, cut down by the dispatch.
extern QString ReceiveBuffer;

// Builds RemoteCommands and listens on GetListenPort(). When the port
// cannot be used, shows "Socket Error:" and runs on without a listener.
void StartListening();
// Closes the socket, whether listening or connected (main window close).
void StopListening();

// Carries out the command in ReceiveBuffer; unknown text is ignored.
void DispatchRemoteCommand();
// rest = user name "$$$" password: sets the server's user without a dialog.
void RemoteLogon(const QString& rest);
// rest = HN: searches it over the default period.
void RemoteSearch(const QString& rest);

// The socket object (the main window's WSock); created on first use.
QObject* RemoteSocketObject();

// What the socket is doing, for the window and for tests.
bool IsRemoteListening();
bool IsRemotePeerConnected();
uint16_t RemoteListeningPort(); // 0 when not listening

// The peer's socket, for tests of its options; -1 without a peer.
qintptr RemotePeerDescriptor();

// Largest arrival taken as a command; a peer sending more at once is
// disconnected.
inline constexpr int kMaxRemoteArrivalBytes = 16 * 1024;
// A connection is kept as long as the peer keeps it, however long it is
// silent. TCP keep-alive probes, the first after this much silence and then
// every interval, find a peer that went away without closing: after the
// probes go unanswered the socket listens again.
inline constexpr int kRemoteKeepAliveIdleSeconds = 60;
inline constexpr int kRemoteKeepAliveIntervalSeconds = 10;
inline constexpr int kRemoteKeepAliveProbes = 3;

} // namespace dv
