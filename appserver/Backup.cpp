/*
 * Copies the configured databases and their stored files into one folder, and puts such a folder
 * back into an empty site. A backup first takes a snapshot of a database together with the list of
 * documents that snapshot names, then copies those files, and writes the MANIFEST with sizes and
 * SHA-256 digests last. A restore works from the MANIFEST alone: it checks the digests, then
 * checks that the targets are empty, and only then writes. Both sides name a database through
 * BackupName and go through DistinctDatabases, so the two must keep agreeing on names and folders.
 * Failures leave as exceptions through Fail, while files a backup has to leave out become
 * warnings.
 */
#include "appserver/Backup.h"

#include "appserver/ContentStore.h"
#include "appserver/FileCopy.h"
#include "appserver/Schema.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <QTextStream>
#include <cstring>
#include <sqlite3.h>
#include <stdexcept>

namespace dv::appserver {

namespace {

// The presence of this file marks a backup as complete, and its first line must equal the header
// exactly, so a change of the line layout needs a new header.
const QString kManifest = QStringLiteral("MANIFEST");
const QString kManifestHeader = QStringLiteral("docserver backup 1");

[[noreturn]] void Fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// A document named by the database, and the store it belongs in.
struct Listed {
    // Comes from a database row, so BackupSite puts it through IsSafeFileName before it becomes
    // part of a path.
    QString name;
    qint64 size = 0;
    QString sha256;
    // True when the file belongs in the content store, false for the archive store.
    bool online = true;
};

// Shared by the SQLite and PostgreSQL paths, which both read the columns by position: name, size,
// digest, online. Whether a file is online is a property of its visit, hence the join.
const char kListSql[] = "SELECT d.file_name, d.size, d.sha256, v.online FROM documents d "
                        "JOIN visits v ON v.id = d.visit_id ORDER BY d.id";

// libpq's settings for pg_dump and pg_restore from the configured conninfo,
// passed in the environment so a password never shows on a command line.
QProcessEnvironment PgEnvironment(const QString& conninfo)
{
    static const QMap<QString, QString> names = {
        {QStringLiteral("host"), QStringLiteral("PGHOST")},
        {QStringLiteral("hostaddr"), QStringLiteral("PGHOSTADDR")},
        {QStringLiteral("port"), QStringLiteral("PGPORT")},
        {QStringLiteral("dbname"), QStringLiteral("PGDATABASE")},
        {QStringLiteral("user"), QStringLiteral("PGUSER")},
        {QStringLiteral("password"), QStringLiteral("PGPASSWORD")},
        {QStringLiteral("passfile"), QStringLiteral("PGPASSFILE")},
        {QStringLiteral("options"), QStringLiteral("PGOPTIONS")},
        {QStringLiteral("service"), QStringLiteral("PGSERVICE")},
        {QStringLiteral("sslmode"), QStringLiteral("PGSSLMODE")},
        {QStringLiteral("sslrootcert"), QStringLiteral("PGSSLROOTCERT")},
        {QStringLiteral("sslcert"), QStringLiteral("PGSSLCERT")},
        {QStringLiteral("sslkey"), QStringLiteral("PGSSLKEY")},
        {QStringLiteral("connect_timeout"), QStringLiteral("PGCONNECT_TIMEOUT")},
        {QStringLiteral("application_name"), QStringLiteral("PGAPPNAME")},
    };
    // Starts from the server's own environment, so PATH and libpq settings missing from the
    // conninfo still apply; a conninfo key outside the table above is dropped.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : ParseConninfo(conninfo))
        if (names.contains(key))
            env.insert(names.value(key), value);
    return env;
}

// Runs a tool to its end and throws unless it exits normally with 0. The error text carries at
// most the first three lines of what the tool wrote to its error output.
void RunTool(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(30000))
        Fail(QStringLiteral("cannot run %1 (install postgresql-client)").arg(program));
    p.closeWriteChannel();
    // No time limit, because dumping or restoring a large database may take longer than any fixed
    // wait; only the start is limited, to 30 seconds.
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        Fail(QStringLiteral("%1 failed: %2")
                 .arg(program,
                      QString::fromLocal8Bit(p.readAllStandardError()).trimmed().section(QLatin1Char('\n'), 0, 2)));
}

// SQLite: the online backup API copies a consistent snapshot while the
// server goes on writing; the document list is read from the copy.
QList<Listed> BackUpSqlite(const Database& db, const QString& to)
{
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    auto closeBoth = [&] {
        // Closing a null handle does nothing, so this also serves when the second database was
        // never opened. SQLite usually hands back a handle even when opening fails, and that one
        // needs closing too.
        sqlite3_close(src);
        sqlite3_close(dst);
    };
    if (sqlite3_open_v2(QFile::encodeName(db.connection).constData(), &src, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the handle is closed; the
        // later failure branches keep the same order.
        const QString why = QString::fromUtf8(sqlite3_errmsg(src));
        closeBoth();
        Fail(QStringLiteral("cannot open the database %1: %2").arg(db.connection, why));
    }
    sqlite3_busy_timeout(src, 15000);
    if (sqlite3_open_v2(QFile::encodeName(to).constData(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const QString why = QString::fromUtf8(sqlite3_errmsg(dst));
        closeBoth();
        Fail(QStringLiteral("cannot write %1: %2").arg(to, why));
    }
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    // Starts as an error so that a failed sqlite3_backup_init, which gives no handle, falls into
    // the failure branch below.
    int rc = SQLITE_ERROR;
    if (b) {
        do {
            // With -1 one step copies all remaining pages, so no write can come between two steps
            // and make the copy start over. A busy or locked database is tried again after 50 ms.
            rc = sqlite3_backup_step(b, -1); // all pages under one read lock
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                sqlite3_sleep(50);
        } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
        sqlite3_backup_finish(b);
    }
    // sqlite3_backup_finish leaves its error on the destination, so a copy counts only when the
    // last step said done and the destination reports no error.
    if (rc != SQLITE_DONE || sqlite3_errcode(dst) != SQLITE_OK) {
        QString why = QString::fromUtf8(sqlite3_errstr(rc == SQLITE_DONE ? sqlite3_errcode(dst) : rc));
        // The system's own reason ("No space left on device") says more.
        if (const int sys = sqlite3_system_errno(dst))
            why += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(sys)));
        closeBoth();
        Fail(QStringLiteral("cannot back up %1 to %2: %3").arg(db.connection, to, why));
    }
    // A copy that keeps no write-ahead log beside it.
    sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    QList<Listed> listed;
    sqlite3_stmt* q = nullptr;
    rc = sqlite3_prepare_v2(dst, kListSql, -1, &q, nullptr);
    // If preparing fails, rc keeps that error; if it succeeds, rc ends as the last step's result.
    // The single test for SQLITE_DONE below therefore covers both.
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(q)) == SQLITE_ROW)
            listed.append({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))),
                           sqlite3_column_int64(q, 1),
                           QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q, 2))),
                           sqlite3_column_int(q, 3) != 0});
        sqlite3_finalize(q);
    }
    // A list cut short (a damaged page) would leave files out unsaid.
    if (rc != SQLITE_DONE) {
        const QString why = QString::fromUtf8(sqlite3_errmsg(dst));
        closeBoth();
        Fail(QStringLiteral("cannot read the documents of %1: %2").arg(db.connection, why));
    }
    // The copy is closed before it is synced, so SQLite has finished with the file by the time
    // SyncFile and the later digest read it.
    closeBoth();
    SyncFile(to);
    return listed;
}

