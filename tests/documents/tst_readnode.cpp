// Reading a visit's documents into the document list: real clicks on the
// visit list of the real main window, against real servers.
#include "../search/SearchTestUtil.h"

#include "documents/DocumentList.h"
#include "documents/OfflineRequests.h"
#include "documents/ReadNode.h"
#include "remote/RemoteListener.h"
#include "search/Search.h"
#include "viewer/frmMain.h"

#include <QListWidget>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// Searches the last five years up to today with no visit or admission number and a limit of 50.
// HasSearched and LastSearch are filled before RunSearch is called, so the recorded parameters are
// those of the list on screen.
void SearchPatient(const QString& hn)
{
    QDate first = QDate::currentDate().addYears(-5);
    QDate last = QDate::currentDate();
    int32_t kind = 0;
    QString vn, an;
    int16_t limit = 50;
    HasSearched = true;
    LastSearch = SearchParameters{hn, first, last, kind, vn, an, limit};
    RunSearch(hn, first, last, kind, vn, an, limit);
}

// Position of a visit in the result set (and in the All group), 0 if absent.
int PositionOf(const QString& number)
{
    // indexOf gives -1 for a number that is not there, so adding one turns "absent" into 0 and a
    // hit at index 0 into position 1. Callers subtract one again before they index the Visits
    // arrays.
    return int(Visits.VisitNumbers.indexOf(number)) + 1;
}

// Clicks item `position` of visit-list group `group` as a person does.
void ClickVisit(frmMain& w, int group, int position)
{
    // The group is opened before the item's rectangle is asked for, because the click is aimed at
    // coordinates inside that group's own list.
    w.List2->SetOpenGroup(group);
    QListWidget* items = w.List2->ItemList(group);
    // A failing QVERIFY returns from this helper only. The failure is recorded, but the calling
    // test runs on with its next line.
    QVERIFY(items);
    QListWidgetItem* item = items->item(position - 1);
    // Position 0, which PositionOf returns for an absent visit, asks for item -1. That gives a
    // null item, so the missing visit fails here and nothing is clicked.
    QVERIFY(item);
    // The event goes to the viewport because visualItemRect is in viewport coordinates. The click
    // is delivered directly, and the tests look at the results as soon as this returns.
    QTest::mouseClick(items->viewport(), Qt::LeftButton, {}, items->visualItemRect(item).center());
}

// Items count from 1 up to and including ItemCount, so an empty group gives an empty list.
QStringList ItemTexts(const ListBarWidget& bar, int group)
{
    QStringList texts;
    for (int i = 1; i <= bar.ItemCount(group); ++i)
        texts << bar.ItemText(group, i);
    return texts;
}

QList<int> ItemIcons(const ListBarWidget& bar, int group)
{
    QList<int> icons;
    for (int i = 1; i <= bar.ItemCount(group); ++i)
        icons << bar.ItemIcon(group, i);
    return icons;
}

// Counts the document reads the server has written to its audit trail. The fixture lives for the
// whole run and the number keeps growing, so tests take it beforehand and compare the difference:
// +1 for one read, +0 for none.
int ReadsAudited(const ServerFixture& fx)
{
    int n = 0;
    for (const QString& row : fx.AuditRows())
        n += row.startsWith(QStringLiteral("read-documents|")) ? 1 : 0;
    return n;
}

} // namespace

// One server fixture serves the whole run, while the window, the session, the document list and
// the message boxes are new for each test. Qt Test calls the slots in declared order, which keeps
// the first test ahead of the reads done by the others. Visits a test adds to the fixture are
// still there for the tests after it.
class tst_ReadNode : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // First: nothing has been read in this process yet.
    void reReadBeforeAnyReadDoesNothing();
    void readsClickedVisit();
    void admissionCaption();
    void groupKeyNamesTheVisit();
    void equalNamesSortOrdinally();
    void sortDocuments_data();
    void sortDocuments();
    void imagesOnly();
    void noDocumentsNoMessage();
    void indexPastTheGroupReadsNothing();
    void reReadTriesTheLastVisitAgain();
    void offlineVisitAsksForRequest();
    void offlineRequestAccepted();
    void visitWithoutHostIsOffline();
    void visitOnSecondServer();
    void secondServerDownFallsBack();
    void remoteUserSurvivesUnreachableServer();
    void unknownVisitShowsMessageAndSearchesAgain();
    void nestedClickDropped();
    void nestedReadSubjectDropped();
    void failedReadIsSilent();

