#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QString>
#include <QVector>
#include <QWidget>
#include <functional>

class QMimeData;
class QVBoxLayout;
class QToolButton;
class QListWidget;

namespace dv {

class ListBarList;

// A grouped list bar: a stack of group captions, of which exactly one group is
// open and shows its items below its caption. Groups and items are numbered
// from 1, like the rest of the client. Items carry a key, a text and an icon
// number into the bar's icon list (0 = no icon).
//
// Events:
//   GroupClick(group)            a group caption was clicked (the group is open by then)
//   ItemClick(group, position)   an item of the open group was clicked
//   ItemHover(group, position)   the pointer went over or pressed an item; fires
//                                before a drag of that item starts
//   drag start                   through SetDragStartHandler (see there)
class ListBarWidget : public QWidget {
    Q_OBJECT
public:
    explicit ListBarWidget(QWidget* parent = nullptr);
    ~ListBarWidget() override;

    // Groups. AddGroup returns the new group's number. The first group added
    // becomes the open one.
    int AddGroup(const QString& key, const QString& caption);
    int GroupCount() const;
    QString GroupKey(int group) const;
    QString GroupCaption(int group) const;
    void SetGroupCaption(int group, const QString& caption);
    // Number of the group with this key, 0 when there is none.
    int FindGroup(const QString& key) const;

    // The open group: its number (0 only while there are no groups) and key.
    int OpenGroup() const;
    QString OpenGroupKey() const;
    // Opens a group (closing the open one); out-of-range numbers are ignored.
    void SetOpenGroup(int group);

    // Items of one group. AddItem inserts at a 1-based position (0 or past the
    // end appends) and returns the position it took, 0 for a bad group.
    int AddItem(int group, int position, const QString& key, const QString& text, int icon = 0);
    void ClearItems(int group);
    void RemoveItem(int group, int position);
    int ItemCount(int group) const;
    QString ItemKey(int group, int position) const;
    QString ItemText(int group, int position) const;
    int ItemIcon(int group, int position) const;
    void SetItemText(int group, int position, const QString& text);
    void SetItemIcon(int group, int position, int icon);
    // A small mark beside an item's icon (and its tool-tip), for an item
    // that is new to the user; the icon and the text stay as they are.
    void SetItemMarked(int group, int position, bool marked, const QString& toolTip = QString());
    bool ItemMarked(int group, int position) const;
    // Colour of the mark.
    static QColor MarkColor();

    // The highlighted item of a group (0 none). Only this call moves it: a
    // click or a key in the list moves no highlight of its own, so the
    // highlight always names the document the window shows. The item is
    // scrolled into view.
    void SetSelectedItem(int group, int position);
    int SelectedItem(int group) const;

    // The icon list; icon 1 is the first entry.
    void SetIcons(const QList<QIcon>& icons);
    int IconCount() const;

    // Colours of the caption buttons' text and of the item area.
    void SetBackColor(const QColor& color);
    void SetForeColor(const QColor& color);
    QColor BackColor() const;
    QColor ForeColor() const;

    // Drag start: when the user drags an item, the handler fills the drag data
    // and the allowed effects; returning false cancels the drag. Without a
    // handler items cannot be dragged.
    using DragStartHandler = std::function<bool(int group, int position, QMimeData& data, Qt::DropActions& effects)>;
    void SetDragStartHandler(DragStartHandler handler);
    // Runs the handler for one item without starting a real drag (tests, and
    // the drag itself). Returns null when there is no handler or it refused.
    QMimeData* BuildDragData(int group, int position, Qt::DropActions* effects = nullptr) const;

    // Redraws the bar at once.
    void Repaint();

    // The item list of a group (for tests that send real mouse events).
    QListWidget* ItemList(int group) const;
    QToolButton* CaptionButton(int group) const;

Q_SIGNALS:
    void GroupClick(int group);
    void ItemClick(int group, int position);
    void ItemHover(int group, int position);

private:
    friend class ListBarList;
    struct Group {
        QString key;
        QToolButton* caption = nullptr;
        ListBarList* list = nullptr;
    };
    bool ValidGroup(int group) const;
    bool ValidItem(int group, int position) const;
    void ApplyIcon(int group, int position);
    void ApplyColors();
    void StartItemDrag(int group, int position);

    QVBoxLayout* layout_ = nullptr;
    QVector<Group> groups_;
    QList<QIcon> icons_;
    int open_ = 0;
    QColor back_;
    QColor fore_;
    DragStartHandler dragStart_;
};

} // namespace dv
