// The server under floods and faults, against a real `docserver serve` on
// loopback (DV_DOCSERVER, else the docserver beside this program):
//
//   BM_FloodWhileUsersWork  10 logged-on users' calls, unloaded and then while
//       300 unauthenticated log-ons are kept in flight and 300 stalled
//       uploads come from one logged-on account: their p99 as a ratio to the
//       unloaded p99 of the same run, failed calls, the server's peak memory.
//   BM_PartialMessagesWhileUsersWork  10 logged-on users' calls, unloaded
//       and then while 40 connections (DV_BENCH_PARTIAL "CxS", default
//       40x30) each hold 30 unauthenticated log-on streams that announce a
//       message of the largest size and send all of it but its last byte
//       (raw HTTP/2 on plain sockets), the users also uploading in 1 MiB
//       chunks and one logging on afresh: the server's peak memory and the
//       users' p99 as ratios to the unloaded ones of the same run (the MB
//       and ms beside them), failed calls, what the flood got the server to
//       take; the flood as fast as it goes and at 125 MB/s.
//       DV_BENCH_SERVER="transport_memory_mb = N" compares budgets.
//   BM_ClientsAtTheirStreamLimit  the legitimate load the transport's budget
//       must carry: 50 accounts with 4 streams at once each on its
//       connection, and 12 with 16, every stream uploading a 3 MiB document
//       in 1 MiB messages then listing and downloading it, 4 times: failed
//       calls, a round's p99 as a ratio to one round with nothing else
//       running, and the server's peak memory as a ratio to its peak before
//       the load.
//   BM_SigtermWithIdleClients  how long the server takes to exit on SIGTERM
//       while 10 logged-on clients hold idle connections.
//   BM_KilledDuringUploads  DV_BENCH_KILLS (default 50) kill -9 during
//       uploads, each followed by a start (and its reconciliation):
//       acknowledged documents lost, partial ones, rows without a file,
//       files without a row.

#include "appserver/Service.h"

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
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <grpcpp/grpcpp.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace v1 = docviewer::v1;
using Clock = std::chrono::steady_clock;

