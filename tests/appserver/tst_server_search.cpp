// Patient search and patient look-up, over real gRPC on both backends.

#include "tests/appserver/ServerClient.h"

#include <QtTest>

using namespace dv::test;

namespace {

// The numbers stay in the order of the reply, so comparing them with an expected list checks the
// order of the rows as well as which rows came. A reply with no visits gives an empty list.
QStringList Numbers(const v1::SearchPatientReply& reply)
{
    QStringList out;
    for (const auto& v : reply.visits())
        out << Q(v.number());
    return out;
}

// Adds `names` as patients H000, H001 ... in that order; then the HNs a
// viewer's FindPatients of `part` gives (10 rows asked) and the HNs a plain
// scan of the names in their order gives.
void FindAsAScan(ServerFixture& fx, const QStringList& names, const QString& part, QStringList* found,
                 QStringList* scanned)
{
    // Pairs compare by name first and by HN second, so patients with equal names are expected in
    // the order of their HNs. The server has to break ties the same way for the comparison to
    // hold.
    QList<std::pair<QString, QString>> expected; // (name, hn) of the plain scan
    for (int i = 0; i < names.size(); ++i) {
        // Padding to three digits makes the text order of the HNs the same as their number order:
        // the eighth name gets H007, which sorts before H010. That holds for up to 1000 names.
        const QString hn = QStringLiteral("H%1").arg(i, 3, 10, QLatin1Char('0'));
        fx.AddPatient(hn, names[i]);
        // Both sides are case folded and the part is looked for as plain text anywhere in the
        // name, so no character of it acts as a pattern.
        if (names[i].toCaseFolded().contains(part.toCaseFolded()))
            expected.append({names[i], hn});
    }
    // QString's own comparison goes by UTF-16 code and not by the rules of a language: capitals
    // come before small letters, and Latin letters before Thai ones. A server that sorted by a
    // locale would give other rows once the list is cut to ten.
    std::sort(expected.begin(), expected.end());
    constexpr int kMaxRows = 10;
    // The cut comes after the sort, so the scan keeps the first ten by name and not the first ten
    // added.
    for (qsizetype i = 0; i < std::min<qsizetype>(kMaxRows, expected.size()); ++i)
        *scanned << expected[i].second;
    ServerClient client(fx);
    // A QVERIFY that fails in this helper returns from the helper only. Qt Test has recorded the
    // failure by then, and the calling test goes on to compare the two lists as far as they were
    // filled.
    QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
    v1::FindPatientsReply reply;
    QVERIFY(client.FindPatients(part, &reply, kMaxRows).ok());
    for (const auto& p : reply.patients())
        *found << Q(p.hn());
}

} // namespace

