/*
 * Runs the real main window against a test server and checks its menus, layout, keys, command
 * routing, colours and closing. The server is started once for the run, while settings, session
 * and window are made new for each test and data row. A test that needs routed commands logs on
 * first, then drives the window through clicks, keys or DoCommand. Dialogs run modally, so a watch
 * is set before the command that opens one and answers it from within. Beeps and message boxes are
 * counted as the sign of a refusal.
 */
#include "../app/MainWindowTestUtil.h"

#include "app/Connection.h"
#include "app/LogOn.h"
#include "components/frmImport.h"
#include "search/SearchState.h"
#include "search/frmSrchPat.h"
#include "tests/support/ServerFixture.h"
#include "viewer/Colors.h"
#include "viewer/Twips.h"
#include "viewer/frmMain.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <QtTest>
#include <iterator>
#include <memory>
#include <utility>

using namespace dv;
using namespace dv::test;

namespace {

// Key of the toolbar's toggle button. Pressed asks for the document and visit lists to be hidden;
// the hiding itself is done by kCmdViewPort.
const QString kVwPort = QStringLiteral("VwPort");

// A page larger than any test window, so the view can scroll.
QImage BigPage(QImage::Format format = QImage::Format_RGB32)
{
    QImage page(3000, 3000, format);
    page.fill(Qt::white);
    return page;
}

// The banner's place by the resize rule: right of the toolbar buttons, up to
// a margin short of the toolbar's right end.
QRect ExpectedBanner(const frmMain& w)
{
    // Buttons are numbered from 1. The margin, 60 twips or 4 pixels at 96 dpi, is taken off at
    // both ends. Top and height come from the banner itself, so only its left edge and width are
    // really checked.
    int sum = 0;
    for (int i = 1; i <= w.Toolbar1->ButtonCount(); ++i)
        sum += w.Toolbar1->ButtonWidth(i);
    const int margin = TwipsToPixelsX(60);
    return QRect(sum + margin, w.lblCurPat->y(), w.Toolbar1->width() - sum - 2 * margin, w.lblCurPat->height());
}

} // namespace

class tst_MainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void menuItems_data();
    void menuItems();
    void toolbarButtons();
    void imageViewButtons();
    void viewButtonPicturesDistinct();
    void statusBarAndTimers();
    void statusPanelsReadable();
    void listBars();
    void windowLoad();
    void firstGeometryFitsAvailableArea_data();
    void firstGeometryFitsAvailableArea();

    void layoutRightFromFirstShow();
    void resizeKeepsMinimum();
    void resizeProportions_data();
    void resizeProportions();
    void bannerFollowsWidth();
    void resizeWhileListsHidden();

    void nothingRoutedWhileLoggedOff();
    void viewPortHidesAndShowsLists();
    void newDocumentWithoutPatientBeeps();
    void newDocumentMenuBeepsWithoutRight();
    void searchDialogKeepsLayoutBusy();
    void searchDialogNewImageStartsImport();
    void searchDialogClosedStartsNoImport_data();
    void searchDialogClosedStartsNoImport();

    void keysIgnoredWithoutImage();
    void arrowKeysScroll_data();
    void arrowKeysScroll();
    void pagingKeysMoveCurrentItem();
    void tabAndKeyFiveToggleLists();
    void zoomKeysRunViewButtons();
    void menuShortcutsWorkAnywhere();

    void colorsFromSettings();
    void imageColorOnlyForBilevel_data();
    void imageColorOnlyForBilevel();

    void closeRefusedWhileObjectActive();
    void statusPanelDoubleClickReconnects();
    void statusWritesWithoutWindow();

private:
    bool ServerUp() const { return fx_ && fx_->Ok(); }
    bool LogOnAs(const char* user, const char* password);
    void ShowImage(const QImage& image);
    void PressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> w_;
};

void tst_MainWindow::initTestCase()
{
    ClearSettings();
    // A failure to start is not checked here. It shows in LogOnAs, so the tests that need no
    // server still run.
    fx_ = std::make_unique<ServerFixture>();
}

void tst_MainWindow::init()
{
    // Settings and session are cleared before the window is made, because loading it already reads
    // both: user name, server and zoom factor, for example.
    ClearSettings();
    ClearSession();
    SearchDialogResult = 0;
    w_ = std::make_unique<frmMain>();
    w_->show();
    QApplication::setActiveWindow(w_.get());
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
}

void tst_MainWindow::cleanup()
{
    SetMsgBoxHandler(nullptr);
    // The window refuses to close while ObjectActive is set, so a test that left it on is cleaned
    // up first. The session goes last, after the window that uses it.
    if (w_)
        w_->ObjectActive = false;
    w_.reset();
    ClearSession();
}

// Name and password go into Session, as ConnectToServer is given only the host. ApplyUserRights
// comes after the logon, and the toolbar buttons are then enabled to suit the user. Returns false
// on failure instead of failing the test, so callers wrap it in QVERIFY.
bool tst_MainWindow::LogOnAs(const char* user, const char* password)
{
    if (!ServerUp()) {
        qWarning("no server: %s", qPrintable(fx_->Error()));
        return false;
    }
    Session.UserName = user;
    Session.Password = password;
    QString host = fx_->Host();
    if (!ConnectToServer(host, false, false) || !Session.Server->IsLoggedOn())
        return false;
    ApplyUserRights();
    return true;
}

// Puts the window in the state it has with a document open: picture set, ImageShown on, layout
// redone, focus in the view. The keys depend on both the flag and the focus. If the wait fails,
// only this helper returns; the calling test is marked failed but goes on.
void tst_MainWindow::ShowImage(const QImage& image)
{
    w_->ImageX->SetImage(image, "page.png");
    Session.ImageShown = true;
    w_->ResizeX();
    w_->ImageX->setFocus();
    QTRY_VERIFY(w_->ImageViewFocused);
}

// Sends the key to whatever has the focus, as a keyboard would, so the caller must have given it
// to a widget first.
void tst_MainWindow::PressKey(int key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
}

