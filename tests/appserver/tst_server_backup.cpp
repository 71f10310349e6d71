// Backups taken while the server runs, restored into an empty site; the
// fixity check of the stored files and its repair from a backup.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include "appserver/Backup.h"
#include "appserver/ContentStore.h"
#include "appserver/FileCopy.h"
#include "appserver/ServerMain.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dv::test;

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A configuration file naming the fixture's SQLite database and stores.
QString ConfigFor(const QString& dir, const dv::appserver::Database& db)
{
    const QString path = QDir(dir).filePath(QStringLiteral("site.conf"));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("[server]\nlisten = 127.0.0.1:0\n\n[db.main]\ndriver = QSQLITE\nconnection = %1\n"
                           "content = %2\narchive = %3\n\n[classes]\nHalvex.Wystan = main\n")
                .arg(db.connection, db.contentStore, db.archiveStore)
                .toUtf8());
    return path;
}

// The store file of a document, in whichever store it is.
QString StoredPath(const dv::appserver::Database& db, const QString& name)
{
    const QString content = QDir(db.contentStore).filePath(name);
    return QFile::exists(content) ? content : QDir(db.archiveStore).filePath(name);
}

// A backup file that gives its own bytes at the first read and others (one
// bit changed) at each of the next `laterReads`: a share that changes under
// a restore. The path becomes a link to one pipe per read, fed by a thread;
// the link moves on to the next pipe before a read's pipe ends, so a read
// that follows can only open the next one, and never runs on into the next
// read's bytes. The thread stops when this goes.
class ChangingFile {
public:
    ChangingFile(const QString& path, const QString& scratch, int laterReads) : path_(path)
    {
        ::signal(SIGPIPE, SIG_IGN); // a reader that leaves early ends a write, not the test
        const QByteArray good = ReadAll(path);
        if (good.isEmpty())
            return;
        QByteArray bad = good;
        bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 0x01);
        for (int i = 0; i <= laterReads; ++i) {
            pipes_ << QDir(scratch).filePath(QStringLiteral("read-%1").arg(i));
            if (::mkfifo(QFile::encodeName(pipes_.last()).constData(), 0600) != 0)
                return;
        }
        if (!QFile::remove(path) || !PointAt(0))
            return;
        feeder_ = std::thread([this, good, bad] { Feed(good, bad); });
        ok_ = true;
    }
    ~ChangingFile()
    {
        stop_ = true;
        // A feeder waiting for a reader is let go by one of ours.
        std::vector<int> ours;
        for (const QString& p : pipes_)
            ours.push_back(::open(QFile::encodeName(p).constData(), O_RDONLY | O_NONBLOCK));
        if (feeder_.joinable())
            feeder_.join();
        for (int fd : ours)
            if (fd >= 0)
                ::close(fd);
    }
    ChangingFile(const ChangingFile&) = delete;
    ChangingFile& operator=(const ChangingFile&) = delete;

    bool Ok() const { return ok_; }
    // Every read it was to give has been taken.
    bool AllRead(int ms)
    {
        std::unique_lock lock(mutex_);
        return given_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return given_ == pipes_.size(); });
    }

private:
    bool PointAt(int i) const
    {
        const QString link = path_ + QStringLiteral(".next");
        return QFile::link(pipes_[i], link) &&
               ::rename(QFile::encodeName(link).constData(), QFile::encodeName(path_).constData()) == 0;
    }
    void Feed(const QByteArray& good, const QByteArray& bad)
    {
        for (int i = 0; i < pipes_.size(); ++i) {
            const int fd = ::open(QFile::encodeName(pipes_[i]).constData(), O_WRONLY); // waits for a reader
            if (fd < 0)
                return;
            // Written without blocking, so that a stop is seen even when
            // nobody reads any more.
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            const QByteArray& bytes = i == 0 ? good : bad;
            for (qsizetype done = 0; !stop_ && done < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n < 0 && errno == EAGAIN) {
                    pollfd room{fd, POLLOUT, 0};
                    ::poll(&room, 1, 100);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                done += n;
            }
            if (i + 1 < pipes_.size())
                PointAt(i + 1);
            ::close(fd);
            std::lock_guard lock(mutex_);
            ++given_;
            given_cv_.notify_all();
            if (stop_)
                return;
        }
    }

    const QString path_;
    QStringList pipes_;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable given_cv_;
    qsizetype given_ = 0;
    bool ok_ = false;
};

} // namespace

