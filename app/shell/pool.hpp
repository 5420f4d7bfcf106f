#pragma once
// The workers of the commands. The pool grows as work arrives and reuses idle
// threads. Dialog commands hold a worker for as long as the user looks at the
// dialog, so they have a share of their own: open dialogs never use up the
// threads the other commands run on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvorn::desktop {

enum class Work : unsigned char { ordinary, dialog };

class WorkerPool {
public:
    explicit WorkerPool(std::size_t cap_per_share = 64);
    ~WorkerPool();  // waits for the running tasks; queued ones still run
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on a worker. A task must not throw.
    void submit(std::function<void()> task, Work share = Work::ordinary);

    // Waits until no task runs or is queued, at most `bound`; true when idle.
    bool wait_idle(std::chrono::milliseconds bound);

    // Threads started so far in a share, for the tests.
    std::size_t threads(Work share) const;

private:
    struct Share {
        std::deque<std::function<void()>> queue;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
    };
    std::size_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    Share shares_[2];
    std::size_t busy_ = 0;
    bool stopping_ = false;

    void run(Share& share);
};

}  // namespace kelvorn::desktop