// pg_dump takes a pattern, in which a name unquoted is folded to small
// letters and may match others ("Ward" would dump ward); quoted, it is
// the one name.
QString QuotedPattern(const QString& name)
{
    // An inner quote is doubled: Ward becomes "Ward", and a"b becomes "a""b".
    QString quoted = name;
    return QLatin1Char('"') + quoted.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// PostgreSQL: pg_dump of the schema's tables, in the snapshot the document
// list is read in.
QList<Listed> BackUpPostgres(const Database& db, const QString& to, QString* schema)
{
    QSqlDatabase c = ThreadConnection(db);
    // Repeatable read gives the whole transaction one snapshot, so the document list and the
    // exported snapshot describe the same state of the database.
    Run(c, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    QList<Listed> listed;
    try {
        QSqlQuery s = Run(c, QStringLiteral("SELECT current_schema(), pg_export_snapshot()"));
        if (!s.next())
            Fail(QStringLiteral("cannot take a snapshot of the database"));
        *schema = s.value(0).toString();
        // pg_dump joins this snapshot from its own connection. PostgreSQL keeps an exported
        // snapshot usable only while the exporting transaction is open, so the COMMIT has to wait
        // until pg_dump has ended.
        const QString snapshot = s.value(1).toString();
        s.finish();
        QSqlQuery q = Run(c, QString::fromLatin1(kListSql));
        while (q.next())
            listed.append(
                {q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toInt() != 0});
        q.finish();
        RunTool(QStringLiteral("pg_dump"),
                {QStringLiteral("--format=custom"), QStringLiteral("--no-owner"), QStringLiteral("--no-privileges"),
                 QStringLiteral("--schema=") + QuotedPattern(*schema), QStringLiteral("--snapshot=") + snapshot,
                 QStringLiteral("--file=") + to},
                PgEnvironment(db.connection));
    } catch (...) {
        // Ends the transaction before passing the error on, since the thread's connection may be
        // used again and must not stay inside it.
        Run(c, QStringLiteral("ROLLBACK"));
        throw;
    }
    Run(c, QStringLiteral("COMMIT"));
    SyncFile(to);
    return listed;
}

// Makes missing parent folders too, and a folder that exists already is no error.
void MakeFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        Fail(QStringLiteral("cannot make the folder %1").arg(path));
}

// Tabs separate the manifest's fields and newlines its lines, so either inside a value would break
// the count that ReadBackupManifest insists on; each becomes a space.
QString Field(const QString& s)
{
    QString t = s;
    return t.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// Store files that are not the store's own bookkeeping.
bool StoreHoldsFiles(const QString& dir)
{
    // Without QDir::Hidden, names starting with a dot are not listed, and subfolders never are, so
    // an .incoming folder does not make a store count as full. A folder that does not exist gives
    // an empty list.
    return !QDir(dir).entryList(QDir::Files).isEmpty();
}

// A database with tables but no patients, documents or accounts counts as empty, so a site that
// was started once and never used can still be restored into. A single account is enough to make
// it hold data.
bool SqliteHoldsData(const Database& db)
{
    if (!QFileInfo::exists(db.connection))
        return false;
    if (SchemaVersion(db) == 0)
        return false;
    QSqlDatabase c = ThreadConnection(db);
    QSqlQuery q = Run(c, QStringLiteral("SELECT (SELECT COUNT(*) FROM patients) + (SELECT COUNT(*) FROM documents) + "
                                        "(SELECT COUNT(*) FROM accounts)"));
    const bool holds = q.next() && q.value(0).toLongLong() > 0;
    q.finish();
    return holds;
}

// Copies a file of the backup into place and checks what was copied: the
// digests were checked before, but this is another read of the file.
void RestoreFile(const QString& from, const QString& to, qint64 size, const QString& sha256)
{
    // The digest returned by the copy is compared with the manifest's. On a mismatch only this
    // copy is removed; what was restored before it stays.
    const FileDigest got = CopyFileDurably(from, to);
    if (got.sha256 != sha256 || got.size != size) {
        QFile::remove(to);
        Fail(QStringLiteral("%1 changed while it was restored; the restore is incomplete").arg(from));
    }
}

} // namespace

// Drops the leading "db." of the group, so db.ward gives the folder ward. A name that
// IsSafeFileName refuses becomes main. Renaming a group in the configuration changes this name,
// and with several databases a restore then no longer finds its backup.
QString BackupName(const Database& db)
{
    QString name = db.group.startsWith(QLatin1String("db.")) ? db.group.mid(3) : db.group;
    return IsSafeFileName(name) ? name : QStringLiteral("main");
}

// Several classes may share one database, which must be copied or restored once. Two entries are
// the same when driver and connection text are equal; the first one met is kept, and its group and
// store folders are the ones used.
QList<Database> DistinctDatabases(const ServerConfig& config)
{
    QList<Database> out;
    QSet<QString> seen;
    for (const Database& db : config.classes) {
        const QString key = db.driver + QLatin1Char('|') + db.connection;
        if (!seen.contains(key)) {
            seen.insert(key);
            out.append(db);
        }
    }
    return out;
}

// Refuses a folder with anything in it, hidden entries included, so files of two backups never
// mix. An exception part way leaves the folder as it is, without a MANIFEST, and
// ReadBackupManifest then refuses it.
BackupSummary BackupSite(const ServerConfig& config, const QString& dir)
{
    const QDir out(dir);
    if (out.exists() && !out.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        Fail(QStringLiteral("%1 is not empty; a backup goes into a new or empty folder").arg(dir));
    MakeFolder(dir);
    BackupManifest m;
    m.created = NowText();
    m.schema = CurrentSchemaVersion();
    BackupSummary summary;
    QSet<QString> names;
    for (const Database& db : DistinctDatabases(config)) {
        const QString name = BackupName(db);
        // The name is also the folder, so a second database of the same name would write over the
        // first one's copy. This happens when two groups both fall back to main, for example.
        if (names.contains(name))
            Fail(QStringLiteral("two databases are named %1 in the configuration").arg(name));
        names.insert(name);
        MakeFolder(out.filePath(name + QStringLiteral("/content")));
        MakeFolder(out.filePath(name + QStringLiteral("/archive")));
        BackupDatabase bd;
        bd.name = name;
        bd.driver = db.driver;
        bd.file = name + (IsPostgres(db) ? QStringLiteral("/database.pgdump") : QStringLiteral("/database.sqlite"));
        // The snapshot comes before the file copies: documents imported later are not in the list,
        // so the backup does not hold files its database knows nothing of.
        const QList<Listed> listed = IsPostgres(db) ? BackUpPostgres(db, out.filePath(bd.file), &bd.pgSchema)
                                                    : BackUpSqlite(db, out.filePath(bd.file));
        // Read back from the finished file, because SQLite or pg_dump wrote it and no digest was
        // taken on the way. A restore compares against these values.
        const auto digest = DigestFile(out.filePath(bd.file));
        if (!digest)
            Fail(QStringLiteral("cannot read back %1").arg(out.filePath(bd.file)));
        bd.size = digest->size;
        bd.sha256 = digest->sha256;
        m.databases.append(bd);
        summary.bytes += bd.size;
        for (const Listed& l : listed) {
            if (!IsSafeFileName(l.name)) {
                summary.warnings << QStringLiteral("%1: the database names a file %2 the store cannot hold; left out")
                                        .arg(name, l.name);
                continue;
            }
            // Where the snapshot says it is; an archive move under way may
            // have it in the other store.
            const QString home = l.online ? db.contentStore : db.archiveStore;
            const QString other = l.online ? db.archiveStore : db.contentStore;
            QString from = QDir(home).filePath(l.name);
            if (!QFileInfo::exists(from))
                from = QDir(other).filePath(l.name);
            if (!QFileInfo::exists(from)) {
                summary.warnings << QStringLiteral("%1: %2 is missing from the store; left out").arg(name, l.name);
                continue;
            }
            // The folder follows the snapshot's online flag even if the file was found in the
            // other store, so a restore puts it where the restored database expects it.
            BackupFile f{name, l.online ? QStringLiteral("content") : QStringLiteral("archive"), l.name, 0, {}};
            const FileDigest d = CopyFileDurably(from, out.filePath(f.Path()));
            // Only a warning: the damaged file may be the sole copy left. The manifest gets the
            // digest of what was actually copied, so the restore accepts it, and the database
            // still holds the import digest that shows the difference.
            if (d.sha256 != l.sha256 || d.size != l.size)
                summary.warnings << QStringLiteral(
                                        "%1: %2 differs from the digest stored at import; backed up as found")
                                        .arg(name, l.name);
            f.size = d.size;
            f.sha256 = d.sha256;
            m.files.append(f);
            summary.bytes += d.size;
        }
        // Syncing the folders makes the new names durable, not just the contents; it has to be
        // done before the MANIFEST vouches for them.
        SyncDirectory(out.filePath(name + QStringLiteral("/content")));
        SyncDirectory(out.filePath(name + QStringLiteral("/archive")));
        SyncDirectory(out.filePath(name));
        ++summary.databases;
    }
    summary.files = int(m.files.size());

    // The marker last: written, synced, then renamed into place, so a folder
    // with a MANIFEST holds everything it lists.
    QString text;
    QTextStream ts(&text);
    ts << kManifestHeader << '\n' << "created\t" << m.created << '\n' << "schema\t" << m.schema << '\n';
    for (const BackupDatabase& d : m.databases)
        ts << "database\t" << d.name << '\t' << d.driver << '\t' << d.file << '\t' << d.size << '\t' << d.sha256 << '\t'
           << Field(d.pgSchema) << '\n';
    for (const BackupFile& f : m.files)
        ts << "file\t" << f.database << '\t' << f.store << '\t' << f.name << '\t' << f.size << '\t' << f.sha256 << '\n';
    ts.flush();
    const QString temp = out.filePath(kManifest + QStringLiteral(".new"));
    {
        QFile mf(temp);
        const QByteArray bytes = text.toUtf8();
        if (!mf.open(QIODevice::WriteOnly | QIODevice::Truncate) || mf.write(bytes) != bytes.size() || !mf.flush()) {
            mf.remove();
            Fail(QStringLiteral("cannot write %1: %2").arg(temp, mf.errorString()));
        }
    }
    SyncFile(temp);
    // The temporary file is in the same folder, so the rename replaces the name in one step and a
    // reader sees either no MANIFEST or a whole one.
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(out.filePath(kManifest)).constData()) != 0)
        Fail(QStringLiteral("cannot put the MANIFEST of %1 in place").arg(dir));
    // Without this the rename itself could be lost in a power failure after the backup was
    // reported as done.
    SyncDirectory(dir);
    return summary;
}

