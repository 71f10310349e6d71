/*
 * Calls the document service over gRPC and hands the status and reply back as they came, so a test
 * can check a refusal as easily as a success. A client holds one channel together with the class
 * name, the session token and extra metadata; Prepare puts those last three on a fresh context,
 * and LogOn stores the token that later calls then carry. A test therefore logs on first, unless
 * it wants to see a call made without a session. Downloads are read to the end of their stream,
 * and uploads go out as header, data and trailer. Helpers beside the client turn fixture visits
 * into wire messages and query the health service, and two macros run a test on both database
 * backends.
 */
#pragma once

// A bare gRPC client of the document service for the server's own tests: it
// speaks the wire protocol directly, so the tests see exactly what the server
// answers.

#include "tests/support/ServerFixture.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <mutex>
#include <string>
#include <vector>

namespace dv::test {

namespace v1 = docviewer::v1;

// Protobuf string fields hold UTF-8, which is what toStdString produces, so Thai text passes
// through unharmed; Q is the way back.
inline std::string S(const QString& s)
{
    return s.toStdString();
}
inline QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Names a visit on the wire by both keys, the patient's HN, date, kind and number. The fixture's
// own id is not part of it; requests that need the id set it separately.
inline v1::VisitRef Ref(const FixtureVisit& v)
{
    v1::VisitRef r;
    r.set_key1(S(v.key1));
    r.set_key2(S(v.key2));
    r.set_hn(S(v.hn));
    // The date goes out to the second and without a time zone, for example 2024-03-05T09:30:00.
    r.set_visit_date(S(v.date.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))));
    r.set_kind(v.kind);
    r.set_number(S(v.number));
    return r;
}

class ServerClient {
public:
    ServerClient(const QString& host, const QString& className)
        : channel_(grpc::CreateChannel(S(host), grpc::InsecureChannelCredentials())),
          stub_(v1::DocumentService::NewStub(channel_)), class_(S(className))
    {
    }
    explicit ServerClient(const ServerFixture& fx) : ServerClient(fx.Host(), fx.ClassName()) {}
    // A client on a connection of its own: gRPC otherwise lets channels to
    // one host share a connection, which another client may have open to a
    // server that has since stopped.
    static ServerClient OnOwnConnection(const ServerFixture& fx)
    {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return ServerClient(grpc::CreateCustomChannel(S(fx.Host()), grpc::InsecureChannelCredentials(), args),
                            fx.ClassName());
    }

    // Takes a channel that is already built, for callers that need channel arguments of their own.
    // The other constructors create a plain one from a host name.
    ServerClient(std::shared_ptr<grpc::Channel> channel, const QString& className)
        : channel_(std::move(channel)), stub_(v1::DocumentService::NewStub(channel_)), class_(S(className))
    {
    }

    // For calls that have no wrapper here. The caller makes its own ClientContext and passes it
    // through Prepare first, or the call goes out without class name, token and deadline.
    v1::DocumentService::Stub& Stub() { return *stub_; }
    // A ClientContext serves a single call, so this runs once per call on a new one. Before a
    // logon no token header is sent at all, rather than an empty one.
    void Prepare(grpc::ClientContext& ctx) const
    {
        // The deadline is a point in time, not a duration per step: it covers the whole call,
        // streams included, and counts from here. A server that hangs fails the test after a
        // minute instead of blocking it.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        ctx.AddMetadata("docviewer-class", class_);
        if (!token_.empty())
            ctx.AddMetadata("docviewer-token", token_);
        for (const auto& [key, value] : metadata_)
            ctx.AddMetadata(key, value);
    }
    // Sent with every call from now on (as a balancer adds its headers).
    void AddMetadata(const std::string& key, const std::string& value) { metadata_.emplace_back(key, value); }
    // Replaces the token without a logon, so a test can present one that the server did not issue.
    void SetToken(const std::string& token) { token_ = token; }
    const std::string& Token() const { return token_; }

