// The search request, the visit list it fills and Search Again, against a
// real server and the real main window.
#include "SearchTestUtil.h"

#include "documents/DocumentList.h"
#include "documents/DocumentView.h"
#include "search/Search.h"
#include "search/VisitList.h"
#include "viewer/frmMain.h"

#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// Runs searches through RunSearch and Search Again, or fills the visit list from hand-made results
// with FillVisitList, and checks what a real main window then shows. A Search object holds the
// values of one request and hands them on together with an HN. The answer lands in the shared
// Visits and Session, from which the list is filled, so both are reset around each test.
// SearchDialogResult decides whether an empty answer brings up a message, and HasSearched whether
// Search Again does anything. The fixture server serves all tests, while the window and the
// message boxes are new for each.
struct Search {
    QDate first = QDate::currentDate().addYears(-5);
    QDate last = QDate::currentDate();
    // Kind 0 doesn't filter: searchFillsAllOpdIpd gets both out-patient and in-patient visits with
    // it.
    int32_t kind = 0;
    QString vn;
    QString an;
    int16_t limit = 50;

    void Run(const QString& hn) { RunSearch(hn, first, last, kind, vn, an, limit); }
};

// The text of a list item without its leading position number. Only kind 2 is written as AN; any
// other kind becomes VN, so kind 7 with number X9 on 5 January 2000 gives "5 ม.ค. 43 VN-X9".
QString Base(const QDateTime& date, int kind, const QString& number)
{
    return ThaiShortDate(date) + (kind == 2 ? QStringLiteral(" AN-") : QStringLiteral(" VN-")) + number;
}

// A result set built by hand: kinds, on-line flags and numbers per visit.
void SetVisits(const QVector<int>& kinds, const QVector<int>& online, const QStringList& numbers)
{
    // The lists are filled in step: index i must mean the same visit in each of them.
    Visits = VisitResultSet{};
    for (int i = 0; i < kinds.size(); ++i) {
        // A missing flag counts as on-line, so a test may pass {} when the pictures don't matter.
        Visits.OnlineFlags << online.value(i, 1);
        Visits.ServerHosts << QStringLiteral("host");
        Visits.VisitKeys1 << QStringLiteral("k1-%1").arg(i + 1);
        Visits.VisitIds << i + 1;
        Visits.VisitKeys2 << QStringLiteral("k2-%1").arg(i + 1);
        // One day later per visit, which makes the dates predictable: the first is 5 January 2000,
        // the seventh 11 January.
        Visits.VisitDates << QDateTime(QDate(2000, 1, 5).addDays(i), QTime(9, 30));
        Visits.VisitKinds << kinds[i];
        Visits.VisitNumbers << numbers.value(i);
    }
    // FillVisitList goes by this count and not by the length of the lists, so it has to be set
    // along with them.
    Session.VisitCount = int16_t(kinds.size());
}

} // namespace

// The tests down to searchAgainRepeatsLastSearch, and postgresSiteSearches, are about requests to
// a server. The others build their state by hand, which allows cases that the fixture's data need
// not contain, such as an unknown kind or an empty number.
class tst_RunSearch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void searchFillsAllOpdIpd();
    void notFoundMessage_data();
    void notFoundMessage();
    void outsideInputFindsNothing_data();
    void outsideInputFindsNothing();
    void oddLimitKeepsListConsistent_data();
    void oddLimitKeepsListConsistent();
    void failedSearchKeepsPreviousState();
    void searchAgainBeepsBeforeDialogSearch();
    void searchAgainRepeatsLastSearch();

    void outPatientsOnly();
    void unknownKindListedAsVisit();
    void offlinePictureInBothItems();
    void emptyNumberKeepsPrefix();
    void seventhVisitThirdAdmission();
    void emptyResultResetsCurrentVisitKind();
    void clearDocumentViewForgetsDocument();
    void postgresSiteSearches();

private:
    std::unique_ptr<ServerFixture> fx_;
    // RunSearch and FillVisitList write to this window without being given it, so it must exist
    // before either is called.
    std::unique_ptr<frmMain> window_;
    // Every box is answered (Cancel unless a test queues answers) and kept.
    std::unique_ptr<ScriptedBoxes> boxes_;
};

void tst_RunSearch::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

