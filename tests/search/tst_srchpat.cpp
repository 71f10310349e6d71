// The Search Patient dialog and its date picker on real widgets, against a
// real server for the rights and the search itself.
#include "SearchTestUtil.h"

#include "components/PatientLookup.h"
#include "search/AniPicture.h"
#include "search/Search.h"
#include "search/UpDown.h"
#include "search/frmSelDate.h"
#include "search/frmSrchPat.h"
#include "viewer/Twips.h"
#include "viewer/frmMain.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

// Converts the twip values of a control into the pixel rectangle its geometry() should report.
// Left, top, width and height are converted one by one, so the expected width comes from the width
// in twips and not from the difference of two converted edges.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(TwipsToPixelsX(left), TwipsToPixelsY(top), TwipsToPixelsX(width), TwipsToPixelsY(height));
}

// Goes back one year at a time through YearBefore, so whatever that function does with a 29
// February carries through the remaining steps, which one jump of several years might not
// reproduce. With 0 years the date comes back unchanged.
QDate YearsBefore(QDate d, int years)
{
    for (int i = 0; i < years; ++i)
        d = YearBefore(d);
    return d;
}

// Clicks day `date` of the calendar of the next date picker.
std::shared_ptr<bool> PickDay(const QDate& date, QString* caption = nullptr, QPoint* place = nullptr)
{
    // Must be set up before the click that opens the picker, because that click does not return
    // until the modal picker has closed. The lambda runs later, so it copies the date and the two
    // pointers; the strings and points they refer to have to outlive the click. Callers check the
    // returned flag to be sure the picker really came up.
    return WhenModal<frmSelDate>([=](frmSelDate* d) {
        if (caption)
            *caption = d->windowTitle();
        if (place)
            *place = d->frameGeometry().topLeft();
        // Selecting a date from code does not make QCalendarWidget emit clicked(), so the signal
        // is sent by hand after the selection, in the order a real click would produce.
        d->Date1->setSelectedDate(date);
        Q_EMIT d->Date1->clicked(date);
    });
}

} // namespace

// Runs each test on a fresh main window, session and set of scripted message boxes, while one
// server fixture serves the whole run. A test usually sets session or settings first, opens the
// dialog, drives its widgets and then reads both the widgets and the global search state. Anything
// a test changes on the shared server must be put back by that test.
class tst_SrchPat : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void controlsAndTexts_data();
    void controlsAndTexts();
    void startsCollapsedAndExpandsWithOptions();
    void loadsPeriodHnAndDates();
    void hnBoxFollowsEntrySwitch();
    void rightsEnableButtons_data();
    void rightsEnableButtons();
    void yearButtonsAndSpinner();
    void spinnerStaysInRange();
    void limitFromText_data();
    void limitFromText();
    void limitAppliedOnLostFocus();
    void textBoxesTrimmedOnLostFocus();
    void numberKindSwitchesNumberBox();
    void emptyHnOnlyBeeps();
    void periodMustRunForward_data();
    void periodMustRunForward();
    void pickedLastDateKeepsFirstDate();
    void pickedFirstDateReleasesYearButtons();
    void escapeOnPickerKeepsDate();
    void searchStoresLastSearchAndCloses();
    void unsetNumberKindPassesNumberText();
    void newImageStoppedStepKeepsResult();
    void addOnlyUserSearchesThroughNewImage();
    void keysTakenByDialog();
    void escapeCancels();
    void lookupFillsHn();
    void lookupCancelledKeepsHn();
    void lookupFailureMessage();
    void animationRunsWhileShown();
    void searchCommandOpensDialog();

private:
    // The dialog is a child of window_ but is owned by the returned pointer, so it has to be
    // destroyed before the window. Tests keep it in a local variable, which is gone by the time
    // cleanup() runs.
    std::unique_ptr<frmSrchPat> OpenDialog();

    // Lives from initTestCase() to the end of the run, so account changes made in one test would
    // be seen by the next.
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> window_;
    // Every box is answered (Cancel unless a test queues answers) and kept.
    std::unique_ptr<ScriptedBoxes> boxes_;
};

void tst_SrchPat::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    // A failure here makes Qt Test skip the remaining test functions, so none of them has to check
    // the fixture again.
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

// Puts the global state back to a known start before each test and each data row. Settings and
// search state are cleared before anything reads them, and the boxes exist before the window so
// that a message raised while it is built is already answered.
void tst_SrchPat::init()
{
    ClearSettings();
    ClearSession();
    ClearSearchState();
    boxes_ = std::make_unique<ScriptedBoxes>();
    window_ = std::make_unique<frmMain>();
    window_->show();
    // hnBoxFollowsEntrySwitch() turns this global off and leaves it off, so it is set again here.
    HNEntryEnabled = true;
    // Connects last, after the old session has been cleared. The clerk may both search and add,
    // which most tests rely on; tests about other rights connect again themselves.
    QVERIFY(ConnectAs(fx_->Host(), kClerkUser, kClerkPassword));
}

// Takes things down in the reverse order of use: the window goes while the session still exists,
// and the boxes go last so that a message raised during closing is still answered.
void tst_SrchPat::cleanup()
{
    window_.reset();
    ClearSession();
    boxes_.reset();
}

