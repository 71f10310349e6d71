// The new-since-last-looked marks in the real main window against a real
// server: a visit with documents the user has not seen is marked in the
// visit list, beside its unchanged picture and text; opening it clears its
// mark (for that user only) and marks the documents that are new to the
// user; a document added afterwards marks the visit again.
#include "SearchTestUtil.h"

#include "documents/DocumentList.h"
#include "documents/ReadNode.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "viewer/frmMain.h"

#include <QDir>
#include <QListWidget>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// Each item of a list bar group as "text|icon|marked".
QStringList Items(const ListBarWidget* bar, int group)
{
    QStringList out;
    for (int p = 1; p <= bar->ItemCount(group); ++p)
        out << QStringLiteral("%1|%2|%3")
                   .arg(bar->ItemText(group, p))
                   .arg(bar->ItemIcon(group, p))
                   .arg(bar->ItemMarked(group, p) ? QStringLiteral("new") : QStringLiteral("-"));
    return out;
}

// Whether the mark's colour shows in the row of item `position` on screen.
bool MarkOnScreen(const ListBarWidget* bar, int group, int position)
{
    QListWidget* list = bar->ItemList(group);
    const QRect row = list->visualItemRect(list->item(position - 1));
    const QImage shot = list->viewport()->grab(row).toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb mark = ListBarWidget::MarkColor().rgb() & 0xFFFFFF;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if ((shot.pixel(x, y) & 0xFFFFFF) == mark)
                return true;
    return false;
}

} // namespace

class tst_NewMarks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void marksShownAndCleared();
    void marksArePerUser();

private:
    void Search();
    void ClickVisit(const QString& number);
    void PressF12();
    int Row(const QString& number) const { return int(Visits.VisitNumbers.indexOf(number)) + 1; }

    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> w_;
    std::unique_ptr<ScriptedBoxes> boxes_;
};

void tst_NewMarks::init()
{
    ClearSettings();
    ClearSession();
    ClearSearchState();
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
    Session.TempFolder = QDir::tempPath() + QStringLiteral("/dv-marks-") +
                         QString::number(QCoreApplication::applicationPid()) + QLatin1Char('/');
    QDir().mkpath(Session.TempFolder);
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
    boxes_ = std::make_unique<ScriptedBoxes>();
    w_ = std::make_unique<frmMain>();
    w_->resize(1000, 700);
    w_->show();
    QApplication::setActiveWindow(w_.get());
    QVERIFY(QTest::qWaitForWindowActive(w_.get()));
}

void tst_NewMarks::cleanup()
{
    w_.reset();
    boxes_.reset();
    fx_.reset();
    QDir(Session.TempFolder).removeRecursively();
    ClearSession();
    ClearSearchState();
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
}

void tst_NewMarks::Search()
{
    const QString hn = QString::fromLatin1(kThaiHN);
    QDate last = QDate::currentDate();
    QDate first = last.addYears(-5);
    int32_t kind = 0;
    QString vn, an;
    int16_t limit = 50;
    HasSearched = true;
    LastSearch = SearchParameters{hn, first, last, kind, vn, an, limit};
    RunSearch(hn, first, last, kind, vn, an, limit);
}

void tst_NewMarks::ClickVisit(const QString& number)
{
    w_->List2->SetOpenGroup(1);
    QListWidget* list = w_->List2->ItemList(1);
    QTRY_VERIFY(list->isVisible());
    const int row = Row(number);
    QVERIFY(row > 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row - 1)).center());
    QTRY_COMPARE(Session.VisitNumber, number);
}

void tst_NewMarks::PressF12()
{
    QTest::keyClick(w_->List2->ItemList(1), Qt::Key_F12);
}

