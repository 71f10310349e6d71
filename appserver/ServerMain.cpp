#include "appserver/ServerMain.h"

#include "appserver/ContentStore.h"
#include "appserver/DatabaseHealth.h"
#include "appserver/Delivery.h"
#include "appserver/LogLimiter.h"
#include "appserver/Reconcile.h"
#include "appserver/Service.h"
#include "appserver/Sql.h"
#include "appserver/TextWorker.h"
#include "appserver/TlsCertificate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QSysInfo>
#include <algorithm>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <stdexcept>
#include <thread>

namespace dv::appserver {

namespace {

// "host:port" -> host, without IPv6 brackets.
QString HostPart(const QString& address)
{
    QString host = address;
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0 && !host.endsWith(QLatin1Char(']')))
        host.truncate(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host;
}

// How often the listener looks for a pair put in force by ReloadTls.
constexpr unsigned kTlsRefreshSeconds = 1;

class Running final : public RunningServer {
public:
    std::shared_ptr<ServerState> state;
    std::unique_ptr<DocumentService> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<RestoreWorker> worker;
    std::unique_ptr<RecognitionWorker> recognition;
    std::unique_ptr<DatabaseHealth> databaseHealth; // sets the health service's status
    std::unique_ptr<WatchedTlsPair> tls;            // outlives the server, which reads it
    QString certFile, keyFile;
    int port = 0;
    bool stopped = false;

    ~Running() override
    {
        Stop();
        server.reset(); // before the TLS pair it reads
    }

    std::shared_ptr<grpc::Channel> InProcessChannel() override
    {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(kMaxMessageBytes);
        args.SetMaxSendMessageSize(kMaxMessageBytes);
        return server ? server->InProcessChannel(args) : nullptr;
    }

    int Port() const override { return port; }

    int StreamsInFlight() const override
    {
        std::lock_guard lock(state->limitsMutex);
        int streams = 0;
        for (const auto& [key, count] : state->placesHeld)
            if (key.what == Place::Stream)
                streams += count;
        return streams;
    }

    int CallsInFlight() const override { return state->calls->InFlight(); }

    bool WaitUntilRecognised(std::chrono::milliseconds timeout) override
    {
        return recognition && recognition->WaitUntilIdle(timeout);
    }

    void ReloadTls() override
    {
        if (!tls)
            throw std::runtime_error("the server does not speak TLS (no tls_cert and tls_key)");
        tls->Publish(ReadTlsPair(certFile, keyFile));
    }

    void Stop() override
    {
        if (!server || stopped)
            return;
        stopped = true;
        // Let the calls in flight finish within the grace period, then stop
        // taking calls; once none is left and their answers are delivered,
        // end the idle connections at once instead of waiting for their
        // clients to close them. Log-ons still waiting out a delay are
        // refused rather than waited for.
        state->passwords->Drain();
        // A load balancer's health check sees NOT_SERVING from now on and
        // sends new calls to the other servers of the site.
        databaseHealth.reset();
        if (auto* health = server->GetHealthCheckService())
            health->Shutdown();
        const auto grace = std::chrono::seconds(state->config.shutdownGraceSeconds);
        const auto deadline = std::chrono::system_clock::now() + grace;
        const auto until = std::chrono::steady_clock::now() + grace;
        // The calls in flight end before the connections are told to go
        // away: after that gRPC closes a connection as soon as its last call
        // has ended, and a close while the client is still reading resets
        // the connection and loses the end of the answer. Told afterwards,
        // a client acknowledges the goodbye only once it has read every
        // answer before it, and gRPC closes the connection then. Calls that
        // come meanwhile are served.
        const std::uint64_t mark = state->calls->Mark();
        state->calls->WaitUntilEnded(mark, until);
        try {
            std::thread shutdown([&] { server->Shutdown(deadline); });
            state->calls->WaitUntilIdle(until);
            // A connection that carried a stream is left to be closed that
            // way while its client is still reading. The others, whose
            // clients may not answer the goodbye for seconds when idle, are
            // ended at once when what was written to them has reached their
            // clients (a short answer is read at once).
            WaitUntilDelivered(port, state->calls->StreamPeersSinceMark(), until);
            grpc_server_cancel_all_calls(server->c_server());
            shutdown.join();
        } catch (const std::system_error&) {
            server->Shutdown(deadline); // no thread to spare: wait out the calls here
        }
        server->Wait();
        recognition.reset();
        worker.reset();
        state->committers.clear(); // after the last call, which may wait for its row
        // The stopped server object stays until this is destroyed: as the
        // process's last gRPC object its destructor shuts gRPC down, which
        // after a write that filled a connection's socket (a large download)
        // can wait up to 10 s for the backup poller gRPC then runs on its
        // executor thread. A stop need not wait for that.
        for (const Database* db : state->Databases()) {
            CloseThreadConnection(*db);
            ClosePool(*db);
        }
    }
};

} // namespace

bool IsLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress numeric(host);
    if (!numeric.isNull())
        return numeric.isLoopback();
    // A name: loopback only when every address it resolves to is.
    const QList<QHostAddress> addresses = QHostInfo::fromName(host).addresses();
    return !addresses.isEmpty() &&
           std::all_of(addresses.begin(), addresses.end(), [](const QHostAddress& a) { return a.isLoopback(); });
}

