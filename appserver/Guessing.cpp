/*
 * Counts failed log-ons in memory and turns the counts into a wait before the next attempt and, at
 * the configured limit, into a disabled account. LogOnDelayMs is asked first; NoteFailedProof or
 * NoteGoodLogOn then records the outcome. Callers must pass the same nameKey for one name
 * throughout, or its failures are not found again. The maps in state.guessing are shared between
 * calls and are touched under state.mutex.
 */
#include "appserver/Guessing.h"

#include "appserver/CallTracker.h"
#include "appserver/Clock.h"
#include "appserver/Service.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <algorithm>

namespace dv::appserver {

namespace {

QString AccountKey(const Database& db, int accountId)
{
    return db.driver + QLatin1Char('|') + db.connection + QLatin1Char('|') + QString::number(accountId);
}

// The peer without its port.
QString AddressOf(const QString& peer)
{
    return QString::fromStdString(PeerAddress(peer.toStdString()));
}

// Time since the last failure counts towards the delay: with 1000 ms due and a failure 400 ms ago,
// 600 ms are left. Once the delay has passed the result is 0, not negative.
int WaitLeft(const GuessingState::Failures& f, int delayMs, const QDateTime& now)
{
    return int(std::max<qint64>(0, delayMs - f.last.msecsTo(now)));
}

// Forgets failures long past, so neither map grows without end.
void Forget(std::map<QString, GuessingState::Failures>& map, const QDateTime& now)
{
    std::erase_if(map, [&](const auto& f) { return f.second.last.secsTo(now) > kFailureMemorySeconds; });
}

} // namespace

int FailureDelayMs(int failures)
{
    if (failures <= 0)
        return 0;
    // One failure gives 250 ms, two give 500, six give 250 << 5 = 8000. The shift stops at 10, so
    // a large count cannot overflow before the cap applies.
    return std::min(250 << std::min(failures - 1, 10), 8000);
}

int LogOnDelayMs(ServerState& state, const QString& nameKey, const QString& peer)
{
    const QDateTime now = ClockNowUtc();
    std::lock_guard lock(state.mutex);
    GuessingState& g = state.guessing;
    int wait = 0;
    if (auto it = g.byName.find(nameKey); it != g.byName.end()) {
        if (it->second.last.secsTo(now) > kFailureMemorySeconds)
            g.byName.erase(it);
        else
            wait = WaitLeft(it->second, FailureDelayMs(it->second.count), now);
    }
    // The longer of the two waits holds. An address's fifth failure is the first to slow it: 5 - 5
    // + 1 = 1 gives 250 ms, while four failures give 0.
    if (auto it = g.byAddress.find(AddressOf(peer)); it != g.byAddress.end()) {
        if (it->second.last.secsTo(now) > kFailureMemorySeconds)
            g.byAddress.erase(it);
        else
            wait =
                std::max(wait, WaitLeft(it->second, FailureDelayMs(it->second.count - kFreeAddressFailures + 1), now));
    }
    return wait;
}

bool NoteFailedProof(ServerState& state, QSqlDatabase& c, const Database& db, const QString& nameKey,
                     const QString& peer, const AccountRecord* account)
{
    const QDateTime now = ClockNowUtc();
    bool lockNow = false;
    int count = 0;
    {
        std::lock_guard lock(state.mutex);
        GuessingState& g = state.guessing;
        for (auto* map : {&g.byName, &g.byAddress})
            if (map->size() > 4096)
                Forget(*map, now);
        for (auto& f : {&g.byName[nameKey], &g.byAddress[AddressOf(peer)]}) {
            f->count += 1;
            f->last = now;
        }
        // A limit of 0 or less turns locking off; the delays still apply.
        const int limit = state.config.lockAfterFailures;
        if (account && !account->disabled && limit > 0) {
            const QString key = AccountKey(db, account->id);
            count = ++g.consecutive[key];
            if (count >= limit) {
                lockNow = true;
                g.consecutive.erase(key); // enabled again, it has the full count anew
            }
        }
    }
    // The database is written after the mutex is released, so other log-ons do not wait for it.
    // The disabling and its audit entry share a transaction: neither is stored without the other.
    if (lockNow) {
        Transaction t(c);
        SetAccountDisabled(c, account->id, true);
        AddAudit(c, {QString(),
                     account->name,
                     peer,
                     QStringLiteral("account-locked"),
                     {},
                     0,
                     QStringLiteral("after %1 failed log-ons in a row; docserver user enable lifts it").arg(count)});
        t.Commit();
    }
    return lockNow;
}

void NoteGoodLogOn(ServerState& state, const Database& db, const QString& nameKey, int accountId)
{
    const QDateTime now = ClockNowUtc();
    std::lock_guard lock(state.mutex);
    GuessingState& g = state.guessing;
    g.byName.erase(nameKey);
    g.consecutive.erase(AccountKey(db, accountId));
    Forget(g.byName, now);
    Forget(g.byAddress, now);
}

} // namespace dv::appserver
