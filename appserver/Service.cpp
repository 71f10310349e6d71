#include "appserver/Service.h"

#include "appserver/Call.h"
#include "appserver/Clock.h"
#include "appserver/ContentStore.h"
#include "appserver/DocumentChunks.h"
#include "appserver/LogLimiter.h"
#include "appserver/Passwords.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"
#include "appserver/VisitMarks.h"

#include "docviewer/v1/Limits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtDebug>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>

namespace dv::appserver {

namespace v1 = docviewer::v1;
using grpc::Status;
using grpc::StatusCode;

namespace {

constexpr int kMaxHnChars = 32;
constexpr int kMaxNameChars = 200;
constexpr int kMaxTextChars = 1024;
constexpr int kMaxPasswordChars = 1024;

bool TooLong(const std::string& s, int chars)
{
    return s.size() > size_t(chars) * 4;
}

// Why a document's comment cannot be kept; empty when it can. The one rule
// of import and of a change of keys.
QString CommentProblem(const QString& comment)
{
    if (comment.size() > v1::kMaxCommentChars)
        return QStringLiteral("The comment is too long (at most %1 characters).").arg(v1::kMaxCommentChars);
    return {};
}

// A document changed by another session between the caller's look and its
// change: the change is not made, as it would not be a moment later.
const QString kDocumentChanged = QStringLiteral("The document was just changed or deleted by someone else; please "
                                                "open the visit again.");

QString VisitText(const VisitRecord& v)
{
    return (v.kind == 2 ? QStringLiteral("AN ") : QStringLiteral("VN ")) + v.number;
}

} // namespace

const Database* ServerState::DatabaseOf(const QString& className) const
{
    auto it = config.classes.constFind(className);
    return it == config.classes.constEnd() ? nullptr : &it.value();
}

AuditCommitter& ServerState::CommitterOf(const Database& db)
{
    auto it = committers.find(db.driver + QLatin1Char('|') + db.connection);
    if (it == committers.end())
        throw std::runtime_error("no audit writer for this database");
    return *it->second;
}

QVector<const Database*> ServerState::Databases() const
{
    QVector<const Database*> out;
    QSet<QString> seen;
    for (auto it = config.classes.constBegin(); it != config.classes.constEnd(); ++it) {
        const QString key = it->driver + QLatin1Char('|') + it->connection;
        if (!seen.contains(key)) {
            seen.insert(key);
            out.append(&it.value());
        }
    }
    return out;
}

const Database* ServerState::SameDatabase(const Database& db) const
{
    for (auto it = config.classes.constBegin(); it != config.classes.constEnd(); ++it)
        if (it->driver == db.driver && it->connection == db.connection)
            return &it.value();
    return &db;
}

Status DocumentService::Activate(grpc::ServerContext*, const v1::ActivateRequest* request, v1::ActivateReply* reply)
{
    if (Status s = CheckTexts(*request); !s.ok())
        return s;
    const Database* db = state_->DatabaseOf(Text(request->class_name()));
    if (!db)
        return Status(StatusCode::NOT_FOUND, "class not served");
    reply->set_server_name(Std(state_->OwnHost()));
    reply->set_protocol_version(1);
    reply->set_find_in_record(db->recogniseText);
    return Status::OK;
}

namespace {

// An address with too many recent failures, one of them within the last
// minute, is refused until a minute passes without one. The count is the one
// that also slows the address's log-ons down, so the delays, which let fewer
// failures into a minute, do not hide it.
bool TooManyFailuresFrom(ServerState& state, const std::string& address)
{
    std::lock_guard lock(state.mutex);
    const auto& byAddress = state.guessing.byAddress;
    const auto it = byAddress.find(QString::fromStdString(address));
    return it != byAddress.end() && it->second.count >= state.config.maxFailedLogOnsPerAddress &&
           it->second.last.secsTo(ClockNowUtc()) < 60;
}

QString FailureKey(const QString& className, const QString& name)
{
    return className + QLatin1Char('|') + name.toCaseFolded();
}

// The log-on itself, once its delay has passed, on a log-on worker.
Status LogOnNow(const std::shared_ptr<ServerState>& state_, grpc::ServerContextBase* ctx,
                const v1::LogOnRequest* request, v1::LogOnReply* reply)
{
    return Serve(*state_, ctx, request, {"log-on", "logon", Need::Nothing}, [&](Call& call) {
        // The class is named in the request, or else in the metadata.
        QString className = Text(request->class_name());
        if (className.isEmpty())
            className = call.className;
        const Database* db = state_->DatabaseOf(className);
        call.className = className;
        call.db = db;
        if (!db)
            return Status(StatusCode::NOT_FOUND, "class not served");
        if (TooLong(request->user_name(), 64) || TooLong(request->password(), kMaxPasswordChars))
            return Status(StatusCode::INVALID_ARGUMENT, "user name or password too long");
        const QString name = Text(request->user_name());
        const QString password = Text(request->password());
        const QString failureKey = FailureKey(className, name);

        std::optional<AccountRecord> account;
        {
            QSqlDatabase c = call.Connection();
            account = AccountByName(c, name);
        }
        call.ReleaseConnection(); // not held through the password check
        bool ok = false;
        if (account) {
            ok = VerifyPassword(account->hash, password) && !account->disabled;
        } else {
            VerifyNothing(password);
        }
        const QString& peer = call.peer;
        const QString shownName = name.left(64);
        QSqlDatabase c = call.Connection();
        if (!ok) {
            NoteFailedProof(*state_, c, *db, failureKey, peer, account ? &*account : nullptr);
            // Written with the others of the moment in one transaction: a flood
            // of wrong log-ons takes the database's write lock once a fifth of a
            // second, not once each ahead of the logged-on users' calls.
            state_->QueueAudit(db, {NowText(), shownName, peer, QStringLiteral("logon-failed"), {}, 0, {}});
            reply->set_logged_on(false);
            return Status::OK;
        }
        const std::string token = NewSessionToken();
        NoteGoodLogOn(*state_, *db, failureKey, account->id);
        OpenSession(c, IsPostgres(*db), token, {account->id, account->name, className, {}, {}}, ClockNowUtc(),
                    state_->config.sessionIdleMinutes);
        AddAudit(c, {QString(), account->name, peer, QStringLiteral("logon"), {}, 0, {}});
        reply->set_logged_on(true);
        reply->set_token(token);
        reply->set_can_search(account->canSearch);
        reply->set_can_add_documents(account->canAdd);
        return Status::OK;
    });
}

// Ends one log-on exactly once: its place among its address's log-ons in
// flight is given back, then the call finished.
class LogOnDone {
public:
    LogOnDone(std::shared_ptr<ServerState> state, std::string address, grpc::ServerUnaryReactor* reactor)
        : state_(std::move(state)), address_(std::move(address)), reactor_(reactor)
    {
    }
    void Finish(const Status& status)
    {
        {
            std::lock_guard lock(state_->limitsMutex);
            auto it = state_->logOnsFrom.find(address_);
            if (it != state_->logOnsFrom.end() && --it->second <= 0)
                state_->logOnsFrom.erase(it);
        }
        reactor_->Finish(status);
    }

private:
    std::shared_ptr<ServerState> state_;
    std::string address_;
    grpc::ServerUnaryReactor* reactor_;
};

// One of an account's uploads and downloads in flight, of which it may hold
// only so many (a stalled stream holds a handler thread until its idle limit).
class StreamSlot : public HeldPlace {
public:
    explicit StreamSlot(const Call& call)
        : HeldPlace(call.state, {Place::Stream, call.state.SameDatabase(*call.db), call.account.id, {}},
                    call.state.config.maxStreamsPerAccount)
    {
        if (!*this)
            LimitedLogLine("streams refused", PeerAddress(Std(call.peer)),
                           "an account has too many uploads and downloads at once; one was refused");
    }
    static Status Refusal()
    {
        return Status(StatusCode::RESOURCE_EXHAUSTED, "this account has too many uploads and downloads at once; "
                                                      "please wait for one to finish");
    }
};

// A session's check of its account's password (an account look-up or a
// password change), on the call's own handler thread: one at a time per
// account. Each waits for one of the few places the memory allows for
// password checks, which log-ons need too, so a session that asked for
// many at once would hold handler threads and keep every log-on waiting.
class PasswordCheckSlot : public HeldPlace {
public:
    explicit PasswordCheckSlot(const Call& call)
        : HeldPlace(call.state, {Place::PasswordCheck, call.state.SameDatabase(*call.db), call.account.id, {}}, 1)
    {
        if (!*this)
            LimitedLogLine("password checks refused", PeerAddress(Std(call.peer)),
                           "an account asked for a password check while one was running; refused");
    }
    static Status Refusal()
    {
        return Status(StatusCode::RESOURCE_EXHAUSTED, "this account's password is being checked already; please "
                                                      "try again in a moment");
    }
};

const char kLogOnBusy[] = "the document server is busy; please try to log on again in a moment";

} // namespace

grpc::ServerUnaryReactor* DocumentService::LogOn(grpc::CallbackServerContext* ctx, const v1::LogOnRequest* request,
                                                 v1::LogOnReply* reply)
{
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    // The client's address: behind a trusted balancer the one it forwards.
    const std::string peer = ClientPeer(state_->trustedProxies, ctx->peer(), ctx->client_metadata());
    const std::string address = PeerAddress(peer);
    const ServerConfig& config = state_->config;
    // Nobody unauthenticated may hold more than a few places at once, nor
    // come over many connections.
    const bool failing = TooManyFailuresFrom(*state_, address);
    bool admitted = !failing && state_->calls->ConnectionsFrom(address) <= config.maxConnectionsPerAddress;
    if (admitted) {
        std::lock_guard lock(state_->limitsMutex);
        int& inFlight = state_->logOnsFrom[address];
        admitted = inFlight < config.maxLogOnsPerAddress;
        if (admitted)
            ++inFlight;
        else if (inFlight == 0)
            state_->logOnsFrom.erase(address);
    }
    if (!admitted) {
        LimitedLogLine("log-ons refused", address,
                       failing ? "too many failed log-ons this minute; refused" : "too many log-ons at once; refused");
        const char* why = failing ? "too many failed log-ons from this address; please wait a minute"
                                  : "too many log-ons from this address at once; please try again in a moment";
        // The refusal itself waits a second (without a thread), so a peer
        // that asks again at once cannot turn refusals into a flood of its own.
        state_->passwords->After(std::chrono::seconds(1),
                                 [reactor, why] { reactor->Finish(Status(StatusCode::RESOURCE_EXHAUSTED, why)); });
        return reactor;
    }
    QString className = Text(request->class_name());
    if (className.isEmpty()) {
        const auto& md = ctx->client_metadata();
        auto it = md.find("docviewer-class");
        if (it != md.end())
            className = Text(std::string(it->second.data(), it->second.size()));
    }
    // Recent failures of this name or from this address slow the attempt down.
    const std::chrono::milliseconds delay(
        TooLong(request->user_name(), 64)
            ? 0
            : LogOnDelayMs(*state_, FailureKey(className, Text(request->user_name())), Text(peer)));
    auto done = std::make_shared<LogOnDone>(state_, address, reactor);
    std::shared_ptr<ServerState> state = state_;
    state_->passwords->Submit(
        delay, [state, ctx, request, reply, done] { done->Finish(LogOnNow(state, ctx, request, reply)); },
        [address, done] {
            LimitedLogLine("log-ons refused", address, "the log-on workers are busy; a log-on was refused");
            done->Finish(Status(StatusCode::RESOURCE_EXHAUSTED, kLogOnBusy));
        });
    return reactor;
}

Status DocumentService::LogOff(grpc::ServerContext* ctx, const v1::LogOffRequest* request, v1::LogOffReply*)
{
    // Logging off a session that has already ended is no error.
    return Serve(*state_, ctx, request, {"log-off", "logoff", Need::Nothing}, [&](Call& call) {
        if (Authorise(call, Need::Session).ok()) {
            Audit(call, QStringLiteral("logoff"));
            QSqlDatabase c = call.Connection();
            EndSession(c, call.token);
        }
        return Status::OK;
    });
}

Status DocumentService::RequestOffline(grpc::ServerContext* ctx, const v1::OfflineRequest* request, v1::OfflineReply*)
{
    return Serve(*state_, ctx, request, {"off-line request", "offline-request", Need::Find}, [&](Call& call) {
        QSqlDatabase c = call.Connection();
        const auto visit = VisitById(c, request->visit_id());
        if (!visit)
            return Status(StatusCode::NOT_FOUND, Std(kVisitNotFound));
        if (!visit->online) {
            Transaction t(c);
            if (!HasPendingRequest(c, visit->id))
                AddOfflineRequest(c, visit->id, call.account.name,
                                  ClockNow().addSecs(state_->config.restoreDelaySeconds));
            AddAudit(c, {QString(), call.account.name, call.peer, QStringLiteral("offline-request"), visit->hn,
                         visit->id, VisitText(*visit)});
            t.Commit();
        }
        return Status::OK;
    });
}

Status DocumentService::CancelOfflineRequest(grpc::ServerContext* ctx, const v1::OfflineRequest* request,
                                             v1::OfflineReply*)
{
    return Serve(*state_, ctx, request, {"off-line withdrawal", "offline-cancel", Need::Find}, [&](Call& call) {
        QSqlDatabase c = call.Connection();
        const auto visit = VisitById(c, request->visit_id());
        if (!visit)
            return Status::OK; // nothing to withdraw
        Transaction t(c);
        const int n = CancelOfflineRequests(c, visit->id, call.account.name);
        if (n > 0)
            AddAudit(c, {QString(), call.account.name, call.peer, QStringLiteral("offline-cancel"), visit->hn,
                         visit->id, VisitText(*visit)});
        t.Commit();
        return Status::OK;
    });
}

Status DocumentService::SearchPatient(grpc::ServerContext* ctx, const v1::SearchPatientRequest* request,
                                      v1::SearchPatientReply* reply)
{
    return Serve(*state_, ctx, request, {"search", "search", Need::Find}, [&](Call& call) {
        if (TooLong(request->hn(), kMaxHnChars) || TooLong(request->vn_text(), kMaxHnChars) ||
            TooLong(request->an_text(), kMaxHnChars))
            return Status(StatusCode::INVALID_ARGUMENT, "HN or visit number too long");
        const QString hn = Text(request->hn()).trimmed();
        const QDate first = ParseTime(Text(request->first_date())).date();
        const QDate last = ParseTime(Text(request->last_date())).date();
        if (!first.isValid() || !last.isValid())
            return Status(StatusCode::INVALID_ARGUMENT, "first and last date must be dates (yyyy-MM-dd)");
        const int kind = request->number_kind();
        if (kind < 0 || kind > 2)
            return Status(StatusCode::INVALID_ARGUMENT, "number kind must be 0, 1 or 2");
        const QString number = kind == 1   ? Text(request->vn_text()).trimmed()
                               : kind == 2 ? Text(request->an_text()).trimmed()
                                           : QString();
        // A kind chosen with no number typed narrows nothing.
        const int narrowKind = number.isEmpty() ? 0 : kind;
        // Zero or less: no limit of our own beyond the 16-bit count.
        const int limit = request->limit() <= 0 ? 32767 : std::min(request->limit(), 32767);

        QSqlDatabase c = call.Connection();
        const MarkedVisits found =
            SearchVisitsWithMarks(c, hn, std::min(first, last), std::max(first, last), narrowKind, number, limit,
                                  call.account.id, call.account.clearance);
        const auto& name = found.name;
        const QVector<VisitRecord>& visits = found.visits;
        const QSet<int>& withNew = found.withNew;
        reply->set_patient_name(Std(name.value_or(QString())));
        const QString ownHost = state_->OwnHost();
        for (const VisitRecord& v : visits) {
            v1::VisitRow* row = reply->add_visits();
            row->set_online_flag(v.online ? 1 : 0);
            row->set_server_host(Std(v.serverHost.isEmpty() ? ownHost : v.serverHost));
            row->set_key1(Std(v.key1));
            row->set_visit_id(v.id);
            row->set_key2(Std(v.key2));
            row->set_date_time(Std(v.timeText));
            row->set_kind(v.kind);
            row->set_number(Std(v.number));
            row->set_has_new(withNew.contains(v.id));
        }
        if (!name)
            reply->set_message(Std(QStringLiteral("ไม่พบผู้ป่วย HN ") + hn));
        else if (visits.isEmpty() && narrowKind > 0)
            reply->set_message(Std(QStringLiteral("ไม่พบ ") +
                                   (kind == 2 ? QStringLiteral("AN ") : QStringLiteral("VN ")) + number +
                                   QStringLiteral(" ในช่วงวันที่ที่ค้นหา")));
        else if (visits.isEmpty())
            reply->set_message(Std(QStringLiteral("ไม่พบการมารับบริการของผู้ป่วยในช่วงวันที่ที่ค้นหา")));
        call.ReleaseConnection(); // not held while the audit row commits
        AuditRead(call, QStringLiteral("search"), hn, 0,
                  QStringLiteral("%1 visits, %2 to %3")
                      .arg(visits.size())
                      .arg(first.toString(Qt::ISODate), last.toString(Qt::ISODate)));
        return Status::OK;
    });
}

Status DocumentService::ReadVisitDocuments(grpc::ServerContext* ctx, const v1::ReadVisitDocumentsRequest* request,
                                           v1::ReadVisitDocumentsReply* reply)
{
    return Serve(*state_, ctx, request, {"document list", "read-documents", Need::Find}, [&](Call& call) {
        QSqlDatabase c = call.Connection();
        const FoundVisit found = FindVisit(call, request->visit(), VisitRule::OnlineHere);
        if (!found)
            return call.Refuse(reply, found.problem);
        const VisitRecord* visit = &*found.visit;
        int images = 0, objects = 0;
        std::optional<int> seen;
        const QVector<DocumentRecord> documents = VisitDocumentsSeenBy(c, visit->id, call.account.id, &seen);
        int newest = 0;
        for (const DocumentRecord& d : documents) {
            newest = std::max(newest, d.id);
            if (d.level > call.account.clearance)
                continue;
            v1::DocumentRow* row = d.docClass == 1 ? reply->add_images() : reply->add_objects();
            (d.docClass == 1 ? images : objects) += 1;
            row->set_name(Std(d.comment));
            row->set_file_name(Std(d.fileName));
            row->set_level(d.level);
            row->set_type(d.type);
            row->set_source(d.source);
            row->set_is_new(!seen || d.id > *seen);
        }
        reply->set_ok(true);
        AuditRead(call, QStringLiteral("read-documents"), visit->hn, visit->id,
                  QStringLiteral("%1: %2 images, %3 objects")
                      .arg(VisitText(*visit), QString::number(images), QString::number(objects)));
        // The list stands without the mark: a mark not stored only leaves
        // the visit marked as new.
        try {
            MarkVisitOpened(c, call.account.id, visit->id, std::max(newest, seen.value_or(0)));
        } catch (const SqlError& e) {
            qWarning("docserver: the opening of a visit could not be recorded: %s", e.what());
        }
        return Status::OK;
    });
}

Status DocumentService::DeleteDocument(grpc::ServerContext* ctx, const v1::DeleteDocumentRequest* request,
                                       v1::DeleteDocumentReply* reply)
{
    return Serve(*state_, ctx, request, {"deletion", "delete", Need::Add}, [&](Call& call) {
        QSqlDatabase c = call.Connection();
        const FoundVisit found = FindVisit(call, request->visit(), VisitRule::Online);
        if (found.visit && request->visit_id() != 0 && request->visit_id() != found.visit->id)
            return call.Refuse(reply, kVisitNotFound);
        if (!found)
            return call.Refuse(reply, found.problem);
        const VisitRecord* visit = &*found.visit;
        const QString fileName = Text(request->file_name());
        const QString name = Text(request->name());
        std::optional<DocumentRecord> target;
        if (IsSafeFileName(fileName)) {
            for (const DocumentRecord& d : VisitDocuments(c, visit->id))
                if (d.fileName == fileName && d.comment == name && d.docClass == request->doc_class() &&
                    d.level <= call.account.clearance)
                    target = d;
        }
        if (!target)
            return call.Refuse(reply, kDocumentNotFound);
        Transaction t(c);
        if (!MarkDocumentDeleted(c, target->id, target->comment, call.account.clearance, call.account.name))
            return call.Refuse(reply, kDocumentChanged);
        AddAudit(c, {QString(), call.account.name, call.peer, QStringLiteral("delete"), visit->hn, visit->id,
                     target->fileName + QStringLiteral(" \"") + target->comment + QLatin1Char('"')});
        t.Commit();
        reply->set_ok(true);
        return Status::OK;
    });
}

Status DocumentService::UpdateDocumentKeys(grpc::ServerContext* ctx, const v1::UpdateDocumentKeysRequest* request,
                                           v1::UpdateDocumentKeysReply* reply)
{
    return Serve(*state_, ctx, request, {"key change", "update-keys", Need::Add}, [&](Call& call) {
        if (TooLong(request->present_comment(), kMaxTextChars))
            return Status(StatusCode::INVALID_ARGUMENT, "present_comment: too long");
        const QString newComment = Text(request->new_comment()).trimmed();
        if (newComment.isEmpty())
            return call.Refuse(reply, QStringLiteral("Please enter a comment for the document."));
        if (const QString problem = CommentProblem(newComment); !problem.isEmpty())
            return call.Refuse(reply, problem);
        if (request->level() < 1 || request->level() > 3)
            return call.Refuse(reply, QStringLiteral("Please choose a security level."));
        if (request->type() < 1 || request->type() > 14)
            return call.Refuse(reply, QStringLiteral("Please choose a document type."));
        if (request->source() < 1 || request->source() > 8)
            return call.Refuse(reply, QStringLiteral("Please choose a document source."));
        if (request->level() > call.account.clearance)
            return call.Refuse(
                reply,
                QStringLiteral("You may not set a security level above your own (%1).").arg(call.account.clearance));
        QSqlDatabase c = call.Connection();
        const FoundVisit found = FindVisit(call, request->visit(), VisitRule::Online);
        if (!found)
            return call.Refuse(reply, found.problem);
        const VisitRecord* visit = &*found.visit;
        const QString present = Text(request->present_comment());
        QVector<DocumentRecord> matches;
        for (const DocumentRecord& d : VisitDocuments(c, visit->id))
            if (d.docClass == request->doc_class() && d.comment == present && d.level <= call.account.clearance)
                matches.append(d);
        if (matches.isEmpty())
            return call.Refuse(reply, kDocumentNotFound);
        if (matches.size() > 1)
            return call.Refuse(reply,
                               QStringLiteral("More than one document of this visit has the comment \"%1\"; the keys "
                                              "were not changed.")
                                   .arg(present));
        Transaction t(c);
        if (!dv::appserver::UpdateDocumentKeys(c, matches[0].id, present, call.account.clearance, newComment,
                                               request->level(), request->type(), request->source()))
            return call.Refuse(reply, kDocumentChanged);
        AddAudit(c, {QString(), call.account.name, call.peer, QStringLiteral("update-keys"), visit->hn, visit->id,
                     QStringLiteral("%1 \"%2\" -> \"%3\" level %4 type %5 source %6")
                         .arg(matches[0].fileName, present, newComment, QString::number(request->level()),
                              QString::number(request->type()), QString::number(request->source()))});
        t.Commit();
        reply->set_ok(true);
        return Status::OK;
    });
}

Status DocumentService::FindAccount(grpc::ServerContext* ctx, const v1::FindAccountRequest* request,
                                    v1::FindAccountReply* reply)
{
    return Serve(*state_, ctx, request, {"account look-up", "find-account", Need::Session}, [&](Call& call) {
        if (TooLong(request->password(), kMaxPasswordChars))
            return Status(StatusCode::INVALID_ARGUMENT, "password too long");
        // Only the caller's own account, and only with its password; a wrong
        // one counts as a failed log-on, so a session cannot guess it freely.
        reply->set_account_id(0);
        if (Text(request->user_name()) != call.account.name)
            return Status::OK;
        const PasswordCheckSlot checking(call);
        if (!checking)
            return PasswordCheckSlot::Refusal();
        call.ReleaseConnection(); // not held through the password check
        if (VerifyPassword(call.account.hash, Text(request->password()))) {
            reply->set_account_id(call.account.id);
        } else {
            QSqlDatabase c = call.Connection();
            NoteFailedProof(*state_, c, *call.db, FailureKey(call.className, call.account.name), call.peer,
                            &call.account);
        }
        return Status::OK;
    });
}

Status DocumentService::ReadAccount(grpc::ServerContext* ctx, const v1::ReadAccountRequest* request,
                                    v1::ReadAccountReply* reply)
{
    return Serve(*state_, ctx, request, {"account read", "read-account", Need::Session}, [&](Call& call) {
        if (request->account_id() != call.account.id)
            return Status(StatusCode::PERMISSION_DENIED, "only your own account can be read");
        reply->set_user_name(Std(call.account.name));
        reply->set_description(Std(call.account.description));
        reply->set_other(Std(RightsText(call.account)));
        return Status::OK;
    });
}

Status DocumentService::ChangePassword(grpc::ServerContext* ctx, const v1::ChangePasswordRequest* request,
                                       v1::ChangePasswordReply* reply)
{
    return Serve(*state_, ctx, request, {"password change", "change-password", Need::Session}, [&](Call& call) {
        if (request->account_id() != call.account.id)
            return call.Refuse(reply, QStringLiteral("You can change only your own account."));
        if (Text(request->user_name()) != call.account.name)
            return call.Refuse(reply, QStringLiteral("The user name of an account cannot be changed."));
        if (TooLong(request->new_password(), kMaxPasswordChars) || TooLong(request->description(), kMaxNameChars) ||
            TooLong(request->current_password(), kMaxPasswordChars))
            return call.Refuse(reply, QStringLiteral("The new password or the description is too long."));
        // A session alone does not change the password: the caller proves
        // the present one too.
        const PasswordCheckSlot checking(call);
        if (!checking)
            return PasswordCheckSlot::Refusal();
        call.ReleaseConnection(); // not held through the password checks
        if (!VerifyPassword(call.account.hash, Text(request->current_password()))) {
            QSqlDatabase c = call.Connection();
            NoteFailedProof(*state_, c, *call.db, FailureKey(call.className, call.account.name), call.peer,
                            &call.account);
            return call.Refuse(reply, QStringLiteral("The present password is not correct."));
        }
        const QString password = Text(request->new_password());
        const int minLength = state_->config.minPasswordLength;
        if (password.toUcs4().size() < minLength)
            return call.Refuse(reply,
                               QStringLiteral("The new password must have at least %1 characters.").arg(minLength));
        const QString hash = HashPassword(password);
        QSqlDatabase c = call.Connection();
        Transaction t(c);
        UpdateAccountPassword(c, call.account.id, hash, Text(request->description()));
        AddAudit(c, {QString(), call.account.name, call.peer, QStringLiteral("change-password"), {}, 0, {}});
        // A session opened before the change (perhaps by whoever knew the
        // old password) ends with it; only this one goes on.
        EndOtherSessions(c, call.account.id, call.token);
        t.Commit();
        reply->set_ok(true);
        return Status::OK;
    });
}

DocumentService::DocumentService(std::shared_ptr<ServerState> state) : state_(std::move(state))
{
    // DownloadDocument writes its messages as byte buffers: each chunk's data
    // is read from the file into a slice of its own, not copied into a message.
    const int method = v1::DownloadDocumentRequest::descriptor()
                           ->file()
                           ->FindServiceByName("DocumentService")
                           ->FindMethodByName("DownloadDocument")
                           ->index();
    MarkMethodStreamed(
        method, new grpc::internal::SplitServerStreamingHandler<v1::DownloadDocumentRequest, grpc::ByteBuffer>(
                    [this](grpc::ServerContext* ctx, DownloadStream* stream) { return ServeDownload(ctx, stream); }));
}

Status DocumentService::ServeDownload(grpc::ServerContext* ctx, DownloadStream* stream)
{
    // The request is the stream's first message, and a caller may never
    // send it: the session, in the metadata, is checked first, and the
    // request is waited for only in one of the account's stream places (or,
    // for a caller without a session, one of a few places all such callers
    // share), so that downloads left silent cannot hold the handler threads.
    v1::DownloadDocumentRequest asked;
    const v1::DownloadDocumentRequest* request = &asked;
    auto readAsked = [&](Call& call) {
        call.ReleaseConnection(); // not held while the request arrives
        if (!stream->Read(&asked))
            return false;
        call.AskedFor(asked);
        return true;
    };
    // A refused call's request is read only for its row, which names what
    // was asked.
    auto refused = [&](Call& call) {
        if (call.authorised) {
            if (const StreamSlot slot(call); slot)
                readAsked(call);
        } else if (const HeldPlace place(*state_, {Place::SessionlessRead, nullptr, 0, {}}, kSessionlessReads); place) {
            readAsked(call);
        }
    };
    auto serve = [&](Call& call) {
        const StreamSlot slot(call);
        if (!slot)
            return StreamSlot::Refusal();
        if (!readAsked(call))
            return Status(StatusCode::INVALID_ARGUMENT, "a download names its document");
        if (Status s = CheckTexts(asked); !s.ok())
            return s;
        const QString fileName = Text(request->file_name());
        if (!IsSafeFileName(fileName))
            return Status(StatusCode::INVALID_ARGUMENT, "not a document file name");
        // The visit and its file in one look-up (a round trip less).
        const FoundVisit found = FindVisitDocument(call, request->visit(), VisitRule::Online, fileName);
        if (!found)
            return found.AsStatus();
        const VisitRecord* visit = &*found.visit;
        const std::optional<DocumentRecord>& doc = found.document;
        if (!doc || doc->deleted || doc->level > call.account.clearance ||
            (request->doc_class() != 0 && request->doc_class() != doc->docClass))
            return Status(StatusCode::NOT_FOUND, Std(kDocumentNotFound));
        QFile file(QDir(call.db->contentStore).filePath(fileName));
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning("docserver: a document file is missing from the content store");
            return Status(StatusCode::DATA_LOSS, "the document's file is missing on the server");
        }
        // A page read ahead is not yet seen: the client reports the view.
        call.ReleaseConnection(); // not held while the audit row commits or the file goes out
        AuditRead(call, request->prefetch() ? QStringLiteral("prefetch") : QStringLiteral("download"), visit->hn,
                  visit->id, fileName + QStringLiteral(" \"") + doc->comment + QLatin1Char('"'));
        // The digest sent is the one taken when the document arrived, so the
        // receiver checks the whole way from the importing workstation.
        const qint64 total = file.size();
        if (total != doc->size) {
            qWarning("docserver: a document file in the content store has the wrong size");
            return Status(StatusCode::DATA_LOSS, "the document's file is damaged on the server");
        }
        // Read once, front to back, a chunk at a time as the client takes them.
        ::posix_fadvise(file.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
        qint64 sent = 0;
        while (true) {
            const qint64 n = std::min<qint64>(kChunkBytes, total - sent);
            const bool last = sent + n >= total;
            grpc::Slice data;
            const ChunkRead read = ReadChunk(file.handle(), size_t(sent), size_t(n), &data);
            if (read == ChunkRead::Short) {
                qWarning("docserver: a document file in the content store became shorter while it was sent");
                return Status(StatusCode::DATA_LOSS, "the document's file is damaged on the server");
            }
            if (read == ChunkRead::Failed) {
                qWarning("docserver: storage error while reading %s: %s", qPrintable(file.fileName()),
                         std::strerror(errno));
                return Status(StatusCode::UNAVAILABLE, "storage error: the document's file cannot be read on the "
                                                       "server");
            }
            const grpc::ByteBuffer message =
                ChunkMessage(data, sent == 0 ? total : 0, last ? Std(doc->sha256) : std::string());
            sent += n;
            if (ctx->IsCancelled())
                return Status(StatusCode::CANCELLED, "download stopped");
            if (last) {
                // The last chunk goes out with the call's status.
                stream->WriteLast(message, grpc::WriteOptions());
                break;
            }
            if (!stream->Write(message))
                return Status(StatusCode::CANCELLED, "download stopped");
        }
        return Status::OK;
    };
    return Serve(*state_, ctx, nullptr, {"download", "download", Need::Read}, serve, refused);
}

namespace {

// A content store step failed with errno `error` at `path`: the path goes
// to the log only.
Status StorageStatus(int error, const QString& path, const char* doing)
{
    if (error == ENOSPC || error == EDQUOT) {
        qWarning("docserver: disk full while %s %s", doing, qPrintable(path));
        return Status(StatusCode::RESOURCE_EXHAUSTED, "disk full: the server cannot store the file");
    }
    qWarning("docserver: storage error while %s %s: %s", doing, qPrintable(path), std::strerror(error));
    return Status(StatusCode::UNAVAILABLE, "storage error: the server cannot store the file");
}

// The bytes an upload in flight announced, claimed on its content store's
// disk: only while the disk keeps `diskReserveMb` free beyond every claim.
// A disk filled by documents would leave no room for the database and its
// audit, and with the audit failing every read is refused.
class DiskClaim {
public:
    DiskClaim(ServerState& state, const QString& store, qint64 bytes) : state_(state), store_(store), bytes_(bytes)
    {
        const qint64 reserve = qint64(state.config.diskReserveMb) * 1024 * 1024;
        std::lock_guard lock(state_.limitsMutex);
        qint64& claimed = state_.diskClaims[store_];
        const qint64 free = reserve > 0 ? FreeBytes(store_) : -1;
        held_ = free < 0 || free - claimed - bytes_ >= reserve;
        if (held_)
            claimed += bytes_;
        else if (claimed == 0)
            state_.diskClaims.erase(store_);
    }
    ~DiskClaim()
    {
        if (!held_)
            return;
        std::lock_guard lock(state_.limitsMutex);
        auto it = state_.diskClaims.find(store_);
        if (it != state_.diskClaims.end() && (it->second -= bytes_) <= 0)
            state_.diskClaims.erase(it);
    }
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;
    explicit operator bool() const { return held_; }

