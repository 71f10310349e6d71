#include "remote/RemoteListener.h"

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "documents/OfflineRequests.h"
#include "remote/RemoteProtocol.h"
#include "remote/RemoteWindow.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace dv {

QStringList RemoteCommands;
QString ReceiveBuffer;

namespace {

// Commands that arrive while one is still running (a log-on waiting for the
// user's answer) wait here and run afterwards in arrival order, so a later
// command is never overtaken by an earlier one finishing. Beyond this many,
// further data stays unread in the socket until the queue has room.
constexpr int kMaxWaitingCommands = 16;

// The socket control: the listening server and the one peer. Never both at
// once: the server stops listening while a peer is connected.
struct SocketControl {
    QPointer<QTcpServer> Listener;
    QPointer<QTcpSocket> Peer;
    QHostAddress Address;
    uint16_t Port = 0;
    QList<QHostAddress> RemoteHosts;
    bool Open = false; // between StartListening and StopListening
    RemoteEncoding Encoding = RemoteEncoding::Cp874;
    bool Running = false;
    QStringList Waiting;
    // Peers dropped while a command ran: the command may run inside the
    // peer's own data-arrival signal, so they are deleted once it is over.
    QList<QPointer<QTcpSocket>> Dropped;
};

SocketControl WSock;

void OnConnectionRequest();
void OnPeerClosed();

void EnsureSocketObjects()
{
    if (!WSock.Listener) {
        WSock.Listener = new QTcpServer(QCoreApplication::instance());
        WSock.Listener->setMaxPendingConnections(1);
        QObject::connect(WSock.Listener, &QTcpServer::newConnection, WSock.Listener, &OnConnectionRequest);
    }
}

bool Listen()
{
    return WSock.Listener->listen(WSock.Address, WSock.Port);
}

// Drops the peer without touching the listener.
void ReleasePeer()
{
    QTcpSocket* peer = WSock.Peer;
    WSock.Peer = nullptr;
    if (peer) {
        peer->disconnect();
        peer->abort();
        if (WSock.Running)
            WSock.Dropped.append(peer);
        else
            peer->deleteLater();
    }
}

// Close by the peer (or an oversized arrival): back to listening on the same port; a failure there is ignored.
void OnPeerClosed()
{
    ReleasePeer();
    if (WSock.Open && WSock.Listener && !WSock.Listener->isListening())
        Listen();
}

void RunCommandText(const QString& text)
{
    ReceiveBuffer = text;
    try {
        DispatchRemoteCommand();
    } catch (...) {
        // A failing command changes nothing; the listener carries on.
    }
}

// Reads what the peer has sent as one command text. False when there is
// nothing, or when it is more than a command can be (the peer is then
// dropped).
bool TakeArrival(QString& text)
{
    QTcpSocket* peer = WSock.Peer;
    if (!peer || peer->bytesAvailable() <= 0)
        return false;
    const QByteArray bytes = peer->readAll();
    if (bytes.size() > kMaxRemoteArrivalBytes) {
        OnPeerClosed();
        return false;
    }
    text = DecodeRemoteText(bytes, WSock.Encoding);
    return !bytes.isEmpty();
}

void OnDataArrival()
{
    QString text;
    // A full queue leaves the data in the socket; the loop below reads it.
    if (WSock.Running && WSock.Waiting.size() >= kMaxWaitingCommands)
        return;
    if (!TakeArrival(text))
        return;
    if (WSock.Running) {
        WSock.Waiting.append(text);
        return;
    }
    WSock.Running = true;
    RunCommandText(text);
    // The socket does not announce data again while its handler runs, so
    // what came in meanwhile (a log-on waiting for the user) is taken here.
    for (;;) {
        if (!WSock.Waiting.isEmpty())
            RunCommandText(WSock.Waiting.takeFirst());
        else if (TakeArrival(text))
            RunCommandText(text);
        else
            break;
    }
    WSock.Running = false;
    for (const QPointer<QTcpSocket>& dropped : std::as_const(WSock.Dropped))
        if (dropped)
            dropped->deleteLater();
    WSock.Dropped.clear();
}

void SetKeepAliveProbes(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    const int fd = int(descriptor);
    const int on = 1;
    const int idle = kRemoteKeepAliveIdleSeconds;
    const int interval = kRemoteKeepAliveIntervalSeconds;
    const int count = kRemoteKeepAliveProbes;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// What the user is told when the port cannot be used.
QString ListenFailureText(const QTcpServer& listener, uint16_t port)
{
    if (listener.serverError() == QAbstractSocket::AddressInUseError)
        return QStringLiteral("Port %1 is already in use by another program (for example the viewer of another user "
                              "of this workstation).\rRemote commands are off for this run. To use them, close that "
                              "program, or set another Listen Port in Configuration > Workstation Settings > "
                              "Computer Name & IP Address, and start the viewer again.")
            .arg(port);
    return QStringLiteral("Port %1 cannot be used: %2.\rRemote commands are off for this run.")
        .arg(port)
        .arg(listener.errorString());
}

void OnConnectionRequest()
{
    QTcpServer* listener = WSock.Listener;
    if (!listener)
        return;
    while (listener->hasPendingConnections()) {
        QTcpSocket* socket = listener->nextPendingConnection();
        if (!socket)
            break;
        if (WSock.Peer || !IsAllowedPeer(socket->peerAddress(), WSock.RemoteHosts)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Beep();
        // One socket: the port stops listening while the peer is connected.
        listener->close();
        WSock.Peer = socket;
        socket->setReadBufferSize(kMaxRemoteArrivalBytes + 1);
        // The connection stays open as long as the peer wants it; keep-alive
        // probes find a peer that has gone away without closing.
        SetKeepAliveProbes(socket->socketDescriptor());
        QObject::connect(socket, &QTcpSocket::readyRead, socket, &OnDataArrival);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &OnPeerClosed);
        // Data that came with the connection is not announced again.
        if (socket->bytesAvailable() > 0)
            QTimer::singleShot(0, socket, &OnDataArrival);
        break;
    }
}

template <typename Step> void RunStep(Step&& step)
{
    try {
        step();
    } catch (...) {
        // Each step stands alone: a failure is ignored and the next runs.
    }
}

} // namespace

void StartListening()
{
    RemoteCommands = BuildRemoteCommands();
    EnsureSocketObjects();
    ReleasePeer();
    WSock.Listener->close();

    WSock.Port = static_cast<uint16_t>(GetListenPort());
    WSock.RemoteHosts = ParseRemoteHosts(GetRemoteHosts());
    WSock.Encoding = GetRemoteEncoding();
    WSock.Address =
        WSock.RemoteHosts.isEmpty() ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::Any);
    WSock.Open = true;
    if (!Listen()) {
        WSock.Open = false;
        MsgBox(QStringLiteral("Socket Error:\r") + ListenFailureText(*WSock.Listener, WSock.Port),
               vbOKOnly + vbExclamation, QStringLiteral("Error"));
    }
}

