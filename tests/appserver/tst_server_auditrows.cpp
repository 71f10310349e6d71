// The audit rows of reads are committed together, and a read is answered
// only once its row is committed: every read a client saw answered has its
// row, even when the server is killed (SIGKILL) in the middle of many
// concurrent reads, and a row that cannot be written fails only its own read.

#include "appserver/Sql.h"
#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

using namespace dv::test;

namespace {

// The name parts of the patient look-ups in the audit's details.
QSet<QString> LookedUp(QSqlDatabase& c)
{
    // Takes the text between the opening quote and the first `":` at the very start of a detail,
    // so a detail beginning `"r3-17":` gives r3-17. Rows of another shape are skipped.
    static const QRegularExpression quoted(QStringLiteral("^\"([^\"]*)\":"));
    QSet<QString> parts;
    QSqlQuery q = dv::appserver::Run(c, QStringLiteral("SELECT detail FROM audit WHERE action = ?"),
                                     {QStringLiteral("find-patients")});
    while (q.next())
        if (const auto m = quoted.match(q.value(0).toString()); m.hasMatch())
            parts.insert(m.captured(1));
    return parts;
}

// A site served by `docserver serve`: SQLite in its folder, or a schema of
// its own on the PostgreSQL of DV_TEST_PG.
struct Site {
    QTemporaryDir dir;
    QString config;
    dv::appserver::Database db;
    // Stays empty on SQLite. The destructor takes a non-empty name as the sign that there is a
    // schema to drop.
    QString schema;

    // Returns false when the configuration cannot be opened or a command exits non-zero. The
    // account is added only after init has succeeded.
    bool Prepare(Backend backend)
    {
        QString section;
        if (backend == Backend::PostgreSQL) {
            dv::appserver::Database admin;
            admin.driver = QStringLiteral("QPSQL");
            admin.connection = qEnvironmentVariable("DV_TEST_PG");
            // The process id keeps test runs going on at the same time apart. The name is set
            // before the schema is created, so the destructor also clears up after a Prepare that
            // stops halfway.
            schema = QStringLiteral("auditrows_%1").arg(QCoreApplication::applicationPid());
            QSqlDatabase c = dv::appserver::ThreadConnection(admin);
            dv::appserver::Run(c, QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema));
            dv::appserver::Run(c, QStringLiteral("CREATE SCHEMA %1").arg(schema));
            db.driver = admin.driver;
            // The same connection string goes into the configuration, so the server and the test's
            // own queries both find unqualified tables such as audit in this schema.
            db.connection = admin.connection + QStringLiteral(" options='-c search_path=%1'").arg(schema);
            section = QStringLiteral("driver = QPSQL\nconnection = %1\n").arg(db.connection);
        } else {
            // Must name the same file as the relative path in the configuration, or the test would
            // look for its rows in another database.
            db.connection = dir.filePath(QStringLiteral("site/docserver.db"));
            section = QStringLiteral("driver = QSQLITE\nconnection = site/docserver.db\n");
        }
        config = dir.filePath(QStringLiteral("docserver.conf"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("[server]\nlisten = 127.0.0.1:0\n\n[db.main]\n%1content = site/content\n"
                               "archive = site/archive\n\n[classes]\nHalvex.Wystan = main\n")
                    .arg(section)
                    .toUtf8());
        f.close();
        return RunDocserver({"init", "--config", config}).exitCode == 0 &&
               RunDocserver({"user", "add", "reader", "--search", "--config", config}, "reader-pass-1\n").exitCode == 0;
    }
    // The site's own connection is closed before its schema is dropped. Errors of the drop are
    // swallowed, because an exception leaving a destructor ends the program.
    ~Site()
    {
        dv::appserver::CloseThreadConnection(db);
        if (schema.isEmpty())
            return;
        try {
            dv::appserver::Database admin;
            admin.driver = QStringLiteral("QPSQL");
            admin.connection = qEnvironmentVariable("DV_TEST_PG");
            QSqlDatabase c = dv::appserver::ThreadConnection(admin);
            dv::appserver::Run(c, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema));
        } catch (const std::exception&) {
        }
    }
};

} // namespace

