// The docserver command line: init, accounts, archive, audit,
// restore-deleted, demo and serve, run as the real program.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include "appserver/ServerMain.h"
#include "appserver/Sql.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <tiffio.h>

using namespace dv::test;

namespace {

// An in-process server over a data folder the commands filled.
std::unique_ptr<dv::appserver::RunningServer> ServeFolder(const QString& dir)
{
    dv::appserver::ServerConfig config = dv::appserver::DataFolderConfig(dir);
    // Port 0 lets the system pick a free port, so servers of several tests can run side by side.
    // The address to connect to is therefore known only after the start, from HostOf.
    config.listenAddress = QStringLiteral("127.0.0.1:0");
    return dv::appserver::StartServer(config);
}

QString HostOf(const dv::appserver::RunningServer& s)
{
    // The port comes from the running server because the configured address holds ":0". The host
    // part has to stay the same as in ServeFolder.
    return QStringLiteral("127.0.0.1:%1").arg(s.Port());
}

// Uploads a 12 MiB document of a known pattern, in 1 MiB messages, into a
// new visit of patient `hn`; `v` is then that visit, `up` the answer and
// `big` the document. A failure is the calling test's.
void UploadBig(ServerClient& clerk, const QString& hn, FixtureVisit* v, v1::UploadReply* up, QByteArray* big)
{
    // The QVERIFY macros below return from this helper alone, not from the test that called it. A
    // caller has to look at QTest::currentTestFailed() afterwards and return, or it would go on
    // with an empty answer.
    v->hn = hn;
    v->number = QStringLiteral("VN") + hn;
    v->date = QDateTime::currentDateTime();
    big->resize(12 * 1024 * 1024);
    // The bytes run 0, 138, 25 and so on, since 7919 % 251 is 138, and repeat after 251 bytes. As
    // 1 MiB is no multiple of 251, messages begin at different points of the pattern: the first
    // with 0, the second with 231. A lost or swapped message thus shows up when the documents are
    // compared. The index is 64 bits wide here, and the product needs that: it reaches about
    // 10^11.
    for (qsizetype i = 0; i < big->size(); ++i)
        (*big)[i] = char(i * 7919 % 251);
    QVERIFY(clerk.Upload(HeaderFor(*v, QStringLiteral("Big")), *big, up, 1024 * 1024).ok());
    QVERIFY2(up->ok(), up->message().c_str());
    // The server assigns the visit's keys on upload. They are copied back so that a later request
    // built from `v` names the visit that now exists.
    v->key1 = Q(up->key1());
    v->key2 = Q(up->key2());
}

} // namespace

