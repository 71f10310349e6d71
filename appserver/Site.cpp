#include "appserver/Site.h"

#include "appserver/Clock.h"
#include "appserver/Sql.h"

#include <QSqlQuery>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <sodium.h>

namespace dv::appserver {

namespace {

// As many as kVisitColumnCount and kDocumentColumnCount (Site.h) say.
const QString kVisitColumns = QStringLiteral("id, hn, kind, number, visit_time, key1, key2, server_host, online");
const QString kDocumentColumns = QStringLiteral(
    "id, visit_id, doc_class, comment, file_name, level, type, source, size, sha256, added_by, added_at, deleted");

QString Prefixed(const QString& columns, const QString& table)
{
    if (table.isEmpty())
        return columns;
    const QString dot = table + QLatin1Char('.');
    return dot + QString(columns).replace(QLatin1String(", "), QLatin1String(", ") + dot);
}

} // namespace

QString VisitColumns(const QString& table)
{
    return Prefixed(kVisitColumns, table);
}

QString DocumentColumns(const QString& table)
{
    return Prefixed(kDocumentColumns, table);
}

QString AccountColumns()
{
    return QStringLiteral("id, name, hash, description, can_search, can_add, clearance, disabled");
}

AccountRecord ReadAccountRow(const QSqlQuery& q, int first)
{
    AccountRecord a;
    a.id = q.value(first).toInt();
    a.name = q.value(first + 1).toString();
    a.hash = q.value(first + 2).toString();
    a.description = q.value(first + 3).toString();
    a.canSearch = q.value(first + 4).toInt() != 0;
    a.canAdd = q.value(first + 5).toInt() != 0;
    a.clearance = q.value(first + 6).toInt();
    a.disabled = q.value(first + 7).toInt() != 0;
    return a;
}

VisitRecord ReadVisit(const QSqlQuery& q)
{
    VisitRecord v;
    v.id = q.value(0).toInt();
    v.hn = q.value(1).toString();
    v.kind = q.value(2).toInt();
    v.number = q.value(3).toString();
    v.timeText = q.value(4).toString();
    v.time = ParseTime(v.timeText);
    v.key1 = q.value(5).toString();
    v.key2 = q.value(6).toString();
    v.serverHost = q.value(7).toString();
    v.online = q.value(8).toInt() != 0;
    return v;
}

DocumentRecord ReadDocument(const QSqlQuery& q, int first)
{
    DocumentRecord d;
    d.id = q.value(first).toInt();
    d.visitId = q.value(first + 1).toInt();
    d.docClass = q.value(first + 2).toInt();
    d.comment = q.value(first + 3).toString();
    d.fileName = q.value(first + 4).toString();
    d.level = q.value(first + 5).toInt();
    d.type = q.value(first + 6).toInt();
    d.source = q.value(first + 7).toInt();
    d.size = q.value(first + 8).toLongLong();
    d.sha256 = q.value(first + 9).toString();
    d.addedBy = q.value(first + 10).toString();
    d.addedAt = q.value(first + 11).toString();
    d.deleted = q.value(first + 12).toInt() != 0;
    return d;
}

namespace {

// A kept statement done with: reset, so no read stays open.
struct Finished {
    QSqlQuery& q;
    ~Finished() { q.finish(); }
};

std::optional<VisitRecord> OneVisit(QSqlDatabase& c, const QString& where, const QVariantList& values)
{
    QSqlQuery& q = RunKept(c, QStringLiteral("SELECT %1 FROM visits WHERE %2").arg(kVisitColumns, where), values);
    const Finished done{q};
    if (!q.next())
        return std::nullopt;
    return ReadVisit(q);
}

} // namespace

QString TimeText(const QDateTime& t)
{
    return t.toString(QLatin1String(kTimeFormat));
}

namespace {

// Digits of text[from, from + count), or -1.
int Digits(const QString& text, int from, int count)
{
    int n = 0;
    for (int i = from; i < from + count; ++i) {
        const char16_t ch = text[i].unicode();
        if (ch < u'0' || ch > u'9')
            return -1;
        n = n * 10 + (ch - u'0');
    }
    return n;
}

} // namespace

QDateTime ParseTime(const QString& text)
{
    // The stored form, read field by field: a format-driven parse per visit
    // row cost more than the query.
    if (text.size() == 19 && text[4] == u'-' && text[7] == u'-' && text[10] == u'T' && text[13] == u':' &&
        text[16] == u':') {
        const QDate date(Digits(text, 0, 4), Digits(text, 5, 2), Digits(text, 8, 2));
        const QTime time(Digits(text, 11, 2), Digits(text, 14, 2), Digits(text, 17, 2));
        if (Digits(text, 0, 4) >= 0 && date.isValid() && time.isValid())
            return QDateTime(date, time);
    }
    QDateTime t = QDateTime::fromString(text, QLatin1String(kTimeFormat));
    if (!t.isValid())
        t = QDateTime(QDate::fromString(text, Qt::ISODate), QTime(0, 0));
    return t;
}

QString NowText()
{
    return TimeText(ClockNow());
}

QString RandomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toHex());
}

