#pragma once

#include "server/DocumentServer.h"

#include <QString>
#include <QVector>
#include <cstdint>

namespace dv {

// Fewest and most characters a text to find may have, after trimming.
inline constexpr int kFindMinChars = 2;
inline constexpr int kFindMaxChars = 200;

// Title of the messages of Find in Record.
inline const QString kFindTitle = QStringLiteral("Find in Record");

// The last Find in Record: the text, the patient it was for, what the
// server found, and the hit shown last. Alive for the whole run.
struct FindState {
    QString Text;
    QString HN;
    QVector<TextHit> Hits;
    int32_t PagesWaiting = 0;
    bool Truncated = false;
    int Current = 0; // 1-based hit shown last, 0 none
};
extern FindState LastFind;

// How the Find in Record dialog was left: the 1-based hit chosen, 0 none.
extern int FindDialogChoice;

// True when the connected server finds text in pages.
bool FindInRecordServed();
// True when LastFind holds hits of the current patient.
bool HasFindHits();

// Finds `text` in the current patient's pages into LastFind. A text too
// short or too long, a refusal, no hits or a failed call is shown in a
// message box (title "Find in Record") and gives false; a server that
// cannot find at all gives false and shows nothing.
bool RunFind(const QString& text);

// Opens hit `n` (1-based) of LastFind as a person would: its visit from
// the visit list (searched again over a period that holds it when it is
// not listed), its document, and its page with the hit's words outlined
// and scrolled into view. False when it could not be shown.
bool OpenHit(int n);

// The next (step 1) or previous (step -1) hit; a beep past either end or
// without hits.
void StepHit(int step);

// What the result list shows of a hit.
QString HitDateText(const TextHit& hit); // Thai short date of the visit
QString HitSnippetText(const TextHit& hit);
// "... ยังรออ่านข้อความอีก n หน้า" when pages wait for recognition, else empty.
QString PagesWaitingText(int32_t pages);
// How many were found ("พบ n แห่ง", or more than shown).
QString HitCountText(int count, bool truncated);

} // namespace dv
