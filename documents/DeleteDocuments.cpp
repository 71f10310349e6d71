/*
 * Deletes documents of the current visit, either one by dropping a list-bar item on TrashZone or
 * several through frmMultiDel after a click there. WireDeleting connects both ways: the drag start
 * writes the item's position into the drag text, and an event filter turns TrashZone's mouse and
 * drop events into calls of TrashZone_Click and TrashZone_Drop. Both take their names and files
 * from OpenGroupDocuments, which refuses when the bar and the document arrays disagree, and both
 * call ReadNode only after a deletion. The modifiers differ: a drop needs Shift+Ctrl, a click
 * Shift+Ctrl+Alt.
 */
#include "documents/DeleteDocuments.h"

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "documents/DocumentList.h"
#include "documents/ReadNode.h"
#include "documents/frmMultiDel.h"
#include "server/ServerError.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <exception>

namespace dv {

DeleteState Deleting;

namespace {

const QString kErrorTitle = QStringLiteral("Error");
const QString kDeleteTitle = QStringLiteral("Delete Document");

// Watches TrashZone for mouse buttons, clicks and drops; the panel itself
// only draws.
class TrashZoneWatcher : public QObject {
public:
    explicit TrashZoneWatcher(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            // The modifiers are recorded for every button, but only a left press can begin a
            // click. Returning false lets the panel still receive the event.
            auto* me = static_cast<QMouseEvent*>(event);
            TrashZone_MouseButton(ShiftState(me->modifiers()));
            if (me->button() == Qt::LeftButton)
                pressed_ = true;
            return false;
        }
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(event);
            // Must come before TrashZone_Click below, which reads the recorded state: the keys
            // held at the release decide, not those held at the press.
            TrashZone_MouseButton(ShiftState(me->modifiers()));
            // A click needs a left press seen here earlier and a left release still inside the
            // panel, so dragging off the panel cancels it. The release of another button also ends
            // the press.
            const bool click = pressed_ && me->button() == Qt::LeftButton && widget &&
                               widget->rect().contains(me->position().toPoint());
            pressed_ = false;
            if (click)
                TrashZone_Click();
            return false;
        }
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // Every drop is taken, whatever it carries: the drop itself
            // decides (and says "Ping Pong !" without the two keys).
            auto* de = static_cast<QDragMoveEvent*>(event);
            de->setDropAction(Qt::MoveAction);
            de->accept();
            return true;
        }
        case QEvent::Drop: {
            auto* de = static_cast<QDropEvent*>(event);
            // The text and modifiers are copied out now because the event and its data do not
            // outlive this call, while the handler runs later.
            const QMimeData* data = de->mimeData();
            const bool hasText = data && data->hasText();
            const QString text = hasText ? data->text() : QString();
            const int16_t shift = ShiftState(de->modifiers());
            de->setDropAction(Qt::MoveAction);
            de->accept();
            // Carried out after the drag ends, so the drag source is not
            // left waiting behind a message box.
            QTimer::singleShot(0, this, [text, hasText, shift] { TrashZone_Drop(text, hasText, shift); });
            return true;
        }
        default:
            return false;
        }
    }

private:
    bool pressed_ = false;
};

} // namespace

// Other modifiers add nothing, so Shift+Ctrl+Meta still gives 1 + 2 = 3. Callers compare the sum
// for equality, which means an extra Alt (7) does not pass as Shift+Ctrl (3).
int16_t ShiftState(Qt::KeyboardModifiers modifiers)
{
    int16_t s = 0;
    if (modifiers & Qt::ShiftModifier)
        s += 1;
    if (modifiers & Qt::ControlModifier)
        s += 2;
    if (modifiers & Qt::AltModifier)
        s += 4;
    return s;
}

// A missing server is thrown inside the try so that it takes the same path as a failed call: the
// result is false and the message is the exception's text. No exception caught here reaches the
// caller, who sees only the result.
bool DeleteVisitDocument(int32_t Class, const QString& Name, const QString& FileName, bool& ShowErrors)
{
    QString message;
    bool deleted = false;
    try {
        if (!Session.Server)
            throw ServerError(kErrServerUnavailable, QStringLiteral("There is no connection to the document server."));
        const auto session = Session.Server->GetSession();
        deleted = session->DeleteDocument(Session.CurrentHN, Session.VisitDate, Session.VisitId, Session.VisitKey2,
                                          Session.VisitKey1, Session.VisitKind, Session.VisitNumber, Class, Name,
                                          FileName, message);
    } catch (const ServerError& e) {
        deleted = false;
        message = e.Description();
    } catch (const std::exception& e) {
        deleted = false;
        message = QString::fromLocal8Bit(e.what());
    }
    if (!deleted && ShowErrors)
        MsgBox(message, vbOKOnly + vbExclamation, kErrorTitle);
    return deleted;
}

QString ListBarDragText(int position)
{
    return kListBarDragMarker + QString::number(position);
}

