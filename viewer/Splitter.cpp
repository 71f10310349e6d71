/*
 * Builds three panes from two nested splitters: a vertical one holding panes 0 and 1 sits as the
 * first column of a horizontal one, with pane 2 as the second. The setters bring the layout up to
 * date, clamp the wanted size and give the splitter both sides at once. Divider moves and resizes
 * of the whole widget are reported through the same PanesResized signal.
 */
#include "viewer/Splitter.h"

#include <QHBoxLayout>
#include <QSplitter>
#include <algorithm>

namespace dv {

// left_ is created with outer_ as its parent, so outer_ must stay declared before left_ in the
// class.
Splitter::Splitter(QWidget* parent)
    : QWidget(parent), outer_(new QSplitter(Qt::Horizontal, this)), left_(new QSplitter(Qt::Vertical, outer_))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(outer_);
    for (int i = 0; i < 3; ++i) {
        panes_[i] = new QWidget(i < 2 ? static_cast<QWidget*>(left_) : outer_);
        auto* box = new QHBoxLayout(panes_[i]);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        panes_[i]->setMinimumSize(0, 0);
    }
    left_->addWidget(panes_[0]);
    left_->addWidget(panes_[1]);
    outer_->addWidget(left_);
    outer_->addWidget(panes_[2]);
    outer_->setChildrenCollapsible(true);
    left_->setChildrenCollapsible(true);
    // Index 1 is pane 2: it takes the width gained or lost when the window is resized.
    outer_->setStretchFactor(1, 1);
    connect(outer_, &QSplitter::splitterMoved, this, &Splitter::PanesResized);
    connect(left_, &QSplitter::splitterMoved, this, &Splitter::PanesResized);
}

QWidget* Splitter::Pane(int pane) const
{
    return pane >= 0 && pane < 3 ? panes_[pane] : nullptr;
}

int Splitter::PaneWidth(int pane) const
{
    // The outer splitter has two entries, the shared left column and pane 2, so panes 0 and 1 both
    // read entry 0.
    const QList<int> sizes = outer_->sizes();
    if (pane == 0 || pane == 1)
        return sizes.value(0);
    if (pane == 2)
        return sizes.value(1);
    return 0;
}

int Splitter::PaneHeight(int pane) const
{
    if (pane == 2)
        return panes_[2]->height();
    // value() gives 0 for a pane number outside the list.
    return left_->sizes().value(pane);
}

void Splitter::FitToSize()
{
    // The inner splitters follow this widget's size only once its layout has
    // run, which for a widget not yet shown is later; run it now.
    if (QLayout* l = layout())
        l->setGeometry(rect());
}

void Splitter::SetPaneWidth(int pane, int width)
{
    FitToSize();
    const int total = std::max(0, outer_->width() - outer_->handleWidth());
    // With 1000 pixels and a 5 pixel handle, total is 995: asking 300 for pane 2 sets {695, 300},
    // and asking 2000 sets {0, 995}.
    width = std::clamp(width, 0, total);
    if (pane == 0 || pane == 1)
        outer_->setSizes({width, total - width});
    else if (pane == 2)
        outer_->setSizes({total - width, width});
}

void Splitter::SetPaneHeight(int pane, int height)
{
    if (pane != 0 && pane != 1)
        return;
    FitToSize();
    const int total = std::max(0, left_->height() - left_->handleWidth());
    height = std::clamp(height, 0, total);
    left_->setSizes(pane == 0 ? QList<int>{height, total - height} : QList<int>{total - height, height});
}

void Splitter::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Q_EMIT PanesResized();
}

} // namespace dv
