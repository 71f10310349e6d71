#pragma once

// Small helpers every test may use.

#include <QString>
#include <QtGlobal>

namespace dv::test {

// The seed of this test run's randomness: DV_TEST_SEED when set (to repeat
// a run), else a fresh one, chosen once per process.
quint32 TestSeed();
// Prints the seed when the current test function failed (call in cleanup()).
void PrintSeedOnFailure();

// Writes a self-signed certificate for localhost and 127.0.0.1 and its
// key (PEM files) with openssl; false when openssl failed or is missing.
bool MakeTestCertificate(const QString& certFile, const QString& keyFile);

} // namespace dv::test
