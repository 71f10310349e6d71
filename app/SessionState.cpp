#include "app/SessionState.h"

#include "search/VisitList.h"
#include "viewer/frmMain.h"

namespace dv {

SessionState Session;

void ClearPatientState()
{
    Session.ImageShown = false;
    Session.VisitId = 0;
    Session.VisitKey2.clear();
    Session.VisitOnline = 0;
    Session.VisitServerHost.clear();
    Session.VisitKey1.clear();
    Session.VisitNumber.clear();
    Session.CurrentHN.clear();
    Session.VisitCount = 0;
    Session.PatientName.clear();

    if (MainForm && MainForm->lblCurPat)
        MainForm->lblCurPat->SetCaption(QString());
    SetStatusText(kPanelDocName, QString());

    // With no visits this also clears VisitKind, the document list and the
    // image view; VisitDate stays until the next visit is chosen.
    FillVisitList();
}

} // namespace dv
