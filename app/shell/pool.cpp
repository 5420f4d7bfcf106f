/*
 * Runs tasks on threads made on demand, in two shares with separate queues and caps under one
 * mutex. Each thread takes its share's tasks in order and leaves only when stopping is set and its
 * queue is empty. busy_ counts queued and running tasks of both shares together, which is what
 * wait_idle watches.
 */
#include "shell/pool.hpp"

namespace kelvorn::desktop {

WorkerPool::WorkerPool(std::size_t cap_per_share) : cap_(cap_per_share) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& share : shares_)
        for (auto& t : share.threads) t.join();
}

void WorkerPool::submit(std::function<void()> task, Work kind) {
    std::lock_guard lock(mutex_);
    Share& share = shares_[static_cast<int>(kind)];
    share.queue.push_back(std::move(task));
    ++busy_;
    // A notified thread still counts as idle until it wakes, so idle is compared with the whole
    // queue: one idle thread and two queued tasks start another thread.
    if (share.idle >= share.queue.size()) {
        // Both shares wait on work_, so notify_one could wake a thread of the wrong share.
        work_.notify_all();
    } else if (share.threads.size() < cap_) {
        share.threads.emplace_back([this, &share] { run(share); });
    }
    // Otherwise the task waits for the next thread of its share to finish.
}

void WorkerPool::run(Share& share) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (share.queue.empty()) {
            if (stopping_) return;
            ++share.idle;
            work_.wait(lock, [&] { return stopping_ || !share.queue.empty(); });
            --share.idle;
            continue;
        }
        auto task = std::move(share.queue.front());
        share.queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the count says idle
        lock.lock();
        if (--busy_ == 0) idle_.notify_all();
    }
}

bool WorkerPool::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [&] { return busy_ == 0; });
}

std::size_t WorkerPool::threads(Work kind) const {
    std::lock_guard lock(mutex_);
    return shares_[static_cast<int>(kind)].threads.size();
}

}  // namespace kelvorn::desktop