bool IsLoopbackAddress(const QString& listenAddress)
{
    return IsLoopbackHost(HostPart(listenAddress));
}

void PrepareDatabase(const Database& db)
{
    if (!IsPostgres(db)) {
        const QString dir = QFileInfo(db.connection).absolutePath();
        if (!QDir().mkpath(dir))
            throw std::runtime_error("cannot create the folder " + dir.toStdString());
    }
    if (db.contentStore.isEmpty() || !PrepareStore(db.contentStore))
        throw std::runtime_error("cannot prepare the content store " + db.contentStore.toStdString());
    if (db.archiveStore.isEmpty() || !QDir().mkpath(db.archiveStore))
        throw std::runtime_error("cannot prepare the archive " + db.archiveStore.toStdString());
    EnsureSchema(db);
}

std::unique_ptr<RunningServer> StartServer(const ServerConfig& config)
{
    if (config.classes.isEmpty())
        throw std::runtime_error("no class names are configured");
    const bool listening = !config.listenAddress.isEmpty();
    const bool tls = !config.tlsCertFile.isEmpty() || !config.tlsKeyFile.isEmpty();
    if (listening && !tls && !IsLoopbackAddress(config.listenAddress))
        throw std::runtime_error("listening on " + config.listenAddress.toStdString() +
                                 " needs a TLS certificate and key (tls_cert, tls_key); only loopback may go "
                                 "without");
    if (tls && (config.tlsCertFile.isEmpty() || config.tlsKeyFile.isEmpty()))
        throw std::runtime_error("TLS needs both a certificate and a key file");

    auto running = std::make_unique<Running>();
    running->state = std::make_shared<ServerState>();
    running->state->config = config;
    running->state->trustedProxies = TrustedProxies(config.trustedProxyAddresses);
    for (const Database* db : running->state->Databases()) {
        PrepareDatabase(*db);
        // Nothing is in flight yet: every file without its row is left over.
        const ReconcileReport report = ReconcileStore(*db, QDateTime::currentDateTime().addSecs(1));
        if (report.contentStoreAbsent)
            throw std::runtime_error(report.lines.join(QLatin1Char(' ')).toStdString());
        for (const QString& line : report.lines)
            qWarning("docserver: %s", qPrintable(line));
    }
    for (const Database* db : running->state->Databases())
        ConfigurePool(*db, config.dbConnections, std::chrono::seconds(config.dbWaitSeconds));
    for (const Database* db : running->state->Databases())
        running->state->committers.emplace(
            db->driver + QLatin1Char('|') + db->connection,
            std::make_unique<AuditCommitter>(*db, config.auditBatchRows,
                                             std::chrono::seconds(config.auditWaitSeconds)));

    running->state->calls = std::make_unique<CallTracker>(config.streamIdleSeconds, running->state->trustedProxies);
    running->state->passwords =
        std::make_unique<PasswordPool>(config.passwordWorkers > 0 ? config.passwordWorkers : PasswordWorkersForMemory(),
                                       4096, std::chrono::seconds(config.logOnQueueSeconds));
    InstallProtobufLogHandler();

    running->service = std::make_unique<DocumentService>(running->state);
    // The standard health service (grpc.health.v1.Health): SERVING while the
    // server takes calls, for a load balancer in front of several servers.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, config.maxStreamsPerConnection);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(running->state->calls->Factory());
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
    builder.RegisterService(running->service.get());
    // Bounds the handler threads and the transport's buffers (partial
    // messages of unauthenticated streams among them) however many clients
    // call.
    grpc::ResourceQuota quota(QStringLiteral("docserver").toStdString());
    quota.SetMaxThreads(256);
    quota.Resize(size_t(config.transportMemoryMb) * 1024 * 1024);
    builder.SetResourceQuota(quota);
    // One process per port: without this a second server on a taken port
    // would share it and split the clients between two databases.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int selected = 0;
    if (listening) {
        std::shared_ptr<grpc::ServerCredentials> creds;
        if (tls) {
            // The listener reads the pair from a private copy it watches, so
            // ReloadTls can put a renewed one in force without a restart.
            running->certFile = config.tlsCertFile;
            running->keyFile = config.tlsKeyFile;
            running->tls = std::make_unique<WatchedTlsPair>(ReadTlsPair(config.tlsCertFile, config.tlsKeyFile));
            auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
                running->tls->KeyPath(), running->tls->CertPath(), kTlsRefreshSeconds);
            grpc::experimental::TlsServerCredentialsOptions options(provider);
            options.watch_identity_key_cert_pairs();
            options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
            creds = grpc::experimental::TlsServerCredentials(options);
        } else {
            creds = grpc::InsecureServerCredentials();
        }
        builder.AddListeningPort(config.listenAddress.toStdString(), creds, &selected);
    }
    running->server = builder.BuildAndStart();
    if (!running->server || (listening && selected == 0))
        throw std::runtime_error("cannot listen on " + config.listenAddress.toStdString() +
                                 ": the port is in use (is another server running there?) or the address is not "
                                 "valid");
    running->port = selected;
    // NOT_SERVING while a database cannot be reached, so a balancer takes
    // this server out until it can.
    if (auto* health = running->server->GetHealthCheckService())
        running->databaseHealth = std::make_unique<DatabaseHealth>(running->state->Databases(), health);

    QString own = config.hostName;
    if (own.isEmpty()) {
        const QString host = HostPart(config.listenAddress);
        if (!listening || host == QLatin1String("0.0.0.0") || host == QLatin1String("::") || host.isEmpty())
            own = QSysInfo::machineHostName();
        else
            own = host;
        if (listening && selected != kDefaultPort)
            own += QLatin1Char(':') + QString::number(selected);
    }
    {
        std::lock_guard lock(running->state->mutex);
        running->state->ownHost = own;
    }
    running->worker = std::make_unique<RestoreWorker>(running->state);
    // After the host is known: it names this server's claims on pages.
    running->recognition = std::make_unique<RecognitionWorker>(running->state);
    return running;
}

