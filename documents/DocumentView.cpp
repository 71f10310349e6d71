/*
 * Resets what the main window shows of a visit's documents. ClearDocumentList empties both
 * list-bar groups and then calls ClearDocumentView, which can also run alone to drop the shown
 * page and keep the list. Both work without a main window, still resetting the shared state.
 */
#include "documents/DocumentView.h"

#include "app/SessionState.h"
#include "app/Ui.h"
#include "documents/DocumentList.h"
#include "documents/Prefetch.h"
#include "viewer/frmMain.h"

namespace dv {

void ClearDocumentList()
{
    if (MainForm && MainForm->ListBar) {
        MainForm->ListBar->ClearItems(1);
        MainForm->ListBar->ClearItems(2);
        MainForm->ListBar->SetGroupCaption(1, QStringLiteral("Image"));
        MainForm->ListBar->SetGroupCaption(2, QStringLiteral("Object"));
        MainForm->ListBarCurrentItem = 0;
        MainForm->ShownImageItem = 0;
        MainForm->OpenObjectItem = 0;
    }
    DoEvents();
    ClearDocumentView();
}

void ClearDocumentView()
{
    // Pages read ahead belong to what was shown.
    CancelPrefetch();
    if (MainForm && MainForm->ImageX)
        MainForm->ImageX->Clear();
    Session.ImageShown = false;
    if (MainForm) {
        MainForm->ShownPage = QImage();
        MainForm->ShownPageTurns = 0;
        MainForm->ShownFilePage = 1;
        MainForm->ShownFilePages = 0;
        MainForm->ResizeX();
    }
    // Back to the defaults of CurrentDocument, where kind 3 means no document. This precedes
    // MarkCurrentDocument, so the marking is done with the cleared record.
    CurrentDoc.CurrentDocName.clear();
    CurrentDoc.CurrentDocKind = 3;
    CurrentDoc.CurrentDocLevel = 3;
    CurrentDoc.CurrentDocType = 3;
    CurrentDoc.CurrentDocSource = 3;
    // Relies on the panel constants being consecutive from kPanelDocName to kPanelSource; tooltips
    // are cleared only from kPanelLevel on.
    for (int panel = kPanelDocName; panel <= kPanelSource; ++panel)
        SetStatusText(panel, QString());
    for (int panel = kPanelLevel; panel <= kPanelSource; ++panel)
        SetStatusToolTip(panel, QString());
    if (MainForm)
        MainForm->MarkCurrentDocument();
    DoEvents();
}

} // namespace dv
