#pragma once

namespace dv {

// Rebuilds the visit list List2 of the main window from the visit result set;
// also empties the document list and the document view.
void FillVisitList();

// Empties the document list bar ListBar and the document view.
void ClearDocumentList();

// Empties the image view and forgets the current document.
void ClearDocumentView();

} // namespace dv
