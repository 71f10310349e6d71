#pragma once

namespace dv {

// Empties the document list bar ListBar and the document view.
void ClearDocumentList();

// Empties the image view and forgets the current document.
void ClearDocumentView();

} // namespace dv
