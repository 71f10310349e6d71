/*
 * Shows message boxes described by one style number and turns the clicked button back into a
 * numeric answer. MsgBox splits the style into buttons, icon and default button, unless a handler
 * is installed, which then answers in place of the window. The handler and the beep count live in
 * function-level statics, shared by the whole program.
 */
#include "app/MsgBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace dv {

namespace {
// A static inside the function is constructed on first use, so a caller running during static
// initialization still finds it ready.
MsgBoxHandler& Handler()
{
    static MsgBoxHandler handler;
    return handler;
}
int& Beeps()
{
    static int beeps = 0;
    return beeps;
}

QMessageBox::Icon IconOf(int style)
{
    // The icon bits are compared as one value because vbExclamation (48) equals vbCritical plus
    // vbQuestion; testing single bits would confuse them. Style 51 (vbYesNoCancel + vbExclamation)
    // gives 48 here and 3 in the button mask of MsgBox.
    switch (style & 0x70) {
    case vbCritical:
        return QMessageBox::Critical;
    case vbQuestion:
        return QMessageBox::Question;
    case vbExclamation:
        return QMessageBox::Warning;
    case vbInformation:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}
} // namespace

void SetMsgBoxHandler(MsgBoxHandler handler)
{
    Handler() = std::move(handler);
}

int MsgBox(const QString& text, int style, const QString& title)
{
    // The handler receives the text with its "\r" breaks; they are converted only for the real
    // window.
    const ShownMessage shown{text, style, title.isEmpty() ? kAppTitle : title};
    if (Handler())
        return Handler()(shown);

    QMessageBox box(IconOf(style), shown.title, QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')));
    // Messages carry the server's words and names: shown as text, so markup
    // in them is neither laid out nor a link to follow.
    box.setTextFormat(Qt::PlainText);
    struct Choice {
        QMessageBox::StandardButton button;
        int result;
    };
    QList<Choice> choices;
    switch (style & 0x7) {
    case vbOKCancel:
        choices = {{QMessageBox::Ok, vbOK}, {QMessageBox::Cancel, vbCancel}};
        break;
    case vbAbortRetryIgnore:
        choices = {{QMessageBox::Abort, vbAbort}, {QMessageBox::Retry, vbRetry}, {QMessageBox::Ignore, vbIgnore}};
        break;
    case vbYesNoCancel:
        choices = {{QMessageBox::Yes, vbYes}, {QMessageBox::No, vbNo}, {QMessageBox::Cancel, vbCancel}};
        break;
    case vbYesNo:
        choices = {{QMessageBox::Yes, vbYes}, {QMessageBox::No, vbNo}};
        break;
    case vbRetryCancel:
        choices = {{QMessageBox::Retry, vbRetry}, {QMessageBox::Cancel, vbCancel}};
        break;
    default:
        choices = {{QMessageBox::Ok, vbOK}};
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices)
        buttons |= c.button;
    box.setStandardButtons(buttons);
    // vbDefaultButton2 (256) gives index 1, the second button. An index beyond the offered buttons
    // sets no default.
    const int defaultIndex = (style & 0x300) >> 8;
    if (defaultIndex < choices.size())
        box.setDefaultButton(choices[defaultIndex].button);
    const int clicked = box.exec();
    for (const Choice& c : choices)
        if (c.button == clicked)
            return c.result;
    // Closed without a button: the Cancel answer where there is one.
    for (const Choice& c : choices)
        if (c.result == vbCancel)
            return vbCancel;
    // Reached only without a Cancel choice: vbOKOnly answers vbOK, vbYesNo answers vbYes.
    return choices.first().result;
}

void Beep()
{
    ++Beeps();
    QApplication::beep();
}

int BeepCount()
{
    return Beeps();
}

} // namespace dv
