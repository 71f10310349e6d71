/*
 * Defines the search state shared across the program, initially without results.
 */
#include "search/SearchState.h"

namespace dv {

VisitResultSet Visits;
SearchParameters LastSearch;
bool HasSearched = false;
int32_t SearchDialogResult = 0;
bool HNEntryEnabled = false;

} // namespace dv
