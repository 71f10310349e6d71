// The calls being served share a bounded pool of database connections. A
// call that finds them all in use waits for one, and is refused as busy when
// none comes back in time; connections broken under the server (as a restart
// of the database breaks them) are dropped and opened afresh, and no call is
// acknowledged without its write.

#include "appserver/Clock.h"
#include "appserver/Service.h"
#include "appserver/Sql.h"
#include "tests/appserver/CallsAtOnce.h"
#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace dv::test;
using dv::appserver::PooledConnection;
using dv::appserver::PoolStateOf;

namespace {

// The name parts of the "find-patients" rows of the audit.
QSet<QString> AuditedParts(const ServerFixture& fx)
{
    static const QRegularExpression detail(QStringLiteral("^find-patients\\|[^|]*\\|[^|]*\\|\"([^\"]*)\""));
    QSet<QString> parts;
    for (const QString& row : fx.AuditRows())
        if (const auto m = detail.match(row); m.hasMatch())
            parts.insert(m.captured(1));
    return parts;
}

} // namespace

class TestServerPool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exhaustedPoolWaitsThenRefuses_data() { DV_BACKEND_ROWS(); }
    void exhaustedPoolWaitsThenRefuses()
    {
        DV_BACKEND_FIXTURE(fx, .dbConnections = 2);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const QDate from = QDate::currentDate().addDays(-30), to = QDate::currentDate();
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        dv::appserver::TestClock clock;
        const auto& db = fx.Db();
        std::vector<std::unique_ptr<PooledConnection>> held;
        for (int i = 0; i < 2; ++i)
            held.push_back(std::make_unique<PooledConnection>(db));
        QCOMPARE(PoolStateOf(db).lent, 2);

        // Every connection in use: the call waits, then is refused as busy.
        grpc::Status refused;
        v1::SearchPatientReply none;
        std::thread caller([&] { refused = doctor.Search(visit.hn, from, to, &none); });
        QVERIFY(QTest::qWaitFor([&] { return PoolStateOf(db).waiting == 1; }, 30000));
        clock.Advance(std::chrono::seconds(fx.Config().dbWaitSeconds));
        caller.join();
        QCOMPARE(refused.error_code(), grpc::RESOURCE_EXHAUSTED);
        QVERIFY2(Q(refused.error_message()).contains(QStringLiteral("busy")), refused.error_message().c_str());
        QCOMPARE(none.visits_size(), 0);

        // A connection given back goes to the call waiting for it.
        grpc::Status served;
        v1::SearchPatientReply reply;
        std::thread waiter([&] { served = doctor.Search(visit.hn, from, to, &reply); });
        QVERIFY(QTest::qWaitFor([&] { return PoolStateOf(db).waiting == 1; }, 30000));
        held.pop_back();
        waiter.join();
        QVERIFY2(served.ok(), served.error_message().c_str());
        QVERIFY(reply.visits_size() > 0);
        held.clear();
        QCOMPARE(PoolStateOf(db).lent, 0);
    }

    // Many clients at once over two connections: every call is served, and
    // the server holds no more connections than its pool's (PostgreSQL
    // shows them all).
    void manyClientsShareFewConnections_data() { DV_BACKEND_ROWS(); }
    void manyClientsShareFewConnections()
    {
        DV_BACKEND_FIXTURE(fx, .dbConnections = 2);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        constexpr int kClients = 12;
        constexpr int kRounds = 15;
        std::atomic<int> failed{0}, done{0};
        std::vector<std::thread> clients;
        for (int k = 0; k < kClients; ++k)
            clients.emplace_back([&] {
                ServerClient doctor(fx);
                if (!doctor.LogOnOk(kDoctorUser, kDoctorPassword))
                    ++failed;
                for (int i = 0; i < kRounds && failed == 0; ++i) {
                    v1::SearchPatientReply search;
                    v1::ReadVisitDocumentsReply list;
                    if (!doctor.Search(visit.hn, visit.date.date(), visit.date.date(), &search).ok() ||
                        !doctor.Documents(visit, &list).ok() || list.images_size() == 0)
                        ++failed;
                }
                ++done;
            });
        int most = 0;
        const bool postgres = !fx.Schema().isEmpty();
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (postgres)
                    most = std::max(most, fx.Scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE "
                                                                   "application_name = ?"),
                                                    {fx.Schema()})
                                              .toInt());
                return done == kClients;
            },
            120000));
        for (auto& t : clients)
            t.join();
        QCOMPARE(failed.load(), 0);
        // The pool's two, the restore worker's, the audit writer's and this
        // test's own.
        QVERIFY2(most <= 2 + 3, qPrintable(QStringLiteral("%1 connections").arg(most)));
    }

    // The server's connections are ended under it several times while
    // clients search and upload, as a restart of PostgreSQL ends them: the
    // calls in flight may fail, later ones are served on fresh connections,
    // and every acknowledged search has its audit row and every acknowledged
    // upload its document.
    void brokenConnectionsAreOpenedAfresh()
    {
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        ServerFixture::Options options;
        options.backend = Backend::PostgreSQL;
        options.dbConnections = 4;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        constexpr int kClients = 6;
        constexpr int kRestarts = 3;
        constexpr int kCallsBetween = 20;
        std::atomic<bool> stop{false};
        std::atomic<int> acknowledged{0};
        QMutex mutex;
        QSet<QString> searched; // name parts of acknowledged searches
        QSet<QString> uploaded; // file names of acknowledged uploads
        std::vector<std::thread> clients;
        for (int k = 0; k < kClients; ++k)
            clients.emplace_back([&, k] {
                ServerClient clerk(fx);
                if (!clerk.LogOnOk(kClerkUser, kClerkPassword))
                    return; // the count of acknowledged calls then falls short
                FixtureVisit visit;
                visit.hn = QString::fromLatin1(kLatinHN);
                visit.kind = 1;
                visit.number = QStringLiteral("VN68000%1").arg(k);
                visit.date = QDateTime(QDate::currentDate(), QTime(9, 0));
                for (int i = 0; !stop; ++i) {
                    const QString part = QStringLiteral("ack-%1-%2").arg(k).arg(i);
                    v1::FindPatientsReply found;
                    if (clerk.FindPatients(part, &found).ok()) {
                        QMutexLocker lock(&mutex);
                        searched.insert(part);
                        ++acknowledged;
                    }
                    v1::UploadReply reply;
                    if (clerk.Upload(HeaderFor(visit, part), part.toUtf8(), &reply).ok() && reply.ok()) {
                        QMutexLocker lock(&mutex);
                        uploaded.insert(Q(reply.file_name()));
                        ++acknowledged;
                    }
                }
            });
        const QString endThem = QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                               "WHERE application_name = ? AND pid <> pg_backend_pid()");
        int ended = 0;
        for (int round = 1; round <= kRestarts + 1; ++round) {
            const bool waited = QTest::qWaitFor([&] { return acknowledged >= round * kCallsBetween; }, 120000);
            QVERIFY2(waited, qPrintable(QStringLiteral("round %1: %2 calls").arg(round).arg(acknowledged.load())));
            if (round <= kRestarts)
                ended += fx.Scalar(endThem, {fx.Schema()}).toInt();
        }
        stop = true;
        for (auto& t : clients)
            t.join();
        QVERIFY(ended >= kRestarts);

        // Served again after the last one, on fresh connections.
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        v1::FindPatientsReply found;
        QVERIFY(clerk.FindPatients(QStringLiteral("John"), &found).ok());
        QCOMPARE(found.patients_size(), 1);

        const QSet<QString> audited = AuditedParts(fx);
        for (const QString& part : searched)
            QVERIFY2(audited.contains(part), qPrintable(part));
        for (const QString& name : uploaded)
            QVERIFY2(fx.Scalar(QStringLiteral("SELECT count(*) FROM documents WHERE file_name = ?"), {name}).toInt() ==
                         1,
                     qPrintable(name));
        QVERIFY(!searched.isEmpty() && !uploaded.isEmpty());
    }

    // One session's calls waiting for the pool hold handler threads: beyond
    // its places they are refused at once, before anything is read for
    // them, while another session's call is still taken in.
    void callsOfOneSessionAreBounded()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        dv::appserver::TestClock clock; // the pool's wait does not run out
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const QDate from = QDate::currentDate().addDays(-30), to = QDate::currentDate();
        ServerClient doctor(fx), viewer(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        const auto& db = fx.Db();
        std::vector<std::unique_ptr<PooledConnection>> held;
        for (int i = 0; i < fx.Config().dbConnections; ++i)
            held.push_back(std::make_unique<PooledConnection>(db));

        constexpr int kAsked = dv::appserver::kCallsPerSession + 8;
        CallsAtOnce<v1::SearchPatientRequest, v1::SearchPatientReply> calls(
            fx.Host(), &v1::DocumentService::Stub::async::SearchPatient);
        const auto ask = [&](ServerClient& client) {
            calls.Send([&](auto& call) {
                client.Prepare(call.ctx);
                call.request.set_hn(S(visit.hn));
                call.request.set_first_date(S(from.toString(Qt::ISODate)));
                call.request.set_last_date(S(to.toString(Qt::ISODate)));
                call.request.set_limit(100);
            });
        };
        for (int i = 0; i < kAsked; ++i)
            ask(doctor);
        QVERIFY(calls.WaitFor(kAsked - dv::appserver::kCallsPerSession, std::chrono::seconds(30)));
        QTRY_COMPARE_WITH_TIMEOUT(PoolStateOf(db).waiting, dv::appserver::kCallsPerSession, 30000);
        ask(viewer);
        QTRY_COMPARE_WITH_TIMEOUT(PoolStateOf(db).waiting, dv::appserver::kCallsPerSession + 1, 30000);
        held.clear();
        QVERIFY(calls.WaitFor(kAsked + 1, std::chrono::seconds(60)));
        int refused = 0;
        for (const auto& a : calls.Calls()) {
            if (a->status.error_code() == grpc::RESOURCE_EXHAUSTED) {
                QVERIFY2(Q(a->status.error_message()).contains(QStringLiteral("too many requests at once")),
                         a->status.error_message().c_str());
                ++refused;
                continue;
            }
            QVERIFY2(a->status.ok(), a->status.error_message().c_str());
            QVERIFY(a->reply.visits_size() > 0);
        }
        QCOMPARE(refused, kAsked - dv::appserver::kCallsPerSession);
        QVERIFY(calls.Calls().back()->status.ok()); // the other session's
        // The places are given back.
        v1::SearchPatientReply again;
        QVERIFY(doctor.Search(visit.hn, from, to, &again).ok());
    }
};

QTEST_GUILESS_MAIN(TestServerPool)
#include "tst_server_pool.moc"
