/*
 * Lets the user try out an image background and a pair of pane colours, and stores them on OK.
 * ReadSettings loads the stored colours into three members, the change and default buttons alter
 * those members through SetImageBack and SetApp, and both setters repaint a test area at once.
 * Only cmdOK_Click writes to the settings, after which it tells the main form to load its colours
 * again. Cancelling therefore has nothing to undo.
 */
#include "settings/frmBackColor.h"

#include "app/PictureButton.h"
#include "settings/Settings.h"
#include "viewer/Colors.h"
#include "viewer/frmMain.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dv {

namespace {

// Settings.cpp has a constant of the same value for a missing or unusable setting; the two have to
// change together, or "Use Default" and the reader would disagree.
constexpr int32_t kDefaultImageBackColor = 0xC0FFFF; // RGB(255,255,192)

void Paint(QLabel* label, const QColor& back, const QColor& fore)
{
    // A label does not fill its own background unless told to, and the Window colour would not
    // show. Starting from the label's present palette keeps its other colours.
    label->setAutoFillBackground(true);
    QPalette p = label->palette();
    p.setColor(QPalette::Window, back);
    p.setColor(QPalette::WindowText, fore);
    label->setPalette(p);
}

} // namespace

std::optional<QColor> PickColor(QWidget* parent, const QColor& initial)
{
    QColorDialog dialog(initial, parent);
    dialog.setOption(QColorDialog::DontUseNativeDialog, true);
    // Cancelling gives nothing rather than the initial colour, so callers can leave their state
    // untouched.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selectedColor();
}

frmBackColor::frmBackColor(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmBackColor"));
    setWindowTitle(QStringLiteral("Color Settings"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    auto* frames = new QHBoxLayout;

    SSFrame1 = new QGroupBox(QStringLiteral("Image Background"), this);
    auto* g1 = new QGridLayout(SSFrame1);
    lblTest = new QLabel(QStringLiteral("Test Area"), SSFrame1);
    lblTest->setObjectName(QStringLiteral("lblTest"));
    lblTest->setAlignment(Qt::AlignCenter);
    lblTest->setMinimumSize(120, 60);
    cmdBack = new QPushButton(QStringLiteral("Change Color"), SSFrame1);
    cmdFore = new QPushButton(QStringLiteral("Use Default"), SSFrame1);
    Chk1 = new QCheckBox(QStringLiteral("Use this color settings !"), SSFrame1);
    Chk1->setObjectName(QStringLiteral("Chk1"));
    Label1 =
        new QLabel(QStringLiteral("Warning ! : using this option will make your applicaion much slower."), SSFrame1);
    Label1->setWordWrap(true);
    // The test area spans two rows, beside the two buttons that change it.
    g1->addWidget(lblTest, 0, 0, 2, 1);
    g1->addWidget(cmdBack, 0, 1);
    g1->addWidget(cmdFore, 1, 1);
    g1->addWidget(Chk1, 2, 0, 1, 2);
    g1->addWidget(Label1, 3, 0, 1, 2);

    SSFrame2 = new QGroupBox(QStringLiteral("Desktop Background"), this);
    auto* g2 = new QGridLayout(SSFrame2);
    lblTest2 = new QLabel(QStringLiteral("Test Area"), SSFrame2);
    lblTest2->setObjectName(QStringLiteral("lblTest2"));
    lblTest2->setAlignment(Qt::AlignCenter);
    lblTest2->setMinimumSize(120, 60);
    cmdAppBack1 = new QPushButton(QStringLiteral("Back Color"), SSFrame2);
    cmdAppBack2 = new QPushButton(QStringLiteral("Default"), SSFrame2);
    cmdAppFore1 = new QPushButton(QStringLiteral("Fore Color"), SSFrame2);
    cmdAppFore2 = new QPushButton(QStringLiteral("Default"), SSFrame2);
    g2->addWidget(lblTest2, 0, 0, 1, 2);
    g2->addWidget(cmdAppBack1, 1, 0);
    g2->addWidget(cmdAppBack2, 1, 1);
    g2->addWidget(cmdAppFore1, 2, 0);
    g2->addWidget(cmdAppFore2, 2, 1);

    frames->addWidget(SSFrame1);
    frames->addWidget(SSFrame2);
    column->addLayout(frames);

    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    column->addLayout(buttons);
    // The layout holds the dialog at its size hint, so the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // The settings are read once the labels and the box exist, since the setters paint them, and
    // before toggled is connected.
    ReadSettings();

    // The ticked box is emphasised; nothing applies before OK.
    connect(Chk1, &QCheckBox::toggled, this, [this](bool on) {
        QFont f = Chk1->font();
        f.setBold(on);
        Chk1->setFont(f);
    });
    // The stored tick was set before the connection above existed, so the first weight of the font
    // has to be set by hand.
    QFont f = Chk1->font();
    f.setBold(Chk1->isChecked());
    Chk1->setFont(f);

    connect(cmdBack, &QPushButton::clicked, this, &frmBackColor::cmdBack_Click);
    connect(cmdFore, &QPushButton::clicked, this, &frmBackColor::cmdFore_Click);
    connect(cmdAppBack1, &QPushButton::clicked, this, &frmBackColor::cmdAppBack1_Click);
    connect(cmdAppBack2, &QPushButton::clicked, this, &frmBackColor::cmdAppBack2_Click);
    connect(cmdAppFore1, &QPushButton::clicked, this, &frmBackColor::cmdAppFore1_Click);
    connect(cmdAppFore2, &QPushButton::clicked, this, &frmBackColor::cmdAppFore2_Click);
    // The button is put up here and not in cmdOK_Click, so that function can also be called
    // directly, without a press of the button.
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });
}

