#pragma once

// The audit rows of the calls being served, written to one database by a
// thread of its own: the rows that arrive while one transaction commits go
// together into the next, so concurrent calls share one durable commit (one
// disk sync) instead of each syncing its own. A call waits until its row is
// committed before it answers, so every answered call has its row.

#include "appserver/ServerMain.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dv::appserver {

class AuditCommitter {
public:
    // At most `maxRows` rows a transaction; a call waits at most `wait` for
    // its row.
    AuditCommitter(const Database& db, int maxRows, std::chrono::milliseconds wait);
    ~AuditCommitter(); // commits what is queued, then stops
    AuditCommitter(const AuditCommitter&) = delete;
    AuditCommitter& operator=(const AuditCommitter&) = delete;

    // Queues the row and returns once it is committed. Throws SqlError when
    // its transaction failed, or when it was not committed within the wait
    // (it may still be later: a row without its answer, never the reverse).
    void Write(AuditRecord row);

    // Transactions committed so far.
    long long Commits() const;

private:
    struct Pending {
        AuditRecord row;
        bool done = false;
        std::string error; // empty: committed
        SqlFault fault = SqlFault::Down;
    };
    void Run();
    // Commits the rows; after a failure that certainly stored nothing, tries
    // each row on its own.
    void Commit(std::vector<std::shared_ptr<Pending>>& batch);

    const Database db_;
    const int maxRows_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;    // a row came, or stop
    std::condition_variable committed_; // a transaction ended
    std::deque<std::shared_ptr<Pending>> queue_;
    bool stop_ = false;
    long long commits_ = 0;
    std::thread thread_;
};

} // namespace dv::appserver
