/*
 * Drives the client's DocumentServer objects against a running document server, from activation
 * and log-on to search, download, upload and view reports. The slots share one fixture server, and
 * they judge the outcome by ServerError codes, by the fixture's audit rows and by its stored
 * documents. Where the server has to misbehave during a transfer, StreamingServer stands in front:
 * it forwards activation and log-on to the fixture and lets a lambda play the transfer. Slots that
 * stop the shared server restart it before they end, because later slots need it. Time limits are
 * passed by moving a test clock, not by waiting.
 */
#include "appserver/Clock.h"
#include "server/GrpcClient.h"
#include "server/RemoteActivation.h"
#include "server/ServerError.h"
#include "tests/support/ServerFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstring>
#include <docviewer/v1/docviewer.grpc.pb.h>
#include <functional>
#include <future>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <sys/resource.h>

using namespace dv;
using namespace dv::test;
namespace pb = docviewer::v1;

namespace {

// The code `call` fails with, or 0.
template <typename F> uint32_t FailureOf(F&& call)
{
    // Only a ServerError becomes a code; an exception of another type leaves this function and
    // fails the test by itself.
    try {
        call();
        return 0;
    } catch (const ServerError& e) {
        return e.Code();
    }
}

// Counts the audit rows of one action by one user. A row is text with fields split by "|", the
// action first and the user second; value() gives an empty string for a field that a short row
// lacks, so such a row simply does not match.
int CountAudit(const ServerFixture& fx, const QString& action, const QString& user)
{
    int n = 0;
    for (const QString& row : fx.AuditRows()) {
        const QStringList parts = row.split(QLatin1Char('|'));
        if (parts.value(0) == action && parts.value(1) == user)
            ++n;
    }
    return n;
}

// The parts of a search reply that the tests look at. The arrays run in parallel: index i in each
// of them belongs to the same visit.
struct SearchResult {
    int16_t count = 0;
    QString patientName;
    QString message;
    TextArray numbers;
    TextArray keys1;
    TextArray keys2;
    IntArray kinds;
    DateArray dates;
};

// Wraps the long parameter list of SearchPatient. It asks the object for its session at each call,
// so a search made after a change of user goes through the session the object gives at that
// moment. A ServerError passes through to the caller, which is what FailureOf relies on.
SearchResult Search(DocumentServer& server, const QString& hn)
{
    IntArray online, ids, kinds;
    TextArray hosts, keys1, keys2, numbers;
    DateArray dates;
    SearchResult r;
    // The search covers the ten years up to today, counted from the machine's date and not from a
    // test clock.
    QDate first = QDate::currentDate().addYears(-10);
    QDate last = QDate::currentDate();
    int32_t numberKind = 0;
    QString vn, an;
    int16_t limit = 50;
    r.count = server.GetSession()->SearchPatient(online, hosts, keys1, ids, keys2, dates, kinds, numbers, r.patientName,
                                                 r.message, hn, first, last, numberKind, vn, an, limit);
    r.numbers = numbers;
    r.keys1 = keys1;
    r.keys2 = keys2;
    r.kinds = kinds;
    r.dates = dates;
    return r;
}

// Fills the address by position, so the order of the values here must follow the order
// VisitAddress expects.
VisitAddress AddressOf(const FixtureVisit& v)
{
    return {v.key1, v.key2, v.hn, v.date, v.kind, v.number};
}

// A server that streams documents of its own: it passes activation and
// log-on to the real server, and answers any download with `stream`, whose
// chunks come from memory.
class StreamingServer final : public pb::DocumentService::Service {
public:
    using Stream = std::function<void(grpc::ServerWriter<pb::DocumentChunk>&)>;
    using Take = std::function<void(grpc::ServerReader<pb::UploadMessage>&)>;
    // Starts listening at once, so the object is ready for clients when the constructor returns.
    // `take` may be left out when a test only downloads; calling an empty std::function throws, so
    // a test that uploads has to pass one.
    StreamingServer(const QString& target, Stream stream, Take take = {})
        : stub_(pb::DocumentService::NewStub(
              grpc::CreateChannel(target.toStdString(), grpc::InsecureChannelCredentials()))),
          stream_(std::move(stream)), take_(std::move(take))
    {
        grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port. The number is written to port_ during
        // BuildAndStart, so Host() gives a usable address only after that call.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    // Shutdown without a deadline waits for the running handlers. A lambda that blocks must
    // therefore be released before this object goes, or the test sits here until the lambda's own
    // time limit ends it.
    ~StreamingServer() override { server_->Shutdown(); }

    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    grpc::Status Activate(grpc::ServerContext* c, const pb::ActivateRequest* q, pb::ActivateReply* r) override
    {
        return Pass(c, &pb::DocumentService::Stub::Activate, q, r);
    }
    grpc::Status LogOn(grpc::ServerContext* c, const pb::LogOnRequest* q, pb::LogOnReply* r) override
    {
        return Pass(c, &pb::DocumentService::Stub::LogOn, q, r);
    }
    grpc::Status LogOff(grpc::ServerContext* c, const pb::LogOffRequest* q, pb::LogOffReply* r) override
    {
        return Pass(c, &pb::DocumentService::Stub::LogOff, q, r);
    }
    // The request is not looked at: whatever visit and file name the client asks for, it gets the
    // same stream. The status is OK even when the lambda stops halfway, so the client has to
    // notice the trouble from the chunks themselves.
    grpc::Status DownloadDocument(grpc::ServerContext*, const pb::DownloadDocumentRequest*,
                                  grpc::ServerWriter<pb::DocumentChunk>* out) override
    {
        stream_(*out);
        return grpc::Status::OK;
    }
    // The reply is left as it is, so a test that uses this handler can look at how an upload ends
    // but not at a stored document.
    grpc::Status UploadDocument(grpc::ServerContext*, grpc::ServerReader<pb::UploadMessage>* in,
                                pb::UploadReply*) override
    {
        take_(*in);
        return grpc::Status::OK;
    }

private:
    // Forwards one unary call to the real server and hands its status and reply back unchanged.
    // The stub's method comes in as a member pointer, so activation, log-on and log-off share this
    // code.
    template <typename Q, typename R>
    grpc::Status Pass(grpc::ServerContext* c,
                      grpc::Status (pb::DocumentService::Stub::*call)(grpc::ClientContext*, const Q&, R*), const Q* q,
                      R* r)
    {
        grpc::ClientContext ctx;
        // Without a deadline a fixture that hangs would hold this handler, and with it the
        // Shutdown in the destructor, for good.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        // The client's own metadata has to travel along, or the real server would see a call
        // without it. Only keys that start with "docviewer-" are copied; the rest, such as gRPC's
        // user-agent, belongs to the connection that carried it.
        for (const auto& [key, value] : c->client_metadata()) {
            // Metadata keys and values are views that need not end in a zero byte, so strings are
            // built from pointer and length.
            const std::string k(key.data(), key.size());
            if (k.rfind("docviewer-", 0) == 0)
                ctx.AddMetadata(k, std::string(value.data(), value.size()));
        }
        // unique_ptr has no ->* operator, so the plain pointer is taken to call through the member
        // pointer.
        return (stub_.get()->*call)(&ctx, *q, r);
    }

    std::unique_ptr<pb::DocumentService::Stub> stub_;
    Stream stream_;
    Take take_;
    int port_ = 0;
    // Declared last and so destroyed first, before the stub and the lambdas that its handlers use.
    std::unique_ptr<grpc::Server> server_;
};

} // namespace

// Qt Test runs initTestCase before the other slots, cleanupTestCase after them, and those between
// in the order of declaration. A slot that leaves the shared server stopped or changed would
// affect the ones below it.
class tst_serverclient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void unknownClassIsNotServed();
    void logOnGivesTheRights_data();
    void logOnGivesTheRights();
    void credentialsAreCheckedOnlyAfterAChange();
    void callsNeedALoggedOnUser();
    void newCredentialsAreCheckedBeforeTheNextCall();
    void searchAndDocumentsRoundTrip();
    void downloadWritesAPrivateFileOrNothing();
    void downloadLongerThanAnnouncedStopsAtOnce_data();
    void downloadLongerThanAnnouncedStopsAtOnce();
    void downloadThatCannotBeWrittenSaysWhy();
    void downloadFromAServerThatGoesQuietEnds();
    void uploadToAServerThatStopsTakingEnds();
    void uploadAddsADocument();
    void accountsNeverReturnThePassword();
    void endedSessionDropsTheRights();
    void stoppedServerIsUnavailable();
    void viewReportsArriveInOrderByLogOff();
    void failedViewReportsDoNotHoldTheCaller();
    void workstationVisitsLeadBackToIt();
    void workstationServesItself();
    void cleanupTestCase();

private:
    // One server for the whole run. Its audit rows and documents pile up from slot to slot, so
    // tests compare with a count taken beforehand or filter by a tag of their own instead of
    // expecting fixed totals.
    std::unique_ptr<ServerFixture> fx_;
    // Logged on through `host` (the fixture's server when empty); null if not.
    std::shared_ptr<DocumentServer> LoggedOn(const char* user, const char* password, const QString& host = {});
};

