#pragma once

#include "appserver/AuditCommit.h"
#include "appserver/CallTracker.h"
#include "appserver/ClientAddress.h"
#include "appserver/Guessing.h"
#include "appserver/PasswordPool.h"
#include "appserver/ServerMain.h"
#include "appserver/Sessions.h"
#include "appserver/Site.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QDateTime>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dv::appserver {

// Largest document an upload may carry, and the largest gRPC message.
inline constexpr qint64 kMaxDocumentBytes = 1024LL * 1024 * 1024;
inline constexpr int kMaxMessageBytes = 4 * 1024 * 1024;
inline constexpr int kChunkBytes = 1024 * 1024;
// The largest message the server takes in. Every request but an upload's
// data is small, and clients send uploads in chunks of 64 KiB; a message
// the transport is still receiving is held whole, so this bounds what a
// stream that never finishes its message holds.
inline constexpr int kMaxReceiveBytes = kChunkBytes + 64 * 1024;
inline constexpr int kMaxFindRows = 500;
// Downloads refused without a session that may wait for their request at
// once (to name it in the refusal's row); more are refused unread.
inline constexpr int kSessionlessReads = 8;
// Calls of one session in flight at once. The viewer makes a few at a time;
// one client cannot hold more than this of the handler threads.
inline constexpr int kCallsPerSession = 32;

// What a call holds while it runs, of which only so many may be held at
// once: an account's uploads and downloads, its password checks of a
// session, the downloads refused without a session that wait for their
// request (no account), and every call of a session.
enum class Place { Stream, PasswordCheck, SessionlessRead, SessionCall };
struct PlaceKey {
    Place what = Place::Stream;
    const Database* db = nullptr; // where the account is, when it counts
    int account = 0;
    std::string session; // the token a call presents, for SessionCall
    auto operator<=>(const PlaceKey&) const = default;
};

// State shared by the service's handler threads and the restore worker.
struct ServerState {
    ServerConfig config;
    TrustedProxies trustedProxies;      // config.trustedProxyAddresses, read
    std::unique_ptr<CallTracker> calls; // every call in flight
    std::mutex mutex;                   // guards ownHost and guessing
    QString ownHost;                    // host text of this server's own visits, known once listening
    QString OwnHost()
    {
        std::lock_guard lock(mutex);
        return ownHost;
    }
    GuessingState guessing; // failed log-ons

    // What no caller may take all of: log-on workers, log-ons in flight per
    // address, streams per account, a session's password checks.
    std::unique_ptr<PasswordPool> passwords;
    std::mutex limitsMutex;                // guards the three below
    std::map<std::string, int> logOnsFrom; // peer address -> log-ons in flight
    std::map<PlaceKey, int> placesHeld;    // what calls hold now (HeldPlace); no entry when none
    std::map<QString, qint64> diskClaims;  // content store -> bytes announced by uploads in flight (DiskClaim)

    // Audit rows written together by the restore worker a moment later.
    std::mutex auditMutex;
    std::vector<std::pair<const Database*, AuditRecord>> queuedAudit;
    void QueueAudit(const Database* db, const AuditRecord& row);

    // The audit rows of calls, committed together per database; a call
    // answers once its row is committed.
    std::map<QString, std::unique_ptr<AuditCommitter>> committers; // by database
    AuditCommitter& CommitterOf(const Database& db);

    const Database* DatabaseOf(const QString& className) const;
    // Every distinct database once.
    QVector<const Database*> Databases() const;
    // The one of Databases() that is `db` (classes naming the same database
    // have a copy each): what identifies an account's database.
    const Database* SameDatabase(const Database& db) const;
};

