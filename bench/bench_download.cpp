// Download throughput of a 20 MB document over loopback: the server's
// streamed DownloadDocument as a ratio to nginx serving the same file from
// the same disk in the same run (goal 0.7), each round timing both, in turn
// first; the median of the rounds' ratios with their minimum and maximum.
// Beside it the viewer's own fetch (the client object writing a private
// temporary file and checking the digest) against the same nginx round, and
// the transport's own ceiling: a bare gRPC server of the same process
// streaming the same messages from memory (no session, audit or file read)
// to the same client code, against the same nginx round.

#include "appserver/ContentStore.h"
#include "appserver/DocumentChunks.h"
#include "appserver/Passwords.h"
#include "appserver/ServerMain.h"
#include "appserver/Service.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"
#include "server/DocumentServer.h"
#include "server/GrpcClient.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dv::appserver;

namespace {

// 20 MiB, that is 20,971,520 bytes. A download counts in the benchmark only when it brings exactly
// this many.
constexpr int kFileBytes = 20 * 1024 * 1024;

// Port 0 lets the system pick a free port. The probe closes on return, which releases the number
// for nginx to bind. Gives 0 when no port could be had.
int FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// DownloadDocument and nothing else: the file's messages built once, in
// memory, and written as they are, as the server writes its own.
class BareStream : public docviewer::v1::DocumentService::Service {
public:
    // Cuts the data into messages and puts a handler of its own in place of the generated
    // DownloadDocument. The data must not be empty, as the handler takes the last message without
    // checking that there is one.
    explicit BareStream(const QByteArray& data)
    {
        using Stream = grpc::ServerSplitStreamer<docviewer::v1::DownloadDocumentRequest, grpc::ByteBuffer>;
        // The first message also carries the whole size and the last one 64 letters where the
        // digest goes, as many as a SHA-256 has in hex; data that fits one chunk has both on the
        // same message. The filler is enough because GrpcGet adds up the data bytes and checks no
        // digest.
        for (qsizetype at = 0; at < data.size(); at += kChunkBytes) {
            const qsizetype n = std::min<qsizetype>(kChunkBytes, data.size() - at);
            // A Slice made from a pointer and a length copies the bytes, so the messages outlive
            // the caller's array.
            const grpc::Slice slice(data.constData() + at, size_t(n));
            messages_.push_back(ChunkMessage(slice, at == 0 ? data.size() : 0,
                                             at + n >= data.size() ? std::string(64, 'a') : std::string()));
        }
        // gRPC registers handlers by the method's position in the service. Looking it up by name
        // keeps this right when methods are added or moved in the .proto file.
        const int method = docviewer::v1::DownloadDocumentRequest::descriptor()
                               ->file()
                               ->FindServiceByName("DocumentService")
                               ->FindMethodByName("DownloadDocument")
                               ->index();
        // The service takes ownership of the handler. With ByteBuffer as the response type the
        // messages go out without being serialized again, while the client still sees an ordinary
        // server-streaming call.
        MarkMethodStreamed(
            method,
            new grpc::internal::SplitServerStreamingHandler<docviewer::v1::DownloadDocumentRequest, grpc::ByteBuffer>(
                [this](grpc::ServerContext*, Stream* stream) {
                    // The request must be read although nothing in it is used: this streamer
                    // refuses each Write until Read has been called.
                    docviewer::v1::DownloadDocumentRequest request;
                    if (!stream->Read(&request))
                        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
                    // Stops one short of the end, because the last message goes out through
                    // WriteLast, which lets gRPC send it together with the closing status. A
                    // failed Write means the call is gone, so the rest is dropped.
                    for (size_t i = 0; i + 1 < messages_.size(); ++i)
                        if (!stream->Write(messages_[i]))
                            return grpc::Status(grpc::StatusCode::CANCELLED, "stopped");
                    stream->WriteLast(messages_.back(), grpc::WriteOptions());
                    return grpc::Status::OK;
                }));
    }

private:
    // Filled in the constructor and only read afterwards, so calls can share it without a lock.
    std::vector<grpc::ByteBuffer> messages_;
};

// Everything the rounds share. The order of the members matters, as they are destroyed from the
// last to the first: bareServer goes before bare, whose plain pointer it holds, and dir goes last,
// so the folder is removed after whatever uses its files.
struct Setup {
    QTemporaryDir dir;
    ServerConfig config;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<docviewer::v1::DocumentService::Stub> stub;
    std::shared_ptr<dv::DocumentServer> viewer; // the viewer's client object
    std::string token;
    VisitRecord visit;
    QString fileName;
    QProcess nginx;
    int nginxPort = 0;
    std::unique_ptr<BareStream> bare;
    std::unique_ptr<grpc::Server> bareServer;
    std::unique_ptr<docviewer::v1::DocumentService::Stub> bareStub;

