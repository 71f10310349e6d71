/*
 * Makes a randomised test run repeatable through a seed reported on failure, and creates
 * short-lived localhost certificates by running the openssl command.
 */
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

namespace dv::test {

quint32 TestSeed()
{
    static const quint32 seed = [] {
        bool ok = false;
        // Text that is not a number, such as "abc", leaves ok false just as an unset variable
        // does; 0 is accepted as a seed.
        const quint32 given = qEnvironmentVariable("DV_TEST_SEED").toUInt(&ok);
        return ok ? given : QRandomGenerator::system()->generate();
    }();
    return seed;
}

void PrintSeedOnFailure()
{
    if (QTest::currentTestFailed())
        qWarning("random seed of this run: %u (DV_TEST_SEED=%u repeats it)", TestSeed(), TestSeed());
}

bool MakeTestCertificate(const QString& certFile, const QString& keyFile)
{
    QProcess openssl; // its chatter stays in the process's buffers
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", keyFile, "-out", certFile});
    // Blocks for up to 60 seconds; a failed start or a timeout gives false before the exit code is
    // read.
    return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}

} // namespace dv::test
