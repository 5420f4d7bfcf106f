#pragma once
// Monotonic time for background threads under test: a manual clock and a waiter
// on it, so that a rule of seconds is checked without waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/time.hpp"
#include "base/wait.hpp"

namespace kelvorn::test_support {

// Monotonic time that passes only in advance(); the waiter blocks until the
// time it asked for has passed or it is stopped.
class FakeTime {
public:
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'750'000'000'000, 5'000'000);

    base::Waiter waiter() {
        return [this](std::stop_token stop, std::int64_t millis) {
            std::unique_lock lock(mutex_);
            const std::int64_t target = clock->monotonic_millis() + millis;
            ++waiting_;
            asked_.push_back(millis);
            changed_.notify_all();
            std::condition_variable_any& cv = cv_;
            (void)cv.wait(lock, stop, [&] { return clock->monotonic_millis() >= target; });
            --waiting_;
            changed_.notify_all();
        };
    }
    void advance(std::int64_t millis) {
        std::lock_guard lock(mutex_);
        clock->advance(millis);
        cv_.notify_all();
    }
    std::int64_t now() { return clock->monotonic_millis(); }
    // Blocks until exactly `n` threads wait.
    void until_waiting(int n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ == n; }))
            ADD_FAILURE() << "waiting threads: " << waiting_ << ", expected " << n;
    }
    std::vector<std::int64_t> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // How often the waiter has been called so far.
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }
    // Blocks until the waiter has been called `n` times or more and `threads`
    // threads wait in it now: whatever ran after the last advance has settled.
    void until_call(std::size_t n, int threads = 1) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60),
                               [&] { return asked_.size() >= n && waiting_ == threads; }))
            ADD_FAILURE() << "waiter calls: " << asked_.size() << " of " << n << ", waiting: " << waiting_;
    }
    // Moves time on and waits until the waiting threads have settled again.
    void advance_settled(std::int64_t millis, int threads = 1) {
        const std::size_t before = calls();
        advance(millis);
        until_call(before + 1, threads);
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable changed_;
    int waiting_ = 0;
    std::vector<std::int64_t> asked_;
};

}  // namespace kelvorn::test_support