void tst_MainWindow::menuItems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QKeySequence>("shortcut");
    // An empty sequence stands for an item without a shortcut, so a shortcut added by mistake
    // fails too.
    const QKeySequence none;
    QTest::newRow("log off") << "mnuLogOn"
                             << "&Log Off ..." << none;
    QTest::newRow("change password") << "mnuFileChangePWD"
                                     << "Change Password" << none;
    QTest::newRow("copy") << "mnuFileCopy"
                          << "&Copy image to clipboard" << QKeySequence(Qt::CTRL | Qt::Key_C);
    QTest::newRow("save") << "mnuFileSaveImage"
                          << "&Save image to disk file" << none;
    QTest::newRow("print") << "mnuFilePrint"
                           << "&Print image" << none;
    QTest::newRow("exit") << "mnuExit"
                          << "E&xit" << none;
    QTest::newRow("search") << "mnuPatSearch"
                            << "&Search Patient" << QKeySequence(Qt::Key_F1);
    QTest::newRow("new document") << "mnuPatNewDoc"
                                  << "New &Document" << QKeySequence(Qt::Key_F3);
    QTest::newRow("new object") << "mnuPatNewObject"
                                << "New &Object" << QKeySequence(Qt::Key_F4);
    QTest::newRow("search again") << "mnuReSearch"
                                  << "Search &Again" << QKeySequence(Qt::Key_F12);
    // The doubled ampersand is shown as one; a single one would mark a shortcut letter.
    QTest::newRow("computer name") << "mnuConfigCW"
                                   << "&Computer Name && IP Address" << none;
    QTest::newRow("image colour") << "mnuConfigBackGround"
                                  << "Image Color &Settings" << none;
    QTest::newRow("printer") << "mnuConfigPrinter"
                             << "&Printer Settings" << none;
    QTest::newRow("display") << "mnuConfigIDisplay"
                             << "&Image Display Settings" << none;
    QTest::newRow("auto log off") << "mnuConfigALogOff"
                                  << "&Automatic Log Off" << none;
    QTest::newRow("connect") << "mnuConnect"
                             << "Connect To &Server ..." << none;
    QTest::newRow("about") << "mnuAbout"
                           << "&About" << none;
}

void tst_MainWindow::menuItems()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QKeySequence, shortcut);
    // Looked up by object name; an item that was never given its name is not found and fails here.
    auto* item = w_->findChild<QAction*>(name);
    QVERIFY(item);
    QCOMPARE(item->text(), caption);
    QCOMPARE(item->shortcut(), shortcut);
}

void tst_MainWindow::toolbarButtons()
{
    QCOMPARE(w_->windowTitle(), QString("Document Viewer"));
    QStringList menus;
    for (QAction* a : w_->menuBar()->actions())
        menus << a->text();
    QCOMPARE(menus, (QStringList{"&File", "&Patient Data", "&Configuration", "&Help"}));
    QCOMPARE(w_->mnuConfigGrp1->title(), QString("&Workstation Settings"));

    ToolBar* t = w_->Toolbar1;
    QCOMPARE(t->ButtonCount(), 4);
    const QStringList keys{"SrchPat", "NewDoc", "NewObject", "VwPort"};
    const QStringList tips{"ค้นหาข้อมูล - F1", "นำเข้ารูปภาพ - F2", "นำเข้าแฟ้มข้อมูล - F4", "ซ่อน/ดู รายการเอกสาร - KeyPad 5"};
    for (int i = 1; i <= 4; ++i) {
        QCOMPARE(t->Key(i), keys[i - 1]);
        QCOMPARE(t->Button(i)->toolTip(), tips[i - 1]);
    }
    QVERIFY(t->Button(kVwPort)->isCheckable());
    QVERIFY(!t->Button("SrchPat")->isCheckable());
    QVERIFY(!t->IsPressed(kVwPort));
    // A click flips "VwPort" before the click is reported.
    bool pressedWhenReported = false;
    connect(t, &ToolBar::ButtonClick, this, [&](const QString&) { pressedWhenReported = t->IsPressed(kVwPort); });
    // Nobody is logged on, so the click flips the button and reports it but hides nothing.
    QTest::mouseClick(t->Button(kVwPort), Qt::LeftButton);
    QVERIFY(pressedWhenReported);
}

void tst_MainWindow::imageViewButtons()
{
    struct Row {
        PictureButton* button;
        int left;
        const char* tip;
    };
    // Left edges are in twips inside T2Panel, so 420 is 28 pixels at 96 dpi. The tips are UTF-8
    // literals and must be decoded as such for the Thai text to compare.
    const Row rows[] = {
        {w_->c2ViewMode, 0, "Pan/Zoom Mode"},
        {w_->c2Zoom100, 420, "Zoom ขนาดเท่าของจริง - KeyPad 4"},
        {w_->c2ZoomMore, 750, "Zoom ขยาย - เครื่องหมาย +"},
        {w_->c2ZoomLess, 1080, "Zoom ย่อ - เครื่องหมาย -"},
        {w_->c2Zoom1, 1500, "ดูทั้งหน้า - KeyPad 1"},
        {w_->c2Zoom2, 1830, "ดูเต็มความกว้าง - KeyPad 2"},
        {w_->c2Zoom3, 2160, "ดูเต็มจอ - KeyPad 3"},
        {w_->c2Rotate, 2580, "หมุนภาพ"},
    };
    for (const Row& r : rows) {
        QVERIFY(r.button);
        QCOMPARE(r.button->parentWidget(), w_->T2Panel);
        QCOMPARE(r.button->toolTip(), QString::fromUtf8(r.tip));
        QCOMPARE(r.button->x(), TwipsToPixelsX(r.left));
    }
    QCOMPARE(w_->T2Panel->parentWidget(), w_->Toolbar1);
    QCOMPARE(w_->TrashZone->parentWidget(), w_->Toolbar1);
    QVERIFY(w_->TrashZone->acceptDrops());
    QCOMPARE(w_->T2Panel->geometry(),
             QRect(TwipsToPixelsX(2730), TwipsToPixelsY(270), TwipsToPixelsX(4005), TwipsToPixelsY(345)));
}

