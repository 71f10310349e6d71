// Finding text in a patient's recognised pages, and the marks of what is new
// since a user last opened a visit, over real gRPC on both backends. The
// pages' words are stored as recognition would store them.

#include "tests/appserver/ServerClient.h"

#include "appserver/Sql.h"
#include "appserver/TextIndex.h"

#include <QtTest>

using namespace dv::test;
namespace app = dv::appserver;

namespace {

// Words laid out left to right on one line, each 100 pixels apart.
QVector<app::RecognisedWord> Line(const QStringList& words, int y = 100)
{
    // A box is 20 pixels wide for each UTF-16 unit of its word, and the next box begins 15 pixels
    // after it ends. "HbA1c" (5 units) spans x 50 to 150, "7.2" starts at 165 and a third word at
    // 240. Tests that compare boxes rebuild them with this same function, so its numbers may
    // change without breaking them.
    QVector<app::RecognisedWord> out;
    int x = 50;
    for (const QString& w : words) {
        out.append({w, QRect(x, y, 20 * int(w.size()), 30)});
        x += 20 * int(w.size()) + 15;
    }
    return out;
}

// Gives the id of the first document in the visit whose comment is exactly this text, or 0 when
// there is none. Seed takes 0 as a failure.
int DocumentId(const ServerFixture& fx, const char* visitNumber, const char* comment)
{
    // The visit is looked up afresh by its number on each call, so documents added to the fixture
    // during a test are seen too.
    for (const FixtureDocument& d : fx.Documents(fx.Visit(QString::fromLatin1(visitNumber)).id))
        if (d.comment == QLatin1String(comment))
            return d.id;
    return 0;
}

// Writes the words straight into the database that the fixture's server reads, so a page has text
// without recognition having run. The document is named by visit number and comment because its id
// is known only to the fixture.
void Seed(ServerFixture& fx, const char* visitNumber, const char* comment, int page,
          const QVector<app::RecognisedWord>& words)
{
    QSqlDatabase c = app::ThreadConnection(fx.Db());
    const int id = DocumentId(fx, visitNumber, comment);
    // QVERIFY2 leaves Seed only, not the test that called it: the test is marked as failed but
    // runs on without the page, so later failures may follow from this one.
    QVERIFY2(id > 0, comment);
    app::StorePageWords(c, id, page, words);
}

// The pages of the Thai patient's record with known text: a level 1 page in
// the newest visit, a level 3 page there, a two-page document of the
// admission, the off-line visit's page and the Latin patient's referral.
void SeedRecord(ServerFixture& fx)
{
    // The first words hold a percent sign, a Thai run with no spaces and a Latin word after it.
    // The search rows below lean on this exact order and spacing, so a change here alters many
    // expected snippets.
    Seed(fx, kThaiVN1, "Admission form", 1,
         Line({QStringLiteral("HbA1c"), QStringLiteral("7.2"), QStringLiteral("100%"),
               QStringLiteral("ผู้ป่วยแพ้ยาเพนิซิลลิน"), QStringLiteral("Penicillin")}));
    Seed(fx, kThaiVN1, "X-ray report", 1, Line({QStringLiteral("HbA1c"), QStringLiteral("secret")}));
    // The same word in three spellings of case, spread over the record, shows that matching
    // ignores case while the snippet keeps the case that was stored.
    Seed(fx, kThaiAN1, "Discharge summary", 1, Line({QStringLiteral("hba1c"), QStringLiteral("6.1")}));
    Seed(fx, kThaiAN1, "Discharge summary", 2, Line({QStringLiteral("Follow"), QStringLiteral("HBA1C")}));
    // This page and the next hold the common word as well, so a search that strayed to the
    // off-line visit or to the other patient would show up as an extra hit.
    Seed(fx, kThaiVN3, "Old page", 1, Line({QStringLiteral("HbA1c"), QStringLiteral("archived")}));
    Seed(fx, kLatinVN1, "Referral", 1, Line({QStringLiteral("HbA1c"), QStringLiteral("other")}));
}

// Returns the transport status alone. A search that was understood but refused comes back with an
// OK status and ok() false in the reply, so callers check both. With maxHits left at 0 the tests
// below still get their hits, so 0 does not mean "no hits".
grpc::Status Find(ServerClient& client, const QString& hn, const QString& text, v1::FindInRecordReply* reply,
                  int maxHits = 0)
{
    // A gRPC client context serves one call, so it is made here and not shared between searches.
    grpc::ClientContext ctx;
    client.Prepare(ctx);
    v1::FindInRecordRequest req;
    req.set_hn(S(hn));
    req.set_text(S(text));
    req.set_max_hits(maxHits);
    return client.Stub().FindInRecord(&ctx, req, reply);
}

// "document page: before[hit]after" of each hit.
QStringList Hits(const v1::FindInRecordReply& reply)
{
    QStringList out;
    // The last three texts go in through one arg() call, which fills its places in a single pass.
    // Set one by one, a percent sign and digit inside a snippet could be taken for the next place
    // marker.
    for (const auto& h : reply.hits())
        out << QStringLiteral("%1 %2: %3[%4]%5")
                   .arg(Q(h.document_name()))
                   .arg(h.page())
                   .arg(Q(h.snippet_before()), Q(h.snippet_hit()), Q(h.snippet_after()));
    return out;
}

// Keeps the order of the reply, so comparing with a list checks the order of the visits as well as
// their marks.
QStringList NewVisits(const v1::SearchPatientReply& reply)
{
    QStringList out;
    for (const auto& v : reply.visits())
        if (v.has_new())
            out << Q(v.number());
    return out;
}

// Image documents come first and objects after them, each in reply order; expected lists must be
// written the same way round.
QStringList NewDocuments(const v1::ReadVisitDocumentsReply& reply)
{
    QStringList out;
    for (const auto& d : reply.images())
        if (d.is_new())
            out << Q(d.name());
    for (const auto& d : reply.objects())
        if (d.is_new())
            out << Q(d.name());
    return out;
}

} // namespace

