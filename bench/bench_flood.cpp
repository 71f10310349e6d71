// The server under floods and faults, against a real `docserver serve` on
// loopback (DV_DOCSERVER, else the docserver beside this program):
//
//   BM_FloodWhileUsersWork  10 logged-on users' calls, unloaded and then while
//       300 unauthenticated log-ons are kept in flight and 300 stalled
//       uploads come from one logged-on account: their p99 as a ratio to the
//       unloaded p99 of the same run, failed calls, the server's peak memory.
//   BM_SigtermWithIdleClients  how long the server takes to exit on SIGTERM
//       while 10 logged-on clients hold idle connections.
//   BM_KilledDuringUploads  DV_BENCH_KILLS (default 50) kill -9 during
//       uploads, each followed by a start (and its reconciliation):
//       acknowledged documents lost, partial ones, rows without a file,
//       files without a row.

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <grpcpp/grpcpp.h>
#include <mutex>
#include <thread>
#include <vector>

namespace v1 = docviewer::v1;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kClass[] = "Halvex.Wystan";
constexpr int kUsers = 10;
constexpr int kFlood = 300;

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

// A site in a temporary folder and its `docserver serve`.
struct Site {
    QTemporaryDir dir;
    QString config;
    QProcess serve;
    int port = 0;

    Site()
    {
        config = QDir(dir.path()).filePath(QStringLiteral("docserver.conf"));
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        // DV_BENCH_SERVER: more [server] settings, to compare them.
        f.write("[server]\nlisten = 127.0.0.1:0\n" + qgetenv("DV_BENCH_SERVER").replace(';', '\n') +
                "\n\n[db.main]\ndriver = QSQLITE\nconnection = site/docserver.db\n"
                "content = site/content\narchive = site/archive\n\n[classes]\nHalvex.Wystan = main\n");
    }
    ~Site() { Kill(); }
    QString Path(const QString& p) const { return dir.filePath(QStringLiteral("site/") + p); }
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
        serve.setStandardErrorFile(dir.filePath(QStringLiteral("serve.log")), QIODevice::Append);
        serve.start(Docserver(), {QStringLiteral("serve"), QStringLiteral("--config"), config});
        if (!serve.waitForStarted(10000))
            return false;
        static const QRegularExpression serving(QStringLiteral("event=serving .*\\bport=(\\d+)"));
        for (int i = 0; i < 600 && serve.state() == QProcess::Running; ++i) {
            QFile log(dir.filePath(QStringLiteral("serve.log")));
            log.open(QIODevice::ReadOnly);
            const QString text = QString::fromUtf8(log.readAll());
            const auto matches = serving.globalMatch(text);
            int found = 0;
            for (auto it = matches; it.hasNext();)
                found = it.next().captured(1).toInt();
            if (found > 0 && text.count(QStringLiteral("event=serving")) > starts) {
                ++starts;
                port = found;
                return true;
            }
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
    // Peak resident memory of the server, in MB.
    double PeakMb() const
    {
        QFile f(QStringLiteral("/proc/%1/status").arg(serve.processId()));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        return 0;
    }
    int starts = 0;
};

v1::UploadHeader Header(const std::string& hn, qint64 size)
{
    v1::UploadHeader h;
    h.mutable_visit()->set_hn(hn);
    h.mutable_visit()->set_kind(1);
    h.mutable_visit()->set_number("VN" + hn);
    h.mutable_visit()->set_visit_date(
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString());
    h.set_doc_class(1);
    h.set_comment("bench page");
    h.set_level(1);
    h.set_type(3);
    h.set_source(1);
    h.set_file_name("page.tif");
    h.set_size(size);
    return h;
}

struct User {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<v1::DocumentService::Stub> stub;
    std::string token;

