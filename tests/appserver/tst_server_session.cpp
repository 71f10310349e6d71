// Log-on, sessions, rights and the caller's own account, over real gRPC.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include "appserver/Clock.h"
#include "appserver/Guessing.h"
#include "appserver/Service.h"

#include <QtTest>

using namespace dv::test;

// Runs the document server inside the test and speaks to it through gRPC clients, checking status
// codes, replies, audit rows and database contents. In most tests a fixture starts the server, a
// ServerClient logs on and keeps the token, and Prepare puts that token on the context of each
// direct stub call that needs a session. Tests with a _data partner run once per table row, which
// covers both database backends. Tests of expiry, waits and locking replace real time with a
// TestClock that must be made before the server.
class TestServerSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void activateKnowsItsClasses_data() { DV_BACKEND_ROWS(); }
    // Activate is called here with no log-on and no Prepare, so a client can ask about a class
    // before it has a session.
    void activateKnowsItsClasses()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        grpc::ClientContext ctx;
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        v1::ActivateReply reply;
        QVERIFY(client.Stub().Activate(&ctx, req, &reply).ok());
        QCOMPARE(reply.protocol_version(), 1u);
        QCOMPARE(Q(reply.server_name()), fx.Host());

        // A ClientContext serves one call only, so the second call needs a new one. The request
        // can be reused once its class name is replaced.
        grpc::ClientContext ctx2;
        req.set_class_name("Halvex.Unknown");
        QCOMPARE(client.Stub().Activate(&ctx2, req, &reply).error_code(), grpc::StatusCode::NOT_FOUND);

        // An unknown class fails the log-on itself with NOT_FOUND, although name and password are
        // right. That differs from wrong credentials, which come back with an OK status and
        // logged_on false.
        ServerClient other(fx.Host(), QStringLiteral("Halvex.Wystan2"));
        v1::LogOnReply r;
        QCOMPARE(other.LogOn(kDoctorUser, kDoctorPassword, &r).error_code(), grpc::StatusCode::NOT_FOUND);
    }

    void logOnGivesRights_data()
    {
        // The values streamed in the row lambda must follow the order and types of these columns,
        // and QFETCH must name the same types. The enum travels as an int.
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("loggedOn");
        QTest::addColumn<bool>("canSearch");
        QTest::addColumn<bool>("canAdd");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* tag = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            // The three flags are, in order: logged on, may search, may add documents. A refused
            // log-on expects all three false.
            auto row = [&](const char* what, const char* u, const char* p, bool ok, bool s, bool a) {
                QTest::addRow("%s %s", tag, what) << b << QString::fromUtf8(u) << QString::fromUtf8(p) << ok << s << a;
            };
            row("doctor", kDoctorUser, kDoctorPassword, true, true, false);
            row("clerk", kClerkUser, kClerkPassword, true, true, true);
            row("viewer", kViewerUser, kViewerPassword, true, true, false);
            // The right password with no rights still logs on. Having no rights shows up later as
            // refused calls, not as a refused log-on.
            row("nobody", kNobodyUser, kNobodyPassword, true, false, false);
            row("wrong password", kDoctorUser, "doctor-pass-2", false, false, false);
            row("unknown user", "ghost", kDoctorPassword, false, false, false);
            row("disabled", kDisabledUser, kDisabledPassword, false, false, false);
            row("case differs", "Doctor", kDoctorPassword, false, false, false);
            row("empty", "", "", false, false, false);
            // Pasted into an SQL text, these quotes would make the condition true. The row expects
            // the same plain refusal as for any unknown name.
            row("sql in name", "doctor' OR '1'='1", "x' OR '1'='1", false, false, false);
        }
    }
    // A refusal is measured down to zero bytes. Protobuf does not write plain fields that hold
    // their default, so an empty message proves that no reason or other hint was filled in.
    void logOnGivesRights()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, loggedOn);
        QFETCH(bool, canSearch);
        QFETCH(bool, canAdd);
        DV_BACKEND_FIXTURE(fx, .withSite = false);
        ServerClient client(fx);
        v1::LogOnReply reply;
        // The call succeeds for the refused rows too: a wrong password is an answer in the reply,
        // not a gRPC error.
        QVERIFY(client.LogOn(user, password, &reply).ok());
        QCOMPARE(reply.logged_on(), loggedOn);
        QCOMPARE(reply.can_search(), canSearch);
        QCOMPARE(reply.can_add_documents(), canAdd);
        // A token is present exactly when the log-on succeeded.
        QCOMPARE(reply.token().empty(), !loggedOn);
        // A refusal says nothing about whether the account exists.
        if (!loggedOn)
            QCOMPARE(reply.ByteSizeLong(), size_t(0));
    }

    void callsNeedAValidSession_data() { DV_BACKEND_ROWS(); }
    // One search is repeated with no token, an invented token, a good one and an ended one. Only
    // the session changes between the calls on this client, so the status codes can be put down to
    // it.
    void callsNeedAValidSession()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        v1::SearchPatientReply reply;
        const QDate today = QDate::currentDate();
        QCOMPARE(client.Search(kThaiHN, today.addYears(-5), today, &reply).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);
        // An invented token gets the same code as no token at all.
        client.SetToken("0123456789abcdef");
        QCOMPARE(client.Search(kThaiHN, today.addYears(-5), today, &reply).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);

        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(client.Search(kThaiHN, today.addYears(-5), today, &reply).ok());

        // The token of one class does not open another.
        ServerClient otherClass(fx.Host(), QStringLiteral("Halvex.Wystan3"));
        // The token is still valid for its own class at this point. The answer is NOT_FOUND, the
        // code an unknown class gets, and not UNAUTHENTICATED.
        otherClass.SetToken(client.Token());
        QCOMPARE(otherClass.Search(kThaiHN, today.addYears(-5), today, &reply).error_code(),
                 grpc::StatusCode::NOT_FOUND);

        grpc::ClientContext ctx;
        client.Prepare(ctx);
        v1::LogOffReply off;
        // The log-off goes straight through the stub, so the client object still holds the ended
        // token and sends it with the next search.
        QVERIFY(client.Stub().LogOff(&ctx, v1::LogOffRequest(), &off).ok());
        QCOMPARE(client.Search(kThaiHN, today.addYears(-5), today, &reply).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);
    }

    void rightsAreCheckedOnEveryCall_data() { DV_BACKEND_ROWS(); }
    // Two codes are told apart here: PERMISSION_DENIED means a good session whose account lacks
    // the right, UNAUTHENTICATED means there is no usable session.
    void rightsAreCheckedOnEveryCall()
    {
        DV_BACKEND_FIXTURE(fx);
        const QDate today = QDate::currentDate();
        ServerClient nobody(fx);
        QVERIFY(nobody.LogOnOk(kNobodyUser, kNobodyPassword));
        v1::SearchPatientReply search;
        QCOMPARE(nobody.Search(kThaiHN, today.addYears(-5), today, &search).error_code(),
                 grpc::StatusCode::PERMISSION_DENIED);
        v1::ReadVisitDocumentsReply docs;
        QCOMPARE(nobody.Documents(fx.Visit(kThaiVN1), &docs).error_code(), grpc::StatusCode::PERMISSION_DENIED);

        // A search-only account may not change, delete or import.
        ServerClient viewer(fx);
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        {
            grpc::ClientContext ctx;
            viewer.Prepare(ctx);
            // The three calls from here on use the viewer's valid session, so the refusals must
            // come from its missing rights.
            v1::UpdateDocumentKeysRequest req;
            *req.mutable_visit() = Ref(visit);
            req.set_doc_class(1);
            req.set_present_comment("Admission form");
            req.set_new_comment("Changed");
            req.set_level(1);
            req.set_type(1);
            req.set_source(1);
            v1::UpdateDocumentKeysReply reply;
            QCOMPARE(viewer.Stub().UpdateDocumentKeys(&ctx, req, &reply).error_code(),
                     grpc::StatusCode::PERMISSION_DENIED);
        }
        {
            grpc::ClientContext ctx;
            viewer.Prepare(ctx);
            v1::DeleteDocumentRequest req;
            *req.mutable_visit() = Ref(visit);
            req.set_visit_id(visit.id);
            req.set_doc_class(1);
            req.set_name("Admission form");
            // The file name is read from the visit's first stored document, so the refusal cannot
            // be explained by a file that does not exist.
            req.set_file_name(S(fx.Documents(visit.id).value(0).fileName));
            v1::DeleteDocumentReply reply;
            QCOMPARE(viewer.Stub().DeleteDocument(&ctx, req, &reply).error_code(), grpc::StatusCode::PERMISSION_DENIED);
        }
        v1::UploadReply up;
        QCOMPARE(viewer.Upload(HeaderFor(visit, "New page"), ServerFixture::PngPage(), &up).error_code(),
                 grpc::StatusCode::PERMISSION_DENIED);
        // The status alone would not show a document removed or added before the rights check, so
        // the documents are counted as well.
        QCOMPARE(fx.Documents(visit.id).size(), 5);

        // Disabling an account ends its open sessions at the next call.
        QVERIFY(fx.Exec(QStringLiteral("UPDATE accounts SET disabled = 1 WHERE name = ?"), {kViewerUser}));
        // The account row was changed directly in the database, without a call to the server. The
        // next call must therefore look at the account again and not rely on what was true at
        // log-on.
        QCOMPARE(viewer.Search(kThaiHN, today.addYears(-5), today, &search).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);
    }

    // Sessions live in the database: a restart logs nobody out, and the
    // database holds a digest of each token, never the token.
    void sessionsOutliveARestart_data() { DV_BACKEND_ROWS(); }
    // Follows one token across two restarts: after the first it must still work, and after a
    // log-off and the second it must not. The rows in the sessions table are checked along the
    // way.
    void sessionsOutliveARestart()
    {
        DV_BACKEND_FIXTURE(fx);
        // Kept to check below that the restarted server comes back on the same port, where clients
        // expect it.
        const int port = fx.Port();
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        const QString token = Q(client.Token());
        QCOMPARE(token.size(), 64); // 256 bits
        // Exactly one row must exist, because the next query reads token_hash without a WHERE
        // clause.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT count(*) FROM sessions")).toInt(), 1);
        // The digest is taken over the token's 64 characters as text, not over the 32 bytes they
        // stand for, and is stored as lower-case hex. Changing either form would make the stored
        // sessions unusable.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT token_hash FROM sessions")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex()));
        // Looks for the plain token in each of the three text columns named here, so that storing
        // it beside the digest would fail too.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT count(*) FROM sessions WHERE token_hash = ? OR account_name = ? "
                                          "OR class_name = ?"),
                           {token, token, token})
                     .toInt(),
                 0);

        QVERIFY(fx.Restart());
        QCOMPARE(fx.Port(), port);
        // A new connection to the restarted server with the same token (its
        // own: the first client's may not yet have seen the old server go).
        ServerClient again = ServerClient::OnOwnConnection(fx);
        again.SetToken(client.Token());
        v1::SearchPatientReply reply;
        const QDate today = QDate::currentDate();
        // The status is kept so that a failure prints its code and message, which tells a lost
        // session from a connection problem.
        const grpc::Status found = again.Search(kThaiHN, today.addYears(-5), today, &reply);
        QVERIFY2(found.ok(),
                 qPrintable(QStringLiteral("%1 %2").arg(int(found.error_code())).arg(Q(found.error_message()))));
        QCOMPARE(reply.visits_size(), 5);

        // Logged off on one server, refused by the next.
        grpc::ClientContext ctx;
        again.Prepare(ctx);
        v1::LogOffReply off;
        QVERIFY(again.Stub().LogOff(&ctx, v1::LogOffRequest(), &off).ok());
        // Logging off deletes the row instead of marking it, so the next server finds nothing to
        // restore for this token.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT count(*) FROM sessions")).toInt(), 0);
        QVERIFY(fx.Restart());
        ServerClient third = ServerClient::OnOwnConnection(fx);
        third.SetToken(client.Token());
        QCOMPARE(third.Search(kThaiHN, today.addYears(-5), today, &reply).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);
    }

    void idleSessionExpires_data() { DV_BACKEND_ROWS(); }
    void idleSessionExpires()
    {
        // Declared before the fixture, so it is destroyed after it and the server does not outlive
        // the clock it reads.
        dv::appserver::TestClock clock;
        DV_BACKEND_FIXTURE(fx, .withSite = false, .sessionIdleMinutes = 30);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::SearchPatientReply reply;
        const QDate today = QDate::currentDate();
        QVERIFY(client.Search(kThaiHN, today, today, &reply).ok());
        // Each call restarts the idle time: 29 minutes twice keep it open.
        clock.Advance(std::chrono::minutes(29));
        // 29 minutes since the last call, within the limit of 30.
        QVERIFY(client.Search(kThaiHN, today, today, &reply).ok());
        clock.Advance(std::chrono::minutes(29));
        // Now 58 minutes since the log-on but again 29 since the last call. This fails if the idle
        // time is counted from the log-on.
        QVERIFY(client.Search(kThaiHN, today, today, &reply).ok());
        // Exactly the idle time is not yet more than it.
        clock.Advance(std::chrono::minutes(30));
        QVERIFY(client.Search(kThaiHN, today, today, &reply).ok());
        // One second over the limit, counted from the search just before, which itself restarted
        // the idle time.
        clock.Advance(std::chrono::minutes(30) + std::chrono::seconds(1));
        const grpc::Status s = client.Search(kThaiHN, today, today, &reply);
        QCOMPARE(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
        // The code is the same as for an unknown token, so the message is what tells the user that
        // the session ran out.
        QVERIFY(Q(s.error_message()).contains(QStringLiteral("expired")));
        // Ended for good: a later call is refused too.
        QCOMPARE(client.Search(kThaiHN, today, today, &reply).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }

    void repeatedFailuresSlowTheAccountDown()
    {
        using std::chrono::milliseconds;
        // The server's waits go to this clock, which adds them up instead of holding the test
        // back. Sleeping also moves its time forward.
        dv::appserver::TestClock clock;
        v1::LogOnReply reply;
        {
            ServerFixture fx({.withSite = false});
            QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
            ServerClient client(fx);
            // Each failure doubles the wait before the next attempt: 0, 250, 500, 1000 ms.
            for (int i = 0; i < 4; ++i)
                QVERIFY(client.LogOn(kDoctorUser, QStringLiteral("wrong"), &reply).ok());
            // 0 + 250 + 500 + 1000 = 1750. TakeSlept also empties the sum, so each later check
            // sees only the waits since the one before.
            QCOMPARE(clock.TakeSlept(), milliseconds(1750));
            // After four failures the next attempt waits two seconds, even with
            // the right password, and then succeeds.
            QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
            QCOMPARE(clock.TakeSlept(), milliseconds(2000));
            // Success clears the count: the next attempt is not held back.
            QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
            QCOMPARE(clock.TakeSlept(), milliseconds(0));
        }
        {
            // Time already passed since the last failure counts against the wait.
            ServerFixture fx({.withSite = false});
            QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
            // A new server starts with no failures counted. The four from the first block would
            // otherwise add to these and slow the address, which starts at five.
            ServerClient client(fx);
            for (int i = 0; i < 4; ++i)
                QVERIFY(client.LogOn(kViewerUser, QStringLiteral("wrong"), &reply).ok());
            QCOMPARE(clock.TakeSlept(), milliseconds(1750));
            clock.Advance(milliseconds(1500));
            QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
            // Four failures ask for 2000 ms, of which 1500 have passed since the last one, so 500
            // remain.
            QCOMPARE(clock.TakeSlept(), milliseconds(500));
        }
        {
            // Another account is not slowed by the first one's failures (four
            // from this address: not yet enough to slow the address).
            ServerFixture fx({.withSite = false});
            QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
            ServerClient client(fx);
            for (int i = 0; i < 4; ++i)
                QVERIFY(client.LogOn(kViewerUser, QStringLiteral("wrong"), &reply).ok());
            QCOMPARE(clock.TakeSlept(), milliseconds(1750));
            QVERIFY(client.LogOnOk(kClerkUser, kClerkPassword));
            QCOMPARE(clock.TakeSlept(), milliseconds(0));
            // Failures older than a quarter of an hour are forgotten.
            clock.Advance(std::chrono::minutes(16));
            QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
            QCOMPARE(clock.TakeSlept(), milliseconds(0));
        }
    }

    // Guesses spread over many names are slowed by their source address.
    void repeatedFailuresSlowTheAddressDown()
    {
        using std::chrono::milliseconds;
        dv::appserver::TestClock clock;
        // One server for the whole test, since the address's count has to build up from step to
        // step.
        ServerFixture fx({.withSite = false});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient client(fx);
        v1::LogOnReply reply;
        // Five failures, each on a name of its own, cost nothing ...
        for (int i = 0; i < 5; ++i)
            QVERIFY(client.LogOn(QStringLiteral("guess%1").arg(i), QStringLiteral("wrong"), &reply).ok());
        // Each name failed once, so no name has a wait of its own, and the address had at most
        // four failures before each of these attempts.
        QCOMPARE(clock.TakeSlept(), milliseconds(0));
        // ... then every attempt from the address waits, doubling, for any name.
        QVERIFY(client.LogOn(QStringLiteral("guess5"), QStringLiteral("wrong"), &reply).ok());
        // Five failures from the address give 250 ms, and each further one doubles it: 500 at six,
        // 1000 at seven, 2000 at eight.
        QCOMPARE(clock.TakeSlept(), milliseconds(250));
        QVERIFY(client.LogOn(QStringLiteral("guess6"), QStringLiteral("wrong"), &reply).ok());
        QCOMPARE(clock.TakeSlept(), milliseconds(500));
        // A good log-on waits too and does not clear the address's count:
        // the failure after it (its wait already passed) counts on from seven.
        QVERIFY(client.LogOnOk(kClerkUser, kClerkPassword));
        // The clerk has no failures, so the whole wait comes from the address, which stands at
        // seven.
        QCOMPARE(clock.TakeSlept(), milliseconds(1000));
        QVERIFY(client.LogOn(QStringLiteral("guess7"), QStringLiteral("wrong"), &reply).ok());
        // The wait runs from the last failure, guess6. The clerk's log-on has already slept
        // through those 1000 ms, so nothing is left to wait.
        QCOMPARE(clock.TakeSlept(), milliseconds(0));
        QVERIFY(client.LogOn(QStringLiteral("guess8"), QStringLiteral("wrong"), &reply).ok());
        // guess7 was the eighth failure. Had the clerk's success cleared the count, there would be
        // no wait here.
        QCOMPARE(clock.TakeSlept(), milliseconds(2000));
        // An address's failures age like a name's.
        clock.Advance(std::chrono::minutes(16));
        QVERIFY(client.LogOnOk(kClerkUser, kClerkPassword));
        QCOMPARE(clock.TakeSlept(), milliseconds(0));
    }

    // The counts by address, for addresses a test cannot connect from.
    void failuresCountPerAddress()
    {
        using namespace dv::appserver;
        TestClock clock;
        // Holds the counts that the two functions below share, so a fresh one starts with no
        // failures.
        ServerState state;
        // A default-made QSqlDatabase is an invalid connection, so the count has to work from the
        // state in memory alone.
        QSqlDatabase none;
        const Database db;
        // The form is scheme, address, port. An IPv6 address has colons of its own, so the port
        // can only be what follows the last one, after the bracket.
        const QString a = QStringLiteral("ipv4:10.0.0.7:51000"), b = QStringLiteral("ipv6:[fd00::7]:51000");
        // Each failure has its own name, and the checks below ask about yet another, so only the
        // address counts. Six failures give 500: 250 at five, doubled once.
        for (int i = 0; i < 6; ++i)
            NoteFailedProof(state, none, db, QStringLiteral("c|n%1").arg(i), a, nullptr);
        // Another port of the same address is the same address; another address is not slowed.
        QCOMPARE(LogOnDelayMs(state, QStringLiteral("c|new"), QStringLiteral("ipv4:10.0.0.7:40000")), 500);
        // Fails if failures are counted for all addresses together.
        QCOMPARE(LogOnDelayMs(state, QStringLiteral("c|new"), b), 0);
    }

    // A session alone cannot change the password; a change ends the
    // account's other sessions.
    void passwordChangeNeedsTheOldPassword_data() { DV_BACKEND_ROWS(); }
    void passwordChangeNeedsTheOldPassword()
    {
        DV_BACKEND_FIXTURE(fx, .withSite = false);
        // Three sessions: two on the doctor's account and one on another, to show which of them a
        // password change ends.
        ServerClient mine(fx), other(fx), clerk(fx);
        QVERIFY(mine.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(other.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const int id = fx.Scalar(QStringLiteral("SELECT id FROM accounts WHERE name = ?"), {kDoctorUser}).toInt();
        // Sends the change through the session of mine. A null current leaves the field unset,
        // while an empty string sets it to empty; both must be refused.
        auto change = [&](const char* current, v1::ChangePasswordReply* reply) {
            grpc::ClientContext ctx;
            mine.Prepare(ctx);
            v1::ChangePasswordRequest req;
            req.set_account_id(id);
            req.set_user_name(kDoctorUser);
            req.set_new_password("a-new-password-9");
            req.set_description("Doctor on the ward");
            if (current)
                req.set_current_password(current);
            return mine.Stub().ChangePassword(&ctx, req, reply);
        };
        // Asks only whether the session is accepted. No account id is set, so the call may fail
        // for other reasons, and any code but UNAUTHENTICATED counts as alive.
        auto alive = [&](ServerClient& c) {
            grpc::ClientContext ctx;
            c.Prepare(ctx);
            v1::ReadAccountRequest req;
            v1::ReadAccountReply reply;
            return c.Stub().ReadAccount(&ctx, req, &reply).error_code() != grpc::StatusCode::UNAUTHENTICATED;
        };
        // The cast is needed because a braced list must have one element type, and a bare nullptr
        // would not match the string literals.
        for (const char* proof : {static_cast<const char*>(nullptr), "", "doctor-pass-2"}) {
            v1::ChangePasswordReply reply;
            QVERIFY(change(proof, &reply).ok());
            // The refusal is in the reply, while the call itself has an OK status.
            QVERIFY(!reply.ok());
            QCOMPARE(Q(reply.message()), QStringLiteral("The present password is not correct."));
        }
        QVERIFY(alive(other));
        ServerClient check(fx);
        // The old password still works after the refusals. This also opens a further session on
        // the account, which the change below must end.
        QVERIFY(check.LogOnOk(kDoctorUser, kDoctorPassword));
        // One audit row for each refused proof, including the missing and the empty one.
        QCOMPARE(fx.AuditRows().filter(QStringLiteral("change-password-refused|doctor|")).size(), 3);

        v1::ChangePasswordReply reply;
        QVERIFY(change(kDoctorPassword, &reply).ok());
        QVERIFY2(reply.ok(), reply.message().c_str());
        // The session that changed it goes on; the account's others end,
        // another account's do not.
        QVERIFY(alive(mine));
        QVERIFY(!alive(other));
        QVERIFY(!alive(check));
        QVERIFY(alive(clerk));
        QVERIFY(!check.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(check.LogOnOk(kDoctorUser, "a-new-password-9"));
    }

    // Consecutive failures lock the account, audited, until
    // `docserver user enable` lifts the lock.
    void consecutiveFailuresLockTheAccount()
    {
        // Nine failures in a row bring growing waits; with this clock they take no real time.
        dv::appserver::TestClock clock;
        ServerFixture fx({.withSite = false});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient client(fx);
        v1::LogOnReply reply;
        const int limit = fx.Config().lockAfterFailures;
        // Pins the configured limit, because the counts below are chosen around ten.
        QCOMPARE(limit, 10);
        // A good log-on starts the count again.
        for (int i = 0; i < limit - 1; ++i)
            QVERIFY(client.LogOn(kDoctorUser, QStringLiteral("wrong"), &reply).ok());
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword)); // this session proves passwords below
        // The failures come from separate clients, so that client keeps the session it needs for
        // FindAccount.
        for (int i = 0; i < limit - 1; ++i) {
            ServerClient guesser(fx);
            QVERIFY(guesser.LogOn(kDoctorUser, QStringLiteral("wrong"), &reply).ok());
        }
        // Eighteen failures so far, but no more than nine in a row, because the good log-ons
        // between them started the count again.
        QCOMPARE(fx.AuditRows().filter(QStringLiteral("account-locked|")).size(), 0);
        // A wrong password proved inside a session counts as well: the tenth locks.
        {
            grpc::ClientContext ctx;
            client.Prepare(ctx);
            v1::FindAccountRequest req;
            req.set_user_name(kDoctorUser);
            req.set_password("wrong");
            v1::FindAccountReply found;
            // This is the tenth failure in a row: nine at log-on and one here. The call still has
            // an OK status and reports the wrong password as account id 0.
            QVERIFY(client.Stub().FindAccount(&ctx, req, &found).ok());
            QCOMPARE(found.account_id(), 0);
        }
        const QStringList locked = fx.AuditRows().filter(QStringLiteral("account-locked|"));
        QCOMPARE(locked.size(), 1);
        QVERIFY2(locked[0].startsWith(QStringLiteral("account-locked|doctor|")), qPrintable(locked[0]));
        // Locked: the right password no longer opens it; others still log on.
        QVERIFY(!client.LogOnOk(kDoctorUser, kDoctorPassword));
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        // Failures on a locked account lock nothing further.
        QVERIFY(client.LogOn(kDoctorUser, QStringLiteral("wrong"), &reply).ok());
        // The row count stays at one, so a locked account does not fill the audit with repeated
        // locks.
        QCOMPARE(fx.AuditRows().filter(QStringLiteral("account-locked|")).size(), 1);

        // The connection of this fixture is a file path, and its folder is the data folder the
        // command expects.
        const QString data = QFileInfo(fx.Db().connection).absolutePath();
        const CommandResult enable = RunDocserver({"user", "enable", kDoctorUser, "--data", data});
        QCOMPARE(enable.exitCode, 0);
        // The server was not restarted, so it must pick up the unlocking from the shared data.
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        // The audit row names the command as the one who acted, not the doctor.
        QCOMPARE(fx.AuditRows().filter(QStringLiteral("account-enabled|docserver|")).size(), 1);
    }

    void ownAccountOnly_data() { DV_BACKEND_ROWS(); }
    void ownAccountOnly()
    {
        DV_BACKEND_FIXTURE(fx, .withSite = false);
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        // Returns the account id, 0 when the server answered without a match, or -1 when the call
        // failed. The checks for 0 below therefore also prove that the call went through.
        auto find = [&](const char* user, const char* password) {
            grpc::ClientContext ctx;
            doctor.Prepare(ctx);
            v1::FindAccountRequest req;
            req.set_user_name(user);
            req.set_password(password);
            v1::FindAccountReply reply;
            return doctor.Stub().FindAccount(&ctx, req, &reply).ok() ? reply.account_id() : -1;
        };
        const int id = find(kDoctorUser, kDoctorPassword);
        QVERIFY(id > 0);
        QCOMPARE(find(kDoctorUser, "wrong"), 0);
        // The clerk's password is right, so the 0 comes from asking about an account that is not
        // the session's own.
        QCOMPARE(find(kClerkUser, kClerkPassword), 0); // another account stays unseen

        {
            grpc::ClientContext ctx;
            doctor.Prepare(ctx);
            v1::ReadAccountRequest req;
            req.set_account_id(id);
            v1::ReadAccountReply reply;
            QVERIFY(doctor.Stub().ReadAccount(&ctx, req, &reply).ok());
            QCOMPARE(Q(reply.user_name()), QString::fromLatin1(kDoctorUser));
            QCOMPARE(Q(reply.description()), QStringLiteral("Doctor on the ward"));
            QCOMPARE(Q(reply.other()), QStringLiteral("search, level 3"));
        }
        {
            grpc::ClientContext ctx;
            doctor.Prepare(ctx);
            v1::ReadAccountRequest req;
            // Any id but the caller's own will do; the next one up is refused with
            // PERMISSION_DENIED.
            req.set_account_id(id + 1);
            v1::ReadAccountReply reply;
            QCOMPARE(doctor.Stub().ReadAccount(&ctx, req, &reply).error_code(), grpc::StatusCode::PERMISSION_DENIED);
        }
    }

    void changePassword_data()
    {
        QTest::addColumn<int>("backend");
        // Added to the doctor's real id, which is known only at run time: 0 is the own account, 1
        // a different id.
        QTest::addColumn<int>("idOffset");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* tag = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            // Qt Test stores streamed string literals as QString, which is what the columns
            // declare.
            QTest::addRow("%s accepted", tag) << b << 0 << "doctor"
                                              << "new-secret-1"
                                              << "";
            QTest::addRow("%s thai password", tag) << b << 0 << "doctor"
                                                   << "รหัสผ่านใหม่ยาว"
                                                   << "";
            // Five characters, under the minimum of eight.
            QTest::addRow("%s too short", tag) << b << 0 << "doctor"
                                               << "short"
                                               << "at least 8 characters";
            QTest::addRow("%s another account", tag) << b << 1 << "doctor"
                                                     << "new-secret-1"
                                                     << "only your own";
            QTest::addRow("%s rename", tag) << b << 0 << "doctor2"
                                            << "new-secret-1"
                                            << "cannot be changed";
        }
    }
    // Logs on, learns the account id from FindAccount, tries the change, then checks from outside
    // which password opens the account.
    void changePassword()
    {
        QFETCH(int, idOffset);
        QFETCH(QString, userName);
        QFETCH(QString, newPassword);
        QFETCH(QString, refusal);
        DV_BACKEND_FIXTURE(fx, .withSite = false);
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        int id = 0;
        {
            grpc::ClientContext ctx;
            doctor.Prepare(ctx);
            v1::FindAccountRequest req;
            req.set_user_name(kDoctorUser);
            req.set_password(kDoctorPassword);
            v1::FindAccountReply reply;
            QVERIFY(doctor.Stub().FindAccount(&ctx, req, &reply).ok());
            id = reply.account_id();
        }
        grpc::ClientContext ctx;
        doctor.Prepare(ctx);
        v1::ChangePasswordRequest req;
        req.set_account_id(id + idOffset);
        req.set_user_name(S(userName));
        req.set_new_password(S(newPassword));
        req.set_description("Head of ward");
        // The present password is right in each row, so a refusal can only come from the value the
        // row gets wrong.
        req.set_current_password(kDoctorPassword);
        v1::ChangePasswordReply reply;
        QVERIFY(doctor.Stub().ChangePassword(&ctx, req, &reply).ok());
        QCOMPARE(reply.ok(), refusal.isEmpty());
        // For an accepted row refusal is empty, and contains() is true for an empty string, so no
        // message is demanded there.
        QVERIFY2(Q(reply.message()).contains(refusal), reply.message().c_str());

        ServerClient again(fx);
        // Exactly one of the two passwords must work: the new one after an accepted change, the
        // old one after a refusal. A second client is used so that the stored password is tested
        // and not the open session.
        QCOMPARE(again.LogOnOk(kDoctorUser, newPassword.toUtf8().constData()), refusal.isEmpty());
        QCOMPARE(again.LogOnOk(kDoctorUser, kDoctorPassword), !refusal.isEmpty());
        // The stored password is an Argon2id hash, never the text.
        const QString hash =
            fx.Scalar(QStringLiteral("SELECT hash FROM accounts WHERE name = ?"), {kDoctorUser}).toString();
        QVERIFY(hash.startsWith(QStringLiteral("$argon2id$")));
        QVERIFY(!hash.contains(newPassword));
        // The audit rows are searched as one text, so the new password may not appear in any
        // column, whether the change was accepted or refused.
        QVERIFY(fx.AuditRows().join(QLatin1Char('\n')).indexOf(newPassword) < 0);
    }
};

// Runs without a GUI application, so the test needs no display. The .moc include after it is
// needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServerSession)
#include "tst_server_session.moc"