void tst_serverclient::initTestCase()
{
    // Moves the standard folders to Qt's test locations, so the run stays away from the user's own
    // data. It has to come before anything asks for a folder.
    QStandardPaths::setTestModeEnabled(true);
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

void tst_serverclient::cleanupTestCase()
{
    fx_.reset();
}

// Returns null when the server refuses the user, so callers check the pointer first. A server that
// cannot be reached is a different matter: CreateObject then throws ServerError.
std::shared_ptr<DocumentServer> tst_serverclient::LoggedOn(const char* user, const char* password, const QString& host)
{
    auto server = CreateObject(fx_->ClassName(), host.isEmpty() ? fx_->Host() : host);
    server->SetUserName(QString::fromUtf8(user));
    server->SetPassword(QString::fromUtf8(password));
    // Setting the name and password only stores them; this question is what makes the object check
    // them with the server.
    if (!server->IsLoggedOn())
        return nullptr;
    return server;
}

void tst_serverclient::unknownClassIsNotServed()
{
    QCOMPARE(FailureOf([&] { CreateObject(QStringLiteral("Halvex.Quen_ORC"), fx_->Host()); }), kErrClassNotServed);
    // The same host with the right class succeeds, which shows that the first failure came from
    // the class name and not from the connection.
    QCOMPARE(FailureOf([&] { CreateObject(fx_->ClassName(), fx_->Host()); }), 0u);
}

void tst_serverclient::logOnGivesTheRights_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("loggedOn");
    QTest::addColumn<bool>("canSearch");
    QTest::addColumn<bool>("canAdd");
    QTest::newRow("doctor searches") << kDoctorUser << kDoctorPassword << true << true << false;
    QTest::newRow("clerk also adds") << kClerkUser << kClerkPassword << true << true << true;
    QTest::newRow("viewer searches") << kViewerUser << kViewerPassword << true << true << false;
    // Log-on and rights are separate things: this account is accepted and still may do nothing.
    QTest::newRow("nobody has no rights") << kNobodyUser << kNobodyPassword << true << false << false;
    QTest::newRow("wrong password") << kDoctorUser << "wrong-pass" << false << false << false;
    // The password is the right one here, so only the disabled state can cause the refusal.
    QTest::newRow("disabled account") << kDisabledUser << kDisabledPassword << false << false << false;
    QTest::newRow("unknown user") << "stranger"
                                  << "whatever-1" << false << false << false;
    QTest::newRow("empty user") << ""
                                << "" << false << false << false;
}