void tst_MainWindow::viewButtonPicturesDistinct()
{
    // Each button and each mouse-mode picture can be told from every other,
    // whatever symbols the installed fonts carry.
    const std::pair<const char*, QImage> pictures[] = {
        {"c2ViewMode", w_->c2ViewMode->grab().toImage()}, {"c2Zoom100", w_->c2Zoom100->grab().toImage()},
        {"c2ZoomMore", w_->c2ZoomMore->grab().toImage()}, {"c2ZoomLess", w_->c2ZoomLess->grab().toImage()},
        {"c2Zoom1", w_->c2Zoom1->grab().toImage()},       {"c2Zoom2", w_->c2Zoom2->grab().toImage()},
        {"c2Zoom3", w_->c2Zoom3->grab().toImage()},       {"c2Rotate", w_->c2Rotate->grab().toImage()},
    };
    for (size_t i = 0; i < std::size(pictures); ++i)
        for (size_t j = i + 1; j < std::size(pictures); ++j)
            QVERIFY2(pictures[i].second != pictures[j].second,
                     qPrintable(QString("%1 looks like %2").arg(pictures[i].first, pictures[j].first)));
    QCOMPARE(w_->c2ImgList.Count(), 2);
    QVERIFY(w_->c2ImgList.Picture(1).toImage() != w_->c2ImgList.Picture(2).toImage());

    // The mouse-mode button changes its picture with the mode.
    const QImage pan = w_->c2ViewMode->grab().toImage();
    // Two clicks go from mode 1 to 2 and back, so the first picture must return exactly, not just
    // change again.
    w_->c2ViewMode->click();
    QCOMPARE(w_->MouseMode, 2);
    QVERIFY(w_->c2ViewMode->grab().toImage() != pan);
    w_->c2ViewMode->click();
    QCOMPARE(w_->MouseMode, 1);
    QCOMPARE(w_->c2ViewMode->grab().toImage(), pan);
}

void tst_MainWindow::statusBarAndTimers()
{
    QCOMPARE(w_->StatusBar1->PanelCount(), 8);
    // The clock text may be filled in only once the event loop runs, so it is waited for.
    QTRY_VERIFY(!w_->StatusBar1->PanelText(kPanelClock).isEmpty());
    QVERIFY(w_->StatusBar1->PanelText(kPanelDocName).isEmpty());
    // The idle timer ticks once a minute from the start, logged on or not; the async timer fires
    // once, 20 ms after something starts it, and is idle until then.
    QCOMPARE(w_->tmrALogOff->interval(), 60000);
    QVERIFY(w_->tmrALogOff->isActive());
    QCOMPARE(w_->tmr_Async->interval(), 20);
    QVERIFY(w_->tmr_Async->isSingleShot());
    QVERIFY(!w_->tmr_Async->isActive());
}

void tst_MainWindow::statusPanelsReadable()
{
    StatusBarPanels* bar = w_->StatusBar1;
    bar->SetPanelText(kPanelUser, "RECORDS");
    bar->SetPanelText(kPanelServer, "DOCSRV:7000");
    bar->SetPanelText(kPanelDocName, "Discharge summary page 1");
    bar->SetPanelText(kPanelLevel, "VR");
    bar->SetPanelText(kPanelType, "HP");
    bar->SetPanelText(kPanelSource, "MD");
    // 1000% is the longest zoom text, as the view refuses factors above ten.
    bar->SetPanelText(kPanelZoom, "1000%");
    QTRY_VERIFY(!bar->PanelText(kPanelClock).isEmpty());
    for (const int width : {640, 1400}) {
        w_->resize(width, 600);
        QTRY_COMPARE(w_->width(), width);
        // Side by side inside the bar, none on top of another; the code, zoom
        // and clock panels show their whole text.
        int right = -1;
        // right starts at -1 so the first panel may begin at 0. QRect::right() is the last pixel
        // inside, so a panel that begins one pixel further just touches its neighbour and passes.
        for (int i = 1; i <= bar->PanelCount(); ++i) {
            const QLabel* p = bar->Panel(i);
            const QRect g = p->geometry();
            QVERIFY2(g.left() > right, qPrintable(QString("panel %1 at %2, previous ends at %3 (bar %4)")
                                                      .arg(i)
                                                      .arg(g.left())
                                                      .arg(right)
                                                      .arg(bar->width())));
            QVERIFY(g.right() < bar->width());
            right = g.right();
            // The panels before kPanelLevel may cut their text when room is short, but keep 20
            // pixels. The test leans on the panel constants being the 1-based panel numbers in
            // order from left to right.
            if (i >= kPanelLevel)
                QVERIFY2(p->contentsRect().width() >= p->fontMetrics().horizontalAdvance(p->text()),
                         qPrintable(QString("panel %1: %2 px for \"%3\"").arg(i).arg(g.width()).arg(p->text())));
            else
                QVERIFY(g.width() >= 20);
        }
    }
}

void tst_MainWindow::listBars()
{
    QCOMPARE(w_->ListBar->GroupCount(), 2);
    QCOMPARE(w_->ListBar->GroupKey(1), QString("Image"));
    QCOMPARE(w_->ListBar->GroupKey(2), QString("Object"));
    QCOMPARE(w_->ListBar->IconCount(), 6);
    QCOMPARE(w_->List2->GroupCount(), 3);
    QCOMPARE(w_->List2->GroupCaption(1), QString("All"));
    QCOMPARE(w_->List2->GroupCaption(2), QString("OPD"));
    QCOMPARE(w_->List2->GroupCaption(3), QString("IPD"));
    QCOMPARE(w_->List2->IconCount(), 2);
    QVERIFY(w_->ListBar->isVisible());
    QVERIFY(w_->List2->isVisible());
    // Document list top left, visit list below it, image pane right.
    const QPoint list = w_->ListBar->mapTo(w_.get(), QPoint());
    // Positions are relative to each widget's own parent, so the corners are mapped to the window
    // to compare them.
    const QPoint visits = w_->List2->mapTo(w_.get(), QPoint());
    const QPoint pane = w_->BackPanel->mapTo(w_.get(), QPoint());
    QCOMPARE(list.x(), visits.x());
    QVERIFY(list.y() < visits.y());
    QVERIFY(pane.x() > list.x());
}