namespace {

// Goes out both as call metadata and as the class of each log-on, and must be the name that Site's
// configuration maps to the database main under [classes].
constexpr char kClass[] = "Halvex.Wystan";
constexpr int kUsers = 10;
// Sizes both floods: the wrong log-ons kept in flight and the stalled uploads of one account.
constexpr int kFlood = 300;

QString Docserver()
{
    const QString given = qEnvironmentVariable("DV_DOCSERVER");
    return given.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../docserver") : given;
}

// Runs one docserver command to its end, feeding it `input` on standard input. The write channel
// is closed after the write, so a command that reads a password until end of input does not wait
// for more. True means a normal exit with code 0; a crash, another exit code, 10 s without
// starting or 120 s without ending gives false.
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
    // The server listens on port 0, so the system picks the port and Start() reads it back from
    // the log. It can differ after each start, so take Host() only after Start() and make new
    // clients after a restart.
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
    // Runs before the members are destroyed, so the server is gone before its temporary folder is
    // removed.
    ~Site() { Kill(); }
    QString Path(const QString& p) const { return dir.filePath(QStringLiteral("site/") + p); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    // Creates the accounts user0 to user(users-1). The benchmarks build the same names from an
    // index, so `users` must cover the highest one they log on. The password line written here
    // must equal the one User::LogOn sends.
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
    // Starts the server and waits until it has logged that it serves, up to 600 polls of 20 ms,
    // about 12 s. An earlier exit of the process ends the wait with false. It can be called again
    // after Kill() or after the server has exited.
    bool Start()
    {
        serve.setStandardErrorFile(dir.filePath(QStringLiteral("serve.log")), QIODevice::Append);
        serve.start(Docserver(), {QStringLiteral("serve"), QStringLiteral("--config"), config});
        if (!serve.waitForStarted(10000))
            return false;
        // The dot does not match a line break, so the port is taken from the same log line as the
        // event.
        static const QRegularExpression serving(QStringLiteral("event=serving .*\\bport=(\\d+)"));
        for (int i = 0; i < 600 && serve.state() == QProcess::Running; ++i) {
            QFile log(dir.filePath(QStringLiteral("serve.log")));
            log.open(QIODevice::ReadOnly);
            const QString text = QString::fromUtf8(log.readAll());
            const auto matches = serving.globalMatch(text);
            int found = 0;
            for (auto it = matches; it.hasNext();)
                found = it.next().captured(1).toInt();
            // The log is appended to across starts, so lines of earlier servers are still in it.
            // On the second start `starts` is 1: the old line alone gives a count of 1 and the
            // loop waits on, the new line makes it 2, and the last port matched is the new
            // server's. Without the count a restart would return at once with the old port.
            if (found > 0 && text.count(QStringLiteral("event=serving")) > starts) {
                ++starts;
                port = found;
                return true;
            }
            QThread::msleep(20);
        }
        return false;
    }
    // Ends the process with no chance to shut down in order, which is what the kill benchmark
    // needs. It does nothing when the server is not running, so the destructor may follow an
    // explicit call.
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
        // The kernel keeps this as a high-water mark of the process: it never falls while the
        // server lives, so a value "before" must be read before the load starts, and one read
        // after the load still covers it. The process must still be running; otherwise the file
        // cannot be opened and the result is 0. A line with 204800 kB gives 200.
        QFile f(QStringLiteral("/proc/%1/status").arg(serve.processId()));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        return 0;
    }
    // Counts successful starts only; Start() compares it with the serving lines in the log.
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
    // The size is only announced here. Upload() follows it with that many bytes, StalledUploads
    // with none.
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
        // gRPC may let channels with the same target and arguments share one connection. A
        // different number in the arguments keeps them apart, so each User needs its own serial.
        args.SetInt("bench.user", serial); // a connection of its own
        channel = grpc::CreateCustomChannel(host, grpc::InsecureChannelCredentials(), args);
        stub = v1::DocumentService::NewStub(channel);
    }
    // Sets the deadline and metadata of one call. A ClientContext serves a single call, so every
    // caller makes a new one. The token is left out until LogOn() has stored it, which is why the
    // log-on itself can use this too.
    void Prepare(grpc::ClientContext& ctx, int seconds = 30) const
    {
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
        ctx.AddMetadata("docviewer-class", kClass);
        if (!token.empty())
            ctx.AddMetadata("docviewer-token", token);
    }
    // An OK status only says that the call was answered; `logged_on` says whether the password was
    // accepted. Only then is the token kept, and later calls carry it through Prepare().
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
    // Sends the header, the data in pieces of `chunk` bytes, then a trailer with the SHA-256 of
    // the whole. With the default chunk, 200 KiB go as three messages of 64 KiB and one of 8 KiB.
    // `reply` must outlive the call, as gRPC fills it in by the time Finish() returns.
    bool Upload(const std::string& hn, const QByteArray& data, v1::UploadReply* reply, qsizetype chunk = 64 * 1024)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        auto writer = stub->UploadDocument(&ctx, reply);
        v1::UploadMessage m;
        *m.mutable_header() = Header(hn, data.size());
        writer->Write(m);
        for (qsizetype off = 0; off < data.size(); off += chunk) {
            v1::UploadMessage d;
            d.set_data(data.constData() + off, size_t(std::min<qsizetype>(chunk, data.size() - off)));
            // A failed write means the stream is already broken. The loop stops, and Finish()
            // below reports the status.
            if (!writer->Write(d))
                break;
        }
        v1::UploadMessage t;
        t.mutable_trailer()->set_sha256(
            QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString());
        writer->Write(t);
        writer->WritesDone();
        // Both must hold: the call itself succeeded and the server accepted the document.
        return writer->Finish().ok() && reply->ok();
    }
    // One round of a user's work: the visit's list, then its document.
    bool Work(const v1::UploadReply& doc)
    {
        // The keys come from the reply to an upload, so `doc` must be the reply of one that
        // succeeded.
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
        // The chunks are read and dropped: the stream has to be drained before Finish() can give
        // the status. The content is not compared, so a round checks only that the calls succeed.
        while (reader->Read(&chunk)) {
        }
        return reader->Finish().ok();
    }
};

// The same size and seed give the same bytes, so the documents do not vary from run to run.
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
    // Each user gets a thread of its own, so 10 users with 40 rounds give 400 latencies. Failed
    // rounds leave their time in the list as well as being counted.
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
                // Taken after the time is measured, so waiting for the other threads is not part
                // of a latency.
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

// Needs its input in ascending order. For 400 values the index is 396, the 397th smallest; the min
// keeps the index inside the list, and an empty list gives 0.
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
        // The first calls go out only after every channel and stub exists, so the setup does not
        // spread out the first burst.
        for (auto& a : attempts_)
            Send(a.get());
    }
    // `stop_` is set first so that callbacks start no further call; then the last calls in flight
    // are awaited, because their callbacks use this object and its attempts. Each call's 60 s
    // deadline bounds the wait.
    ~LogOnFlood()
    {
        stop_ = true;
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return inFlight_ == 0; });
    }
    // These totals run on for as long as the flood does, so a reader takes them at the end of the
    // measured stretch, before the destructor.
    int Answered() const { return answered_; }
    int Refused() const { return refused_; }
    int Failed() const { return failed_; }

