#include "server/RemoteActivation.h"

#include "appserver/ServerMain.h"
#include "server/GrpcClient.h"
#include "server/ServerError.h"
#include "settings/Settings.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSysInfo>
#include <algorithm>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace dv {

namespace pb = docviewer::v1;

namespace {

constexpr uint32_t kProtocolVersion = 1;

// How long the look at a refused server's certificate may take.
constexpr int kCertificateCheckMs = 5000;

// The certificate bundles of the usual distributions, first found wins.
const char* const kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

// The workstation's own server, started on first use and kept for the run.
struct EmbeddedServer {
    std::unique_ptr<appserver::RunningServer> server;
    std::shared_ptr<grpc::Channel> channel;
};

EmbeddedServer& Embedded()
{
    static EmbeddedServer embedded;
    return embedded;
}

void StopEmbeddedServer()
{
    EmbeddedServer& embedded = Embedded();
    embedded.channel.reset();
    if (embedded.server)
        embedded.server->Stop();
    embedded.server.reset();
}

std::shared_ptr<grpc::Channel> EmbeddedChannel()
{
    EmbeddedServer& embedded = Embedded();
    if (!embedded.server) {
        try {
            embedded.server = appserver::StartServer(appserver::EmbeddedConfig());
            embedded.channel = embedded.server->InProcessChannel();
        } catch (const std::exception& e) {
            embedded.server.reset();
            throw ServerError(kErrServerUnavailable,
                              QStringLiteral("The document server of this workstation could not start: %1")
                                  .arg(QString::fromLocal8Bit(e.what())));
        }
        // Stopped while the application object still exists, before the
        // libraries it uses are torn down.
        if (QCoreApplication::instance())
            qAddPostRoutine(StopEmbeddedServer);
    }
    return embedded.channel;
}

std::string ReadPem(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

// True when `pem` holds at least one certificate in PEM form.
bool HoldsPemCertificate(const std::string& pem)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    if (!bio)
        return false;
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!certificate)
        return false;
    X509_free(certificate);
    return true;
}

// Trusted roots: the configured file, else the system store.
std::string TrustedRoots()
{
    const QString configured = GetSetting(kSecWorkstation, kKeyServerCaFile).trimmed();
    if (!configured.isEmpty()) {
        const std::string pem = ReadPem(configured);
        if (pem.empty())
            throw ServerError(kErrServerUnavailable,
                              QStringLiteral("Cannot read the certificate file %1 (setting \"%2\").")
                                  .arg(configured, kKeyServerCaFile));
        if (!HoldsPemCertificate(pem))
            throw ServerError(kErrServerUnavailable,
                              QStringLiteral("The certificate file %1 (setting \"%2\") holds no certificate in PEM "
                                             "form (\"-----BEGIN CERTIFICATE-----\"); convert it, for example with "
                                             "\"openssl x509 -inform DER -in FILE -out FILE.pem\".")
                                  .arg(configured, kKeyServerCaFile));
        return pem;
    }
    for (const char* bundle : kSystemCaBundles) {
        const std::string pem = ReadPem(QString::fromLatin1(bundle));
        if (!pem.empty())
            return pem;
    }
    return {}; // gRPC's own default roots
}

std::shared_ptr<grpc::Channel> RemoteChannel(const ServerAddress& address, const std::string& roots)
{
    grpc::ChannelArguments args;
    // A fresh connection per object, and a restarted server found again soon.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    // gRPC takes the minimum reconnect backoff as the shortest time a
    // connection attempt (TCP, TLS, HTTP/2 settings) is given. A short one
    // fails every attempt over a slow link (a 400 ms round trip); as long as
    // a call may wait lets a slow but working link connect, while a refused
    // port still fails at once.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                int(std::chrono::duration_cast<std::chrono::milliseconds>(kCallDeadline).count()));
    args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (address.loopback) {
        credentials = grpc::InsecureChannelCredentials();
    } else {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = roots;
        credentials = grpc::SslCredentials(options);
    }
    return grpc::CreateCustomChannel(address.target.toStdString(), credentials, args);
}

// Why the TLS handshake with `address` fails, in words ("The certificate has
// expired"), or empty when it does not fail or the reason cannot be found.
// gRPC says only that the certificate could not be verified; this second,
// plain handshake with the same trusted roots and the same name only reads
// the reason: the trust decision stays gRPC's.
QString CertificateProblem(const ServerAddress& address, const std::string& roots)
{
    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!roots.empty())
        config.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(roots), QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setAllowedNextProtocols({QByteArrayLiteral("h2")});
    socket.setSslConfiguration(config);
    socket.connectToHostEncrypted(address.name, quint16(address.port));
    if (socket.waitForEncrypted(kCertificateCheckMs))
        return {};
    QStringList reasons;
    for (const QSslError& error : socket.sslHandshakeErrors())
        if (!reasons.contains(error.errorString()))
            reasons << error.errorString();
    return reasons.join(QStringLiteral("; "));
}