private:
    // No slot resets the fixture. It goes with the test object, after window_ and boxes_, because
    // members are destroyed in reverse order of declaration.
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> window_;
    // Every box is answered (Cancel unless a test queues answers) and kept.
    std::unique_ptr<ScriptedBoxes> boxes_;
};

void tst_ReadNode::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

void tst_ReadNode::init()
{
    ClearSettings();
    ClearSession();
    ClearSearchState();
    // Emptied so that counts and names left by the test before cannot satisfy a check in this one.
    Documents = DocumentList{};
    // The scripted boxes are in place before the window is built and connected, so a message
    // raised on the way is answered instead of waiting for a person.
    boxes_ = std::make_unique<ScriptedBoxes>();
    window_ = std::make_unique<frmMain>();
    window_->show();
    QVERIFY(ConnectAs(fx_->Host(), kDoctorUser, kDoctorPassword));
}

void tst_ReadNode::cleanup()
{
    // The window goes first, while boxes_ can still answer anything it shows on closing. This is
    // the reverse of the order in init.
    window_.reset();
    ClearSession();
    ClearSearchState();
    boxes_.reset();
}

// Group 0 with index 0 asks ReadNode to repeat the last read, as reReadTriesTheLastVisitAgain
// shows. With nothing to repeat it must leave everything alone, both with an empty visit list and
// with a filled one.
void tst_ReadNode::reReadBeforeAnyReadDoesNothing()
{
    ScriptedBoxes& boxes = *boxes_;
    int16_t g = 0, i = 0;
    ReadNode(g, i); // empty visit list
    SearchPatient(QString::fromUtf8(kThaiHN));
    // Caption and audit count are taken after the search, so a difference further down can only
    // come from the second ReadNode call.
    const QString caption = window_->lblCurPat->Caption();
    const int reads = ReadsAudited(*fx_);
    ReadNode(g, i);
    QCOMPARE(ReadsAudited(*fx_), reads);
    // init cleared the session, so a key that is still empty shows that no visit was made current.
    QVERIFY(Session.VisitKey1.isEmpty());
    QCOMPARE(window_->lblCurPat->Caption(), caption);
    QVERIFY(boxes.shown.isEmpty());
}