    static Status Refusal(const QString& store)
    {
        LimitedLogLine("uploads refused for space", Std(store),
                       "docserver: an upload was refused: it would leave less than disk_reserve_mb free on " +
                           Std(store));
        return Status(StatusCode::RESOURCE_EXHAUSTED, "disk full: the server cannot store the file");
    }

private:
    ServerState& state_;
    const QString store_;
    const qint64 bytes_;
    bool held_ = false;
};

// Where an upload's document goes: a visit found now, or the keys of one
// to find or create when its row is stored.
struct UploadTarget {
    std::optional<VisitRecord> visit;
    QString hn;
    QString number;
    QDateTime visitTime;
};

// The first message of an upload, which must be its header, checked for
// texts and size; it is what the call asked for.
Status ReadUploadHeader(Call& call, grpc::ServerReader<v1::UploadMessage>* reader, v1::UploadHeader& header)
{
    v1::UploadMessage message;
    if (!reader->Read(&message) || message.part_case() != v1::UploadMessage::kHeader)
        return Status(StatusCode::INVALID_ARGUMENT, "an upload starts with its header");
    header = message.header();
    call.AskedFor(header);
    if (Status s = CheckTexts(header); !s.ok())
        return s;
    const v1::VisitRef& ref = header.visit();
    if (TooLong(ref.hn(), kMaxHnChars) || TooLong(ref.number(), kMaxHnChars) ||
        TooLong(header.patient_name(), kMaxNameChars) || TooLong(header.file_name(), kMaxTextChars))
        return Status(StatusCode::INVALID_ARGUMENT, "a header field is too long");
    return Status::OK;
}

// A visit the upload would create follows the site's numbering.
Status NewVisitNumbering(const ServerConfig& config, const v1::VisitRef& ref)
{
    const QString hn = Text(ref.hn()).trimmed();
    const QString number = Text(ref.number()).trimmed();
    if (!ref.key1().empty() || hn.isEmpty() || number.isEmpty())
        return Status::OK; // a named visit, or one the next step refuses
    QString problem = IdentifierProblem(config, QStringLiteral("visit.hn"), hn, true);
    if (problem.isEmpty())
        problem = IdentifierProblem(config, QStringLiteral("visit.number"), number, false);
    return problem.isEmpty() ? Status::OK : Status(StatusCode::INVALID_ARGUMENT, Std(problem));
}

// Why the user may not add this document, or nothing.
QString HeaderRefusal(const v1::UploadHeader& header, const AccountRecord& account)
{
    if (const QString problem = CommentProblem(Text(header.comment())); !problem.isEmpty())
        return problem;
    if (header.doc_class() != 1 && header.doc_class() != 2)
        return QStringLiteral("Unknown document class.");
    if (header.level() < 1 || header.level() > 3 || header.type() < 1 || header.type() > 14 || header.source() < 1 ||
        header.source() > 8)
        return QStringLiteral("The security level, document type or document source is out of range.");
    if (header.level() > account.clearance)
        return QStringLiteral("You may not add a document above your own security level (%1).").arg(account.clearance);
    if (header.size() < 0 || header.size() > kMaxDocumentBytes)
        return QStringLiteral("The document is larger than the server accepts.");
    return {};
}

// The visit: named by its keys, or found (or later created) by HN, kind and
// number. Returns why it cannot take documents, or nothing.
QString FindUploadVisit(const Call& call, const v1::VisitRef& ref, UploadTarget& target)
{
    target.hn = Text(ref.hn()).trimmed();
    target.number = Text(ref.number()).trimmed();
    target.visitTime = ParseTime(Text(ref.visit_date()));
    if (!ref.key1().empty()) {
        target.visit = FindVisit(call, ref, VisitRule::Any).visit;
        if (!target.visit)
            return kVisitNotFound;
    } else {
        if (target.hn.isEmpty() || target.number.isEmpty() || (ref.kind() != 1 && ref.kind() != 2) ||
            !target.visitTime.isValid())
            return QStringLiteral("A new visit needs an HN, a kind (VN or AN), a number and a date.");
        QSqlDatabase c = call.Connection();
        target.visit = VisitByNumber(c, target.hn, ref.kind(), target.number);
    }
    if (target.visit && (!target.visit->online || !HeldHere(call.state, *target.visit)))
        return kVisitOffline;
    return {};
}

// Receives the data messages and the trailer into `file`, checking the
// announced size and the sender's digest.
Status ReceiveFile(grpc::ServerContext* ctx, grpc::ServerReader<v1::UploadMessage>* reader,
                   const v1::UploadHeader& header, IncomingFile& file)
{
    QString trailerSha;
    bool trailer = false;
    v1::UploadMessage message;
    while (reader->Read(&message)) {
        if (message.part_case() == v1::UploadMessage::kData) {
            if (trailer)
                return Status(StatusCode::INVALID_ARGUMENT, "data after the trailer");
            const std::string& data = message.data();
            if (file.Size() + qint64(data.size()) > header.size())
                return Status(StatusCode::INVALID_ARGUMENT, "more data than the header announced");
            if (!file.Write(data.data(), qint64(data.size())))
                return StorageStatus(file.Error(), file.ErrorPath(), "writing");
        } else if (message.part_case() == v1::UploadMessage::kTrailer) {
            if (Status s = CheckTexts(message); !s.ok())
                return s;
            trailer = true;
            trailerSha = Text(message.trailer().sha256()).toLower();
        } else {
            return Status(StatusCode::INVALID_ARGUMENT, "unexpected upload message");
        }
    }
    if (ctx->IsCancelled())
        return Status(StatusCode::CANCELLED, "upload stopped");
    if (!trailer || file.Size() != header.size())
        return Status(StatusCode::INVALID_ARGUMENT, "the upload ended early");
    if (trailerSha != file.Sha256Hex())
        return Status(StatusCode::DATA_LOSS, "the file arrived damaged; please try again");
    return Status::OK;
}

// Stores the document's row (and its visit, if new) in one transaction.
// When the transaction certainly failed the file goes; when its COMMIT
// failed the row may be there after all, so the file stays and the
// reconciliation at the next start settles which it is.
VisitRecord RecordDocument(const Call& call, const v1::UploadHeader& header, UploadTarget& target, IncomingFile& file,
                           const QString& fileName)
{
    QSqlDatabase c = call.Connection();
    try {
        Transaction t(c);
        if (!target.visit) {
            // Another import may be creating the same visit right now.
            EnsurePatient(c, target.hn, Text(header.patient_name()).trimmed());
            target.visit = FindOrCreateVisit(c, target.hn, header.visit().kind(), target.number, target.visitTime);
        }
        DocumentRecord d;
        d.visitId = target.visit->id;
        d.docClass = header.doc_class();
        d.comment = Text(header.comment());
        d.fileName = fileName;
        d.level = header.level();
        d.type = header.type();
        d.source = header.source();
        d.size = file.Size();
        d.sha256 = file.Sha256Hex();
        d.addedBy = call.account.name;
        InsertDocument(c, d);
        AddAudit(c, {QString(), call.account.name, call.peer, QStringLiteral("import"), target.visit->hn,
                     target.visit->id, fileName + QStringLiteral(" \"") + d.comment + QLatin1Char('"')});
        t.Commit();
    } catch (const SqlError& e) {
        if (e.Fault() == SqlFault::Uncertain)
            qWarning("docserver: the commit of document %s failed; its file is kept for the reconciliation",
                     qPrintable(fileName));
        else
            file.Discard();
        throw;
    } catch (...) {
        file.Discard();
        throw;
    }
    return *target.visit;
}

} // namespace

Status DocumentService::UploadDocument(grpc::ServerContext* ctx, grpc::ServerReader<v1::UploadMessage>* reader,
                                       v1::UploadReply* reply)
{
    return Serve(*state_, ctx, nullptr, {"import", "import", Need::Add}, [&](Call& call) {
        const StreamSlot slot(call);
        if (!slot)
            return StreamSlot::Refusal();
        call.ReleaseConnection(); // not held while the header arrives
        v1::UploadHeader header;
        if (Status s = ReadUploadHeader(call, reader, header); !s.ok())
            return s;
        if (const QString why = HeaderRefusal(header, call.account); !why.isEmpty())
            return call.Refuse(reply, why);
        if (Status s = NewVisitNumbering(state_->config, header.visit()); !s.ok())
            return s;
        UploadTarget target;
        if (const QString why = FindUploadVisit(call, header.visit(), target); !why.isEmpty())
            return call.Refuse(reply, why);

        call.ReleaseConnection(); // not held while the file arrives
        const DiskClaim claim(*state_, call.db->contentStore, header.size());
        if (!claim)
            return DiskClaim::Refusal(call.db->contentStore);
        IncomingFile file(call.db->contentStore);
        if (!file.Ok())
            return StorageStatus(file.Error(), file.ErrorPath(), "creating");
        if (Status s = ReceiveFile(ctx, reader, header, file); !s.ok())
            return s;
        const QString fileName = NewStoreFileName(Text(header.file_name()));
        if (!file.Commit(fileName))
            return StorageStatus(file.Error(), file.ErrorPath(), "storing");
        const VisitRecord visit = RecordDocument(call, header, target, file, fileName);

        reply->set_ok(true);
        reply->set_visit_id(visit.id);
        reply->set_key1(Std(visit.key1));
        reply->set_key2(Std(visit.key2));
        reply->set_file_name(Std(fileName));
        return Status::OK;
    });
}

Status DocumentService::FindPatients(grpc::ServerContext* ctx, const v1::FindPatientsRequest* request,
                                     v1::FindPatientsReply* reply)
{
    return Serve(*state_, ctx, request, {"patient look-up", "find-patients", Need::Find}, [&](Call& call) {
        if (TooLong(request->name_part(), kMaxNameChars))
            return Status(StatusCode::INVALID_ARGUMENT, "name too long");
        const QString part = Text(request->name_part()).trimmed();
        if (part.isEmpty())
            return Status::OK;
        const int rows = request->max_rows() <= 0 ? 100 : std::min(request->max_rows(), kMaxFindRows);
        QSqlDatabase c = call.Connection();
        const auto found = FindPatientsByName(c, part, rows);
        for (const PatientRecord& p : found) {
            v1::PatientRow* row = reply->add_patients();
            row->set_hn(Std(p.hn));
            row->set_name(Std(p.name));
            if (p.birthDate.isValid())
                row->set_birth_date(Std(p.birthDate.toString(Qt::ISODate)));
            row->set_sex(p.sex);
        }
        call.ReleaseConnection(); // not held while the audit row commits
        AuditRead(call, QStringLiteral("find-patients"), {}, 0,
                  QStringLiteral("\"%1\": %2 patients").arg(part, QString::number(found.size())));
        return Status::OK;
    });
}

Status DocumentService::RecordImageUse(grpc::ServerContext* ctx, const v1::RecordImageUseRequest* request,
                                       v1::RecordImageUseReply*)
{
    return Serve(*state_, ctx, request, {"image use", "image-use", Need::Read}, [&](Call& call) {
        const QString action = Text(request->action());
        if (action != QLatin1String("print") && action != QLatin1String("save") && action != QLatin1String("copy") &&
            action != QLatin1String("view"))
            return Status(StatusCode::INVALID_ARGUMENT, "action must be print, save, copy or view");
        if (TooLong(request->document_name(), kMaxTextChars) || TooLong(request->detail(), kMaxTextChars))
            return Status(StatusCode::INVALID_ARGUMENT, "text too long");
        const auto visit = FindVisit(call, request->visit(), VisitRule::Any).visit;
        const QString hn = visit ? visit->hn : Text(request->visit().hn()).trimmed().left(kMaxHnChars);
        Audit(call, QStringLiteral("image-") + action, hn, visit ? visit->id : 0,
              Text(request->document_name()) + QStringLiteral(" -> ") + Text(request->detail()));
        return Status::OK;
    });
}

// --- Archive and restore -------------------------------------------------

namespace {

bool MoveVisitFiles(const Database& db, int visitId, bool toArchive)
{
    QSqlDatabase c = ThreadConnection(db);
    const QString from = toArchive ? db.contentStore : db.archiveStore;
    const QString to = toArchive ? db.archiveStore : db.contentStore;
    QDir().mkpath(to);
    for (const DocumentRecord& d : VisitDocuments(c, visitId, true))
        if (!MoveStoreFile(from, to, d.fileName))
            return false;
    return true;
}

} // namespace

bool ArchiveVisit(const Database& db, int visitId)
{
    QSqlDatabase c = ThreadConnection(db);
    // Flag first: a crash between the steps leaves an off-line visit whose
    // files a restore finds in either place. Each change of the flag has its
    // row in the same transaction, so a run killed halfway leaves none of
    // the visits it took off-line unaccounted for.
    const QString hn = VisitById(c, visitId).value_or(VisitRecord{}).hn;
    const auto flagRow = [&](const QString& detail) {
        AddAudit(c, {QString(), QStringLiteral("docserver"), QStringLiteral("local"), QStringLiteral("archive-visit"),
                     hn, visitId, detail});
    };
    {
        Transaction t(c);
        SetVisitOnline(c, visitId, false);
        flagRow(QStringLiteral("off-line"));
        t.Commit();
    }
    const bool moved = MoveVisitFiles(db, visitId, true);
    // Settled under the lock a restore takes. A visit asked back while its
    // files moved (a request is due seconds after it is made) is on-line
    // again, perhaps with files moved after its restore; it, and a visit
    // whose files could not all be moved, gets them back and is on-line, so
    // that the next archive takes it up from the start. If even that fails
    // it is left as it is.
    Transaction t(c);
    const bool online = LockedVisitOnline(c, IsPostgres(db), visitId);
    if (moved && !online) {
        t.Commit();
        return true;
    }
    if (MoveVisitFiles(db, visitId, false)) {
        SetVisitOnline(c, visitId, true);
        if (!online)
            flagRow(QStringLiteral("on-line again: its files could not all be moved"));
        t.Commit();
    } else if (online) {
        qWarning("docserver: visit %d was brought back on-line while it was archived, and not all of its files could "
                 "be moved back",
                 visitId);
    }
    return false;
}

namespace {

// Files back, flag set, requests done, within the caller's transaction.
bool RestoreVisitIn(const Database& db, QSqlDatabase& c, int visitId)
{
    if (!MoveVisitFiles(db, visitId, false))
        return false;
    SetVisitOnline(c, visitId, true);
    FinishOfflineRequests(c, visitId);
    AddAudit(c, {QString(),
                 QStringLiteral("docserver"),
                 QStringLiteral("local"),
                 QStringLiteral("restore"),
                 VisitById(c, visitId).value_or(VisitRecord{}).hn,
                 visitId,
                 {}});
    return true;
}

} // namespace

bool RestoreVisit(const Database& db, int visitId)
{
    QSqlDatabase c = ThreadConnection(db);
    Transaction t(c);
    if (!RestoreVisitIn(db, c, visitId))
        return false;
    t.Commit();
    return true;
}

int RestoreDueVisits(const Database& db, const QDateTime& now)
{
    QSqlDatabase c = ThreadConnection(db);
    const bool pg = IsPostgres(db);
    int restored = 0;
    // One visit per transaction, held while its files move, so that two
    // servers of a site never restore the same visit.
    for (int after = 0;;) {
        Transaction t(c);
        const int id = TakeDueVisit(c, pg, now, after);
        if (id == 0)
            break;
        after = id;
        if (!IsVisitDue(c, id, now))
            continue;
        if (RestoreVisitIn(db, c, id)) {
            t.Commit();
            ++restored;
        } else {
            // Tried again a minute later, by whichever server looks then, and
            // not at every look (5 a second): a copy that fails, say on a full
            // disk, would be made again and again, on SQLite under the write
            // lock every call's audit row waits for. Nothing else of the visit
            // was changed, so the postponement is all the transaction holds.
            PostponeOfflineRequests(c, id, now.addSecs(kRestoreRetrySeconds));
            t.Commit();
            LimitedLogLine("failed restores", "visit " + std::to_string(id),
                           "docserver: visit " + std::to_string(id) + " could not be brought back on-line; tried " +
                               "again in a minute");
        }
    }
    return restored;
}

RestoreWorker::RestoreWorker(std::shared_ptr<ServerState> state) : state_(std::move(state))
{
    thread_ = std::thread([this] { Run(); });
}

RestoreWorker::~RestoreWorker()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    WriteQueuedAudit(*state_);
}

