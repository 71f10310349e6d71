#pragma once

// When each account last opened each visit: the marks of visits and
// documents added since. Opening a visit (listing its documents) records the
// newest document then listed; a document is new to the account when it came
// after that. Functions throw SqlError when the database fails.

#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <optional>

namespace dv::appserver {

// The patient's visits that hold a document (not deleted, at most
// `clearance`) the account has not seen: added since it last opened the
// visit, or any when it never did.
QSet<int> VisitsWithNewDocuments(QSqlDatabase& c, int accountId, const QString& hn, int clearance);

// The newest document the account saw in the visit when it last opened it;
// nothing when it never did.
std::optional<int> SeenThrough(QSqlDatabase& c, int accountId, int visitId);

// Records that the account opened the visit now, having seen its documents
// up to `seenThrough` (an id). Other accounts' marks stay as they are.
void MarkVisitOpened(QSqlDatabase& c, int accountId, int visitId, int seenThrough);

} // namespace dv::appserver