std::unique_ptr<frmSrchPat> tst_SrchPat::OpenDialog()
{
    auto dialog = std::make_unique<frmSrchPat>(window_.get());
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    // The focus tests need an active window, since hasFocus() is false in an inactive one. QVERIFY
    // cannot be used in a function that returns a value, so a failure is only logged here and
    // shows up later in the focus checks.
    if (!QTest::qWaitForWindowActive(dialog.get()))
        qWarning("dialog did not become active");
    return dialog;
}

// Places are in twips and relative to the parent widget. The dates, number kind, number and limit
// sit inside Frame1, which is why the last date has a top of 435 although the frame itself starts
// at 2010. An empty text means that the text is not compared, not that the control must be empty.
void tst_SrchPat::controlsAndTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");

    QTest::newRow("HN box") << "txtHN" << Twips(2640, 330, 1755, 360) << "";
    QTest::newRow("look-up button") << "cmdSrchHN" << Twips(4500, 210, 1035, 585) << "หา HN จาก ชื่อ-นามสกุล";
    QTest::newRow("Search") << "cmdSearch" << Twips(210, 960, 1440, 465) << "Search";
    QTest::newRow("New Image") << "cmdNewImage" << Twips(1650, 960, 1440, 465) << "New Image";
    QTest::newRow("New Object") << "cmdNewObject" << Twips(3090, 960, 1440, 465) << "New Object";
    QTest::newRow("Cancel") << "cmdCancel" << Twips(4530, 960, 1455, 465) << "Cancel";
    QTest::newRow("options check") << "SSCheck1" << Twips(360, 1470, 1215, 285) << "ตัวเลือก";
    // The 2 here and the limit of 50 below are what the dialog shows when no settings are stored,
    // as init() has cleared them.
    QTest::newRow("years") << "Text1" << Twips(5250, 1500, 360, 285) << "2";
    QTest::newRow("spinner") << "UpDown1" << Twips(5610, 1500, 195, 285) << "";
    // The year buttons are indexed from 0 but labelled from 1. Checking the first and the last
    // fixes the row: (4890 - 3450) / 4 gives a step of 360 twips, which leaves gaps of 45 between
    // buttons 315 wide.
    QTest::newRow("first year button") << "cmdYearB4_0" << Twips(3450, 1500, 315, 285) << "1";
    QTest::newRow("last year button") << "cmdYearB4_4" << Twips(4890, 1500, 315, 285) << "5";
    QTest::newRow("options frame") << "Frame1" << Twips(480, 2010, 5175, 3015) << "ตัวเลือก";
    QTest::newRow("last date") << "txtLastDate" << Twips(2700, 435, 1755, 360) << "";
    QTest::newRow("last date button") << "cmdLastDate" << Twips(4500, 420, 375, 375) << "";
    QTest::newRow("first date") << "txtFirstDate" << Twips(2700, 855, 1755, 360) << "";
    QTest::newRow("first date button") << "cmdFirstDate" << Twips(4500, 840, 375, 375) << "";
    QTest::newRow("number kind") << "Combo1" << Twips(1620, 1725, 1035, 360) << "";
    QTest::newRow("number") << "txtVNAN" << Twips(2700, 1725, 2175, 360) << "";
    QTest::newRow("limit") << "txtRepLimit" << Twips(2670, 2415, 435, 360) << "50";
}

void tst_SrchPat::controlsAndTexts()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    const auto dialog = OpenDialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Search Patient"));
    auto* w = dialog->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(w->geometry(), place);
    // Rows with an empty text check the place alone and stop here.
    if (text.isEmpty())
        return;
    if (auto* box = qobject_cast<QLineEdit*>(w))
        QCOMPARE(box->text(), text);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        QCOMPARE(button->text(), text);
    else if (auto* frame = qobject_cast<QGroupBox*>(w))
        QCOMPARE(frame->title(), text);
}

void tst_SrchPat::startsCollapsedAndExpandsWithOptions()
{
    const auto dialog = OpenDialog();
    // The height constants are for the whole window with its frame, while height() is the inside
    // only. Where the platform draws no frame the measured value is 0, so the usual frame height
    // serves as the lower limit, and inner height plus frame must then equal the constant.
    const int measured = dialog->frameGeometry().height() - dialog->height();
    const int frame = std::max(measured, TwipsToPixelsY(frmSrchPat::kUsualFrameTwips));
    QCOMPARE(dialog->height() + frame, TwipsToPixelsY(frmSrchPat::kCollapsedHeight));
    // Collapsed: the year row shows, the options frame lies below the edge.
    QVERIFY(dialog->Text1->geometry().bottom() < dialog->height());
    // The options frame is not hidden when collapsed; the window is just too short to show it.
    // Both rectangles are relative to the dialog, so comparing them with its height is enough.
    QVERIFY(dialog->Frame1->geometry().top() >= dialog->height());

    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    QVERIFY(dialog->SSCheck1->isChecked());
    QCOMPARE(dialog->height() + frame, TwipsToPixelsY(frmSrchPat::kExpandedHeight));
    QVERIFY(dialog->Frame1->geometry().bottom() < dialog->height());

    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    QCOMPARE(dialog->height() + frame, TwipsToPixelsY(frmSrchPat::kCollapsedHeight));

    // Centred across; the top centres the expanded height.
    const QRect screen = dialog->screen()->geometry();
    QCOMPARE(dialog->frameGeometry().left(), screen.left() + (screen.width() - dialog->frameGeometry().width()) / 2);
    // The top is worked out from the expanded height even though the dialog is collapsed now. It
    // therefore sits above the middle, and opening the options lets it grow downwards into a
    // centred position without moving.
    QCOMPARE(dialog->frameGeometry().top(),
             screen.top() + (screen.height() - TwipsToPixelsY(frmSrchPat::kExpandedHeight)) / 2);
}

