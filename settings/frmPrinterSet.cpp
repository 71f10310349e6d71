/*
 * Lets the user edit the two print margins, in inches, and keeps them as text in the kSecPrinter
 * settings. The constructor fills the boxes from the stored pair, the event filter tidies a box
 * when it loses the focus, and OK tidies both once more before saving. NormalizeMargin is the
 * shared step, so what gets saved is a number with two decimals. Cancel closes the dialog without
 * writing.
 */
#include "settings/frmPrinterSet.h"

#include "app/PictureButton.h"
#include "settings/Settings.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace dv {

namespace {

const QString kDefaultMargin = QStringLiteral("0.50");

// Text that is no number gives false. The isfinite test is needed because toFloat also accepts
// "inf" and "nan" and reports success for them.
bool ReadMargin(const QString& key, float& value)
{
    bool ok = false;
    value = GetSetting(kSecPrinter, key).trimmed().toFloat(&ok);
    return ok && std::isfinite(value);
}

} // namespace

// " 1.256 " becomes "1.26", while "abc", an empty text and "nan" become "0.50". toFloat reads the
// C locale, so a decimal comma as in "0,75" also ends as "0.50".
QString NormalizeMargin(const QString& text)
{
    bool ok = false;
    const float v = text.trimmed().toFloat(&ok);
    if (!ok || !std::isfinite(v))
        return kDefaultMargin;
    return QString::number(double(v), 'f', 2);
}

frmPrinterSet::frmPrinterSet(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmPrinterSet"));
    setWindowTitle(QStringLiteral("Printer Settings"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    Label1 = new QLabel(QStringLiteral("Horizontal Margin (per side) :"), this);
    Label2 = new QLabel(QStringLiteral("Vertical Margin (per side) :"), this);
    Label3 = new QLabel(QStringLiteral("inch."), this);
    Label4 = new QLabel(QStringLiteral("inch."), this);
    for (int i = 0; i < 2; ++i) {
        Text1[i] = new QLineEdit(this);
        Text1[i]->setObjectName(QStringLiteral("Text1_%1").arg(i));
        Text1[i]->setAlignment(Qt::AlignCenter);
        Text1[i]->setFixedWidth(64);
        Text1[i]->installEventFilter(this);
    }
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Text1[0], 0, 1);
    grid->addWidget(Label3, 0, 2);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Text1[1], 1, 1);
    grid->addWidget(Label4, 1, 2);
    column->addLayout(grid);

    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    column->addLayout(buttons);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    float x = 0, y = 0;
    // The pair counts as a whole: with IndentX "0.75" and IndentY unreadable, both boxes show
    // 0.50.
    if (ReadMargin(QStringLiteral("IndentX"), x) && ReadMargin(QStringLiteral("IndentY"), y)) {
        Text1[0]->setText(QString::number(double(x), 'f', 2));
        Text1[1]->setText(QString::number(double(y), 'f', 2));
    } else {
        Text1[0]->setText(kDefaultMargin);
        Text1[1]->setText(kDefaultMargin);
    }

    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });
}

bool frmPrinterSet::eventFilter(QObject* watched, QEvent* event)
{
    for (QLineEdit* box : Text1) {
        if (watched != box)
            continue;
        if (event->type() == QEvent::FocusIn) {
            // After the click that gave the focus has placed the cursor.
            QTimer::singleShot(0, box, [box] { box->selectAll(); });
        } else if (event->type() == QEvent::FocusOut) {
            box->setText(NormalizeMargin(box->text()));
        }
    }
    // Passing the event on, rather than returning true, lets the box still handle its own focus
    // change.
    return QDialog::eventFilter(watched, event);
}

// A box that still has the focus has had no FocusOut yet, so both are normalized here before their
// text is stored.
void frmPrinterSet::cmdOK_Click()
{
    Text1[0]->setText(NormalizeMargin(Text1[0]->text()));
    Text1[1]->setText(NormalizeMargin(Text1[1]->text()));
    SaveSetting(kSecPrinter, QStringLiteral("IndentX"), Text1[0]->text());
    SaveSetting(kSecPrinter, QStringLiteral("IndentY"), Text1[1]->text());
    accept();
}

void frmPrinterSet::cmdCancel_Click()
{
    reject();
}

} // namespace dv
