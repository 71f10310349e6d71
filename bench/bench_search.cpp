// Search latency on a site of one million visits: SearchPatient over gRPC on
// loopback, as a ratio to its floor measured in the same run: a trivial unary
// call of the same server (a method it does not serve, answered by the RPC
// layer) plus the same query through a bare prepared statement of the same
// database library (sqlite3, or libpq for PostgreSQL); and searches a second
// with 32 clients searching at once.
// Search by part of a name on sites of 10 k, 100 k and 1 M patients (the
// sizes DV_BENCH_NAME_SIZES lists instead, as "10000,10000000"), as ratios to
// the smallest site, for Thai and Latin parts of two letters and of several,
// each few names hold and many hold, 201 rows asked as the viewer's look-up
// does.
// Every benchmark runs on SQLite (argument 0) and on PostgreSQL (1); the
// PostgreSQL ones need DV_TEST_PG (a libpq connection string, as the tests
// take it) and are skipped without it. Each site is a schema of its own,
// dropped at the end.

#include "appserver/ContentStore.h"
#include "appserver/Passwords.h"
#include "appserver/ServerMain.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <libpq-fe.h>
#include <map>
#include <sqlite3.h>
#include <thread>
#include <vector>

using namespace dv::appserver;

namespace {

constexpr int kPatients = 100000;
constexpr int kVisitsPerPatient = 10;

enum Backend { kSqlite = 0, kPostgres = 1 };

QString PgConnection()
{
    return qEnvironmentVariable("DV_TEST_PG");
}

QStringList pgSchemas; // dropped at the end

// A database of its own: a file in `dir`, or a fresh PostgreSQL schema.
Database NewDatabase(Backend backend, const QTemporaryDir& dir, const QString& file)
{
    Database db;
    db.contentStore = dir.filePath(QStringLiteral("content"));
    db.archiveStore = dir.filePath(QStringLiteral("archive"));
    if (backend == kSqlite) {
        db.connection = dir.filePath(file);
        return db;
    }
    const QString schema =
        QStringLiteral("bench_%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    Database admin;
    admin.driver = QStringLiteral("QPSQL");
    admin.connection = PgConnection();
    QSqlDatabase c = ThreadConnection(admin);
    Run(c, QStringLiteral("CREATE SCHEMA %1").arg(schema));
    pgSchemas << schema;
    db.driver = QStringLiteral("QPSQL");
    db.connection = admin.connection + QStringLiteral(" options='-c search_path=%1'").arg(schema);
    return db;
}

void DropSchemas()
{
    if (pgSchemas.isEmpty())
        return;
    Database admin;
    admin.driver = QStringLiteral("QPSQL");
    admin.connection = PgConnection();
    QSqlDatabase c = ThreadConnection(admin);
    for (const QString& schema : pgSchemas)
        Run(c, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema));
}

struct Site {
    QTemporaryDir dir;
    ServerConfig config;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<docviewer::v1::DocumentService::Stub> stub;
    std::string token;
    double generateSeconds = 0;
};

QString Hn(int i)
{
    return QString::number(1000000 + i);
}

// One transaction; prepared statements that insert many rows each.
void Generate(const Database& db)
{
    constexpr int kBatch = 100; // visits per statement
    QSqlDatabase c = ThreadConnection(db);
    const bool pg = db.driver == QLatin1String("QPSQL");
    // A page cache that holds the indexes being built (about 200 MB).
    if (!pg)
        Run(c, QStringLiteral("PRAGMA cache_size = -200000"));
    // Bulk load without the secondary indexes, built after the load
    // (a sort each, much faster than a million random B-tree inserts).
    for (const char* index : {"visits_hn_time", "visits_hn_number", "visits_time"})
        Run(c, QStringLiteral("DROP INDEX %1").arg(QLatin1String(index)));
    Transaction t(c);
    QSqlQuery patient(c), visits(c);
    patient.prepare(QStringLiteral("INSERT INTO patients (hn, name, name_fold) VALUES (?, ?, ?)"));
    QStringList rows;
    for (int i = 0; i < kBatch; ++i)
        rows << QStringLiteral("(?, ?, ?, ?, ?, ?, '', 1)");
    visits.prepare(QStringLiteral("INSERT INTO visits (hn, kind, number, visit_time, key1, key2, server_host, online) "
                                  "VALUES ") +
                   rows.join(QLatin1Char(',')));
    QRandomGenerator rng(42);
    // Visit times as text, made from precomputed day texts (formatting a
    // QDateTime per row would cost more than the insert).
    QStringList days, hours;
    const QDate start = QDate::currentDate().addYears(-10);
    for (int d = 0; d <= 3650; ++d)
        days << start.addDays(d).toString(Qt::ISODate);
    for (int h = 0; h < 24; ++h)
        hours << QStringLiteral("T%1:00:00").arg(h, 2, 10, QLatin1Char('0'));
    int serial = 0, inBatch = 0;
    for (int p = 0; p < kPatients; ++p) {
        const QString hn = Hn(p);
        const QString name = QStringLiteral("Patient %1").arg(p);
        patient.bindValue(0, hn);
        patient.bindValue(1, name);
        patient.bindValue(2, name.toCaseFolded());
        if (!patient.exec())
            throw std::runtime_error("patient insert failed");
        for (int v = 0; v < kVisitsPerPatient; ++v) {
            const bool ipd = rng.bounded(8) == 0;
            const QString number = QLatin1String(ipd ? "AN" : "VN") + QString::number(++serial);
            const int base = inBatch * 6;
            visits.bindValue(base, hn);
            visits.bindValue(base + 1, ipd ? 2 : 1);
            visits.bindValue(base + 2, number);
            visits.bindValue(base + 3, days[rng.bounded(3651)] + hours[rng.bounded(24)]);
            visits.bindValue(base + 4, QString::number(serial, 16));
            visits.bindValue(base + 5, number);
            if (++inBatch == kBatch) {
                if (!visits.exec())
                    throw std::runtime_error("visit insert failed");
                inBatch = 0;
            }
        }
    }
    if (inBatch != 0)
        throw std::runtime_error("the visit count must be a multiple of the batch");
    t.Commit();
    Run(c, QStringLiteral("CREATE INDEX visits_hn_time ON visits (hn, visit_time)"));
    Run(c, QStringLiteral("CREATE UNIQUE INDEX visits_hn_number ON visits (hn, kind, number)"));
    Run(c, QStringLiteral("CREATE INDEX visits_time ON visits (visit_time)"));
}

std::map<Backend, std::unique_ptr<Site>> sites;

Site& TheSite(Backend backend)
{
    std::unique_ptr<Site>& slot = sites[backend];
    if (!slot) {
        auto* s = new Site;
        slot.reset(s);
        const Database db = NewDatabase(backend, s->dir, QStringLiteral("bench.db"));
        s->config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
        s->config.listenAddress = QStringLiteral("127.0.0.1:0");
        // DV_BENCH_AUDIT_BATCH_ROWS=1: a synced commit of its own per read's
        // audit row, to compare with the group commit.
        if (const int rows = qEnvironmentVariableIntValue("DV_BENCH_AUDIT_BATCH_ROWS"); rows > 0)
            s->config.auditBatchRows = rows;
        PrepareDatabase(db);
        QElapsedTimer timer;
        timer.start();
        Generate(db);
        s->generateSeconds = timer.elapsed() / 1000.0;
        {
            QSqlDatabase c = ThreadConnection(db);
            AccountRecord a;
            a.name = QStringLiteral("bench");
            a.hash = HashPassword(QStringLiteral("bench-password"));
            a.canSearch = true;
            a.clearance = 3;
            InsertAccount(c, a);
            Run(c, QString::fromLatin1(backend == kPostgres ? "VACUUM ANALYZE" : "ANALYZE"));
        }
        s->server = StartServer(s->config);
        std::fprintf(stderr, "generated %d visits in %.2f s\n", kPatients * kVisitsPerPatient, s->generateSeconds);
    }
    return *slot;
}

void LogOn(Site& s)
{
    if (!s.token.empty())
        return;
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(s.server->Port()), grpc::InsecureChannelCredentials());
    s.stub = docviewer::v1::DocumentService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
    docviewer::v1::LogOnRequest req;
    req.set_class_name("Halvex.Wystan");
    req.set_user_name("bench");
    req.set_password("bench-password");
    docviewer::v1::LogOnReply reply;
    if (!s.stub->LogOn(&ctx, req, &reply).ok() || !reply.logged_on())
        throw std::runtime_error("bench log-on failed");
    s.token = reply.token();
}

