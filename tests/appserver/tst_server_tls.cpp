// A server reachable from the network speaks TLS only, and refuses to start
// without a certificate.

#include "tests/appserver/ServerClient.h"

#include "appserver/ServerMain.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace dv::test;

class TestServerTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString cert_, key_;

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
        QProcess openssl; // its chatter stays in the process's buffers
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key_, "-out", cert_});
        const int rc = openssl.waitForFinished(60000) ? openssl.exitCode() : -1;
        if (rc != 0)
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
        ctx2.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        QVERIFY(!plain->Activate(&ctx2, req, &reply).ok());
    }

    void inProcessChannelServesTheEmbeddedCase()
    {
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
