#pragma once

// The server's TLS certificate and key: read and checked against each other,
// and kept in a private folder that the listener watches, so a renewed pair
// is taken up by new connections while the open ones go on.

#include <QString>
#include <string>

namespace dv::appserver {

struct TlsPair {
    std::string certPem;
    std::string keyPem;
};

// Reads both PEM files and checks that the key is the certificate's. Throws
// std::runtime_error naming the setting (tls_cert, tls_key) and the problem.
TlsPair ReadTlsPair(const QString& certFile, const QString& keyFile);

// A folder only this process can read, holding the pair in force as
// current/cert.pem and current/key.pem; removed when destroyed.
class WatchedTlsPair {
public:
    explicit WatchedTlsPair(const TlsPair& pair); // throws std::runtime_error
    ~WatchedTlsPair();
    WatchedTlsPair(const WatchedTlsPair&) = delete;
    WatchedTlsPair& operator=(const WatchedTlsPair&) = delete;

    // Puts a new pair in force in one step (a renamed link), so a reader
    // never sees the key of one pair with the certificate of the other.
    void Publish(const TlsPair& pair); // throws std::runtime_error

    std::string CertPath() const;
    std::string KeyPath() const;

private:
    QString dir_;
    int generation_ = 0;
};

} // namespace dv::appserver