// LogOn is served by the callback API: its delay and password check wait on
// the log-on workers, never on a handler thread.
class DocumentService final
    : public docviewer::v1::DocumentService::WithCallbackMethod_LogOn<docviewer::v1::DocumentService::Service> {
public:
    explicit DocumentService(std::shared_ptr<ServerState> state);

    grpc::Status Activate(grpc::ServerContext*, const docviewer::v1::ActivateRequest*,
                          docviewer::v1::ActivateReply*) override;
    grpc::ServerUnaryReactor* LogOn(grpc::CallbackServerContext*, const docviewer::v1::LogOnRequest*,
                                    docviewer::v1::LogOnReply*) override;
    grpc::Status LogOff(grpc::ServerContext*, const docviewer::v1::LogOffRequest*,
                        docviewer::v1::LogOffReply*) override;
    grpc::Status RequestOffline(grpc::ServerContext*, const docviewer::v1::OfflineRequest*,
                                docviewer::v1::OfflineReply*) override;
    grpc::Status CancelOfflineRequest(grpc::ServerContext*, const docviewer::v1::OfflineRequest*,
                                      docviewer::v1::OfflineReply*) override;
    grpc::Status SearchPatient(grpc::ServerContext*, const docviewer::v1::SearchPatientRequest*,
                               docviewer::v1::SearchPatientReply*) override;
    grpc::Status ReadVisitDocuments(grpc::ServerContext*, const docviewer::v1::ReadVisitDocumentsRequest*,
                                    docviewer::v1::ReadVisitDocumentsReply*) override;
    grpc::Status DeleteDocument(grpc::ServerContext*, const docviewer::v1::DeleteDocumentRequest*,
                                docviewer::v1::DeleteDocumentReply*) override;
    grpc::Status UpdateDocumentKeys(grpc::ServerContext*, const docviewer::v1::UpdateDocumentKeysRequest*,
                                    docviewer::v1::UpdateDocumentKeysReply*) override;
    grpc::Status FindAccount(grpc::ServerContext*, const docviewer::v1::FindAccountRequest*,
                             docviewer::v1::FindAccountReply*) override;
    grpc::Status ReadAccount(grpc::ServerContext*, const docviewer::v1::ReadAccountRequest*,
                             docviewer::v1::ReadAccountReply*) override;
    grpc::Status ChangePassword(grpc::ServerContext*, const docviewer::v1::ChangePasswordRequest*,
                                docviewer::v1::ChangePasswordReply*) override;
    // Served with byte buffers: the request, then DocumentChunk messages
    // framed around slices of the file (the constructor installs it).
    using DownloadStream = grpc::ServerSplitStreamer<docviewer::v1::DownloadDocumentRequest, grpc::ByteBuffer>;
    grpc::Status ServeDownload(grpc::ServerContext*, DownloadStream*);
    grpc::Status UploadDocument(grpc::ServerContext*, grpc::ServerReader<docviewer::v1::UploadMessage>*,
                                docviewer::v1::UploadReply*) override;
    grpc::Status FindPatients(grpc::ServerContext*, const docviewer::v1::FindPatientsRequest*,
                              docviewer::v1::FindPatientsReply*) override;
    grpc::Status RecordImageUse(grpc::ServerContext*, const docviewer::v1::RecordImageUseRequest*,
                                docviewer::v1::RecordImageUseReply*) override;
    // FindInRecord.cpp
    grpc::Status FindInRecord(grpc::ServerContext*, const docviewer::v1::FindInRecordRequest*,
                              docviewer::v1::FindInRecordReply*) override;

private:
    std::shared_ptr<ServerState> state_;
};

// Brings requested off-line visits back after the configured delay.
class RestoreWorker {
public:
    explicit RestoreWorker(std::shared_ptr<ServerState> state);
    ~RestoreWorker();
    RestoreWorker(const RestoreWorker&) = delete;
    RestoreWorker& operator=(const RestoreWorker&) = delete;

private:
    void Run();
    std::shared_ptr<ServerState> state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Writes the queued audit rows, each database's in one transaction.
void WriteQueuedAudit(ServerState& state);

// A visit whose restore failed is tried again this much later.
constexpr int kRestoreRetrySeconds = 60;

// Restores the due requests of one database now; returns visits restored.
int RestoreDueVisits(const Database& db, const QDateTime& now);
// Takes one visit off-line: files to the archive, flag cleared.
bool ArchiveVisit(const Database& db, int visitId);
// Brings one visit on-line again: files back, flag set.
bool RestoreVisit(const Database& db, int visitId);

} // namespace dv::appserver
