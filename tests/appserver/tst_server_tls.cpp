// A server reachable from the network speaks TLS only, and refuses to start
// without a certificate.

#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include "appserver/ServerMain.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace dv::test;

// Two certificate pairs are made once and shared. Each test starts its own server from Config,
// adding certificate and key paths where it needs them. The port in the address is 0, so the
// system picks a free one and Port() tells which.
class TestServerTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString cert_, key_;
    // The second pair serves twice: its key as one that does not belong to cert_, and the whole
    // pair as the renewed certificate.
    QString cert2_, key2_;

    // An unreadable file gives an empty string and no failure here, so a caller sees the trouble
    // only when the connection is not trusted.
    static std::string ReadText(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    // QFile::copy refuses to overwrite, so the old file has to go first. A failed QVERIFY returns
    // from this helper only: the test is marked failed, but its caller runs on.
    static void CopyOver(const QString& from, const QString& to)
    {
        QFile::remove(to);
        QVERIFY(QFile::copy(from, to));
    }

    // One Activate over `stub`; true when it went through.
    static bool Activates(v1::DocumentService::Stub& stub, int seconds)
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        v1::ActivateReply reply;
        return stub.Activate(&ctx, req, &reply).ok();
    }

    // Makes a channel whose only trusted root is `ca`. A call on a fresh one needs a new
    // handshake, so its success shows which certificate the listener presents at that moment.
    static std::unique_ptr<v1::DocumentService::Stub> Trusting(const std::string& target, const QString& ca)
    {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = ReadText(ca);
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1); // a connection of its own
        return v1::DocumentService::NewStub(grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args));
    }

    // Leaves the TLS fields unset, which is the very case the refusal test needs. The database and
    // both stores lie in dir_, so the servers of successive tests work on the same data.
    dv::appserver::ServerConfig Config(const QString& listen) const
    {
        dv::appserver::ServerConfig c;
        dv::appserver::Database db;
        db.connection = dir_.filePath(QStringLiteral("tls.db"));
        db.contentStore = dir_.filePath(QStringLiteral("content"));
        db.archiveStore = dir_.filePath(QStringLiteral("archive"));
        c.classes.insert(QString::fromLatin1(kFixtureClass), db);
        c.listenAddress = listen;
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        cert_ = dir_.filePath(QStringLiteral("cert.pem"));
        key_ = dir_.filePath(QStringLiteral("key.pem"));
        cert2_ = dir_.filePath(QStringLiteral("cert2.pem"));
        key2_ = dir_.filePath(QStringLiteral("key2.pem"));
        // A skip in initTestCase skips the whole class, so no test runs with missing pairs.
        if (!MakeTestCertificate(cert_, key_) || !MakeTestCertificate(cert2_, key2_))
            QSKIP("openssl cannot make a test certificate here");
    }

    void refusesOpenNetworkWithoutCertificate_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<bool>("starts");
        QTest::newRow("all interfaces") << "0.0.0.0:0" << false;
        QTest::newRow("ipv6 any") << "[::]:0" << false;
        QTest::newRow("loopback") << "127.0.0.1:0" << true;
        QTest::newRow("localhost") << "localhost:0" << true;
        QTest::newRow("ipv6 loopback") << "[::1]:0" << true;
        QTest::newRow("name that starts like loopback") << "127.0.0.1.example.com:0" << false;
        QTest::newRow("IPv4-mapped loopback") << "[::ffff:127.0.0.1]:0" << true;
        QTest::newRow("in-process only") << "" << true;
    }
    void refusesOpenNetworkWithoutCertificate()
    {
        QFETCH(QString, listen);
        QFETCH(bool, starts);
        bool started = false;
        QString why;
        try {
            auto server = dv::appserver::StartServer(Config(listen));
            started = server != nullptr;
        } catch (const std::exception& e) {
            why = QString::fromUtf8(e.what());
        }
        QCOMPARE(started, starts);
        // The reason is checked too, or a start that failed for something else, such as a name
        // that does not resolve, would pass as a refusal.
        if (!starts)
            QVERIFY2(why.contains(QStringLiteral("TLS")), qPrintable(why));
    }

    void servesOverTls()
    {
        auto config = Config(QStringLiteral("0.0.0.0:0"));
        config.tlsCertFile = cert_;
        config.tlsKeyFile = key_;
        auto server = dv::appserver::StartServer(config);
        QVERIFY(server->Port() > 0);
        // gRPC checks the certificate against the host in the target, so the test certificate has
        // to be valid for localhost.
        const std::string target = "localhost:" + std::to_string(server->Port());

        QFile f(cert_);
        QVERIFY(f.open(QIODevice::ReadOnly));
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = f.readAll().toStdString();
        auto secure = v1::DocumentService::NewStub(grpc::CreateChannel(target, grpc::SslCredentials(options)));
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        v1::ActivateReply reply;
        const grpc::Status s = secure->Activate(&ctx, req, &reply);
        QVERIFY2(s.ok(), s.error_message().c_str());

        // A plain-text client gets nowhere.
        auto plain = v1::DocumentService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
        grpc::ClientContext ctx2;
        // A shorter wait than above, since failure is expected; running into the deadline counts
        // as refused as well.
        ctx2.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        QVERIFY(!plain->Activate(&ctx2, req, &reply).ok());
    }

    void refusesMismatchedOrMissingPair()
    {
        auto config = Config(QStringLiteral("127.0.0.1:0"));
        config.tlsCertFile = cert_;
        // Both files exist and can be read; only the match between them is wrong, and the message
        // must name the tls_key setting.
        config.tlsKeyFile = key2_;
        try {
            dv::appserver::StartServer(config);
            QFAIL("a key of another certificate was taken");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("tls_key")), e.what());
        }
        config.tlsKeyFile = dir_.filePath(QStringLiteral("absent.pem"));
        try {
            dv::appserver::StartServer(config);
            QFAIL("a missing key file was taken");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("tls_key: cannot read")), e.what());
        }
    }

    // A renewed pair is taken up by new connections; an open connection goes
    // on, and a mismatched pair is refused while the one in force stays.
    void reloadKeepsOpenConnections()
    {
        // The server is pointed at copies, so they can be replaced while cert_ and key_ stay
        // intact for the trust check and for the mismatch further down.
        const QString liveCert = dir_.filePath(QStringLiteral("live-cert.pem"));
        const QString liveKey = dir_.filePath(QStringLiteral("live-key.pem"));
        CopyOver(cert_, liveCert);
        CopyOver(key_, liveKey);
        auto config = Config(QStringLiteral("127.0.0.1:0"));
        config.tlsCertFile = liveCert;
        config.tlsKeyFile = liveKey;
        auto server = dv::appserver::StartServer(config);
        const std::string target = "localhost:" + std::to_string(server->Port());
        auto first = Trusting(target, cert_);
        QVERIFY(Activates(*first, 20));

        // Both files are replaced before ReloadTls is called; a reload between the two copies
        // would meet a mismatched pair.
        CopyOver(cert2_, liveCert);
        CopyOver(key2_, liveKey);
        server->ReloadTls();
        // The listener takes the new pair up within its refresh interval.
        QTRY_VERIFY_WITH_TIMEOUT(Activates(*Trusting(target, cert2_), 1), 15000);
        // `first` trusts cert_ alone, so once the new pair is served it could not connect again. A
        // call that succeeds must have used the old connection.
        QVERIFY2(Activates(*first, 5), "the connection made before the reload was dropped");

        CopyOver(key_, liveKey); // the old key with the new certificate
        try {
            server->ReloadTls();
            QFAIL("a mismatched pair was put in force");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("tls_key")), e.what());
        }
        // A new handshake that trusts only cert2_ shows that the failed reload left the renewed
        // pair in force.
        QVERIFY(Activates(*Trusting(target, cert2_), 20));
    }

    void inProcessChannelServesTheEmbeddedCase()
    {
        // An empty listen address opens no port, hence Port() is 0 and the channel comes from the
        // server object itself, without certificates.
        auto server = dv::appserver::StartServer(Config(QString()));
        QCOMPARE(server->Port(), 0);
        auto stub = v1::DocumentService::NewStub(server->InProcessChannel());
        grpc::ClientContext ctx;
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        v1::ActivateReply reply;
        QVERIFY(stub->Activate(&ctx, req, &reply).ok());
        QVERIFY(!reply.server_name().empty()); // a visit's host is never blank
    }
};

QTEST_GUILESS_MAIN(TestServerTls)
#include "tst_server_tls.moc"
