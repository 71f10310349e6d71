// Off-line visits: archive, request, restore after the delay, withdrawal.

#include "tests/appserver/ServerClient.h"

#include "appserver/Clock.h"
#include "appserver/Service.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <latch>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace dv::test;

namespace {

// Drives a test server through what happens to a visit whose files are in the archive: it is asked
// back, the delay passes, and a restore moves the files to the content store. Requests and
// withdrawals go through a gRPC client, while archiving and some restore passes are called
// directly on the fixture's database. Results are read back three ways: the on-line flag a search
// reports, rows in the database, and which of the two stores holds a file. Tests that depend on a
// delay move a test clock rather than sleep, then poll, because the server's restore worker runs
// on its own.
grpc::Status Offline(ServerClient& client, int visitId, bool cancel)
{
    grpc::ClientContext ctx;
    client.Prepare(ctx);
    v1::OfflineRequest req;
    req.set_visit_id(visitId);
    v1::OfflineReply reply;
    return cancel ? client.Stub().CancelOfflineRequest(&ctx, req, &reply)
                  : client.Stub().RequestOffline(&ctx, req, &reply);
}

// Reads the flag through a patient search, as a client would see it, not from the database. Only
// the patient kThaiHN and the last ten years are searched, so a visit outside that gives -1, as
// does a failed search. Since -1 matches neither 0 nor 1, a broken search cannot pass for a visit
// that is off-line.
int OnlineFlag(ServerClient& client, const QString& number)
{
    v1::SearchPatientReply reply;
    const QDate today = QDate::currentDate();
    if (!client.Search(kThaiHN, today.addYears(-10), today, &reply).ok())
        return -1;
    for (const auto& v : reply.visits())
        if (Q(v.number()) == number)
            return v.online_flag();
    return -1;
}

// Write leases on files: whoever opens one waits in open() until the lease
// goes (or the kernel's lease-break time passes), which holds a store move
// between its steps.
class Leases {
public:
    // The signal setting is process-wide and stays after the object is gone. With the signal
    // ignored, a lease break has to be noticed by polling Broken().
    Leases() { std::signal(SIGIO, SIG_IGN); } // a lease break would end the process
    ~Leases() { Release(); }
    // A copy would hold the same descriptors and close them a second time.
    Leases(const Leases&) = delete;
    Leases& operator=(const Leases&) = delete;
    // False when the file cannot be opened or the lease is refused; the kernel grants a write
    // lease only while no other descriptor has the file open. The descriptor is stored before the
    // lease is asked for, so Release() closes it even after a refusal.
    bool Take(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        fds_.push_back(fd);
        return ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    }
    // Someone is waiting to open one of the files.
    bool Broken() const
    {
        // Once a break is pending, F_GETLEASE reports the type the lease must drop to and no
        // longer F_WRLCK, although the opener is still blocked. With no files taken the answer is
        // false.
        for (int fd : fds_)
            if (::fcntl(fd, F_GETLEASE) != F_WRLCK)
                return true;
        return false;
    }
    // Closing the descriptor gives up its lease and lets the waiting open() go on. The list is
    // emptied so that the destructor, running after an explicit call, does not close the same
    // numbers again.
    void Release()
    {
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
    }

private:
    // Owned descriptors; a lease lasts only as long as its descriptor stays open.
    std::vector<int> fds_;
};

// A path that cannot be read gives 0, so two unreadable paths compare as the same device.
dev_t DeviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Each test builds its own fixture, so no visits or requests carry over.
class TestServerOffline : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void requestBringsVisitBack_data() { DV_BACKEND_ROWS(); }
    void requestBringsVisitBack()
    {
        // Declared ahead of the fixture, so the clock is in place before the server starts and is
        // destroyed after it.
        dv::appserver::TestClock clock;
        DV_BACKEND_FIXTURE(fx, .restoreDelaySeconds = 60);
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN3);
        const FixtureDocument doc = fx.Documents(visit.id).value(0);
        // The starting point the rest relies on: the file is in the archive and the visit is
        // off-line.
        QVERIFY(QFile::exists(QDir(fx.Db().archiveStore).filePath(doc.fileName)));
        QCOMPARE(OnlineFlag(doctor, kThaiVN3), 0);