void tst_MainWindow::windowLoad()
{
    // The window from init() was loaded with empty settings. It goes first, and session and
    // settings are filled before the new one is made.
    w_.reset();
    Session.UserName = "doctor";
    Session.ServerHost = "docsrv:7000";
    SaveSetting(kSecUserScreen, "Zoom Factor", "0.5");
    HNEntryEnabled = false;
    w_ = std::make_unique<frmMain>();
    w_->show();
    QCOMPARE(w_->StatusBar1->PanelText(kPanelUser), QString("DOCTOR"));
    QCOMPARE(w_->StatusBar1->PanelText(kPanelServer), QString("DOCSRV:7000"));
    QCOMPARE(w_->ImageX->ZoomFactor(), 0.5f);
    QCOMPARE(w_->MouseMode, 1);
    QVERIFY(w_->PanMode);
    QVERIFY(HNEntryEnabled);
    QVERIFY(!LayoutBusy);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // As large as the screen's available area with the frame inside it.
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
    // The frame's size is known only once the window manager has shown the window.
    const QMargins frame = w_->windowHandle()->frameMargins();
    // The frame is taken off the available area, and expandedTo keeps 640 by 480 on a screen too
    // small for it.
    QCOMPARE(w_->size(), screen.size().shrunkBy(frame).expandedTo(QSize(640, 480)));
    QVERIFY(!w_->isMaximized());
    QCOMPARE(MainForm, w_.get());
    w_.reset();
    // The global goes back to null with the window, so it does not point at a destroyed one.
    QCOMPARE(MainForm, nullptr);
}

// The whole frame, title bar included, lies in the area the window manager
// grants, also when it grants less than the screen or than a size asked.
void tst_MainWindow::firstGeometryFitsAvailableArea_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QRect>("client");
    // Left, top, right, bottom: a 28 pixel title bar and one pixel on the other sides. client is
    // the area inside them, so 1400 by 900 leaves 1398 by 871 at 1, 28.
    const QMargins titled(1, 28, 1, 1);
    QTest::newRow("screen size with a title bar")
        << QRect(0, 0, 1400, 900) << titled << QSize(1400, 900) << QRect(1, 28, 1398, 871);
    QTest::newRow("smaller area than asked")
        << QRect(0, 0, 1024, 700) << titled << QSize(1400, 900) << QRect(1, 28, 1022, 671);
    // The area's own corner counts: 64 + 1 and 24 + 28 put the client area at 65, 52.
    QTest::newRow("area beside a panel") << QRect(64, 24, 1336, 876) << titled << QSize(1400, 900)
                                         << QRect(65, 52, 1334, 847);
    // requested is the size inside the frame, so 800 by 600 is kept whole and only the position
    // takes the frame in.
    QTest::newRow("smaller size asked stays")
        << QRect(0, 0, 1400, 900) << titled << QSize(800, 600) << QRect(1, 28, 800, 600);
    QTest::newRow("no frame yet") << QRect(0, 0, 1400, 900) << QMargins() << QSize(1400, 900) << QRect(0, 0, 1400, 900);
    // Inside the frame only 598 by 371 remain, so the minimum wins and the window runs over the
    // right and bottom edges. The top left corner stays put, which keeps the title bar in reach.
    QTest::newRow("area below the minimum keeps the title bar on it")
        << QRect(0, 0, 600, 400) << titled << QSize(1400, 900) << QRect(1, 28, 640, 480);
}

void tst_MainWindow::firstGeometryFitsAvailableArea()
{
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QSize, requested);
    QFETCH(QRect, client);
    const QRect got = FitWindowGeometry(available, frame, requested, QSize(640, 480));
    QCOMPARE(got, client);
    // The area of the last row is narrower than 642, the minimum plus its frame, and cannot
    // contain the window, so the check is left out there.
    if (available.width() >= 640 + frame.left() + frame.right())
        QVERIFY(available.contains(got.marginsAdded(frame)));

    // The real window on the screen it is given.
    w_.reset();
    w_ = std::make_unique<frmMain>();
    w_->show();
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
    QVERIFY(w_->screen()->availableGeometry().contains(w_->frameGeometry()));
}

void tst_MainWindow::layoutRightFromFirstShow()
{
    // init() showed the window at its load size and nothing resized it since.
    Splitter* s = w_->Splitter1;
    QVERIFY(s->width() > 300);
    QCOMPARE(w_->Toolbar1->width(), w_->centralWidget()->width());
    // The document list starts with a sixth of the splitter's width and three fifths of its
    // height. Eight pixels either way leave room for the handles and rounding.
    QVERIFY2(qAbs(s->PaneWidth(0) - s->width() / 6) <= 8,
             qPrintable(QString("%1 of %2").arg(s->PaneWidth(0)).arg(s->width())));
    QVERIFY2(qAbs(s->PaneHeight(0) - s->height() * 3 / 5) <= 8,
             qPrintable(QString("%1 of %2").arg(s->PaneHeight(0)).arg(s->height())));
    QCOMPARE(w_->lblCurPat->geometry(), ExpectedBanner(*w_));
    QVERIFY(w_->lblCurPat->width() > 100);
    // Pane 0 holds the document list, 1 the visit list below it and 2 the image.
    QCOMPARE(w_->ImageX->size(), QSize(s->PaneWidth(2), s->PaneHeight(2)));

    // Hiding and showing the lists leaves the banner alone and sets the column
    // from the splitter's real width.
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    const QRect banner = w_->lblCurPat->geometry();
    // DoCommand does not flip the button but acts on its state, so the state is set first; a real
    // click does both.
    w_->Toolbar1->SetPressed(kVwPort, true);
    w_->DoCommand(kCmdViewPort);
    // The hidden column may keep a sliver of 30 twips, 2 pixels at 96 dpi, and four pixels are
    // allowed on top.
    QVERIFY(s->PaneWidth(0) <= TwipsToPixelsX(30) + 4);
    QCOMPARE(w_->ImageX->size(), QSize(s->PaneWidth(2), s->PaneHeight(2)));
    w_->Toolbar1->SetPressed(kVwPort, false);
    w_->DoCommand(kCmdViewPort);
    // Showing the lists gives the column 1.05 times its share after a resize: at 1200 pixels 210
    // instead of 200.
    QVERIFY2(qAbs(s->PaneWidth(0) - s->width() * 1.05 / 6) <= 8,
             qPrintable(QString("%1 of %2").arg(s->PaneWidth(0)).arg(s->width())));
    QCOMPARE(w_->lblCurPat->geometry(), banner);
    QCOMPARE(w_->ImageX->size(), QSize(s->PaneWidth(2), s->PaneHeight(2)));
}