void PutPatient(QSqlDatabase& c, const QString& hn, const QString& name)
{
    QSqlQuery q = Run(c, QStringLiteral("SELECT name FROM patients WHERE hn = ?"), {hn});
    if (!q.next()) {
        Run(c, QStringLiteral("INSERT INTO patients (hn, name, name_fold) VALUES (?, ?, ?)"),
            {hn, name, name.toCaseFolded()});
    } else if (!name.isEmpty() && q.value(0).toString() != name) {
        Run(c, QStringLiteral("UPDATE patients SET name = ?, name_fold = ? WHERE hn = ?"),
            {name, name.toCaseFolded(), hn});
    }
}

void EnsurePatient(QSqlDatabase& c, const QString& hn, const QString& name)
{
    Run(c, QStringLiteral("INSERT INTO patients (hn, name, name_fold) VALUES (?, ?, ?) ON CONFLICT (hn) DO NOTHING"),
        {hn, name, name.toCaseFolded()});
}

std::optional<QString> PatientName(QSqlDatabase& c, const QString& hn)
{
    QSqlQuery& q = RunKept(c, QStringLiteral("SELECT name FROM patients WHERE hn = ?"), {hn});
    const Finished done{q};
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

void SetPatientDetails(QSqlDatabase& c, const QString& hn, const QDate& birthDate, int sex)
{
    Run(c, QStringLiteral("UPDATE patients SET birth_date = ?, sex = ? WHERE hn = ?"),
        {birthDate.isValid() ? birthDate.toString(Qt::ISODate) : QString(), sex == 1 || sex == 2 ? sex : 0, hn});
}

namespace {

// For a part of two characters on SQLite: a MATCH of every trigram of the
// name index that begins with the pair; empty when no trigram has it.
QString PairTrigrams(QSqlDatabase& c, const QString& pair)
{
    const QString after = pair + QString::fromUcs4(U"\U0010FFFF", 1);
    QSqlQuery& terms =
        RunKept(c, QStringLiteral("SELECT term FROM patients_fts_terms WHERE term >= ? AND term < ?"), {pair, after});
    const Finished done{terms};
    QStringList phrases;
    while (terms.next()) {
        QString term = terms.value(0).toString();
        term.replace(QLatin1Char('"'), QLatin1String("\"\""));
        phrases << QLatin1Char('"') + term + QLatin1Char('"');
    }
    return phrases.join(QStringLiteral(" OR "));
}

} // namespace

QString NameScriptCondition(bool pg, bool thai)
{
    // U+0E00 to U+0E7F, the Thai block.
    if (pg)
        return thai ? QStringLiteral("name_fold ~ '[\u0E00-\u0E7F]'")
                    : QStringLiteral("name_fold ~ '[^ \u0E00-\u0E7F]'");
    return thai ? QStringLiteral("name_fold GLOB '*[\u0E00-\u0E7F]*'")
                : QStringLiteral("name_fold GLOB '*[^ \u0E00-\u0E7F]*'");
}

namespace {

// Names the first ordered walk reads for each row asked: a part held by one
// name in 16 of its kind of writing or more is answered by it alone.
constexpr int kWalkNamesPerRow = 16;

// Reading a name that holds the part through an index (the row fetched,
// checked and sorted) costs about as much as walking this many names.
constexpr int kWalkNamesPerIndexRow = 10;

// The number of patients, cheaply: SQLite's largest row id, PostgreSQL's
// estimate from its statistics.
double PatientCount(QSqlDatabase& c, bool pg)
{
    QSqlQuery& q = RunKept(c, pg ? QStringLiteral("SELECT greatest(reltuples, 0) FROM pg_class WHERE oid = "
                                                  "CAST('patients' AS regclass)")
                                 : QStringLiteral("SELECT coalesce(max(rowid), 0) FROM patients"));
    const Finished done{q};
    return q.next() ? q.value(0).toDouble() : 0;
}

bool HasThaiLetter(const QString& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar ch) { return ch.unicode() >= 0x0E00 && ch.unicode() <= 0x0E7F; });
}

