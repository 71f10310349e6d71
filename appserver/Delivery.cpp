#include "appserver/Delivery.h"

#include <cstdlib>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace dv::appserver {

namespace {

// How often the connections are looked at while they drain.
constexpr std::chrono::milliseconds kDeliveryPoll{5};
// A client that has acknowledged nothing for this long is no longer reading
// (a reading client's system acknowledges as it makes room).
constexpr std::chrono::milliseconds kReadingQuiet{1000};

// The port of an IP socket address, 0 for any other.
int PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// The peer's port of a connection accepted on `port`, 0 for any other
// descriptor.
int AcceptedFrom(int fd, int port)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return 0;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return 0;
    int listening = 0;
    length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0)
        return 0;
    sockaddr_storage address{};
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || PortOf(address) != port)
        return 0;
    length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return PortOf(address);
}

// The port at the end of a peer text.
int PeerPort(const std::string& peer)
{
    const size_t colon = peer.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(peer.c_str() + colon + 1);
}

// Whether a connection accepted on `port` is still to be waited for: one
// with bytes its peer has not acknowledged, or one from a port in `closing`
// whose client is still reading (its system acknowledges the reads as it
// makes room), since gRPC closes it only once its client has answered the
// goodbye. Read from the process's own sockets: gRPC does not show its
// connections.
bool Undelivered(int port, const std::set<int>& closing)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    bool waiting = false;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir))
            continue;
        const int peerPort = AcceptedFrom(int(fd), port);
        if (peerPort == 0)
            continue;
        int queued = 0;
        if (ioctl(int(fd), SIOCOUTQ, &queued) == 0 && queued > 0) {
            waiting = true;
            break;
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        if (closing.count(peerPort) != 0 && getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            std::chrono::milliseconds(info.tcpi_last_ack_recv) < kReadingQuiet) {
            waiting = true;
            break;
        }
    }
    closedir(dir);
    return waiting;
}

} // namespace

bool WaitUntilDelivered(int port, const std::set<std::string>& closing, std::chrono::steady_clock::time_point until)
{
    if (port <= 0)
        return true;
    std::set<int> ports;
    for (const std::string& peer : closing)
        ports.insert(PeerPort(peer));
    while (Undelivered(port, ports)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(kDeliveryPoll);
    }
    return true;
}

} // namespace dv::appserver