// Follows one click through all its results: the session fields, the patient caption, the two
// groups of the document list and the parallel arrays behind them.
void tst_ReadNode::readsClickedVisit()
{
    ScriptedBoxes& boxes = *boxes_;
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int pos = PositionOf(QString::fromUtf8(kThaiVN1));
    QVERIFY(pos > 0);
    // Group 1 lists the visits in result-set order, so the position found there can be clicked
    // directly. The arrays start at 0, hence pos - 1 in the comparisons below.
    ClickVisit(*window_, 1, pos);
    QVERIFY(boxes.shown.isEmpty());

    const FixtureVisit v = fx_->Visit(QString::fromUtf8(kThaiVN1));
    QCOMPARE(Session.VisitId, v.id);
    QCOMPARE(Session.VisitKey1, Visits.VisitKeys1[pos - 1]);
    QCOMPARE(Session.VisitKey2, Visits.VisitKeys2[pos - 1]);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN1));
    QCOMPARE(Session.VisitKind, 1);
    QCOMPARE(Session.VisitOnline, Visits.OnlineFlags[pos - 1]);
    QCOMPARE(Session.VisitDate, Visits.VisitDates[pos - 1]);
    // The caption is built from HN, name, date, time and number, and a visit of kind 1 gets the
    // prefix VN-. Using Session.VisitDate is sound here because the check above tied it to the
    // result set.
    QCOMPARE(window_->lblCurPat->Caption(), QString::fromUtf8(kThaiHN) + "  " + QString::fromUtf8(kThaiName) +
                                                "        วันที่ " + ThaiShortDate(Session.VisitDate) + "  เวลา " +
                                                Session.VisitDate.toString("hh:mm") + "   เลขที่ผู้ป่วย VN-" +
                                                QString::fromUtf8(kThaiVN1));

    // Three images and two objects, sorted by name, icons by level.
    const ListBarWidget& bar = *window_->ListBar;
    // After a read the document list must be in view again and no override cursor may be left on
    // the application.
    QVERIFY(bar.isVisible());
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(Documents.ImageCount, int16_t(3));
    QCOMPARE(Documents.ObjectCount, int16_t(2));
    QCOMPARE(bar.GroupCaption(1), QStringLiteral("Image (3)"));
    QCOMPARE(bar.GroupCaption(2), QStringLiteral("Object (2)"));
    // Only the first three entries are compared, matching ImageCount, so the check does not depend
    // on how long the array is.
    QStringList images = Documents.ImageNames.mid(0, 3);
    QStringList sorted = images;
    // QString's less-than compares code units and knows no locale, which is the same order the
    // sorting tests below expect.
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(images, sorted);
    QCOMPARE(ItemTexts(bar, 1), images);
    QCOMPARE(ItemTexts(bar, 2), Documents.ObjectNames.mid(0, 2));
    for (int i = 1; i <= 3; ++i) {
        const int level = Documents.ImageLevels[i - 1];
        // Images use icons 1 to 3: level 3 shows icon 3, level 2 shows icon 2, and other levels
        // fall back to icon 1.
        QCOMPARE(bar.ItemIcon(1, i), level == 3 ? 3 : level == 2 ? 2 : 1);
        QVERIFY(bar.ItemKey(1, i).isEmpty());
    }
    for (int i = 1; i <= 2; ++i) {
        const int level = Documents.ObjectLevels[i - 1];
        // Objects follow the same rule three icons higher, so level 2 gives icon 5 and a level
        // that is neither 2 nor 3 gives icon 4.
        QCOMPARE(bar.ItemIcon(2, i), level == 3 ? 6 : level == 2 ? 5 : 4);
    }
    // Each listed name keeps its own file, level, type and source.
    for (const FixtureDocument& d : fx_->Documents(v.id)) {
        const bool image = d.docClass == 1;
        const TextArray& names = image ? Documents.ImageNames : Documents.ObjectNames;
        // The name is the link between the server's record and the list, and indexOf stops at the
        // first match. The check therefore needs names that differ within each class of the visit.
        const int at = int(names.indexOf(d.comment));
        QVERIFY2(at >= 0, qPrintable(d.comment));
        QCOMPARE((image ? Documents.ImageFiles : Documents.ObjectFiles)[at], d.fileName);
        QCOMPARE((image ? Documents.ImageLevels : Documents.ObjectLevels)[at], d.level);
        QCOMPARE((image ? Documents.ImageTypes : Documents.ObjectTypes)[at], d.type);
        QCOMPARE((image ? Documents.ImageSources : Documents.ObjectSources)[at], d.source);
    }
}

void tst_ReadNode::admissionCaption()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    // Two counts are in play: pos is the admission's place among all visits and indexes the Visits
    // arrays, while the click uses its place inside group 3, which is 1.
    const int pos = PositionOf(QString::fromUtf8(kThaiAN1));
    ClickVisit(*window_, 3, 1);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiAN1));
    QCOMPARE(Session.VisitKind, 2);
    // Kind 2 puts AN- in front of the number, where kind 1 puts VN-.
    QVERIFY(window_->lblCurPat->Caption().endsWith(QStringLiteral("   เลขที่ผู้ป่วย AN-") + QString::fromUtf8(kThaiAN1)));
    QCOMPARE(Session.VisitKey1, Visits.VisitKeys1[pos - 1]);
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (2)"));
}

