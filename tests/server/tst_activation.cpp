#include "server/RemoteActivation.h"
#include "server/ServerError.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

using namespace dv;

namespace {

const QString kClass = QStringLiteral("Halvex.Wystan");

// The code CreateObject fails with, or 0 when it succeeds.
uint32_t ActivationError(const QString& host, QString* description = nullptr)
{
    try {
        CreateObject(kClass, host);
        return 0;
    } catch (const ServerError& e) {
        if (description)
            *description = e.Description();
        return e.Code();
    }
}

// A loopback port nothing listens on.
quint16 ClosedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

class tst_activation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void hostTextIsTakenApart_data();
    void hostTextIsTakenApart();
    void badHostTextIsRefused_data();
    void badHostTextIsRefused();
    void closedPortIsUnavailable();
    void silentPeerIsUnavailable();
};

void tst_activation::hostTextIsTakenApart_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("loopback");

    const QString port = QString::number(kDefaultServerPort);
    QTest::newRow("name") << "docs"
                          << "docs:" + port << false;
    QTest::newRow("name with port") << "docs.hospital.example:7000"
                                    << "docs.hospital.example:7000" << false;
    QTest::newRow("address") << "10.0.0.5"
                             << "10.0.0.5:" + port << false;
    QTest::newRow("loopback address") << "127.0.0.1"
                                      << "127.0.0.1:" + port << true;
    QTest::newRow("other loopback address") << "127.5.6.7:1234"
                                            << "127.5.6.7:1234" << true;
    QTest::newRow("localhost") << "localhost"
                               << "localhost:" + port << true;
    QTest::newRow("localhost in capitals") << "LOCALHOST:80"
                                           << "LOCALHOST:80" << true;
    QTest::newRow("bare IPv6 loopback") << "::1"
                                        << "[::1]:" + port << true;
    QTest::newRow("bracketed IPv6 with port") << "[::1]:9000"
                                              << "[::1]:9000" << true;
    QTest::newRow("IPv6 address") << "[fd00::5]"
                                  << "[fd00::5]:" + port << false;
    QTest::newRow("name that starts like loopback") << "localhost2"
                                                    << "localhost2:" + port << false;
    QTest::newRow("name that starts like a loopback address") << "127.0.0.1.example.com"
                                                              << "127.0.0.1.example.com:" + port << false;
    QTest::newRow("IPv4-mapped loopback") << "[::ffff:127.0.0.1]:9000"
                                          << "[::ffff:127.0.0.1]:9000" << true;
    QTest::newRow("highest port") << "docs:65535"
                                  << "docs:65535" << false;
}

void tst_activation::hostTextIsTakenApart()
{
    QFETCH(QString, host);
    QFETCH(QString, target);
    QFETCH(bool, loopback);
    const std::optional<ServerAddress> address = ParseServerHost(host);
    QVERIFY(address);
    QCOMPARE(address->target, target);
    QCOMPARE(address->loopback, loopback);
}

void tst_activation::badHostTextIsRefused_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("scheme") << "http://docs";
    QTest::newRow("scheme with port") << "https://docs:443";
    QTest::newRow("inner space") << "docs server";
    QTest::newRow("surrounding space") << " docs ";
    QTest::newRow("empty port") << "docs:";
    QTest::newRow("port 0") << "docs:0";
    QTest::newRow("port too big") << "docs:65536";
    QTest::newRow("port not a number") << "docs:http";
    QTest::newRow("negative port") << "docs:-1";
    QTest::newRow("credentials") << "user@docs";
    QTest::newRow("path") << "docs/archive";
    QTest::newRow("no name") << ":50735";
    QTest::newRow("empty label") << "docs..example";
    QTest::newRow("unclosed bracket") << "[::1";
    QTest::newRow("bracket without IPv6") << "[docs]:80";
    QTest::newRow("text after bracket") << "[::1]x";
    QTest::newRow("bad bare IPv6") << "::zz::1";
    QTest::newRow("Thai text") << QStringLiteral("เครื่องแม่ข่าย");
}

void tst_activation::badHostTextIsRefused()
{
    QFETCH(QString, host);
    QVERIFY(!ParseServerHost(host));
    QString description;
    QCOMPARE(ActivationError(host, &description), kErrBadHost);
    QVERIFY2(description.contains(host), qPrintable(description));
}

void tst_activation::closedPortIsUnavailable()
{
    const quint16 port = ClosedPort();
    QVERIFY(port != 0);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(ActivationError(QStringLiteral("127.0.0.1:%1").arg(port)), kErrServerUnavailable);
    // A refused connection fails at once; at worst the call's deadline ends it.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
}

void tst_activation::silentPeerIsUnavailable()
{
    // The kernel completes the connection but nobody ever answers: only the
    // call's deadline ends it.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QElapsedTimer clock;
    clock.start();
    QString description;
    const uint32_t code = ActivationError(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()), &description);
    QCOMPARE(code, kErrServerUnavailable);
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_MAIN(tst_activation)
#include "tst_activation.moc"
