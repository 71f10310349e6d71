/*
 * Builds and runs the Search Patient dialog, from its hand-placed controls to the call of
 * RunSearch. The constructor creates the controls and then loads their values; after that the
 * button signals and an application-wide event filter lead to the same handlers, so a key and a
 * click take one path. Search, New Image and New Object each put their own code in
 * SearchDialogResult and then share SearchStep, which tidies and checks the entries, records them
 * in LastSearch, runs the search and closes the dialog. The period lives in lastDate_ and
 * firstDate_; their boxes only show it as text.
 */
#include "search/frmSrchPat.h"

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "components/PatientLookup.h"
#include "search/AniPicture.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "search/UpDown.h"
#include "search/frmSelDate.h"
#include "server/ServerError.h"
#include "settings/Settings.h"
#include "viewer/Twips.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <cmath>
#include <limits>

namespace dv {

namespace {

QRect TwipsRect(int left, int top, int width, int height)
{
    return QRect(TwipsToPixelsX(left), TwipsToPixelsY(top), TwipsToPixelsX(width), TwipsToPixelsY(height));
}

// A push button whose caption wraps onto several lines, as the look-up
// button's does.
class WrapButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // With the text cleared the style draws just the button's face; otherwise its own
        // unwrapped caption would show under the one drawn below.
        option.text.clear();
        style()->drawControl(QStyle::CE_PushButton, &option, &p, this);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        p.drawText(rect().adjusted(3, 2, -3, -2), Qt::AlignCenter | Qt::TextWordWrap, text());
    }
};

// A picture of a wide-captioned button: the common face and glyph, with the
// caption shrunk until it fits beside the glyph.
QPixmap CaptionPicture(const QString& caption, ButtonGlyph glyph, const QColor& accent, bool highlighted, QSize size)
{
    // The caption goes in empty and is drawn below, because its size depends on the room worked
    // out here.
    QPixmap pixmap = DrawButtonPicture(QString(), glyph, accent, highlighted, size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::TextAntialiasing);
    // For a 96 by 31 picture the glyph takes 21.7 pixels (0.7 of the height, less than 0.4 of the
    // width) and the margin is 4.65, so the text starts at about 28.7 and has about 64.3 pixels of
    // width.
    const qreal glyphSize = std::min(size.height() * 0.7, size.width() * 0.4);
    const qreal margin = (size.height() - glyphSize) / 2;
    const QRectF text(margin + glyphSize + margin / 2, 0, size.width() - (margin + glyphSize + margin / 2) - 3,
                      size.height());
    QFont font = p.font();
    font.setBold(true);
    // Starts at 0.42 of the height, 13 pixels for a height of 31, and tries one pixel less each
    // time down to 8.
    int pixels = std::max(8, int(size.height() * 0.42));
    for (; pixels > 7; --pixels) {
        font.setPixelSize(pixels);
        if (QFontMetricsF(font).horizontalAdvance(caption) <= text.width())
            break;
    }
    // When even 8 pixels is too wide the loop ends at 7, which is used without measuring.
    font.setPixelSize(pixels);
    p.setFont(font);
    p.setPen(highlighted ? QColor(20, 20, 120) : QColor(20, 20, 20));
    p.drawText(text, Qt::AlignCenter, caption);
    return pixmap;
}

// Labels are placed by their top-left corner and sized to their text.
QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top)
{
    auto* label = new QLabel(text, parent);
    label->adjustSize();
    label->move(TwipsToPixelsX(left), TwipsToPixelsY(top));
    return label;
}

} // namespace

frmSrchPat::frmSrchPat(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Search Patient"));
    setModal(true);
    // The controls come first, because both the event filter and FormLoad use them.
    CreateControls();
    // Keyboard preview: Enter, Escape and F1 belong to the dialog wherever
    // the focus is.
    qApp->installEventFilter(this);
    FormLoad();
}

frmSrchPat::~frmSrchPat()
{
    // The filter goes before the controls do, since eventFilter compares against them and calls
    // handlers that use them.
    qApp->removeEventFilter(this);
}

