/*
 * Starts real servers with TLS on one of this machine's own non-loopback IPv4 addresses and checks
 * which certificates a client accepts and what the error says when it refuses. Certificates and
 * keys are made at run time with the openssl command line tool in a temporary directory. One
 * server with a matching certificate, one made out to another name and one with an expired
 * certificate are started once and shared by the tests. A test picks the trust file through a
 * workstation setting, then calls CreateObject against one of the servers, so the setting has to
 * be saved before that call.
 */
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

namespace {

// Runs openssl; empty on success, else what it said.
QString OpenSsl(const QStringList& arguments)
{
    // A local QProcess also covers the timeout below: its destructor kills a child that is still
    // running, so a hung openssl doesn't outlive this call.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted())
        return QStringLiteral("openssl is not installed");
    // The limit is in milliseconds, so one minute, which leaves room for RSA key generation on a
    // slow machine.
    if (!openssl.waitForFinished(60000))
        return QStringLiteral("openssl did not finish");
    return openssl.exitCode() == 0 ? QString() : QString::fromLocal8Bit(openssl.readAllStandardError());
}

// A self-signed certificate `name`.pem with key `name`-key.pem in `dir`,
// valid for `days` from now (negative: expired), made out to `subjectAltName`.
QString MakeCertificate(const QTemporaryDir& dir, const QString& name, const QString& subjectAltName, int days)
{
    // For the name "expired" the files are expired-key.pem, expired.csr, expired.ext and
    // expired.pem. StartTls builds the key and certificate names by the same pattern, so the two
    // must change together.
    const QString key = dir.filePath(name + "-key.pem");
    const QString request = dir.filePath(name + ".csr");
    const QString extensions = dir.filePath(name + ".ext");
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write ") + extensions;
    ext.write("subjectAltName=" + subjectAltName.toLatin1() + "\n");
    // Closing flushes the line to disk before the separate openssl process reads it.
    ext.close();
    QString error = OpenSsl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj",
                             "/CN=docserver-test"});
    // The alternative name is given at this signing step because x509 -req takes extensions from
    // -extfile and by default copies none from the request. Signing with the request's own key
    // makes the result self-signed. With days -1 the end date lies one day in the past.
    if (error.isEmpty())
        error = OpenSsl({"x509", "-req", "-in", request, "-signkey", key, "-days", QString::number(days), "-extfile",
                         extensions, "-out", dir.filePath(name + ".pem")});
    return error;
}

} // namespace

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
    void refusalSaysWhy_data();
    void refusalSaysWhy();
    void cleanupTestCase();

private:
    // Declared first and so destroyed last: the certificate and key files outlast the servers
    // below.
    QTemporaryDir dir_;
    // Holds the bare address without a port; HostOf adds the port of the server in question.
    QString address_;
    QString certFile_;
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<appserver::RunningServer> tlsServer_;
    std::unique_ptr<appserver::RunningServer> otherNameServer_; // certificate for another host name
    std::unique_ptr<appserver::RunningServer> expiredServer_;   // certificate expired yesterday
    QString HostOf(const appserver::RunningServer& server) const
    {
        return address_ + QLatin1Char(':') + QString::number(server.Port());
    }
    QString Host() const { return HostOf(*tlsServer_); }
    std::unique_ptr<appserver::RunningServer> StartTls(const QString& name);
};

// The order matters: the address is needed for the certificates' alternative names, and fx_ must
// exist before StartTls, which copies its configuration. Without a usable address or openssl the
// whole test is skipped, not failed.
void tst_tls::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        // Takes the first match. Loopback is left out because the tests are about non-loopback
        // addresses.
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
    // Port 0 lets the system pick a free port, so the three servers can share one address; Port()
    // then gives the number the client must use.
    config.listenAddress = address_ + QStringLiteral(":0");
    config.tlsCertFile = certFile_;
    config.tlsKeyFile = keyFile;
    tlsServer_ = appserver::StartServer(config);
    QVERIFY(tlsServer_->Port() > 0);

    QString error = MakeCertificate(dir_, "other-name", "DNS:docserver.invalid", 2);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = MakeCertificate(dir_, "expired", "IP:" + address_, -1);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    otherNameServer_ = StartTls("other-name");
    expiredServer_ = StartTls("expired");
    QVERIFY(otherNameServer_ && expiredServer_);
}

