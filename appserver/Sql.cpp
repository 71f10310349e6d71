#include "appserver/Sql.h"

#include "appserver/Clock.h"

#include <QAtomicInt>
#include <QSqlDriver>
#include <QSqlError>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace dv::appserver {

namespace {

// The first line of the database's message: PostgreSQL's DETAIL lines can
// quote row values (names, hashes), which must not reach the log.
std::string Why(const QSqlError& e)
{
    QString text = e.databaseText().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (text.isEmpty())
        text = e.driverText();
    return text.toStdString();
}

// A null QString would bind as SQL NULL; text columns hold ''.
QVariant Bindable(const QVariant& v)
{
    if (v.typeId() == QMetaType::QString && v.toString().isNull())
        return QString(QLatin1String(""));
    return v;
}

QString Key(const Database& db)
{
    return db.driver + QLatin1Char('|') + db.connection;
}

// Connections made by one thread, removed when the thread ends.
struct ThreadConnections {
    std::map<QString, QString> names; // database key -> connection name
    // Statements kept prepared, per connection name and text; they go before
    // their connection does.
    std::map<QString, std::map<QString, QSqlQuery>> kept;
    ~ThreadConnections()
    {
        kept.clear();
        for (const auto& [key, name] : names) {
            {
                QSqlDatabase c = QSqlDatabase::database(name, false);
                c.close();
            }
            QSqlDatabase::removeDatabase(name);
        }
    }
};

thread_local ThreadConnections threadConnections;
QAtomicInt connectionSerial;
// 0: no fault; 1: the next COMMIT fails rolled back; 2: it fails stored.
std::atomic<int> commitFault{0};

} // namespace

// One connection of a pool with its kept statements. While idle its driver
// belongs to no thread; the thread it is lent to takes it (Qt's objects may
// be used only by the thread they belong to).
struct PooledSlot {
    QString name;
    QSqlDatabase c;
    std::map<QString, QSqlQuery> kept;
    quint64 generation = 0;
    bool broken = false; // failed as if the database were gone: closed when given back
};

struct Pool {
    Database db;
    std::mutex mutex;
    std::condition_variable returned; // a connection came back, or room to open one
    int size = 16;
    std::chrono::milliseconds wait{5000};
    int open = 0; // idle and lent
    int lent = 0;
    int waiting = 0;
    quint64 generation = 0; // idle connections of an older one are closed, not lent
    std::vector<std::unique_ptr<PooledSlot>> idle;
};

namespace {

std::mutex poolsMutex;
// Never removed, so a Pool* stays valid for the life of the process.
std::map<QString, std::unique_ptr<Pool>>& Pools()
{
    static std::map<QString, std::unique_ptr<Pool>> pools;
    return pools;
}

// The connections lent to this thread now, for RunKept and for marking one
// broken when a statement on it fails.
thread_local std::vector<PooledSlot*> lentHere;

PooledSlot* LentSlot(const QString& name)
{
    for (PooledSlot* slot : lentHere)
        if (slot->name == name)
            return slot;
    return nullptr;
}

// A failure that may have broken the connection: a pooled one is then not
// given back.
void NoteFault(const QSqlDatabase& c, SqlFault fault)
{
    if (fault != SqlFault::Down && fault != SqlFault::Uncertain)
        return;
    if (PooledSlot* slot = LentSlot(c.connectionName()))
        slot->broken = true;
}

SqlError Failure(const QSqlDatabase& c, const std::string& what, SqlFault fault)
{
    NoteFault(c, fault);
    return SqlError(what, fault);
}

} // namespace

QList<QPair<QString, QString>> ParseConninfo(const QString& text)
{
    QList<QPair<QString, QString>> pairs;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        while (i < n && text[i].isSpace())
            ++i;
        const int keyStart = i;
        while (i < n && text[i] != QLatin1Char('=') && !text[i].isSpace())
            ++i;
        const QString key = text.mid(keyStart, i - keyStart);
        while (i < n && text[i].isSpace())
            ++i;
        if (i >= n || text[i] != QLatin1Char('='))
            break;
        ++i;
        while (i < n && text[i].isSpace())
            ++i;
        QString value;
        if (i < n && text[i] == QLatin1Char('\'')) {
            ++i;
            while (i < n && text[i] != QLatin1Char('\'')) {
                if (text[i] == QLatin1Char('\\') && i + 1 < n)
                    ++i;
                value += text[i++];
            }
            ++i;
        } else {
            while (i < n && !text[i].isSpace())
                value += text[i++];
        }
        if (!key.isEmpty())
            pairs.append({key, value});
    }
    return pairs;
}

