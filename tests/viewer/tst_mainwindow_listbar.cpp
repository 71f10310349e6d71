/*
 * Qt Test cases that drive a ListBarWidget through its public calls and through simulated mouse
 * events, then check its state and the signals it emits. Groups, items and icons are numbered from
 * 1, and 0 stands for none or not found. Tests that need real mouse handling start from a shared
 * three-item list that is already shown, while the others build a bare widget. The drag test joins
 * the two routes: a mouse press emits a hover signal, the test stores the position, and the drag
 * handler reads it back.
 */
#include "viewer/ListBarWidget.h"

#include <QListWidget>
#include <QMimeData>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>
#include <memory>

using namespace dv;

namespace {

const QString kDragMarker = QStringLiteral("Tormel-frmMain-ListBar");

// The document list as the main window sets it up, with three images.
std::unique_ptr<ListBarWidget> DocumentList()
{
    // Item i goes in at position i, so position and page number agree. The bar is sized and shown
    // because the mouse tests need laid-out item rectangles to aim at.
    auto bar = std::make_unique<ListBarWidget>();
    bar->AddGroup("Image", "Image");
    bar->AddGroup("Object", "Object");
    bar->SetIcons({QIcon(QPixmap(16, 16)), QIcon(QPixmap(16, 16))});
    for (int i = 1; i <= 3; ++i)
        bar->AddItem(1, i, QString(), QString("page %1").arg(i), 1);
    bar->resize(200, 300);
    bar->show();
    return bar;
}

// Turns a 1-based position into a QListWidget row, so position 2 reads row 1. The point is in
// viewport coordinates, so events using it must be sent to the list's viewport(), not to the list.
// The item must exist.
QPoint ItemCentre(ListBarWidget& bar, int group, int position)
{
    QListWidget* list = bar.ItemList(group);
    return list->visualItemRect(list->item(position - 1)).center();
}

} // namespace

// QtTest runs the private slots as test cases, so a new test must be declared here as well as
// defined.
class tst_ListBar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void groupsOneOpenAtATime();
    void captionClickOpensGroup();
    void itemsByPosition();
    void outOfRangeIsHarmless();
    void itemClickReportsGroupAndPosition();
    void pointerOverAndPressReportItem();
    void dragDataFromHandler();
    void iconsByNumber();
};

void tst_ListBar::groupsOneOpenAtATime()
{
    ListBarWidget bar;
    // With no groups the open group is 0; the first group added becomes the open one, and later
    // additions leave it open.
    QCOMPARE(bar.OpenGroup(), 0);
    QCOMPARE(bar.AddGroup("All", "All"), 1);
    QCOMPARE(bar.AddGroup("OPD", "OPD"), 2);
    QCOMPARE(bar.AddGroup("IPD", "IPD"), 3);
    // Qt reports isVisible() as false for children of a window that was not shown, so the
    // visibility checks below depend on this.
    bar.show();
    QCOMPARE(bar.GroupCount(), 3);
    QCOMPARE(bar.OpenGroup(), 1);
    QCOMPARE(bar.OpenGroupKey(), QString("All"));
    QCOMPARE(bar.FindGroup("IPD"), 3);
    // Key lookup is case-sensitive.
    QCOMPARE(bar.FindGroup("ipd"), 0);

    bar.SetOpenGroup(3);
    QCOMPARE(bar.OpenGroupKey(), QString("IPD"));
    QVERIFY(bar.ItemList(3)->isVisible());
    QVERIFY(!bar.ItemList(1)->isVisible());
    QVERIFY(!bar.ItemList(2)->isVisible());
    // Every caption stays visible.
    for (int g = 1; g <= 3; ++g)
        QVERIFY(bar.CaptionButton(g)->isVisible());

    // Changing the caption leaves the key alone, so lookups by key keep working.
    bar.SetGroupCaption(2, "OPD (4)");
    QCOMPARE(bar.GroupCaption(2), QString("OPD (4)"));
    QCOMPARE(bar.GroupKey(2), QString("OPD"));
}