void tst_SrchPat::loadsPeriodHnAndDates()
{
    // The period and the HN have to be in place before the dialog is opened, since it takes them
    // over while loading.
    SaveSearchPeriod(3);
    Session.CurrentHN = QString::fromUtf8(kThaiHN);
    const auto dialog = OpenDialog();
    const QDate today = QDate::currentDate();
    QCOMPARE(dialog->Text1->text(), QStringLiteral("3"));
    QVERIFY(dialog->Text1->isReadOnly());
    QCOMPARE(dialog->LastDate(), today);
    // The first date is derived from the loaded period: a stored 3 gives today minus three years.
    QCOMPARE(dialog->FirstDate(), YearsBefore(today, 3));
    QCOMPARE(dialog->txtLastDate->text(), ThaiLongDate(today));
    QCOMPARE(dialog->txtFirstDate->text(), ThaiLongDate(YearsBefore(today, 3)));
    QCOMPARE(dialog->txtHN->text(), QString::fromUtf8(kThaiHN));
    QVERIFY(dialog->txtHN->font().bold());
    QCOMPARE(dialog->Combo1->count(), 3);
    QCOMPARE(dialog->Combo1->itemText(0), QStringLiteral("ไม่กำหนด"));
    QCOMPARE(dialog->Combo1->itemText(1), QStringLiteral("VN"));
    QCOMPARE(dialog->Combo1->itemText(2), QStringLiteral("AN"));
    QCOMPARE(dialog->Combo1->currentIndex(), 0);
    QVERIFY(!dialog->txtVNAN->isEnabled());
    QCOMPARE(dialog->Label1->text(), QStringLiteral("ค้นหาย้อนหลัง (ปี) :"));
    // The alignment is a set of flags that can also hold a vertical part, so the right flag is
    // tested on its own.
    QVERIFY(dialog->Label1->alignment() & Qt::AlignRight);
    QCOMPARE(dialog->Label2->text(), QStringLiteral("เริ่มค้นหาตั้งวันที่ :"));
    QCOMPARE(dialog->Label3->text(), QStringLiteral("ค้นหาย้อนหลังจนถึงวันที่ :"));
    QCOMPARE(dialog->Label4->text(), QStringLiteral("เลข VN/AN :"));
    QCOMPARE(dialog->Label5->text(), QStringLiteral("ดูข้อมูลครั้งหลังสุด"));
    QCOMPARE(dialog->Label6->text(), QStringLiteral("ครั้งสุดท้าย"));
    // A loaded period of 3 does not press the button labelled 3; the buttons show only a choice
    // made by clicking them.
    for (QPushButton* b : dialog->cmdYearB4)
        QVERIFY(!b->isChecked());
}

void tst_SrchPat::hnBoxFollowsEntrySwitch()
{
    // Set before opening, because the dialog is checked right after it has loaded.
    HNEntryEnabled = false;
    const auto dialog = OpenDialog();
    QVERIFY(!dialog->txtHN->isEnabled());
}

void tst_SrchPat::rightsEnableButtons_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("search");
    QTest::addColumn<bool>("add");
    QTest::newRow("clerk: search and add") << kClerkUser << kClerkPassword << true << true;
    QTest::newRow("viewer: search only") << kViewerUser << kViewerPassword << true << false;
    QTest::newRow("nobody: neither") << kNobodyUser << kNobodyPassword << false << false;
}

// Connects again as the user of the row, replacing the clerk's connection from init(), before the
// dialog opens and sets its buttons. Cancel must stay usable for a user with no rights at all, or
// the dialog could not be left by its buttons.
void tst_SrchPat::rightsEnableButtons()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, search);
    QFETCH(bool, add);
    ConnectAs(fx_->Host(), user, password);
    const auto dialog = OpenDialog();
    QCOMPARE(dialog->cmdSearch->isEnabled(), search);
    QCOMPARE(dialog->cmdNewImage->isEnabled(), add);
    QCOMPARE(dialog->cmdNewObject->isEnabled(), add);
    QVERIFY(dialog->cmdCancel->isEnabled());
}

