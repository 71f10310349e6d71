#include "appserver/TextWorker.h"

#include "appserver/CallTracker.h"
#include "appserver/Clock.h"
#include "appserver/Log.h"
#include "appserver/RecognitionPause.h"
#include "appserver/RecognizerProcess.h"
#include "appserver/Service.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>
#include <QtDebug>
#include <sys/resource.h>
#include <unistd.h>

namespace dv::appserver {

namespace {

// Pages remembered by digest; a demo site has a handful of distinct files.
constexpr size_t kCachedPages = 64;
// How often an idle thread looks for new pages.
constexpr auto kPollInterval = std::chrono::seconds(2);
// How long a thread waits after the database failed.
constexpr auto kFailureWait = std::chrono::seconds(10);

QString StaleBefore()
{
    return TimeText(ClockNow().addSecs(-60LL * kStaleClaimMinutes));
}

// The file of a claimed page: in the content store, or in the archive while
// its visit is off-line.
QString PageFile(const Database& db, const QString& fileName)
{
    for (const QString& dir : {db.contentStore, db.archiveStore}) {
        const QString path = QDir(dir).filePath(fileName);
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

// The worker's writes need not wait for the disk (SQLite): a page whose
// words a power cut took is only waiting again, and recognised again. Its
// commits then hold the write lock, which a searcher's audit row waits for,
// no longer than the write itself.
QSqlDatabase WorkerConnection(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    if (!IsPostgres(db))
        RunKept(c, QStringLiteral("PRAGMA synchronous=NORMAL")).finish();
    return c;
}

void StoreWords(const Database& db, const PageClaim& claim, const QVector<RecognisedWord>& words)
{
    QSqlDatabase c = WorkerConnection(db);
    Transaction t(c);
    StorePageWords(c, claim.documentId, claim.page, words);
    t.Commit();
}

// Queues pages 2.. of a file whose first page is being recognised.
void QueueFurtherPages(const Database& db, const PageClaim& claim, int pages)
{
    if (pages <= 1)
        return;
    QSqlDatabase c = WorkerConnection(db);
    Transaction t(c);
    for (int p = 2; p <= std::min(pages, kMaxPagesPerFile); ++p)
        RunKept(c, QStringLiteral("INSERT INTO page_text (document_id, page) VALUES (?, ?) ON CONFLICT DO NOTHING"),
                {claim.documentId, p})
            .finish();
    t.Commit();
}

const QString kWaitingPage = QStringLiteral(
    "SELECT p.id, p.document_id, p.page, p.attempts, d.file_name, d.sha256 FROM page_text p JOIN documents d ON "
    "d.id = p.document_id WHERE p.state = 'waiting' AND (p.claimed_by = '' OR p.claimed_at < ?) ORDER BY p.id "
    "DESC LIMIT 1");

// Whether a page waits that a claim could take; no write lock taken.
bool ProbeWaiting(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    QSqlQuery& probe = RunKept(c, kWaitingPage, {StaleBefore()});
    const bool any = probe.next();
    probe.finish();
    return any;
}

} // namespace

void ReleaseClaims(const Database& db, const QString& claimant)
{
    QSqlDatabase c = ThreadConnection(db);
    Run(c, QStringLiteral("UPDATE page_text SET claimed_by = '' WHERE claimed_by = ? AND state = 'waiting'"),
        {claimant});
}

std::optional<PageClaim> ClaimPage(const Database& db, const QString& claimant)
{
    QSqlDatabase c = WorkerConnection(db);
    const bool pg = IsPostgres(db);
    const QString& waiting = kWaitingPage;
    while (true) {
        // A look without the write lock first: most looks find nothing.
        if (!ProbeWaiting(db))
            return std::nullopt;
        Transaction t(c);
        QSqlQuery q = Run(c, pg ? waiting + QStringLiteral(" FOR UPDATE OF p SKIP LOCKED") : waiting, {StaleBefore()});
        if (!q.next())
            return std::nullopt;
        PageClaim claim;
        claim.pageId = q.value(0).toInt();
        claim.documentId = q.value(1).toInt();
        claim.page = q.value(2).toInt();
        claim.attempts = q.value(3).toInt() + 1;
        claim.fileName = q.value(4).toString();
        claim.sha256 = q.value(5).toString();
        q.finish();
        if (claim.attempts > kMaxRecognitionAttempts) {
            // Claimed that often without an outcome: it brings its
            // recogniser down, or never finishes. Given up.
            StorePageWords(c, claim.documentId, claim.page, {});
            t.Commit();
            Log(LogLevel::Warning, "recognition-given-up",
                {{"document", QString::number(claim.documentId)}, {"page", QString::number(claim.page)}});
            continue;
        }
        Run(c, QStringLiteral("UPDATE page_text SET claimed_by = ?, claimed_at = ?, attempts = ? WHERE id = ?"),
            {claimant, NowText(), claim.attempts, claim.pageId});
        t.Commit();
        return claim;
    }
}

void ReturnClaim(const Database& db, const PageClaim& claim)
{
    QSqlDatabase c = ThreadConnection(db);
    Run(c, QStringLiteral("UPDATE page_text SET claimed_by = '', attempts = ? WHERE id = ? AND state = 'waiting'"),
        {claim.attempts - 1, claim.pageId});
}

std::optional<QVector<RecognisedWord>> RecognisedCache::Find(const QString& sha256, int page)
{
    const QString key = sha256 + QLatin1Char('#') + QString::number(page);
    std::lock_guard lock(mutex_);
    for (const auto& [k, words] : entries_)
        if (k == key)
            return words;
    return std::nullopt;
}

void RecognisedCache::Put(const QString& sha256, int page, const QVector<RecognisedWord>& words)
{
    const QString key = sha256 + QLatin1Char('#') + QString::number(page);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCachedPages)
        entries_.erase(entries_.begin());
    entries_.emplace_back(key, words);
}

bool RecognisePage(const Database& db, const PageClaim& claim, TextRecognizer& recognizer, RecognisedCache* cache,
                   const std::atomic<bool>* cancel, const std::function<void()>& between)
{
    // Given back counting this claim: tried again, as often as a page is.
    const auto tryAgain = [&] {
        ReturnClaim(db, {claim.pageId, claim.documentId, claim.page, claim.attempts + 1, {}, {}});
    };
    // The recogniser ended on the page: counted against it (after
    // kMaxRecognitionAttempts such claims ClaimPage gives it up), unless no
    // recogniser could be started at all, which is not the page's doing and
    // which the recognition thread reports.
    const auto recognizerEnded = [&](const QString& why) {
        if (!recognizer.Ok() || !recognizer.Available()) {
            ReturnClaim(db, claim);
            return;
        }
        Log(LogLevel::Warning, "recognition-failed",
            {{"document", QString::number(claim.documentId)}, {"page", QString::number(claim.page)}, {"why", why}});
        tryAgain();
    };
    const QString path = PageFile(db, claim.fileName);
    if (path.isEmpty()) {
        // Perhaps between the content store and the archive right now.
        tryAgain();
        return true;
    }
    if (claim.page == 1) {
        const int pages = recognizer.PageCount(path);
        if (pages < 0) {
            recognizerEnded(QStringLiteral("while counting the file's pages"));
            return true;
        }
        if (pages == 0) {
            StoreWords(db, claim, {});
            return true;
        }
        QueueFurtherPages(db, claim, pages);
    }
    if (cache && !claim.sha256.isEmpty())
        if (const auto words = cache->Find(claim.sha256, claim.page)) {
            StoreWords(db, claim, *words);
            return true;
        }
    const RecognitionOutcome outcome = recognizer.RecogniseFile(path, claim.page, cancel, between);
    switch (outcome.kind) {
    case RecognitionOutcome::Unreadable:
        Log(LogLevel::Info, "recognition-no-text",
            {{"document", QString::number(claim.documentId)},
             {"page", QString::number(claim.page)},
             {"why", outcome.error}});
        StoreWords(db, claim, {});
        return true;
    case RecognitionOutcome::Cancelled:
        ReturnClaim(db, claim);
        return false;
    case RecognitionOutcome::Failed:
        recognizerEnded(outcome.error);
        return true;
    case RecognitionOutcome::Words:
        break;
    }
    if (cache && !claim.sha256.isEmpty())
        cache->Put(claim.sha256, claim.page, outcome.words);
    StoreWords(db, claim, outcome.words);
    return true;
}

int RecognisePending(const Database& db, const QString& claimant, TextRecognizer& recognizer, int limit,
                     RecognisedCache* cache)
{
    int done = 0;
    while (done < limit) {
        const auto claim = ClaimPage(db, claimant);
        if (!claim)
            break;
        RecognisePage(db, *claim, recognizer, cache);
        ++done;
    }
    return done;
}

void LowerRecognitionPriority()
{
    // The lowest priority short of none: a search or a download goes first,
    // and the queue still moves on a server that is never idle.
    setpriority(PRIO_PROCESS, pid_t(gettid()), 19);
}

RecognitionWorker::RecognitionWorker(std::shared_ptr<ServerState> state) : state_(std::move(state))
{
    claimant_ = state_->OwnHost();
    for (const Database* db : state_->Databases())
        if (db->recogniseText) {
            databases_.push_back(db);
            ReleaseClaims(*db, claimant_);
        }
    stored_ = std::make_unique<std::atomic<bool>[]>(databases_.size());
    for (size_t i = 0; i < databases_.size(); ++i)
        stored_[i] = true; // compacted once after each start
    threadCount_ = databases_.empty() ? 0 : std::max(0, state_->config.recognitionThreads);
    if (threadCount_ > 0 && !state_->config.recognizerProgram.isEmpty() && state_->calls)
        pause_ = std::make_unique<RecognitionPause>(*state_->calls);
    if (threadCount_ > 0)
        loader_ = std::thread([this] { Load(); }); // started here, so at this thread's priority
    for (int i = 0; i < threadCount_; ++i)
        threads_.emplace_back([this] { Run(); });
}

RecognitionWorker::~RecognitionWorker()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    loadWanted_.notify_all();
    loadDone_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    if (loader_.joinable())
        loader_.join();
}

std::unique_ptr<TextRecognizer> RecognitionWorker::TakeRecognizer()
{
    std::unique_lock lock(mutex_);
    ++loadsWanted_;
    loadWanted_.notify_all();
    loadDone_.wait(lock, [this] { return stop_ || !loaded_.empty(); });
    if (stop_ || loaded_.empty())
        return nullptr;
    std::unique_ptr<TextRecognizer> recognizer = std::move(loaded_.back());
    loaded_.pop_back();
    return recognizer;
}

void RecognitionWorker::Load()
{
    std::unique_lock lock(mutex_);
    while (true) {
        loadWanted_.wait(lock, [this] { return stop_ || loadsWanted_ > 0; });
        if (stop_)
            return;
        --loadsWanted_;
        lock.unlock();
        std::unique_ptr<TextRecognizer> recognizer;
        if (!state_->config.recognizerProgram.isEmpty()) {
            recognizer = std::make_unique<RecognizerProcess>(state_->config.recognizerProgram, pause_.get(), &stop_);
            if (!recognizer->Ok() && !stop_) {
                // A child that cannot recognise at all: perhaps this
                // process can.
                Log(LogLevel::Warning, "recognition-in-process", {{"why", recognizer->Error()}});
                recognizer.reset();
            }
        }
        if (!recognizer)
            recognizer = std::make_unique<PageRecognizer>();
        lock.lock();
        loaded_.push_back(std::move(recognizer));
        loadDone_.notify_all();
    }
}

bool RecognitionWorker::WaitUntilIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (threadCount_ == 0)
        return false;
    ++generation_;
    idleThreads_ = 0;
    wake_.notify_all();
    return idle_.wait_for(lock, timeout, [this] { return idleThreads_ >= threadCount_ || stop_; }) && threadCount_ > 0;
}

