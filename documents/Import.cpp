#include "documents/Import.h"

#include "app/SessionState.h"
#include "app/Ui.h"
#include "components/ImageImporter.h"
#include "components/ObjectImporter.h"
#include "documents/DocumentView.h"
#include "documents/ReadNode.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "viewer/frmMain.h"

#include <QTimer>
#include <memory>

namespace dv {

ImportState Imports;

namespace {

void EnableAsyncTimer()
{
    if (MainForm && MainForm->tmr_Async)
        MainForm->tmr_Async->start();
}

// The visit handed to an importer: the current one only when it belongs to
// the patient now searched; otherwise none, so the importer asks for a visit.
struct ImportVisit {
    QString key1;
    QString key2;
    QDateTime date;
    int32_t kind = 0;
    QString number;
};

ImportVisit VisitForImport()
{
    ImportVisit v;
    if (CurrentVisitIsListed()) {
        v.key1 = Session.VisitKey1;
        v.key2 = Session.VisitKey2;
        v.date = Session.VisitDate;
        v.kind = Session.VisitKind;
        v.number = Session.VisitNumber;
    }
    return v;
}

} // namespace

bool CurrentVisitIsListed()
{
    if (Session.VisitKey1.isEmpty() && Session.VisitKey2.isEmpty())
        return false;
    const int count = std::min<int>(Session.VisitCount, Visits.VisitKeys1.size());
    for (int i = 0; i < count && i < Visits.VisitKeys2.size() && i < Visits.VisitIds.size(); ++i) {
        if (Visits.VisitKeys1[i] == Session.VisitKey1 && Visits.VisitKeys2[i] == Session.VisitKey2 &&
            Visits.VisitIds[i] == Session.VisitId)
            return true;
    }
    return false;
}

void StartImport(int32_t kind)
{
    ImportVisit visit = VisitForImport();
    if (kind == 1) {
        auto importer = std::make_unique<ImageImporter>();
        Imports.cNewImg = importer.get();
        QObject::connect(importer.get(), &ImageImporter::QuickResearch, importer.get(), &ImageImporter_QuickResearch);
        QObject::connect(importer.get(), &ImageImporter::ReReadNode, importer.get(), &Importer_ReReadNode);
        QObject::connect(importer.get(), &ImageImporter::ResetDocList, importer.get(), &Importer_ResetDocList);
        ShowWaitCursor();
        importer->Import(Session.Server, visit.key1, visit.key2, Session.CurrentHN, visit.date, visit.kind,
                         visit.number, Session.PatientName);
        ShowNormalCursor();
        Imports.cNewImg = nullptr;
    } else if (kind == 2) {
        auto importer = std::make_unique<ObjectImporter>();
        Imports.cNewObj = importer.get();
        QObject::connect(importer.get(), &ObjectImporter::QuickResearch, importer.get(), &ObjectImporter_QuickResearch);
        QObject::connect(importer.get(), &ObjectImporter::ReReadNode, importer.get(), &Importer_ReReadNode);
        QObject::connect(importer.get(), &ObjectImporter::ResetDocList, importer.get(), &Importer_ResetDocList);
        ShowWaitCursor();
        importer->Import(Session.Server, visit.key1, visit.key2, Session.CurrentHN, visit.date, visit.kind,
                         visit.number, Session.PatientName);
        ShowNormalCursor();
        Imports.cNewObj = nullptr;
    }
}

void ImageImporter_QuickResearch(const QString& newHN, const QDateTime& newDateTime, int32_t newNumType,
                                 const QString& newNum)
{
    Imports.ImportHN = newHN;
    Imports.ImportDateTime = newDateTime;
    Imports.ImportNumType = newNumType;
    Imports.ImportNum = newNum;
    Imports.ImportKind = 1;
    Imports.PendingAction = kPendingQuickResearch;
    EnableAsyncTimer();
}

void ObjectImporter_QuickResearch(const QDateTime& newDateTime, int32_t newNumType, const QString& newNum)
{
    Imports.ImportHN = Session.CurrentHN;
    Imports.ImportDateTime = newDateTime;
    Imports.ImportNumType = newNumType;
    Imports.ImportNum = newNum;
    Imports.ImportKind = 2;
    Imports.PendingAction = kPendingQuickResearch;
    EnableAsyncTimer();
}

void Importer_ReReadNode()
{
    Imports.PendingAction = kPendingReRead;
    EnableAsyncTimer();
}

void Importer_ResetDocList()
{
    Imports.PendingAction = kPendingResetDocList;
    EnableAsyncTimer();
}

void tmr_Async_Timer()
{
    if (MainForm && MainForm->tmr_Async)
        MainForm->tmr_Async->stop();
    // Taken before acting: the action lets events run, and a request that
    // arrives meanwhile must not be wiped out when this one ends.
    const int32_t action = Imports.PendingAction;
    Imports.PendingAction = kPendingNone;
    switch (action) {
    case kPendingQuickResearch:
        QuickResearch();
        break;
    case kPendingReRead: {
        int16_t group = 0;
        int16_t index = 0;
        ReadNode(group, index);
        break;
    }
    case kPendingResetDocList:
        ClearDocumentList();
        break;
    default:
        break;
    }
}

void QuickResearch()
{
    LastSearch.HN = Imports.ImportHN;
    const QDate visitDay = Imports.ImportDateTime.date();
    if (LastSearch.FirstDate.isNull() || QDateTime(LastSearch.FirstDate, QTime(0, 0)) >= Imports.ImportDateTime)
        LastSearch.FirstDate = YearBefore(visitDay);
    // A visit after the period's end would not be found either.
    if (LastSearch.LastDate.isNull() || LastSearch.LastDate < visitDay)
        LastSearch.LastDate = visitDay;
    // Not SearchAgain: it only beeps when the patient came from a remote
    // search, and the new visit would then never show.
    RunSearch(LastSearch.HN, LastSearch.FirstDate, LastSearch.LastDate, LastSearch.NumberKind, LastSearch.VNText,
              LastSearch.ANText, LastSearch.Limit);

    if (Session.VisitCount > 0) {
        const int count = std::min<int>(Session.VisitCount, Visits.VisitDates.size());
        int found = 0;
        for (int i = 0; i < count && i < Visits.VisitKinds.size() && i < Visits.VisitNumbers.size(); ++i) {
            if (Visits.VisitDates[i] == Imports.ImportDateTime && Visits.VisitKinds[i] == Imports.ImportNumType &&
                Visits.VisitNumbers[i] == Imports.ImportNum) {
                found = i + 1;
                break;
            }
        }
        if (found == 0)
            return;
        int16_t group = 1;
        int16_t index = static_cast<int16_t>(found);
        ReadNode(group, index);
        // The keys of the visit found, not of whatever is current should the
        // read have been dropped.
        if (Imports.ImportKind == 1 && Imports.cNewImg) {
            Imports.cNewImg->SetVisitKey2(Visits.VisitKeys2.value(found - 1));
            Imports.cNewImg->SetVisitKey1(Visits.VisitKeys1.value(found - 1));
        }
        return;
    }
    if (Imports.ImportKind == 1 && Imports.cNewImg) {
        Imports.cNewImg->SetPatientName(Session.PatientName);
        // No visit was found, so the current visit fields name no visit of
        // this patient: the importer keeps its own keys.
    }
}

} // namespace dv
