#pragma once

// Small helpers every test may use.

#include <QtGlobal>

namespace dv::test {

// The seed of this test run's randomness: DV_TEST_SEED when set (to repeat
// a run), else a fresh one, chosen once per process.
quint32 TestSeed();
// Prints the seed when the current test function failed (call in cleanup()).
void PrintSeedOnFailure();

} // namespace dv::test
