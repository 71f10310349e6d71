#pragma once

// The client's clock for its time rules (how long a program that handed an
// object on gets, how long a closed object must stay closed): monotonic
// milliseconds, which tests move on instead of sleeping.

#include <QtGlobal>

namespace dv {

qint64 ClockMs();
// Tests: moves the clock on by `ms` (it keeps running besides).
void AdvanceClock(qint64 ms);

} // namespace dv
