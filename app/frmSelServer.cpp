/*
 * Lets the user choose a server from five recent ones or type another. The radio buttons carry
 * their row number as group id, and row 5 is the one that opens the text box. OK passes the choice
 * to the recent list, sets DialogAccepted and closes; without a choice it beeps and stays. The
 * caller learns the outcome through Session.DialogAccepted.
 */
#include "app/frmSelServer.h"

#include "app/Connection.h"
#include "app/MsgBox.h"
#include "app/PictureButton.h"
#include "app/SessionState.h"

#include <QButtonGroup>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

namespace dv {

frmSelServer::frmSelServer(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmSelServer"));
    setWindowTitle(QStringLiteral("Select Server"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    SSFrame1 = new QGroupBox(QStringLiteral("Server List"), this);
    SSFrame1->setObjectName(QStringLiteral("SSFrame1"));
    auto* frame = new QVBoxLayout(SSFrame1);
    auto* group = new QButtonGroup(this);
    const QStringList recent = RecentServers();
    for (int i = 0; i < 6; ++i) {
        // value() gives an empty string past the end of the list. With three recent servers, rows
        // 0 to 2 have names, rows 3 and 4 are blank and row 5 is the other location.
        Option1[i] = new QRadioButton(i < 5 ? recent.value(i) : QStringLiteral("Other Location :"), SSFrame1);
        Option1[i]->setObjectName(QStringLiteral("Option1_%1").arg(i));
        group->addButton(Option1[i], i);
        frame->addWidget(Option1[i]);
    }
    Text1 = new QLineEdit(SSFrame1);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setEnabled(false);
    Text1->setMinimumWidth(240);
    Text1->installEventFilter(this);
    frame->addWidget(Text1);
    column->addWidget(SSFrame1);

    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    column->addLayout(buttons);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // idClicked comes from clicks, not from setChecked(), so code that checks a row itself must
    // also enable or disable the box.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        if (id == 5) {
            Text1->setEnabled(true);
            Text1->setFocus(Qt::OtherFocusReason);
            Text1->selectAll();
        } else {
            Text1->setEnabled(false);
        }
    });
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });
}

bool frmSelServer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Text1 && event->type() == QEvent::FocusOut)
        Text1->setText(Text1->text().trimmed());
    return QDialog::eventFilter(watched, event);
}

void frmSelServer::cmdOK_Click()
{
    QString choice;
    if (Option1[5]->isChecked()) {
        // Trimmed here as well, since the box may still have the focus and its FocusOut may not
        // have come yet.
        choice = Text1->text().trimmed();
        Text1->setText(choice);
    } else {
        for (int i = 0; i < 5; ++i) {
            if (Option1[i]->isChecked()) {
                choice = Option1[i]->text();
                break;
            }
        }
    }
    // Catches three cases: no row chosen, a blank recent row, and an other location left empty or
    // holding only spaces.
    if (choice.isEmpty()) {
        Beep();
        return;
    }
    PushRecentServer(choice);
    Session.DialogAccepted = true;
    accept();
}

void frmSelServer::cmdCancel_Click()
{
    reject();
}

// Escape and the window's close button also end in reject(), so clearing the flag here covers them
// as well as Cancel.
void frmSelServer::reject()
{
    Session.DialogAccepted = false;
    QDialog::reject();
}

} // namespace dv