void frmSrchPat::CreateControls()
{
    // The form's face, else a compact Thai-capable sans of the desktop.
    QFont font = this->font();
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Tahoma"), QStringLiteral("Loma"),
                      QStringLiteral("Garuda"), font.family()});
    font.setPointSize(8);
    // Set before any child is made: the children take on this font, and MakeLabel sizes its labels
    // by it.
    setFont(font);

    const QColor searchBlue(20, 80, 170), cancelRed(200, 30, 30), imageGreen(0, 130, 60), objectBrown(150, 90, 10);
    const QSize big(TwipsToPixelsX(1440), TwipsToPixelsY(465));
    // The order of the Add calls fixes the 1-based numbers used below: a normal picture at an odd
    // number and its highlighted one right after it, so the 5 given for cmdNewImage means 5 and 6.
    ImgList.Add(CaptionPicture(QStringLiteral("Search"), ButtonGlyph::Magnifier, searchBlue, false, big));
    ImgList.Add(CaptionPicture(QStringLiteral("Search"), ButtonGlyph::Magnifier, searchBlue, true, big));
    ImgList.Add(CaptionPicture(QStringLiteral("Cancel"), ButtonGlyph::Cross, cancelRed, false, big));
    ImgList.Add(CaptionPicture(QStringLiteral("Cancel"), ButtonGlyph::Cross, cancelRed, true, big));
    ImgList.Add(CaptionPicture(QStringLiteral("New Image"), ButtonGlyph::Picture, imageGreen, false, big));
    ImgList.Add(CaptionPicture(QStringLiteral("New Image"), ButtonGlyph::Picture, imageGreen, true, big));
    ImgList.Add(CaptionPicture(QStringLiteral("New Object"), ButtonGlyph::Page, objectBrown, false, big));
    ImgList.Add(CaptionPicture(QStringLiteral("New Object"), ButtonGlyph::Page, objectBrown, true, big));
    const QSize small(TwipsToPixelsX(375) - 4, TwipsToPixelsY(375) - 4);
    ImgList2.Add(DrawButtonPicture(QString(), ButtonGlyph::Calendar, searchBlue, false, small));
    ImgList2.Add(DrawButtonPicture(QString(), ButtonGlyph::Calendar, searchBlue, true, small));

    AniGIF1 = new AniPicture(this);
    AniGIF1->setGeometry(TwipsRect(1080, 90, 1500, 795));

    txtHN = new QLineEdit(this);
    txtHN->setObjectName(QStringLiteral("txtHN"));
    txtHN->setGeometry(TwipsRect(2640, 330, 1755, 360));
    QFont bold = txtHN->font();
    bold.setBold(true);
    txtHN->setFont(bold);

    cmdSrchHN = new WrapButton(QStringLiteral("หา HN จาก ชื่อ-นามสกุล"), this);
    cmdSrchHN->setObjectName(QStringLiteral("cmdSrchHN"));
    cmdSrchHN->setGeometry(TwipsRect(4500, 210, 1035, 585));
    cmdSrchHN->setAutoDefault(false);

    const auto makePicture = [this](const ImageList& list, int normal, const QString& name, const QString& text,
                                    const QRect& place) {
        auto* b = new PictureButton(list, normal, normal + 1, this);
        b->setObjectName(name);
        b->setText(text);
        b->setAccessibleName(text);
        b->setGeometry(place);
        return b;
    };
    cmdSearch =
        makePicture(ImgList, 1, QStringLiteral("cmdSearch"), QStringLiteral("Search"), TwipsRect(210, 960, 1440, 465));
    cmdNewImage = makePicture(ImgList, 5, QStringLiteral("cmdNewImage"), QStringLiteral("New Image"),
                              TwipsRect(1650, 960, 1440, 465));
    cmdNewObject = makePicture(ImgList, 7, QStringLiteral("cmdNewObject"), QStringLiteral("New Object"),
                               TwipsRect(3090, 960, 1440, 465));
    cmdCancel =
        makePicture(ImgList, 3, QStringLiteral("cmdCancel"), QStringLiteral("Cancel"), TwipsRect(4530, 960, 1455, 465));

    SSCheck1 = new QCheckBox(QStringLiteral("ตัวเลือก"), this);
    SSCheck1->setObjectName(QStringLiteral("SSCheck1"));
    SSCheck1->setGeometry(TwipsRect(360, 1470, 1215, 285));

    Label1 = new QLabel(QStringLiteral("ค้นหาย้อนหลัง (ปี) :"), this);
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Label1->setGeometry(TwipsRect(1950, 1530, 1485, 225));

    for (int k = 0; k < 5; ++k) {
        auto* b = new QPushButton(QString::number(k + 1), this);
        b->setObjectName(QStringLiteral("cmdYearB4_%1").arg(k));
        b->setCheckable(true);
        b->setAutoDefault(false);
        // A click leaves the focus where it was, so choosing a year does not set off a text box's
        // LostFocus step; Tab still reaches the button.
        b->setFocusPolicy(Qt::TabFocus);
        b->setGeometry(TwipsRect(3450 + 360 * k, 1500, 315, 285));
        // k is copied into the handler, which gets the 0-based index: the button showing 3 sends
        // 2.
        connect(b, &QPushButton::clicked, this, [this, k] { cmdYearB4_Click(k); });
        cmdYearB4[k] = b;
    }

    // This text is only a start value. Text1_Change is not connected yet, and FormLoad puts in the
    // stored period.
    Text1 = new QLineEdit(QStringLiteral("2"), this);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setGeometry(TwipsRect(5250, 1500, 360, 285));
    Text1->setAlignment(Qt::AlignCenter);
    Text1->setReadOnly(true);

    UpDown1 = new UpDown(this);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    UpDown1->setGeometry(TwipsRect(5610, 1500, 195, 285));
    UpDown1->SetBuddy(Text1);
    UpDown1->SetRange(1, 50);
    UpDown1->SetIncrement(1);

    Frame1 = new QGroupBox(QStringLiteral("ตัวเลือก"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(TwipsRect(480, 2010, 5175, 3015));

    Label2 = MakeLabel(Frame1, QStringLiteral("เริ่มค้นหาตั้งวันที่ :"), 900, 435);
    txtLastDate = new QLineEdit(Frame1);
    txtLastDate->setObjectName(QStringLiteral("txtLastDate"));
    txtLastDate->setGeometry(TwipsRect(2700, 435, 1755, 360));
    txtLastDate->setAlignment(Qt::AlignCenter);
    txtLastDate->setReadOnly(true);
    cmdLastDate = new PictureButton(ImgList2, 1, 2, Frame1);
    cmdLastDate->setObjectName(QStringLiteral("cmdLastDate"));
    cmdLastDate->setAccessibleName(QStringLiteral("วันที่เริ่มต้น"));
    cmdLastDate->setGeometry(TwipsRect(4500, 420, 375, 375));

    Label3 = MakeLabel(Frame1, QStringLiteral("ค้นหาย้อนหลังจนถึงวันที่ :"), 240, 855);
    txtFirstDate = new QLineEdit(Frame1);
    txtFirstDate->setObjectName(QStringLiteral("txtFirstDate"));
    txtFirstDate->setGeometry(TwipsRect(2700, 855, 1755, 360));
    txtFirstDate->setAlignment(Qt::AlignCenter);
    txtFirstDate->setReadOnly(true);
    cmdFirstDate = new PictureButton(ImgList2, 1, 2, Frame1);
    cmdFirstDate->setObjectName(QStringLiteral("cmdFirstDate"));
    cmdFirstDate->setAccessibleName(QStringLiteral("วันที่สิ้นสุด"));
    cmdFirstDate->setGeometry(TwipsRect(4500, 840, 375, 375));

    Label4 = MakeLabel(Frame1, QStringLiteral("เลข VN/AN :"), 180, 1755);
    Combo1 = new QComboBox(Frame1);
    Combo1->setObjectName(QStringLiteral("Combo1"));
    Combo1->setGeometry(TwipsRect(1620, 1725, 1035, 360));
    // The entries are wider than the box: a slightly smaller face in the box
    // and a list as wide as its entries.
    QFont comboFont = Combo1->font();
    comboFont.setPointSize(7);
    Combo1->setFont(comboFont);
    txtVNAN = new QLineEdit(Frame1);
    txtVNAN->setObjectName(QStringLiteral("txtVNAN"));
    txtVNAN->setGeometry(TwipsRect(2700, 1725, 2175, 360));
    // Matches the first entry of Combo1, which FormLoad selects; Combo1_Click enables the box once
    // VN or AN is chosen.
    txtVNAN->setEnabled(false);

    Label5 = MakeLabel(Frame1, QStringLiteral("ดูข้อมูลครั้งหลังสุด"), 870, 2415);
    txtRepLimit = new QLineEdit(QStringLiteral("50"), Frame1);
    txtRepLimit->setObjectName(QStringLiteral("txtRepLimit"));
    txtRepLimit->setGeometry(TwipsRect(2670, 2415, 435, 360));
    txtRepLimit->setAlignment(Qt::AlignCenter);
    Label6 = MakeLabel(Frame1, QStringLiteral("ครั้งสุดท้าย"), 3150, 2415);

    // The tab order follows the rows.
    setTabOrder(txtHN, cmdSrchHN);
    setTabOrder(cmdSrchHN, cmdSearch);
    setTabOrder(cmdSearch, cmdNewImage);
    setTabOrder(cmdNewImage, cmdNewObject);
    setTabOrder(cmdNewObject, cmdCancel);
    setTabOrder(cmdCancel, SSCheck1);
    setTabOrder(SSCheck1, cmdLastDate);
    setTabOrder(cmdLastDate, cmdFirstDate);
    setTabOrder(cmdFirstDate, Combo1);
    setTabOrder(Combo1, txtVNAN);
    setTabOrder(txtVNAN, txtRepLimit);

    // Push-button use of the picture buttons: act on the press, put it back up.
    const auto onPress = [this](PictureButton* b, void (frmSrchPat::*handler)()) {
        // The button goes up before its handler runs, because the handler may open a modal window
        // and not return until that closes.
        connect(b, &PictureButton::pressedDown, this, [this, b, handler] {
            b->PutUp();
            (this->*handler)();
        });
    };
    onPress(cmdSearch, &frmSrchPat::cmdSearch_Click);
    onPress(cmdNewImage, &frmSrchPat::cmdNewImage_Click);
    onPress(cmdNewObject, &frmSrchPat::cmdNewObject_Click);
    onPress(cmdCancel, &frmSrchPat::cmdCancel_Click);
    onPress(cmdLastDate, &frmSrchPat::cmdLastDate_Click);
    onPress(cmdFirstDate, &frmSrchPat::cmdFirstDate_Click);

    connect(cmdSrchHN, &QPushButton::clicked, this, &frmSrchPat::cmdSrchHN_Click);
    // clicked comes from the user and not from setChecked, so a box checked by code before the
    // first show gets its height in showEvent instead.
    connect(SSCheck1, &QCheckBox::clicked, this, &frmSrchPat::SSCheck1_Click);
    connect(UpDown1, &UpDown::Change, this, &frmSrchPat::UpDown1_Change);
    connect(Text1, &QLineEdit::textChanged, this, &frmSrchPat::Text1_Change);
    // activated is sent for a choice by the user, so the setCurrentIndex(0) in FormLoad does not
    // run Combo1_Click.
    connect(Combo1, qOverload<int>(&QComboBox::activated), this, &frmSrchPat::Combo1_Click);

    // A first size only; FormLoad calls SetHeightTwips, which takes the window frame off.
    setFixedSize(TwipsToPixelsX(kFormWidth), TwipsToPixelsY(kCollapsedHeight));
}

// Turns a whole-window height into a fixed client size. Before the window is visible nothing can
// be measured and the usual 405 twips are taken off: 2295 leaves 1890, which is below the year
// row's end at 1785 and above Frame1's top at 2010. The options are therefore cut off by the
// window's edge, not hidden.
void frmSrchPat::SetHeightTwips(int twips)
{
    // The form's heights are those of the whole window: the title bar and
    // frame come off the client area, at least a fixed dialog's usual ones
    // so the collapsed form ends below the year row whatever the window
    // system reports.
    const int measured = isVisible() ? frameGeometry().height() - geometry().height() : 0;
    const int frame = std::max(measured, TwipsToPixelsY(kUsualFrameTwips));
    setFixedSize(TwipsToPixelsX(kFormWidth), std::max(1, TwipsToPixelsY(twips) - frame));
}

void frmSrchPat::PlaceOnScreen()
{
    // Centred across, with the top where the expanded dialog would be centred.
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect s = screen->geometry();
    // The top depends on the expanded height alone, so the window need not move when the options
    // open: if that height is 380 pixels on a 1080-pixel screen, the top is 350 down in both
    // states.
    move(s.left() + (s.width() - frameGeometry().width()) / 2,
         s.top() + (s.height() - TwipsToPixelsY(kExpandedHeight)) / 2);
}

// Fills the controls, once per dialog. lastDate_ has to be set before Text1, because Text1_Change
// counts back from it; with the default invalid date it would produce an invalid first date.
void frmSrchPat::FormLoad()
{
    SetHeightTwips(kCollapsedHeight);
    PlaceOnScreen();

    lastDate_ = QDate::currentDate();
    // Setting Text1 recomputes the first date; the box may already say it.
    Text1->setText(QString::number(GetSearchPeriod()));
    Text1_Change();
    txtLastDate->setText(ThaiLongDate(lastDate_));
    txtFirstDate->setText(ThaiLongDate(firstDate_));

    txtHN->setText(Session.CurrentHN);
    txtHN->setEnabled(HNEntryEnabled);

    Combo1->clear();
    Combo1->addItems({QStringLiteral("ไม่กำหนด"), QStringLiteral("VN"), QStringLiteral("AN")});
    Combo1->view()->setMinimumWidth(Combo1->view()->sizeHintForColumn(0) + 8);
    Combo1->setCurrentIndex(0);

    // Both start false, so without a server the Search, New Image and New Object buttons are
    // disabled.
    bool canAdd = false;
    bool canSearch = false;
    if (Session.Server) {
        try {
            canAdd = Session.Server->CanAddDocuments();
            canSearch = Session.Server->CanSearch();
        } catch (const ServerError&) {
            // A server that cannot say grants nothing.
        }
    }
    cmdNewImage->setEnabled(canAdd);
    cmdNewObject->setEnabled(canAdd);
    cmdSearch->setEnabled(canSearch);
}

// On the first show the size and place are worked out again, as isVisible() now holds and
// SetHeightTwips can look at the real frame. placed_ keeps a later show from undoing a move made
// by the user.
void frmSrchPat::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!placed_) {
        placed_ = true;
        SetHeightTwips(SSCheck1->isChecked() ? kExpandedHeight : kCollapsedHeight);
        PlaceOnScreen();
    }
    if (txtHN->isEnabled())
        txtHN->setFocus();
}