void tst_ReadNode::groupKeyNamesTheVisit()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    // An OPD item after the admission: its key, not its place, names the visit.
    int item = 0;
    // Looks for the first item whose key differs from its own place. If an admission stands second
    // among all visits, for example, the second item of this group has key K3 and not K2.
    for (int p = 1; p <= window_->List2->ItemCount(2) && !item; ++p) {
        if (window_->List2->ItemKey(2, p) != QStringLiteral("K%1").arg(p))
            item = p;
    }
    // Without such an item, place and key would agree everywhere and the test would prove nothing.
    QVERIFY(item > 0);
    // Dropping the K leaves the position in the result set: K3 becomes 3, which is index 2 in the
    // arrays.
    const int visit = window_->List2->ItemKey(2, item).mid(1).toInt();
    ClickVisit(*window_, 2, item);
    QCOMPARE(Session.VisitNumber, Visits.VisitNumbers[visit - 1]);
    QCOMPARE(Session.VisitId, Visits.VisitIds[visit - 1]);
}

// Runs the ordering through the server and the list. Capitals have smaller code units than small
// letters, so B, a, A, C, b with levels 2, 3, 1, 1, 2 must come out as A, B, C, a, b with icons 1,
// 2, 1, 3, 2.
void tst_ReadNode::equalNamesSortOrdinally()
{
    const FixtureVisit v = fx_->AddVisit(QString::fromUtf8(kLatinHN), 1, QStringLiteral("VN-SORT"),
                                         QDateTime(QDate::currentDate().addDays(-2), QTime(10, 15)));
    const QStringList names{"B", "a", "A", "C", "b"};
    const QList<int> levels{2, 3, 1, 1, 2};
    for (int i = 0; i < names.size(); ++i)
        fx_->AddDocument(v.id, 1, names[i], ServerFixture::PngPage(), QStringLiteral("png"), levels[i]);
    // The small z is added before the capital Z, so a list that merely kept the order of adding
    // would fail. Their levels 3 and 2 become icons 6 and 5.
    fx_->AddDocument(v.id, 2, QStringLiteral("z"), ServerFixture::TextObject(), QStringLiteral("txt"), 3);
    fx_->AddDocument(v.id, 2, QStringLiteral("Z"), ServerFixture::TextObject(), QStringLiteral("txt"), 2);

    SearchPatient(QString::fromUtf8(kLatinHN));
    const int pos = PositionOf(QStringLiteral("VN-SORT"));
    QVERIFY(pos > 0);
    ClickVisit(*window_, 1, pos);
    QCOMPARE(ItemTexts(*window_->ListBar, 1), (QStringList{"A", "B", "C", "a", "b"}));
    QCOMPARE(ItemIcons(*window_->ListBar, 1), (QList<int>{1, 2, 1, 3, 2}));
    QCOMPARE(ItemTexts(*window_->ListBar, 2), (QStringList{"Z", "z"}));
    QCOMPARE(ItemIcons(*window_->ListBar, 2), (QList<int>{5, 6}));
    // The file names moved with their names.
    for (const FixtureDocument& d : fx_->Documents(v.id)) {
        if (d.docClass == 1)
            QCOMPARE(Documents.ImageFiles[Documents.ImageNames.indexOf(d.comment)], d.fileName);
    }
}

