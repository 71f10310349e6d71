/*
 * Builds the main window, lays it out and runs its commands. The constructor creates the controls
 * and menus, publishes the window in MainForm, lets the Wire functions connect the subsystems and
 * then loads the settings; the wiring needs the controls to exist. Toolbar buttons and the patient
 * menu meet in DoCommand, while keys reach HandleKey through an application-wide event filter.
 * FormResize and SetViewPort set the splitter panes and end in ResizeX, which fits the image view
 * to its pane. The idle timer is stopped around commands that may wait for the user.
 */
#include "viewer/frmMain.h"

#include "app/Connection.h"
#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "app/frmALogOff.h"
#include "app/frmChangePWD.h"
#include "app/frmSplash.h"
#include "documents/DocumentList.h"
#include "documents/EditKeys.h"
#include "documents/FindInRecord.h"
#include "documents/Import.h"
#include "documents/OfflineRequests.h"
#include "documents/OpenDocument.h"
#include "documents/ReadNode.h"
#include "documents/frmFindInRecord.h"
#include "remote/RemoteListener.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "search/VisitList.h"
#include "search/frmSrchPat.h"
#include "settings/Settings.h"
#include "viewer/Colors.h"
#include "viewer/Twips.h"
#include "viewer/ViewButtonArt.h"
#include "viewer/Wiring.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QLocale>
#include <QMenuBar>
#include <QMoveEvent>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace dv {

// Set by the constructor once the controls exist and cleared by the destructor. Code outside the
// class must expect null before and after.
frmMain* MainForm = nullptr;
// While true, a change of the splitter panes does not call ResizeX. FormResize sets it around its
// own pane changes, and DoCommand while the search dialog is open.
bool LayoutBusy = false;

namespace {

constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;

// A simple toolbar or list picture: a rounded tile with a symbol.
QIcon TileIcon(const QColor& tile, const QString& symbol, int size = 32)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(tile.darker(150));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(1.5, 1.5, size - 3, size - 3), size / 6.0, size / 6.0);
    QFont f = p.font();
    f.setBold(true);
    // The symbol's height is 5/12 of the tile in whole pixels: 13 for a tile of 32 and 10 for one
    // of 24.
    f.setPixelSize(size * 5 / 12);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(pm.rect(), Qt::AlignCenter, symbol);
    return QIcon(pm);
}

PictureButton* MakeViewButton(QWidget* parent, const QString& name, int leftTwips, const QString& toolTip,
                              ViewPicture picture)
{
    auto* b = new PictureButton(parent);
    b->setObjectName(name);
    b->setToolTip(toolTip);
    const int size = TwipsToPixelsX(330);
    b->SetPictures(DrawViewPicture(picture, size), DrawViewPicture(picture, size, true));
    b->setGeometry(TwipsToPixelsX(leftTwips), 0, size, TwipsToPixelsY(330));
    // The buttons must not take the focus: HandleKey works only while the image view has it, so a
    // click would otherwise switch the keys off.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QAction* AddItem(QMenu* menu, const QString& name, const QString& caption, const QKeySequence& shortcut = {})
{
    QAction* a = menu->addAction(caption);
    a->setObjectName(name);
    // Items without keys keep Qt's defaults. CreateMenus gives the Find items their keys itself,
    // with a narrower context, and so passes none here.
    if (!shortcut.isEmpty()) {
        a->setShortcut(shortcut);
        a->setShortcutContext(Qt::WindowShortcut);
    }
    return a;
}

QAction* AddSeparator(QMenu* menu, const QString& name)
{
    QAction* a = menu->addSeparator();
    a->setObjectName(name);
    return a;
}

} // namespace

frmMain::frmMain(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(kAppTitle);
    setMinimumSize(kMinWidth, kMinHeight);
    CreateControls();
    CreateMenus();
    // MainForm is set before the Wire functions and FormLoad, because handlers and helpers such as
    // SetStatusText go through it. It comes after CreateControls, so whoever finds it set finds
    // the controls too.
    MainForm = this;
    WireSearch(List2, lblCurPat);
    WireImageView(*this);
    WireDocuments(*this);
    WireRemote(*this);
    FormLoad();
}

frmMain::~frmMain()
{
    // A window destroyed after the application object has no filter left to remove.
    if (qApp)
        qApp->removeEventFilter(this);
    // Only the window that is registered clears the pointer, so another one that has taken its
    // place stays known.
    if (MainForm == this)
        MainForm = nullptr;
}

