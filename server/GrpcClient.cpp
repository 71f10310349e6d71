/*
 * Client side of the document service: it turns the DocumentServer, DocumentSession and
 * UserAccounts interfaces into gRPC calls. The objects handed to the caller share one ClientLink,
 * which holds the stub, the credentials, the token and the rights. New credentials are only noted;
 * the next call that needs them logs on first, and the token it gets then goes with each request.
 * Unary requests go through ClientLink::Call, while downloads and uploads stream under a stall
 * watch and with a SHA-256 digest. Failed calls end as a ServerError. The link has no lock, so one
 * thread must use it; only a prepared download may run elsewhere.
 */
#include "server/GrpcClient.h"

#include "server/ServerError.h"
#include "server/UseReports.h"

#include "appserver/Clock.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <grpcpp/grpcpp.h>
#include <limits>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <system_error>
#include <thread>

namespace dv {

namespace pb = docviewer::v1;

namespace {

// SHA-256 of a transfer, in the hex form the server sends. The system's
// crypto library uses the processor's hash instructions: a scanned page is
// hashed in a fraction of the time of a plain implementation.
class TransferHash {
public:
    TransferHash() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        // When this throws, ctx_ is already constructed, so a context that was allocated but not
        // started is still freed.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw ServerError(kErrServerFault, QStringLiteral("The transfer check cannot be started."));
    }
    void addData(QByteArrayView data) { EVP_DigestUpdate(ctx_.get(), data.data(), size_t(data.size())); }
    // Finalises the context, so it may be called once, and no data may be added afterwards.
    // SHA-256 gives 32 bytes, which toHex turns into 64 lower-case characters; a digest compared
    // with it must be lower case too.
    QByteArray hex()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &n);
        return QByteArray(reinterpret_cast<const char*>(out), int(n)).toHex();
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The digest of a download, taken on a thread of its own behind the writes,
// so hashing a large file costs the receiving loop no time. At most a few
// chunks wait, so memory stays bounded if the hashing falls behind. Without
// its thread it hashes each chunk as it comes.
class HashBehind {
public:
    // The thread starts in the body, when the members it uses are all constructed. If the system
    // has no thread to give, thread_ stays unjoinable, and addData reads that as the sign to hash
    // in place.
    HashBehind()
    {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
        }
    }
    ~HashBehind() { Stop(); }
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    // Takes the chunk by value so that the caller can move it in and no copy is made. It blocks
    // while the queue is full, which slows the receiving loop to the speed of the hashing. It must
    // not be called after hex, which has finalised the digest.
    void addData(std::string data)
    {
        if (!thread_.joinable()) {
            hash_.addData(QByteArrayView(data.data(), qsizetype(data.size())));
            return;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kWaiting; });
        queue_.push_back(std::move(data));
        ready_.notify_one();
    }
    // The digest of everything added, once all of it is hashed.
    QByteArray hex()
    {
        Stop();
        return hash_.hex();
    }

private:
    // With eight chunks waiting, the ninth addData sleeps on room_ until Run takes one out.
    // Besides the queue, the chunk being hashed and the one the blocked caller holds are also in
    // memory.
    static constexpr size_t kWaiting = 8;
    // The worker leaves only when the queue is empty, even after stop_ is set. Chunks queued
    // before Stop are therefore still hashed, which the digest depends on.
    void Run()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopped, and everything added is hashed
            // The chunk is moved out under the lock and hashed without it, so addData can queue
            // the next one meanwhile. There is one worker and the queue is first in, first out, so
            // the chunks reach the hash in the order they came.
            const std::string data = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            lock.unlock();
            hash_.addData(QByteArrayView(data.data(), qsizetype(data.size())));
            lock.lock();
        }
    }
    // Runs from hex and again from the destructor; the second run finds the thread joined and does
    // nothing more. The join is also what lets hex read hash_ without a lock, as the worker has
    // finished with it by then.
    void Stop()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    // Not covered by mutex_: while the thread runs only the thread touches it, and the owner does
    // so after the join or when there is no thread.
    TransferHash hash_;
    // Guards queue_ and stop_.
    std::mutex mutex_;
    std::condition_variable ready_; // a chunk waits, or stop
    std::condition_variable room_;  // the queue has room
    std::deque<std::string> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// Gives a transfer up when its server sends nothing (or, for an upload,
// takes nothing) for kTransferStallLimit: a server that stops in the middle
// of a document holds the caller (the window, for a page the user asked
// for) that long, not until the transfer's deadline. Under the in-process server's test clock it keeps
// that clock's time, which tests move.
class StallWatch {
public:
    // Counting starts here, so a server that never sends a first chunk is given up as well. The
    // watch holds a reference to the context and must be destroyed before it: declare it after the
    // context. Without its thread nothing watches, and the call's own deadline is the only bound.
    explicit StallWatch(grpc::ClientContext& context) : context_(context), last_(NowMs())
    {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
        }
    }
    // Wakes the thread and joins it, so no TryCancel can reach the context once the watch is gone.
    ~StallWatch()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // A chunk came: the limit counts from now.
    void Arrived()
    {
        std::lock_guard lock(mutex_);
        last_ = NowMs();
    }
    // Says that the limit ran out, not that the transfer failed: the watch can fire just as the
    // last data arrives. Callers therefore test it together with a failed status.
    bool GaveUp() const { return gaveUp_.load(); }

private:
    // The steady clock does not jump when the system's time is set, so a clock correction cannot
    // end a transfer or prolong it.
    static qint64 NowMs()
    {
        if (appserver::ClockIsTest())
            return appserver::ClockNowUtc().toMSecsSinceEpoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Run()
    {
        const qint64 limit = std::chrono::milliseconds(kTransferStallLimit).count();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            // Arrived does not wake the thread; it only moves last_, and the thread works out the
            // rest when its old wait ends. With a limit of 30 s and a chunk at second 100, the
            // thread waits until 130. If another chunk came at 120, it finds 20 s left and waits
            // again. An early wake-up does no harm for the same reason.
            const qint64 left = last_ + limit - NowMs();
            if (left <= 0) {
                gaveUp_ = true;
                context_.TryCancel();
                return;
            }
            // A test clock moves only when the test moves it: look again soon.
            wake_.wait_for(lock,
                           std::chrono::milliseconds(appserver::ClockIsTest() ? std::min<qint64>(left, 5) : left));
        }
    }

    grpc::ClientContext& context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    qint64 last_;
    bool stop_ = false;
    // Atomic because the transfer's thread reads it without taking mutex_.
    std::atomic<bool> gaveUp_{false};
    std::thread thread_;
};

