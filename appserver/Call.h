#pragma once

// The prologue every handler of the document service shares: the request's
// texts checked, the caller authorised for what the call needs, and each
// refusal written to the audit. A handler is
//
//   return Serve(*state_, ctx, request, {"search", "search", Need::Find}, [&](Call& call) {
//       ...                                  // call.account is the caller's
//       return call.Refuse(reply, message);  // a refusal the user is shown
//   });

#include "appserver/Service.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace google::protobuf {
class Message;
}

namespace dv::appserver {

QString Text(const std::string& s);
std::string Std(const QString& s);

// What a call needs of its caller.
enum class Need {
    Nothing, // no session: log-on and log-off
    Session, // any logged-on account
    Find,    // find patients and visits, list documents' captions: search or add right
    Read,    // document content: search right
    Add,     // import and change documents: add right
};

// How one kind of call is served: its name in log lines, the action of its
// audit rows, what it needs of its caller.
struct CallRule {
    const char* what;
    const char* action;
    Need need;
};

// One call being served.
struct Call {
    Call(ServerState& s, grpc::ServerContextBase* c, const CallRule& r, const google::protobuf::Message* request)
        : state(s), ctx(c), rule(r), asked(request)
    {
    }
    ServerState& state;
    grpc::ServerContextBase* ctx;
    const CallRule& rule;
    const google::protobuf::Message* asked; // what the caller asked for, named in a refusal's row
    const Database* db = nullptr;           // the class's database; null when the class is not served
    QString className;
    std::string token;
    bool authorised = false; // account holds the caller's account
    AccountRecord account;
    QString peer;
    QString refusal; // the message of a refusal on a good status

    // A connection of the database's pool, lent to the call from its first
    // use until it ends or gives it back with ReleaseConnection() (before it
    // waits for something else: a password check, a stream, its audit row).
    // A handler uses no connection it took before a release.
    QSqlDatabase Connection() const;
    void ReleaseConnection() const { lease.reset(); }
    mutable std::unique_ptr<PooledConnection> lease;
    // What a streamed call turns out to ask for (the header of an upload).
    void AskedFor(const google::protobuf::Message& request);
    std::shared_ptr<google::protobuf::Message> keptAsked;

    // A refusal the user is shown: ok = false and the message, on a good status.
    template <typename Reply> grpc::Status Refuse(Reply* reply, const QString& message)
    {
        refusal = message;
        reply->set_ok(false);
        reply->set_message(Std(message));
        return grpc::Status::OK;
    }
};

// The prologue: texts, class, session and rights. OK, or the refusal.
grpc::Status Authorise(Call& call, Need need);
// INVALID_ARGUMENT naming the first text field (dotted path) that holds a
// control character; no field of the protocol takes one.
grpc::Status CheckTexts(const google::protobuf::Message& request);
// Why an HN (hn true) or a VN/AN does not follow the site's numbering; empty
// when it does. `field` names the field in the message.
QString IdentifierProblem(const ServerConfig& config, const QString& field, const QString& value, bool hn);
// Writes the audit row of a refused call (a refusing status or Refuse()).
void AuditRefusal(const Call& call, const grpc::Status& status);
// Runs a handler body, turning a database or other failure into a status
// that names no value.
grpc::Status Guarded(const char* what, const std::function<grpc::Status()>& body);

// One of at most `limit` places of a key, held until it goes; none when
// they are all taken.
class HeldPlace {
public:
    HeldPlace(ServerState& state, const PlaceKey& key, int limit);
    ~HeldPlace();
    HeldPlace(const HeldPlace&) = delete;
    HeldPlace& operator=(const HeldPlace&) = delete;
    explicit operator bool() const { return held_; }

private:
    ServerState& state_;
    const PlaceKey key_;
    bool held_ = false;
};

// One of the kCallsPerSession places of the session a call presents, taken
// before anything is read for it; a call without a session needs none.
class SessionPlace {
public:
    explicit SessionPlace(Call& call);
    explicit operator bool() const { return !place_ || *place_; }
    static grpc::Status Refusal();

private:
    std::optional<HeldPlace> place_;
};

// Serve, with `refused(call)` run when the caller is refused before the
// body, ahead of the refusal's row: a stream whose request comes after its
// metadata reads what it asked for there.
template <typename Body, typename Refused>
grpc::Status Serve(ServerState& state, grpc::ServerContextBase* ctx, const google::protobuf::Message* request,
                   const CallRule& rule, Body&& body, Refused&& refused)
{
    return Guarded(rule.what, [&] {
        Call call(state, ctx, rule, request);
        // A session's calls beyond its places are refused without a row:
        // one client cannot take every handler thread, and a flood of its
        // calls writes nothing.
        const SessionPlace place(call);
        if (!place)
            return SessionPlace::Refusal();
        grpc::Status s = Authorise(call, rule.need);
        if (s.ok())
            s = body(call);
        else
            refused(call);
        AuditRefusal(call, s);
        return s;
    });
}

template <typename Body>
grpc::Status Serve(ServerState& state, grpc::ServerContextBase* ctx, const google::protobuf::Message* request,
                   const CallRule& rule, Body&& body)
{
    return Serve(state, ctx, request, rule, std::forward<Body>(body), [](Call&) {});
}

// Audit rows of a served call, committed (with those of other calls of the
// moment) before it returns.
void Audit(const Call& call, const QString& action, const QString& hn = {}, int visitId = 0,
           const QString& detail = {});
// The audit row of a read, committed before anything read is sent: a read
// that cannot be audited fails (closed), whatever the database's fault.
void AuditRead(const Call& call, const QString& action, const QString& hn, int visitId, const QString& detail);

// The visit a document call names, checked against its HN, and whether its
// documents can be served: on-line, and (for OnlineHere) kept by this server.
enum class VisitRule { Any, Online, OnlineHere };
struct FoundVisit {
    std::optional<VisitRecord> visit;
    std::optional<DocumentRecord> document;       // FindVisitDocument's: the visit's file asked for
    grpc::StatusCode code = grpc::StatusCode::OK; // why not: NOT_FOUND or FAILED_PRECONDITION
    QString problem;                              // ... in the user's words
    explicit operator bool() const { return code == grpc::StatusCode::OK; }
    grpc::Status AsStatus() const { return grpc::Status(code, Std(problem)); }
};
FoundVisit FindVisit(const Call& call, const docviewer::v1::VisitRef& ref, VisitRule rule);
// The same, and the visit's document stored as `fileName` read with it.
FoundVisit FindVisitDocument(const Call& call, const docviewer::v1::VisitRef& ref, VisitRule rule,
                             const QString& fileName);
// Are the visit's documents kept by this server (and not another one)?
bool HeldHere(ServerState& state, const VisitRecord& v);

extern const QString kVisitNotFound;
extern const QString kVisitOffline;
extern const QString kDocumentNotFound;

} // namespace dv::appserver