void frmMain::CreateControls()
{
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Toolbar1 = new ToolBar(central);
    Toolbar1->setObjectName(QStringLiteral("Toolbar1"));
    Toolbar1->setFixedHeight(TwipsToPixelsY(630));
    Toolbar1->AddButton(QStringLiteral("SrchPat"), QStringLiteral("ค้นหาข้อมูล - F1"),
                        TileIcon(QColor(40, 120, 200), QStringLiteral("HN")));
    Toolbar1->AddButton(QStringLiteral("NewDoc"), QStringLiteral("นำเข้ารูปภาพ - F2"),
                        TileIcon(QColor(40, 150, 80), QStringLiteral("+▣")));
    Toolbar1->AddButton(QStringLiteral("NewObject"), QStringLiteral("นำเข้าแฟ้มข้อมูล - F4"),
                        TileIcon(QColor(190, 120, 30), QStringLiteral("+▤")));
    Toolbar1->AddButton(QStringLiteral("VwPort"), QStringLiteral("ซ่อน/ดู รายการเอกสาร - KeyPad 5"),
                        TileIcon(QColor(110, 80, 160), QStringLiteral("◧")), true);
    column->addWidget(Toolbar1);

    lblCurPat = new Panel3D(Toolbar1);
    lblCurPat->setObjectName(QStringLiteral("lblCurPat"));
    // The width of 10 is provisional: FormResize stretches the label over the toolbar space to the
    // right of the buttons.
    lblCurPat->setGeometry(0, 0, 10, TwipsToPixelsY(255));

    T2Panel = new Panel3D(Toolbar1);
    T2Panel->setObjectName(QStringLiteral("T2Panel"));
    T2Panel->setGeometry(TwipsToPixelsX(2730), TwipsToPixelsY(270), TwipsToPixelsX(4005), TwipsToPixelsY(345));
    c2ViewMode =
        MakeViewButton(T2Panel, QStringLiteral("c2ViewMode"), 0, QStringLiteral("Pan/Zoom Mode"), ViewPicture::Pan);
    c2Zoom100 = MakeViewButton(T2Panel, QStringLiteral("c2Zoom100"), 420,
                               QStringLiteral("Zoom ขนาดเท่าของจริง - KeyPad 4"), ViewPicture::ActualSize);
    c2ZoomMore = MakeViewButton(T2Panel, QStringLiteral("c2ZoomMore"), 750, QStringLiteral("Zoom ขยาย - เครื่องหมาย +"),
                                ViewPicture::ZoomIn);
    c2ZoomLess = MakeViewButton(T2Panel, QStringLiteral("c2ZoomLess"), 1080, QStringLiteral("Zoom ย่อ - เครื่องหมาย -"),
                                ViewPicture::ZoomOut);
    c2Zoom1 = MakeViewButton(T2Panel, QStringLiteral("c2Zoom1"), 1500, QStringLiteral("ดูทั้งหน้า - KeyPad 1"),
                             ViewPicture::WholePage);
    c2Zoom2 = MakeViewButton(T2Panel, QStringLiteral("c2Zoom2"), 1830, QStringLiteral("ดูเต็มความกว้าง - KeyPad 2"),
                             ViewPicture::FullWidth);
    c2Zoom3 = MakeViewButton(T2Panel, QStringLiteral("c2Zoom3"), 2160, QStringLiteral("ดูเต็มจอ - KeyPad 3"),
                             ViewPicture::FullScreen);
    c2Rotate = MakeViewButton(T2Panel, QStringLiteral("c2Rotate"), 2580, QStringLiteral("หมุนภาพ"), ViewPicture::Rotate);
    {
        // The order is fixed by MouseMode, which serves as the picture's index: pan is mode 1 and
        // rectangle zoom is mode 2.
        const int size = TwipsToPixelsX(330);
        c2ImgList.Add(DrawViewPicture(ViewPicture::Pan, size));
        c2ImgList.Add(DrawViewPicture(ViewPicture::RectZoom, size));
    }

    TrashZone = new Panel3D(Toolbar1);
    TrashZone->setObjectName(QStringLiteral("TrashZone"));
    TrashZone->setGeometry(TwipsToPixelsX(6900), TwipsToPixelsY(270), TwipsToPixelsX(330), TwipsToPixelsY(330));
    TrashZone->setAcceptDrops(true);
    TrashZone->setToolTip(QStringLiteral("Delete"));
    TrashZone->SetCaption(QStringLiteral("✖"));

    lblImagePos = new Panel3D(Toolbar1);
    lblImagePos->setObjectName(QStringLiteral("lblImagePos"));
    lblImagePos->setGeometry(TwipsToPixelsX(7380), TwipsToPixelsY(270), TwipsToPixelsX(1200), TwipsToPixelsY(330));
    lblImagePos->setToolTip(QStringLiteral("Image / Images of the visit"));

    lblFilePage = new Panel3D(Toolbar1);
    lblFilePage->setObjectName(QStringLiteral("lblFilePage"));
    lblFilePage->setGeometry(TwipsToPixelsX(8640), TwipsToPixelsY(270), TwipsToPixelsX(1500), TwipsToPixelsY(330));
    lblFilePage->setToolTip(QStringLiteral("หน้าที่พบข้อความในเอกสาร เปิดเอกสารอีกครั้งเพื่อกลับไปหน้าแรก"));
    // Hidden until MarkCurrentDocument has a page text to show.
    lblFilePage->hide();

    Splitter1 = new Splitter(central);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    column->addWidget(Splitter1, 1);

    ListBar = new ListBarWidget(Splitter1->Pane(0));
    ListBar->setObjectName(QStringLiteral("ListBar"));
    Splitter1->Pane(0)->layout()->addWidget(ListBar);
    ListBar->AddGroup(QStringLiteral("Image"), QStringLiteral("Image"));
    ListBar->AddGroup(QStringLiteral("Object"), QStringLiteral("Object"));
    ListBar->SetIcons({TileIcon(QColor(60, 140, 60), QStringLiteral("U"), 24),
                       TileIcon(QColor(200, 140, 20), QStringLiteral("R"), 24),
                       TileIcon(QColor(190, 40, 40), QStringLiteral("VR"), 24),
                       TileIcon(QColor(60, 100, 170), QStringLiteral("U"), 24),
                       TileIcon(QColor(120, 90, 170), QStringLiteral("R"), 24),
                       TileIcon(QColor(150, 40, 120), QStringLiteral("VR"), 24)});

    List2 = new ListBarWidget(Splitter1->Pane(1));
    List2->setObjectName(QStringLiteral("List2"));
    Splitter1->Pane(1)->layout()->addWidget(List2);
    List2->AddGroup(QStringLiteral("All"), QStringLiteral("All"));
    List2->AddGroup(QStringLiteral("OPD"), QStringLiteral("OPD"));
    List2->AddGroup(QStringLiteral("IPD"), QStringLiteral("IPD"));
    List2->SetIcons({TileIcon(QColor(40, 160, 70), QStringLiteral("●"), 24),
                     TileIcon(QColor(150, 150, 150), QStringLiteral("○"), 24)});

    BackPanel = new Panel3D(Splitter1->Pane(2));
    BackPanel->setObjectName(QStringLiteral("BackPanel"));
    BackPanel->SetBevelOuter(0);
    Splitter1->Pane(2)->layout()->addWidget(BackPanel);
    // The full name is needed because inside this class ImageX means the member, which hides the
    // type of the same name.
    ImageX = new ::dv::ImageX(BackPanel);
    ImageX->setObjectName(QStringLiteral("ImageX"));

    StatusBar1 = new StatusBarPanels(8, central);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(TwipsToPixelsY(315));
    // Panels 1 to 3 share the free space; 4 to 8 are as wide as their
    // widest text (two-letter codes, "1000%", the clock).
    {
        // Measured with the status bar's own font, with 40 as the least width, so a small font
        // does not make the panel too narrow.
        const int code = std::max(40, StatusBar1->WidthFor(QStringLiteral("WW")));
        StatusBar1->SetPanelWidth(kPanelLevel, code);
        StatusBar1->SetPanelWidth(kPanelType, code);
        StatusBar1->SetPanelWidth(kPanelSource, code);
        StatusBar1->SetPanelWidth(kPanelZoom, std::max(56, StatusBar1->WidthFor(QStringLiteral("1000%"))));
        const QLocale locale = QLocale::system();
        // One morning and one evening time are measured, so the panel holds either day-part text
        // of a 12-hour locale as well as the two-digit hours of a 24-hour one.
        int clock = 64;
        for (const QTime t : {QTime(10, 58, 58), QTime(22, 58, 58)})
            clock = std::max(clock, StatusBar1->WidthFor(locale.toString(t, QLocale::ShortFormat)));
        StatusBar1->SetPanelWidth(kPanelClock, clock);
    }
    column->addWidget(StatusBar1);

    setCentralWidget(central);

    tmrALogOff = new QTimer(this);
    tmrALogOff->setObjectName(QStringLiteral("tmrALogOff"));
    // The log-off check runs once a minute. Stopping and starting the timer begins a new full
    // minute.
    tmrALogOff->setInterval(60000);
    tmrALogOff->start();
    tmr_Async = new QTimer(this);
    tmr_Async->setObjectName(QStringLiteral("tmr_Async"));
    tmr_Async->setInterval(20);
    // Fires once for each start, so whoever uses it must start it again for a further run. It is
    // not started here.
    tmr_Async->setSingleShot(true);

    connect(Toolbar1, &ToolBar::ButtonClick, this, &frmMain::Toolbar1_ButtonClick);
    connect(StatusBar1, &StatusBarPanels::PanelDblClick, this, &frmMain::StatusBar1_PanelDblClick);
    connect(tmrALogOff, &QTimer::timeout, this, [] { tmrALogOff_Timer(); });
    // Covers the user dragging the splitter. During a layout made by the program the call is left
    // out, since FormResize ends with its own ResizeX.
    connect(Splitter1, &Splitter::PanesResized, this, [this] {
        if (!LayoutBusy)
            ResizeX();
    });
    // HandleKey relies on this flag: without it the window would take arrows and digits meant for
    // the lists or other controls.
    connect(ImageX, &ImageX::FocusIn, this, [this] { ImageViewFocused = true; });
    connect(ImageX, &ImageX::FocusOut, this, [this] { ImageViewFocused = false; });
    // Activity in the view counts as use of the program and brings the focus there, which turns
    // the image keys on.
    connect(ImageX, &ImageX::UserNotify, this, [this] {
        ResetIdle();
        ImageX->setFocus(Qt::OtherFocusReason);
    });
    // Installed on the application, not on the window, because key presses go straight to the
    // focused child. The destructor takes it off again.
    qApp->installEventFilter(this);
}

