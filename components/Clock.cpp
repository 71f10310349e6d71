#include "components/Clock.h"

#include <QElapsedTimer>
#include <atomic>

namespace dv {

namespace {

std::atomic<qint64> advanced{0};

const QElapsedTimer& Started()
{
    static const QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started;
}

} // namespace

qint64 ClockMs()
{
    return Started().elapsed() + advanced.load();
}

void AdvanceClock(qint64 ms)
{
    advanced += ms;
}

} // namespace dv