// Each test here builds its own fixture, logs on through a ServerClient and compares the reply
// with known rows. Qt Test calls a function ending in _data first and then runs the test of the
// same name once for each row it added. Those rows name the backend, so each of those cases runs
// on SQLite and on PostgreSQL. The first tests search one patient's visits by HN, the later ones
// look patients up by part of a name.
class TestServerSearch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The values of each row are streamed in the order of the columns: backend, HN, first and last
    // day as days before today, kind, number, limit, expected numbers. Kind 0 searches by period
    // alone, 1 by VN and 2 by AN.
    void searchFindsVisitsInPeriod_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("hn");
        QTest::addColumn<int>("firstDaysAgo");
        QTest::addColumn<int>("lastDaysAgo");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("number");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("numbers"); // most recent first
        // The newest visit stands first, so mid(0, 2) is the two most recent visits. A limit or a
        // shorter period always leaves the front part of this list.
        const QStringList all = {kThaiVN1, kThaiVNRemote, kThaiVN2, kThaiAN1, kThaiVN3};
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s five years", t) << b << kThaiHN << 5 * 365 << 0 << 0 << "" << 100 << all;
            QTest::addRow("%s limit 2", t) << b << kThaiHN << 5 * 365 << 0 << 0 << "" << 2 << all.mid(0, 2);
            QTest::addRow("%s limit 0 is no limit", t) << b << kThaiHN << 5 * 365 << 0 << 0 << "" << 0 << all;
            QTest::addRow("%s one year", t) << b << kThaiHN << 365 << 0 << 0 << "" << 100 << all.mid(0, 2);
            // Whole days: a visit at 09:30 ten days ago is found by a period
            // that starts or ends on that day.
            QTest::addRow("%s ends on visit day", t)
                << b << kThaiHN << 25 << 10 << 0 << "" << 100 << QStringList{kThaiVN1, kThaiVNRemote};
            QTest::addRow("%s starts on visit day", t) << b << kThaiHN << 10 << 0 << 0 << "" << 100 << all.mid(0, 1);
            QTest::addRow("%s single day", t) << b << kThaiHN << 10 << 10 << 0 << "" << 100 << all.mid(0, 1);
            // The visit of ten days ago must not spill into the next day, so day 9 alone finds
            // nothing.
            QTest::addRow("%s day after", t) << b << kThaiHN << 9 << 9 << 0 << "" << 100 << QStringList{};
            // Here the first day is today and the last is 25 days ago. The period given backwards
            // finds the same two visits as it would the right way round.
            QTest::addRow("%s dates swapped", t) << b << kThaiHN << 0 << 25 << 0 << "" << 100 << all.mid(0, 2);
            QTest::addRow("%s by VN", t) << b << kThaiHN << 5 * 365 << 0 << 1 << kThaiVN2 << 100
                                         << QStringList{kThaiVN2};
            QTest::addRow("%s by AN", t) << b << kThaiHN << 5 * 365 << 0 << 2 << kThaiAN1 << 100
                                         << QStringList{kThaiAN1};
            // A kind without a number does not narrow the search: the result is that of the "one
            // year" row.
            QTest::addRow("%s VN chosen, none typed", t) << b << kThaiHN << 365 << 0 << 1 << "" << 100 << all.mid(0, 2);
            // The number has to be of the kind asked for. This one belongs to the patient and lies
            // in the period, yet finds nothing as a VN.
            QTest::addRow("%s AN given as VN", t)
                << b << kThaiHN << 5 * 365 << 0 << 1 << kThaiAN1 << 100 << QStringList{};
            // A number does not lift the limits of the period. This visit is more than a year old,
            // as the "one year" row leaves it out, so 30 days do not reach it.
            QTest::addRow("%s VN outside period", t)
                << b << kThaiHN << 30 << 0 << 1 << kThaiVN2 << 100 << QStringList{};
            QTest::addRow("%s latin", t) << b << kLatinHN << 2 * 365 << 0 << 0 << "" << 100
                                         << QStringList{kLatinVN1, kLatinAN1};
            // The HN arrives with two spaces before it and one after it, and still names the
            // patient.
            QTest::addRow("%s hn with spaces", t)
                << b << QStringLiteral("  %1 ").arg(kLatinHN) << 30 << 0 << 0 << "" << 100 << QStringList{kLatinVN1};
            // The VN exists but belongs to the Thai patient; HN and number must both match.
            QTest::addRow("%s other patient's VN", t)
                << b << kLatinHN << 5 * 365 << 0 << 1 << kThaiVN1 << 100 << QStringList{};
        }
    }
    void searchFindsVisitsInPeriod()
    {
        QFETCH(QString, hn);
        QFETCH(int, firstDaysAgo);
        QFETCH(int, lastDaysAgo);
        QFETCH(int, kind);
        QFETCH(QString, number);
        QFETCH(int, limit);
        QFETCH(QStringList, numbers);
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        // The date is read once, so both ends of the period count back from the same day: 25 and
        // 10 days ago become today minus 25 and today minus 10.
        const QDate today = QDate::currentDate();
        v1::SearchPatientReply reply;
        QVERIFY(
            client.Search(hn, today.addDays(-firstDaysAgo), today.addDays(-lastDaysAgo), &reply, kind, number, limit)
                .ok());
        QCOMPARE(Numbers(reply), numbers);
        // The message is empty exactly when visits were found. An empty result is still a
        // successful call, with the reason in the message.
        QCOMPARE(reply.message().empty(), !numbers.isEmpty());
        // The patient's name comes back even when no visit matches, since every row asks for a
        // patient who exists.
        QVERIFY(!reply.patient_name().empty());
    }

    void searchRowsCarryTheVisit_data() { DV_BACKEND_ROWS(); }
    void searchRowsCarryTheVisit()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kClerkUser, kClerkPassword)); // may add documents: may search too
        const QDate today = QDate::currentDate();
        v1::SearchPatientReply reply;
        QVERIFY(client.Search(kThaiHN, today.addYears(-5), today, &reply).ok());
        QCOMPARE(Q(reply.patient_name()), QString::fromUtf8(kThaiName));
        QCOMPARE(reply.visits_size(), 5);
        for (const auto& row : reply.visits()) {
            // The expected visit is looked up by the row's own number, so this loop checks the
            // contents of a row whatever its place in the list.
            const FixtureVisit v = fx.Visit(Q(row.number()));
            QCOMPARE(row.visit_id(), v.id);
            QCOMPARE(Q(row.key1()), v.key1);
            QCOMPARE(Q(row.key2()), v.key2);
            QCOMPARE(row.kind(), v.kind);
            QCOMPARE(Q(row.date_time()), v.date.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
            QCOMPARE(row.online_flag(), v.online ? 1 : 0);
            // A visit's row names the host that holds it. One fixture visit belongs to another
            // server's address; the rest must name the server under test.
            if (Q(row.number()) == QLatin1String(kThaiVNRemote))
                QCOMPARE(Q(row.server_host()), QStringLiteral("127.0.0.1:1"));
            else
                QCOMPARE(Q(row.server_host()), fx.Host());
        }
        QCOMPARE(reply.visits(4).online_flag(), 0); // the archived visit
    }

    // The name column tells two refusals apart: an unknown HN gives no name, while a known patient
    // without visits is named and gets a different message. The HN is echoed as it was typed,
    // quotes and all, which shows that it was compared as one piece of text.
    void searchRefusals_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("hn");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s unknown", t) << b << "9999999"
                                           << ""
                                           << "ไม่พบผู้ป่วย HN 9999999";
            QTest::addRow("%s no visits", t)
                << b << kNoVisitHN << kNoVisitName << "ไม่พบการมารับบริการของผู้ป่วยในช่วงวันที่ที่ค้นหา";
            QTest::addRow("%s quote", t) << b << "47' OR '1'='1"
                                         << ""
                                         << "ไม่พบผู้ป่วย HN 47' OR '1'='1";
            QTest::addRow("%s statement", t) << b << "1; DROP TABLE visits; --"
                                             << ""
                                             << "ไม่พบผู้ป่วย HN 1; DROP TABLE visits; --";
            // Taken as a pattern, this HN would match every patient; it has to match none.
            QTest::addRow("%s wildcard", t) << b << "%"
                                            << ""
                                            << "ไม่พบผู้ป่วย HN %";
        }
    }
    void searchRefusals()
    {
        QFETCH(QString, hn);
        QFETCH(QString, name);
        QFETCH(QString, message);
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        const QDate today = QDate::currentDate();
        v1::SearchPatientReply reply;
        // Fifty years are asked for, so a missing visit cannot be put down to a short period. The
        // call itself succeeds and the refusal is in the reply, unlike in
        // malformedSearchIsRefused.
        QVERIFY(client.Search(hn, today.addYears(-50), today, &reply).ok());
        QCOMPARE(reply.visits_size(), 0);
        QCOMPARE(Q(reply.patient_name()), name);
        QCOMPARE(Q(reply.message()), message);
        // The visits are all still there.
        QVERIFY(client.Search(kThaiHN, today.addYears(-5), today, &reply).ok());
        QCOMPARE(reply.visits_size(), 5);
    }

    // Each row spoils one field and leaves the others in order: a date not written year first, a
    // kind other than 0, 1 and 2, and an HN of 5000 digits.
    void malformedSearchIsRefused_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("hn");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("kind");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s bad date", t) << b << kThaiHN << "31/12/2020" << 0;
            QTest::addRow("%s bad kind", t) << b << kThaiHN << "2020-01-01" << 7;
            QTest::addRow("%s huge hn", t) << b << QString(5000, QLatin1Char('9')) << "2020-01-01" << 0;
        }
    }
    void malformedSearchIsRefused()
    {
        QFETCH(QString, hn);
        QFETCH(QString, first);
        QFETCH(int, kind);
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kDoctorUser, kDoctorPassword));
        grpc::ClientContext ctx;
        client.Prepare(ctx);
        // The request is filled in by hand because the client's Search is given QDate values,
        // which could not carry a date such as 31/12/2020.
        v1::SearchPatientRequest req;
        req.set_hn(S(hn));
        req.set_first_date(S(first));
        req.set_last_date("2030-01-01");
        req.set_number_kind(kind);
        v1::SearchPatientReply reply;
        // The refusal is the status of the call, not a message in the reply.
        QCOMPARE(client.Stub().SearchPatient(&ctx, req, &reply).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }

    void findPatientsByPartOfName_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("part");
        QTest::addColumn<int>("maxRows");
        QTest::addColumn<QStringList>("hns");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s thai", t) << b << "สมชาย" << 10 << QStringList{kThaiHN};
            QTest::addRow("%s latin lower", t) << b << "smith" << 10 << QStringList{kLatinHN};
            QTest::addRow("%s latin upper", t) << b << "JOHN" << 10 << QStringList{kLatinHN};
            // The two patients are expected in the order of their names. The "bounded" row asks
            // the same with one row allowed and keeps the first of them.
            QTest::addRow("%s several, by name", t) << b << "o" << 10 << QStringList{kLatinHN, kNoVisitHN};
            QTest::addRow("%s bounded", t) << b << "o" << 1 << QStringList{kLatinHN};
            QTest::addRow("%s percent is text", t) << b << "%" << 10 << QStringList{};
            // As a wildcard the underscore would stand for the "o" and find John.
            QTest::addRow("%s underscore is text", t) << b << "J_hn" << 10 << QStringList{};
            QTest::addRow("%s quote is text", t) << b << "' OR 1=1 --" << 10 << QStringList{};
            // A part of nothing but spaces finds nobody, rather than everybody.
            QTest::addRow("%s empty", t) << b << "  " << 10 << QStringList{};
            QTest::addRow("%s two thai letters inside", t) << b << "ใจ" << 10 << QStringList{kThaiHN};
            // The part runs over the space between first name and surname, so the name is searched
            // as one text and not word by word.
            QTest::addRow("%s across the space", t) << b << "n s" << 10 << QStringList{kLatinHN};
            QTest::addRow("%s double quote is text", t) << b << "\"john" << 10 << QStringList{};
        }
    }
    void findPatientsByPartOfName()
    {
        QFETCH(QString, part);
        QFETCH(int, maxRows);
        QFETCH(QStringList, hns);
        DV_BACKEND_FIXTURE(fx);
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        v1::FindPatientsReply reply;
        QVERIFY(client.FindPatients(part, &reply, maxRows).ok());
        QStringList found;
        for (const auto& p : reply.patients())
            found << Q(p.hn());
        QCOMPARE(found, hns);
    }

    // The name index follows a patient's new name, on both databases.
    void findPatientsFollowsARename_data() { DV_BACKEND_ROWS(); }
    void findPatientsFollowsARename()
    {
        DV_BACKEND_FIXTURE(fx);
        // This HN is already in the fixture as John Smith, so adding it again gives the patient a
        // new name.
        fx.AddPatient(QString::fromLatin1(kLatinHN), QStringLiteral("Johanna Brown"));
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        // "brown" shows that the new name is found and "smith" that the old one is gone. "jo"
        // matches the renamed patient and one other, so it must give two.
        for (const auto& [part, expected] : {std::pair{"brown", 1}, std::pair{"smith", 0}, std::pair{"jo", 2}}) {
            v1::FindPatientsReply reply;
            QVERIFY(client.FindPatients(QString::fromLatin1(part), &reply).ok());
            QCOMPARE(reply.patients_size(), expected);
        }
    }

    // Parts of two characters through each way the search takes: a pair few
    // names hold (the trigram terms that begin with it, or a name's last two
    // characters), a whole name of two letters, a double quote, and a pair
    // so common that the names are walked in order. Rows and order are a
    // plain scan's.
    void findPatientsByTwoCharacters_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("part");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s rare thai pair", t) << b << QStringLiteral("อร");
            QTest::addRow("%s pair only at name ends", t) << b << QStringLiteral("ดี");
            // Matches 42 names: the forty Somsak ones, Koson Orn and Wilai Kosol. Sorted and cut
            // to ten they are H005, then H007 to H015; Wilai Kosol falls off the end.
            QTest::addRow("%s common pair", t) << b << QStringLiteral("so");
            QTest::addRow("%s pair in capitals", t) << b << QStringLiteral("OR");
            QTest::addRow("%s pair with a double quote", t) << b << QStringLiteral("\"k");
            QTest::addRow("%s pair no name holds", t) << b << QStringLiteral("zq");
        }
    }
    void findPatientsByTwoCharacters()
    {
        QFETCH(QString, part);
        // The plain scan knows only the names listed in the test, so the comparison needs a
        // fixture without other patients that a part could match.
        DV_BACKEND_FIXTURE(fx, .withSite = false);
        QStringList names = {QStringLiteral("อร"),         QStringLiteral("สมอร ทองดี"),   QStringLiteral("อรทัย ใจดี"),
                             QStringLiteral("ทองอร"),      QStringLiteral("Joan \"Ko\""), QStringLiteral("Koson Orn"),
                             QStringLiteral("Wilai Kosol")};
        for (int i = 0; i < 40; ++i)
            names << QStringLiteral("Somsak %1").arg(i, 2, 10, QLatin1Char('0'));
        QStringList found, scanned;
        FindAsAScan(fx, names, part, &found, &scanned);
        QCOMPARE(found, scanned);
    }

    // Names in Thai, in Latin letters and in both, so many that the names of
    // the part's kind of writing, walked in their listed order, give the
    // rows; parts of one, two and more characters in either writing, and
    // parts found in a name that begins in the other one. Rows and order are
    // a plain scan's.
    void findPatientsInEitherWriting_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("part");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            // Twenty names hold this letter. By code order the ten rows are the four that begin
            // with Kosol, then the four with ทองขาว, then two with ทองคำ, so the rows begin in
            // both writings.
            QTest::addRow("%s thai letter", t) << b << QStringLiteral("ท");
            QTest::addRow("%s latin letter", t) << b << QStringLiteral("K");
            QTest::addRow("%s thai in thai names only", t) << b << QStringLiteral("ใจ");
            QTest::addRow("%s thai pair", t) << b << QStringLiteral("ทอ");
            QTest::addRow("%s thai syllable", t) << b << QStringLiteral("ทอง");
            QTest::addRow("%s latin pair", t) << b << QStringLiteral("so");
            QTest::addRow("%s latin word", t) << b << QStringLiteral("kosol");
            QTest::addRow("%s both writings", t) << b << QStringLiteral("l ทอ");
            // Only the Latin digit counts. The names with Thai digits must stay out, as ๐ is a
            // different character from 0.
            QTest::addRow("%s digit", t) << b << QStringLiteral("0");
        }
    }
    void findPatientsInEitherWriting()
    {
        QFETCH(QString, part);
        DV_BACKEND_FIXTURE(fx, .withSite = false);
        // Thai digits in the Thai names, so that they hold no other writing;
        // names of both writings begin in either one.
        QStringList names;
        for (int i = 0; i < 12; ++i) {
            const QString latin = QStringLiteral(" %1").arg(i, 2, 10, QLatin1Char('0'));
            // U+0E50 is the Thai digit zero and the other nine follow it, so 11 becomes ๑๑ and 7
            // becomes ๐๗.
            const QString thai = QStringLiteral(" ") + QChar(0x0E50 + i / 10) + QChar(0x0E50 + i % 10);
            names << QStringLiteral("ทองคำ Kosol") + latin << QStringLiteral("Wilai Kosol") + latin
                  << QStringLiteral("สมศรี ใจดี") + thai;
            // Just four of each of these are added, fewer than the ten rows asked for, so a search
            // that starts among them has to go on into the names that follow.
            if (i < 4)
                names << QStringLiteral("ทองขาว ใจดี") + thai << QStringLiteral("Kosol ทองคำ") + latin;
        }
        QStringList found, scanned;
        FindAsAScan(fx, names, part, &found, &scanned);
        QCOMPARE(found, scanned);
    }

    void findPatientsIsBoundedOnALargeSite()
    {
        ServerFixture fx({.withSite = false});
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        // The 700 names all match and outnumber the largest reply expected below, so it is the
        // server's bound that ends the list and not a lack of patients.
        for (int i = 0; i < 700; ++i)
            fx.AddPatient(QStringLiteral("H%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("Somsak %1").arg(i));
        ServerClient client(fx);
        QVERIFY(client.LogOnOk(kViewerUser, kViewerPassword));
        // Asking for 0 rows gives the default of 100, 50 is taken as asked, and 100000 is cut to
        // 500.
        for (int asked : {0, 50, 100000}) {
            v1::FindPatientsReply reply;
            QVERIFY(client.FindPatients(QStringLiteral("somsak"), &reply, asked).ok());
            QCOMPARE(reply.patients_size(), asked == 0 ? 100 : asked == 50 ? 50 : 500);
        }
    }
};

// No page is drawn in these tests, so a core application without a GUI platform is enough.
QTEST_GUILESS_MAIN(TestServerSearch)
#include "tst_server_search.moc"
