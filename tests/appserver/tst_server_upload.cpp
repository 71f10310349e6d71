// Streamed imports: to a known visit, creating a visit, and every way an
// upload can go wrong; over real gRPC on both backends.

#include "appserver/ContentStore.h"
#include "appserver/Service.h"
#include "tests/appserver/ServerClient.h"

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>
#include <thread>
#include <vector>

using namespace dv::test;

namespace {

// The size is also the seed, so equal sizes give equal bytes on every run and a failure can be
// repeated, while different sizes give different contents.
QByteArray RandomBytes(int size)
{
    // Skipping the zero fill is fine because the loop writes every byte before the array is
    // returned.
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(size);
    for (int i = 0; i < size; ++i)
        out[i] = char(rng.bounded(256));
    return out;
}

// Files in the content store, without the incoming area.
QStringList StoreFiles(const ServerFixture& fx)
{
    // Sorted by name, so a list taken before an upload can be compared directly with one taken
    // after it.
    return QDir(fx.Db().contentStore).entryList(QDir::Files, QDir::Name);
}

// Hidden files are listed too, so a leftover whose name starts with a dot is not missed. A folder
// that does not exist gives an empty list, the same as one with nothing left in it.
QStringList IncomingFiles(const ServerFixture& fx)
{
    return QDir(QDir(fx.Db().contentStore).filePath(QStringLiteral(".incoming"))).entryList(QDir::Files | QDir::Hidden);
}

} // namespace

