#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace dv {

// An up-down spinner attached to a text box: each arrow steps the number in
// the box by Increment within Min..Max and reports the new value with
// Change. A step stops at the range's end; a number outside the range (a
// stored value shown as it is) is taken as the nearer end first, so the
// first click of either arrow brings it into the range.
class UpDown : public QWidget {
    Q_OBJECT
public:
    explicit UpDown(QWidget* parent = nullptr);

    void SetBuddy(QLineEdit* buddy);
    void SetRange(int min, int max);
    void SetIncrement(int increment);
    int Min() const { return min_; }
    int Max() const { return max_; }
    // The buddy's number, or Min when it holds none.
    int Value() const;

    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

    // One step as an arrow click makes it: +1 up, -1 down.
    void Step(int direction);

Q_SIGNALS:
    void Change(int value);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLineEdit* buddy_ = nullptr;
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
    int min_ = 0;
    int max_ = 100;
    int increment_ = 1;
};

} // namespace dv