void tst_SrchPat::yearButtonsAndSpinner()
{
    const auto dialog = OpenDialog();
    const QDate last = dialog->LastDate();
    // Index 4 is the button labelled 5, so the period becomes five years and the first date is
    // counted back from the unchanged last date.
    QTest::mouseClick(dialog->cmdYearB4[4], Qt::LeftButton);
    QCOMPARE(dialog->Text1->text(), QStringLiteral("5"));
    QCOMPARE(dialog->FirstDate(), YearsBefore(last, 5));
    QCOMPARE(dialog->txtFirstDate->text(), ThaiLongDate(YearsBefore(last, 5)));
    QVERIFY(dialog->cmdYearB4[4]->isChecked());

    QTest::mouseClick(dialog->cmdYearB4[0], Qt::LeftButton);
    QCOMPARE(dialog->Text1->text(), QStringLiteral("1"));
    QVERIFY(dialog->cmdYearB4[0]->isChecked());
    // Pressing one year button must release the one pressed before.
    QVERIFY(!dialog->cmdYearB4[4]->isChecked());

    // The spinner steps from the shown number and releases the buttons.
    QTest::mouseClick(dialog->UpDown1->UpButton(), Qt::LeftButton);
    QCOMPARE(dialog->Text1->text(), QStringLiteral("2"));
    QCOMPARE(dialog->FirstDate(), YearsBefore(last, 2));
    // The spinner has reached 2, yet the button labelled 2 stays up as well: a stepped period
    // never presses a button.
    for (QPushButton* b : dialog->cmdYearB4)
        QVERIFY(!b->isChecked());
    QTest::mouseClick(dialog->UpDown1->DownButton(), Qt::LeftButton);
    QCOMPARE(dialog->Text1->text(), QStringLiteral("1"));
    QCOMPARE(dialog->FirstDate(), YearBefore(last));
}

void tst_SrchPat::spinnerStaysInRange()
{
    const auto dialog = OpenDialog();
    // The lower end of the range is 1, so stepping down from there must change neither the number
    // nor the button.
    QTest::mouseClick(dialog->cmdYearB4[0], Qt::LeftButton);
    QTest::mouseClick(dialog->UpDown1->DownButton(), Qt::LeftButton);
    QCOMPARE(dialog->Text1->text(), QStringLiteral("1"));
    // No change: the pressed button stays.
    QVERIFY(dialog->cmdYearB4[0]->isChecked());

    SaveSearchPeriod(20);
    const auto second = OpenDialog();
    // Read-only stops typing but not setText(), so the number can be put straight at the upper end
    // instead of clicking thirty times from 20. The spinner steps from the shown text, finds 50
    // and stays there, and the first date must match 50 years rather than the loaded 20.
    second->Text1->setText(QStringLiteral("50"));
    QTest::mouseClick(second->UpDown1->UpButton(), Qt::LeftButton);
    QCOMPARE(second->Text1->text(), QStringLiteral("50"));
    QCOMPARE(second->FirstDate(), YearsBefore(second->LastDate(), 50));
}

// The rule behind the rows: outer spaces are dropped, the whole text must be a number, it is
// rounded with halves going to the even neighbour, and the result must fit 16 signed bits.
// Whatever fails a step becomes 5. Rounding comes before the range check, so 32767.5 becomes
// 32768, no longer fits and ends as 5. Zero and negative numbers pass.
void tst_SrchPat::limitFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::newRow("plain") << "50" << 50;
    QTest::newRow("leading zero and spaces") << "  050 " << 50;
    QTest::newRow("letters") << "abc" << 5;
    QTest::newRow("empty") << "" << 5;
    QTest::newRow("above 16 bits") << "99999" << 5;
    QTest::newRow("negative accepted") << "-3" << -3;
    QTest::newRow("zero accepted") << "0" << 0;
    QTest::newRow("half rounds to even, down") << "2.5" << 2;
    QTest::newRow("half rounds to even, up") << "3.5" << 4;
    QTest::newRow("fraction rounds to nearest") << "7.6" << 8;
    QTest::newRow("largest") << "32767" << 32767;
    QTest::newRow("rounding past the largest") << "32767.5" << 5;
    QTest::newRow("smallest") << "-32768" << -32768;
    QTest::newRow("below the smallest") << "-32769" << 5;
    QTest::newRow("digits with text") << "12abc" << 5;
    QTest::newRow("not a number word") << "nan" << 5;
}

void tst_SrchPat::limitFromText()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    // QCOMPARE wants both sides of the same type, so the 16-bit result is widened to int.
    QCOMPARE(int(frmSrchPat::LimitFromText(text)), limit);
}

void tst_SrchPat::limitAppliedOnLostFocus()
{
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    dialog->txtRepLimit->setFocus();
    QTRY_VERIFY(dialog->txtRepLimit->hasFocus());
    dialog->txtRepLimit->setText(QStringLiteral("abc"));
    // Moving the focus away is what applies the limit; setText() alone leaves the raw text in the
    // box. The text "abc" is no number, so both the box and Limit() end at 5.
    dialog->txtHN->setFocus();
    QTRY_VERIFY(dialog->txtHN->hasFocus());
    QCOMPARE(dialog->txtRepLimit->text(), QStringLiteral("5"));
    QCOMPARE(dialog->Limit(), int16_t(5));

    // Focus in selects the whole text.
    dialog->txtRepLimit->setText(QStringLiteral(" 050 "));
    dialog->txtRepLimit->setFocus();
    // The spaces are still there when the box gets the focus. They go when it loses it, together
    // with the leading zero, because the box is then rewritten from the number 50.
    QTRY_COMPARE(dialog->txtRepLimit->selectedText(), QStringLiteral(" 050 "));
    dialog->txtHN->setFocus();
    QTRY_COMPARE(dialog->txtRepLimit->text(), QStringLiteral("50"));
    QCOMPARE(dialog->Limit(), int16_t(50));
}