void tst_MainWindow::resizeKeepsMinimum()
{
    w_->resize(300, 200);
    QTRY_COMPARE(w_->size(), QSize(640, 480));
    // Each side is held to its minimum alone: 639 becomes 640 while 900 stays.
    w_->resize(639, 900);
    QTRY_COMPARE(w_->size(), QSize(640, 900));
}

void tst_MainWindow::resizeProportions_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("minimum") << QSize(640, 480);
    QTest::newRow("wide") << QSize(1400, 700);
    QTest::newRow("tall") << QSize(800, 1000);
}

void tst_MainWindow::resizeProportions()
{
    QFETCH(QSize, size);
    w_->resize(size);
    QTRY_COMPARE(w_->size(), size);
    Splitter* s = w_->Splitter1;
    const int handle = 8; // room for the splitter handles
    QVERIFY2(qAbs(s->PaneWidth(0) - s->width() / 6) <= handle,
             qPrintable(QString("%1 of %2").arg(s->PaneWidth(0)).arg(s->width())));
    QVERIFY2(qAbs(s->PaneHeight(0) - s->height() * 3 / 5) <= handle,
             qPrintable(QString("%1 of %2").arg(s->PaneHeight(0)).arg(s->height())));
    QCOMPARE(s->PaneWidth(1), s->PaneWidth(0));
    // The view fills the image pane.
    QCOMPARE(w_->ImageX->pos(), QPoint(0, 0));
    QCOMPARE(w_->ImageX->size(), QSize(s->PaneWidth(2), s->PaneHeight(2)));
}

void tst_MainWindow::bannerFollowsWidth()
{
    for (const int width : {700, 1200}) {
        w_->resize(width, 600);
        QTRY_COMPARE(w_->width(), width);
        // The banner's place is worked out from the button widths as they are after each resize,
        // so it must follow the toolbar and not the width it was first given.
        int sum = 0;
        for (int i = 1; i <= 4; ++i)
            sum += w_->Toolbar1->ButtonWidth(i);
        const int margin = TwipsToPixelsX(60);
        QCOMPARE(w_->lblCurPat->x(), sum + margin);
        QCOMPARE(w_->lblCurPat->width(), w_->Toolbar1->width() - sum - 2 * margin);
    }
}

void tst_MainWindow::resizeWhileListsHidden()
{
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    w_->Toolbar1->SetPressed(kVwPort, true);
    w_->DoCommand(kCmdViewPort);
    QVERIFY(w_->ListBar->isHidden());
    w_->resize(1000, 700);
    QTRY_COMPARE(w_->width(), 1000);
    Splitter* s = w_->Splitter1;
    // The resize lays the column out at a sixth again although it was collapsed to a sliver. The
    // lists stay hidden and the button stays pressed.
    QVERIFY(qAbs(s->PaneWidth(0) - s->width() / 6) <= 8);
    QVERIFY(w_->ListBar->isHidden());
    QVERIFY(w_->List2->isHidden());
    QVERIFY(w_->Toolbar1->IsPressed(kVwPort));
}

void tst_MainWindow::nothingRoutedWhileLoggedOff()
{
    ScriptedBoxes boxes;
    const int beeps = BeepCount();
    const int pane = w_->Splitter1->PaneWidth(0);
    // The toggle flips by itself; only the command behind it is held back, so pane and lists stay
    // as they are.
    QTest::mouseClick(w_->Toolbar1->Button(kVwPort), Qt::LeftButton);
    QVERIFY(w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isVisible());
    QCOMPARE(w_->Splitter1->PaneWidth(0), pane);

    // No dialog, no import, no beep, and the idle timer back on. The
    // commands run their dialogs before they return, so what they did not
    // open by then they do not open.
    auto opened = WhenModal<QDialog>([](QDialog* d) { d->reject(); });
    w_->DoCommand(kCmdSearch);
    w_->DoCommand(kCmdNewDoc);
    w_->Toolbar1_ButtonClick("SrchPat");
    QVERIFY(!*opened);
    QCOMPARE(BeepCount(), beeps);
    QVERIFY(w_->tmrALogOff->isActive());
    QVERIFY(boxes.shown.isEmpty());

    // The first routed command once someone is logged on releases the button.
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    // Without a patient this command beeps and opens nothing, but it is routed, and that alone
    // releases the button and keeps the lists shown.
    Session.CurrentHN.clear();
    w_->DoCommand(kCmdNewDoc);
    QVERIFY(!w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isVisible());
    // The same watch sees the search dialog now: it was watching all along.
    QVERIFY(!*opened);
    w_->DoCommand(kCmdSearch);
    QVERIFY(*opened);
}

void tst_MainWindow::viewPortHidesAndShowsLists()
{
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    // A real click this time: the button flips first and the command then reads it as pressed.
    QTest::mouseClick(w_->Toolbar1->Button(kVwPort), Qt::LeftButton);
    QVERIFY(w_->ListBar->isHidden());
    QVERIFY(w_->List2->isHidden());
    QVERIFY2(w_->Splitter1->PaneWidth(0) <= TwipsToPixelsX(30) + 4,
             qPrintable(QString::number(w_->Splitter1->PaneWidth(0))));
    QCOMPARE(w_->ImageX->width(), w_->Splitter1->PaneWidth(2));
    QVERIFY(w_->tmrALogOff->isActive());

    QTest::mouseClick(w_->Toolbar1->Button(kVwPort), Qt::LeftButton);
    QVERIFY(w_->ListBar->isVisible());
    QVERIFY(w_->List2->isVisible());
    QVERIFY(qAbs(w_->Splitter1->PaneWidth(0) - w_->Splitter1->width() * 1.05 / 6) <= 8);
}