void frmMain::CreateMenus()
{
    QMenuBar* bar = menuBar();
    mnuFile = bar->addMenu(QStringLiteral("&File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuLogOn = AddItem(mnuFile, QStringLiteral("mnuLogOn"), QStringLiteral("&Log Off ..."));
    mnuFileBlank01 = AddSeparator(mnuFile, QStringLiteral("mnuFileBlank01"));
    mnuFileChangePWD = AddItem(mnuFile, QStringLiteral("mnuFileChangePWD"), QStringLiteral("Change Password"));
    mnuFileBlank02 = AddSeparator(mnuFile, QStringLiteral("mnuFileBlank02"));
    mnuFileCopy = AddItem(mnuFile, QStringLiteral("mnuFileCopy"), QStringLiteral("&Copy image to clipboard"),
                          QKeySequence(Qt::CTRL | Qt::Key_C));
    mnuFileSaveImage = AddItem(mnuFile, QStringLiteral("mnuFileSaveImage"), QStringLiteral("&Save image to disk file"));
    mnuFilePrint = AddItem(mnuFile, QStringLiteral("mnuFilePrint"), QStringLiteral("&Print image"));
    mnuFileBlank03 = AddSeparator(mnuFile, QStringLiteral("mnuFileBlank03"));
    mnuExit = AddItem(mnuFile, QStringLiteral("mnuExit"), QStringLiteral("E&xit"));

    mnuPatient = bar->addMenu(QStringLiteral("&Patient Data"));
    mnuPatient->setObjectName(QStringLiteral("mnuPatient"));
    mnuPatSearch = AddItem(mnuPatient, QStringLiteral("mnuPatSearch"), QStringLiteral("&Search Patient"),
                           QKeySequence(Qt::Key_F1));
    mnuPatNewDoc =
        AddItem(mnuPatient, QStringLiteral("mnuPatNewDoc"), QStringLiteral("New &Document"), QKeySequence(Qt::Key_F3));
    mnuPatNewObject =
        AddItem(mnuPatient, QStringLiteral("mnuPatNewObject"), QStringLiteral("New &Object"), QKeySequence(Qt::Key_F4));
    mnuPatBlank1 = AddSeparator(mnuPatient, QStringLiteral("mnuPatBlank1"));
    mnuReSearch =
        AddItem(mnuPatient, QStringLiteral("mnuReSearch"), QStringLiteral("Search &Again"), QKeySequence(Qt::Key_F12));
    mnuPatBlank2 = AddSeparator(mnuPatient, QStringLiteral("mnuPatBlank2"));
    mnuPatFind = AddItem(mnuPatient, QStringLiteral("mnuPatFind"), QStringLiteral("&Find in Record..."));
    mnuPatFindNext = AddItem(mnuPatient, QStringLiteral("mnuPatFindNext"), QStringLiteral("Find &Next Hit"));
    mnuPatFindPrev = AddItem(mnuPatient, QStringLiteral("mnuPatFindPrev"), QStringLiteral("Find Pre&vious Hit"));
    // The Find keys work wherever the focus is, also while the items are
    // hidden or disabled (they then beep), so they are the window's own;
    // the items show them and take them only while their menu is open.
    const struct {
        QAction* item;
        QKeySequence keys;
        void (frmMain::*handler)();
    } findKeys[] = {
        {mnuPatFind, QKeySequence(Qt::CTRL | Qt::Key_F), &frmMain::mnuPatFind_Click},
        {mnuPatFindNext, QKeySequence(Qt::CTRL | Qt::Key_G), &frmMain::mnuPatFindNext_Click},
        {mnuPatFindPrev, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G), &frmMain::mnuPatFindPrev_Click},
    };
    // Each key sequence is registered twice, in different contexts. If both were active in the
    // window at once, Qt would treat the press as ambiguous and run neither handler.
    for (const auto& k : findKeys) {
        k.item->setShortcut(k.keys);
        k.item->setShortcutContext(Qt::WidgetShortcut);
        connect(k.item, &QAction::triggered, this, k.handler);
        auto* key = new QShortcut(k.keys, this);
        key->setObjectName(k.item->objectName() + QStringLiteral("Key"));
        connect(key, &QShortcut::activated, this, k.handler);
    }
    // Patient, hits and server can change between two openings, so the items are brought up to
    // date just before the menu shows.
    connect(mnuPatient, &QMenu::aboutToShow, this, &frmMain::UpdateFindItems);

    mnuConfig = bar->addMenu(QStringLiteral("&Configuration"));
    mnuConfig->setObjectName(QStringLiteral("mnuConfig"));
    mnuConfigGrp1 = mnuConfig->addMenu(QStringLiteral("&Workstation Settings"));
    mnuConfigGrp1->setObjectName(QStringLiteral("mnuConfigGrp1"));
    mnuConfigCW = AddItem(mnuConfigGrp1, QStringLiteral("mnuConfigCW"), QStringLiteral("&Computer Name && IP Address"));
    mnuConfigBackGround =
        AddItem(mnuConfigGrp1, QStringLiteral("mnuConfigBackGround"), QStringLiteral("Image Color &Settings"));
    mnuConfigPrinter = AddItem(mnuConfigGrp1, QStringLiteral("mnuConfigPrinter"), QStringLiteral("&Printer Settings"));
    mnuConfigIDisplay =
        AddItem(mnuConfigGrp1, QStringLiteral("mnuConfigIDisplay"), QStringLiteral("&Image Display Settings"));
    mnuConfigALogOff = AddItem(mnuConfigGrp1, QStringLiteral("mnuConfigALogOff"), QStringLiteral("&Automatic Log Off"));
    mnuConfigBlank1 = AddSeparator(mnuConfig, QStringLiteral("mnuConfigBlank1"));
    mnuConnect = AddItem(mnuConfig, QStringLiteral("mnuConnect"), QStringLiteral("Connect To &Server ..."));

    mnuHelp = bar->addMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuAbout = AddItem(mnuHelp, QStringLiteral("mnuAbout"), QStringLiteral("&About"));

    connect(mnuLogOn, &QAction::triggered, this, &frmMain::mnuLogOn_Click);
    connect(mnuFileChangePWD, &QAction::triggered, this, &frmMain::mnuFileChangePWD_Click);
    connect(mnuExit, &QAction::triggered, this, &frmMain::mnuExit_Click);
    connect(mnuPatSearch, &QAction::triggered, this, &frmMain::mnuPatSearch_Click);
    connect(mnuPatNewDoc, &QAction::triggered, this, &frmMain::mnuPatNewDoc_Click);
    connect(mnuPatNewObject, &QAction::triggered, this, &frmMain::mnuPatNewObject_Click);
    connect(mnuReSearch, &QAction::triggered, this, &frmMain::mnuReSearch_Click);
    connect(mnuConfigALogOff, &QAction::triggered, this, &frmMain::mnuConfigALogOff_Click);
    connect(mnuConnect, &QAction::triggered, this, &frmMain::mnuConnect_Click);
    connect(mnuAbout, &QAction::triggered, this, &frmMain::mnuAbout_Click);
}

void frmMain::FormLoad()
{
    lblCurPat->SetBevelOuter(0);
    T2Panel->SetBevelOuter(0);
    T2Panel->setLineWidth(0);

    FitToAvailableArea();

    StatusBar1->SetPanelText(kPanelUser, Session.UserName.toUpper());
    StatusBar1->SetPanelText(kPanelServer, Session.ServerHost.toUpper());
    StatusBar1->SetPanelText(kPanelDocName, QString());

    LoadColor();

    // Reading the stored factor or setting it may fail. The window must open all the same, so each
    // kind of exception ends here.
    try {
        ImageX->SetZoomFactor(GetZoomFactor());
    } catch (...) {
        // The view keeps its own factor.
    }

    // The two must agree, as c2ViewMode_Click keeps them: mode 1 goes with PanMode true.
    MouseMode = 1;
    PanMode = true;
    HNEntryEnabled = true;
    UpdateFindItems();
}

void frmMain::FitToAvailableArea()
{
    // Falls back to the primary screen. With no screen at all the geometry is left alone.
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    // Before the window is framed its frame is not known and counts as none;
    // the placement is made again when it is (moveEvent, resizeEvent).
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    // The whole area is requested, so the window fills it less the frame. The result is kept
    // because RefitWhenFramed compares the later size with it.
    placed_ = FitWindowGeometry(area, frame, area.size(), minimumSize());
    setGeometry(placed_);
}

void frmMain::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // After a refit this event's size is out of date, so the layout for it is skipped.
    if (RefitWhenFramed())
        return;
    FormResize();
}