void tst_SrchPat::textBoxesTrimmedOnLostFocus()
{
    const auto dialog = OpenDialog();
    dialog->txtHN->setFocus();
    QTRY_VERIFY(dialog->txtHN->hasFocus());
    // Only the outer spaces may go; the one between 47 and 00 has to survive.
    QTest::keyClicks(dialog->txtHN, QStringLiteral("  47 00 "));
    dialog->SSCheck1->setFocus();
    QTRY_COMPARE(dialog->txtHN->text(), QStringLiteral("47 00"));
}

void tst_SrchPat::numberKindSwitchesNumberBox()
{
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    dialog->Combo1->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which Qt keeps for choices made by the user, so
    // the tests send it themselves wherever they change the kind.
    Q_EMIT dialog->Combo1->activated(1);
    QVERIFY(dialog->txtVNAN->isEnabled());
    QTRY_VERIFY(dialog->txtVNAN->hasFocus());
    QTest::keyClicks(dialog->txtVNAN, QStringLiteral("VN123"));
    dialog->Combo1->setCurrentIndex(0);
    Q_EMIT dialog->Combo1->activated(0);
    QVERIFY(!dialog->txtVNAN->isEnabled());
    // Going back to the unset kind disables the box but keeps its text.
    // unsetNumberKindPassesNumberText() shows that this text still reaches the search.
    QCOMPARE(dialog->txtVNAN->text(), QStringLiteral("VN123"));
}

void tst_SrchPat::emptyHnOnlyBeeps()
{
    ScriptedBoxes& boxes = *boxes_;
    const auto dialog = OpenDialog();
    dialog->txtHN->setText(QStringLiteral("   "));
    // The counter keeps running across tests, so the difference is checked and not the value.
    const int beeps = BeepCount();
    QTest::mouseClick(dialog->cmdSearch, Qt::LeftButton);
    QCOMPARE(BeepCount(), beeps + 1);
    QVERIFY(boxes.shown.isEmpty());
    QVERIFY(dialog->isVisible());
    QVERIFY(!HasSearched);
    // The result holds the code of the pressed button even though the search was stopped: 1 for
    // Search, 2 for New Image, 3 for New Object and 4 for Cancel. HasSearched is what tells
    // whether a search took place.
    QCOMPARE(SearchDialogResult, 1);
    // The picture button is back up after the press.
    QVERIFY(!dialog->cmdSearch->Value());
}

void tst_SrchPat::periodMustRunForward_data()
{
    QTest::addColumn<int>("daysAfterLast"); // the first date, relative to the last
    // An offset of 0 is refused just like 3, so the first date has to be strictly before the last.
    QTest::newRow("first date equal to the last") << 0;
    QTest::newRow("first date after the last") << 3;
}

void tst_SrchPat::periodMustRunForward()
{
    QFETCH(int, daysAfterLast);
    ScriptedBoxes& boxes = *boxes_;
    const auto dialog = OpenDialog();
    dialog->txtHN->setText(QString::fromUtf8(kThaiHN));
    // The date buttons lie in the options frame, which is below the edge of the dialog until the
    // options are opened.
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    auto picked = PickDay(dialog->LastDate().addDays(daysAfterLast));
    QTest::mouseClick(dialog->cmdFirstDate, Qt::LeftButton);
    QVERIFY(*picked);
    QTest::mouseClick(dialog->cmdSearch, Qt::LeftButton);
    // The scripted box answers at once, so the click returns and the message can be read
    // afterwards. Its text asks the user to check the period of the search.
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, QStringLiteral("กรุณาตรวจดูช่วงเวลาในการค้นหา"));
    QCOMPARE(boxes.shown[0].style, int(vbOKOnly + vbExclamation));
    QCOMPARE(boxes.shown[0].title, kAppTitle);
    QVERIFY(dialog->isVisible());
    QVERIFY(!HasSearched);
    // The check comes before anything is stored, so a refused period leaves the last search
    // untouched.
    QVERIFY(LastSearch.HN.isEmpty());
}

void tst_SrchPat::pickedLastDateKeepsFirstDate()
{
    ScriptedBoxes& boxes = *boxes_;
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    QTest::mouseClick(dialog->cmdYearB4[1], Qt::LeftButton);
    const QDate first = dialog->FirstDate();
    // One day before the first date, so that the same pick also gives a period running backwards
    // for the second half of the test.
    const QDate newLast = first.addDays(-1);
    QString caption;
    QPoint place;
    auto picked = PickDay(newLast, &caption, &place);
    QTest::mouseClick(dialog->cmdLastDate, Qt::LeftButton);
    QVERIFY(*picked);
    // The caption means "start date" although it belongs to the last date: the search begins at
    // the newest day and goes back in time. The picker for the first date is accordingly called
    // "end date".
    QCOMPARE(caption, QStringLiteral("วันที่เริ่มต้น"));
    // The picker opens 100 twips to the right of the button and 300 twips below its top. The
    // offsets are added to the outer corner of the dialog, so the height of the title bar is not
    // part of the sum.
    const QPoint expected(dialog->frameGeometry().left() + dialog->Frame1->x() + dialog->cmdLastDate->x() +
                              dialog->cmdLastDate->width() + TwipsToPixelsX(100),
                          dialog->frameGeometry().top() + dialog->Frame1->y() + dialog->cmdLastDate->y() +
                              TwipsToPixelsY(300));
    QCOMPARE(place, expected);
    QCOMPARE(dialog->LastDate(), newLast);
    QCOMPARE(dialog->txtLastDate->text(), ThaiLongDate(newLast));
    QCOMPARE(dialog->FirstDate(), first);
    // The button for two years stays pressed although the dates no longer span two years, since
    // picking a last date touches nothing else.
    QVERIFY(dialog->cmdYearB4[1]->isChecked());

    // The last date now lies before the first: the period is refused.
    dialog->txtHN->setText(QString::fromUtf8(kThaiHN));
    QTest::mouseClick(dialog->cmdSearch, Qt::LeftButton);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, QStringLiteral("กรุณาตรวจดูช่วงเวลาในการค้นหา"));
}