void RecognitionWorker::Run()
{
    LowerRecognitionPriority();
    // Made with the first page: loading the language data takes time and
    // memory a server with nothing to recognise need not spend.
    std::unique_ptr<TextRecognizer> recognizer;
    CallTracker* calls = state_->calls.get();
    const std::function<void()> yieldToCalls = [calls] {
        if (calls)
            calls->WaitUntilQuiet(kQuietAfterCalls, CallTracker::Clock::now() + kYieldToCalls);
    };
    while (!stop_) {
        unsigned generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = generation_;
        }
        bool worked = false;
        bool failed = false;
        for (size_t i = 0; i < databases_.size(); ++i) {
            const Database* db = databases_[i];
            if (stop_)
                break;
            try {
                const auto claim = ClaimPage(*db, claimant_);
                if (!claim && stored_[i].exchange(false)) {
                    // Nothing waits: the text index is compacted meanwhile,
                    // a step at a time (each after the calls of the moment),
                    // until a page comes or it is done.
                    QSqlDatabase c = WorkerConnection(*db);
                    while (!stop_ && (yieldToCalls(), CompactTextIndex(c)))
                        if (ProbeWaiting(*db)) {
                            stored_[i] = true;
                            break;
                        }
                }
                if (claim) {
                    if (!recognizer)
                        recognizer = TakeRecognizer();
                    if (!recognizer) { // stopping
                        ReturnClaim(*db, *claim);
                        break;
                    }
                    if (!recognizer->Ok()) {
                        ReturnClaim(*db, *claim);
                        Log(LogLevel::Warning, "recognition-off", {{"why", recognizer->Error()}});
                        std::lock_guard lock(mutex_);
                        --threadCount_;
                        idle_.notify_all();
                        return;
                    }
                    RecognisePage(*db, *claim, *recognizer, &cache_, &stop_, yieldToCalls);
                    if (!recognizer->Ok()) {
                        // Its child can no longer recognise (the program
                        // was replaced by another version): the loader
                        // makes the next recognizer.
                        Log(LogLevel::Warning, "recognition-restarted", {{"why", recognizer->Error()}});
                        recognizer.reset();
                    } else if (!recognizer->Available()) {
                        // No child could be started: the page was given
                        // back as it was, and the queue waits a while.
                        Log(LogLevel::Warning, "recognition-unavailable", {{"why", recognizer->Error()}});
                        failed = true;
                        continue;
                    }
                    stored_[i] = true;
                    worked = true;
                }
            } catch (const std::exception& e) {
                qWarning("docserver: text recognition: %s", e.what());
                ResetThreadConnections();
                failed = true;
            }
        }
        if (worked)
            continue;
        std::unique_lock lock(mutex_);
        if (generation != generation_)
            continue; // asked to look again meanwhile
        ++idleThreads_;
        idle_.notify_all();
        wake_.wait_for(lock, failed ? kFailureWait : kPollInterval, [&] { return stop_ || generation != generation_; });
        if (generation == generation_ && idleThreads_ > 0)
            --idleThreads_;
    }
}

} // namespace dv::appserver
