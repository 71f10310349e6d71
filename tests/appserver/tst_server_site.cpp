// Several servers, one site: three `docserver serve` on one PostgreSQL
// database and one shared content folder, HAProxy in front, the clinic's
// calls through it while one server is killed.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/HaproxyProcess.h"
#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include "server/RemoteActivation.h"
#include "server/ServerError.h"

#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <grpcpp/generic/generic_stub.h>
#include <mutex>
#include <thread>

using namespace dv::test;

namespace {

// What one client of the load saw.
struct ClientTally {
    int calls = 0;
    int failedInFlight = 0; // under way at the kill: failed, then went through when tried again
    int refused = 0;        // refused unprocessed by the balancer, then went through when tried again
    QStringList problems;
};

// The calls under way, when a server was killed, and when HAProxy had
// marked it down.
struct Failover {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    int inFlightAtKill = 0;
    bool killed = false;
    bool noticed = false;
    // Kills while no call starts or ends, so the calls counted are exactly
    // those under way when the server died.
    template <typename K> void Kill(K&& kill)
    {
        std::lock_guard lock(mutex);
        inFlightAtKill = inFlight;
        killed = true;
        kill();
        changed.notify_all();
    }
    void Noticed()
    {
        std::lock_guard lock(mutex);
        noticed = true;
        changed.notify_all();
    }
};

// The balancer's answer for a call it got no response to: the stream
// refused (HTTP/2 REFUSED_STREAM), which says it was not processed and may be
// sent again. HAProxy answers so for a call sent on a pooled connection to
// the dead server that it has not yet seen closed, and, under heavy load,
// now and then with every server alive.
bool RefusedUnprocessed(const grpc::Status& s)
{
    return s.error_code() == grpc::StatusCode::UNAVAILABLE &&
           s.error_message().find("RST_STREAM with error code 7") != std::string::npos;
}

QString StatusText(const grpc::Status& s)
{
    return QStringLiteral("%1 %2").arg(int(s.error_code())).arg(Q(s.error_message()));
}

// One call, tried again when it failed: as a user would after the failure,
// once the balancer has noticed the dead server. Only a call under way when
// the server died may fail; any other may only be refused unprocessed. The
// call must then go through: tried again, it may only be refused
// unprocessed again, a few times at most. A session refused
// (UNAUTHENTICATED) is a problem at once: nobody may have to log on again.
template <typename F> bool Call(ClientTally& t, Failover& failover, const char* what, F&& call)
{
    ++t.calls;
    bool startedBeforeKill = false;
    {
        std::lock_guard lock(failover.mutex);
        startedBeforeKill = !failover.killed;
        ++failover.inFlight;
    }
    grpc::Status s = call();
    {
        std::lock_guard lock(failover.mutex);
        --failover.inFlight;
    }
    if (s.ok())
        return true;
    if (s.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        t.problems << QStringLiteral("%1: session refused: %2").arg(what, Q(s.error_message()));
        return false;
    }
    {
        std::unique_lock lock(failover.mutex);
        const bool underWayAtKill = startedBeforeKill && failover.killed;
        if (!underWayAtKill && !RefusedUnprocessed(s)) {
            t.problems << (failover.killed ? QStringLiteral("%1 started after the kill failed: %2")
                                           : QStringLiteral("%1 failed with every server alive: %2"))
                              .arg(what, StatusText(s));
            return false;
        }
        if (failover.killed)
            failover.changed.wait_for(lock, std::chrono::seconds(30), [&] { return failover.noticed; });
        ++(underWayAtKill ? t.failedInFlight : t.refused);
    }
    for (int tries = 0;; ++tries) {
        s = call();
        if (s.ok())
            return true;
        if (!RefusedUnprocessed(s) || tries == 3) {
            t.problems << QStringLiteral("%1 failed when tried again: %2").arg(what, StatusText(s));
            return false;
        }
        ++t.refused;
    }
}

// Logs on like any other call.
bool LogOn(ClientTally& t, Failover& failover, ServerClient& client, const char* user, const char* password)
{
    v1::LogOnReply reply;
    if (!Call(t, failover, "log-on",
              [&] { return client.LogOn(QString::fromUtf8(user), QString::fromUtf8(password), &reply); }))
        return false;
    if (!reply.logged_on())
        t.problems << QStringLiteral("log-on refused");
    return reply.logged_on();
}

// HAProxy reaches the servers from an address of its own, so that the
// servers can tell it from its clients (on 127.0.0.1).
const QString kBalancerAddress = QStringLiteral("127.0.0.2");

// A config for `docserver serve` on the fixture's database and folders,
// taking the client's address from the balancer.
QString WriteSiteConfig(const QString& dir, const dv::appserver::Database& db)
{
    const QString path = QDir(dir).filePath(QStringLiteral("site.conf"));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("[server]\nlisten = 127.0.0.1:0\nhost_name = docs.site.test\nrestore_delay_seconds = 1\n"
                           "max_logons_per_address = 100\nmax_connections_per_address = 1000\n"
                           "trusted_proxy_addresses = %4\n\n"
                           "[db.main]\ndriver = QPSQL\nconnection = %1\ncontent = %2\narchive = %3\n\n"
                           "[classes]\nHalvex.Wystan = main\n")
                .arg(db.connection, db.contentStore, db.archiveStore, kBalancerAddress)
                .toUtf8());
    return path;
}

} // namespace