namespace {

// Opening a connection is bounded: a database host that
// answers nothing (packets dropped, a server hung) would otherwise hold the
// opening call for as long as TCP tries. The conninfo may set its own.
constexpr int kConnectSeconds = 10;

void SetUpPostgres(QSqlDatabase& c, const QString& conninfo, int connectSeconds)
{
    QStringList options;
    bool timed = false;
    for (const auto& [key, value] : ParseConninfo(conninfo)) {
        timed = timed || key == QLatin1String("connect_timeout");
        if (key == QLatin1String("host") || key == QLatin1String("hostaddr"))
            c.setHostName(value);
        else if (key == QLatin1String("port"))
            c.setPort(value.toInt());
        else if (key == QLatin1String("dbname"))
            c.setDatabaseName(value);
        else if (key == QLatin1String("user"))
            c.setUserName(value);
        else if (key == QLatin1String("password"))
            c.setPassword(value);
        else {
            QString v = value;
            v.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
            options << key + QLatin1String("='") + v + QLatin1Char('\'');
        }
    }
    if (!timed)
        options << QStringLiteral("connect_timeout='%1'").arg(std::max(2, connectSeconds)); // libpq's least
    c.setConnectOptions(options.join(QLatin1Char(';')));
}

// Waits for another connection's write lock in short steps, 15 s in all.
// SQLite's own wait sleeps 1, 2, 5, 10 ... 100 ms between tries: with the
// lock taken and given back every few hundred microseconds under load, a
// writer slept many milliseconds past a gap it could have had at once.
int ShortBusyWait(void*, int tries)
{
    constexpr int kShortTries = 50; // 0.1 ms apart, then 1 ms
    constexpr int kTries = kShortTries + 15000 - kShortTries / 10;
    if (tries >= kTries)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(tries < kShortTries ? 100 : 1000));
    return 1;
}

QSqlDatabase Open(const Database& db, const QString& name, int connectSeconds = kConnectSeconds)
{
    QSqlDatabase c = QSqlDatabase::addDatabase(db.driver, name);
    if (IsPostgres(db)) {
        SetUpPostgres(c, db.connection, connectSeconds);
    } else {
        c.setDatabaseName(db.connection);
    }
    if (!c.open()) {
        const std::string why = Why(c.lastError());
        c = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        throw SqlError("cannot open the database: " + why);
    }
    if (!IsPostgres(db)) {
        // WAL lets readers run beside one writer; FULL makes every commit
        // durable before it returns.
        const QVariant handle = c.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            sqlite3_busy_handler(*static_cast<sqlite3* const*>(handle.data()), ShortBusyWait, nullptr);
        Run(c, QStringLiteral("PRAGMA journal_mode=WAL"));
        Run(c, QStringLiteral("PRAGMA synchronous=FULL"));
        Run(c, QStringLiteral("PRAGMA foreign_keys=ON"));
    } else {
        Run(c, QStringLiteral("SET client_min_messages TO WARNING"));
    }
    return c;
}

// Is an idle connection still there? A PostgreSQL server that stopped or
// restarted has ended its side: the socket then has its last words (or the
// end) to read, where an idle connection has nothing. Looked at without a
// round trip, so that a call after a restart is not the one that finds out.
bool StillThere(const QSqlDatabase& c)
{
    if (c.driverName() != QLatin1String("QPSQL") || !c.driver())
        return true; // SQLite: a file, always there
    // The driver's handle holds its PGconn* (named "pg_conn*" or "PGconn*").
    const QVariant handle = c.driver()->handle();
    if (!handle.isValid() || !QByteArray(handle.typeName()).toLower().endsWith("conn*"))
        return true;
    PGconn* conn = *static_cast<PGconn* const*>(handle.data());
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        return false;
    // One in a transaction is never swapped for another: its next
    // statement fails instead, and the transaction with it.
    const PGTransactionStatusType state = PQtransactionStatus(conn);
    if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR)
        return true;
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd < 0)
        return false;
    if (state == PQTRANS_IDLE)
        return poll(&p, 1, 0) == 0;
    // A result left partly unread (the driver reads rows one at a time): the
    // rest may be waiting, so what has come is read, and the connection
    // judged by whether that ended it.
    for (int i = 0; i < 4 && poll(&p, 1, 0) > 0; ++i)
        if (!PQconsumeInput(conn))
            return false;
    return PQstatus(conn) == CONNECTION_OK;
}

} // namespace

