#pragma once

#include "server/DocumentServer.h"

#include <QDate>
#include <QString>
#include <cstdint>

namespace dv {

// The parameters of one search, in the order every search passes them.
struct SearchParameters {
    QString HN;
    QDate FirstDate;
    QDate LastDate;
    int32_t NumberKind = 0; // 0 none, 1 VN, 2 AN
    QString VNText;
    QString ANText;
    int16_t Limit = 0;
};

// The visits of the last search, element 1 at index 0, VisitCount long.
struct VisitResultSet {
    IntArray OnlineFlags;
    TextArray ServerHosts;
    TextArray VisitKeys1;
    IntArray VisitIds;
    TextArray VisitKeys2;
    DateArray VisitDates;
    IntArray VisitKinds;
    TextArray VisitNumbers;
    // 1 where documents came since this user last opened the visit; empty
    // from a server that keeps no such marks.
    IntArray NewMarks;
};

extern VisitResultSet Visits;
extern SearchParameters LastSearch;
extern bool HasSearched;
// How the Search Patient dialog was last left: 1 Search, 2 New Image,
// 3 New Object, 4 Cancel or undecided; 0 at start.
extern int32_t SearchDialogResult;
// Whether the Search Patient dialog takes an HN; set when the main window loads.
extern bool HNEntryEnabled;

} // namespace dv