void tst_serverclient::logOnGivesTheRights()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, loggedOn);
    QFETCH(bool, canSearch);
    QFETCH(bool, canAdd);
    auto server = CreateObject(fx_->ClassName(), fx_->Host());
    // Before any log-on there are no rights.
    QVERIFY(!server->CanSearch());
    QVERIFY(!server->CanAddDocuments());
    server->SetUserName(user);
    server->SetPassword(password);
    // This has to come before the two rights are compared, since the rights are granted only by a
    // completed check.
    QCOMPARE(server->IsLoggedOn(), loggedOn);
    QCOMPARE(server->CanSearch(), canSearch);
    QCOMPARE(server->CanAddDocuments(), canAdd);
}

void tst_serverclient::credentialsAreCheckedOnlyAfterAChange()
{
    const QString doctor = QString::fromLatin1(kDoctorUser);
    // Earlier slots have logged on as the same doctor, so only the increase over this count says
    // anything.
    const int before = CountAudit(*fx_, QStringLiteral("logon"), doctor);
    auto server = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(server);
    QVERIFY(server->IsLoggedOn());
    QVERIFY(server->IsLoggedOn());
    // LoggedOn asked once and the two lines above asked again, yet just one log-on reached the
    // server: the later answers come from what the object remembers.
    QCOMPARE(CountAudit(*fx_, QStringLiteral("logon"), doctor), before + 1);

    // The prompt gives the same user again: checked again.
    server->SetUserName(doctor);
    server->SetPassword(QString::fromLatin1(kDoctorPassword));
    QVERIFY(server->IsLoggedOn());
    // Setting the very same values still counts as a change and leads to a second check, hence two
    // more rows than at the start.
    QCOMPARE(CountAudit(*fx_, QStringLiteral("logon"), doctor), before + 2);

    // Another user: the rights follow; a wrong password drops them.
    server->SetUserName(QString::fromLatin1(kClerkUser));
    server->SetPassword(QString::fromLatin1(kClerkPassword));
    QVERIFY(server->IsLoggedOn());
    QVERIFY(server->CanAddDocuments());
    // The clerk was accepted a moment ago with full rights, so anything left over from that log-on
    // would show in the three checks below.
    server->SetUserName(QString::fromLatin1(kClerkUser));
    server->SetPassword(QStringLiteral("not-the-password"));
    QVERIFY(!server->IsLoggedOn());
    QVERIFY(!server->CanSearch());
    QVERIFY(!server->CanAddDocuments());
}

