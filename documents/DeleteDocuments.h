#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class QMimeData;

namespace dv {

class frmMain;

// The drag text of a document-list item: this marker, then its position.
inline const QString kListBarDragMarker = QStringLiteral("Tormel-frmMain-ListBar");

// State of the two ways of deleting.
struct DeleteState {
    int16_t TrashShiftState = 0;   // modifiers of TrashZone's last mouse-button event: 1 Shift, 2 Ctrl, 4 Alt
    bool DocumentsDeleted = false; // frmMultiDel ran its deletions
};

extern DeleteState Deleting;

// The sum 1 Shift + 2 Ctrl + 4 Alt of these modifiers.
int16_t ShiftState(Qt::KeyboardModifiers modifiers);

// Deletes one document of the current visit on the server; with ShowErrors a
// refusal or failure is shown under "Error". True when it is gone.
bool DeleteVisitDocument(int32_t Class, const QString& Name, const QString& FileName, bool& ShowErrors);

// The drag text of the document at this position.
QString ListBarDragText(int position);

// A drop on TrashZone: text (empty when the data had none) and the modifiers
// at the drop.
void TrashZone_Drop(const QString& text, bool hasText, int16_t shift);
// A mouse-button event on TrashZone records the modifiers.
void TrashZone_MouseButton(int16_t shift);
void TrashZone_Click();

// Connects TrashZone and the list bar's drag start of the main window.
void WireDeleting(frmMain& form);

// The documents of the open list-bar group as the bar shows them, checked
// against the document arrays: empty when the arrays do not belong to what
// the bar shows (after a new search, log-off, off-line or failed read).
// `docClass` gets 1 for images, 2 for objects.
bool OpenGroupDocuments(int32_t& docClass, QStringList& names, QStringList& files);

} // namespace dv
