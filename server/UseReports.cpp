/*
 * Hands records from the calling threads to one worker thread, which makes one blocking gRPC call
 * at a time. Send fills the queue and wakes the worker, Run takes records off the front, and Flush
 * waits until the queue is empty and no call is running. The queue, the flags and the pointer to
 * the running call are shared under mutex_, which Run releases while it waits or sends.
 */
#include "server/UseReports.h"

#include "server/GrpcClient.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QDebug>
#include <grpcpp/grpcpp.h>

namespace dv {

namespace pb = docviewer::v1;

UseReportQueue::UseReportQueue(std::shared_ptr<grpc::Channel> channel, QString host)
    : channel_(std::move(channel)), host_(std::move(host))
{
}

UseReportQueue::~UseReportQueue()
{
    // Flush comes before stopping_ is set: it sees the queue sent or gives up what is left, so the
    // worker finds nothing more to send and can be joined.
    Flush(kUseReportFlushBound);
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void UseReportQueue::Send(pb::RecordImageUseRequest request, const QString& className, const QString& token)
{
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back({std::move(request), className.toStdString(), token.toStdString()});
        // The thread starts with the first record: most sessions never need it.
        if (!worker_.joinable())
            worker_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

bool UseReportQueue::Flush(std::chrono::milliseconds bound)
{
    std::unique_lock lock(mutex_);
    // busy_ counts too, because Run takes a record off the queue before sending it.
    const bool done = idle_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; });
    if (!done) {
        qWarning().noquote() << QStringLiteral("docviewer: %1 record(s) of viewed pages not sent to the server at %2 "
                                               "before the session ended")
                                    .arg(queue_.size() + (busy_ ? 1 : 0))
                                    .arg(host_);
        queue_.clear();
        if (current_)
            current_->TryCancel();
        idle_.wait(lock, [this] { return !busy_; });
        allSent_ = false;
    }
    // The result covers the time since the last flush: a refused record makes one Flush return
    // false, and the next starts again from true.
    const bool sent = allSent_;
    allSent_ = true;
    return sent;
}

void UseReportQueue::Run()
{
    const std::unique_ptr<pb::DocumentService::Stub> stub = pb::DocumentService::NewStub(channel_);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping alone does not end the loop; records still queued are sent first.
        if (queue_.empty())
            return;
        const Report report = std::move(queue_.front());
        queue_.pop_front();
        // A ClientContext serves a single call, so each record gets a new one.
        grpc::ClientContext context;
        PrepareCall(context, QString::fromStdString(report.className), QString::fromStdString(report.token),
                    kCallDeadline);
        current_ = &context;
        busy_ = true;
        lock.unlock();
        pb::RecordImageUseReply reply;
        const grpc::Status status = stub->RecordImageUse(&context, report.request, &reply);
        lock.lock();
        // Cleared under the lock before context goes out of scope, so Flush cannot cancel a call
        // that no longer exists.
        current_ = nullptr;
        busy_ = false;
        if (!status.ok()) {
            allSent_ = false;
            qWarning().noquote() << QStringLiteral("docviewer: the server at %1 did not record the %2 of %3: %4")
                                        .arg(host_, QString::fromStdString(report.request.action()),
                                             QString::fromStdString(report.request.detail()),
                                             QString::fromStdString(status.error_message()));
        }
        if (queue_.empty())
            idle_.notify_all();
    }
}

} // namespace dv