// One unary call the server has no handler for: the RPC layer's own cost.
double TrivialCallSeconds(grpc::GenericStub& generic)
{
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    grpc::ByteBuffer request, response;
    grpc::Status status;
    const auto t0 = std::chrono::steady_clock::now();
    auto call = generic.PrepareUnaryCall(&ctx, "/docviewer.v1.DocumentService/BenchNothing", request, &cq);
    call->StartCall();
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    const auto t1 = std::chrono::steady_clock::now();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED)
        throw std::runtime_error("the trivial call did not reach the server");
    return std::chrono::duration<double>(t1 - t0).count();
}

// The search's query through the database library itself, prepared once.
struct BareQuery {
    virtual ~BareQuery() = default;
    virtual int Rows(const std::string& hn, const std::string& from, const std::string& to) = 0;
};

struct BareSqlite final : BareQuery {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    explicit BareSqlite(const QString& file)
    {
        if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db,
                               "SELECT id, hn, kind, number, visit_time, key1, key2, server_host, online FROM visits "
                               "WHERE hn = ? AND visit_time >= ? AND visit_time < ? "
                               "ORDER BY visit_time DESC, id DESC LIMIT ?",
                               -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("bare sqlite3 prepare failed");
    }
    ~BareSqlite() override
    {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    int Rows(const std::string& hn, const std::string& from, const std::string& to) override
    {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, hn.c_str(), int(hn.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, from.c_str(), int(from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, to.c_str(), int(to.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 4, 100);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int col = 0; col < 9; ++col)
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, col));
            ++rows;
        }
        sqlite3_reset(stmt); // no read left open between rounds
        return rows;
    }
};