    // Runs before any member is destroyed, so nginx is asked to stop while its folder still
    // exists. It gets five seconds before it is killed.
    ~Setup()
    {
        if (nginx.state() != QProcess::NotRunning) {
            nginx.terminate();
            if (!nginx.waitForFinished(5000))
                nginx.kill();
        }
    }
};

// Needs the class already in s.config, since nginx's root is that class's content store: both
// servers then read the very same file. True once something listens on the chosen port.
bool StartNginx(Setup& s)
{
    // Its own prefix, pid, logs and temp folders: nothing of the system's.
    const QString prefix = s.dir.filePath(QStringLiteral("nginx"));
    QDir().mkpath(prefix + QStringLiteral("/logs"));
    QDir().mkpath(prefix + QStringLiteral("/tmp"));
    s.nginxPort = FreePort();
    const QString conf = prefix + QStringLiteral("/nginx.conf");
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // With the daemon and the master process off, nginx stays the one process that QProcess
    // started, so terminating it in ~Setup reaches the process that serves.
    f.write(QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "pid %1/nginx.pid;\nerror_log %1/logs/error.log;\n"
                           "events { worker_connections 64; }\n"
                           "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
                           " client_body_temp_path %1/tmp; proxy_temp_path %1/tmp; fastcgi_temp_path %1/tmp;\n"
                           " uwsgi_temp_path %1/tmp; scgi_temp_path %1/tmp;\n"
                           " server {\n  listen 127.0.0.1:%2;\n  root %3;\n }\n}\n")
                .arg(prefix)
                .arg(s.nginxPort)
                .arg(s.config.classes.first().contentStore)
                .toUtf8());
    f.close();
    s.nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    s.nginx.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-p"), prefix, QStringLiteral("-c"), conf});
    if (!s.nginx.waitForStarted(5000))
        return false;
    // Tries to listen on nginx's port itself: failure means the port is taken, success means nginx
    // is not up yet, and the probe lets go before the next try. 100 tries 50 ms apart give it
    // about five seconds.
    for (int i = 0; i < 100; ++i) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, quint16(s.nginxPort)))
            return true; // taken: nginx listens
        probe.close();
        QThread::msleep(50);
    }
    return false;
}