QVector<PatientRecord> ReadPatients(QSqlQuery& q)
{
    const Finished done{q};
    QVector<PatientRecord> rows;
    while (q.next())
        rows.append({q.value(0).toString(), q.value(1).toString(),
                     QDate::fromString(q.value(2).toString(), Qt::ISODate), q.value(3).toInt()});
    return rows;
}

// The first maxRows names holding the part, in their listed order, among
// the first `names` names of the part's kind of writing (all of them when
// `names` is 0).
QVector<PatientRecord> WalkNames(QSqlDatabase& c, bool pg, const QString& folded, int names, int maxRows)
{
    const bool thai = HasThaiLetter(folded);
    const QString where = NameScriptCondition(pg, thai);
    if (pg) {
        // The inner LIMIT bounds the names read; the plan walks the index of
        // the kind of writing and stops at maxRows names found. The two
        // limits are written into the statement: with them as parameters
        // the planner prices a plan for any limit above one for the limits
        // given, and plans the statement afresh at every call.
        const QString sql = QStringLiteral("SELECT hn, name, birth_date, sex FROM (SELECT hn, name, name_fold, "
                                           "birth_date, sex FROM patients WHERE %1 ORDER BY name, hn%2) AS w "
                                           "WHERE strpos(name_fold, ?) > 0 ORDER BY name, hn LIMIT %3")
                                .arg(where, names > 0 ? QStringLiteral(" LIMIT %1").arg(names) : QString())
                                .arg(maxRows);
        return ReadPatients(RunKept(c, sql, {folded}));
    }
    // SQLite would sort a bounded subquery's rows again; instead the walk
    // ends at the name `names` places on, a bound on the index's range. Its
    // check is instr, a plain search of the folded name, cheaper per name
    // than LIKE's pattern.
    const QString index = thai ? QStringLiteral("patients_order_thai") : QStringLiteral("patients_order_other");
    if (names == 0) {
        const QString sql = QStringLiteral("SELECT hn, name, birth_date, sex FROM patients INDEXED BY %1 WHERE %2 AND "
                                           "instr(name_fold, ?) > 0 ORDER BY name, hn LIMIT ?")
                                .arg(index, where);
        return ReadPatients(RunKept(c, sql, {folded, maxRows}));
    }
    const QString sql =
        QStringLiteral("SELECT hn, name, birth_date, sex FROM patients INDEXED BY %1 WHERE %2 AND name <= "
                       "coalesce((SELECT name FROM patients INDEXED BY %1 WHERE %2 ORDER BY name, hn LIMIT 1 OFFSET "
                       "?), char(1114111)) AND instr(name_fold, ?) > 0 ORDER BY name, hn LIMIT ?")
            .arg(index, where);
    return ReadPatients(RunKept(c, sql, {names, folded, maxRows}));
}

} // namespace