// Tells a database that is down from one that refused a statement.
SqlFault FaultOf(const QSqlDatabase& c, const QSqlError& e)
{
    const QString code = e.nativeErrorCode();
    if (c.driverName() == QLatin1String("QPSQL")) {
        // SQLSTATE classes 08 (connection) and 57P (shut down) mean the server is gone.
        if (code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P")) ||
            e.type() == QSqlError::ConnectionError || !c.isOpen())
            return SqlFault::Down;
        if (code == QLatin1String("53100"))
            return SqlFault::Full;
        // A shutdown can end a statement while it compiles a regular
        // expression; PostgreSQL then says "invalid regular expression:
        // operation cancelled" (2201B) before it ends the connection. The
        // server's own patterns are constants, valid by construction.
        if (code == QLatin1String("2201B") && e.databaseText().contains(QLatin1String("cancel")))
            return SqlFault::Down;
        // libpq gives no SQLSTATE when the connection broke mid-statement.
        return code.isEmpty() ? SqlFault::Down : SqlFault::Write;
    }
    // SQLite: 13 is SQLITE_FULL, 14 SQLITE_CANTOPEN.
    const int primary = code.toInt() & 0xff;
    if (primary == 13)
        return SqlFault::Full;
    if (primary == 14 || e.type() == QSqlError::ConnectionError)
        return SqlFault::Down;
    return SqlFault::Write;
}

bool IsPostgres(const Database& db)
{
    return db.driver == QLatin1String("QPSQL");
}

QSqlDatabase ThreadConnection(const Database& db)
{
    const QString key = Key(db);
    auto& names = threadConnections.names;
    auto it = names.find(key);
    if (it != names.end()) {
        QSqlDatabase c = QSqlDatabase::database(it->second, false);
        if (c.isOpen() && StillThere(c))
            return c;
        c = QSqlDatabase();
        threadConnections.kept.erase(it->second);
        QSqlDatabase::removeDatabase(it->second);
        names.erase(it);
    }
    const QString name = QStringLiteral("dv-%1").arg(connectionSerial.fetchAndAddRelaxed(1));
    QSqlDatabase c = Open(db, name);
    names.emplace(key, name);
    return c;
}

void CloseThreadConnection(const Database& db)
{
    auto& names = threadConnections.names;
    auto it = names.find(Key(db));
    if (it == names.end())
        return;
    threadConnections.kept.erase(it->second);
    {
        QSqlDatabase c = QSqlDatabase::database(it->second, false);
        c.close();
    }
    QSqlDatabase::removeDatabase(it->second);
    names.erase(it);
}

