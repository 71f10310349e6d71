#pragma once

// Unary calls of the document service sent at once, each over a connection
// of its own (as a flood past one connection's stream limit comes), and
// answered in any order.

#include "tests/appserver/ServerClient.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dv::test {

template <typename Request, typename Reply> class CallsAtOnce {
public:
    struct Sent {
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<v1::DocumentService::Stub> stub;
        grpc::ClientContext ctx;
        Request request;
        Reply reply;
        grpc::Status status;
    };
    using Start = void (v1::DocumentService::Stub::async::*)(grpc::ClientContext*, const Request*, Reply*,
                                                             std::function<void(grpc::Status)>);

    CallsAtOnce(const QString& host, Start start) : host_(S(host)), start_(start) {}
    // Every call sent is answered before its records go, if need be by
    // cancelling it (a test that failed half-way).
    ~CallsAtOnce()
    {
        for (const auto& s : sent_)
            s->ctx.TryCancel();
        WaitFor(int(sent_.size()), std::chrono::seconds(60));
    }
    CallsAtOnce(const CallsAtOnce&) = delete;
    CallsAtOnce& operator=(const CallsAtOnce&) = delete;

    // Sends one call; `prepare` sets up its context (deadline, metadata) and
    // its request.
    void Send(const std::function<void(Sent&)>& prepare)
    {
        auto s = std::make_unique<Sent>();
        grpc::ChannelArguments args;
        args.SetInt("calls-at-once.connection", int(sent_.size()));
        s->channel = grpc::CreateCustomChannel(host_, grpc::InsecureChannelCredentials(), args);
        s->stub = v1::DocumentService::NewStub(s->channel);
        prepare(*s);
        Sent* raw = s.get();
        sent_.push_back(std::move(s));
        (raw->stub->async()->*start_)(&raw->ctx, &raw->request, &raw->reply, [this, raw](grpc::Status status) {
            std::lock_guard lock(mutex_);
            raw->status = std::move(status);
            ++answered_;
            changed_.notify_all();
        });
    }
    // Waits until `answered` calls have their answer; false if they have not
    // by `timeout`.
    bool WaitFor(int answered, std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return answered_ >= answered; });
    }
    // The calls in the order sent; read their status once all are answered.
    const std::vector<std::unique_ptr<Sent>>& Calls() const { return sent_; }

private:
    std::string host_;
    Start start_;
    std::vector<std::unique_ptr<Sent>> sent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int answered_ = 0;
};

} // namespace dv::test
