/*
 * Loads the neighbours of the shown image on a pool of two threads, so that turning to one can
 * find its page already decoded. PrefetchAround settles which jobs stay and starts the new ones;
 * each worker downloads into a temporary folder, decodes the file and deletes it, and
 * TakePrefetched removes a job from the list and hands out its page. The job list has no lock and
 * the workers do not touch it, so the functions here must be called from one thread. A job and its
 * worker share just an atomic flag that tells the worker to stop.
 */
#include "documents/Prefetch.h"

#include "app/SessionState.h"
#include "components/DocumentFetcher.h"
#include "documents/DocumentList.h"
#include "server/ServerError.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <memory>
#include <vector>

namespace dv {

namespace {

// Longest wait for a page on its way when the user turns to it; past that
// it is fetched the usual way, with the fetch's own progress.
constexpr int kTakeWaitMs = kFetchProgressDelayMs;

// What a page read ahead belongs to.
struct Owner {
    // Used only for comparison: a job read through an earlier server object does not match the
    // current owner.
    const DocumentServer* server = nullptr;
    QString key1, key2, hn, number;
    QDateTime date;
    int32_t kind = 0;
    bool operator==(const Owner&) const = default;
};

Owner CurrentOwner()
{
    return {Session.Server.get(), Session.VisitKey1, Session.VisitKey2, Session.CurrentHN,
            Session.VisitNumber,  Session.VisitDate, Session.VisitKind};
}

struct Fetched {
    bool ok = false; // the file arrived whole; `page` says whether it decoded
    PreparedPage page;
};

struct Job {
    Owner owner;
    QString fileName;
    // Shared, because a dropped job leaves the list while its worker may still be reading the
    // flag.
    std::shared_ptr<std::atomic<bool>> cancel;
    QFuture<Fetched> future;
};

struct PrefetchState {
    QThreadPool pool;
    std::vector<Job> jobs;
    // Owner-only folder in the temporary folder for the files on their way;
    // each is deleted as soon as it is decoded.
    std::unique_ptr<QTemporaryDir> dir;
    QString dirParent;
    // Makes each temporary name unique, as in 1-a.jpg and 2-a.jpg, so a new read of a file cannot
    // collide with a stopped one that is still writing.
    quint64 count = 0;
};

PrefetchState& State()
{
    // Lives as long as the application; its threads are waited for then.
    static PrefetchState* state = [] {
        auto* s = new PrefetchState;
        s->pool.setMaxThreadCount(2);
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [s] {
                // Stopping comes first, otherwise quitting would wait for whole downloads.
                CancelPrefetch();
                s->pool.waitForDone();
            });
        return s;
    }();
    return *state;
}

// Only raises the flag and does not wait; the worker sees it at its next progress call or while
// decoding. Taking the job off the list is left to the caller.
void Drop(Job& job)
{
    job.cancel->store(true);
}

QString TempFolderPath()
{
    return Session.TempFolder.isEmpty() ? QDir::tempPath() : Session.TempFolder;
}

} // namespace

