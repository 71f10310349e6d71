// The morning rush against a real `docserver serve` on loopback
// (DV_DOCSERVER, else the docserver beside this program), on SQLite or, with
// DV_BENCH_PG set to a libpq conninfo of an empty database, PostgreSQL (each
// benchmark needs a database of its own: run one at a time with
// --benchmark_filter):
//
//   BM_ClinicMix  50 clients (DV_BENCH_CLIENTS) each log on once, then
//       search by HN, list the visit, download its 3 pages, again and again
//       for DV_BENCH_SECONDS (default 600): failed calls, the p99 of a search
//       as a ratio to its median with one client and nothing else running
//       (measured first in the same run), over the whole run and after the
//       first minute (the log-ons' password hashing over), throughput, and
//       the server's resident memory after the first minute (first, last,
//       peak and its trend in MB a minute, a least-squares line through
//       samples every 5 s).
//       With DV_BENCH_PAUSE_MS each client pauses after a round for that
//       long on average (drawn between none and twice as long), as a person
//       reads the page before the next patient (default 0: every client asks
//       again at once, so the server is saturated and a call waits for the
//       others' by Little's law).
//   BM_FiftyLogOnsAtOnce  50 log-ons sent at once to a freshly started
//       server: how long the last took, failures, and the server's peak
//       resident memory (goal: at most 1 GB).

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <grpcpp/grpcpp.h>
#include <mutex>
#include <thread>
#include <vector>

namespace v1 = docviewer::v1;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kClass[] = "Halvex.Wystan";
constexpr int kVisits = 20;
constexpr int kPagesPerVisit = 3;
constexpr int kPageBytes = 150 * 1024;

int EnvInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

QString Docserver()
{
    const QString given = qEnvironmentVariable("DV_DOCSERVER");
    return given.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../docserver") : given;
}