// Shared state is cleared before the window is built, and the boxes are in place before the window
// and the login, so that a message from either is answered and doesn't wait for a user.
void tst_RunSearch::init()
{
    ClearSettings();
    ClearSession();
    ClearSearchState();
    boxes_ = std::make_unique<ScriptedBoxes>();
    window_ = std::make_unique<frmMain>();
    window_->show();
    QVERIFY(ConnectAs(fx_->Host(), kDoctorUser, kDoctorPassword));
}

// The window goes first, while the boxes can still answer whatever its closing might show.
void tst_RunSearch::cleanup()
{
    window_.reset();
    ClearSession();
    ClearSearchState();
    boxes_.reset();
}

void tst_RunSearch::searchFillsAllOpdIpd()
{
    ScriptedBoxes& boxes = *boxes_;
    // With this value an empty answer would bring up the not-found message, so the empty box list
    // below shows that a successful search stays silent.
    SearchDialogResult = 1;
    Search s;
    s.Run(QString::fromUtf8(kThaiHN));
    QVERIFY(boxes.shown.isEmpty());
    QVERIFY(!QApplication::overrideCursor());

    // Five visits: four OPD (one off-line, one held by another server), one IPD.
    QCOMPARE(Session.VisitCount, int16_t(5));
    QCOMPARE(Session.PatientName, QString::fromUtf8(kThaiName));
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kThaiHN));
    QCOMPARE(window_->lblCurPat->Caption(), QString::fromUtf8(kThaiHN) + "  " + QString::fromUtf8(kThaiName));
    ListBarWidget* list = window_->List2;
    QCOMPARE(list->GroupCaption(1), QStringLiteral("ALL (5)"));
    QCOMPARE(list->GroupCaption(2), QStringLiteral("OPD (4)"));
    QCOMPARE(list->GroupCaption(3), QStringLiteral("IPD (1)"));
    QCOMPARE(list->ItemCount(1), 5);
    QCOMPARE(list->ItemCount(2), 4);
    QCOMPARE(list->ItemCount(3), 1);

    int opd = 0, ipd = 0;
    for (int i = 1; i <= 5; ++i) {
        // List positions and keys count from 1, the result lists from 0.
        const int row = i - 1;
        const int kind = Visits.VisitKinds[row];
        const QString base = Base(Visits.VisitDates[row], kind, Visits.VisitNumbers[row]);
        const int picture = Visits.OnlineFlags[row] ? 1 : 2;
        QCOMPARE(list->ItemKey(1, i), QStringLiteral("A%1").arg(i));
        QCOMPARE(list->ItemText(1, i), QStringLiteral("%1. ").arg(i) + base);
        QCOMPARE(list->ItemIcon(1, i), picture);
        const int group = kind == 2 ? 3 : 2;
        // Each group counts its own positions, while the K key keeps the number of the visit in
        // the whole result. An only admission that stands third overall has key K3 and a text
        // starting with "1. ".
        const int pos = kind == 2 ? ++ipd : ++opd;
        QCOMPARE(list->ItemKey(group, pos), QStringLiteral("K%1").arg(i));
        QCOMPARE(list->ItemText(group, pos), QStringLiteral("%1. ").arg(pos) + base);
        QCOMPARE(list->ItemIcon(group, pos), picture);

        // The set matches the site.
        const FixtureVisit v = fx_->Visit(Visits.VisitNumbers[row]);
        // An id of 0 means that the fixture has no visit of this number.
        QVERIFY2(v.id != 0, qPrintable(Visits.VisitNumbers[row]));
        QCOMPARE(Visits.VisitIds[row], v.id);
        QCOMPARE(kind, v.kind);
        QCOMPARE(Visits.OnlineFlags[row] != 0, v.online);
    }
    const int offlineRow = int(Visits.VisitNumbers.indexOf(QString::fromUtf8(kThaiVN3)));
    QVERIFY(offlineRow >= 0);
    // The loop above only compares picture and flag; this ties the off-line picture to a visit
    // known to be off-line.
    QCOMPARE(list->ItemIcon(1, offlineRow + 1), 2);
    // Nothing is chosen and the document list is empty.
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
    // Without documents the captions carry no count.
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image"));
    QCOMPARE(window_->ListBar->GroupCaption(2), QStringLiteral("Object"));
}