void tst_ListBar::captionClickOpensGroup()
{
    auto bar = DocumentList();
    QSignalSpy groups(bar.get(), &ListBarWidget::GroupClick);
    QTest::mouseClick(bar->CaptionButton(2), Qt::LeftButton);
    QCOMPARE(bar->OpenGroup(), 2);
    QCOMPARE(bar->OpenGroupKey(), QString("Object"));
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups[0][0].toInt(), 2);
    QVERIFY(bar->ItemList(2)->isVisible());
    QVERIFY(!bar->ItemList(1)->isVisible());
}

void tst_ListBar::itemsByPosition()
{
    ListBarWidget bar;
    bar.AddGroup("OPD", "OPD");
    QCOMPARE(bar.AddItem(1, 1, "K5", "1. first", 1), 1);
    QCOMPARE(bar.AddItem(1, 2, "K7", "2. second", 2), 2);
    // Position 0 appends. The insert at 2 that follows shifts later items down, giving K5, K6, K7,
    // K9; K7 keeps its icon number 2 at its new position 3.
    QCOMPARE(bar.AddItem(1, 0, "K9", "3. appended"), 3);
    QCOMPARE(bar.AddItem(1, 2, "K6", "inserted"), 2);
    QCOMPARE(bar.ItemCount(1), 4);
    QCOMPARE(bar.ItemKey(1, 2), QString("K6"));
    QCOMPARE(bar.ItemKey(1, 3), QString("K7"));
    QCOMPARE(bar.ItemText(1, 4), QString("3. appended"));
    QCOMPARE(bar.ItemIcon(1, 3), 2);
    // A position past the end also appends, and the return value is the actual position, 5, not
    // 99.
    QCOMPARE(bar.AddItem(1, 99, "K10", "far"), 5);

    bar.SetItemText(1, 1, "changed");
    QCOMPARE(bar.ItemText(1, 1), QString("changed"));
    // Removal closes the gap, so K6 moves from position 2 to 1.
    bar.RemoveItem(1, 1);
    QCOMPARE(bar.ItemKey(1, 1), QString("K6"));
    bar.ClearItems(1);
    QCOMPARE(bar.ItemCount(1), 0);
}

void tst_ListBar::outOfRangeIsHarmless()
{
    ListBarWidget bar;
    bar.AddGroup("Image", "Image");
    QCOMPARE(bar.AddItem(0, 1, "", "x"), 0);
    QCOMPARE(bar.AddItem(2, 1, "", "x"), 0);
    QCOMPARE(bar.ItemCount(2), 0);
    QCOMPARE(bar.ItemKey(1, 1), QString());
    QCOMPARE(bar.ItemText(1, 0), QString());
    QCOMPARE(bar.ItemIcon(1, -1), 0);
    QCOMPARE(bar.GroupKey(5), QString());
    // An unknown group number is ignored and group 1 stays open.
    bar.SetOpenGroup(7);
    QCOMPARE(bar.OpenGroup(), 1);
    bar.ClearItems(9);
    bar.RemoveItem(1, 1);
    bar.SetItemIcon(1, 3, 2);
    QVERIFY(bar.BuildDragData(1, 1) == nullptr);
}

void tst_ListBar::itemClickReportsGroupAndPosition()
{
    auto bar = DocumentList();
    QSignalSpy clicks(bar.get(), &ListBarWidget::ItemClick);
    QTest::mouseClick(bar->ItemList(1)->viewport(), Qt::LeftButton, {}, ItemCentre(*bar, 1, 2));
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(clicks[0][0].toInt(), 1);
    QCOMPARE(clicks[0][1].toInt(), 2);
}

