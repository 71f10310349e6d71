#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace dv {

class PictureButton;
class UpDown;

// The Automatic Log Off dialog: idle minutes (0 to 30, 0 = never) before the
// patient is closed. OK saves "Auto Log Off".
class frmALogOff : public QDialog {
    Q_OBJECT
public:
    explicit frmALogOff(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* Text1 = nullptr; // read-only; changed only through UpDown1
    UpDown* UpDown1 = nullptr;  // the spin control, 0 to 30: the upper arrow raises
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace dv
