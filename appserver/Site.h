#pragma once

// The data of one site: patients, visits, documents, accounts, off-line
// requests and audit, over one Qt SQL connection. Every statement is
// parameterised. Functions throw SqlError when the database fails.

#include <QDate>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVector>
#include <optional>

class QSqlQuery;

namespace dv::appserver {

inline constexpr char kTimeFormat[] = "yyyy-MM-ddTHH:mm:ss";

QString TimeText(const QDateTime& t);
QDateTime ParseTime(const QString& text); // invalid when malformed
QString NowText();
QString RandomHex(int bytes);

struct VisitRecord {
    int id = 0;
    QString hn;
    int kind = 1; // 1 VN, 2 AN
    QString number;
    QDateTime time;
    QString timeText; // as stored, kTimeFormat
    QString key1;
    QString key2;
    QString serverHost; // empty: this server
    bool online = true;
};

struct DocumentRecord {
    int id = 0;
    int visitId = 0;
    int docClass = 1; // 1 image, 2 object
    QString comment;
    QString fileName;
    int level = 1;
    int type = 3;
    int source = 1;
    qint64 size = 0;
    QString sha256;
    QString addedBy;
    QString addedAt;
    bool deleted = false;
};

struct AccountRecord {
    int id = 0;
    QString name;
    QString hash;
    QString description;
    bool canSearch = false;
    bool canAdd = false;
    int clearance = 1;
    bool disabled = false;
};

struct AuditRecord {
    QString at;
    QString account;
    QString peer;
    QString action;
    QString hn;
    int visitId = 0;
    QString detail;
};

// Patients
void PutPatient(QSqlDatabase& c, const QString& hn, const QString& name); // adds, or renames when given a name
// Adds the patient unless present (a concurrent add is no error).
void EnsurePatient(QSqlDatabase& c, const QString& hn, const QString& name);
std::optional<QString> PatientName(QSqlDatabase& c, const QString& hn);
struct PatientRecord {
    QString hn;
    QString name;
    QDate birthDate; // invalid when not known
    int sex = 0;     // 0 not known, 1 male, 2 female
};
// Records a patient's date of birth and sex.
void SetPatientDetails(QSqlDatabase& c, const QString& hn, const QDate& birthDate, int sex);
QVector<PatientRecord> FindPatientsByName(QSqlDatabase& c, const QString& namePart, int maxRows);
// The condition of the names holding a Thai letter (thai) or a character
// that is neither Thai nor a space; each kind has an index of the names in
// their listed order made with this very text.
QString NameScriptCondition(bool pg, bool thai);

// Visits
// The visit of the query's current row, whose first nine columns are
// id, hn, kind, number, visit_time, key1, key2, server_host, online.
VisitRecord ReadVisit(const QSqlQuery& q);
// The columns ReadVisit and ReadDocument read, in their order; each named
// as a column of `table` when one is given (for joins). A join's further
// columns follow at these counts.
QString VisitColumns(const QString& table = {});
QString DocumentColumns(const QString& table = {});
inline constexpr int kVisitColumnCount = 9;
inline constexpr int kDocumentColumnCount = 13;

VisitRecord InsertVisit(QSqlDatabase& c, const QString& hn, int kind, const QString& number, const QDateTime& time,
                        bool online = true, const QString& serverHost = {});
// The visit of that number, created when absent (safe against a concurrent
// creation of the same visit).
VisitRecord FindOrCreateVisit(QSqlDatabase& c, const QString& hn, int kind, const QString& number,
                              const QDateTime& time);
std::optional<VisitRecord> VisitByKeys(QSqlDatabase& c, const QString& key1, const QString& key2);
std::optional<VisitRecord> VisitById(QSqlDatabase& c, int id);
std::optional<VisitRecord> VisitByNumber(QSqlDatabase& c, const QString& hn, int kind, const QString& number);
// Visits of `hn` from `first` to `last` (whole days), kind/number when kind > 0,
// the `limit` most recent, most recent first.
QVector<VisitRecord> SearchVisits(QSqlDatabase& c, const QString& hn, const QDate& first, const QDate& last, int kind,
                                  const QString& number, int limit);
void SetVisitOnline(QSqlDatabase& c, int visitId, bool online);
// Within a write transaction: whether the visit is on-line, its row locked
// as a restore worker locks it (TakeDueVisit), so that no restore of it runs
// until the transaction ends.
bool LockedVisitOnline(QSqlDatabase& c, bool pg, int visitId);
void SetVisitServerHost(QSqlDatabase& c, int visitId, const QString& host);

// Documents
QVector<DocumentRecord> VisitDocuments(QSqlDatabase& c, int visitId, bool withDeleted = false);
// The document of the query's current row, whose columns from `first` on
// are DocumentColumns().
DocumentRecord ReadDocument(const QSqlQuery& q, int first = 0);
DocumentRecord InsertDocument(QSqlDatabase& c, DocumentRecord d);
std::optional<DocumentRecord> DocumentByFileName(QSqlDatabase& c, const QString& fileName);
// The visit with these keys and its document stored as `fileName`, in one
// statement; no document when the visit holds no file of that name.
struct VisitWithDocument {
    VisitRecord visit;
    std::optional<DocumentRecord> document;
};
std::optional<VisitWithDocument> VisitDocumentByKeys(QSqlDatabase& c, const QString& key1, const QString& key2,
                                                     const QString& fileName);
// The change of keys and the deletion of a document that is as the caller
// read it: not deleted, `present` its comment, at most at `maxLevel`. False
// when it is not (another session changed it meanwhile), and nothing changed.
bool UpdateDocumentKeys(QSqlDatabase& c, int documentId, const QString& present, int maxLevel, const QString& comment,
                        int level, int type, int source);
bool MarkDocumentDeleted(QSqlDatabase& c, int documentId, const QString& present, int maxLevel, const QString& by);
// Listed again: a deletion undone, or a file found again.
void UndeleteDocument(QSqlDatabase& c, int documentId);
// The `deleted` value of a row whose file was found missing: hidden from
// lists like a deleted one, but not offered for restoring.
inline constexpr int kDeletedFileMissing = 2;
void MarkDocumentFileMissing(QSqlDatabase& c, int documentId);
QVector<DocumentRecord> DeletedDocuments(QSqlDatabase& c);

// Accounts
std::optional<AccountRecord> AccountByName(QSqlDatabase& c, const QString& name);
// The accounts table's columns in the order ReadAccountRow reads them,
// from the column `first` of a row on.
QString AccountColumns();
AccountRecord ReadAccountRow(const QSqlQuery& q, int first = 0);
QVector<AccountRecord> Accounts(QSqlDatabase& c);
int InsertAccount(QSqlDatabase& c, const AccountRecord& a); // a.hash already set
void UpdateAccountPassword(QSqlDatabase& c, int id, const QString& hash, const QString& description);
void UpdateAccountDescription(QSqlDatabase& c, int id, const QString& description);
void SetAccountDisabled(QSqlDatabase& c, int id, bool disabled);
QString RightsText(const AccountRecord& a); // "search, add documents, level 2"

// Off-line requests
void AddOfflineRequest(QSqlDatabase& c, int visitId, const QString& account, const QDateTime& due);
int CancelOfflineRequests(QSqlDatabase& c, int visitId, const QString& account); // rows withdrawn
bool HasPendingRequest(QSqlDatabase& c, int visitId);
// Within a write transaction: the next visit after `after` (by id) with a
// request due at `now`, locked against other servers' restore workers; 0
// when none is left.
int TakeDueVisit(QSqlDatabase& c, bool pg, const QDateTime& now, int after);
// Whether the visit still has a request due (read after taking it: another
// server may have restored it just before).
bool IsVisitDue(QSqlDatabase& c, int visitId, const QDateTime& now);
void FinishOfflineRequests(QSqlDatabase& c, int visitId);
// The visit's pending requests fall due again at `due` (a restore that failed).
void PostponeOfflineRequests(QSqlDatabase& c, int visitId, const QDateTime& due);

// Audit
void AddAudit(QSqlDatabase& c, const AuditRecord& r);
// `count` rows in one statement, kept prepared for that count.
void AddAuditRows(QSqlDatabase& c, const AuditRecord* rows, int count);
QVector<AuditRecord> ReadAudit(QSqlDatabase& c, const QString& hn, const QString& account, const QString& from,
                               const QString& to);

} // namespace dv::appserver
