// FindInRecord: the recognised text of one patient's pages.

#include "appserver/Call.h"
#include "appserver/Service.h"
#include "appserver/Sql.h"
#include "appserver/TextIndex.h"

#include <algorithm>

namespace dv::appserver {

namespace v1 = docviewer::v1;
using grpc::Status;
using grpc::StatusCode;

namespace {

constexpr int kMaxHnChars = 32;
// Used when the request leaves max_hits at zero or sends a negative number.
constexpr int kDefaultHits = 200;
constexpr int kMostHits = 1000;

} // namespace

// Checks the request from cheap to costly: sizes first, then the patient, then the search itself.
// Each refusal returns before AuditRead, so this code's audit entry is written only for a search
// that ran.
Status DocumentService::FindInRecord(grpc::ServerContext* ctx, const v1::FindInRecordRequest* request,
                                     v1::FindInRecordReply* reply)
{
    // The same right and the same documents as a download: a hit is a look
    // at the page's content.
    return Serve(*state_, ctx, request, {"find in record", "find-text", Need::Read}, [&](Call& call) {
        // Counted in bytes before decoding: 32 * 4 = 128, since a UTF-8 character takes at most
        // four.
        if (request->hn().size() > size_t(kMaxHnChars) * 4)
            return Status(StatusCode::INVALID_ARGUMENT, "HN too long");
        const QString hn = Text(request->hn()).trimmed();
        if (hn.isEmpty())
            return call.Refuse(reply, QStringLiteral("Please choose a patient first."));
        // Measured on the raw bytes first, so a huge text is not decoded.
        const bool huge = request->text().size() > size_t(kMaxFindChars) * 4 + 64;
        // A huge text becomes an empty string here, so the check below must test the flag before
        // the minimum length, or the user would be told the text is too short.
        const QString text = huge ? QString() : FindText(Text(request->text()));
        // Counts code points, not UTF-16 units: a character outside the basic plane counts once,
        // while a Thai vowel or tone mark above a consonant counts as one of its own.
        const qsizetype chars = text.toUcs4().size();
        if (huge || chars > kMaxFindChars)
            return call.Refuse(
                reply, QStringLiteral("The text to find is too long (at most %1 characters).").arg(kMaxFindChars));
        if (chars < kMinFindChars)
            return call.Refuse(reply, QStringLiteral("Please type at least %1 characters to find.").arg(kMinFindChars));
        // With these limits 0 becomes 200, 50 stays 50 and 5000 becomes 1000.
        const int maxHits = request->max_hits() <= 0 ? kDefaultHits : std::min(request->max_hits(), kMostHits);

        QSqlDatabase c = call.Connection();
        const auto name = PatientName(c, hn);
        if (!name)
            return call.Refuse(reply, QStringLiteral("ไม่พบผู้ป่วย HN ") + hn);
        // The search and the count of waiting pages get the same clearance, so both are asked on
        // behalf of the same account.
        const TextFound found = FindPageText(c, hn, text, call.account.clearance, maxHits);
        // A site that recognises no text waits for none.
        const int waiting = call.db->recogniseText ? PagesWaiting(c, hn, call.account.clearance) : 0;
        // The values go into one arg call, which replaces the markers in a single pass. Chained
        // calls would also replace a "%2" typed in the searched text. A cut-off search with 200
        // hits is recorded as "fever": 200 hits (more not shown).
        AuditRead(call, QStringLiteral("find-text"), hn, 0,
                  QStringLiteral("\"%1\": %2 hits%3")
                      .arg(text, QString::number(found.hits.size()),
                           found.truncated ? QStringLiteral(" (more not shown)") : QString()));
        for (const TextMatch& m : found.hits) {
            v1::TextHit* hit = reply->add_hits();
            v1::VisitRef* ref = hit->mutable_visit();
            ref->set_key1(Std(m.visit.key1));
            ref->set_key2(Std(m.visit.key2));
            ref->set_hn(Std(m.visit.hn));
            ref->set_visit_date(Std(m.visit.timeText));
            ref->set_kind(m.visit.kind);
            ref->set_number(Std(m.visit.number));
            hit->set_visit_id(m.visit.id);
            hit->set_visit_date(Std(m.visit.timeText));
            hit->set_document_name(Std(m.documentName));
            hit->set_file_name(Std(m.fileName));
            hit->set_page(m.page);
            hit->set_snippet_before(Std(m.before));
            hit->set_snippet_hit(Std(m.hit));
            hit->set_snippet_after(Std(m.after));
            // A match can carry several rectangles, and each becomes a box of its own.
            for (const QRect& r : m.boxes) {
                v1::TextBox* box = hit->add_boxes();
                box->set_x(r.x());
                box->set_y(r.y());
                box->set_width(r.width());
                box->set_height(r.height());
            }
        }
        // Set even when the hit list is empty: finding nothing is a successful answer, and the
        // waiting count tells the client that some pages could not be searched yet.
        reply->set_ok(true);
        reply->set_truncated(found.truncated);
        reply->set_pages_waiting(waiting);
        return Status::OK;
    });
}

} // namespace dv::appserver