void tst_ReadNode::sortDocuments_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("expectedNames");
    QTest::addColumn<QStringList>("expectedFiles"); // files were "1".."n" in the given order

    // The files carry the starting places, so A, third in the input, brings file 3 to the front,
    // followed by B with 1, C with 4, a with 2 and b with 5.
    QTest::newRow("capitals before small letters")
        << QStringList{"B", "a", "A", "C", "b"} << QStringList{"A", "B", "C", "a", "b"}
        << QStringList{"3", "1", "4", "2", "5"};
    // Pins an order that is not stable. Comparing each place with the later ones and swapping when
    // it is greater turns b1 a2 b3 a4 into a2 b1 b3 a4 and then a2 a4 b3 b1. A stable sort would
    // end in b1 b3, giving files 2, 4, 1, 3.
    QTest::newRow("equal names in exchange order")
        << QStringList{"b", "a", "b", "a"} << QStringList{"a", "a", "b", "b"} << QStringList{"2", "4", "3", "1"};
    QTest::newRow("Thai after Latin, by code unit")
        << QStringList{"ใบสั่งยา", "X-ray", "กราฟ"} << QStringList{"X-ray", "กราฟ", "ใบสั่งยา"}
        << QStringList{"2", "3", "1"};
    QTest::newRow("one document") << QStringList{"only"} << QStringList{"only"} << QStringList{"1"};
    // Text is compared character by character: "1" is a prefix of "10" and comes first, and "10"
    // precedes "9" because the character 1 is smaller than 9.
    QTest::newRow("digits compare as text")
        << QStringList{"10", "9", "1"} << QStringList{"1", "10", "9"} << QStringList{"3", "1", "2"};
}

void tst_ReadNode::sortDocuments()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, expectedNames);
    QFETCH(QStringList, expectedFiles);
    // Each parallel array encodes the starting place in its own way. The third row, for example,
    // gets file "3", level 3, type 13 and source 23, so a value that strays into another row or
    // array is noticed.
    TextArray files;
    IntArray levels, types, sources;
    for (int i = 0; i < names.size(); ++i) {
        files << QString::number(i + 1);
        levels << i + 1;
        types << 10 + i + 1;
        sources << 20 + i + 1;
    }
    // Sorts in place and must move all five arrays together. QFETCH made names a local copy, so
    // the test data itself is not changed.
    SortDocuments(names, files, levels, types, sources, int16_t(names.size()));
    QCOMPARE(names, expectedNames);
    QCOMPARE(files, expectedFiles);
    for (int i = 0; i < names.size(); ++i) {
        // The file name tells which row this was before sorting. If "3" now stands first, the
        // first level, type and source must be 3, 13 and 23.
        const int original = files[i].toInt();
        QCOMPARE(levels[i], original);
        QCOMPARE(types[i], 10 + original);
        QCOMPARE(sources[i], 20 + original);
    }
}

// An empty group shows its bare caption with no count, so the objects read "Object" and not
// "Object (0)".
void tst_ReadNode::imagesOnly()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN2)));
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (1)"));
    QCOMPARE(window_->ListBar->GroupCaption(2), QStringLiteral("Object"));
    QCOMPARE(window_->ListBar->ItemCount(2), 0);
}

// A visit without documents is a normal result: it becomes the current visit, both groups stay
// empty and no box appears. The admission is clicked in group 1, which holds both kinds of visit.
void tst_ReadNode::noDocumentsNoMessage()
{
    ScriptedBoxes& boxes = *boxes_;
    SearchPatient(QString::fromUtf8(kLatinHN));
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kLatinAN1)));
    QVERIFY(boxes.shown.isEmpty());
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kLatinAN1));
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image"));
    QCOMPARE(window_->ListBar->GroupCaption(2), QStringLiteral("Object"));
    QCOMPARE(Documents.ImageCount, int16_t(0));
}

void tst_ReadNode::indexPastTheGroupReadsNothing()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    // Pins the group at five items, which is what makes index 7 below lie past its end.
    QCOMPARE(window_->List2->ItemCount(1), 5);
    const int reads = ReadsAudited(*fx_);
    int16_t g = 1, i = 7;
    ReadNode(g, i);
    QCOMPARE(ReadsAudited(*fx_), reads);
    QVERIFY(Session.VisitKey1.isEmpty());
    // The guard was cleared: a valid click reads.
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN2)));
    // The session names the visit and the audit grew by exactly one, so the rejected index left
    // neither a block nor a read behind.
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN2));
    QCOMPARE(ReadsAudited(*fx_), reads + 1);
}