QVector<PatientRecord> FindPatientsByName(QSqlDatabase& c, const QString& namePart, int maxRows)
{
    const QString folded = namePart.trimmed().toCaseFolded();
    const QString pattern = QLatin1Char('%') + LikeEscaped(folded) + QLatin1Char('%');
    const bool pg = c.driverName() == QLatin1String("QPSQL");
    const qsizetype length = folded.toUcs4().size();
    if (length == 0)
        return {};
    // First the names of the part's kind of writing in their listed order,
    // a bounded number of them: a part many names hold has its first
    // maxRows among them, however large the site. A single character has no
    // other way; longer parts that the walk leaves short go to the indexes,
    // whose reads follow the names that hold the part.
    if (length == 1)
        return WalkNames(c, pg, folded, 0, maxRows);
    // A part the first walk finds, but not often enough, is walked again
    // further (names that hold it may be fewer where the order begins than
    // further on) while its rate so far says the walk reads fewer names
    // than the index would read rows.
    const int first = kWalkNamesPerRow * maxRows;
    int times = 1;        // the walk reads first * times names, times a power of two: few statements to keep
    double patients = -1; // looked up once, when a walk first falls short
    for (int walks = 0; walks < 4; ++walks) {
        const QVector<PatientRecord> walked = WalkNames(c, pg, folded, first * times, maxRows);
        if (walked.size() >= maxRows)
            return walked;
        if (walked.isEmpty())
            break;
        if (patients < 0)
            patients = PatientCount(c, pg);
        const double names = double(first) * times;
        const double need = double(maxRows) * names / walked.size();
        const double holders = walked.size() * patients / names;
        if (need > holders * kWalkNamesPerIndexRow)
            break;
        while (double(first) * times < 2 * need && times < (1 << 16))
            times *= 2;
    }
    // Trigram indexes find parts of three characters or more; parts of two
    // have their own way to an index (below).
    QString sql;
    QVariantList values;
    if (pg && length == 2) {
        // pg_trgm takes no trigram from a part of two letters; the index of
        // each name's letter pairs finds them. The check is strpos, which
        // no index serves: a plan made for any part (a prepared statement's
        // generic one) must not walk the whole trigram index for it.
        sql = QStringLiteral("SELECT hn, name, birth_date, sex FROM patients WHERE name_pairs(name_fold) @> "
                             "ARRAY[CAST(? AS text)] AND strpos(name_fold, ?) > 0 ORDER BY name, hn LIMIT ?");
        values = {folded, folded, maxRows};
    } else if (pg) {
        sql = QStringLiteral("SELECT hn, name, birth_date, sex FROM patients WHERE name_fold LIKE ? ESCAPE '\\' ORDER "
                             "BY name, hn LIMIT ?");
        values = {pattern, maxRows};
    } else if (length == 2) {
        // Every place the pair is in a name begins one of the name's
        // trigrams, except at the name's end, which the index of the last
        // two characters finds.
        const QString phrases = PairTrigrams(c, folded);
        if (phrases.isEmpty()) {
            sql = QStringLiteral("SELECT hn, name, birth_date, sex FROM patients WHERE substr(name_fold, -2) = ? AND "
                                 "name_fold LIKE ? ESCAPE '\\' ORDER BY name, hn LIMIT ?");
            values = {folded, pattern, maxRows};
        } else {
            sql = QStringLiteral("SELECT hn, name, birth_date, sex FROM patients WHERE (rowid IN (SELECT rowid FROM "
                                 "patients_fts WHERE patients_fts MATCH ?) OR substr(name_fold, -2) = ?) AND name_fold "
                                 "LIKE ? ESCAPE '\\' ORDER BY name, hn LIMIT ?");
            values = {phrases, folded, pattern, maxRows};
        }
    } else {
        // The phrase query matches the part as one run of characters; the
        // LIKE keeps every row returned a true match.
        QString phrase = folded;
        phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
        sql = QStringLiteral(
            "SELECT hn, name, birth_date, sex FROM patients WHERE rowid IN (SELECT rowid FROM patients_fts WHERE "
            "patients_fts MATCH ?) AND name_fold LIKE ? ESCAPE '\\' ORDER BY name, hn LIMIT ?");
        values = {QLatin1Char('"') + phrase + QLatin1Char('"'), pattern, maxRows};
    }
    return ReadPatients(RunKept(c, sql, values));
}

