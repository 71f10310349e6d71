/*
 * Steps a number kept as text in a line edit. The box itself holds the current value: Value reads
 * it afresh for each step, and Step writes the result back before emitting Change.
 */
#include "search/UpDown.h"

#include <QLineEdit>
#include <QToolButton>

namespace dv {

UpDown::UpDown(QWidget* parent) : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this))
{
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setIconSize(QSize(7, 7));
    }
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    up_->setAccessibleName(QStringLiteral("Up"));
    down_->setAccessibleName(QStringLiteral("Down"));
    connect(up_, &QToolButton::clicked, this, [this] { Step(+1); });
    connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
}

void UpDown::SetBuddy(QLineEdit* buddy)
{
    // The pointer is not owned and is not reset when the box is destroyed, so the buddy must
    // outlive its use here.
    buddy_ = buddy;
}

void UpDown::SetRange(int min, int max)
{
    min_ = std::min(min, max);
    max_ = std::max(min, max);
}

void UpDown::SetIncrement(int increment)
{
    increment_ = std::max(1, increment);
}

int UpDown::Value() const
{
    if (!buddy_)
        return min_;
    bool ok = false;
    const int value = buddy_->text().trimmed().toInt(&ok);
    return ok ? std::clamp(value, min_, max_) : min_;
}

void UpDown::Step(int direction)
{
    if (!isEnabled())
        return;
    const int current = Value();
    const int next = std::clamp(current + direction * increment_, min_, max_);
    // With range 0..100 and an empty box, a down step computes 0 from 0, yet the text differs, so
    // "0" is written and reported.
    const bool textDiffers = buddy_ && buddy_->text() != QString::number(next);
    if (next == current && !textDiffers)
        return;
    if (buddy_)
        buddy_->setText(QString::number(next));
    Q_EMIT Change(next);
}

void UpDown::resizeEvent(QResizeEvent*)
{
    const int half = height() / 2;
    up_->setGeometry(0, 0, width(), half);
    // The lower button takes the odd pixel: height 15 splits into 7 and 8.
    down_->setGeometry(0, half, width(), height() - half);
}

} // namespace dv