// The file a download writes: a private file beside the target, renamed over
// it only once the whole document has arrived and checked out, so a failed
// transfer never leaves a partial or replaced file. Unlike QSaveFile it does
// not wait for the disk: the copy is a working copy, fetched again if lost.
class DownloadTarget {
public:
    // The name pattern is built from target_, so target_ must stay declared before file_.
    // QTemporaryFile replaces the XXXXXX with a unique part. As the file lies in the target's own
    // directory, the later rename stays within one file system.
    explicit DownloadTarget(QString target) : target_(std::move(target)), file_(target_ + QStringLiteral(".XXXXXX")) {}
    bool open() { return file_.open(); }
    // A write the disk took only part of gives no reason; writing the rest
    // fails with the system's (the disk is full, say).
    bool writeAll(const char* data, qint64 size)
    {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped: of
        // 1000 bytes with 600 taken, the next round offers the last 400. Zero bytes taken counts
        // as failure, or the loop could spin for ever.
        while (size > 0) {
            const qint64 written = file_.write(data, size);
            if (written <= 0)
                return false;
            data += written;
            size -= written;
        }
        return true;
    }
    // error_ takes precedence because a failed rename is unknown to file_, and because removing
    // the file can clear the error that file_ held.
    QString errorString() const { return error_.isEmpty() ? file_.errorString() : error_; }
    void cancelWriting() { file_.remove(); }
    // The order matters: flush so that a late write error is found while the target is untouched,
    // close, then rename. On failure the temporary file is removed and the reason is kept for
    // errorString. Call it only after the size and digest have been checked.
    bool commit()
    {
        if (!file_.flush()) {
            error_ = file_.errorString();
            file_.remove();
            return false;
        }
        file_.close();
        // Renaming over a file makes some file systems (ext4) write the new
        // file out to disk at once, as a guard for replace-by-rename; a
        // working copy needs no disk write. An empty file at the target (a
        // caller's placeholder) holds nothing to keep, so it goes first.
        const QFileInfo existing(target_);
        // isFile follows symbolic links, so a link to an empty file would pass it; the isSymLink
        // test leaves such a link to the rename. A target that has content is not removed first,
        // so it stays in place if the rename fails.
        if (existing.isFile() && !existing.isSymLink() && existing.size() == 0)
            QFile::remove(target_);
        if (std::rename(QFile::encodeName(file_.fileName()).constData(), QFile::encodeName(target_).constData()) != 0) {
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            file_.remove();
            return false;
        }
        // Until this point the destructor deletes the temporary file, which cleans up when an
        // exception leaves the transfer. After the rename the document belongs to the target name,
        // and nothing is left to delete.
        file_.setAutoRemove(false);
        return true;
    }

private:
    QString target_;
    QTemporaryFile file_;
    QString error_;
};

const QString kDateFormat = QStringLiteral("yyyy-MM-dd");
const QString kDateTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
constexpr std::chrono::seconds kLogOffDeadline{1};
// The server slows repeated failed log-ons down by up to several seconds.
constexpr std::chrono::seconds kLogOnDeadline{20};
// The interfaces count rows in int16_t, so 32767 is the most that one reply can hand on.
constexpr int kMaxRows = std::numeric_limits<int16_t>::max();

std::string ToStd(const QString& text)
{
    return text.toStdString();
}

QString FromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

// An invalid date travels as an empty string, here and in DateTimeText.
std::string DateText(const QDate& date)
{
    return date.isValid() ? ToStd(date.toString(kDateFormat)) : std::string();
}

std::string DateTimeText(const QDateTime& dateTime)
{
    return dateTime.isValid() ? ToStd(dateTime.toString(kDateTimeFormat)) : std::string();
}

// Accepts both forms: 2024-03-05T14:30:00 keeps its time, while 2024-03-05 fails the first parse
// and becomes midnight of that day. Text in neither form gives an invalid date-time, which the
// caller has to test for.
QDateTime ParseDateTime(const std::string& text)
{
    const QString value = FromStd(text);
    QDateTime parsed = QDateTime::fromString(value, kDateTimeFormat);
    if (!parsed.isValid())
        parsed = QDateTime(QDate::fromString(value, kDateFormat), QTime(0, 0));
    return parsed;
}

// The keys, the hn and the number are all QStrings, so the compiler does not notice two of them
// swapped. Check the order at each caller, as the interface methods do not all list the keys in
// the same order.
void FillVisitRef(pb::VisitRef& ref, const QString& key1, const QString& key2, const QString& hn, const QDateTime& date,
                  int32_t kind, const QString& number)
{
    ref.set_key1(ToStd(key1));
    ref.set_key2(ToStd(key2));
    ref.set_hn(ToStd(hn));
    ref.set_visit_date(DateTimeText(date));
    ref.set_kind(kind);
    ref.set_number(ToStd(number));
}

void FillVisitRef(pb::VisitRef& ref, const VisitAddress& visit)
{
    FillVisitRef(ref, visit.visitKey1, visit.visitKey2, visit.hn, visit.visitDate, visit.visitKind, visit.visitNumber);
}

// Caps before narrowing: 12 rows give 12 and 40000 rows give 32767, where a plain cast would turn
// 40000 into -25536. Rows past the cap are not copied into the caller's arrays.
int16_t RowCount(int rows)
{
    return static_cast<int16_t>(qMin(rows, kMaxRows));
}

// Fills five parallel arrays, where index i is the same document in each, and drops what they held
// before. count must not exceed rows.size(), since Get expects an index in range; callers derive
// it from that size with RowCount.
void FillDocuments(const google::protobuf::RepeatedPtrField<pb::DocumentRow>& rows, int16_t count, TextArray& names,
                   TextArray& files, IntArray& levels, IntArray& types, IntArray& sources)
{
    names.clear();
    files.clear();
    levels.clear();
    types.clear();
    sources.clear();
    for (int i = 0; i < count; ++i) {
        const pb::DocumentRow& row = rows.Get(i);
        names.append(FromStd(row.name()));
        files.append(FromStd(row.file_name()));
        levels.append(row.level());
        types.append(row.type());
        sources.append(row.source());
    }
}