VisitRecord InsertVisit(QSqlDatabase& c, const QString& hn, int kind, const QString& number, const QDateTime& time,
                        bool online, const QString& serverHost)
{
    VisitRecord v;
    v.hn = hn;
    v.kind = kind;
    v.number = number;
    v.time = time;
    v.timeText = TimeText(time);
    v.key1 = RandomHex(12);
    v.key2 = (kind == 2 ? QStringLiteral("AN:") : QStringLiteral("VN:")) + number;
    v.serverHost = serverHost;
    v.online = online;
    QSqlQuery q = Run(c,
                      QStringLiteral("INSERT INTO visits (hn, kind, number, visit_time, key1, key2, server_host, "
                                     "online) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"),
                      {hn, kind, number, v.timeText, v.key1, v.key2, serverHost, online ? 1 : 0});
    if (q.next())
        v.id = q.value(0).toInt();
    return v;
}

VisitRecord FindOrCreateVisit(QSqlDatabase& c, const QString& hn, int kind, const QString& number,
                              const QDateTime& time)
{
    const QString key1 = RandomHex(12);
    const QString key2 = (kind == 2 ? QStringLiteral("AN:") : QStringLiteral("VN:")) + number;
    Run(c,
        QStringLiteral("INSERT INTO visits (hn, kind, number, visit_time, key1, key2, server_host, online) "
                       "VALUES (?, ?, ?, ?, ?, ?, '', 1) ON CONFLICT (hn, kind, number) DO NOTHING"),
        {hn, kind, number, TimeText(time), key1, key2});
    auto v = VisitByNumber(c, hn, kind, number);
    if (!v)
        throw SqlError("a new visit could not be stored", SqlFault::Write);
    return *v;
}

std::optional<VisitRecord> VisitByKeys(QSqlDatabase& c, const QString& key1, const QString& key2)
{
    return OneVisit(c, QStringLiteral("key1 = ? AND key2 = ?"), {key1, key2});
}

std::optional<VisitRecord> VisitById(QSqlDatabase& c, int id)
{
    return OneVisit(c, QStringLiteral("id = ?"), {id});
}

std::optional<VisitRecord> VisitByNumber(QSqlDatabase& c, const QString& hn, int kind, const QString& number)
{
    return OneVisit(c, QStringLiteral("hn = ? AND kind = ? AND number = ? ORDER BY id LIMIT 1"), {hn, kind, number});
}

QVector<VisitRecord> SearchVisits(QSqlDatabase& c, const QString& hn, const QDate& first, const QDate& last, int kind,
                                  const QString& number, int limit)
{
    QString sql =
        QStringLiteral("SELECT %1 FROM visits WHERE hn = ? AND visit_time >= ? AND visit_time < ?").arg(kVisitColumns);
    QVariantList values = {hn, TimeText(first.startOfDay()), TimeText(last.addDays(1).startOfDay())};
    if (kind > 0) {
        sql += QStringLiteral(" AND kind = ? AND number = ?");
        values << kind << number;
    }
    sql += QStringLiteral(" ORDER BY visit_time DESC, id DESC LIMIT ?");
    values << limit;
    // Two texts (with and without the number), each kept prepared.
    QSqlQuery& q = RunKept(c, sql, values);
    const Finished done{q};
    QVector<VisitRecord> rows;
    while (q.next())
        rows.append(ReadVisit(q));
    return rows;
}

void SetVisitOnline(QSqlDatabase& c, int visitId, bool online)
{
    Run(c, QStringLiteral("UPDATE visits SET online = ? WHERE id = ?"), {online ? 1 : 0, visitId});
}

bool LockedVisitOnline(QSqlDatabase& c, bool pg, int visitId)
{
    // SQLite's write lock, held since BEGIN, keeps every restore out already.
    QSqlQuery q = Run(c,
                      QStringLiteral("SELECT online FROM visits WHERE id = ?") +
                          (pg ? QStringLiteral(" FOR NO KEY UPDATE") : QString()),
                      {visitId});
    return q.next() && q.value(0).toInt() != 0;
}