void ServerState::QueueAudit(const Database* db, const AuditRecord& row)
{
    std::lock_guard lock(auditMutex);
    queuedAudit.emplace_back(db, row);
}

void WriteQueuedAudit(ServerState& state)
{
    std::vector<std::pair<const Database*, AuditRecord>> rows;
    {
        std::lock_guard lock(state.auditMutex);
        rows.swap(state.queuedAudit);
    }
    if (rows.empty())
        return;
    for (const Database* db : state.Databases()) {
        try {
            QSqlDatabase c = ThreadConnection(*db);
            Transaction t(c);
            for (const auto& [where, row] : rows)
                if (where->driver == db->driver && where->connection == db->connection)
                    AddAudit(c, row);
            t.Commit();
        } catch (const std::exception& e) {
            qWarning("docserver: queued audit rows could not be written: %s", e.what());
            ResetThreadConnections();
        }
    }
}

namespace {

// Copies SQLite's write-ahead log into the database and empties it once it
// has grown past a few automatic checkpoints' worth. Under steady load some
// reader always holds an older snapshot, so the automatic checkpoints never
// get to start the log again and it grows without bound (gigabytes a minute
// with 50 clients). This one waits for the readers of the moment and holds
// new writers back meanwhile, for at most a fifth of a second: a long reader
// makes it give up until the next time.
void CheckpointWal(const Database& db)
{
    constexpr qint64 kLargeWal = 16 * 1024 * 1024;
    if (QFileInfo(db.connection + QStringLiteral("-wal")).size() < kLargeWal)
        return;
    QSqlDatabase c = ThreadConnection(db);
    Run(c, QStringLiteral("PRAGMA busy_timeout = 200")).finish();
    try {
        Run(c, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")).finish();
    } catch (...) {
        Run(c, QStringLiteral("PRAGMA busy_timeout = 15000")).finish();
        throw;
    }
    Run(c, QStringLiteral("PRAGMA busy_timeout = 15000")).finish();
}

} // namespace

void RestoreWorker::Run()
{
    auto nextCheckpoint = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (stop_)
            break;
        lock.unlock();
        WriteQueuedAudit(*state_);
        const bool checkpoint = std::chrono::steady_clock::now() >= nextCheckpoint;
        if (checkpoint)
            nextCheckpoint = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (const Database* db : state_->Databases()) {
            try {
                RestoreDueVisits(*db, ClockNow());
                if (checkpoint && !IsPostgres(*db))
                    CheckpointWal(*db);
            } catch (const std::exception& e) {
                qWarning("docserver: restore worker: %s", e.what());
                ResetThreadConnections();
            }
        }
        lock.lock();
    }
}

} // namespace dv::appserver