void tst_MainWindow::newDocumentWithoutPatientBeeps()
{
    QVERIFY(LogOnAs(kClerkUser, kClerkPassword));
    // The clerk may add documents, so the beeps below can only come from the missing patient.
    QVERIFY(w_->Toolbar1->IsEnabled(2));
    const int beeps = BeepCount();
    auto opened = WhenModal<QDialog>([](QDialog* d) { d->reject(); });
    w_->mnuPatNewDoc->trigger();
    w_->Toolbar1_ButtonClick("NewObject");
    QVERIFY(!*opened);
    // One from the menu, one from the toolbar: NewObject is held to the same rule as NewDoc.
    QCOMPARE(BeepCount(), beeps + 2);
    // These routed commands leave 4 here even when they stop at the beep, which tells them from
    // commands that were not routed.
    QCOMPARE(SearchDialogResult, 4);
    // With a patient the same command opens the import, seen by the same watch.
    Session.CurrentHN = kThaiHN;
    w_->mnuPatNewDoc->trigger();
    QVERIFY(*opened);
    QCOMPARE(BeepCount(), beeps + 2);
}

void tst_MainWindow::newDocumentMenuBeepsWithoutRight()
{
    QVERIFY(LogOnAs(kViewerUser, kViewerPassword));
    QVERIFY(w_->Toolbar1->IsEnabled(1));
    QVERIFY(!w_->Toolbar1->IsEnabled(2));
    QVERIFY(!w_->Toolbar1->IsEnabled(3));
    // With a patient set, the missing right is the only reason left to beep.
    Session.CurrentHN = kThaiHN;
    const int beeps = BeepCount();
    // Any value but 4 would do: a routed command would overwrite it.
    SearchDialogResult = 1;
    // Buttons 2 and 3 are disabled for this user, yet the menu items can still be triggered, so
    // the right is checked again on this path and its lack gives a beep.
    w_->mnuPatNewDoc->trigger();
    w_->mnuPatNewObject->trigger();
    QCOMPARE(BeepCount(), beeps + 2);
    // Not routed: the last search result stays.
    QCOMPARE(SearchDialogResult, 1);
}

void tst_MainWindow::searchDialogKeepsLayoutBusy()
{
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    w_->Toolbar1->SetPressed(kVwPort, true);
    // The lists are hidden first, so that the search can be seen to bring them back.
    w_->DoCommand(kCmdViewPort);
    bool busyInside = false;
    bool timerOffInside = true;
    auto shown = WhenModal<frmSrchPat>([&](frmSrchPat* d) {
        // Read while the dialog is open: LayoutBusy is set and the idle timer stopped. The
        // references stay good because trigger() returns only after the dialog has closed.
        busyInside = LayoutBusy;
        timerOffInside = !MainForm->tmrALogOff->isActive();
        d->cmdCancel->click();
    });
    w_->mnuPatSearch->trigger();
    QVERIFY(*shown);
    QVERIFY(busyInside);
    QVERIFY(timerOffInside);
    QVERIFY(!LayoutBusy);
    QVERIFY(w_->tmrALogOff->isActive());
    QVERIFY(!w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isVisible());
    QCOMPARE(SearchDialogResult, 4);
}

void tst_MainWindow::searchDialogNewImageStartsImport()
{
    ScriptedBoxes boxes;
    QVERIFY(LogOnAs(kClerkUser, kClerkPassword));
    // Shared, because the import may open after the search callback has returned and still has to
    // set it; the check below waits for the same reason.
    auto import = std::make_shared<bool>(false);
    auto search = WhenModal<frmSrchPat>([import](frmSrchPat* d) {
        d->txtHN->setText(kLatinHN);
        // The import dialog must follow without a further click.
        auto opened = WhenModal<frmImport>([import](frmImport* i) {
            *import = true;
            i->reject();
        });
        Q_UNUSED(opened);
        d->cmdNewImage->click();
    });
    w_->DoCommand(kCmdSearch);
    QVERIFY(*search);
    QTRY_VERIFY(*import);
    QCOMPARE(Session.CurrentHN, QString(kLatinHN));
    QCOMPARE(SearchDialogResult, 4);
}

void tst_MainWindow::searchDialogClosedStartsNoImport_data()
{
    QTest::addColumn<bool>("object");
    QTest::addColumn<bool>("emptyHN");
    QTest::newRow("new image, empty HN") << false << true;
    QTest::newRow("new object, bad period") << true << false;
}

void tst_MainWindow::searchDialogClosedStartsNoImport()
{
    QFETCH(bool, object);
    QFETCH(bool, emptyHN);
    ScriptedBoxes boxes;
    QVERIFY(LogOnAs(kClerkUser, kClerkPassword));
    // A patient from an earlier search is still current.
    Session.CurrentHN = kLatinHN;
    const int beeps = BeepCount();
    // With a patient already set, a result left over from the dialog would be enough to open an
    // import, so this watch has to stay untouched until the end.
    auto imported = WhenModal<frmImport>([](frmImport* i) { i->reject(); }, 3000);
    auto search = WhenModal<frmSrchPat>([&](frmSrchPat* d) {
        if (emptyHN) {
            d->txtHN->clear();
        } else {
            d->txtHN->setText(kThaiHN);
            d->Text1->setText("0"); // first date = last date
        }
        (object ? d->cmdNewObject : d->cmdNewImage)->click();
        // The search stopped and the dialog stayed; the user gives up with
        // the close box.
        if (d->isVisible())
            d->close();
    });
    w_->DoCommand(kCmdSearch);
    QVERIFY(*search);
    // An empty HN is refused with a beep, a bad period with a message box.
    if (emptyHN)
        QCOMPARE(BeepCount(), beeps + 1);
    else
        QCOMPARE(boxes.shown.size(), 1);
    QVERIFY(!*imported);
    QCOMPARE(SearchDialogResult, 4);
    QCOMPARE(Session.CurrentHN, QString(kLatinHN));
    // The watch was live: the patient's import, asked for now, is seen.
    w_->DoCommand(object ? kCmdNewObject : kCmdNewDoc);
    QVERIFY(*imported);
}