void tst_ReadNode::reReadTriesTheLastVisitAgain()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    ClickVisit(*window_, 3, 1);
    const int reads = ReadsAudited(*fx_);
    // The images from the click are removed, so the two items counted at the end must come from
    // the repeated read.
    window_->ListBar->ClearItems(1);
    // Variables are needed because ReadNode writes to its arguments: called with 0 and 0, it hands
    // back the group and index of the visit it repeated, here 3 and 1.
    int16_t g = 0, i = 0;
    ReadNode(g, i);
    QCOMPARE(g, int16_t(3));
    QCOMPARE(i, int16_t(1));
    QCOMPARE(ReadsAudited(*fx_), reads + 1);
    QCOMPARE(window_->ListBar->ItemCount(1), 2);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiAN1));
}

// An off-line visit still becomes the current one, with its number in session and caption. Its
// documents are not read: the audit count stays the same and the list stays empty. Answering
// Cancel leaves no pending request.
void tst_ReadNode::offlineVisitAsksForRequest()
{
    ScriptedBoxes& boxes = *boxes_; // answers Cancel
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int reads = ReadsAudited(*fx_);
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN3)));
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].title, QStringLiteral("Data Off-Line"));
    QCOMPARE(boxes.shown[0].text, OfflineQuestionText());
    QCOMPARE(Offline.PendingCount, int16_t(0));
    QCOMPARE(ReadsAudited(*fx_), reads);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN3));
    QVERIFY(window_->lblCurPat->Caption().endsWith(QString::fromUtf8(kThaiVN3)));
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image"));
}

void tst_ReadNode::offlineRequestAccepted()
{
    ScriptedBoxes& boxes = *boxes_;
    // Answers are used in the order the boxes appear: the first OK accepts the request, the second
    // closes the notice that follows it.
    boxes.answers = {vbOK, vbOK};
    SearchPatient(QString::fromUtf8(kThaiHN));
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN3)));
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(boxes.shown[1].text, OfflineAlreadyRequestedText());
    QCOMPARE(Offline.PendingCount, int16_t(1));
    // The pending list holds the id of the visit, not its visit number.
    QCOMPARE(Offline.PendingRequests.value(0), fx_->Visit(QString::fromUtf8(kThaiVN3)).id);
}

void tst_ReadNode::visitWithoutHostIsOffline()
{
    ScriptedBoxes& boxes = *boxes_;
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int pos = PositionOf(QString::fromUtf8(kThaiVN1));
    // This visit can normally be read, as readsClickedVisit shows, so the cleared host alone
    // brings up the off-line question. It is cleared after the search because the search fills
    // these arrays.
    Visits.ServerHosts[pos - 1].clear();
    ClickVisit(*window_, 1, pos);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].title, QStringLiteral("Data Off-Line"));
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
}

void tst_ReadNode::visitOnSecondServer()
{
    ScriptedBoxes& boxes = *boxes_;
    // The second server is started before the search, and the result set then names its host for
    // the remote visit.
    ServerFixture* second = fx_->StartSecondServer();
    QVERIFY(second && second->Ok());
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int pos = PositionOf(QString::fromUtf8(kThaiVNRemote));
    QVERIFY(pos > 0);
    QCOMPARE(Visits.ServerHosts[pos - 1], second->Host());
    ClickVisit(*window_, 1, pos);
    QVERIFY(boxes.shown.isEmpty());
    // Reading a visit held elsewhere moves the whole session to that server, and the status panel
    // shows the host in capitals.
    QCOMPARE(Session.ServerHost, second->Host());
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (1)"));
    QCOMPARE(StatusText(kPanelServer), second->Host().toUpper());

    // Back on a visit of the first server: its host is connected again.
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN2)));
    QCOMPARE(Session.ServerHost, fx_->Host());
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (1)"));
}