struct BarePostgres final : BareQuery {
    PGconn* conn = nullptr;
    explicit BarePostgres(const QString& connection)
    {
        conn = PQconnectdb(connection.toUtf8().constData());
        if (PQstatus(conn) != CONNECTION_OK)
            throw std::runtime_error("bare libpq connection failed");
        PGresult* r = PQprepare(conn, "search",
                                "SELECT id, hn, kind, number, visit_time, key1, key2, server_host, online FROM visits "
                                "WHERE hn = $1 AND visit_time >= $2 AND visit_time < $3 "
                                "ORDER BY visit_time DESC, id DESC LIMIT $4",
                                4, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok)
            throw std::runtime_error("bare libpq prepare failed");
    }
    ~BarePostgres() override { PQfinish(conn); }
    int Rows(const std::string& hn, const std::string& from, const std::string& to) override
    {
        const char* values[4] = {hn.c_str(), from.c_str(), to.c_str(), "100"};
        PGresult* r = PQexecPrepared(conn, "search", 4, values, nullptr, nullptr, 0);
        int rows = -1;
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            rows = PQntuples(r);
            for (int row = 0; row < rows; ++row)
                for (int col = 0; col < 9; ++col)
                    benchmark::DoNotOptimize(PQgetvalue(r, row, col));
        }
        PQclear(r);
        return rows;
    }
};

