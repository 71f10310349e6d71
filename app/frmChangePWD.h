#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace dv {

class PictureButton;

// The Change Password dialog for the logged-on user's own account. OK checks
// the old password against the session's, the new one against its second
// entry, and asks the server to store it; DialogAccepted says it did.
class frmChangePWD : public QDialog {
    Q_OBJECT
public:
    explicit frmChangePWD(QWidget* parent = nullptr);

    QLabel* lblUserName = nullptr;
    QLineEdit* txtDescription = nullptr;
    QLineEdit* txtPassword = nullptr;  // old
    QLineEdit* txtPassword1 = nullptr; // new
    QLineEdit* txtPassword2 = nullptr; // verify
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace dv