void StopListening()
{
    WSock.Open = false;
    WSock.Waiting.clear();
    ReleasePeer();
    if (WSock.Listener)
        WSock.Listener->close();
}

QObject* RemoteSocketObject()
{
    EnsureSocketObjects();
    return WSock.Listener;
}

bool IsRemoteListening()
{
    return WSock.Listener && WSock.Listener->isListening();
}

bool IsRemotePeerConnected()
{
    return WSock.Peer && WSock.Peer->state() == QAbstractSocket::ConnectedState;
}

uint16_t RemoteListeningPort()
{
    return IsRemoteListening() ? WSock.Listener->serverPort() : 0;
}

qintptr RemotePeerDescriptor()
{
    return IsRemotePeerConnected() ? WSock.Peer->socketDescriptor() : -1;
}

void DispatchRemoteCommand()
{
    if (RemoteCommands.isEmpty())
        RemoteCommands = BuildRemoteCommands();
    ReceiveBuffer = TrimSpaces(ReceiveBuffer);
    const MatchedCommand command = MatchRemoteCommand(ReceiveBuffer, RemoteCommands);
    if (command.index == kNoRemoteCommand)
        return;
    ReceiveBuffer = command.rest;
    switch (command.index) {
    case kRemoteLogonCommand:
        RemoteLogon(command.rest);
        break;
    case kRemoteSearchCommand:
        RemoteSearch(command.rest);
        break;
    default:
        break;
    }
}

void RemoteLogon(const QString& rest)
{
    LogonFields fields;
    if (!SplitLogon(rest, fields))
        return;

    ClearPatientState();
    // May wait for the user's answer; later arrivals wait meanwhile.
    RunStep([] { SettleOfflineRequests(false); });

    // The server in use once the question is answered, held for the steps.
    const std::shared_ptr<DocumentServer> server = Session.Server;
    RunStep([&] {
        if (server) {
            server->SetUserName(fields.userName);
            server->SetPassword(fields.password);
        } else {
            // No server object now: the next one created gets this user.
            Session.HandedUserName = fields.userName;
            Session.HandedPassword = fields.password;
            Session.HandedUserKept = true;
        }
    });
    // The server checks the new credentials here; the rights below follow.
    RunStep([&] {
        if (server)
            server->IsLoggedOn();
    });
    RunStep([&] { ShowRemoteUserName(fields.userName.toUpper()); });
    // Rights that cannot be read are not granted.
    bool canSearch = false;
    RunStep([&] { canSearch = server && server->CanSearch(); });
    RunStep([&] { EnableRemoteSearchButton(canSearch); });
    bool canAdd = false;
    RunStep([&] { canAdd = server && server->CanAddDocuments(); });
    RunStep([&] { EnableRemoteAddButtons(canAdd); });
}

void RemoteSearch(const QString& rest)
{
    if (rest.isEmpty())
        return;
    // While the log-on prompt is up the rights are still the last user's,
    // and the patient would stay on screen for whoever logs on next.
    if (IsLogonBusy())
        return;
    bool canSearch = false;
    RunStep([&] { canSearch = Session.Server && Session.Server->CanSearch(); });
    if (!canSearch)
        return;

    const QDate today = QDate::currentDate();
    QDate firstDate = today;
    const int years = GetSearchPeriod();
    for (int i = 0; i < years; ++i)
        firstDate = YearBefore(firstDate);

    LastSearch.ANText.clear();
    LastSearch.FirstDate = firstDate;
    LastSearch.HN = rest;
    LastSearch.LastDate = today;
    LastSearch.NumberKind = 0;
    LastSearch.Limit = 50;
    LastSearch.VNText.clear();
    RunSearch(LastSearch.HN, LastSearch.FirstDate, LastSearch.LastDate, LastSearch.NumberKind, LastSearch.VNText,
              LastSearch.ANText, LastSearch.Limit);
}

} // namespace dv