    User(const std::string& host, int serial)
    {
        grpc::ChannelArguments args;
        args.SetInt("bench.user", serial); // a connection of its own
        channel = grpc::CreateCustomChannel(host, grpc::InsecureChannelCredentials(), args);
        stub = v1::DocumentService::NewStub(channel);
    }
    void Prepare(grpc::ClientContext& ctx, int seconds = 30) const
    {
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
        ctx.AddMetadata("docviewer-class", kClass);
        if (!token.empty())
            ctx.AddMetadata("docviewer-token", token);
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
        if (!stub->LogOn(&ctx, req, &reply).ok() || !reply.logged_on())
            return false;
        token = reply.token();
        return true;
    }
    bool Upload(const std::string& hn, const QByteArray& data, v1::UploadReply* reply)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        auto writer = stub->UploadDocument(&ctx, reply);
        v1::UploadMessage m;
        *m.mutable_header() = Header(hn, data.size());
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
        return writer->Finish().ok() && reply->ok();
    }
    // One round of a user's work: the visit's list, then its document.
    bool Work(const v1::UploadReply& doc)
    {
        v1::VisitRef ref;
        ref.set_key1(doc.key1());
        ref.set_key2(doc.key2());
        {
            grpc::ClientContext ctx;
            Prepare(ctx);
            v1::ReadVisitDocumentsRequest req;
            *req.mutable_visit() = ref;
            v1::ReadVisitDocumentsReply reply;
            if (!stub->ReadVisitDocuments(&ctx, req, &reply).ok() || !reply.ok())
                return false;
        }
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = ref;
        req.set_file_name(doc.file_name());
        req.set_doc_class(1);
        auto reader = stub->DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        while (reader->Read(&chunk)) {
        }
        return reader->Finish().ok();
    }
};

QByteArray Bytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (int i = 0; i < size; ++i)
        out[i] = char(rng.bounded(256));
    return out;
}

// Every user works `rounds` rounds at once; the latencies in ms, and the
// failed rounds.
std::vector<double> WorkRounds(std::vector<std::unique_ptr<User>>& users, const v1::UploadReply& doc, int rounds,
                               int& failed)
{
    std::vector<double> latencies;
    std::mutex mutex;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto& u : users)
        threads.emplace_back([&, user = u.get()] {
            for (int i = 0; i < rounds; ++i) {
                const auto t0 = Clock::now();
                const bool ok = user->Work(doc);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!ok)
                    ++failures;
                std::lock_guard lock(mutex);
                latencies.push_back(ms);
            }
        });
    for (auto& t : threads)
        t.join();
    failed = failures;
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double P99(const std::vector<double>& sorted)
{
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * 0.99))];
}

// Keeps kFlood wrong log-ons in flight, each on a connection of its own,
// until stopped.
class LogOnFlood {
public:
    explicit LogOnFlood(const std::string& host)
    {
        for (int i = 0; i < kFlood; ++i) {
            grpc::ChannelArguments args;
            args.SetInt("bench.flood", i);
            auto a = std::make_unique<Attempt>();
            a->channel = grpc::CreateCustomChannel(host, grpc::InsecureChannelCredentials(), args);
            a->stub = v1::DocumentService::NewStub(a->channel);
            attempts_.push_back(std::move(a));
        }
        for (auto& a : attempts_)
            Send(a.get());
    }
    ~LogOnFlood()
    {
        stop_ = true;
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return inFlight_ == 0; });
    }
    int Answered() const { return answered_; }
    int Refused() const { return refused_; }
    int Failed() const { return failed_; }

