/*
 * Stacks a caption button and an item list per group in one vertical layout and hides the lists of
 * all groups but the open one. Pointer events enter through the list class, which turns rows into
 * positions counted from 1 and emits the bar's hover and click signals; a drag goes on to the bar,
 * which asks the installed handler for the data before it starts a QDrag. Key, icon number and
 * mark live as data on the list items themselves, so they move with an item when others are
 * inserted or removed. The delegate reads the mark from there while painting.
 */
#include "viewer/ListBarWidget.h"

#include <QApplication>
#include <QDrag>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

namespace dv {

namespace {
// The icon number is stored as well as the QIcon made from it, so that SetIcons can give existing
// items new pictures.
constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kIconRole = Qt::UserRole + 2;
constexpr int kMarkRole = Qt::UserRole + 3;
// Room left of the icon for the new-item mark, and the mark's size.
constexpr int kMarkGutter = 10;
constexpr int kMarkDiameter = 7;

// Draws each item as usual, moved right by a narrow gutter that holds the
// new-item mark of the items that have one.
class MarkDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Draws in two passes: the bare row over its full width, then the item itself in a rectangle
    // that starts 10 pixels further right. With the second pass alone, a selected row would show
    // no highlight in the gutter.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem row(option);
        initStyleOption(&row, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // The row's background (selection, hover) spans the gutter too.
        row.text.clear();
        row.icon = QIcon();
        style->drawControl(QStyle::CE_ItemViewItem, &row, painter, widget);

        // Starts again from the untouched option, as the copy above has lost its text and icon;
        // the base paint fills both in from the index.
        QStyleOptionViewItem item(option);
        item.rect.adjust(kMarkGutter, 0, 0, 0);
        QStyledItemDelegate::paint(painter, item, index);

        // An item that never had the mark set gives an invalid variant here, which reads as false.
        if (!index.data(kMarkRole).toBool())
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(QColor(60, 30, 0), 1));
        painter->setBrush(ListBarWidget::MarkColor());
        // The mark sits (10 - 7) / 2 = 1.5 pixels in from the left. QRect::center gives a whole
        // pixel, so the 0.5 moves to the middle of it: in a row 25 high starting at 0 the centre
        // is 12, and the mark runs from 9 to 16 with 9 free on either side.
        const QRectF mark(option.rect.left() + (kMarkGutter - kMarkDiameter) / 2.0,
                          option.rect.center().y() - kMarkDiameter / 2.0 + 0.5, kMarkDiameter, kMarkDiameter);
        painter->drawEllipse(mark);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Unmarked items get the gutter too, so texts line up and setting a mark moves nothing.
        return QStyledItemDelegate::sizeHint(option, index) + QSize(kMarkGutter, 0);
    }
};
} // namespace