void SetVisitServerHost(QSqlDatabase& c, int visitId, const QString& host)
{
    Run(c, QStringLiteral("UPDATE visits SET server_host = ? WHERE id = ?"), {host, visitId});
}

QVector<DocumentRecord> VisitDocuments(QSqlDatabase& c, int visitId, bool withDeleted)
{
    QString sql = QStringLiteral("SELECT %1 FROM documents WHERE visit_id = ?").arg(kDocumentColumns);
    if (!withDeleted)
        sql += QStringLiteral(" AND deleted = 0");
    sql += QStringLiteral(" ORDER BY doc_class, comment, id");
    QSqlQuery& q = RunKept(c, sql, {visitId});
    const Finished done{q};
    QVector<DocumentRecord> rows;
    while (q.next())
        rows.append(ReadDocument(q));
    return rows;
}

DocumentRecord InsertDocument(QSqlDatabase& c, DocumentRecord d)
{
    if (d.addedAt.isEmpty())
        d.addedAt = NowText();
    QSqlQuery q = Run(c,
                      QStringLiteral("INSERT INTO documents (visit_id, doc_class, comment, file_name, level, type, "
                                     "source, size, sha256, added_by, added_at, deleted) "
                                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) RETURNING id"),
                      {d.visitId, d.docClass, d.comment, d.fileName, d.level, d.type, d.source, d.size, d.sha256,
                       d.addedBy, d.addedAt});
    if (q.next())
        d.id = q.value(0).toInt();
    return d;
}

std::optional<DocumentRecord> DocumentByFileName(QSqlDatabase& c, const QString& fileName)
{
    QSqlQuery& q =
        RunKept(c, QStringLiteral("SELECT %1 FROM documents WHERE file_name = ?").arg(kDocumentColumns), {fileName});
    const Finished done{q};
    if (!q.next())
        return std::nullopt;
    return ReadDocument(q);
}

std::optional<VisitWithDocument> VisitDocumentByKeys(QSqlDatabase& c, const QString& key1, const QString& key2,
                                                     const QString& fileName)
{
    // The visit's row with the document's columns beside it, NULL when the
    // visit holds no file of that name.
    QSqlQuery& q = RunKept(c,
                           QStringLiteral("SELECT %1, %2 FROM visits v LEFT JOIN documents d ON d.visit_id = v.id AND "
                                          "d.file_name = ? WHERE v.key1 = ? AND v.key2 = ?")
                               .arg(VisitColumns(QStringLiteral("v")), DocumentColumns(QStringLiteral("d"))),
                           {fileName, key1, key2});
    const Finished done{q};
    if (!q.next())
        return std::nullopt;
    VisitWithDocument out;
    out.visit = ReadVisit(q);
    if (!q.isNull(kVisitColumnCount))
        out.document = ReadDocument(q, kVisitColumnCount);
    return out;
}

bool UpdateDocumentKeys(QSqlDatabase& c, int documentId, const QString& present, int maxLevel, const QString& comment,
                        int level, int type, int source)
{
    // The condition is looked at again by the write itself, after any
    // other writer of the row has committed.
    const QSqlQuery q = Run(c,
                            QStringLiteral("UPDATE documents SET comment = ?, level = ?, type = ?, source = ? WHERE id "
                                           "= ? AND deleted = 0 AND comment = ? AND level <= ?"),
                            {comment, level, type, source, documentId, present, maxLevel});
    return q.numRowsAffected() == 1;
}

bool MarkDocumentDeleted(QSqlDatabase& c, int documentId, const QString& present, int maxLevel, const QString& by)
{
    const QSqlQuery q =
        Run(c,
            QStringLiteral("UPDATE documents SET deleted = 1, deleted_by = ?, deleted_at = ? WHERE id = "
                           "? AND deleted = 0 AND comment = ? AND level <= ?"),
            {by, NowText(), documentId, present, maxLevel});
    return q.numRowsAffected() == 1;
}

void UndeleteDocument(QSqlDatabase& c, int documentId)
{
    Run(c, QStringLiteral("UPDATE documents SET deleted = 0 WHERE id = ?"), {documentId});
}

