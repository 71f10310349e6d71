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

// Largest arrival taken as a command; a peer sending more at once is
// disconnected.
inline constexpr int kMaxRemoteArrivalBytes = 16 * 1024;
// A peer silent this long (since connecting or its last arrival) is
// disconnected so that the socket listens again.
inline constexpr int kRemoteIdleTimeoutMs = 5 * 60 * 1000;
// Test seam: another idle timeout (0 restores the default). Applies from the
// next connection.
void SetRemoteIdleTimeout(int milliseconds);

} // namespace dv
