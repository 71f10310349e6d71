#pragma once

// Holds the recognition child processes stopped (SIGSTOP) while the server
// serves calls. The calls and the recognition share the processor's cache
// and memory, and a call beside a busy recogniser takes longer; a stopped
// child costs them nothing, wherever it is in its page (pausing between
// words cannot stop a page's layout analysis). The children are stopped for
// kYieldToCalls at most at a time and then run for kRunBetweenPauses, so
// the queue still moves on a server that is never idle.

#include "appserver/CallTracker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <thread>

namespace dv::appserver {

inline constexpr auto kRunBetweenPauses = std::chrono::milliseconds(5);

class RecognitionPause {
public:
    explicit RecognitionPause(CallTracker& calls);
    ~RecognitionPause(); // every child it holds goes on
    RecognitionPause(const RecognitionPause&) = delete;
    RecognitionPause& operator=(const RecognitionPause&) = delete;

    // A child to hold back from now on.
    void Add(pid_t child);
    // No longer held back (and going on if it was stopped). Called before
    // the child is reaped, so no signal can reach another process that
    // takes its pid.
    void Remove(pid_t child);

private:
    void Run();
    void Hold(bool stopped);

    CallTracker& calls_;
    std::mutex mutex_;
    std::set<pid_t> children_;
    bool stopped_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace dv::appserver