std::unique_ptr<appserver::RunningServer> tst_tls::StartTls(const QString& name)
{
    appserver::ServerConfig config = fx_->Config();
    config.listenAddress = address_ + QStringLiteral(":0");
    config.tlsCertFile = dir_.filePath(name + ".pem");
    config.tlsKeyFile = dir_.filePath(name + "-key.pem");
    return appserver::StartServer(config);
}

// Runs before each test and before each data row, so a trust file saved by one never reaches the
// next. The "none" row depends on this, as it saves nothing itself.
void tst_tls::init()
{
    SaveSetting(kSecWorkstation, kKeyServerCaFile, QString());
}

// Stops the servers before the fixture whose configuration they were started from. This also holds
// after a skipped setup, since resetting an empty pointer does nothing.
void tst_tls::cleanupTestCase()
{
    expiredServer_.reset();
    otherNameServer_.reset();
    tlsServer_.reset();
    fx_.reset();
}

void tst_tls::trustedCertificateConnects()
{
    // A self-signed certificate is its own issuer, so the server's certificate can serve directly
    // as the CA file.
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
        // QFAIL records the failure and returns; it is not a ServerError, so the handler below
        // can't mistake it for the expected refusal.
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
        // The description must name the path, so that a user can tell which file to correct.
        QVERIFY2(e.Description().contains(missing), qPrintable(e.Description()));
    }
}

void tst_tls::refusalSaysWhy_data()
{
    // Which server, what "Server CA File" holds, and what the error says.
    QTest::addColumn<QString>("server"); // "good", "other name", "expired"
    QTest::addColumn<QString>("trust");  // "none" (system store), "own" (the server's certificate), "der", "text"
    QTest::addColumn<QString>("said");
    QTest::newRow("untrusted certificate") << "good"
                                           << "none"
                                           << "self-signed";
    QTest::newRow("certificate for another host name") << "other name"
                                                       << "own"
                                                       << "host name did not match";
    QTest::newRow("expired certificate") << "expired"
                                         << "own"
                                         << "expired";
    QTest::newRow("trust file in DER form") << "good"
                                            << "der"
                                            << "holds no certificate in PEM form";
    QTest::newRow("trust file of plain text") << "good"
                                              << "text"
                                              << "holds no certificate in PEM form";
}

void tst_tls::refusalSaysWhy()
{
    QFETCH(QString, server);
    QFETCH(QString, trust);
    QFETCH(QString, said);
    // A server value other than the two named here, such as "good", selects the server with the
    // matching certificate. The choice of certificate below follows the same rule and must stay in
    // step.
    const appserver::RunningServer& target = server == "other name" ? *otherNameServer_
                                             : server == "expired"  ? *expiredServer_
                                                                    : *tlsServer_;
    const QString certificate = server == "other name" ? dir_.filePath("other-name.pem")
                                : server == "expired"  ? dir_.filePath("expired.pem")
                                                       : certFile_;
    // Trusting the very certificate the server presents rules out an untrusted issuer, leaving the
    // wrong name or the past date as the reason for refusal.
    if (trust == "own") {
        SaveSetting(kSecWorkstation, kKeyServerCaFile, certificate);
    } else if (trust == "der") {
        // This is the certificate that trustedCertificateConnects accepts in PEM form, so only the
        // encoding differs.
        const QString der = dir_.filePath("cert.der");
        const QString error = OpenSsl({"x509", "-in", certFile_, "-outform", "DER", "-out", der});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        SaveSetting(kSecWorkstation, kKeyServerCaFile, der);
    } else if (trust == "text") {
        const QString text = dir_.filePath("notes.txt");
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("docs.hospital.example\n");
        file.close();
        SaveSetting(kSecWorkstation, kKeyServerCaFile, text);
    }
    try {
        CreateObject(fx_->ClassName(), HostOf(target));
        QFAIL("the server was accepted");
    } catch (const ServerError& e) {
        QCOMPARE(e.Code(), kErrServerUnavailable);
        // Checking the text matters here because each row expects the same error code; only the
        // description tells the causes apart.
        QVERIFY2(e.Description().contains(said, Qt::CaseInsensitive), qPrintable(e.Description()));
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(tst_tls)
#include "tst_tls.moc"
