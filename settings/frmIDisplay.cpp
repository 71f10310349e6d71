#include "settings/frmIDisplay.h"

#include "app/PictureButton.h"
#include "settings/Settings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

namespace dv {

namespace {

QLineEdit* NumberBox(QWidget* parent, const char* name)
{
    auto* box = new QLineEdit(QStringLiteral("300"), parent);
    box->setObjectName(QLatin1String(name));
    box->setReadOnly(true);
    box->setAlignment(Qt::AlignCenter);
    box->setFixedWidth(56);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

// A spin control: up raises the number by one step within its range.
QScrollBar* Spin(QWidget* parent, const char* name, int low, int high, int step, int height)
{
    auto* spin = new QScrollBar(Qt::Vertical, parent);
    spin->setObjectName(QLatin1String(name));
    spin->setInvertedAppearance(true);
    spin->setInvertedControls(true);
    spin->setRange(low, high);
    spin->setSingleStep(step);
    spin->setPageStep(step);
    spin->setFixedHeight(height);
    return spin;
}

// Shows a stored number and places the spin as near to it as its range lets.
void Show(QLineEdit* box, QScrollBar* spin, int value)
{
    const QSignalBlocker block(spin);
    spin->setValue(std::clamp(value, spin->minimum(), spin->maximum()));
    box->setText(QString::number(value));
}

} // namespace

frmIDisplay::frmIDisplay(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmIDisplay"));
    setWindowTitle(QStringLiteral("Image Display Settings"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    Label1 = new QLabel(QStringLiteral("Estimate image resolution (dpi) :"), this);
    Text1 = NumberBox(this, "Text1");
    UpDown1 = Spin(this, "UpDown1", 100, 500, 10, Text1->sizeHint().height());
    cmdDefault1 = new QPushButton(QStringLiteral("Default"), this);
    Label2 = new QLabel(QStringLiteral("Estimate screen resolution (dpi) :"), this);
    Text2 = NumberBox(this, "Text2");
    UpDown2 = Spin(this, "UpDown2", 50, 100, 1, Text2->sizeHint().height());
    cmdDefault2 = new QPushButton(QStringLiteral("Default"), this);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Text1, 0, 1);
    grid->addWidget(UpDown1, 0, 2);
    grid->addWidget(cmdDefault1, 0, 3);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Text2, 1, 1);
    grid->addWidget(UpDown2, 1, 2);
    grid->addWidget(cmdDefault2, 1, 3);
    column->addLayout(grid);

    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    column->addLayout(buttons);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    Show(Text1, UpDown1, GetImageDpi());
    Show(Text2, UpDown2, GetScreenDpi());

    connect(UpDown1, &QScrollBar::valueChanged, this, [this](int v) { Text1->setText(QString::number(v)); });
    connect(UpDown2, &QScrollBar::valueChanged, this, [this](int v) { Text2->setText(QString::number(v)); });
    connect(cmdDefault1, &QPushButton::clicked, this, &frmIDisplay::cmdDefault1_Click);
    connect(cmdDefault2, &QPushButton::clicked, this, &frmIDisplay::cmdDefault2_Click);
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });
}

void frmIDisplay::cmdDefault1_Click()
{
    Show(Text1, UpDown1, 300);
}

void frmIDisplay::cmdDefault2_Click()
{
    Show(Text2, UpDown2, 72);
}

void frmIDisplay::cmdOK_Click()
{
    SaveSetting(kSecUserScreen, QStringLiteral("Image DPI"), Text1->text());
    SaveSetting(kSecUserScreen, QStringLiteral("Screen DPI"), Text2->text());
    accept();
}

void frmIDisplay::cmdCancel_Click()
{
    reject();
}

} // namespace dv