void frmMain::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    RefitWhenFramed();
}

void frmMain::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    RefitWhenFramed();
}

// Corrects the first placement once the frame's width is known. Which event first sees the frame
// differs between systems, so the resize, show and move events all call it. It returns true only
// when it has set a new geometry.
bool frmMain::RefitWhenFramed()
{
    if (!framePending_ || !isVisible() || windowHandle() == nullptr || windowHandle()->frameMargins().isNull())
        return false;
    // Cleared before the size test and before setGeometry, so the correction is tried once and the
    // events it causes do not come back in here.
    framePending_ = false;
    // Only the window's own first placement is corrected, not a size given
    // since, and only when the frame reaches out of the area.
    const QScreen* screen = this->screen();
    // A size other than the placed one means that somebody has resized the window, and that choice
    // stands.
    if (size() != placed_.size() || screen == nullptr || screen->availableGeometry().contains(frameGeometry()))
        return false;
    FitToAvailableArea();
    return true;
}

void frmMain::FormResize()
{
    // A minimized window gives no useful sizes, so the panes keep their proportions for its
    // return.
    if (isMinimized())
        return;
    if (resizing_)
        return;
    // resizing_ stops the nested call that resize() below can cause. LayoutBusy keeps the pane
    // changes from calling ResizeX one by one.
    resizing_ = true;
    LayoutBusy = true;

    // 640 x 480 screen pixels at least; the nested resize ends at the guard.
    if (width() < kMinWidth || height() < kMinHeight)
        resize(std::max(width(), kMinWidth), std::max(height(), kMinHeight));

    // The first resize arrives while the window is being shown, before the
    // central layout has placed the toolbar and the splitter; place them now
    // so the proportions and the banner are right from the start.
    if (QLayout* l = layout())
        l->activate();
    if (QWidget* c = centralWidget(); c && c->layout())
        c->layout()->setGeometry(c->rect());
    // The left column gets a sixth of the width and its upper list three fifths of the height, cut
    // to whole pixels: 1000 wide gives 166. Each resize sets these shares anew, so a splitter
    // position chosen by hand lasts only until then.
    Splitter1->SetPaneWidth(0, static_cast<int>(Splitter1->width() * (1.0 / 6.0)));
    Splitter1->SetPaneHeight(0, static_cast<int>(Splitter1->height() * (3.0 / 5.0)));

    int16_t sum = 0;
    // Buttons are numbered from 1. The sum is rounded to a whole number after each button and not
    // just at the end, so fractions do not add up.
    for (int i = 1; i <= Toolbar1->ButtonCount(); ++i)
        sum = static_cast<int16_t>(std::lround(static_cast<double>(sum) + Toolbar1->ButtonWidth(i)));
    const int margin = TwipsToPixelsX(60);
    const int left = sum + margin;
    // On a toolbar narrower than its buttons the label gets width 0 instead of a negative one.
    lblCurPat->setGeometry(left, lblCurPat->y(), std::max(0, Toolbar1->width() - left - margin), lblCurPat->height());

    // Both guards are dropped before ResizeX and DoEvents, so a resize that arrives during those
    // calls is laid out and not ignored.
    LayoutBusy = false;
    resizing_ = false;
    ResizeX();
    DoEvents();
}