void MarkDocumentFileMissing(QSqlDatabase& c, int documentId)
{
    Run(c, QStringLiteral("UPDATE documents SET deleted = ?, deleted_by = 'docserver', deleted_at = ? WHERE id = ?"),
        {kDeletedFileMissing, NowText(), documentId});
}

QVector<DocumentRecord> DeletedDocuments(QSqlDatabase& c)
{
    QSqlQuery q =
        Run(c, QStringLiteral("SELECT %1 FROM documents WHERE deleted = 1 ORDER BY id").arg(kDocumentColumns));
    QVector<DocumentRecord> rows;
    while (q.next())
        rows.append(ReadDocument(q));
    return rows;
}

std::optional<AccountRecord> AccountByName(QSqlDatabase& c, const QString& name)
{
    QSqlQuery q = Run(c, QStringLiteral("SELECT %1 FROM accounts WHERE name = ?").arg(AccountColumns()), {name});
    if (!q.next())
        return std::nullopt;
    return ReadAccountRow(q);
}

QVector<AccountRecord> Accounts(QSqlDatabase& c)
{
    QSqlQuery q = Run(c, QStringLiteral("SELECT %1 FROM accounts ORDER BY name").arg(AccountColumns()));
    QVector<AccountRecord> rows;
    while (q.next())
        rows.append(ReadAccountRow(q));
    return rows;
}

int InsertAccount(QSqlDatabase& c, const AccountRecord& a)
{
    QSqlQuery q =
        Run(c,
            QStringLiteral("INSERT INTO accounts (name, hash, description, can_search, can_add, clearance, "
                           "disabled) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id"),
            {a.name, a.hash, a.description, a.canSearch ? 1 : 0, a.canAdd ? 1 : 0, a.clearance, a.disabled ? 1 : 0});
    return q.next() ? q.value(0).toInt() : 0;
}

void UpdateAccountPassword(QSqlDatabase& c, int id, const QString& hash, const QString& description)
{
    Run(c, QStringLiteral("UPDATE accounts SET hash = ?, description = ? WHERE id = ?"), {hash, description, id});
}

void UpdateAccountDescription(QSqlDatabase& c, int id, const QString& description)
{
    Run(c, QStringLiteral("UPDATE accounts SET description = ? WHERE id = ?"), {description, id});
}

void SetAccountDisabled(QSqlDatabase& c, int id, bool disabled)
{
    Run(c, QStringLiteral("UPDATE accounts SET disabled = ? WHERE id = ?"), {disabled ? 1 : 0, id});
}

QString RightsText(const AccountRecord& a)
{
    QStringList parts;
    if (a.canSearch)
        parts << QStringLiteral("search");
    if (a.canAdd)
        parts << QStringLiteral("add documents");
    if (parts.isEmpty())
        parts << QStringLiteral("no rights");
    parts << QStringLiteral("level %1").arg(a.clearance);
    if (a.disabled)
        parts << QStringLiteral("disabled");
    return parts.join(QStringLiteral(", "));
}

void AddOfflineRequest(QSqlDatabase& c, int visitId, const QString& account, const QDateTime& due)
{
    Run(c,
        QStringLiteral("INSERT INTO offline_requests (visit_id, account, requested_at, due_at, state) "
                       "VALUES (?, ?, ?, ?, 'pending')"),
        {visitId, account, NowText(), TimeText(due)});
}

int CancelOfflineRequests(QSqlDatabase& c, int visitId, const QString& account)
{
    QSqlQuery q = Run(c,
                      QStringLiteral("UPDATE offline_requests SET state = 'cancelled' WHERE visit_id = ? AND "
                                     "account = ? AND state = 'pending'"),
                      {visitId, account});
    return q.numRowsAffected();
}

bool HasPendingRequest(QSqlDatabase& c, int visitId)
{
    QSqlQuery q =
        Run(c, QStringLiteral("SELECT 1 FROM offline_requests WHERE visit_id = ? AND state = 'pending'"), {visitId});
    return q.next();
}

