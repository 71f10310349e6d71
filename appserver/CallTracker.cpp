/*
 * Keeps a set of the server's calls in flight, and uses it to count connections, wait for calls to
 * end and cancel streams that have gone quiet. The factory gives each call an interceptor whose
 * constructor adds a record to the set and whose destructor takes it out; in between, messages
 * refresh the record's time of last activity. mutex_ guards the set, the mark and the peers
 * gathered since it, while the condition variables wake waiters as calls start and end. A watchdog
 * thread with a mutex of its own looks for idle streams until the destructor stops it.
 */
#include "appserver/CallTracker.h"

#include "appserver/LogLimiter.h"

#include <grpcpp/server_context.h>

#include <algorithm>

namespace dv::appserver {

namespace {

using grpc::experimental::InterceptionHookPoints;

// Registers its call for as long as the call lives, and marks every message
// in or out as a sign of life.
class TrackingInterceptor final : public grpc::experimental::Interceptor {
public:
    TrackingInterceptor(CallTracker& tracker, grpc::experimental::ServerRpcInfo* info) : tracker_(tracker)
    {
        call_.context = info->server_context();
        call_.stream = info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY;
        call_.peer = call_.context->peer();
        call_.address = PeerAddress(call_.peer);
        // Touched before it is added: lastActive starts at 0, and the watchdog could otherwise
        // take a new stream for one long idle and cancel it at once.
        call_.Touch();
        tracker_.Add(&call_);
    }
    // The set holds bare pointers, so the record must leave it before call_ is destroyed.
    ~TrackingInterceptor() override { tracker_.Remove(&call_); }

    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override
    {
        if (call_.peer.empty()) {
            // Known only once the call is bound, after this was made.
            std::string peer = call_.context->peer();
            // With the peer given twice, the address is the connection's own until forwarded
            // metadata names another. If the peer is still empty, the next hook point tries again.
            tracker_.Identify(&call_, peer, peer);
        }
        // A trusted balancer names the client in the call's metadata.
        if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA) &&
            !tracker_.Proxies().IsEmpty()) {
            // Only the address becomes the client's; the peer stays the balancer's connection, so
            // ConnectionsFrom can still tell connections apart.
            std::string peer = call_.context->peer();
            if (const auto* metadata = methods->GetRecvInitialMetadata())
                tracker_.Identify(&call_, peer, ClientPeer(tracker_.Proxies(), peer, *metadata));
        }
        // The parser has just read this call's message on this thread; a
        // complaint it made is this peer's.
        if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE))
            ClaimParseComplaint(call_.address);
        // Both directions count, so a download that only sends is as alive as an upload that only
        // receives.
        if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) ||
            methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE))
            call_.Touch();
        // gRPC holds the operation back until Proceed is called, so every path through this method
        // must reach it.
        methods->Proceed();
    }

private:
    CallTracker& tracker_;
    CallTracker::Call call_;
};

class TrackingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
public:
    explicit TrackingFactory(CallTracker& tracker) : tracker_(tracker) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override
    {
        // gRPC owns the interceptor and deletes it with the call, which is what takes the call out
        // of the tracker.
        return new TrackingInterceptor(tracker_, info);
    }

private:
    CallTracker& tracker_;
};

} // namespace

std::string PeerAddress(const std::string& peer)
{
    std::string text = peer;
    const size_t scheme = text.find(':');
    if (scheme != std::string::npos && (text.rfind("ipv4:", 0) == 0 || text.rfind("ipv6:", 0) == 0))
        text = text.substr(scheme + 1);
    // An IPv6 address has colons of its own, so its end is found by the bracket and not by the
    // last colon. A form without a port works too: "ipv6:[fd00::20]" gives "fd00::20".
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        return close == std::string::npos ? text : text.substr(1, close - 1);
    }
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

CallTracker::CallTracker(int streamIdleSeconds, TrustedProxies proxies)
    : idleLimit_(std::chrono::seconds(streamIdleSeconds)), proxies_(std::move(proxies))
{
    try {
        watchdog_ = std::thread([this] { Watch(); });
    } catch (const std::system_error& e) {
        // Without the watchdog stalled streams end only with their client.
        WarnLine(std::string("cannot start the stream watchdog: ") + e.what());
    }
}