// Only result 1, a search started from the dialog, may bring up the message. With the other values
// an empty answer changes the list silently.
void tst_RunSearch::notFoundMessage_data()
{
    QTest::addColumn<int>("dialogResult");
    QTest::addColumn<bool>("shown");
    QTest::newRow("after a dialog search") << 1 << true;
    QTest::newRow("at start-up") << 0 << false;
    QTest::newRow("after Cancel") << 4 << false;
    QTest::newRow("after New Image") << 2 << false;
}

void tst_RunSearch::notFoundMessage()
{
    QFETCH(int, dialogResult);
    QFETCH(bool, shown);
    ScriptedBoxes& boxes = *boxes_;
    // A patient found before; the empty answer replaces the list.
    Search().Run(QString::fromUtf8(kLatinHN));
    // The list must hold something first, or finding it empty later would prove nothing.
    QVERIFY(Session.VisitCount > 0);
    QVERIFY(boxes.shown.isEmpty());

    SearchDialogResult = dialogResult;
    Search s;
    // Fixed dates, so that both can be checked in the message text.
    s.first = QDate(1999, 3, 15);
    s.last = QDate(2001, 1, 5);
    s.Run(QString::fromUtf8(kNoVisitHN));
    QCOMPARE(Session.VisitCount, int16_t(0));
    // An empty answer is still an answer: the asked HN becomes the current one, unlike after a
    // failed search.
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kNoVisitHN));
    // The caption of the first group changes with the result: "ALL (n)" with visits, "All"
    // without.
    QCOMPARE(window_->List2->GroupCaption(1), QStringLiteral("All"));
    QCOMPARE(window_->List2->GroupCaption(2), QStringLiteral("OPD"));
    QCOMPARE(window_->List2->GroupCaption(3), QStringLiteral("IPD"));
    for (int g = 1; g <= 3; ++g)
        QCOMPARE(window_->List2->ItemCount(g), 0);
    QCOMPARE(boxes.shown.size(), shown ? 1 : 0);
    if (!shown)
        return;
    const ShownMessage& m = boxes.shown[0];
    QCOMPARE(m.title, QStringLiteral("ค้นหาข้อมูล"));
    QCOMPARE(m.style, int(vbOKOnly + vbExclamation));
    // Lines are parted by a bare carriage return: heading, first date, last date, a blank line and
    // the server's explanation, whose wording is left open.
    const QStringList lines = m.text.split(QLatin1Char('\r'));
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], QStringLiteral("ค้นหาไม่พบข้อมูล"));
    QCOMPARE(lines[1], QStringLiteral("ค้นหาตั้งแต่ ") + LocaleDayMonthYear(QDate(1999, 3, 15)));
    QCOMPARE(lines[2], QStringLiteral("จนถึง ") + LocaleDayMonthYear(QDate(2001, 1, 5)));
    QCOMPARE(lines[3], QString());
    QVERIFY2(!lines[4].isEmpty(), "the server's explanation");
}

// Each text would match a patient only if it were read as more than plain text: as SQL, with its
// spaces dropped, with Thai digits turned into Latin ones, or as a pattern.
void tst_RunSearch::outsideInputFindsNothing_data()
{
    QTest::addColumn<QString>("hn");
    QTest::newRow("quotes and SQL") << QStringLiteral("4700001' OR '1'='1");
    QTest::newRow("inner spaces") << QStringLiteral("4700 001");
    QTest::newRow("Thai digits") << QStringLiteral("๔๗๐๐๐๐๑");
    QTest::newRow("wildcards") << QStringLiteral("47%");
}

void tst_RunSearch::outsideInputFindsNothing()
{
    QFETCH(QString, hn);
    ScriptedBoxes& boxes = *boxes_;
    SearchDialogResult = 1;
    Search().Run(hn);
    QCOMPARE(Session.VisitCount, int16_t(0));
    // The HN is kept exactly as typed, without tidying.
    QCOMPARE(Session.CurrentHN, hn);
    QCOMPARE(window_->List2->ItemCount(1), 0);
    // Only the not-found message, no error.
    QCOMPARE(boxes.shown.size(), 1);
    // The title tells the two kinds of box apart: a failed request would show the application's
    // title instead.
    QCOMPARE(boxes.shown[0].title, QStringLiteral("ค้นหาข้อมูล"));
}

