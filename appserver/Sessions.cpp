#include "appserver/Sessions.h"

#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QCryptographicHash>

namespace dv::appserver {

namespace {

const char kSecondFormat[] = "yyyy-MM-ddTHH:mm:ss";

QString SecondText(const QDateTime& utc)
{
    return utc.toUTC().toString(QLatin1String(kSecondFormat));
}

// Whether `text` has the stored form. That form sorts as the times do, so
// a call compares it as text instead of parsing it (a format-driven parse
// costs some 20 us, twice a call).
bool IsSecondText(const QString& text)
{
    static const QLatin1String shape("dddd-dd-ddTdd:dd:dd");
    if (text.size() != shape.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = text[i].unicode();
        if (shape[i] == QLatin1Char('d') ? (ch < u'0' || ch > u'9') : ch != shape[i].unicode())
            return false;
    }
    return true;
}

QDateTime FromSecondText(const QString& text)
{
    QDateTime t = QDateTime::fromString(text, QLatin1String(kSecondFormat));
    t.setTimeSpec(Qt::UTC);
    return t;
}

// The oldest last use, as stored, that is still open at `now`.
QString OldestOpen(const QDateTime& now, int idleMinutes)
{
    return SecondText(QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch() - qint64(idleMinutes) * 60, Qt::UTC));
}

// Moves the last use on without a synced commit: on PostgreSQL for this
// transaction only, on SQLite (WAL) for this one statement.
void Touch(QSqlDatabase& c, bool pg, const QString& digest, const QString& when)
{
    const QString sql = QStringLiteral("UPDATE sessions SET last_used = ? WHERE token_hash = ? AND last_used < ?");
    if (pg) {
        Transaction t(c);
        RunKept(c, QStringLiteral("SELECT set_config('synchronous_commit', 'off', true)")).finish();
        RunKept(c, sql, {when, digest, when}).finish();
        t.Commit();
        return;
    }
    RunKept(c, QStringLiteral("PRAGMA synchronous=NORMAL")).finish();
    try {
        RunKept(c, sql, {when, digest, when}).finish();
    } catch (...) {
        RunKept(c, QStringLiteral("PRAGMA synchronous=FULL")).finish();
        throw;
    }
    RunKept(c, QStringLiteral("PRAGMA synchronous=FULL")).finish();
}

} // namespace

std::string NewSessionToken()
{
    return RandomHex(32).toStdString();
}

QString TokenDigest(const std::string& token)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256).toHex());
}

void OpenSession(QSqlDatabase& c, bool, const std::string& token, const SessionInfo& session, const QDateTime& now,
                 int idleMinutes)
{
    Transaction t(c);
    Run(c, QStringLiteral("DELETE FROM sessions WHERE last_used < ?"), {OldestOpen(now, idleMinutes)});
    Run(c,
        QStringLiteral("INSERT INTO sessions (token_hash, account_id, account_name, class_name, last_used) "
                       "VALUES (?, ?, ?, ?, ?)"),
        {TokenDigest(token), session.accountId, session.accountName, session.className, SecondText(now)});
    t.Commit();
}

SessionUse UseSession(QSqlDatabase& c, bool pg, const std::string& token, const QString& className,
                      const QDateTime& now, int idleMinutes, SessionInfo* out)
{
    if (token.empty())
        return SessionUse::Unknown;
    const QString digest = TokenDigest(token);
    // The account comes in the same statement: a round trip less for every
    // call on PostgreSQL.
    QSqlQuery& q = RunKept(c,
                           QStringLiteral("SELECT account_id, account_name, class_name, last_used, %1 FROM sessions "
                                          "LEFT JOIN accounts ON id = account_id WHERE token_hash = ?")
                               .arg(AccountColumns()),
                           {digest});
    if (!q.next()) {
        q.finish();
        return SessionUse::Unknown;
    }
    SessionInfo found{q.value(0).toInt(), q.value(1).toString(), q.value(2).toString(), {}, std::nullopt};
    if (!q.isNull(4))
        found.account = ReadAccountRow(q, 4);
    const QString stored = q.value(3).toString();
    q.finish();
    if (found.className != className)
        return SessionUse::Unknown;
    *out = found;
    // Idle for more than the minutes allowed, in whole seconds: last used
    // before the oldest time still open.
    if (!IsSecondText(stored) || stored < OldestOpen(now, idleMinutes)) {
        out->lastUsed = FromSecondText(stored);
        EndSession(c, token);
        return SessionUse::Expired;
    }
    const QString nowText = SecondText(now);
    if (stored < nowText)
        Touch(c, pg, digest, nowText);
    out->lastUsed = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    return SessionUse::Open;
}

QString SessionAccountName(QSqlDatabase& c, const std::string& token, const QString& className)
{
    if (token.empty())
        return {};
    QSqlQuery& q =
        RunKept(c, QStringLiteral("SELECT account_name FROM sessions WHERE token_hash = ? AND class_name = ?"),
                {TokenDigest(token), className});
    const QString name = q.next() ? q.value(0).toString() : QString();
    q.finish();
    return name;
}

void EndSession(QSqlDatabase& c, const std::string& token)
{
    RunKept(c, QStringLiteral("DELETE FROM sessions WHERE token_hash = ?"), {TokenDigest(token)}).finish();
}

void EndOtherSessions(QSqlDatabase& c, int accountId, const std::string& kept)
{
    Run(c, QStringLiteral("DELETE FROM sessions WHERE account_id = ? AND token_hash <> ?"),
        {accountId, TokenDigest(kept)});
}

void EndAccountSessions(QSqlDatabase& c, int accountId)
{
    Run(c, QStringLiteral("DELETE FROM sessions WHERE account_id = ?"), {accountId});
}

} // namespace dv::appserver
