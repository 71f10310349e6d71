/*
 * Lets the user replace the password of the account that the server object holds. The constructor
 * copies that user's name and password and looks up the description; OK then works from these
 * copies and not from the session. Each failed check or server refusal shows a message and leaves
 * the dialog open for another try. Only a stored change writes to the session, sets DialogAccepted
 * and closes.
 */
#include "app/frmChangePWD.h"

#include "app/MsgBox.h"
#include "app/PictureButton.h"
#include "app/SessionState.h"
#include "server/ServerError.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace dv {

namespace {
const QString kTitle = QStringLiteral("Change Password");

// The parent owns the box. Its minimum width of 220 is also the lower limit for the width of the
// description box.
QLineEdit* PasswordBox(QWidget* parent, const QString& name)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setEchoMode(QLineEdit::Password);
    box->setMinimumWidth(220);
    return box;
}
} // namespace

frmChangePWD::frmChangePWD(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmChangePWD"));
    setWindowTitle(kTitle);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    lblUserName = new QLabel(this);
    lblUserName->setObjectName(QStringLiteral("lblUserName"));
    QFont bold = lblUserName->font();
    bold.setBold(true);
    lblUserName->setFont(bold);
    txtDescription = new QLineEdit(this);
    txtDescription->setObjectName(QStringLiteral("txtDescription"));
    txtDescription->setReadOnly(true);
    // A read-only box normally keeps the white ground of an editable one; the button colour shows
    // that it takes no typing.
    QPalette face = txtDescription->palette();
    face.setColor(QPalette::Base, face.color(QPalette::Button));
    txtDescription->setPalette(face);
    txtPassword = PasswordBox(this, QStringLiteral("txtPassword"));
    txtPassword1 = PasswordBox(this, QStringLiteral("txtPassword1"));
    txtPassword2 = PasswordBox(this, QStringLiteral("txtPassword2"));
    form->addRow(QStringLiteral("Username :"), lblUserName);
    form->addRow(QStringLiteral("Description :"), txtDescription);
    form->addRow(QStringLiteral("Old Password :"), txtPassword);
    form->addRow(QStringLiteral("New Password :"), txtPassword1);
    form->addRow(QStringLiteral("Verify Password :"), txtPassword2);
    column->addLayout(form);

    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    column->addLayout(buttons);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // The description box is left out, so gaining the focus does not select its text.
    for (QLineEdit* box : {txtPassword, txtPassword1, txtPassword2})
        box->installEventFilter(this);
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });

    // The account is the one of the user the server holds: a remote log-on
    // gives the server its user without touching the session's fields.
    userName_ = Session.UserName;
    password_ = Session.Password;
    if (Session.Server) {
        userName_ = Session.Server->GivenUserName();
        password_ = Session.Server->GivenPassword();
    }
    lblUserName->setText(userName_);
    QString description;
    // The description is for information only: if the lookup throws, the box stays empty and the
    // dialog still opens. Without a server the lookup is skipped, with the same result.
    try {
        if (Session.Server) {
            const int32_t id = Session.Server->GetUserAccounts()->FindAccount(userName_, password_);
            QString other;
            Session.Server->GetUserAccounts()->ReadAccount(id, userName_, password_, description, other);
        }
    } catch (...) {
        description.clear();
    }
    txtDescription->setText(description);
    // Shown from its start, wide enough for the usual descriptions; the box
    // is only read, so the typing starts in the old password.
    txtDescription->setCursorPosition(0);
    txtDescription->setToolTip(description);
    {
        const QMargins m = txtDescription->textMargins();
        const int text = txtDescription->fontMetrics().horizontalAdvance(description) + m.left() + m.right() + 16;
        // The text width plus margins and 16 spare pixels, kept within 220 to 480. With no
        // margins, a description 250 pixels wide gives 266, one of 100 gives 220 and one of 600
        // gives 480, where the tool tip shows the whole text.
        txtDescription->setMinimumWidth(std::clamp(text, txtPassword->minimumWidth(), 480));
    }
    // A click still reaches the box, for scrolling or copying, but the Tab key passes over it.
    txtDescription->setFocusPolicy(Qt::ClickFocus);
    txtPassword->setFocus(Qt::OtherFocusReason);
}

bool frmChangePWD::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) {
        // The selection waits until the current event has been handled, because a mouse press that
        // gives the focus would go on to place the cursor and undo it. With the box as context,
        // the call is dropped if the box is destroyed first.
        if (auto* box = qobject_cast<QLineEdit*>(watched))
            QTimer::singleShot(0, box, &QLineEdit::selectAll);
    }
    return QDialog::eventFilter(watched, event);
}

void frmChangePWD::keyPressEvent(QKeyEvent* event)
{
    // QDialog answers Enter by clicking a default QPushButton, and the picture buttons are not of
    // that class, so Enter is led to OK here. Other keys go on to QDialog, where Escape rejects.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        cmdOK_Click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void frmChangePWD::cmdOK_Click()
{
    // The trimmed text is written back, so the checks below and the call to the server see the
    // same text as the user.
    for (QLineEdit* box : {txtPassword, txtPassword1, txtPassword2})
        box->setText(box->text().trimmed());
    // Checked against the copy taken when the dialog was built, so a wrong old password costs no
    // call to the server.
    if (txtPassword->text() != password_) {
        MsgBox(QStringLiteral("Old password incorrect."), vbCritical, kTitle);
        return;
    }
    if (txtPassword1->text() != txtPassword2->text()) {
        MsgBox(QStringLiteral("Please verify new password again."), vbCritical, kTitle);
        return;
    }
    try {
        if (!Session.Server)
            throw ServerError(kErrServerUnavailable, QStringLiteral("There is no connection to a server."));
        // The account is looked up again, since the lookup in the constructor may have failed and
        // its number was not kept.
        const int32_t id = Session.Server->GetUserAccounts()->FindAccount(userName_, password_);
        QString message;
        if (Session.Server->GetUserAccounts()->ChangePassword(id, userName_, txtPassword1->text(),
                                                              txtDescription->text(), message)) {
            // The log-on that follows prompts for this user; the password
            // is still the old one, so the new one has to be typed.
            Session.UserName = userName_;
            Session.Password = password_;
            Session.DialogAccepted = true;
            accept();
            return;
        }
        // Reached when the server answers but declines; the text is whatever the call put in
        // `message`.
        MsgBox(message, vbExclamation, kTitle);
    } catch (const ServerError& e) {
        MsgBox(e.Description(), vbExclamation, kTitle);
    } catch (const std::exception& e) {
        MsgBox(QString::fromLocal8Bit(e.what()), vbExclamation, kTitle);
    }
}

void frmChangePWD::cmdCancel_Click()
{
    reject();
}

} // namespace dv
