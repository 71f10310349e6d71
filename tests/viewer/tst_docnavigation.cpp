// Moving through a visit's images in the real main window against a real
// server: whatever shows a document (paging keys, a list click, a re-read)
// keeps the shown document, the document list's highlighted row, the
// status panels and the "n / N" text in agreement, and no view command
// takes the keyboard focus away from where it was.
#include "../search/SearchTestUtil.h"

#include "documents/DocumentList.h"
#include "documents/DocumentView.h"
#include "documents/OpenDocument.h"
#include "documents/ReadNode.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "search/VisitList.h"
#include "viewer/frmMain.h"

#include <QDir>
#include <QListWidget>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

const QString kImage = QStringLiteral("Image");

// View commands as a person gives them: keys, 0 standing for the rotate
// button (which has no key).
using ViewCommands = QList<int>;

} // namespace

Q_DECLARE_METATYPE(ViewCommands)

class tst_DocNavigation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void pagingAfterViewCommand_data();
    void pagingAfterViewCommand();
    void pointerOverListDoesNotChangePaging();
    void listClickKeepsListFocus();
    void reReadAndEmptiedListClearTheMarks();

private:
    void ReadVisit(const QString& number);
    void ClickImageItem(int position);
    void Give(int key);
    // The shown document, the highlighted row, the panels and "n / N" all
    // name image `position`.
    void CheckAgree(int position);

    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> w_;
    std::unique_ptr<ScriptedBoxes> boxes_;
};

void tst_DocNavigation::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

void tst_DocNavigation::init()
{
    ClearSettings();
    ClearSession();
    ClearSearchState();
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
    Session.TempFolder = QDir::tempPath() + QStringLiteral("/dv-nav-") +
                         QString::number(QCoreApplication::applicationPid()) + QLatin1Char('/');
    QDir().mkpath(Session.TempFolder);
    boxes_ = std::make_unique<ScriptedBoxes>();
    w_ = std::make_unique<frmMain>();
    w_->resize(1000, 700);
    w_->show();
    QApplication::setActiveWindow(w_.get());
    QVERIFY(QTest::qWaitForWindowActive(w_.get()));
    QVERIFY(ConnectAs(fx_->Host(), kDoctorUser, kDoctorPassword));
    ReadVisit(QString::fromLatin1(kThaiVN1));
    QCOMPARE(int(Documents.ImageCount), 3);
}

void tst_DocNavigation::cleanup()
{
    w_.reset();
    boxes_.reset();
    QDir(Session.TempFolder).removeRecursively();
    ClearSession();
    ClearSearchState();
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
}

void tst_DocNavigation::ReadVisit(const QString& number)
{
    const QString hn = QString::fromLatin1(kThaiHN);
    QDate first = QDate::currentDate().addYears(-5);
    QDate last = QDate::currentDate();
    int32_t kind = 0;
    QString vn, an;
    int16_t limit = 50;
    HasSearched = true;
    LastSearch = SearchParameters{hn, first, last, kind, vn, an, limit};
    RunSearch(hn, first, last, kind, vn, an, limit);
    int16_t group = 1;
    int16_t index = int16_t(Visits.VisitNumbers.indexOf(number) + 1);
    QVERIFY(index > 0);
    ReadNode(group, index);
}

void tst_DocNavigation::ClickImageItem(int position)
{
    ListBarWidget* bar = w_->ListBar;
    const int images = bar->FindGroup(kImage);
    bar->SetOpenGroup(images);
    QListWidget* list = bar->ItemList(images);
    QTRY_VERIFY(list->isVisible());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(position - 1)).center());
}