void tst_MainWindow::keysIgnoredWithoutImage()
{
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    // ShowImage() is not used, because it would turn ImageShown on. Picture and focus are both
    // there, so the flag alone has to stop the keys.
    w_->ImageX->SetImage(BigPage(), "page.png");
    w_->ImageX->setFocus();
    QTRY_VERIFY(w_->ImageViewFocused);
    Session.ImageShown = false;
    QVERIFY(!w_->HandleKey(Qt::Key_Tab, Qt::NoModifier));
    QVERIFY(!w_->HandleKey(Qt::Key_Down, Qt::NoModifier));
    PressKey(Qt::Key_5);
    QVERIFY(!w_->Toolbar1->IsPressed(kVwPort));

    // An image, but the focus in the document list: keys go to the list.
    Session.ImageShown = true;
    w_->ListBar->AddItem(1, 0, QString(), "page 1");
    w_->ListBar->ItemList(1)->setFocus();
    QTRY_VERIFY(!w_->ImageViewFocused);
    PressKey(Qt::Key_5);
    QVERIFY(!w_->Toolbar1->IsPressed(kVwPort));
}

void tst_MainWindow::arrowKeysScroll_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::newRow("down") << int(Qt::Key_Down) << 0 << 50;
    QTest::newRow("up") << int(Qt::Key_Up) << 0 << -50;
    QTest::newRow("right") << int(Qt::Key_Right) << 50 << 0;
    QTest::newRow("left") << int(Qt::Key_Left) << -50 << 0;
}

void tst_MainWindow::arrowKeysScroll()
{
    QFETCH(int, key);
    QFETCH(int, dx);
    QFETCH(int, dy);
    ShowImage(BigPage());
    // 200 leaves room on both sides, so a step of 50 is not cut off at an edge.
    w_->ImageX->SetScrollX(200);
    w_->ImageX->SetScrollY(200);
    PressKey(key);
    QCOMPARE(w_->ImageX->ScrollX(), 200 + dx);
    QCOMPARE(w_->ImageX->ScrollY(), 200 + dy);
}

void tst_MainWindow::pagingKeysMoveCurrentItem()
{
    ScriptedBoxes boxes;
    ShowImage(BigPage());
    // No image documents listed: Home and End land on none and beep.
    const int beeps = BeepCount();
    PressKey(Qt::Key_End);
    QCOMPARE(w_->ListBarCurrentItem, int16_t(0));
    PressKey(Qt::Key_Home);
    QCOMPARE(w_->ListBarCurrentItem, int16_t(0));
    QCOMPARE(BeepCount(), beeps + 2);
}

void tst_MainWindow::tabAndKeyFiveToggleLists()
{
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    ShowImage(BigPage());
    // The 5 of the keypad and the one of the main keyboard both work; the modifier tells them
    // apart.
    PressKey(Qt::Key_5, Qt::KeypadModifier);
    QVERIFY(w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isHidden());
    QVERIFY(w_->ImageX->hasFocus());
    PressKey(Qt::Key_Tab);
    QVERIFY(!w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isVisible());
    // Tab is swallowed: the focus stays on the view.
    QVERIFY(w_->ImageX->hasFocus());
    PressKey(Qt::Key_5);
    QVERIFY(w_->ListBar->isHidden());
    PressKey(Qt::Key_5);
    QVERIFY(w_->ListBar->isVisible());
}

void tst_MainWindow::zoomKeysRunViewButtons()
{
    QVERIFY(LogOnAs(kDoctorUser, kDoctorPassword));
    ShowImage(BigPage());
    w_->ImageX->SetZoomFactor(0.5f);
    PressKey(Qt::Key_Plus, Qt::KeypadModifier);
    QVERIFY(w_->ImageX->ZoomFactor() > 0.5f);
    QVERIFY(!w_->c2ZoomMore->Value());
    const float larger = w_->ImageX->ZoomFactor();
    PressKey(Qt::Key_Minus, Qt::KeypadModifier);
    QVERIFY(w_->ImageX->ZoomFactor() < larger);
    // The main keyboard's minus is not the zoom key.
    const float now = w_->ImageX->ZoomFactor();
    PressKey(Qt::Key_Minus);
    QCOMPARE(w_->ImageX->ZoomFactor(), now);

    // Key 4 does what the actual-size button does.
    w_->c2Zoom100->click();
    // The factor is taken from the button and not written here, since the test is only that key
    // and button agree. 2.0 in between gives the key something to change.
    const float actual = w_->ImageX->ZoomFactor();
    w_->ImageX->SetZoomFactor(2.0f);
    PressKey(Qt::Key_4);
    QCOMPARE(w_->ImageX->ZoomFactor(), actual);
    // Full screen hides the lists; whole page brings them back.
    PressKey(Qt::Key_3, Qt::KeypadModifier);
    // Key 3 presses the list button as well as zooming, so the button and the lists keep in step;
    // key 1 releases it.
    QVERIFY(w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isHidden());
    PressKey(Qt::Key_1);
    QVERIFY(!w_->Toolbar1->IsPressed(kVwPort));
    QVERIFY(w_->ListBar->isVisible());
}

void tst_MainWindow::menuShortcutsWorkAnywhere()
{
    QVERIFY(LogOnAs(kViewerUser, kViewerPassword));
    w_->ListBar->AddItem(1, 0, QString(), "page 1");
    // The focus is in a list, where the view's own keys do not work; menu shortcuts belong to the
    // window and still do.
    w_->ListBar->ItemList(1)->setFocus();
    const int beeps = BeepCount();
    // F3 without the right to add documents: the menu item's beep.
    QTest::keyClick(w_->ListBar->ItemList(1), Qt::Key_F3);
    QCOMPARE(BeepCount(), beeps + 1);
    // Set before the key, as the dialog may run inside the keyClick call.
    auto shown = WhenModal<frmSrchPat>([](frmSrchPat* d) { d->cmdCancel->click(); });
    QTest::keyClick(w_->ListBar->ItemList(1), Qt::Key_F1);
    QTRY_VERIFY(*shown);
}