void ResetThreadConnections()
{
    threadConnections.kept.clear();
    auto& names = threadConnections.names;
    for (const auto& [key, name] : names) {
        {
            QSqlDatabase c = QSqlDatabase::database(name, false);
            c.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    names.clear();
}

namespace {

Pool& PoolOf(const Database& db)
{
    std::lock_guard lock(poolsMutex);
    auto& slot = Pools()[Key(db)];
    if (!slot) {
        slot = std::make_unique<Pool>();
        slot->db = db;
    }
    return *slot;
}

// Closes a connection no thread uses any more, on the calling thread.
void CloseSlot(std::unique_ptr<PooledSlot> slot)
{
    if (!slot)
        return;
    slot->kept.clear();
    if (QSqlDriver* driver = slot->c.driver(); driver && !driver->thread())
        driver->moveToThread(QThread::currentThread());
    slot->c.close();
    slot->c = QSqlDatabase();
    QSqlDatabase::removeDatabase(slot->name);
}

} // namespace

void ConfigurePool(const Database& db, int size, std::chrono::milliseconds wait)
{
    Pool& pool = PoolOf(db);
    std::vector<std::unique_ptr<PooledSlot>> surplus;
    {
        std::lock_guard lock(pool.mutex);
        pool.size = std::max(1, size);
        pool.wait = wait;
        while (pool.open > pool.size && !pool.idle.empty()) {
            surplus.push_back(std::move(pool.idle.back()));
            pool.idle.pop_back();
            --pool.open;
        }
    }
    pool.returned.notify_all();
    for (auto& slot : surplus)
        CloseSlot(std::move(slot));
}

PooledConnection::PooledConnection(const Database& db, bool mayWait) : PooledConnection(PoolOf(db), mayWait) {}

PooledConnection::PooledConnection(Pool& own, bool mayWait) : pool_(&own), slot_(nullptr)
{
    Pool& pool = *pool_;
    std::unique_lock lock(pool.mutex);
    while (!slot_) {
        if (!pool.idle.empty()) {
            std::unique_ptr<PooledSlot> slot = std::move(pool.idle.back());
            pool.idle.pop_back();
            if (slot->generation != pool.generation || !StillThere(slot->c)) {
                --pool.open;
                lock.unlock();
                CloseSlot(std::move(slot));
                lock.lock();
                continue;
            }
            slot_ = slot.release();
            break;
        }
        if (pool.open < pool.size) {
            ++pool.open;
            const quint64 generation = pool.generation;
            lock.unlock();
            auto slot = std::make_unique<PooledSlot>();
            slot->name = QStringLiteral("dv-pool-%1").arg(connectionSerial.fetchAndAddRelaxed(1));
            slot->generation = generation;
            try {
                // Opening waits no longer than a call waits for a connection.
                slot->c = Open(pool.db, slot->name, int((pool.wait.count() + 999) / 1000));
            } catch (...) {
                lock.lock();
                --pool.open;
                lock.unlock();
                pool.returned.notify_one();
                throw;
            }
            slot_ = slot.release();
            lock.lock();
            break;
        }
        if (!mayWait)
            throw SqlError("every connection to the database is in use", SqlFault::Busy);
        ++pool.waiting;
        const bool came =
            ClockWaitFor(pool.returned, lock, pool.wait, [&] { return !pool.idle.empty() || pool.open < pool.size; });
        --pool.waiting;
        if (!came)
            throw SqlError(QStringLiteral("all %1 connections to the database stayed in use for %2 s")
                               .arg(pool.size)
                               .arg(double(pool.wait.count()) / 1000.0)
                               .toStdString(),
                           SqlFault::Busy);
    }
    ++pool.lent;
    lock.unlock();
    if (QSqlDriver* driver = slot_->c.driver(); driver && !driver->thread())
        driver->moveToThread(QThread::currentThread());
    lentHere.push_back(slot_);
}

PooledConnection::~PooledConnection()
{
    std::erase(lentHere, slot_);
    std::unique_ptr<PooledSlot> slot(slot_);
    Pool& pool = *pool_;
    bool keep = false;
    {
        std::lock_guard lock(pool.mutex);
        --pool.lent;
        if (slot->broken)
            ++pool.generation; // the idle ones are likely broken as well
        keep = !slot->broken && slot->generation == pool.generation && pool.open <= pool.size;
        if (!keep)
            --pool.open;
    }
    if (keep) {
        // Given up by this thread before another may take it.
        if (QSqlDriver* driver = slot->c.driver())
            driver->moveToThread(nullptr);
        std::lock_guard lock(pool.mutex);
        pool.idle.push_back(std::move(slot));
    } else {
        CloseSlot(std::move(slot));
    }
    pool.returned.notify_one();
}

QSqlDatabase& PooledConnection::Connection()
{
    return slot_->c;
}

namespace {

void CloseIdle(Pool& pool)
{
    std::vector<std::unique_ptr<PooledSlot>> idle;
    {
        std::lock_guard lock(pool.mutex);
        ++pool.generation;
        idle.swap(pool.idle);
        pool.open -= int(idle.size());
    }
    pool.returned.notify_all();
    for (auto& slot : idle)
        CloseSlot(std::move(slot));
}

} // namespace

void ClosePool(const Database& db)
{
    CloseIdle(PoolOf(db));
}

void PoolDeleter::operator()(Pool* pool) const
{
    CloseIdle(*pool);
    delete pool;
}

OwnPool NewPool(const Database& db, int size, std::chrono::milliseconds wait)
{
    OwnPool pool(new Pool);
    pool->db = db;
    pool->size = std::max(1, size);
    pool->wait = wait;
    return pool;
}

PoolState PoolStateOf(const Database& db)
{
    Pool& pool = PoolOf(db);
    std::lock_guard lock(pool.mutex);
    return {pool.size, pool.lent, pool.waiting};
}

QSqlQuery Run(QSqlDatabase& c, const QString& sql, const QVariantList& values)
{
    QSqlQuery q(c);
    q.setForwardOnly(true);
    if (values.isEmpty()) {
        // Nothing to bind (also DDL and settings, which PostgreSQL cannot prepare).
        if (!q.exec(sql))
            throw Failure(c, "statement failed: " + Why(q.lastError()), FaultOf(c, q.lastError()));
        return q;
    }
    if (!q.prepare(sql))
        throw Failure(c, "cannot prepare a statement: " + Why(q.lastError()), FaultOf(c, q.lastError()));
    for (const QVariant& v : values)
        q.addBindValue(Bindable(v));
    if (!q.exec())
        throw Failure(c, "statement failed: " + Why(q.lastError()), FaultOf(c, q.lastError()));
    return q;
}

QSqlQuery& RunKept(QSqlDatabase& c, const QString& sql, const QVariantList& values)
{
    auto& t = threadConnections;
    const QString name = c.connectionName();
    // Kept statements go with their connection, so only this thread's own
    // or one lent to it.
    std::map<QString, QSqlQuery>* found = nullptr;
    if (PooledSlot* slot = LentSlot(name))
        found = &slot->kept;
    else if (std::any_of(t.names.begin(), t.names.end(), [&](const auto& n) { return n.second == name; }))
        found = &t.kept[name];
    if (!found)
        throw SqlError("a kept statement needs a connection of this thread");
    auto& statements = *found;
    auto it = statements.find(sql);
    if (it == statements.end()) {
        QSqlQuery fresh(c);
        fresh.setForwardOnly(true);
        if (!fresh.prepare(sql))
            throw Failure(c, "cannot prepare a statement: " + Why(fresh.lastError()), FaultOf(c, fresh.lastError()));
        it = statements.emplace(sql, std::move(fresh)).first;
    }
    QSqlQuery& q = it->second;
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, Bindable(values[i]));
    if (!q.exec()) {
        const std::string why = Why(q.lastError());
        const SqlFault fault = FaultOf(c, q.lastError());
        statements.erase(it);
        throw Failure(c, "statement failed: " + why, fault);
    }
    return q;
}

Transaction::Transaction(QSqlDatabase& c) : c_(c)
{
    // SQLite: take the write lock at once so two writers wait for each other
    // instead of failing when one upgrades its read lock.
    const bool sqlite = c_.driverName() == QLatin1String("QSQLITE");
    QSqlQuery q(c_);
    if (!q.exec(sqlite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN")))
        throw Failure(c_, "cannot begin a transaction: " + Why(q.lastError()), FaultOf(c_, q.lastError()));
    open_ = true;
}

Transaction::~Transaction()
{
    if (open_) {
        QSqlQuery q(c_);
        q.exec(QStringLiteral("ROLLBACK"));
    }
}

void Transaction::Commit()
{
    QSqlQuery q(c_);
    const int fault = commitFault.exchange(0);
    if (fault != 0) {
        q.exec(fault == 2 ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"));
        open_ = false;
        throw SqlError("cannot commit: injected failure", SqlFault::Uncertain);
    }
    if (!q.exec(QStringLiteral("COMMIT"))) {
        // A failed COMMIT may still have reached the disk (SQLite recovers a
        // commit frame written before the sync failed): its outcome is unknown.
        open_ = false;
        QSqlQuery rollback(c_);
        rollback.exec(QStringLiteral("ROLLBACK"));
        throw Failure(c_, "cannot commit: " + Why(q.lastError()), SqlFault::Uncertain);
    }
    open_ = false;
}

void FailNextCommit(bool stored)
{
    commitFault = stored ? 2 : 1;
}

QString LikeEscaped(const QString& text)
{
    QString out;
    out.reserve(text.size() + 4);
    for (const QChar ch : text) {
        if (ch == QLatin1Char('\\') || ch == QLatin1Char('%') || ch == QLatin1Char('_'))
            out += QLatin1Char('\\');
        out += ch;
    }
    return out;
}

} // namespace dv::appserver
