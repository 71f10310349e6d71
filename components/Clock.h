#pragma once

// The client's clock for its time rules (how long a program that handed an
// object on gets, how long a closed object must stay closed): monotonic
// milliseconds, which tests move on instead of sleeping.

#include <QtGlobal>

namespace dv {

qint64 ClockMs();
// Tests: moves the clock on by `ms` (it keeps running besides, unless held).
void AdvanceClock(qint64 ms);

// Tests: while one lives, the clock stands still and moves only by
// AdvanceClock, so no time rule runs out while a loaded machine is slow.
class ClockHold {
public:
    ClockHold();
    ~ClockHold();
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;
};

} // namespace dv
