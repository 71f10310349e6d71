/*
 * Computes SHA-256 digests of whole files and makes copies that appear under their final name only
 * once complete. Digesting and copying share one read loop, so a copy's digest covers the very
 * bytes handed to the writer, without a second read of the source. Reading errors end a digest
 * with an empty result but make a copy throw.
 */
#include "appserver/FileCopy.h"

#include "appserver/ContentStore.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <stdexcept>
#include <unistd.h>

namespace dv::appserver {

namespace {

// Finalising ends the state, so it must be initialised again before another digest.
QString Hex(crypto_hash_sha256_state& state)
{
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex());
}

// The reason is taken from errno as it stands at this call, so cleanup done beforehand can replace
// it.
std::runtime_error Failure(const char* what, const QString& path)
{
    return std::runtime_error(std::string(what) + " " + path.toStdString() + ": " + std::strerror(errno));
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads fd to its end in 64 KiB blocks, each added to the digest and handed
// to `each` (which may throw). False when a read fails.
template <class Each> bool DigestBlocks(int fd, crypto_hash_sha256_state& state, FileDigest& d, Each&& each)
{
    // One buffer per thread, kept off the stack. The callback must not start another DigestBlocks
    // on the same thread, as that would overwrite the block it is reading.
    static thread_local char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // The callback runs first, so a block it throws on is counted in neither the digest nor
        // the size.
        each(buf, n);
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf), quint64(n));
        d.size += n;
    }
}

} // namespace

std::optional<FileDigest> DigestFile(const QString& path)
{
    Fd in{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    FileDigest d;
    if (!DigestBlocks(in.fd, state, d, [](const char*, ssize_t) {}))
        return std::nullopt;
    d.sha256 = Hex(state);
    return d;
}

FileDigest CopyFileDurably(const QString& from, const QString& to)
{
    Fd in{::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        throw Failure("cannot read", from);
    const QString part = to + QStringLiteral(".part");
    // O_TRUNC empties a partial file left by an interrupted copy. The mode applies only when the
    // file is created, and the umask narrows it.
    Fd out{::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640)};
    if (out.fd < 0)
        throw Failure("cannot write", part);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    FileDigest d;
    const bool read = DigestBlocks(in.fd, state, d, [&](const char* buf, ssize_t n) {
        // write may accept only part of a block, so the rest is offered again.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                const int saved = errno;
                ::unlink(QFile::encodeName(part).constData());
                errno = saved;
                throw Failure("cannot write", part);
            }
            done += w;
        }
    });
    if (!read) {
        const int saved = errno;
        ::unlink(QFile::encodeName(part).constData());
        errno = saved;
        throw Failure("cannot read", from);
    }
    if (::fsync(out.fd) != 0 || ::close(out.fd) != 0) {
        out.fd = -1;
        ::unlink(QFile::encodeName(part).constData());
        throw Failure("cannot write", part);
    }
    // The descriptor is closed by now. With -1 the destructor won't close a number that another
    // thread may have been given since.
    out.fd = -1;
    // The rename replaces an existing target in one step. The directory entry is not synced here;
    // Repair in Fixity.cpp calls SyncDirectory afterwards for that.
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(to).constData()) != 0) {
        const int saved = errno;
        ::unlink(QFile::encodeName(part).constData());
        errno = saved;
        throw Failure("cannot rename into place", to);
    }
    d.sha256 = Hex(state);
    return d;
}

void SyncFile(const QString& path)
{
    // fsync needs no write access, so a read-only descriptor is enough.
    Fd f{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0 || ::fsync(f.fd) != 0)
        throw Failure("cannot sync", path);
}

} // namespace dv::appserver
