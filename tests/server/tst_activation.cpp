#include "server/RemoteActivation.h"
#include "server/ServerError.h"
#include "tests/support/ServerFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <chrono>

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

// A loopback port nothing listens on: bound by `holder` but not listened
// on, so no other program can take it while the test runs and a connection
// to it is refused.
quint16 ClosedPort(QTcpSocket& holder)
{
    if (!holder.bind(QHostAddress::LocalHost, 0))
        return 0;
    return holder.localPort();
}

// A slow link on loopback: a TCP relay that holds every piece of data for
// `delay` before passing it on, in each direction, so a round trip takes
// twice the delay, and that opens its connection to the server only one
// round trip after the client's, as the handshake of a real link takes. It
// runs in a thread of its own, since the client's calls block the thread that
// makes them.
class DelayRelay {
public:
    DelayRelay(quint16 target, std::chrono::milliseconds delay) : context_(new QObject)
    {
        context_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_.start();
        QMetaObject::invokeMethod(
            context_,
            [this, target, delay] {
                auto* server = new QTcpServer(context_);
                QObject::connect(server, &QTcpServer::newConnection, context_, [this, server, target, delay] {
                    while (QTcpSocket* near = server->nextPendingConnection())
                        Join(near, target, delay);
                });
                if (server->listen(QHostAddress::LocalHost, 0))
                    port_ = server->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~DelayRelay()
    {
        thread_.quit();
        thread_.wait();
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    quint16 Port() const { return port_; }

private:
    void Join(QTcpSocket* near, quint16 target, std::chrono::milliseconds delay)
    {
        near->setParent(context_);
        auto* far = new QTcpSocket(context_);
        QTimer::singleShot(2 * delay, Qt::PreciseTimer, far,
                           [far, target] { far->connectToHost(QHostAddress::LocalHost, target); });
        Pass(near, far, delay);
        Pass(far, near, delay);
    }
    // Everything `from` receives reaches `to` `delay` later (or once `to` is
    // connected); a close too.
    static void Pass(QTcpSocket* from, QTcpSocket* to, std::chrono::milliseconds delay)
    {
        const QPointer<QTcpSocket> target(to);
        auto held = std::make_shared<QByteArray>();
        QObject::connect(to, &QTcpSocket::connected, to, [to, held] {
            to->write(*held);
            held->clear();
        });
        QObject::connect(from, &QTcpSocket::readyRead, from, [from, target, held, delay] {
            const QByteArray data = from->readAll();
            QTimer::singleShot(delay, Qt::PreciseTimer, from, [target, held, data] {
                if (!target)
                    return;
                if (target->state() == QAbstractSocket::ConnectedState && held->isEmpty())
                    target->write(data);
                else
                    held->append(data);
            });
        });
        QObject::connect(from, &QTcpSocket::disconnected, from, [from, target, delay] {
            QTimer::singleShot(delay, Qt::PreciseTimer, from, [target] {
                if (target)
                    target->disconnectFromHost();
            });
        });
    }

    QThread thread_;
    QObject* context_;
    quint16 port_ = 0;
};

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
    void slowLinkConnects();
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
    QTcpSocket holder;
    const quint16 port = ClosedPort(holder);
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

void tst_activation::slowLinkConnects()
{
    // A VPN to a clinic or a loaded ward Wi-Fi: 300 ms each way, a 600 ms
    // round trip before the server's first answer arrives.
    test::ServerFixture fx;
    QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
    DelayRelay link(quint16(fx.Port()), std::chrono::milliseconds(300));
    QVERIFY(link.Port() != 0);
    const QString host = QStringLiteral("127.0.0.1:%1").arg(link.Port());
    std::shared_ptr<DocumentServer> server;
    try {
        server = CreateObject(kClass, host);
    } catch (const ServerError& e) {
        QFAIL(qPrintable(e.Description()));
    }
    // A call over the slow link works too.
    server->SetUserName(QString::fromLatin1(test::kDoctorUser));
    server->SetPassword(QString::fromLatin1(test::kDoctorPassword));
    QVERIFY(server->IsLoggedOn());
    QVERIFY(server->CanSearch());
}

QTEST_GUILESS_MAIN(tst_activation)
#include "tst_activation.moc"
