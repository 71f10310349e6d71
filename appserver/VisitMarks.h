#pragma once

// When each account last opened each visit: the marks of visits and
// documents added since. Opening a visit (listing its documents) records the
// newest document then listed; a document is new to the account when it came
// after that. Functions throw SqlError when the database fails.

#include "appserver/Site.h"

#include <QDate>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QVector>
#include <optional>

namespace dv::appserver {

// A patient's search: the name, the visits SearchVisits finds, and which
// of them hold a document (not deleted, at most `clearance`) the account
// has not seen: added since it last opened the visit, or any when it never
// did. One statement, so one round trip on PostgreSQL.
struct MarkedVisits {
    std::optional<QString> name; // none: no such patient
    QVector<VisitRecord> visits;
    QSet<int> withNew;
};
MarkedVisits SearchVisitsWithMarks(QSqlDatabase& c, const QString& hn, const QDate& first, const QDate& last, int kind,
                                   const QString& number, int limit, int accountId, int clearance);

// The visit's documents as VisitDocuments (Site.h) lists them, and the
// newest one the account saw when it last opened the visit (none when it
// never did), in one statement.
QVector<DocumentRecord> VisitDocumentsSeenBy(QSqlDatabase& c, int visitId, int accountId,
                                             std::optional<int>* seenThrough);

// Records that the account opened the visit now, having seen its documents
// up to `seenThrough` (an id). Other accounts' marks stay as they are.
void MarkVisitOpened(QSqlDatabase& c, int accountId, int visitId, int seenThrough);

} // namespace dv::appserver