// Installed on qApp, so it sees the events of the whole application and must first sort out which
// concern this dialog. Returning true consumes a key: Enter starts a search even when the focus is
// on Cancel or a year button.
bool frmSrchPat::eventFilter(QObject* watched, QEvent* event)
{
    // isWidgetType() makes the cast below valid. It also skips the pass in which Qt hands the key
    // to the native window object before the focus widget, which would otherwise run the handler
    // twice.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && isVisible()) {
        auto* widget = static_cast<QWidget*>(watched);
        // isAncestorOf() holds only within one window. Keys in the date picker or in Combo1's open
        // list therefore pass through, and Escape there closes that window and not this dialog.
        if (widget == this || isAncestorOf(widget)) {
            const auto* key = static_cast<QKeyEvent*>(event);
            switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                cmdSearch_Click();
                return true;
            case Qt::Key_Escape:
                cmdCancel_Click();
                return true;
            case Qt::Key_F1:
                cmdSrchHN_Click();
                return true;
            default:
                break;
            }
        }
    }
    if (event->type() == QEvent::FocusIn) {
        // Queued, so that the selection is made after the mouse press that brought the focus; that
        // press sets the cursor and would drop a selection made now.
        if (auto* box = qobject_cast<QLineEdit*>(watched);
            box && (box == txtHN || box == txtVNAN || box == txtRepLimit))
            QMetaObject::invokeMethod(box, &QLineEdit::selectAll, Qt::QueuedConnection);
    } else if (event->type() == QEvent::FocusOut) {
        if (watched == txtHN)
            txtHN_LostFocus();
        else if (watched == txtVNAN)
            txtVNAN_LostFocus();
        else if (watched == txtRepLimit)
            txtRepLimit_LostFocus();
    }
    return QDialog::eventFilter(watched, event);
}

