// Behind a load balancer: the client's address is taken from the
// X-Forwarded-For header only for calls whose peer is a trusted proxy
// (trusted_proxy_addresses), and then counts for the failed log-on slow-down,
// the per-address limits and the audit; from anyone else the header is
// ignored.

#include "appserver/Clock.h"
#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include <QtTest>

using namespace dv::test;
using std::chrono::milliseconds;

namespace {

// The peer of the newest audit row of `action` by `account`.
QString PeerOf(const ServerFixture& fx, const QString& action, const QString& account)
{
    return fx
        .Scalar(QStringLiteral("SELECT peer FROM audit WHERE action = ? AND account = ? ORDER BY id DESC LIMIT 1"),
                {action, account})
        .toString();
}

} // namespace

class TestServerProxy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two wards behind one balancer (this test, on loopback): one guesses
    // passwords, the other works. Only a trusted balancer's header tells
    // them apart, for the slow-down, the refusal after too many failures and
    // the audit's peer.
    void forwardedAddressOnlyFromTrustedProxies_data()
    {
        QTest::addColumn<QStringList>("trusted");
        QTest::addColumn<QString>("guesserHeader");
        QTest::addColumn<QString>("guesserPeer"); // how its audit rows' peer starts
        QTest::addColumn<QString>("wardPeer");
        QTest::addColumn<bool>("apart");
        const QString local = QStringLiteral("ipv4:127.0.0.1:");
        const QString ward = QStringLiteral("ipv4:192.0.2.20");
        // The last entry is the balancer's; the one before it came from the client.
        QTest::newRow("trusted proxy") << QStringList{QStringLiteral("127.0.0.1")}
                                       << QStringLiteral("198.51.100.7, 192.0.2.10")
                                       << QStringLiteral("ipv4:192.0.2.10") << ward << true;
        QTest::newRow("trusted subnet") << QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("127.0.0.0/8")}
                                        << QStringLiteral("192.0.2.10") << QStringLiteral("ipv4:192.0.2.10") << ward
                                        << true;
        QTest::newRow("IPv6 client") << QStringList{QStringLiteral("127.0.0.1")} << QStringLiteral("2001:db8::10")
                                     << QStringLiteral("ipv6:[2001:db8::10]") << ward << true;
        // A trusted proxy's header that names no address: the proxy's own.
        QTest::newRow("not an address") << QStringList{QStringLiteral("127.0.0.1")} << QStringLiteral("unknown")
                                        << local << ward << true;
        // Nobody trusted (the default), or another proxy: the header is ignored.
        QTest::newRow("nobody trusted") << QStringList{} << QStringLiteral("192.0.2.10") << local << local << false;
        QTest::newRow("another proxy") << QStringList{QStringLiteral("10.0.0.1")} << QStringLiteral("192.0.2.10")
                                       << local << local << false;
    }
    void forwardedAddressOnlyFromTrustedProxies()
    {
        QFETCH(QStringList, trusted);
        QFETCH(QString, guesserHeader);
        QFETCH(QString, guesserPeer);
        QFETCH(QString, wardPeer);
        QFETCH(bool, apart);
        dv::appserver::TestClock clock;
        ServerFixture fx({.trustedProxyAddresses = trusted, .maxFailedLogOnsPerAddress = 7});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient guesser(fx), ward(fx);
        guesser.AddMetadata("x-forwarded-for", S(guesserHeader));
        ward.AddMetadata("x-forwarded-for", "192.0.2.20");
        const QString doctor = QString::fromLatin1(kDoctorUser);

        // Five failures on names of their own cost nothing; the sixth waits.
        v1::LogOnReply reply;
        for (int i = 0; i < 6; ++i)
            QVERIFY(guesser.LogOn(QStringLiteral("guess%1").arg(i), QStringLiteral("wrong"), &reply).ok());
        QCOMPARE(clock.TakeSlept(), milliseconds(250));
        // The other ward is slowed down only when it cannot be told apart.
        QVERIFY(ward.LogOnOk(kDoctorUser, kDoctorPassword));
        QCOMPARE(clock.TakeSlept(), milliseconds(apart ? 0 : 500));
        QString peer = PeerOf(fx, QStringLiteral("logon"), doctor);
        QVERIFY2(peer.startsWith(wardPeer), qPrintable(peer));
        // A read's row names the same peer.
        v1::SearchPatientReply found;
        QVERIFY(
            ward.Search(QString::fromLatin1(kThaiHN), QDate::currentDate().addYears(-5), QDate::currentDate(), &found)
                .ok());
        peer = PeerOf(fx, QStringLiteral("search"), doctor);
        QVERIFY2(peer.startsWith(wardPeer), qPrintable(peer));

        // The seventh failure waits out the guesser's own count (when told
        // apart, the ward's wait did not pass for it)...
        QVERIFY(guesser.LogOn(QStringLiteral("guess6"), QStringLiteral("wrong"), &reply).ok());
        QCOMPARE(clock.TakeSlept(), milliseconds(apart ? 500 : 0));
        // ... and from then on its address is refused, the ward's with it
        // only when they share one.
        v1::LogOnReply refused;
        QCOMPARE(
            guesser.LogOn(QString::fromLatin1(kClerkUser), QString::fromLatin1(kClerkPassword), &refused).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
        const grpc::Status again =
            ward.LogOn(QString::fromLatin1(kDoctorUser), QString::fromLatin1(kDoctorPassword), &reply);
        QCOMPARE(again.error_code(), apart ? grpc::StatusCode::OK : grpc::StatusCode::RESOURCE_EXHAUSTED);
        QCOMPARE(reply.logged_on(), apart);

        // The failures' rows (written a moment later) name the guesser.
        QTRY_VERIFY_WITH_TIMEOUT(!PeerOf(fx, QStringLiteral("logon-failed"), QStringLiteral("guess6")).isEmpty(),
                                 20000);
        peer = PeerOf(fx, QStringLiteral("logon-failed"), QStringLiteral("guess0"));
        QVERIFY2(peer.startsWith(guesserPeer), qPrintable(peer));
        QVERIFY2(guesserPeer.endsWith(QLatin1Char(':')) || peer == guesserPeer, qPrintable(peer));
    }

    // The setting takes addresses and subnets, and names an entry that is
    // neither.
    void trustedProxyAddressesAreChecked_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("addresses and subnets") << QStringLiteral("10.0.0.5, 10.0.1.0/24 fd00::/64") << QString();
        QTest::newRow("a name") << QStringLiteral("10.0.0.5, lb.example") << QStringLiteral("\"lb.example\"");
        QTest::newRow("a bad prefix") << QStringLiteral("10.0.0.0/40") << QStringLiteral("\"10.0.0.0/40\"");
    }
    void trustedProxyAddressesAreChecked()
    {
        QFETCH(QString, value);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path(), 0, QStringLiteral("trusted_proxy_addresses = ") + value);
        const CommandResult r = RunDocserver({QStringLiteral("check"), QStringLiteral("--config"), config});
        const QString said = r.out + r.err;
        if (error.isEmpty())
            QVERIFY2(!said.contains(QStringLiteral("trusted_proxy_addresses")), qPrintable(said));
        else
            QVERIFY2(r.exitCode != 0 && said.contains(QStringLiteral("trusted_proxy_addresses: ") + error),
                     qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(TestServerProxy)
#include "tst_server_proxy.moc"
