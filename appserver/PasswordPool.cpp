/*
 * Runs password checks on a fixed set of threads, after an optional delay. Submit puts a task
 * straight into queue_ or, if delayed, into waiting_; the Time thread moves it to queue_ when due,
 * and a Work thread takes it from there. Both containers and the flags are guarded by mutex_,
 * while the tasks' callbacks are called with it released.
 */
#include "appserver/PasswordPool.h"

#include "appserver/Clock.h"
#include "appserver/LogLimiter.h"

#include <algorithm>
#include <unistd.h>

namespace dv::appserver {

int PasswordWorkersForMemory()
{
    constexpr long long kPerCheck = 64LL * 1024 * 1024;
    const long long pages = ::sysconf(_SC_PHYS_PAGES);
    const long long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // If the system does not report its memory, 1 GiB is assumed. With 2 GiB the budget is 256
    // MiB, or 4 checks; with 16 GiB the 512 MiB cap gives 8. The number of cores may lower either.
    const long long memory = pages > 0 && pageSize > 0 ? pages * pageSize : 1LL << 30;
    const long long budget = std::min(memory / 8, 512LL * 1024 * 1024);
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return int(std::clamp<long long>(budget / kPerCheck, 1, cores));
}

PasswordPool::PasswordPool(int workers, int maxQueued, std::chrono::milliseconds queueDeadline)
    : maxQueued_(size_t(std::max(1, maxQueued))), queueDeadline_(queueDeadline)
{
    // A thread that cannot be started leaves a smaller pool, never an end
    // of the process.
    try {
        timer_ = std::thread([this] { Time(); });
        for (int i = 0; i < std::max(1, workers); ++i)
            workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
        WarnLine(std::string("the log-on workers could not all be started: ") + e.what());
    }
}

PasswordPool::~PasswordPool()
{
    // Draining first empties both containers and bars new tasks, so the workers finish what they
    // are running and then find nothing left.
    Drain();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    ready_.notify_all();
    delayed_.notify_all();
    for (std::thread& t : workers_)
        t.join();
    if (timer_.joinable())
        timer_.join();
}

void PasswordPool::Submit(std::chrono::milliseconds delay, std::function<void()> work, std::function<void()> refused)
{
    // Under a test clock a delay passes at once.
    if (delay.count() > 0 && ClockSkips(delay))
        delay = std::chrono::milliseconds(0);
    bool accepted = false;
    {
        std::lock_guard lock(mutex_);
        // Delayed tasks count towards the limit too, so long delays cannot pile up unbounded work.
        const bool room = queue_.size() + waiting_.size() < maxQueued_;
        // A task is taken on only if a thread exists to carry it: a worker, and for a delayed one
        // the timer as well.
        if (!draining_ && room && !workers_.empty() && (delay.count() <= 0 || timer_.joinable())) {
            Task task{Clock::now() + delay, std::move(work), std::move(refused)};
            if (delay.count() <= 0) {
                queue_.push_back(std::move(task));
                ready_.notify_one();
            } else {
                waiting_.push(std::move(task));
                delayed_.notify_one();
            }
            accepted = true;
        }
    }
    // Both callbacks are moved from only on acceptance, so refused is still intact here. It is
    // called after the lock is released, so it may itself use the pool.
    if (!accepted)
        refused();
}

void PasswordPool::Drain()
{
    std::vector<Task> refused;
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        for (Task& t : queue_)
            refused.push_back(std::move(t));
        queue_.clear();
        while (!waiting_.empty()) {
            // top() gives const access, hence the cast to move the task out. Moving leaves due
            // unchanged, so the heap order still holds for pop().
            refused.push_back(std::move(const_cast<Task&>(waiting_.top())));
            waiting_.pop();
        }
    }
    for (Task& t : refused)
        t.refused();
}

void PasswordPool::Work()
{
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Woken with an empty queue means stop_ is set; tasks still queued are taken before the
        // thread ends.
        if (queue_.empty())
            return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Lateness is measured from due, not from Submit, so the requested delay does not use up
        // the queue deadline.
        if (Clock::now() - task.due > queueDeadline_)
            task.refused();
        else
            task.work();
        lock.lock();
    }
}

void PasswordPool::Time()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (waiting_.empty()) {
            delayed_.wait(lock);
            continue;
        }
        const Clock::time_point due = waiting_.top().due;
        if (Clock::now() < due) {
            // An earlier task may arrive during this wait; delayed_ is then notified and the loop
            // looks at the top again.
            delayed_.wait_until(lock, due);
            continue;
        }
        queue_.push_back(std::move(const_cast<Task&>(waiting_.top())));
        waiting_.pop();
        ready_.notify_one();
    }
}

} // namespace dv::appserver
