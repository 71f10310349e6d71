#include "appserver/VisitMarks.h"

#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QSqlQuery>

namespace dv::appserver {

MarkedVisits SearchVisitsWithMarks(QSqlDatabase& c, const QString& hn, const QDate& first, const QDate& last, int kind,
                                   const QString& number, int limit, int accountId, int clearance)
{
    // The patient's row, joined to its visits in the range: a patient with
    // none comes back as one row with no visit.
    QString sql =
        QStringLiteral("SELECT %1, EXISTS (SELECT 1 FROM documents d LEFT JOIN visit_opened o ON o.visit_id = "
                       "d.visit_id AND o.account_id = ? WHERE d.visit_id = v.id AND d.deleted = 0 AND d.level <= ? "
                       "AND (o.visit_id IS NULL OR d.id > o.seen_through)), p.name FROM patients p LEFT JOIN visits "
                       "v ON v.hn = p.hn AND v.visit_time >= ? AND v.visit_time < ?")
            .arg(VisitColumns(QStringLiteral("v")));
    QVariantList values = {accountId, clearance, TimeText(first.startOfDay()), TimeText(last.addDays(1).startOfDay())};
    if (kind > 0) {
        sql += QStringLiteral(" AND v.kind = ? AND v.number = ?");
        values << kind << number;
    }
    sql += QStringLiteral(" WHERE p.hn = ? ORDER BY v.visit_time DESC, v.id DESC LIMIT ?");
    values << hn << limit;
    // Two texts (with and without the number), each kept prepared.
    QSqlQuery& q = RunKept(c, sql, values);
    MarkedVisits out;
    while (q.next()) {
        out.name = q.value(kVisitColumnCount + 1).toString();
        if (q.isNull(0))
            continue;
        out.visits.append(ReadVisit(q));
        if (q.value(kVisitColumnCount).toBool())
            out.withNew.insert(out.visits.back().id);
    }
    q.finish();
    return out;
}

QVector<DocumentRecord> VisitDocumentsSeenBy(QSqlDatabase& c, int visitId, int accountId,
                                             std::optional<int>* seenThrough)
{
    // The visit's id stands in a row of its own, so the account's mark
    // comes back when the visit holds no document too.
    QSqlQuery& q = RunKept(
        c,
        QStringLiteral("SELECT %1, o.seen_through FROM (SELECT CAST(? AS INTEGER) AS visit) x LEFT JOIN documents d "
                       "ON d.visit_id = x.visit AND d.deleted = 0 LEFT JOIN visit_opened o ON o.visit_id = x.visit "
                       "AND o.account_id = ? ORDER BY d.doc_class, d.comment, d.id")
            .arg(DocumentColumns(QStringLiteral("d"))),
        {visitId, accountId});
    QVector<DocumentRecord> rows;
    seenThrough->reset();
    while (q.next()) {
        if (!q.isNull(kDocumentColumnCount))
            *seenThrough = q.value(kDocumentColumnCount).toInt();
        if (!q.isNull(0))
            rows.append(ReadDocument(q));
    }
    q.finish();
    return rows;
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
