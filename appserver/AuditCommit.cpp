#include "appserver/AuditCommit.h"

#include "appserver/Sql.h"

#include <QtDebug>
#include <algorithm>

namespace dv::appserver {

AuditCommitter::AuditCommitter(const Database& db, int maxRows, std::chrono::milliseconds wait)
    : db_(db), maxRows_(std::max(1, maxRows)), wait_(wait), connection_(NewPool(db, 1, wait))
{
}

AuditCommitter::~AuditCommitter()
{
    std::unique_lock lock(mutex_);
    stop_ = true;
    committed_.wait(lock, [&] { return !leading_; });
    // Rows whose calls stopped waiting are written all the same.
    while (!queue_.empty())
        Lead(lock);
}

void AuditCommitter::Write(AuditRecord row)
{
    if (row.at.isEmpty())
        row.at = NowText(); // the time of the call, not of its commit
    auto pending = std::make_shared<Pending>();
    pending->row = std::move(row);
    // Real time, not the server's clock: this only guards against a
    // database that hangs, and a test moving its clock must not end it.
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mutex_);
    if (stop_)
        throw SqlError("the audit writer has stopped", SqlFault::Down);
    queue_.push_back(pending);
    while (!pending->done) {
        if (!leading_) {
            Lead(lock);
            continue;
        }
        if (committed_.wait_until(lock, deadline) == std::cv_status::timeout && !pending->done && leading_)
            throw SqlError("the audit row was not committed in time", SqlFault::Down);
    }
    if (!pending->error.empty())
        throw SqlError(pending->error, pending->fault);
}

long long AuditCommitter::Commits() const
{
    std::lock_guard lock(mutex_);
    return commits_;
}

void AuditCommitter::Lead(std::unique_lock<std::mutex>& lock)
{
    leading_ = true;
    Batch batch;
    while (!queue_.empty() && int(batch.size()) < maxRows_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    lock.unlock();
    Commit(batch);
    lock.lock();
    leading_ = false;
    ++commits_;
    for (auto& p : batch)
        p->done = true;
    committed_.notify_all();
}

void AuditCommitter::Commit(Batch& batch)
{
    // SQLite runs with synchronous=FULL and PostgreSQL with synchronous_commit
    // on: a COMMIT that returns is on the disk. A connection that failed as
    // if the database were gone is closed and the next commit opens afresh.
    auto write = [&](const Batch& rows) {
        PooledConnection lease(*connection_);
        QSqlDatabase& c = lease.Connection();
        // Few statements of many rows each: a round trip each on PostgreSQL.
        constexpr int kRowsAStatement = 32;
        std::vector<AuditRecord> records;
        records.reserve(rows.size());
        for (const auto& p : rows)
            records.push_back(p->row);
        if (records.size() == 1) {
            // A row alone is one statement, committed when it returns: no
            // BEGIN and COMMIT of its own (two round trips on PostgreSQL).
            AddAuditRows(c, records.data(), 1);
            return;
        }
        Transaction t(c);
        for (size_t i = 0; i < records.size(); i += kRowsAStatement)
            AddAuditRows(c, records.data() + i, int(std::min<size_t>(kRowsAStatement, records.size() - i)));
        t.Commit();
    };
    auto fail = [](Pending& p, const std::string& why, SqlFault fault) {
        p.error = why.empty() ? std::string("the audit row could not be written") : why;
        p.fault = fault;
    };
    SqlFault fault = SqlFault::Down;
    std::string why;
    try {
        write(batch);
        return;
    } catch (const SqlError& e) {
        fault = e.Fault();
        why = e.what();
    } catch (const std::exception& e) {
        why = e.what();
    }
    qWarning("docserver: %zu audit rows could not be committed together: %s", batch.size(), why.c_str());
    if (fault == SqlFault::Uncertain || batch.size() == 1) {
        // Perhaps stored: written again they could be there twice.
        for (auto& p : batch)
            fail(*p, why, fault);
        return;
    }
    // Nothing was stored: each row on its own, so one that the database
    // refuses fails only its own call.
    for (auto& p : batch) {
        try {
            write({p});
        } catch (const SqlError& e) {
            fail(*p, e.what(), e.Fault());
        } catch (const std::exception& e) {
            fail(*p, e.what(), SqlFault::Down);
        }
    }
}

} // namespace dv::appserver