// One audit-sized row committed durably through the database library itself,
// as every answered search commits one: the floor of the search with its
// row. SQLite: a file of its own beside the site's, WAL with synchronous=FULL
// as the server runs it; PostgreSQL: a table of the site's schema.
struct BareDurableRow {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    PGconn* conn = nullptr;
    BareDurableRow(Backend backend, const QString& connection, const QString& sqliteFile)
    {
        const char* create = "CREATE TABLE bench_rows (at TEXT, account TEXT, peer TEXT, action TEXT, hn TEXT, "
                             "visit_id INTEGER, detail TEXT)";
        const char* insert = "INSERT INTO bench_rows VALUES ($1, 'bench', 'ipv4:127.0.0.1:1', 'search', $2, 0, "
                             "'2 visits, 2024-12-25 to 2026-12-25')";
        if (backend == kSqlite) {
            if (sqlite3_open(sqliteFile.toUtf8().constData(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) !=
                    SQLITE_OK ||
                sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(db, insert, -1, &stmt, nullptr) != SQLITE_OK)
                throw std::runtime_error("bare sqlite3 row set-up failed");
            return;
        }
        conn = PQconnectdb(connection.toUtf8().constData());
        PGresult* r = PQexec(conn, create);
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        r = PQprepare(conn, "row", insert, 2, nullptr);
        ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok)
            throw std::runtime_error("bare libpq row set-up failed");
    }
    ~BareDurableRow()
    {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        PQfinish(conn);
    }
    void Write(const std::string& at, const std::string& hn)
    {
        if (db) {
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, at.c_str(), int(at.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, hn.c_str(), int(hn.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) != SQLITE_DONE)
                throw std::runtime_error("bare sqlite3 row failed");
            return;
        }
        const char* values[2] = {at.c_str(), hn.c_str()};
        PGresult* r = PQexecPrepared(conn, "row", 2, values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok)
            throw std::runtime_error("bare libpq row failed");
    }
};

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool Skipped(benchmark::State& state, Backend backend)
{
    if (backend == kPostgres && PgConnection().isEmpty()) {
        state.SkipWithError("DV_TEST_PG is not set");
        return true;
    }
    return false;
}

// The site of the bench's backend (state.range(0)), logged on; none when
// the backend is skipped.
Site* LoggedOnSite(benchmark::State& state)
{
    const auto backend = Backend(state.range(0));
    if (Skipped(state, backend))
        return nullptr;
    Site& s = TheSite(backend);
    LogOn(s);
    return &s;
}

void BM_SearchPatient(benchmark::State& state)
{
    const auto backend = Backend(state.range(0));
    Site* site = LoggedOnSite(state);
    if (!site)
        return;
    Site& s = *site;
    const Database& db = s.config.classes.first();
    QSqlDatabase c = ThreadConnection(db);
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(s.server->Port()), grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    std::unique_ptr<BareQuery> bare;
    if (backend == kSqlite)
        bare = std::make_unique<BareSqlite>(db.connection);
    else
        bare = std::make_unique<BarePostgres>(db.connection);
    BareDurableRow durableRow(backend, db.connection, s.dir.filePath(QStringLiteral("rows.db")));
    state.SetLabel(backend == kSqlite ? "SQLite" : "PostgreSQL");
    std::vector<double> trivial, bareTimes, served, rowTimes;
    const QDate today = QDate::currentDate();
    const QDate first = today.addYears(-2);
    QRandomGenerator rng(7);
    double directSeconds = 0, serverSeconds = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        const QString hn = Hn(int(rng.bounded(kPatients)));
        // Baseline: the server's own indexed query, run directly.
        auto t0 = std::chrono::steady_clock::now();
        const auto direct = SearchVisits(c, hn, first, today, 0, QString(), 100);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(direct.size());
        // The same search through the service over loopback gRPC.
        grpc::ClientContext ctx;
        ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
        ctx.AddMetadata("docviewer-token", s.token);
        docviewer::v1::SearchPatientRequest req;
        req.set_hn(hn.toStdString());
        req.set_first_date(first.toString(Qt::ISODate).toStdString());
        req.set_last_date(today.toString(Qt::ISODate).toStdString());
        req.set_limit(100);
        docviewer::v1::SearchPatientReply reply;
        const grpc::Status st = s.stub->SearchPatient(&ctx, req, &reply);
        auto t2 = std::chrono::steady_clock::now();
        if (!st.ok() || reply.visits_size() != direct.size()) {
            state.SkipWithError("search failed or differed from the direct query");
            break;
        }
        rows += reply.visits_size();
        directSeconds += std::chrono::duration<double>(t1 - t0).count();
        serverSeconds += std::chrono::duration<double>(t2 - t1).count();
        served.push_back(std::chrono::duration<double>(t2 - t1).count());
        trivial.push_back(TrivialCallSeconds(generic));
        const auto t3 = std::chrono::steady_clock::now();
        const int bareRows = bare->Rows(hn.toStdString(), TimeText(first.startOfDay()).toStdString(),
                                        TimeText(today.addDays(1).startOfDay()).toStdString());
        bareTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t3).count());
        if (bareRows != direct.size()) {
            state.SkipWithError("the bare query differed from the server's");
            break;
        }
        const auto t4 = std::chrono::steady_clock::now();
        durableRow.Write(NowText().toStdString(), hn.toStdString());
        rowTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t4).count());
    }
    const double floor = Median(trivial) + Median(bareTimes);
    state.counters["median_server_us"] = Median(served) * 1e6;
    state.counters["median_trivial_call_us"] = Median(trivial) * 1e6;
    state.counters["median_bare_query_us"] = Median(bareTimes) * 1e6;
    state.counters["ratio_to_floor"] = floor > 0 ? Median(served) / floor : 0;
    // Beside the goal's floor: the same with one durable row committed.
    state.counters["median_durable_row_us"] = Median(rowTimes) * 1e6;
    state.counters["ratio_to_floor_with_row"] = Median(served) / (floor + Median(rowTimes));
    // The tail beside the median: a search that waits for a lock or a sync.
    std::sort(served.begin(), served.end());
    state.counters["p99_server_us"] = served.empty() ? 0 : served[served.size() * 99 / 100] * 1e6;
    const double n = double(state.iterations());
    state.counters["direct_us"] = directSeconds / n * 1e6;
    state.counters["server_us"] = serverSeconds / n * 1e6;
    state.counters["ratio_to_direct_sql"] = directSeconds > 0 ? serverSeconds / directSeconds : 0;
    state.counters["rows_per_search"] = double(rows) / n;
    state.counters["visits"] = double(kPatients) * kVisitsPerPatient;
    state.counters["generate_s"] = s.generateSeconds;
}
BENCHMARK(BM_SearchPatient)->Arg(kSqlite)->Arg(kPostgres)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void AddBenchDocument(QSqlDatabase& c, int visitId, const QString& comment, const QString& fileName, qint64 size,
                      const QString& sha256)
{
    DocumentRecord d;
    d.visitId = visitId;
    d.docClass = 1;
    d.comment = comment;
    d.fileName = fileName;
    d.size = size;
    d.sha256 = sha256;
    d.addedBy = QStringLiteral("bench");
    InsertDocument(c, d);
}