void frmMain::ResizeX()
{
    if (ImageX != nullptr && Splitter1 != nullptr) {
        // The view covers the third pane from its corner. The zoom commands call this after a new
        // factor as well as after a change of the pane.
        ImageX->move(0, 0);
        ImageX->resize(Splitter1->PaneWidth(2), Splitter1->PaneHeight(2));
    }
    DoEvents();
}

void frmMain::SetViewPort()
{
    // Hiding a list that has the focus would move the focus elsewhere. The keeper puts it back at
    // the end, if its widget can still take it.
    const FocusKeeper focus;
    // The button's state is the only input: pressed means the lists are folded. Callers set the
    // button first and then come here.
    if (Toolbar1->IsPressed(QStringLiteral("VwPort"))) {
        ListBar->hide();
        List2->hide();
        Splitter1->SetPaneWidth(0, TwipsToPixelsX(30));
    } else {
        ListBar->show();
        List2->show();
        // Slightly wider than the sixth that FormResize gives: a splitter of 1200 makes the column
        // 210 instead of 200.
        Splitter1->SetPaneWidth(0, static_cast<int>(Splitter1->width() * 1.05 / 6.0));
    }
    // Pane 1 shares pane 0's column, so it has its width already.
    ResizeX();
    // The list shown again shows the current row.
    if (ListBar->isVisible())
        MarkCurrentDocument();
}

void frmMain::MarkCurrentDocument()
{
    if (ListBar == nullptr)
        return;
    const int images = ListBar->FindGroup(QStringLiteral("Image"));
    const int objects = ListBar->FindGroup(QStringLiteral("Object"));
    // Kind 1 is an image and kind 2 an object. Another kind leaves both groups without a marked
    // row.
    const int kind = CurrentDoc.CurrentDocKind;
    // The group of the current document is the one open, so its row shows.
    if (kind == 1 && ShownImageItem > 0 && ListBar->OpenGroup() != images)
        ListBar->SetOpenGroup(images);
    else if (kind == 2 && OpenObjectItem > 0 && ListBar->OpenGroup() != objects)
        ListBar->SetOpenGroup(objects);
    // Both groups are set on each call, and the one without the current document gets 0. Rows
    // count from 1, so a mark from the previous document does not stay behind.
    ListBar->SetSelectedItem(images, kind == 1 ? ShownImageItem : 0);
    ListBar->SetSelectedItem(objects, kind == 2 ? OpenObjectItem : 0);
    if (lblImagePos != nullptr)
        lblImagePos->SetCaption(ImagePositionText(kind == 1 ? ShownImageItem : 0, ListBar->ItemCount(images)));
    if (lblFilePage != nullptr) {
        // FilePageText is empty for page 1, so the label shows only when the document is open at a
        // later page.
        const QString page = kind == 1 && Session.ImageShown ? FilePageText(ShownFilePage, ShownFilePages) : QString();
        lblFilePage->SetCaption(page);
        lblFilePage->setVisible(!page.isEmpty());
    }
}

