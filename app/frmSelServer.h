#pragma once

#include <QDialog>

class QGroupBox;
class QLineEdit;
class QRadioButton;

namespace dv {

class PictureButton;

// The Select Server dialog: the five recent servers and another location.
// OK puts the choice on top of the recent list and sets DialogAccepted.
class frmSelServer : public QDialog {
    Q_OBJECT
public:
    explicit frmSelServer(QWidget* parent = nullptr);

    QGroupBox* SSFrame1 = nullptr;
    QRadioButton* Option1[6] = {};
    QLineEdit* Text1 = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;
};

} // namespace dv