void tst_SrchPat::pickedFirstDateReleasesYearButtons()
{
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    QTest::mouseClick(dialog->cmdYearB4[2], Qt::LeftButton);
    const QDate day(2001, 7, 9);
    QString caption;
    auto picked = PickDay(day, &caption);
    QTest::mouseClick(dialog->cmdFirstDate, Qt::LeftButton);
    QVERIFY(*picked);
    QCOMPARE(caption, QStringLiteral("วันที่สิ้นสุด"));
    QCOMPARE(dialog->FirstDate(), day);
    // The long date counts years in the Buddhist era: 2001 + 543 = 2544.
    QCOMPARE(dialog->txtFirstDate->text(), QStringLiteral("9 กรกฎาคม 2544"));
    for (QPushButton* b : dialog->cmdYearB4)
        QVERIFY(!b->isChecked());
    // The number of years stays at 3 from the earlier click; a picked first date releases the
    // buttons but does not recalculate the period.
    QCOMPARE(dialog->Text1->text(), QStringLiteral("3"));
}

void tst_SrchPat::escapeOnPickerKeepsDate()
{
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    const QDate first = dialog->FirstDate();
    QDate shownOn;
    auto closed = WhenModal<frmSelDate>([&shownOn](frmSelDate* d) {
        // Read inside the picker to show that it opens on the date currently held. The reference
        // to shownOn is valid because the click below waits until the picker has closed.
        shownOn = d->Date1->selectedDate();
        QTest::keyClick(d->Date1, Qt::Key_Escape);
    });
    QTest::mouseClick(dialog->cmdFirstDate, Qt::LeftButton);
    QVERIFY(*closed);
    QCOMPARE(shownOn, first);
    QVERIFY(!DatePicked);
    QCOMPARE(dialog->FirstDate(), first);
    QVERIFY(dialog->isVisible());
}

void tst_SrchPat::searchStoresLastSearchAndCloses()
{
    ScriptedBoxes& boxes = *boxes_;
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    dialog->txtHN->setText(QStringLiteral(" ") + QString::fromUtf8(kThaiHN) + QStringLiteral(" "));
    QTest::mouseClick(dialog->cmdYearB4[3], Qt::LeftButton);
    // The limit box is not given the focus in this test, so the 7 has to be taken up without the
    // lost-focus step.
    dialog->txtRepLimit->setText(QStringLiteral("7"));
    QTest::mouseClick(dialog->cmdSearch, Qt::LeftButton);

    QVERIFY(boxes.shown.isEmpty());
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(SearchDialogResult, 1);
    QVERIFY(HasSearched);
    QCOMPARE(LastSearch.HN, QString::fromUtf8(kThaiHN));
    QCOMPARE(LastSearch.LastDate, QDate::currentDate());
    // Button index 3 stands for four years, which is also the period stored for the next time the
    // dialog opens.
    QCOMPARE(LastSearch.FirstDate, YearsBefore(QDate::currentDate(), 4));
    QCOMPARE(LastSearch.NumberKind, 0);
    QCOMPARE(LastSearch.Limit, int16_t(7));
    QCOMPARE(GetSearchPeriod(), int16_t(4));
    // The search ran while the dialog was up.
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kThaiHN));
    QVERIFY(Session.VisitCount > 0);
    QCOMPARE(Session.PatientName, QString::fromUtf8(kThaiName));
}

void tst_SrchPat::unsetNumberKindPassesNumberText()
{
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    dialog->txtHN->setText(QString::fromUtf8(kLatinHN));
    dialog->Combo1->setCurrentIndex(1);
    Q_EMIT dialog->Combo1->activated(1);
    // The number is entered while VN is chosen, because the box is disabled for the unset kind.
    // Once the kind is set back, the trimmed 123 is passed as both VN and AN text.
    dialog->txtVNAN->setText(QStringLiteral(" 123 "));
    dialog->Combo1->setCurrentIndex(0);
    Q_EMIT dialog->Combo1->activated(0);
    QTest::mouseClick(dialog->cmdSearch, Qt::LeftButton);
    QVERIFY(HasSearched);
    QCOMPARE(LastSearch.NumberKind, 0);
    QCOMPARE(LastSearch.VNText, QStringLiteral("123"));
    QCOMPARE(LastSearch.ANText, QStringLiteral("123"));

    const auto again = OpenDialog();
    QTest::mouseClick(again->SSCheck1, Qt::LeftButton);
    again->txtHN->setText(QString::fromUtf8(kLatinHN));
    // With a kind chosen, here AN at index 2, the number kind in the stored search is the index in
    // the list.
    again->Combo1->setCurrentIndex(2);
    Q_EMIT again->Combo1->activated(2);
    again->txtVNAN->setText(QString::fromUtf8(kLatinAN1));
    QTest::mouseClick(again->cmdSearch, Qt::LeftButton);
    QCOMPARE(LastSearch.NumberKind, 2);
    QCOMPARE(LastSearch.ANText, QString::fromUtf8(kLatinAN1));
}

