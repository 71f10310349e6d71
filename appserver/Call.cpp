/*
 * Takes a call from its gRPC metadata to a verdict: who is calling, for which class, with what
 * right, and what the audit is told. Call carries the state between the steps: Authorise fills in
 * peer, class, database, token and account, and AuditRefusal, Audit and AuditRead build their rows
 * from those fields, so Authorise has to run first. Guarded stands outside all of it and turns
 * exceptions into statuses with fixed wording. FindVisit and FindVisitDocument serve the handler's
 * body once the caller is accepted, and use the connection leased to the call.
 */
#include "appserver/Call.h"

#include "appserver/ClientAddress.h"
#include "appserver/Clock.h"
#include "appserver/LogLimiter.h"
#include "appserver/Sessions.h"
#include "appserver/Sql.h"

#include <QRegularExpression>
#include <QSet>
#include <QtDebug>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <set>

namespace dv::appserver {

using grpc::Status;
using grpc::StatusCode;

const QString kVisitNotFound = QStringLiteral("The visit was not found.");
const QString kVisitOffline = QStringLiteral("The documents of this visit are off-line.");
const QString kDocumentNotFound = QStringLiteral("The document was not found.");

namespace {

// Used twice: it bounds the keys of a visit reference, and it is the length at which a value
// quoted in a refusal's audit row is cut.
constexpr int kMaxNameChars = 200;
const char kNotLoggedOn[] = "not logged on";

std::string Metadata(const grpc::ServerContextBase* ctx, const char* key)
{
    // A missing key and an empty value both come back as an empty string, so callers need a single
    // test. The value is copied by length because gRPC's string_ref is not null-terminated and
    // belongs to the context.
    const auto& md = ctx->client_metadata();
    auto it = md.find(key);
    if (it == md.end())
        return {};
    return std::string(it->second.data(), it->second.size());
}

bool TooLong(const std::string& s, int chars)
{
    // Compares bytes, at the four that UTF-8 needs at most for a character. With chars = 200 the
    // bound is 800 bytes: no valid text of 200 characters is refused, while plain ASCII passes up
    // to 800 characters.
    return s.size() > size_t(chars) * 4;
}

// Where UTF-8 text holds a control character (C0, DEL or C1): its code and
// the character's position, counted from 1; code -1 when there is none.
std::pair<int, int> ControlCharacter(const std::string& s)
{
    int position = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Continuation bytes (10xxxxxx) do not advance the position, so it counts characters and
        // not bytes. For the bytes C3 A9 0A the result is {10, 2}: the line feed is the second
        // character, though the third byte.
        if ((b & 0xC0) != 0x80)
            ++position;
        if (b < 0x20 || b == 0x7F)
            return {b, position};
        // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F, so the second byte is also the
        // code reported. C2 A0, the no-break space, lies just outside the range and passes.
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return {next, position};
        }
    }
    return {-1, 0};
}

// Every text field of a request, nested messages too, by its dotted path.
template <typename F> void ForEachText(const google::protobuf::Message& m, const std::string& prefix, F&& visit)
{
    using google::protobuf::FieldDescriptor;
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        const std::string path = prefix + std::string(f->name());
        // Fields of type bytes are not visited, as they need not hold text. A string field that
        // was not set is visited with its default value, and all elements of a repeated field
        // share one path without an index.
        if (f->type() == FieldDescriptor::TYPE_STRING) {
            if (f->is_repeated()) {
                for (int k = 0; k < r->FieldSize(m, f); ++k)
                    visit(path, r->GetRepeatedString(m, f, k), *f);
            } else {
                visit(path, r->GetString(m, f), *f);
            }
        } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (f->is_repeated()) {
                for (int k = 0; k < r->FieldSize(m, f); ++k)
                    ForEachText(r->GetRepeatedMessage(m, f, k), path + '.', visit);
            } else if (r->HasField(m, f)) {
                // Reflection returns the default instance for a message that is not set. Without
                // the HasField test, a message type that contains itself would recurse without
                // end.
                ForEachText(r->GetMessage(m, f), path + '.', visit);
            }
        }
    }
}