private:
    // The request, reply and context live here because the asynchronous call uses them after
    // Send() has returned.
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
            // Counted before the call starts, so its callback finds it already included.
            std::lock_guard lock(mutex_);
            ++inFlight_;
        }
        // A context cannot be used for a second call, so each attempt replaces it.
        a->ctx = std::make_unique<grpc::ClientContext>();
        a->ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        a->ctx->AddMetadata("docviewer-class", kClass);
        a->request.set_class_name(kClass);
        // A fresh name each time: no failure delay, so every attempt costs a
        // password check (the hardest flood for the processors).
        a->request.set_user_name("invented-" + std::to_string(++serial_));
        a->request.set_password("a wrong password");
        a->stub->async()->LogOn(a->ctx.get(), &a->request, &a->reply, [this, a](grpc::Status s) {
            // An OK status counts as answered even though the log-on was refused for its password;
            // `refused_` counts only the calls turned away for lack of resources, and everything
            // else, a missed deadline included, is a failure.
            if (s.ok())
                ++answered_;
            else if (s.error_code() == grpc::RESOURCE_EXHAUSTED)
                ++refused_;
            else
                ++failed_;
            // The next call is started, and counted, before this one is taken off below.
            // `inFlight_` therefore goes from 1 to 2 and back to 1 and cannot touch 0 while the
            // attempt goes on, which would let the destructor finish too early.
            if (!stop_)
                Send(a);
            std::lock_guard lock(mutex_);
            --inFlight_;
            // Notified while the lock is held, so the destructor cannot return from its wait and
            // destroy the condition variable during this call.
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
    // All streams go over the one channel of `user`, with a 600 s deadline in place of the usual
    // 30 s so that they do not expire during the measurement. Each header announces 1000000 bytes
    // that do not follow, and the writing side is left open.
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
        // All streams are cancelled before the first Finish(), which blocks until its call has
        // ended. Without the cancel it would wait for the server or the deadline; cancelling them
        // together lets them end at the same time.
        for (auto& s : streams_)
            s->ctx.TryCancel();
        for (auto& s : streams_)
            s->writer->Finish();
    }

private:
    struct Stalled {
        // Declared before the writer so that it is destroyed after it: a call's context must
        // outlive the call. The whole struct is held by pointer because gRPC keeps the addresses
        // of the context and the reply.
        grpc::ClientContext ctx;
        v1::UploadReply reply;
        std::unique_ptr<grpc::ClientWriter<v1::UploadMessage>> writer;
    };
    std::vector<std::unique_ptr<Stalled>> streams_;
};

// kUsers users logged on, and the document their rounds read uploaded;
// false (the benchmark skipped) when that fails.
bool UsersAtWork(Site& site, benchmark::State& state, std::vector<std::unique_ptr<User>>& users, v1::UploadReply& doc)
{
    // User i logs on as account user<i>, so the site must have been set up with at least kUsers
    // accounts.
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(std::make_unique<User>(site.Host(), i));
        if (!users.back()->LogOn("user" + std::to_string(i))) {
            state.SkipWithError("a user could not log on");
            return false;
        }
    }
    // One user uploads the document, and the rounds of all users read this same one.
    if (!users[0]->Upload("6100001", Bytes(200 * 1024, 1), &doc)) {
        state.SkipWithError("the document could not be uploaded");
        return false;
    }
    return true;
}