// What the server object and its sub-objects share.
struct ClientLink {
    // Kept beside the stub so that PrepareDownload can make another stub over the same connection.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::DocumentService::Stub> stub;
    std::unique_ptr<UseReportQueue> reports;
    QString className;
    QString host; // as shown in messages
    QString userName;
    QString password;                // memory only, never logged
    bool credentialsChanged = false; // set since the last log-on check
    QString proof;                   // memory only: the password the last FindAccount found the account with
    // Names the session to the server. It is empty when there is none, and PrepareCall then sends
    // no token.
    QString token;
    bool loggedOn = false;
    bool canSearch = false;
    bool canAddDocuments = false;
    bool findInRecord = false; // the server said so when it was activated

    // Logs on with the credentials given since the last check, if any; a
    // failed call leaves them pending for the next check.
    void CheckCredentials()
    {
        if (!credentialsChanged)
            return;
        // If this throws, the flag stays set and the next call tries again. A refused user does
        // not throw: the credentials then count as checked, and no further log-on is tried until a
        // name or password is set again.
        LogOnNow();
        credentialsChanged = false;
    }

    void LogOnNow();
    void LogOffQuietly();

    // Clears the local state only and tells the server nothing. userName, password and
    // credentialsChanged stay, so forgetting a session does not by itself start a new log-on.
    void ForgetSession()
    {
        token.clear();
        loggedOn = false;
        canSearch = false;
        canAddDocuments = false;
    }

    // Throws for a failed call; a refused token means the server ended the
    // session, so the rights are forgotten until the next log-on.
    void Check(const grpc::Status& status, const QString& what)
    {
        if (status.ok())
            return;
        if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED)
            ForgetSession();
        ThrowCallError(status, host, what);
    }

    // The path of the unary requests: log on if needed, send class and token, wait for the answer,
    // and throw unless the status is OK. A returned reply is therefore one the server completed,
    // though its own ok field may still say no. The request and reply types follow from the stub
    // method passed in. Without a session the call still goes out, just without a token, and the
    // server decides.
    template <typename Request, typename Reply>
    Reply Call(grpc::Status (pb::DocumentService::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
               const Request& request, const QString& what, std::chrono::milliseconds deadline = kCallDeadline)
    {
        // New credentials are checked before the call that needs them.
        CheckCredentials();
        grpc::ClientContext context;
        PrepareCall(context, className, token, deadline);
        Reply reply;
        // unique_ptr has no ->* operator, so the method pointer is applied to the raw stub.
        Check((stub.get()->*method)(&context, request, &reply), what);
        return reply;
    }
};

// Uses the stub directly and not Call: credentialsChanged is still set here, so Call would run
// CheckCredentials and come back into this method without end.
void ClientLink::LogOnNow()
{
    // Ends the old session before anything else, which also clears the rights. Each early return
    // below therefore leaves the link logged off, including the one for an empty user name, where
    // no log-on is sent.
    LogOffQuietly();
    if (userName.isEmpty())
        return;
    pb::LogOnRequest request;
    request.set_class_name(ToStd(className));
    request.set_user_name(ToStd(userName));
    request.set_password(ToStd(password));
    grpc::ClientContext context;
    PrepareCall(context, className, QString(), kLogOnDeadline);
    pb::LogOnReply reply;
    const grpc::Status status = stub->LogOn(&context, request, &reply);
    // A refused user is "not logged on", not a failed call.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
        status.error_code() == grpc::StatusCode::PERMISSION_DENIED)
        return;
    Check(status, QStringLiteral("Log On"));
    // A log-on without a token counts as none, because later calls have nothing but the token to
    // show the session with.
    loggedOn = reply.logged_on() && !reply.token().empty();
    if (!loggedOn)
        return;
    token = FromStd(reply.token());
    canSearch = reply.can_search();
    canAddDocuments = reply.can_add_documents();
}

// Ends the server's session of the previous log-on; a dead server only
// delays this by the short deadline.
void ClientLink::LogOffQuietly()
{
    // With no token there is no session to end, so no call is made and a client that never logged
    // on closes without waiting.
    if (token.isEmpty()) {
        ForgetSession();
        return;
    }
    // The session's reports go out before the session ends.
    if (reports)
        reports->Flush(kUseReportFlushBound);
    grpc::ClientContext context;
    PrepareCall(context, className, token, kLogOffDeadline);
    pb::LogOffReply reply;
    // The status is dropped on purpose: this runs from a destructor and before a new log-on, and
    // neither should fail because the old session could not be ended. The local state is forgotten
    // either way.
    stub->LogOff(&context, pb::LogOffRequest(), &reply);
    ForgetSession();
}

// The session object for searching and for a visit's documents. It shares the link, which stays
// alive as long as the session does, but the log-off belongs to GrpcDocumentServer: once that is
// destroyed, calls from here carry no token.
class GrpcSession final : public DocumentSession {
public:
    explicit GrpcSession(std::shared_ptr<ClientLink> link) : link_(std::move(link)) {}

