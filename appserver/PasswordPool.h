#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace dv::appserver {

// How many password checks may run at once: each takes 64 MiB, so at most
// an eighth of the memory (and no more than 512 MiB), and no more than the
// processors. At least one.
int PasswordWorkersForMemory();

// The log-ons' own workers: a task waits out its delay without a thread,
// then queues for a worker. A task that finds the queue full, or waits in it
// longer than the queue deadline, or is still waiting when the pool drains,
// gets its `refused` instead of its `work`, so every task runs exactly one.
class PasswordPool {
public:
    using Clock = std::chrono::steady_clock;

    PasswordPool(int workers, int maxQueued, std::chrono::milliseconds queueDeadline);
    ~PasswordPool(); // drains, then stops its threads
    PasswordPool(const PasswordPool&) = delete;
    PasswordPool& operator=(const PasswordPool&) = delete;

    void Submit(std::chrono::milliseconds delay, std::function<void()> work, std::function<void()> refused);
    // Refuses every task not yet started, now and from now on.
    void Drain();
    int Workers() const { return int(workers_.size()); }

private:
    struct Task {
        Clock::time_point due;
        std::function<void()> work;
        std::function<void()> refused;
    };
    struct Later {
        bool operator()(const Task& a, const Task& b) const { return a.due > b.due; }
    };
    void Work();
    void Time();

    const size_t maxQueued_;
    const std::chrono::milliseconds queueDeadline_;
    std::mutex mutex_;
    std::condition_variable ready_;                               // a task is queued, or stop
    std::condition_variable delayed_;                             // the earliest delayed task changed, or stop
    std::deque<Task> queue_;                                      // due, waiting for a worker
    std::priority_queue<Task, std::vector<Task>, Later> waiting_; // not due yet
    bool draining_ = false;
    bool stop_ = false;
    std::vector<std::thread> workers_;
    std::thread timer_;
};

} // namespace dv::appserver