bool Run(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(Docserver(), args);
    if (!p.waitForStarted(10000))
        return false;
    p.write(input);
    p.closeWriteChannel();
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

std::string Hn(int i)
{
    return std::to_string(5100000 + i);
}

// A site in a temporary folder and its `docserver serve`.
struct Site {
    QTemporaryDir dir;
    QString config;
    QProcess serve;
    int port = 0;

    Site()
    {
        config = QDir(dir.path()).filePath(QStringLiteral("docserver.conf"));
        const QByteArray pg = qgetenv("DV_BENCH_PG");
        const QByteArray db = pg.isEmpty() ? QByteArray("driver = QSQLITE\nconnection = site/docserver.db\n")
                                           : "driver = QPSQL\nconnection = " + pg + "\n";
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        // Every client comes from 127.0.0.1, as through a load balancer.
        f.write("[server]\nlisten = 127.0.0.1:0\nmax_logons_per_address = 100\n"
                "max_connections_per_address = 1000\nmax_streams_per_account = 100\n" +
                qgetenv("DV_BENCH_SERVER").replace(';', '\n') + "\n\n[db.main]\n" + db +
                "content = site/content\narchive = site/archive\n\n[classes]\nHalvex.Wystan = main\n");
    }
    ~Site() { Kill(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    bool Init(int users)
    {
        if (!Run({"init", "--config", config}))
            return false;
        for (int i = 0; i < users; ++i)
            if (!Run({"user", "add", QStringLiteral("user%1").arg(i), "--search", "--add-documents", "--clearance", "3",
                      "--config", config},
                     "user-pass-1\n"))
                return false;
        return true;
    }
    bool Start()
    {
        const QString log = dir.filePath(QStringLiteral("serve.log"));
        QFile::remove(log);
        serve.setStandardErrorFile(log);
        serve.start(Docserver(), {QStringLiteral("serve"), QStringLiteral("--config"), config});
        if (!serve.waitForStarted(10000))
            return false;
        static const QRegularExpression serving(QStringLiteral("event=serving .*\\bport=(\\d+)"));
        for (int i = 0; i < 3000 && serve.state() == QProcess::Running; ++i) {
            QFile f(log);
            f.open(QIODevice::ReadOnly);
            port = serving.match(QString::fromUtf8(f.readAll())).captured(1).toInt();
            if (port > 0)
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    void Kill()
    {
        if (serve.state() != QProcess::NotRunning) {
            serve.kill();
            serve.waitForFinished(5000);
        }
    }
    // A line of /proc/PID/status ("VmRSS", "VmHWM") in MB.
    double StatusMb(const char* key) const
    {
        QFile f(QStringLiteral("/proc/%1/status").arg(serve.processId()));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(int(strlen(key)) + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
        return 0;
    }
};

class Client {
public:
    Client(const std::string& host, int serial)
    {
        grpc::ChannelArguments args;
        args.SetInt("bench.client", serial); // a connection of its own
        args.SetMaxReceiveMessageSize(8 * 1024 * 1024);
        channel_ = grpc::CreateCustomChannel(host, grpc::InsecureChannelCredentials(), args);
        stub_ = v1::DocumentService::NewStub(channel_);
    }
    void Prepare(grpc::ClientContext& ctx) const
    {
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        ctx.AddMetadata("docviewer-class", kClass);
        if (!token_.empty())
            ctx.AddMetadata("docviewer-token", token_);
    }
    bool LogOn(const std::string& name)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::LogOnRequest req;
        req.set_class_name(kClass);
        req.set_user_name(name);
        req.set_password("user-pass-1");
        v1::LogOnReply reply;
        if (!stub_->LogOn(&ctx, req, &reply).ok() || !reply.logged_on())
            return false;
        token_ = reply.token();
        return true;
    }
    bool Upload(const std::string& hn, const QByteArray& data)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::UploadReply reply;
        auto writer = stub_->UploadDocument(&ctx, &reply);
        v1::UploadMessage m;
        v1::UploadHeader& h = *m.mutable_header();
        h.mutable_visit()->set_hn(hn);
        h.mutable_visit()->set_kind(1);
        h.mutable_visit()->set_number("VN" + hn);
        h.mutable_visit()->set_visit_date(
            QDateTime::currentDateTime().addDays(-1).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString());
        h.set_doc_class(1);
        h.set_comment("page");
        h.set_level(1);
        h.set_type(3);
        h.set_source(1);
        h.set_file_name("page.tif");
        h.set_size(data.size());
        writer->Write(m);
        for (qsizetype off = 0; off < data.size(); off += 64 * 1024) {
            v1::UploadMessage d;
            d.set_data(data.constData() + off, size_t(std::min<qsizetype>(64 * 1024, data.size() - off)));
            if (!writer->Write(d))
                break;
        }
        v1::UploadMessage t;
        t.mutable_trailer()->set_sha256(
            QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString());
        writer->Write(t);
        writer->WritesDone();
        return writer->Finish().ok() && reply.ok();
    }
    // A search by HN; the visit found, or nothing.
    bool Search(const std::string& hn, v1::VisitRow* visit)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::SearchPatientRequest req;
        req.set_hn(hn);
        const QDate today = QDate::currentDate();
        req.set_first_date(today.addYears(-1).toString(Qt::ISODate).toStdString());
        req.set_last_date(today.toString(Qt::ISODate).toStdString());
        req.set_limit(100);
        v1::SearchPatientReply reply;
        if (!stub_->SearchPatient(&ctx, req, &reply).ok() || reply.visits_size() == 0)
            return false;
        *visit = reply.visits(0);
        return true;
    }
    bool List(const v1::VisitRow& visit, v1::ReadVisitDocumentsReply* reply)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::ReadVisitDocumentsRequest req;
        *req.mutable_visit() = Ref(visit);
        return stub_->ReadVisitDocuments(&ctx, req, reply).ok() && reply->ok();
    }
    bool Download(const v1::VisitRow& visit, const std::string& fileName)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = Ref(visit);
        req.set_file_name(fileName);
        req.set_doc_class(1);
        auto reader = stub_->DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        size_t bytes = 0;
        while (reader->Read(&chunk))
            bytes += chunk.data().size();
        return reader->Finish().ok() && bytes == size_t(kPageBytes);
    }

private:
    static v1::VisitRef Ref(const v1::VisitRow& v)
    {
        v1::VisitRef r;
        r.set_key1(v.key1());
        r.set_key2(v.key2());
        return r;
    }
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<v1::DocumentService::Stub> stub_;
    std::string token_;
};

QByteArray Bytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (int i = 0; i < size; ++i)
        out[i] = char(rng.bounded(256));
    return out;
}

// The site's visits, each with its pages, imported over the wire.
bool Fill(Site& site)
{
    Client importer(site.Host(), -1);
    if (!importer.LogOn("user0"))
        return false;
    for (int v = 0; v < kVisits; ++v)
        for (int p = 0; p < kPagesPerVisit; ++p)
            if (!importer.Upload(Hn(v), Bytes(kPageBytes, quint32(v * 10 + p))))
                return false;
    return true;
}

double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

// One round of the clinic mix; search latency in ms appended to `searches`.
// False when a call failed.
bool Round(Client& c, int serial, std::vector<double>& searches)
{
    v1::VisitRow visit;
    const auto t0 = Clock::now();
    const bool found = c.Search(Hn(serial % kVisits), &visit);
    searches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!found)
        return false;
    v1::ReadVisitDocumentsReply list;
    if (!c.List(visit, &list) || list.images_size() < 3)
        return false;
    for (int i = 0; i < 3; ++i)
        if (!c.Download(visit, list.images(i).file_name()))
            return false;
    return true;
}

