// Search latency on a site of one million visits: SearchPatient over gRPC on
// loopback, as a ratio to the same indexed SQL query run directly on the same
// database in the same run.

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
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <grpcpp/grpcpp.h>

using namespace dv::appserver;

namespace {

constexpr int kPatients = 100000;
constexpr int kVisitsPerPatient = 10;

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
    // A page cache that holds the indexes being built (about 200 MB).
    Run(c, QStringLiteral("PRAGMA cache_size = -200000"));
    // Bulk load without the secondary indexes; EnsureSchema builds them after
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
    EnsureSchema(db);
}

Site* theSite = nullptr;

Site& TheSite()
{
    static Site* site = theSite = [] {
        auto* s = new Site;
        Database db;
        db.connection = s->dir.filePath(QStringLiteral("bench.db"));
        db.contentStore = s->dir.filePath(QStringLiteral("content"));
        db.archiveStore = s->dir.filePath(QStringLiteral("archive"));
        s->config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
        s->config.listenAddress = QStringLiteral("127.0.0.1:0");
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
            Run(c, QStringLiteral("ANALYZE"));
        }
        s->server = StartServer(s->config);
        std::fprintf(stderr, "generated %d visits in %.2f s\n", kPatients * kVisitsPerPatient, s->generateSeconds);
        return s;
    }();
    return *site;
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

void BM_SearchPatient(benchmark::State& state)
{
    Site& s = TheSite();
    LogOn(s);
    const Database& db = s.config.classes.first();
    QSqlDatabase c = ThreadConnection(db);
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
    }
    const double n = double(state.iterations());
    state.counters["direct_us"] = directSeconds / n * 1e6;
    state.counters["server_us"] = serverSeconds / n * 1e6;
    state.counters["ratio_to_direct_sql"] = directSeconds > 0 ? serverSeconds / directSeconds : 0;
    state.counters["rows_per_search"] = double(rows) / n;
    state.counters["visits"] = double(kPatients) * kVisitsPerPatient;
    state.counters["generate_s"] = s.generateSeconds;
}
BENCHMARK(BM_SearchPatient)->Iterations(3000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (theSite)
        theSite->server->Stop();
    return 0;
}