// The item area of one group: reports the item under the pointer and hands
// drags to the bar's handler.
class ListBarList : public QListWidget {
public:
    // The group number can be fixed here because groups are only ever appended, so it stays right
    // for the life of the list.
    ListBarList(ListBarWidget* bar, int group) : QListWidget(bar), bar_(bar), group_(group)
    {
        // Without tracking, moves arrive only while a button is held, and plain hovering would go
        // unreported.
        setMouseTracking(true);
        viewport()->setMouseTracking(true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setDragDropMode(QAbstractItemView::DragOnly);
        setDragEnabled(true);
        setViewMode(QListView::ListMode);
        setUniformItemSizes(true);
        setFrameShape(QFrame::NoFrame);
        connect(this, &QListWidget::itemClicked, this,
                [this](QListWidgetItem* item) { Q_EMIT bar_->ItemClick(group_, row(item) + 1); });
    }

protected:
    // The user's clicks and keys select nothing; SetSelectedItem does.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override
    {
        // NoUpdate still lets a press make the item current, and startDrag relies on that to find
        // the dragged item. Calls from code carry no event and select in the usual way.
        if (event != nullptr)
            return QItemSelectionModel::NoUpdate;
        return QListWidget::selectionCommand(index, event);
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        // Reports before the base class runs, since that call may start the drag and not return
        // until the drop.
        ReportUnder(event->position().toPoint());
        QListWidget::mouseMoveEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        hovered_ = -1; // a press reports the item again
        ReportUnder(event->position().toPoint());
        QListWidget::mousePressEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        // Coming back to the same item then counts as a new hover.
        hovered_ = -1;
        QListWidget::leaveEvent(event);
    }
    // Does not call the base class, which would build its drag from the selection; here the
    // selected item need not be the one being dragged.
    void startDrag(Qt::DropActions) override
    {
        QListWidgetItem* item = currentItem();
        if (item == nullptr)
            return;
        bar_->StartItemDrag(group_, row(item) + 1);
    }

private:
    // Emits only when the item under the pointer changes. Empty space is stored as -1 without a
    // signal, so moving from item 2 to a gap and back reports item 2 twice, while moving about
    // within it reports it once.
    void ReportUnder(const QPoint& pos)
    {
        QListWidgetItem* item = itemAt(pos);
        const int position = item ? row(item) + 1 : -1;
        if (position == hovered_)
            return;
        hovered_ = position;
        if (position > 0)
            Q_EMIT bar_->ItemHover(group_, position);
    }

    ListBarWidget* bar_;
    int group_;
    int hovered_ = -1;
};

ListBarWidget::ListBarWidget(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setAutoFillBackground(true);
}

ListBarWidget::~ListBarWidget() = default;

int ListBarWidget::AddGroup(const QString& key, const QString& caption)
{
    const int number = static_cast<int>(groups_.size()) + 1;
    Group g;
    g.key = key;
    g.caption = new QToolButton(this);
    g.caption->setText(caption);
    g.caption->setToolButtonStyle(Qt::ToolButtonTextOnly);
    g.caption->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    g.caption->setAutoRaise(false);
    g.caption->setFocusPolicy(Qt::NoFocus);
    g.list = new ListBarList(this, number);
    g.list->setIconSize(QSize(24, 24));
    g.list->setItemDelegate(new MarkDelegate(g.list));
    layout_->addWidget(g.caption);
    // The stretch of 1 gives the open list the height the captions leave; hidden lists take no
    // room.
    layout_->addWidget(g.list, 1);
    // Opens the group before emitting, so receivers already see it as open. A click on the caption
    // of the open group changes nothing but still emits.
    connect(g.caption, &QToolButton::clicked, this, [this, number] {
        SetOpenGroup(number);
        Q_EMIT GroupClick(number);
    });
    groups_.push_back(g);
    if (open_ == 0)
        open_ = number;
    g.list->setVisible(open_ == number);
    ApplyColors();
    return number;
}

int ListBarWidget::GroupCount() const
{
    return static_cast<int>(groups_.size());
}

bool ListBarWidget::ValidGroup(int group) const
{
    return group >= 1 && group <= GroupCount();
}

// The group is checked first because its number indexes groups_ in the last test.
bool ListBarWidget::ValidItem(int group, int position) const
{
    return ValidGroup(group) && position >= 1 && position <= groups_[group - 1].list->count();
}

QString ListBarWidget::GroupKey(int group) const
{
    return ValidGroup(group) ? groups_[group - 1].key : QString();
}

QString ListBarWidget::GroupCaption(int group) const
{
    return ValidGroup(group) ? groups_[group - 1].caption->text() : QString();
}

void ListBarWidget::SetGroupCaption(int group, const QString& caption)
{
    if (ValidGroup(group))
        groups_[group - 1].caption->setText(caption);
}

// With duplicate keys the first group wins. The 0 for no match is refused by ValidGroup, so the
// result can be passed straight to the other methods.
int ListBarWidget::FindGroup(const QString& key) const
{
    for (int i = 0; i < GroupCount(); ++i)
        if (groups_[i].key == key)
            return i + 1;
    return 0;
}

int ListBarWidget::OpenGroup() const
{
    return open_;
}

QString ListBarWidget::OpenGroupKey() const
{
    return GroupKey(open_);
}

void ListBarWidget::SetOpenGroup(int group)
{
    if (!ValidGroup(group) || group == open_)
        return;
    open_ = group;
    for (int i = 0; i < GroupCount(); ++i)
        groups_[i].list->setVisible(i + 1 == open_);
    // The highlighted item of the group just opened is in view.
    QListWidget* list = groups_[open_ - 1].list;
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (!selected.isEmpty())
        list->scrollToItem(selected.first());
}

int ListBarWidget::AddItem(int group, int position, const QString& key, const QString& text, int icon)
{
    if (!ValidGroup(group))
        return 0;
    QListWidget* list = groups_[group - 1].list;
    // In a list of 3 items, position 2 gives row 1 and returns 2, pushing later items down by one;
    // position 9 gives row 8, which is past the end, so the item goes to row 3 and 4 is returned.
    int row = position - 1;
    if (position <= 0 || row > list->count())
        row = list->count();
    auto* item = new QListWidgetItem(text);
    item->setData(kKeyRole, key);
    item->setData(kIconRole, icon);
    list->insertItem(row, item);
    // Must follow the insertion, because ApplyIcon looks the item up in the list.
    ApplyIcon(group, row + 1);
    return row + 1;
}

void ListBarWidget::ClearItems(int group)
{
    if (ValidGroup(group))
        groups_[group - 1].list->clear();
}

void ListBarWidget::RemoveItem(int group, int position)
{
    // takeItem hands ownership to the caller, hence the delete. Items after it move up one
    // position.
    if (ValidItem(group, position))
        delete groups_[group - 1].list->takeItem(position - 1);
}

int ListBarWidget::ItemCount(int group) const
{
    return ValidGroup(group) ? groups_[group - 1].list->count() : 0;
}

QString ListBarWidget::ItemKey(int group, int position) const
{
    return ValidItem(group, position) ? groups_[group - 1].list->item(position - 1)->data(kKeyRole).toString()
                                      : QString();
}

QString ListBarWidget::ItemText(int group, int position) const
{
    return ValidItem(group, position) ? groups_[group - 1].list->item(position - 1)->text() : QString();
}

int ListBarWidget::ItemIcon(int group, int position) const
{
    return ValidItem(group, position) ? groups_[group - 1].list->item(position - 1)->data(kIconRole).toInt() : 0;
}

void ListBarWidget::SetItemText(int group, int position, const QString& text)
{
    if (ValidItem(group, position))
        groups_[group - 1].list->item(position - 1)->setText(text);
}

void ListBarWidget::SetItemIcon(int group, int position, int icon)
{
    if (!ValidItem(group, position))
        return;
    // The number is kept even when the icon list has no such entry yet; a later SetIcons makes the
    // picture appear.
    groups_[group - 1].list->item(position - 1)->setData(kIconRole, icon);
    ApplyIcon(group, position);
}

void ListBarWidget::SetItemMarked(int group, int position, bool marked, const QString& toolTip)
{
    if (!ValidItem(group, position))
        return;
    QListWidgetItem* item = groups_[group - 1].list->item(position - 1);
    item->setData(kMarkRole, marked);
    item->setToolTip(marked ? toolTip : QString());
}

bool ListBarWidget::ItemMarked(int group, int position) const
{
    return ValidItem(group, position) && groups_[group - 1].list->item(position - 1)->data(kMarkRole).toBool();
}

QColor ListBarWidget::MarkColor()
{
    return {255, 140, 0};
}

void ListBarWidget::SetSelectedItem(int group, int position)
{
    if (!ValidGroup(group))
        return;
    QListWidget* list = groups_[group - 1].list;
    // Clearing comes before the position check, so position 0 or one out of range removes the
    // highlight.
    list->clearSelection();
    if (!ValidItem(group, position))
        return;
    QListWidgetItem* item = list->item(position - 1);
    item->setSelected(true);
    // Moves the current item along with the highlight, and NoUpdate keeps this call from touching
    // the selection just made.
    list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    list->scrollToItem(item);
}

int ListBarWidget::SelectedItem(int group) const
{
    if (!ValidGroup(group))
        return 0;
    const QList<QListWidgetItem*> selected = groups_[group - 1].list->selectedItems();
    return selected.isEmpty() ? 0 : groups_[group - 1].list->row(selected.first()) + 1;
}

// Callers must pass a valid group and position; nothing is checked here. With 3 icons, number 3
// takes icons_[2], while 0 or 4 leaves the item without a picture.
void ListBarWidget::ApplyIcon(int group, int position)
{
    QListWidgetItem* item = groups_[group - 1].list->item(position - 1);
    const int icon = item->data(kIconRole).toInt();
    item->setIcon(icon >= 1 && icon <= icons_.size() ? icons_[icon - 1] : QIcon());
}

void ListBarWidget::SetIcons(const QList<QIcon>& icons)
{
    icons_ = icons;
    for (int g = 1; g <= GroupCount(); ++g)
        for (int p = 1; p <= ItemCount(g); ++p)
            ApplyIcon(g, p);
}

int ListBarWidget::IconCount() const
{
    return static_cast<int>(icons_.size());
}

void ListBarWidget::SetBackColor(const QColor& color)
{
    back_ = color;
    ApplyColors();
}

void ListBarWidget::SetForeColor(const QColor& color)
{
    fore_ = color;
    ApplyColors();
}

QColor ListBarWidget::BackColor() const
{
    return back_;
}

QColor ListBarWidget::ForeColor() const
{
    return fore_;
}

void ListBarWidget::ApplyColors()
{
    // Starts from the present palette, so a colour that is not valid leaves its roles as they are.
    // AddGroup calls this as well, to colour the new list.
    QPalette pal = palette();
    if (back_.isValid()) {
        pal.setColor(QPalette::Window, back_);
        pal.setColor(QPalette::Base, back_);
    }
    if (fore_.isValid()) {
        pal.setColor(QPalette::WindowText, fore_);
        pal.setColor(QPalette::Text, fore_);
    }
    setPalette(pal);
    for (const Group& g : groups_)
        g.list->setPalette(pal);
}

void ListBarWidget::SetDragStartHandler(DragStartHandler handler)
{
    dragStart_ = std::move(handler);
}

// On success the caller owns the returned data. When the handler refuses, the data is freed and
// `effects` is left unwritten; a handler that does not touch the effects allows a move.
QMimeData* ListBarWidget::BuildDragData(int group, int position, Qt::DropActions* effects) const
{
    if (!dragStart_ || !ValidItem(group, position))
        return nullptr;
    auto data = std::make_unique<QMimeData>();
    Qt::DropActions allowed = Qt::MoveAction;
    if (!dragStart_(group, position, *data, allowed))
        return nullptr;
    if (effects)
        *effects = allowed;
    return data.release();
}

void ListBarWidget::StartItemDrag(int group, int position)
{
    Qt::DropActions effects;
    QMimeData* data = BuildDragData(group, position, &effects);
    if (data == nullptr)
        return;
    // The QDrag takes over the data, and Qt disposes of the drag object after exec.
    auto* drag = new QDrag(groups_[group - 1].list);
    drag->setMimeData(data);
    // For icon number 0 this asks for index -1, and value() answers with a null icon instead of
    // failing, so the drag goes without a picture.
    const QIcon icon = icons_.value(ItemIcon(group, position) - 1);
    if (!icon.isNull())
        drag->setPixmap(icon.pixmap(24, 24));
    // Blocks until the drop or cancel. The result is not used: a completed move takes no item out
    // of the list here.
    drag->exec(effects, Qt::MoveAction);
}

void ListBarWidget::Repaint()
{
    // Lists paint on their viewports, so repainting the bar alone would not redraw the items at
    // once.
    for (const Group& g : groups_)
        g.list->viewport()->repaint();
    repaint();
}

QListWidget* ListBarWidget::ItemList(int group) const
{
    return ValidGroup(group) ? groups_[group - 1].list : nullptr;
}

QToolButton* ListBarWidget::CaptionButton(int group) const
{
    return ValidGroup(group) ? groups_[group - 1].caption : nullptr;
}

} // namespace dv
