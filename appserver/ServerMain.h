#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

namespace grpc {
class Channel;
}

namespace dv::appserver {

// Where one class name's data lives.
struct Database {
    QString driver = QStringLiteral("QSQLITE"); // or "QPSQL"
    QString connection;        // SQLite: file path; PostgreSQL: "host=... port=... dbname=... user=... password=..."
    QString contentStore;      // folder of document files
    QString archiveStore;      // folder of archived (off-line) files
    QString group;             // where it was configured ("db.main"), for messages
    bool recogniseText = true; // text_recognition: the pages' text is recognised and offered to Find
};

struct ServerConfig {
    QString listenAddress = QStringLiteral("127.0.0.1:50735"); // empty: in-process only
    QString tlsCertFile;                                       // required unless listening on loopback
    QString tlsKeyFile;
    QMap<QString, Database> classes; // class name -> database
    QString hostName;                // the host name written into visits' server host
    int sessionIdleMinutes = 30;
    int minPasswordLength = 8;
    int restoreDelaySeconds = 3;
    int shutdownGraceSeconds = 30;     // how long calls in flight may finish after a stop
    int streamIdleSeconds = 60;        // a stream with no message for this long is ended
    int maxStreamsPerConnection = 32;  // concurrent calls on one client connection
    int maxConnectionsPerAddress = 64; // connections with calls in flight from one address
    int maxLogOnsPerAddress = 16;      // log-ons in flight from one address
    int maxFailedLogOnsPerAddress =
        60;                        // recent failed log-ons from one address, one within a minute, before it is refused
    int maxStreamsPerAccount = 16; // uploads and downloads in flight for one account
    int diskReserveMb = 100;       // free space uploads leave on a content store's disk (its database, the audit)
    int passwordWorkers = 0;       // password checks at once; 0: as many as the memory allows
    int logOnQueueSeconds = 10;    // a log-on that waited this long for a worker is refused
    int lockAfterFailures = 10;    // consecutive failed log-ons that disable an account; 0: never
    int dbConnections = 16;        // connections to each database shared by the calls being served
    int dbWaitSeconds = 5;         // a call that waited this long for a connection is refused as busy
    int auditBatchRows = 1000;     // audit rows committed together at most
    int auditWaitSeconds = 10;     // a read whose audit row took longer to commit is refused
    int recognitionThreads = 2;    // threads recognising page text at once; 0: none in this server
    // Memory the transport may hold for connections and the messages being
    // received, in MiB; past it gRPC ends streams and closes idle
    // connections to get back under.
    int transportMemoryMb = 256;
    // Run as "PROGRAM recognize-pages", a child process per recognition
    // thread recognises the pages; empty: they are recognised in this process.
    QString recognizerProgram;
    // Load balancers whose X-Forwarded-For names the client (addresses or
    // subnets); empty: every call's client is its peer.
    QStringList trustedProxyAddresses;
    // What the site's HNs and visit numbers (VN, AN) look like, as regular
    // expressions the whole text must match: digits with an optional letter prefix.
    QString hnPattern = QStringLiteral("[A-Za-z]{0,3}[0-9]{1,20}");
    QString visitNumberPattern = QStringLiteral("[A-Za-z]{0,3}[0-9]{1,20}");
};

// A started server; stops when destroyed.
class RunningServer {
public:
    virtual ~RunningServer() = default;
    virtual std::shared_ptr<grpc::Channel> InProcessChannel() = 0;
    virtual int Port() const = 0; // the bound port, 0 when in-process only
    // Uploads and downloads being served now, over all accounts (each holds
    // one of its account's places).
    virtual int StreamsInFlight() const = 0;
    // Calls of any kind the server still counts as in flight (a call is
    // counted until its last step is over, which may be after its client
    // has the answer).
    virtual int CallsInFlight() const = 0;
    // Reads the configured TLS certificate and key again and puts them in
    // force for new connections; open connections and sessions stay. Throws
    // std::runtime_error (naming the setting) and keeps the pair in force.
    virtual void ReloadTls() = 0;
    virtual void Stop() = 0;
    // Waits until no page waits for recognition in this server's databases
    // (looking afresh from now); false when `timeout` passed first or the
    // server recognises nothing.
    virtual bool WaitUntilRecognised(std::chrono::milliseconds timeout) = 0;
};

// Throws std::runtime_error with a readable text when it cannot start.
std::unique_ptr<RunningServer> StartServer(const ServerConfig& config);

// The workstation's own server for an empty host: every class name bound to
// one SQLite database in the user's data folder, created on first use.
ServerConfig EmbeddedConfig();

// The port a server on the default port leaves out of its host text.
inline constexpr int kDefaultPort = 50735;

// Every class name a client may ask for.
QStringList AllClassNames();
// ${XDG_DATA_HOME:-~/.local/share}/Tormel/docviewer
QString EmbeddedDataFolder();
// Every class name bound to folder/docserver.db, folder/content, folder/archive;
// in-process only.
ServerConfig DataFolderConfig(const QString& folder);
// Is the host a loopback address: "localhost", an address in 127.0.0.0/8 or
// ::1 (also IPv4-mapped), or a name whose every resolved address is one?
// Decided on the address, never on how the text starts.
bool IsLoopbackHost(const QString& host);
// Is the host part of "host:port" a loopback address?
bool IsLoopbackAddress(const QString& listenAddress);
// Creates the folders and schema of one database. Throws std::runtime_error.
void PrepareDatabase(const Database& db);

} // namespace dv::appserver
