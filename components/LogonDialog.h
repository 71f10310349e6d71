#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

namespace dv {

class PictureButton;

// The log-on prompt's window: user name, masked password, OK and Cancel.
class frmLogon : public QDialog {
    Q_OBJECT
public:
    explicit frmLogon(QWidget* parent = nullptr);

    QLabel* lblUserName = nullptr;
    QLineEdit* txtUserName = nullptr;
    QLabel* lblPassword = nullptr;
    QLineEdit* txtPassword = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void cmdOK_Click();
    void cmdCancel_Click();
};

// The log-on prompt component, created once at start-up.
class LogonDialog {
public:
    // Shows the prompt modally with both values filled in and edits them in
    // place. OK returns true with what was typed (not trimmed); giving up
    // (Cancel, Escape, closing the window) returns false with both empty.
    bool Prompt(QString& userName, QString& password);
};

} // namespace dv
