/*
 * A background thread probes the databases with a trivial query and passes each change of the
 * result to the gRPC health service. The constructor starts the thread; the destructor raises a
 * flag, wakes the thread and joins it.
 */
#include "appserver/DatabaseHealth.h"

#include "appserver/Clock.h"
#include "appserver/Sql.h"

#include <QtDebug>
#include <grpcpp/health_check_service_interface.h>

namespace dv::appserver {

DatabaseHealth::DatabaseHealth(QVector<const Database*> databases, grpc::HealthCheckServiceInterface* health)
    : databases_(std::move(databases)), health_(health)
{
    thread_ = std::thread([this] { Watch(); });
}

DatabaseHealth::~DatabaseHealth()
{
    {
        // Set under the mutex, so it cannot fall between Watch()'s test of stop_ and its wait,
        // where the wake-up would be lost.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool DatabaseHealth::Reachable()
{
    for (const Database* db : databases_) {
        try {
            PooledConnection lease(*db, false);
            Run(lease.Connection(), QStringLiteral("SELECT 1")).finish();
        } catch (const SqlError& e) {
            if (e.Fault() == SqlFault::Busy)
                continue;
            // serving_ still holds the previous result here, so an outage is logged once, not at
            // each look.
            if (serving_)
                qWarning("docserver: the database%s cannot be reached (%s): the health service says NOT_SERVING "
                         "until it can",
                         qPrintable(db->group.isEmpty() ? QString() : QStringLiteral(" of [%1]").arg(db->group)),
                         e.what());
            return false;
        }
    }
    return true;
}

void DatabaseHealth::Watch()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Released during the queries, so the destructor can set stop_ meanwhile; its join still
        // waits for this look.
        lock.unlock();
        const bool reachable = Reachable();
        if (reachable != serving_) {
            if (reachable)
                qWarning("docserver: the databases can be reached again: the health service says SERVING");
            health_->SetServingStatus(reachable);
            serving_ = reachable;
        }
        lock.lock();
        ClockWaitFor(wake_, lock, kDatabaseLookEvery, [&] { return stop_; });
    }
}

} // namespace dv::appserver