void tst_ListBar::pointerOverAndPressReportItem()
{
    auto bar = DocumentList();
    QSignalSpy hovers(bar.get(), &ListBarWidget::ItemHover);
    QWidget* viewport = bar->ItemList(1)->viewport();
    QTest::mouseMove(viewport, ItemCentre(*bar, 1, 3));
    // Waits with the event loop running, since the move may not be delivered at once.
    QTRY_COMPARE(hovers.size(), 1);
    QCOMPARE(hovers[0][1].toInt(), 3);
    // Staying over the same item reports nothing new.
    QTest::mouseMove(viewport, ItemCentre(*bar, 1, 3) + QPoint(1, 0));
    QCOMPARE(hovers.size(), 1);
    // A press reports the item again, before any drag could start.
    QTest::mousePress(viewport, Qt::LeftButton, {}, ItemCentre(*bar, 1, 1));
    QCOMPARE(hovers.size(), 2);
    QCOMPARE(hovers[1][0].toInt(), 1);
    QCOMPARE(hovers[1][1].toInt(), 1);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, ItemCentre(*bar, 1, 1));
}

void tst_ListBar::dragDataFromHandler()
{
    auto bar = DocumentList();
    QVERIFY(bar->BuildDragData(1, 2) == nullptr); // no handler: no drag
    // Written by the hover signal and read by the drag handler, so the press below must come
    // before BuildDragData; it sets this to 2, which gives the marker its "2" suffix.
    int current = 0;
    connect(bar.get(), &ListBarWidget::ItemHover, this, [&](int, int position) { current = position; });
    bar->SetDragStartHandler([&](int group, int, QMimeData& data, Qt::DropActions& effects) {
        if (group != 1)
            return false;
        data.setText(kDragMarker + QString::number(current));
        effects = Qt::MoveAction;
        return true;
    });
    QTest::mousePress(bar->ItemList(1)->viewport(), Qt::LeftButton, {}, ItemCentre(*bar, 1, 2));
    Qt::DropActions effects;
    // The caller owns the returned data, hence the unique_ptr.
    std::unique_ptr<QMimeData> data(bar->BuildDragData(1, 2, &effects));
    QVERIFY(data);
    QCOMPARE(data->text(), kDragMarker + "2");
    QCOMPARE(effects, Qt::DropActions(Qt::MoveAction));
    QTest::mouseRelease(bar->ItemList(1)->viewport(), Qt::LeftButton, {}, ItemCentre(*bar, 1, 2));

    bar->AddItem(2, 1, QString(), "report.pdf", 4);
    QVERIFY(bar->BuildDragData(2, 1) == nullptr); // refused by the handler
}

void tst_ListBar::iconsByNumber()
{
    ListBarWidget bar;
    bar.AddGroup("Image", "Image");
    // Icon numbers may be set before any icons exist. The item shows no icon until SetIcons
    // supplies the list, then number 2 resolves to the second entry, blue.
    bar.AddItem(1, 1, QString(), "a", 2);
    bar.AddItem(1, 2, QString(), "b", 7);
    QVERIFY(bar.ItemList(1)->item(0)->icon().isNull());
    QPixmap red(8, 8);
    red.fill(Qt::red);
    QPixmap blue(8, 8);
    blue.fill(Qt::blue);
    bar.SetIcons({QIcon(red), QIcon(blue)});
    QCOMPARE(bar.IconCount(), 2);
    // Pixel (4, 4) lies in the middle of the 8x8 image, away from its edges.
    const QImage shown = bar.ItemList(1)->item(0)->icon().pixmap(8, 8).toImage();
    QCOMPARE(QColor(shown.pixel(4, 4)), QColor(Qt::blue));
    QVERIFY(bar.ItemList(1)->item(1)->icon().isNull()); // no icon 7
    bar.SetItemIcon(1, 2, 1);
    QCOMPARE(bar.ItemIcon(1, 2), 1);
    QVERIFY(!bar.ItemList(1)->item(1)->icon().isNull());
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_ListBar)
#include "tst_mainwindow_listbar.moc"
