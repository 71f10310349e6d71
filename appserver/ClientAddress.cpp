/*
 * Decides which address a call counts for: that of its connection, or the client address that a
 * listed proxy forwards. TrustedProxies turns the configured entries into subnets once and throws
 * on a bad one. ClientPeer asks it about the connection's address before it looks at the forwarded
 * header, and falls back to the connection's peer whenever the header gives no usable address.
 */
#include "appserver/ClientAddress.h"

#include "appserver/CallTracker.h"

#include <stdexcept>

namespace dv::appserver {

namespace {

// An IPv4 address written as IPv6 (::ffff:10.0.0.5) is the IPv4 address.
QHostAddress Plain(const QHostAddress& a)
{
    bool v4 = false;
    const quint32 ipv4 = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4) : a;
}

} // namespace

TrustedProxies::TrustedProxies(const QStringList& entries)
{
    for (const QString& raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        QPair<QHostAddress, int> subnet;
        if (entry.contains(QLatin1Char('/'))) {
            subnet = QHostAddress::parseSubnet(entry);
        } else {
            const QHostAddress a(entry);
            subnet = {a, a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
        }
        if (subnet.first.isNull() || subnet.second < 0)
            throw std::runtime_error(
                QStringLiteral("trusted_proxy_addresses: \"%1\" is not an address or a subnet (address/prefix)")
                    .arg(entry)
                    .toStdString());
        subnet.first = Plain(subnet.first);
        subnets_.append(subnet);
    }
}

bool TrustedProxies::Trusts(const QString& address) const
{
    const QHostAddress a = Plain(QHostAddress(address));
    // A peer text that holds no IP address is not trusted.
    if (a.isNull())
        return false;
    for (const auto& subnet : subnets_)
        if (a.isInSubnet(subnet))
            return true;
    return false;
}

std::string ClientPeer(const TrustedProxies& proxies, const std::string& peer,
                       const std::multimap<grpc::string_ref, grpc::string_ref>& metadata)
{
    if (proxies.IsEmpty() || !proxies.Trusts(QString::fromStdString(PeerAddress(peer))))
        return peer;
    // The header's last entry is the one the proxy added; any before it came
    // from the client, which may say what it likes.
    QString last;
    const auto [begin, end] = metadata.equal_range("x-forwarded-for");
    for (auto it = begin; it != end; ++it)
        last = QString::fromUtf8(it->second.data(), qsizetype(it->second.size()));
    QString entry = last.section(QLatin1Char(','), -1).trimmed();
    if (entry.startsWith(QLatin1Char('[')) && entry.endsWith(QLatin1Char(']')))
        entry = entry.mid(1, entry.size() - 2);
    const QHostAddress client = Plain(QHostAddress(entry));
    if (client.isNull())
        return peer; // none, or not an address: the proxy's own
    if (client.protocol() == QAbstractSocket::IPv4Protocol)
        return "ipv4:" + client.toString().toStdString();
    // The brackets matter to PeerAddress, which would otherwise take the last group for a port and
    // cut "fd00::20" to "fd00:".
    return "ipv6:[" + client.toString().toStdString() + "]";
}

} // namespace dv::appserver
