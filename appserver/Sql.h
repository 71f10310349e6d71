#pragma once

#include "appserver/ServerMain.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace dv::appserver {

// What kind of failure a SqlError is, for the status a caller is given.
enum class SqlFault {
    Down,      // no connection, or the connection was lost
    Full,      // the database's disk is full
    Write,     // the database is there but could not do the statement
    Uncertain, // a COMMIT failed: the change may or may not be stored
    Busy,      // every connection of the pool stayed in use for the whole wait
};

// A failed statement or connection; what() is the database's one-line
// reason, without the row values some databases add.
class SqlError : public std::runtime_error {
public:
    explicit SqlError(const std::string& what, SqlFault fault = SqlFault::Down)
        : std::runtime_error(what), fault_(fault)
    {
    }
    SqlFault Fault() const { return fault_; }

private:
    SqlFault fault_;
};

bool IsPostgres(const Database& db);

// What a failed statement or connection of `c` means for the caller.
SqlFault FaultOf(const QSqlDatabase& c, const QSqlError& e);

// Splits a libpq conninfo ("host=h port=5432 options='-c x=y'") into pairs.
QList<QPair<QString, QString>> ParseConninfo(const QString& text);

// The calling thread's own connection to `db`, opened and set up on first use
// (Qt SQL connections may only be used by the thread that made them). Closed
// when the thread ends.
QSqlDatabase ThreadConnection(const Database& db);

// Closes the calling thread's connections to `db` (before deleting its files).
void CloseThreadConnection(const Database& db);

// Closes every connection of the calling thread, so the next use opens
// afresh (after a failure that may have broken one, e.g. a database restart).
void ResetThreadConnections();

// The connections to one database that the threads serving calls share: at
// most `size` open at once, each lent to one thread at a time together with
// the statements kept prepared on it. Sets the pool of `db`; a smaller size
// closes the connections above it as they come back.
void ConfigurePool(const Database& db, int size, std::chrono::milliseconds wait);

struct Pool;
struct PooledSlot;

// A pool of connections to `db` of its own, apart from the one the calls
// share: for work that threads take turns at on connections kept for it.
// Its connections are closed when it goes (none may be lent then).
struct PoolDeleter {
    void operator()(Pool* pool) const;
};
using OwnPool = std::unique_ptr<Pool, PoolDeleter>;
OwnPool NewPool(const Database& db, int size, std::chrono::milliseconds wait);

// A connection of the pool of `db`, lent to the calling thread until this is
// destroyed. Waits for one to come back for as long as the pool's wait
// (on the server's clock), then throws SqlError (SqlFault::Busy); throws
// SqlError (SqlFault::Down) when no connection can be opened. A connection
// that failed as if the database were gone is not given back but closed, and
// so are the idle ones opened before that failure (a restart of the database
// breaks them all), so the next takers open fresh ones.
class PooledConnection {
public:
    // `mayWait` false: throws SqlError (SqlFault::Busy) at once when every
    // connection is lent.
    explicit PooledConnection(const Database& db, bool mayWait = true);
    explicit PooledConnection(Pool& own, bool mayWait = true); // one of NewPool's
    ~PooledConnection();
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    QSqlDatabase& Connection();

private:
    Pool* pool_;
    PooledSlot* slot_;
};

// Closes the idle connections of the pool of `db`, and each lent one as it
// comes back (at a stop, before the database's files go).
void ClosePool(const Database& db);

// The pool of `db` now: its size, connections lent out, and takers waiting.
struct PoolState {
    int size = 0;
    int lent = 0;
    int waiting = 0;
};
PoolState PoolStateOf(const Database& db);

// Creates the schema or brings it up to this program's version (Schema.h).
// Throws SqlError, also for a database made by a newer program.
void EnsureSchema(const Database& db);

// Prepares and runs one parameterised statement. Throws SqlError.
QSqlQuery Run(QSqlDatabase& c, const QString& sql, const QVariantList& values = {});

// The same with the statement kept prepared on `c`, one of the calling
// thread's connections from ThreadConnection or lent to it by a pool, for the
// look-ups every call makes. The caller reads what it needs and then calls finish(), so that no
// read stays open between calls. Throws SqlError.
QSqlQuery& RunKept(QSqlDatabase& c, const QString& sql, const QVariantList& values = {});

// A write transaction, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(QSqlDatabase& c);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    QSqlDatabase& c_;
    bool open_ = false;
};

// Makes the next COMMIT of this process fail, for tests of what follows: the
// change is rolled back (`stored` false) or kept (`stored` true, as when a
// commit reached the disk but its sync failed); either way the caller is
// told the outcome is unknown.
void FailNextCommit(bool stored);

// Text for LIKE with its wildcards taken literally (ESCAPE '\').
QString LikeEscaped(const QString& text);

} // namespace dv::appserver