void tst_serverclient::callsNeedALoggedOnUser()
{
    auto server = CreateObject(fx_->ClassName(), fx_->Host());
    // No name or password was ever set on this object; the search must end in an error code, not
    // in an empty result that looks like a patient without visits.
    QCOMPARE(FailureOf([&] { Search(*server, kThaiHN); }), kErrAccessDenied);

    // The old session ends when another user logs on through the same object.
    server->SetUserName(QString::fromLatin1(kDoctorUser));
    server->SetPassword(QString::fromLatin1(kDoctorPassword));
    QVERIFY(server->IsLoggedOn());
    auto session = server->GetSession();
    server->SetUserName(QStringLiteral("stranger"));
    server->SetPassword(QStringLiteral("whatever-1"));
    QVERIFY(!server->IsLoggedOn());
    QCOMPARE(FailureOf([&] { Search(*server, kThaiHN); }), kErrAccessDenied);

    // A right the user lacks is refused by the server.
    auto doctor = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(doctor);
    QTemporaryDir dir;
    // The file exists and can be read, so the refusal below comes from the missing right; an
    // unreadable file would fail earlier with kErrCannotRead.
    QFile file(dir.filePath("page.png"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ServerFixture::PngPage());
    file.close();
    NewDocument doc;
    doc.visit = AddressOf(fx_->Visit(kLatinVN1));
    doc.localPath = file.fileName();
    QCOMPARE(FailureOf([&] { doctor->UploadDocument(doc, {}); }), kErrAccessDenied);
}

void tst_serverclient::newCredentialsAreCheckedBeforeTheNextCall()
{
    // A fresh object (after a reconnect) holds the user but has not asked yet.
    auto server = CreateObject(fx_->ClassName(), fx_->Host());
    server->SetUserName(QString::fromLatin1(kClerkUser));
    server->SetPassword(QString::fromLatin1(kClerkPassword));
    QVERIFY(!server->CanSearch()); // not granted before the check
    QVERIFY(!server->CanAddDocuments());
    // The search itself has the stored name and password checked first. That is why it succeeds
    // without a call to IsLoggedOn, and why the right to add documents is there on the next line.
    QCOMPARE(Search(*server, kLatinHN).patientName, QString::fromUtf8(kLatinName));
    QVERIFY(server->CanAddDocuments());

    // The previous user's rights do not outlast a change of user.
    server->SetUserName(QString::fromLatin1(kNobodyUser));
    server->SetPassword(QString::fromLatin1(kNobodyPassword));
    // The clerk's right goes as soon as new credentials are set, before the server has been asked
    // about the new user.
    QVERIFY(!server->CanAddDocuments());
    QVERIFY(server->IsLoggedOn());
    // The log-on succeeded, so this false is the server's answer for the account and not just the
    // state before a check.
    QVERIFY(!server->CanSearch());
}

void tst_serverclient::searchAndDocumentsRoundTrip()
{
    auto server = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(server);
    const SearchResult found = Search(*server, kThaiHN);
    QVERIFY(found.count >= 4);
    QCOMPARE(found.numbers.size(), int(found.count));
    QCOMPARE(found.patientName, QString::fromUtf8(kThaiName));
    // The row is looked up by visit number, so the test does not depend on the order in which the
    // visits are returned.
    const int row = found.numbers.indexOf(QString::fromLatin1(kThaiVN1));
    QVERIFY(row >= 0);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    QCOMPARE(found.keys1[row], vn1.key1);
    QCOMPARE(found.dates[row], vn1.date);

    TextArray imageNames, imageFiles, objectNames, objectFiles;
    IntArray imageLevels, imageTypes, imageSources, objectLevels, objectTypes, objectSources;
    // Both counts start at -1, so a call that reports success without filling them in fails the
    // checks below.
    int16_t imageCount = -1, objectCount = -1;
    QString message;
    QVERIFY(server->GetSession()->ReadVisitDocuments(vn1.key1, vn1.key2, vn1.hn, vn1.date, vn1.kind, vn1.number,
                                                     imageNames, imageFiles, imageLevels, imageTypes, imageSources,
                                                     objectNames, objectFiles, objectLevels, objectTypes, objectSources,
                                                     imageCount, objectCount, message));
    // The counts and the arrays come back separately, so their sizes are compared as well: a
    // caller that loops to the count would otherwise run past the end of an array.
    QVERIFY(imageCount >= 1);
    QVERIFY(objectCount >= 1);
    QCOMPARE(imageNames.size(), int(imageCount));
    QCOMPARE(objectFiles.size(), int(objectCount));
    QCOMPARE(imageLevels.size(), int(imageCount));

    // A patient without visits: no rows, no failure.
    const SearchResult none = Search(*server, kNoVisitHN);
    QCOMPARE(none.count, int16_t(0));
}

void tst_serverclient::downloadWritesAPrivateFileOrNothing()
{
    auto server = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(server);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    const QVector<FixtureDocument> docs = fx_->Documents(vn1.id);
    QVERIFY(!docs.isEmpty());
    const FixtureDocument& doc = docs.first();
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("fetched.bin"));

    // Starting at -1 makes a progress callback that was never called show up as a failure, even
    // for an empty document.
    qint64 lastDone = -1, lastTotal = -1;
    server->DownloadDocument(AddressOf(vn1), doc.fileName, doc.comment, doc.docClass, target,
                             [&](qint64 done, qint64 total) {
                                 lastDone = done;
                                 lastTotal = total;
                                 return true;
                             });
    QFile fetched(target);
    QVERIFY(fetched.open(QIODevice::ReadOnly));
    QCOMPARE(fetched.readAll(), doc.content);
    // The last report has to reach the full size, or a progress bar would stop short of its end.
    QCOMPARE(lastDone, qint64(doc.content.size()));
    QCOMPARE(lastTotal, qint64(doc.content.size()));
    // Neither the group nor other users may read the fetched file, as it holds a patient's
    // document.
    QCOMPARE(fetched.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

    // Stopped by its progress: an error and no file.
    const QString stopped = dir.filePath(QStringLiteral("stopped.bin"));
    // A progress callback that returns false stops the transfer. The file must be gone afterwards,
    // so that no caller takes a part for the whole.
    QCOMPARE(FailureOf([&] {
                 server->DownloadDocument(AddressOf(vn1), doc.fileName, doc.comment, doc.docClass, stopped,
                                          [](qint64, qint64) { return false; });
             }),
             kErrCancelled);
    QVERIFY(!QFile::exists(stopped));

    // A folder that cannot be written: an error and no file.
    QCOMPARE(FailureOf([&] {
                 // The parent folder does not exist and must not be created on the way. The empty
                 // braces show that a download works without a progress callback too.
                 server->DownloadDocument(AddressOf(vn1), doc.fileName, doc.comment, doc.docClass,
                                          dir.filePath("missing/folder/x.bin"), {});
             }),
             kErrCannotWrite);

    // A file damaged in the server's store is caught by its digest: an error
    // and no file.
    const FixtureDocument victim =
        fx_->AddDocument(vn1.id, 1, QStringLiteral("to be damaged"), ServerFixture::PngPage(), QStringLiteral(".png"));
    // The damage is done to a document added just for this, so the ones that other slots read stay
    // whole.
    QFile stored(QDir(fx_->Db().contentStore).filePath(victim.fileName));
    QVERIFY(stored.open(QIODevice::ReadWrite));
    QByteArray bytes = stored.readAll();
    // XOR with a value other than zero always changes the byte, and the length stays the same, so
    // a check of the size alone would not notice.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
    // readAll left the position at the end; without the seek the bytes would be appended and the
    // file would grow.
    stored.seek(0);
    stored.write(bytes);
    // Closing flushes the buffered bytes, so the server reads the damaged content in the download
    // that follows.
    stored.close();
    const QString damaged = dir.filePath(QStringLiteral("damaged.bin"));
    QCOMPARE(
        FailureOf([&] { server->DownloadDocument(AddressOf(vn1), victim.fileName, victim.comment, 1, damaged, {}); }),
        kErrServerFault);
    QVERIFY(!QFile::exists(damaged));

    // A document the server does not have: an error and no file.
    const QString unknown = dir.filePath(QStringLiteral("unknown.bin"));
    // The exact code is left open here; what counts is that the call fails and leaves nothing
    // behind.
    QVERIFY(FailureOf([&] {
                server->DownloadDocument(AddressOf(vn1), QStringLiteral("no-such-file.png"), "x", 1, unknown, {});
            }) != 0);
    QVERIFY(!QFile::exists(unknown));
}

void tst_serverclient::downloadLongerThanAnnouncedStopsAtOnce_data()
{
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<int>("chunk");
    // 65,536 bytes arrive where 1,000 were announced, so the very first chunk has to be refused.
    QTest::newRow("first chunk already too long") << qint64(1000) << 64 * 1024;
    // 256 KB is exactly four chunks of 64 KB: the first four fit and the fifth goes over.
    QTest::newRow("later chunks run past the size") << qint64(256 * 1024) << 64 * 1024;
}

void tst_serverclient::downloadLongerThanAnnouncedStopsAtOnce()
{
    QFETCH(qint64, announced);
    QFETCH(int, chunk);
    // Far more than announced: 64 MB, or until the client stops it.
    StreamingServer liar(fx_->Host(), [&](grpc::ServerWriter<pb::DocumentChunk>& out) {
        // With chunks of 64 KB this makes 1,024 rounds. The values captured by reference are used
        // on a thread of the server, so they are declared before it and outlive it.
        for (int i = 0; i < 64 * 1024 * 1024 / chunk; ++i) {
            pb::DocumentChunk c;
            c.set_data(std::string(size_t(chunk), 'x'));
            // Only the first chunk names the total size, so the client has to keep it for the
            // whole transfer.
            if (i == 0)
                c.set_total_size(announced);
            // Write returns false once the client has given up the call. Leaving then ends the
            // handler early instead of running through the remaining rounds.
            if (!out.Write(c))
                return;
        }
    });
    const auto server = LoggedOn(kDoctorUser, kDoctorPassword, liar.Host());
    QVERIFY(server);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("fetched.bin"));

    // No more is taken than the server said it would send: the transfer is
    // damaged as soon as it runs past that, and leaves no file.
    qint64 mostDone = 0;
    // The largest count seen is kept, not the last one, so a single report past the announced size
    // is enough to fail the check below.
    QCOMPARE(FailureOf([&] {
                 server->DownloadDocument(AddressOf(vn1), QStringLiteral("any.png"), QStringLiteral("any"), 1, target,
                                          [&](qint64 done, qint64) {
                                              mostDone = std::max(mostDone, done);
                                              return true;
                                          });
             }),
             kErrServerFault);
    QVERIFY2(mostDone <= announced, qPrintable(QStringLiteral("%1 bytes taken").arg(mostDone)));
    QVERIFY(!QFile::exists(target));
    // Hidden files are listed too, so a temporary file left under another name would also be
    // found.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

void tst_serverclient::downloadThatCannotBeWrittenSaysWhy()
{
    // A whole, honest document of 3 MB, from memory: while the download
    // runs, nothing but it writes to disk.
    QByteArray content(3 * 1024 * 1024, '\0');
    // The bytes vary with their position, so pieces that are lost or swapped would change the
    // digest.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 7919) >> 3);
    StreamingServer memory(fx_->Host(), [&](grpc::ServerWriter<pb::DocumentChunk>& out) {
        // 3 MB in pieces of 256 KB makes twelve chunks, the first with the total size and the last
        // with the digest.
        const qsizetype chunk = 256 * 1024;
        for (qsizetype at = 0; at < content.size(); at += chunk) {
            pb::DocumentChunk c;
            c.set_data(content.mid(at, chunk).toStdString());
            if (at == 0)
                c.set_total_size(content.size());
            // True only for the last piece: 11 * 262,144 + 262,144 = 3,145,728, the size of the
            // content. The digest covers the whole document, not this chunk.
            if (at + chunk >= content.size())
                c.set_sha256(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString());
            if (!out.Write(c))
                return;
        }
    });
    const auto server = LoggedOn(kDoctorUser, kDoctorPassword, memory.Host());
    QVERIFY(server);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("fetched.bin"));

    // The disk takes only part of it: here no file of this process may grow
    // past 1.1 MB, which fails a write as a full disk does, in the middle
    // of a chunk.
    ::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process when a write passes the file size limit. With the signal
    // ignored, the write fails with EFBIG instead, and the client can report it.
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    // 1,126,400 bytes lie between four chunks (1,048,576) and five (1,310,720), so the fifth is
    // cut in the middle. Only the soft limit is lowered, which a process may raise again up to the
    // hard one.
    limited.rlim_cur = 1100 * 1024;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString message;
    const uint32_t code = FailureOf([&] {
        // FailureOf keeps just the code, so the text is saved here and the exception thrown on.
        try {
            server->DownloadDocument(AddressOf(vn1), QStringLiteral("scan.bin"), QStringLiteral("scan"), 2, target, {});
        } catch (const ServerError& e) {
            message = e.Description();
            throw;
        }
    });
    // The limit holds for the whole process, so it is lifted before the result is checked: a
    // failing check returns from the slot, and later slots write larger files.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &before), 0);

    // The message gives the system's reason, and no file is left.
    QVERIFY2(code == kErrCannotWrite, qPrintable(message));
    // strerror gives the reason in the words of the running system, so the comparison does not
    // depend on its language.
    QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(message));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