// Each test makes its own fixture, so pages stored, visits opened or tables dropped in one test or
// data row do not reach the next. Tests with a _data partner run once per row; those rows carry a
// "backend" number which no test body fetches itself.
class TestServerFindText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Asks before any log-on: a client learns that the server can find text without having a
    // session yet.
    void activationOffersFind()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient client(fx);
        grpc::ClientContext ctx;
        client.Prepare(ctx);
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        req.set_protocol_version(1);
        v1::ActivateReply reply;
        QVERIFY(client.Stub().Activate(&ctx, req, &reply).ok());
        QVERIFY(reply.find_in_record());
    }

    // The expected hits are written in the form Hits() gives. Each text is tried on both backends
    // with the same expectation, so the two search implementations must agree on matches, order
    // and snippets.
    void findsTextInTheRecord_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("hits");
        const QString doctor = QString::fromLatin1(kDoctorUser);
        const QString viewer = QString::fromLatin1(kViewerUser);
        const QString admission = QStringLiteral("Admission form 1: ");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            // Newest visit first; the level 3 report only for the doctor;
            // never the off-line visit nor another patient.
            QTest::addRow("%s latin any case, viewer", t)
                << b << viewer << "hba1c"
                << QStringList{admission + "[HbA1c] 7.2 100% ผู้ป่วยแพ้ยาเพนิซิลลิน", "Discharge summary 1: [hba1c] 6.1",
                               "Discharge summary 2: Follow [HBA1C]"};
            // Typed in capitals this time, by the user who may also read level 3. The extra hit
            // stands second, beside the other document of its visit and before the admission's
            // pages.
            QTest::addRow("%s latin any case, doctor", t)
                << b << doctor << "HBA1C"
                << QStringList{admission + "[HbA1c] 7.2 100% ผู้ป่วยแพ้ยาเพนิซิลลิน", "X-ray report 1: [HbA1c] secret",
                               "Discharge summary 1: [hba1c] 6.1", "Discharge summary 2: Follow [HBA1C]"};
            // The match begins in the middle of a word, and the brackets split the word there:
            // "Hb" stays outside the hit. The snippet ends before "Penicillin", because 43
            // characters follow the hit up to the page's end and that is more than the snippet
            // takes.
            QTest::addRow("%s inside a word", t)
                << b << viewer << "A1c"
                << QStringList{admission + "Hb[A1c] 7.2 100% ผู้ป่วยแพ้ยาเพนิซิลลิน", "Discharge summary 1: hb[a1c] 6.1",
                               "Discharge summary 2: Follow HB[A1C]"};
            // Two characters is the shortest text accepted, see badTextIsAnsweredClearly. Of the
            // stored pages only the one with "6.1" holds "6.".
            QTest::addRow("%s two characters", t)
                << b << viewer << "6." << QStringList{"Discharge summary 1: hba1c [6.]1"};
            // Outer spaces are dropped and inner runs count as one, so the text becomes "a1c 7.2"
            // and matches across the gap between two words. Here 39 characters follow the hit and
            // they are shown to the end, "Penicillin" included.
            QTest::addRow("%s across words", t)
                << b << viewer << "  a1c   7.2 "
                << QStringList{admission + "Hb[A1c 7.2] 100% ผู้ป่วยแพ้ยาเพนิซิลลิน Penicillin"};
            QTest::addRow("%s thai inside a word", t)
                << b << viewer << "แพ้ยา" << QStringList{admission + "HbA1c 7.2 100% ผู้ป่วย[แพ้ยา]เพนิซิลลิน Penicillin"};
            // A space typed between Thai letters is ignored, as the stored run has none. The hit
            // is shown as stored, without the space.
            QTest::addRow("%s thai typed with a space", t)
                << b << viewer << "แพ้ ยา" << QStringList{admission + "HbA1c 7.2 100% ผู้ป่วย[แพ้ยา]เพนิซิลลิน Penicillin"};
            // Between Thai and Latin the space counts: the hit runs from inside the Thai word over
            // the space into "Penicillin", which is matched without regard to case.
            QTest::addRow("%s thai and latin", t)
                << b << viewer << "ซิลลิน penicillin"
                << QStringList{admission + "HbA1c 7.2 100% ผู้ป่วยแพ้ยาเพนิ[ซิลลิน Penicillin]"};
            // Read as a wildcard, the percent sign would let "0%" match more than the two
            // characters that end "100%".
            QTest::addRow("%s percent is a percent", t)
                << b << viewer << "0%" << QStringList{admission + "HbA1c 7.2 10[0%] ผู้ป่วยแพ้ยาเพนิซิลลิน Penicillin"};
            // As a one-character wildcard the underscore would match the "A" of "HbA1c"; taken
            // literally it finds nothing.
            QTest::addRow("%s underscore is an underscore", t) << b << viewer << "Hb_1c" << QStringList{};
            // This would match "HbA1c" if the text were run as a regular expression.
            QTest::addRow("%s no pattern", t) << b << viewer << "H.*c" << QStringList{};
            // The unpaired quote must be plain text to the index too: the search succeeds with no
            // hits and is not answered with a syntax error.
            QTest::addRow("%s quote", t) << b << viewer << "\"HbA1c" << QStringList{};
            QTest::addRow("%s statement", t) << b << viewer << "x'); DROP TABLE page_text; --" << QStringList{};
            // Read as a query, the OR would find the pages with "HbA1c" or "6.1". As one literal
            // text it is on no page.
            QTest::addRow("%s search syntax", t) << b << viewer << "HbA1c OR 6.1 NEAR(a b) *" << QStringList{};
            // If the backslash were taken as an escape for the percent sign, this would find
            // "100%". No stored page has a backslash.
            QTest::addRow("%s backslash", t) << b << viewer << "\\%" << QStringList{};
            // Asked by the doctor, who can see more of the record than the viewer, so the empty
            // answer is not a matter of level.
            QTest::addRow("%s not there", t) << b << doctor << "creatinine" << QStringList{};
        }
    }
    // Stores the pages, logs on as the row's user, searches and compares the hits as text. An
    // empty list in the row means a successful search without hits, not a refusal.
    void findsTextInTheRecord()
    {
        QFETCH(QString, user);
        QFETCH(QString, text);
        QFETCH(QStringList, hits);
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        ServerClient client(fx);
        // Picks the password from the user name. The rows name just the doctor and the viewer, so
        // a row with a third user would need its password added here.
        QVERIFY(
            client.LogOnOk(qPrintable(user), user == QLatin1String(kDoctorUser) ? kDoctorPassword : kViewerPassword));
        v1::FindInRecordReply reply;
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), text, &reply).ok());
        QVERIFY2(reply.ok(), reply.message().c_str());
        QCOMPARE(Hits(reply), hits);
        // The hits of these rows, at most four, stay under the limit that applies when max_hits is
        // 0.
        QVERIFY(!reply.truncated());
        // The table is still there after the statement-like text.
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("hba1c"), &reply).ok());
        // At least three and not an exact number, because the viewer gets three hits for this word
        // and the doctor four.
        QVERIFY(reply.hits_size() >= 3);
    }

    void hitsCarryTheirPageAndBoxes_data() { DV_BACKEND_ROWS(); }
    void hitsCarryTheirPageAndBoxes()
    {
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        v1::FindInRecordReply reply;
        // "7.2 100" takes in the whole of "7.2" and a part of "100%", and occurs on one page only.
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("7.2 100"), &reply).ok());
        QCOMPARE(reply.hits_size(), 1);
        const v1::TextHit& hit = reply.hits(0);
        // Enough to open the visit and the document as the lists do.
        const FixtureVisit vn1 = fx.Visit(QString::fromLatin1(kThaiVN1));
        QCOMPARE(hit.visit_id(), vn1.id);
        QCOMPARE(Q(hit.visit().key1()), vn1.key1);
        QCOMPARE(Q(hit.visit().key2()), vn1.key2);
        QCOMPARE(Q(hit.visit().hn()), QString::fromLatin1(kThaiHN));
        QCOMPARE(Q(hit.visit_date()), vn1.date.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
        QCOMPARE(hit.page(), 1);
        QCOMPARE(Q(hit.document_name()), QStringLiteral("Admission form"));
        QByteArray data;
        // The file name carried by the hit is enough, with the visit, to fetch the page itself, so
        // a client need not list the documents first.
        QVERIFY(client.Download(vn1, Q(hit.file_name()), 1, &data).ok());
        QVERIFY(!data.isEmpty());
        // The boxes of the two words the hit covers, as they were stored.
        const QVector<app::RecognisedWord> words =
            Line({QStringLiteral("HbA1c"), QStringLiteral("7.2"), QStringLiteral("100%")});
        // A partly matched word gives its whole box. The hit's two boxes are words 1 and 2 of the
        // line, at x 165 with width 60 and x 240 with width 80; word 0, "HbA1c", lies before the
        // hit, hence the i + 1 below.
        QCOMPARE(hit.boxes_size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QRect stored = words[i + 1].box;
            QCOMPARE(QRect(hit.boxes(i).x(), hit.boxes(i).y(), hit.boxes(i).width(), hit.boxes(i).height()), stored);
        }
    }

    // Thai letters recognised one by one are stored as the word they
    // make, with one box; a new line starts a new word.
    void thaiLettersApartAreOneWord_data() { DV_BACKEND_ROWS(); }
    void thaiLettersApartAreOneWord()
    {
        DV_BACKEND_FIXTURE(fx);
        // Six single letters, then a Latin word that ends the Thai run, then two Thai words on a
        // second line at y 200. The letters are 15 pixels apart, near enough to be joined.
        QVector<app::RecognisedWord> words =
            Line({QStringLiteral("ร"), QStringLiteral("า"), QStringLiteral("ย"), QStringLiteral("ง"),
                  QStringLiteral("า"), QStringLiteral("น"), QStringLiteral("Lab")});
        words += Line({QStringLiteral("ผล"), QStringLiteral("ตรวจ")}, 200);
        Seed(fx, kThaiVN2, "Follow-up", 1, words);
        // SeedRecord is not called here, so this is the only page in the state 'done' and the
        // query gives one row. The joined Thai words have no space inside them, while a single
        // space parts them from "Lab".
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT text FROM page_text WHERE state = 'done'")).toString(),
                 QStringLiteral("รายงาน Lab ผลตรวจ"));
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        v1::FindInRecordReply reply;
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("รายงาน"), &reply).ok());
        QCOMPARE(Hits(reply), QStringList{"Follow-up 1: [รายงาน] Lab ผลตรวจ"});
        QCOMPARE(reply.hits(0).boxes_size(), 1);
        // The six boxes start at x 50, 85, 120, 155, 190 and 225, each 20 wide. United they are
        // one box from x 50 with width 195, which is what the single hit must carry.
        const QRect united = words[0].box.united(words[5].box);
        const v1::TextBox& b = reply.hits(0).boxes(0);
        QCOMPARE(QRect(b.x(), b.y(), b.width(), b.height()), united);
        // The line's last Thai word and the next line's first stay apart.
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("งานผล"), &reply).ok());
        QCOMPARE(reply.hits_size(), 0);
    }

    // Rows on both sides of the permitted length, 2 to 200 characters. The messages are compared
    // word for word, so a change of wording in the server must be made here too.
    void badTextIsAnsweredClearly_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString shortText = QStringLiteral("Please type at least 2 characters to find.");
        const QString longText = QStringLiteral("The text to find is too long (at most 200 characters).");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s empty", t) << b << "" << shortText;
            QTest::addRow("%s one character", t) << b << "H" << shortText;
            // Four characters as typed but one after trimming: the length is measured without the
            // outer spaces.
            QTest::addRow("%s one thai character", t) << b << "  ก " << shortText;
            // One character over the limit. The test body tries exactly 200 as well, so the
            // boundary is pinned from both sides.
            QTest::addRow("%s 201 characters", t) << b << QString(201, QLatin1Char('a')) << longText;
            QTest::addRow("%s 1000 characters", t) << b << QString(1000, QLatin1Char('%')) << longText;
            // Each of these characters takes three bytes in UTF-8, 3000 in all, and the answer is
            // still the ordinary message about length.
            QTest::addRow("%s 1000 thai characters", t) << b << QString(1000, QChar(0x0E01)) << longText;
        }
    }
    void badTextIsAnsweredClearly()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        v1::FindInRecordReply reply;
        // A length that is not accepted is an answer to the user, so the call itself succeeds and
        // the reply carries the message. Compare the control character in findIsForReadersOnly,
        // which fails the call.
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), text, &reply).ok());
        QVERIFY(!reply.ok());
        QCOMPARE(Q(reply.message()), message);
        QCOMPARE(reply.hits_size(), 0);
        // 200 characters is still a search.
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QString(200, QLatin1Char('a')), &reply).ok());
        QVERIFY(reply.ok());
        QCOMPARE(reply.hits_size(), 0);
    }

    void findIsForReadersOnly_data() { DV_BACKEND_ROWS(); }
    void findIsForReadersOnly()
    {
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        // Both users can log on but may not read documents, which gives PERMISSION_DENIED. The
        // client without a session further down gets UNAUTHENTICATED, so the two cases stay
        // distinct.
        for (const auto& [user, password] :
             {std::pair{kImporterUser, kImporterPassword}, {kNobodyUser, kNobodyPassword}}) {
            ServerClient client(fx);
            QVERIFY(client.LogOnOk(user, password));
            v1::FindInRecordReply reply;
            QCOMPARE(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("hba1c"), &reply).error_code(),
                     grpc::StatusCode::PERMISSION_DENIED);
            QCOMPARE(reply.hits_size(), 0);
        }
        ServerClient anonymous(fx);
        v1::FindInRecordReply reply;
        QCOMPARE(Find(anonymous, QString::fromLatin1(kThaiHN), QStringLiteral("hba1c"), &reply).error_code(),
                 grpc::StatusCode::UNAUTHENTICATED);
        ServerClient viewer(fx);
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        // An unknown HN is an ordinary refusal in the reply, with a message for the user, and not
        // a failed call.
        QVERIFY(Find(viewer, QStringLiteral("9999999"), QStringLiteral("hba1c"), &reply).ok());
        QVERIFY(!reply.ok());
        QCOMPARE(Q(reply.message()), QStringLiteral("ไม่พบผู้ป่วย HN 9999999"));
        // The literal is split after \x01 because a hex escape takes in all hex digits that
        // follow, and "a1c" would become part of it. The control character fails the whole call as
        // an invalid argument.
        QCOMPARE(Find(viewer, QString::fromLatin1(kThaiHN),
                      QStringLiteral("hb\x01"
                                     "a1c"),
                      &reply)
                     .error_code(),
                 grpc::StatusCode::INVALID_ARGUMENT);
    }

    void searchesAreAudited_data() { DV_BACKEND_ROWS(); }
    // One search that is answered and one that is refused, and each leaves its own row. The
    // finding row holds the text and the number of hits; the refused row holds the message given
    // and the text asked for.
    void searchesAreAudited()
    {
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        v1::FindInRecordReply reply;
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("แพ้ยา"), &reply).ok());
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("x"), &reply).ok());
        const QStringList rows = fx.AuditRows();
        // contains() on a string list compares whole entries, so action, user, HN and detail must
        // all be exactly as written.
        QVERIFY2(rows.contains(QStringLiteral("find-text|viewer|%1|\"แพ้ยา\": 1 hits").arg(kThaiHN)),
                 qPrintable(rows.join(QLatin1Char('\n'))));
        QVERIFY2(rows.contains(QStringLiteral("find-text-refused|viewer|%1|Please type at least 2 characters to "
                                              "find.; asked text=x")
                                   .arg(kThaiHN)),
                 qPrintable(rows.join(QLatin1Char('\n'))));
    }

    void hitsStopAtTheLimit_data() { DV_BACKEND_ROWS(); }
    void hitsStopAtTheLimit()
    {
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::FindInRecordReply reply;
        // The doctor has four hits for this word. A limit of 2 cuts them and must say so; a limit
        // of 4 gives the same four but nothing was left out, so a full reply alone does not mean
        // truncated.
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("hba1c"), &reply, 2).ok());
        QCOMPARE(reply.hits_size(), 2);
        QVERIFY(reply.truncated());
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("hba1c"), &reply, 4).ok());
        QCOMPARE(reply.hits_size(), 4);
        QVERIFY(!reply.truncated());
        // Several hits on one page are hits of their own.
        Seed(fx, kThaiVN2, "Follow-up", 1, Line(QStringList(30, QStringLiteral("xyz"))));
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("xyz"), &reply, 25).ok());
        QCOMPARE(reply.hits_size(), 25);
        QVERIFY(reply.truncated());
        QCOMPARE(reply.hits(24).boxes_size(), 1);
        // The words are 60 wide with 15 between, so the 25th starts at 50 + 24 * 75 = 1850. That
        // its box matches shows hits within a page come in reading order and none is skipped.
        QCOMPARE(reply.hits(24).boxes(0).x(), Line(QStringList(30, QStringLiteral("xyz")))[24].box.x());
        // Hits do not overlap: "aaaaa" holds one "aaa", so the limit is
        // reached only with the next page's.
        Seed(fx, kThaiVN2, "Follow-up", 1, Line({QStringLiteral("aaaaa")}));
        // With overlaps "aaaaa" would give three hits and a limit of 2 would be exceeded. Counted
        // apart it gives one, and this page the second, so the limit of 2 is met exactly and
        // nothing is cut.
        Seed(fx, kThaiVN2, "Follow-up", 2, Line({QStringLiteral("aaa")}));
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("aaa"), &reply, 2).ok());
        QCOMPARE(reply.hits_size(), 2);
        QVERIFY(!reply.truncated());
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("aaa"), &reply, 1).ok());
        QCOMPARE(reply.hits_size(), 1);
        QVERIFY(reply.truncated());
    }

    // The index compacted (as the recognition threads do when idle) finds
    // what it found before, and takes new pages after.
    void compactedIndexFindsTheSame_data() { DV_BACKEND_ROWS(); }
    void compactedIndexFindsTheSame()
    {
        DV_BACKEND_FIXTURE(fx);
        SeedRecord(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::FindInRecordReply before, after;
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("a1c"), &before).ok());
        QSqlDatabase c = app::ThreadConnection(fx.Db());
        int steps = 0;
        // CompactTextIndex works in steps and returns true while it should be called again. The
        // bound turns a loop that would not end into a failed test.
        while (app::CompactTextIndex(c))
            QVERIFY(++steps < 1000);
        // A finished index stays finished: another call finds nothing to do.
        QCOMPARE(app::CompactTextIndex(c), false);
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("a1c"), &after).ok());
        QCOMPARE(Hits(after), Hits(before));
        Seed(fx, kThaiVN2, "Follow-up", 1, Line({QStringLiteral("late"), QStringLiteral("HbA1c")}));
        QVERIFY(Find(client, QString::fromLatin1(kThaiHN), QStringLiteral("a1c"), &after).ok());
        // The page stored after compaction brings exactly one more hit, so the old entries are
        // still found and are not doubled.
        QCOMPARE(after.hits_size(), before.hits_size() + 1);
    }

    void deletedAndWaitingPages_data() { DV_BACKEND_ROWS(); }
    void deletedAndWaitingPages()
    {
        DV_BACKEND_FIXTURE(fx);
        // Two sessions on one server, as the number of waiting pages depends on who asks.
        ServerClient viewer(fx), doctor(fx);
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const QString hn = QString::fromLatin1(kThaiHN);
        // Every image page waits, counted for those who may open it: five
        // at level 1 (the off-line visit's too), seven in all.
        v1::FindInRecordReply reply;
        QVERIFY(Find(viewer, hn, QStringLiteral("hba1c"), &reply).ok());
        QCOMPARE(reply.pages_waiting(), 5);
        QVERIFY(Find(doctor, hn, QStringLiteral("hba1c"), &reply).ok());
        QCOMPARE(reply.pages_waiting(), 7);
        SeedRecord(fx); // four of the pages, and a second one of a document
        QVERIFY(Find(viewer, hn, QStringLiteral("hba1c"), &reply).ok());
        // Of the viewer's five waiting pages three now have text: the admission form, the first
        // page of the discharge summary and the off-line visit's page. The summary's second page
        // gives a hit but was not among the five, so two remain.
        QCOMPARE(reply.pages_waiting(), 2);
        QCOMPARE(reply.hits_size(), 3);
        // A page that cannot be recognised waits no more and finds nothing.
        QSqlDatabase c = app::ThreadConnection(fx.Db());
        // Takes the follow-up page out of the queue without giving it words, which lowers the
        // count from 2 to 1.
        app::MarkPageNoText(c, DocumentId(fx, kThaiVN2, "Follow-up"), 1);
        QVERIFY(Find(viewer, hn, QStringLiteral("hba1c"), &reply).ok());
        QCOMPARE(reply.pages_waiting(), 1);
        // A deleted document's pages are neither found nor waited for.
        v1::DeleteDocumentReply deleted;
        {
            ServerClient clerk(fx);
            QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::DeleteDocumentRequest req;
            *req.mutable_visit() = Ref(fx.Visit(QString::fromLatin1(kThaiAN1)));
            req.set_doc_class(1);
            req.set_name("Discharge summary");
            const FixtureVisit an1 = fx.Visit(QString::fromLatin1(kThaiAN1));
            // The request names the document by its file as well as by class and name, and the
            // file name is known only to the fixture's list.
            for (const FixtureDocument& d : fx.Documents(an1.id))
                if (d.comment == QLatin1String("Discharge summary"))
                    req.set_file_name(S(d.fileName));
            QVERIFY(clerk.Stub().DeleteDocument(&ctx, req, &deleted).ok());
            QVERIFY(deleted.ok());
        }
        QVERIFY(Find(viewer, hn, QStringLiteral("hba1c"), &reply).ok());
        QCOMPARE(Hits(reply), QStringList{"Admission form 1: [HbA1c] 7.2 100% ผู้ป่วยแพ้ยาเพนิซิลลิน"});
        // The count stays at 1 because both pages of the deleted document already had their text.
        // Its two hits are gone, which leaves one of three.
        QCOMPARE(reply.pages_waiting(), 1);
        // Imported pages are queued as they arrive.
        v1::UploadReply uploaded;
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        QVERIFY(clerk
                    .Upload(HeaderFor(fx.Visit(QString::fromLatin1(kThaiVN2)), QStringLiteral("New scan")),
                            ServerFixture::BilevelTiff(), &uploaded)
                    .ok());
        QVERIFY(uploaded.ok());
        QVERIFY(Find(viewer, hn, QStringLiteral("hba1c"), &reply).ok());
        // The upload alone puts the new page in the queue: nothing here stores or marks it, and
        // the count goes from 1 to 2.
        QCOMPARE(reply.pages_waiting(), 2);
    }

    void upgradeQueuesTheImagesThere_data() { DV_BACKEND_ROWS(); }
    void upgradeQueuesTheImagesThere()
    {
        DV_BACKEND_FIXTURE(fx);
        const bool pg = app::IsPostgres(fx.Db());
        // The database as the step before left it, with its documents.
        const QStringList drops =
            pg ? QStringList{"DROP TABLE page_words", "DROP TABLE page_text", "DROP TABLE visit_opened",
                             "DROP FUNCTION queue_page_text() CASCADE"}
               : QStringList{"DROP TRIGGER documents_queue_text", "DROP TABLE page_text_fts", "DROP TABLE page_words",
                             "DROP TABLE page_text", "DROP TABLE visit_opened"};
        for (const QString& sql : drops)
            QVERIFY2(fx.Exec(sql), qPrintable(sql));
        // Sets the recorded schema number back to match the dropped tables. Otherwise EnsureSchema
        // would take the database as up to date and create nothing.
        QVERIFY(fx.Exec(QStringLiteral("UPDATE meta SET value = '5' WHERE name = 'schema'")));
        app::EnsureSchema(fx.Db());
        // Every image document of both patients, its first page.
        QCOMPARE(
            fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM page_text WHERE page = 1 AND state = 'waiting'")).toInt(),
            8);
        ServerClient doctor(fx);
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        v1::FindInRecordReply reply;
        QVERIFY(Find(doctor, QString::fromLatin1(kThaiHN), QStringLiteral("hba1c"), &reply).ok());
        QCOMPARE(reply.pages_waiting(), 7);
    }

    void newSinceLastOpened_data() { DV_BACKEND_ROWS(); }
    void newSinceLastOpened()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient viewer(fx), doctor(fx);
        QVERIFY(viewer.LogOnOk(kViewerUser, kViewerPassword));
        QVERIFY(doctor.LogOnOk(kDoctorUser, kDoctorPassword));
        const QDate today = QDate::currentDate();
        const QString hn = QString::fromLatin1(kThaiHN);
        v1::SearchPatientReply search;
        // Never opened: every visit with documents is new (the remote one's
        // documents are kept by its own server).
        QVERIFY(viewer.Search(hn, today.addYears(-5), today, &search).ok());
        // In the order the search replies. The visits are compared as a list, and mid(1) further
        // down means all of these but the first, the one that gets opened.
        const QStringList all = {kThaiVN1, kThaiVN2, kThaiAN1, kThaiVN3};
        QCOMPARE(NewVisits(search), all);

        const FixtureVisit vn1 = fx.Visit(QString::fromLatin1(kThaiVN1));
        v1::ReadVisitDocumentsReply docs;
        // Reading the documents is what counts as opening the visit. The reply still shows the
        // marks as they stood before, so the first read has them and the second, just below, has
        // none.
        QVERIFY(viewer.Documents(vn1, &docs).ok());
        QCOMPARE(NewDocuments(docs), (QStringList{"Admission form", "Nurse notes"}));
        QVERIFY(viewer.Documents(vn1, &docs).ok());
        QCOMPARE(NewDocuments(docs), QStringList{});
        QVERIFY(viewer.Search(hn, today.addYears(-5), today, &search).ok());
        QCOMPARE(NewVisits(search), all.mid(1));
        // Another user's marks are their own.
        QVERIFY(doctor.Search(hn, today.addYears(-5), today, &search).ok());
        // The viewer's reading of the visit leaves the doctor's marks alone: the moment of opening
        // is kept per user and visit.
        QCOMPARE(NewVisits(search), all);

        // A document above the viewer's level marks nothing for the viewer;
        // one at its level marks the visit and only itself.
        fx.AddDocument(vn1.id, 1, QStringLiteral("Secret scan"), ServerFixture::PngPage(), QStringLiteral("png"), 3);
        QVERIFY(viewer.Search(hn, today.addYears(-5), today, &search).ok());
        QCOMPARE(NewVisits(search), all.mid(1));
        fx.AddDocument(vn1.id, 2, QStringLiteral("Late result"), ServerFixture::TextObject(), QStringLiteral("txt"));
        QVERIFY(viewer.Search(hn, today.addYears(-5), today, &search).ok());
        QCOMPARE(NewVisits(search), all);
        QVERIFY(viewer.Documents(vn1, &docs).ok());
        // The older documents keep their state as read; a new arrival does not make the whole
        // visit new again.
        QCOMPARE(NewDocuments(docs), QStringList{"Late result"});
        QVERIFY(viewer.Search(hn, today.addYears(-5), today, &search).ok());
        QCOMPARE(NewVisits(search), all.mid(1));
        // The doctor opens the visit for the first time: all five, and the
        // secret one, are new to the doctor.
        QVERIFY(doctor.Documents(vn1, &docs).ok());
        // The five the visit began with and the two added above, "Secret scan" and "Late result".
        QCOMPARE(NewDocuments(docs).size(), 7);
    }
};

// Runs the tests with a core application, without a GUI. The .moc include after it is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerFindText)
#include "tst_server_findtext.moc"
