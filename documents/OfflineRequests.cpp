/*
 * Handles requests for visits whose documents are off-line. AskOfflineRequest adds a visit to the
 * pending list in Offline, and SettleOfflineRequests later keeps or withdraws the whole list.
 * PendingCount, not the array's length, says how many entries are valid, and DontAskAgain silences
 * the settling question until a new request or a forced ask.
 */
#include "documents/OfflineRequests.h"

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "documents/DocumentList.h"

namespace dv {

namespace {

bool IsPending(int32_t visitId)
{
    for (int i = 0; i < Offline.PendingCount && i < Offline.PendingRequests.size(); ++i)
        if (Offline.PendingRequests[i] == visitId)
            return true;
    return false;
}

} // namespace

// Shown both for a repeated request and as the confirmation of a new one.
QString OfflineAlreadyRequestedText()
{
    return QStringLiteral("ข้อมูลได้รับการร้องขอไปแล้ว กรุณารอสักครู่\r\rผู้ใช้สามารถกด F12 เพื่อทำการค้นหาซ้ำอีกครั้ง");
}

QString OfflineQuestionText()
{
    return QStringLiteral("ข้อมูลที่ต้องการเรียกดู มิได้ถูกเก็บอยู่ในระบบในขณะนี้ (off-line)\rต้องการเรียกดูข้อมูลนั้นหรือไม่");
}

QString OfflineSettleText()
{
    return QStringLiteral("ยังมีการร้องขอข้อมูลที่ไม่ได้เก็บอยู่ในระบบอยู่ (off-line)\r"
                          "ยังต้องการเรียกดูข้อมูลนั้นอยู่หรือไม่\r"
                          "\r"
                          "Yes = ต้องการเรียกดูข้อมูล\r"
                          "No = ไม่ต้องการเรียกดูข้อมูลแล้ว\r"
                          "Cancel = ต้องการเรียกดูข้อมูล และไม่ถามคำถามนี้อีก");
}

void AskOfflineRequest(int32_t visitId)
{
    if (IsPending(visitId)) {
        MsgBox(OfflineAlreadyRequestedText(), vbInformation, QStringLiteral("Data Off-Line"));
        return;
    }
    // Cancel is the default button, so a stray Enter requests nothing.
    const int answer =
        MsgBox(OfflineQuestionText(), vbOKCancel + vbCritical + vbDefaultButton2, QStringLiteral("Data Off-Line"));
    if (answer != vbOK)
        return;
    // The request goes first: a visit joins the pending list only once the
    // server has taken it, so a failed request can be made again. Errors
    // reach the caller.
    if (Session.Server)
        Session.Server->RequestOffline(visitId);
    // Drops entries beyond the valid ones. After settling, the array is {0} with count 0; without
    // the cut, adding visit 7 would give {0, 7} and count 2 instead of {7} and 1.
    Offline.PendingRequests.resize(Offline.PendingCount);
    Offline.PendingRequests.push_back(visitId);
    Offline.PendingCount = static_cast<int16_t>(Offline.PendingRequests.size());
    Offline.DontAskAgain = false;
    MsgBox(OfflineAlreadyRequestedText(), vbInformation, QStringLiteral("Data Off-Line"));
}

void SettleOfflineRequests(bool& forceAsk)
{
    if (Offline.PendingCount == 0)
        return;
    if (forceAsk)
        Offline.DontAskAgain = false;
    if (Offline.DontAskAgain)
        return;
    const int answer = MsgBox(OfflineSettleText(), vbYesNoCancel + vbQuestion, QStringLiteral("Document Viewer"));
    // Yes keeps the requests and asks again next time, Cancel keeps them silently, and No falls
    // through to the withdrawal.
    if (answer == vbYes) {
        Offline.DontAskAgain = false;
        return;
    }
    if (answer == vbCancel) {
        Offline.DontAskAgain = true;
        return;
    }
    // A copy of the valid entries, since DoEvents in the loop could let other code change the
    // list.
    const IntArray pending = Offline.PendingRequests.mid(0, Offline.PendingCount);
    for (const int32_t visitId : pending) {
        // The try is inside the loop so that one failed withdrawal does not stop the others.
        try {
            if (Session.Server)
                Session.Server->CancelOfflineRequest(visitId);
        } catch (...) {
            // Withdrawn or not, the list is emptied.
        }
        DoEvents();
    }
    Offline.PendingCount = 0;
    Offline.PendingRequests = IntArray{0};
    Offline.DontAskAgain = false;
}

void SettleOfflineRequests(bool&& forceAsk)
{
    // A named parameter is an lvalue, so this picks the bool& overload and does not call itself.
    // It lets callers pass a literal such as true.
    SettleOfflineRequests(forceAsk);
}

} // namespace dv
