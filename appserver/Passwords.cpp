/*
 * Hashes and verifies passwords with libsodium, holding the number of simultaneous computations to
 * what memory allows. HashPassword and VerifyPassword both take a HashSlot from one shared
 * semaphore, so a call may block until another finishes.
 */
#include "appserver/Passwords.h"

#include "appserver/PasswordPool.h"

#include <semaphore>
#include <sodium.h>
#include <stdexcept>

namespace dv::appserver {

namespace {

void InitSodium()
{
    // Initialised once, even with several threads arriving together. sodium_init returns 1 when it
    // was already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("cannot initialise libsodium");
}

// Each hash takes 64 MiB: however many calls ask at once, only as many run
// as the memory allows; the rest wait their turn.
class HashSlot {
public:
    HashSlot() { Slots().acquire(); }
    ~HashSlot() { Slots().release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;

private:
    static std::counting_semaphore<>& Slots()
    {
        static std::counting_semaphore<> available{PasswordWorkersForMemory()};
        return available;
    }
};

} // namespace

QString HashPassword(const QString& password)
{
    InitSodium();
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    // Held until the function returns or throws, so a failed hash gives its slot back too.
    HashSlot slot;
    if (crypto_pwhash_str(out, pw.constData(), quint64(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return QString::fromLatin1(out);
}

bool VerifyPassword(const QString& hash, const QString& password)
{
    InitSodium();
    const QByteArray h = hash.toLatin1();
    const QByteArray pw = password.toUtf8();
    // crypto_pwhash_STRBYTES includes the terminating zero, so a text this long cannot be a valid
    // hash. It is turned down before a slot is taken.
    if (h.isEmpty() || h.size() >= crypto_pwhash_STRBYTES)
        return false;
    HashSlot slot;
    return crypto_pwhash_str_verify(h.constData(), pw.constData(), quint64(pw.size())) == 0;
}

void VerifyNothing(const QString& password)
{
    // Made by HashPassword, so it carries the same cost settings as the hashes that function makes
    // for accounts.
    static const QString dummy = HashPassword(QStringLiteral("no account has this password"));
    VerifyPassword(dummy, password);
}

} // namespace dv::appserver
