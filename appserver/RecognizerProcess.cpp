#include "appserver/RecognizerProcess.h"

#include "appserver/RecognitionPause.h"

#include <QDataStream>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dv::appserver {

namespace {

enum Request : quint8 { kCountPages = 1, kRecognise = 2 };

// Said first by a child: a child of another build (the program replaced
// under a running server) speaks no other version.
constexpr quint32 kProtocolVersion = 1;

// Larger replies are not the child's: the words of a page are far fewer.
constexpr quint32 kMaxFrameBytes = 64U * 1024 * 1024;
// How often a wait for the child looks whether it is to stop.
constexpr int kLookForCancelMs = 100;

constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;

// A request to the child: what to do, with which file and page.
QByteArray RequestFor(Request kind, const QString& path, int page)
{
    QByteArray request;
    QDataStream out(&request, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << quint8(kind) << path << qint32(page);
    return request;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool WriteFrame(int fd, const QByteArray& payload)
{
    const quint32 size = quint32(payload.size());
    return WriteAll(fd, reinterpret_cast<const char*>(&size), sizeof size) &&
           WriteAll(fd, payload.constData(), size_t(payload.size()));
}

enum class ReadResult { Read, Ended, Cancelled };

ReadResult ReadAll(int fd, char* data, size_t size, const std::atomic<bool>* cancel)
{
    while (size > 0) {
        if (cancel) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kLookForCancelMs);
            if (cancel->load())
                return ReadResult::Cancelled;
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ReadResult::Ended;
        data += n;
        size -= size_t(n);
    }
    return ReadResult::Read;
}

ReadResult ReadFrame(int fd, QByteArray& payload, const std::atomic<bool>* cancel)
{
    quint32 size = 0;
    ReadResult r = ReadAll(fd, reinterpret_cast<char*>(&size), sizeof size, cancel);
    if (r != ReadResult::Read)
        return r;
    if (size > kMaxFrameBytes)
        return ReadResult::Ended;
    payload.resize(qsizetype(size));
    return ReadAll(fd, payload.data(), size, cancel);
}

// The child's bound on one page: past it the kernel ends the child.
void LimitPageTime(int seconds)
{
    itimerval limit{};
    limit.it_value.tv_sec = seconds;
    ::setitimer(ITIMER_VIRTUAL, &limit, nullptr);
}

QString HowItEnded(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("the recogniser ended on signal %1 (%2)")
            .arg(WTERMSIG(status))
            .arg(QString::fromUtf8(strsignal(WTERMSIG(status))));
    if (WIFEXITED(status))
        return QStringLiteral("the recogniser exited with code %1").arg(WEXITSTATUS(status));
    return QStringLiteral("the recogniser ended");
}

} // namespace

int RunRecognizerChild(int socket)
{
    // Ended with the server, even while stopped; at the lowest priority.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpriority(PRIO_PROCESS, 0, 19);
    // A stop of the service or a Ctrl-C signals every process of the
    // server's; the child ends when the server ends it, or with the server,
    // so the page in hand is given back, not counted as a crash.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::signal(sig, SIG_IGN);
    PageRecognizer recognizer;
    {
        QByteArray ready;
        QDataStream out(&ready, QIODevice::WriteOnly);
        out.setVersion(kStreamVersion);
        out << kProtocolVersion << recognizer.Ok() << recognizer.Error();
        if (!WriteFrame(socket, ready) || !recognizer.Ok())
            return 1;
    }
    QByteArray request;
    while (ReadFrame(socket, request, nullptr) == ReadResult::Read) {
        QDataStream in(request);
        in.setVersion(kStreamVersion);
        quint8 kind = 0;
        QString path;
        qint32 page = 0;
        in >> kind >> path >> page;
        QByteArray reply;
        QDataStream out(&reply, QIODevice::WriteOnly);
        out.setVersion(kStreamVersion);
        LimitPageTime(kPageCpuSeconds);
        if (kind == kCountPages) {
            out << qint32(ImagePageCount(path));
        } else if (kind == kRecognise) {
            const RecognitionOutcome outcome = recognizer.RecogniseFile(path, page, nullptr, {});
            out << quint8(outcome.kind == RecognitionOutcome::Unreadable) << outcome.error
                << qint32(outcome.words.size());
            for (const RecognisedWord& w : outcome.words)
                out << w.text << w.box;
        } else {
            return 1;
        }
        LimitPageTime(0);
        if (!WriteFrame(socket, reply))
            return 1;
    }
    return 0;
}

RecognizerProcess::RecognizerProcess(QString program, RecognitionPause* pause, const std::atomic<bool>* stop)
    : program_(std::move(program)), pause_(pause), stop_(stop)
{
    Start();
}

RecognizerProcess::~RecognizerProcess()
{
    End();
}

bool RecognizerProcess::Ok() const
{
    return ok_;
}

bool RecognizerProcess::Available() const
{
    return available_;
}

QString RecognizerProcess::Error() const
{
    return error_;
}

bool RecognizerProcess::Start()
{
    available_ = false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error_ = QStringLiteral("the recogniser cannot be started: %1").arg(QString::fromUtf8(strerror(errno)));
        return false;
    }
    if (pair[1] == kRecognizerSocket) {
        // dup2 onto itself would leave it closed on exec.
        const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kRecognizerSocket + 1);
        ::close(pair[1]);
        pair[1] = moved;
    }
    const QByteArray program = QFile::encodeName(program_);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(kRecognizeCommand), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Nothing of the server's but the socket: its own standard input and
    // output are empty (the recogniser's chatter goes nowhere), standard
    // error is the server's.
    posix_spawn_file_actions_adddup2(&files, pair[1], kRecognizerSocket);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, kRecognizerSocket + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The server blocks its stop signals for sigwait; the child does not.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGVTALRM, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.constData(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        error_ = QStringLiteral("the recogniser %1 cannot be started: %2")
                     .arg(program_, QString::fromUtf8(strerror(spawned)));
        return false;
    }
    pid_ = pid;
    socket_ = pair[0];
    QByteArray ready;
    const ReadResult r = ReadFrame(socket_, ready, stop_);
    if (r != ReadResult::Read) {
        const QString how = End();
        error_ = r == ReadResult::Cancelled ? QStringLiteral("stopped") : how;
        return false;
    }
    QDataStream in(ready);
    in.setVersion(kStreamVersion);
    quint32 version = 0;
    bool ok = false;
    in >> version;
    if (version == kProtocolVersion)
        in >> ok >> error_;
    else
        error_ = QStringLiteral("the recogniser %1 is of another version of the server").arg(program_);
    if (!ok || in.status() != QDataStream::Ok) {
        // It cannot recognise at all (no language data), not just now.
        End();
        ok_ = false;
        return false;
    }
    available_ = true;
    // Only now: a child stopped before it has asked to end with the server
    // would outlive a server killed meanwhile, stopped for ever.
    if (pause_)
        pause_->Add(pid_);
    return true;
}

