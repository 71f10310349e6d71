/*
 * Runs a patient search against the current server and publishes the answer to the shared session
 * and visit state. RunSearch collects everything in local variables, checks it, and only then
 * replaces the shared values and has FillVisitList rebuild the display. SearchAgain repeats the
 * search with the stored parameters.
 */
#include "search/Search.h"

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "search/SearchState.h"
#include "search/VisitList.h"
#include "server/ServerError.h"

#include <QStringList>
#include <algorithm>

namespace dv {

namespace {

// Rows present in every column of a result set.
int VisitRows(const VisitResultSet& set)
{
    // The shortest column decides: seven columns of 5 and one of 4 give 4 rows, so a count of 5 is
    // refused. NewMarks is left out because a server may keep no marks.
    return int(
        std::min({set.OnlineFlags.size(), set.ServerHosts.size(), set.VisitKeys1.size(), set.VisitIds.size(),
                  set.VisitKeys2.size(), set.VisitDates.size(), set.VisitKinds.size(), set.VisitNumbers.size()}));
}

} // namespace

void RunSearch(const QString HN, QDate& FirstDate, QDate& LastDate, int32_t& NumberKind, QString& VNText,
               QString& ANText, int16_t& Limit)
{
    // The answer lands in a fresh set first, so a failed call keeps the
    // previous list, caption and HN.
    VisitResultSet found;
    QString patientName;
    QString message;
    int16_t count = 0;
    ShowWaitCursor();
    try {
        if (!Session.Server)
            throw ServerError(kErrServerUnavailable, QStringLiteral("There is no connection to a document server."));
        const std::unique_ptr<DocumentSession> session = Session.Server->GetSession();
        if (!session)
            throw ServerError(kErrServerFault, QStringLiteral("The document server gave no session."));
        count =
            session->SearchPatient(found.OnlineFlags, found.ServerHosts, found.VisitKeys1, found.VisitIds,
                                   found.VisitKeys2, found.VisitDates, found.VisitKinds, found.VisitNumbers,
                                   patientName, message, HN, FirstDate, LastDate, NumberKind, VNText, ANText, Limit);
        if (count < 0 || count > VisitRows(found))
            throw ServerError(kErrServerFault,
                              QStringLiteral("The document server returned an incomplete visit list."));
        // Still inside the try block: an exception here discards the visits already found as well.
        found.NewMarks = session->NewVisitMarks();
    } catch (const ServerError& e) {
        // The normal cursor comes back before the message box, which would otherwise wait for the
        // user under the wait cursor.
        ShowNormalCursor();
        MsgBox(e.Description(), vbOKOnly);
        return;
    } catch (const std::exception& e) {
        ShowNormalCursor();
        MsgBox(QString::fromLocal8Bit(e.what()), vbOKOnly);
        return;
    }
    ShowNormalCursor();

    // From here on the shared state changes. Visits and VisitCount must both be set before
    // FillVisitList, which reads them.
    Visits = std::move(found);
    Session.VisitCount = count;
    Session.PatientName = patientName;
    if (SearchView.lblCurPat)
        SearchView.lblCurPat->SetCaption((HN + QStringLiteral("  ") + patientName).trimmed());
    FillVisitList();
    // An empty result is reported only when the dialog was left with Search (1); otherwise the
    // list just stays empty.
    if (Session.VisitCount == 0 && SearchDialogResult == 1)
        MsgBox(NotFoundMessageText(FirstDate, LastDate, message), vbOKOnly + vbExclamation, QStringLiteral("ค้นหาข้อมูล"));
    Session.CurrentHN = HN;
    if (!Session.CurrentHN.isEmpty())
        IdleTimerOnForPatient();
}

void SearchAgain()
{
    if (!HasSearched) {
        Beep();
        return;
    }
    // HN is passed by value, but the other arguments are references into LastSearch, so a change
    // made to them during the call would carry over to the next repeat.
    RunSearch(LastSearch.HN, LastSearch.FirstDate, LastSearch.LastDate, LastSearch.NumberKind, LastSearch.VNText,
              LastSearch.ANText, LastSearch.Limit);
}

} // namespace dv