// The patient's most recent visit.
VisitRecord LatestVisit(QSqlDatabase& c, const QString& hn)
{
    return SearchVisits(c, hn, QDate(2000, 1, 1), QDate::currentDate(), 0, QString(), 1).value(0);
}

void SetVisit(docviewer::v1::VisitRef* ref, const VisitRecord& visit)
{
    ref->set_key1(visit.key1.toStdString());
    ref->set_key2(visit.key2.toStdString());
    ref->set_hn(visit.hn.toStdString());
}

// Each iteration times `call` (given a context of the logged-on session; it
// returns false when the call failed) and then a trivial unary call of the
// same server; the medians as counters (the call's under `name`) and their
// ratio. A failed call stops the bench with `failure`.
template <typename F>
void TimedAgainstTrivialCall(benchmark::State& state, const Site& s, const char* name, const char* failure, F&& call)
{
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(s.server->Port()), grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    std::vector<double> served, trivial;
    for (auto _ : state) {
        grpc::ClientContext ctx;
        ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
        ctx.AddMetadata("docviewer-token", s.token);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = call(ctx);
        served.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError(failure);
            break;
        }
        trivial.push_back(TrivialCallSeconds(generic));
    }
    state.counters[name] = Median(served) * 1e6;
    state.counters["median_trivial_call_us"] = Median(trivial) * 1e6;
    state.counters["ratio_to_trivial_call"] = Median(served) / Median(trivial);
}

