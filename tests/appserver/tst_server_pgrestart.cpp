// A real restart of PostgreSQL under a loaded server: a cluster of the
// test's own is stopped and started again (fast and immediate) while
// readers and an importing clerk keep calling. Calls during the outage fail
// at once with UNAVAILABLE and a clear message, calls after it are served on
// fresh connections, and nothing acknowledged is lost or stored twice.

#include "appserver/Clock.h"
#include "appserver/DatabaseHealth.h"
#include "appserver/Sql.h"
#include "tests/appserver/HaproxyProcess.h"
#include "tests/appserver/PostgresCluster.h"
#include "tests/appserver/ServerClient.h"

#include <QLocalServer>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace dv::test;

namespace {

// A fixture's options for a server of the cluster `pg`.
ServerFixture::Options OnCluster(const PostgresCluster& pg)
{
    ServerFixture::Options options;
    options.backend = Backend::PostgreSQL;
    options.postgres = pg.Connection();
    return options;
}

// The name parts of the "find-patients" rows of the audit, with how often
// each is there.
QMap<QString, int> AuditedParts(const ServerFixture& fx)
{
    static const QRegularExpression detail(QStringLiteral("^find-patients\\|[^|]*\\|[^|]*\\|\"([^\"]*)\""));
    QMap<QString, int> parts;
    for (const QString& row : fx.AuditRows())
        if (const auto m = detail.match(row); m.hasMatch())
            ++parts[m.captured(1)];
    return parts;
}

// What a call may say when the database is gone: UNAVAILABLE with one of
// the server's own texts for it.
bool ClearOutage(const grpc::Status& s)
{
    static const QStringList texts = {
        QStringLiteral("the document server's database is not available; please try again"),
        QStringLiteral("storage error: the document server cannot tell whether the change was stored; please look "
                       "before trying again"),
    };
    return s.error_code() == grpc::StatusCode::UNAVAILABLE && texts.contains(Q(s.error_message()));
}

// The database's state as the clients see it: each stop, start and
// restart begins a new epoch; calls started while it is down may fail, and
// so may calls under way when it went down.
struct Database {
    std::mutex mutex;
    std::condition_variable changed;
    int epoch = 0;
    bool down = false;
    template <typename F> bool Change(bool nowDown, F&& act)
    {
        {
            std::lock_guard lock(mutex);
            down = true; // from the moment it starts going
            ++epoch;
        }
        changed.notify_all();
        const bool done = act();
        {
            std::lock_guard lock(mutex);
            down = nowDown;
            ++epoch;
        }
        changed.notify_all();
        return done;
    }
};

// One client of the load.
struct Client {
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    QStringList problems;
    void Problem(const QString& p)
    {
        std::lock_guard lock(mutex);
        problems << p;
    }
};

// Runs one call. A failure must be a clear outage, of a call that started or
// was under way while the database was down; the client then waits, as a
// user would, until the database has changed state before going on.
template <typename F> bool Call(Client& client, Database& db, const char* what, F&& call)
{
    int epoch = 0;
    bool downAtStart = false;
    {
        std::lock_guard lock(db.mutex);
        epoch = db.epoch;
        downAtStart = db.down;
    }
    const grpc::Status s = call();
    std::unique_lock lock(db.mutex);
    if (s.ok()) {
        ++client.served;
        return true;
    }
    ++client.failed;
    if (!ClearOutage(s))
        client.Problem(
            QStringLiteral("%1: %2 %3").arg(QLatin1String(what)).arg(int(s.error_code())).arg(Q(s.error_message())));
    else if (!downAtStart && db.epoch == epoch)
        client.Problem(
            QStringLiteral("%1 failed with the database up: %2").arg(QLatin1String(what), Q(s.error_message())));
    db.changed.wait(lock, [&] { return !db.down; });
    return false;
}

} // namespace