// Accepts only lines it knows with the exact number of fields, and throws on the first other one:
// skipping a line could leave a file out of the restore without a word. Paths are checked as well,
// so they stay inside the backup folder.
BackupManifest ReadBackupManifest(const QString& dir)
{
    QFile f(QDir(dir).filePath(kManifest));
    if (!f.open(QIODevice::ReadOnly))
        Fail(QStringLiteral("%1 holds no complete backup (no MANIFEST: the backup was interrupted or this is another "
                            "folder)")
                 .arg(dir));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.value(0) != kManifestHeader)
        Fail(QStringLiteral("%1/MANIFEST is not a docserver backup manifest").arg(dir));
    BackupManifest m;
    for (const QString& line : lines.mid(1)) {
        // Empty fields are kept here, unlike empty lines above. A SQLite database has no schema
        // name, so its line ends in a tab and still splits into 7 fields.
        const QStringList p = line.split(QLatin1Char('\t'));
        // Stays true for a line without a number; toInt and toLongLong set it to false when a
        // number does not parse.
        bool ok = true;
        if (p.value(0) == QLatin1String("created") && p.size() == 2) {
            m.created = p[1];
        } else if (p.value(0) == QLatin1String("schema") && p.size() == 2) {
            m.schema = p[1].toInt(&ok);
        } else if (p.value(0) == QLatin1String("database") && p.size() == 7) {
            m.databases.append({p[1], p[2], p[3], p[4].toLongLong(&ok), p[5], p[6]});
        } else if (p.value(0) == QLatin1String("file") && p.size() == 6 && IsSafeFileName(p[3]) &&
                   (p[2] == QLatin1String("content") || p[2] == QLatin1String("archive"))) {
            m.files.append({p[1], p[2], p[3], p[4].toLongLong(&ok), p[5]});
        } else {
            ok = false;
        }
        if (!ok)
            Fail(QStringLiteral("%1/MANIFEST has a line it should not: %2").arg(dir, line.left(80)));
    }
    // The path must be the database's name, /database. and an ending: main/database.sqlite passes
    // for main, while ../other.sqlite does not.
    for (const BackupDatabase& d : m.databases)
        if (!IsSafeFileName(d.name) ||
            d.file != d.name + QStringLiteral("/database.") + d.file.section(QLatin1Char('.'), -1))
            Fail(QStringLiteral("%1/MANIFEST names a database file outside its folder").arg(dir));
    // A file's folder is its database's: never one outside the backup, nor
    // one of a database the backup does not hold.
    QSet<QString> names;
    // Collected after all lines are read, so a file line may come before the line of its database.
    for (const BackupDatabase& d : m.databases)
        names.insert(d.name);
    for (const BackupFile& f : m.files)
        if (!names.contains(f.database))
            Fail(QStringLiteral("%1/MANIFEST names a file outside the backup's databases: %2/%3/%4")
                     .arg(dir, f.database.left(80), f.store, f.name));
    return m;
}

