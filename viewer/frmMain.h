#pragma once

#include "app/PictureButton.h"
#include "viewer/ImageX.h"
#include "viewer/ListBarWidget.h"
#include "viewer/Panel3D.h"
#include "viewer/Splitter.h"
#include "viewer/StatusBarPanels.h"
#include "viewer/ToolBar.h"

#include <QImage>
#include <QMainWindow>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QString>
#include <cstdint>

class QAction;
class QMenu;
class QTimer;

namespace dv {

class ObjectContainer;

// Command numbers of DoCommand.
enum MainCommand : int16_t {
    kCmdViewPort = 1, // "VwPort"
    kCmdSearch = 2,   // "SrchPat"
    kCmdNewDoc = 3,   // "NewDoc"
    kCmdNewObject = 4 // "NewObject"
};

// Status-bar panel numbers.
enum StatusPanel : int {
    kPanelUser = 1,
    kPanelServer = 2,
    kPanelDocName = 3,
    kPanelLevel = 4,
    kPanelType = 5,
    kPanelSource = 6,
    kPanelZoom = 7,
    kPanelClock = 8
};

// The main window, caption "Document Viewer". Its controls are public members
// named as the other parts know them. Who connects what:
//   this window:    toolbar, status-bar double click, keys, the File menu's
//                   log on/off, change password and exit, Patient Data menu,
//                   "Automatic Log Off", "Connect To Server", About, the idle
//                   timer, window load/resize, splitter and image-view focus.
//   WireSearch:     shows the search's results in List2 and lblCurPat.
//   WireImageView:  T2Panel buttons, ImageX mouse, ListBar item click and
//                   item-under-pointer, OLE1, mnuFileCopy/SaveImage/Print,
//                   mnuConfigBackGround/Printer/IDisplay.
//   WireDocuments:  List2 item clicks, TrashZone drops, ListBar drag start,
//                   tmr_Async.
//   WireRemote:     WSock, mnuConfigCW.
// Handlers wired elsewhere that open a dialog should go through
// MenuCommand(true, ...) so the idle rules hold.
class frmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // Controls.
    ToolBar* Toolbar1 = nullptr;  // buttons 1 "SrchPat", 2 "NewDoc", 3 "NewObject", 4 "VwPort" (two-state)
    Panel3D* lblCurPat = nullptr; // current-patient banner; set its text with SetCaption
    Panel3D* T2Panel = nullptr;   // the eight image-view buttons below
    PictureButton* c2ViewMode = nullptr;
    PictureButton* c2Zoom100 = nullptr;
    PictureButton* c2ZoomMore = nullptr;
    PictureButton* c2ZoomLess = nullptr;
    PictureButton* c2Zoom1 = nullptr;
    PictureButton* c2Zoom2 = nullptr;
    PictureButton* c2Zoom3 = nullptr;
    PictureButton* c2Rotate = nullptr;
    ImageList c2ImgList;              // pictures of c2ViewMode: 1 pan, 2 zoom rectangle
    Panel3D* TrashZone = nullptr;     // accepts drops (setAcceptDrops(true)); emits TextDropped
    Panel3D* lblImagePos = nullptr;   // "n / N": the current image among the visit's images
    Panel3D* lblFilePage = nullptr;   // the page of the image's file shown, only while not its first
    Splitter* Splitter1 = nullptr;    // pane 0 ListBar, pane 1 List2, pane 2 BackPanel
    ListBarWidget* ListBar = nullptr; // groups 1 "Image", 2 "Object"
    ListBarWidget* List2 = nullptr;   // groups 1 "All", 2 "OPD", 3 "IPD"
    Panel3D* BackPanel = nullptr;
    ::dv::ImageX* ImageX = nullptr;        // child of BackPanel
    ObjectContainer* OLE1 = nullptr;       // not owned; set by the object-opening code
    StatusBarPanels* StatusBar1 = nullptr; // eight panels, the eighth a clock
    QTimer* tmrALogOff = nullptr;          // 60000 ms, on from creation
    QTimer* tmr_Async = nullptr;           // 20 ms, single shot, off
    QObject* WSock = nullptr;              // the listener's socket object, owned by remote/

    // Menus.
    QMenu* mnuFile = nullptr;
    QAction* mnuLogOn = nullptr;
    QAction* mnuFileBlank01 = nullptr;
    QAction* mnuFileChangePWD = nullptr;
    QAction* mnuFileBlank02 = nullptr;
    QAction* mnuFileCopy = nullptr;
    QAction* mnuFileSaveImage = nullptr;
    QAction* mnuFilePrint = nullptr;
    QAction* mnuFileBlank03 = nullptr;
    QAction* mnuExit = nullptr;
    QMenu* mnuPatient = nullptr;
    QAction* mnuPatSearch = nullptr;
    QAction* mnuPatNewDoc = nullptr;
    QAction* mnuPatNewObject = nullptr;
    QAction* mnuPatBlank1 = nullptr;
    QAction* mnuReSearch = nullptr;
    QAction* mnuPatBlank2 = nullptr;
    QAction* mnuPatFind = nullptr;     // "&Find in Record...", Ctrl+F
    QAction* mnuPatFindNext = nullptr; // next hit, Ctrl+G
    QAction* mnuPatFindPrev = nullptr; // previous hit, Shift+Ctrl+G
    QMenu* mnuConfig = nullptr;
    QMenu* mnuConfigGrp1 = nullptr;
    QAction* mnuConfigCW = nullptr;
    QAction* mnuConfigBackGround = nullptr;
    QAction* mnuConfigPrinter = nullptr;
    QAction* mnuConfigIDisplay = nullptr;
    QAction* mnuConfigALogOff = nullptr;
    QAction* mnuConfigBlank1 = nullptr;
    QAction* mnuConnect = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuAbout = nullptr;

