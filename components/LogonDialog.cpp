/*
 * Asks for a user name and password in a small modal dialog laid out in code. LogonDialog::Prompt
 * builds the form on its stack, fills in the name it was given, runs it and copies the entries out
 * when it is accepted. The picture buttons act when pressed down, and the Enter key works by
 * setting the OK button down.
 */
#include "components/LogonDialog.h"

#include "app/PictureButton.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace dv {

frmLogon::frmLogon(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmLogon"));
    setWindowTitle(QStringLiteral("Log On"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(true);

    lblUserName = new QLabel(QStringLiteral("User Name :"), this);
    txtUserName = new QLineEdit(this);
    txtUserName->setObjectName(QStringLiteral("txtUserName"));
    txtUserName->setMaxLength(64);
    lblUserName->setBuddy(txtUserName);

    lblPassword = new QLabel(QStringLiteral("Password :"), this);
    txtPassword = new QLineEdit(this);
    txtPassword->setObjectName(QStringLiteral("txtPassword"));
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setMaxLength(128);
    lblPassword->setBuddy(txtPassword);

    cmdOK = new PictureButton(PictureButton::OkPictures, this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel = new PictureButton(PictureButton::CancelPictures, this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    connect(cmdOK, &PictureButton::pressedDown, this, &frmLogon::cmdOK_Click);
    connect(cmdCancel, &PictureButton::pressedDown, this, &frmLogon::cmdCancel_Click);

    auto* fields = new QGridLayout;
    fields->addWidget(lblUserName, 0, 0);
    fields->addWidget(txtUserName, 0, 1);
    fields->addWidget(lblPassword, 1, 0);
    fields->addWidget(txtPassword, 1, 1);
    fields->setColumnMinimumWidth(1, 200);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addLayout(buttons);
    // Holds the dialog at the size its layout asks for; the fixed-size window flag set above does
    // this only on Windows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void frmLogon::keyPressEvent(QKeyEvent* event)
{
    // Return is the main key and Enter the one on the keypad. The event ends here, so QDialog does
    // not act on it as well.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        cmdOK->SetValue(true);
        return;
    }
    QDialog::keyPressEvent(event); // Escape rejects
}

void frmLogon::cmdOK_Click()
{
    cmdOK->PutUp();
    accept();
}

void frmLogon::cmdCancel_Click()
{
    cmdCancel->PutUp();
    reject();
}

bool LogonDialog::Prompt(QString& userName, QString& password)
{
    frmLogon form(QApplication::activeWindow());
    form.txtUserName->setText(userName);
    // The password is always typed afresh: after a log-off the next person at
    // the workstation must not be able to log on as the previous user by
    // pressing Enter.
    // With a name already there, the password is what is typed next.
    QLineEdit* first = userName.isEmpty() ? form.txtUserName : form.txtPassword;
    first->selectAll();
    // Done before exec, so the cursor is already in the right field when the dialog appears.
    first->setFocus();
    const bool accepted = form.exec() == QDialog::Accepted;
    if (accepted) {
        userName = form.txtUserName->text();
        password = form.txtPassword->text();
    } else {
        // Cancelling empties both strings, even the name passed in, so a caller that still needs
        // the old name must keep its own copy.
        userName.clear();
        password.clear();
    }
    form.txtPassword->clear();
    return accepted;
}

} // namespace dv
