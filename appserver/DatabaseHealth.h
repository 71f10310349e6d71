#pragma once

// The server's health as a load balancer sees it (the standard gRPC health
// service) follows its databases: NOT_SERVING while one of them cannot be
// reached, so that the balancer sends the calls to a server that can reach
// its own, and SERVING again once it can. Looked at once a second on the
// server's clock, through the pool the calls share.

#include "appserver/ServerMain.h"

#include <QVector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace grpc {
class HealthCheckServiceInterface;
}

namespace dv::appserver {

inline constexpr std::chrono::seconds kDatabaseLookEvery{1};

class DatabaseHealth {
public:
    // `health` must outlive this.
    DatabaseHealth(QVector<const Database*> databases, grpc::HealthCheckServiceInterface* health);
    ~DatabaseHealth();
    DatabaseHealth(const DatabaseHealth&) = delete;
    DatabaseHealth& operator=(const DatabaseHealth&) = delete;

private:
    void Watch();
    // Can every database be reached now? A pool whose connections are all
    // in use answers for itself: its database is there.
    bool Reachable();

    const QVector<const Database*> databases_;
    grpc::HealthCheckServiceInterface* health_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool serving_ = true; // as the health service starts
    std::thread thread_;
};

} // namespace dv::appserver