void tst_ReadNode::secondServerDownFallsBack()
{
    ScriptedBoxes& boxes = *boxes_;
    ServerFixture* second = fx_->StartSecondServer();
    QVERIFY(second && second->Ok());
    SearchPatient(QString::fromUtf8(kThaiHN));
    // Stopped only after the search, so the list still offers the visit and the failure comes when
    // the click tries to connect.
    second->Server().Stop();
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVNRemote)));
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, QStringLiteral("Can't connect to document server."));
    QCOMPARE(boxes.shown[0].style, int(vbOKOnly + vbCritical));
    QCOMPARE(boxes.shown[0].title, kAppTitle);
    // After the failed switch the session must hold a live connection to the server it came from,
    // not an empty one.
    QCOMPARE(Session.ServerHost, fx_->Host());
    QVERIFY(Session.Server);
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
    // The second server is brought back, so the fixture is whole again for the tests that follow.
    QVERIFY(second->Restart());

    // The previous server works on.
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN2)));
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (1)"));
}

void tst_ReadNode::remoteUserSurvivesUnreachableServer()
{
    ScriptedBoxes& boxes = *boxes_;
    // Logged on by the remote command alone: the session's own fields are
    // empty, only the server object holds the user.
    ConnectAs(fx_->Host(), QString(), QString());
    QVERIFY(Session.Server);
    // The argument is the user name and password joined by $$$.
    RemoteLogon(QStringLiteral("%1$$$%2").arg(kDoctorUser, kDoctorPassword));
    QVERIFY(Session.Server->IsLoggedOn());
    // This is the point of the set-up: a reconnect that took the user from the session's own
    // fields would find no name there.
    QVERIFY(Session.UserName.isEmpty());
    RemoteSearch(QString::fromUtf8(kThaiHN));
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kThaiHN));

    // The visit's server cannot be reached: nothing listens there.
    const int pos = PositionOf(QString::fromUtf8(kThaiVNRemote));
    QVERIFY(pos > 0);
    Visits.ServerHosts[pos - 1] = QStringLiteral("127.0.0.1:1");
    ClickVisit(*window_, 1, pos);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, QStringLiteral("Can't connect to document server."));

    // The previous server is connected again with the same user.
    QCOMPARE(Session.ServerHost, fx_->Host());
    QVERIFY(Session.Server);
    // The name has to be carried over from the old server object to the new one, together with the
    // log-on and the right to search.
    QCOMPARE(Session.Server->GivenUserName(), QString::fromLatin1(kDoctorUser));
    QVERIFY(Session.Server->IsLoggedOn());
    QVERIFY(Session.Server->CanSearch());
    ClickVisit(*window_, 1, PositionOf(QString::fromUtf8(kThaiVN2)));
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (1)"));
    QCOMPARE(boxes.shown.size(), 1);
}

void tst_ReadNode::unknownVisitShowsMessageAndSearchesAgain()
{
    ScriptedBoxes& boxes = *boxes_;
    const FixtureVisit v = fx_->AddVisit(QString::fromUtf8(kLatinHN), 1, QStringLiteral("VN-GONE"),
                                         QDateTime(QDate::currentDate().addDays(-1), QTime(8, 0)));
    SearchPatient(QString::fromUtf8(kLatinHN));
    // Counted relative to the present list, because this patient also has visits added by earlier
    // tests.
    const int count = Session.VisitCount;
    const int pos = PositionOf(QStringLiteral("VN-GONE"));
    QVERIFY(pos > 0);
    // Deleted behind the client's back, so the list on screen still shows a visit the server no
    // longer knows.
    QVERIFY(fx_->Exec(QStringLiteral("DELETE FROM visits WHERE id = ?"), {v.id}));
    ClickVisit(*window_, 1, pos);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].style, int(vbOKOnly + vbExclamation));
    QCOMPARE(boxes.shown[0].title, kAppTitle);
    QVERIFY(!boxes.shown[0].text.isEmpty());
    // The list was searched again and no longer holds the visit.
    QCOMPARE(int(Session.VisitCount), count - 1);
    QCOMPARE(PositionOf(QStringLiteral("VN-GONE")), 0);
    QCOMPARE(window_->List2->ItemCount(1), count - 1);
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image"));
    QVERIFY(window_->ListBar->isVisible());
    QVERIFY(!QApplication::overrideCursor());
}

