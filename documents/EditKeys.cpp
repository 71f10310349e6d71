/*
 * Opens the key editor for the current document and supplies the display texts for security level,
 * document type and document source. Each text is a short code, " - " and its meaning, and each
 * call builds a new list.
 */
#include "documents/EditKeys.h"

#include "documents/DocumentList.h"
#include "documents/frmEditKey.h"
#include "viewer/frmMain.h"

namespace dv {

// Does nothing, without a message, when no document is current or toolbar button 2 is disabled.
// The dialog is given only its parent window, and exec keeps this call waiting until it closes.
void EditCurrentDocument()
{
    if (CurrentDoc.CurrentDocName.isEmpty())
        return;
    // Toolbar button 2 follows the right to add documents granted at log-on.
    if (!MainForm || !MainForm->Toolbar1 || !MainForm->Toolbar1->IsEnabled(2))
        return;
    frmEditKey dialog(MainForm);
    dialog.exec();
}

QStringList SecurityLevelTexts()
{
    return {QStringLiteral("U - Usual Control"), QStringLiteral("R - Restricted"),
            QStringLiteral("VR - Very Restricted")};
}

// The order is fixed here and not strictly alphabetical: PN comes before PG. Sorting the list
// would move entries to other positions.
QStringList DocumentTypeTexts()
{
    return {QStringLiteral("AR - Autopsy-Report"),
            QStringLiteral("CD - Cardiodiagnostics"),
            QStringLiteral("CS - Consultation"),
            QStringLiteral("DI - Diagnostic Imaging"),
            QStringLiteral("DS - Discharge Summary"),
            QStringLiteral("ER - Emergency Department Report"),
            QStringLiteral("HP - History and Physical Examination"),
            QStringLiteral("OR - Operative Report"),
            QStringLiteral("PC - Psychiatric Consultation"),
            QStringLiteral("PE - Psychiatric History and Physical Examination"),
            QStringLiteral("PN - Procedure Note"),
            QStringLiteral("PG - Progress Note"),
            QStringLiteral("SP - Surgical Pathology"),
            QStringLiteral("TS - Transfer Summary")};
}

QStringList DocumentSourceTexts()
{
    return {QStringLiteral("SI - Scanned Image"),    QStringLiteral("NI - Non-Scanned Imaged"),
            QStringLiteral("SC - Scanned Document"), QStringLiteral("MD - Machine Readable Text Document"),
            QStringLiteral("FT - Formatted Text"),   QStringLiteral("ID - Image Data"),
            QStringLiteral("AD - Audio Data"),       QStringLiteral("OD - Other Application Data")};
}

} // namespace dv