// Opening a visit: its document list (three documents) through the
// service, as a ratio to a trivial unary call of the same server. The list
// reads the session, the visit, the documents and the account's mark, and
// writes an audit row and the new mark.
void BM_OpenVisit(benchmark::State& state)
{
    const auto backend = Backend(state.range(0));
    Site* site = LoggedOnSite(state);
    if (!site)
        return;
    Site& s = *site;
    QSqlDatabase c = ThreadConnection(s.config.classes.first());
    const VisitRecord visit = LatestVisit(c, Hn(1));
    if (VisitDocuments(c, visit.id).isEmpty())
        for (int i = 1; i <= 3; ++i)
            AddBenchDocument(c, visit.id, QStringLiteral("Page %1").arg(i), QStringLiteral("bench-open-%1.tif").arg(i),
                             4, QStringLiteral("0"));
    state.SetLabel(backend == kSqlite ? "SQLite" : "PostgreSQL");
    TimedAgainstTrivialCall(state, s, "median_list_us", "the document list failed or differed",
                            [&](grpc::ClientContext& ctx) {
                                docviewer::v1::ReadVisitDocumentsRequest req;
                                SetVisit(req.mutable_visit(), visit);
                                docviewer::v1::ReadVisitDocumentsReply reply;
                                return s.stub->ReadVisitDocuments(&ctx, req, &reply).ok() && reply.images_size() == 3;
                            });
}
BENCHMARK(BM_OpenVisit)->Arg(kSqlite)->Arg(kPostgres)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Showing a page: the download of a scanned page of 64 KiB through the
// service, as a ratio to a trivial unary call of the same server. The
// download reads the session, the visit with the document, and writes an
// audit row.
void BM_ViewPage(benchmark::State& state)
{
    constexpr int kPageBytes = 64 * 1024;
    const auto backend = Backend(state.range(0));
    Site* site = LoggedOnSite(state);
    if (!site)
        return;
    Site& s = *site;
    const Database& db = s.config.classes.first();
    QSqlDatabase c = ThreadConnection(db);
    const VisitRecord visit = LatestVisit(c, Hn(2));
    const QString fileName = QStringLiteral("bench-view-page.tif");
    if (!DocumentByFileName(c, fileName)) {
        QByteArray page(kPageBytes, Qt::Uninitialized);
        QRandomGenerator rng(3);
        rng.fillRange(reinterpret_cast<quint32*>(page.data()), page.size() / 4);
        IncomingFile file(db.contentStore);
        if (!file.Write(page.constData(), page.size()) || !file.Commit(fileName)) {
            state.SkipWithError("the page could not be stored");
            return;
        }
        AddBenchDocument(c, visit.id, QStringLiteral("Scanned page"), fileName, page.size(), file.Sha256Hex());
    }
    state.SetLabel(backend == kSqlite ? "SQLite" : "PostgreSQL");
    TimedAgainstTrivialCall(state, s, "median_page_us", "the page's download failed or came back short",
                            [&](grpc::ClientContext& ctx) {
                                docviewer::v1::DownloadDocumentRequest req;
                                SetVisit(req.mutable_visit(), visit);
                                req.set_file_name(fileName.toStdString());
                                auto reader = s.stub->DownloadDocument(&ctx, req);
                                docviewer::v1::DocumentChunk chunk;
                                size_t bytes = 0;
                                while (reader->Read(&chunk))
                                    bytes += chunk.data().size();
                                return reader->Finish().ok() && bytes == size_t(kPageBytes);
                            });
}
BENCHMARK(BM_ViewPage)->Arg(kSqlite)->Arg(kPostgres)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Searches by HN from 32 clients at once, each on its own connection, all in
// one session: searches a second and the median latency under that load.
constexpr int kClients = 32;
constexpr int kSearchesPerClient = 300;

