#include "appserver/ContentStore.h"

#include "appserver/Site.h"

#include "docviewer/v1/Limits.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dv::appserver {

namespace {

const QString kIncoming = QStringLiteral(".incoming");
const QString kQuarantine = QStringLiteral(".quarantine");

std::atomic<int> injected[4];
std::atomic<qint64> freeBytesForTests{-1};

// The injected errno for `step`, once; 0 when none.
int Injected(StoreStep step)
{
    return injected[int(step)].exchange(0);
}

bool WriteAll(int fd, const char* data, qint64 size)
{
    if (const int e = Injected(StoreStep::Write)) {
        errno = e;
        return false;
    }
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

struct IncomingFile::Hash {
    crypto_hash_sha256_state state;
};

bool IsSafeFileName(const QString& name)
{
    return docviewer::v1::IsDocumentFileName(name);
}

QString NewStoreFileName(const QString& workstationName)
{
    QString suffix;
    const QString given = QFileInfo(workstationName).suffix().toLower();
    for (const QChar ch : given)
        if ((ch >= QLatin1Char('a') && ch <= QLatin1Char('z')) || (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')))
            suffix += ch;
    suffix.truncate(8);
    QString name = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QLatin1Char('-') + RandomHex(8);
    if (!suffix.isEmpty())
        name += QLatin1Char('.') + suffix;
    return name;
}

qint64 FreeBytes(const QString& dir)
{
    if (const qint64 given = freeBytesForTests.load(); given >= 0)
        return given;
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(dir).constData(), &fs) != 0)
        return -1;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

void SetFreeBytesForTests(qint64 bytes)
{
    freeBytesForTests = bytes;
}

void FailNextStoreStep(StoreStep step, int error)
{
    injected[int(step)] = error;
}

QString QuarantineFolder(const QString& dir)
{
    return QDir(dir).filePath(kQuarantine);
}

bool SyncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int e = Injected(StoreStep::FolderSync);
    if (e == 0 && ::fsync(fd) != 0)
        e = errno;
    ::close(fd);
    errno = e;
    return e == 0;
}

bool FileInFlight(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool PrepareStore(const QString& dir)
{
    QDir d(dir);
    if (!d.mkpath(kIncoming))
        return false;
    QDir incoming(d.filePath(kIncoming));
    // Another server of the site, or this one, may be receiving into a
    // partial file right now: only those no process holds are left over.
    for (const QString& f : incoming.entryList(QDir::Files | QDir::Hidden))
        if (!FileInFlight(incoming.filePath(f)))
            incoming.remove(f);
    return true;
}

IncomingFile::IncomingFile(const QString& dir) : dir_(dir), hash_(new Hash)
{
    crypto_hash_sha256_init(&hash_->state);
    QDir(dir).mkpath(kIncoming);
    tempPath_ = QDir(dir).filePath(kIncoming + QLatin1Char('/') + RandomHex(12) + QStringLiteral(".part"));
    const QByteArray path = QFile::encodeName(tempPath_);
    // Locked until this object goes, after the document's row is committed:
    // the file is in flight (FileInFlight) until then, in the incoming area
    // and in the store. Made without a name and named once locked, so that
    // no clean-up finds it unlocked in between.
    fd_ = ::open(QFile::encodeName(QDir(dir).filePath(kIncoming)).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640);
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_EX);
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) != 0) {
            Failed(tempPath_);
            ::close(fd_);
            fd_ = -1;
        }
        return;
    }
    // A file system without unnamed files: named at once, locked just after.
    fd_ = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        Failed(tempPath_);
        return;
    }
    ::flock(fd_, LOCK_EX);
}

IncomingFile::~IncomingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_)
        ::unlink(QFile::encodeName(tempPath_).constData());
    delete hash_;
}

bool IncomingFile::Failed(const QString& path)
{
    error_ = errno;
    errorPath_ = path;
    return false;
}

bool IncomingFile::Write(const char* data, qint64 size)
{
    if (fd_ < 0)
        return false;
    if (!WriteAll(fd_, data, size))
        return Failed(tempPath_);
    crypto_hash_sha256_update(&hash_->state, reinterpret_cast<const unsigned char*>(data), quint64(size));
    size_ += size;
    return true;
}

QString IncomingFile::Sha256Hex()
{
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state copy = hash_->state;
    crypto_hash_sha256_final(&copy, out);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex());
}

bool IncomingFile::Commit(const QString& finalName)
{
    if (fd_ < 0 || committed_ || !IsSafeFileName(finalName))
        return false;
    int e = Injected(StoreStep::FileSync);
    if (e == 0 && ::fsync(fd_) != 0)
        e = errno;
    if (e != 0) {
        errno = e;
        return Failed(tempPath_);
    }
    finalPath_ = QDir(dir_).filePath(finalName);
    e = Injected(StoreStep::Rename);
    if (e == 0 && ::rename(QFile::encodeName(tempPath_).constData(), QFile::encodeName(finalPath_).constData()) != 0)
        e = errno;
    if (e != 0) {
        errno = e;
        return Failed(finalPath_);
    }
    committed_ = true;
    if (SyncDirectory(dir_))
        return true;
    Failed(dir_);
    // The rename may or may not be durable: take it back, so no file of a
    // failed upload stays; if even that fails, the reconciliation at the next
    // start moves it away.
    if (::unlink(QFile::encodeName(finalPath_).constData()) == 0)
        SyncDirectory(dir_);
    return false;
}

void IncomingFile::Discard()
{
    if (committed_ && !finalPath_.isEmpty())
        ::unlink(QFile::encodeName(finalPath_).constData());
}

bool WriteStoreFile(const QString& dir, const QString& name, const QByteArray& data)
{
    IncomingFile f(dir);
    return f.Ok() && f.Write(data.constData(), data.size()) && f.Commit(name);
}

bool MoveStoreFile(const QString& fromDir, const QString& toDir, const QString& name)
{
    if (!IsSafeFileName(name))
        return false;
    const QString from = QDir(fromDir).filePath(name);
    const QString to = QDir(toDir).filePath(name);
    // The store holds files: anything else of the name is in the way.
    if (!QFileInfo(from).isFile())
        return QFileInfo(to).isFile(); // moved before
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return SyncDirectory(toDir) && SyncDirectory(fromDir);
    // Another file system: copy durably, then remove the source.
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    IncomingFile out(toDir);
    if (!out.Ok())
        return false;
    QByteArray buf;
    while (!(buf = in.read(1 << 20)).isEmpty())
        if (!out.Write(buf.constData(), buf.size()))
            return false;
    if (!out.Commit(name))
        return false;
    in.close();
    QFile::remove(from);
    return SyncDirectory(fromDir);
}

} // namespace dv::appserver
