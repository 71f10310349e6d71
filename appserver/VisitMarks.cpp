#include "appserver/VisitMarks.h"

#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QSqlQuery>

namespace dv::appserver {

QSet<int> VisitsWithNewDocuments(QSqlDatabase& c, int accountId, const QString& hn, int clearance)
{
    QSqlQuery& q = RunKept(c,
                           QStringLiteral("SELECT DISTINCT d.visit_id FROM visits v JOIN documents d ON d.visit_id = "
                                          "v.id LEFT JOIN visit_opened o ON o.visit_id = v.id AND o.account_id = ? "
                                          "WHERE v.hn = ? AND d.deleted = 0 AND d.level <= ? AND "
                                          "(o.visit_id IS NULL OR d.id > o.seen_through)"),
                           {accountId, hn, clearance});
    QSet<int> out;
    while (q.next())
        out.insert(q.value(0).toInt());
    q.finish();
    return out;
}

std::optional<int> SeenThrough(QSqlDatabase& c, int accountId, int visitId)
{
    QSqlQuery& q =
        RunKept(c, QStringLiteral("SELECT seen_through FROM visit_opened WHERE account_id = ? AND visit_id = ?"),
                {accountId, visitId});
    std::optional<int> out;
    if (q.next())
        out = q.value(0).toInt();
    q.finish();
    return out;
}

void MarkVisitOpened(QSqlDatabase& c, int accountId, int visitId, int seenThrough)
{
    // A mark lost to a power cut only shows a visit as new again: the write
    // need not wait for the disk (SQLite; a crash of this program loses
    // nothing in WAL mode).
    const bool sqlite = c.driverName() == QLatin1String("QSQLITE");
    if (sqlite)
        RunKept(c, QStringLiteral("PRAGMA synchronous=NORMAL")).finish();
    try {
        RunKept(c,
                QStringLiteral("INSERT INTO visit_opened (account_id, visit_id, opened_at, seen_through) VALUES (?, ?, "
                               "?, ?) ON CONFLICT (account_id, visit_id) DO UPDATE SET opened_at = excluded.opened_at, "
                               "seen_through = excluded.seen_through"),
                {accountId, visitId, NowText(), seenThrough})
            .finish();
    } catch (...) {
        if (sqlite)
            RunKept(c, QStringLiteral("PRAGMA synchronous=FULL")).finish();
        throw;
    }
    if (sqlite)
        RunKept(c, QStringLiteral("PRAGMA synchronous=FULL")).finish();
}

} // namespace dv::appserver
