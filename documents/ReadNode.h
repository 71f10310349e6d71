#pragma once

#include "server/DocumentServer.h"

#include <QString>
#include <cstdint>

namespace dv {

// Reads the visit that item Index of visit-list group Group stands for;
// 0 stands for the group or item read last, so ReadNode(0, 0) re-reads the
// current visit. Nested calls return at once.
void ReadNode(int16_t& Group, int16_t& Index);

// Reads visit Position (1-based) of the visit result set into the document
// list. Called by ReadNode.
void ReadSubject(int16_t Position);

// Called after the Search Patient dialog closes; reads nothing.
void PreReadNode();

// Sorts the first `count` documents of one group ascending by name, ordinal
// comparison, exchanging elements in all five arrays; equal names keep the
// order the exchange scheme gives.
void SortDocuments(TextArray& names, TextArray& files, IntArray& levels, IntArray& types, IntArray& sources,
                   int16_t count);

// The banner caption of the current visit.
QString VisitCaption();

} // namespace dv
