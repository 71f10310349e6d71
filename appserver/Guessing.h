#pragma once

// Slows and stops password guessing. After failed log-ons the next attempt
// waits, per account name and per source address (after a few failures from
// one address, so a ward's shared workstation is not slowed by one typo);
// an account with lockAfterFailures consecutive failures is disabled until
// `docserver user enable` lifts it.

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <map>

namespace dv::appserver {

struct ServerState;
struct Database;
struct AccountRecord;

// Failures an address may have before its log-ons are slowed.
inline constexpr int kFreeAddressFailures = 5;
// How long a failure counts towards a delay.
inline constexpr int kFailureMemorySeconds = 15 * 60;

struct GuessingState {
    struct Failures {
        int count = 0;
        QDateTime last;
    };
    std::map<QString, Failures> byName;    // "class|account name" -> recent failures
    std::map<QString, Failures> byAddress; // source address -> recent failures
    std::map<QString, int> consecutive;    // "database|account id" -> failures since its last log-on
};

// 250 ms, doubling, at most 8 s.
int FailureDelayMs(int failures);
// How long a log-on of this name from this peer waits first. Takes the
// state's mutex.
int LogOnDelayMs(ServerState& state, const QString& nameKey, const QString& peer);
// A failed proof of a password: counted for the name, the address and (when
// the account exists and is not disabled) the account, which it disables at
// the limit, audited. True when it locked the account now.
bool NoteFailedProof(ServerState& state, QSqlDatabase& c, const Database& db, const QString& nameKey,
                     const QString& peer, const AccountRecord* account);
// A good log-on: the name's delay and the account's count start again. The
// address keeps its failures until they age.
void NoteGoodLogOn(ServerState& state, const Database& db, const QString& nameKey, int accountId);

} // namespace dv::appserver
