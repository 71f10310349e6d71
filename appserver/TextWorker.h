#pragma once

// The background recognition of image pages. Every image document is queued
// with its first page (Schema.cpp); recognising the first page queues the
// file's further pages. A page is claimed in the database before it is
// worked on, so servers sharing a database share the queue, and a page is
// recognised once: a claim left by a crash is taken up again after a
// restart, and a page claimed kMaxRecognitionAttempts times without an
// outcome is given up as "no text" instead of being tried for ever.

#include "appserver/Recognizer.h"
#include "appserver/ServerMain.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dv::appserver {

struct ServerState;
class RecognitionPause;

inline constexpr int kMaxRecognitionAttempts = 3;
// A claim older than this is another server's that ended without a word.
inline constexpr int kStaleClaimMinutes = 10;
// Further pages of one file queued at most.
inline constexpr int kMaxPagesPerFile = 2000;

struct PageClaim {
    int pageId = 0;
    int documentId = 0;
    int page = 1;
    int attempts = 0; // with this claim
    QString fileName;
    QString sha256;
};

// Gives back the pages `claimant` held when it stopped (a restart).
void ReleaseClaims(const Database& db, const QString& claimant);
// Takes the next waiting page (the newest first) for `claimant`; nothing
// when no page waits. Pages claimed too often become "no text" on the way.
std::optional<PageClaim> ClaimPage(const Database& db, const QString& claimant);
// Gives a claimed page back as it was (stopped in the middle of it).
void ReturnClaim(const Database& db, const PageClaim& claim);

// The words of pages already recognised, by content digest and page: the
// same file imported again (a demo site's copies) is not recognised again.
class RecognisedCache {
public:
    std::optional<QVector<RecognisedWord>> Find(const QString& sha256, int page);
    void Put(const QString& sha256, int page, const QVector<RecognisedWord>& words);

private:
    std::mutex mutex_;
    std::vector<std::pair<QString, QVector<RecognisedWord>>> entries_; // oldest first
};

// Recognises one claimed page and stores its words, or "no text" when it
// cannot be recognised. False when `cancel` stopped it (the claim is given
// back). `between` is called between the page's words (PageRecognizer). A
// page its recogniser ended on is given back counting the claim.
bool RecognisePage(const Database& db, const PageClaim& claim, TextRecognizer& recognizer,
                   RecognisedCache* cache = nullptr, const std::atomic<bool>* cancel = nullptr,
                   const std::function<void()>& between = {});

// Claims and recognises pages until none waits or `limit` are done; the
// pages done. For tests and benchmarks, on the calling thread.
int RecognisePending(const Database& db, const QString& claimant, TextRecognizer& recognizer, int limit,
                     RecognisedCache* cache = nullptr);

// Puts the calling thread at the recognition threads' priority.
void LowerRecognitionPriority();

// How long recognition holds back, at each word, while the server serves
// calls: the calls and the recognition share the processor's cache and
// memory, and a call beside a busy recognition thread takes longer. Calls
// count until a while after they end, since a client's next call often
// follows at once and a call's way through the network stack starts before
// and ends after its handler.
inline constexpr auto kYieldToCalls = std::chrono::milliseconds(20);
inline constexpr auto kQuietAfterCalls = std::chrono::milliseconds(5);

// The server's recognition threads (config.recognitionThreads, at a low
// priority) over every database with text recognition on. Each recognises
// in a child process of its own when config.recognizerProgram is set
// (RecognizerProcess; held stopped while calls are served), otherwise in
// this process, pausing between words while the server has calls in
// flight. Either way a while at a time, so the queue still moves on a
// server that is never idle.
class RecognitionWorker {
public:
    explicit RecognitionWorker(std::shared_ptr<ServerState> state);
    ~RecognitionWorker(); // stops the pages in hand and gives them back
    RecognitionWorker(const RecognitionWorker&) = delete;
    RecognitionWorker& operator=(const RecognitionWorker&) = delete;

    // Waits until every thread has found no page waiting, looking afresh
    // from now; false when `timeout` passed first.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

private:
    void Run();
    // A recognizer for Run(), made by the loader; nothing once stopping.
    std::unique_ptr<TextRecognizer> TakeRecognizer();
    void Load();
    std::shared_ptr<ServerState> state_;
    QString claimant_;
    std::vector<const Database*> databases_;
    RecognisedCache cache_;
    // Per database (in the order of databases_): pages were stored since its
    // text index was last compacted.
    std::unique_ptr<std::atomic<bool>[]> stored_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    int idleThreads_ = 0;
    int threadCount_ = 0;
    unsigned generation_ = 0; // moved on by WaitUntilIdle: look again
    std::vector<std::thread> threads_;
    // The recognizers are made at the server's own priority, not the
    // workers' lowest: a load cannot be stopped, and at the lowest priority
    // a stop on a busy machine waited many seconds for one.
    std::condition_variable loadWanted_;
    std::condition_variable loadDone_;
    int loadsWanted_ = 0;
    // Before the recognizers: a child's recognizer leaves it when it ends.
    std::unique_ptr<RecognitionPause> pause_;
    std::vector<std::unique_ptr<TextRecognizer>> loaded_;
    std::thread loader_;
};

} // namespace dv::appserver
