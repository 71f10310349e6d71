// Document lists, downloads, key changes and deletions, with rights and
// clearance, over real gRPC on both backends.

#include "tests/appserver/ServerClient.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <grpc/grpc.h>
#include <thread>

using namespace dv::test;

namespace {

// Keeps the order of the reply's rows, so a comparison with an expected list checks the order the
// server sent as well as the names.
QStringList Names(const google::protobuf::RepeatedPtrField<v1::DocumentRow>& rows)
{
    QStringList out;
    for (const auto& r : rows)
        out << Q(r.name());
    return out;
}

// The result comes in two layers: the returned status says whether the call itself went through,
// while a refusal by the server's rules arrives as a good status with reply->ok() false. Callers
// check both. The document is picked by visit, class and present comment, with no file name, which
// is why two documents with one comment are ambiguous. Level, type and source are plain ints in a
// row, so a swapped pair would compile.
grpc::Status UpdateKeys(ServerClient& client, const FixtureVisit& visit, int docClass, const QString& present,
                        const QString& comment, int level, int type, int source, v1::UpdateDocumentKeysReply* reply)
{
    // A gRPC client context serves one call, so a new one is made and prepared here instead of
    // being kept with the client.
    grpc::ClientContext ctx;
    client.Prepare(ctx);
    v1::UpdateDocumentKeysRequest req;
    *req.mutable_visit() = Ref(visit);
    req.set_doc_class(docClass);
    req.set_present_comment(S(present));
    req.set_new_comment(S(comment));
    req.set_level(level);
    req.set_type(type);
    req.set_source(source);
    return client.Stub().UpdateDocumentKeys(&ctx, req, reply);
}

// Unlike a key change, a deletion names the document by its comment and its file name together, so
// the tests can make one of them wrong while the other stays right. As with UpdateKeys, a refusal
// shows in reply->ok() and not in the returned status.
grpc::Status Delete(ServerClient& client, const FixtureVisit& visit, int docClass, const QString& name,
                    const QString& fileName, v1::DeleteDocumentReply* reply)
{
    grpc::ClientContext ctx;
    client.Prepare(ctx);
    v1::DeleteDocumentRequest req;
    *req.mutable_visit() = Ref(visit);
    req.set_visit_id(visit.id);
    req.set_doc_class(docClass);
    req.set_name(S(name));
    req.set_file_name(S(fileName));
    return client.Stub().DeleteDocument(&ctx, req, reply);
}

// Looks the document up through the fixture and not through the server under test, so the expected
// values do not depend on the replies being checked. The first match wins when comments repeat.
// Without a match an empty document comes back, so callers test its id or content first where a
// wrong comment could otherwise pass unnoticed.
FixtureDocument ByComment(const ServerFixture& fx, int visitId, const QString& comment)
{
    for (const FixtureDocument& d : fx.Documents(visitId))
        if (d.comment == comment)
            return d;
    return {};
}

} // namespace

