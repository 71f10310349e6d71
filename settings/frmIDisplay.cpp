/*
 * Lets the user adjust the estimated image and screen resolutions by spin controls and stores them
 * on OK. The two read-only boxes hold the state of the dialog: the constructor fills them through
 * the getters, the spins and Default buttons change them, and cmdOK_Click saves their text as it
 * is. Until then the settings stay untouched.
 */
#include "settings/frmIDisplay.h"

#include "app/PictureButton.h"
#include "search/UpDown.h"
#include "settings/Settings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace dv {

namespace {

QLineEdit* NumberBox(QWidget* parent, const char* name)
{
    auto* box = new QLineEdit(QStringLiteral("300"), parent);
    box->setObjectName(QLatin1String(name));
    // Read-only and without focus, the box takes no typing, which is why OK can save its text
    // without parsing it. The "300" is a first text that the constructor replaces with the stored
    // value.
    box->setReadOnly(true);
    box->setAlignment(Qt::AlignCenter);
    box->setFixedWidth(56);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

// The spin control paired with `box`, the one of the Automatic Log Off
// dialog: up raises the number by one step within its range, and a number
// shown outside the range comes into it at the first click.
UpDown* Spin(QWidget* parent, QLineEdit* box, const char* name, int low, int high, int step)
{
    auto* spin = new UpDown(parent);
    spin->setObjectName(QLatin1String(name));
    spin->SetBuddy(box);
    spin->SetRange(low, high);
    spin->SetIncrement(step);
    spin->setFixedSize(16, box->sizeHint().height());
    return spin;
}

// Shows a number as stored, even outside the spin's range.
void Show(QLineEdit* box, int value)
{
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
    // The spin ranges lie within what the getters accept, 1 to 700 for images and 1 to 200 for the
    // screen, so a number reached by clicking is read back unchanged.
    UpDown1 = Spin(this, Text1, "UpDown1", 100, 500, 10);
    cmdDefault1 = new QPushButton(QStringLiteral("Default"), this);
    Label2 = new QLabel(QStringLiteral("Estimate screen resolution (dpi) :"), this);
    Text2 = NumberBox(this, "Text2");
    UpDown2 = Spin(this, Text2, "UpDown2", 50, 100, 1);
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

    // A stored 650 passes the check in GetImageDpi and appears as 650 although the spin ends at
    // 500; OK without a click saves 650 again.
    Show(Text1, GetImageDpi());
    Show(Text2, GetScreenDpi());

    connect(cmdDefault1, &QPushButton::clicked, this, &frmIDisplay::cmdDefault1_Click);
    connect(cmdDefault2, &QPushButton::clicked, this, &frmIDisplay::cmdDefault2_Click);
    // The button is put up before the handler runs, because the handler closes the dialog.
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
    // The same number as the default image resolution in Settings.cpp; change both together. The
    // box alone changes, and OK is still needed to store it.
    Show(Text1, 300);
}

void frmIDisplay::cmdDefault2_Click()
{
    // This one matches the default screen resolution in Settings.cpp in the same way.
    Show(Text2, 72);
}

void frmIDisplay::cmdOK_Click()
{
    // These keys must stay identical to the ones GetImageDpi and GetScreenDpi read, or the saved
    // numbers would not be found. Those getters do not trim, so the text must hold the bare
    // number, as Show writes it.
    SaveSetting(kSecUserScreen, QStringLiteral("Image DPI"), Text1->text());
    SaveSetting(kSecUserScreen, QStringLiteral("Screen DPI"), Text2->text());
    accept();
}

void frmIDisplay::cmdCancel_Click()
{
    // The numbers in the boxes are dropped with the dialog.
    reject();
}

} // namespace dv
