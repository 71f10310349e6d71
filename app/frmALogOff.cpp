#include "app/frmALogOff.h"

#include "app/PictureButton.h"
#include "settings/Settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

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
    UpDown1 = new QScrollBar(Qt::Vertical, this);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    // Up raises the number, like a spin control.
    UpDown1->setInvertedAppearance(true);
    UpDown1->setInvertedControls(true);
    UpDown1->setRange(0, 30);
    UpDown1->setSingleStep(1);
    UpDown1->setPageStep(1);
    UpDown1->setFixedHeight(Text1->sizeHint().height());
    row->addWidget(Label1);
    row->addWidget(Text1);
    row->addWidget(UpDown1);
    column->addLayout(row);

    auto* buttons = new QHBoxLayout;
    cmdOK = new PictureButton(PictureButton::OkPictures, this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel = new PictureButton(PictureButton::CancelPictures, this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    buttons->addStretch(1);
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    column->addLayout(buttons);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    const int stored = GetAutoLogOff();
    UpDown1->setValue(std::clamp(stored, 0, 30));
    Text1->setText(QString::number(stored));
    connect(UpDown1, &QScrollBar::valueChanged, this, [this](int v) { Text1->setText(QString::number(v)); });
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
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
    if (ok)
        SaveAutoLogOff(static_cast<int16_t>(minutes));
    accept();
}

void frmALogOff::cmdCancel_Click()
{
    reject();
}

} // namespace dv