    // Returns the number of rows, which is also the length of each array; index i is the same
    // visit in all of them. The dates, the number kind, the texts and the limit are references by
    // interface but are only read here.
    int16_t SearchPatient(IntArray& onlineFlags, TextArray& serverHosts, TextArray& visitKeys1, IntArray& visitIds,
                          TextArray& visitKeys2, DateArray& visitDates, IntArray& visitKinds, TextArray& visitNumbers,
                          QString& patientName, QString& message, const QString hn, QDate& firstDate, QDate& lastDate,
                          int32_t& numberKind, QString& vnText, QString& anText, int16_t& limit) override
    {
        pb::SearchPatientRequest request;
        request.set_hn(ToStd(hn));
        request.set_first_date(DateText(firstDate));
        request.set_last_date(DateText(lastDate));
        request.set_number_kind(numberKind);
        request.set_vn_text(ToStd(vnText));
        request.set_an_text(ToStd(anText));
        request.set_limit(limit);
        const pb::SearchPatientReply reply = link_->Call(&pb::DocumentService::Stub::SearchPatient, request,
                                                         QStringLiteral("Search Patient"), kSearchDeadline);
        const int16_t count = RowCount(reply.visits_size());
        // Cleared only now, after the call came back: if it throws, the caller's arrays and the
        // marks of the previous search are still as they were.
        onlineFlags.clear();
        serverHosts.clear();
        visitKeys1.clear();
        visitIds.clear();
        visitKeys2.clear();
        visitDates.clear();
        visitKinds.clear();
        visitNumbers.clear();
        newVisits_.clear();
        for (int i = 0; i < count; ++i) {
            const pb::VisitRow& row = reply.visits(i);
            newVisits_.append(row.has_new() ? 1 : 0);
            onlineFlags.append(row.online_flag());
            serverHosts.append(FromStd(row.server_host()));
            visitKeys1.append(FromStd(row.key1()));
            visitIds.append(row.visit_id());
            visitKeys2.append(FromStd(row.key2()));
            visitDates.append(ParseDateTime(row.date_time()));
            visitKinds.append(row.kind());
            visitNumbers.append(FromStd(row.number()));
        }
        patientName = FromStd(reply.patient_name());
        message = FromStd(reply.message());
        return count;
    }

    // Gives images and objects as two separate groups of parallel arrays, each with its own count.
    // The arrays are filled from the reply even when the result is false, so the caller should
    // look at the result and the message first.
    bool ReadVisitDocuments(const QString& visitKey1, const QString& visitKey2, const QString& hn,
                            const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber,
                            TextArray& imageNames, TextArray& imageFiles, IntArray& imageLevels, IntArray& imageTypes,
                            IntArray& imageSources, TextArray& objectNames, TextArray& objectFiles,
                            IntArray& objectLevels, IntArray& objectTypes, IntArray& objectSources, int16_t& imageCount,
                            int16_t& objectCount, QString& message) override
    {
        pb::ReadVisitDocumentsRequest request;
        FillVisitRef(*request.mutable_visit(), visitKey1, visitKey2, hn, visitDate, visitKind, visitNumber);
        const pb::ReadVisitDocumentsReply reply = link_->Call(&pb::DocumentService::Stub::ReadVisitDocuments, request,
                                                              QStringLiteral("Read Visit Documents"), kSearchDeadline);
        imageCount = RowCount(reply.images_size());
        objectCount = RowCount(reply.objects_size());
        FillDocuments(reply.images(), imageCount, imageNames, imageFiles, imageLevels, imageTypes, imageSources);
        FillDocuments(reply.objects(), objectCount, objectNames, objectFiles, objectLevels, objectTypes, objectSources);
        newFiles_.clear();
        // Collects the new files of both groups into one list, matched by file name and not by
        // index. It goes through the whole reply, not just the rows within the capped counts.
        for (const auto* rows : {&reply.images(), &reply.objects()})
            for (const pb::DocumentRow& row : *rows)
                if (row.is_new())
                    newFiles_.append(FromStd(row.file_name()));
        message = FromStd(reply.message());
        return reply.ok();
    }

    // Describes the latest successful SearchPatient: one entry for each returned row, 1 for a
    // visit with something new and 0 otherwise. NewDocumentFiles does the same for the latest
    // ReadVisitDocuments. Both make no call and are empty before the first one.
    IntArray NewVisitMarks() const override { return newVisits_; }
    TextArray NewDocumentFiles() const override { return newFiles_; }

    // visitKey2 comes before visitKey1 in this signature, the other way round from the
    // neighbouring methods, and FillVisitRef takes key1 first. A refusal by the server comes back
    // as false with its message; a call that failed throws instead.
    bool DeleteDocument(const QString& hn, const QDateTime& visitDate, int32_t visitId, const QString& visitKey2,
                        const QString& visitKey1, int32_t visitKind, const QString& visitNumber, int32_t docClass,
                        const QString& name, const QString& fileName, QString& message) override
    {
        pb::DeleteDocumentRequest request;
        FillVisitRef(*request.mutable_visit(), visitKey1, visitKey2, hn, visitDate, visitKind, visitNumber);
        request.set_visit_id(visitId);
        request.set_doc_class(docClass);
        request.set_name(ToStd(name));
        request.set_file_name(ToStd(fileName));
        const pb::DeleteDocumentReply reply =
            link_->Call(&pb::DocumentService::Stub::DeleteDocument, request, QStringLiteral("Delete Document"));
        message = FromStd(reply.message());
        return reply.ok();
    }

    // As with DeleteDocument, false with a message is the server's answer, and an exception means
    // that there was no answer to use.
    bool UpdateDocumentKeys(const QString& visitKey1, const QString& visitKey2, const QString& hn,
                            const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber, int32_t docClass,
                            const QString& presentComment, const QString& newComment, int32_t level, int32_t type,
                            int32_t source, QString& message) override
    {
        pb::UpdateDocumentKeysRequest request;
        FillVisitRef(*request.mutable_visit(), visitKey1, visitKey2, hn, visitDate, visitKind, visitNumber);
        request.set_doc_class(docClass);
        request.set_present_comment(ToStd(presentComment));
        request.set_new_comment(ToStd(newComment));
        request.set_level(level);
        request.set_type(type);
        request.set_source(source);
        const pb::UpdateDocumentKeysReply reply = link_->Call(&pb::DocumentService::Stub::UpdateDocumentKeys, request,
                                                              QStringLiteral("Update Document Keys"));
        message = FromStd(reply.message());
        return reply.ok();
    }

private:
    std::shared_ptr<ClientLink> link_;
    IntArray newVisits_;
    TextArray newFiles_;
};

class GrpcUserAccounts final : public UserAccounts {
public:
    explicit GrpcUserAccounts(std::shared_ptr<ClientLink> link) : link_(std::move(link)) {}

    // An id of 0 means that no account matched, and it clears the proof. The proof lies on the
    // link and not in this object, so it also serves another UserAccounts object of the same
    // server.
    int32_t FindAccount(const QString& userName, const QString& password) override
    {
        pb::FindAccountRequest request;
        request.set_user_name(ToStd(userName));
        request.set_password(ToStd(password));
        const int32_t id =
            link_->Call(&pb::DocumentService::Stub::FindAccount, request, QStringLiteral("Find Account")).account_id();
        // A password change that follows proves the present password with it.
        link_->proof = id != 0 ? password : QString();
        return id;
    }

