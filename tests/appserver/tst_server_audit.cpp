// The audit trail: one row per action, with account and patient, and never a
// password or token.

#include "tests/appserver/ServerClient.h"

#include <QtTest>

using namespace dv::test;

class TestServerAudit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyActionIsRecorded_data() { DV_BACKEND_ROWS(); }
    void everyActionIsRecorded()
    {
        DV_BACKEND_FIXTURE(fx);
        const QDate today = QDate::currentDate();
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
        QVERIFY(clerk.Download(visit, Q(list.images(0).file_name()), 1, &data).ok());
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::UpdateDocumentKeysRequest req;
            *req.mutable_visit() = Ref(visit);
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
        QVERIFY(clerk.Upload(HeaderFor(visit, QStringLiteral("Added")), "abc", &up).ok() && up.ok());
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::DeleteDocumentRequest req;
            *req.mutable_visit() = Ref(visit);
            req.set_visit_id(visit.id);
            req.set_doc_class(1);
            req.set_name("Added");
            req.set_file_name(up.file_name());
            v1::DeleteDocumentReply reply;
            QVERIFY(clerk.Stub().DeleteDocument(&ctx, req, &reply).ok() && reply.ok());
        }
        {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::OfflineRequest req;
            req.set_visit_id(fx.Visit(kThaiVN3).id);
            v1::OfflineReply reply;
            QVERIFY(clerk.Stub().RequestOffline(&ctx, req, &reply).ok());
        }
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

        const QStringList rows = fx.AuditRows();
        const QString all = rows.join(QLatin1Char('\n'));
        auto has = [&](const QString& action, const QString& hn) {
            for (const QString& r : rows) {
                const QStringList f = r.split(QLatin1Char('|'));
                if (f.value(0) == action && f.value(1) == QLatin1String(kClerkUser) && f.value(2) == hn)
                    return true;
            }
            return false;
        };
        const QString latin = QString::fromLatin1(kLatinHN);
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
        QVERIFY2(has(QStringLiteral("find-patients"), {}), qPrintable(all));
        QVERIFY(!all.contains(QLatin1String(kClerkPassword)));
        QVERIFY(!all.contains(QLatin1String("not-the-password")));
        QVERIFY(!all.contains(QString::fromStdString(clerk.Token())));
        // Each row names where the call came from.
        const QString peer = fx.Scalar(QStringLiteral("SELECT peer FROM audit WHERE action = 'download'")).toString();
        QVERIFY2(peer.contains(QStringLiteral("127.0.0.1")), qPrintable(peer));
    }
};

QTEST_GUILESS_MAIN(TestServerAudit)
#include "tst_server_audit.moc"