void BM_ClinicMix(benchmark::State& state)
{
    const int clients = EnvInt("DV_BENCH_CLIENTS", 50);
    const int seconds = EnvInt("DV_BENCH_SECONDS", 600);
    const int pauseMs = EnvInt("DV_BENCH_PAUSE_MS", 0);
    Site site;
    if (!site.Init(clients) || !site.Start() || !Fill(site)) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    for (auto _ : state) {
        // Unloaded: one client alone.
        std::vector<double> unloaded;
        {
            Client c(site.Host(), 1000);
            c.LogOn("user0");
            std::vector<double> ignored;
            for (int i = 0; i < 20; ++i)
                Round(c, i, ignored);
            for (int i = 0; i < 300; ++i) {
                v1::VisitRow visit;
                const auto t0 = Clock::now();
                c.Search(Hn(i % kVisits), &visit);
                unloaded.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        std::atomic<bool> stop{false};
        std::atomic<long> rounds{0}, failed{0}, logOnsFailed{0};
        std::mutex mutex;
        std::vector<double> searches, steadySearches;
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int n = 0; n < clients; ++n)
            threads.emplace_back([&, n] {
                Client c(site.Host(), n);
                if (!c.LogOn("user" + std::to_string(n))) {
                    ++logOnsFailed;
                    return;
                }
                std::vector<double> mine, steadyMine;
                for (int i = n; !stop; ++i) {
                    // Past the first minute the log-ons' password hashing
                    // is over: the steady clinic alone.
                    const bool steady = Clock::now() - start >= std::chrono::minutes(1);
                    if (Round(c, i, mine))
                        ++rounds;
                    else
                        ++failed;
                    if (steady)
                        steadyMine.push_back(mine.back());
                    // Drawn between none and twice the pause, so that the
                    // clients do not stay in step and arrive all at once.
                    if (pauseMs > 0)
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(QRandomGenerator::global()->bounded(2 * pauseMs + 1)));
                }
                std::lock_guard lock(mutex);
                searches.insert(searches.end(), mine.begin(), mine.end());
                steadySearches.insert(steadySearches.end(), steadyMine.begin(), steadyMine.end());
            });
        // Resident memory every 5 s; the trend is taken after the first minute.
        std::vector<std::pair<double, double>> rss; // (minutes, MB)
        while (Clock::now() - start < std::chrono::seconds(seconds)) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
            if (minutes >= 1.0 || seconds < 120)
                rss.emplace_back(minutes, site.StatusMb("VmRSS:"));
        }
        const long roundsAtEnd = rounds;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        for (auto& t : threads)
            t.join();
        double slope = 0;
        if (rss.size() >= 2) {
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            for (const auto& [x, y] : rss) {
                sx += x;
                sy += y;
                sxx += x * x;
                sxy += x * y;
            }
            const double n = double(rss.size());
            slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        }
        const double median = Quantile(unloaded, 0.5);
        const double p99 = Quantile(searches, 0.99);
        state.counters["clients"] = clients;
        state.counters["seconds"] = elapsed;
        state.counters["failed_rounds"] = double(failed);
        state.counters["logons_failed"] = double(logOnsFailed);
        state.counters["rounds_per_s"] = double(roundsAtEnd) / elapsed;
        state.counters["calls_per_s"] = double(roundsAtEnd) * 5 / elapsed;
        state.counters["search_unloaded_median_ms"] = median;
        state.counters["search_loaded_median_ms"] = Quantile(searches, 0.5);
        state.counters["search_loaded_p99_ms"] = p99;
        state.counters["pause_ms"] = pauseMs;
        state.counters["p99_ratio"] = median > 0 ? p99 / median : 0; // goal: <= 5
        const double steadyP99 = Quantile(steadySearches, 0.99);
        state.counters["search_p99_after_1min_ms"] = steadyP99;
        state.counters["p99_ratio_after_1min"] = median > 0 ? steadyP99 / median : 0;
        // The spread of the tail under load, apart from the waiting every
        // call shares with the others (the loaded median).
        const double loadedMedian = Quantile(searches, 0.5);
        state.counters["p99_to_loaded_median"] = loadedMedian > 0 ? p99 / loadedMedian : 0;
        state.counters["rss_after_1min_MB"] = rss.empty() ? 0 : rss.front().second;
        state.counters["rss_end_MB"] = rss.empty() ? 0 : rss.back().second;
        state.counters["rss_trend_MB_per_min"] = slope;
        state.counters["server_peak_MB"] = site.StatusMb("VmHWM:");
    }
}
BENCHMARK(BM_ClinicMix)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FiftyLogOnsAtOnce(benchmark::State& state)
{
    constexpr int kLogOns = 50;
    Site site;
    if (!site.Init(kLogOns)) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        site.Kill();
        if (!site.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        const double before = site.StatusMb("VmHWM:");
        std::vector<std::unique_ptr<Client>> clients;
        for (int n = 0; n < kLogOns; ++n)
            clients.push_back(std::make_unique<Client>(site.Host(), n));
        std::atomic<int> failed{0};
        std::atomic<int> ready{0};
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int n = 0; n < kLogOns; ++n)
            threads.emplace_back([&, n] {
                ++ready;
                while (ready < kLogOns)
                    std::this_thread::yield();
                if (!clients[size_t(n)]->LogOn("user" + std::to_string(n)))
                    ++failed;
            });
        for (auto& t : threads)
            t.join();
        state.PauseTiming();
        state.counters["logons"] = kLogOns;
        state.counters["failed"] = failed.load();
        state.counters["server_peak_MB_before"] = before;
        state.counters["server_peak_MB"] = site.StatusMb("VmHWM:"); // goal: <= 1024
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FiftyLogOnsAtOnce)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