void tst_MainWindow::colorsFromSettings()
{
    // Colours are stored as one number with red in the lowest byte: 0x112233 is blue 0x11, green
    // 0x22, red 0x33, so QColor gets them in reverse.
    SaveSetting(kSecWorkstation, "Back Color", QString::number(0x112233));
    SaveSetting(kSecWorkstation, "Fore Color", QString::number(0x445566));
    w_->LoadColor();
    const QColor back(0x33, 0x22, 0x11);
    const QColor fore(0x66, 0x55, 0x44);
    QCOMPARE(w_->ListBar->BackColor(), back);
    QCOMPARE(w_->ListBar->ForeColor(), fore);
    QCOMPARE(w_->List2->BackColor(), back);
    QCOMPARE(w_->List2->ForeColor(), fore);
    QCOMPARE(w_->ImageX->BackColor(), back);
    QCOMPARE(w_->BackPanel->palette().color(QPalette::Window), back);
    QCOMPARE(w_->BackPanel->palette().color(QPalette::WindowText), fore);

    // Defaults when nothing is stored.
    ClearSettings();
    w_->LoadColor();
    QCOMPARE(w_->ListBar->BackColor(), QColor(0, 128, 128));
    QCOMPARE(w_->ListBar->ForeColor(), QColor(128, 255, 255));
    // The same order both ways: 0xC0FFFF has 0xC0 = 192 in blue, a pale yellow.
    QCOMPARE(ColorFromLong(0xC0FFFF), QColor(255, 255, 192));
    QCOMPARE(LongFromColor(QColor(255, 255, 192)), 0xC0FFFF);
}

void tst_MainWindow::imageColorOnlyForBilevel_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("useCustom");
    QTest::addColumn<bool>("recoloured");
    QTest::newRow("1 bit, custom on") << int(QImage::Format_Mono) << true << true;
    QTest::newRow("1 bit, custom off") << int(QImage::Format_Mono) << false << false;
    QTest::newRow("8 bit grey") << int(QImage::Format_Grayscale8) << true << false;
    QTest::newRow("colour") << int(QImage::Format_RGB32) << true << false;
}

void tst_MainWindow::imageColorOnlyForBilevel()
{
    QFETCH(int, format);
    QFETCH(bool, useCustom);
    QFETCH(bool, recoloured);
    SaveSetting(kSecWorkstation, "Use Custom Color", useCustom ? "1" : "0");
    SaveSetting(kSecWorkstation, "Image Back Color", QString::number(0xC0FFFF));
    QImage page(64, 64, QImage::Format_RGB32);
    page.fill(Qt::white);
    // A black line at 10 on white gives both ink, read at 5, 10, and paper, read at 5, 5, to check
    // after the change.
    for (int x = 0; x < 64; ++x)
        page.setPixel(x, 10, qRgb(0, 0, 0));
    page = page.convertToFormat(QImage::Format(format), Qt::ThresholdDither);
    ShowImage(page);
    const int bits = w_->ImageX->BitsPerPixel();
    w_->ApplyImageColor();
    const QImage shown = w_->ImageX->Image();
    if (recoloured) {
        QCOMPARE(bits, 1);
        QVERIFY(w_->ImageX->BitsPerPixel() >= 8);
        QCOMPARE(QColor(shown.pixel(5, 5)), QColor(255, 255, 192));
        QCOMPARE(QColor(shown.pixel(5, 10)), QColor(0, 0, 0));
        // Repainting is left suspended after a recolouring, so whoever calls ApplyImageColor has
        // to switch it on again.
        QVERIFY(w_->ImageX->RepaintSuspended());
    } else {
        QCOMPARE(w_->ImageX->BitsPerPixel(), bits);
        QCOMPARE(QColor(shown.pixel(5, 5)), QColor(255, 255, 255));
    }
}

void tst_MainWindow::closeRefusedWhileObjectActive()
{
    ScriptedBoxes boxes;
    w_->ObjectActive = true;
    QVERIFY(!w_->close());
    QVERIFY(w_->isVisible());
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, QString("Please close linked application first."));
    QCOMPARE(boxes.shown[0].title, QString("Error"));
    QCOMPARE(boxes.shown[0].style, int(vbExclamation));

    // Exit asks about pending requests first, then is refused the same way.
    Offline.PendingRequests = {77};
    Offline.PendingCount = 1;
    Offline.DontAskAgain = true;
    // Answers the question about pending requests. The count is three by then: the refusal from
    // before, this question and the second refusal.
    boxes.answers = {vbYes};
    w_->mnuExit->trigger();
    QCOMPARE(boxes.shown.size(), 3);
    QCOMPARE(boxes.shown[1].title, QString("Document Viewer"));
    QCOMPARE(boxes.shown[2].text, QString("Please close linked application first."));
    QVERIFY(w_->isVisible());
}

void tst_MainWindow::statusPanelDoubleClickReconnects()
{
    ScriptedBoxes boxes;
    QLabel* panel = w_->StatusBar1->Panel(kPanelServer);
    bool timerOff = false;
    auto shown = WhenModal<QDialog>([&](QDialog* d) {
        // Read while the dialog is open. Afterwards the idle minutes start again from 0 and the
        // timer runs.
        timerOff = !MainForm->tmrALogOff->isActive();
        d->reject();
    });
    w_->IdleMinutes = 3;
    QTest::mouseDClick(panel, Qt::LeftButton);
    QTRY_VERIFY(*shown);
    QVERIFY(timerOff);
    QCOMPARE(w_->IdleMinutes, 0);
    QVERIFY(w_->tmrALogOff->isActive());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

void tst_MainWindow::statusWritesWithoutWindow()
{
    // With the window gone these helpers have nothing to write to and must do nothing. Reading
    // gives an empty text. The last three calls have no check of their own; they pass by
    // returning.
    w_.reset();
    SetStatusText(kPanelServer, "x");
    SetStatusToolTip(kPanelLevel, "y");
    QCOMPARE(StatusText(kPanelServer), QString());
    ShowConnecting("h");
    ShowNoConnection();
    ShowServerHost();
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