// The column is an int for easy comparing; the values fit the 16-bit limit of the request, whose
// largest value is 32767.
void tst_RunSearch::oddLimitKeepsListConsistent_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("negative") << -3;
    QTest::newRow("zero") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("largest") << 32767;
}

void tst_RunSearch::oddLimitKeepsListConsistent()
{
    QFETCH(int, limit);
    Search s;
    s.limit = int16_t(limit);
    s.Run(QString::fromUtf8(kThaiHN));
    // How many visits a zero or negative limit yields is left open. What must hold is that the
    // count, the first group and the sum of the other two agree.
    QCOMPARE(window_->List2->ItemCount(1), int(Session.VisitCount));
    QCOMPARE(window_->List2->ItemCount(2) + window_->List2->ItemCount(3), int(Session.VisitCount));
    if (limit > 0)
        QVERIFY(Session.VisitCount <= limit);
    QVERIFY(boxes_->shown.isEmpty());
}

// A request that fails must leave the patient, the caption, the list and the result set as they
// were, so the window never pairs one patient's name with another's visits.
void tst_RunSearch::failedSearchKeepsPreviousState()
{
    ScriptedBoxes& boxes = *boxes_;
    // A server of its own, since it is stopped halfway and the other tests still need fx_.
    ServerFixture gone;
    QVERIFY2(gone.Ok(), qPrintable(gone.Error()));
    QVERIFY(ConnectAs(gone.Host(), kDoctorUser, kDoctorPassword));
    Search().Run(QString::fromUtf8(kLatinHN));
    const int16_t count = Session.VisitCount;
    QVERIFY(count > 0);
    const QString caption = window_->lblCurPat->Caption();
    const QString firstItem = window_->List2->ItemText(1, 1);

    gone.Server().Stop();
    // Even in the state that allows the not-found message, a failure has to show the error box:
    // plain OK style and the application's title.
    SearchDialogResult = 1;
    Search().Run(QString::fromUtf8(kThaiHN));
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].style, int(vbOKOnly));
    QCOMPARE(boxes.shown[0].title, kAppTitle);
    QVERIFY(!boxes.shown[0].text.isEmpty());
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(Session.VisitCount, count);
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kLatinHN));
    QCOMPARE(window_->lblCurPat->Caption(), caption);
    QCOMPARE(window_->List2->ItemCount(1), int(count));
    QCOMPARE(window_->List2->ItemText(1, 1), firstItem);
    // The result set must be replaced only once a new answer has arrived; clicks on the old list
    // still depend on it.
    QCOMPARE(Visits.VisitNumbers.size(), int(count));

    // No server at all fails the same way.
    Session.Server.reset();
    Search().Run(QString::fromUtf8(kThaiHN));
    // The boxes add up within a test, so this is one more for the second failure.
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kLatinHN));
}

void tst_RunSearch::searchAgainBeepsBeforeDialogSearch()
{
    ScriptedBoxes& boxes = *boxes_;
    // A remote search stores LastSearch but does not make Search Again available.
    LastSearch = SearchParameters{QString::fromUtf8(kThaiHN),
                                  QDate::currentDate().addYears(-2),
                                  QDate::currentDate(),
                                  0,
                                  QString(),
                                  QString(),
                                  50};
    const int beeps = BeepCount();
    // HasSearched is still false from init, so the filled LastSearch must not be enough to start a
    // request.
    SearchAgain();
    QCOMPARE(BeepCount(), beeps + 1);
    QCOMPARE(Session.VisitCount, int16_t(0));
    QVERIFY(Session.CurrentHN.isEmpty());
    QVERIFY(boxes.shown.isEmpty());
}

void tst_RunSearch::searchAgainRepeatsLastSearch()
{
    ScriptedBoxes& boxes = *boxes_;
    HasSearched = true;
    LastSearch = SearchParameters{QString::fromUtf8(kLatinHN),
                                  QDate::currentDate().addYears(-2),
                                  QDate::currentDate(),
                                  0,
                                  QString(),
                                  QString(),
                                  50};
    SearchAgain();
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kLatinHN));
    QCOMPARE(Session.VisitCount, int16_t(2));
    QCOMPARE(window_->List2->GroupCaption(1), QStringLiteral("ALL (2)"));

    // F12 runs it too.
    LastSearch.HN = QString::fromUtf8(kThaiHN);
    // Only the HN was changed, so the repeated request takes its dates and limit from LastSearch
    // as it stands at that moment.
    window_->mnuReSearch->trigger();
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kThaiHN));

    // Nothing found: the message only while the dialog's Search is the last outcome.
    LastSearch.HN = QString::fromUtf8(kNoVisitHN);
    // 4 is the value left by Cancel. The same empty answer stays silent now and is reported once
    // the value is 1 again.
    SearchDialogResult = 4;
    SearchAgain();
    QVERIFY(boxes.shown.isEmpty());
    SearchDialogResult = 1;
    SearchAgain();
    QCOMPARE(boxes.shown.size(), 1);
}

