/*
 * Reads a PEM certificate and key, checks that they belong together, and keeps the pair in a
 * private folder behind a link that can be switched to a newer pair. ReadTlsPair does the checking
 * and returns the texts as read; WatchedTlsPair takes them as given, so a pair should pass through
 * ReadTlsPair first. The constructor makes the folder and publishes the first pair, later Publish
 * calls replace it, and the destructor removes the folder. Problems are reported as
 * std::runtime_error.
 */
#include "appserver/TlsCertificate.h"

#include "appserver/ContentStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <unistd.h>

namespace dv::appserver {

namespace {

std::string ReadPem(const QString& path, const char* setting)
{
    if (path.isEmpty())
        throw std::runtime_error(std::string(setting) + ": no file is named");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string(setting) + ": cannot read " + path.toStdString() + " (" +
                                 f.errorString().toStdString() + ")");
    return f.readAll().toStdString();
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryBio(const std::string& text)
{
    // The BIO reads the string's own bytes without copying them, so the string must outlive it and
    // stay unchanged.
    return Bio(BIO_new_mem_buf(text.data(), int(text.size())), &BIO_free);
}

void WriteFile(const QString& path, const std::string& text)
{
    // O_EXCL makes an existing file an error, and mode 0600 holds from creation, so the key is at
    // no moment readable by other users.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part: with 3000 bytes left and 1000 taken, the loop goes on with
        // 2000. Zero bytes taken counts as failure, so the loop cannot spin.
        ok = n > 0;
        p += n;
        left -= size_t(n);
    }
    // Closed even after a failed write, so the descriptor does not leak; an error reported only by
    // close fails the file too.
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (!ok)
        throw std::runtime_error("cannot write the TLS pair in force to " + path.toStdString());
}

} // namespace

TlsPair ReadTlsPair(const QString& certFile, const QString& keyFile)
{
    TlsPair pair{ReadPem(certFile, "tls_cert"), ReadPem(keyFile, "tls_key")};
    Bio certBio = MemoryBio(pair.certPem);
    // Only the first certificate in the file is parsed, the one the key must match; further ones
    // stay in certPem untouched.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert)
        throw std::runtime_error("tls_cert: " + certFile.toStdString() + " holds no PEM certificate");
    Bio keyBio = MemoryBio(pair.keyPem);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("tls_key: " + keyFile.toStdString() +
                                 " holds no PEM private key (or one with a pass phrase)");
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        throw std::runtime_error("tls_key: " + keyFile.toStdString() + " is not the key of the certificate in " +
                                 certFile.toStdString());
    return pair;
}

WatchedTlsPair::WatchedTlsPair(const TlsPair& pair)
{
    // systemd's RuntimeDirectory when there is one, otherwise the temporary folder.
    QString base = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (base.isEmpty())
        base = QDir::tempPath();
    QByteArray pattern = QFile::encodeName(QDir(base).filePath(QStringLiteral("docserver-tls-XXXXXX")));
    if (!::mkdtemp(pattern.data())) // mode 0700
        throw std::runtime_error("cannot make a private folder for the TLS pair in " + base.toStdString());
    // mkdtemp has replaced the X's in pattern with the name it chose.
    dir_ = QFile::decodeName(pattern);
    Publish(pair);
}

WatchedTlsPair::~WatchedTlsPair()
{
    QDir(dir_).removeRecursively();
}

void WatchedTlsPair::Publish(const TlsPair& pair)
{
    // With generation_ 1, pair-2 is written in full, current is switched from pair-1 to it, and
    // only then is pair-1 removed. A throw before the rename leaves current on the old pair.
    const int next = generation_ + 1;
    const QString name = QStringLiteral("pair-%1").arg(next);
    const QDir dir(dir_);
    dir.mkdir(name);
    WriteFile(dir.filePath(name + QStringLiteral("/cert.pem")), pair.certPem);
    WriteFile(dir.filePath(name + QStringLiteral("/key.pem")), pair.keyPem);
    // symlink cannot replace an existing name but rename can, so the link is made under a second
    // name, cleared of any leftover, and renamed over current. Its target is relative to the
    // folder.
    const QByteArray link = QFile::encodeName(dir.filePath(QStringLiteral("current.new")));
    ::unlink(link.constData());
    if (::symlink(QFile::encodeName(name).constData(), link.constData()) != 0 ||
        ::rename(link.constData(), QFile::encodeName(dir.filePath(QStringLiteral("current"))).constData()) != 0)
        throw std::runtime_error("cannot put the new TLS pair in force in " + dir_.toStdString());
    SyncDirectory(dir_);
    if (generation_ > 0)
        QDir(dir.filePath(QStringLiteral("pair-%1").arg(generation_))).removeRecursively();
    generation_ = next;
}

// The path runs through the link, so it stays the same across Publish calls while the file behind
// it changes.
std::string WatchedTlsPair::CertPath() const
{
    return QDir(dir_).filePath(QStringLiteral("current/cert.pem")).toStdString();
}

std::string WatchedTlsPair::KeyPath() const
{
    return QDir(dir_).filePath(QStringLiteral("current/key.pem")).toStdString();
}

} // namespace dv::appserver