QString EmbeddedDataFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Tormel/docviewer");
}

ServerConfig DataFolderConfig(const QString& folder)
{
    ServerConfig config;
    config.listenAddress.clear();
    const QDir dir(folder);
    Database db;
    db.driver = QStringLiteral("QSQLITE");
    db.connection = dir.filePath(QStringLiteral("docserver.db"));
    db.contentStore = dir.filePath(QStringLiteral("content"));
    db.archiveStore = dir.filePath(QStringLiteral("archive"));
    for (const QString& name : AllClassNames())
        config.classes.insert(name, db);
    return config;
}

QStringList AllClassNames()
{
    return {QStringLiteral("Halvex.Wystan"),  QStringLiteral("Halvex.Wystan2"), QStringLiteral("Halvex.Wystan3"),
            QStringLiteral("Halvex.Wystan4"), QStringLiteral("Halvex.Wystan5"), QStringLiteral("Halvex.Quen_SYB"),
            QStringLiteral("Halvex.Quen_ORC")};
}

ServerConfig EmbeddedConfig()
{
    ServerConfig config = DataFolderConfig(EmbeddedDataFolder());
    // The viewer's pages are recognised in child processes of the server
    // program installed beside it, not in the viewer.
    if (QCoreApplication::instance()) {
        const QString server = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("docserver"));
        if (QFileInfo(server).isExecutable())
            config.recognizerProgram = server;
    }
    return config;
}

} // namespace dv::appserver
