// A docserver killed (SIGKILL) in the middle of uploads keeps every
// committed document intact and shows no partial one after a restart.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>

using namespace dv::test;

namespace {

// One site on disk for a whole test. Successive server processes are started from the same config,
// which is how data outlives a kill. QTemporaryDir deletes its tree when destroyed, so a Site must
// be declared before the ServeProcess objects that use it.
struct Site {
    QTemporaryDir dir;
    QString config;
    FixtureVisit visit;

    QString Path(const QString& p) const { return dir.filePath(QStringLiteral("site/") + p); }
};

bool PrepareSite(Site& site)
{
    site.config = WriteConfig(site.dir.path());
    // The && keeps the order: the clerk account is added only once init has exited with 0. The
    // tests log on with this same password.
    return RunDocserver({"init", "--config", site.config}).exitCode == 0 &&
           RunDocserver(
               {"user", "add", "clerk", "--search", "--add-documents", "--clearance", "3", "--config", site.config},
               "clerk-pass-1\n")
                   .exitCode == 0;
}

// The same size and seed give the same bytes on each run. The buffer starts uninitialized, which
// is fine because the loop writes all of it.
QByteArray Bytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (int i = 0; i < size; ++i)
        out[i] = char(rng.bounded(256));
    return out;
}

// Leaves key1 and key2 unset; a test that reads documents back copies them from a search reply.
// The fixed numbers and the 9:00 time make repeated uploads describe one and the same visit.
FixtureVisit NewVisit()
{
    FixtureVisit v;
    v.hn = QStringLiteral("6100001");
    v.kind = 1;
    v.number = QStringLiteral("VN6700777");
    v.date = QDateTime(QDate::currentDate(), QTime(9, 0));
    return v;
}