// A group without visits keeps its bare caption and shows no "(0)".
void tst_RunSearch::outPatientsOnly()
{
    SetVisits({1, 1, 1}, {1, 1, 1}, {"V1", "V2", "V3"});
    FillVisitList();
    QCOMPARE(window_->List2->GroupCaption(1), QStringLiteral("ALL (3)"));
    QCOMPARE(window_->List2->GroupCaption(2), QStringLiteral("OPD (3)"));
    QCOMPARE(window_->List2->GroupCaption(3), QStringLiteral("IPD"));
    QCOMPARE(window_->List2->ItemCount(3), 0);
}

// A visit of a kind the program doesn't know must not vanish from the list: it goes to the OPD
// group with a VN prefix.
void tst_RunSearch::unknownKindListedAsVisit()
{
    SetVisits({7}, {1}, {"X9"});
    FillVisitList();
    QCOMPARE(window_->List2->ItemCount(2), 1);
    // Thai short dates use the Buddhist era, 543 years ahead: 2000 becomes 2543, written 43.
    QCOMPARE(window_->List2->ItemText(2, 1), QStringLiteral("1. 5 ม.ค. 43 VN-X9"));
}

void tst_RunSearch::offlinePictureInBothItems()
{
    SetVisits({1, 2}, {1, 0}, {"V1", "A1"});
    FillVisitList();
    QCOMPARE(window_->List2->ItemIcon(1, 1), 1);
    QCOMPARE(window_->List2->ItemIcon(2, 1), 1);
    QCOMPARE(window_->List2->ItemIcon(1, 2), 2);
    // The admission is second among all visits but first in its own group, and both items must
    // show the off-line picture.
    QCOMPARE(window_->List2->ItemIcon(3, 1), 2);
}

void tst_RunSearch::emptyNumberKeepsPrefix()
{
    SetVisits({1, 2}, {1, 1}, {"", ""});
    FillVisitList();
    // A missing number leaves the prefix at the end of the text, so visit and admission can still
    // be told apart.
    QVERIFY(window_->List2->ItemText(1, 1).endsWith(QStringLiteral("VN-")));
    QVERIFY(window_->List2->ItemText(3, 1).endsWith(QStringLiteral("AN-")));
}

void tst_RunSearch::seventhVisitThirdAdmission()
{
    // Visits 2, 4 and 7 are admissions, so the seventh visit is the third item of group 3: key K7,
    // text "3. ". Visits 1, 3, 5 and 6 fill group 2, which puts K6 in its fourth place.
    SetVisits({1, 2, 1, 2, 1, 1, 2}, {}, {"V1", "A1", "V2", "A2", "V3", "V4", "A3"});
    FillVisitList();
    const QString base = QStringLiteral("11 ม.ค. 43 AN-A3");
    QCOMPARE(window_->List2->ItemKey(1, 7), QStringLiteral("A7"));
    QCOMPARE(window_->List2->ItemText(1, 7), QStringLiteral("7. ") + base);
    QCOMPARE(window_->List2->ItemKey(3, 3), QStringLiteral("K7"));
    QCOMPARE(window_->List2->ItemText(3, 3), QStringLiteral("3. ") + base);
    QCOMPARE(window_->List2->ItemKey(2, 4), QStringLiteral("K6"));
    QCOMPARE(window_->List2->GroupCaption(2), QStringLiteral("OPD (4)"));
    QCOMPARE(window_->List2->GroupCaption(3), QStringLiteral("IPD (3)"));
}

