#include "components/Clock.h"

#include <QElapsedTimer>
#include <atomic>

namespace dv {

namespace {

std::atomic<qint64> advanced{0};
std::atomic<bool> held{false};
std::atomic<qint64> heldAt{0}; // the running clock when it was held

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
    return (held.load() ? heldAt.load() : Started().elapsed()) + advanced.load();
}

void AdvanceClock(qint64 ms)
{
    advanced += ms;
}

ClockHold::ClockHold()
{
    heldAt = Started().elapsed();
    held = true;
}

ClockHold::~ClockHold()
{
    // Running again from where it stood: the time spent held never passes.
    advanced -= Started().elapsed() - heldAt.load();
    held = false;
}

} // namespace dv