void BM_SearchPatientClients(benchmark::State& state)
{
    const auto backend = Backend(state.range(0));
    if (Skipped(state, backend))
        return;
    Site& s = TheSite(backend);
    state.SetLabel(backend == kSqlite ? "SQLite" : "PostgreSQL");
    LogOn(s);
    const QDate today = QDate::currentDate();
    const std::string first = today.addYears(-2).toString(Qt::ISODate).toStdString();
    const std::string last = today.toString(Qt::ISODate).toStdString();
    const std::string target = "127.0.0.1:" + std::to_string(s.server->Port());
    double searchesPerSecond = 0;
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::vector<double>> times(kClients);
        std::vector<std::thread> clients;
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < kClients; ++k)
            clients.emplace_back([&, k] {
                // A channel of its own: a client connection each.
                grpc::ChannelArguments args;
                args.SetInt("dv.bench.client", k);
                auto stub = docviewer::v1::DocumentService::NewStub(
                    grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
                QRandomGenerator rng(quint32(100 + k));
                for (int i = 0; i < kSearchesPerClient; ++i) {
                    grpc::ClientContext ctx;
                    ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
                    ctx.AddMetadata("docviewer-token", s.token);
                    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
                    docviewer::v1::SearchPatientRequest req;
                    req.set_hn(Hn(int(rng.bounded(kPatients))).toStdString());
                    req.set_first_date(first);
                    req.set_last_date(last);
                    req.set_limit(100);
                    docviewer::v1::SearchPatientReply reply;
                    const auto a = std::chrono::steady_clock::now();
                    if (!stub->SearchPatient(&ctx, req, &reply).ok())
                        ++failures;
                    times[k].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
                }
            });
        for (auto& t : clients)
            t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        searchesPerSecond = kClients * kSearchesPerClient / seconds;
        for (const auto& v : times)
            latencies.insert(latencies.end(), v.begin(), v.end());
    }
    if (failures > 0)
        state.SkipWithError("searches failed under load");
    state.counters["clients"] = kClients;
    state.counters["searches_per_s"] = searchesPerSecond;
    state.counters["median_latency_us"] = Median(latencies) * 1e6;
}
BENCHMARK(BM_SearchPatientClients)
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Sites of patients only, for the search by part of a name.
std::vector<int> nameSizes = {10000, 100000, 1000000};
// The parts searched: each rare one is in names the generated ones never
// give (a few patients each have one), each common one in a syllable that
// about a tenth of the Thai names, or a quarter of the Latin ones, hold.
struct NamePart {
    const char* text;
    const char* label;
};
const NamePart kNameParts[] = {
    {"วันเพ็ญ", "Thai, several letters, rare"}, {"อร", "Thai, two letters, rare"},
    {"ทอ", "Thai, two letters, common"},      {"ทอง", "Thai, three letters, common"},
    {"xavi", "Latin, four letters, rare"},    {"xa", "Latin, two letters, rare"},
    {"so", "Latin, two letters, common"},     {"boon", "Latin, four letters, common"},
};
// The marked names, which hold the rare parts.
const char* const kMarkedNames[] = {"อร ทองดี", "วันเพ็ญ ทองดี", "Xavier Dee"};
constexpr int kMarked = 6;
// Rows asked, as the viewer's look-up does (200 shown, one more to tell
// whether there are more).
constexpr int kNameRows = 201;

struct NameSite {
    QTemporaryDir dir;
    Database db;
    ~NameSite() { CloseThreadConnection(db); }
};

std::map<std::pair<Backend, int>, std::unique_ptr<NameSite>> nameSites;
// Median seconds per (backend, size, part).
std::map<std::tuple<Backend, int, int>, double> nameMedians;

