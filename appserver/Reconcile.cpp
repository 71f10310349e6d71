#include "appserver/Reconcile.h"

#include "appserver/ContentStore.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace dv::appserver {

namespace {

struct StoredRow {
    int id = 0;
    int visitId = 0;
    QString hn;
    QString fileName;
    int deleted = 0;
    bool online = true;
};

QVector<StoredRow> StoredRows(QSqlDatabase& c)
{
    QSqlQuery q = Run(c, QStringLiteral("SELECT d.id, d.visit_id, v.hn, d.file_name, d.deleted, v.online FROM "
                                        "documents d JOIN visits v ON v.id = d.visit_id ORDER BY d.id"));
    QVector<StoredRow> rows;
    while (q.next())
        rows.append({q.value(0).toInt(), q.value(1).toInt(), q.value(2).toString(), q.value(3).toString(),
                     q.value(4).toInt(), q.value(5).toInt() != 0});
    return rows;
}

bool FileHasRow(QSqlDatabase& c, const QString& fileName)
{
    QSqlQuery q = Run(c, QStringLiteral("SELECT 1 FROM documents WHERE file_name = ?"), {fileName});
    return q.next();
}

void AuditFinding(QSqlDatabase& c, const QString& action, const QString& hn, int visitId, const QString& detail)
{
    AddAudit(c, {QString(), QStringLiteral("docserver"), QStringLiteral("local"), action, hn, visitId, detail});
}

} // namespace

ReconcileReport ReconcileStore(const Database& db, const QDateTime& orphansBefore)
{
    ReconcileReport report;
    QSqlDatabase c = ThreadConnection(db);
    const QDir content(db.contentStore);
    const QDir archive(db.archiveStore);
    QSet<QString> named;
    QVector<StoredRow> missing;
    // Files found and missing, of on-line visits' documents and of off-line.
    int found[2] = {0, 0};
    int lost[2] = {0, 0};
    for (const StoredRow& row : StoredRows(c)) {
        ++report.documents;
        named.insert(row.fileName);
        if (row.deleted == kDeletedFileMissing)
            continue;
        // An off-line visit's files may be in either store while it moves
        // (either way, so the content store is looked at again last).
        if (QFileInfo::exists(content.filePath(row.fileName)) || QFileInfo::exists(archive.filePath(row.fileName)) ||
            QFileInfo::exists(content.filePath(row.fileName))) {
            ++found[row.online];
        } else {
            ++lost[row.online];
            missing.append(row);
        }
    }
    // Not one file of the on-line visits where the rows say: the content
    // store is not there (a mount not yet up leaves an empty folder), and
    // marking its documents would hide them for good once it is back.
    if (lost[1] > 0 && found[1] == 0) {
        report.contentStoreAbsent = true;
        report.lines << QStringLiteral(
                            "neither %1 nor %2 holds any of the files of the %3 documents of on-line visits; "
                            "nothing was marked (is the content store mounted?)")
                            .arg(content.absolutePath(), archive.absolutePath(), QString::number(lost[1]));
        return report;
    }
    // The same of the off-line visits: the archive is not there. Their rows
    // are left as they are; the rest is reconciled.
    const bool archiveAbsent = lost[0] > 0 && found[0] == 0;
    if (archiveAbsent)
        report.lines << QStringLiteral("neither %1 nor %2 holds any of the files of the %3 documents of off-line "
                                       "visits; they were not marked (is the archive mounted?)")
                            .arg(content.absolutePath(), archive.absolutePath(), QString::number(lost[0]));
    for (const StoredRow& row : missing) {
        if (archiveAbsent && !row.online)
            continue;
        Transaction t(c);
        MarkDocumentFileMissing(c, row.id);
        AuditFinding(c, QStringLiteral("file-missing"), row.hn, row.visitId, row.fileName);
        t.Commit();
        ++report.missingFiles;
        report.lines << QStringLiteral("document %1 (HN %2) has no file %3; marked as missing its file")
                            .arg(row.id)
                            .arg(row.hn, content.filePath(row.fileName));
    }

    const QString quarantine = QuarantineFolder(db.contentStore);
    const QFileInfoList files = content.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& f : files) {
        if (named.contains(f.fileName()) || !IsSafeFileName(f.fileName()) || f.lastModified() >= orphansBefore)
            continue;
        // An upload in flight on another server of the site holds its file
        // until its row is committed; one that committed since the rows
        // were read has its row now.
        if (FileInFlight(f.absoluteFilePath()) || FileHasRow(c, f.fileName()))
            continue;
        if (!QDir().mkpath(quarantine) || !MoveStoreFile(db.contentStore, quarantine, f.fileName())) {
            report.lines << QStringLiteral("cannot move %1, which no document names, to %2")
                                .arg(f.absoluteFilePath(), quarantine);
            continue;
        }
        AuditFinding(c, QStringLiteral("file-quarantined"), {}, 0, f.fileName());
        ++report.quarantined;
        report.lines << QStringLiteral("%1 belongs to no document; moved to %2").arg(f.absoluteFilePath(), quarantine);
    }
    return report;
}

} // namespace dv::appserver
