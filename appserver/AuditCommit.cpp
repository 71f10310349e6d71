#include "appserver/AuditCommit.h"

#include "appserver/Sql.h"

#include <QtDebug>
#include <algorithm>

namespace dv::appserver {

AuditCommitter::AuditCommitter(const Database& db, int maxRows, std::chrono::milliseconds wait)
    : db_(db), maxRows_(std::max(1, maxRows)), wait_(wait)
{
    thread_ = std::thread([this] { Run(); });
}

AuditCommitter::~AuditCommitter()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

void AuditCommitter::Write(AuditRecord row)
{
    if (row.at.isEmpty())
        row.at = NowText(); // the time of the call, not of its commit
    auto pending = std::make_shared<Pending>();
    pending->row = std::move(row);
    std::unique_lock lock(mutex_);
    if (stop_)
        throw SqlError("the audit writer has stopped", SqlFault::Down);
    queue_.push_back(pending);
    queued_.notify_one();
    // Real time, not the server's clock: this only guards against a
    // database that hangs, and a test moving its clock must not end it.
    if (!committed_.wait_for(lock, wait_, [&] { return pending->done; }))
        throw SqlError("the audit row was not committed in time", SqlFault::Down);
    if (!pending->error.empty())
        throw SqlError(pending->error, pending->fault);
}

long long AuditCommitter::Commits() const
{
    std::lock_guard lock(mutex_);
    return commits_;
}

void AuditCommitter::Run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
            break; // stopped, and nothing is left to commit
        // Everything that came while the last transaction committed.
        std::vector<std::shared_ptr<Pending>> batch;
        while (!queue_.empty() && int(batch.size()) < maxRows_) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        Commit(batch);
        lock.lock();
        ++commits_;
        for (auto& p : batch)
            p->done = true;
        committed_.notify_all();
    }
    lock.unlock();
    CloseThreadConnection(db_);
}

void AuditCommitter::Commit(std::vector<std::shared_ptr<Pending>>& batch)
{
    // SQLite runs with synchronous=FULL and PostgreSQL with synchronous_commit
    // on: a COMMIT that returns is on the disk.
    auto write = [&](const std::vector<std::shared_ptr<Pending>>& rows) {
        QSqlDatabase c = ThreadConnection(db_);
        Transaction t(c);
        for (const auto& p : rows)
            AddAudit(c, p->row);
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
    ResetThreadConnections(); // a broken connection is opened afresh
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
            ResetThreadConnections();
            fail(*p, e.what(), e.Fault());
        } catch (const std::exception& e) {
            fail(*p, e.what(), SqlFault::Down);
        }
    }
}

} // namespace dv::appserver
