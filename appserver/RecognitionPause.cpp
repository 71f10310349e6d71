/*
 * Stops and continues a set of child processes according to how busy the calls are. The thread in
 * Run switches the state through Hold, while Add and Remove may come from other threads; mutex_
 * keeps the set and stopped_ consistent with the signals sent.
 */
#include "appserver/RecognitionPause.h"

#include "appserver/TextWorker.h"

#include <csignal>

namespace dv::appserver {

namespace {

// How often an idle pause looks whether it is to end.
constexpr auto kLookForStop = std::chrono::milliseconds(100);

} // namespace

RecognitionPause::RecognitionPause(CallTracker& calls) : calls_(calls)
{
    thread_ = std::thread([this] { Run(); });
}

RecognitionPause::~RecognitionPause()
{
    // The thread must have ended before the last Hold(false), or it could stop the children again
    // afterwards.
    stop_ = true;
    thread_.join();
    Hold(false);
}

void RecognitionPause::Add(pid_t child)
{
    std::lock_guard lock(mutex_);
    children_.insert(child);
    // A child that arrives during a pause missed Hold's signal and gets its own.
    if (stopped_)
        ::kill(child, SIGSTOP);
}

void RecognitionPause::Remove(pid_t child)
{
    std::lock_guard lock(mutex_);
    if (children_.erase(child) && stopped_)
        ::kill(child, SIGCONT);
}

void RecognitionPause::Hold(bool stopped)
{
    std::lock_guard lock(mutex_);
    if (stopped_ == stopped)
        return;
    stopped_ = stopped;
    for (const pid_t child : children_)
        ::kill(child, stopped ? SIGSTOP : SIGCONT);
}

void RecognitionPause::Run()
{
    while (!stop_) {
        if (!calls_.WaitUntilBusy(CallTracker::Clock::now() + kLookForStop))
            continue;
        Hold(true);
        // Until the calls have been quiet a while, kYieldToCalls at most.
        const bool quiet = calls_.WaitUntilQuiet(kQuietAfterCalls, CallTracker::Clock::now() + kYieldToCalls) || stop_;
        Hold(false);
        // The pause ran into its time limit with calls still busy, so the children get a short run
        // before the next one.
        if (!quiet)
            std::this_thread::sleep_for(kRunBetweenPauses);
    }
}

} // namespace dv::appserver
