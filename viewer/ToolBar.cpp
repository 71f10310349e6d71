/*
 * Lays buttons out in a row and looks them up by number or by key. Two lists filled in step, one
 * of buttons and one of keys, tie the two together. The key overloads turn the key into a number
 * and call the number overloads, which fetch the button through one bounds-checked lookup, so an
 * unknown button reads as false and setting it does nothing.
 */
#include "viewer/ToolBar.h"

#include <QToolButton>

namespace dv {

namespace {
constexpr int kButtonWidth = 44;
constexpr int kButtonHeight = 38;
} // namespace

ToolBar::ToolBar(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
}

int ToolBar::AddButton(const QString& key, const QString& toolTip, const QIcon& icon, bool twoState)
{
    auto* button = new QToolButton(this);
    button->setObjectName(key);
    button->setToolTip(toolTip);
    button->setIcon(icon);
    button->setIconSize(QSize(32, 32));
    button->setAutoRaise(true);
    button->setCheckable(twoState);
    button->setFocusPolicy(Qt::NoFocus);
    // The new button is not in the list yet, so the size counts those to its left: the third
    // starts at 2 * 44 = 88.
    const int x = static_cast<int>(buttons_.size()) * kButtonWidth;
    button->setGeometry(x, 2, kButtonWidth, kButtonHeight);
    // The key is captured by value, since the connection outlives the parameter.
    connect(button, &QToolButton::clicked, this, [this, key] { Q_EMIT ButtonClick(key); });
    buttons_.push_back(button);
    keys_.push_back(key);
    return static_cast<int>(buttons_.size());
}

int ToolBar::ButtonCount() const
{
    return static_cast<int>(buttons_.size());
}

int ToolBar::IndexOf(const QString& key) const
{
    // With a key added twice the first match wins; the later button is reached by number only.
    const auto i = keys_.indexOf(key);
    return i < 0 ? 0 : static_cast<int>(i) + 1;
}

QString ToolBar::Key(int index) const
{
    // Index 0 becomes -1, for which value() gives an empty string.
    return keys_.value(index - 1);
}

QToolButton* ToolBar::Button(int index) const
{
    return buttons_.value(index - 1, nullptr);
}

QToolButton* ToolBar::Button(const QString& key) const
{
    return Button(IndexOf(key));
}

bool ToolBar::IsEnabled(int index) const
{
    const QToolButton* b = Button(index);
    return b && b->isEnabled();
}

bool ToolBar::IsEnabled(const QString& key) const
{
    return IsEnabled(IndexOf(key));
}

void ToolBar::SetEnabled(int index, bool enabled)
{
    if (QToolButton* b = Button(index))
        b->setEnabled(enabled);
}

void ToolBar::SetEnabled(const QString& key, bool enabled)
{
    SetEnabled(IndexOf(key), enabled);
}

bool ToolBar::IsPressed(int index) const
{
    const QToolButton* b = Button(index);
    return b && b->isCheckable() && b->isChecked();
}

bool ToolBar::IsPressed(const QString& key) const
{
    return IsPressed(IndexOf(key));
}

void ToolBar::SetPressed(int index, bool pressed)
{
    QToolButton* b = Button(index);
    // setChecked() does not emit clicked, so no ButtonClick follows.
    if (b && b->isCheckable())
        b->setChecked(pressed);
}

void ToolBar::SetPressed(const QString& key, bool pressed)
{
    SetPressed(IndexOf(key), pressed);
}

int ToolBar::ButtonWidth(int index) const
{
    const QToolButton* b = Button(index);
    return b ? b->width() : 0;
}

} // namespace dv