class TestServerPgRestart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void restartUnderLoad()
    {
        PostgresCluster pg;
        if (!pg.Available())
            QSKIP(qPrintable(pg.Said()));
        QVERIFY2(pg.Start(), qPrintable(pg.Said()));
        ServerFixture::Options options = OnCluster(pg);
        options.dbConnections = 4;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureVisit readVisit = fx.Visit(kThaiVN1);
        const FixtureVisit importVisit = fx.Visit(kLatinVN1);
        QString pageName;
        QByteArray pageBytes;
        for (const FixtureDocument& d : fx.Documents(readVisit.id))
            if (d.docClass == 1 && pageName.isEmpty()) {
                pageName = d.fileName;
                pageBytes = d.content;
            }
        QVERIFY(!pageName.isEmpty());
        const QByteArray imported = ServerFixture::PngPage();

        constexpr int kReaders = 4;
        Database db;
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Client>> clients;
        for (int k = 0; k <= kReaders; ++k)
            clients.push_back(std::make_unique<Client>());
        QMutex mutex;
        QSet<QString> searched;   // name parts of acknowledged name searches
        QSet<QString> importedAs; // comments of acknowledged imports
        std::atomic<int> downloads{0}, downloadsTried{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < kReaders; ++k)
            threads.emplace_back([&, k] {
                Client& me = *clients[size_t(k)];
                ServerClient doctor(fx);
                if (!doctor.LogOnOk(kDoctorUser, kDoctorPassword)) {
                    me.Problem(QStringLiteral("log-on failed"));
                    return;
                }
                for (int i = 0; !stop; ++i) {
                    const QString part = QStringLiteral("read-%1-%2").arg(k).arg(i);
                    v1::FindPatientsReply found;
                    if (Call(me, db, "find", [&] { return doctor.FindPatients(part, &found); })) {
                        QMutexLocker lock(&mutex);
                        searched.insert(part);
                    }
                    v1::SearchPatientReply visits;
                    Call(me, db, "search", [&] {
                        return doctor.Search(readVisit.hn, readVisit.date.date(), readVisit.date.date(), &visits);
                    });
                    v1::ReadVisitDocumentsReply list;
                    Call(me, db, "list", [&] { return doctor.Documents(readVisit, &list); });
                    QByteArray data;
                    ++downloadsTried;
                    if (Call(me, db, "download", [&] { return doctor.Download(readVisit, pageName, 1, &data); })) {
                        ++downloads;
                        if (data != pageBytes)
                            me.Problem(QStringLiteral("a page came back changed"));
                    }
                }
            });
        threads.emplace_back([&] {
            Client& me = *clients[kReaders];
            ServerClient clerk(fx);
            if (!clerk.LogOnOk(kClerkUser, kClerkPassword)) {
                me.Problem(QStringLiteral("log-on failed"));
                return;
            }
            for (int i = 0; !stop; ++i) {
                const QString comment = QStringLiteral("import %1").arg(i);
                v1::UploadReply reply;
                if (Call(me, db, "import",
                         [&] {
                             return clerk.Upload(HeaderFor(importVisit, comment, 1, 1, QStringLiteral("p.png")),
                                                 imported, &reply);
                         }) &&
                    reply.ok()) {
                    QMutexLocker lock(&mutex);
                    importedAs.insert(comment);
                }
            }
        });
        // Every client has been served `n` more calls than when this was made.
        auto servedAgain = [&](int n) {
            std::vector<int> at;
            for (const auto& c : clients)
                at.push_back(c->served);
            return [&, at, n] {
                for (size_t k = 0; k < clients.size(); ++k)
                    if (clients[k]->served < at[k] + n)
                        return false;
                return true;
            };
        };
        auto failedOnce = [&] {
            std::vector<int> at;
            for (const auto& c : clients)
                at.push_back(c->failed);
            return [&, at] {
                for (size_t k = 0; k < clients.size(); ++k)
                    if (clients[k]->failed <= at[k])
                        return false;
                return true;
            };
        };
        auto finish = [&] {
            stop = true;
            {
                std::lock_guard lock(db.mutex);
                db.down = false;
                ++db.epoch;
            }
            db.changed.notify_all();
            for (auto& t : threads)
                t.join();
            threads.clear();
        };
        auto pgctl = [&](const QStringList& args) { return pg.Run(args); };

        QStringList steps;
        bool ok = QTest::qWaitFor(servedAgain(10), 60000);
        // A plain restart while the calls go on.
        ok = ok && db.Change(false, [&] { return pgctl({"restart", "-m", "fast"}); });
        steps << QStringLiteral("restart -m fast: %1").arg(ok);
        ok = ok && QTest::qWaitFor(servedAgain(10), 60000);
        steps << QStringLiteral("served after it: %1").arg(ok);
        // Down for a while, fast and immediate: every client meets it.
        for (const char* mode : {"fast", "immediate"}) {
            auto met = failedOnce();
            ok = ok && db.Change(true, [&] { return pgctl({"stop", "-m", QString::fromLatin1(mode)}); });
            ok = ok && QTest::qWaitFor(met, 60000);
            steps << QStringLiteral("stop -m %1, every client failed: %2").arg(QLatin1String(mode)).arg(ok);
            ok = ok && db.Change(false, [&] { return pgctl({"start"}); });
            ok = ok && QTest::qWaitFor(servedAgain(10), 60000);
            steps << QStringLiteral("started, served again: %1").arg(ok);
        }
        finish();
        QVERIFY2(ok, qPrintable(steps.join(QStringLiteral("; ")) + QStringLiteral(" / ") + pg.Said()));
        int served = 0, failed = 0;
        QStringList problems;
        for (const auto& c : clients) {
            problems << c->problems;
            served += c->served;
            failed += c->failed;
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
        qInfo("%d calls served, %d failed during the outages; %d name searches, %d downloads, %d imports "
              "acknowledged",
              served, failed, int(searched.size()), int(downloads), int(importedAs.size()));

        // The test's own connection went with the restarts as well.
        dv::appserver::ResetThreadConnections();
        const QMap<QString, int> audited = AuditedParts(fx);
        for (const QString& part : searched)
            QVERIFY2(audited.value(part) == 1,
                     qPrintable(QStringLiteral("%1: %2 rows").arg(part).arg(audited.value(part))));
        for (auto it = audited.begin(); it != audited.end(); ++it)
            QVERIFY2(it.value() == 1, qPrintable(it.key()));
        const int downloadRows =
            fx.Scalar(QStringLiteral("SELECT count(*) FROM audit WHERE action = 'download'")).toInt();
        QVERIFY2(
            downloadRows >= downloads && downloadRows <= downloadsTried,
            qPrintable(
                QStringLiteral("%1 rows, %2 acknowledged of %3").arg(downloadRows).arg(downloads).arg(downloadsTried)));
        for (const QString& comment : importedAs) {
            QCOMPARE(fx.Scalar(QStringLiteral("SELECT count(*) FROM documents WHERE comment = ?"), {comment}).toInt(),
                     1);
            const QString file =
                fx.Scalar(QStringLiteral("SELECT file_name FROM documents WHERE comment = ?"), {comment}).toString();
            QFile f(QDir(fx.Db().contentStore).filePath(file));
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(file));
            QCOMPARE(f.readAll(), imported);
        }
        QVERIFY(!fx.Scalar(QStringLiteral("SELECT comment FROM documents WHERE comment LIKE 'import %' GROUP BY "
                                          "comment HAVING count(*) > 1"))
                     .isValid());
        QVERIFY(!searched.isEmpty() && downloads > 0 && !importedAs.isEmpty());
    }

    // A database that takes the connection and then answers nothing (a hung
    // server, or a host whose packets are dropped): a call waits for it no
    // longer than for a connection of the pool, then is told the database
    // is not available.
    void silentDatabaseIsNotWaitedFor()
    {
        PostgresCluster pg;
        if (!pg.Available())
            QSKIP(qPrintable(pg.Said()));
        QVERIFY2(pg.Start(), qPrintable(pg.Said()));
        ServerFixture::Options options = OnCluster(pg);
        options.withSite = false;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY2(pg.Run({"stop", "-m", "fast"}), qPrintable(pg.Said()));
        // Its socket now takes connections (the system's backlog) and says nothing.
        QLocalServer silent;
        silent.setSocketOptions(QLocalServer::WorldAccessOption);
        QVERIFY2(silent.listen(pg.SocketPath()), qPrintable(silent.errorString()));

        v1::SearchPatientReply reply;
        const grpc::Status s = doctor.Search(QString::fromLatin1(kThaiHN), QDate::currentDate().addYears(-1),
                                             QDate::currentDate(), &reply); // the client waits up to 60 s
        QCOMPARE(s.error_code(), grpc::StatusCode::UNAVAILABLE);
        QCOMPARE(Q(s.error_message()),
                 QStringLiteral("the document server's database is not available; please try again"));
        silent.close();
        dv::appserver::ResetThreadConnections();
    }

    // The health service follows the database: NOT_SERVING from the first
    // look after it went, SERVING again from the first look after it came
    // back, and HAProxy's checks take the server out and in with it.
    void healthFollowsTheDatabase()
    {
        PostgresCluster pg;
        if (!pg.Available())
            QSKIP(qPrintable(pg.Said()));
        QVERIFY2(pg.Start(), qPrintable(pg.Said()));
        ServerFixture::Options options = OnCluster(pg);
        options.withSite = false;
        // From before the server starts, so that it looks only when the
        // clock is moved.
        dv::appserver::TestClock clock;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const bool balanced = !HaproxyProcess::Program().isEmpty();
        HaproxyProcess lb({fx.Port()});
        if (balanced) {
            QVERIFY2(lb.Start(), qPrintable(lb.Said()));
            QVERIFY2(QTest::qWaitFor([&] { return lb.CheckedUpCount() == 1; }, 30000), qPrintable(lb.Said()));
        }
        const QByteArray serving("0801"), notServing("0802");
        QCOMPARE(HealthCheck(fx.Host()), serving);

        // Gone: still SERVING until the server next looks, on its clock.
        QVERIFY2(pg.Run({"stop", "-m", "fast"}), qPrintable(pg.Said()));
        QCOMPARE(HealthCheck(fx.Host()), serving);
        clock.Advance(dv::appserver::kDatabaseLookEvery);
        QTRY_COMPARE_WITH_TIMEOUT(HealthCheck(fx.Host()), notServing, 20000);
        if (balanced)
            QVERIFY2(QTest::qWaitFor([&] { return lb.States().value(QStringLiteral("s1")) == "DOWN"; }, 20000),
                     qPrintable(lb.Said()));
        // Looked at again and again while it stays away.
        clock.Advance(dv::appserver::kDatabaseLookEvery);
        clock.Advance(dv::appserver::kDatabaseLookEvery);
        QCOMPARE(HealthCheck(fx.Host()), notServing);

        // Back: SERVING from the next look, and the balancer takes it in.
        QVERIFY2(pg.Run({"start"}), qPrintable(pg.Said()));
        QCOMPARE(HealthCheck(fx.Host()), notServing);
        clock.Advance(dv::appserver::kDatabaseLookEvery);
        QTRY_COMPARE_WITH_TIMEOUT(HealthCheck(fx.Host()), serving, 20000);
        if (balanced)
            QVERIFY2(QTest::qWaitFor([&] { return lb.CheckedUpCount() == 1; }, 20000), qPrintable(lb.Said()));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));

        // A crash of the database (immediate) is followed the same way.
        QVERIFY2(pg.Run({"stop", "-m", "immediate"}), qPrintable(pg.Said()));
        clock.Advance(dv::appserver::kDatabaseLookEvery);
        QTRY_COMPARE_WITH_TIMEOUT(HealthCheck(fx.Host()), notServing, 20000);
        QVERIFY2(pg.Run({"start"}), qPrintable(pg.Said()));
        clock.Advance(dv::appserver::kDatabaseLookEvery);
        QTRY_COMPARE_WITH_TIMEOUT(HealthCheck(fx.Host()), serving, 20000);
        dv::appserver::ResetThreadConnections();
    }
};

QTEST_GUILESS_MAIN(TestServerPgRestart)
#include "tst_server_pgrestart.moc"