class TestServerBackup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program"); }

    // Backup while serving, more uploads, restore into an empty site: the
    // documents of the backup come back byte for byte, the later one does
    // not, and the restored site serves them to its accounts.
    void backupThenRestoreIntoEmptySite_data() { DV_BACKEND_ROWS(); }
    void backupThenRestoreIntoEmptySite()
    {
        DV_BACKEND_FIXTURE(fx);
        const bool pg = dv::test::Backend(backend) == dv::test::Backend::PostgreSQL;
        const FixtureVisit visit = fx.Visit(QString::fromLatin1(kThaiVN1));
        QVERIFY(visit.id > 0);
        const FixtureDocument before =
            fx.AddDocument(visit.id, 1, QStringLiteral("before the backup"), ServerFixture::BilevelTiff(), "tif");
        QMap<QString, QByteArray> backedUp; // file name -> content
        QVERIFY(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt() > 1);
        {
            QSqlDatabase c = dv::appserver::ThreadConnection(fx.Db());
            QSqlQuery q = dv::appserver::Run(c, QStringLiteral("SELECT file_name FROM documents"));
            while (q.next())
                backedUp.insert(q.value(0).toString(), ReadAll(StoredPath(fx.Db(), q.value(0).toString())));
        }
        QTemporaryDir backupRoot;
        const QString backup = backupRoot.filePath(QStringLiteral("nightly"));
        const auto summary = dv::appserver::BackupSite(fx.Config(), backup);
        QCOMPARE(summary.files, int(backedUp.size()));
        QVERIFY2(summary.warnings.isEmpty(), qPrintable(summary.warnings.join('\n')));
        QVERIFY(QFile::exists(backup + QStringLiteral("/MANIFEST")));

        const FixtureDocument after =
            fx.AddDocument(visit.id, 2, QStringLiteral("after the backup"), ServerFixture::TextObject(), "txt");

        // The empty site: a new SQLite database, or the same PostgreSQL
        // schema emptied; new stores either way.
        QTemporaryDir site;
        dv::appserver::Database target = fx.Db();
        target.contentStore = site.filePath(QStringLiteral("content"));
        target.archiveStore = site.filePath(QStringLiteral("archive"));
        if (pg) {
            fx.Server().Stop();
            const QString schema = fx.Scalar(QStringLiteral("SELECT current_schema()")).toString();
            QVERIFY(fx.Exec(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema)));
            QVERIFY(fx.Exec(QStringLiteral("CREATE SCHEMA %1").arg(schema)));
            dv::appserver::ResetThreadConnections();
        } else {
            target.connection = site.filePath(QStringLiteral("restored.db"));
        }
        dv::appserver::ServerConfig restored = fx.Config();
        for (auto it = restored.classes.begin(); it != restored.classes.end(); ++it)
            *it = target;
        const auto r = dv::appserver::RestoreSite(restored, backup);
        QCOMPARE(r.files, int(backedUp.size()));
        // A site with data is not restored over.
        try {
            dv::appserver::RestoreSite(restored, backup);
            QFAIL("a restore went over a site holding data");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("holds data already")), e.what());
        }

        QStringList names;
        {
            QSqlDatabase c = dv::appserver::ThreadConnection(target);
            QSqlQuery q = dv::appserver::Run(c, QStringLiteral("SELECT file_name FROM documents"));
            while (q.next())
                names << q.value(0).toString();
        }
        QCOMPARE(QSet<QString>(names.begin(), names.end()), QSet<QString>(backedUp.keyBegin(), backedUp.keyEnd()));
        QVERIFY(!names.contains(after.fileName));
        for (auto it = backedUp.constBegin(); it != backedUp.constEnd(); ++it)
            QVERIFY2(ReadAll(StoredPath(target, it.key())) == it.value(), qPrintable(it.key()));

        restored.listenAddress = QStringLiteral("127.0.0.1:0");
        auto server = dv::appserver::StartServer(restored);
        ServerClient client(QStringLiteral("127.0.0.1:%1").arg(server->Port()), fx.ClassName());
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        QByteArray data;
        QVERIFY(client.Download(visit, before.fileName, 1, &data).ok());
        QCOMPARE(data, ServerFixture::BilevelTiff());
        server->Stop();
        dv::appserver::CloseThreadConnection(target);
    }

    // A PostgreSQL site whose schema's name has capitals, beside another
    // site whose schema has the same name in small letters: the backup
    // holds the site's own tables, and restores them.
    // A copy that fails, in the reading or in the last rename, leaves no
    // partial file beside its target.
    void failedCopyLeavesNoPart_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("the source cannot be read") << true;
        QTest::newRow("the target is in the way") << false;
    }
    void failedCopyLeavesNoPart()
    {
        QFETCH(bool, unreadable);
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("source"));
        const QString to = dir.filePath(QStringLiteral("target"));
        if (unreadable) {
            QVERIFY(QDir().mkpath(from)); // opens, but reads fail
        } else {
            QFile f(from);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("content") == 7);
            QVERIFY(QDir().mkpath(to + QStringLiteral("/held"))); // a folder that holds something
        }
        try {
            dv::appserver::CopyFileDurably(from, to);
            QFAIL("the copy did not fail");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(unreadable ? QStringLiteral("cannot read")
                                                                     : QStringLiteral("cannot rename")),
                     e.what());
        }
        QVERIFY(!QFile::exists(to + QStringLiteral(".part")));
    }

    // On PostgreSQL too, restore takes the dump it checked: pg_restore reads
    // a copy whose digest matched the MANIFEST, not the backup's file once
    // more (here a pipe that gives other bytes after the first read).
    void postgresRestoreReadsTheCheckedDump()
    {
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        ServerFixture::Options options;
        options.backend = Backend::PostgreSQL;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QTemporaryDir root;
        const QString backup = root.filePath(QStringLiteral("backup"));
        try {
            dv::appserver::BackupSite(fx.Config(), backup);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        fx.Server().Stop();
        const QString schema = fx.Scalar(QStringLiteral("SELECT current_schema()")).toString();
        QVERIFY(fx.Exec(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema)));
        QVERIFY(fx.Exec(QStringLiteral("CREATE SCHEMA %1").arg(schema)));
        dv::appserver::ResetThreadConnections();
        QTemporaryDir site;
        dv::appserver::Database target = fx.Db();
        target.contentStore = site.filePath(QStringLiteral("content"));
        target.archiveStore = site.filePath(QStringLiteral("archive"));
        dv::appserver::ServerConfig restored = fx.Config();
        for (auto it = restored.classes.begin(); it != restored.classes.end(); ++it)
            *it = target;

        const QStringList dumps = QDir(backup + QStringLiteral("/main")).entryList({QStringLiteral("database.*")});
        QCOMPARE(dumps.size(), 1);
        const QString dump = backup + QStringLiteral("/main/") + dumps.first();
        // Enough reads for the old way too (digest, list, restore).
        ChangingFile changing(dump, root.path(), 2);
        QVERIFY(changing.Ok());
        try {
            dv::appserver::RestoreSite(restored, backup);
            QFAIL("a dump that changed after its check was restored");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("changed while it was restored")), e.what());
        }
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                          "current_schema()"))
                     .toInt(),
                 0);
    }

    void backupOfASchemaWithCapitals()
    {
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        ServerFixture::Options options;
        options.backend = Backend::PostgreSQL;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        fx.Server().Stop();
        const int documents = fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt();
        QVERIFY(documents > 0);
        // The site moves to "Ward_<schema>", an empty other site is
        // ward_<schema>; the fixture's own name is left empty, for its end.
        const QString ward = QStringLiteral("Ward_") + fx.Schema();
        const auto dropBoth = qScopeGuard([&] {
            fx.Exec(QStringLiteral("DROP SCHEMA IF EXISTS \"%1\" CASCADE").arg(ward));
            fx.Exec(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(ward.toLower()));
        });
        QVERIFY(fx.Exec(QStringLiteral("ALTER SCHEMA %1 RENAME TO \"%2\"").arg(fx.Schema(), ward)));
        QVERIFY(fx.Exec(QStringLiteral("CREATE SCHEMA %1").arg(ward.toLower())));
        QVERIFY(fx.Exec(QStringLiteral("CREATE SCHEMA %1").arg(fx.Schema())));
        dv::appserver::ResetThreadConnections();
        dv::appserver::Database db = fx.Db();
        db.connection.replace(QStringLiteral("search_path=") + fx.Schema(),
                              QStringLiteral("search_path=\"%1\"").arg(ward));
        dv::appserver::ServerConfig config = fx.Config();
        for (auto it = config.classes.begin(); it != config.classes.end(); ++it)
            *it = db;

        QTemporaryDir dir;
        const QString backup = dir.filePath(QStringLiteral("backup"));
        dv::appserver::BackupSummary summary;
        try {
            summary = dv::appserver::BackupSite(config, backup);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QCOMPARE(summary.files, documents);

        dv::appserver::CloseThreadConnection(db);
        QVERIFY(fx.Exec(QStringLiteral("DROP SCHEMA \"%1\" CASCADE").arg(ward)));
        QVERIFY(fx.Exec(QStringLiteral("CREATE SCHEMA \"%1\"").arg(ward)));
        dv::appserver::ResetThreadConnections();
        db.contentStore = dir.filePath(QStringLiteral("content"));
        db.archiveStore = dir.filePath(QStringLiteral("archive"));
        for (auto it = config.classes.begin(); it != config.classes.end(); ++it)
            *it = db;
        try {
            dv::appserver::RestoreSite(config, backup);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        {
            QSqlDatabase c = dv::appserver::ThreadConnection(db);
            QSqlQuery q = dv::appserver::Run(c, QStringLiteral("SELECT COUNT(*) FROM documents"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), documents);
        }
        dv::appserver::CloseThreadConnection(db);
    }

    // A backup that cannot be finished (here: files may not grow past
    // 64 KiB) says so and leaves no MANIFEST, so it is never restored.
    void interruptedBackupIsNeverRestored()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        for (int i = 0; i < 8; ++i)
            fx.AddDocument(fx.Visit(QString::fromLatin1(kThaiVN1)).id, 1, QStringLiteral("page %1").arg(i),
                           ServerFixture::GreyTiff(), "tif");
        QTemporaryDir dir;
        const QString config = ConfigFor(dir.path(), fx.Db());
        const QString backup = dir.filePath(QStringLiteral("full"));
        QProcess p;
        p.start(QStringLiteral("bash"), {QStringLiteral("-c"),
                                         QStringLiteral("trap '' XFSZ; ulimit -f 64; exec \"$0\" backup --to \"$1\" "
                                                        "--config \"$2\""),
                                         DocserverPath(), backup, config});
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("is incomplete and will not be restored")), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("File too large")), qPrintable(err));
        QVERIFY(QDir(backup).exists());
        QVERIFY(!QFile::exists(backup + QStringLiteral("/MANIFEST")));

        QTemporaryDir empty;
        const CommandResult r = RunDocserver({"restore", "--from", backup, "--data", empty.path()});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("holds no complete backup")), qPrintable(r.err));
        QVERIFY(!QFile::exists(empty.filePath(QStringLiteral("docserver.db"))));
    }

    // A damaged page of the documents table: the backup cannot tell which
    // files belong in it, so it says so and writes no MANIFEST, instead of
    // a complete backup of the documents read before the damage.
    void damagedDatabaseIsNoCompleteBackup()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const int visit = fx.Visit(QString::fromLatin1(kThaiVN1)).id;
        for (int i = 0; i < 4; ++i)
            fx.AddDocument(visit, 1, QStringLiteral("page %1").arg(i), ServerFixture::BilevelTiff(), "tif");
        const int page =
            fx.Scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'documents'")).toInt();
        QVERIFY(page > 1);
        // Every page in the file itself, with nothing left in the log that a
        // later checkpoint could write over the damage: the server stopped
        // first, so that no reader of it holds the checkpoint back.
        fx.Server().Stop();
        QCOMPARE(fx.Scalar(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")).toInt(), 0); // not busy
        dv::appserver::CloseThreadConnection(fx.Db());
        {
            // The page's cell pointers, past its 8- or 12-byte header.
            QFile f(fx.Db().connection);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(qint64(page - 1) * 4096 + 12));
            QVERIFY(f.write(QByteArray(64, char(0xff))) == 64);
        }
        QTemporaryDir dir;
        const QString config = ConfigFor(dir.path(), fx.Db());
        const QString backup = dir.filePath(QStringLiteral("backup"));
        const CommandResult r = RunDocserver({"backup", "--to", backup, "--config", config});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.err.contains(QStringLiteral("is incomplete and will not be restored")), qPrintable(r.err));
        QVERIFY(!QFile::exists(backup + QStringLiteral("/MANIFEST")));
    }

    // A MANIFEST whose file line names a folder outside the backup, or a
    // database the backup does not hold: neither restore nor the repair of
    // verify takes anything from it, and restore does not leave the file
    // out and say it restored the backup.
    void manifestNamingPathsOutsideIsRefused_data()
    {
        QTest::addColumn<QString>("database");
        QTest::newRow("parent folder") << QStringLiteral("../outside");
        QTest::newRow("absolute path") << QStringLiteral("ABSOLUTE/outside");
        QTest::newRow("no database of the backup") << QStringLiteral("other");
    }
    void manifestNamingPathsOutsideIsRefused()
    {
        QFETCH(QString, database);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureDocument doc = fx.AddDocument(fx.Visit(QString::fromLatin1(kThaiVN1)).id, 1,
                                                   QStringLiteral("moved out"), ServerFixture::BilevelTiff(), "tif");
        QTemporaryDir dir;
        const QString config = ConfigFor(dir.path(), fx.Db());
        const QString backup = dir.filePath(QStringLiteral("backup"));
        CommandResult r = RunDocserver({"backup", "--to", backup, "--config", config});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        database.replace(QStringLiteral("ABSOLUTE"), dir.path());
        // The document's copy, moved where the tampered line points.
        const QString where = QDir(backup).filePath(database + QStringLiteral("/content"));
        QVERIFY(QDir().mkpath(where));
        QVERIFY(QFile::rename(backup + QStringLiteral("/main/content/") + doc.fileName,
                              QDir(where).filePath(doc.fileName)));
        const QString manifestPath = backup + QStringLiteral("/MANIFEST");
        QByteArray manifest = ReadAll(manifestPath);
        const QByteArray line = "file\tmain\tcontent\t" + doc.fileName.toUtf8();
        QVERIFY(manifest.contains(line));
        manifest.replace(line, "file\t" + database.toUtf8() + "\tcontent\t" + doc.fileName.toUtf8());
        {
            QFile f(manifestPath);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(f.write(manifest) == manifest.size());
        }

        QTemporaryDir empty;
        r = RunDocserver({"restore", "--from", backup, "--data", empty.path()});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.err.contains(QStringLiteral("MANIFEST")), qPrintable(r.err));
        QVERIFY(!QFile::exists(empty.filePath(QStringLiteral("docserver.db"))));

        const QString stored = StoredPath(fx.Db(), doc.fileName);
        QVERIFY(QFile::remove(stored));
        r = RunDocserver({"verify", "--repair-from", backup, "--config", config});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY(!QFile::exists(stored));
    }

    // A file of the backup that reads otherwise the second time (here a
    // pipe: the MANIFEST's bytes, then others) is not taken: restore checks
    // what it copied, not only what it read first.
    void restoreTakesOnlyWhatTheManifestSays_data()
    {
        QTest::addColumn<bool>("database");
        QTest::newRow("a document's file") << false;
        QTest::newRow("the database") << true;
    }
    void restoreTakesOnlyWhatTheManifestSays()
    {
        QFETCH(bool, database);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureDocument doc = fx.AddDocument(fx.Visit(QString::fromLatin1(kThaiVN1)).id, 1,
                                                   QStringLiteral("read twice"), ServerFixture::BilevelTiff(), "tif");
        QTemporaryDir dir;
        const QString config = ConfigFor(dir.path(), fx.Db());
        const QString backup = dir.filePath(QStringLiteral("backup"));
        const CommandResult made = RunDocserver({"backup", "--to", backup, "--config", config});
        QVERIFY2(made.exitCode == 0, qPrintable(made.err));
        const QString swapped = backup + (database ? QStringLiteral("/main/database.sqlite")
                                                   : QStringLiteral("/main/content/") + doc.fileName);
        ChangingFile changing(swapped, dir.path(), 1);
        QVERIFY(changing.Ok());

        QTemporaryDir empty;
        const CommandResult r = RunDocserver({"restore", "--from", backup, "--data", empty.path()});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.err.contains(QStringLiteral("changed while it was restored")), qPrintable(r.err));
        QVERIFY(!QFile::exists(
            empty.filePath(database ? QStringLiteral("docserver.db") : QStringLiteral("content/") + doc.fileName)));
        QVERIFY(changing.AllRead(60000));
    }

    // A store that is not mounted (its folder there but empty): verify
    // --repair-from puts no file into the folder, which would fill the disk
    // under the mount with the backup; it says so and exits 1.
    void verifyRepairsNothingIntoAnAbsentStore_data()
    {
        QTest::addColumn<bool>("archive");
        QTest::newRow("content store") << false;
        QTest::newRow("archive") << true;
    }
    void verifyRepairsNothingIntoAnAbsentStore()
    {
        QFETCH(bool, archive);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QTemporaryDir dir;
        const QString backup = dir.filePath(QStringLiteral("backup"));
        CommandResult r = RunDocserver({"backup", "--to", backup, "--config", ConfigFor(dir.path(), fx.Db())});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        dv::appserver::Database unmounted = fx.Db();
        const QString mountPoint = dir.filePath(QStringLiteral("mnt"));
        QVERIFY(QDir().mkpath(mountPoint));
        (archive ? unmounted.archiveStore : unmounted.contentStore) = mountPoint;
        const QString config = ConfigFor(dir.path(), unmounted);

        r = RunDocserver({"verify", "--repair-from", backup, "--config", config});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains(QStringLiteral("mounted?")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral(", 0 repaired")), qPrintable(r.out));
        QVERIFY(QDir(mountPoint).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    // A flipped byte and a removed file are both reported, an unknown file
    // too; --repair-from puts the two back from a backup; the runs are in
    // the audit.
    void verifyReportsAndRepairs()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureVisit thai = fx.Visit(QString::fromLatin1(kThaiVN1));
        const FixtureVisit latin = fx.Visit(QString::fromLatin1(kLatinVN1));
        const FixtureDocument flipped =
            fx.AddDocument(thai.id, 1, QStringLiteral("flipped"), ServerFixture::BilevelTiff(), "tif");
        const FixtureDocument removed =
            fx.AddDocument(latin.id, 2, QStringLiteral("removed"), ServerFixture::PdfObject(), "pdf");
        QTemporaryDir dir;
        const QString config = ConfigFor(dir.path(), fx.Db());
        CommandResult r = RunDocserver({"verify", "--config", config});
        QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral(": 0 findings")), qPrintable(r.out + r.err));
        const QString backup = dir.filePath(QStringLiteral("backup"));
        r = RunDocserver({"backup", "--to", backup, "--config", config});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));

        const QString flippedPath = StoredPath(fx.Db(), flipped.fileName);
        {
            QFile f(flippedPath);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(f.size() / 2);
            char b = 0;
            f.getChar(&b);
            f.seek(f.size() / 2);
            f.putChar(char(b ^ 0x01));
        }
        QVERIFY(QFile::remove(StoredPath(fx.Db(), removed.fileName)));
        // The start-up reconciliation hides the row whose file is gone.
        QVERIFY(fx.Restart());
        QCOMPARE(
            fx.Scalar(QStringLiteral("SELECT deleted FROM documents WHERE file_name = ?"), {removed.fileName}).toInt(),
            dv::appserver::kDeletedFileMissing);
        {
            QFile stray(QDir(fx.Db().contentStore).filePath(QStringLiteral("20200101-stray.tif")));
            QVERIFY(stray.open(QIODevice::WriteOnly));
            stray.write("not a document of this site");
        }

        r = RunDocserver({"verify", "--config", config});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.out.contains(QStringLiteral("changed\t%1\t%2\t").arg(thai.hn, flipped.fileName)), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("missing\t%1\t%2\t").arg(latin.hn, removed.fileName)),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("orphaned\t\t20200101-stray.tif")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral(": 3 findings")), qPrintable(r.out));

        // One patient's documents: the other's file and the stray are not looked at.
        r = RunDocserver({"verify", "--hn", thai.hn, "--config", config});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.contains(flipped.fileName));
        QVERIFY(!r.out.contains(removed.fileName));
        QVERIFY(!r.out.contains(QStringLiteral("stray")));
        r = RunDocserver(
            {"verify", "--since", QDate::currentDate().addDays(1).toString(Qt::ISODate), "--config", config});
        QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("checked 0 files")), qPrintable(r.out));

        r = RunDocserver({"verify", "--repair-from", backup, "--config", config});
        QVERIFY2(r.out.contains(QStringLiteral("2 repaired")), qPrintable(r.out));
        QCOMPARE(r.exitCode, 1); // the stray file is still there
        QCOMPARE(ReadAll(flippedPath), ServerFixture::BilevelTiff());
        QCOMPARE(ReadAll(StoredPath(fx.Db(), removed.fileName)), ServerFixture::PdfObject());
        QCOMPARE(
            fx.Scalar(QStringLiteral("SELECT deleted FROM documents WHERE file_name = ?"), {removed.fileName}).toInt(),
            0); // listed again
        QCOMPARE(fx.AuditRows().filter(QStringLiteral("file-repaired|docserver")).size(), 1);
        QVERIFY(QFile::remove(QDir(fx.Db().contentStore).filePath(QStringLiteral("20200101-stray.tif"))));
        r = RunDocserver({"verify", "--config", config});
        QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral(": 0 findings")), qPrintable(r.out));

        const QStringList audit = fx.AuditRows().filter(QStringLiteral("verify|docserver"));
        QVERIFY2(audit.size() >= 6, qPrintable(audit.join('\n')));
        QVERIFY2(audit.filter(QStringLiteral("missing 1, changed 1, orphaned 1, repaired 2")).size() == 1,
                 qPrintable(audit.join('\n')));
    }

    // verify beside a serving site: a document that commits while the run
    // reads the store, and an upload whose file is in the store but whose
    // row is not committed yet, are no orphaned files. The run is held on a
    // stored file made a pipe, which the test feeds once the run reads it.
    void verifyBesideUploadsFindsNoOrphans_data()
    {
        QTest::addColumn<bool>("inFlight");
        QTest::newRow("committed during the run") << false;
        QTest::newRow("upload in flight") << true;
    }
    void verifyBesideUploadsFindsNoOrphans()
    {
        QFETCH(bool, inFlight);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureVisit visit = fx.Visit(QString::fromLatin1(kThaiVN1));
        const FixtureDocument held =
            fx.AddDocument(visit.id, 1, QStringLiteral("held"), ServerFixture::BilevelTiff(), "tif");
        QTemporaryDir dir;
        const QString config = ConfigFor(dir.path(), fx.Db());
        const QString heldPath = StoredPath(fx.Db(), held.fileName);
        QVERIFY(QFile::remove(heldPath));
        QVERIFY(::mkfifo(QFile::encodeName(heldPath).constData(), 0600) == 0);

        std::unique_ptr<dv::appserver::IncomingFile> upload;
        if (inFlight) {
            upload = std::make_unique<dv::appserver::IncomingFile>(fx.Db().contentStore);
            const QByteArray page = ServerFixture::GreyTiff();
            QVERIFY(upload->Write(page.constData(), page.size()));
            QVERIFY(upload->Commit(dv::appserver::NewStoreFileName(QStringLiteral("x.tif"))));
        }
        QProcess verify;
        verify.start(DocserverPath(), {QStringLiteral("verify"), QStringLiteral("--config"), config});
        int fifo = -1;
        // Opens for writing once the run has it open for reading.
        QTRY_VERIFY_WITH_TIMEOUT(
            fifo >= 0 || (fifo = ::open(QFile::encodeName(heldPath).constData(), O_WRONLY | O_NONBLOCK)) >= 0, 60000);
        if (!inFlight)
            fx.AddDocument(visit.id, 2, QStringLiteral("while verifying"), ServerFixture::TextObject(), "txt");
        ::fcntl(fifo, F_SETFL, 0);
        const QByteArray content = ServerFixture::BilevelTiff();
        QCOMPARE(::write(fifo, content.constData(), size_t(content.size())), ssize_t(content.size()));
        ::close(fifo);
        QVERIFY(verify.waitForFinished(60000));
        const QString out = QString::fromUtf8(verify.readAllStandardOutput());
        QVERIFY2(!out.contains(QStringLiteral("orphaned")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral(": 0 findings")), qPrintable(out));
        QCOMPARE(verify.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerBackup)
#include "tst_server_backup.moc"