// What a refused call asked for, for its audit row: the HN, the visit id and
// the other identifying fields ("file_name=..., number=...").
void DescribeAsked(const google::protobuf::Message& m, AuditRecord& row)
{
    using google::protobuf::FieldDescriptor;
    static const QSet<QString> named = {QStringLiteral("number"),          QStringLiteral("vn_text"),
                                        QStringLiteral("an_text"),         QStringLiteral("file_name"),
                                        QStringLiteral("document_name"),   QStringLiteral("name_part"),
                                        QStringLiteral("user_name"),       QStringLiteral("key1"),
                                        QStringLiteral("present_comment"), QStringLiteral("text")};
    QStringList parts;
    ForEachText(m, {}, [&](const std::string& path, const std::string& value, const auto&) {
        if (value.empty())
            return;
        // Matches on the last part of the path, so a "number" inside a nested message is
        // recognised like one at the top, while the row still shows the full path.
        const QString field = Text(path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1));
        const QString text = Text(value).left(kMaxNameChars);
        // The first non-empty hn goes to the row's own column. A later one is dropped, because
        // "hn" is not in the list of named fields.
        if (field == QLatin1String("hn") && row.hn.isEmpty())
            row.hn = text.left(64);
        else if (named.contains(field))
            parts << Text(path) + QLatin1Char('=') + text;
    });
    const auto* d = m.GetDescriptor();
    // Looks at the top level of the request only, unlike the texts above. The type is tested first
    // because GetInt32 aborts on a field of another type; it also needs the field to be singular.
    if (const FieldDescriptor* f = d->FindFieldByName("visit_id"); f && f->type() == FieldDescriptor::TYPE_INT32)
        row.visitId = m.GetReflection()->GetInt32(m, f);
    if (!parts.isEmpty())
        row.detail += QStringLiteral("; asked ") + parts.join(QStringLiteral(", "));
}

bool IsAsciiSpace(char c)
{
    // Spelled out instead of calling isspace, which depends on the locale and is undefined for
    // negative char values, such as the bytes of non-ASCII text.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text fields the handlers trim before use.
const std::set<std::string>& TrimmedFields()
{
    // Keyed by full protobuf name, so a field of the same name in another message is not exempted
    // by accident. An entry here lets line breaks at the ends through CheckTexts, so the code that
    // uses the field must trim it, as FindVisitAnd does with VisitRef.hn.
    static const std::set<std::string> fields = {"docviewer.v1.SearchPatientRequest.hn",
                                                 "docviewer.v1.SearchPatientRequest.vn_text",
                                                 "docviewer.v1.SearchPatientRequest.an_text",
                                                 "docviewer.v1.VisitRef.hn",
                                                 "docviewer.v1.VisitRef.number",
                                                 "docviewer.v1.FindPatientsRequest.name_part",
                                                 "docviewer.v1.UpdateDocumentKeysRequest.new_comment",
                                                 "docviewer.v1.UploadHeader.patient_name",
                                                 "docviewer.v1.FindInRecordRequest.hn",
                                                 "docviewer.v1.FindInRecordRequest.text"};
    return fields;
}

bool IsRefusal(StatusCode code)
{
    // These codes say that the caller or the request was at fault. The codes DatabaseStatus gives,
    // and INTERNAL, are the server's own trouble and get no "-refused" row.
    switch (code) {
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::NOT_FOUND:
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::UNAUTHENTICATED:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::OUT_OF_RANGE:
        return true;
    default:
        return false;
    }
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
    case SqlFault::Busy:
        return Status(StatusCode::RESOURCE_EXHAUSTED, "the document server is busy: all its database connections are "
                                                      "in use; please try again in a moment");
    // Leaves the switch for the return below it, which also answers for a value outside the
    // enumeration.
    case SqlFault::Down:
        break;
    }
    return Status(StatusCode::UNAVAILABLE, "the document server's database is not available; please try again");
}

} // namespace