// Activates the class; returns whether the server finds text in pages.
bool Activate(pb::DocumentService::Stub& stub, const QString& className, const QString& where)
{
    pb::ActivateRequest request;
    request.set_class_name(className.toStdString());
    request.set_protocol_version(kProtocolVersion);
    grpc::ClientContext context;
    PrepareCall(context, className, QString(), kCallDeadline);
    pb::ActivateReply reply;
    const grpc::Status status = stub.Activate(&context, request, &reply);
    switch (status.error_code()) {
    case grpc::StatusCode::OK:
        if (reply.protocol_version() != 0 && reply.protocol_version() != kProtocolVersion)
            throw ServerError(
                kErrCannotSupport,
                QStringLiteral("The server at %1 speaks protocol version %2, this program version %3.")
                    .arg(where, QString::number(reply.protocol_version()), QString::number(kProtocolVersion)));
        return reply.find_in_record();
    case grpc::StatusCode::NOT_FOUND:
        throw ServerError(kErrClassNotServed,
                          QStringLiteral("The server at %1 does not serve the class %2.").arg(where, className));
    case grpc::StatusCode::DEADLINE_EXCEEDED: {
        const QString detail = QString::fromStdString(status.error_message());
        throw ServerError(kErrServerUnavailable,
                          QStringLiteral("The document application server at %1 did not answer in time.").arg(where) +
                              (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + QLatin1Char(')')));
    }
    default:
        ThrowCallError(status, where, QStringLiteral("Activate"));
    }
}

// The workstation's own server labels its visits with the workstation's name
// (no port: it does not listen), so that name reaches it again, as the empty
// host does. A server on this machine that listens is reached by loopback.
bool NamesThisWorkstation(const QString& host)
{
    const QString own = QSysInfo::machineHostName();
    return !own.isEmpty() && host.compare(own, Qt::CaseInsensitive) == 0;
}

// A name that resolves only to loopback addresses is dialled by its first
// address, without TLS: what was checked is what is dialled.
ServerAddress DialledAddress(ServerAddress address)
{
    if (address.loopback || !QHostAddress(address.name).isNull())
        return address;
    const QList<QHostAddress> resolved = QHostInfo::fromName(address.name).addresses();
    if (resolved.isEmpty() ||
        !std::all_of(resolved.begin(), resolved.end(), [](const QHostAddress& a) { return a.isLoopback(); }))
        return address;
    const QHostAddress& first = resolved.first();
    const QString text = first.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + first.toString() + QLatin1Char(']')
                             : first.toString();
    address.loopback = true;
    address.target = text + QLatin1Char(':') + QString::number(address.port);
    return address;
}

} // namespace

std::optional<ServerAddress> ParseServerHost(const QString& host)
{
    static const QRegularExpression nameForm(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$"));
    static const QRegularExpression portForm(QStringLiteral("^[0-9]{1,5}$"));

    ServerAddress address;
    QString portText;
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        address.name = host.mid(1, close - 1);
        const QString rest = host.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = rest.mid(1);
            if (portText.isEmpty())
                return std::nullopt;
        }
        if (QHostAddress(address.name).protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
    } else if (host.count(QLatin1Char(':')) > 1) {
        // A bare IPv6 address cannot carry a port.
        address.name = host;
        if (QHostAddress(address.name).protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
    } else {
        const qsizetype colon = host.indexOf(QLatin1Char(':'));
        address.name = colon < 0 ? host : host.left(colon);
        if (colon >= 0) {
            portText = host.mid(colon + 1);
            if (portText.isEmpty())
                return std::nullopt;
        }
        if (!nameForm.match(address.name).hasMatch())
            return std::nullopt;
    }
    if (!portText.isEmpty()) {
        if (!portForm.match(portText).hasMatch())
            return std::nullopt;
        address.port = portText.toInt();
        if (address.port < 1 || address.port > 65535)
            return std::nullopt;
    }
    const QHostAddress numeric(address.name);
    address.loopback = address.name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
                       (!numeric.isNull() && numeric.isLoopback());
    const bool v6 = numeric.protocol() == QAbstractSocket::IPv6Protocol;
    address.target = (v6 ? QLatin1Char('[') + address.name + QLatin1Char(']') : address.name) + QLatin1Char(':') +
                     QString::number(address.port);
    return address;
}

std::shared_ptr<DocumentServer> CreateObject(const QString& className, const QString& host)
{
    std::shared_ptr<grpc::Channel> channel;
    std::optional<ServerAddress> address;
    std::string roots;
    if (host.isEmpty() || NamesThisWorkstation(host)) {
        channel = EmbeddedChannel();
    } else {
        address = ParseServerHost(host);
        if (!address)
            throw ServerError(kErrBadHost, QStringLiteral("\"%1\" is not a server host: give a name or an address, "
                                                          "optionally followed by \":port\" (default %2).")
                                               .arg(host, QString::number(kDefaultServerPort)));
        const ServerAddress dialled = DialledAddress(*address);
        if (!dialled.loopback)
            roots = TrustedRoots();
        channel = RemoteChannel(dialled, roots);
    }
    const std::unique_ptr<pb::DocumentService::Stub> stub = pb::DocumentService::NewStub(channel);
    bool findInRecord = false;
    try {
        findInRecord = Activate(*stub, className, host);
    } catch (const ServerError& e) {
        // A server over TLS that cannot be reached: say why when it is its
        // certificate (expired, made out to another host, not trusted).
        if (!address || address->loopback || e.Code() != kErrServerUnavailable)
            throw;
        const QString problem = CertificateProblem(*address, roots);
        if (problem.isEmpty())
            throw;
        throw ServerError(e.Code(), e.Description() + QStringLiteral(" The server's certificate was refused: ") +
                                        problem + QLatin1Char('.'));
    }
    return MakeGrpcDocumentServer(std::move(channel), className, host, findInRecord);
}

} // namespace dv
