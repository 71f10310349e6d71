#include "appserver/ServerMain.h"

#include "appserver/ContentStore.h"
#include "appserver/Service.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QSysInfo>
#include <algorithm>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <stdexcept>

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

std::string ReadWhole(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll().toStdString();
}

class Running final : public RunningServer {
public:
    std::shared_ptr<ServerState> state;
    std::unique_ptr<DocumentService> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<RestoreWorker> worker;
    int port = 0;

    ~Running() override { Stop(); }

    std::shared_ptr<grpc::Channel> InProcessChannel() override
    {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(kMaxMessageBytes);
        args.SetMaxSendMessageSize(kMaxMessageBytes);
        return server ? server->InProcessChannel(args) : nullptr;
    }

    int Port() const override { return port; }

    void Stop() override
    {
        if (!server)
            return;
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        server->Wait();
        worker.reset();
        server.reset();
        for (const Database* db : state->Databases())
            CloseThreadConnection(*db);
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
    for (const Database* db : running->state->Databases())
        PrepareDatabase(*db);

    running->service = std::make_unique<DocumentService>(running->state);
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    builder.RegisterService(running->service.get());
    // Bounds the handler threads (and so memory) however many clients call.
    grpc::ResourceQuota quota(QStringLiteral("docserver").toStdString());
    quota.SetMaxThreads(256);
    builder.SetResourceQuota(quota);
    int selected = 0;
    if (listening) {
        std::shared_ptr<grpc::ServerCredentials> creds;
        if (tls) {
            grpc::SslServerCredentialsOptions options;
            options.pem_key_cert_pairs.push_back({ReadWhole(config.tlsKeyFile), ReadWhole(config.tlsCertFile)});
            creds = grpc::SslServerCredentials(options);
        } else {
            creds = grpc::InsecureServerCredentials();
        }
        builder.AddListeningPort(config.listenAddress.toStdString(), creds, &selected);
    }
    running->server = builder.BuildAndStart();
    if (!running->server || (listening && selected == 0))
        throw std::runtime_error("cannot listen on " + config.listenAddress.toStdString() +
                                 " (address in use or not valid)");
    running->port = selected;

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
    return DataFolderConfig(EmbeddedDataFolder());
}

} // namespace dv::appserver