void PrefetchAround(int position, float factor)
{
    PrefetchState& s = State();
    const Owner owner = CurrentOwner();
    std::vector<QString> wanted;
    // The next page is queued ahead of the previous one. At position 1 of 5 only page 2 is wanted,
    // as 0 fails the range test.
    for (const int p : {position + 1, position - 1})
        if (p >= 1 && p <= Documents.ImageCount && p <= Documents.ImageFiles.size())
            wanted.push_back(Documents.ImageFiles[p - 1]);
    std::vector<Job> kept;
    for (Job& job : s.jobs) {
        if (job.owner == owner && std::find(wanted.begin(), wanted.end(), job.fileName) != wanted.end())
            kept.push_back(std::move(job));
        else
            Drop(job);
    }
    s.jobs = std::move(kept);
    // Tested after the sorting out above, so that outdated jobs are dropped even without a server.
    if (!Session.Server)
        return;
    // The folder is made anew when the setting has changed or the folder has vanished. Resetting
    // the QTemporaryDir removes the old one.
    if (!s.dir || s.dirParent != TempFolderPath() || !QFileInfo::exists(s.dir->path())) {
        s.dirParent = TempFolderPath();
        s.dir.reset();
        if (!MakeTempFolder(s.dirParent) || !IsOwnFolder(s.dirParent))
            return;
        s.dir = std::make_unique<QTemporaryDir>(QDir(s.dirParent).filePath(QStringLiteral(".prefetch-XXXXXX")));
    }
    if (!s.dir->isValid())
        return;
    for (const QString& file : wanted) {
        const bool present =
            std::any_of(s.jobs.begin(), s.jobs.end(), [&](const Job& j) { return j.fileName == file; });
        // The name becomes part of a local path below, so one that fails the check is not read
        // ahead.
        if (present || !IsSafeDocumentFileName(file))
            continue;
        const int p = int(Documents.ImageFiles.indexOf(file)) + 1;
        const QString name = p >= 1 && p <= Documents.ImageNames.size() ? Documents.ImageNames[p - 1] : QString();
        DocumentServer::DetachedDownload download;
        try {
            // Prepared on the calling thread; the worker gets a self-contained callable and does
            // not use Session. A failure here ends the reading ahead without a message, since the
            // page can still be fetched when the user turns to it.
            download = Session.Server->PrepareDownload(
                {owner.key1, owner.key2, owner.hn, owner.date, owner.kind, owner.number}, file, name, 1);
        } catch (const ServerError&) {
            return;
        }
        if (!download)
            return;
        // The file keeps its name, whose suffix may tell its format.
        const QString path = s.dir->filePath(QStringLiteral("%1-%2").arg(++s.count).arg(file));
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // Everything is captured by copy, so the worker does not depend on the job list or on this
        // call's variables.
        QFuture<Fetched> future = QtConcurrent::run(&s.pool, [download, path, factor, cancel] {
            Fetched fetched;
            try {
                download(path, [cancel](qint64, qint64) { return !cancel->load(); });
                // The flag is read again because a download told to stop may also return without
                // throwing.
                fetched.ok = !cancel->load();
            } catch (const ServerError&) {
                fetched.ok = false;
            }
            if (fetched.ok)
                fetched.page = PreparePage(path, factor, cancel.get());
            // Runs after a failure too, so that a partial file does not stay behind.
            QFile::remove(path);
            return fetched;
        });
        s.jobs.push_back({owner, file, cancel, future});
    }
}

std::optional<PreparedPage> TakePrefetched(const QString& fileName)
{
    PrefetchState& s = State();
    const Owner owner = CurrentOwner();
    const auto it = std::find_if(s.jobs.begin(), s.jobs.end(),
                                 [&](const Job& j) { return j.owner == owner && j.fileName == fileName; });
    if (it == s.jobs.end())
        return std::nullopt;
    // Taken out of the list before waiting: the event loop below can run code that changes the
    // list, which would leave the iterator dangling.
    Job job = std::move(*it);
    s.jobs.erase(it);
    // The signal is connected before the future is set, so that its end is not missed. User input
    // is held back during the wait, so a click cannot start another page turn inside this one.
    if (!job.future.isFinished()) {
        QEventLoop wait;
        QFutureWatcher<Fetched> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &wait, &QEventLoop::quit);
        QTimer::singleShot(kTakeWaitMs, &wait, &QEventLoop::quit);
        watcher.setFuture(job.future);
        if (!job.future.isFinished())
            wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // After a timeout the worker is told to stop, as nobody will collect its page any more.
    if (!job.future.isFinished() || job.future.resultCount() == 0) {
        Drop(job);
        return std::nullopt;
    }
    const Fetched fetched = job.future.result();
    // A read that failed or was stopped is made again the usual way, which
    // reports its own failure; a page that arrived but does not decode
    // brings its error.
    if (!fetched.ok || job.cancel->load())
        return std::nullopt;
    return fetched.page;
}

void CancelPrefetch()
{
    PrefetchState& s = State();
    for (Job& job : s.jobs)
        Drop(job);
    s.jobs.clear();
}

// Stops nothing: finished pages stay in the list and can still be taken.
void WaitForPrefetch()
{
    State().pool.waitForDone();
}

qint64 PrefetchedBytes()
{
    qint64 bytes = 0;
    for (const Job& job : State().jobs)
        if (job.future.isFinished() && job.future.resultCount() > 0) {
            // The reference to a member of the returned temporary keeps the whole result alive to
            // the end of the block.
            const PreparedPage& page = job.future.result().page;
            bytes += page.image.sizeInBytes() + page.sharp.grey.sizeInBytes() + page.sharp.picture.sizeInBytes();
        }
    return bytes;
}

} // namespace dv