Setup& TheSetup()
{
    // Built at the first call and shared by later ones. It is a plain pointer, so nothing destroys
    // it at exit and main has to delete it.
    static Setup* setup = [] {
        auto* s = new Setup;
        Database db;
        db.connection = s->dir.filePath(QStringLiteral("bench.db"));
        db.contentStore = s->dir.filePath(QStringLiteral("content"));
        db.archiveStore = s->dir.filePath(QStringLiteral("archive"));
        s->config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
        s->config.listenAddress = QStringLiteral("127.0.0.1:0");
        PrepareDatabase(db);
        QByteArray data(kFileBytes, Qt::Uninitialized);
        QRandomGenerator rng(1);
        // fillRange counts 32-bit words: 20,971,520 / 4 = 5,242,880, with no bytes left over. The
        // fixed seed gives the same document in every run.
        rng.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        {
            QSqlDatabase c = ThreadConnection(db);
            PutPatient(c, QStringLiteral("1000001"), QStringLiteral("Bench Patient"));
            s->visit =
                InsertVisit(c, QStringLiteral("1000001"), 1, QStringLiteral("VN1"), QDateTime::currentDateTime());
            DocumentRecord d;
            d.visitId = s->visit.id;
            d.comment = QStringLiteral("Large scan");
            d.fileName = NewStoreFileName(QStringLiteral("x.tif"));
            d.size = data.size();
            // The digest is taken once all bytes are written, and the row is inserted only after
            // the file is committed under its final name, so the database never lists a document
            // whose file is not there.
            IncomingFile file(db.contentStore);
            file.Write(data.constData(), data.size());
            d.sha256 = file.Sha256Hex();
            file.Commit(d.fileName);
            d.addedBy = QStringLiteral("bench");
            InsertDocument(c, d);
            // The one name serves both sides: the gRPC requests send it, and nginx finds it
            // directly under its root.
            s->fileName = d.fileName;
            AccountRecord a;
            a.name = QStringLiteral("bench");
            a.hash = HashPassword(QStringLiteral("bench-password"));
            a.canSearch = true;
            a.clearance = 3;
            InsertAccount(c, a);
        }
        s->server = StartServer(s->config);
        // Both stubs get the same arguments, so their figures differ by the server alone. The
        // limit holds for a single message, not for the download, which arrives in chunks.
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(8 * 1024 * 1024);
        s->stub = docviewer::v1::DocumentService::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(s->server->Port()), grpc::InsecureChannelCredentials(), args));
        s->bare = std::make_unique<BareStream>(data);
        grpc::ServerBuilder builder;
        // Filled in by BuildAndStart, so the stub can be made only after that.
        int barePort = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &barePort);
        builder.RegisterService(s->bare.get());
        s->bareServer = builder.BuildAndStart();
        if (!s->bareServer)
            throw std::runtime_error("the bare gRPC server did not start");
        s->bareStub = docviewer::v1::DocumentService::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(barePort), grpc::InsecureChannelCredentials(), args));
        // The token from this log-on goes with every GrpcGet. The bare server gets it too and
        // ignores it.
        grpc::ClientContext ctx;
        docviewer::v1::LogOnRequest req;
        req.set_class_name("Halvex.Wystan");
        req.set_user_name("bench");
        req.set_password("bench-password");
        docviewer::v1::LogOnReply reply;
        if (!s->stub->LogOn(&ctx, req, &reply).ok() || !reply.logged_on())
            throw std::runtime_error("bench log-on failed");
        s->token = reply.token();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(s->server->Port());
        s->viewer =
            dv::MakeGrpcDocumentServer(grpc::CreateChannel(host.toStdString(), grpc::InsecureChannelCredentials()),
                                       QStringLiteral("Halvex.Wystan"), host);
        s->viewer->SetUserName(QStringLiteral("bench"));
        s->viewer->SetPassword(QStringLiteral("bench-password"));
        if (!s->viewer->IsLoggedOn())
            throw std::runtime_error("bench log-on of the viewer's client failed");
        // Comes after the document is stored and the class configured, as nginx's root is taken
        // from there.
        if (!StartNginx(*s))
            throw std::runtime_error("nginx did not start");
        return s;
    }();
    return *setup;
}

// One plain HTTP/1.0 GET; returns the body size received.
qint64 HttpGet(int port, const QString& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // Like any size other than kFileBytes, -1 makes the benchmark stop with an error.
        return -1;
    }
    // Under HTTP/1.0 without keep-alive the server closes the connection after the reply, which is
    // what ends the read loop below.
    const QByteArray request = "GET /" + path.toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.constData(), size_t(request.size())) != request.size()) {
        ::close(fd);
        return -1;
    }
    std::vector<char> buf(256 * 1024);
    qint64 total = 0;
    qint64 headerEnd = -1;
    QByteArray head;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        // The header is gathered until its blank line is found, even when that is split between
        // two reads. If the first read brings 1000 bytes with the blank line at 230, headerEnd is
        // 234 and 766 bytes count as body; later reads count whole. The status line is not looked
        // at: an error page shows by its size.
        if (headerEnd < 0) {
            head.append(buf.data(), n);
            const qsizetype at = head.indexOf("\r\n\r\n");
            if (at >= 0) {
                headerEnd = at + 4;
                total = head.size() - headerEnd;
            }
        } else {
            total += n;
        }
    }
    ::close(fd);
    return total;
}

// Used for the real and the bare server alike, so the client's share of the time is the same. Read
// returns false at the end and on failure alike; only Finish tells them apart, and a failed call
// gives -1.
qint64 GrpcGet(Setup& s, docviewer::v1::DocumentService::Stub& stub)
{
    grpc::ClientContext ctx;
    ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
    ctx.AddMetadata("docviewer-token", s.token);
    docviewer::v1::DownloadDocumentRequest req;
    req.mutable_visit()->set_key1(s.visit.key1.toStdString());
    req.mutable_visit()->set_key2(s.visit.key2.toStdString());
    req.mutable_visit()->set_hn(s.visit.hn.toStdString());
    req.set_file_name(s.fileName.toStdString());
    auto reader = stub.DownloadDocument(&ctx, req);
    docviewer::v1::DocumentChunk chunk;
    qint64 total = 0;
    while (reader->Read(&chunk))
        total += qint64(chunk.data().size());
    return reader->Finish().ok() ? total : -1;
}

