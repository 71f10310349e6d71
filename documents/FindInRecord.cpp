/*
 * Searches the current patient's pages for a text and takes the user to a hit. RunFind checks the
 * text, asks the server and replaces LastFind after an accepted answer; OpenHit then brings the
 * hit's visit, document and page on screen in that order, and StepHit moves relative to
 * LastFind.Current. OpenHit works through the same session state and viewer calls as a user's
 * clicks, so it reads that state back after each step to learn whether the step worked.
 */
#include "documents/FindInRecord.h"

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "documents/DocumentList.h"
#include "documents/OpenDocument.h"
#include "documents/ReadNode.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "search/ThaiDates.h"
#include "server/ServerError.h"
#include "viewer/frmMain.h"

#include <algorithm>

namespace dv {

FindState LastFind;
int FindDialogChoice = 0;

namespace {

// The row of the hit's visit in the visit result set, -1 when not listed.
int VisitRow(const TextHit& hit)
{
    // The ids bound the loop, while the keys are read with value(), which gives an empty entry
    // instead of failing when a key list is shorter.
    const int rows = std::min<int>(Session.VisitCount, int(Visits.VisitIds.size()));
    for (int i = 0; i < rows; ++i) {
        // A hit with visitId 0 is matched by its two visit keys; with any other id the keys are
        // not looked at.
        if (hit.visitId != 0 ? Visits.VisitIds[i] == hit.visitId
                             : Visits.VisitKeys1.value(i) == hit.visit.visitKey1 &&
                                   Visits.VisitKeys2.value(i) == hit.visit.visitKey2)
            return i;
    }
    return -1;
}

// Searches the current patient again over the last search's period widened
// to the hit's visit date, with no VN/AN condition, as the user would to
// bring that visit into the list.
void SearchIncluding(const TextHit& hit)
{
    SearchParameters p = LastSearch;
    // The last search serves as a base only if it was for this patient. Otherwise the period
    // starts as today alone and is widened below.
    if (!HasSearched || p.HN != Session.CurrentHN) {
        p = SearchParameters{};
        p.HN = Session.CurrentHN;
        p.LastDate = QDate::currentDate();
        p.FirstDate = p.LastDate;
        p.Limit = 50;
    }
    const QDate date = hit.visit.visitDate.date();
    // A period of 1 to 31 March with a hit on 10 February becomes 10 February to 31 March. A hit
    // without a valid date leaves the period as it is.
    if (date.isValid()) {
        if (!p.FirstDate.isValid() || date < p.FirstDate)
            p.FirstDate = date;
        if (!p.LastDate.isValid() || date > p.LastDate)
            p.LastDate = date;
    }
    // A VN or AN condition left from the last search could filter out the very visit wanted here.
    p.NumberKind = 0;
    p.VNText.clear();
    p.ANText.clear();
    // The widened search becomes the last search, so a later repeat of it covers this visit too.
    LastSearch = p;
    HasSearched = true;
    RunSearch(LastSearch.HN, LastSearch.FirstDate, LastSearch.LastDate, LastSearch.NumberKind, LastSearch.VNText,
              LastSearch.ANText, LastSearch.Limit);
}

// Whether the document list now shows the hit's visit.
bool ShowsVisitOf(const TextHit& hit)
{
    if (hit.visitId != 0 && Session.VisitId != hit.visitId)
        return false;
    // The right visit with no images listed counts as not shown, which makes OpenHit read the
    // visit again.
    return Session.VisitKey1 == hit.visit.visitKey1 && Session.VisitKey2 == hit.visit.visitKey2 &&
           MainForm != nullptr && MainForm->ListBar != nullptr &&
           MainForm->ListBar->ItemCount(MainForm->ListBar->FindGroup(QStringLiteral("Image"))) > 0;
}

} // namespace

bool FindInRecordServed()
{
    return Session.Server != nullptr && Session.Server->CanFindInRecord();
}

bool HasFindHits()
{
    // Hits outlive a change of patient in LastFind, so the HN must match before they may be used.
    return !LastFind.Hits.isEmpty() && !Session.CurrentHN.isEmpty() && LastFind.HN == Session.CurrentHN;
}

bool RunFind(const QString& text)
{
    const QString wanted = text.trimmed();
    // size() counts UTF-16 units, so a Thai vowel sign or tone mark counts as a character of its
    // own.
    if (wanted.size() < kFindMinChars) {
        MsgBox(QStringLiteral("กรุณาพิมพ์ข้อความที่ต้องการค้นหาอย่างน้อย %1 ตัวอักษร").arg(kFindMinChars), vbExclamation,
               kFindTitle);
        return false;
    }
    if (wanted.size() > kFindMaxChars) {
        MsgBox(QStringLiteral("ข้อความที่ต้องการค้นหายาวได้ไม่เกิน %1 ตัวอักษร").arg(kFindMaxChars), vbExclamation, kFindTitle);
        return false;
    }
    if (!FindInRecordServed())
        return false;

    // Results go to a local first: a refused or failed call leaves the hits of the previous find
    // usable.
    FindResult found;
    ShowWaitCursor();
    try {
        found = Session.Server->FindInRecord(Session.CurrentHN, wanted, 0);
    } catch (const ServerError& e) {
        ShowNormalCursor();
        // A server that turns out not to have the call is no error of the
        // user's: Find just goes away.
        if (e.Code() != kErrCannotSupport)
            MsgBox(e.Description(), vbExclamation, kFindTitle);
        return false;
    } catch (const std::exception& e) {
        ShowNormalCursor();
        MsgBox(QString::fromLocal8Bit(e.what()), vbExclamation, kFindTitle);
        return false;
    }
    ShowNormalCursor();
    if (!found.ok) {
        MsgBox(found.message.isEmpty() ? QStringLiteral("The server refused the search.") : found.message,
               vbExclamation, kFindTitle);
        return false;
    }
    // From here the old find is gone even when nothing was found; HasFindHits then gives false.
    // Current 0 lets the first StepHit(1) open hit 1.
    LastFind.Text = wanted;
    LastFind.HN = Session.CurrentHN;
    LastFind.Hits = std::move(found.hits);
    LastFind.PagesWaiting = found.pagesWaiting;
    LastFind.Truncated = found.truncated;
    LastFind.Current = 0;
    if (LastFind.Hits.isEmpty()) {
        QString text = QStringLiteral("ไม่พบข้อความ \"%1\" ในเอกสารของผู้ป่วยรายนี้").arg(wanted);
        const QString waiting = PagesWaitingText(found.pagesWaiting);
        if (!waiting.isEmpty())
            text += QLatin1Char('\r') + waiting;
        MsgBox(text, vbExclamation, kFindTitle);
        return false;
    }
    return true;
}

bool OpenHit(int n)
{
    if (!MainForm || !HasFindHits() || n < 1 || n > LastFind.Hits.size())
        return false;
    // Set before the hit is on screen, so when opening fails the next step goes on from this hit
    // and does not retry the one before it.
    LastFind.Current = n;
    // A copy, so the hit stays whole should LastFind be replaced while the steps below run.
    const TextHit hit = LastFind.Hits[n - 1];
    frmMain& form = *MainForm;

    if (!ShowsVisitOf(hit)) {
        int row = VisitRow(hit);
        // One new search is tried for an unlisted visit; the row is looked up again because the
        // search renews the visit list.
        if (row < 0) {
            SearchIncluding(hit);
            row = VisitRow(hit);
        }
        if (row < 0) {
            MsgBox(QStringLiteral("ไม่พบการมารับบริการ %1 ของหน้านี้ในรายการ").arg(hit.visit.visitNumber), vbExclamation,
                   kFindTitle);
            return false;
        }
        // As a click on the visit in the All group.
        int16_t group = 1;
        // Rows count from 0 and list items from 1: row 0 is item 1.
        int16_t index = int16_t(row + 1);
        ReadNode(group, index);
        // An off-line visit, a server out of reach or a refusal has said so.
        if (!ShowsVisitOf(hit))
            return false;
    }

    int position = 0;
    for (int i = 0; i < Documents.ImageCount && i < Documents.ImageFiles.size(); ++i) {
        if (Documents.ImageFiles[i] == hit.fileName) {
            position = i + 1;
            break;
        }
    }
    if (position == 0) {
        MsgBox(QStringLiteral("ไม่พบเอกสาร \"%1\" ในการมารับบริการครั้งนี้ อาจถูกลบไปแล้ว").arg(hit.documentName), vbExclamation,
               kFindTitle);
        return false;
    }

    // A hit on a later page of a many-page file shows that page.
    const int page = std::max(1, int(hit.page));
    // Loading is skipped when this very page is already displayed, as when stepping between hits
    // on one page.
    if (!(Session.ImageShown && form.ShownImageItem == position && CurrentDoc.CurrentDocKind == 1 &&
          form.ShownFilePage == page)) {
        form.ListBarCurrentItem = int16_t(position);
        ShowCurrentImagePage(page);
        // ShowCurrentImagePage returns nothing, so success is read from the viewer's state. A
        // failed load has already shown its own message.
        if (!Session.ImageShown || form.ShownImageItem != position || form.ShownFilePage != page)
            return false;
    }
    form.ImageX->setFocus(Qt::OtherFocusReason);
    form.ImageX->SetOutlines(hit.boxes);
    form.ImageX->ScrollToOutlines();
    return true;
}

void StepHit(int step)
{
    if (!HasFindHits()) {
        Beep();
        return;
    }
    // With 5 hits and Current 5, step 1 gives 6: a beep, and Current stays 5. With Current 0, step
    // -1 gives -1 and beeps as well.
    const int n = LastFind.Current + step;
    if (n < 1 || n > LastFind.Hits.size()) {
        Beep();
        return;
    }
    OpenHit(n);
}

QString HitDateText(const TextHit& hit)
{
    return ThaiShortDate(hit.visit.visitDate);
}

QString HitSnippetText(const TextHit& hit)
{
    return hit.before + hit.hit + hit.after;
}

QString PagesWaitingText(int32_t pages)
{
    if (pages <= 0)
        return {};
    return QStringLiteral("ยังรออ่านข้อความอีก %1 หน้า ผลการค้นหาอาจยังไม่ครบ").arg(pages);
}

QString HitCountText(int count, bool truncated)
{
    // One arg() fills both %1 places: a truncated count of 50 reads as more than 50 found, first
    // 50 shown.
    if (truncated)
        return QStringLiteral("พบมากกว่า %1 แห่ง แสดง %1 แห่งแรก").arg(count);
    return QStringLiteral("พบ %1 แห่ง").arg(count);
}

} // namespace dv
