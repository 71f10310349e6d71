/*
 * Edits the stored number of idle minutes. The constructor puts the stored number into a read-only
 * box that the paired spin control changes. OK reads the box back, saves it and closes, while
 * Cancel closes and saves nothing.
 */
#include "app/frmALogOff.h"

#include "app/PictureButton.h"
#include "search/UpDown.h"
#include "settings/Settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace dv {

frmALogOff::frmALogOff(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmALogOff"));
    setWindowTitle(QStringLiteral("Automatic Log Off"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    Label1 = new QLabel(QStringLiteral("Automatic Log Off after inactivate (minutes) :"), this);
    Text1 = new QLineEdit(this);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setReadOnly(true);
    Text1->setAlignment(Qt::AlignCenter);
    Text1->setFixedWidth(48);
    Text1->setFocusPolicy(Qt::NoFocus);
    // A spin control paired with the box: its upper arrow raises the number.
    UpDown1 = new UpDown(this);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    UpDown1->SetBuddy(Text1);
    UpDown1->SetRange(0, 30);
    UpDown1->SetIncrement(1);
    // As tall as the box beside it, so that the two look like one control.
    UpDown1->setFixedSize(16, Text1->sizeHint().height());
    row->addWidget(Label1);
    row->addWidget(Text1);
    row->addWidget(UpDown1);
    column->addLayout(row);

    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    column->addLayout(buttons);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Shown as stored, even outside 0 to 30; the first arrow click brings it
    // into the range.
    Text1->setText(QString::number(GetAutoLogOff()));
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        // Put up first: a press is reported only on going down, so a button left down would spend
        // the next click on coming up.
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });
}

void frmALogOff::cmdOK_Click()
{
    bool ok = false;
    const int minutes = Text1->text().toInt(&ok);
    // Text that is not a whole number leaves the stored setting as it was, and the dialog still
    // closes as accepted.
    if (ok)
        SaveAutoLogOff(static_cast<int16_t>(minutes));
    accept();
}

void frmALogOff::cmdCancel_Click()
{
    reject();
}

} // namespace dv