    // An OK status says just that the server answered; whether the user got in is logged_on in the
    // reply. Pass `reply` to tell the two apart, or use LogOnOk, which asks for both.
    grpc::Status LogOn(const QString& user, const QString& password, v1::LogOnReply* reply = nullptr)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::LogOnRequest req;
        req.set_class_name(class_);
        req.set_user_name(S(user));
        req.set_password(S(password));
        v1::LogOnReply local;
        v1::LogOnReply* out = reply ? reply : &local;
        grpc::Status s = stub_->LogOn(&ctx, req, out);
        // A failed logon leaves the earlier token in place, so a client that was logged on before
        // carries on with its old session.
        if (s.ok() && out->logged_on())
            token_ = out->token();
        return s;
    }
    bool LogOnOk(const char* user, const char* password)
    {
        v1::LogOnReply r;
        return LogOn(QString::fromUtf8(user), QString::fromUtf8(password), &r).ok() && r.logged_on();
    }

    // With kind 0 neither number field is set and `number` is ignored; kind 1 sends it as VN text
    // and kind 2 as AN text. Dates go out in ISO form, such as 2024-03-05.
    grpc::Status Search(const QString& hn, const QDate& first, const QDate& last, v1::SearchPatientReply* reply,
                        int kind = 0, const QString& number = {}, int limit = 100)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::SearchPatientRequest req;
        req.set_hn(S(hn));
        req.set_first_date(S(first.toString(Qt::ISODate)));
        req.set_last_date(S(last.toString(Qt::ISODate)));
        req.set_number_kind(kind);
        if (kind == 1)
            req.set_vn_text(S(number));
        if (kind == 2)
            req.set_an_text(S(number));
        req.set_limit(limit);
        return stub_->SearchPatient(&ctx, req, reply);
    }

    // maxRows 0 asks for the server's default.
    grpc::Status FindPatients(const QString& part, v1::FindPatientsReply* reply, int maxRows = 0)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::FindPatientsRequest req;
        req.set_name_part(S(part));
        req.set_max_rows(maxRows);
        return stub_->FindPatients(&ctx, req, reply);
    }

    grpc::Status Documents(const FixtureVisit& v, v1::ReadVisitDocumentsReply* reply)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::ReadVisitDocumentsRequest req;
        *req.mutable_visit() = Ref(v);
        return stub_->ReadVisitDocuments(&ctx, req, reply);
    }

    // Gathers the streamed chunks into `data`. The digest is copied whenever a chunk carries one,
    // so `sha` keeps the last one seen and stays untouched if none came.
    grpc::Status Download(const FixtureVisit& v, const QString& fileName, int docClass, QByteArray* data,
                          QString* sha = nullptr)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = Ref(v);
        req.set_file_name(S(fileName));
        req.set_doc_class(docClass);
        auto reader = stub_->DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        // Cleared before reading, so after a refused call `data` is empty and holds nothing from
        // an earlier download.
        data->clear();
        while (reader->Read(&chunk)) {
            data->append(chunk.data().data(), qsizetype(chunk.data().size()));
            if (sha && !chunk.sha256().empty())
                *sha = Q(chunk.sha256());
        }
        // Read returns false at a normal end and at a failure alike; Finish tells which it was.
        // Data received before a failure stays in `data`, so callers must check the status.
        return reader->Finish();
    }

    // A download's messages as they come over the wire, not parsed.
    grpc::Status RawDownload(const FixtureVisit& v, const QString& fileName, std::vector<std::string>* messages)
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = Ref(v);
        req.set_file_name(S(fileName));
        // The generated stub would parse the messages, so the method is named by its full path
        // here and must match the service definition.
        const grpc::internal::RpcMethod method("/docviewer.v1.DocumentService/DownloadDocument",
                                               grpc::internal::RpcMethod::SERVER_STREAMING, channel_);
        // With ByteBuffer as the response type gRPC hands over the serialized bytes of a message,
        // while the request is still an ordinary protobuf message.
        std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
            grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel_.get(), method, &ctx, req));
        messages->clear();
        grpc::ByteBuffer message;
        while (reader->Read(&message)) {
            std::vector<grpc::Slice> slices;
            std::string bytes;
            // A buffer may consist of several slices, which are joined in order. If it cannot be
            // dumped, an empty string is stored, so the number of messages still agrees with the
            // stream.
            if (message.Dump(&slices).ok())
                for (const grpc::Slice& slice : slices)
                    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
            messages->push_back(std::move(bytes));
        }
        return reader->Finish();
    }

    // Sends one document: header, data in chunks, trailer with the digest
    // (or `badSha` when given).
    grpc::Status Upload(v1::UploadHeader header, const QByteArray& data, v1::UploadReply* reply, int chunk = 64 * 1024,
                        const std::string& badSha = {})
    {
        grpc::ClientContext ctx;
        Prepare(ctx);
        // The real size is filled in just when the header has none, which lets a test announce a
        // wrong size on purpose.
        if (header.size() == 0)
            header.set_size(data.size());
        auto writer = stub_->UploadDocument(&ctx, reply);
        v1::UploadMessage m;
        *m.mutable_header() = header;
        writer->Write(m);
        // The last chunk is cut to what remains: 150000 bytes in chunks of 65536 go out as 65536,
        // 65536 and 18928. Empty data sends no data message, just header and trailer.
        for (qsizetype off = 0; off < data.size(); off += chunk) {
            v1::UploadMessage d;
            d.set_data(data.constData() + off, size_t(std::min<qsizetype>(chunk, data.size() - off)));
            // A failed Write means the server has ended the call already. The reason comes from
            // Finish, so the loop stops without reporting anything itself.
            if (!writer->Write(d))
                break;
        }
        v1::UploadMessage t;
        t.mutable_trailer()->set_sha256(
            badSha.empty() ? QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString() : badSha);
        writer->Write(t);
        // Tells the server that no more messages follow. Finish then waits for its answer, and
        // `reply` may be read once that returns OK.
        writer->WritesDone();
        return writer->Finish();
    }