// Each test builds its own ServerFixture and logs a clerk on. The checks then look at an upload
// from several sides: the reply, the rows in the database, the files in the content store and what
// is left in the incoming area.
class TestServerUpload : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void uploadToAKnownVisit_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunk");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s empty", t) << b << 0 << 1024;
            QTest::addRow("%s one chunk", t) << b << 1000 << 64 * 1024;
            // 3 MiB + 17 is 3145745 bytes: twelve full chunks of 262144 and a last one of 17, so a
            // short final chunk is covered.
            QTest::addRow("%s many chunks", t) << b << 3 * 1024 * 1024 + 17 << 256 * 1024;
        }
    }
    void uploadToAKnownVisit()
    {
        QFETCH(int, size);
        QFETCH(int, chunk);
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const QByteArray data = RandomBytes(size);
        v1::UploadReply reply;
        // The client's file name carries a folder, a space and an upper-case ending. None of these
        // may reach the stored name, which the server returns in the reply and which later reads
        // have to use.
        const grpc::Status s =
            clerk.Upload(HeaderFor(visit, QStringLiteral("New scan"), 1, 1, QStringLiteral("/home/me/Scan 001.TIF")),
                         data, &reply, chunk);
        QVERIFY2(s.ok(), s.error_message().c_str());
        QVERIFY2(reply.ok(), reply.message().c_str());
        QCOMPARE(reply.visit_id(), visit.id);
        QCOMPARE(Q(reply.key1()), visit.key1);
        const QString name = Q(reply.file_name());
        QVERIFY2(name.endsWith(QStringLiteral(".tif")), qPrintable(name));
        QVERIFY(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char(' ')));

        v1::ReadVisitDocumentsReply list;
        QVERIFY(clerk.Documents(visit, &list).ok());
        // The visit had one image before, so the upload makes two.
        QCOMPARE(list.images_size(), 2);
        QByteArray back;
        QVERIFY(clerk.Download(visit, name, 1, &back).ok());
        QCOMPARE(back, data);
        QVERIFY(IncomingFiles(fx).isEmpty());
        // The row must carry the name of the user who logged on.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT added_by FROM documents WHERE file_name = ?"), {name}).toString(),
                 QString::fromLatin1(kClerkUser));
    }

    void uploadCreatesVisitAndPatient_data() { DV_BACKEND_ROWS(); }
    void uploadCreatesVisitAndPatient()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        // No id or key1 is set, as the visit does not exist yet; patient number, kind, visit
        // number and date describe it.
        FixtureVisit fresh;
        fresh.hn = QStringLiteral("5900001");
        fresh.kind = 2;
        fresh.number = QStringLiteral("AN6799001");
        // Yesterday at 23:10 stays within the search below even if midnight passes during the
        // test: with D as today here, the visit is on D-1, and a search made on D+1 starts at D-1.
        fresh.date = QDateTime(QDate::currentDate().addDays(-1), QTime(23, 10));
        auto header = HeaderFor(fresh, QStringLiteral("Admission note"), 2, 1, QStringLiteral("note.txt"));
        header.set_patient_name("นางสาวมาลี ศรีสุข");
        v1::UploadReply first;
        QVERIFY(clerk.Upload(header, "first", &first).ok());
        QVERIFY2(first.ok(), first.message().c_str());
        QVERIFY(first.visit_id() > 0);
        // A second document for the same new visit lands in the same visit.
        v1::UploadReply second;
        QVERIFY(clerk.Upload(header, "second", &second).ok());
        QVERIFY(second.ok());
        QCOMPARE(second.visit_id(), first.visit_id());
        QCOMPARE(second.key1(), first.key1());

        v1::SearchPatientReply search;
        const QDate today = QDate::currentDate();
        QVERIFY(clerk.Search(fresh.hn, today.addDays(-2), today, &search).ok());
        QCOMPARE(Q(search.patient_name()), QStringLiteral("นางสาวมาลี ศรีสุข"));
        // Two uploads, one visit: the second must not have added another.
        QCOMPARE(search.visits_size(), 1);
        QCOMPARE(search.visits(0).kind(), 2);
        QCOMPARE(Q(search.visits(0).date_time()), fresh.date.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
        QCOMPARE(search.visits(0).online_flag(), 1);
        QCOMPARE(Q(search.visits(0).server_host()), fx.Host());
    }

    // Eleven kinds of refusal on two backends make 22 rows. The text in `what` is both the row's
    // label and the switch the test branches on, so a new kind needs a branch there too.
    void uploadRefusals_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("what");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            for (const char* w : {"bad digest", "short", "long", "unknown visit", "off-line visit", "level", "type",
                                  "class", "no header", "new visit without number", "too large"})
                QTest::addRow("%s %s", t, w) << b << QString::fromLatin1(w);
        }
    }
    // Starts from a header that would be accepted and changes one thing, so that the refusal can
    // be put down to it. Afterwards the database and the store must be as they were.
    void uploadRefusals()
    {
        QFETCH(QString, what);
        DV_BACKEND_FIXTURE(fx);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const QStringList before = StoreFiles(fx);
        const int rows = fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt();
        // At 64 KiB a chunk this takes four chunks, three full and one of 3392 bytes, so a fault
        // can also show after data has arrived. "short" announces 200010 bytes, "long" 199990, and
        // "too large" 4294967296, a product that needs the 4LL because it does not fit in an int.
        const QByteArray data = RandomBytes(200000);
        FixtureVisit visit = fx.Visit(kLatinVN1);
        auto header = HeaderFor(visit, QStringLiteral("Refused"));
        std::string badSha;
        if (what == QLatin1String("bad digest"))
            badSha = std::string(64, '0');
        else if (what == QLatin1String("short"))
            header.set_size(data.size() + 10);
        else if (what == QLatin1String("long"))
            header.set_size(data.size() - 10);
        else if (what == QLatin1String("unknown visit"))
            header.mutable_visit()->set_key1("nope");
        else if (what == QLatin1String("off-line visit"))
            *header.mutable_visit() = Ref(fx.Visit(kThaiVN3));
        else if (what == QLatin1String("level"))
            header.set_level(2); // above the clerk's clearance
        else if (what == QLatin1String("type"))
            header.set_type(15);
        else if (what == QLatin1String("class"))
            header.set_doc_class(3);
        else if (what == QLatin1String("new visit without number")) {
            // With keys and number all blank, the header neither points to a known visit nor gives
            // a new one a number.
            header.mutable_visit()->set_key1("");
            header.mutable_visit()->set_key2("");
            header.mutable_visit()->set_number("");
        } else if (what == QLatin1String("too large"))
            header.set_size(4LL * 1024 * 1024 * 1024);

        v1::UploadReply reply;
        grpc::Status s;
        // Written on the raw stub because clerk.Upload takes a header, and here the first message
        // must be data. The result of Write is not checked: the server may end the stream early,
        // and Finish gives the status either way.
        if (what == QLatin1String("no header")) {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            auto writer = clerk.Stub().UploadDocument(&ctx, &reply);
            v1::UploadMessage m;
            m.set_data("data first");
            writer->Write(m);
            writer->WritesDone();
            s = writer->Finish();
        } else {
            s = clerk.Upload(header, data, &reply, 64 * 1024, badSha);
        }
        // A refusal may come as a failed gRPC status or as an ordinary reply with ok false; either
        // will do.
        QVERIFY2(!s.ok() || !reply.ok(), qPrintable(what));
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt(), rows);
        QCOMPARE(StoreFiles(fx), before);
        // Retried, because the server may still be clearing its partial file when the client
        // already has the answer.
        QTRY_VERIFY(IncomingFiles(fx).isEmpty());
    }

    // Uploads leave the disk's reserve free, counting what the uploads in
    // flight announced: one that would eat into it is refused before any of
    // it is written, and the server goes on once there is room.
    void uploadsLeaveTheDiskReserve()
    {
        constexpr qint64 kMiB = 1024 * 1024;
        ServerFixture fx({.diskReserveMb = 10});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        // Runs on every way out, also when a failed check returns early, so the pretended free
        // space does not reach later tests. Declared after fx, it runs before the fixture is torn
        // down.
        const auto realDisk = qScopeGuard([] { dv::appserver::SetFreeBytesForTests(-1); });
        dv::appserver::SetFreeBytesForTests(12 * kMiB); // room for 2 MiB
        const int rows = fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt();
        const QStringList files = StoreFiles(fx);

        v1::UploadReply reply;
        // 12 MiB free less 3 MiB would leave 9, under the reserve of 10.
        grpc::Status s = clerk.Upload(HeaderFor(visit, QStringLiteral("Too big")), RandomBytes(3 * kMiB), &reply);
        QCOMPARE(s.error_code(), grpc::RESOURCE_EXHAUSTED);
        QVERIFY2(Q(s.error_message()).contains(QStringLiteral("disk full")), s.error_message().c_str());
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt(), rows);
        QCOMPARE(StoreFiles(fx), files);

        // An upload in flight holds what it announced.
        grpc::ClientContext held;
        clerk.Prepare(held);
        v1::UploadReply heldReply;
        auto writer = clerk.Stub().UploadDocument(&held, &heldReply);
        v1::UploadMessage m;
        *m.mutable_header() = HeaderFor(visit, QStringLiteral("Held"));
        // Announces 1.5 MiB and sends no data. Of the 2 MiB above the reserve only 0.5 is then
        // left, so the 1 MiB upload beside it is refused although it would fit alone.
        m.mutable_header()->set_size(3 * kMiB / 2);
        QVERIFY(writer->Write(m));
        // Both waits are needed: without them the next upload could be judged before the server
        // has counted this one.
        QTRY_COMPARE_WITH_TIMEOUT(fx.Server().StreamsInFlight(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!IncomingFiles(fx).isEmpty(), 30000); // its claim is made
        s = clerk.Upload(HeaderFor(visit, QStringLiteral("Beside")), RandomBytes(int(kMiB)), &reply);
        QCOMPARE(s.error_code(), grpc::RESOURCE_EXHAUSTED);
        held.TryCancel();
        writer->Finish();
        // Finish ends the call for the client, but the server may let go of it later. The next
        // upload must wait for that or it could still meet the old claim.
        QTRY_COMPARE_WITH_TIMEOUT(fx.Server().StreamsInFlight(), 0, 30000);

        // The same size that was just refused. The pretended free space is still 12 MiB, so only
        // the end of the held upload can have made room: 12 less 1 leaves 11.
        s = clerk.Upload(HeaderFor(visit, QStringLiteral("Fits")), RandomBytes(int(kMiB)), &reply);
        QVERIFY2(s.ok(), s.error_message().c_str());
        QVERIFY(reply.ok());
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM documents")).toInt(), rows + 1);
    }

    // A data message larger than any the server takes in ends the upload;
    // one chunk of a download's size is taken (tst_server_cli).
    void oversizedMessageStopsAtTheLimit_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("6 MB") << 6 * 1024 * 1024;
        // The data alone is as large as the limit; the field tag and length that protobuf puts
        // around it take the message past it.
        QTest::newRow("just past the limit") << dv::appserver::kMaxReceiveBytes;
    }
    void oversizedMessageStopsAtTheLimit()
    {
        QFETCH(int, bytes);
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const QByteArray data(bytes, 'x');
        v1::UploadReply reply;
        // The chunk size equals the data size, so everything travels in one message instead of
        // being split into pieces the server would accept.
        const grpc::Status s =
            clerk.Upload(HeaderFor(fx.Visit(kLatinVN1), QStringLiteral("Huge")), data, &reply, int(data.size()));
        QCOMPARE(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        // The two documents the visit had from the start, and no third.
        QCOMPARE(fx.Documents(fx.Visit(kLatinVN1).id).size(), 2);
        QTRY_VERIFY(IncomingFiles(fx).isEmpty());
    }

    void concurrentUploadsAllLand_data() { DV_BACKEND_ROWS(); }
    void concurrentUploadsAllLand()
    {
        DV_BACKEND_FIXTURE(fx);
        // Several workstations import into the same new visit at once.
        FixtureVisit fresh;
        fresh.hn = QStringLiteral("5900002");
        fresh.kind = 1;
        fresh.number = QStringLiteral("VN6799002");
        fresh.date = QDateTime(QDate::currentDate(), QTime(8, 0));
        // Each thread has its own client and log-on. Threads only count successes, and the checks
        // wait until all have been joined, because a failed QVERIFY inside a thread would leave
        // just its lambda and not the test.
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&, i] {
                ServerClient clerk(fx);
                if (!clerk.LogOnOk(kClerkUser, kClerkPassword))
                    return;
                v1::UploadReply reply;
                if (clerk.Upload(HeaderFor(fresh, QStringLiteral("Page %1").arg(i)), RandomBytes(50000 + i), &reply)
                        .ok() &&
                    reply.ok())
                    ++ok;
            });
        for (auto& t : threads)
            t.join();
        // A failed log-on, a failed call and a refused reply all show up here as a count below 6.
        QCOMPARE(ok.load(), 6);
        // All six may find the visit absent at the same moment, yet only one row may result, and
        // every document must hang on it.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM visits WHERE number = ?"), {fresh.number}).toInt(), 1);
        QCOMPARE(fx.Documents(fx.Visit(fresh.number).id).size(), 6);
    }
};

QTEST_GUILESS_MAIN(TestServerUpload)
#include "tst_server_upload.moc"
