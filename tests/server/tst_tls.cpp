#include "appserver/ServerMain.h"
#include "server/RemoteActivation.h"
#include "server/ServerError.h"
#include "settings/Settings.h"
#include "tests/support/ServerFixture.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace dv;
using namespace dv::test;

// A server on a non-loopback address is reached over TLS only, and only
// when its certificate is trusted.
class tst_tls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void trustedCertificateConnects();
    void untrustedCertificateIsRefused();
    void unreadableTrustFileIsReported();
    void cleanupTestCase();

private:
    QTemporaryDir dir_;
    QString address_;
    QString certFile_;
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<appserver::RunningServer> tlsServer_;
    QString Host() const { return address_ + QLatin1Char(':') + QString::number(tlsServer_->Port()); }
};

void tst_tls::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal()) {
            address_ = a.toString();
            break;
        }
    }
    if (address_.isEmpty())
        QSKIP("this machine has no non-loopback IPv4 address");

    certFile_ = dir_.filePath("cert.pem");
    const QString keyFile = dir_.filePath("key.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile, "-out", certFile_, "-days", "2",
                   "-subj", "/CN=docserver-test", "-addext", "subjectAltName=IP:" + address_});
    if (!openssl.waitForStarted())
        QSKIP("openssl is not installed");
    QVERIFY(openssl.waitForFinished(60000));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());

    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
    appserver::ServerConfig config = fx_->Config();
    config.listenAddress = address_ + QStringLiteral(":0");
    config.tlsCertFile = certFile_;
    config.tlsKeyFile = keyFile;
    tlsServer_ = appserver::StartServer(config);
    QVERIFY(tlsServer_->Port() > 0);
}

void tst_tls::init()
{
    SaveSetting(kSecWorkstation, kKeyServerCaFile, QString());
}

void tst_tls::cleanupTestCase()
{
    tlsServer_.reset();
    fx_.reset();
}

void tst_tls::trustedCertificateConnects()
{
    SaveSetting(kSecWorkstation, kKeyServerCaFile, certFile_);
    auto server = CreateObject(fx_->ClassName(), Host());
    server->SetUserName(QString::fromLatin1(kDoctorUser));
    server->SetPassword(QString::fromLatin1(kDoctorPassword));
    QVERIFY(server->IsLoggedOn());
    QVERIFY(server->CanSearch());
}

void tst_tls::untrustedCertificateIsRefused()
{
    // The system's store does not know the test's own authority.
    try {
        CreateObject(fx_->ClassName(), Host());
        QFAIL("an untrusted server was accepted");
    } catch (const ServerError& e) {
        QCOMPARE(e.Code(), kErrServerUnavailable);
    }
}

void tst_tls::unreadableTrustFileIsReported()
{
    const QString missing = dir_.filePath("no-such-ca.pem");
    SaveSetting(kSecWorkstation, kKeyServerCaFile, missing);
    try {
        CreateObject(fx_->ClassName(), Host());
        QFAIL("a missing trust file was ignored");
    } catch (const ServerError& e) {
        QCOMPARE(e.Code(), kErrServerUnavailable);
        QVERIFY2(e.Description().contains(missing), qPrintable(e.Description()));
    }
}

QTEST_GUILESS_MAIN(tst_tls)
#include "tst_tls.moc"
