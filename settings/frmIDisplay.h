#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace dv {

class PictureButton;
class UpDown;

// "Image Display Settings": the estimated resolutions of the stored images
// and of the screen that the actual-size zoom uses.
class frmIDisplay : public QDialog {
    Q_OBJECT
public:
    explicit frmIDisplay(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* Text1 = nullptr; // image dpi; read-only
    UpDown* UpDown1 = nullptr;  // 100 to 500, step 10
    QPushButton* cmdDefault1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Text2 = nullptr; // screen dpi; read-only
    UpDown* UpDown2 = nullptr;  // 50 to 100, step 1
    QPushButton* cmdDefault2 = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    void cmdDefault1_Click();
    void cmdDefault2_Click();
    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace dv
