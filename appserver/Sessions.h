#pragma once

// Sessions, kept in the site's database so that every server of the site
// accepts every session and a restart logs nobody out. The table holds the
// SHA-256 of each token, never the token itself.
//
//   const std::string token = NewSessionToken();
//   OpenSession(c, pg, token, {account.id, account.name, className, {}, {}}, now, idleMinutes);
//   SessionInfo s;
//   if (UseSession(c, pg, token, className, now, idleMinutes, &s) == SessionUse::Open) ...
//
// Times are whole seconds of UTC: a session idle for more than `idleMinutes`
// minutes, counted in whole seconds, has ended.

#include "appserver/Site.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <optional>
#include <string>

namespace dv::appserver {

// One open session: who logged on to which class, and when it was last used.
struct SessionInfo {
    int accountId = 0;
    QString accountName;
    QString className;
    QDateTime lastUsed; // UTC
    // The account's row as it stands, read with the session (UseSession);
    // none when the account is gone.
    std::optional<AccountRecord> account;
};

enum class SessionUse {
    Open,    // the session goes on; its last use is now
    Unknown, // no such session (or of another class)
    Expired, // it idled out and has now ended
};

// A new random token of 256 bits, as hex.
std::string NewSessionToken();
// What the table keeps of a token: its SHA-256 as hex.
QString TokenDigest(const std::string& token);

// Stores a new session used `now`, and ends those that idled out.
void OpenSession(QSqlDatabase& c, bool pg, const std::string& token, const SessionInfo& session, const QDateTime& now,
                 int idleMinutes);
// Looks the session up for a call of `className` at `now`; an open one is
// filled in `out` and its last use moved to now, an expired one is ended
// (`out` names its account). The last use is written without waiting for the
// disk, and at most once a second: a crash of the database can only make a
// session end a little early.
SessionUse UseSession(QSqlDatabase& c, bool pg, const std::string& token, const QString& className,
                      const QDateTime& now, int idleMinutes, SessionInfo* out);
// The account name of a session of `className`, empty when there is none;
// reads only (for the row of a call refused before its session is used).
QString SessionAccountName(QSqlDatabase& c, const std::string& token, const QString& className);
// Ends one session (log-off, a disabled account); no error when it is gone.
void EndSession(QSqlDatabase& c, const std::string& token);
// Ends every session of the account but the one of `kept`.
void EndOtherSessions(QSqlDatabase& c, int accountId, const std::string& kept);
// Ends every session of the account (a password set by an administrator).
void EndAccountSessions(QSqlDatabase& c, int accountId);

} // namespace dv::appserver