private:
    struct Attempt {
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<v1::DocumentService::Stub> stub;
        std::unique_ptr<grpc::ClientContext> ctx;
        v1::LogOnRequest request;
        v1::LogOnReply reply;
    };
    void Send(Attempt* a)
    {
        {
            std::lock_guard lock(mutex_);
            ++inFlight_;
        }
        a->ctx = std::make_unique<grpc::ClientContext>();
        a->ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        a->ctx->AddMetadata("docviewer-class", kClass);
        a->request.set_class_name(kClass);
        // A fresh name each time: no failure delay, so every attempt costs a
        // password check (the hardest flood for the processors).
        a->request.set_user_name("invented-" + std::to_string(++serial_));
        a->request.set_password("a wrong password");
        a->stub->async()->LogOn(a->ctx.get(), &a->request, &a->reply, [this, a](grpc::Status s) {
            if (s.ok())
                ++answered_;
            else if (s.error_code() == grpc::RESOURCE_EXHAUSTED)
                ++refused_;
            else
                ++failed_;
            if (!stop_)
                Send(a);
            std::lock_guard lock(mutex_);
            --inFlight_;
            done_.notify_all();
        });
    }
    std::vector<std::unique_ptr<Attempt>> attempts_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0}, refused_{0}, failed_{0}, serial_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    int inFlight_ = 0;
};

// kFlood uploads from one account that send their header and then nothing.
class StalledUploads {
public:
    StalledUploads(User& user)
    {
        for (int i = 0; i < kFlood; ++i) {
            auto s = std::make_unique<Stalled>();
            user.Prepare(s->ctx, 600);
            s->writer = user.stub->UploadDocument(&s->ctx, &s->reply);
            v1::UploadMessage m;
            *m.mutable_header() = Header("6100001", 1000000);
            s->writer->Write(m);
            streams_.push_back(std::move(s));
        }
    }
    ~StalledUploads()
    {
        for (auto& s : streams_)
            s->ctx.TryCancel();
        for (auto& s : streams_)
            s->writer->Finish();
    }

private:
    struct Stalled {
        grpc::ClientContext ctx;
        v1::UploadReply reply;
        std::unique_ptr<grpc::ClientWriter<v1::UploadMessage>> writer;
    };
    std::vector<std::unique_ptr<Stalled>> streams_;
};

