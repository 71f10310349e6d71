#pragma once

#include <QIcon>
#include <QString>
#include <QVector>
#include <QWidget>

class QToolButton;

namespace dv {

// The main window's toolbar: a row of command buttons numbered from 1 and
// keyed by name, on a strip that also hosts other controls at fixed places
// (the caller parents them to the toolbar and positions them).
class ToolBar : public QWidget {
    Q_OBJECT
public:
    explicit ToolBar(QWidget* parent = nullptr);

    // Adds a button at the end; a two-state button flips its pressed state
    // before the click is reported. Returns its index.
    int AddButton(const QString& key, const QString& toolTip, const QIcon& icon, bool twoState = false);

    int ButtonCount() const;
    // 1-based index of the button with this key, 0 when there is none.
    int IndexOf(const QString& key) const;
    QString Key(int index) const;
    QToolButton* Button(int index) const;
    QToolButton* Button(const QString& key) const;

    bool IsEnabled(int index) const;
    bool IsEnabled(const QString& key) const;
    void SetEnabled(int index, bool enabled);
    void SetEnabled(const QString& key, bool enabled);

    // Pressed state of a two-state button (false for plain buttons).
    bool IsPressed(int index) const;
    bool IsPressed(const QString& key) const;
    void SetPressed(int index, bool pressed);
    void SetPressed(const QString& key, bool pressed);

    // Width of one button in pixels (0 for a bad index).
    int ButtonWidth(int index) const;

Q_SIGNALS:
    // A button was clicked (by the user or by click()); for a two-state button
    // the new state is already set.
    void ButtonClick(const QString& key);

private:
    QVector<QToolButton*> buttons_;
    QVector<QString> keys_;
};

} // namespace dv