    // Window state.
    int32_t IdleMinutes = 0;        // minutes without a user command (automatic log-off)
    int16_t ListBarCurrentItem = 0; // 1-based position in the "Image" group, 0 none
    int16_t ShownImageItem = 0;     // position of the image document last loaded, 0 none
    int16_t OpenObjectItem = 0;     // position of the object document last opened, 0 none
    QImage ShownPage;               // the shown image document's own pixels as loaded (no display colours)
    int ShownPageTurns = 0;         // clockwise quarter turns the view has given it since
    int ShownFilePage = 1;          // page of the image's file shown (later pages only for a found text)
    int ShownFilePages = 0;         // pages of that file when a later page is shown, 0 not counted
    bool ObjectActive = false;      // an object document is open in its application
    QString ObjectTempPath;         // its temporary file
    bool ImageViewFocused = false;  // ImageX has the keyboard focus
    // Mouse state of the image view (zoom, pan).
    int32_t MouseMode = 1; // 1 pan, 2 zoom rectangle
    bool PanMode = true;
    bool PanDragging = false;
    float PanLastX = 0;
    float PanLastY = 0;
    bool RubberBanding = false;
    float LastRectZoomStep = 0;

    // Operations of the window.
    void LoadColor();
    void ApplyImageColor();
    void ResizeX();
    void SetViewPort();
    void DoCommand(int16_t command);
    // Highlights the current document's row in the document list (scrolled
    // into view) and shows its place among the visit's images; no row and
    // no place while there is no current document.
    void MarkCurrentDocument();
    // Places the window in the screen's available area, its frame (title bar
    // included) inside it.
    void FitToAvailableArea();

    // Runs one user command: ResetIdle, the idle timer off while a dialog or
    // long command runs (pausesIdleTimer), then on again.
    template <typename F> void MenuCommand(bool pausesIdleTimer, F&& body)
    {
        BeginCommand(pausesIdleTimer);
        body();
        EndCommand(pausesIdleTimer);
    }
    void BeginCommand(bool pausesIdleTimer);
    void EndCommand(bool pausesIdleTimer);

    // Handlers, public so tests drive them as a click would.
    void Toolbar1_ButtonClick(const QString& key);
    void StatusBar1_PanelDblClick(int panel);
    void mnuLogOn_Click();
    void mnuFileChangePWD_Click();
    void mnuExit_Click();
    void mnuPatSearch_Click();
    void mnuPatNewDoc_Click();
    void mnuPatNewObject_Click();
    void mnuReSearch_Click();
    void mnuPatFind_Click();
    void mnuPatFindNext_Click();
    void mnuPatFindPrev_Click();
    // Shows the Find items only when the server finds text in pages, and
    // enables them as far as there is a patient and there are hits.
    void UpdateFindItems();
    void mnuConfigALogOff_Click();
    void mnuConnect_Click();
    void mnuAbout_Click();
    // The window's key handler; returns true when it swallowed the key.
    bool HandleKey(int key, Qt::KeyboardModifiers modifiers);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void CreateMenus();
    void FormLoad();
    void FormResize();
    void ShowImageAt(int16_t position);
    int16_t PagingBase() const;
    bool RefitWhenFramed();

    bool resizing_ = false;
    bool closing_ = false;
    // The first placement is made before the window manager has framed the
    // window; it is made again once the frame's size is known.
    bool framePending_ = true;
    QRect placed_;
};

// Keeps the keyboard focus where it was across a command that hides, shows
// or re-lays a pane: the widget that had it gets it back when it can take it.
class FocusKeeper {
public:
    FocusKeeper();
    ~FocusKeeper();
    FocusKeeper(const FocusKeeper&) = delete;
    FocusKeeper& operator=(const FocusKeeper&) = delete;

private:
    QPointer<QWidget> widget_;
};

// Client-area geometry for a window of `requested` size whose frame adds
// `frame` around it, placed at the top-left of `available` and shrunk so
// the whole frame lies inside `available`; never below `minimum`.
QRect FitWindowGeometry(const QRect& available, const QMargins& frame, const QSize& requested, const QSize& minimum);

// "n / N" for image n of N; empty without a current image.
QString ImagePositionText(int position, int count);
// "หน้า n จาก N" for page n of a file of N pages ("หน้า n" when N is not
// known); empty for a first page.
QString FilePageText(int page, int pages);

// The main window while it exists, null before and after.
extern frmMain* MainForm;

// Module-level state of the main window.
extern bool LayoutBusy; // window lays itself out, or the Search Patient dialog is open

// Status-bar writes; safe (and silent) while there is no main window.
void SetStatusText(int panel, const QString& text);
void SetStatusToolTip(int panel, const QString& toolTip);
QString StatusText(int panel);

} // namespace dv
