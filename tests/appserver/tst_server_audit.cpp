// The audit trail: one row per action, with account and patient, and never a
// password or token.

#include "tests/appserver/ServerClient.h"

#include "appserver/Clock.h"

#include <QtTest>

using namespace dv::test;

// The tests act through ServerClient and then read the trail back from the fixture. A row arrives
// as text with fields parted by a vertical bar: action, account, HN, details. The peer is not
// among them and is queried separately.
class TestServerAudit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyActionIsRecorded_data() { DV_BACKEND_ROWS(); }
    void everyActionIsRecorded()
    {
        DV_BACKEND_FIXTURE(fx);
        const QDate today = QDate::currentDate();
        // A client of its own for the failed logon, so the clerk's client starts without any trace
        // of it.
        ServerClient wrong(fx);
        QVERIFY(!wrong.LogOnOk(kClerkUser, "not-the-password"));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const FixtureVisit visit = fx.Visit(kLatinVN1);

        v1::SearchPatientReply search;
        QVERIFY(clerk.Search(kLatinHN, today.addYears(-2), today, &search).ok());
        v1::ReadVisitDocumentsReply list;
        QVERIFY(clerk.Documents(visit, &list).ok());
        QByteArray data;
        // The file name comes from the list just read, which is the way a viewer would learn it.
        QVERIFY(clerk.Download(visit, Q(list.images(0).file_name()), 1, &data).ok());
        {
            // The block ends the context's life with its call. A ClientContext must not be used
            // twice, so each direct call below has one of its own.
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::UpdateDocumentKeysRequest req;
            *req.mutable_visit() = Ref(visit);
            // The document is named by its class and present comment, and just the comment changes
            // here. The fixture has to hold a document "Letter" in class 2 for this to succeed.
            req.set_doc_class(2);
            req.set_present_comment("Letter");
            req.set_new_comment("Letter to GP");
            req.set_level(1);
            req.set_type(7);
            req.set_source(1);
            v1::UpdateDocumentKeysReply reply;
            QVERIFY(clerk.Stub().UpdateDocumentKeys(&ctx, req, &reply).ok() && reply.ok());
        }
        v1::UploadReply up;
        // HeaderFor puts the document into class 1, which the delete request below has to repeat.
        QVERIFY(clerk.Upload(HeaderFor(visit, QStringLiteral("Added")), "abc", &up).ok() && up.ok());
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::DeleteDocumentRequest req;
            *req.mutable_visit() = Ref(visit);
            req.set_visit_id(visit.id);
            req.set_doc_class(1);
            req.set_name("Added");
            // The name under which the server stored the upload, taken from its reply; the name
            // sent in the header is not relied on.
            req.set_file_name(up.file_name());
            v1::DeleteDocumentReply reply;
            QVERIFY(clerk.Stub().DeleteDocument(&ctx, req, &reply).ok() && reply.ok());
        }
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::OfflineRequest req;
            // The request holds a visit id and no HN, yet the row is expected with the patient's
            // HN. The server must therefore look the patient up from the visit.
            req.set_visit_id(fx.Visit(kThaiVN3).id);
            v1::OfflineReply reply;
            QVERIFY(clerk.Stub().RequestOffline(&ctx, req, &reply).ok());
        }
        // Expected in the trail with a prefix, so "print" becomes image-print.
        for (const char* action : {"print", "save", "copy"}) {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::RecordImageUseRequest req;
            req.set_action(action);
            *req.mutable_visit() = Ref(visit);
            req.set_document_name("Referral");
            req.set_detail("Office printer");
            v1::RecordImageUseReply reply;
            QVERIFY(clerk.Stub().RecordImageUse(&ctx, req, &reply).ok());
        }
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::RecordImageUseRequest req;
            // An action outside the known ones must be refused, or a client could write words of
            // its own choosing into the trail.
            req.set_action("rm -rf");
            v1::RecordImageUseReply reply;
            QCOMPARE(clerk.Stub().RecordImageUse(&ctx, req, &reply).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        }
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::FindPatientsRequest req;
            req.set_name_part("smith");
            v1::FindPatientsReply reply;
            QVERIFY(clerk.Stub().FindPatients(&ctx, req, &reply).ok());
        }

        // Read once after the last call, so the checks below work on one snapshot of the trail.
        // Their order does not matter, and a failure prints the lot.
        const QStringList rows = fx.AuditRows();
        const QString all = rows.join(QLatin1Char('\n'));
        // Looks for one row in which action, account and HN agree together; three separate text
        // searches could be satisfied by three different rows. The value() calls return an empty
        // string for a field that is not there, so a short row simply does not match.
        auto has = [&](const QString& action, const QString& hn) {
            for (const QString& r : rows) {
                const QStringList f = r.split(QLatin1Char('|'));
                if (f.value(0) == action && f.value(1) == QLatin1String(kClerkUser) && f.value(2) == hn)
                    return true;
            }
            return false;
        };
        const QString latin = QString::fromLatin1(kLatinHN);
        // A failed logon is entered under the account that was tried, with no patient.
        QVERIFY2(has(QStringLiteral("logon-failed"), {}), qPrintable(all));
        QVERIFY2(has(QStringLiteral("logon"), {}), qPrintable(all));
        QVERIFY2(has(QStringLiteral("search"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("read-documents"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("download"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("update-keys"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("import"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("delete"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("offline-request"), QString::fromLatin1(kThaiHN)), qPrintable(all));
        QVERIFY2(has(QStringLiteral("image-print"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("image-save"), latin), qPrintable(all));
        QVERIFY2(has(QStringLiteral("image-copy"), latin), qPrintable(all));
        // A search by name concerns no single patient, so the HN stays empty.
        QVERIFY2(has(QStringLiteral("find-patients"), {}), qPrintable(all));
        // Searched in the joined text, so a secret would be found in whichever of the returned
        // fields it stood.
        QVERIFY(!all.contains(QLatin1String(kClerkPassword)));
        QVERIFY(!all.contains(QLatin1String("not-the-password")));
        QVERIFY(!all.contains(QString::fromStdString(clerk.Token())));
        // Each row names where the call came from.
        const QString peer = fx.Scalar(QStringLiteral("SELECT peer FROM audit WHERE action = 'download'")).toString();
        QVERIFY2(peer.contains(QStringLiteral("127.0.0.1")), qPrintable(peer));
    }

    // What a user typed stands in the row as typed, whatever it holds:
    // text that looks like the row's own place-holders ("%1") must not
    // shift the figures written after it (a level lowered would read as
    // unchanged).
    void detailsHoldTheTextAsTyped()
    {
        // Runs on the fixture's default options alone, as what matters here is how the text is put
        // together.
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::UpdateDocumentKeysRequest req;
            *req.mutable_visit() = Ref(visit);
            req.set_doc_class(2);
            req.set_present_comment("Letter");
            // Chained QString::arg calls replace the lowest marker in the text so far, including
            // one that a value brought in. From "%1 level %2", arg("Letter %1") and then arg(1)
            // would give "Letter 1 level %2".
            req.set_new_comment("Letter %1 to %2");
            // Level, type and source are three different figures, so one that lands in the wrong
            // place shows up in the pattern below.
            req.set_level(1);
            req.set_type(7);
            req.set_source(3);
            v1::UpdateDocumentKeysReply reply;
            QVERIFY(clerk.Stub().UpdateDocumentKeys(&ctx, req, &reply).ok() && reply.ok());
        }
        v1::FindPatientsReply patients;
        // No patient bears this name, so the row is expected to count 0 patients; the typed text
        // must still be there unchanged.
        QVERIFY(clerk.FindPatients(QStringLiteral("smith%1"), &patients).ok());
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::FindInRecordRequest req;
            req.set_hn(kLatinHN);
            req.set_text("a1c%1%2");
            v1::FindInRecordReply reply;
            QVERIFY(clerk.Stub().FindInRecord(&ctx, req, &reply).ok() && reply.ok());
        }
        QStringList details;
        // Takes everything from the fourth field to the end, so details that contain a vertical
        // bar themselves stay whole.
        for (const QString& r : fx.AuditRows())
            details << r.section(QLatin1Char('|'), 3);
        const QString all = details.join(QLatin1Char('\n'));
        // Anchored at both ends, so nothing may be missing or added after the source. The first
        // word is left open, because the test does not depend on which it is.
        const QRegularExpression keys(
            QStringLiteral("^\\S+ \"Letter\" -> \"Letter %1 to %2\" level 1 type 7 source 3$"));
        QVERIFY2(details.indexOf(keys) >= 0, qPrintable(all));
        // QStringList::contains compares whole entries, so the details must equal this text
        // exactly.
        QVERIFY2(details.contains(QStringLiteral("\"smith%1\": 0 patients")), qPrintable(all));
        QVERIFY2(details.contains(QStringLiteral("\"a1c%1%2\": 0 hits")), qPrintable(all));
    }

    // A refused call leaves a row: who (when known), from where, what was
    // asked for and why it was refused.
    void refusedCallsAreAudited_data()
    {
        // The column must be called `backend`, since DV_BACKEND_FIXTURE fetches it by that name.
        // DV_BACKEND_ROWS does not fit, as each backend is combined with seven refusals, which
        // gives 14 rows such as "sqlite expired session".
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("refusal");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            for (const char* r : {"above clearance", "without the right", "unknown token", "expired session",
                                  "disabled since", "shown refusal", "import only"})
                QTest::addRow("%s %s", t, r) << b << QString::fromLatin1(r);
        }
    }
    void refusedCallsAreAudited()
    {
        QFETCH(QString, refusal);
        // Declared before the fixture and so destroyed after it: the server does not outlive the
        // clock.
        dv::appserver::TestClock clock;
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        // The document that the download cases ask for. Its file name must turn up in the details
        // of the refusal.
        const FixtureDocument secret =
            fx.AddDocument(visit.id, 1, QStringLiteral("Secret"), ServerFixture::PngPage(), QStringLiteral(".png"), 3);
        const QDate today = QDate::currentDate();
        ServerClient client(fx);
        // These defaults suit a refused download by an unknown caller. The branches set the
        // account they log on with, and "shown refusal" changes the action and the thing asked for
        // as well.
        QString account, action = QStringLiteral("download-refused"), asked = secret.fileName;
        // Starts as OK and stays so in the "shown refusal" case, which the later checks on `s`
        // rely on.
        grpc::Status s;
        QByteArray data;
        // Not run until a branch calls it, after the logon, clock or account has been brought into
        // the state under test.
        auto download = [&] { return client.Download(visit, secret.fileName, 1, &data); };
        if (refusal == QLatin1String("above clearance")) {
            account = QString::fromLatin1(kViewerUser);
            QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
            s = download();
        } else if (refusal == QLatin1String("without the right")) {
            account = QString::fromLatin1(kNobodyUser);
            QVERIFY(client.LogOnOk(kNobodyUser, kNobodyPassword));
            s = download();
        } else if (refusal == QLatin1String("unknown token")) {
            // No logon took place, so the server cannot know who is calling and the row's account
            // must be empty.
            client.SetToken("0123456789abcdef");
            s = download();
        } else if (refusal == QLatin1String("expired session")) {
            account = QString::fromLatin1(kDoctorUser);
            QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
            // Moves time on by 31 minutes without waiting, which the case expects to end the
            // session.
            clock.Advance(std::chrono::minutes(31));
            s = download();
        } else if (refusal == QLatin1String("disabled since")) {
            account = QString::fromLatin1(kDoctorUser);
            QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
            // Changed in the database behind the running session, after a logon that succeeded.
            // The refusal shows that the account is looked at again on later calls and not just at
            // logon.
            QVERIFY(fx.Exec(QStringLiteral("UPDATE accounts SET disabled = 1 WHERE name = ?"), {kDoctorUser}));
            s = download();
        } else if (refusal == QLatin1String("shown refusal")) {
            // A refusal the user reads (ok = false) is audited too.
            account = QString::fromLatin1(kDoctorUser);
            action = QStringLiteral("read-documents-refused");
            asked = QString::fromLatin1(kThaiVN3);
            QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
            v1::ReadVisitDocumentsReply reply;
            // The call itself succeeds and the refusal stands in the reply, so the status alone
            // would not reveal it.
            QVERIFY(client.Documents(fx.Visit(kThaiVN3), &reply).ok());
            QVERIFY(!reply.ok());
        } else if (refusal == QLatin1String("import only")) {
            account = QString::fromLatin1(kImporterUser);
            QVERIFY(client.LogOnOk(kImporterUser, kImporterPassword));
            s = download();
        }
        // UNAVAILABLE is what the client library reports when it cannot reach the server.
        // Accepting it would let a dead server pass as a refusal.
        if (action == QLatin1String("download-refused"))
            QVERIFY2(!s.ok() && s.error_code() != grpc::StatusCode::UNAVAILABLE, s.error_message().c_str());
        // Not a byte of the document may arrive before the refusal.
        QVERIFY(data.isEmpty());

        // The bar after the action makes the filter match up to the end of its name. Exactly one
        // row is wanted: none would hide the refusal, two would count it double.
        const QStringList rows = fx.AuditRows().filter(action + QLatin1Char('|'));
        QCOMPARE(rows.size(), 1);
        const QStringList f = rows[0].split(QLatin1Char('|'));
        QCOMPARE(f.value(1), account);
        // The patient comes from the visit that was asked for, so the HN is expected even when the
        // caller is unknown.
        const QString hn = action == QLatin1String("download-refused") ? visit.hn : QString::fromLatin1(kThaiHN);
        QCOMPARE(f.value(2), hn);
        QVERIFY2(f.value(3).contains(asked), qPrintable(rows[0]));
        // The details open with the same message that the caller received, so trail and answer
        // agree. The "shown refusal" case is left out, its status being OK.
        if (!s.ok())
            QVERIFY2(f.value(3).startsWith(Q(s.error_message())), qPrintable(rows[0]));
        const QString peer = fx.Scalar(QStringLiteral("SELECT peer FROM audit WHERE action = ?"), {action}).toString();
        QVERIFY2(peer.contains(QStringLiteral("127.0.0.1")), qPrintable(peer));
        // "download|" does not match "download-refused|", so this shows that the refused call was
        // not entered as a successful download too.
        QCOMPARE(fx.AuditRows().filter(QStringLiteral("download|")).size(), 0);
        Q_UNUSED(today);
    }

    // An import-only account finds the patient and the visit and lists
    // captions, but gets no document's content.
    void importOnlyReadsNoDocument_data() { DV_BACKEND_ROWS(); }
    // Walks through what the account may do and what it may not, in the order of an import: find
    // the patient, pick the visit, see what is there, add a document.
    void importOnlyReadsNoDocument()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient importer(fx);
        v1::LogOnReply logOn;
        QVERIFY(importer.LogOn(kImporterUser, kImporterPassword, &logOn).ok() && logOn.logged_on());
        // The flag is false although the searches below succeed: finding the patient and visit to
        // import into does not depend on this right.
        QVERIFY(!logOn.can_search());
        QVERIFY(logOn.can_add_documents());
        const QDate today = QDate::currentDate();
        const FixtureVisit visit = fx.Visit(kLatinVN1);

        v1::SearchPatientReply search;
        QVERIFY(importer.Search(kLatinHN, today.addYears(-5), today, &search).ok());
        QVERIFY(search.visits_size() > 0);
        {
            grpc::ClientContext ctx;
            importer.Prepare(ctx);
            v1::FindPatientsRequest req;
            req.set_name_part("smith");
            v1::FindPatientsReply reply;
            QVERIFY(importer.Stub().FindPatients(&ctx, req, &reply).ok());
            QCOMPARE(reply.patients_size(), 1);
        }
        v1::ReadVisitDocumentsReply list;
        QVERIFY(importer.Documents(visit, &list).ok() && list.ok());
        QVERIFY(list.images_size() > 0);
        // The caption is visible, so someone importing can see what the visit already holds.
        QVERIFY(!list.images(0).name().empty());

        QByteArray data;
        // The account knows the file name from the list, so the refusal rests on its rights and
        // not on a document that could not be found.
        QCOMPARE(importer.Download(visit, Q(list.images(0).file_name()), 1, &data).error_code(),
                 grpc::StatusCode::PERMISSION_DENIED);
        QVERIFY(data.isEmpty());
        {
            grpc::ClientContext ctx;
            importer.Prepare(ctx);
            v1::RecordImageUseRequest req;
            // A valid action, unlike the one refused in everyActionIsRecorded, so the error must
            // come from the missing right: PERMISSION_DENIED and not INVALID_ARGUMENT.
            req.set_action("print");
            *req.mutable_visit() = Ref(visit);
            req.set_document_name("Referral");
            v1::RecordImageUseReply reply;
            QCOMPARE(importer.Stub().RecordImageUse(&ctx, req, &reply).error_code(),
                     grpc::StatusCode::PERMISSION_DENIED);
        }
        // What it is for still works.
        v1::UploadReply up;
        QVERIFY(importer.Upload(HeaderFor(visit, QStringLiteral("Scanned")), "abc", &up).ok() && up.ok());
    }
};

QTEST_GUILESS_MAIN(TestServerAudit)
#include "tst_server_audit.moc"