void tst_DocNavigation::Give(int key)
{
    QWidget* target = QApplication::focusWidget();
    QVERIFY(target);
    if (key == 0) {
        // The rotate button takes no focus; a click on it is the command.
        QTest::mouseClick(w_->c2Rotate, Qt::LeftButton);
        return;
    }
    const bool keypad = key == Qt::Key_Plus || key == Qt::Key_Minus;
    QTest::keyClick(target, Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
}

void tst_DocNavigation::CheckAgree(int position)
{
    const int images = w_->ListBar->FindGroup(kImage);
    QVERIFY(Session.ImageShown);
    QCOMPARE(int(w_->ShownImageItem), position);
    QCOMPARE(CurrentDoc.CurrentDocKind, 1);
    QCOMPARE(CurrentDoc.CurrentDocName, Documents.ImageNames[position - 1]);
    QCOMPARE(StatusText(kPanelDocName), Documents.ImageNames[position - 1]);
    QCOMPARE(StatusText(kPanelType), DocumentTypeText(Documents.ImageTypes[position - 1])->shortText);
    QCOMPARE(w_->ListBar->SelectedItem(images), position);
    QCOMPARE(w_->ListBar->ItemText(images, w_->ListBar->SelectedItem(images)), CurrentDoc.CurrentDocName);
    QCOMPARE(w_->lblImagePos->Caption(), QStringLiteral("%1 / 3").arg(position));
}

// After each view command given with the focus in the view, the paging keys
// still reach the view and every mark follows the page shown.
void tst_DocNavigation::pagingAfterViewCommand_data()
{
    QTest::addColumn<ViewCommands>("commands");
    QTest::newRow("whole page") << ViewCommands{Qt::Key_1};
    QTest::newRow("whole page after full screen") << ViewCommands{Qt::Key_3, Qt::Key_1};
    QTest::newRow("full width") << ViewCommands{Qt::Key_2};
    QTest::newRow("full width after full screen") << ViewCommands{Qt::Key_3, Qt::Key_2};
    QTest::newRow("full screen") << ViewCommands{Qt::Key_3};
    QTest::newRow("actual size") << ViewCommands{Qt::Key_4};
    QTest::newRow("actual size after full screen") << ViewCommands{Qt::Key_3, Qt::Key_4};
    QTest::newRow("zoom in") << ViewCommands{Qt::Key_Plus};
    QTest::newRow("zoom out") << ViewCommands{Qt::Key_Minus};
    QTest::newRow("rotate") << ViewCommands{0};
    QTest::newRow("rotate after full screen") << ViewCommands{Qt::Key_3, 0};
    QTest::newRow("lists toggled twice") << ViewCommands{Qt::Key_5, Qt::Key_5};
}

void tst_DocNavigation::pagingAfterViewCommand()
{
    QFETCH(ViewCommands, commands);
    ClickImageItem(1);
    QTRY_VERIFY(Session.ImageShown);
    CheckAgree(1);
    w_->ImageX->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(w_->ImageViewFocused);

    for (int key : commands) {
        Give(key);
        QVERIFY2(
            w_->ImageX->hasFocus(),
            qPrintable(QStringLiteral("focus on %1 after key %2")
                           .arg(QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                            : "nothing")
                           .arg(key)));
        CheckAgree(1);
    }

    // Each paging key, then where it should land.
    const struct {
        Qt::Key key;
        int position;
    } steps[] = {{Qt::Key_PageDown, 2}, {Qt::Key_PageDown, 3}, {Qt::Key_PageDown, 3}, {Qt::Key_PageUp, 2},
                 {Qt::Key_Home, 1},     {Qt::Key_PageUp, 1},   {Qt::Key_End, 3}};
    for (const auto& step : steps) {
        QTest::keyClick(w_->ImageX, step.key);
        QVERIFY(w_->ImageX->hasFocus());
        CheckAgree(step.position);
        // A view command between two pages leaves the focus and the marks.
        Give(commands.last());
        QVERIFY(w_->ImageX->hasFocus());
        CheckAgree(step.position);
    }
    QVERIFY(boxes_->shown.isEmpty());
}

// The pointer passing over a row (which a drag would take) does not move
// the page the paging keys go from.
void tst_DocNavigation::pointerOverListDoesNotChangePaging()
{
    ClickImageItem(1);
    QTRY_VERIFY(Session.ImageShown);
    QListWidget* list = w_->ListBar->ItemList(w_->ListBar->FindGroup(kImage));
    QTest::mouseMove(list->viewport(), list->visualItemRect(list->item(2)).center());
    QTRY_COMPARE(int(w_->ListBarCurrentItem), 3);
    w_->ImageX->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(w_->ImageViewFocused);
    QTest::keyClick(w_->ImageX, Qt::Key_PageDown);
    CheckAgree(2);
}

// A click on a row shows that image, highlights it and leaves the focus in
// the list, which is disabled while the image loads.
void tst_DocNavigation::listClickKeepsListFocus()
{
    ClickImageItem(2);
    QTRY_VERIFY(Session.ImageShown);
    CheckAgree(2);
    QListWidget* list = w_->ListBar->ItemList(w_->ListBar->FindGroup(kImage));
    QVERIFY(list->hasFocus());
    // Keys in the list move no highlight of their own: the row still names
    // the page shown.
    QTest::keyClick(list, Qt::Key_Down);
    CheckAgree(2);
    ClickImageItem(3);
    QTRY_COMPARE(int(w_->ShownImageItem), 3);
    CheckAgree(3);
    QVERIFY(list->hasFocus());
}

// A re-read (after an edit or a delete) and an emptied list leave no row
// highlighted, no position and no document in the panels; the focus stays
// on the view, and paging afterwards starts from the list again.
void tst_DocNavigation::reReadAndEmptiedListClearTheMarks()
{
    ClickImageItem(2);
    QTRY_VERIFY(Session.ImageShown);
    w_->ImageX->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(w_->ImageViewFocused);
    const int images = w_->ListBar->FindGroup(kImage);

    int16_t group = 0, index = 0;
    ReadNode(group, index);
    QCOMPARE(w_->ListBar->ItemCount(images), 3);
    QCOMPARE(w_->ListBar->SelectedItem(images), 0);
    QCOMPARE(w_->lblImagePos->Caption(), QString());
    QCOMPARE(StatusText(kPanelDocName), QString());
    QVERIFY(!Session.ImageShown);
    QVERIFY(w_->ImageX->hasFocus());

    ClickImageItem(3);
    QTRY_VERIFY(Session.ImageShown);
    CheckAgree(3);
    ClearDocumentList();
    QCOMPARE(w_->ListBar->ItemCount(images), 0);
    QCOMPARE(w_->ListBar->SelectedItem(images), 0);
    QCOMPARE(w_->lblImagePos->Caption(), QString());
    QCOMPARE(int(w_->ShownImageItem), 0);
}

QTEST_MAIN(tst_DocNavigation)
#include "tst_docnavigation.moc"
