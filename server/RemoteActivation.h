#pragma once

#include "server/DocumentServer.h"

#include <QString>
#include <memory>
#include <optional>

namespace dv {

// Port a host without ":port" is reached on.
inline constexpr int kDefaultServerPort = 50735;

// Settings key ("Current Workstation") naming a PEM file of the certificate
// authorities trusted for TLS; empty: the system's certificate store.
inline const QString kKeyServerCaFile = QStringLiteral("Server CA File");

// Creates class `className` on `host` ("name" or "name:port"; empty, or this
// workstation's own host name without a port, means the workstation itself,
// served in-process). Throws ServerError with the codes of
// ServerError.h: kErrBadHost, kErrServerUnavailable, kErrClassNotServed, ...
// Every host but loopback is reached over TLS.
std::shared_ptr<DocumentServer> CreateObject(const QString& className, const QString& host);

// A host text taken apart.
struct ServerAddress {
    QString name; // host name or address, IPv6 without brackets
    int port = kDefaultServerPort;
    bool loopback = false; // 127.0.0.0/8, ::1 or "localhost": no TLS
    QString target;        // what the channel dials, "name:port" or "[v6]:port"
};

// Parses "name", "name:port", "[v6]" or "[v6]:port" (a bare IPv6 address
// also works); nothing for text with spaces, a scheme, a path, credentials or
// a bad port.
std::optional<ServerAddress> ParseServerHost(const QString& host);

} // namespace dv