QString RecognizerProcess::End()
{
    if (pid_ == 0)
        return {};
    if (pause_)
        pause_->Remove(pid_);
    // Killed even when it seems to have ended: a child that closed its
    // socket, or sent a frame too large, might not be ending by itself. An
    // ended child keeps its pid until reaped, so this reaches no other.
    ::kill(pid_, SIGKILL);
    ::close(socket_);
    socket_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return HowItEnded(status);
}

bool RecognizerProcess::Ask(const QByteArray& request, QByteArray& reply, const std::atomic<bool>* cancel,
                            bool* cancelled, QString& error)
{
    if (pid_ == 0 && !Start()) {
        error = error_;
        return false;
    }
    if (!WriteFrame(socket_, request)) {
        error = End();
        return false;
    }
    const ReadResult r = ReadFrame(socket_, reply, cancel);
    if (r == ReadResult::Read)
        return true;
    if (r == ReadResult::Cancelled && cancelled)
        *cancelled = true;
    error = End();
    return false;
}

int RecognizerProcess::PageCount(const QString& path)
{
    QByteArray reply;
    QString error;
    if (!Ask(RequestFor(kCountPages, path, 0), reply, stop_, nullptr, error))
        return -1;
    QDataStream in(reply);
    in.setVersion(kStreamVersion);
    qint32 pages = -1;
    in >> pages;
    return in.status() == QDataStream::Ok ? pages : -1;
}

RecognitionOutcome RecognizerProcess::RecogniseFile(const QString& path, int page, const std::atomic<bool>* cancel,
                                                    const std::function<void()>&)
{
    RecognitionOutcome outcome;
    QByteArray reply;
    bool cancelled = false;
    if (!Ask(RequestFor(kRecognise, path, page), reply, cancel ? cancel : stop_, &cancelled, outcome.error)) {
        outcome.kind = cancelled ? RecognitionOutcome::Cancelled : RecognitionOutcome::Failed;
        return outcome;
    }
    QDataStream in(reply);
    in.setVersion(kStreamVersion);
    quint8 unreadable = 0;
    qint32 count = 0;
    in >> unreadable >> outcome.error >> count;
    for (qint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        RecognisedWord w;
        in >> w.text >> w.box;
        outcome.words.append(std::move(w));
    }
    if (in.status() != QDataStream::Ok) {
        outcome = {RecognitionOutcome::Failed, {}, QStringLiteral("the recogniser's reply is damaged")};
        End();
        return outcome;
    }
    if (unreadable)
        outcome.kind = RecognitionOutcome::Unreadable;
    return outcome;
}

} // namespace dv::appserver