    void ReadAccount(int32_t accountId, QString& userName, QString&, QString& description, QString& other) override
    {
        // The server keeps only a hash of the password: the caller's stays.
        pb::ReadAccountRequest request;
        request.set_account_id(accountId);
        const pb::ReadAccountReply reply =
            link_->Call(&pb::DocumentService::Stub::ReadAccount, request, QStringLiteral("Read Account"));
        userName = FromStd(reply.user_name());
        description = FromStd(reply.description());
        other = FromStd(reply.other());
    }

    // Needs a FindAccount that succeeded before it on the same link: the present password is not a
    // parameter but is taken from the proof kept there. Without one, an empty present password is
    // sent.
    bool ChangePassword(int32_t accountId, const QString& userName, const QString& newPassword,
                        const QString& description, QString& message) override
    {
        pb::ChangePasswordRequest request;
        request.set_account_id(accountId);
        request.set_user_name(ToStd(userName));
        request.set_new_password(ToStd(newPassword));
        request.set_description(ToStd(description));
        request.set_current_password(ToStd(link_->proof));
        const pb::ChangePasswordReply reply =
            link_->Call(&pb::DocumentService::Stub::ChangePassword, request, QStringLiteral("Change Password"));
        message = FromStd(reply.message());
        return reply.ok();
    }

private:
    std::shared_ptr<ClientLink> link_;
};

// The object that callers hold, and the one that ends the session. Sessions and account objects
// made from it keep the link alive beyond it, but logged off.
class GrpcDocumentServer final : public DocumentServer {
public:
    explicit GrpcDocumentServer(std::shared_ptr<ClientLink> link) : link_(std::move(link)) {}
    // May wait for the pending reports and then up to a second for the log-off, so destroying the
    // server object can hold its thread for a moment.
    ~GrpcDocumentServer() override { link_->LogOffQuietly(); }

    // Only notes the name. Setting a name and then a password thus leads to one log-on with both,
    // at the next call or IsLoggedOn, and not to one with a new name and an old password.
    void SetUserName(const QString& userName) override
    {
        link_->userName = userName;
        link_->credentialsChanged = true;
    }

    void SetPassword(const QString& password) override
    {
        link_->password = password;
        link_->credentialsChanged = true;
    }

    QString GivenUserName() const override { return link_->userName; }
    QString GivenPassword() const override { return link_->password; }

    // Can block and throw, as it makes the pending log-on itself. CanSearch and CanAddDocuments
    // make no call, so right after new credentials they say no until this or another call has
    // checked them.
    bool IsLoggedOn() override
    {
        link_->CheckCredentials();
        return link_->loggedOn;
    }

    // Rights of credentials not yet checked are not granted.
    bool CanSearch() override { return !link_->credentialsChanged && link_->loggedOn && link_->canSearch; }
    bool CanAddDocuments() override { return !link_->credentialsChanged && link_->loggedOn && link_->canAddDocuments; }

    std::unique_ptr<DocumentSession> GetSession() override { return std::make_unique<GrpcSession>(link_); }
    std::unique_ptr<UserAccounts> GetUserAccounts() override { return std::make_unique<GrpcUserAccounts>(link_); }

    // The reply holds nothing that is used; returning without an exception means that the server
    // took the request. The same goes for CancelOfflineRequest.
    void RequestOffline(int32_t visitId) override
    {
        pb::OfflineRequest request;
        request.set_visit_id(visitId);
        link_->Call(&pb::DocumentService::Stub::RequestOffline, request, QStringLiteral("Request Off-line"));
    }

    void CancelOfflineRequest(int32_t visitId) override
    {
        pb::OfflineRequest request;
        request.set_visit_id(visitId);
        link_->Call(&pb::DocumentService::Stub::CancelOfflineRequest, request,
                    QStringLiteral("Cancel Off-line Request"));
    }

    void DownloadDocument(const VisitAddress& visit, const QString& fileName, const QString& name, int32_t docClass,
                          const QString& targetPath, const Progress& progress) override;
    DetachedDownload PrepareDownload(const VisitAddress& visit, const QString& fileName, const QString& name,
                                     int32_t docClass) override;
    UploadResult UploadDocument(const NewDocument& document, const Progress& progress) override;

    // A birth date that is not in ISO form becomes an invalid QDate; the patient is still listed.
    QVector<PatientMatch> FindPatients(const QString& namePart, int32_t maxRows) override
    {
        pb::FindPatientsRequest request;
        request.set_name_part(ToStd(namePart));
        request.set_max_rows(maxRows);
        const pb::FindPatientsReply reply =
            link_->Call(&pb::DocumentService::Stub::FindPatients, request, QStringLiteral("Find Patients"));
        QVector<PatientMatch> matches;
        matches.reserve(reply.patients_size());
        for (const pb::PatientRow& row : reply.patients())
            matches.append({FromStd(row.hn()), FromStd(row.name()),
                            QDate::fromString(FromStd(row.birth_date()), Qt::ISODate), row.sex()});
        return matches;
    }

    // Waits for the server's answer and throws if the use could not be recorded, so a caller can
    // hold an action back until it is on record. ReportImageView hands its record to the queue
    // instead.
    void RecordImageUse(const QString& action, const VisitAddress& visit, const QString& documentName,
                        const QString& detail) override
    {
        pb::RecordImageUseRequest request;
        request.set_action(ToStd(action));
        FillVisitRef(*request.mutable_visit(), visit);
        request.set_document_name(ToStd(documentName));
        request.set_detail(ToStd(detail));
        link_->Call(&pb::DocumentService::Stub::RecordImageUse, request, QStringLiteral("Record Image Use"));
    }

    void ReportImageView(const VisitAddress& visit, const QString& documentName, const QString& detail) override
    {
        // The report goes out with the token of this moment, so pending credentials are checked
        // first; otherwise it would be sent under the previous user's session. This step can block
        // or throw, even though the report itself is only queued.
        link_->CheckCredentials();
        pb::RecordImageUseRequest request;
        request.set_action("view");
        FillVisitRef(*request.mutable_visit(), visit);
        request.set_document_name(ToStd(documentName));
        request.set_detail(ToStd(detail));
        link_->reports->Send(std::move(request), link_->className, link_->token);
    }

