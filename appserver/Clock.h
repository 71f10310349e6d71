#pragma once

// The server's clock. Every time rule (session idle expiry, restore delays,
// log-on delays, lock-outs) reads the time and waits through these functions,
// so a test stands the clock still and moves it instead of sleeping:
//
//   dv::appserver::TestClock clock;          // time stands still from here
//   clock.Advance(std::chrono::minutes(31)); // the session is now idle
//
// Without a TestClock they read the system clock and really sleep.

#include <QDateTime>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dv::appserver {

QDateTime ClockNow(); // local time
QDateTime ClockNowUtc();
// Waits `wait` on the clock: sleeps, or under a test clock moves it on at once.
void ClockSleep(std::chrono::milliseconds wait);
// For waits that do not block a thread: under a test clock moves it on by
// `wait` as ClockSleep does and returns true (the wait is over); else false.
bool ClockSkips(std::chrono::milliseconds wait);
// Is a TestClock in force?
bool ClockIsTest();

// Waits on `cv` (whose mutex `lock` holds) until `done()` holds or `wait`
// has passed on the clock; returns done(). Under a test clock the wait ends
// only when the test moves the clock past it, which is looked at every few
// milliseconds.
template <typename Done>
bool ClockWaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait,
                  Done done)
{
    if (!ClockIsTest())
        return cv.wait_for(lock, wait, done);
    const QDateTime end = ClockNowUtc().addMSecs(wait.count());
    while (!done()) {
        if (ClockNowUtc() >= end)
            return false;
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

// While one lives, the server's time is a still instant that moves only by
// Advance() and ClockSleep(). One at a time per process; not copyable.
class TestClock {
public:
    explicit TestClock(const QDateTime& start = QDateTime::currentDateTimeUtc());
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void Advance(std::chrono::milliseconds by);
    // What ClockSleep() was asked to wait since the last call (and resets it).
    std::chrono::milliseconds TakeSlept();
};

} // namespace dv::appserver