// Tests that need data build it in a QTemporaryDir of their own, so they can run alone or in any
// order. They change a site through the real program and then look at the outcome through its exit
// code and output, the database, the files or a client.
class TestServerCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // When initTestCase fails, QtTest runs none of the tests, so a wrong path gives one clear
    // message and not a failure in each of them.
    void initTestCase() { QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program"); }

    // Exit code 2 stands for a command line that cannot be understood, 1 for a well-formed command
    // that failed while running. The last row is of the second kind: its arguments are right, but
    // the file is not there.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::newRow("nothing") << QStringList{} << 2 << "";
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2 << "unknown command";
        QTest::newRow("password on argv")
            << QStringList{"user", "add", "x", "--password", "secret"} << 2 << "never taken from the command line";
        QTest::newRow("archive without date") << QStringList{"archive"} << 2 << "--before";
        QTest::newRow("archive bad date") << QStringList{"archive", "--before", "12/31/2020"} << 2 << "--before";
        QTest::newRow("demo without data") << QStringList{"demo"} << 2 << "--data";
        QTest::newRow("missing config") << QStringList{"serve", "--config", "/nonexistent/x.conf"} << 1
                                        << "cannot read";
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QTemporaryDir home;
        const CommandResult r = RunDocserver(args);
        QCOMPARE(r.exitCode, exitCode);
        // The text is looked for in the error stream, not in the normal output, so a script that
        // reads the output does not take a complaint for a result.
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
    }

    // Follows one account through add, passwd, disable and enable. After each successful change a
    // new in-process server opens the same folder and tries to log on, and its block ends, taking
    // the server down, before the next command changes the database.
    void accounts()
    {
        QTemporaryDir dir;
        const QString data = dir.path();
        QCOMPARE(RunDocserver({"init", "--data", data}).exitCode, 0);
        QVERIFY(QFile::exists(data + QStringLiteral("/docserver.db")));
        QVERIFY(QDir(data + QStringLiteral("/content")).exists());
        QVERIFY(QDir(data + QStringLiteral("/archive")).exists());

        // The password goes in on standard input, ended by a newline that is not part of it: the
        // log-on below sends the same text without one.
        CommandResult r =
            RunDocserver({"user", "add", "somchai", "--search", "--add-documents", "--clearance", "2", "--data", data},
                         "very-secret-1\n");
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY(!r.out.contains(QStringLiteral("very-secret-1")));
        // Adding a name that exists has to fail and leave the account as it was. The log-on with
        // "very-secret-1" further down would fail if this call had replaced the password.
        QCOMPARE(RunDocserver({"user", "add", "somchai", "--data", data}, "other-secret\n").exitCode, 1);
        // Three characters are below the minimum of eight. The account must not be left half made
        // either, which the listing below checks by the name "short".
        r = RunDocserver({"user", "add", "short", "--data", data}, "abc\n");
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.err.contains(QStringLiteral("at least 8")));
        QCOMPARE(RunDocserver({"user", "add", "nopw", "--data", data}).exitCode, 1); // no stdin

        r = RunDocserver({"user", "list", "--data", data});
        QCOMPARE(r.exitCode, 0);
        // A listed line is the name, a tab and the rights. The options --search, --add-documents
        // and --clearance 2 come back as "search, add documents, level 2".
        QVERIFY2(r.out.contains(QStringLiteral("somchai\tsearch, add documents, level 2")), qPrintable(r.out));
        QVERIFY(!r.out.contains(QStringLiteral("short")));

        {
            auto server = ServeFolder(data);
            // This block logs on under Halvex.Wystan5 and the later ones under Halvex.Wystan. A
            // data folder server takes both names and finds the same account behind them.
            ServerClient c(HostOf(*server), QStringLiteral("Halvex.Wystan5"));
            QVERIFY(c.LogOnOk("somchai", "very-secret-1"));
        }
        QCOMPARE(RunDocserver({"user", "passwd", "somchai", "--data", data}, "changed-secret-2\n").exitCode, 0);
        // Setting the password of an unknown account is an error and does not create the account.
        QCOMPARE(RunDocserver({"user", "passwd", "ghost", "--data", data}, "changed-secret-2\n").exitCode, 1);
        {
            auto server = ServeFolder(data);
            ServerClient c(HostOf(*server), QStringLiteral("Halvex.Wystan"));
            // The old password is tried as well as the new one: a command that added a password
            // without dropping the former would pass the second check alone.
            QVERIFY(!c.LogOnOk("somchai", "very-secret-1"));
            QVERIFY(c.LogOnOk("somchai", "changed-secret-2"));
        }
        QCOMPARE(RunDocserver({"user", "disable", "somchai", "--data", data}).exitCode, 0);
        {
            auto server = ServeFolder(data);
            ServerClient c(HostOf(*server), QStringLiteral("Halvex.Wystan"));
            QVERIFY(!c.LogOnOk("somchai", "changed-secret-2"));
        }
        // Enabling has to bring back the account with the password it had when it was disabled, so
        // the log-on below uses "changed-secret-2" again.
        QCOMPARE(RunDocserver({"user", "enable", "somchai", "--data", data}).exitCode, 0);
        {
            auto server = ServeFolder(data);
            ServerClient c(HostOf(*server), QStringLiteral("Halvex.Wystan"));
            QVERIFY(c.LogOnOk("somchai", "changed-secret-2"));
        }
    }

    // A password an administrator sets ends the account's sessions at
    // once, on a server that goes on serving, and is audited.
    void passwordResetEndsSessions()
    {
        QTemporaryDir dir;
        const QString data = dir.path();
        QCOMPARE(RunDocserver({"init", "--data", data}).exitCode, 0);
        QCOMPARE(RunDocserver({"user", "add", "somchai", "--search", "--data", data}, "very-secret-1\n").exitCode, 0);
        // The server stays up across the passwd command, which runs as a separate process. The two
        // share nothing but the database, so the server has to notice the change there.
        auto server = ServeFolder(data);
        ServerClient before(HostOf(*server), QStringLiteral("Halvex.Wystan"));
        QVERIFY(before.LogOnOk("somchai", "very-secret-1"));
        v1::SearchPatientReply reply;
        // The site has no patients, but the search still answers OK. That proves the session was
        // good before the reset, so the refusal below can only come from the password change.
        QVERIFY(before.Search(QStringLiteral("1000001"), QDate(2020, 1, 1), QDate::currentDate(), &reply).ok());
        const CommandResult r = RunDocserver({"user", "passwd", "somchai", "--data", data}, "changed-secret-2\n");
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(before.Search(QStringLiteral("1000001"), QDate(2020, 1, 1), QDate::currentDate(), &reply).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);
        ServerClient after(HostOf(*server), QStringLiteral("Halvex.Wystan"));
        QVERIFY(after.LogOnOk("somchai", "changed-secret-2"));
        // Commands are audited under the account name "docserver". The account they acted on is
        // found in the text of the row, which is why both words are looked for.
        const CommandResult audit = RunDocserver({"audit", "--account", "docserver", "--data", data});
        QVERIFY2(audit.out.contains(QStringLiteral("password-reset")) && audit.out.contains(QStringLiteral("somchai")),
                 qPrintable(audit.out));
    }

    void demoSite()
    {
        QTemporaryDir dir;
        const QString data = dir.path();
        const CommandResult r = RunDocserver({"demo", "--data", data, "--patients", "40"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("40 patients")), qPrintable(r.out));
        // Accounts with their one-time passwords: "name password rights".
        QMap<QString, QString> passwords;
        // An account line has two spaces, the name, a gap, exactly twelve non-blank characters, at
        // least three blanks and the rights. For the line of "doctor", capture 1 is "doctor" and
        // capture 2 its password. MultilineOption makes ^ and $ match at each line, as the whole
        // output is searched at once.
        const QRegularExpression line(QStringLiteral("^  (\\w+)\\s+(\\S{12})\\s{3}(.*)$"),
                                      QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(r.out); it.hasNext();) {
            const auto m = it.next();
            passwords.insert(m.captured(1), m.captured(2));
        }
        QVERIFY2(passwords.size() >= 4, qPrintable(r.out));
        QVERIFY(passwords.contains(QStringLiteral("doctor")));

        auto server = ServeFolder(data);
        ServerClient doctor(HostOf(*server), QStringLiteral("Halvex.Wystan"));
        QVERIFY(doctor.LogOnOk("doctor", passwords.value(QStringLiteral("doctor")).toUtf8()));

        {
            // The connection and its query live in this block so that both are gone when
            // removeDatabase runs below. Qt warns about a connection that is removed while handles
            // to it exist.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("demo-check"));
            db.setDatabaseName(data + QStringLiteral("/docserver.db"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            // Gives -1 when the statement yields no row, for instance because its SQL failed. Such
            // an error then fails both the "> 0" checks and those for an exact number. The one
            // query `q` is shared, so each call drops the result before it.
            auto count = [&](const QString& sql) {
                q.exec(sql);
                return q.next() ? q.value(0).toInt() : -1;
            };
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM patients")), 40);
            // The demo has to hold names in both scripts: this pattern wants a Thai character
            // anywhere in the name, the next one a Latin capital at its start. GLOB is used
            // because it tells upper from lower case, which LIKE in SQLite does not do for ASCII
            // letters.
            QVERIFY(count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE name GLOB '*[ก-๛]*'")) > 0);
            QVERIFY(count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE name GLOB '[A-Z]*'")) > 0);
            QVERIFY(count(QStringLiteral("SELECT COUNT(*) FROM visits WHERE kind = 1")) > 0);
            QVERIFY(count(QStringLiteral("SELECT COUNT(*) FROM visits WHERE kind = 2")) > 0);
            QVERIFY(count(QStringLiteral("SELECT COUNT(*) FROM visits WHERE online = 0")) > 0);
            const QString oldest = [&] {
                q.exec(QStringLiteral("SELECT MIN(visit_time) FROM visits"));
                return q.next() ? q.value(0).toString() : QString();
            }();
            // Both sides are ISO text, year first, so comparing the strings compares the dates.
            // The counts above have already shown that there are visits; with an empty table the
            // oldest would be an empty string, which sorts before every date.
            QVERIFY2(oldest < QDate::currentDate().addYears(-8).toString(Qt::ISODate), qPrintable(oldest));
            // In '%%1' the first % is the wildcard of LIKE and %1 the placeholder, so ".tif" gives
            // LIKE '%.tif'. The suffix is also the message of a failure, to tell which kind of
            // document is missing.
            for (const char* suffix : {".tif", ".pdf", ".txt", ".csv", ".fodt"})
                QVERIFY2(count(QStringLiteral("SELECT COUNT(*) FROM documents WHERE file_name LIKE '%%1'")
                                   .arg(QLatin1String(suffix))) > 0,
                         suffix);
            // A scanned page: 300 dpi A4, 1 bit, CCITT G4, in strips.
            q.exec(QStringLiteral("SELECT d.file_name FROM documents d JOIN visits v ON v.id = d.visit_id "
                                  "WHERE v.online = 1 AND d.file_name LIKE '%.tif' ORDER BY d.size"));
            // The query takes on-line visits only, because the page is opened under content and
            // the files of off-line visits lie under archive. Sorted by size, the first row is the
            // smallest scan.
            QVERIFY(q.next());
            const QString page = data + QStringLiteral("/content/") + q.value(0).toString();
            TIFF* tif = TIFFOpen(QFile::encodeName(page).constData(), "r");
            QVERIFY(tif);
            // TIFFGetField leaves its variable alone when the tag is absent. The zeros set here
            // make a missing tag fail the comparisons below, where an unset variable could hold
            // anything.
            uint32_t w = 0, h = 0;
            uint16_t bits = 0, compression = 0;
            float xres = 0;
            const uint32_t strips = TIFFNumberOfStrips(tif);
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
            TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
            TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
            TIFFClose(tif);
            // A4 is 210 by 297 mm. At 300 dots per inch that is 210 / 25.4 * 300 = 2480.3 and 297
            // / 25.4 * 300 = 3507.9, rounded to 2480 by 3508.
            QCOMPARE(int(w), 2480);
            QCOMPARE(int(h), 3508);
            QCOMPARE(int(bits), 1);
            QCOMPARE(int(compression), COMPRESSION_CCITTFAX4);
            QCOMPARE(int(xres), 300);
            QVERIFY(strips > 1);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("demo-check"));

        // A second demo run leaves the filled site alone.
        const CommandResult again = RunDocserver({"demo", "--data", data});
        // Refusing has to show in the exit code too. The same command line without --patients is
        // used, so the refusal rests on the folder's contents and not on the number asked for.
        QCOMPARE(again.exitCode, 1);
        QVERIFY(again.err.contains(QStringLiteral("already holds data")));
    }

    void interruptedDemoLeavesNoDatabase()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("docserver.db"));
        const QDir content(dir.filePath(QStringLiteral("content")));
        // QProcess is used directly because the command has to be killed while it works;
        // RunDocserver gives back the result of a finished run.
        QProcess p;
        // As many patients as it takes: it is killed once it stores documents.
        p.start(DocserverPath(), {"demo", "--data", dir.path(), "--patients", "100000"});
        QVERIFY(p.waitForStarted());
        // A file in content proves that the demo is past its start and busy storing. The two
        // minutes are an upper bound; the check goes on as soon as the first file appears.
        QTRY_VERIFY_WITH_TIMEOUT(!content.entryList(QDir::Files).isEmpty(), 120000);
        // Until the demo is complete its database has the extra suffix ".building". The proper
        // name appears only at the end, so a docserver.db that exists is a whole one.
        QVERIFY(QFile::exists(db + QStringLiteral(".building")));
        // On Unix this sends SIGKILL, which a program cannot catch. No clean-up code runs, so the
        // missing docserver.db below comes from the order in which the demo works.
        p.kill();
        QVERIFY(p.waitForFinished());
        // CrashExit confirms that the signal ended the process. Had the demo finished first, the
        // test would have checked nothing.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        // Killed before the end: no database, so the next start builds it again.
        QVERIFY(!QFile::exists(db));
        // This run meets the content files and the ".building" database left by the killed one. It
        // has to succeed in spite of them, and report its own 5 patients.
        const CommandResult r = RunDocserver({"demo", "--data", dir.path(), "--patients", "5"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY(QFile::exists(db));
        QVERIFY(!QFile::exists(db + QStringLiteral(".building")));
        QVERIFY2(r.out.contains(QStringLiteral("demo site: 5 patients")), qPrintable(r.out));
    }

    void demoFillsTheEmbeddedDatabase()
    {
        QTemporaryDir xdg;
        // Puts the variable back in the destructor, so that it happens even when a failed QVERIFY
        // returns early; later tests in this process would otherwise see the temporary folder.
        // `had` keeps a variable that was unset apart from one that was set but empty.
        struct RestoreEnv {
            QByteArray saved = qgetenv("XDG_DATA_HOME");
            bool had = qEnvironmentVariableIsSet("XDG_DATA_HOME");
            ~RestoreEnv() { had ? qputenv("XDG_DATA_HOME", saved) : qunsetenv("XDG_DATA_HOME"); }
        } restore;
        // Has to come before EmbeddedDataFolder and EmbeddedConfig, which are expected to point
        // below this folder. `restore` is declared after `xdg` and so destroyed first: the
        // variable no longer names the folder when that is deleted.
        qputenv("XDG_DATA_HOME", QFile::encodeName(xdg.path()));
        const QString data = dv::appserver::EmbeddedDataFolder();
        QCOMPARE(data, xdg.path() + QStringLiteral("/Tormel/docviewer"));
        const CommandResult r = RunDocserver({"demo", "--data", data, "--patients", "10"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY(QFile::exists(data + QStringLiteral("/docserver.db")));
        const QRegularExpression doctor(QStringLiteral("^  doctor\\s+(\\S{12})"), QRegularExpression::MultilineOption);
        const QString password = doctor.match(r.out).captured(1);
        QVERIFY(!password.isEmpty());

        // Every class name of the embedded server reaches that site in-process.
        auto server = dv::appserver::StartServer(dv::appserver::EmbeddedConfig());
        // A ClientContext serves one call only, so each round makes its own. A refused log-on is
        // not an error of the call: the status says that an answer came, and logged_on() whether
        // the account was accepted. Hence both are checked.
        for (const QString& cls : dv::appserver::AllClassNames()) {
            auto stub = v1::DocumentService::NewStub(server->InProcessChannel());
            grpc::ClientContext ctx;
            v1::LogOnRequest req;
            req.set_class_name(S(cls));
            req.set_user_name("doctor");
            req.set_password(S(password));
            v1::LogOnReply reply;
            QVERIFY(stub->LogOn(&ctx, req, &reply).ok());
            QVERIFY2(reply.logged_on(), qPrintable(cls));
        }
    }

    // A visit whose files cannot all be moved is left as it was, so that
    // the command's "run the command again" does finish it.
    void archiveAgainFinishesAFailedVisit()
    {
        QTemporaryDir dir;
        const QString data = dir.path();
        QVERIFY(RunDocserver({"demo", "--data", data, "--patients", "3"}).exitCode == 0);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("archive-again"));
        db.setDatabaseName(data + QStringLiteral("/docserver.db"));
        QVERIFY(db.open());
        QStringList files;
        {
            // The query has a block of its own so that it is finished before the command runs. A
            // SELECT still open here would hold a read lock on the SQLite file and could keep the
            // other process from writing.
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT d.file_name FROM documents d JOIN visits v ON v.id = d.visit_id WHERE "
                                  "v.online = 1"));
            while (q.next())
                files << q.value(0).toString();
        }
        QVERIFY(files.size() >= 2);
        int online = 0;
        {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT COUNT(*) FROM visits WHERE online <> 0"));
            QVERIFY(q.next());
            online = q.value(0).toInt();
        }
        // One visit is going to fail, so at least one more is needed to show that the run carries
        // on with the rest.
        QVERIFY(online >= 2);
        // Something in the archive's way of one file: it cannot be moved.
        const QString blocked = data + QStringLiteral("/archive/") + files.last();
        // A folder with the file's name stands where the file should go, and a file cannot be
        // moved over a folder. This stops the move whatever the user's permissions are, even for
        // root.
        QVERIFY(QDir().mkpath(blocked));
        // Tomorrow as the limit puts every visit up to today before it, so the run tries all the
        // on-line ones.
        const QString cut = QDate::currentDate().addDays(1).toString(Qt::ISODate);
        CommandResult r = RunDocserver({"archive", "--before", cut, "--data", data});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("run the command again")), qPrintable(r.err));
        QVERIFY(QFile::exists(data + QStringLiteral("/content/") + files.last()));
        // rmdir removes empty folders only, so its success also shows that the failed run put
        // nothing into this one.
        QVERIFY(QDir().rmdir(blocked));
        r = RunDocserver({"archive", "--before", cut, "--data", data});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        // Only the blocked visit is left for the second run. A higher number would mean that
        // visits already off-line were taken again.
        QVERIFY2(r.out.contains(QStringLiteral("took 1 visits off-line")), qPrintable(r.out));
        // The list was read before the first run, so it covers the files moved then as well as
        // those of the blocked visit. Each has to be in archive and gone from content, not copied.
        for (const QString& f : files) {
            QVERIFY2(QFile::exists(data + QStringLiteral("/archive/") + f), qPrintable(f));
            QVERIFY2(!QFile::exists(data + QStringLiteral("/content/") + f), qPrintable(f));
        }
        {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT COUNT(*) FROM visits WHERE online <> 0"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 0);
        }
        // The audit counts the visits each run took off-line, not those it tried.
        QStringList details;
        {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT detail FROM audit WHERE action = 'archive' ORDER BY id"));
            while (q.next())
                details << q.value(0).toString();
        }
        // With 5 visits on-line at the start, the first run's row reads "4 visits before" the
        // date, "; 1 left on-line", and the second's "1 visits before" the date. Ordering by id
        // keeps the rows in the order of the runs.
        QCOMPARE(details, QStringList({QStringLiteral("%1 visits before %2; 1 left on-line").arg(online - 1).arg(cut),
                                       QStringLiteral("1 visits before %1").arg(cut)}));
        // Each change of a visit's flag has its own row, committed with it:
        // every visit went off-line once in the first run, the blocked one
        // came back, and went off-line again in the second.
        QMap<int, QStringList> flagged;
        {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT visit_id, detail FROM audit WHERE action = 'archive-visit' ORDER BY id"));
            while (q.next())
                flagged[q.value(0).toInt()] << q.value(1).toString();
        }
        // One key for each visit that was on-line, so none changed its flag without a row.
        QCOMPARE(flagged.size(), online);
        int returned = 0;
        // A visit has either one row or exactly three: off-line, on-line again, off-line. The
        // count after the loop makes sure that just one visit took the longer way.
        for (const QStringList& rows : flagged) {
            if (rows.size() == 1) {
                QCOMPARE(rows, QStringList{QStringLiteral("off-line")});
                continue;
            }
            ++returned;
            QCOMPARE(rows, QStringList({QStringLiteral("off-line"),
                                        QStringLiteral("on-line again: its files could not all be moved"),
                                        QStringLiteral("off-line")}));
        }
        QCOMPARE(returned, 1);
        db.close();
        // close() alone leaves this variable attached to the connection. Assigning an empty handle
        // lets go of it, so that removeDatabase finds the connection unused.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("archive-again"));
    }

    void archiveAuditAndRestoreDeleted()
    {
        QTemporaryDir dir;
        const QString data = dir.path();
        QVERIFY(RunDocserver({"demo", "--data", data, "--patients", "20"}).exitCode == 0);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("cli-check"));
        db.setDatabaseName(data + QStringLiteral("/docserver.db"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        auto count = [&](const QString& sql) {
            q.exec(sql);
            return q.next() ? q.value(0).toInt() : -1;
        };
        const QString cut = QDate::currentDate().addYears(-3).toString(Qt::ISODate);
        // The demo also makes visits that are off-line from the start. They are left out here,
        // because the command reports the visits it changes, not all those before the date.
        const int before =
            count(QStringLiteral("SELECT COUNT(*) FROM visits WHERE online = 1 AND visit_time < '%1'").arg(cut));
        QVERIFY(before > 0);
        const CommandResult r = RunDocserver({"archive", "--before", cut, "--data", data});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("took %1 visits off-line").arg(before)), qPrintable(r.out));
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM visits WHERE online = 1 AND visit_time < '%1'").arg(cut)),
                 0);
        // This time the visits are not narrowed to those that were on-line. Files of visits the
        // demo made off-line have to lie in archive just as those the command moved.
        q.exec(QStringLiteral("SELECT d.file_name FROM documents d JOIN visits v ON v.id = d.visit_id "
                              "WHERE v.visit_time < '%1'")
                   .arg(cut));
        while (q.next()) {
            QVERIFY(QFile::exists(data + QStringLiteral("/archive/") + q.value(0).toString()));
            QVERIFY(!QFile::exists(data + QStringLiteral("/content/") + q.value(0).toString()));
        }

        // Delete one document through the service, then bring it back.
        q.exec(QStringLiteral("SELECT d.file_name FROM documents d JOIN visits v ON v.id = d.visit_id "
                              "WHERE v.online = 1 LIMIT 1"));
        QVERIFY(q.next());
        const QString fileName = q.value(0).toString();
        QVERIFY(q.exec(QStringLiteral("UPDATE documents SET deleted = 1 WHERE file_name = '%1'").arg(fileName)));
        CommandResult list = RunDocserver({"restore-deleted", "--list", "--data", data});
        QVERIFY(list.out.contains(fileName));
        // A name that matches no document is an error, so a mistyped name is not taken for a
        // restored document.
        QCOMPARE(RunDocserver({"restore-deleted", "no-such-file.tif", "--data", data}).exitCode, 1);
        QCOMPARE(RunDocserver({"restore-deleted", fileName, "--data", data}).exitCode, 0);
        QCOMPARE(count(QStringLiteral("SELECT deleted FROM documents WHERE file_name = '%1'").arg(fileName)), 0);
        list = RunDocserver({"restore-deleted", "--data", data});
        QVERIFY(!list.out.contains(fileName));

        const CommandResult audit = RunDocserver({"audit", "--data", data, "--account", "docserver"});
        QCOMPARE(audit.exitCode, 0);
        // The tabs on both sides make this match a whole column. Without them the "archive-visit"
        // rows, written for each visit, would satisfy the check even if the run's own row were
        // missing.
        QVERIFY2(audit.out.contains(QStringLiteral("\tarchive\t")), qPrintable(audit.out));
        QVERIFY2(audit.out.contains(QStringLiteral("\trestore-deleted\t")), qPrintable(audit.out));
        // A filter that matches nothing prints nothing at all, not even a heading, so the output
        // can be read line by line.
        QVERIFY(RunDocserver({"audit", "--data", data, "--account", "nobody-at-all"}).out.isEmpty());
        QVERIFY(RunDocserver({"audit", "--data", data, "--to", "2000-01-01"}).out.isEmpty());
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("cli-check"));
    }

    void serveStopsOnSigterm()
    {
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path());
        QCOMPARE(RunDocserver({"init", "--config", config}).exitCode, 0);
        QCOMPARE(RunDocserver({"user", "add", "doc", "--search", "--config", config}, "pass-word-1\n").exitCode, 0);
        ServeProcess serve(config);
        QVERIFY(serve.Start());
        QVERIFY2(serve.Said().contains(serve.Host()), qPrintable(serve.Said())); // the address it got, not ":0"
        ServerClient c(serve.Host(), QStringLiteral("Halvex.Wystan"));
        QVERIFY(c.LogOnOk("doc", "pass-word-1"));
        ServerClient other(serve.Host(), QStringLiteral("Halvex.Quen_ORC"));
        v1::LogOnReply reply;
        // A class name this configuration does not serve fails the call itself with NOT_FOUND. The
        // name and password are right, so the class is the one reason for the refusal.
        QCOMPARE(other.LogOn(QStringLiteral("doc"), QStringLiteral("pass-word-1"), &reply).error_code(),
                 grpc::StatusCode::NOT_FOUND);
        ::kill(pid_t(serve.Process().processId()), SIGTERM);
        QVERIFY(serve.Process().waitForFinished(60000)); // a hang guard, not a speed goal
        // NormalExit with code 0 means that the program caught SIGTERM and left by itself.
        // Unhandled, the signal would end the process and Qt would report CrashExit.
        QCOMPARE(serve.Process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(serve.Process().exitCode(), 0);
    }

    // A stop lets a download in flight finish, then exits; idle clients do
    // not hold it up.
    void sigtermLetsADownloadFinish()
    {
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path());
        QCOMPARE(RunDocserver({"init", "--config", config}).exitCode, 0);
        QCOMPARE(
            RunDocserver({"user", "add", "clerk", "--search", "--add-documents", "--config", config}, "clerk-pass-1\n")
                .exitCode,
            0);
        ServeProcess serve(config);
        QVERIFY(serve.Start());
        const QString host = serve.Host();
        ServerClient clerk(host, QStringLiteral("Halvex.Wystan"));
        QVERIFY(clerk.LogOnOk("clerk", "clerk-pass-1"));
        // This client logs on and then does nothing, but its connection stays open until the test
        // ends. The exit below has to happen with it still connected.
        ServerClient idle(host, QStringLiteral("Halvex.Wystan"));
        QVERIFY(idle.LogOnOk("clerk", "clerk-pass-1"));
        FixtureVisit v;
        v1::UploadReply up;
        QByteArray big;
        UploadBig(clerk, QStringLiteral("7000001"), &v, &up, &big);
        // A failed check in UploadBig returned only from there, so the test has to stop here by
        // itself.
        if (QTest::currentTestFailed())
            return;

        grpc::ClientContext ctx;
        clerk.Prepare(ctx);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = Ref(v);
        req.set_file_name(up.file_name());
        req.set_doc_class(1);
        auto reader = clerk.Stub().DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        // The first chunk is read before the signal goes out, to be sure that the download has
        // begun. A signal sent earlier could reach the server before the call did.
        QVERIFY(reader->Read(&chunk));
        QByteArray data(chunk.data().data(), qsizetype(chunk.data().size()));
        ::kill(pid_t(serve.Process().processId()), SIGTERM);
        while (reader->Read(&chunk))
            data.append(chunk.data().data(), qsizetype(chunk.data().size()));
        // Read gives false both at the end of the document and on a broken stream. The status from
        // Finish tells the two apart, and the comparison below then checks every byte.
        const grpc::Status s = reader->Finish();
        QVERIFY2(s.ok(), s.error_message().c_str());
        QCOMPARE(data.size(), big.size());
        QVERIFY(data == big);
        // Counted from the end of the download, the server gets ten seconds. Both clients are
        // still connected, so a server that waited for them to leave would run past it.
        QVERIFY(serve.Process().waitForFinished(10000));
        QCOMPARE(serve.Process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(serve.Process().exitCode(), 0);
    }

    void serveOnPostgres()
    {
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        dv::appserver::Database admin;
        admin.driver = QStringLiteral("QPSQL");
        admin.connection = qEnvironmentVariable("DV_TEST_PG");
        // The process id gives each run a schema of its own, so that runs at the same time on one
        // database do not meet. Ids come round again, so a leftover schema of that name is dropped
        // before the new one is made.
        const QString schema = QStringLiteral("cli_%1").arg(QCoreApplication::applicationPid());
        {
            QSqlDatabase c = dv::appserver::ThreadConnection(admin);
            dv::appserver::Run(c, QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema));
            dv::appserver::Run(c, QStringLiteral("CREATE SCHEMA %1").arg(schema));
        }
        QTemporaryDir dir;
        const QString config = QDir(dir.path()).filePath(QStringLiteral("pg.conf"));
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The search_path option makes each connection opened from this file work in the test's
        // schema, so docserver needs no schema name. Both values go into one arg() call, which
        // fills the places in a single pass; a percent sign in the connection string is then not
        // taken for a place to fill.
        f.write(QStringLiteral("[server]\nlisten = 127.0.0.1:0\n\n[db.site]\ndriver = QPSQL\n"
                               "connection = %1 options='-c search_path=%2'\ncontent = content\narchive = archive\n\n"
                               "[classes]\nHalvex.Quen_ORC = site\n")
                    .arg(admin.connection, schema)
                    .toUtf8());
        // Closing writes out what is still buffered; the commands below read the file from another
        // process.
        f.close();
        CommandResult r = RunDocserver({"init", "--config", config});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        r = RunDocserver({"user", "add", "clerk", "--search", "--add-documents", "--config", config}, "clerk-pass-1\n");
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        {
            ServeProcess serve(config);
            QVERIFY(serve.Start());
            ServerClient clerk(serve.Host(), QStringLiteral("Halvex.Quen_ORC"));
            QVERIFY(clerk.LogOnOk("clerk", "clerk-pass-1"));
            FixtureVisit v;
            v.hn = QStringLiteral("7000001");
            v.kind = 1;
            v.number = QStringLiteral("VN1");
            v.date = QDateTime(QDate::currentDate(), QTime(10, 0));
            v1::UploadReply up;
            QVERIFY(clerk.Upload(HeaderFor(v, QStringLiteral("Page")), "page data", &up).ok());
            QVERIFY2(up.ok(), up.message().c_str());
            v.key1 = Q(up.key1());
            v.key2 = Q(up.key2());
            QByteArray data;
            QVERIFY(clerk.Download(v, Q(up.file_name()), 1, &data).ok());
            QCOMPARE(data, QByteArray("page data"));
            // The configuration gives the content folder as a relative path, and the file turns up
            // beside the configuration file. Such paths are thus taken from that file's folder,
            // not from the current one. The document itself is a file even when the database is
            // PostgreSQL.
            QVERIFY(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("content/")) + Q(up.file_name())));
            ::kill(pid_t(serve.Process().processId()), SIGTERM);
            QVERIFY(serve.Process().waitForFinished(60000)); // a hang guard, not a speed goal
        }
        // Comes after the block of `serve`, so the server has stopped and its connections hold no
        // locks on the schema that is dropped.
        QSqlDatabase c = dv::appserver::ThreadConnection(admin);
        dv::appserver::Run(c, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema));
    }

    // A small transport budget still carries a document of many 1 MiB
    // messages up and down.
    void serveWithATransportBudget()
    {
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path(), 0, QStringLiteral("transport_memory_mb = 64"));
        // Runs before init, so the check has to accept a configuration whose database does not
        // exist yet.
        QCOMPARE(RunDocserver({"check", "--config", config}).exitCode, 0);
        QCOMPARE(RunDocserver({"init", "--config", config}).exitCode, 0);
        QCOMPARE(
            RunDocserver({"user", "add", "clerk", "--search", "--add-documents", "--config", config}, "clerk-pass-1\n")
                .exitCode,
            0);
        ServeProcess serve(config);
        QVERIFY(serve.Start());
        ServerClient clerk(serve.Host(), QStringLiteral("Halvex.Wystan"));
        QVERIFY(clerk.LogOnOk("clerk", "clerk-pass-1"));
        FixtureVisit v;
        v1::UploadReply up;
        QByteArray big;
        UploadBig(clerk, QStringLiteral("7000002"), &v, &up, &big);
        if (QTest::currentTestFailed())
            return;
        QByteArray data;
        QVERIFY(clerk.Download(v, Q(up.file_name()), 1, &data).ok());
        QVERIFY(data == big);
    }

    // Two classes, each with its database: their first accounts have the
    // same id, but each has its own limit of streams.
    void streamLimitsAreKeptPerDatabase()
    {
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path(), 0, QStringLiteral("max_streams_per_account = 1"));
        {
            // The first line added has no section header, so it maps a class only because the text
            // from WriteConfig ends in its classes section. The block closes the file, and so
            // writes it out, before the first command reads it.
            QFile f(config);
            QVERIFY(f.open(QIODevice::Append));
            f.write("Halvex.Wystan2 = other\n\n[db.other]\ndriver = QSQLITE\nconnection = other/docserver.db\n"
                    "content = other/content\narchive = other/archive\n");
        }
        const QStringList classes = {QStringLiteral("Halvex.Wystan"), QStringLiteral("Halvex.Wystan2")};
        // Each class has its own database, so init and user add run once for each. In both the
        // account is the first one made, which gives the equal ids this test needs.
        for (const QString& c : classes) {
            QCOMPARE(RunDocserver({"init", "--config", config, "--class", c}).exitCode, 0);
            QCOMPARE(
                RunDocserver({"user", "add", "clerk", "--search", "--add-documents", "--config", config, "--class", c},
                             "clerk-pass-1\n")
                    .exitCode,
                0);
        }
        ServeProcess serve(config);
        QVERIFY(serve.Start());
        ServerClient here(serve.Host(), classes[0]), there(serve.Host(), classes[1]);
        QVERIFY(here.LogOnOk("clerk", "clerk-pass-1"));
        QVERIFY(there.LogOnOk("clerk", "clerk-pass-1"));
        FixtureVisit v;
        v.hn = QStringLiteral("7000003");
        v.number = QStringLiteral("VN7000003");
        v.date = QDateTime::currentDateTime();
        v1::UploadReply up;
        // This document is stored before any stream is held. It is what the second account
        // downloads later, while the first has used up its limit.
        QVERIFY(there.Upload(HeaderFor(v, QStringLiteral("There")), QByteArray(1000, 'x'), &up).ok());
        QVERIFY2(up.ok(), up.message().c_str());
        v.key1 = Q(up.key1());
        v.key2 = Q(up.key2());

        // The account here holds its one stream with an upload that waits.
        grpc::ClientContext stalled;
        here.Prepare(stalled);
        v1::UploadReply none;
        auto writer = here.Stub().UploadDocument(&stalled, &none);
        v1::UploadMessage m;
        *m.mutable_header() = HeaderFor(v, QStringLiteral("Stalled"));
        // The keys in `v` were given out by the other database. They are cleared so that this
        // header asks for a new visit and does not name one that is unknown here.
        m.mutable_header()->mutable_visit()->set_key1("");
        m.mutable_header()->mutable_visit()->set_key2("");
        m.mutable_header()->set_size(1000);
        // The header announces 1000 bytes and none follow, so the server goes on waiting and the
        // stream keeps its place. A successful Write only means that the message was handed to the
        // transport, not that the server has counted the stream; that is why the next check is
        // repeated until it holds.
        QVERIFY(writer->Write(m));
        // Once its place is taken, another stream of it is refused...
        QTRY_VERIFY_WITH_TIMEOUT(
            here.Upload(HeaderFor(v, QStringLiteral("Second")), QByteArray(10, 'y'), &none).error_code() ==
                grpc::RESOURCE_EXHAUSTED,
            30000);
        // ...while the account of the same id in the other database streams.
        QByteArray data;
        const grpc::Status s = there.Download(v, Q(up.file_name()), 1, &data);
        QVERIFY2(s.ok(), s.error_message().c_str());
        QCOMPARE(data, QByteArray(1000, 'x'));
        // Without the cancel, Finish would wait for a server that is itself waiting for the 1000
        // bytes. The status is of no interest, but Finish has to be called before the writer goes
        // away.
        stalled.TryCancel();
        writer->Finish();
    }

    void serveRefusesOpenNetworkWithoutTls()
    {
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path());
        QFile f(config);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray text = f.readAll().replace("listen = 127.0.0.1:", "listen = 0.0.0.0:");
        // The new address is two characters shorter than the old one. Without emptying the file
        // first, the last bytes of the old text would remain behind the new.
        f.resize(0);
        f.write(text);
        f.close();
        const CommandResult r = RunDocserver({"serve", "--config", config}, {}, 20000);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("TLS")), qPrintable(r.err));
    }

    void secondServerOnTakenPortFails()
    {
        QTemporaryDir dir, otherDir;
        const QString config = WriteConfig(dir.path());
        QCOMPARE(RunDocserver({"init", "--config", config}).exitCode, 0);
        QCOMPARE(RunDocserver({"user", "add", "doc", "--search", "--config", config}, "pass-word-1\n").exitCode, 0);
        ServeProcess first(config);
        QVERIFY(first.Start());

        // Another site configured for the same port: it says why and ends,
        // and the first one keeps every client.
        const QString taken = WriteConfig(otherDir.path(), first.Port());
        // The second site is set up properly, so that the taken port is the only thing that can
        // stop it. It gets no account, which matters for the log-ons at the end.
        QCOMPARE(RunDocserver({"init", "--config", taken}).exitCode, 0);
        const CommandResult r = RunDocserver({"serve", "--config", taken}, {}, 20000);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(first.Port())), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("in use")), qPrintable(r.err));
        // The word would tell whoever started the program that it is ready, so it must not appear
        // before the port is really held.
        QVERIFY(!r.err.contains(QStringLiteral("serving")));
        // An in-process server is refused the port the same way.
        dv::appserver::ServerConfig inProcess =
            dv::appserver::DataFolderConfig(otherDir.filePath(QStringLiteral("ip")));
        // It uses a data folder of its own, "ip", so that the port is again the only thing the two
        // servers share.
        inProcess.listenAddress = first.Host();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, dv::appserver::StartServer(inProcess));
        // On Linux two gRPC servers can share a port if port reuse is left on, and the system then
        // spreads new connections over both. One log-on could reach the right server by luck, so
        // five new clients try. The other site has no account "doc" and would refuse it.
        for (int i = 0; i < 5; ++i) {
            ServerClient c(first.Host(), QStringLiteral("Halvex.Wystan"));
            QVERIFY(c.LogOnOk("doc", "pass-word-1"));
        }
        QCOMPARE(first.Process().state(), QProcess::Running);
    }
};

// The guiless form runs the tests with a QCoreApplication, so no display is needed. The moc file
// is included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestServerCli)
#include "tst_server_cli.moc"