NameSite& NameSiteOf(Backend backend, int patients)
{
    if (const auto found = nameSites.find({backend, patients}); found != nameSites.end())
        return *found->second;
    nameSites.clear(); // the sites are searched one after another
    auto& slot = nameSites[{backend, patients}];
    slot = std::make_unique<NameSite>();
    Database& db = slot->db;
    db = NewDatabase(backend, slot->dir, QStringLiteral("names.db"));
    PrepareDatabase(db);
    QSqlDatabase c = ThreadConnection(db);
    if (backend == kSqlite)
        Run(c, QStringLiteral("PRAGMA cache_size = -200000"));
    // Thai syllables without อ or ร, and Latin ones without x, drawn at
    // random; a quarter of the names Latin.
    const QStringList thai = QString::fromUtf8("สม ชาย ศักดิ์ บุญ มี ทอง คำ ใจ ดี นาย นาง สาว แก้ว มณี สุข ศรี "
                                               "ประ เสริฐ วิ ชัย พัฒ นา ทิพ ย์ ลักษ ณ์ กัญ ญา")
                                 .split(QLatin1Char(' '));
    const QStringList latin = QStringLiteral("som chai sak boon mee thong kham jai dee kaew manee suk").split(' ');
    QRandomGenerator rng(11);
    Transaction t(c);
    // Many rows a statement: one round trip each on PostgreSQL.
    constexpr int kBatch = 200;
    QStringList rows;
    for (int i = 0; i < kBatch; ++i)
        rows << QStringLiteral("(?, ?, ?)");
    QSqlQuery insert(c);
    insert.prepare(QStringLiteral("INSERT INTO patients (hn, name, name_fold) VALUES ") + rows.join(QLatin1Char(',')));
    int inBatch = 0;
    for (int p = 0; p < patients; ++p) {
        QString name;
        if (p % (patients / kMarked) == 0)
            name = QString::fromUtf8(kMarkedNames[(p / (patients / kMarked)) % std::size(kMarkedNames)]);
        else {
            const QStringList& pool = rng.bounded(4) == 0 ? latin : thai;
            for (int w = 0; w < 2; ++w) {
                if (w)
                    name += QLatin1Char(' ');
                const int syllables = 1 + int(rng.bounded(3));
                for (int k = 0; k < syllables; ++k)
                    name += pool[int(rng.bounded(pool.size()))];
            }
            if (&pool == &latin)
                name[0] = name[0].toUpper();
        }
        const int base = inBatch * 3;
        insert.bindValue(base, QString::number(5000000 + p));
        insert.bindValue(base + 1, name);
        insert.bindValue(base + 2, name.toCaseFolded());
        if (++inBatch == kBatch) {
            if (!insert.exec())
                throw std::runtime_error("patient insert failed");
            inBatch = 0;
        }
    }
    if (inBatch != 0)
        throw std::runtime_error("the patient count must be a multiple of the batch");
    t.Commit();
    // VACUUM merges the GIN indexes' lists of rows not yet sorted in, as a
    // site's autovacuum does over time, so a search does not read them.
    Run(c, QString::fromLatin1(backend == kPostgres ? "VACUUM ANALYZE" : "ANALYZE"));
    return *slot;
}

// state.range(0): backend; range(1): patients; range(2): the part, an
// index into kNameParts.
void BM_FindPatientsByName(benchmark::State& state)
{
    const auto backend = Backend(state.range(0));
    if (Skipped(state, backend))
        return;
    const int patients = int(state.range(1));
    const int kind = int(state.range(2));
    NameSite& site = NameSiteOf(backend, patients);
    QSqlDatabase c = ThreadConnection(site.db);
    const QString part = QString::fromUtf8(kNameParts[kind].text);
    state.SetLabel(std::string(backend == kSqlite ? "SQLite, " : "PostgreSQL, ") + kNameParts[kind].label);
    std::vector<double> times;
    int rows = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rows = int(FindPatientsByName(c, part, kNameRows).size());
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double median = Median(times);
    nameMedians[{backend, patients, kind}] = median;
    state.counters["median_us"] = median * 1e6;
    state.counters["min_us"] = *std::min_element(times.begin(), times.end()) * 1e6;
    state.counters["max_us"] = *std::max_element(times.begin(), times.end()) * 1e6;
    state.counters["rows"] = rows;
    const auto smallest = nameMedians.find({backend, nameSizes.front(), kind});
    if (smallest != nameMedians.end() && smallest->second > 0)
        state.counters["ratio_to_smallest"] = median / smallest->second;
}

// One site at a time, every part on it, so that only one site's files are
// kept (a site of 10 M patients takes some GB).
void RegisterNameSearches()
{
    const QString sizes = qEnvironmentVariable("DV_BENCH_NAME_SIZES");
    if (!sizes.isEmpty()) {
        nameSizes.clear();
        for (const QString& size : sizes.split(QLatin1Char(',')))
            nameSizes.push_back(size.trimmed().toInt());
    }
    for (const Backend backend : {kSqlite, kPostgres})
        for (const int patients : nameSizes)
            for (int kind = 0; kind < int(std::size(kNameParts)); ++kind)
                benchmark::RegisterBenchmark("BM_FindPatientsByName", BM_FindPatientsByName)
                    ->Args({backend, patients, kind})
                    ->Iterations(patients > 1000000 ? 30 : 100)
                    ->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char** argv)
{
    // As docserver does at start: local time without a check of the zone
    // file per conversion.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    RegisterNameSearches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [backend, site] : sites)
        site->server->Stop();
    sites.clear();
    nameSites.clear();
    DropSchemas();
    return 0;
}
