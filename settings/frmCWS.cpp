/*
 * Edits the stored computer name, IP address and listen port in a dialog placed by hand rather
 * than by a layout. The constructor converts twips to pixels, widens the form where the font needs
 * more room, and ends with FormLoad, which fills the boxes from the settings. While the dialog is
 * open, eventFilter trims the two text values as their boxes lose focus. cmdOK_Click writes the
 * three values back, the port only after ToPort has accepted it.
 */
#include "settings/frmCWS.h"

#include "settings/Settings.h"
#include "viewer/Twips.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <limits>
#include <optional>

namespace dv {

namespace {
// These two keys are read and written here as plain text; the port goes through GetListenPort and
// SaveListenPort, which hold its key and limits.
const QString kKeyComputerName = QStringLiteral("Computer Name");
const QString kKeyIpAddress = QStringLiteral("IP Address");

// Places in twips: three rows of label and text box, the buttons below.
constexpr int kLabelLeft = 240;
constexpr int kLabelWidth = 1455;
constexpr int kTextLeft = 1800;
constexpr int kTextWidth = 2655;
constexpr int kRowTop = 240;
// The rows start at 240, 675 and 1110 twips, with 120 twips free between one row and the next.
constexpr int kRowStep = 435;
constexpr int kRowHeight = 315;
constexpr int kButtonTop = 1680;
constexpr int kFormWidth = 4695;
constexpr int kButtonGap = 240;
constexpr int kBottomMargin = 240;

// The text as a 16-bit whole number; nothing when it is not a number or
// does not fit.
std::optional<int16_t> ToPort(const QString& text)
{
    bool ok = false;
    // Parsing as int first lets a number that is too large be seen and refused: "40000" gives
    // nothing. "80" passes here, and SaveListenPort then stores the default port in its place.
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        return std::nullopt;
    return static_cast<int16_t>(value);
}
} // namespace

frmCWS::frmCWS(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Label1(new QLabel(QStringLiteral("Computer Name :"), this)),
      Label2(new QLabel(QStringLiteral("IP Address :"), this)),
      Label3(new QLabel(QStringLiteral("Remote Port :"), this)), Text1(new QLineEdit(this)), Text2(new QLineEdit(this)),
      Text3(new QLineEdit(this)), ImgList(ImageList::DialogPictures())
{
    setWindowTitle(QStringLiteral("Current Workstation Settings"));
    setModal(true);

    cmdOK = new PictureButton(ImgList, 1, 2, this);
    cmdCancel = new PictureButton(ImgList, 3, 4, this);
    const QList<std::pair<QObject*, QString>> names = {
        {Label1, QStringLiteral("Label1")}, {Label2, QStringLiteral("Label2")},      {Label3, QStringLiteral("Label3")},
        {Text1, QStringLiteral("Text1")},   {Text2, QStringLiteral("Text2")},        {Text3, QStringLiteral("Text3")},
        {cmdOK, QStringLiteral("cmdOK")},   {cmdCancel, QStringLiteral("cmdCancel")}};
    for (const auto& [object, name] : names)
        object->setObjectName(name);

    const QList<std::pair<QLabel*, QLineEdit*>> rows = {{Label1, Text1}, {Label2, Text2}, {Label3, Text3}};
    // The labels get the room their font needs when the twips are too few.
    int labelWidth = TwipsToPixelsX(kLabelWidth);
    // All labels share the width of the widest, so their right-aligned texts end at the same
    // place.
    for (const auto& row : rows)
        labelWidth = std::max(labelWidth, row.first->sizeHint().width());
    const int labelLeft = TwipsToPixelsX(kLabelLeft);
    // With the planned label width, 240 + 1455 + 90 gives 1785 twips, so the boxes start at 1800.
    // They move right only when a wider label would come too close.
    const int textLeft = std::max(TwipsToPixelsX(kTextLeft), labelLeft + labelWidth + TwipsToPixelsX(90));
    int top = kRowTop;
    for (const auto& [label, text] : rows) {
        label->setGeometry(labelLeft, TwipsToPixelsY(top), labelWidth, TwipsToPixelsY(kRowHeight));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The box is never lower than its font needs, even when 315 twips come out as fewer
        // pixels.
        text->setGeometry(textLeft, TwipsToPixelsY(top), TwipsToPixelsX(kTextWidth),
                          std::max(TwipsToPixelsY(kRowHeight), text->sizeHint().height()));
        top += kRowStep;
    }
    Label1->setBuddy(Text1);
    Label2->setBuddy(Text2);
    Label3->setBuddy(Text3);
    // Six characters are enough for the longest 16-bit number, -32768.
    Text3->setMaxLength(6);

    const QSize button = cmdOK->sizeHint();
    // 1800 + 2655 + 240 is just the planned 4695 twips, so the form grows only when the boxes have
    // moved right, and it then keeps the same margin.
    const int formWidth = std::max(TwipsToPixelsX(kFormWidth), textLeft + TwipsToPixelsX(kTextWidth + kLabelLeft));
    const int buttonsWidth = 2 * button.width() + TwipsToPixelsX(kButtonGap);
    const int buttonLeft = (formWidth - buttonsWidth) / 2;
    // The third row ends at about 1425 twips, and 200 more is still above 1680, so the planned
    // place holds unless taller boxes push the buttons down.
    const int buttonTop = std::max(TwipsToPixelsY(kButtonTop), Text3->geometry().bottom() + TwipsToPixelsY(200));
    cmdOK->setGeometry(buttonLeft, buttonTop, button.width(), button.height());
    cmdCancel->setGeometry(buttonLeft + button.width() + TwipsToPixelsX(kButtonGap), buttonTop, button.width(),
                           button.height());
    setFixedSize(formWidth, buttonTop + button.height() + TwipsToPixelsY(kBottomMargin));

    // The filter is not needed on the port box, because ToPort trims that text itself.
    Text1->installEventFilter(this);
    Text2->installEventFilter(this);
    connect(cmdOK, &PictureButton::pressedDown, this, &frmCWS::cmdOK_Click);
    connect(cmdCancel, &PictureButton::pressedDown, this, &frmCWS::cmdCancel_Click);

    FormLoad();
}

void frmCWS::FormLoad()
{
    Text1->setText(GetSetting(kSecWorkstation, kKeyComputerName));
    Text2->setText(GetSetting(kSecWorkstation, kKeyIpAddress));
    // An unusable stored port appears as the default, and pressing OK then stores that default.
    Text3->setText(QString::number(GetListenPort()));
}

bool frmCWS::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut && (watched == Text1 || watched == Text2)) {
        auto* text = static_cast<QLineEdit*>(watched);
        const QString trimmed = text->text().trimmed();
        // The text is set only when trimming changes it, since setText also moves the cursor and
        // clears the undo history. The event is then passed on, so that the box still handles the
        // loss of focus.
        if (trimmed != text->text())
            text->setText(trimmed);
    }
    return QDialog::eventFilter(watched, event);
}

void frmCWS::cmdOK_Click()
{
    cmdOK->PutUp();
    // Both texts are saved as they stand, so an emptied box stores an empty value.
    SaveSetting(kSecWorkstation, kKeyComputerName, Text1->text());
    SaveSetting(kSecWorkstation, kKeyIpAddress, Text2->text());
    // A port that is no 16-bit number is left as it was, without a message;
    // the listener takes the new one at the next start.
    if (const std::optional<int16_t> port = ToPort(Text3->text()))
        SaveListenPort(*port);
    accept();
}

void frmCWS::cmdCancel_Click()
{
    cmdCancel->PutUp();
    reject();
}

void ShowWorkstationSettings(QWidget* parent)
{
    // The dialog lives only for this call. Its result is not needed, because cmdOK_Click has
    // already saved the values when exec returns.
    frmCWS form(parent);
    form.exec();
}

} // namespace dv