void tst_serverclient::downloadFromAServerThatGoesQuietEnds()
{
    // A server that sends the first chunk, then nothing more: it holds the
    // stream until the test lets it go (or half a minute has passed).
    std::promise<void> letGo;
    // std::function needs a lambda that can be copied. A plain future can only be moved, so a
    // shared one is captured.
    std::shared_future<void> released = letGo.get_future().share();
    StreamingServer quiet(fx_->Host(), [released](grpc::ServerWriter<pb::DocumentChunk>& out) {
        pb::DocumentChunk c;
        c.set_data(std::string(1000, 'x'));
        // 100,000 bytes are announced and 1,000 sent, so the client has every reason to wait for
        // more.
        c.set_total_size(100000);
        out.Write(c);
        // Returning here would end the stream, and the client would see a short document instead
        // of silence.
        released.wait_for(std::chrono::seconds(30));
    });
    const auto server = LoggedOn(kDoctorUser, kDoctorPassword, quiet.Host());
    QVERIFY(server);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("fetched.bin"));

    // Once the first chunk is in, the server stays quiet past the limit.
    dv::appserver::TestClock clock;
    QString message;
    const uint32_t code = FailureOf([&] {
        try {
            server->DownloadDocument(AddressOf(vn1), QStringLiteral("page.png"), QStringLiteral("page"), 1, target,
                                     [&](qint64, qint64) {
                                         // The callback runs once the first chunk is in. Moving
                                         // the clock here makes the limit pass at once, so the
                                         // test does not wait for it in real time.
                                         clock.Advance(kTransferStallLimit + std::chrono::seconds(1));
                                         return true;
                                     });
        } catch (const ServerError& e) {
            message = e.Description();
            throw;
        }
    });
    // Released before the checks: if one of them fails, the slot returns and the server's
    // destructor would otherwise wait for the handler's half minute.
    letGo.set_value();
    QVERIFY2(code == kErrTimeout, qPrintable(message));
    // The message has to say which side fell silent; the upload test expects the same code with
    // different words.
    QVERIFY2(message.contains(QStringLiteral("stopped sending")), qPrintable(message));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

