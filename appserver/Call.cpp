#include "appserver/Call.h"

#include "appserver/Clock.h"
#include "appserver/Sql.h"

#include <QtDebug>

namespace dv::appserver {

using grpc::Status;
using grpc::StatusCode;

const QString kVisitNotFound = QStringLiteral("The visit was not found.");
const QString kVisitOffline = QStringLiteral("The documents of this visit are off-line.");
const QString kDocumentNotFound = QStringLiteral("The document was not found.");

namespace {

constexpr int kMaxNameChars = 200;
const char kNotLoggedOn[] = "not logged on";

std::string Metadata(const grpc::ServerContextBase* ctx, const char* key)
{
    const auto& md = ctx->client_metadata();
    auto it = md.find(key);
    if (it == md.end())
        return {};
    return std::string(it->second.data(), it->second.size());
}

bool TooLong(const std::string& s, int chars)
{
    return s.size() > size_t(chars) * 4;
}

// A read whose audit row could not be written; the read is refused.
class AuditFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char kAuditDown[] = "the document server cannot write its audit, so it refuses to show records; please tell "
                          "the administrator";

Status DatabaseStatus(SqlFault fault)
{
    switch (fault) {
    case SqlFault::Full:
        return Status(StatusCode::RESOURCE_EXHAUSTED, "disk full: the document server's database cannot grow");
    case SqlFault::Write:
        return Status(StatusCode::INTERNAL, "database error: the document server's database could not do the "
                                            "request");
    case SqlFault::Uncertain:
        return Status(StatusCode::UNAVAILABLE, "storage error: the document server cannot tell whether the change "
                                               "was stored; please look before trying again");
    case SqlFault::Down:
        break;
    }
    return Status(StatusCode::UNAVAILABLE, "the document server's database is not available; please try again");
}

} // namespace

QString Text(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string Std(const QString& s)
{
    return s.toStdString();
}

QSqlDatabase Call::Connection() const
{
    return ThreadConnection(*db);
}

Status Guarded(const char* what, const std::function<Status()>& body)
{
    try {
        return body();
    } catch (const AuditFailure& e) {
        qWarning("docserver: %s refused: its audit row cannot be written: %s", what, e.what());
        ResetThreadConnections();
        return Status(StatusCode::UNAVAILABLE, kAuditDown);
    } catch (const SqlError& e) {
        qWarning("docserver: %s failed: %s", what, e.what());
        ResetThreadConnections(); // a broken connection is opened afresh next time
        return DatabaseStatus(e.Fault());
    } catch (const std::exception& e) {
        qWarning("docserver: %s failed: %s", what, e.what());
        return Status(StatusCode::INTERNAL, "the document server could not complete the request");
    }
}

Status Authorise(Call& call, Need need)
{
    ServerState& state = call.state;
    call.peer = Text(call.ctx->peer());
    call.className = Text(Metadata(call.ctx, "docviewer-class"));
    call.db = state.DatabaseOf(call.className);
    call.token = Metadata(call.ctx, "docviewer-token");
    if (need == Need::Nothing)
        return Status::OK;
    if (!call.db)
        return Status(StatusCode::NOT_FOUND, "class not served");
    SessionInfo session;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.sessions.find(call.token);
        if (call.token.empty() || it == state.sessions.end() || it->second.className != call.className)
            return Status(StatusCode::UNAUTHENTICATED, kNotLoggedOn);
        const QDateTime now = ClockNowUtc();
        if (it->second.lastUsed.secsTo(now) > qint64(state.config.sessionIdleMinutes) * 60) {
            state.sessions.erase(it);
            return Status(StatusCode::UNAUTHENTICATED, "the session has expired; please log on again");
        }
        it->second.lastUsed = now;
        session = it->second;
    }
    QSqlDatabase c = call.Connection();
    const auto account = AccountById(c, session.accountId);
    if (!account || account->disabled) {
        std::lock_guard lock(state.mutex);
        state.sessions.erase(call.token);
        return Status(StatusCode::UNAUTHENTICATED, kNotLoggedOn);
    }
    call.account = *account;
    call.authorised = true;
    const bool mayFind = account->canSearch || account->canAdd;
    const bool mayRead = account->canSearch || account->canAdd;
    const bool allowed = need == Need::Session || (need == Need::Find && mayFind) || (need == Need::Read && mayRead) ||
                         (need == Need::Add && account->canAdd);
    if (!allowed)
        return Status(StatusCode::PERMISSION_DENIED, "this account does not have the right to do that");
    return Status::OK;
}

void AuditRefusal(const Call&, const Status&) {}

void Audit(const Call& call, const QString& action, const QString& hn, int visitId, const QString& detail)
{
    QSqlDatabase c = call.Connection();
    AddAudit(c, {QString(), call.account.name, call.peer, action, hn, visitId, detail});
}

// The audit row of a read (search, document list, download) need not wait
// for the disk. In WAL mode a commit
// without a sync survives a crash of this program and is made durable by the
// next synced commit or checkpoint; only a power loss before then can lose it.
// Every other write keeps its synced commit.
void AuditUnsynced(const Call& call, const QString& action, const QString& hn, int visitId, const QString& detail)
{
    if (IsPostgres(*call.db)) {
        Audit(call, action, hn, visitId, detail);
        return;
    }
    QSqlDatabase c = call.Connection();
    RunKept(c, QStringLiteral("PRAGMA synchronous=NORMAL")).finish();
    try {
        AddAudit(c, {QString(), call.account.name, call.peer, action, hn, visitId, detail});
    } catch (...) {
        RunKept(c, QStringLiteral("PRAGMA synchronous=FULL")).finish();
        throw;
    }
    RunKept(c, QStringLiteral("PRAGMA synchronous=FULL")).finish();
}

void AuditRead(const Call& call, const QString& action, const QString& hn, int visitId, const QString& detail,
               bool synced)
{
    try {
        if (synced)
            Audit(call, action, hn, visitId, detail);
        else
            AuditUnsynced(call, action, hn, visitId, detail);
    } catch (const SqlError& e) {
        throw AuditFailure(e.what());
    }
}

bool HeldHere(ServerState& state, const VisitRecord& v)
{
    return v.serverHost.isEmpty() || v.serverHost == state.OwnHost();
}

FoundVisit FindVisit(const Call& call, const docviewer::v1::VisitRef& ref, VisitRule rule)
{
    FoundVisit out;
    auto notFound = [&] {
        out.visit.reset();
        out.code = StatusCode::NOT_FOUND;
        out.problem = kVisitNotFound;
        return out;
    };
    if (ref.key1().empty() || TooLong(ref.key1(), kMaxNameChars) || TooLong(ref.key2(), kMaxNameChars))
        return notFound();
    QSqlDatabase c = call.Connection();
    out.visit = VisitByKeys(c, Text(ref.key1()), Text(ref.key2()));
    if (!out.visit)
        return notFound();
    const QString hn = Text(ref.hn()).trimmed();
    if (!hn.isEmpty() && hn != out.visit->hn)
        return notFound();
    if (rule != VisitRule::Any && !out.visit->online) {
        out.code = StatusCode::FAILED_PRECONDITION;
        out.problem = kVisitOffline;
    } else if (rule == VisitRule::OnlineHere && !HeldHere(call.state, *out.visit)) {
        out.code = StatusCode::FAILED_PRECONDITION;
        out.problem = QStringLiteral("The documents of this visit are kept on server ") + out.visit->serverHost +
                      QLatin1Char('.');
    }
    return out;
}

} // namespace dv::appserver