class TestServerAuditRows : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program"); }

    void killedUnderReadsKeepsEveryAnsweredRow_data() { DV_BACKEND_ROWS(); }
    void killedUnderReadsKeepsEveryAnsweredRow()
    {
        QFETCH(int, backend);
        if (Backend(backend) == Backend::PostgreSQL && !ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        // Declared before the server process, so it is destroyed after it.
        Site site;
        QVERIFY(site.Prepare(Backend(backend)));
        ServeProcess serve(site.config);
        QVERIFY(serve.Start());
        constexpr int kClients = 8;
        constexpr int kKillAfter = 400;
        std::atomic<bool> stop{false};
        // A client counts as ended however it finishes, a failed logon included, so the wait below
        // does not run its full two minutes once nobody is left to read.
        std::atomic<int> answered{0}, ended{0};
        QMutex mutex;
        QSet<QString> acknowledged;
        std::vector<std::thread> clients;
        // k is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference.
        for (int k = 0; k < kClients; ++k)
            clients.emplace_back([&, k] {
                ServerClient reader(serve.Host(), QStringLiteral("Halvex.Wystan"));
                if (reader.LogOnOk("reader", "reader-pass-1")) {
                    for (int i = 0; !stop; ++i) {
                        // Unique to one client and one read, so finding it in the audit proves the
                        // row of exactly that read.
                        const QString part = QStringLiteral("r%1-%2").arg(k).arg(i);
                        v1::FindPatientsReply found;
                        if (!reader.FindPatients(part, &found).ok())
                            break; // the server is gone
                        // A failed read never gets here: its row may or may not exist, and the
                        // test claims nothing about it.
                        QMutexLocker lock(&mutex);
                        acknowledged.insert(part);
                        ++answered;
                    }
                }
                ++ended;
            });
        // Killed while every client has a read in flight.
        const bool waited = QTest::qWaitFor([&] { return answered >= kKillAfter || ended == kClients; }, 120000);
        serve.Kill9();
        // Set only after the kill, so that the clients are still reading when it strikes.
        stop = true;
        for (auto& t : clients)
            t.join();
        // Checked after the joins, since a failing check returns and destroying a joinable thread
        // ends the program. The count is tested again because the wait also succeeds when all
        // clients ended early, which would leave too few reads to prove anything.
        QVERIFY2(waited && answered >= kKillAfter,
                 qPrintable(QStringLiteral("%1 reads answered; %2").arg(answered.load()).arg(serve.Said())));
        QSqlDatabase c = dv::appserver::ThreadConnection(site.db);
        const QSet<QString> audited = LookedUp(c);
        int missing = 0;
        for (const QString& part : acknowledged)
            missing += audited.contains(part) ? 0 : 1;
        // Only this direction is checked. A row without an answer is allowed, as the kill can fall
        // between the commit and the reply.
        QCOMPARE(missing, 0);
    }

    // The rows of concurrent reads share a transaction; one that the
    // database refuses fails its own read, not the others of its batch.
    void oneBadRowFailsOnlyItsOwnRead()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        // RAISE(ABORT) undoes just the refused insert and leaves the transaction open, so the
        // other rows of the batch can still be committed.
        QVERIFY(fx.Exec(QStringLiteral("CREATE TRIGGER audit_poison BEFORE INSERT ON audit "
                                       "WHEN NEW.detail LIKE '\"poison%' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        constexpr int kClients = 8;
        constexpr int kReads = 25;
        // Counted instead of asserted in the threads, where a failing QVERIFY would return only
        // from the lambda.
        std::atomic<int> wrong{0};
        std::vector<std::thread> clients;
        for (int k = 0; k < kClients; ++k)
            clients.emplace_back([&, k] {
                ServerClient doctor(fx);
                if (!doctor.LogOnOk(kDoctorUser, kDoctorPassword)) {
                    ++wrong;
                    return;
                }
                for (int i = 0; i < kReads; ++i) {
                    // Client 0 poisons reads 0, 5, 10, 15 and 20, client 1 reads 4, 9, 14, 19 and
                    // 24: five of each client's 25, shifted so that good and bad reads can meet in
                    // one batch.
                    const bool poison = (k + i) % 5 == 0;
                    v1::FindPatientsReply found;
                    const grpc::Status s = doctor.FindPatients(
                        QStringLiteral("%1%2-%3").arg(poison ? "poison" : "fine").arg(k).arg(i), &found);
                    // The message must name the audit too, so a read that fails for another reason
                    // counts as wrong.
                    const bool refused =
                        s.error_code() == grpc::UNAVAILABLE && Q(s.error_message()).contains(QStringLiteral("audit"));
                    if (poison ? !refused : !s.ok())
                        ++wrong;
                }
            });
        for (auto& t : clients)
            t.join();
        QCOMPARE(wrong.load(), 0);
        QSqlDatabase c = dv::appserver::ThreadConnection(fx.Db());
        const QSet<QString> audited = LookedUp(c);
        int fine = 0;
        for (const QString& part : audited) {
            QVERIFY2(!part.startsWith(QLatin1String("poison")), qPrintable(part));
            fine += part.startsWith(QLatin1String("fine")) ? 1 : 0;
        }
        // 200 reads less the 40 poisoned leave 160. The names are distinct, so the set loses none
        // of them, and a fine read answered without its row shows here.
        QCOMPARE(fine, kClients * kReads - kClients * kReads / 5);
    }
};

QTEST_GUILESS_MAIN(TestServerAuditRows)
#include "tst_server_auditrows.moc"