    bool FlushReports(std::chrono::milliseconds bound) override { return link_->reports->Flush(bound); }

    bool CanFindInRecord() const override { return link_->findInRecord; }

    // Without server support the base class answers. The flag starts from what the caller of
    // MakeGrpcDocumentServer passed and is only ever lowered here, so a server once found unable
    // to do this stays so for the life of the link.
    FindResult FindInRecord(const QString& hn, const QString& text, int32_t maxHits) override
    {
        if (!link_->findInRecord)
            return DocumentServer::FindInRecord(hn, text, maxHits);
        pb::FindInRecordRequest request;
        request.set_hn(ToStd(hn));
        request.set_text(ToStd(text));
        request.set_max_hits(maxHits);
        pb::FindInRecordReply reply;
        try {
            reply = link_->Call(&pb::DocumentService::Stub::FindInRecord, request, QStringLiteral("Find in Record"),
                                kSearchDeadline);
        } catch (const ServerError& e) {
            // A server that said it could but has not the call (an older one
            // behind the same name) is not asked again.
            if (e.Code() == kErrCannotSupport)
                link_->findInRecord = false;
            throw;
        }
        FindResult result;
        result.ok = reply.ok();
        result.message = FromStd(reply.message());
        result.pagesWaiting = reply.pages_waiting();
        result.truncated = reply.truncated();
        result.hits.reserve(reply.hits_size());
        for (const pb::TextHit& h : reply.hits()) {
            TextHit hit;
            const pb::VisitRef& v = h.visit();
            hit.visit = {FromStd(v.key1()), FromStd(v.key2()),  FromStd(v.hn()), ParseDateTime(v.visit_date()),
                         v.kind(),          FromStd(v.number())};
            // The date in the visit reference comes first; the hit's own date fills in when that
            // one is missing or unreadable. If both are, the date stays invalid.
            if (!hit.visit.visitDate.isValid())
                hit.visit.visitDate = ParseDateTime(h.visit_date());
            hit.visitId = h.visit_id();
            hit.documentName = FromStd(h.document_name());
            hit.fileName = FromStd(h.file_name());
            hit.page = h.page();
            hit.before = FromStd(h.snippet_before());
            hit.hit = FromStd(h.snippet_hit());
            hit.after = FromStd(h.snippet_after());
            // Boxes without an area cannot be marked on the page and are dropped. The hit itself
            // stays, so hits with an empty box list can occur.
            for (const pb::TextBox& b : h.boxes())
                if (b.width() > 0 && b.height() > 0)
                    hit.boxes.append(QRect(b.x(), b.y(), b.width(), b.height()));
            result.hits.append(std::move(hit));
        }
        return result;
    }

private:
    std::shared_ptr<ClientLink> link_;
};