void frmSrchPat::cmdSearch_Click()
{
    // Enter arrives here without going through the button, so the disabled state has to be checked
    // again.
    if (!cmdSearch->isEnabled())
        return;
    SearchDialogResult = 1;
    // The years are saved before SearchStep makes its checks, so they are kept even when an empty
    // HN stops the search. The clamp keeps the cast within 16 bits, and text that is no number
    // counts as 0.
    SaveSearchPeriod(static_cast<int16_t>(std::clamp(Text1->text().toInt(), -32768, 32767)));
    SearchStep();
}

void frmSrchPat::cmdNewImage_Click()
{
    if (!cmdNewImage->isEnabled())
        return;
    // Goes through SearchStep as a search does, so it too needs an HN and a valid period before
    // the dialog closes.
    SearchDialogResult = 2;
    SearchStep();
}

void frmSrchPat::cmdNewObject_Click()
{
    if (!cmdNewObject->isEnabled())
        return;
    SearchDialogResult = 3;
    SearchStep();
}

void frmSrchPat::cmdCancel_Click()
{
    // No checks and no SearchStep: LastSearch and HasSearched keep what they held.
    SearchDialogResult = 4;
    reject();
}

// Reached by the button and by F1. On an error the message is shown and txtHN keeps its text.
void frmSrchPat::cmdSrchHN_Click()
{
    QString hn;
    try {
        PatientLookup lookup(this);
        hn = lookup.FindHN(Session.Server);
    } catch (const ServerError& e) {
        MsgBox(QStringLiteral("Can't connect to HN Server.\r") + e.Description(), vbOKOnly + vbExclamation,
               QStringLiteral("Error"));
        return;
    } catch (const std::exception& e) {
        MsgBox(QStringLiteral("Can't connect to HN Server.\r") + QString::fromLocal8Bit(e.what()),
               vbOKOnly + vbExclamation, QStringLiteral("Error"));
        return;
    }
    // An empty result leaves the HN already entered in place.
    if (!hn.isEmpty()) {
        txtHN->setText(hn);
        txtHN->setFocus();
    }
}

