#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

namespace dv {

class ImageImporter;
class ObjectImporter;

// What the deferral timer tmr_Async carries out on its next tick.
enum PendingActionCode : int32_t {
    kPendingNone = 0,
    kPendingQuickResearch = 1,
    kPendingReRead = 2,
    kPendingResetDocList = 3,
};

// The main window's import fields: the running importer and the one request
// its events left for the timer.
struct ImportState {
    ImageImporter* cNewImg = nullptr;  // set only while an image import runs
    ObjectImporter* cNewObj = nullptr; // set only while an object import runs
    int32_t PendingAction = kPendingNone;
    int32_t ImportKind = 0; // 1 image, 2 object: who asked for the last quick re-search
    QString ImportHN;
    QDateTime ImportDateTime;
    int32_t ImportNumType = 0; // 1 VN, 2 AN
    QString ImportNum;
};

extern ImportState Imports;

// Runs the image (1) or object (2) importer for the current patient and visit;
// returns when the user has closed it. Called by DoCommand(3/4).
void StartImport(int32_t kind);

// Event handlers of the importers: they only record the request and enable
// tmr_Async.
void ImageImporter_QuickResearch(const QString& newHN, const QDateTime& newDateTime, int32_t newNumType,
                                 const QString& newNum);
void ObjectImporter_QuickResearch(const QDateTime& newDateTime, int32_t newNumType, const QString& newNum);
void Importer_ReReadNode();
void Importer_ResetDocList();

// Tick of tmr_Async: carries out PendingAction once and clears it.
void tmr_Async_Timer();

// True when the current visit fields name a visit of the current result set
// (so of the current patient).
bool CurrentVisitIsListed();

// Searches the import's patient again, widening the period to the new visit's
// date, and makes the new visit current.
void QuickResearch();

} // namespace dv
