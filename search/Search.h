#pragma once

#include "search/ThaiDates.h"

#include <QDate>
#include <QString>
#include <cstdint>

namespace dv {

// One search of the current server for the visits of patient HN; fills the
// visit result set, the patient caption and the visit list. Failures are
// shown in a message box and leave the previous list.
void RunSearch(const QString HN, QDate& FirstDate, QDate& LastDate, int32_t& NumberKind, QString& VNText,
               QString& ANText, int16_t& Limit);

// Re-runs LastSearch, or only beeps when the dialog has not searched yet.
void SearchAgain();

} // namespace dv