void tst_RunSearch::emptyResultResetsCurrentVisitKind()
{
    SetVisits({2}, {1}, {"A1"});
    FillVisitList();
    Session.VisitKind = 2;
    Session.VisitNumber = QStringLiteral("A1");
    // Only the count is set to zero; Visits still holds A1, so this also shows that the count
    // decides what is listed.
    Session.VisitCount = 0;
    FillVisitList();
    // The current visit has to be forgotten with the list, or later steps would go on with a visit
    // that is no longer shown.
    QCOMPARE(Session.VisitKind, 0);
    QVERIFY(Session.VisitNumber.isEmpty());
    QCOMPARE(window_->List2->ItemCount(1), 0);
    QCOMPARE(window_->List2->GroupCaption(1), QStringLiteral("All"));
}

// Fills everything the view of a document leaves behind, then checks that ClearDocumentList puts
// it all back: page, current document, status panels, list and current item.
void tst_RunSearch::clearDocumentViewForgetsDocument()
{
    QImage page(40, 30, QImage::Format_RGB32);
    page.fill(Qt::white);
    window_->ImageX->SetImage(page, QStringLiteral("page.png"));
    Session.ImageShown = true;
    CurrentDoc.CurrentDocName = QStringLiteral("Page 1");
    // None of these four values is 3, the value they are reset to, so a field that was left alone
    // would show.
    CurrentDoc.CurrentDocKind = 1;
    CurrentDoc.CurrentDocLevel = 1;
    CurrentDoc.CurrentDocType = 5;
    CurrentDoc.CurrentDocSource = 2;
    for (int p = kPanelDocName; p <= kPanelSource; ++p) {
        SetStatusText(p, QStringLiteral("x"));
        SetStatusToolTip(p, QStringLiteral("tip"));
    }
    window_->ListBar->AddItem(1, 1, QString(), QStringLiteral("Page 1"), 1);
    window_->ListBar->SetGroupCaption(1, QStringLiteral("Image (1)"));
    window_->ListBarCurrentItem = 1;

    ClearDocumentList();
    QVERIFY(!window_->ImageX->HasImage());
    QVERIFY(window_->ImageX->FileName().isEmpty());
    QVERIFY(!Session.ImageShown);
    QVERIFY(CurrentDoc.CurrentDocName.isEmpty());
    QCOMPARE(CurrentDoc.CurrentDocKind, 3);
    QCOMPARE(CurrentDoc.CurrentDocLevel, 3);
    QCOMPARE(CurrentDoc.CurrentDocType, 3);
    QCOMPARE(CurrentDoc.CurrentDocSource, 3);
    for (int p = kPanelDocName; p <= kPanelSource; ++p)
        QCOMPARE(StatusText(p), QString());
    for (int p = kPanelLevel; p <= kPanelSource; ++p)
        QCOMPARE(window_->StatusBar1->PanelToolTip(p), QString());
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image"));
    QCOMPARE(window_->ListBarCurrentItem, int16_t(0));
}

void tst_RunSearch::postgresSiteSearches()
{
    // Without a PostgreSQL server the test is skipped and not failed, so the rest of the class can
    // run anywhere.
    if (!ServerFixture::PostgresAvailable())
        QSKIP("DV_TEST_PG is not set: no PostgreSQL server for this run");
    ServerFixture::Options options;
    options.backend = Backend::PostgreSQL;
    ServerFixture pg(options);
    QVERIFY2(pg.Ok(), qPrintable(pg.Error()));
    QVERIFY(ConnectAs(pg.Host(), kDoctorUser, kDoctorPassword));
    // Set for both searches below: the first finds visits and shows nothing, the second finds none
    // and accounts for the single box.
    SearchDialogResult = 1;
    Search().Run(QString::fromUtf8(kThaiHN));
    QVERIFY(boxes_->shown.isEmpty());
    QCOMPARE(window_->List2->GroupCaption(1), QStringLiteral("ALL (5)"));
    QCOMPARE(window_->List2->GroupCaption(3), QStringLiteral("IPD (1)"));
    // Repeats the quoted text because another database backend answers here, and it too must take
    // the text as a plain HN.
    Search().Run(QStringLiteral("4700001' OR '1'='1"));
    QCOMPARE(Session.VisitCount, int16_t(0));
    QCOMPARE(boxes_->shown.size(), 1);
}

QTEST_MAIN(tst_RunSearch)
#include "tst_runsearch.moc"
