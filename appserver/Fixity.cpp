#include "appserver/Fixity.h"

#include "appserver/Backup.h"
#include "appserver/ContentStore.h"
#include "appserver/FileCopy.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace dv::appserver {

namespace {

struct Stored {
    int id = 0;
    QString name;
    qint64 size = 0;
    QString sha256;
    bool online = true;
    QString hn;
    int deleted = 0;
    int visitId = 0;
};

QList<Stored> StoredDocuments(const Database& db, const FixityOptions& o)
{
    QString sql = QStringLiteral("SELECT d.id, d.file_name, d.size, d.sha256, v.online, v.hn, d.deleted, d.visit_id "
                                 "FROM documents d "
                                 "JOIN visits v ON v.id = d.visit_id WHERE 1 = 1");
    QVariantList values;
    if (!o.hn.isEmpty()) {
        sql += QStringLiteral(" AND v.hn = ?");
        values << o.hn;
    }
    if (!o.since.isEmpty()) {
        sql += QStringLiteral(" AND d.added_at >= ?");
        values << o.since;
    }
    sql += QStringLiteral(" ORDER BY d.id");
    QSqlDatabase c = ThreadConnection(db);
    QSqlQuery q = Run(c, sql, values);
    QList<Stored> out;
    while (q.next())
        out.append({q.value(0).toInt(), q.value(1).toString(), q.value(2).toLongLong(), q.value(3).toString(),
                    q.value(4).toInt() != 0, q.value(5).toString(), q.value(6).toInt(), q.value(7).toInt()});
    return out;
}

bool FileHasRow(QSqlDatabase& c, const QString& name)
{
    QSqlQuery q = Run(c, QStringLiteral("SELECT 1 FROM documents WHERE file_name = ?"), {name});
    return q.next();
}

// The backup's copies of this database's files, by name.
QHash<QString, QString> BackupCopies(const Database& db, const QString& dir)
{
    QHash<QString, QString> copies; // name -> path
    if (dir.isEmpty())
        return copies;
    const BackupManifest m = ReadBackupManifest(dir);
    const QString name = BackupName(db);
    const bool only = m.databases.size() == 1;
    for (const BackupFile& f : m.files)
        if (f.database == name || only)
            copies.insert(f.name, QDir(dir).filePath(f.Path()));
    return copies;
}

// Puts the backup's copy of `s` back, when it has the recorded digest.
bool Repair(const Stored& s, const QString& store, const QHash<QString, QString>& copies)
{
    const auto it = copies.constFind(s.name);
    if (it == copies.constEnd())
        return false;
    const auto d = DigestFile(*it);
    if (!d || d->sha256 != s.sha256 || d->size != s.size)
        return false;
    try {
        CopyFileDurably(*it, QDir(store).filePath(s.name));
    } catch (const std::exception&) {
        return false;
    }
    SyncDirectory(store);
    const auto again = DigestFile(QDir(store).filePath(s.name));
    return again && again->sha256 == s.sha256;
}

} // namespace

int FixityReport::Unrepaired() const
{
    int n = 0;
    for (const FixityFinding& f : findings)
        if (!f.repaired)
            ++n;
    return n;
}

FixityReport VerifyDatabase(const Database& db, const FixityOptions& o)
{
    const QHash<QString, QString> copies = BackupCopies(db, o.repairFrom);
    FixityReport r;
    QSet<QString> named;
    struct Found {
        Stored s;
        FixityFinding f;
    };
    QList<Found> found;
    int present[2] = {0, 0}; // documents of off-line and on-line visits whose file is there
    for (const Stored& s : StoredDocuments(db, o)) {
        named.insert(s.name);
        ++r.checked;
        const QString home = s.online ? db.contentStore : db.archiveStore;
        const QString other = s.online ? db.archiveStore : db.contentStore;
        QString store = home;
        if (!QFileInfo::exists(QDir(home).filePath(s.name)) && QFileInfo::exists(QDir(other).filePath(s.name)))
            store = other; // an archive move under way
        const auto d = IsSafeFileName(s.name) ? DigestFile(QDir(store).filePath(s.name)) : std::nullopt;
        if (d)
            ++present[s.online];
        if (d && d->sha256 == s.sha256 && d->size == s.size)
            continue;
        found.append({s, {d ? QStringLiteral("changed") : QStringLiteral("missing"), store, s.name, s.hn, false}});
    }
    // A store folder without a single file, where not one of the documents
    // that belong in it found its file, is taken for not mounted (as at
    // start-up, Reconcile.h): nothing is put back into it.
    const auto absent = [&](bool online) {
        return present[online] == 0 &&
               QDir(online ? db.contentStore : db.archiveStore).entryList(QDir::Files).isEmpty();
    };
    const bool absentStore[2] = {absent(false), absent(true)};
    for (Found& x : found) {
        const Stored& s = x.s;
        FixityFinding& f = x.f;
        if (!o.repairFrom.isEmpty() && IsSafeFileName(s.name) && !absentStore[s.online])
            f.repaired = Repair(s, f.store, copies);
        if (f.repaired && s.deleted == kDeletedFileMissing) {
            // The start-up reconciliation had hidden the row for its missing
            // file (Reconcile.h); with the file back it is listed again.
            QSqlDatabase c = ThreadConnection(db);
            Transaction t(c);
            UndeleteDocument(c, s.id);
            AddAudit(c, {QString(), QStringLiteral("docserver"), QStringLiteral("local"),
                         QStringLiteral("file-repaired"), s.hn, s.visitId, s.name});
            t.Commit();
        }
        r.findings.append(f);
    }
    if (o.hn.isEmpty() && o.since.isEmpty()) {
        // The whole database was read: any other file in the stores is one
        // it does not know. (The hidden incoming area is the store's own.)
        // Beside a running server, an upload may have put its file in place
        // and still hold it until its row commits, or have committed since
        // the rows were read: neither is orphaned.
        QSqlDatabase c = ThreadConnection(db);
        for (const QString& store : {db.contentStore, db.archiveStore})
            for (const QString& name : QDir(store).entryList(QDir::Files, QDir::Name))
                if (!named.contains(name) && !FileInFlight(QDir(store).filePath(name)) && !FileHasRow(c, name))
                    r.findings.append({QStringLiteral("orphaned"), store, name, QString(), false});
    }
    int missing = 0, changed = 0, orphaned = 0, repaired = 0;
    for (const FixityFinding& f : r.findings) {
        missing += f.kind == QLatin1String("missing");
        changed += f.kind == QLatin1String("changed");
        orphaned += f.kind == QLatin1String("orphaned");
        repaired += f.repaired;
    }
    QSqlDatabase c = ThreadConnection(db);
    Transaction t(c);
    AddAudit(c, {QString(), QStringLiteral("docserver"), QStringLiteral("local"), QStringLiteral("verify"), o.hn, 0,
                 QStringLiteral("checked %1, missing %2, changed %3, orphaned %4, repaired %5%6")
                     .arg(r.checked)
                     .arg(missing)
                     .arg(changed)
                     .arg(orphaned)
                     .arg(repaired)
                     .arg(o.since.isEmpty() ? QString() : QStringLiteral(", since ") + o.since)});
    t.Commit();
    return r;
}

} // namespace dv::appserver