// Button index 2 puts 3 in Text1, and the change of text moves the first date through
// Text1_Change. The index is checked because the method is public.
void frmSrchPat::cmdYearB4_Click(int index)
{
    if (index < 0 || index >= int(cmdYearB4.size()))
        return;
    // Only the chosen year button stays pressed.
    for (int k = 0; k < int(cmdYearB4.size()); ++k)
        cmdYearB4[k]->setChecked(k == index);
    Text1->setText(QString::number(index + 1));
}

// The range goes to 50 and the buttons only to 5, so none stays pressed once the spinner is used.
// The dates are not touched here; they follow Text1's own signal.
void frmSrchPat::UpDown1_Change()
{
    ReleaseYearButtons();
}

void frmSrchPat::ReleaseYearButtons()
{
    // setChecked() does not send clicked, so cmdYearB4_Click is not run and Text1 keeps its
    // number.
    for (QPushButton* b : cmdYearB4)
        b->setChecked(false);
}

// Applies YearBefore to lastDate_ once for each year, so "2" means two steps. Text that is no
// number, or a negative one, gives no steps; the first date then equals the last, and SearchStep
// refuses that period. The loop stops early if a step yields an invalid date.
void frmSrchPat::Text1_Change()
{
    const int years = std::max(0, Text1->text().trimmed().toInt());
    QDate first = lastDate_;
    for (int i = 0; i < years && first.isValid(); ++i)
        first = YearBefore(first);
    firstDate_ = first;
    txtFirstDate->setText(ThaiLongDate(firstDate_));
}

