#pragma once

#include <QStringList>

namespace dv {

// The Edit Document command (status-bar panels 3 to 6): opens frmEditKey on the
// current document when there is one and the user may add documents.
void EditCurrentDocument();

// Texts of the dialog's code lists in code order: position = code - 1.
QStringList SecurityLevelTexts();
QStringList DocumentTypeTexts();
QStringList DocumentSourceTexts();

} // namespace dv