private:
    // Declared before stub_ because members are initialised in this order and the stub is made
    // from channel_.
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<v1::DocumentService::Stub> stub_;
    std::string class_;
    std::string token_;
    std::vector<std::pair<std::string, std::string>> metadata_;
};

// Leaves the size unset so that Upload fills it in from the data. Tests change single fields of
// the result to try out other headers.
inline v1::UploadHeader HeaderFor(const FixtureVisit& v, const QString& comment, int docClass = 1, int level = 1,
                                  const QString& fileName = QStringLiteral("page.tif"))
{
    v1::UploadHeader h;
    *h.mutable_visit() = Ref(v);
    h.set_doc_class(docClass);
    h.set_comment(S(comment));
    h.set_level(level);
    h.set_type(3);
    h.set_source(1);
    h.set_file_name(S(fileName));
    return h;
}

// Asks the standard health service of `host` (Check, service ""): the
// answer's bytes in hex, "0801" for SERVING and "0802" for NOT_SERVING, or
// the failed call's message.
inline QByteArray HealthCheck(const QString& host)
{
    auto channel = grpc::CreateChannel(S(host), grpc::InsecureChannelCredentials());
    // The generic stub needs no generated health classes: request and answer are plain bytes.
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Slice empty; // HealthCheckRequest{service ""}: no bytes
    grpc::ByteBuffer request(&empty, 1), response;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    // The callback runs on one of gRPC's threads and writes to locals of this function, so the
    // function must not return before `done` is set. Notifying under the lock keeps `cv` alive
    // until notify_all has returned.
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
        std::lock_guard lock(m);
        status = s;
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // The predicate covers an answer that arrives before the wait begins, and spurious wake-ups
    // too. The deadline above ensures that the callback comes even if the server does not answer.
    cv.wait(lock, [&] { return done; });
    if (!status.ok())
        return QByteArray("failed: ") + status.error_message().c_str();
    std::vector<grpc::Slice> slices;
    if (!response.Dump(&slices).ok())
        return "failed: no answer";
    QByteArray bytes;
    for (const auto& slice : slices)
        bytes.append(reinterpret_cast<const char*>(slice.begin()), qsizetype(slice.size()));
    return bytes.toHex();
}

// Data rows for a test run on both backends; PostgreSQL skipped when absent.
#define DV_BACKEND_ROWS()                                                                                              \
    QTest::addColumn<int>("backend");                                                                                  \
    QTest::newRow("sqlite") << int(dv::test::Backend::SQLite);                                                         \
    QTest::newRow("postgresql") << int(dv::test::Backend::PostgreSQL)

// A macro and not a function, because QFETCH, QSKIP and QVERIFY2 have to act in the test function
// itself and return from it. The test needs an int column named `backend`. Extra arguments
// initialise the options; the backend is set after them and so wins over one given there.
#define DV_BACKEND_FIXTURE(fx, ...)                                                                                    \
    QFETCH(int, backend);                                                                                              \
    if (dv::test::Backend(backend) == dv::test::Backend::PostgreSQL && !dv::test::ServerFixture::PostgresAvailable())  \
        QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");                                          \
    dv::test::ServerFixture::Options fx##Options{__VA_ARGS__};                                                         \
    fx##Options.backend = dv::test::Backend(backend);                                                                  \
    dv::test::ServerFixture fx(fx##Options);                                                                           \
    QVERIFY2(fx.Ok(), qPrintable(fx.Error()))

} // namespace dv::test