// Works in three passes: the whole backup is verified, then all targets are checked, then they are
// written one by one. The first two change no stored data, so a refusal there leaves the site
// usable as it was. A failure in the third leaves what is already written, and a second attempt
// may be refused because the stores now hold files.
RestoreSummary RestoreSite(const ServerConfig& config, const QString& dir)
{
    const BackupManifest m = ReadBackupManifest(dir);
    // An older version is accepted, since EnsureSchema upgrades the database once it is in place;
    // a newer one has tables this program does not know.
    if (m.schema > CurrentSchemaVersion())
        Fail(QStringLiteral("the backup has schema version %1, newer than this docserver's %2")
                 .arg(m.schema)
                 .arg(CurrentSchemaVersion()));
    const QDir in(dir);
    // Every file as the manifest has it, before anything is changed.
    for (const BackupDatabase& d : m.databases) {
        const auto got = DigestFile(in.filePath(d.file));
        if (!got || got->sha256 != d.sha256 || got->size != d.size)
            Fail(QStringLiteral("%1 is missing or changed since the backup was made").arg(in.filePath(d.file)));
    }
    for (const BackupFile& f : m.files) {
        const auto got = DigestFile(in.filePath(f.Path()));
        if (!got || got->sha256 != f.sha256 || got->size != f.size)
            Fail(QStringLiteral("%1 is missing or changed since the backup was made").arg(in.filePath(f.Path())));
    }
    const QList<Database> targets = DistinctDatabases(config);
    // Matches by name, except when backup and configuration hold one database each: these belong
    // together whatever they are called, so a backup of ward can go into a site whose only
    // database is main. With more than one on either side the names must agree.
    auto backupOf = [&](const Database& db) -> const BackupDatabase* {
        for (const BackupDatabase& d : m.databases)
            if (d.name == BackupName(db) || (targets.size() == 1 && m.databases.size() == 1))
                return &d;
        return nullptr;
    };
    // All targets are checked before the first is written, so an unsuitable second database does
    // not leave the first one restored alone.
    for (const Database& db : targets) {
        const BackupDatabase* d = backupOf(db);
        if (!d)
            Fail(QStringLiteral("the backup holds no database %1").arg(BackupName(db)));
        // The copy is in its engine's own format, a SQLite file or a pg_dump archive, so it cannot
        // go into the other engine.
        if (d->driver != db.driver)
            Fail(QStringLiteral("the backup of %1 is a %2 database, the configured one %3")
                     .arg(d->name, d->driver, db.driver));
        // PostgreSQL is judged more strictly: any schema version counts as data, because
        // pg_restore would collide with tables that exist. A SQLite file is replaced as a whole,
        // so empty tables in it do no harm.
        const bool holds = IsPostgres(db) ? SchemaVersion(db) > 0 : SqliteHoldsData(db);
        if (holds || StoreHoldsFiles(db.contentStore) || StoreHoldsFiles(db.archiveStore))
            Fail(QStringLiteral("[%1] holds data already; restore goes into an empty site (a new database and "
                                "empty stores)")
                     .arg(db.group.isEmpty() ? BackupName(db) : db.group));
    }

    RestoreSummary summary;
    for (const Database& db : targets) {
        const BackupDatabase* d = backupOf(db);
        if (!PrepareStore(db.contentStore) || !QDir().mkpath(db.archiveStore))
            Fail(QStringLiteral("cannot prepare the stores of %1").arg(BackupName(db)));
        if (IsPostgres(db)) {
            QSqlDatabase c = ThreadConnection(db);
            QSqlQuery s = Run(c, QStringLiteral("SELECT current_schema()"));
            const QString schema = s.next() ? s.value(0).toString() : QString();
            s.finish();
            // The dump names its tables with their schema, so they would land there whatever the
            // configured database uses, and the server would then not find them.
            if (schema != d->pgSchema)
                Fail(QStringLiteral("the backup's tables are in schema %1, the configured database uses %2; "
                                    "restore into a database whose search_path starts with %1")
                         .arg(d->pgSchema, schema.isEmpty() ? QStringLiteral("none") : schema));
            CloseThreadConnection(db);
            // pg_restore reads a copy whose digest is the MANIFEST's, not the
            // backup's file once more (a share could change between reads).
            // It goes in the store's incoming area, which a start empties.
            const QString dump =
                QDir(db.contentStore).filePath(QStringLiteral(".incoming/restore-%1.dump").arg(RandomHex(6)));
            // Removes the copy on every way out of this block, a thrown error included.
            const auto removeDump = qScopeGuard([&] { QFile::remove(dump); });
            RestoreFile(in.filePath(d->file), dump, d->size, d->sha256);
            // Everything but the schema itself, which exists already.
            const QProcessEnvironment env = PgEnvironment(db.connection);
            // Run directly and not through RunTool, which does not hand back the normal output;
            // the listing is that output.
            QProcess list;
            list.setProcessEnvironment(env);
            list.start(QStringLiteral("pg_restore"), {QStringLiteral("--list"), dump});
            if (!list.waitForFinished(-1) || list.exitCode() != 0)
                Fail(QStringLiteral("pg_restore cannot read %1").arg(in.filePath(d->file)));
            QStringList entries;
            // Drops the entry that would create the schema: it exists, as current_schema() has
            // just returned it, and with --exit-on-error the attempt to create it again would end
            // the restore.
            for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n')))
                if (!line.contains(QLatin1String(" SCHEMA - ")))
                    entries << line;
            QDir tmp = QDir::temp();
            const QString useList = tmp.filePath(QStringLiteral("docserver-restore-%1.list").arg(RandomHex(6)));
            {
                QFile lf(useList);
                if (!lf.open(QIODevice::WriteOnly) || lf.write(entries.join(QLatin1Char('\n')).toUtf8()) < 0)
                    Fail(QStringLiteral("cannot write %1").arg(useList));
            }
            try {
                // One transaction together with --exit-on-error: a failing entry undoes the whole
                // restore and leaves no half-filled tables.
                RunTool(QStringLiteral("pg_restore"),
                        {QStringLiteral("--no-owner"), QStringLiteral("--no-privileges"),
                         QStringLiteral("--exit-on-error"), QStringLiteral("--single-transaction"),
                         QStringLiteral("--use-list=") + useList,
                         QStringLiteral("--dbname=") + env.value(QStringLiteral("PGDATABASE")), dump},
                        env);
            } catch (...) {
                QFile::remove(useList);
                throw;
            }
            QFile::remove(useList);
        } else {
            // SqliteHoldsData may have opened the old file on this thread; the connection must be
            // closed before the file under it is replaced.
            CloseThreadConnection(db);
            // A log or journal left from the former database would be taken for the new file's
            // own, and SQLite could replay its pages into it.
            for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
                QFile::remove(db.connection + suffix);
            MakeFolder(QFileInfo(db.connection).absolutePath());
            RestoreFile(in.filePath(d->file), db.connection, d->size, d->sha256);
            SyncDirectory(QFileInfo(db.connection).absolutePath());
        }
        for (const BackupFile& f : m.files) {
            // Compared with the backup's name, not the target's, because the two may differ when
            // each side has a single database.
            if (f.database != d->name)
                continue;
            // ReadBackupManifest lets only content and archive through, so anything else here is
            // archive.
            const QString store = f.store == QLatin1String("content") ? db.contentStore : db.archiveStore;
            RestoreFile(in.filePath(f.Path()), QDir(store).filePath(f.name), f.size, f.sha256);
            ++summary.files;
        }
        // The copied files' names are made durable before this database is counted as restored.
        SyncDirectory(db.contentStore);
        SyncDirectory(db.archiveStore);
        // An older backup is brought up to this program's schema.
        EnsureSchema(db);
        CloseThreadConnection(db);
        ++summary.databases;
    }
    return summary;
}

} // namespace dv::appserver
