#pragma once

// Helpers for the listener tests: a port the settings accept and a peer
// that talks to the listener like another program on the workstation.

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdint>
#include <memory>

namespace dv::test {

// A free port of 1025 to 32767 (the system hands out ephemeral ports above
// that, which "Listen Port" cannot hold). `other` is never returned.
inline uint16_t FreeListenPort(uint16_t other = 0)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer probe;
        if (port != other && probe.listen(QHostAddress::Any, port))
            return port;
    }
    return 0;
}

// A plain TCP client connected to the listener, optionally from a chosen
// loopback address.
inline std::unique_ptr<QTcpSocket> ConnectPeer(uint16_t port, const QString& from = QString())
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!from.isEmpty())
        socket->bind(QHostAddress(from), 0);
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->waitForConnected(3000);
    return socket;
}

// True once the other side has closed the connection.
inline bool ClosedByListener(QTcpSocket& socket)
{
    if (socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    socket.waitForReadyRead(50);
    return socket.state() == QAbstractSocket::UnconnectedState;
}

// True when `address` can be used as a local address here.
inline bool LoopbackAliasUsable(const QString& address)
{
    QTcpSocket probe;
    return probe.bind(QHostAddress(address), 0);
}

} // namespace dv::test
