#pragma once

#include "appserver/ClientAddress.h"

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace dv::appserver {

// The calls in flight on a server: counted for a graceful stop, and each
// stream's last sign of life kept so that one that stalls is ended after
// `streamIdleSeconds`. Calls are registered by the interceptor that
// Factory() makes, so no handler has to.
class CallTracker {
public:
    using Clock = std::chrono::steady_clock;

    // Calls from `proxies` count for the client address they forward.
    explicit CallTracker(int streamIdleSeconds, TrustedProxies proxies = {});
    ~CallTracker();
    CallTracker(const CallTracker&) = delete;
    CallTracker& operator=(const CallTracker&) = delete;

    std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> Factory();

    int InFlight() const;
    // Client connections from `address` with a call in flight (an idle
    // connection costs no thread and is not counted); behind a trusted
    // balancer, its connections carrying calls of that client.
    int ConnectionsFrom(const std::string& address) const;
    // Waits until no call is in flight or `until` passes; true if none is.
    bool WaitUntilIdle(Clock::time_point until);
    // Waits until no call is in flight and none has ended for `quiet`, or
    // `until` passes; true if so.
    bool WaitUntilQuiet(Clock::duration quiet, Clock::time_point until);
    // Waits until a call is in flight or `until` passes; true if one is.
    bool WaitUntilBusy(Clock::time_point until);
    // The calls in flight now, for WaitUntilEnded: calls that come later are
    // not waited for. From now on the connections of calls are kept for
    // StreamPeersSinceMark.
    std::uint64_t Mark();
    // Waits until every call in flight at `mark` has ended or `until`
    // passes; true if they have.
    bool WaitUntilEnded(std::uint64_t mark, Clock::time_point until);
    // The connections (gRPC's peer texts) with a stream (an upload or a
    // download) in flight at the mark or since.
    std::set<std::string> StreamPeersSinceMark() const;
    // Ends every stream idle for longer than the limit at `now`; returns how
    // many. The watchdog thread calls it every quarter second.
    int EndIdleStreams(Clock::time_point now);

    struct Call {
        grpc::ServerContextBase* context = nullptr;
        std::string peer;    // the connection: address and port
        std::string address; // the client's address without its port (ClientPeer)
        bool stream = false;
        std::uint64_t sequence = 0; // the order the calls came in
        std::atomic<Clock::rep> lastActive{0};
        void Touch() { lastActive = Clock::now().time_since_epoch().count(); }
    };
    void Add(Call* call);
    void Identify(Call* call, const std::string& peer, const std::string& clientPeer);
    const TrustedProxies& Proxies() const { return proxies_; }
    void Remove(Call* call);

private:
    void Watch();

    const Clock::duration idleLimit_;
    const TrustedProxies proxies_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable started_; // a call came (WaitUntilBusy)
    std::set<Call*> calls_;
    Clock::time_point lastEnded_{}; // when the last call ended
    std::uint64_t next_ = 0;        // the sequence of the next call
    bool marked_ = false;
    std::set<std::string> streamPeersSinceMark_;
    std::mutex watchMutex_; // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread watchdog_;
};

// "ipv4:127.0.0.1:5000" -> "127.0.0.1"; "ipv6:[::1]:5000" -> "::1".
std::string PeerAddress(const std::string& peer);

} // namespace dv::appserver
