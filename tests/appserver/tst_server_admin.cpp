// The service side of the docserver command line: check, schema versions,
// the log and its signals, run as the real program.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using namespace dv::test;

namespace {

// Runs one statement on a data folder's SQLite database.
void Sql(const QString& dbFile, const QString& statement)
{
    {
        // The inner block destroys the query and the database handle before removeDatabase runs;
        // Qt warns that the connection is still in use otherwise. The fixed connection name can be
        // used again because it is removed after each statement.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("admin-test"));
        db.setDatabaseName(dbFile);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec(statement), qPrintable(statement));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin-test"));
}

// First column of the first row as text. A database that does not open, a failing query and an
// empty result all give a null string, so a comparison with an expected value fails instead of
// passing by chance.
QString Scalar(const QString& dbFile, const QString& query)
{
    QString value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("admin-test"));
        db.setDatabaseName(dbFile);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(query) && q.next())
                value = q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin-test"));
    return value;
}

} // namespace

// Runs docserver as a separate process, so what is judged is exit codes, output and the database
// file it leaves. The certificates in certs_ are made once and shared by the rows of the
// configuration test.
class TestServerAdmin : public QObject {
    Q_OBJECT

    QTemporaryDir certs_;

private Q_SLOTS:
    // A failure here stops the whole run, which spares the tests below from failing one by one for
    // want of a program. Two separate pairs are made so that a key can be offered with the wrong
    // certificate.
    void initTestCase()
    {
        QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program");
        QVERIFY(MakeTestCertificate(certs_.filePath("a.pem"), certs_.filePath("a.key")));
        QVERIFY(MakeTestCertificate(certs_.filePath("b.pem"), certs_.filePath("b.key")));
    }