void BM_FloodWhileUsersWork(benchmark::State& state)
{
    Site site;
    // One account more than the working users: the last, user10, is the one whose uploads stall.
    if (!site.Init(kUsers + 1) || !site.Start()) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    std::vector<std::unique_ptr<User>> users;
    v1::UploadReply doc;
    if (!UsersAtWork(site, state, users, doc))
        return;
    // The serial lies outside 0 to 9, so the stalled streams do not share a connection with a
    // working user.
    User staller(site.Host(), 100);
    if (!staller.LogOn("user" + std::to_string(kUsers))) {
        state.SkipWithError("the stalling account could not log on");
        return;
    }
    constexpr int kRounds = 40;
    for (auto _ : state) {
        int unloadedFailed = 0, loadedFailed = 0;
        // Measured before the flood exists, on the same server and connections, so that the ratio
        // compares like with like.
        const auto unloaded = WorkRounds(users, doc, kRounds, unloadedFailed);
        double loadedP99 = 0;
        int answered = 0, refused = 0, failed = 0;
        {
            // Both floods live only in this block: leaving it cancels the stalled uploads first,
            // then stops the log-ons and waits for them.
            LogOnFlood flood(site.Host());
            StalledUploads stalled(staller);
            QThread::msleep(1000); // the flood is in full swing
            const auto loaded = WorkRounds(users, doc, kRounds, loadedFailed);
            loadedP99 = P99(loaded);
            // Copied while the flood still runs, so the calls that end during its shutdown are not
            // counted.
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
// One iteration is a whole measurement with its own rounds inside, so the results are the
// counters; the reported time also covers the wait and the shutdown of the floods.
BENCHMARK(BM_FloodWhileUsersWork)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One HTTP/2 frame: 24-bit length, type, flags, stream.
std::string Frame(int type, int flags, quint32 stream, const std::string& payload)
{
    const auto n = quint32(payload.size());
    // Nine bytes, the numbers with the high byte first. A payload of 16384 bytes, 0x4000, gives
    // the length bytes 00 40 00. Only the low 24 bits of the length fit, so the payload must stay
    // below 16 MiB.
    std::string f{char(n >> 16),      char(n >> 8),       char(n),           char(type),  char(flags),
                  char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
    return f + payload;
}

quint32 Big32(const char* p)
{
    // Each byte goes through uchar first; a plain char of 0x80 or more could be negative and would
    // set the higher bits. The bytes 00 00 40 00 give 16384.
    return quint32(uchar(p[0])) << 24 | quint32(uchar(p[1])) << 16 | quint32(uchar(p[2])) << 8 | quint32(uchar(p[3]));
}

// A header field as a literal that is not indexed (name and value under 127 bytes).
std::string Literal(const std::string& name, const std::string& value)
{
    // The leading zero byte marks a literal with a new name, and each length byte has its top bit
    // clear, which means plain text without Huffman coding. For "te" and "trailers" this gives 00,
    // 02, "te", 08, "trailers".
    return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
}

// Shared by the threads of all connections; the counts are atomic, while the rate must be set
// before the threads start.
struct FloodTotals {
    std::atomic<qint64> sent{0}; // message bytes the server let in
    std::atomic<int> reset{0};   // streams the server ended
    std::atomic<int> closed{0};  // connections it ended (or refused)
    std::atomic<int> settled{0}; // connections that can send no more
    qint64 bytesPerSecond = 0;   // all connections together; 0: as fast as they can
    Clock::time_point start = Clock::now();
    // Whether sending more now would exceed the rate.
    bool Ahead() const
    {
        // The rate is an average since `start`: at 125000000 bytes per second, 250000000 may have
        // been sent after 2 s. Threads check first and add afterwards, so together they can run
        // over by about a frame per connection.
        return bytesPerSecond > 0 &&
               double(sent) > double(bytesPerSecond) * std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Owns the descriptor, so copying is forbidden and it is closed once. A failed ::socket leaves -1,
// which PartialMessages checks before connecting.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // One send may take only part of the data, so the rest is sent in a loop. MSG_NOSIGNAL turns a
    // connection closed by the server into an error here instead of a SIGPIPE that would end the
    // benchmark.
    bool SendAll(const std::string& data) const
    {
        for (size_t off = 0; off < data.size();) {
            const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        return true;
    }
};

// One connection's log-on streams, each announcing a message of
// `messageBytes` and sending all of it but the last byte as fast as the
// server's windows allow; then it holds them (answering settings and
// pings) until `stop`.
void PartialMessages(int port, int streams, int messageBytes, const std::atomic<bool>& stop, FloodTotals& totals)
{
    bool settled = false;
    // Counts the connection as settled at most once, whichever of the ways below comes first.
    // Every way out calls it, as WaitSettled() waits for one count per connection.
    auto settle = [&] {
        if (!settled)
            ++totals.settled;
        settled = true;
    };
    const Socket s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // HTTP/2 requires the client to open with this fixed text and a SETTINGS frame, here an empty
    // one that keeps the defaults.
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        !s.SendAll("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, {}))) {
        ++totals.closed;
        settle();
        return;
    }
    // No token is sent, so the streams are unauthenticated. The fields are not added to the
    // compression table, so the same block is valid for each stream.
    const std::string headers = Literal(":method", "POST") + Literal(":scheme", "http") +
                                Literal(":path", "/docviewer.v1.DocumentService/LogOn") +
                                Literal(":authority", "127.0.0.1") + Literal("content-type", "application/grpc") +
                                Literal("te", "trailers");
    struct Stream {
        qint64 left = 0;   // bytes still to send, the 5-byte prefix included
        qint64 window = 0; // what the server lets this stream send now
        bool started = false;
    };
    std::map<quint32, Stream> open;
    // HTTP/2 starts both windows at 65535 bytes. SETTINGS can change only that of the streams; the
    // connection's grows by WINDOW_UPDATE alone.
    qint64 connectionWindow = 65535, initialWindow = 65535;
    for (int i = 0; i < streams; ++i) {
        // Streams opened by a client carry odd, rising numbers: 30 streams use 1 to 59.
        const quint32 id = quint32(1 + 2 * i);
        if (!s.SendAll(Frame(1, 4, id, headers))) // END_HEADERS
            break;
        // For a message of 1000000 bytes, 1000004 are left to send: the 5-byte prefix and all but
        // the last byte. The message thus never completes, and as no frame carries END_STREAM the
        // request stays open.
        open[id] = Stream{5 + qint64(messageBytes) - 1, initialWindow, false};
    }
    // The gRPC message prefix: a zero byte for "not compressed", then the full announced length in
    // four bytes, high byte first.
    const std::string prefix{'\0', char(quint32(messageBytes) >> 24), char(quint32(messageBytes) >> 16),
                             char(quint32(messageBytes) >> 8), char(quint32(messageBytes))};
    std::string in;
    auto progress = Clock::now();
    while (!stop) {
        // Streams are served in the order of their numbers, and all draw on the one connection
        // window. With both windows at 65535, stream 1 sends three frames of 16384 and one of
        // 16383, and stream 3 has to wait for the server's next update.
        for (auto& [id, st] : open)
            while (st.left > 0 && st.window > 0 && connectionWindow > 0 && !totals.Ahead()) {
                // 16384 is the largest frame payload HTTP/2 allows unless the receiver permits
                // more.
                const qint64 n = std::min({qint64(16384), st.left, st.window, connectionWindow});
                // The first frame must hold the whole prefix: with fewer than 5 bytes, n - 5 below
                // would turn into a huge size. The stream waits for a larger window instead.
                if (!st.started && n < 5)
                    break;
                const std::string payload =
                    st.started ? std::string(size_t(n), '\n') : prefix + std::string(size_t(n - 5), '\n');
                st.started = true;
                if (!s.SendAll(Frame(0, 0, id, payload))) {
                    ++totals.closed;
                    settle();
                    return;
                }
                // Flow control counts the whole DATA payload, prefix included, against the stream
                // and the connection alike.
                st.left -= n;
                st.window -= n;
                connectionWindow -= n;
                totals.sent += n;
                progress = Clock::now();
            }
        // Also true when no stream is left, so a connection whose streams were all reset settles
        // too.
        const bool allSent = std::all_of(open.begin(), open.end(), [](const auto& e) { return e.second.left == 0; });
        // After 2 s without a byte sent, the server's windows are taken as used up. Sending goes
        // on if they open later.
        if (allSent || Clock::now() - progress > std::chrono::seconds(2))
            settle();
        pollfd p{s.fd, POLLIN, 0};
        // Window updates end the wait early. At a limited rate the thread must also wake by
        // itself, every 2 ms, to send what the passing time has allowed; otherwise 50 ms is enough
        // to notice `stop`.
        if (::poll(&p, 1, totals.bytesPerSecond > 0 ? 2 : 50) <= 0)
            continue;
        char buf[65536];
        const ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
        if (got <= 0) {
            ++totals.closed;
            settle();
            return;
        }
        in.append(buf, size_t(got));
        // A read can end in the middle of a frame, so only complete ones are taken, and the rest
        // stays in `in` for the next read.
        while (in.size() >= 9) {
            // The first four bytes are the 24-bit length and the type; the shift drops the type.
            const size_t length = Big32(in.data()) >> 8;
            if (in.size() < 9 + length)
                break;
            const int type = uchar(in[3]), flags = uchar(in[4]);
            // The top bit of the stream number is reserved and has to be ignored.
            const quint32 id = Big32(in.data() + 5) & 0x7fffffff;
            const std::string payload = in.substr(9, length);
            in.erase(0, 9 + length);
            if (type == 4 && !(flags & 1)) { // SETTINGS: the streams' window, then an ACK
                // Each setting takes six bytes, two for its number and four for its value; number
                // 4 is the initial window of a stream.
                for (size_t j = 0; j + 6 <= payload.size(); j += 6)
                    if (((uchar(payload[j]) << 8) | uchar(payload[j + 1])) == 4) {
                        const qint64 value = Big32(payload.data() + j + 2);
                        // Open streams get the difference, not the new value, since part of their
                        // window may be spent. One that has used all 65535 goes to -32767 when the
                        // value drops to 32768, and sends nothing until updates bring it above 0.
                        for (auto& e : open)
                            e.second.window += value - initialWindow;
                        initialWindow = value;
                    }
                s.SendAll(Frame(4, 1, 0, {}));
            } else if (type == 8 && payload.size() == 4) { // WINDOW_UPDATE
                const qint64 increment = Big32(payload.data()) & 0x7fffffff;
                // Stream 0 stands for the connection. An update for a stream that was already
                // reset finds no entry and is dropped.
                if (id == 0)
                    connectionWindow += increment;
                else if (const auto it = open.find(id); it != open.end())
                    it->second.window += increment;
            } else if (type == 6 && !(flags & 1)) { // PING
                // The reply must carry the same payload; a server that checks its connections this
                // way may close one that does not answer.
                s.SendAll(Frame(6, 1, 0, payload));
            } else if (type == 3) { // RST_STREAM
                // Erasing the stream stops its sending and takes it out of the `allSent` test; a
                // second reset of the same stream is not counted.
                if (open.erase(id) > 0)
                    ++totals.reset;
            } else if (type == 7) { // GOAWAY
                // Treated as the end of the connection: returning closes the socket and with it
                // the streams still open.
                ++totals.closed;
                settle();
                return;
            }
        }
    }
    settle();
}

// `connections` connections of PartialMessages, until destroyed.
class PartialMessageFlood {
public:
    PartialMessageFlood(int port, int connections, int streams, qint64 bytesPerSecond) : connections_(connections)
    {
        // Set before the first thread starts, because the threads read this plain field without a
        // lock.
        totals_.bytesPerSecond = bytesPerSecond;
        for (int i = 0; i < connections; ++i)
            threads_.emplace_back(PartialMessages, port, streams, dv::appserver::kMaxReceiveBytes, std::cref(stop_),
                                  std::ref(totals_));
    }
    // The threads hold references to `stop_` and `totals_`, so they are joined before the members
    // go.
    ~PartialMessageFlood()
    {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    // Until every connection has sent what the server would take.
    void WaitSettled() const
    {
        // Waits at most 1200 times 50 ms, one minute; after that the measurement goes ahead with
        // what has been sent.
        for (int i = 0; i < 1200 && totals_.settled < connections_; ++i)
            QThread::msleep(50);
    }
    const FloodTotals& Totals() const { return totals_; }

private:
    const int connections_;
    std::atomic<bool> stop_{false};
    FloodTotals totals_;
    std::vector<std::thread> threads_;
};

void BM_PartialMessagesWhileUsersWork(benchmark::State& state)
{
    const QStringList shape = qEnvironmentVariable("DV_BENCH_PARTIAL", QStringLiteral("40x30")).split(QLatin1Char('x'));
    // A missing or unreadable number becomes 0 and is raised to 1: "100" alone means 100
    // connections with one stream each.
    const int connections = std::max(1, shape.value(0).toInt()), streams = std::max(1, shape.value(1).toInt());
    Site site;
    if (!site.Init(kUsers) || !site.Start()) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    std::vector<std::unique_ptr<User>> users;
    v1::UploadReply doc;
    if (!UsersAtWork(site, state, users, doc))
        return;
    // Uploaded below in pieces of kChunkBytes, so it makes three data messages between header and
    // trailer.
    const QByteArray upload = Bytes(3 * dv::appserver::kChunkBytes, 2);
    constexpr int kRounds = 40;
    for (auto _ : state) {
        int unloadedFailed = 0, loadedFailed = 0;
        const auto unloaded = WorkRounds(users, doc, kRounds, unloadedFailed);
        // Has to be read before the flood, because the peak does not come down again.
        const double unloadedPeak = site.PeakMb();
        double loadedP99 = 0, sentMb = 0;
        int reset = 0, closed = 0, uploadsFailed = 0;
        bool loggedOn = false;
        {
            // The argument is in units of 1000000 bytes: 125 gives 125000000 bytes per second, and
            // 0 leaves the rate unlimited.
            PartialMessageFlood flood(site.port, connections, streams, state.range(0) * 1000 * 1000);
            // The users are measured only once the flood has sent what the server would take, so
            // their rounds meet the full load and not its build-up.
            flood.WaitSettled();
            std::vector<std::thread> uploads;
            std::atomic<int> failures{0};
            for (int i = 0; i < kUsers; ++i)
                uploads.emplace_back([&, i] {
                    v1::UploadReply reply;
                    if (!users[size_t(i)]->Upload(std::to_string(6100100 + i), upload, &reply,
                                                  dv::appserver::kChunkBytes))
                        ++failures;
                });
            const auto loaded = WorkRounds(users, doc, kRounds, loadedFailed);
            for (auto& t : uploads)
                t.join();
            // A new connection, made while the flood still holds its streams: it shows whether a
            // user who arrives late can still log on.
            User late(site.Host(), 1000);
            loggedOn = late.LogOn("user0");
            uploadsFailed = failures;
            loadedP99 = P99(loaded);
            // Read inside the block, as the totals end with the flood.
            sentMb = double(flood.Totals().sent) / (1024.0 * 1024.0);
            reset = flood.Totals().reset;
            closed = flood.Totals().closed;
        }
        const double peak = site.PeakMb();
        state.counters["unloaded_p99_ms"] = P99(unloaded);
        state.counters["loaded_p99_ms"] = loadedP99;
        state.counters["p99_ratio"] = P99(unloaded) > 0 ? loadedP99 / P99(unloaded) : 0;
        // Rounds, uploads and the late log-on are added up, so 0 means that nothing the users did
        // has failed.
        state.counters["user_calls_failed"] = unloadedFailed + loadedFailed + uploadsFailed + (loggedOn ? 0 : 1);
        state.counters["user_uploads_failed"] = uploadsFailed;
        state.counters["late_logon_ok"] = loggedOn ? 1 : 0;
        state.counters["flood_sent_MB"] = sentMb;
        state.counters["flood_streams_reset"] = reset;
        state.counters["flood_connections_closed"] = closed;
        state.counters["unloaded_peak_MB"] = unloadedPeak;
        state.counters["server_peak_MB"] = peak;
        // The server's peak under the flood relative to unloaded.
        state.counters["peak_ratio"] = unloadedPeak > 0 ? peak / unloadedPeak : 0;
    }
}
// The flood as fast as loopback carries it, and at 125 MB/s (what one
// client on a 1 Gbit/s network can send).
BENCHMARK(BM_PartialMessagesWhileUsersWork)
    ->ArgName("flood_MBps")
    ->Arg(0)
    ->Arg(125)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ClientsAtTheirStreamLimit(benchmark::State& state)
{
    const int accounts = int(state.range(0)), streams = int(state.range(1));
    constexpr int kRounds = 4;
    Site site;
    if (!site.Init(accounts) || !site.Start()) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    // One User for each account, so all streams of an account share its single connection.
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < accounts; ++i) {
        users.push_back(std::make_unique<User>(site.Host(), i));
        if (!users.back()->LogOn("user" + std::to_string(i))) {
            state.SkipWithError("a user could not log on");
            return;
        }
    }
    const QByteArray document = Bytes(3 * dv::appserver::kChunkBytes, 3);
    // One round: the upload, then the visit's list and the download.
    auto round = [&](User& u, const std::string& hn) {
        v1::UploadReply reply;
        // The list and the download use the keys of this round's own upload, so they run only if
        // it succeeded.
        return u.Upload(hn, document, &reply, dv::appserver::kChunkBytes) && u.Work(reply);
    };
    for (auto _ : state) {
        // Five rounds by one user with nothing else running; the median, the third of the sorted
        // five, is the base of the ratio.
        std::vector<double> alone;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = Clock::now();
            round(*users[0], "6200000");
            alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(alone.begin(), alone.end());
        // Read after the lone rounds, so the base already includes what a single upload and
        // download cost the server.
        const double before = site.PeakMb();
        std::vector<double> latencies;
        std::mutex mutex;
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int u = 0; u < accounts; ++u)
            for (int t = 0; t < streams; ++t)
                threads.emplace_back([&, u, t] {
                    for (int r = 0; r < kRounds; ++r) {
                        const auto t0 = Clock::now();
                        // Each stream has its own visit number, so no two upload to the same visit
                        // at once. With 50 accounts of 4 streams they run from 6200001 to 6200200;
                        // 6200000 belongs to the lone rounds.
                        if (!round(*users[size_t(u)], std::to_string(6200001 + u * streams + t)))
                            ++failed;
                        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                        std::lock_guard lock(mutex);
                        latencies.push_back(ms);
                    }
                });
        for (auto& t : threads)
            t.join();
        std::sort(latencies.begin(), latencies.end());
        const double peak = site.PeakMb();
        state.counters["alone_median_ms"] = alone[alone.size() / 2];
        state.counters["loaded_p99_ms"] = P99(latencies);
        state.counters["p99_ratio"] = P99(latencies) / alone[alone.size() / 2];
        state.counters["rounds_failed"] = failed.load();
        state.counters["rounds"] = double(latencies.size());
        state.counters["before_peak_MB"] = before;
        state.counters["server_peak_MB"] = peak;
        state.counters["peak_ratio"] = before > 0 ? peak / before : 0;
    }
}
// The server's 256 handler threads serve about 200 streams at once: 50
// accounts with 4 each, and 12 at their limit of 16.
BENCHMARK(BM_ClientsAtTheirStreamLimit)
    ->ArgNames({"accounts", "streams"})
    ->Args({50, 4})
    ->Args({12, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SigtermWithIdleClients(benchmark::State& state)
{
    Site site;
    // A single account is enough: the ten clients all log on as user0, each over its own
    // connection.
    if (!site.Init(1)) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    double worst = 0, total = 0;
    for (auto _ : state) {
        // Each iteration ends its server, so each needs a new start, with clients made for the new
        // port.
        if (!site.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<User>> idle;
        for (int i = 0; i < kUsers; ++i) {
            idle.push_back(std::make_unique<User>(site.Host(), i));
            idle.back()->LogOn("user0");
        }
        // Taken after the log-ons, so the counters hold the exit alone, while the time the library
        // reports includes the start and the log-ons. The clients are destroyed only at the end of
        // the iteration, so their connections are still open during the exit.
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
    // An unset variable or one that is not a number reads as 0 and gives the default.
    const int kills = given > 0 ? given : 50;
    Site site;
    if (!site.Init(3)) {
        state.SkipWithError("the site could not be set up");
        return;
    }
    // File name and bytes of each upload that the server confirmed, collected over all kills and
    // compared with the database at the end.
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
                        // Sizes run from 20000 to 328841 bytes (20000 + 7919 * 39), one to six
                        // data messages, so that a kill can meet an upload at different stages.
                        const QByteArray data = Bytes(20000 + 7919 * ((i + w) % 40), quint32(k * 1000 + w * 100 + i));
                        v1::UploadReply reply;
                        // The usual way out, since the kill breaks the upload in progress. It was
                        // not confirmed and is not recorded: it may be missing afterwards without
                        // counting as lost.
                        if (!u.Upload("61000" + std::to_string(10 + w), data, &reply))
                            return;
                        std::lock_guard lock(mutex);
                        acknowledged.insert(QString::fromStdString(reply.file_name()), data);
                    }
                });
            // Between 200 and 799 ms after the start of the workers.
            QThread::msleep(200 + rng.bounded(600));
            // The kill comes before `stop`; the other way round, the workers could finish their
            // uploads and leave nothing to interrupt.
            site.Kill();
            stop = true;
            // The workers use `stop` and `mutex` of this pass, so they must end before it does.
            for (auto& t : workers)
                t.join();
        }
        // The last start reconciles; then the store is compared with the rows.
        if (!site.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        // The server is stopped again so that nothing changes the database or the folder while
        // they are compared.
        site.Kill();
    }
    int lost = 0, partial = 0, rowsWithoutFile = 0, filesWithoutRow = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-check"));
        db.setDatabaseName(site.Path(QStringLiteral("docserver.db")));
        db.open();
        QSet<QString> rows;
        QSqlQuery q(db);
        // Only rows not marked as deleted count; a file whose row is marked deleted shows up below
        // as a file without a row.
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
            // The cheap size test comes first, so the hash is computed only when the size matches.
            // Either difference makes the document partial.
            if (data.size() != q.value(1).toLongLong() ||
                QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() != q.value(2).toString().toLatin1())
                ++partial;
        }
        // Lost means confirmed to the client but without a live row. A row whose file is missing
        // or damaged is in the other counts.
        for (auto it = acknowledged.constBegin(); it != acknowledged.constEnd(); ++it)
            if (!rows.contains(it.key()))
                ++lost;
        // Lists only the files directly in the folder, so those in the quarantine folder below it
        // are not taken for files without a row.
        for (const QString& name : QDir(site.Path(QStringLiteral("content"))).entryList(QDir::Files))
            if (!rows.contains(name))
                ++filesWithoutRow;
        // The query has to let go of the connection before it is closed, and `db` itself goes at
        // the end of the block: Qt wants no user of a connection left when removeDatabase() is
        // called.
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
    // Reported beside the other counts, not added to them; a folder that does not exist gives 0.
    state.counters["quarantined"] =
        QDir(site.Path(QStringLiteral("content/.quarantine"))).entryList(QDir::Files).size();
}
BENCHMARK(BM_KilledDuringUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, as Docserver() asks it for the folder of this program.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
