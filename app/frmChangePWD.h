#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace dv {

class PictureButton;

// The Change Password dialog for the logged-on user's own account: the user
// the current server object holds, whether logged on through the prompt or
// by a remote command. OK checks the old password against that user's, the
// new one against its second entry, and asks the server to store it;
// DialogAccepted says it did, and the session then names that user for the
// log-on that follows.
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

private:
    QString userName_;
    QString password_; // memory only
};

} // namespace dv