void tst_ReadNode::nestedClickDropped()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int first = PositionOf(QString::fromUtf8(kThaiVN1));
    const int other = PositionOf(QString::fromUtf8(kThaiVN2));
    const int reads = ReadsAudited(*fx_);
    // A second click arrives while the first read lets events run.
    bool nested = false;
    // The zero timer fires as soon as the first read lets events run, which puts the second click
    // inside the first.
    QTimer::singleShot(0, window_.get(), [&] {
        nested = true;
        ClickVisit(*window_, 1, other);
    });
    ClickVisit(*window_, 1, first);
    // Proves that the timer fired during the first click. Otherwise the checks below would say
    // nothing about nesting.
    QVERIFY(nested);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN1));
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (3)"));
    QCOMPARE(ReadsAudited(*fx_), reads + 1);
    // Not queued either (nothing changes once pending events ran), and the
    // guards are clear for the next click.
    QCoreApplication::processEvents();
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN1));
    QCOMPARE(ReadsAudited(*fx_), reads + 1);
    ClickVisit(*window_, 1, other);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN2));
}

void tst_ReadNode::nestedReadSubjectDropped()
{
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int first = PositionOf(QString::fromUtf8(kThaiVN1));
    const int other = PositionOf(QString::fromUtf8(kThaiAN1));
    bool nested = false;
    // The same nesting without the mouse: ReadSubject takes the position in the result set
    // directly, so it must refuse a second read by itself.
    QTimer::singleShot(0, window_.get(), [&] {
        nested = true;
        ReadSubject(int16_t(other));
    });
    ReadSubject(int16_t(first));
    QVERIFY(nested);
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiVN1));
    // The call that was dropped now succeeds, so it was refused because of the read in progress
    // and not because of its argument.
    ReadSubject(int16_t(other));
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiAN1));
    // Outside the result set: nothing.
    ReadSubject(0);
    // Zero and one past the count are the nearest positions outside the valid range, and neither
    // may change the current visit.
    ReadSubject(int16_t(Session.VisitCount + 1));
    QCOMPARE(Session.VisitNumber, QString::fromUtf8(kThaiAN1));
}

void tst_ReadNode::failedReadIsSilent()
{
    ScriptedBoxes& boxes = *boxes_;
    ServerFixture gone;
    QVERIFY2(gone.Ok(), qPrintable(gone.Error()));
    // The session is already on the server that will stop, so the click needs no change of server.
    // The failure then falls in the read itself, which stays silent, unlike the failed connection
    // in secondServerDownFallsBack, which shows a box.
    QVERIFY(ConnectAs(gone.Host(), kDoctorUser, kDoctorPassword));
    SearchPatient(QString::fromUtf8(kThaiHN));
    const int pos = PositionOf(QString::fromUtf8(kThaiVN2));
    // The visit is held by this server, which then goes away.
    Visits.ServerHosts[pos - 1] = gone.Host();
    gone.Server().Stop();
    ClickVisit(*window_, 1, pos);
    QVERIFY(boxes.shown.isEmpty());
    QVERIFY(window_->ListBar->isVisible());
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
    // The guards were cleared.
    QVERIFY(gone.Restart());
    QVERIFY(ConnectAs(gone.Host(), kDoctorUser, kDoctorPassword));
    // The row still names the restarted server, so the same click must now read its single image.
    ClickVisit(*window_, 1, pos);
    QCOMPARE(window_->ListBar->GroupCaption(1), QStringLiteral("Image (1)"));
}

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_ReadNode)
#include "tst_readnode.moc"
