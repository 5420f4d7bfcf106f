#pragma once
// The background workers a facade owns (listeners, pollers, daemon supervisors,
// the discovery thread, the relayed node) and the slot each one sits in.
//
// A worker is stopped outside its slot's lock: `Slot::take` moves it out under
// the lock, and the caller stops it afterwards, so no facade lock is held while
// a thread is joined. Stopping sets the worker's flag and joins its thread; a
// worker's loop checks the flag in slices of at most 250 ms, which bounds every
// join. A worker's thread holds shared copies of what it uses, never the facade.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelvorn::desktop {

class Worker {
public:
    virtual ~Worker() = default;
    // Sets the stop flag and waits for the thread to end. Called at most once.
    virtual void stop() noexcept = 0;
    // True when called on the worker's own thread, which must never join itself.
    virtual bool on_own_thread() const noexcept = 0;
    // Sets the stop flag and lets the thread end by itself: only for a worker
    // whose own thread is the caller. What the thread uses it owns.
    virtual void release() noexcept = 0;
    // Whether the thread has ended by itself (a worker that cannot tell: false).
    virtual bool finished() const noexcept { return false; }
};

// A worker that runs `slice` again and again on a thread of its own until it is
// stopped. Each call is one slice and should return within 250 ms; the stop
// token tells a longer slice to return early.
class LoopWorker final : public Worker {
public:
    using Slice = std::function<void(std::stop_token)>;

    explicit LoopWorker(Slice slice);
    ~LoopWorker() override;

    void stop() noexcept override;
    bool on_own_thread() const noexcept override;
    void release() noexcept override;

private:
    std::jthread thread_;
};

// A plain thread that watches a shared flag: stopping stores `stop_value` into
// the flag and joins; the thread sets `done` when it has ended by itself.
class FlagWorker final : public Worker {
public:
    FlagWorker(std::shared_ptr<std::atomic<bool>> flag, bool stop_value, std::shared_ptr<std::atomic<bool>> done)
        : flag_(std::move(flag)), stop_value_(stop_value), done_(std::move(done)) {}
    ~FlagWorker() override {
        if (!thread_.joinable()) return;
        if (on_own_thread())
            release();
        else
            stop();
    }
    void start(std::thread thread) { thread_ = std::move(thread); }
    void stop() noexcept override {
        flag_->store(stop_value_);
        if (thread_.joinable()) thread_.join();
    }
    bool on_own_thread() const noexcept override { return thread_.get_id() == std::this_thread::get_id(); }
    void release() noexcept override {
        flag_->store(stop_value_);
        if (thread_.joinable()) thread_.detach();
    }
    bool finished() const noexcept override { return done_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    bool stop_value_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

// A thread-owning value (a poller, a listener, a supervisor) in its facade slot.
template <class T>
class ThreadWorker final : public Worker {
public:
    explicit ThreadWorker(T inner) : inner_(std::move(inner)) {}
    void stop() noexcept override { inner_.stop(); }
    bool on_own_thread() const noexcept override { return inner_.on_own_thread(); }
    void release() noexcept override { inner_.release(); }
    const T& inner() const noexcept { return inner_; }

private:
    T inner_;
};

// One worker place of the facade, each behind its own mutex.
template <class T = Worker>
class Slot {
public:
    // Puts a worker in; the one that was there is handed back to be stopped.
    std::unique_ptr<T> put(std::unique_ptr<T> worker) {
        std::lock_guard lock(mutex_);
        std::swap(worker, worker_);
        return worker;
    }
    std::unique_ptr<T> take() {
        std::lock_guard lock(mutex_);
        return std::move(worker_);
    }
    bool filled() const {
        std::lock_guard lock(mutex_);
        return worker_ != nullptr;
    }
    // Calls `f` with the worker held (null when none) under the lock.
    template <class F>
    auto visit(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(static_cast<const T*>(worker_.get()));
    }
    // Whether the worker in the slot has ended by itself.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return worker_ != nullptr && worker_->finished();
    }
    // Takes the worker out and stops it outside the lock. On the worker's own
    // thread (it dropped the last reference to its facade) it is released
    // instead: a thread never joins itself.
    void stop() noexcept {
        std::unique_ptr<T> w = take();
        if (!w) return;
        if (w->on_own_thread())
            w->release();
        else
            w->stop();
    }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<T> worker_;
};

}  // namespace kelvorn::desktop