// Runs one toolbar or menu command and then the imports that a search dialog has asked for.
// Without a logged-on user nothing happens, and the button states stay as they are.
void frmMain::DoCommand(int16_t command)
{
    if (!UserLoggedOn())
        return;
    const QString vwPort = QStringLiteral("VwPort");
    // Other commands need the lists, so folded lists are opened first. For kCmdViewPort the button
    // already holds the wanted state and must not be touched.
    if (Toolbar1->IsPressed(vwPort) && command != kCmdViewPort) {
        Toolbar1->SetPressed(vwPort, false);
        SetViewPort();
    }
    // 4 means that no import is waiting, 2 asks for an image import and 3 for an object import. A
    // value left from an earlier command is cleared here.
    SearchDialogResult = 4;

    // Steps of the import commands from the patient test on; false when there
    // is no patient (nothing else runs).
    auto runImport = [this, &vwPort](int32_t kind) {
        if (Session.CurrentHN.isEmpty()) {
            Beep();
            return false;
        }
        // The button is released before SetViewPort reads it, so the lists are open after the
        // import.
        Toolbar1->SetPressed(vwPort, false);
        StartImport(kind);
        SetViewPort();
        return true;
    };

    switch (command) {
    case kCmdViewPort:
        SetViewPort();
        break;
    case kCmdSearch: {
        SettleOfflineRequests(false);
        // Keeps splitter changes from resizing the view while the dialog is open. The inner block
        // destroys the dialog before the flag is dropped and the lists are shown.
        LayoutBusy = true;
        {
            frmSrchPat dialog(this);
            // Only a dialog that ran its search leaves an import to start: a
            // New Image or New Object press that stopped at an empty HN or a
            // bad period, then the close box, must not import for the
            // patient of an earlier search.
            if (dialog.exec() != QDialog::Accepted)
                SearchDialogResult = 4;
        }
        LayoutBusy = false;
        PreReadNode();
        Toolbar1->SetPressed(vwPort, false);
        SetViewPort();
        break;
    }
    case kCmdNewDoc:
        // Without a patient the command ends here and the loop below is not entered.
        if (!runImport(1))
            return;
        break;
    case kCmdNewObject:
        if (!runImport(2))
            return;
        break;
    default:
        break;
    }

    // Takes up requests until none is left. The result goes back to 4 before the import starts, so
    // one request starts one import, while a request made during that import is found in the next
    // round.
    for (;;) {
        DoEvents();
        if (SearchDialogResult == 2) {
            SearchDialogResult = 4;
            if (!runImport(1))
                return;
        } else if (SearchDialogResult == 3) {
            SearchDialogResult = 4;
            if (!runImport(2))
                return;
        } else {
            return;
        }
    }
}

// The partner of EndCommand: both must get the same flag, or the idle timer stays stopped or is
// started without need.
void frmMain::BeginCommand(bool pausesIdleTimer)
{
    ResetIdle();
    if (pausesIdleTimer)
        tmrALogOff->stop();
}

void frmMain::EndCommand(bool pausesIdleTimer)
{
    // The window may be destroyed while a command runs, and the destructor then clears MainForm.
    // The comparison comes before tmrALogOff, so a member of a destroyed window is not touched.
    if (pausesIdleTimer && MainForm == this)
        tmrALogOff->start();
}

void frmMain::Toolbar1_ButtonClick(const QString& key)
{
    ResetIdle();
    // A dialog opened by the command may stay up for long. With the timer stopped the automatic
    // log off does not run in the middle of it.
    tmrALogOff->stop();
    // 0 stands for a key that is not known here. It starts no command, but the idle timer is still
    // restarted.
    int16_t command = 0;
    if (key == QLatin1String("SrchPat"))
        command = kCmdSearch;
    else if (key == QLatin1String("NewDoc"))
        command = kCmdNewDoc;
    else if (key == QLatin1String("NewObject"))
        command = kCmdNewObject;
    else if (key == QLatin1String("VwPort"))
        command = kCmdViewPort;
    if (command != 0)
        DoCommand(command);
    tmrALogOff->start();
}

void frmMain::StatusBar1_PanelDblClick(int panel)
{
    ResetIdle();
    tmrALogOff->stop();
    // The last test covers a range, so it depends on the document panels having consecutive
    // numbers from kPanelDocName to kPanelSource.
    if (panel == kPanelUser)
        LogOn();
    else if (panel == kPanelServer)
        Reconnect();
    else if (panel >= kPanelDocName && panel <= kPanelSource)
        EditCurrentDocument();
    tmrALogOff->start();
}

void frmMain::mnuLogOn_Click()
{
    MenuCommand(true, [] { LogOn(); });
}

void frmMain::mnuFileChangePWD_Click()
{
    ResetIdle();
    // The return comes before the timer is stopped, so nothing has to be started again on this way
    // out.
    if (!UserLoggedOn())
        return;
    tmrALogOff->stop();
    // The flag is shared through Session, so an older true must be cleared before the dialog
    // opens; otherwise a cancelled dialog would lead to LogOn. It is cleared again at the end for
    // the next user of the flag.
    Session.DialogAccepted = false;
    {
        // The block ends the dialog's life before LogOn runs.
        frmChangePWD dialog(this);
        dialog.exec();
    }
    if (Session.DialogAccepted)
        LogOn();
    Session.DialogAccepted = false;
    tmrALogOff->start();
}

