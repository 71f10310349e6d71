/*
 * Gives the server one source of time and of waiting that a test can take over. A single
 * process-wide TestTime, behind its mutex, holds whether a test clock is in force, the instant it
 * stands at and the waits it has skipped. The clock functions look there first and turn to the
 * system when it is not set; TestClock switches it on and off.
 */
#include "appserver/Clock.h"

#include <mutex>
#include <thread>

namespace dv::appserver {

namespace {

struct TestTime {
    std::mutex mutex;
    bool set = false;
    QDateTime now; // UTC
    std::chrono::milliseconds slept{0};
};

TestTime& Test()
{
    static TestTime t;
    return t;
}

} // namespace

QDateTime ClockNowUtc()
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    return t.set ? t.now : QDateTime::currentDateTimeUtc();
}

QDateTime ClockNow()
{
    return ClockNowUtc().toLocalTime();
}

void ClockSleep(std::chrono::milliseconds wait)
{
    if (wait.count() <= 0)
        return;
    {
        TestTime& t = Test();
        std::lock_guard lock(t.mutex);
        if (t.set) {
            t.now = t.now.addMSecs(wait.count());
            t.slept += wait;
            return;
        }
    }
    // The mutex is released by now; holding it through a real sleep would block every other reader
    // of the clock.
    std::this_thread::sleep_for(wait);
}

bool ClockSkips(std::chrono::milliseconds wait)
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    if (!t.set)
        return false;
    // A wait of zero or less moves nothing, but still counts as over.
    if (wait.count() > 0) {
        t.now = t.now.addMSecs(wait.count());
        t.slept += wait;
    }
    return true;
}

bool ClockIsTest()
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    return t.set;
}

TestClock::TestClock(const QDateTime& start)
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    t.set = true;
    t.now = start.toUTC();
    t.slept = std::chrono::milliseconds(0);
}

TestClock::~TestClock()
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    t.set = false;
}

void TestClock::Advance(std::chrono::milliseconds by)
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    // Does not add to slept, so TakeSlept reports only what the code under test asked to wait.
    t.now = t.now.addMSecs(by.count());
}

std::chrono::milliseconds TestClock::TakeSlept()
{
    TestTime& t = Test();
    std::lock_guard lock(t.mutex);
    return std::exchange(t.slept, std::chrono::milliseconds(0));
}

} // namespace dv::appserver
