#pragma once

#include "viewer/ListBarWidget.h"
#include "viewer/Panel3D.h"

#include <QPointer>
#include <functional>

namespace dv {

// The main window's controls the search shows its results in, and what
// empties the documents of the previous visit; set when the main window is
// built (the search itself knows nothing of the main window or documents).
struct SearchControls {
    QPointer<ListBarWidget> List2; // the visit list
    QPointer<Panel3D> lblCurPat;   // the current-patient banner
    std::function<void()> ClearDocumentList;
};
extern SearchControls SearchView;

// Shows the search's results in these controls.
void WireSearch(ListBarWidget* List2, Panel3D* lblCurPat);

// Rebuilds the visit list List2 of the main window from the visit result set;
// also empties the document list and the document view.
void FillVisitList();

// The user opened visit `position` (1-based) of the result set: the server
// has cleared its new-documents mark, and so does the visit list.
void ClearVisitMark(int position);

} // namespace dv
