#pragma once

#include "app/PictureButton.h"

#include <QDate>
#include <QDialog>
#include <array>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dv {

class AniPicture;
class UpDown;

// The Search Patient dialog, shown modally with exec(). It leaves its outcome
// in SearchDialogResult, LastSearch and HasSearched; the search itself runs
// while the dialog is still up.
class frmSrchPat : public QDialog {
    Q_OBJECT
public:
    explicit frmSrchPat(QWidget* parent = nullptr);
    ~frmSrchPat() override;

    // Heights in twips, collapsed and with the options showing.
    static constexpr int kCollapsedHeight = 2295;
    static constexpr int kExpandedHeight = 5700;
    static constexpr int kFormWidth = 6195;
    // Title bar and borders of a fixed dialog, the least taken off the
    // window heights for the client area.
    static constexpr int kUsualFrameTwips = 405;

    AniPicture* AniGIF1 = nullptr;
    QLineEdit* txtHN = nullptr;
    QPushButton* cmdSrchHN = nullptr;
    PictureButton* cmdSearch = nullptr;
    PictureButton* cmdNewImage = nullptr;
    PictureButton* cmdNewObject = nullptr;
    PictureButton* cmdCancel = nullptr;
    QCheckBox* SSCheck1 = nullptr;
    QLabel* Label1 = nullptr;
    std::array<QPushButton*, 5> cmdYearB4{};
    QLineEdit* Text1 = nullptr;
    UpDown* UpDown1 = nullptr;
    QGroupBox* Frame1 = nullptr; // the options frame
    QLabel* Label2 = nullptr;
    QLineEdit* txtLastDate = nullptr;
    PictureButton* cmdLastDate = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* txtFirstDate = nullptr;
    PictureButton* cmdFirstDate = nullptr;
    QLabel* Label4 = nullptr;
    QComboBox* Combo1 = nullptr;
    QLineEdit* txtVNAN = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* txtRepLimit = nullptr;
    QLabel* Label6 = nullptr;
    ImageList ImgList;  // 1/2 Search, 3/4 Cancel, 5/6 New Image, 7/8 New Object
    ImageList ImgList2; // 1/2 the calendar buttons

    // The edited period and limit.
    QDate LastDate() const { return lastDate_; }
    QDate FirstDate() const { return firstDate_; }
    int16_t Limit() const { return limit_; }

    // Handlers, public so tests drive them as a click or key would.
    void cmdSearch_Click();
    void cmdNewImage_Click();
    void cmdNewObject_Click();
    void cmdCancel_Click();
    void cmdSrchHN_Click();
    void cmdYearB4_Click(int index);
    void UpDown1_Change();
    void SSCheck1_Click();
    void Combo1_Click();
    void cmdLastDate_Click();
    void cmdFirstDate_Click();
    void txtHN_LostFocus();
    void txtVNAN_LostFocus();
    void txtRepLimit_LostFocus();
    void Text1_Change();

    // The limit rule of txtRepLimit: a whole number in the 16-bit range
    // (fractions round half to even), or 5 for anything else.
    static int16_t LimitFromText(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateControls();
    void FormLoad();
    void SetHeightTwips(int twips);
    void PlaceOnScreen();
    void SearchStep();
    void PickDate(bool lastDate);
    void ReleaseYearButtons();

    QDate lastDate_;
    QDate firstDate_;
    int16_t limit_ = 50;
    bool placed_ = false;
};

} // namespace dv