// Each test builds its own fixture, so a damaged store file or a deleted document in one cannot
// disturb the next. Refusals are checked in two ways: downloads answer with a gRPC error code,
// while lists, key changes and deletions answer with a good status and a reply whose ok() is false
// and whose message gives the reason.
class TestServerDocuments : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // gRPC stays initialised from row to row. A download that fills its
    // connection's socket, cut or not, makes gRPC watch the connection from
    // a backup poller on its executor thread, in rounds of up to 10 s; a
    // shutdown of the whole library (when the last gRPC object goes) waits
    // for the round to end.
    void initTestCase() { grpc_init(); }

    // The same visit is read by two users. Clearance 3 sees all five documents, clearance 1 just
    // the two at its level. The expected names stand in the order the server must list them,
    // images apart from objects.
    void listShowsOnlyDocumentsWithinClearance_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("images");
        QTest::addColumn<QStringList>("objects");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s doctor level 3", t)
                << b << kDoctorUser << kDoctorPassword << QStringList{"Admission form", "Scanned page", "X-ray report"}
                << QStringList{"Lab result", "Nurse notes"};
            QTest::addRow("%s viewer level 1", t)
                << b << kViewerUser << kViewerPassword << QStringList{"Admission form"} << QStringList{"Nurse notes"};
        }
    }
    void listShowsOnlyDocumentsWithinClearance()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QStringList, images);
        QFETCH(QStringList, objects);
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(user.toUtf8(), password.toUtf8()));
        v1::ReadVisitDocumentsReply reply;
        QVERIFY(client.Documents(fx.Visit(kThaiVN1), &reply).ok());
        QVERIFY(reply.ok());
        QCOMPARE(Names(reply.images()), images);
        QCOMPARE(Names(reply.objects()), objects);
        const FixtureDocument form = ByComment(fx, fx.Visit(kThaiVN1).id, QStringLiteral("Admission form"));
        // Row 0 exists and is the admission form for both users: the comparison of names above
        // would have ended the test otherwise.
        QCOMPARE(Q(reply.images(0).file_name()), form.fileName);
        QCOMPARE(reply.images(0).level(), 1);
        QCOMPARE(reply.images(0).type(), 1);
        QCOMPARE(reply.images(0).source(), 1);

        // A visit with no documents is listed empty without complaint.
        QVERIFY(client.Documents(fx.Visit(kLatinAN1), &reply).ok());
        // The reply object is used again. Parsing a response clears what the message held before,
        // so the zero below speaks for this visit and not for the last one.
        QVERIFY(reply.ok());
        QCOMPARE(reply.images_size() + reply.objects_size(), 0);
    }

    void listRefusals_data() { DV_BACKEND_ROWS(); }
    void listRefusals()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::ReadVisitDocumentsReply reply;

        // The call itself succeeds and the refusal is in the reply. The image count is checked
        // too, so that a refusal cannot carry part of the list with it.
        QVERIFY(client.Documents(fx.Visit(kThaiVN3), &reply).ok());
        QVERIFY(!reply.ok());
        QVERIFY(Q(reply.message()).contains(QStringLiteral("off-line")));
        QCOMPARE(reply.images_size(), 0);

        // A copy of a real visit with one key changed: the rest stays right, so the refusal can be
        // put down to that key alone.
        FixtureVisit unknown = fx.Visit(kThaiVN1);
        unknown.key1 = QStringLiteral("no-such-key");
        QVERIFY(client.Documents(unknown, &reply).ok());
        QVERIFY(!reply.ok());
        QCOMPARE(Q(reply.message()), QStringLiteral("The visit was not found."));

        // The keys of one patient's visit with another patient's HN.
        FixtureVisit crossed = fx.Visit(kThaiVN1);
        crossed.hn = QString::fromLatin1(kLatinHN);
        QVERIFY(client.Documents(crossed, &reply).ok());
        QVERIFY(!reply.ok());
        QCOMPARE(reply.images_size(), 0);

        // A visit held by another server is not listed here.
        QVERIFY(client.Documents(fx.Visit(kThaiVNRemote), &reply).ok());
        // The refusal has to name the server that holds the visit, so that the user can be told
        // where to look.
        QVERIFY(!reply.ok());
        QVERIFY(Q(reply.message()).contains(QStringLiteral("127.0.0.1:1")));
    }

    void visitOnAnotherServer()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        // Started before the search, because the search reply has to carry this second server's
        // host.
        ServerFixture* second = fx.StartSecondServer();
        QVERIFY2(second, qPrintable(fx.Error()));
        ServerClient here(fx);
        QVERIFY(here.LogOnOk(kViewerUser, kViewerPassword));
        v1::SearchPatientReply search;
        const QDate today = QDate::currentDate();
        // The window runs from 25 to 15 days ago and must catch exactly one visit of this patient,
        // the one held elsewhere. A change to the fixture's visit dates has to keep that true.
        QVERIFY(here.Search(kThaiHN, today.addDays(-25), today.addDays(-15), &search).ok());
        QCOMPARE(search.visits_size(), 1);
        QCOMPARE(Q(search.visits(0).server_host()), second->Host());

        // The keys from this server's search read the documents there.
        ServerClient there(*second);
        // A log-on of its own: the session opened on the first server is not carried over to the
        // second.
        QVERIFY(there.LogOnOk(kViewerUser, kViewerPassword));
        v1::ReadVisitDocumentsReply docs;
        QVERIFY(there.Documents(fx.Visit(kThaiVNRemote), &docs).ok());
        QVERIFY(docs.ok());
        QCOMPARE(Names(docs.images()), QStringList{"Remote page"});
    }

    void downloadSendsTheFile_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("comment");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            // Five documents on two backends make ten rows. They cover images and objects and the
            // levels up to 3, which is why the test logs on as the doctor.
            for (const char* c : {"Admission form", "Scanned page", "X-ray report", "Nurse notes", "Lab result"})
                QTest::addRow("%s %s", t, c) << b << QString::fromLatin1(c);
        }
    }
    void downloadSendsTheFile()
    {
        QFETCH(QString, comment);
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        const FixtureDocument doc = ByComment(fx, visit.id, comment);
        // A comment that matches no fixture document gives an empty one. Stopping here shows that
        // mistake as what it is and not as a refused download.
        QVERIFY(!doc.content.isEmpty());
        QByteArray data;
        QString sha;
        const grpc::Status s = client.Download(visit, doc.fileName, doc.docClass, &data, &sha);
        QVERIFY2(s.ok(), s.error_message().c_str());
        QCOMPARE(data, doc.content);
        // The received bytes already equal the stored ones, so this checks that the digest sent
        // along belongs to that same content.
        QCOMPARE(sha, QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
    }

    // Every message on the wire is byte for byte what DocumentChunk
    // serialises to, so a client that parses the message reads it unchanged:
    // the size on the first, the digest on the last, the data in chunks of
    // at most 1 MiB. Sizes around the chunk's.
    void downloadMessagesAreDocumentChunks_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("messages");
        constexpr int MiB = 1024 * 1024;
        const int b = int(Backend::SQLite);
        // An empty file still takes one message, since the size and the digest have to travel in
        // something. Otherwise the count is the size divided by 1 MiB, rounded up.
        QTest::newRow("empty") << b << 0 << 1;
        QTest::newRow("one byte") << b << 1 << 1;
        QTest::newRow("a byte short of a chunk") << b << MiB - 1 << 1;
        // An exact multiple of the chunk size must not be followed by an empty message: 1,048,576
        // bytes give one message, and one byte more gives two.
        QTest::newRow("one chunk") << b << MiB << 1;
        QTest::newRow("a byte over") << b << MiB + 1 << 2;
        // 5 * 1,048,576 / 2 + 3 is 2,621,443 bytes: two full chunks take 2,097,152 and the third
        // message carries the remaining 524,291.
        QTest::newRow("two and a half") << b << 5 * MiB / 2 + 3 << 3;
    }
    void downloadMessagesAreDocumentChunks()
    {
        QFETCH(int, size);
        QFETCH(int, messages);
        DV_BACKEND_FIXTURE(fx);
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char((i * 7919) >> 3);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        const FixtureDocument doc = fx.AddDocument(visit.id, 1, QStringLiteral("Wire check"), content, ".tif");
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        // The messages as raw bytes, before any parsing, since a parsed chunk could no longer show
        // how it was encoded.
        std::vector<std::string> wire;
        const grpc::Status s = client.RawDownload(visit, doc.fileName, &wire);
        QVERIFY2(s.ok(), s.error_message().c_str());
        QCOMPARE(int(wire.size()), messages);
        QByteArray data;
        for (size_t i = 0; i < wire.size(); ++i) {
            v1::DocumentChunk chunk;
            QVERIFY(chunk.ParseFromString(wire[i]));
            // Parsing accepts more than one encoding of the same message, such as fields in
            // another order or a zero written out. Serialising again and comparing catches those,
            // which the parse alone would let through.
            QCOMPARE(chunk.SerializeAsString(), wire[i]);
            QVERIFY(chunk.data().size() <= size_t(1024 * 1024));
            // Later messages must leave the size at 0, the default, so a receiver learns the total
            // from the first message alone.
            QCOMPARE(chunk.total_size(), i == 0 ? qint64(size) : 0);
            // Compares "is empty" with "is not the last". With one message, i + 1 < 1 is false, so
            // that single message must carry both the size and the digest; with three, the first
            // two must have no digest.
            QCOMPARE(chunk.sha256().empty(), i + 1 < wire.size());
            if (i + 1 == wire.size())
                QCOMPARE(Q(chunk.sha256()),
                         QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
            data.append(chunk.data().data(), qsizetype(chunk.data().size()));
        }
        QCOMPARE(data, content);
    }

    // The look-ups every call makes keep their statements prepared between
    // calls, but no call leaves a read open: a checkpoint that must wait for
    // every reader folds the whole log back into the database.
    void callsLeaveNoReadOpen()
    {
        ServerFixture fx;
        QVERIFY(fx.Ok());
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        const FixtureDocument doc = ByComment(fx, visit.id, QStringLiteral("Admission form"));
        // Several rounds, so that later calls meet statements prepared by earlier ones. Each round
        // also asks for a file that does not exist, because a look-up that finds no row has to end
        // its read just like one that does.
        for (int i = 0; i < 4; ++i) {
            v1::ReadVisitDocumentsReply list;
            QVERIFY(client.Documents(visit, &list).ok());
            QByteArray data;
            QVERIFY(client.Download(visit, doc.fileName, doc.docClass, &data).ok());
            QByteArray missing;
            QCOMPARE(client.Download(visit, QStringLiteral("no-such-file.tif"), 1, &missing).error_code(),
                     grpc::StatusCode::NOT_FOUND);
        }
        {
            // The block makes the query and the database handle go away before removeDatabase
            // below, which Qt requires: a connection still in use cannot be removed cleanly.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("checkpoint"));
            db.setDatabaseName(fx.Db().connection);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // SQLite reports a checkpoint held up by a reader in the result row and not as a
            // failed statement. A successful exec therefore proves nothing yet; the first column,
            // 0 when it was not blocked, is what counts.
            QVERIFY(q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 0); // not stopped by a reader
        }
        QSqlDatabase::removeDatabase(QStringLiteral("checkpoint"));
    }

    void downloadRefusals_data() { DV_BACKEND_ROWS(); }
    void downloadRefusals()
    {
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        // The order of this test matters: the checks on intact files come first, since the last
        // steps overwrite and then shorten the file of the admission form.
        const FixtureDocument secret = ByComment(fx, visit.id, QStringLiteral("X-ray report")); // level 3
        const FixtureDocument open = ByComment(fx, visit.id, QStringLiteral("Admission form"));
        ServerClient viewer(fx);
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        QByteArray data;
        // A document above the viewer's clearance gets the same code as a file name that does not
        // exist, so the answer does not reveal that the document is there.
        QCOMPARE(viewer.Download(visit, secret.fileName, 1, &data).error_code(), grpc::StatusCode::NOT_FOUND);
        QVERIFY(data.isEmpty());
        // The right file name with another visit's keys, or the wrong class.
        QCOMPARE(viewer.Download(fx.Visit(kThaiVN2), open.fileName, 1, &data).error_code(),
                 grpc::StatusCode::NOT_FOUND);
        QCOMPARE(viewer.Download(visit, open.fileName, 2, &data).error_code(), grpc::StatusCode::NOT_FOUND);
        // Names that would leave the content store.
        for (const char* bad : {"../docserver.db", "/etc/passwd", "..", ".incoming", "a/b.tif", ""})
            QCOMPARE(viewer.Download(visit, QString::fromLatin1(bad), 1, &data).error_code(),
                     grpc::StatusCode::INVALID_ARGUMENT);
        // An off-line visit's files stay in the archive.
        const FixtureVisit old = fx.Visit(kThaiVN3);
        // value(0) gives an empty document if the list has none. Its empty file name would be
        // answered with INVALID_ARGUMENT, as in the loop above, so a missing fixture document
        // fails this check instead of crashing the test.
        QCOMPARE(viewer.Download(old, fx.Documents(old.id).value(0).fileName, 1, &data).error_code(),
                 grpc::StatusCode::FAILED_PRECONDITION);
        // A file damaged on the server's disk: the digest sent is the one
        // taken at import, so the receiver sees the damage...
        QFile f(QDir(fx.Db().contentStore).filePath(open.fileName));
        // ReadWrite keeps the file's content, where WriteOnly would cut it to nothing. Four bytes
        // are replaced in place and the length stays the same, so this is a case of changed
        // content and not of a wrong size.
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(10);
        f.write("XXXX");
        f.close();
        QString sha;
        // The download itself succeeds: changed content of the right length is left for the
        // receiver to find by comparing the digests.
        QVERIFY(viewer.Download(visit, open.fileName, 1, &data, &sha).ok());
        QCOMPARE(sha, QString::fromLatin1(QCryptographicHash::hash(open.content, QCryptographicHash::Sha256).toHex()));
        QVERIFY(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() != sha.toLatin1());
        // ...and a shortened one is refused outright.
        QVERIFY(f.resize(100));
        // With 100 bytes left, the file no longer has the length it was stored with, and the
        // download fails instead of delivering a short document.
        QCOMPARE(viewer.Download(visit, open.fileName, 1, &data).error_code(), grpc::StatusCode::DATA_LOSS);
    }

    // A store file cut short while it is being sent (a shared mount failing,
    // an outside hand): the download ends with an error and the server goes
    // on serving. Over TLS the server itself reads every byte it encrypts.
    void fileCutShortWhileSent_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain text") << false;
        QTest::newRow("tls") << true;
    }
    void fileCutShortWhileSent()
    {
        QFETCH(bool, tls);
        // Declared before the fixture and so destroyed after it: the certificate and key files
        // stay in place for as long as the server runs.
        QTemporaryDir pair;
        ServerFixture::Options options;
        std::string caPem;
        if (tls) {
            options.tlsCertFile = pair.filePath(QStringLiteral("cert.pem"));
            options.tlsKeyFile = pair.filePath(QStringLiteral("key.pem"));
            QVERIFY(MakeTestCertificate(options.tlsCertFile, options.tlsKeyFile));
            // The server's own certificate is read back and given to the client as its trusted
            // root, so no separate authority is needed. In the plain text row caPem stays empty
            // and the trust options are not used.
            QFile ca(options.tlsCertFile);
            QVERIFY(ca.open(QIODevice::ReadOnly));
            caPem = ca.readAll().toStdString();
        }
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        grpc::SslCredentialsOptions trust;
        trust.pem_root_certs = caPem;
        ServerClient client(
            grpc::CreateChannel(S(fx.Host()), tls ? grpc::SslCredentials(trust) : grpc::InsecureChannelCredentials()),
            fx.ClassName());
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        // Far more than the connection's windows and buffers hold, so most
        // of it is still to be read when the file is cut.
        QByteArray content(48 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((i * 7919) >> 5);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        const FixtureDocument doc = fx.AddDocument(visit.id, 1, QStringLiteral("Long scan"), content, ".tif");

        grpc::ClientContext ctx;
        client.Prepare(ctx);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = Ref(visit);
        req.set_file_name(S(doc.fileName));
        // Uses the stub directly, because the test has to step in between two reads, and a helper
        // that returns the whole file leaves no place for that.
        auto reader = client.Stub().DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        // The first chunk has to arrive before the file is cut. Cut earlier, the download would be
        // refused at the start with the same DATA_LOSS code, and the test would pass without
        // having reached the case it is about.
        QVERIFY(reader->Read(&chunk));
        qint64 received = qint64(chunk.data().size());
        // Leaves 1,048,576 of 50,331,648 bytes, so the server runs out of file while it still owes
        // the client most of the announced size.
        QVERIFY(QFile::resize(QDir(fx.Db().contentStore).filePath(doc.fileName), 1024 * 1024));
        // Read returns false once the stream has ended, and then Finish gives the final status.
        // What was already under way when the file was cut may still arrive, so the test fixes no
        // exact number of bytes.
        while (reader->Read(&chunk))
            received += qint64(chunk.data().size());
        const grpc::Status s = reader->Finish();
        QVERIFY(!s.ok());
        QCOMPARE(s.error_code(), grpc::StatusCode::DATA_LOSS);
        QVERIFY(received < content.size());

        // The server is still there, for this client and the next.
        QByteArray data;
        const FixtureDocument open = ByComment(fx, visit.id, QStringLiteral("Admission form"));
        QVERIFY(client.Download(visit, open.fileName, open.docClass, &data).ok());
        QCOMPARE(data, open.content);
    }

    void updateKeys_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("present");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("refusal"); // empty: stored
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            // Type 14 is accepted here and 15 refused further down, which pins the upper end of
            // the types. Levels 0 and 4 are refused on both sides of the range 1 to 3.
            QTest::addRow("%s stored", t) << b << "Referral"
                                          << "Referral letter" << 1 << 14 << 8 << "";
            QTest::addRow("%s thai comment", t) << b << "Referral"
                                                << "ใบส่งตัว" << 1 << 2 << 3 << "";
            QTest::addRow("%s unknown", t) << b << "No such"
                                           << "X" << 1 << 1 << 1 << "not found";
            // No fixture document has this comment; the test adds two of them itself before the
            // call.
            QTest::addRow("%s ambiguous", t) << b << "Twin"
                                             << "X" << 1 << 1 << 1 << "More than one";
            QTest::addRow("%s level 0", t) << b << "Referral"
                                           << "X" << 0 << 1 << 1 << "security level";
            QTest::addRow("%s level 4", t) << b << "Referral"
                                           << "X" << 4 << 1 << 1 << "security level";
            QTest::addRow("%s type 15", t) << b << "Referral"
                                           << "X" << 1 << 15 << 1 << "document type";
            QTest::addRow("%s source 0", t) << b << "Referral"
                                            << "X" << 1 << 1 << 0 << "document source";
            // Level 2 is a valid level but above the clerk's clearance of 1. It must be refused
            // for that reason and not as an unknown level, hence the different message.
            QTest::addRow("%s above clearance", t) << b << "Referral"
                                                   << "X" << 2 << 1 << 1 << "above your own";
            // Two spaces, not an empty string: a comment of nothing but blanks has to count as
            // empty.
            QTest::addRow("%s empty comment", t) << b << "Referral"
                                                 << "  " << 1 << 1 << 1 << "enter a comment";
        }
    }
    void updateKeys()
    {
        QFETCH(QString, present);
        QFETCH(QString, comment);
        QFETCH(int, level);
        QFETCH(int, type);
        QFETCH(int, source);
        QFETCH(QString, refusal);
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        // Added twice with the same comment and class, so that the present comment alone cannot
        // tell them apart. The rows that do not ask for them run with them present as well.
        fx.AddDocument(visit.id, 1, QStringLiteral("Twin"), ServerFixture::PngPage(), QStringLiteral("png"));
        fx.AddDocument(visit.id, 1, QStringLiteral("Twin"), ServerFixture::PngPage(), QStringLiteral("png"));
        ServerClient clerk(fx); // may add documents, clearance 1
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        v1::UpdateDocumentKeysReply reply;
        QVERIFY(UpdateKeys(clerk, visit, 1, present, comment, level, type, source, &reply).ok());
        QCOMPARE(reply.ok(), refusal.isEmpty());
        // For the rows that are stored, refusal is empty and every message contains the empty
        // string, so this line checks something only when a refusal is expected.
        QVERIFY2(Q(reply.message()).contains(refusal), reply.message().c_str());
        // A stored change is looked up under its new comment. After a refusal the document must
        // still be found under the old one, which by itself shows that the comment was not
        // changed.
        const FixtureDocument doc = ByComment(fx, visit.id, refusal.isEmpty() ? comment : QStringLiteral("Referral"));
        QVERIFY(doc.id != 0);
        if (refusal.isEmpty()) {
            QCOMPARE(doc.level, level);
            QCOMPARE(doc.type, type);
            QCOMPARE(doc.source, source);
        } else {
            // The referral starts with type 3, and the refused rows send 1 or 15. A refusal that
            // had stored its values would show here; a new refused row must not use type 3.
            QCOMPARE(doc.type, 3); // unchanged
        }
        // The object of the same visit is not touched by an image change.
        QCOMPARE(ByComment(fx, visit.id, QStringLiteral("Letter")).type, 7);
    }

    void updateKeysDoesNotReachAboveClearance_data() { DV_BACKEND_ROWS(); }
    void updateKeysDoesNotReachAboveClearance()
    {
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        v1::UpdateDocumentKeysReply reply;
        // The new keys are all within the clerk's rights, level 1 included. What must stop the
        // change is the document's present level 3; otherwise a clerk could lower the level of a
        // document and then read it.
        QVERIFY(UpdateKeys(clerk, visit, 1, QStringLiteral("X-ray report"), QStringLiteral("Renamed"), 1, 1, 1, &reply)
                    .ok());
        QVERIFY(!reply.ok());
        QCOMPARE(ByComment(fx, visit.id, QStringLiteral("X-ray report")).level, 3);
    }

    void deleteHidesAndKeeps_data() { DV_BACKEND_ROWS(); }
    void deleteHidesAndKeeps()
    {
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const FixtureDocument doc = ByComment(fx, visit.id, QStringLiteral("Referral"));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        v1::DeleteDocumentReply reply;

        // The name must match the file: a stale list entry deletes nothing.
        QVERIFY(Delete(clerk, visit, 1, QStringLiteral("Letter"), doc.fileName, &reply).ok());
        QVERIFY(!reply.ok());
        QVERIFY(Delete(clerk, visit, 2, QStringLiteral("Referral"), doc.fileName, &reply).ok());
        QVERIFY(!reply.ok());
        QVERIFY(Delete(clerk, fx.Visit(kThaiVN1), 1, QStringLiteral("Referral"), doc.fileName, &reply).ok());
        QVERIFY(!reply.ok());
        QVERIFY(Delete(clerk, visit, 1, QStringLiteral("Referral"), QStringLiteral("../x"), &reply).ok());
        QVERIFY(!reply.ok());
        // The four attempts above each got one thing wrong: the name, the class, the visit, and
        // the file name. Both of the visit's documents must still be there.
        QCOMPARE(fx.Documents(visit.id).size(), 2);

        QVERIFY(Delete(clerk, visit, 1, QStringLiteral("Referral"), doc.fileName, &reply).ok());
        QVERIFY2(reply.ok(), reply.message().c_str());
        v1::ReadVisitDocumentsReply list;
        QVERIFY(clerk.Documents(visit, &list).ok());
        // The deleted image is gone from the list while the visit's object stays, so the deletion
        // reached one document and not the visit.
        QCOMPARE(list.images_size(), 0);
        QCOMPARE(list.objects_size(), 1);
        QByteArray data;
        QCOMPARE(clerk.Download(visit, doc.fileName, 1, &data).error_code(), grpc::StatusCode::NOT_FOUND);
        // The row and the file are kept.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT deleted_by FROM documents WHERE id = ?"), {doc.id}).toString(),
                 QString::fromLatin1(kClerkUser));
        QVERIFY(QFile::exists(QDir(fx.Db().contentStore).filePath(doc.fileName)));
        // Deleting it again is refused.
        QVERIFY(Delete(clerk, visit, 1, QStringLiteral("Referral"), doc.fileName, &reply).ok());
        QVERIFY(!reply.ok());
    }

    void deleteNeedsClearance_data() { DV_BACKEND_ROWS(); }
    void deleteNeedsClearance()
    {
        DV_BACKEND_FIXTURE(fx);
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        const FixtureDocument secret = ByComment(fx, visit.id, QStringLiteral("X-ray report"));
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        v1::DeleteDocumentReply reply;
        // Name and file name are right here, so the refusal can come only from the document's
        // level.
        QVERIFY(Delete(clerk, visit, 1, secret.comment, secret.fileName, &reply).ok());
        QVERIFY(!reply.ok());
        QCOMPARE(fx.Documents(visit.id).size(), 5);
    }

    // Two sessions change one document at once, each from the list it read
    // before the other's change: one change is made and audited, the other
    // is refused (as it is when the two come one after the other) and leaves
    // no audit row. A row lock of the test's holds both changes between their
    // reads and their writes. PostgreSQL shows who waits for a lock; on
    // SQLite the same writes follow the same rule.
    void racingChangesOfOneDocument_data()
    {
        // An empty string stands for a deletion and other text for a key change to that comment.
        // The test relies on this again when it works out which change won.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("keys and keys") << "Second look"
                                       << "Third look";
        QTest::newRow("delete and delete") << ""
                                           << "";
        QTest::newRow("delete and keys") << ""
                                         << "Second look";
    }
    void racingChangesOfOneDocument()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        if (!ServerFixture::PostgresAvailable())
            QSKIP("DV_TEST_PG is not set: no PostgreSQL server to test against");
        ServerFixture fx({.backend = Backend::PostgreSQL});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const FixtureVisit visit = fx.Visit(kLatinVN1);
        const FixtureDocument doc = ByComment(fx, visit.id, QStringLiteral("Referral"));
        QVERIFY(doc.id != 0);
        // Two clients with a log-on each, so the calls come from two sessions of the same account.
        ServerClient a(fx), b(fx);
        QVERIFY(a.LogOnOk(kClerkUser, kClerkPassword));
        QVERIFY(b.LogOnOk(kClerkUser, kClerkPassword));
        // Counted after both log-ons, so that their audit rows are not taken for rows of the race.
        const int auditBefore = fx.AuditRows().size();

        // The transaction stays open across the following calls of the fixture. Exec and Scalar
        // have to use the same connection: the query below starts from its own backend as the
        // holder of this lock.
        QVERIFY(fx.Exec(QStringLiteral("BEGIN")));
        // In PostgreSQL a row locked FOR UPDATE can still be read by plain selects, while updates
        // of it wait. Both changes therefore get past their reads and stop at their writes.
        QVERIFY(fx.Exec(QStringLiteral("SELECT 1 FROM documents WHERE id = ? FOR UPDATE"), {doc.id}));
        // Runs on the worker threads, so it reports through a flag and leaves the test macros to
        // the main thread. The flag is true only if the call went through and the server also
        // accepted the change.
        auto change = [&](ServerClient& client, const QString& comment, bool* ok) {
            if (comment.isEmpty()) {
                v1::DeleteDocumentReply reply;
                *ok = Delete(client, visit, 1, doc.comment, doc.fileName, &reply).ok() && reply.ok();
            } else {
                v1::UpdateDocumentKeysReply reply;
                *ok = UpdateKeys(client, visit, 1, doc.comment, comment, 1, 3, 1, &reply).ok() && reply.ok();
            }
        };
        bool firstOk = false, secondOk = false;
        std::thread one([&] { change(a, first, &firstOk); });
        std::thread two([&] { change(b, second, &secondOk); });
        // Both have read the document and wait to write it: one for the
        // test's lock, the other for the first's lock of the row.
        const QString waiting = QStringLiteral(
            "WITH RECURSIVE held(pid) AS (SELECT pg_backend_pid() UNION SELECT l.pid FROM pg_locks l, held h "
            "WHERE NOT l.granted AND h.pid = ANY(pg_blocking_pids(l.pid))) SELECT COUNT(*) - 1 FROM held");
        // The result is kept and checked after the joins. A failing QVERIFY returns at once, and
        // destroying a thread that was not joined ends the program. The query starts from the
        // test's backend and adds whoever waits, directly or not, for one already found: if A
        // waits for the test and B for A, it finds three and subtracts the test itself, giving 2.
        const bool bothWaited = QTest::qWaitFor([&] { return fx.Scalar(waiting).toInt() == 2; }, 20000);
        // Releases the row before the joins; while the test held it, both threads would go on
        // waiting and the joins with them.
        QVERIFY(fx.Exec(QStringLiteral("ROLLBACK")));
        one.join();
        two.join();
        QVERIFY(bothWaited);

        // Either session may win, so the test asks for exactly one success and works out the
        // winner afterwards.
        QCOMPARE(int(firstOk) + int(secondOk), 1);
        const QStringList added = fx.AuditRows().mid(auditBefore);
        QStringList changes, refusals;
        for (const QString& row : added) {
            // The bar belongs to the prefix: without it, "delete" would match "delete-refused"
            // too, and a refusal would be counted as a change.
            if (row.startsWith(QLatin1String("update-keys|")) || row.startsWith(QLatin1String("delete|")))
                changes << row;
            if (row.startsWith(QLatin1String("update-keys-refused|")) ||
                row.startsWith(QLatin1String("delete-refused|")))
                refusals << row;
        }
        QCOMPARE(changes.size(), 1);
        QCOMPARE(refusals.size(), 1);
        const QString made = firstOk ? first : second;
        if (made.isEmpty()) {
            QVERIFY(changes[0].startsWith(QLatin1String("delete|")));
            QCOMPARE(fx.Scalar(QStringLiteral("SELECT deleted FROM documents WHERE id = ?"), {doc.id}).toInt(), 1);
            // If the deletion won, the old comment must still be there: the losing key change has
            // written nothing to the hidden row.
            QCOMPARE(fx.Scalar(QStringLiteral("SELECT comment FROM documents WHERE id = ?"), {doc.id}).toString(),
                     doc.comment);
        } else {
            QVERIFY(changes[0].contains(made));
            // The other way round, a key change that won must leave the document undeleted, with
            // the winner's comment and not the loser's.
            QCOMPARE(fx.Scalar(QStringLiteral("SELECT deleted FROM documents WHERE id = ?"), {doc.id}).toInt(), 0);
            QCOMPARE(fx.Scalar(QStringLiteral("SELECT comment FROM documents WHERE id = ?"), {doc.id}).toString(),
                     made);
        }
    }
};

// Runs the tests with a core application, without a display. The moc include after it is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerDocuments)
#include "tst_server_documents.moc"
