#pragma once
// The background thread of a poller: one handle owns it, and the thread
// empties the status it reports in as it leaves, whatever ended it.
#include <pthread.h>

#include <functional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_name.hpp"
#include "base/error.hpp"
#include "base/held.hpp"

namespace kelvorn::base {

// Calls a poller's change signal, which must never end the polling.
inline void signal_quietly(const std::function<void()>& signal) noexcept {
    if (!signal) return;
    try {
        signal();
    } catch (...) {
    }
}

class StatusThread {
public:
    StatusThread() = default;
    StatusThread(StatusThread&&) noexcept = default;
    StatusThread& operator=(StatusThread&& other) noexcept {
        if (this != &other) {
            stop();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    StatusThread(const StatusThread&) = delete;
    StatusThread& operator=(const StatusThread&) = delete;
    // Stops and waits, when not stopped yet.
    ~StatusThread() { stop(); }

    // Starts `run` on a thread called `name` (at most 15 bytes), which resets
    // `status` when `run` returns or throws. A thread that cannot start leaves
    // the status empty and fails with the system's reason.
    template <class T>
    static StatusThread start(const char* name, Held<T> status, std::function<void(std::stop_token)> run) {
        try {
            return StatusThread(std::jthread([name, status, run = std::move(run)](std::stop_token stop) mutable {
                name_thread(name);
                try {
                    run(stop);
                } catch (...) {
                    // Nothing in a polling loop throws past its own catch; the
                    // status is emptied below whatever happened.
                }
                status.reset();
            }));
        } catch (const std::system_error& e) {
            status.reset();
            throw Error(e.code().message());
        }
    }

    // Sets the stop flag and waits for the thread.
    void stop() noexcept {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    // Sets the stop flag and lets the thread end by itself: for a caller on it.
    void release() noexcept {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.detach();
    }
    bool on_own_thread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }
    std::thread::id id() const noexcept { return thread_.get_id(); }

private:
    explicit StatusThread(std::jthread thread) noexcept : thread_(std::move(thread)) {}
    std::jthread thread_;
};

}  // namespace kelvorn::base