void tst_SrchPat::newImageStoppedStepKeepsResult()
{
    const auto dialog = OpenDialog();
    // The empty HN stops New Image in the same way as Search: one beep, no closing, but the result
    // already reads 2.
    dialog->txtHN->clear();
    const int beeps = BeepCount();
    QTest::mouseClick(dialog->cmdNewImage, Qt::LeftButton);
    QCOMPARE(BeepCount(), beeps + 1);
    QCOMPARE(SearchDialogResult, 2);
    QVERIFY(dialog->isVisible());
    // New Image does not store the period.
    QCOMPARE(GetSetting(kSecWorkstation, QStringLiteral("Search Period")), QString());
}

void tst_SrchPat::addOnlyUserSearchesThroughNewImage()
{
    QVERIFY(fx_->Exec(QStringLiteral("UPDATE accounts SET can_search = 0 WHERE name = ?"), {QString(kClerkUser)}));
    // The account belongs to the server shared by all tests. The guard gives the right back even
    // when a failed check leaves the function early.
    const auto restore = qScopeGuard([this] {
        fx_->Exec(QStringLiteral("UPDATE accounts SET can_search = 1 WHERE name = ?"), {QString(kClerkUser)});
    });
    // The connection from init() was made before the right was taken away, so the clerk connects
    // again for the dialog to see the change.
    QVERIFY(ConnectAs(fx_->Host(), kClerkUser, kClerkPassword));
    const auto dialog = OpenDialog();
    QVERIFY(!dialog->cmdSearch->isEnabled());
    QVERIFY(dialog->cmdNewImage->isEnabled());
    dialog->txtHN->setText(QString::fromUtf8(kLatinHN));
    // Enter is the disabled Search: nothing happens.
    QTest::keyClick(dialog->txtHN, Qt::Key_Return);
    QVERIFY(dialog->isVisible());
    QVERIFY(!HasSearched);
    // The search right governs the Search button alone: New Object still looks the patient up and
    // fills the session for a user who may only add.
    QTest::mouseClick(dialog->cmdNewObject, Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(SearchDialogResult, 3);
    QVERIFY(HasSearched);
    QCOMPARE(Session.CurrentHN, QString::fromUtf8(kLatinHN));
    QVERIFY(Session.VisitCount > 0);
}

void tst_SrchPat::keysTakenByDialog()
{
    // Enter in the number box searches instead of reaching the box.
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    dialog->txtHN->setText(QString::fromUtf8(kLatinHN));
    dialog->txtRepLimit->setFocus();
    QTRY_VERIFY(dialog->txtRepLimit->hasFocus());
    // Key_Enter is the key on the number pad; the main Return key is used in
    // addOnlyUserSearchesThroughNewImage(). The closed dialog object still exists, so its state
    // can be read afterwards.
    QTest::keyClick(dialog->txtRepLimit, Qt::Key_Enter);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(SearchDialogResult, 1);
    QCOMPARE(LastSearch.HN, QString::fromUtf8(kLatinHN));

    // F1 on the look-up button's neighbour opens the look-up.
    const auto second = OpenDialog();
    second->Combo1->setFocus();
    // The look-up is modal, so it has to be cancelled from inside for the key press below to
    // return.
    auto opened = WhenModal<frmFindPatient>([](frmFindPatient* d) { d->cmdCancel_Click(); });
    QTest::keyClick(second->Combo1, Qt::Key_F1);
    QVERIFY(*opened);
    QVERIFY(second->isVisible());
}

void tst_SrchPat::escapeCancels()
{
    const auto dialog = OpenDialog();
    QTest::mouseClick(dialog->SSCheck1, Qt::LeftButton);
    dialog->Combo1->setCurrentIndex(1);
    Q_EMIT dialog->Combo1->activated(1);
    QTRY_VERIFY(dialog->txtVNAN->hasFocus());
    // Escape is sent to the number box and not to the dialog, to show that it cancels from within
    // a control too. The dialog is then rejected with result 4 and no search.
    QTest::keyClick(dialog->txtVNAN, Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    QCOMPARE(SearchDialogResult, 4);
    QVERIFY(!HasSearched);
}

void tst_SrchPat::lookupFillsHn()
{
    const auto dialog = OpenDialog();
    dialog->txtHN->setText(QStringLiteral("999"));
    auto chosen = WhenModal<frmFindPatient>([](frmFindPatient* d) {
        // Part of the name is enough to find the patient. OK is then clicked without selecting a
        // row, so the single hit must already count as the choice.
        d->txtName->setText(QStringLiteral("Smi"));
        d->cmdFind_Click();
        QCOMPARE(d->lstPatients->topLevelItemCount(), 1);
        QCOMPARE(d->lstPatients->topLevelItem(0)->text(1), QString::fromUtf8(kLatinName));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QTest::mouseClick(dialog->cmdSrchHN, Qt::LeftButton);
    QVERIFY(*chosen);
    QCOMPARE(dialog->txtHN->text(), QString::fromUtf8(kLatinHN));
    // focusWidget() names the child holding the focus inside the dialog even if the window is not
    // active again yet after the look-up has closed.
    QCOMPARE(dialog->focusWidget(), dialog->txtHN);
}

void tst_SrchPat::lookupCancelledKeepsHn()
{
    const auto dialog = OpenDialog();
    dialog->txtHN->setText(QStringLiteral("999"));
    auto cancelled = WhenModal<frmFindPatient>([](frmFindPatient* d) {
        d->txtName->setText(QString::fromUtf8("สมชาย"));
        d->cmdFind_Click();
        QCOMPARE(d->lstPatients->topLevelItemCount(), 1);
        // A patient has been found at this point, so the test shows that a hit which is not
        // confirmed leaves the typed HN alone.
        QTest::keyClick(d->lstPatients, Qt::Key_Escape);
    });
    QTest::mouseClick(dialog->cmdSrchHN, Qt::LeftButton);
    QVERIFY(*cancelled);
    QCOMPARE(dialog->txtHN->text(), QStringLiteral("999"));
}

void tst_SrchPat::lookupFailureMessage()
{
    ScriptedBoxes& boxes = *boxes_;
    // A server that went away.
    ServerFixture gone;
    QVERIFY2(gone.Ok(), qPrintable(gone.Error()));
    QVERIFY(ConnectAs(gone.Host(), kClerkUser, kClerkPassword));
    const auto dialog = OpenDialog();
    dialog->txtHN->setText(QStringLiteral("999"));
    // Stopped after the dialog has opened, so that connecting and loading succeed and the look-up
    // is the first step to fail.
    gone.Server().Stop();
    auto asked = WhenModal<frmFindPatient>([](frmFindPatient* d) {
        d->txtName->setText(QStringLiteral("Smith"));
        d->cmdFind_Click();
    });
    QTest::mouseClick(dialog->cmdSrchHN, Qt::LeftButton);
    QVERIFY(*asked);
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(boxes.shown[0].text.startsWith(QStringLiteral("Can't connect to HN Server.\r")),
             qPrintable(boxes.shown[0].text));
    // The fixed sentence must be followed by some detail of the failure after the carriage return;
    // its wording is not checked.
    QVERIFY(boxes.shown[0].text.size() > QStringLiteral("Can't connect to HN Server.\r").size());
    QCOMPARE(boxes.shown[0].style, int(vbOKOnly + vbExclamation));
    QCOMPARE(boxes.shown[0].title, QStringLiteral("Error"));
    QCOMPARE(dialog->txtHN->text(), QStringLiteral("999"));

    // No server at all.
    Session.Server.reset();
    // Called directly with nothing prepared to close a look-up window: without a server the
    // message is expected at once and the look-up must not open.
    dialog->cmdSrchHN_Click();
    QCOMPARE(boxes.shown.size(), 2);
    QVERIFY(boxes.shown[1].text.startsWith(QStringLiteral("Can't connect to HN Server.\r")));
}

void tst_SrchPat::animationRunsWhileShown()
{
    const auto dialog = OpenDialog();
    QCOMPARE(dialog->AniGIF1->geometry(), Twips(1080, 90, 1500, 795));
    QVERIFY(dialog->AniGIF1->IsRunning());
    const int frame = dialog->AniGIF1->Frame();
    // Polls until the frame number differs from the first sample, which shows that the timer
    // really advances the picture and not just that it is marked as running.
    QTRY_VERIFY(dialog->AniGIF1->Frame() != frame);
    dialog->hide();
    QVERIFY(!dialog->AniGIF1->IsRunning());
}

// Follows the whole path from the menu of the main window: the command opens the dialog with the
// current patient, the test searches for another one, and the window then shows the result.
void tst_SrchPat::searchCommandOpensDialog()
{
    Session.CurrentHN = QString::fromUtf8(kLatinHN);
    QString offered;
    auto searched = WhenModal<frmSrchPat>([&offered](frmSrchPat* d) {
        offered = d->txtHN->text();
        d->txtHN->setText(QString::fromUtf8(kThaiHN));
        QTest::mouseClick(d->cmdSearch, Qt::LeftButton);
    });
    // Returns only after the dialog has closed, so the checks below see the finished search.
    window_->mnuPatSearch->trigger();
    QVERIFY(*searched);
    QCOMPARE(offered, QString::fromUtf8(kLatinHN));
    QCOMPARE(SearchDialogResult, 1);
    // The default two years hold the recent visits, not the three-year-old one.
    QVERIFY(Session.VisitCount >= 3);
    QCOMPARE(window_->List2->GroupCaption(1), QStringLiteral("ALL (%1)").arg(Session.VisitCount));
    // Its absence shows that the period was applied and that the list does not simply hold all
    // visits of the patient.
    QVERIFY(!Visits.VisitNumbers.contains(QString::fromUtf8(kThaiVN3)));
    QCOMPARE(window_->lblCurPat->Caption(), QString::fromUtf8(kThaiHN) + "  " + QString::fromUtf8(kThaiName));
    // The busy flag must be down again once the command has finished, and no message may have
    // appeared on the way.
    QVERIFY(!LayoutBusy);
    QVERIFY(boxes_->shown.isEmpty());
    // Nothing is read until the user picks a visit.
    QCOMPARE(window_->ListBar->ItemCount(1), 0);
}

QTEST_MAIN(tst_SrchPat)
#include "tst_srchpat.moc"