// The lists are cleared first, so a false return leaves them empty, though docClass may already be
// set. An open group without items matches a count of 0 and returns true with empty lists, so
// callers must still check their position against the size.
bool OpenGroupDocuments(int32_t& docClass, QStringList& names, QStringList& files)
{
    names.clear();
    files.clear();
    docClass = 0;
    if (!MainForm || !MainForm->ListBar)
        return false;
    ListBarWidget* bar = MainForm->ListBar;
    const int group = bar->OpenGroup();
    const bool images = bar->OpenGroupKey() == QLatin1String("Image");
    docClass = images ? 1 : 2;
    const TextArray& allNames = images ? Documents.ImageNames : Documents.ObjectNames;
    const TextArray& allFiles = images ? Documents.ImageFiles : Documents.ObjectFiles;
    const int count = images ? Documents.ImageCount : Documents.ObjectCount;
    // The bar is emptied whenever the arrays stop describing the current
    // visit, and filled from them when a visit is read: only a bar that shows
    // exactly the arrays' documents may lead to a deletion.
    if (group == 0 || bar->ItemCount(group) != count || allNames.size() < count || allFiles.size() < count)
        return false;
    // Bar items count from 1 and the arrays from 0, so item 1 is compared with element 0. One
    // differing name refuses the whole group.
    for (int i = 1; i <= count; ++i) {
        if (bar->ItemText(group, i) != allNames[i - 1])
            return false;
    }
    names = allNames.mid(0, count);
    files = allFiles.mid(0, count);
    return true;
}

void TrashZone_MouseButton(int16_t shift)
{
    Deleting.TrashShiftState = shift;
}

// Nothing is deleted until the keys, the drag text, the position and the user's answer have all
// passed. Apart from the wrong-keys message, a failed check ends the drop silently.
void TrashZone_Drop(const QString& text, bool hasText, int16_t shift)
{
    if (shift != 3) {
        MsgBox(QStringLiteral("Hey ! .... This is a tough job, เน๊อะ"), vbOKOnly + vbExclamation,
               QStringLiteral("Ping Pong !"));
        return;
    }
    if (!hasText || !text.contains(kListBarDragMarker))
        return;
    bool isNumber = false;
    // What follows the marker is the position: the marker plus "4" gives p = 4, which is names[3]
    // below.
    const int p = text.mid(kListBarDragMarker.size()).trimmed().toInt(&isNumber);
    if (!isNumber || p == 0)
        return;
    int32_t docClass = 0;
    QStringList names;
    QStringList files;
    if (!OpenGroupDocuments(docClass, names, files) || p < 1 || p > names.size())
        return;
    const QString name = names[p - 1];
    const QString file = files[p - 1];
    // Copies, because Session may move to another visit while the question is open; the check
    // after it compares against these.
    const QString visitKey1 = Session.VisitKey1;
    const QString visitKey2 = Session.VisitKey2;
    if (MsgBox(QStringLiteral("Do you really want to delete [") + name + QStringLiteral("] ?"),
               vbOKCancel + vbQuestion + vbDefaultButton2, kDeleteTitle) != vbOK)
        return;
    // Events ran while the question was open: make sure the document still
    // belongs to the visit that is current now.
    int32_t nowClass = 0;
    if (!OpenGroupDocuments(nowClass, names, files) || nowClass != docClass || Session.VisitKey1 != visitKey1 ||
        Session.VisitKey2 != visitKey2 || p > names.size() || names[p - 1] != name || files[p - 1] != file)
        return;
    bool showErrors = true;
    if (DeleteVisitDocument(docClass, name, file, showErrors)) {
        int16_t group = 0;
        int16_t index = 0;
        ReadNode(group, index);
    }
}

void TrashZone_Click()
{
    ResetIdle();
    const bool images = MainForm && MainForm->ListBar && MainForm->ListBar->OpenGroupKey() == QLatin1String("Image");
    const int count = images ? Documents.ImageCount : Documents.ObjectCount;
    if (count == 0)
        return;
    // Cleared before the dialog can run, so that a value left by an earlier deletion does not
    // trigger ReadNode below.
    Deleting.DocumentsDeleted = false;
    if (Deleting.TrashShiftState != 7)
        return;
    int32_t docClass = 0;
    QStringList names;
    QStringList files;
    if (!OpenGroupDocuments(docClass, names, files))
        return;
    if (MainForm)
        MainForm->BeginCommand(true);
    {
        // The inner scope destroys the dialog before EndCommand closes what BeginCommand opened.
        frmMultiDel dialog(docClass, names, files, MainForm);
        dialog.exec();
    }
    if (MainForm)
        MainForm->EndCommand(true);
    if (Deleting.DocumentsDeleted) {
        int16_t group = 0;
        int16_t index = 0;
        ReadNode(group, index);
    }
}

// Call it once per form: each call installs another watcher, and two watchers would both handle
// the same click. TrashZone owns its watcher, which therefore goes away with it.
void WireDeleting(frmMain& form)
{
    if (form.TrashZone) {
        form.TrashZone->setAcceptDrops(true);
        form.TrashZone->installEventFilter(new TrashZoneWatcher(form.TrashZone));
    }
    if (form.ListBar) {
        // Only the position travels in the drag text, not the group; the drop looks it up in
        // whichever group is open by then.
        form.ListBar->SetDragStartHandler([](int, int position, QMimeData& data, Qt::DropActions& effects) {
            data.setText(ListBarDragText(position));
            effects = Qt::MoveAction;
            return true;
        });
    }
}

} // namespace dv
