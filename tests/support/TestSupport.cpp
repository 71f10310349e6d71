#include "tests/support/TestSupport.h"

#include <QRandomGenerator>
#include <QTest>

namespace dv::test {

quint32 TestSeed()
{
    static const quint32 seed = [] {
        bool ok = false;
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

} // namespace dv::test