void frmMain::mnuExit_Click()
{
    SettleOfflineRequests(true);
    close();
}

void frmMain::mnuPatSearch_Click()
{
    MenuCommand(true, [this] { DoCommand(kCmdSearch); });
}

void frmMain::mnuPatNewDoc_Click()
{
    ResetIdle();
    // The menu item follows its toolbar button. Button 2 is NewDoc, by the order of the AddButton
    // calls in CreateControls, so a new button placed before it would change the number.
    if (!Toolbar1->IsEnabled(2)) {
        Beep();
        return;
    }
    MenuCommand(true, [this] { DoCommand(kCmdNewDoc); });
}

void frmMain::mnuPatNewObject_Click()
{
    ResetIdle();
    // Button 3 is NewObject, counted in the same way.
    if (!Toolbar1->IsEnabled(3)) {
        Beep();
        return;
    }
    MenuCommand(true, [this] { DoCommand(kCmdNewObject); });
}

void frmMain::mnuReSearch_Click()
{
    MenuCommand(false, [] { SearchAgain(); });
}

void frmMain::UpdateFindItems()
{
    // When the search in records is not served, the separator and the three items are all hidden.
    // Otherwise Find needs a patient, and Next and Previous need hits from a search.
    const bool served = FindInRecordServed();
    for (QAction* a : {mnuPatBlank2, mnuPatFind, mnuPatFindNext, mnuPatFindPrev})
        a->setVisible(served);
    mnuPatFind->setEnabled(served && !Session.CurrentHN.isEmpty());
    mnuPatFindNext->setEnabled(served && HasFindHits());
    mnuPatFindPrev->setEnabled(served && HasFindHits());
}

void frmMain::mnuPatFind_Click()
{
    ResetIdle();
    // The keys reach this handler even while the menu item is hidden or disabled, so its
    // conditions are tested again here.
    if (!FindInRecordServed() || Session.CurrentHN.isEmpty() || !UserLoggedOn()) {
        Beep();
        return;
    }
    MenuCommand(true, [this] {
        // Cleared first, so a choice from an earlier search is not opened when the dialog is
        // closed without one. The hit is opened after the dialog is gone.
        FindDialogChoice = 0;
        {
            frmFindInRecord dialog(this);
            dialog.exec();
        }
        if (FindDialogChoice > 0)
            OpenHit(FindDialogChoice);
    });
}

void frmMain::mnuPatFindNext_Click()
{
    // The direction is the argument: 1 goes forward and -1 goes back. The idle timer keeps
    // running, as no dialog of this window is opened.
    MenuCommand(false, [] { StepHit(1); });
}

void frmMain::mnuPatFindPrev_Click()
{
    MenuCommand(false, [] { StepHit(-1); });
}

void frmMain::mnuConfigALogOff_Click()
{
    MenuCommand(true, [this] {
        frmALogOff dialog(this);
        dialog.exec();
    });
}

void frmMain::mnuConnect_Click()
{
    MenuCommand(true, [] { Reconnect(); });
}

void frmMain::mnuAbout_Click()
{
    ShowAbout();
}

void frmMain::closeEvent(QCloseEvent* event)
{
    // The window stays open while a linked object is being edited in its own application, and the
    // shutdown steps below have not yet begun.
    if (ObjectActive) {
        MsgBox(QStringLiteral("Please close linked application first."), vbExclamation, QStringLiteral("Error"));
        event->ignore();
        return;
    }
    // The shutdown runs once. A second close event, for instance one that arrives during DoEvents,
    // is simply accepted.
    if (!closing_) {
        closing_ = true;
        // A listener that fails to stop must not keep the window open, so its errors end here. It
        // is stopped before the server session is released.
        try {
            StopListening();
        } catch (...) {
        }
        DoEvents();
        Session.Server.reset();
        ShowSplashAtExit();
        DoEvents();
    }
    event->accept();
}

// Gives the item that Page Up and Page Down count from. Before an image has been shown,
// ListBarCurrentItem is used instead.
int16_t frmMain::PagingBase() const
{
    // The pointer passing over the list moves ListBarCurrentItem (the item a
    // drag would take); paging goes from the page on screen.
    return ShownImageItem > 0 ? ShownImageItem : ListBarCurrentItem;
}

// The position is passed on as it comes and may lie outside the list: Page Up from item 1 passes
// 0.
void frmMain::ShowImageAt(int16_t position)
{
    ListBarCurrentItem = position;
    ShowCurrentImage();
}

