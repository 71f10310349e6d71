#pragma once

// The audit rows of the calls being served, written to one database in
// shared durable commits (one disk sync for many calls). A call that finds no
// commit under way commits its own row, with any others queued, on its own
// thread at once; the rows of calls that come while a commit runs are queued
// and committed together by the next of them to find none running. A call
// answers only after its row is committed, so every answered call has its
// row.

#include "appserver/ServerMain.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dv::appserver {

class AuditCommitter {
public:
    // At most `maxRows` rows a transaction; a call waits at most `wait` for
    // another call's commit of its row.
    AuditCommitter(const Database& db, int maxRows, std::chrono::milliseconds wait);
    ~AuditCommitter(); // waits for the commit under way and writes what is left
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
    using Batch = std::vector<std::shared_ptr<Pending>>;
    // With the lock held and no commit under way: takes the queued rows,
    // commits them without the lock, and marks them done.
    void Lead(std::unique_lock<std::mutex>& lock);
    // Commits the rows; after a failure that certainly stored nothing, tries
    // each row on its own.
    void Commit(Batch& batch);

    const Database db_;
    const int maxRows_;
    const std::chrono::milliseconds wait_;
    OwnPool connection_; // one connection, lent to the call leading a commit
    mutable std::mutex mutex_;
    std::condition_variable committed_; // a transaction ended
    std::deque<std::shared_ptr<Pending>> queue_;
    bool leading_ = false; // a commit is under way
    bool stop_ = false;
    long long commits_ = 0;
};

} // namespace dv::appserver