// After the restart: every row's file is complete and no partial file is left.
void CheckStoreIsWhole(const Site& site, const QMap<QString, QByteArray>& committed)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("crash-check"));
    db.setDatabaseName(site.Path(QStringLiteral("docserver.db")));
    QVERIFY(db.open());
    {
        // The inner block destroys the query before the connection is closed and removed; Qt
        // requires that order.
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT file_name, size, sha256 FROM documents")));
        QSet<QString> rows;
        while (q.next()) {
            const QString name = q.value(0).toString();
            rows.insert(name);
            QFile f(site.Path(QStringLiteral("content/")) + name);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
            const QByteArray data = f.readAll();
            QCOMPARE(qint64(data.size()), q.value(1).toLongLong());
            // The column is compared as lowercase hex text, the form toHex() produces.
            QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()),
                     q.value(2).toString());
        }
        // Only this direction is checked: a row missing from the map is legitimate, since the
        // server may commit an upload and die before its reply reaches the client.
        for (auto it = committed.constBegin(); it != committed.constEnd(); ++it)
            QVERIFY2(rows.contains(it.key()), qPrintable(it.key()));
        // After the start-up reconciliation no file is without its row.
        for (const QString& name : QDir(site.Path(QStringLiteral("content"))).entryList(QDir::Files))
            QVERIFY2(rows.contains(name), qPrintable(name));
    }
    db.close();
    // Drops the last handle to the connection; removeDatabase() warns that it is still in use
    // while a copy exists.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("crash-check"));
    QVERIFY(QDir(site.Path(QStringLiteral("content/.incoming"))).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace

// The first test kills the server at a chosen point of a single upload, the second at varying
// points under parallel load. Both then restart it on the same site and compare the store with the
// uploads that were acknowledged.
class TestServerCrash : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program"); }

    void killedDuringOneUpload()
    {
        Site site;
        QVERIFY(PrepareSite(site));
        QMap<QString, QByteArray> committed;
        {
            ServeProcess serve(site.config);
            QVERIFY(serve.Start());
            ServerClient clerk(serve.Host(), QStringLiteral("Halvex.Wystan"));
            QVERIFY(clerk.LogOnOk("clerk", "clerk-pass-1"));
            for (int i = 0; i < 3; ++i) {
                // Sizes 100000, 100001 and 100002 with seeds 0, 1 and 2 make the documents differ,
                // so mixed-up contents would show.
                const QByteArray data = Bytes(100000 + i, quint32(i));
                v1::UploadReply reply;
                QVERIFY(clerk.Upload(HeaderFor(NewVisit(), QStringLiteral("Page %1").arg(i)), data, &reply).ok());
                QVERIFY(reply.ok());
                // Recorded only after both the call status and the reply report success; from here
                // on the document must survive.
                committed.insert(Q(reply.file_name()), data);
            }

            // A large upload: header and half the data, then the server dies.
            const QByteArray big = Bytes(8 * 1024 * 1024, 99);
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::UploadReply reply;
            // Drives the stream by hand because the upload has to stop halfway. The context and
            // reply must live until Finish().
            auto writer = clerk.Stub().UploadDocument(&ctx, &reply);
            v1::UploadMessage m;
            auto header = HeaderFor(NewVisit(), QStringLiteral("Half"));
            // Announces all 8388608 bytes although the loop below sends only the first half.
            header.set_size(big.size());
            *m.mutable_header() = header;
            QVERIFY(writer->Write(m));
            // Half is 4194304 bytes, so 16 chunks of 262144 go out and none runs past the data.
            for (int off = 0; off < big.size() / 2; off += 256 * 1024) {
                v1::UploadMessage d;
                d.set_data(big.constData() + off, 256 * 1024);
                QVERIFY(writer->Write(d));
            }
            const QDir incoming(site.Path(QStringLiteral("content/.incoming")));
            // A successful Write() doesn't prove the server has handled the data, so poll for the
            // file before killing.
            QTRY_VERIFY(!incoming.entryList(QDir::Files).isEmpty()); // the partial file is being written
            serve.Kill9();
            v1::UploadMessage d;
            d.set_data(big.constData(), 1024);
            // The result is ignored because a write may still be accepted locally after the peer
            // has died; Finish() gives the final status.
            writer->Write(d);
            writer->WritesDone();
            QVERIFY(!writer->Finish().ok());
        }
        ServeProcess again(site.config);
        QVERIFY(again.Start());
        CheckStoreIsWhole(site, committed);
        ServerClient clerk(again.Host(), QStringLiteral("Halvex.Wystan"));
        QVERIFY(clerk.LogOnOk("clerk", "clerk-pass-1"));
        v1::SearchPatientReply search;
        QVERIFY(clerk.Search(NewVisit().hn, QDate::currentDate(), QDate::currentDate(), &search).ok());
        QCOMPARE(search.visits_size(), 1);
        FixtureVisit visit = NewVisit();
        visit.key1 = Q(search.visits(0).key1());
        visit.key2 = Q(search.visits(0).key2());
        v1::ReadVisitDocumentsReply list;
        QVERIFY(clerk.Documents(visit, &list).ok());
        QCOMPARE(list.images_size(), 3); // no "Half"
        for (auto it = committed.constBegin(); it != committed.constEnd(); ++it) {
            QByteArray data;
            QVERIFY(clerk.Download(visit, it.key(), 1, &data).ok());
            QCOMPARE(data, it.value());
        }
    }

    void killedAtRandomMomentsOfManyUploads()
    {
        // Each round kills the server after a random number of commits,
        // while the other uploads are under way. The seed is printed on
        // failure; DV_TEST_SEED repeats a run.
        const quint32 seed = TestSeed();
        // Repeating a seed repeats the kill thresholds, not the interleaving of the threads.
        QRandomGenerator rng(seed);
        Site site;
        QVERIFY(PrepareSite(site));
        QMap<QString, QByteArray> committed;
        for (int round = 0; round < 4; ++round) {
            ServeProcess serve(site.config);
            QVERIFY(serve.Start());
            // The map grows across rounds, so the target is relative to it: with 10 commits so far
            // it lies between 11 and 22, which demands at least one new commit per round.
            const int killAfter = int(committed.size()) + 1 + int(rng.bounded(12));
            std::atomic<bool> stop{false};
            std::atomic<int> ended{0};
            QMutex mutex;
            std::vector<std::thread> workers;
            for (int w = 0; w < 3; ++w)
                workers.emplace_back([&, w] {
                    ServerClient clerk(serve.Host(), QStringLiteral("Halvex.Wystan"));
                    if (clerk.LogOnOk("clerk", "clerk-pass-1")) {
                        for (int i = 0; !stop; ++i) {
                            // Sizes run from 20000 to 328841 bytes. Round 1, worker 2, upload 3
                            // gives 20000 + 7919 * 5 = 59595 bytes with seed 1203.
                            const QByteArray data =
                                Bytes(20000 + 7919 * ((i + w) % 40), quint32(round * 1000 + w * 100 + i));
                            v1::UploadReply reply;
                            const auto header =
                                HeaderFor(NewVisit(), QStringLiteral("R%1 W%2 #%3").arg(round).arg(w).arg(i));
                            if (!clerk.Upload(header, data, &reply, 8192).ok() || !reply.ok())
                                break;
                            // Taken after the upload, so the workers' transfers overlap and only
                            // the map insert is serialized.
                            QMutexLocker lock(&mutex);
                            committed.insert(Q(reply.file_name()), data);
                        }
                    }
                    // Reached on a failed logon too, so the wait below can end early when no
                    // worker is left.
                    ++ended;
                });
            auto commits = [&] {
                QMutexLocker lock(&mutex);
                return int(committed.size());
            };
            // Waits for the commits (or for every worker to have given up).
            const bool waited = QTest::qWaitFor([&] { return commits() >= killAfter || ended == 3; }, 120000);
            // Kill before setting stop; the other way round, workers could finish their uploads
            // and leave nothing to interrupt.
            serve.Kill9();
            stop = true;
            // Join before the check below: a failing QVERIFY2 returns, and destroying a joinable
            // std::thread terminates the program. The workers also use this round's locals by
            // reference.
            for (auto& t : workers)
                t.join();
            QVERIFY2(waited && commits() >= killAfter, qPrintable(QStringLiteral("round %1: %2 of %3 commits; %4")
                                                                      .arg(round)
                                                                      .arg(commits())
                                                                      .arg(killAfter)
                                                                      .arg(serve.Said())));
        }
        // Documents from the first round must have survived the later kills as well.
        ServeProcess last(site.config);
        QVERIFY(last.Start());
        CheckStoreIsWhole(site, committed);
    }

    void cleanup() { PrintSeedOnFailure(); }
};

QTEST_GUILESS_MAIN(TestServerCrash)
#include "tst_server_crash.moc"