    // check and serve both name the setting and what is wrong with it.
    void checkNamesTheProblem_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("says");
        const QString a = certs_.filePath("a.pem"), aKey = certs_.filePath("a.key"), bKey = certs_.filePath("b.key");
        // An empty `says` marks the row that must pass, with a certificate and the key that
        // belongs to it.
        QTest::newRow("sound") << QStringLiteral("tls_cert = %1\ntls_key = %2").arg(a, aKey) << "";
        // The key lacks an s, so it must be reported as unknown and not silently passed over,
        // which would leave the real setting at its default.
        QTest::newRow("unknown key") << "sesion_idle_minutes = 3"
                                     << "sesion_idle_minutes: unknown setting in [server]";
        QTest::newRow("wrong type") << "session_idle_minutes = soon"
                                    << "session_idle_minutes must be a whole number from 1 to 1440";
        // One above the upper limit of 64, so the row fails if the bound is off by one.
        QTest::newRow("recognition threads") << "recognition_threads = 65"
                                             << "recognition_threads must be a whole number from 0 to 64";
        QTest::newRow("transport memory") << "transport_memory_mb = 2000000"
                                          << "transport_memory_mb must be a whole number from 0 to 1048576";
        // The key is a real one, so the missing certificate is the sole fault in this
        // configuration.
        QTest::newRow("missing file")
            << QStringLiteral("tls_cert = %1/absent.pem\ntls_key = %2").arg(certs_.path(), aKey)
            << "tls_cert: cannot read";
        // Both files are readable and sound on their own; just comparing the key with the
        // certificate can reveal this.
        QTest::newRow("key of another certificate") << QStringLiteral("tls_cert = %1\ntls_key = %2").arg(a, bKey)
                                                    << "tls_key: " + bKey + " is not the key of the certificate";
    }
    void checkNamesTheProblem()
    {
        QFETCH(QString, extra);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path(), 0, extra);
        const CommandResult check = RunDocserver({"check", "--config", config});
        if (says.isEmpty()) {
            QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
            QVERIFY2(check.out.contains(QStringLiteral("no problems")), qPrintable(check.out));
            return;
        }
        // Exit code 1 stands for a problem that was found, as against 2 for a wrong command line,
        // seen in versionAndLogLevel.
        QCOMPARE(check.exitCode, 1);
        QVERIFY2(check.out.contains(QStringLiteral("problem: ")) && check.out.contains(says), qPrintable(check.out));
        // With a faulty configuration serve must end by itself instead of staying up. It reports
        // on standard error, while check writes its findings to standard output.
        const CommandResult serve = RunDocserver({"serve", "--config", config}, {}, 30000);
        QCOMPARE(serve.exitCode, 1);
        QVERIFY2(serve.err.contains(says), qPrintable(serve.err));
    }

    // A database that cannot be opened and a class name no viewer asks for
    // are named with their section; the report lists every problem at once.
    void checkListsEveryProblem()
    {
        QTemporaryDir dir;
        // Written by hand because the test needs database and class sections of its own.
        const QString config = dir.filePath(QStringLiteral("two.conf"));
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The connection points at port 1 of this machine, where no PostgreSQL server is expected,
        // and connect_timeout limits the attempt to five seconds. The two class names differ in
        // one letter and share one database.
        f.write("[server]\nlisten = 127.0.0.1:0\n\n"
                "[db.records]\ndriver = QPSQL\nconnection = host=127.0.0.1 port=1 dbname=none connect_timeout=5\n"
                "content = records/content\narchive = records/archive\n\n"
                "[classes]\nHalvex.Wystan = records\nHalvex.Wistan = records\n");
        f.close();
        const CommandResult r = RunDocserver({"check", "--config", config}, {}, 60000);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.out.contains(QStringLiteral("problem: [db.records] connection: cannot open the database")),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("problem: [classes] Halvex.Wistan: no viewer asks for this class name")),
                 qPrintable(r.out));
        // The count shows that the report went on after the first fault, and that Halvex.Wystan,
        // the other class name, drew no complaint.
        QVERIFY2(r.out.contains(QStringLiteral("2 problems")), qPrintable(r.out));
    }

    // Numbered steps bring an older database forward; a newer one is refused
    // by init, serve and check alike, and left as it was.
    void schemaVersions()
    {
        QTemporaryDir dir;
        const QString data = dir.path();
        const QString dbFile = data + QStringLiteral("/docserver.db");
        QCOMPARE(RunDocserver({"init", "--data", data}).exitCode, 0);
        // Read from a fresh database and not written into the test, so a new schema step needs no
        // change here.
        const QString current = Scalar(dbFile, QStringLiteral("SELECT value FROM meta WHERE name = 'schema'"));
        // The test goes back to version 1 and expects a step to version 2, so there must be at
        // least that one step.
        QVERIFY(current.toInt() >= 2);

        // The database as the first numbered layout left it.
        Sql(dbFile, QStringLiteral("DROP INDEX documents_added"));
        // Indexes go before the columns, because SQLite refuses to drop a column that an index
        // still uses. A later schema step that adds tables, columns or indexes must be undone here
        // as well, or its step would meet objects that already exist.
        for (const char* index : {"patients_order_thai", "patients_order_other"})
            Sql(dbFile, QStringLiteral("DROP INDEX %1").arg(QLatin1String(index)));
        Sql(dbFile, QStringLiteral("ALTER TABLE patients DROP COLUMN birth_date"));
        Sql(dbFile, QStringLiteral("ALTER TABLE patients DROP COLUMN sex"));
        Sql(dbFile, QStringLiteral("DROP TABLE sessions"));
        for (const char* drop : {"DROP TRIGGER documents_queue_text", "DROP TABLE page_text_fts",
                                 "DROP TABLE page_words", "DROP TABLE page_text", "DROP TABLE visit_opened"})
            Sql(dbFile, QString::fromLatin1(drop));
        // Tables and stored version have to agree: the number is what tells init which steps are
        // still to be run.
        Sql(dbFile, QStringLiteral("UPDATE meta SET value = '1' WHERE name = 'schema'"));
        CommandResult r = RunDocserver({"check", "--data", data});
        // An old schema is no problem to check: it names the version and still exits with 0.
        QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("schema version 1")), qPrintable(r.out));
        // The same command that created the folder now upgrades it. Success is measured by the
        // version number, by an index that has come back and by the log line of the step.
        r = RunDocserver({"init", "--data", data});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(Scalar(dbFile, QStringLiteral("SELECT value FROM meta WHERE name = 'schema'")), current);
        QCOMPARE(Scalar(dbFile, QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'documents_added'")),
                 QStringLiteral("documents_added"));
        QVERIFY2(r.err.contains(QStringLiteral("event=schema-step version=2")), qPrintable(r.err));

        // 99 plays the part of a database written by a later program.
        Sql(dbFile, QStringLiteral("UPDATE meta SET value = '99' WHERE name = 'schema'"));
        // The three commands run on the same folder in turn, so one that altered the version would
        // spoil the next. Port 0 lets the system choose a free port, should serve get as far as
        // listening.
        for (const QStringList& command : {QStringList{"init", "--data", data}, QStringList{"check", "--data", data},
                                           QStringList{"serve", "--data", data, "--listen", "127.0.0.1:0"}}) {
            r = RunDocserver(command, {}, 30000);
            QVERIFY2(r.exitCode == 1, qPrintable(command.first()));
            // The streams are joined because check reports on standard output and serve on
            // standard error.
            QVERIFY2((r.out + r.err).contains(QStringLiteral("schema version 99, newer than this docserver")),
                     qPrintable(r.out + r.err));
        }
        QCOMPARE(Scalar(dbFile, QStringLiteral("SELECT value FROM meta WHERE name = 'schema'")), QStringLiteral("99"));
    }

    // One key=value line per event, no password or session token in any of
    // them; SIGHUP without TLS is a logged refusal, not a stop.
    void logLines()
    {
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path(), 0);
        // The account is added before the server starts, and its password is handed over apart
        // from the arguments.
        QCOMPARE(RunDocserver({"user", "add", "somchai", "--search", "--config", config}, "log-secret-77\n").exitCode,
                 0);
        QProcess serve;
        // Debug is the lowest of the four levels, so the search for secrets below covers the
        // fullest log.
        serve.start(DocserverPath(), {"serve", "--config", config, "--log-level", "debug"});
        QVERIFY(serve.waitForStarted(10000));
        QByteArray err;
        // The condition is evaluated again and again, and each read empties the process's buffer.
        // Adding to `err` keeps the earlier lines, which the checks at the end need.
        QTRY_VERIFY2_WITH_TIMEOUT((err += serve.readAllStandardError()).contains("event=serving"), err.constData(),
                                  30000);
        // The port is known only from the serving line, since the configuration leaves the choice
        // open.
        const int port = ServingPort(QString::fromUtf8(err));
        QVERIFY(port > 0);
        ServerClient client(QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("Halvex.Wystan"));
        QVERIFY(client.LogOnOk("somchai", "log-secret-77"));
        // The refused logon does not touch the client's token, so the one read next belongs to the
        // first, successful logon.
        QVERIFY(!client.LogOnOk("somchai", "wrong-secret-88"));
        const std::string token = client.Token();
        QVERIFY(!token.empty());
        ::kill(pid_t(serve.processId()), SIGHUP);
        QTRY_VERIFY_WITH_TIMEOUT((err += serve.readAllStandardError()).contains("event=tls-reload-failed"), 30000);
        // SIGHUP ends a process that does not handle it, so the state is checked after the refusal
        // was logged.
        QCOMPARE(serve.state(), QProcess::Running);
        // On Unix this sends SIGTERM. The exit code 0 and the stopped event show an orderly end
        // and not a death by signal.
        serve.terminate();
        QVERIFY(serve.waitForFinished(30000));
        QCOMPARE(serve.exitCode(), 0);
        // Picks up what was written during shutdown, so the checks for secrets and line format
        // below see the complete log.
        err += serve.readAllStandardError();
        QVERIFY2(err.contains("event=stopped"), err.constData());
        QVERIFY(!err.contains("log-secret-77"));
        QVERIFY(!err.contains("wrong-secret-88"));
        QVERIFY(!err.contains(QByteArray::fromStdString(token)));
        // Time is optional, level and event are required and come in this order. A value with a
        // space must be quoted: user="a b" passes, user=a b does not, as the b has no equals sign.
        const QRegularExpression line(QStringLiteral("^(time=\\S+ )?level=(debug|info|warning|error) event=[a-z-]+"
                                                     "( [a-z_]+=(\"([^\"\\\\]|\\\\.)*\"|[^\\s\"]+))*$"));
        // The log ends with a newline, so the split leaves an empty last piece, which is passed
        // over.
        for (const QByteArray& l : err.split('\n'))
            if (!l.isEmpty())
                QVERIFY2(line.match(QString::fromUtf8(l)).hasMatch(), l.constData());
    }

    void versionAndLogLevel()
    {
        CommandResult r = RunDocserver({"--version"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^docserver \\d+\\.\\d+")).match(r.out).hasMatch(),
                 qPrintable(r.out));
        // The folder x need not exist, because the wrong option is to be refused as a usage error
        // with exit code 2.
        r = RunDocserver({"serve", "--data", "x", "--log-level", "chatty"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY(r.err.contains(QStringLiteral("--log-level must be")));
    }
};

// No window is needed, so the tests run without a display; QProcess and the waiting macros get
// their event loop from a QCoreApplication.
QTEST_GUILESS_MAIN(TestServerAdmin)
#include "tst_server_admin.moc"