namespace {

// Streams the document of `request` to `targetPath` over `stub`, checking
// its size and digest; a failed call is handed to `check`, which throws.
// Shares nothing with the server object, so it may run on any thread.
void StreamDocument(pb::DocumentService::Stub& stub, const QString& className, const QString& token,
                    const pb::DownloadDocumentRequest& request, const QString& targetPath,
                    const DocumentServer::Progress& progress, const std::function<void(const grpc::Status&)>& check)
{
    const QString fileName = FromStd(request.file_name());
    // Opened before the call starts, so an unwritable folder is reported without troubling the
    // server. If anything below throws, its destructor removes the temporary file.
    DownloadTarget out(targetPath);
    if (!out.open())
        throw ServerError(kErrCannotWrite,
                          QStringLiteral("Cannot write the file %1: %2").arg(targetPath, out.errorString()));

    grpc::ClientContext context;
    PrepareCall(context, className, token, kTransferDeadline);
    std::unique_ptr<grpc::ClientReader<pb::DocumentChunk>> reader = stub.DownloadDocument(&context, request);

    // Declared after the context and the reader so that it is destroyed before them; its thread
    // must not outlive the context it cancels.
    StallWatch stall(context);
    HashBehind hash;
    qint64 total = -1;
    qint64 done = 0;
    QByteArray digest;
    bool first = true;
    bool cancelled = false;
    bool writeFailed = false;
    bool overlong = false;
    pb::DocumentChunk chunk;
    while (reader->Read(&chunk)) {
        stall.Arrived();
        // Only the first chunk's total_size counts; what later chunks say about it is ignored.
        if (first) {
            total = chunk.total_size();
            first = false;
        }
        // Moves the bytes out of the message and then on into the hash, so a chunk is not copied
        // on its way through.
        std::string data = std::move(*chunk.mutable_data());
        // Past the announced size the document is damaged already: nothing
        // more is written, so a lying server cannot fill the disk.
        if (total > 0 && static_cast<qint64>(data.size()) > total - done) {
            overlong = true;
        } else if (!out.writeAll(data.data(), static_cast<qint64>(data.size()))) {
            writeFailed = true;
        } else {
            // The size has to be read before the next line moves the data away. Bytes are written
            // first and hashed after, so the digest covers just what went to the file.
            done += static_cast<qint64>(data.size());
            hash.addData(std::move(data));
            // The digest may come with any chunk, and the last one given counts. It is put in
            // lower case because TransferHash gives lower-case hex.
            if (!chunk.sha256().empty())
                digest = QByteArray::fromStdString(chunk.sha256()).toLower();
            // Called on the receiving thread after each written chunk, so a slow callback slows
            // the transfer. Returning false stops it.
            if (progress && !progress(done, total))
                cancelled = true;
        }
        if (writeFailed || cancelled || overlong) {
            context.TryCancel();
            // Finish belongs after Read has returned false, so whatever is still on its way is
            // read and dropped. The cancel before it makes this end soon instead of running
            // through the rest of the document.
            while (reader->Read(&chunk)) {
            }
            break;
        }
    }
    const grpc::Status status = reader->Finish();
    // The local reasons are tested before the status: after our own TryCancel the status may just
    // say cancelled and would hide the full disk or the user's stop behind it. The error text is
    // taken before cancelWriting, which can clear it.
    if (writeFailed) {
        const QString error = out.errorString();
        out.cancelWriting();
        throw ServerError(kErrCannotWrite, QStringLiteral("Cannot write the file %1: %2").arg(targetPath, error));
    }
    if (cancelled) {
        out.cancelWriting();
        throw ServerError(kErrCancelled, QStringLiteral("The transfer of %1 was stopped.").arg(fileName));
    }
    // The watch ends a call by cancelling it, so the status alone would read as a cancel by the
    // user. A call that still finished well is kept, even if the limit ran out at the last moment.
    if (!status.ok() && stall.GaveUp()) {
        out.cancelWriting();
        throw ServerError(kErrTimeout, QStringLiteral("The server stopped sending the document %1.").arg(fileName));
    }
    // An overlong document was cancelled by the loop above, so its status says nothing about the
    // server's answer; it goes on to the damage test. check has to throw: if it returned, the code
    // below would go on with a file already removed.
    if (!status.ok() && !overlong) {
        out.cancelWriting();
        check(status);
    }
    // A size of 0 with data means the server did not say; the digest still counts.
    if (overlong || (total > 0 && done != total) || (!digest.isEmpty() && digest != hash.hex())) {
        // The digest is compared last and only if the server sent one, as hex waits for the
        // hashing thread to finish. A document announced with 1000 bytes that ends at 990 is
        // refused by its size without that wait.
        out.cancelWriting();
        throw ServerError(kErrServerFault, QStringLiteral("The document %1 arrived damaged.").arg(fileName));
    }
    if (!out.commit())
        throw ServerError(kErrCannotWrite,
                          QStringLiteral("Cannot write the file %1: %2").arg(targetPath, out.errorString()));
    // Patient documents are for this user's eyes only.
    QFile::setPermissions(targetPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Builds the request for both kinds of download, so they ask for a document in the same way and
// differ only in the prefetch mark.
pb::DownloadDocumentRequest DownloadRequest(const VisitAddress& visit, const QString& fileName, const QString& name,
                                            int32_t docClass)
{
    pb::DownloadDocumentRequest request;
    FillVisitRef(*request.mutable_visit(), visit);
    request.set_file_name(ToStd(fileName));
    request.set_name(ToStd(name));
    request.set_doc_class(docClass);
    return request;
}

} // namespace

void GrpcDocumentServer::DownloadDocument(const VisitAddress& visit, const QString& fileName, const QString& name,
                                          int32_t docClass, const QString& targetPath, const Progress& progress)
{
    // Streams do not pass through ClientLink::Call, so the pending log-on has to be made here,
    // before the token is read for the arguments below.
    link_->CheckCredentials();
    StreamDocument(*link_->stub, link_->className, link_->token, DownloadRequest(visit, fileName, name, docClass),
                   targetPath, progress,
                   [this](const grpc::Status& status) { link_->Check(status, QStringLiteral("Download Document")); });
}

// Does the part that needs the link, log-on included, on the caller's thread and returns a
// function that does the rest. That function may run after the server object is gone, since it
// holds the channel and its own copies. It carries the token of this moment, so a later log-on
// does not reach it.
DocumentServer::DetachedDownload GrpcDocumentServer::PrepareDownload(const VisitAddress& visit, const QString& fileName,
                                                                     const QString& name, int32_t docClass)
{
    link_->CheckCredentials();
    // Nothing is prepared without a session. The caller gets an empty function and must test for
    // that before calling it.
    if (link_->token.isEmpty())
        return {};
    pb::DownloadDocumentRequest request = DownloadRequest(visit, fileName, name, docClass);
    request.set_prefetch(true);
    // A stub of its own over the same channel, and copies of what the call
    // carries: nothing of the link is touched from the other thread.
    std::shared_ptr<grpc::Channel> channel = link_->channel;
    const QString className = link_->className;
    const QString token = link_->token;
    const QString host = link_->host;
    return [channel, className, token, host, request](const QString& targetPath, const Progress& progress) {
        const std::unique_ptr<pb::DocumentService::Stub> stub = pb::DocumentService::NewStub(channel);
        // Uses ThrowCallError and not ClientLink::Check, because Check may forget the session and
        // so write to the link from the wrong thread. A refused token therefore shows only as an
        // exception here and leaves the link's rights as they are. The reference to host is to the
        // function's own copy, which lives through the call.
        StreamDocument(*stub, className, token, request, targetPath, progress, [&host](const grpc::Status& status) {
            ThrowCallError(status, host, QStringLiteral("Download Document"));
        });
    };
}

// Sends a header, the data in chunks and a trailer with the digest: a file of two and a half
// chunks makes five messages, the last data message being the short one. The digest goes last
// because it is taken while the file is read, so the file is read once. The file is opened before
// the log-on, so an unreadable one costs no call.
UploadResult GrpcDocumentServer::UploadDocument(const NewDocument& document, const Progress& progress)
{
    QFile in(document.localPath);
    if (!in.open(QIODevice::ReadOnly))
        throw ServerError(kErrCannotRead,
                          QStringLiteral("Cannot read the file %1: %2").arg(document.localPath, in.errorString()));
    const qint64 total = in.size();

    link_->CheckCredentials();
    grpc::ClientContext context;
    PrepareCall(context, link_->className, link_->token, kTransferDeadline);
    // The writer keeps this pointer and fills the reply when the call finishes, so the reply must
    // outlive the writer and holds an answer only after an OK status.
    pb::UploadReply reply;
    std::unique_ptr<grpc::ClientWriter<pb::UploadMessage>> writer = link_->stub->UploadDocument(&context, &reply);
    // A server that stops taking chunks blocks a write: given up after the
    // same quiet spell as a download, not at the transfer's deadline.
    StallWatch stall(context);

    pb::UploadMessage message;
    pb::UploadHeader& header = *message.mutable_header();
    FillVisitRef(*header.mutable_visit(), document.visit);
    header.set_patient_name(ToStd(document.patientName));
    header.set_doc_class(document.docClass);
    header.set_comment(ToStd(document.comment));
    header.set_level(document.level);
    header.set_type(document.type);
    header.set_source(document.source);
    header.set_file_name(ToStd(QFileInfo(document.localPath).fileName()));
    header.set_size(total);
    // False means that the stream is broken, not why. The loop is then skipped or left, and Finish
    // below gives the reason. An empty file also skips the loop and goes as header and trailer.
    bool sent = writer->Write(message);

    TransferHash hash;
    qint64 done = 0;
    bool cancelled = false;
    bool readFailed = false;
    while (sent && !in.atEnd()) {
        const QByteArray data = in.read(kUploadChunkBytes);
        // The loop has just seen that the file is not at its end, so an empty read here is an
        // error and not the end of the file.
        if (data.isEmpty()) {
            readFailed = true;
            break;
        }
        message.set_data(data.constData(), static_cast<size_t>(data.size()));
        sent = writer->Write(message);
        // Write waits when the server does not take more, so its return is the sign of life that a
        // received chunk is for a download.
        stall.Arrived();
        hash.addData(data);
        done += data.size();
        if (progress && !progress(done, total)) {
            cancelled = true;
            break;
        }
    }
    // After a failed read or a stop the call is cancelled and no trailer goes out, so the digest
    // is sent only for a file that was read and passed on to its end.
    if (readFailed || cancelled) {
        context.TryCancel();
    } else if (sent) {
        message.mutable_trailer()->set_sha256(hash.hex().toStdString());
        writer->Write(message);
    }
    writer->WritesDone();
    // Gives the server a fresh stall limit to store the document and answer, since the watch still
    // runs while Finish waits.
    stall.Arrived();
    // The reasons are then told apart in the same order as for a download: our own read error or
    // stop first, then the stall, and last the status, which our cancel would otherwise have
    // coloured.
    const grpc::Status status = writer->Finish();
    if (readFailed)
        throw ServerError(kErrCannotRead,
                          QStringLiteral("Cannot read the file %1: %2").arg(document.localPath, in.errorString()));
    if (cancelled)
        throw ServerError(
            kErrCancelled,
            QStringLiteral("The transfer of %1 was stopped.").arg(QFileInfo(document.localPath).fileName()));
    if (!status.ok() && stall.GaveUp())
        throw ServerError(
            kErrTimeout,
            QStringLiteral("The server stopped taking the document %1.").arg(QFileInfo(document.localPath).fileName()));
    // Throws for a failed call, and forgets the session if the token was refused. Past this line
    // the reply is filled in, but its ok field may still carry a refusal with a message.
    link_->Check(status, QStringLiteral("Upload Document"));

    UploadResult result;
    result.ok = reply.ok();
    result.message = FromStd(reply.message());
    result.visitId = reply.visit_id();
    result.visitKey1 = FromStd(reply.key1());
    result.visitKey2 = FromStd(reply.key2());
    result.fileName = FromStd(reply.file_name());
    return result;
}

} // namespace

// Must run before the call starts, on a fresh context, since a ClientContext serves one call only.
// gRPC wants metadata keys in lower case.
void PrepareCall(grpc::ClientContext& context, const QString& className, const QString& token,
                 std::chrono::milliseconds deadline)
{
    // The deadline is a point in time, not a duration, and counts from here: for a stream it
    // covers the whole transfer, not each message.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    context.AddMetadata("docviewer-class", ToStd(className));
    if (!token.isEmpty())
        context.AddMetadata("docviewer-token", ToStd(token));
}

// Throws in each case, the default included, so callers can rely on not coming back. It does not
// test for OK: an OK status would end in the default case as a server fault, so the caller has to
// sort that out first.
void ThrowCallError(const grpc::Status& status, const QString& host, const QString& what)
{
    const QString where = host.isEmpty() ? QStringLiteral("this workstation") : host;
    const QString detail = FromStd(status.error_message());
    // Adds the server's text behind ours, as in "The document application server at host1 is not
    // available. (connection refused)". serverText below instead lets the server's words replace
    // ours, for refusals where the server knows the reason better.
    auto withDetail = [&](const QString& text) {
        return detail.isEmpty() ? text : text + QStringLiteral(" (") + detail + QLatin1Char(')');
    };
    auto serverText = [&](const QString& fallback) { return detail.isEmpty() ? fallback : detail; };
    switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
        throw ServerError(
            kErrServerUnavailable,
            withDetail(QStringLiteral("The document application server at %1 is not available.").arg(where)));
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        throw ServerError(kErrTimeout,
                          QStringLiteral("The document application server at %1 did not answer in time.").arg(where));
    case grpc::StatusCode::UNAUTHENTICATED:
        throw ServerError(kErrAccessDenied,
                          QStringLiteral("You are not logged on to the server, or your session has ended. "
                                         "Please log on again."));
    case grpc::StatusCode::PERMISSION_DENIED:
        throw ServerError(kErrAccessDenied, serverText(QStringLiteral("Access denied.")));
    // The code kErrCannotSupport is more than a message: FindInRecord looks for it to learn that
    // the server lacks the call.
    case grpc::StatusCode::UNIMPLEMENTED:
        throw ServerError(
            kErrCannotSupport,
            withDetail(QStringLiteral("The server at %1 cannot support the request %2.").arg(where, what)));
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::FAILED_PRECONDITION:
        throw ServerError(kErrInvalidArgument, serverText(QStringLiteral("The server refused %1.").arg(what)));
    case grpc::StatusCode::CANCELLED:
        throw ServerError(kErrCancelled, QStringLiteral("%1 was cancelled.").arg(what));
    default:
        throw ServerError(kErrServerFault,
                          withDetail(QStringLiteral("The server at %1 could not carry out %2.").arg(where, what)));
    }
}

// Makes no call itself: the object starts logged off, and the first log-on waits until credentials
// are set and needed. Several servers may share one channel.
std::shared_ptr<DocumentServer> MakeGrpcDocumentServer(std::shared_ptr<grpc::Channel> channel, const QString& className,
                                                       const QString& host, bool findInRecord)
{
    auto link = std::make_shared<ClientLink>();
    link->findInRecord = findInRecord;
    // The stub and the report queue need the channel before it is moved into the link; moved
    // earlier, they would be given a null pointer.
    link->stub = pb::DocumentService::NewStub(channel);
    link->reports = std::make_unique<UseReportQueue>(channel, host);
    link->channel = std::move(channel);
    link->className = className;
    link->host = host;
    return std::make_shared<GrpcDocumentServer>(std::move(link));
}

} // namespace dv
