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

// One transaction, one prepared statement per table.
void Generate(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    Transaction t(c);
    QSqlQuery patient(c), visit(c);
    patient.prepare(QStringLiteral("INSERT INTO patients (hn, name, name_fold) VALUES (?, ?, ?)"));
    visit.prepare(QStringLiteral("INSERT INTO visits (hn, kind, number, visit_time, key1, key2, server_host, online) "
                                 "VALUES (?, ?, ?, ?, ?, ?, '', 1)"));
    QRandomGenerator rng(42);
    const QDateTime start(QDate::currentDate().addYears(-10), QTime(0, 0));
    int serial = 0;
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
            const QString number = QStringLiteral("%1%2").arg(ipd ? "AN" : "VN").arg(++serial, 8, 10, QLatin1Char('0'));
            visit.bindValue(0, hn);
            visit.bindValue(1, ipd ? 2 : 1);
            visit.bindValue(2, number);
            visit.bindValue(3, TimeText(start.addSecs(qint64(rng.bounded(3650 * 24)) * 3600)));
            visit.bindValue(4, QString::number(serial, 16).rightJustified(12, QLatin1Char('0')));
            visit.bindValue(5, number);
            if (!visit.exec())
                throw std::runtime_error("visit insert failed");
        }
    }
    t.Commit();
}

Site& TheSite()
{
    static Site* site = [] {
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
    // Leave the server and its connections to process exit.
    return 0;
}
