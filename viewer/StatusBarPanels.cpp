/*
 * Shows a row of framed labels, the last of which is rewritten every second as a clock. Callers
 * number panels from 1 while panels_ counts from 0; Panel does the conversion for the text,
 * tool-tip and width calls, and its null result makes a wrong number harmless there. A panel
 * either has a fixed width or shares the free space, and SetPanelWidth switches between the two.
 */
#include "viewer/StatusBarPanels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QTime>
#include <QTimer>

namespace dv {

StatusBarPanels::StatusBarPanels(int panelCount, QWidget* parent) : QWidget(parent), clock_(new QTimer(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(2);
    for (int i = 0; i < panelCount; ++i) {
        auto* label = new QLabel(this);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setMinimumWidth(20);
        // Panels show the server's texts (document names): as text, never
        // as markup.
        label->setTextFormat(Qt::PlainText);
        // Ignored keeps a long text from widening the bar; the stretch of 1 shares the room evenly
        // instead.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Double clicks belong to the bar.
        label->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        layout->addWidget(label, 1);
        panels_.push_back(label);
    }
    // UpdateClock takes panels_.last(), which needs at least one panel, so an empty bar never
    // starts the timer.
    if (panelCount > 0) {
        connect(clock_, &QTimer::timeout, this, &StatusBarPanels::UpdateClock);
        clock_->start(1000);
        // Shows the time at once rather than after the first second.
        UpdateClock();
    }
}

int StatusBarPanels::PanelCount() const
{
    return static_cast<int>(panels_.size());
}

QLabel* StatusBarPanels::Panel(int panel) const
{
    // Panel 1 is index 0; panel 0 becomes index -1, for which value() returns null.
    return panels_.value(panel - 1, nullptr);
}

QString StatusBarPanels::PanelText(int panel) const
{
    const QLabel* p = Panel(panel);
    return p ? p->text() : QString();
}

void StatusBarPanels::SetPanelText(int panel, const QString& text)
{
    if (QLabel* p = Panel(panel))
        p->setText(text);
}

QString StatusBarPanels::PanelToolTip(int panel) const
{
    const QLabel* p = Panel(panel);
    return p ? p->toolTip() : QString();
}

void StatusBarPanels::SetPanelToolTip(int panel, const QString& toolTip)
{
    if (QLabel* p = Panel(panel))
        p->setToolTip(toolTip);
}

void StatusBarPanels::SetPanelWidth(int panel, int width)
{
    QLabel* p = Panel(panel);
    if (p == nullptr)
        return;
    // The cast relies on the constructor having installed a QHBoxLayout.
    auto* box = static_cast<QHBoxLayout*>(layout());
    // A fixed panel must say so in its size policy too: the layout gives an
    // Ignored panel no room of its own, whatever its fixed width.
    if (width > 0) {
        p->setFixedWidth(width);
        p->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        box->setStretchFactor(p, 0);
    } else {
        // setFixedWidth set both the minimum and the maximum, so both are put back here.
        p->setMinimumWidth(20);
        p->setMaximumWidth(QWIDGETSIZE_MAX);
        p->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        box->setStretchFactor(p, 1);
    }
}

int StatusBarPanels::WidthFor(const QString& text) const
{
    constexpr int kPadding = 8; // a little air either side of the text
    const QLabel* p = panels_.value(0, nullptr);
    // The first label stands for all, as they are framed alike. With a 1 pixel frame and no
    // margin, a 50 pixel text needs 50 + 2 + 8 = 60.
    const int frame = p ? 2 * (p->frameWidth() + p->margin()) : 4;
    return fontMetrics().horizontalAdvance(text) + frame + kPadding;
}

void StatusBarPanels::mouseDoubleClickEvent(QMouseEvent* event)
{
    QWidget* child = childAt(event->position().toPoint());
    for (int i = 0; i < PanelCount(); ++i) {
        // childAt returns the innermost widget, which may lie inside a label, hence the ancestor
        // test.
        if (child == panels_[i] || (child && panels_[i]->isAncestorOf(child))) {
            Q_EMIT PanelDblClick(i + 1);
            return;
        }
    }
    QWidget::mouseDoubleClickEvent(event);
}

void StatusBarPanels::UpdateClock()
{
    // This replaces any text that SetPanelText gave the last panel.
    panels_.last()->setText(QLocale::system().toString(QTime::currentTime(), QLocale::ShortFormat));
}

} // namespace dv
