/*
 * Turns a choice in the visit list into the loaded documents of that visit. ReadNode resolves
 * group and item to a row of the visit result set; ReadSubject copies that row into Session,
 * changes the server connection if the visit lies elsewhere, reads the documents and fills the
 * Image and Object groups of the list bar. The last group and item are remembered, so that the
 * same visit can be read again. Two flags turn away nested calls, and exceptions end in these two
 * functions, so callers learn nothing of a failed read.
 */
#include "documents/ReadNode.h"

#include "app/Connection.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "documents/DocumentList.h"
#include "documents/DocumentView.h"
#include "documents/OfflineRequests.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "search/VisitList.h"
#include "server/ServerError.h"
#include "viewer/frmMain.h"

#include <algorithm>
#include <utility>

namespace dv {

namespace {

// Reading state: the guards against nested reads and the visit read last.
bool ReadingVisit = false;
bool ReadingNode = false;
// Both are 0 until a first choice is made; ReadNode(0, 0) then arrives at position 0 and no visit
// is read.
int16_t LastGroup = 0;
int16_t LastIndex = 0;

// Clears a guard on every way out.
class GuardReset {
public:
    // Does not set the flag itself. Create it only after the test for a nested call, or a call
    // that is turned away would clear the guard of the outer one.
    explicit GuardReset(bool& guard) : guard_(guard) {}
    ~GuardReset() { guard_ = false; }
    GuardReset(const GuardReset&) = delete;
    GuardReset& operator=(const GuardReset&) = delete;

private:
    bool& guard_;
};

const QString kNewDocumentTip = QStringLiteral("เอกสารใหม่ตั้งแต่เปิดดูครั้งล่าสุด");

// Levels other than 2 and 3, including unknown ones, get icon 1.
int ImageIcon(int32_t level)
{
    return level == 3 ? 3 : level == 2 ? 2 : 1;
}

// The same choice as ImageIcon, moved up by three: level 2 gives 5 here and 2 there.
int ObjectIcon(int32_t level)
{
    return level == 3 ? 6 : level == 2 ? 5 : 4;
}

// A count the server gave must be backed by all five arrays of its group.
void CheckGroup(int16_t& count, const TextArray& names, const TextArray& files, const IntArray& levels,
                const IntArray& types, const IntArray& sources)
{
    if (count < 0)
        count = 0;
    // The shortest array decides. A count of 5 with only 4 levels is refused, because sorting and
    // filling the bar index all five arrays up to the count; rows beyond the count are ignored.
    const qsizetype rows = std::min({names.size(), files.size(), levels.size(), types.size(), sources.size()});
    if (count > rows)
        throw ServerError(kErrServerFault, QStringLiteral("The document server returned an incomplete document list."));
}

} // namespace

void SortDocuments(TextArray& names, TextArray& files, IntArray& levels, IntArray& types, IntArray& sources,
                   int16_t count)
{
    // Exchange scheme: element i against every later one, ordinal comparison.
    for (int i = 0; i < count - 1; ++i) {
        for (int j = i + 1; j < count; ++j) {
            // Names C, B, A become B, C, A, then A, C, B, then A, B, C. Equal names can change
            // places: B1, B2, A, where B1 and B2 have the same text, ends as A, B2, B1. Digits
            // compare as characters, so "10" comes before "2".
            if (QString::compare(names[i], names[j], Qt::CaseSensitive) > 0) {
                // One document is a row across the five arrays, so they must be exchanged
                // together.
                names.swapItemsAt(i, j);
                files.swapItemsAt(i, j);
                std::swap(levels[i], levels[j]);
                std::swap(types[i], types[j]);
                std::swap(sources[i], sources[j]);
            }
        }
    }
}

// Built from Session alone, so the fields of the visit must be set before the call. Kind 2 gives
// the AN- prefix and any other kind VN-.
QString VisitCaption()
{
    return Session.CurrentHN.trimmed() + QStringLiteral("  ") + Session.PatientName.trimmed() +
           QStringLiteral("        วันที่ ") + ThaiShortDate(Session.VisitDate) + QStringLiteral("  เวลา ") +
           Session.VisitDate.toString(QStringLiteral("hh:mm")) + QStringLiteral("   เลขที่ผู้ป่วย ") +
           (Session.VisitKind == 2 ? QStringLiteral("AN-") : QStringLiteral("VN-")) + Session.VisitNumber.trimmed();
}

void ReadNode(int16_t& Group, int16_t& Index)
{
    if (!MainForm || !MainForm->List2 || MainForm->List2->ItemCount(1) == 0)
        return;
    // Group and Index are references: a zero is replaced in the caller's variable as well. Each is
    // remembered separately, and before the guard test, so a choice turned away as nested is still
    // the one that a later ReadNode(0, 0) reads.
    if (Group != 0)
        LastGroup = Group;
    else
        Group = LastGroup;
    if (Index != 0)
        LastIndex = Index;
    else
        Index = LastIndex;

    if (ReadingNode)
        return;
    ReadingNode = true;
    const GuardReset reset(ReadingNode);
    try {
        const ListBarWidget* list = MainForm->List2;
        // In group 1 the item number is the row itself. Groups 2 and 3 hold it in the item key
        // after one leading character, so a key such as "K12" gives 12. A key without a number, or
        // another group, gives 0, which ReadSubject refuses.
        int position = 0;
        if (Group == 1)
            position = Index;
        else if (Group == 2 || Group == 3)
            position = list->ItemKey(Group, Index).mid(1).toInt();
        // A remembered index can lie past the end once the list has become shorter.
        if (list->ItemCount(Group) < Index)
            return;
        ReadSubject(static_cast<int16_t>(position));
    } catch (...) {
        // A failed read shows nothing; the guard is cleared on the way out.
    }
}

void ReadSubject(int16_t Position)
{
    if (Position <= 0 || Position > Session.VisitCount)
        return;
    if (ReadingVisit)
        return;
    ReadingVisit = true;
    const GuardReset reset(ReadingVisit);

    // Emptied before the Session fields change, so that documents of the previous visit are not
    // left beside the keys of the new one. If the read fails later, the list stays empty.
    ClearDocumentList();
    ListBarWidget* bar = MainForm ? MainForm->ListBar : nullptr;
    try {
        const int row = Position - 1;
        Session.VisitOnline = Visits.OnlineFlags.value(row);
        Session.VisitServerHost = Visits.ServerHosts.value(row);
        Session.VisitKey1 = Visits.VisitKeys1.value(row);
        Session.VisitId = Visits.VisitIds.value(row);
        Session.VisitKey2 = Visits.VisitKeys2.value(row);
        Session.VisitKind = Visits.VisitKinds.value(row);
        Session.VisitNumber = Visits.VisitNumbers.value(row);
        Session.VisitDate = Visits.VisitDates.value(row);
        if (MainForm && MainForm->lblCurPat)
            MainForm->lblCurPat->SetCaption(VisitCaption());

        // Such a visit cannot be read now, so a request is offered for it and the connection stays
        // as it is.
        if (Session.VisitServerHost.isEmpty() || Session.VisitOnline == 0) {
            AskOfflineRequest(Session.VisitId);
            return;
        }

        // Blanks at the ends and letter case do not count: "srv1 " and "SRV1" are one host and
        // keep the connection.
        if (Session.ServerHost.trimmed().toUpper() != Session.VisitServerHost.trimmed().toUpper()) {
            QString visitHost = Session.VisitServerHost;
            if (!ConnectToServer(visitHost, false, false)) {
                MsgBox(QStringLiteral("Can't connect to document server."), vbOKOnly + vbCritical);
                // The failed attempt left the host empty: the most recent
                // server, the one used before, is connected again.
                QString previous = Session.ServerHost;
                ConnectToServer(previous, false, true);
                return;
            }
        }
        Session.ServerHost = Session.VisitServerHost;

        ShowWaitCursor();
        if (bar) {
            // Hidden while it is refilled; both the normal end and the catch block show it again.
            bar->hide();
            bar->ClearItems(1);
            bar->ClearItems(2);
            bar->SetGroupCaption(1, QStringLiteral("Image"));
            bar->SetGroupCaption(2, QStringLiteral("Object"));
        }

        // Thrown only to reach the catch block below, which restores cursor and bar without a
        // message.
        if (!Session.Server)
            throw ServerError(kErrServerUnavailable, QStringLiteral("There is no connection to a document server."));
        const std::unique_ptr<DocumentSession> session = Session.Server->GetSession();
        if (!session)
            throw ServerError(kErrServerFault, QStringLiteral("The document server gave no session."));
        // Read into a local list that replaces Documents only after both groups pass CheckGroup,
        // so an incomplete answer does not get into the shared list.
        DocumentList read;
        QString message;
        const bool ok = session->ReadVisitDocuments(
            Session.VisitKey1, Session.VisitKey2, Session.CurrentHN, Session.VisitDate, Session.VisitKind,
            Session.VisitNumber, read.ImageNames, read.ImageFiles, read.ImageLevels, read.ImageTypes, read.ImageSources,
            read.ObjectNames, read.ObjectFiles, read.ObjectLevels, read.ObjectTypes, read.ObjectSources,
            read.ImageCount, read.ObjectCount, message);

        if (ok) {
            // The server counts this read as opening the visit.
            const TextArray newFiles = session->NewDocumentFiles();
            ClearVisitMark(Position);
            // Uses bar without a test, so call it only where bar is known to be set.
            const auto markNew = [bar, &newFiles](int group, int position, const QString& file) {
                if (newFiles.contains(file))
                    bar->SetItemMarked(group, position, true, kNewDocumentTip);
            };
            CheckGroup(read.ImageCount, read.ImageNames, read.ImageFiles, read.ImageLevels, read.ImageTypes,
                       read.ImageSources);
            CheckGroup(read.ObjectCount, read.ObjectNames, read.ObjectFiles, read.ObjectLevels, read.ObjectTypes,
                       read.ObjectSources);
            Documents = std::move(read);
            DocumentList& d = Documents;
            if (d.ImageCount > 0) {
                // Sorting must come before filling: item i of the bar stands for element i - 1 of
                // the arrays, and later lookups by position rely on that. An empty group keeps its
                // plain caption without a count.
                SortDocuments(d.ImageNames, d.ImageFiles, d.ImageLevels, d.ImageTypes, d.ImageSources, d.ImageCount);
                if (bar) {
                    bar->SetGroupCaption(1, QStringLiteral("Image (%1)").arg(d.ImageCount));
                    for (int i = 1; i <= d.ImageCount; ++i) {
                        bar->AddItem(1, i, QString(), d.ImageNames[i - 1], ImageIcon(d.ImageLevels[i - 1]));
                        markNew(1, i, d.ImageFiles[i - 1]);
                    }
                }
            }
            if (d.ObjectCount > 0) {
                SortDocuments(d.ObjectNames, d.ObjectFiles, d.ObjectLevels, d.ObjectTypes, d.ObjectSources,
                              d.ObjectCount);
                if (bar) {
                    bar->SetGroupCaption(2, QStringLiteral("Object (%1)").arg(d.ObjectCount));
                    for (int i = 1; i <= d.ObjectCount; ++i) {
                        bar->AddItem(2, i, QString(), d.ObjectNames[i - 1], ObjectIcon(d.ObjectLevels[i - 1]));
                        markNew(2, i, d.ObjectFiles[i - 1]);
                    }
                }
            }
        } else {
            // The server refused without throwing, and its own message is shown. ReadingVisit is
            // still set during SearchAgain, so a visit read started from there returns at once.
            ShowNormalCursor();
            MsgBox(message, vbOKOnly + vbExclamation);
            SearchAgain();
        }
        if (bar)
            bar->show();
        ShowNormalCursor();
    } catch (...) {
        // Any failure while reading is silent: the list stays as far as it
        // was filled.
        ShowNormalCursor();
        if (bar)
            bar->show();
    }
}

void PreReadNode() {}

} // namespace dv