int TakeDueVisit(QSqlDatabase& c, bool pg, const QDateTime& now, int after)
{
    // On PostgreSQL the visit's row is locked for the transaction, and one
    // another server holds is passed over (NO KEY: uploads to the visit, whose
    // foreign key takes a key-share lock, do not wait). SQLite's write lock,
    // held since BEGIN, leaves no other writer to pass over.
    // Found from the requests due (their index), not by walking the visits:
    // on a large site that walk took a fifth of a second, every time the
    // worker looked, and on SQLite under the write lock every call waits for.
    const QString sql = QStringLiteral("SELECT v.id FROM visits v WHERE v.id IN (SELECT r.visit_id FROM "
                                       "offline_requests r WHERE r.state = 'pending' AND r.due_at <= ?) AND v.id > ? "
                                       "ORDER BY v.id LIMIT 1") +
                        (pg ? QStringLiteral(" FOR NO KEY UPDATE OF v SKIP LOCKED") : QString());
    QSqlQuery q = Run(c, sql, {TimeText(now), after});
    return q.next() ? q.value(0).toInt() : 0;
}

bool IsVisitDue(QSqlDatabase& c, int visitId, const QDateTime& now)
{
    QSqlQuery q = Run(c,
                      QStringLiteral("SELECT 1 FROM offline_requests WHERE visit_id = ? AND state = 'pending' AND "
                                     "due_at <= ?"),
                      {visitId, TimeText(now)});
    return q.next();
}

void FinishOfflineRequests(QSqlDatabase& c, int visitId)
{
    Run(c, QStringLiteral("UPDATE offline_requests SET state = 'done' WHERE visit_id = ? AND state = 'pending'"),
        {visitId});
}

void PostponeOfflineRequests(QSqlDatabase& c, int visitId, const QDateTime& due)
{
    Run(c, QStringLiteral("UPDATE offline_requests SET due_at = ? WHERE visit_id = ? AND state = 'pending'"),
        {TimeText(due), visitId});
}

namespace {

// PostgreSQL's text cannot hold a NUL; the audit keeps one as U+FFFD on
// either database.
QString Storable(QString text)
{
    return text.replace(QChar(0), QChar(0xFFFD));
}

} // namespace

void AddAudit(QSqlDatabase& c, const AuditRecord& r)
{
    AddAuditRows(c, &r, 1);
}

void AddAuditRows(QSqlDatabase& c, const AuditRecord* rows, int count)
{
    constexpr int kColumns = 7;
    QString sql = QStringLiteral("INSERT INTO audit (at, account, peer, action, hn, visit_id, detail) VALUES ");
    QVariantList values;
    values.reserve(count * kColumns);
    for (int i = 0; i < count; ++i) {
        const AuditRecord& r = rows[i];
        sql += i == 0 ? QStringLiteral("(?, ?, ?, ?, ?, ?, ?)") : QStringLiteral(", (?, ?, ?, ?, ?, ?, ?)");
        values << (r.at.isEmpty() ? NowText() : r.at) << Storable(r.account) << Storable(r.peer) << Storable(r.action)
               << Storable(r.hn) << r.visitId << Storable(r.detail);
    }
    RunKept(c, sql, values).finish();
}

QVector<AuditRecord> ReadAudit(QSqlDatabase& c, const QString& hn, const QString& account, const QString& from,
                               const QString& to)
{
    QString sql = QStringLiteral("SELECT at, account, peer, action, hn, visit_id, detail FROM audit WHERE 1 = 1");
    QVariantList values;
    if (!hn.isEmpty()) {
        sql += QStringLiteral(" AND hn = ?");
        values << hn;
    }
    if (!account.isEmpty()) {
        sql += QStringLiteral(" AND account = ?");
        values << account;
    }
    if (!from.isEmpty()) {
        sql += QStringLiteral(" AND at >= ?");
        values << from;
    }
    if (!to.isEmpty()) {
        sql += QStringLiteral(" AND at < ?");
        values << to;
    }
    sql += QStringLiteral(" ORDER BY id");
    QSqlQuery q = Run(c, sql, values);
    QVector<AuditRecord> rows;
    while (q.next())
        rows.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                     q.value(4).toString(), q.value(5).toInt(), q.value(6).toString()});
    return rows;
}

} // namespace dv::appserver