// The viewer's fetch of the document into a private file beside the
// others of the run; the file's size, or -1.
qint64 ViewerGet(Setup& s)
{
    const QString target = s.dir.filePath(QStringLiteral("fetched.tif"));
    dv::VisitAddress visit;
    visit.visitKey1 = s.visit.key1;
    visit.visitKey2 = s.visit.key2;
    visit.hn = s.visit.hn;
    try {
        s.viewer->DownloadDocument(visit, s.fileName, QStringLiteral("Large scan"), 0, target, {});
    } catch (const std::exception&) {
        return -1;
    }
    const qint64 size = QFileInfo(target).size();
    // Removed so that each round writes a new file. This is inside the time measured for the
    // viewer.
    QFile::remove(target);
    return size;
}

// Returns the seconds f took and hands its result back through `bytes`, so that the size is
// checked outside the timed part.
template <typename F> double Seconds(F&& f, qint64& bytes)
{
    const auto t0 = std::chrono::steady_clock::now();
    bytes = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts a copy, leaving the caller's order alone. An even count averages the middle two: 1, 2, 3,
// 4 gives 2.5. An empty list gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_Download20MB(benchmark::State& state)
{
    // Called before the loop, so the setup is not part of the measured time.
    Setup& s = TheSetup();
    std::vector<double> nginx, server, viewer, bare, ratio, viewerRatio, bareRatio;
    bool serverFirst = false;
    for (auto _ : state) {
        qint64 a = 0, b = 0, c = 0, d = 0;
        double tn = 0, ts = 0;
        // Each goes first in turn, so neither always finds the caches warm.
        if (serverFirst) {
            ts = Seconds([&] { return GrpcGet(s, *s.stub); }, b);
            tn = Seconds([&] { return HttpGet(s.nginxPort, s.fileName); }, a);
        } else {
            tn = Seconds([&] { return HttpGet(s.nginxPort, s.fileName); }, a);
            ts = Seconds([&] { return GrpcGet(s, *s.stub); }, b);
        }
        // nginx goes first in the first round, so over 31 rounds it leads 16 times and the server
        // 15.
        serverFirst = !serverFirst;
        const double tv = Seconds([&] { return ViewerGet(s); }, c);
        const double tb = Seconds([&] { return GrpcGet(s, *s.bareStub); }, d);
        // A short or failed download ends the run before this round's times are stored. The break
        // is needed, as SkipWithError does not leave the loop by itself.
        if (a != kFileBytes || b != kFileBytes || c != kFileBytes || d != kFileBytes) {
            state.SkipWithError("a download came back short");
            break;
        }
        nginx.push_back(tn);
        server.push_back(ts);
        viewer.push_back(tv);
        bare.push_back(tb);
        // Throughput relative to nginx (1 = as fast).
        ratio.push_back(tn / ts);
        // Each ratio is taken within one round, so a slow spell of the machine weighs on both
        // sides. With nginx at 20 ms and the viewer at 25 ms it is 0.8.
        viewerRatio.push_back(tn / tv);
        bareRatio.push_back(tn / tb);
    }
    // Empty when the first round already failed; the minimum and maximum below need at least one
    // element.
    if (ratio.empty())
        return;
    // Decimal megabytes, so the file counts as 20.97 MB: a median of 0.02 s is reported as about
    // 1049 MB/s.
    const double mb = kFileBytes / 1e6;
    state.counters["nginx_MBps"] = mb / Median(nginx);
    state.counters["server_MBps"] = mb / Median(server);
    state.counters["viewer_MBps"] = mb / Median(viewer);
    state.counters["ratio"] = Median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["viewer_ratio"] = Median(viewerRatio);
    // The transport alone: what no server over this gRPC could pass.
    state.counters["bare_grpc_MBps"] = mb / Median(bare);
    state.counters["bare_grpc_ratio"] = Median(bareRatio);
    state.counters["bare_grpc_ratio_min"] = *std::min_element(bareRatio.begin(), bareRatio.end());
    state.counters["bare_grpc_ratio_max"] = *std::max_element(bareRatio.begin(), bareRatio.end());
    // Only printed beside the results; nothing here compares the ratio with it.
    state.counters["goal"] = 0.7;
    // Four downloads a round: nginx, server, viewer and bare.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kFileBytes * 4);
}
// An odd number of rounds makes each median a value really measured, the 16th of 31. The time
// reported for an iteration covers all four downloads.
BENCHMARK(BM_Download20MB)->Iterations(31)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Created before the setup, whose QProcess and SQL connection need it, and still alive when
    // the setup is deleted below.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &TheSetup(); // stops nginx
    return 0;
}