void BM_FloodWhileUsersWork(benchmark::State& state)
{
    Site site;
    if (!site.Init(kUsers + 1) || !site.Start()) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(std::make_unique<User>(site.Host(), i));
        if (!users.back()->LogOn("user" + std::to_string(i))) {
            state.SkipWithError("a user could not log on");
            return;
        }
    }
    v1::UploadReply doc;
    if (!users[0]->Upload("6100001", Bytes(200 * 1024, 1), &doc)) {
        state.SkipWithError("the document could not be uploaded");
        return;
    }
    User staller(site.Host(), 100);
    if (!staller.LogOn("user" + std::to_string(kUsers))) {
        state.SkipWithError("the stalling account could not log on");
        return;
    }
    constexpr int kRounds = 40;
    for (auto _ : state) {
        int unloadedFailed = 0, loadedFailed = 0;
        const auto unloaded = WorkRounds(users, doc, kRounds, unloadedFailed);
        double loadedP99 = 0;
        int answered = 0, refused = 0, failed = 0;
        {
            LogOnFlood flood(site.Host());
            StalledUploads stalled(staller);
            QThread::msleep(1000); // the flood is in full swing
            const auto loaded = WorkRounds(users, doc, kRounds, loadedFailed);
            loadedP99 = P99(loaded);
            answered = flood.Answered();
            refused = flood.Refused();
            failed = flood.Failed();
        }
        state.counters["unloaded_p99_ms"] = P99(unloaded);
        state.counters["loaded_p99_ms"] = loadedP99;
        // The users' p99 under the flood relative to without (goal: <= 5).
        state.counters["p99_ratio"] = P99(unloaded) > 0 ? loadedP99 / P99(unloaded) : 0;
        state.counters["user_calls_failed"] = unloadedFailed + loadedFailed;
        state.counters["flood_answered"] = answered;
        state.counters["flood_refused_busy"] = refused;
        state.counters["flood_failed"] = failed;
        // Goal: <= 1024.
        state.counters["server_peak_MB"] = site.PeakMb();
    }
}
BENCHMARK(BM_FloodWhileUsersWork)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigtermWithIdleClients(benchmark::State& state)
{
    Site site;
    if (!site.Init(1)) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    double worst = 0, total = 0;
    for (auto _ : state) {
        if (!site.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<User>> idle;
        for (int i = 0; i < kUsers; ++i) {
            idle.push_back(std::make_unique<User>(site.Host(), i));
            idle.back()->LogOn("user0");
        }
        const auto t0 = Clock::now();
        ::kill(pid_t(site.serve.processId()), SIGTERM);
        site.serve.waitForFinished(60000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        worst = std::max(worst, ms);
        total += ms;
    }
    state.counters["exit_ms_mean"] = total / double(state.iterations());
    state.counters["exit_ms_worst"] = worst; // goal: <= 500
}
BENCHMARK(BM_SigtermWithIdleClients)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KilledDuringUploads(benchmark::State& state)
{
    const int given = qEnvironmentVariableIntValue("DV_BENCH_KILLS");
    const int kills = given > 0 ? given : 50;
    Site site;
    if (!site.Init(3)) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    QMap<QString, QByteArray> acknowledged;
    QRandomGenerator rng(18); // the kill moments, the same every run
    for (auto _ : state) {
        for (int k = 0; k < kills; ++k) {
            if (!site.Start()) {
                state.SkipWithError("the server did not start");
                return;
            }
            std::atomic<bool> stop{false};
            std::mutex mutex;
            std::vector<std::thread> workers;
            for (int w = 0; w < 3; ++w)
                workers.emplace_back([&, w] {
                    User u(site.Host(), w);
                    if (!u.LogOn("user" + std::to_string(w)))
                        return;
                    for (int i = 0; !stop; ++i) {
                        const QByteArray data = Bytes(20000 + 7919 * ((i + w) % 40), quint32(k * 1000 + w * 100 + i));
                        v1::UploadReply reply;
                        if (!u.Upload("61000" + std::to_string(10 + w), data, &reply))
                            return;
                        std::lock_guard lock(mutex);
                        acknowledged.insert(QString::fromStdString(reply.file_name()), data);
                    }
                });
            QThread::msleep(200 + rng.bounded(600));
            site.Kill();
            stop = true;
            for (auto& t : workers)
                t.join();
        }
        // The last start reconciles; then the store is compared with the rows.
        if (!site.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        site.Kill();
    }
    int lost = 0, partial = 0, rowsWithoutFile = 0, filesWithoutRow = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-check"));
        db.setDatabaseName(site.Path(QStringLiteral("docserver.db")));
        db.open();
        QSet<QString> rows;
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT file_name, size, sha256 FROM documents WHERE deleted = 0"));
        while (q.next()) {
            const QString name = q.value(0).toString();
            rows.insert(name);
            QFile f(site.Path(QStringLiteral("content/")) + name);
            if (!f.open(QIODevice::ReadOnly)) {
                ++rowsWithoutFile;
                continue;
            }
            const QByteArray data = f.readAll();
            if (data.size() != q.value(1).toLongLong() ||
                QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() != q.value(2).toString().toLatin1())
                ++partial;
        }
        for (auto it = acknowledged.constBegin(); it != acknowledged.constEnd(); ++it)
            if (!rows.contains(it.key()))
                ++lost;
        for (const QString& name : QDir(site.Path(QStringLiteral("content"))).entryList(QDir::Files))
            if (!rows.contains(name))
                ++filesWithoutRow;
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-check"));
    state.counters["kills"] = kills;
    state.counters["acknowledged"] = acknowledged.size();
    state.counters["lost"] = lost;
    state.counters["partial"] = partial;
    state.counters["rows_without_file"] = rowsWithoutFile;
    state.counters["files_without_row"] = filesWithoutRow;
    state.counters["quarantined"] =
        QDir(site.Path(QStringLiteral("content/.quarantine"))).entryList(QDir::Files).size();
}
BENCHMARK(BM_KilledDuringUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