CallTracker::~CallTracker()
{
    {
        // Set under the mutex, so that the notice cannot fall between the watchdog's test of stop_
        // and its wait and be missed.
        std::lock_guard lock(watchMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Not joinable if the thread could not be started; join would then throw.
    if (watchdog_.joinable())
        watchdog_.join();
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallTracker::Factory()
{
    // The factory and its interceptors keep a reference to this tracker, so it must outlive the
    // server that uses them.
    return std::make_unique<TrackingFactory>(*this);
}

void CallTracker::Add(Call* call)
{
    {
        std::lock_guard lock(mutex_);
        // Numbered under the mutex, so numbers rise in the order of adding. If next_ is 5, this
        // call gets 5 and a Mark taken now returns 6; WaitUntilEnded(6) then waits for this call
        // but not for the next one.
        call->sequence = next_++;
        calls_.insert(call);
        if (marked_ && call->stream && !call->peer.empty())
            streamPeersSinceMark_.insert(call->peer);
    }
    started_.notify_all();
}

void CallTracker::Remove(Call* call)
{
    {
        std::lock_guard lock(mutex_);
        calls_.erase(call);
        // Every end restarts the quiet spell that WaitUntilQuiet measures.
        lastEnded_ = Clock::now();
    }
    changed_.notify_all();
}

int CallTracker::InFlight() const
{
    std::lock_guard lock(mutex_);
    return int(calls_.size());
}

// Changes the record under the mutex because other threads read its peer and address while they
// walk the set. A stream added with an empty peer after the mark gets into the mark's list here.
void CallTracker::Identify(Call* call, const std::string& peer, const std::string& clientPeer)
{
    std::lock_guard lock(mutex_);
    call->peer = peer;
    call->address = PeerAddress(clientPeer);
    if (marked_ && call->stream && !peer.empty())
        streamPeersSinceMark_.insert(peer);
}

int CallTracker::ConnectionsFrom(const std::string& address) const
{
    std::set<std::string> peers;
    std::lock_guard lock(mutex_);
    for (const Call* call : calls_)
        if (call->address == address)
            peers.insert(call->peer);
    return int(peers.size());
}

bool CallTracker::WaitUntilIdle(Clock::time_point until)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [this] { return calls_.empty(); });
}

// With quiet at 2 s and the last call ended at 10 s, the wait runs to 12 s and is then tested
// again. A call that starts meanwhile does not wake it, but the test at 12 s finds the set filled
// and goes on to wait for that call's end.
bool CallTracker::WaitUntilQuiet(Clock::duration quiet, Clock::time_point until)
{
    std::unique_lock lock(mutex_);
    while (true) {
        const auto now = Clock::now();
        if (calls_.empty() && now - lastEnded_ >= quiet)
            return true;
        if (now >= until)
            return false;
        // A call's end wakes this; a quiet spell is waited out.
        changed_.wait_until(lock, calls_.empty() ? std::min(until, lastEnded_ + quiet) : until);
    }
}

bool CallTracker::WaitUntilBusy(Clock::time_point until)
{
    std::unique_lock lock(mutex_);
    return started_.wait_until(lock, until, [this] { return !calls_.empty(); });
}

std::uint64_t CallTracker::Mark()
{
    std::lock_guard lock(mutex_);
    marked_ = true;
    // Streams added before the mark were not recorded by Add, so they are gathered here. A second
    // Mark adds to the same set, which is not cleared.
    for (const Call* call : calls_)
        if (call->stream && !call->peer.empty())
            streamPeersSinceMark_.insert(call->peer);
    return next_;
}

std::set<std::string> CallTracker::StreamPeersSinceMark() const
{
    std::lock_guard lock(mutex_);
    return streamPeersSinceMark_;
}

bool CallTracker::WaitUntilEnded(std::uint64_t mark, Clock::time_point until)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] {
        return std::none_of(calls_.begin(), calls_.end(), [&](const Call* call) { return call->sequence < mark; });
    });
}

int CallTracker::EndIdleStreams(Clock::time_point now)
{
    int ended = 0;
    // Held over the whole pass, so that no interceptor can remove and destroy a record while it is
    // in use here.
    std::lock_guard lock(mutex_);
    for (Call* call : calls_) {
        if (!call->stream)
            continue;
        // Touch writes lastActive without the mutex, so it is an atomic tick count, turned back
        // into a time point here.
        const Clock::time_point last{Clock::duration(call->lastActive.load())};
        if (now - last <= idleLimit_)
            continue;
        call->context->TryCancel();
        call->lastActive = now.time_since_epoch().count(); // once per idle period
        ++ended;
        LimitedLogLine("stalled streams ended", call->address, "a stream was ended after its idle limit");
    }
    return ended;
}

void CallTracker::Watch()
{
    std::unique_lock lock(watchMutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (stop_)
            break;
        // Unlocked for the work, so the destructor can set stop_ during a pass; the loop tests it
        // again once the lock is back.
        lock.unlock();
        EndIdleStreams(Clock::now());
        FlushLogSummaries(Clock::now());
        lock.lock();
    }
}

} // namespace dv::appserver