// Only the window height changes. The options keep their values while out of sight, and SearchStep
// uses them either way.
void frmSrchPat::SSCheck1_Click()
{
    SetHeightTwips(SSCheck1->isChecked() ? kExpandedHeight : kCollapsedHeight);
}

// Index 0 is the entry for no number and -1 means no selection; both disable the box but leave its
// text, which SearchStep still passes on with kind 0.
void frmSrchPat::Combo1_Click()
{
    if (Combo1->currentIndex() <= 0) {
        txtVNAN->setEnabled(false);
    } else {
        txtVNAN->setEnabled(true);
        txtVNAN->setFocus();
    }
}

void frmSrchPat::cmdLastDate_Click()
{
    PickDate(true);
}

void frmSrchPat::cmdFirstDate_Click()
{
    PickDate(false);
}

void frmSrchPat::PickDate(bool lastDate)
{
    // Making the picker resets DatePicked, so the test after exec() speaks of this picker and not
    // of an earlier one.
    frmSelDate picker(this);
    picker.Date1->setSelectedDate(lastDate ? lastDate_ : firstDate_);
    const PictureButton* button = lastDate ? cmdLastDate : cmdFirstDate;
    const QPoint formTopLeft = frameGeometry().topLeft();
    // The button's position is relative to Frame1 and Frame1's to the dialog, so both are added to
    // reach screen coordinates just right of the button.
    picker.move(formTopLeft.x() + Frame1->x() + button->x() + button->width() + TwipsToPixelsX(100),
                formTopLeft.y() + Frame1->y() + button->y() + TwipsToPixelsY(300));
    picker.setWindowTitle(lastDate ? QStringLiteral("วันที่เริ่มต้น") : QStringLiteral("วันที่สิ้นสุด"));
    picker.exec();
    if (!DatePicked)
        return;
    // A new last date leaves the first date as it is; lastDate_ is next counted back from when
    // Text1 changes.
    if (lastDate) {
        lastDate_ = PickedDate;
        txtLastDate->setText(ThaiLongDate(lastDate_));
    } else {
        firstDate_ = PickedDate;
        txtFirstDate->setText(ThaiLongDate(firstDate_));
        // A day chosen freely need not be a whole number of years back, so no year button stays
        // pressed.
        ReleaseYearButtons();
    }
}