void tst_serverclient::uploadToAServerThatStopsTakingEnds()
{
    // A server that takes the header, then reads nothing more, while the
    // test clock runs on (in steps past the limit, for at most half a
    // minute): the client's writes block once the transport's buffers fill.
    dv::appserver::TestClock clock;
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    // The download lambda is empty because this server is only used for an upload.
    StreamingServer stops(
        fx_->Host(), [](grpc::ServerWriter<pb::DocumentChunk>&) {},
        [&clock, released](grpc::ServerReader<pb::UploadMessage>& in) {
            pb::UploadMessage header;
            // Reading the header lets the upload get under way, so the stall falls in the middle
            // of the transfer and not at its start.
            in.Read(&header);
            // 3,000 rounds of 10 ms make the half minute after which the handler gives up by
            // itself.
            for (int i = 0; i < 3000; ++i) {
                // The clock moves in every round, because a single jump could come before the
                // client's write has begun to block.
                clock.Advance(kTransferStallLimit + std::chrono::seconds(1));
                if (released.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                    break;
            }
        });
    const auto clerk = LoggedOn(kClerkUser, kClerkPassword, stops.Host());
    QVERIFY(clerk);

    QTemporaryDir dir;
    QFile file(dir.filePath("scan.png"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Far more than the transport buffers between the two.
    const QByteArray block(1 << 20, 'x');
    // 64 blocks of 1 MB. If the whole file fitted in the buffers, no write would block and there
    // would be nothing to time out.
    for (int i = 0; i < 64; ++i)
        QVERIFY(file.write(block) == block.size());
    file.close();
    NewDocument doc;
    doc.visit = AddressOf(fx_->Visit(kLatinVN1));
    doc.docClass = 1;
    doc.localPath = file.fileName();
    QString message;
    const uint32_t code = FailureOf([&] {
        try {
            clerk->UploadDocument(doc, {});
        } catch (const ServerError& e) {
            message = e.Description();
            throw;
        }
    });
    // Ends the handler's loop before the checks, so that a failed one does not leave the
    // destructor waiting for it.
    letGo.set_value();
    QVERIFY2(code == kErrTimeout, qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("stopped taking")), qPrintable(message));
}

void tst_serverclient::uploadAddsADocument()
{
    auto clerk = LoggedOn(kClerkUser, kClerkPassword);
    QVERIFY(clerk);
    const FixtureVisit visit = fx_->Visit(kLatinVN1);
    // Other slots add documents to the shared fixture too, so the test checks for one more than
    // this count and not for a fixed number.
    const int before = fx_->Documents(visit.id).size();

    QTemporaryDir dir;
    QFile file(dir.filePath("scan.png"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Several chunks' worth, so the stream carries more than one.
    QByteArray content = ServerFixture::PngPage();
    file.write(content);
    file.close();

    NewDocument doc;
    doc.visit = AddressOf(visit);
    doc.docClass = 1;
    doc.comment = QStringLiteral("uploaded page");
    doc.localPath = file.fileName();
    int calls = 0;
    const UploadResult result = clerk->UploadDocument(doc, [&](qint64 done, qint64 total) {
        ++calls;
        // Answers false if the count ever runs past the total, so a wrong count does not go by as
        // a normal step.
        return done <= total;
    });
    QVERIFY2(result.ok, qPrintable(result.message));
    // The upload names the visit by its address alone; the id in the answer shows that the server
    // found the same visit.
    QCOMPARE(result.visitId, visit.id);
    QVERIFY(!result.fileName.isEmpty());
    QVERIFY(calls >= 1);
    const QVector<FixtureDocument> after = fx_->Documents(visit.id);
    QCOMPARE(after.size(), before + 1);
    bool stored = false;
    // The new document is recognised by its comment together with its bytes, whatever its place in
    // the list or the name the server gave it.
    for (const FixtureDocument& d : after)
        stored = stored || (d.comment == doc.comment && d.content == content);
    QVERIFY(stored);

    // A file that cannot be read is the caller's error, before any call.
    doc.localPath = dir.filePath("absent.png");
    // The clerk is logged on and may add documents, so the missing file is the only thing that can
    // fail here.
    QCOMPARE(FailureOf([&] { clerk->UploadDocument(doc, {}); }), kErrCannotRead);
}

void tst_serverclient::accountsNeverReturnThePassword()
{
    auto server = LoggedOn(kViewerUser, kViewerPassword);
    QVERIFY(server);
    auto accounts = server->GetUserAccounts();
    const int32_t id = accounts->FindAccount(QString::fromLatin1(kViewerUser), QString::fromLatin1(kViewerPassword));
    QVERIFY(id > 0);
    // Both fields start with text of their own. The name must be replaced by the stored one, while
    // the password must keep what was typed; a password sent by the server would show as a change.
    QString user = QStringLiteral("typed name");
    QString password = QStringLiteral("as typed");
    QString description, other;
    accounts->ReadAccount(id, user, password, description, other);
    QCOMPARE(user, QString::fromLatin1(kViewerUser));
    QCOMPARE(password, QStringLiteral("as typed"));
    // 0 means that no account matches, and a wrong password gives the same answer as that, not an
    // exception.
    QCOMPARE(accounts->FindAccount(QString::fromLatin1(kViewerUser), QStringLiteral("wrong")), 0);
}

void tst_serverclient::endedSessionDropsTheRights()
{
    // A server that ends sessions after half an hour's idleness.
    dv::appserver::TestClock clock;
    ServerFixture::Options options;
    // The session limit is an option of the fixture, so this test starts a server of its own and
    // leaves the shared one as it is. The clock is declared before that server and so outlives it.
    options.withSite = true;
    options.sessionIdleMinutes = 30;
    ServerFixture strict(options);
    QVERIFY2(strict.Ok(), qPrintable(strict.Error()));
    auto server = CreateObject(strict.ClassName(), strict.Host());
    server->SetUserName(QString::fromLatin1(kClerkUser));
    server->SetPassword(QString::fromLatin1(kClerkPassword));
    QVERIFY(server->IsLoggedOn());
    QVERIFY(server->CanAddDocuments());
    // One minute past the limit of 30, without any real waiting.
    clock.Advance(std::chrono::minutes(31));
    // The object still holds a valid name and password, but it does not quietly log on again: a
    // session that ran out while nobody was working needs the user to give the credentials anew.
    QCOMPARE(FailureOf([&] { Search(*server, kThaiHN); }), kErrAccessDenied);
    // The client no longer claims a user or rights the server has dropped...
    QVERIFY(!server->IsLoggedOn());
    QVERIFY(!server->CanSearch());
    QVERIFY(!server->CanAddDocuments());
    // ...until the user logs on again.
    server->SetUserName(QString::fromLatin1(kClerkUser));
    // Setting the same credentials again counts as a change, so the next question logs on afresh
    // on the same object; no new one is needed.
    server->SetPassword(QString::fromLatin1(kClerkPassword));
    QVERIFY(server->IsLoggedOn());
    QCOMPARE(Search(*server, kThaiHN).patientName, QString::fromUtf8(kThaiName));
}

void tst_serverclient::stoppedServerIsUnavailable()
{
    auto server = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(server);
    fx_->Server().Stop();
    // An object that was already logged on and a new one fail with the same code, so callers can
    // treat both in one way.
    QCOMPARE(FailureOf([&] { Search(*server, kThaiHN); }), kErrServerUnavailable);
    QCOMPARE(FailureOf([&] { CreateObject(fx_->ClassName(), fx_->Host()); }), kErrServerUnavailable);
    // Later slots use the same fixture, so the server has to run again before this one ends.
    QVERIFY(fx_->Restart());
    // A fresh object finds the restarted server.
    QVERIFY(LoggedOn(kDoctorUser, kDoctorPassword));
}

// The image-view rows of `user` whose detail carries `tag`, in audit order.
QStringList ViewRows(const ServerFixture& fx, const QString& user, const QString& tag)
{
    QStringList details;
    for (const QString& row : fx.AuditRows()) {
        const QStringList parts = row.split(QLatin1Char('|'));
        // The audit log is shared by all slots, so the tag picks out the rows of one test. The
        // file name is what follows the first " -> " in the fourth field: a detail ending in " ->
        // order-3.tif" gives "order-3.tif".
        if (parts.value(0) == QLatin1String("image-view") && parts.value(1) == user && row.contains(tag))
            details << parts.value(3).section(QStringLiteral(" -> "), 1);
    }
    return details;
}

void tst_serverclient::viewReportsArriveInOrderByLogOff()
{
    const QString doctor = QString::fromLatin1(kDoctorUser);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    QStringList sent;
    {
        // The object lives only in this block, so that its destruction, and the sending that goes
        // with it, is over before the rows are read below.
        auto server = LoggedOn(kDoctorUser, kDoctorPassword);
        QVERIFY(server);
        for (int i = 1; i <= 20; ++i) {
            sent << QStringLiteral("order-%1.tif").arg(i);
            // The reports are not waited for here. The list of names is kept in the order of the
            // calls for the comparison.
            server->ReportImageView(AddressOf(vn1), QStringLiteral("page"), sent.last());
        }
        // Another user logging on ends the session: its reports go first.
        server->SetUserName(QString::fromLatin1(kClerkUser));
        server->SetPassword(QString::fromLatin1(kClerkPassword));
        QVERIFY(server->IsLoggedOn());
        // Comparing whole lists finds a lost, doubled or swapped report at once. The doctor's rows
        // must be there although nobody called FlushReports.
        QCOMPARE(ViewRows(*fx_, doctor, QStringLiteral("order-")), sent);
        // Those still on their way when the object goes are sent too.
        server->ReportImageView(AddressOf(vn1), QStringLiteral("page"), QStringLiteral("last-order.tif"));
    }
    // The row stands under the clerk, who was the user of the object when the report was made.
    QCOMPARE(ViewRows(*fx_, QString::fromLatin1(kClerkUser), QStringLiteral("last-order")),
             QStringList{QStringLiteral("last-order.tif")});
}

void tst_serverclient::failedViewReportsDoNotHoldTheCaller()
{
    auto server = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(server);
    const FixtureVisit vn1 = fx_->Visit(kThaiVN1);
    // The server stops after the log-on, so the report starts from a valid session and fails only
    // on its way.
    fx_->Server().Stop();
    // Neither the report nor the wait for it throws; the wait says it failed.
    server->ReportImageView(AddressOf(vn1), QStringLiteral("page"), QStringLiteral("lost.tif"));
    // False says that a report did not get through. The 20 seconds are the longest this waits.
    QVERIFY(!server->FlushReports(std::chrono::seconds(20)));
    QVERIFY(fx_->Restart());
    auto again = LoggedOn(kDoctorUser, kDoctorPassword);
    QVERIFY(again);
    // The same steps on a running server have to give true, which shows that the false above came
    // from the stopped one.
    again->ReportImageView(AddressOf(vn1), QStringLiteral("page"), QStringLiteral("heard.tif"));
    QVERIFY(again->FlushReports(std::chrono::seconds(20)));
    QCOMPARE(ViewRows(*fx_, QString::fromLatin1(kDoctorUser), QStringLiteral("heard.tif")),
             QStringList{QStringLiteral("heard.tif")});
}

void tst_serverclient::workstationVisitsLeadBackToIt()
{
    // The workstation's own data folder holds a demo site, as on a fresh
    // install; its visits name the host that holds their documents.
    const QString folder = appserver::EmbeddedDataFolder();
    // A database left in the folder would mix old visits and accounts with the new ones, so the
    // test ends here if there is one.
    QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("docserver.db"))));
    QProcess demo;
    demo.start(qEnvironmentVariable("DV_DOCSERVER"), {QStringLiteral("demo"), QStringLiteral("--data"), folder,
                                                      QStringLiteral("--patients"), QStringLiteral("3")});
    // The database has to be complete before the workstation's server opens it, so the command is
    // waited for, up to a minute.
    QVERIFY(demo.waitForFinished(60000));
    QCOMPARE(demo.exitCode(), 0);
    // The password is read from the command's output: the first line that starts with "doctor",
    // after optional blanks, gives its next word. The multiline option lets ^ match at the start
    // of each line and not only of the whole text.
    const QRegularExpressionMatch account =
        QRegularExpression(QStringLiteral("^\\s*doctor\\s+(\\S+)"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(demo.readAllStandardOutput()));
    QVERIFY(account.hasMatch());

    // An empty host means the workstation's own server, which works on the folder just filled.
    auto local = CreateObject(QString::fromLatin1(kFixtureClass), QString());
    local->SetUserName(QStringLiteral("doctor"));
    local->SetPassword(account.captured(1));
    QVERIFY(local->IsLoggedOn());
    IntArray online, ids, kinds;
    TextArray hosts, keys1, keys2, numbers;
    DateArray dates;
    QString name, message, vn, an;
    // Two centuries take in the demo visits whatever dates the command gave them.
    QDate first(1900, 1, 1), last(2100, 1, 1);
    int32_t numberKind = 0;
    int16_t limit = 50;
    const int16_t count =
        local->GetSession()->SearchPatient(online, hosts, keys1, ids, keys2, dates, kinds, numbers, name, message,
                                           QStringLiteral("4800000"), first, last, numberKind, vn, an, limit);
    QVERIFY2(count > 0, qPrintable(message));
    // Takes the first visit with a 1 in `online`; indexOf gives -1 when there is none, which the
    // next line catches. The index then picks the same visit from the other arrays.
    const qsizetype v = online.indexOf(1);
    QVERIFY(v >= 0);
    QVERIFY(!hosts.value(v).isEmpty());

    // Reading a visit connects to the host it names: that must be this same
    // server, logged on as the same user, with the same visit.
    std::shared_ptr<DocumentServer> holder;
    // The host text goes back to CreateObject just as the search returned it, so it has to be in a
    // form that can be connected to.
    QCOMPARE(FailureOf([&] { holder = CreateObject(QString::fromLatin1(kFixtureClass), hosts.value(v)); }), 0u);
    holder->SetUserName(QStringLiteral("doctor"));
    holder->SetPassword(account.captured(1));
    // The password from the demo folder is accepted through the named host as well, so that server
    // knows the same accounts.
    QVERIFY(holder->IsLoggedOn());
    TextArray names, files, objectNames, objectFiles;
    IntArray levels, types, sources, objectLevels, objectTypes, objectSources;
    int16_t images = 0, objects = 0;
    QVERIFY2(holder->GetSession()->ReadVisitDocuments(keys1.value(v), keys2.value(v), QStringLiteral("4800000"),
                                                      dates.value(v), kinds.value(v), numbers.value(v), names, files,
                                                      levels, types, sources, objectNames, objectFiles, objectLevels,
                                                      objectTypes, objectSources, images, objects, message),
             qPrintable(message));
    // One kind of document is enough: a visit may hold only images or only objects.
    QVERIFY(images + objects > 0);
}

void tst_serverclient::workstationServesItself()
{
    auto local = CreateObject(QString::fromLatin1(kFixtureClass), QString());
    QVERIFY(local);
    local->SetUserName(QStringLiteral("nobody-here"));
    local->SetPassword(QStringLiteral("nothing-1"));
    // The false comes as an answer and not as an exception, so a server was there to refuse the
    // unknown user.
    QVERIFY(!local->IsLoggedOn());
    // The same in-process server serves the next object too.
    QVERIFY(CreateObject(QString::fromLatin1(kFixtureClass), QString()));
}

// The generated main makes a QCoreApplication without a GUI, so the tests run without a display.
// The .moc file has to be included below because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_serverclient)
#include "tst_serverclient.moc"
