/*
 * Shows the visit result set in a list bar with three groups: all visits, outpatient visits and
 * admissions. FillVisitList adds each visit twice, once to the first group and once to the group
 * of its kind, and ClearVisitMark later removes the mark from both entries. The item keys link the
 * entries back to the result set. WireSearch supplies the two controls, and until then the list
 * steps are skipped.
 */
#include "search/VisitList.h"

#include "app/SessionState.h"
#include "app/Ui.h"
#include "search/Search.h"
#include "search/SearchState.h"

namespace dv {

SearchControls SearchView;

namespace {

// Pictures of the visit list: 1 on-line, 2 off-line.
constexpr int kOnlinePicture = 1;
constexpr int kOfflinePicture = 2;

const QString kNewVisitTip = QStringLiteral("มีเอกสารใหม่ตั้งแต่เปิดดูครั้งล่าสุด");

QString BaseText(int i)
{
    // Kind 2 is an admission; every other value is shown as a VN visit.
    const QString kind = Visits.VisitKinds.value(i) == 2 ? QStringLiteral("AN-") : QStringLiteral("VN-");
    return ThaiShortDate(Visits.VisitDates.value(i)) + QLatin1Char(' ') + kind + Visits.VisitNumbers.value(i);
}

} // namespace

void FillVisitList()
{
    ListBarWidget* list = SearchView.List2;
    if (list) {
        for (int g = 1; g <= 3; ++g)
            list->ClearItems(g);
        list->SetGroupCaption(1, QStringLiteral("All"));
        list->SetGroupCaption(2, QStringLiteral("OPD"));
        list->SetGroupCaption(3, QStringLiteral("IPD"));
    }
    // The documents are emptied even when there is no list control or no visit, so none from the
    // previous visit stay on display.
    if (SearchView.ClearDocumentList)
        SearchView.ClearDocumentList();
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
        // The reference picks the counter that numbers this visit within its own group, so the
        // same increment serves both kinds.
        int& counter = admission ? ipd : opd;
        ++counter;
        ++all;
        const bool isNew = Visits.NewMarks.value(row) != 0;
        list->AddItem(1, i, QStringLiteral("A%1").arg(i), QStringLiteral("%1. ").arg(i) + base, picture);
        list->SetItemMarked(1, i, isNew, kNewVisitTip);
        const int group = admission ? 3 : 2;
        // The key holds the result-set position while the item position is the group's own count.
        // For kinds VN, AN, VN the second group holds K1 and K3 at positions 1 and 2, and the
        // third holds K2 at position 1.
        list->AddItem(group, counter, QStringLiteral("K%1").arg(i), QStringLiteral("%1. ").arg(counter) + base,
                      picture);
        list->SetItemMarked(group, counter, isNew, kNewVisitTip);
    }
    if (all > 0)
        list->SetGroupCaption(1, QStringLiteral("ALL (%1)").arg(all));
    if (opd > 0)
        list->SetGroupCaption(2, QStringLiteral("OPD (%1)").arg(opd));
    if (ipd > 0)
        list->SetGroupCaption(3, QStringLiteral("IPD (%1)").arg(ipd));
    DoEvents();
}

void ClearVisitMark(int position)
{
    const int row = position - 1;
    // The size test also covers a server without marks, whose NewMarks is empty.
    if (row < 0 || row >= Visits.NewMarks.size() || Visits.NewMarks[row] == 0)
        return;
    Visits.NewMarks[row] = 0;
    ListBarWidget* list = SearchView.List2;
    if (!list)
        return;
    list->SetItemMarked(1, position, false);
    // The position within the second or third group is not stored, so the entry is found by its
    // key.
    const QString key = QStringLiteral("K%1").arg(position);
    for (int g = 2; g <= 3; ++g)
        for (int p = 1; p <= list->ItemCount(g); ++p)
            if (list->ItemKey(g, p) == key)
                list->SetItemMarked(g, p, false);
}

void WireSearch(ListBarWidget* List2, Panel3D* lblCurPat)
{
    // ClearDocumentList is not set here and keeps its present value.
    SearchView.List2 = List2;
    SearchView.lblCurPat = lblCurPat;
}

} // namespace dv
