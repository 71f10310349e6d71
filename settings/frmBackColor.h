#pragma once

#include <QColor>
#include <QDialog>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace dv {

class PictureButton;

// "Color Settings": the background colour of black-and-white images and
// whether it is used, and the back and fore colours of the panes. The test
// areas hold the chosen colours until OK.
class frmBackColor : public QDialog {
    Q_OBJECT
public:
    explicit frmBackColor(QWidget* parent = nullptr);

    QGroupBox* SSFrame1 = nullptr;
    QLabel* lblTest = nullptr;
    QPushButton* cmdBack = nullptr;
    QPushButton* cmdFore = nullptr;
    QCheckBox* Chk1 = nullptr;
    QLabel* Label1 = nullptr;
    QGroupBox* SSFrame2 = nullptr;
    QLabel* lblTest2 = nullptr;
    QPushButton* cmdAppBack1 = nullptr;
    QPushButton* cmdAppBack2 = nullptr;
    QPushButton* cmdAppFore1 = nullptr;
    QPushButton* cmdAppFore2 = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    // The colours the test areas show.
    QColor ImageBackColor() const;
    QColor AppBackColor() const;
    QColor AppForeColor() const;

    void cmdBack_Click();
    void cmdFore_Click();
    void cmdAppBack1_Click();
    void cmdAppBack2_Click();
    void cmdAppFore1_Click();
    void cmdAppFore2_Click();
    void cmdOK_Click();
    void cmdCancel_Click();

private:
    void SetImageBack(const QColor& c);
    void SetApp(const QColor& back, const QColor& fore);
    void ReadSettings();
    QColor imageBack_;
    QColor appBack_;
    QColor appFore_;
};

// Shows the colour dialog with `initial`; the picked colour, or nothing when
// the user cancels.
std::optional<QColor> PickColor(QWidget* parent, const QColor& initial);

} // namespace dv