void frmBackColor::ReadSettings()
{
    // An exception from any of the reads replaces all the colours, even one already read, so the
    // members and test areas are set in either case. The box keeps whatever state it had reached.
    try {
        Chk1->setChecked(GetUseCustomColor());
        SetImageBack(ColorFromLong(GetImageBackColor()));
        SetApp(ColorFromLong(GetBackColor()), ColorFromLong(GetForeColor()));
    } catch (...) {
        SetImageBack(QColor(247, 248, 214));
        SetApp(ColorFromLong(kDefaultPaneBackColor), QColor(128, 255, 255));
    }
}

void frmBackColor::SetImageBack(const QColor& c)
{
    // The member is assigned nowhere else, which keeps it equal to the colour shown. The text
    // takes the dialog's own text colour, as there is no fore colour to choose for images.
    imageBack_ = c;
    Paint(lblTest, c, palette().color(QPalette::WindowText));
}

void frmBackColor::SetApp(const QColor& back, const QColor& fore)
{
    // Both colours are set together because one label shows both; a handler that changes one
    // passes the other back as it is.
    appBack_ = back;
    appFore_ = fore;
    Paint(lblTest2, back, fore);
}

QColor frmBackColor::ImageBackColor() const
{
    return imageBack_;
}

QColor frmBackColor::AppBackColor() const
{
    return appBack_;
}

QColor frmBackColor::AppForeColor() const
{
    return appFore_;
}

void frmBackColor::cmdBack_Click()
{
    if (const auto c = PickColor(this, imageBack_))
        SetImageBack(*c);
}

void frmBackColor::cmdFore_Click()
{
    // Despite its name this resets the image background, not a fore colour. From 0xC0FFFF the low
    // byte gives red 255, the next green 255 and the third blue 192.
    SetImageBack(ColorFromLong(kDefaultImageBackColor));
}

void frmBackColor::cmdAppBack1_Click()
{
    if (const auto c = PickColor(this, appBack_))
        SetApp(*c, appFore_);
}

void frmBackColor::cmdAppBack2_Click()
{
    // Only the back colour goes to its default; a fore colour picked earlier stays.
    SetApp(ColorFromLong(kDefaultPaneBackColor), appFore_);
}

void frmBackColor::cmdAppFore1_Click()
{
    if (const auto c = PickColor(this, appFore_))
        SetApp(appBack_, *c);
}

void frmBackColor::cmdAppFore2_Click()
{
    SetApp(appBack_, ColorFromLong(kDefaultPaneForeColor));
}

void frmBackColor::cmdOK_Click()
{
    // The image colour is saved even when the box is not ticked, so it is there when the option is
    // turned on later. All four values are saved before LoadColor, so whatever it reads from the
    // settings is already new. Without a main form the values are just stored.
    SaveUseCustomColor(Chk1->isChecked());
    SaveImageBackColor(LongFromColor(imageBack_));
    SaveBackColor(LongFromColor(appBack_));
    SaveForeColor(LongFromColor(appFore_));
    if (MainForm)
        MainForm->LoadColor();
    accept();
}

void frmBackColor::cmdCancel_Click()
{
    // The handlers changed only members and labels, so dropping the dialog drops the choices.
    reject();
}

} // namespace dv
