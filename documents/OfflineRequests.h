#pragma once

#include <QString>
#include <cstdint>

namespace dv {

// Asks whether the documents of an off-line visit should be brought back and
// requests them (once per visit); tells the user when they already were.
void AskOfflineRequest(int32_t visitId);

// Lets the user keep or withdraw the pending off-line requests. forceAsk true
// (Exit) asks even after "do not ask again".
void SettleOfflineRequests(bool& forceAsk);
void SettleOfflineRequests(bool&& forceAsk);

// The message texts.
QString OfflineAlreadyRequestedText();
QString OfflineQuestionText();
QString OfflineSettleText();

} // namespace dv