Status CheckTexts(const google::protobuf::Message& request)
{
    std::string bad;
    std::pair<int, int> where{-1, 0};
    ForEachText(request, {},
                [&](const std::string& path, const std::string& value, const google::protobuf::FieldDescriptor& field) {
                    // ForEachText cannot be stopped early, so after the first hit the remaining
                    // fields are skipped here; otherwise a later field would overwrite `where`.
                    if (!bad.empty())
                        return;
                    // A field the server trims takes white space (line breaks, tabs) at
                    // its ends, as a remote command's HN arrives with its line end.
                    size_t begin = 0, end = value.size();
                    if (TrimmedFields().count(std::string(field.full_name())) > 0) {
                        while (begin < end && IsAsciiSpace(value[begin]))
                            ++begin;
                        while (end > begin && IsAsciiSpace(value[end - 1]))
                            --end;
                    }
                    where = ControlCharacter(value.substr(begin, end - begin));
                    if (where.first >= 0) {
                        // The position was counted in the trimmed text, so the characters cut from
                        // the front are added back. They are ASCII, one byte each, so the byte
                        // offset serves as a character count: in "  a\tb" the tab is found at 2
                        // and reported at 4.
                        bad = path;
                        where.second += int(begin);
                    }
                });
    if (bad.empty())
        return Status::OK;
    // Pads the code to four hex digits, so a tab (9) reads U+0009.
    const QString code = QString::number(where.first, 16).toUpper().rightJustified(4, QLatin1Char('0'));
    return Status(StatusCode::INVALID_ARGUMENT,
                  Std(QStringLiteral("%1: control characters are not allowed (U+%2 at character %3)")
                          .arg(Text(bad), code, QString::number(where.second))));
}

QString IdentifierProblem(const ServerConfig& config, const QString& field, const QString& value, bool hn)
{
    const QString& pattern = hn ? config.hnPattern : config.visitNumberPattern;
    // The pattern must match the whole value: with \d{6}, "1234567" is refused although six digits
    // occur in it. A pattern that is not a valid expression matches nothing, so every value is
    // then refused.
    if (QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(value).hasMatch())
        return {};
    // The arguments go into one arg() call, which replaces all the markers in a single pass. In
    // chained calls, a value containing "%3" would itself be filled in.
    return QStringLiteral("%1: \"%2\" is not %3 as this site numbers them (the pattern %4)")
        .arg(field, value, hn ? QStringLiteral("an HN") : QStringLiteral("a visit number"), pattern);
}