void frmSrchPat::txtHN_LostFocus()
{
    txtHN->setText(txtHN->text().trimmed());
}

void frmSrchPat::txtVNAN_LostFocus()
{
    txtVNAN->setText(txtVNAN->text().trimmed());
}

// Parsed in the C locale, so the decimal sign is a point whatever the desktop uses. "2.5" gives 2,
// "3.5" gives 4 and "-3" stays -3, while an empty text, "abc" and "40000" give 5.
int16_t frmSrchPat::LimitFromText(const QString& text)
{
    constexpr int16_t kFallback = 5;
    bool ok = false;
    const double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return kFallback;
    const double rounded = std::nearbyint(value); // ties to even
    // Checked after rounding and before the cast, as converting a double that does not fit is
    // undefined: 32767.4 passes as 32767, but 32767.5 rounds to 32768 and gives 5.
    if (rounded < std::numeric_limits<int16_t>::min() || rounded > std::numeric_limits<int16_t>::max())
        return kFallback;
    return static_cast<int16_t>(rounded);
}

void frmSrchPat::txtRepLimit_LostFocus()
{
    limit_ = LimitFromText(txtRepLimit->text());
    // Written back so that the box shows the limit in force: "abc" turns into 5.
    txtRepLimit->setText(QString::number(limit_));
}

// The common end of Search, New Image and New Object. If a check fails it returns with the dialog
// still open and LastSearch unchanged.
void frmSrchPat::SearchStep()
{
    // Enter starts a search without moving the focus, so the steps tied to leaving a box are run
    // here; otherwise limit_ could still hold an older value than the box.
    txtHN_LostFocus();
    txtVNAN_LostFocus();
    txtRepLimit_LostFocus();

    if (txtHN->text().isEmpty()) {
        Beep();
        return;
    }
    // The comparison is strict, so a period that starts and ends on the same day is refused as
    // well.
    if (!(firstDate_ < lastDate_)) {
        MsgBox(QStringLiteral("กรุณาตรวจดูช่วงเวลาในการค้นหา"), vbOKOnly + vbExclamation);
        return;
    }
    // 0 stands for no number, 1 for VN and 2 for AN. The texts must match the entries added in
    // FormLoad.
    int32_t numberKind = 0;
    if (Combo1->currentText() == QLatin1String("VN"))
        numberKind = 1;
    else if (Combo1->currentText() == QLatin1String("AN"))
        numberKind = 2;

    // Recorded before the search runs, so these values are already in place during RunSearch and
    // stay whatever it finds. VNText and ANText get the same text, and NumberKind tells which one
    // counts.
    HasSearched = true;
    LastSearch.HN = txtHN->text();
    LastSearch.FirstDate = firstDate_;
    LastSearch.LastDate = lastDate_;
    LastSearch.NumberKind = numberKind;
    LastSearch.VNText = txtVNAN->text();
    LastSearch.ANText = txtVNAN->text();
    LastSearch.Limit = limit_;

    // Separate copies go to RunSearch, so nothing it does to these arguments can alter the
    // dialog's fields or LastSearch.
    QDate first = firstDate_;
    QDate last = lastDate_;
    QString vn = txtVNAN->text();
    QString an = txtVNAN->text();
    int16_t limit = limit_;
    RunSearch(txtHN->text(), first, last, numberKind, vn, an, limit);
    // Comes after RunSearch, so the dialog stays up during the search and exec() returns once it
    // is done.
    accept();
}

} // namespace dv