        QVERIFY(Offline(doctor, visit.id, false).ok());
        QVERIFY(Offline(doctor, visit.id, false).ok()); // asked twice: one request
        QCOMPARE(
            fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM offline_requests WHERE visit_id = ?"), {visit.id}).toInt(),
            1);
        // Not before the delay has passed...
        clock.Advance(std::chrono::seconds(59));
        // Calling the pass directly gives a definite answer at 59 of the 60 seconds; polling could
        // only show that nothing had happened yet.
        QCOMPARE(dv::appserver::RestoreDueVisits(fx.Db(), dv::appserver::ClockNow()), 0);
        QCOMPARE(OnlineFlag(doctor, kThaiVN3), 0);
        // ...and then by the server's own restore worker.
        clock.Advance(std::chrono::seconds(2));
        // The clock now stands at 59 + 2 = 61 seconds, past the 60. The test runs no pass of its
        // own here, so only the server's worker can turn the flag, and up to ten real seconds are
        // allowed for it.
        QTRY_COMPARE_WITH_TIMEOUT(OnlineFlag(doctor, kThaiVN3), 1, 10000);

        v1::ReadVisitDocumentsReply list;
        QVERIFY(doctor.Documents(visit, &list).ok());
        QVERIFY(list.ok());
        QCOMPARE(list.images_size(), 1);
        QByteArray data;
        QVERIFY(doctor.Download(visit, doc.fileName, 1, &data).ok());
        QCOMPARE(data, doc.content);
        // Both stores are checked because the restore has to move the file, not copy it.
        QVERIFY(QFile::exists(QDir(fx.Db().contentStore).filePath(doc.fileName)));
        QVERIFY(!QFile::exists(QDir(fx.Db().archiveStore).filePath(doc.fileName)));
    }

    void withdrawnRequestStopsTheRestore_data() { DV_BACKEND_ROWS(); }
    void withdrawnRequestStopsTheRestore()
    {
        dv::appserver::TestClock clock;
        DV_BACKEND_FIXTURE(fx, .restoreDelaySeconds = 2);
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN3);
        QVERIFY(Offline(doctor, visit.id, false).ok());
        QVERIFY(Offline(doctor, visit.id, true).ok());
        clock.Advance(std::chrono::seconds(3));
        // The restore pass, run here past the delay, finds nothing due.
        QCOMPARE(dv::appserver::RestoreDueVisits(fx.Db(), dv::appserver::ClockNow()), 0);
        // A count of 0 could also mean that the server's worker had restored the visit first; the
        // flag rules that out.
        QCOMPARE(OnlineFlag(doctor, kThaiVN3), 0);
        // Withdrawing what was never asked for, or an unknown visit, is harmless.
        QVERIFY(Offline(doctor, visit.id, true).ok());
        QVERIFY(Offline(doctor, 999999, true).ok());
    }

    // A request belongs to the account that made it. The viewer's withdrawal is answered with OK
    // although it removes nothing, so the proof is that the visit still comes back once the two
    // seconds are over.
    void anotherUsersWithdrawalLeavesTheRequest()
    {
        dv::appserver::TestClock clock;
        ServerFixture fx({.restoreDelaySeconds = 2});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient doctor(fx), viewer(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN3);
        QVERIFY(Offline(doctor, visit.id, false).ok());
        QVERIFY(Offline(viewer, visit.id, true).ok());
        clock.Advance(std::chrono::seconds(3));
        QTRY_COMPARE_WITH_TIMEOUT(OnlineFlag(doctor, kThaiVN3), 1, 10000);
    }

    // A restore that fails is tried again a minute later, not at every look
    // of the worker, and then succeeds once its files are there.
    void failedRestoreWaitsAMinute_data() { DV_BACKEND_ROWS(); }
    void failedRestoreWaitsAMinute()
    {
        dv::appserver::TestClock clock;
        DV_BACKEND_FIXTURE(fx, .restoreDelaySeconds = 2);
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN3);
        const FixtureDocument doc = fx.Documents(visit.id).value(0);
        const QString archived = QDir(fx.Db().archiveStore).filePath(doc.fileName);
        QTemporaryDir asideDir;
        const QString aside = asideDir.filePath(QStringLiteral("aside"));
        // With its source file gone, the restore has nothing to move and must fail.
        QVERIFY(QFile::rename(archived, aside));
        QVERIFY(Offline(doctor, visit.id, false).ok());
        clock.Advance(std::chrono::seconds(3));
        QCOMPARE(dv::appserver::RestoreDueVisits(fx.Db(), dv::appserver::ClockNow()), 0);
        // The failed request must stay pending, or no later pass would pick it up.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM offline_requests WHERE visit_id = ? AND "
                                          "state = 'pending'"),
                           {visit.id})
                     .toInt(),
                 1);
        // The file is back, but the request is not due again yet.
        QVERIFY(QFile::rename(aside, archived));
        // The clock has not moved since the failure, so what holds the restore back now is the
        // retry wait and not the file.
        QCOMPARE(dv::appserver::RestoreDueVisits(fx.Db(), dv::appserver::ClockNow()), 0);
        QCOMPARE(OnlineFlag(doctor, kThaiVN3), 0);
        clock.Advance(std::chrono::seconds(dv::appserver::kRestoreRetrySeconds));
        QTRY_COMPARE_WITH_TIMEOUT(OnlineFlag(doctor, kThaiVN3), 1, 10000);
    }

    void requestRefusals()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient nobody(fx), doctor(fx);
        QVERIFY(nobody.LogOnOk(kNobodyUser, kNobodyPassword));
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        // Three requests that must store nothing: one without permission, one for an unknown
        // visit, and one for a visit already on-line, which still gets OK. The count at the end
        // covers the whole table, so a refused request that was stored anyway would show.
        QCOMPARE(Offline(nobody, fx.Visit(kThaiVN3).id, false).error_code(), grpc::StatusCode::PERMISSION_DENIED);
        QCOMPARE(Offline(doctor, 999999, false).error_code(), grpc::StatusCode::NOT_FOUND);
        // An on-line visit needs nothing.
        QVERIFY(Offline(doctor, fx.Visit(kThaiVN1).id, false).ok());
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM offline_requests")).toInt(), 0);
    }

    void archiveTakesVisitOffline_data() { DV_BACKEND_ROWS(); }
    void archiveTakesVisitOffline()
    {
        // No test clock here: with a delay of 0 the later request is due at once in real time.
        DV_BACKEND_FIXTURE(fx, .restoreDelaySeconds = 0);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        // Read before archiving, so names and contents are the originals to compare with. The use
        // of docs[0] below needs at least one document.
        const QVector<FixtureDocument> docs = fx.Documents(visit.id);
        QVERIFY(dv::appserver::ArchiveVisit(fx.Db(), visit.id));
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QCOMPARE(OnlineFlag(doctor, kThaiVN1), 0);
        for (const FixtureDocument& d : docs) {
            QVERIFY(!QFile::exists(QDir(fx.Db().contentStore).filePath(d.fileName)));
            QVERIFY(QFile::exists(QDir(fx.Db().archiveStore).filePath(d.fileName)));
        }
        QByteArray data;
        QCOMPARE(doctor.Download(visit, docs[0].fileName, 1, &data).error_code(),
                 grpc::StatusCode::FAILED_PRECONDITION);
        // And back, with every file intact.
        QVERIFY(Offline(doctor, visit.id, false).ok());
        QTRY_COMPARE_WITH_TIMEOUT(OnlineFlag(doctor, kThaiVN1), 1, 10000);
        for (const FixtureDocument& d : docs) {
            QVERIFY(doctor.Download(visit, d.fileName, d.docClass, &data).ok());
            QCOMPARE(data, d.content);
        }
    }

    // A visit asked back while "docserver archive" is still moving its files
    // (its request is due after a few seconds) comes back whole: on-line,
    // every file in the content store.
    void restoreDuringArchiveLeavesTheVisitWhole_data() { DV_BACKEND_ROWS(); }
    // The archiving thread is stopped while opening a file, the restore runs to its end on the
    // test's thread, and only then may the archiving go on. It must then notice that the visit is
    // on-line again, leave the files in the content store and return false.
    void restoreDuringArchiveLeavesTheVisitWhole()
    {
        DV_BACKEND_FIXTURE(fx);
        // An archive on another file system, where each file is copied: the
        // copy opens the file, which a lease holds up.
        QTemporaryDir elsewhere(QStringLiteral("/dev/shm/dv-archive-XXXXXX"));
        // Within one file system a move can be a plain rename, which opens nothing and would not
        // be held by a lease.
        if (!elsewhere.isValid() || DeviceOf(elsewhere.path()) == DeviceOf(fx.Db().contentStore))
            QSKIP("no second file system (/dev/shm) for the archive");
        // A copy of the settings with only the archive changed. The fixture's server keeps its own
        // archive store, so the direct calls and the later file checks must use db.
        dv::appserver::Database db = fx.Db();
        db.archiveStore = elsewhere.path();
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        const QVector<FixtureDocument> docs = fx.Documents(visit.id);
        QVERIFY(docs.size() >= 2);
        const QDir content(db.contentStore);
        Leases leases;
        // Every file is leased, so it does not matter which one the archiving opens first.
        for (const FixtureDocument& d : docs)
            QVERIFY(leases.Take(content.filePath(d.fileName)));

        // Starts as true, so the final check can pass only through what ArchiveVisit returned. It
        // is read after the join, so the two threads do not race on it.
        bool archived = true;
        std::thread archive([&] {
            archived = dv::appserver::ArchiveVisit(db, visit.id);
            dv::appserver::CloseThreadConnection(db);
        });
        // The visit is off-line and its first file being opened to be moved...
        QTRY_VERIFY_WITH_TIMEOUT(leases.Broken(), 20000);
        // ...when its restore runs.
        QVERIFY(dv::appserver::RestoreVisit(db, visit.id));
        // Must come after the restore, or the archiving could run ahead of it, and before the
        // join, which would otherwise wait for the kernel's lease-break time.
        leases.Release();
        archive.join();

        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QCOMPARE(OnlineFlag(doctor, kThaiVN1), 1);
        for (const FixtureDocument& d : docs) {
            QVERIFY2(QFile::exists(content.filePath(d.fileName)), qPrintable(d.fileName));
            QVERIFY2(!QFile::exists(QDir(db.archiveStore).filePath(d.fileName)), qPrintable(d.fileName));
            QByteArray data;
            QVERIFY(doctor.Download(visit, d.fileName, d.docClass, &data).ok());
            QCOMPARE(data, d.content);
        }
        QVERIFY(!archived); // it was not taken off-line
    }

    // Two servers' restore workers on one database: every due visit comes
    // back once, by one of them, however their passes overlap.
    void twoWorkersRestoreEachVisitOnce_data() { DV_BACKEND_ROWS(); }
    void twoWorkersRestoreEachVisitOnce()
    {
        dv::appserver::TestClock clock; // the fixture's own worker finds nothing due
        DV_BACKEND_FIXTURE(fx, .restoreDelaySeconds = 600);
        constexpr int kVisits = 16;
        // The test clock is never advanced, so these requests stay 600 seconds ahead for the
        // fixture's worker. The two passes are instead handed a time one second past due.
        const QDateTime due = dv::appserver::ClockNow().addSecs(600);
        QStringList files;
        for (int i = 0; i < kVisits; ++i) {
            // Gives the numbers VN680100 to VN680115, dated 30 to 45 days back.
            const FixtureVisit v = fx.AddVisit(kLatinHN, 1, QStringLiteral("VN680%1").arg(100 + i),
                                               QDateTime::currentDateTime().addDays(-30 - i));
            files << fx.AddDocument(v.id, 1, QStringLiteral("page"), ServerFixture::PngPage(), QStringLiteral(".png"))
                         .fileName;
            QVERIFY(dv::appserver::ArchiveVisit(fx.Db(), v.id));
            // Two accounts ask for each visit, making 32 pending rows for 16 visits; one restore
            // has to settle both rows of its visit.
            for (const char* account : {kDoctorUser, kViewerUser})
                QVERIFY(fx.Exec(
                    QStringLiteral("INSERT INTO offline_requests (visit_id, account, requested_at, "
                                   "due_at, state) VALUES (?, ?, ?, ?, 'pending')"),
                    {v.id, QString::fromLatin1(account), dv::appserver::NowText(), dv::appserver::TimeText(due)}));
        }

        // Holds each thread until both have arrived, so that the passes overlap. The count must
        // match the number of threads, or they would wait forever.
        std::latch start(2);
        std::atomic<int> restored{0};
        auto pass = [&] {
            start.arrive_and_wait();
            restored += dv::appserver::RestoreDueVisits(fx.Db(), due.addSecs(1));
            dv::appserver::CloseThreadConnection(fx.Db());
        };
        std::thread a(pass), b(pass);
        a.join();
        b.join();

        // The sum must be 16 however the two passes split the work.
        QCOMPARE(restored.load(), kVisits);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM audit WHERE action = 'restore'")).toInt(), kVisits);
        // Together with the row count this shows one restore per visit: 16 rows with one visit
        // restored twice and another missed would give only 15 distinct ids.
        QCOMPARE(
            fx.Scalar(QStringLiteral("SELECT COUNT(DISTINCT visit_id) FROM audit WHERE action = 'restore'")).toInt(),
            kVisits);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM offline_requests WHERE state = 'pending'")).toInt(), 0);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM offline_requests WHERE state = 'done'")).toInt(),
                 2 * kVisits);
        for (const QString& f : files) {
            QVERIFY(QFile::exists(QDir(fx.Db().contentStore).filePath(f)));
            QVERIFY(!QFile::exists(QDir(fx.Db().archiveStore).filePath(f)));
        }
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestServerOffline)
#include "tst_server_offline.moc"
