#include "search/VisitList.h"

#include "app/SessionState.h"
#include "app/Ui.h"
#include "documents/DocumentList.h"
#include "documents/Prefetch.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "viewer/frmMain.h"

namespace dv {

namespace {

// Pictures of the visit list: 1 on-line, 2 off-line.
constexpr int kOnlinePicture = 1;
constexpr int kOfflinePicture = 2;

QString BaseText(int i)
{
    const QString kind = Visits.VisitKinds.value(i) == 2 ? QStringLiteral("AN-") : QStringLiteral("VN-");
    return ThaiShortDate(Visits.VisitDates.value(i)) + QLatin1Char(' ') + kind + Visits.VisitNumbers.value(i);
}

} // namespace

void FillVisitList()
{
    ListBarWidget* list = MainForm ? MainForm->List2 : nullptr;
    if (list) {
        for (int g = 1; g <= 3; ++g)
            list->ClearItems(g);
        list->SetGroupCaption(1, QStringLiteral("All"));
        list->SetGroupCaption(2, QStringLiteral("OPD"));
        list->SetGroupCaption(3, QStringLiteral("IPD"));
    }
    ClearDocumentList();
    if (Session.VisitCount <= 0) {
        Session.VisitKind = 0;
        Session.VisitNumber.clear();
        return;
    }
    if (!list)
        return;

    int all = 0, opd = 0, ipd = 0;
    for (int i = 1; i <= Session.VisitCount; ++i) {
        const int row = i - 1;
        const QString base = BaseText(row);
        const bool admission = Visits.VisitKinds.value(row) == 2;
        const int picture = Visits.OnlineFlags.value(row) != 0 ? kOnlinePicture : kOfflinePicture;
        int& counter = admission ? ipd : opd;
        ++counter;
        ++all;
        list->AddItem(1, i, QStringLiteral("A%1").arg(i), QStringLiteral("%1. ").arg(i) + base, picture);
        list->AddItem(admission ? 3 : 2, counter, QStringLiteral("K%1").arg(i),
                      QStringLiteral("%1. ").arg(counter) + base, picture);
    }
    if (all > 0)
        list->SetGroupCaption(1, QStringLiteral("ALL (%1)").arg(all));
    if (opd > 0)
        list->SetGroupCaption(2, QStringLiteral("OPD (%1)").arg(opd));
    if (ipd > 0)
        list->SetGroupCaption(3, QStringLiteral("IPD (%1)").arg(ipd));
    DoEvents();
}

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
        MainForm->ResizeX();
    }
    CurrentDoc.CurrentDocName.clear();
    CurrentDoc.CurrentDocKind = 3;
    CurrentDoc.CurrentDocLevel = 3;
    CurrentDoc.CurrentDocType = 3;
    CurrentDoc.CurrentDocSource = 3;
    for (int panel = kPanelDocName; panel <= kPanelSource; ++panel)
        SetStatusText(panel, QString());
    for (int panel = kPanelLevel; panel <= kPanelSource; ++panel)
        SetStatusToolTip(panel, QString());
    if (MainForm)
        MainForm->MarkCurrentDocument();
    DoEvents();
}

} // namespace dv
