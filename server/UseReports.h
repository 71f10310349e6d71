#pragma once

// Records of image use sent to the server in the order they were made, on a
// thread of their own, so the user never waits for the server's answer.

#include "docviewer/v1/docviewer.pb.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace grpc {
class Channel;
class ClientContext;
} // namespace grpc

namespace dv {

// How long a log-off or the end of the program waits for the records still
// on their way.
inline constexpr std::chrono::milliseconds kUseReportFlushBound{2000};

class UseReportQueue {
public:
    UseReportQueue(std::shared_ptr<grpc::Channel> channel, QString host);
    // Sends what is queued, within the flush bound, then stops.
    ~UseReportQueue();
    UseReportQueue(const UseReportQueue&) = delete;
    UseReportQueue& operator=(const UseReportQueue&) = delete;

    // Queues one record, sent with the class and token of the session that
    // made it. A record the server refuses or never gets is logged.
    void Send(docviewer::v1::RecordImageUseRequest request, const QString& className, const QString& token);
    // Waits up to `bound` for every record queued so far. Records still
    // unsent then are given up (logged), the one on its way is cancelled.
    // True when all were sent.
    bool Flush(std::chrono::milliseconds bound);

private:
    struct Report {
        docviewer::v1::RecordImageUseRequest request;
        std::string className;
        std::string token;
    };
    void Run();

    std::shared_ptr<grpc::Channel> channel_;
    const QString host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Report> queue_;
    grpc::ClientContext* current_ = nullptr; // the call on its way, under mutex_
    bool busy_ = false;
    bool stopping_ = false;
    bool allSent_ = true; // no record given up or failed since the last flush
    std::thread worker_;
};

} // namespace dv
