// Disk and database faults during uploads and reads: each gets a status that
// says what happened, no half-stored document stays, and the reconciliation
// at start-up settles rows and files; over real gRPC.

#include "appserver/Clock.h"
#include "appserver/ContentStore.h"
#include "appserver/LogLimiter.h"
#include "appserver/Reconcile.h"
#include "appserver/Service.h"
#include "appserver/Sql.h"
#include "tests/appserver/CallsAtOnce.h"
#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <grpcpp/generic/generic_stub.h>
#include <mutex>
#include <thread>

using namespace dv::test;
using dv::appserver::StoreStep;

namespace {

// Files in the content store, without the incoming and quarantine areas.
QStringList StoreFiles(const ServerFixture& fx)
{
    return QDir(fx.Db().contentStore).entryList(QDir::Files, QDir::Name);
}

QStringList QuarantinedFiles(const ServerFixture& fx)
{
    return QDir(dv::appserver::QuarantineFolder(fx.Db().contentStore)).entryList(QDir::Files, QDir::Name);
}

int DocumentRows(const ServerFixture& fx)
{
    return fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt();
}

// Lines of the log while one is alive.
class LogCapture {
public:
    LogCapture()
    {
        lines_.clear();
        previous_ = qInstallMessageHandler(&LogCapture::Handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static QStringList Lines(const QString& containing)
    {
        QMutexLocker lock(&mutex_);
        return lines_.filter(containing);
    }

private:
    static void Handle(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&mutex_);
        lines_ << text;
    }
    static inline QMutex mutex_;
    static inline QStringList lines_;
    QtMessageHandler previous_;
};

// A LogOn whose user name is not UTF-8: bytes no proper client sends.
grpc::Status SendMalformedLogOn(const QString& host)
{
    auto channel = grpc::CreateChannel(S(host), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    // Field 2 (user_name), length 3, an invalid UTF-8 sequence.
    const std::string bytes("\x12\x03\xff\xfe\xfd", 5);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/docviewer.v1.DocumentService/LogOn", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) { done.set_value(s); });
    return done.get_future().get();
}

// A stream of `method` opened with `client`'s metadata (its session, if it
// has one) whose first message is never sent.
struct SilentStream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream;
};

std::unique_ptr<SilentStream> OpenSilentStream(const std::shared_ptr<grpc::Channel>& channel,
                                               const ServerClient& client, const std::string& method)
{
    auto silent = std::make_unique<SilentStream>();
    client.Prepare(silent->ctx);
    const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, channel);
    silent->stream.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        channel.get(), rpc, &silent->ctx));
    return silent;
}

} // namespace

class TestServerFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // SQLite's write-ahead log is emptied once it is large, even when a
    // reader kept the automatic checkpoints from starting it again.
    void largeWriteAheadLogIsEmptied()
    {
        ServerFixture fx({.withSite = false});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const QString wal = fx.Db().connection + QStringLiteral("-wal");
        {
            QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
            reader.setDatabaseName(fx.Db().connection);
            QVERIFY(reader.open());
            QSqlQuery hold(reader);
            QVERIFY(hold.exec(QStringLiteral("BEGIN")));
            QVERIFY(hold.exec(QStringLiteral("SELECT COUNT(*) FROM audit")) && hold.next());
            const QString detail(4000, QLatin1Char('x'));
            for (int i = 0; i < 6000 && QFileInfo(wal).size() < 20 * 1024 * 1024; ++i)
                QVERIFY(fx.Exec(QStringLiteral("INSERT INTO audit (at, account, peer, action, detail) VALUES "
                                               "('2026-01-01T00:00:00', 'test', 'local', 'filler', ?)"),
                                {detail}));
            QVERIFY(QFileInfo(wal).size() >= 20 * 1024 * 1024);
            hold.finish();
            QVERIFY(hold.exec(QStringLiteral("COMMIT")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        dv::appserver::CloseThreadConnection(fx.Db());
        // The server's worker looks once a second.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(wal).size() < 16 * 1024 * 1024, 20000);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM audit WHERE action = 'filler'")).toInt() > 0, true);
    }

    void storageFaultsSayWhatHappened_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("write, disk full")
            << int(StoreStep::Write) << ENOSPC << int(grpc::RESOURCE_EXHAUSTED) << QStringLiteral("disk full");
        QTest::newRow("write, EIO") << int(StoreStep::Write) << EIO << int(grpc::UNAVAILABLE)
                                    << QStringLiteral("storage error");
        QTest::newRow("file sync, EIO") << int(StoreStep::FileSync) << EIO << int(grpc::UNAVAILABLE)
                                        << QStringLiteral("storage error");
        QTest::newRow("file sync, quota")
            << int(StoreStep::FileSync) << EDQUOT << int(grpc::RESOURCE_EXHAUSTED) << QStringLiteral("disk full");
        QTest::newRow("rename, EIO") << int(StoreStep::Rename) << EIO << int(grpc::UNAVAILABLE)
                                     << QStringLiteral("storage error");
        QTest::newRow("folder sync, EIO")
            << int(StoreStep::FolderSync) << EIO << int(grpc::UNAVAILABLE) << QStringLiteral("storage error");
    }
    void storageFaultsSayWhatHappened()
    {
        QFETCH(int, step);
        QFETCH(int, error);
        QFETCH(int, code);
        QFETCH(QString, message);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const QStringList filesBefore = StoreFiles(fx);
        const int rowsBefore = DocumentRows(fx);

        dv::appserver::FailNextStoreStep(StoreStep(step), error);
        v1::UploadReply reply;
        const grpc::Status s = clerk.Upload(HeaderFor(visit, QStringLiteral("Faulty")), QByteArray(5000, 'x'), &reply);
        QCOMPARE(int(s.error_code()), code);
        QVERIFY2(Q(s.error_message()).startsWith(message), s.error_message().c_str());
        QVERIFY2(!Q(s.error_message()).contains(fx.Db().contentStore), "a server path reached the client");
        // Nothing of the failed upload stays: no row, no file in the store.
        QCOMPARE(DocumentRows(fx), rowsBefore);
        QCOMPARE(StoreFiles(fx), filesBefore);

        // The server goes on.
        v1::UploadReply next;
        QVERIFY(clerk.Upload(HeaderFor(visit, QStringLiteral("After")), QByteArray(100, 'y'), &next).ok());
        QVERIFY(next.ok());
    }

    // PostgreSQL errors read as what they mean for the caller: a regular
    // expression cut short by a shutdown (seen under a fast stop, before the
    // connection's end arrives) is the database going away, a client's
    // "try again"; a pattern the database refuses is the statement's own
    // failure. The cancel cannot be caused on demand, so its error is made
    // here as the driver reports it; the refused pattern is PostgreSQL's own.
    void postgresErrorsMeanWhatTheySay_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("fault");
        using dv::appserver::SqlFault;
        QTest::newRow("regex cancelled") << QStringLiteral("2201B")
                                         << QStringLiteral("invalid regular expression: operation cancelled")
                                         << int(SqlFault::Down);
        QTest::newRow("regex refused") << QStringLiteral("2201B")
                                       << QStringLiteral("invalid regular expression: parentheses () not balanced")
                                       << int(SqlFault::Write);
        QTest::newRow("shut down") << QStringLiteral("57P01")
                                   << QStringLiteral("terminating connection due to administrator command")
                                   << int(SqlFault::Down);
        QTest::newRow("unique row") << QStringLiteral("23505")
                                    << QStringLiteral("duplicate key value violates unique constraint")
                                    << int(SqlFault::Write);
        QTest::newRow("disk full") << QStringLiteral("53100") << QStringLiteral("could not extend file")
                                   << int(SqlFault::Full);
    }
    void postgresErrorsMeanWhatTheySay()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QFETCH(int, fault);
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        ServerFixture::Options options;
        options.backend = Backend::PostgreSQL;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QSqlDatabase c = dv::appserver::ThreadConnection(fx.Db());
        const QSqlError made(QString(), text, QSqlError::StatementError, code);
        QCOMPARE(int(dv::appserver::FaultOf(c, made)), fault);
        if (text.contains(QLatin1String("parentheses"))) {
            try {
                dv::appserver::Run(c, QStringLiteral("SELECT 'a' ~ '('")).finish();
                QFAIL("PostgreSQL took an unbalanced pattern");
            } catch (const dv::appserver::SqlError& e) {
                QCOMPARE(int(e.Fault()), fault);
            }
        }
        dv::appserver::CloseThreadConnection(fx.Db());
    }

    // A COMMIT that fails has an unknown outcome: the file stays, the
    // caller is told so, and the next start keeps the file if the row is
    // there and quarantines it if not.
    void failedCommitKeepsItsFile_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<bool>("stored");
        QTest::newRow("sqlite, row stored") << int(Backend::SQLite) << true;
        QTest::newRow("sqlite, row lost") << int(Backend::SQLite) << false;
        QTest::newRow("postgresql, row stored") << int(Backend::PostgreSQL) << true;
        QTest::newRow("postgresql, row lost") << int(Backend::PostgreSQL) << false;
    }
    void failedCommitKeepsItsFile()
    {
        QFETCH(bool, stored);
        // The server's clock stands still, so the session's last use, stored
        // at the log-on, is never moved on (on PostgreSQL in a transaction of
        // its own) by the upload's check of the session: the injected failure
        // meets the document's COMMIT, not that one.
        dv::appserver::TestClock clock;
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const int rowsBefore = DocumentRows(fx);
        const QStringList filesBefore = StoreFiles(fx);
        const QByteArray data(7000, 'c');
        {
            ServerClient clerk(fx);
            QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
            dv::appserver::FailNextCommit(stored);
            v1::UploadReply reply;
            const grpc::Status s = clerk.Upload(HeaderFor(visit, QStringLiteral("Unsure")), data, &reply);
            QCOMPARE(s.error_code(), grpc::UNAVAILABLE);
            QVERIFY2(Q(s.error_message()).contains(QStringLiteral("cannot tell whether")), s.error_message().c_str());
        }
        QCOMPARE(StoreFiles(fx).size(), filesBefore.size() + 1);
        QCOMPARE(DocumentRows(fx), rowsBefore + (stored ? 1 : 0));

        QVERIFY(fx.Restart());
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        v1::ReadVisitDocumentsReply list;
        QVERIFY(clerk.Documents(visit, &list).ok());
        QString listed;
        for (const auto& row : list.images())
            if (row.name() == "Unsure")
                listed = Q(row.file_name());
        if (stored) {
            QVERIFY(!listed.isEmpty());
            QByteArray back;
            QVERIFY(clerk.Download(visit, listed, 1, &back).ok());
            QCOMPARE(back, data);
            QVERIFY(QuarantinedFiles(fx).isEmpty());
        } else {
            QVERIFY(listed.isEmpty());
            QCOMPARE(StoreFiles(fx), filesBefore);
            QCOMPARE(QuarantinedFiles(fx).size(), 1);
            QCOMPARE(fx.AuditRows().filter(QStringLiteral("file-quarantined|docserver|")).size(), 1);
        }
    }

    // Several servers share a site's content store. What one of them is
    // receiving, or has stored but not yet given its row, is not left over
    // to another that starts (or to an administrator's command) meanwhile:
    // an upload holds its file until its row is committed.
    void uploadsInFlightSurviveAnotherStart()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const QString store = fx.Db().contentStore;
        {
            // Half received: the other start keeps its partial file.
            ServerClient clerk(fx);
            QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::UploadReply reply;
            auto writer = clerk.Stub().UploadDocument(&ctx, &reply);
            const QByteArray data(200000, 'h');
            v1::UploadMessage m;
            v1::UploadHeader header = HeaderFor(fx.Visit(kLatinVN1), QStringLiteral("Half way"));
            header.set_size(data.size());
            *m.mutable_header() = header;
            QVERIFY(writer->Write(m));
            v1::UploadMessage first;
            first.set_data(data.constData(), data.size() / 2);
            QVERIFY(writer->Write(first));
            const QDir incoming(QDir(store).filePath(QStringLiteral(".incoming")));
            QTRY_VERIFY(!incoming.entryList(QDir::Files | QDir::Hidden).isEmpty()); // being written
            QVERIFY(dv::appserver::PrepareStore(store));
            QCOMPARE(incoming.entryList(QDir::Files | QDir::Hidden).size(), 1);
            v1::UploadMessage rest;
            rest.set_data(data.constData() + data.size() / 2, data.size() - data.size() / 2);
            QVERIFY(writer->Write(rest));
            v1::UploadMessage trailer;
            trailer.mutable_trailer()->set_sha256(
                QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString());
            QVERIFY(writer->Write(trailer));
            writer->WritesDone();
            QVERIFY(writer->Finish().ok());
            QVERIFY2(reply.ok(), reply.message().c_str());
        }
        // In the store without its row yet: the other start neither
        // quarantines it nor, once the row is there, takes it for a stray.
        const QString name = QStringLiteral("20260101-00000000000000cc.tif");
        {
            dv::appserver::IncomingFile file(store);
            QVERIFY(file.Ok() && file.Write("stored", 6) && file.Commit(name));
            const dv::appserver::ReconcileReport report =
                dv::appserver::ReconcileStore(fx.Db(), QDateTime::currentDateTime().addSecs(1));
            QCOMPARE(report.quarantined, 0);
            QVERIFY(QFile::exists(QDir(store).filePath(name)));
        }
        // Held by no one and named by no row: left over.
        const dv::appserver::ReconcileReport report =
            dv::appserver::ReconcileStore(fx.Db(), QDateTime::currentDateTime().addSecs(1));
        QCOMPARE(report.quarantined, 1);
        QVERIFY(!QFile::exists(QDir(store).filePath(name)));
    }

    // A row whose file is gone is marked and no longer listed; an off-line
    // visit's file in the archive is not missing.
    void rowWithoutItsFileIsMarked_data() { DV_BACKEND_ROWS(); }
    void rowWithoutItsFileIsMarked()
    {
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const QVector<FixtureDocument> docs = fx.Documents(visit.id);
        QVERIFY(docs.size() >= 2);
        const FixtureDocument lost = docs.first();
        QVERIFY(QFile::remove(QDir(fx.Db().contentStore).filePath(lost.fileName)));
        QVERIFY(fx.Restart());

        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::ReadVisitDocumentsReply list;
        QVERIFY(doctor.Documents(visit, &list).ok());
        QCOMPARE(list.images_size() + list.objects_size(), docs.size() - 1);
        QVERIFY(fx.AuditRows().contains(QStringLiteral("file-missing|docserver|%1|%2").arg(visit.hn, lost.fileName)));
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents WHERE deleted = 2")).toInt(), 1);

        // A second start finds nothing more to do.
        const int auditRows = fx.AuditRows().size();
        QVERIFY(fx.Restart());
        QCOMPARE(fx.AuditRows().size(), auditRows);
    }

    // A content store that is not there (a mount not yet up leaves an empty
    // folder) is not taken for a site whose files are all lost: nothing is
    // marked and the server does not start; with the store back, every
    // document is listed again.
    void absentContentStoreMarksNothing_data() { DV_BACKEND_ROWS(); }
    void absentContentStoreMarksNothing()
    {
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const int listed = fx.Documents(visit.id).size();
        QVERIFY(listed >= 2);
        const QString store = fx.Db().contentStore;
        const QString away = store + QStringLiteral(".away");
        QVERIFY(QDir().rename(store, away));
        QVERIFY(QDir().mkpath(store));
        QVERIFY(!fx.Restart());
        QVERIFY2(fx.Error().contains(QStringLiteral("is the content store mounted?")), qPrintable(fx.Error()));
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents WHERE deleted = 2")).toInt(), 0);
        QVERIFY(!fx.AuditRows().join(QLatin1Char('\n')).contains(QStringLiteral("file-missing")));

        QVERIFY(QDir(store).removeRecursively() && QDir().rename(away, store));
        QVERIFY2(fx.Restart(), qPrintable(fx.Error()));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::ReadVisitDocumentsReply list;
        QVERIFY(doctor.Documents(visit, &list).ok());
        QCOMPARE(list.images_size() + list.objects_size(), listed);
    }

    // `docserver verify` reconciles beside a running server: a file of no
    // row is quarantined only once it is too old to be an upload in flight.
    void verifyQuarantinesOnlyOldOrphans()
    {
        QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program");
        QTemporaryDir dir;
        const QString config = WriteConfig(dir.path());
        QCOMPARE(RunDocserver({"init", "--config", config}).exitCode, 0);
        const QDir content(dir.filePath(QStringLiteral("site/content")));
        const QString old = content.filePath(QStringLiteral("20240101-00000000000000aa.tif"));
        const QString fresh = content.filePath(QStringLiteral("20240101-00000000000000bb.tif"));
        for (const QString& path : {old, fresh}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("left over");
        }
        {
            QFile f(old);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
        }
        const CommandResult r = RunDocserver({"verify", "--config", config});
        QVERIFY2(r.out.contains(QStringLiteral("belongs to no document")), qPrintable(r.out + r.err));
        QVERIFY(!QFile::exists(old));
        QVERIFY(
            QFile::exists(QDir(dv::appserver::QuarantineFolder(content.path())).filePath(QFileInfo(old).fileName())));
        QVERIFY(QFile::exists(fresh));
    }

    // Unauthenticated garbage cannot fill the log: one line at once, then
    // one summary a minute per address.
    void malformedRequestsAreSummarised()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        dv::appserver::FlushLogSummaries(std::chrono::steady_clock::now() + std::chrono::hours(1));
        LogCapture log;
        for (int i = 0; i < 40; ++i)
            QVERIFY(!SendMalformedLogOn(fx.Host()).ok());
        const QStringList lines = LogCapture::Lines(QStringLiteral("malformed"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QStringLiteral("127.0.0.1")), qPrintable(lines[0]));
        dv::appserver::FlushLogSummaries(std::chrono::steady_clock::now() + std::chrono::seconds(61));
        QCOMPARE(LogCapture::Lines(QStringLiteral("40 malformed requests from 127.0.0.1 in the last minute")).size(),
                 1);
        // The server goes on answering.
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
    }

    // A stream whose first message has not come holds no database
    // connection: streams opened and left silent cannot take the pool from
    // the other users.
    void silentStreamsHoldNoConnection_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("upload") << QStringLiteral("/docviewer.v1.DocumentService/UploadDocument");
        QTest::newRow("download") << QStringLiteral("/docviewer.v1.DocumentService/DownloadDocument");
    }
    void silentStreamsHoldNoConnection()
    {
        QFETCH(QString, method);
        ServerFixture::Options options;
        options.dbConnections = 2;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const auto channel = grpc::CreateChannel(S(fx.Host()), grpc::InsecureChannelCredentials());
        std::vector<std::unique_ptr<SilentStream>> silent;
        const auto end = qScopeGuard([&] {
            for (auto& each : silent)
                each->ctx.TryCancel();
            for (auto& each : silent)
                each->stream->Finish();
        });
        for (int i = 0; i < options.dbConnections; ++i)
            silent.push_back(OpenSilentStream(channel, clerk, S(method)));
        QTRY_COMPARE_WITH_TIMEOUT(fx.Server().StreamsInFlight(), options.dbConnections, 30000);
        // Another user is served meanwhile, without waiting for a connection.
        v1::SearchPatientReply reply;
        const grpc::Status s = doctor.Search(kThaiHN, QDate::currentDate().addYears(-5), QDate::currentDate(), &reply);
        QVERIFY2(s.ok(), s.error_message().c_str());
        QCOMPARE(reply.visits_size(), 5);
    }

    // Downloads opened without a session and left silent hold no handler
    // thread: beyond a few, which wait for their request to name it in the
    // refusal's row, they are refused at once, unread, and the other users
    // are served.
    void silentDownloadsWithoutASessionAreRefused()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const ServerClient stranger(fx);
        constexpr int kSilent = 4 * dv::appserver::kSessionlessReads;
        std::vector<std::shared_ptr<grpc::Channel>> channels;
        for (int k = 0; k < 4; ++k) {
            grpc::ChannelArguments args;
            args.SetInt("silent.connection", k);
            channels.push_back(grpc::CreateCustomChannel(S(fx.Host()), grpc::InsecureChannelCredentials(), args));
        }
        std::vector<std::unique_ptr<SilentStream>> silent;
        for (int i = 0; i < kSilent; ++i)
            silent.push_back(OpenSilentStream(channels[size_t(i) % channels.size()], stranger,
                                              "/docviewer.v1.DocumentService/DownloadDocument"));
        std::atomic<int> unauthenticated{0};
        std::vector<std::thread> finishing;
        const auto end = qScopeGuard([&] {
            for (auto& each : silent)
                each->ctx.TryCancel();
            for (auto& t : finishing)
                t.join();
        });
        for (auto& each : silent)
            finishing.emplace_back([&, stream = each->stream.get()] {
                if (stream->Finish().error_code() == grpc::UNAUTHENTICATED)
                    ++unauthenticated;
            });
        QTRY_VERIFY_WITH_TIMEOUT(unauthenticated >= kSilent - dv::appserver::kSessionlessReads, 30000);
        v1::SearchPatientReply reply;
        const grpc::Status s = doctor.Search(kThaiHN, QDate::currentDate().addYears(-5), QDate::currentDate(), &reply);
        QVERIFY2(s.ok(), s.error_message().c_str());
    }

    // A stream that stalls is ended by the server after the idle limit,
    // and the account's other calls go on.
    void stalledUploadIsEnded()
    {
        ServerFixture::Options options;
        options.streamIdleSeconds = 1;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        grpc::ClientContext ctx;
        clerk.Prepare(ctx);
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        v1::UploadReply reply;
        auto writer = clerk.Stub().UploadDocument(&ctx, &reply);
        v1::UploadMessage m;
        auto header = HeaderFor(fx.Visit(kLatinVN1), QStringLiteral("Stalled"));
        header.set_size(1000);
        *m.mutable_header() = header;
        QVERIFY(writer->Write(m));
        // Nothing more is sent: the server ends the call, long before the
        // client's own deadline.
        const grpc::Status s = writer->Finish();
        QCOMPARE(s.error_code(), grpc::CANCELLED);
        v1::ReadVisitDocumentsReply list;
        QVERIFY(clerk.Documents(fx.Visit(kLatinVN1), &list).ok());
    }

    // One account's stalled streams cannot take every handler thread:
    // beyond its limit its streams are refused at once, and other accounts
    // are served.
    void streamsPerAccountAreLimited()
    {
        ServerFixture::Options options;
        options.maxStreamsPerAccount = 2;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        auto header = HeaderFor(fx.Visit(kLatinVN1), QStringLiteral("Stalled"));
        header.set_size(1000);
        v1::UploadMessage m;
        *m.mutable_header() = header;
        struct Stalled {
            grpc::ClientContext ctx;
            v1::UploadReply reply;
            std::unique_ptr<grpc::ClientWriter<v1::UploadMessage>> writer;
        };
        std::vector<std::unique_ptr<Stalled>> stalled;
        for (int i = 0; i < 2; ++i) {
            auto s = std::make_unique<Stalled>();
            clerk.Prepare(s->ctx);
            s->writer = clerk.Stub().UploadDocument(&s->ctx, &s->reply);
            QVERIFY(s->writer->Write(m));
            stalled.push_back(std::move(s));
        }
        // Their handlers start in their own time on a loaded machine: a
        // third stream tried before both hold their places would take one
        // itself and leave a stalled one refused.
        QTRY_COMPARE_WITH_TIMEOUT(fx.Server().StreamsInFlight(), 2, 30000);
        // While the two are being served, a third stream of the account is
        // refused at once.
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const FixtureDocument doc = fx.Documents(visit.id).first();
        QByteArray data;
        const grpc::Status third = clerk.Download(visit, doc.fileName, doc.docClass, &data);
        QCOMPARE(third.error_code(), grpc::RESOURCE_EXHAUSTED);
        QVERIFY2(Q(third.error_message()).contains(QStringLiteral("too many uploads and downloads")),
                 third.error_message().c_str());
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(doctor.Download(visit, doc.fileName, doc.docClass, &data).ok());
        QCOMPARE(fx.Server().StreamsInFlight(), 2);
        for (auto& s : stalled)
            s->ctx.TryCancel();
        for (auto& s : stalled)
            s->writer->Finish();
        // Their places are given back.
        QTRY_COMPARE_WITH_TIMEOUT(fx.Server().StreamsInFlight(), 0, 30000);
        QVERIFY(clerk.Download(visit, doc.fileName, doc.docClass, &data).ok());
    }

    // A flood of wrong log-ons from one address holds no handler thread:
    // a logged-on user's calls all succeed meanwhile, and every log-on gets
    // an answer (wrong password, or busy), never a failure of the server.
    void logOnFloodLeavesUsersServed()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        dv::appserver::TestClock clock; // failure delays pass at once
        constexpr int kFlood = 300;
        CallsAtOnce<v1::LogOnRequest, v1::LogOnReply> attempts(fx.Host(), &v1::DocumentService::Stub::async::LogOn);
        for (int i = 0; i < kFlood; ++i)
            attempts.Send([i](auto& a) {
                a.ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
                a.ctx.AddMetadata("docviewer-class", kFixtureClass);
                a.request.set_class_name(kFixtureClass);
                a.request.set_user_name("invented-" + std::to_string(i));
                a.request.set_password("wrong password");
            });
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        for (int i = 0; i < 20; ++i) {
            v1::ReadVisitDocumentsReply list;
            const grpc::Status s = doctor.Documents(visit, &list);
            QVERIFY2(s.ok(), s.error_message().c_str());
        }
        QVERIFY(attempts.WaitFor(kFlood, std::chrono::seconds(60)));
        int refused = 0;
        for (const auto& a : attempts.Calls()) {
            if (a->status.error_code() == grpc::RESOURCE_EXHAUSTED) {
                ++refused;
                continue;
            }
            QVERIFY2(a->status.ok(), a->status.error_message().c_str());
            QVERIFY(!a->reply.logged_on());
        }
        QVERIFY(refused > 0); // the address's limits were reached
        // The flood's last calls may still be ending on the server, and
        // while they count, a log-on is refused as one of too many at once.
        QTRY_COMPARE_WITH_TIMEOUT(fx.Server().CallsInFlight(), 0, 30000);
        // Wrong log-ons one after another: soon this address has failed too
        // often this minute and is refused, right password or not, until the
        // minute is over.
        const auto failedTooOften = [](const grpc::Status& s) {
            return s.error_code() == grpc::RESOURCE_EXHAUSTED &&
                   s.error_message().find("too many failed log-ons") != std::string::npos;
        };
        bool blocked = false;
        for (int i = 0; i < 100 && !blocked; ++i)
            blocked = failedTooOften(doctor.LogOn(QStringLiteral("guess-%1").arg(i), QStringLiteral("wrong")));
        QVERIFY(blocked);
        v1::LogOnReply again;
        const grpc::Status rightPassword =
            doctor.LogOn(QString::fromLatin1(kDoctorUser), QString::fromLatin1(kDoctorPassword), &again);
        QVERIFY2(failedTooOften(rightPassword), rightPassword.error_message().c_str());
        clock.Advance(std::chrono::seconds(61));
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
    }

    // A session's password checks run one at a time: of many asked for at
    // once, those that find one running are refused as busy at once, so one
    // logged-on client cannot hold the password checks, which log-ons need,
    // and the handler threads waiting for them.
    void passwordChecksOfASessionRunOneAtATime_data()
    {
        QTest::addColumn<bool>("change");
        QTest::newRow("account look-up") << false;
        QTest::newRow("password change") << true;
    }
    void passwordChecksOfASessionRunOneAtATime()
    {
        QFETCH(bool, change);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const int accountId =
            fx.Scalar(QStringLiteral("SELECT id FROM accounts WHERE name = ?"), {kDoctorUser}).toInt();
        QVERIFY(accountId > 0);
        constexpr int kAsked = dv::appserver::kCallsPerSession; // all within the session's places
        CallsAtOnce<v1::FindAccountRequest, v1::FindAccountReply> finds(fx.Host(),
                                                                        &v1::DocumentService::Stub::async::FindAccount);
        CallsAtOnce<v1::ChangePasswordRequest, v1::ChangePasswordReply> changes(
            fx.Host(), &v1::DocumentService::Stub::async::ChangePassword);
        for (int i = 0; i < kAsked; ++i) {
            if (change) {
                // The present password is right; the new one is too short to
                // be taken, so nothing changes.
                changes.Send([&](auto& c) {
                    doctor.Prepare(c.ctx);
                    c.request.set_account_id(accountId);
                    c.request.set_user_name(kDoctorUser);
                    c.request.set_current_password(kDoctorPassword);
                    c.request.set_new_password("short");
                });
            } else {
                finds.Send([&](auto& c) {
                    doctor.Prepare(c.ctx);
                    c.request.set_user_name(kDoctorUser);
                    c.request.set_password(kDoctorPassword);
                });
            }
        }
        QVERIFY((change ? changes.WaitFor(kAsked, std::chrono::seconds(60))
                        : finds.WaitFor(kAsked, std::chrono::seconds(60))));
        int refused = 0;
        // Refused as busy, or served in full.
        const auto check = [&](const grpc::Status& status, const auto& served) {
            if (status.error_code() == grpc::RESOURCE_EXHAUSTED) {
                QVERIFY2(Q(status.error_message()).contains(QStringLiteral("being checked already")),
                         status.error_message().c_str());
                ++refused;
                return;
            }
            QVERIFY2(status.ok(), status.error_message().c_str());
            served();
        };
        for (const auto& c : changes.Calls())
            check(c->status, [&] { QVERIFY(Q(c->reply.message()).contains(QStringLiteral("at least"))); });
        for (const auto& c : finds.Calls())
            check(c->status, [&] { QCOMPARE(c->reply.account_id(), accountId); });
        QVERIFY(refused > 0);
        // One asked for alone is served, and the session goes on.
        grpc::ClientContext ctx;
        doctor.Prepare(ctx);
        v1::FindAccountRequest request;
        request.set_user_name(kDoctorUser);
        request.set_password(kDoctorPassword);
        v1::FindAccountReply found;
        QVERIFY(doctor.Stub().FindAccount(&ctx, request, &found).ok());
        QCOMPARE(found.account_id(), accountId);
    }

    // No read without its audit row: when the audit cannot be written the
    // read fails and says why.
    void readsFailClosedWithoutTheirAudit()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const FixtureDocument doc = fx.Documents(visit.id).first();
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(fx.Exec(QStringLiteral("CREATE TRIGGER audit_broken BEFORE INSERT ON audit "
                                       "BEGIN SELECT RAISE(ABORT, 'audit disk failed'); END")));
        const auto refused = [](const grpc::Status& s) {
            return s.error_code() == grpc::UNAVAILABLE && Q(s.error_message()).contains(QStringLiteral("audit"));
        };
        v1::SearchPatientReply search;
        QVERIFY(refused(doctor.Search(visit.hn, QDate::currentDate().addDays(-30), QDate::currentDate(), &search)));
        QCOMPARE(search.visits_size(), 0);
        v1::ReadVisitDocumentsReply list;
        QVERIFY(refused(doctor.Documents(visit, &list)));
        QCOMPARE(list.images_size() + list.objects_size(), 0);
        QByteArray data;
        QVERIFY(refused(doctor.Download(visit, doc.fileName, doc.docClass, &data)));
        QVERIFY(data.isEmpty());

        QVERIFY(fx.Exec(QStringLiteral("DROP TRIGGER audit_broken")));
        QVERIFY(doctor.Documents(visit, &list).ok());
        QVERIFY(list.images_size() + list.objects_size() > 0);
    }
};

QTEST_GUILESS_MAIN(TestServerFaults)
#include "tst_server_faults.moc"