class TestServerSite : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The standard health service answers SERVING while the server runs.
    void healthServiceServes()
    {
        ServerFixture fx({.withSite = false});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QCOMPARE(HealthCheck(fx.Host()), QByteArray("0801")); // status: SERVING
    }

    void threeServersBehindHaproxy()
    {
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        if (HaproxyProcess::Program().isEmpty())
            QSKIP("haproxy is not installed (scripts/setup installs it)");
        // The site, made by the fixture; its own in-process server stops, so
        // only the three below serve it.
        ServerFixture fx({.backend = Backend::PostgreSQL});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        fx.Server().Stop();
        QTemporaryDir dir;
        const QString config = WriteSiteConfig(dir.path(), fx.Db());
        std::vector<std::unique_ptr<ServeProcess>> servers;
        QVector<int> ports;
        for (int i = 0; i < 3; ++i) {
            servers.push_back(std::make_unique<ServeProcess>(config));
            QVERIFY2(servers.back()->Start(), qPrintable(servers.back()->Said()));
            ports << servers.back()->Port();
        }
        HaproxyProcess lb(ports);
        lb.SetSource(kBalancerAddress);
        QVERIFY2(lb.Start(), qPrintable(lb.Said()));
        // Every server has passed a health check before the load starts.
        QVERIFY2(QTest::qWaitFor([&] { return lb.CheckedUpCount() == 3; }, 30000), qPrintable(lb.Said()));

        const FixtureVisit readVisit = fx.Visit(kThaiVN1);
        const FixtureVisit uploadVisit = fx.Visit(kLatinVN1);
        QMap<QString, QByteArray> pages; // the images of readVisit by file name
        for (const FixtureDocument& d : fx.Documents(readVisit.id))
            if (d.docClass == 1)
                pages.insert(d.fileName, d.content);
        QVERIFY(pages.size() >= 3);
        const int documentsBefore = fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt();

        // The clinic: log on once, then search, list the visit, download
        // three pages, again and again; one clerk imports pages meanwhile.
        constexpr int kReaders = 8;
        Failover failover;
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::atomic<int> imports{0}; // acknowledged so far
        std::vector<ClientTally> tallies(kReaders + 1);
        QStringList acknowledged; // comments of the imports the server acknowledged
        std::mutex acknowledgedMutex;
        const QDate today = QDate::currentDate();
        auto reader = [&](int n) {
            ClientTally& t = tallies[size_t(n)];
            ServerClient client(lb.Host(), QString::fromLatin1(kFixtureClass));
            // One reader claims another address; the balancer's entry after it wins.
            if (n == 0)
                client.AddMetadata("x-forwarded-for", "198.51.100.7");
            if (!LogOn(t, failover, client, kDoctorUser, kDoctorPassword))
                return;
            const std::string token = client.Token();
            while (!stop) {
                v1::SearchPatientReply found;
                if (!Call(t, failover, "search",
                          [&] { return client.Search(kThaiHN, today.addYears(-5), today, &found); }))
                    break;
                v1::ReadVisitDocumentsReply list;
                if (!Call(t, failover, "list", [&] { return client.Documents(readVisit, &list); }))
                    break;
                int pagesRead = 0;
                for (const auto& image : list.images()) {
                    const QString name = Q(image.file_name());
                    if (!pages.contains(name) || pagesRead == 3)
                        continue;
                    QByteArray data;
                    if (!Call(t, failover, "download", [&] { return client.Download(readVisit, name, 1, &data); }))
                        break;
                    if (data != pages.value(name))
                        t.problems << QStringLiteral("page %1 came back changed").arg(name);
                    ++pagesRead;
                }
                if (pagesRead != 3)
                    t.problems << QStringLiteral("the visit listed %1 of its pages").arg(pagesRead);
                if (client.Token() != token)
                    t.problems << QStringLiteral("logged on again");
                if (!t.problems.isEmpty())
                    break;
                ++rounds;
            }
        };
        auto clerk = [&] {
            ClientTally& t = tallies[kReaders];
            ServerClient client(lb.Host(), QString::fromLatin1(kFixtureClass));
            if (!LogOn(t, failover, client, kClerkUser, kClerkPassword))
                return;
            const QByteArray page = ServerFixture::PngPage();
            for (int n = 0; !stop && t.problems.isEmpty(); ++n) {
                const QString comment = QStringLiteral("import %1").arg(n);
                // Tried again only when the first try did not store it.
                const bool stored = Call(t, failover, "import", [&] {
                    v1::UploadReply reply;
                    grpc::Status s =
                        client.Upload(HeaderFor(uploadVisit, comment, 1, 1, QStringLiteral("p.png")), page, &reply);
                    if (s.ok())
                        return s;
                    v1::ReadVisitDocumentsReply list;
                    if (client.Documents(uploadVisit, &list).ok())
                        for (const auto& image : list.images())
                            if (Q(image.name()) == comment)
                                return grpc::Status::OK; // it was stored after all
                    return s;
                });
                if (stored) {
                    std::lock_guard lock(acknowledgedMutex);
                    acknowledged << comment;
                    ++imports;
                }
            }
        };
        std::vector<std::thread> clients;
        for (int n = 0; n < kReaders; ++n)
            clients.emplace_back(reader, n);
        clients.emplace_back(clerk);
        auto finish = [&] {
            stop = true;
            for (auto& c : clients)
                c.join();
            clients.clear();
        };

        // Under load, readers and clerk alike (the waits are for their
        // progress, however slow the machine; the time limits only guard
        // against a hang), one server dies at once (kill -9)...
        const bool loaded = QTest::qWaitFor([&] { return rounds >= 40 && imports >= 1; }, 60000);
        const QMap<QString, int> sent = lb.Requests();
        failover.Kill([&] { servers[1]->Kill9(); });
        const int atKill = rounds;
        // ...HAProxy's checks mark it down...
        const bool markedDown =
            QTest::qWaitFor([&] { return lb.States().value(QStringLiteral("s2")) == QLatin1String("DOWN"); }, 20000);
        failover.Noticed();
        // ...and the clinic goes on through the other two.
        const int atDown = rounds;
        const int importsAtDown = imports;
        const bool wentOn = QTest::qWaitFor([&] { return rounds >= atDown + 80 && imports > importsAtDown; }, 60000);
        finish();
        int failedInFlight = 0, refused = 0, calls = 0;
        for (const ClientTally& t : tallies) {
            QVERIFY2(t.problems.isEmpty(), qPrintable(t.problems.join(QStringLiteral("; "))));
            failedInFlight += t.failedInFlight;
            refused += t.refused;
            calls += t.calls;
        }
        QVERIFY2(loaded && wentOn && markedDown, qPrintable(QStringLiteral("rounds %1 (at the kill %2), imports %3 "
                                                                           "(when marked down %4)")
                                                                .arg(rounds)
                                                                .arg(atKill)
                                                                .arg(imports)
                                                                .arg(importsAtDown)));
        qInfo("%d calls, %d rounds (%d before the kill); of %d calls under way at the kill %d failed, %d refused "
              "unprocessed; all went through when tried again; %d imports",
              calls, int(rounds), atKill, failover.inFlightAtKill, failedInFlight, refused, int(acknowledged.size()));
        // Each server had its share before the kill.
        QCOMPARE(sent.size(), 3);
        for (int n : sent)
            QVERIFY2(n > 0, qPrintable(QString::number(n)));
        // At most the calls under way when it died failed (one per client at most).
        QVERIFY(failover.inFlightAtKill <= kReaders + 1);
        QVERIFY2(failedInFlight <= failover.inFlightAtKill,
                 qPrintable(QStringLiteral("%1 of %2").arg(failedInFlight).arg(failover.inFlightAtKill)));

        // Every acknowledged import is there once, intact; none twice.
        const QByteArray page = ServerFixture::PngPage();
        QVERIFY(!acknowledged.isEmpty());
        for (const QString& comment : acknowledged) {
            QCOMPARE(
                fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents WHERE comment = ? AND deleted = 0"), {comment})
                    .toInt(),
                1);
            const QString file =
                fx.Scalar(QStringLiteral("SELECT file_name FROM documents WHERE comment = ?"), {comment}).toString();
            QFile f(QDir(fx.Db().contentStore).filePath(file));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), page);
        }
        QVERIFY(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt() - documentsBefore <=
                acknowledged.size() + 1); // the import in flight at the end may be stored unacknowledged
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents WHERE comment LIKE 'import %' GROUP BY "
                                          "comment HAVING COUNT(*) > 1"))
                     .isValid(),
                 false);

        // The audit names the clients (as the balancer saw them), never the
        // balancer, nor what a client claimed.
        QVERIFY(fx.Scalar(QStringLiteral("SELECT count(*) FROM audit WHERE peer = 'ipv4:127.0.0.1'")).toInt() > 0);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT count(*) FROM audit WHERE peer LIKE '%127.0.0.2%' OR peer LIKE "
                                          "'%198.51.100.7%'"))
                     .toInt(),
                 0);

        // With no server left, the viewer's connection fails as for a host
        // that is not there ("Can't connect ...").
        servers[0]->Kill9();
        servers[2]->Kill9();
        QTRY_COMPARE_WITH_TIMEOUT(lb.UpCount(), 0, 10000);
        uint32_t code = 0;
        try {
            dv::CreateObject(QString::fromLatin1(kFixtureClass), lb.Host());
        } catch (const dv::ServerError& e) {
            code = e.Code();
        }
        QCOMPARE(code, dv::kErrServerUnavailable);
    }

    // TLS on both sides of the balancer, as off loopback: the client trusts
    // the balancer's certificate, HAProxy verifies the servers' and checks
    // their health over TLS.
    void tlsOnBothSidesOfHaproxy()
    {
        if (HaproxyProcess::Program().isEmpty())
            QSKIP("haproxy is not installed (scripts/setup installs it)");
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is not installed");
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem")), key = dir.filePath(QStringLiteral("key.pem"));
        // One self-signed certificate: the servers', the balancer's and the authority.
        QVERIFY(MakeTestCertificate(cert, key));
        const QString pem = dir.filePath(QStringLiteral("balancer.pem"));
        {
            QFile both(pem), c(cert), k(key);
            QVERIFY(both.open(QIODevice::WriteOnly) && c.open(QIODevice::ReadOnly) && k.open(QIODevice::ReadOnly));
            both.write(c.readAll() + k.readAll());
        }
        const QString config = WriteConfig(dir.path(), 0, QStringLiteral("tls_cert = %1\ntls_key = %2").arg(cert, key));
        ServeProcess s1(config), s2(config);
        QVERIFY2(s1.Start(), qPrintable(s1.Said()));
        QVERIFY2(s2.Start(), qPrintable(s2.Said()));
        HaproxyProcess lb({s1.Port(), s2.Port()});
        lb.SetTls(pem, cert);
        QVERIFY2(lb.Start(), qPrintable(lb.Said()));
        QVERIFY2(QTest::qWaitFor([&] { return lb.CheckedUpCount() == 2; }, 30000), qPrintable(lb.Said()));

        grpc::SslCredentialsOptions trust;
        {
            QFile c(cert);
            QVERIFY(c.open(QIODevice::ReadOnly));
            trust.pem_root_certs = c.readAll().toStdString();
        }
        auto stub = v1::DocumentService::NewStub(grpc::CreateChannel(S(lb.Host()), grpc::SslCredentials(trust)));
        for (int i = 0; i < 6; ++i) {
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
            v1::ActivateRequest req;
            req.set_class_name(kFixtureClass);
            v1::ActivateReply reply;
            const grpc::Status s = stub->Activate(&ctx, req, &reply);
            QVERIFY2(s.ok(), s.error_message().c_str());
        }
        const QMap<QString, int> sent = lb.Requests();
        QVERIFY2(sent.value(QStringLiteral("s1")) > 0 && sent.value(QStringLiteral("s2")) > 0, qPrintable(lb.Said()));
        // A client that does not speak TLS gets no answer from the balancer.
        auto plain =
            v1::DocumentService::NewStub(grpc::CreateChannel(S(lb.Host()), grpc::InsecureChannelCredentials()));
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        v1::ActivateReply reply;
        QVERIFY(!plain->Activate(&ctx, req, &reply).ok());
    }
};

QTEST_GUILESS_MAIN(TestServerSite)
#include "tst_server_site.moc"