void tst_NewMarks::marksShownAndCleared()
{
    QVERIFY(ConnectAs(fx_->Host(), kDoctorUser, kDoctorPassword));
    Search();
    const QString vn1 = QString::fromLatin1(kThaiVN1);
    const QString vn2 = QString::fromLatin1(kThaiVN2);
    const QString an1 = QString::fromLatin1(kThaiAN1);
    const QString remote = QString::fromLatin1(kThaiVNRemote);
    ListBarWidget* visits = w_->List2;

    // Never opened, with documents: marked in both of its groups.
    for (const QString& number : {vn1, vn2, an1}) {
        QVERIFY2(visits->ItemMarked(1, Row(number)), qPrintable(number));
        QVERIFY(MarkOnScreen(visits, 1, Row(number)));
    }
    // The other server's visit has no documents here.
    QVERIFY(!visits->ItemMarked(1, Row(remote)));
    QVERIFY(!MarkOnScreen(visits, 1, Row(remote)));
    const auto inOwnGroup = [&](const QString& number) {
        for (int g = 2; g <= 3; ++g)
            for (int p = 1; p <= visits->ItemCount(g); ++p)
                if (visits->ItemKey(g, p) == QStringLiteral("K%1").arg(Row(number)))
                    return visits->ItemMarked(g, p);
        return false;
    };
    QVERIFY(inOwnGroup(vn1) && inOwnGroup(an1));
    const QStringList allBefore = Items(visits, 1);

    // Opening VN1 clears its mark in both groups; its documents are all new
    // to this user. Pictures and texts stay as they were.
    ClickVisit(vn1);
    const QStringList allAfter = Items(visits, 1);
    QCOMPARE(allAfter.size(), allBefore.size());
    for (int i = 0; i < allBefore.size(); ++i) {
        const QString expected = i + 1 == Row(vn1)
                                     ? QString(allBefore[i]).replace(QLatin1String("|new"), QLatin1String("|-"))
                                     : allBefore[i];
        QCOMPARE(allAfter[i], expected);
    }
    QVERIFY(!MarkOnScreen(visits, 1, Row(vn1)));
    QVERIFY(!inOwnGroup(vn1));
    QVERIFY(inOwnGroup(an1));
    ListBarWidget* docs = w_->ListBar;
    QCOMPARE(Items(docs, 1), (QStringList{QStringLiteral("Admission form|1|new"), QStringLiteral("Scanned page|2|new"),
                                          QStringLiteral("X-ray report|3|new")}));
    QCOMPARE(Items(docs, 2), (QStringList{QStringLiteral("Lab result|5|new"), QStringLiteral("Nurse notes|4|new")}));
    QVERIFY(MarkOnScreen(docs, 1, 1));

    // The server remembers: a new search keeps VN1 unmarked, the others marked;
    // opening VN1 again shows no new document.
    PressF12();
    QVERIFY(!visits->ItemMarked(1, Row(vn1)));
    QVERIFY(visits->ItemMarked(1, Row(vn2)));
    ClickVisit(vn1);
    QCOMPARE(Items(docs, 1), (QStringList{QStringLiteral("Admission form|1|-"), QStringLiteral("Scanned page|2|-"),
                                          QStringLiteral("X-ray report|3|-")}));
    QVERIFY(!MarkOnScreen(docs, 1, 1));

    // A page added since marks the visit again, and only that page in it.
    fx_->AddDocument(fx_->Visit(vn1).id, 1, QStringLiteral("Blood test"), ServerFixture::PngPage(),
                     QStringLiteral("png"), 1, 3, 1);
    PressF12();
    QVERIFY(visits->ItemMarked(1, Row(vn1)));
    ClickVisit(vn1);
    QCOMPARE(Items(docs, 1), (QStringList{QStringLiteral("Admission form|1|-"), QStringLiteral("Blood test|1|new"),
                                          QStringLiteral("Scanned page|2|-"), QStringLiteral("X-ray report|3|-")}));
    QVERIFY(MarkOnScreen(docs, 1, 2));
    QVERIFY(!MarkOnScreen(docs, 1, 1));
    QVERIFY(boxes_->shown.isEmpty());
}

// What one user opened stays new to another.
void tst_NewMarks::marksArePerUser()
{
    QVERIFY(ConnectAs(fx_->Host(), kDoctorUser, kDoctorPassword));
    Search();
    const QString vn1 = QString::fromLatin1(kThaiVN1);
    ClickVisit(vn1);
    QVERIFY(!w_->List2->ItemMarked(1, Row(vn1)));

    QVERIFY(ConnectAs(fx_->Host(), kViewerUser, kViewerPassword));
    Search();
    QVERIFY(w_->List2->ItemMarked(1, Row(vn1)));
    ClickVisit(vn1);
    // The viewer may open level 1 documents only; those are new to it.
    for (int p = 1; p <= w_->ListBar->ItemCount(1); ++p)
        QVERIFY(w_->ListBar->ItemMarked(1, p));
    QVERIFY(!w_->List2->ItemMarked(1, Row(vn1)));
}

QTEST_MAIN(tst_NewMarks)
#include "tst_newmarks.moc"