// Returns true when the key is used up and must not reach the focused widget, and false when it
// goes on to it. Without an image or without focus in the view, no key is taken.
bool frmMain::HandleKey(int key, Qt::KeyboardModifiers modifiers)
{
    if (!Session.ImageShown || !ImageViewFocused)
        return false;
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    // Runs an image-view button's handler as if the button had been pressed.
    auto press = [](PictureButton* button) {
        if (button == nullptr)
            return;
        // The handler normally puts the button up itself. When it returns before that, the check
        // afterwards does it, so the button does not stay down after a key.
        button->SetValue(true);
        if (button->Value())
            button->PutUp();
    };
    const QString vwPort = QStringLiteral("VwPort");
    switch (key) {
    case Qt::Key_Up:
        // The arrows scroll by 50 pixels. The scroll offset is passed on without a range check
        // here.
        ImageX->SetScrollY(ImageX->ScrollY() - 50);
        return true;
    case Qt::Key_Down:
        ImageX->SetScrollY(ImageX->ScrollY() + 50);
        return true;
    case Qt::Key_Left:
        ImageX->SetScrollX(ImageX->ScrollX() - 50);
        return true;
    case Qt::Key_Right:
        ImageX->SetScrollX(ImageX->ScrollX() + 50);
        return true;
    case Qt::Key_Home:
        ShowImageAt(1);
        return true;
    case Qt::Key_End:
        // Items count from 1, so the number of items is also the position of the last one.
        ShowImageAt(static_cast<int16_t>(ListBar->ItemCount(ListBar->FindGroup(QStringLiteral("Image")))));
        return true;
    case Qt::Key_PageUp:
        ShowImageAt(static_cast<int16_t>(PagingBase() - 1));
        // Counts from the page on screen and not from the item under the pointer, as PagingBase
        // explains.
        return true;
    case Qt::Key_PageDown:
        ShowImageAt(static_cast<int16_t>(PagingBase() + 1));
        return true;
    case Qt::Key_Plus:
        // The plus and minus of the main keyboard are left to the focused widget; the keypad ones
        // zoom.
        if (!keypad)
            return false;
        press(c2ZoomMore);
        return true;
    case Qt::Key_Minus:
        if (!keypad)
            return false;
        press(c2ZoomLess);
        return true;
    case Qt::Key_Tab:
        // Tab only opens folded lists and does nothing when they are open. It is used up either
        // way, so it does not move the focus out of the view.
        if (Toolbar1->IsPressed(vwPort)) {
            Toolbar1->SetPressed(vwPort, false);
            DoCommand(kCmdViewPort);
        }
        return true;
    // Each digit is paired with the symbol that Shift gives on a US keyboard, so the command works
    // with Shift held too. Unlike the keys above, these return false and still go on to the
    // focused widget.
    case Qt::Key_1:
    case Qt::Key_Exclam:
        press(c2Zoom1);
        return false;
    case Qt::Key_2:
    case Qt::Key_At:
        press(c2Zoom2);
        return false;
    case Qt::Key_3:
    case Qt::Key_NumberSign:
        press(c2Zoom3);
        return false;
    case Qt::Key_4:
    case Qt::Key_Dollar:
        press(c2Zoom100);
        return false;
    case Qt::Key_5:
    case Qt::Key_Percent:
        // The key turns the button over first, as a mouse click would, because SetViewPort acts on
        // its state.
        Toolbar1->SetPressed(vwPort, !Toolbar1->IsPressed(vwPort));
        DoCommand(kCmdViewPort);
        return false;
    default:
        return false;
    }
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    // Key preview: the window sees keys meant for its own focused control
    // first (once, at the focused widget).
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && watched == QApplication::focusWidget()) {
        auto* w = static_cast<QWidget*>(watched);
        // The filter sees key presses for the whole application. A dialog is a window of its own,
        // so keys typed there are not taken as image commands.
        if (w->window() == this) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Returning true stops the event before the focused widget receives it.
            if (HandleKey(key->key(), key->modifiers()))
                return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The member hides the free function of the same name, so the call must be qualified; a plain
// LoadColor would find the member itself.
void frmMain::LoadColor()
{
    ::dv::LoadColor(*this);
}

// Qualified for the same reason as in LoadColor above.
void frmMain::ApplyImageColor()
{
    ::dv::ApplyImageColor(*this);
}

// May be called at a time when there is no window: the text is then dropped and not kept for
// later.
void SetStatusText(int panel, const QString& text)
{
    if (MainForm && MainForm->StatusBar1)
        MainForm->StatusBar1->SetPanelText(panel, text);
}

void SetStatusToolTip(int panel, const QString& toolTip)
{
    if (MainForm && MainForm->StatusBar1)
        MainForm->StatusBar1->SetPanelToolTip(panel, toolTip);
}

// Asks the main window for its focus widget, which Qt remembers even while the window is inactive.
// Without a main window the application's focus widget is used, which may be null.
FocusKeeper::FocusKeeper() : widget_(MainForm ? MainForm->focusWidget() : QApplication::focusWidget()) {}

FocusKeeper::~FocusKeeper()
{
    QWidget* w = widget_.data();
    // A widget that has been hidden or disabled in the meantime cannot take the focus, so the
    // focus stays where it went.
    if (w == nullptr || !w->isVisible() || !w->isEnabled())
        return;
    // Focus is set only when it has moved, so an undisturbed widget gets no needless focus events.
    QWidget* now = w->window() ? w->window()->focusWidget() : nullptr;
    if (now != w)
        w->setFocus(Qt::OtherFocusReason);
}

// The result is the client area, without the frame. An area of 1920 by 1040 at the origin with
// frame widths of 8 left, 8 right, 31 top and 8 bottom gives 1904 by 1001 at (8, 31). The minimum
// wins over the room, so on a very small screen the window reaches out of the area.
QRect FitWindowGeometry(const QRect& available, const QMargins& frame, const QSize& requested, const QSize& minimum)
{
    const int roomW = available.width() - frame.left() - frame.right();
    const int roomH = available.height() - frame.top() - frame.bottom();
    const int w = std::max(minimum.width(), std::min(requested.width(), roomW));
    const int h = std::max(minimum.height(), std::min(requested.height(), roomH));
    return {available.left() + frame.left(), available.top() + frame.top(), w, h};
}

// Item 3 of 12 gives "3 / 12". With no current item or an empty list the text is empty.
QString ImagePositionText(int position, int count)
{
    if (position < 1 || count < 1)
        return {};
    return QStringLiteral("%1 / %2").arg(position).arg(count);
}

QString FilePageText(int page, int pages)
{
    if (page <= 1)
        return {};
    // A total smaller than the page cannot be right, for instance 0 when it is not known, so only
    // the page number is shown.
    if (pages < page)
        return QStringLiteral("หน้า %1").arg(page);
    return QStringLiteral("หน้า %1 จาก %2").arg(page).arg(pages);
}

// Gives an empty text when there is no window, the same answer as for an empty panel.
QString StatusText(int panel)
{
    return MainForm && MainForm->StatusBar1 ? MainForm->StatusBar1->PanelText(panel) : QString();
}

} // namespace dv