QString Text(const std::string& s)
{
    // Passing the length keeps text after an embedded null character, which CheckTexts must be
    // able to report.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string Std(const QString& s)
{
    return s.toStdString();
}

QSqlDatabase Call::Connection() const
{
    // Needs a call whose `db` is set. After ReleaseConnection the next use takes a new lease,
    // which may be a different connection.
    if (!lease)
        lease = std::make_unique<PooledConnection>(*db);
    return lease->Connection();
}

void Call::AskedFor(const google::protobuf::Message& request)
{
    // The copy belongs to the call, so the row of a refusal can still describe it when the
    // caller's own message is gone or has been read over. CheckTexts is not run on it here.
    keptAsked.reset(request.New());
    keptAsked->CopyFrom(request);
    asked = keptAsked.get();
}

Status Guarded(const char* what, const std::function<Status()>& body)
{
    // The specific types are caught before std::exception, which would otherwise take them too.
    // The exception's text goes to the log and not to the client. Serve's Call lives inside the
    // body, so unwinding has already given back its lease before the thread's connections are
    // reset.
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

HeldPlace::HeldPlace(ServerState& state, const PlaceKey& key, int limit) : state_(state), key_(key)
{
    std::lock_guard lock(state_.limitsMutex);
    // operator[] creates a missing entry at 0. With a limit of 2, the first two holders bring it
    // to 1 and 2 and the third is refused with the count unchanged. The erase applies when the
    // limit is 0 or less, so that a refusal leaves no empty entry behind.
    int& held = state_.placesHeld[key_];
    held_ = held < limit;
    if (held_)
        ++held;
    else if (held <= 0)
        state_.placesHeld.erase(key_);
}

HeldPlace::~HeldPlace()
{
    // An object that was refused added nothing to the count, so it must take nothing off. The last
    // holder removes the entry, which keeps the map to keys in use.
    if (!held_)
        return;
    std::lock_guard lock(state_.limitsMutex);
    auto it = state_.placesHeld.find(key_);
    if (it != state_.placesHeld.end() && --it->second <= 0)
        state_.placesHeld.erase(it);
}

SessionPlace::SessionPlace(Call& call)
{
    std::string token = Metadata(call.ctx, "docviewer-token");
    if (token.empty())
        return;
    // The key is the token as presented, before it is looked up, so even calls with an unknown
    // token are counted together. Without a token `place_` stays empty, which operator bool reads
    // as admitted.
    place_.emplace(call.state, PlaceKey{Place::SessionCall, nullptr, 0, std::move(token)}, kCallsPerSession);
    // Authorise has not run yet, so call.peer is still empty and the address is worked out here.
    if (!*place_)
        LimitedLogLine(
            "session calls refused",
            PeerAddress(ClientPeer(call.state.trustedProxies, call.ctx->peer(), call.ctx->client_metadata())),
            "a session has too many calls at once; one was refused");
}

Status SessionPlace::Refusal()
{
    return Status(StatusCode::RESOURCE_EXHAUSTED, "this session has too many requests at once; please wait for "
                                                  "one to finish");
}

Status Authorise(Call& call, Need need)
{
    ServerState& state = call.state;
    // These four are filled in before the first return, because the audit row of any refusal below
    // relies on them.
    call.peer = Text(ClientPeer(state.trustedProxies, call.ctx->peer(), call.ctx->client_metadata()));
    call.className = Text(Metadata(call.ctx, "docviewer-class"));
    call.db = state.DatabaseOf(call.className);
    call.token = Metadata(call.ctx, "docviewer-token");
    // Texts are checked before anything reads the database with them.
    if (call.asked)
        if (Status s = CheckTexts(*call.asked); !s.ok()) {
            // The refusal's row names the caller when the call carries a
            // session; nothing is read with the refused texts.
            if (need != Need::Nothing && call.db) {
                try {
                    QSqlDatabase c = call.Connection();
                    call.account.name = SessionAccountName(c, call.token, call.className);
                } catch (const std::exception&) {
                    // The row goes without the name; the refusal stands.
                }
            }
            return s;
        }
    // The class is not checked for such a call, so the handler's body can meet a null `db` and has
    // to test for it.
    if (need == Need::Nothing)
        return Status::OK;
    if (!call.db)
        return Status(StatusCode::NOT_FOUND, "class not served");
    QSqlDatabase c = call.Connection();
    SessionInfo session;
    switch (UseSession(c, IsPostgres(*call.db), call.token, call.className, ClockNowUtc(),
                       state.config.sessionIdleMinutes, &session)) {
    case SessionUse::Unknown:
        return Status(StatusCode::UNAUTHENTICATED, kNotLoggedOn);
    case SessionUse::Expired:
        call.account.name = session.accountName; // for the refusal's row
        return Status(StatusCode::UNAUTHENTICATED, "the session has expired; please log on again");
    case SessionUse::Open:
        break;
    }
    const auto& account = session.account;
    // The session was still open, but its account is missing or disabled, so the session is ended
    // as well. The name is taken from the session because there may be no account record to read
    // it from.
    if (!account || account->disabled) {
        call.account.name = session.accountName;
        EndSession(c, call.token);
        return Status(StatusCode::UNAUTHENTICATED, kNotLoggedOn);
    }
    // Set before the rights are checked, so the row of a PERMISSION_DENIED names the account.
    // `authorised` therefore says that the caller is known, not that the call is allowed.
    call.account = *account;
    call.authorised = true;
    const bool mayFind = account->canSearch || account->canAdd;
    // An import-only account finds the patient and the visit and lists its
    // documents' captions, but reads no document.
    const bool mayRead = account->canSearch;
    // Each need is granted explicitly, so a value added to Need is denied until it gets a term
    // here. An account with canAdd alone passes Find and Add and fails Read.
    const bool allowed = need == Need::Session || (need == Need::Find && mayFind) || (need == Need::Read && mayRead) ||
                         (need == Need::Add && account->canAdd);
    if (!allowed)
        return Status(StatusCode::PERMISSION_DENIED, "this account does not have the right to do that");
    return Status::OK;
}

void AuditRefusal(const Call& call, const Status& status)
{
    // Serve comes here after successful calls too. Refuse() leaves the status OK, so its message
    // has to be tested beside the code. Without a database there is nowhere to write the row.
    if (!call.db || (call.refusal.isEmpty() && !IsRefusal(status.error_code())))
        return;
    AuditRecord row;
    row.account = call.account.name; // empty when the caller is not known
    row.peer = call.peer;
    row.action = QString::fromLatin1(call.rule.action) + QStringLiteral("-refused");
    row.detail = call.refusal.isEmpty() ? Text(status.error_message()) : call.refusal;
    // Comes after row.detail is set, because DescribeAsked appends to it, giving for instance "not
    // logged on; asked vn_text=123".
    if (call.asked)
        DescribeAsked(*call.asked, row);
    call.state.CommitterOf(*call.db).Write(row);
}

void Audit(const Call& call, const QString& action, const QString& hn, int visitId, const QString& detail)
{
    // The values are matched to AuditRecord's members by position. Several of them are strings, so
    // a change in the order of the members would still compile and put values in the wrong places.
    call.state.CommitterOf(*call.db).Write({QString(), call.account.name, call.peer, action, hn, visitId, detail});
}

void AuditRead(const Call& call, const QString& action, const QString& hn, int visitId, const QString& detail)
{
    try {
        Audit(call, action, hn, visitId, detail);
    } catch (const SqlError& e) {
        // PostgreSQL gone (or gone while the row committed) is said as
        // such; the read is refused all the same. A row the database
        // refuses is the audit's own failure (SQLite's driver reports those
        // as connection errors too, so there every failure is the audit's).
        if (IsPostgres(*call.db) && (e.Fault() == SqlFault::Down || e.Fault() == SqlFault::Uncertain))
            throw SqlError(e.what(), SqlFault::Down);
        throw AuditFailure(e.what());
    }
}

bool HeldHere(ServerState& state, const VisitRecord& v)
{
    // A visit with no host recorded counts as kept here.
    return v.serverHost.isEmpty() || v.serverHost == state.OwnHost();
}

namespace {

// FindVisit, with the document stored as `fileName` when one is given.
FoundVisit FindVisitAnd(const Call& call, const docviewer::v1::VisitRef& ref, VisitRule rule, const QString* fileName)
{
    FoundVisit out;
    // Bad keys, an unknown visit and a mismatched HN all end here with the same answer, so the
    // caller cannot tell which it was. Clearing the records keeps a visit found under another HN
    // from reaching the handler.
    auto notFound = [&] {
        out.visit.reset();
        out.document.reset();
        out.code = StatusCode::NOT_FOUND;
        out.problem = kVisitNotFound;
        return out;
    };
    // key1 is required, while key2 may be empty. This runs before a connection is taken, so
    // malformed references cost no lease.
    if (ref.key1().empty() || TooLong(ref.key1(), kMaxNameChars) || TooLong(ref.key2(), kMaxNameChars))
        return notFound();
    QSqlDatabase c = call.Connection();
    // Visit and document come from one lookup. The document has no influence on `code`, so a
    // caller that needs it must look at it separately.
    if (fileName) {
        auto both = VisitDocumentByKeys(c, Text(ref.key1()), Text(ref.key2()), *fileName);
        if (both) {
            out.visit = std::move(both->visit);
            out.document = std::move(both->document);
        }
    } else {
        out.visit = VisitByKeys(c, Text(ref.key1()), Text(ref.key2()));
    }
    if (!out.visit)
        return notFound();
    const QString hn = Text(ref.hn()).trimmed();
    // An HN left out is not compared; one that is given must equal the visit's after trimming.
    if (!hn.isEmpty() && hn != out.visit->hn)
        return notFound();
    // Off-line is tested before the host, so an off-line visit kept elsewhere is reported as
    // off-line. Unlike notFound, these two refusals leave `visit` filled, so callers must test the
    // result itself and not whether a visit is present.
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

} // namespace

FoundVisit FindVisit(const Call& call, const docviewer::v1::VisitRef& ref, VisitRule rule)
{
    return FindVisitAnd(call, ref, rule, nullptr);
}

FoundVisit FindVisitDocument(const Call& call, const docviewer::v1::VisitRef& ref, VisitRule rule,
                             const QString& fileName)
{
    return FindVisitAnd(call, ref, rule, &fileName);
}

} // namespace dv::appserver
