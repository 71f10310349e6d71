#pragma once

// The address a call comes from, as the per-address limits, the failed
// log-on slow-down and the audit see it. Behind a load balancer every call
// comes from the balancer; for a peer named in trusted_proxy_addresses the
// client's own address is the last one of the X-Forwarded-For header that
// the balancer adds (HAProxy: option forwardfor), and from anyone else that
// header is ignored.

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QStringList>
#include <grpcpp/support/string_ref.h>
#include <map>
#include <string>

namespace dv::appserver {

// Addresses and subnets ("10.0.0.5", "10.0.1.0/24", "fd00::/64").
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Throws std::runtime_error naming the first entry that is neither.
    explicit TrustedProxies(const QStringList& entries);
    bool Trusts(const QString& address) const;
    bool IsEmpty() const { return subnets_.isEmpty(); }

private:
    QList<QPair<QHostAddress, int>> subnets_;
};

// gRPC's peer of the call ("ipv4:10.0.0.5:41234"), or, for a call whose peer
// is a trusted proxy and that names a valid client address, that address in
// the same form without a port ("ipv4:192.168.4.20", "ipv6:[fd00::20]").
std::string ClientPeer(const TrustedProxies& proxies, const std::string& peer,
                       const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

} // namespace dv::appserver
