#pragma once
// One function over items that arrive chunk by chunk: a fixed set of worker
// threads maps each chunk as soon as it is handed over, while the calling
// thread goes on producing the next one (reading rows) or doing other work
// (writing tables). finish() has the calling thread map whatever no worker
// has started, so a chunk never waits for a worker that could not be made.
//
// Unlike parallel_map, which starts a thread per chunk and has the caller
// wait, the workers here are one fewer than the usable processors: the
// calling thread keeps a processor for its own work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "projection/parallel_map.hpp"

namespace kelvorn::projection {

// Workers for a stream map beside a busy calling thread: none on one processor.
inline std::size_t stream_workers() noexcept {
    const std::size_t threads = usable_threads();
    return threads > 1 ? threads - 1 : 0;
}

template <class T, class F>
class StreamMap {
public:
    using R = std::decay_t<std::invoke_result_t<F&, const T&>>;

    // `function` must be safe to call from several threads at once on different
    // items. Fewer workers than asked are started when the process is out of
    // threads; with none, finish() maps everything.
    StreamMap(std::size_t workers, F function) : function_(std::move(function)) {
        workers_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    StreamMap(const StreamMap&) = delete;
    StreamMap& operator=(const StreamMap&) = delete;

    // Chunks not started yet are dropped; running ones end first.
    ~StreamMap() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            stopping_ = true;
        }
        wake_.notify_all();
        workers_.clear();
    }

    void push(std::vector<T> chunk) {
        {
            std::lock_guard lock(mutex_);
            pushed_ += chunk.size();
            slots_.push_back(Slot{std::move(chunk), {}});
        }
        wake_.notify_one();
    }

    // As push, then, while more than `waiting` chunks wait for a worker, maps
    // the oldest of them on the calling thread: a producer faster than the
    // workers (or one whose workers get little time on a busy machine) keeps at
    // most that many chunks in memory, and the order of results stays the same.
    void push_bounded(std::vector<T> chunk, std::size_t waiting) {
        push(std::move(chunk));
        while (Slot* slot = take_beyond(waiting)) map(*slot);
    }

    // Items mapped so far, from any thread.
    std::size_t done() const noexcept { return done_.load(std::memory_order_relaxed); }
    // Whether every chunk handed over so far is mapped.
    bool idle() const {
        std::lock_guard lock(mutex_);
        return completed_ == slots_.size();
    }

    // Every result in the order the items were handed over. `progress` hears the
    // number of items mapped on the calling thread, every 40 ms while it waits
    // and last with the number of items handed over. Call once.
    template <class P>
    std::vector<Mapped<R>> finish(P&& progress) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        auto last = std::chrono::steady_clock::now();
        while (Slot* slot = take()) {
            map(*slot);
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= PROGRESS_EVERY) {
                progress(done());
                last = now;
            }
        }
        {
            std::unique_lock lock(mutex_);
            while (completed_ < slots_.size()) {
                lock.unlock();
                progress(done());
                lock.lock();
                ended_.wait_for(lock, PROGRESS_EVERY, [this] { return completed_ == slots_.size(); });
            }
        }
        workers_.clear();
        progress(pushed_);

        std::vector<Mapped<R>> results;
        results.reserve(pushed_);
        for (Slot& slot : slots_)
            for (Mapped<R>& r : slot.results) results.push_back(std::move(r));
        slots_.clear();
        return results;
    }

private:
    struct Slot {
        std::vector<T> items;
        std::vector<Mapped<R>> results;
    };

    // The next chunk nobody has started, or null. The deque keeps every slot in
    // place as others are pushed, so the slot is used outside the lock.
    Slot* take() {
        std::lock_guard lock(mutex_);
        if (stopping_ || next_ == slots_.size()) return nullptr;
        return &slots_[next_++];
    }

    // The oldest chunk nobody has started while more than `waiting` are, or null.
    Slot* take_beyond(std::size_t waiting) {
        std::lock_guard lock(mutex_);
        if (stopping_ || slots_.size() - next_ <= waiting) return nullptr;
        return &slots_[next_++];
    }

    void map(Slot& slot) {
        detail::map_range<R>(function_, std::span<const T>(slot.items), slot.results);
        const std::size_t count = slot.items.size();
        // What the items hold (row texts) is not needed once mapped.
        std::vector<T>().swap(slot.items);
        done_.fetch_add(count, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            ++completed_;
        }
        ended_.notify_all();
    }

    void work() {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || next_ < slots_.size() || closed_; });
                if (stopping_ || next_ == slots_.size()) return;
                slot = &slots_[next_++];
            }
            map(*slot);
        }
    }

    F function_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<Slot> slots_;
    std::size_t next_ = 0;
    std::size_t completed_ = 0;
    std::size_t pushed_ = 0;
    bool closed_ = false;
    bool stopping_ = false;
    std::atomic<std::size_t> done_{0};
    // Last, so the workers are joined before anything they use goes.
    std::vector<std::jthread> workers_;
};

// The items of every chunk's list, in chunk order. The first chunk that failed
// throws; when none did, `then` (a failure met after the chunks were handed
// over) is thrown, if any.
template <class R>
std::vector<R> joined(std::vector<Mapped<std::vector<R>>> chunks, const std::exception_ptr& then = nullptr) {
    std::size_t total = 0;
    for (const Mapped<std::vector<R>>& chunk : chunks) {
        if (!chunk.ok()) throw chunk.error();
        total += chunk.value().size();
    }
    if (then) std::rethrow_exception(then);
    std::vector<R> out;
    out.reserve(total);
    for (Mapped<std::vector<R>>& chunk : chunks) {
        std::vector<R> list = std::move(chunk).value();
        out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    return out;
}

// A stream map of items of type T; the map itself can be neither copied nor
// moved, so it is made in place: `auto map = stream_map<std::string>(n, f);`.
template <class T, class F>
StreamMap<T, std::decay_t<F>> stream_map(std::size_t workers, F&& function) {
    return StreamMap<T, std::decay_t<F>>(workers, std::forward<F>(function));
}

}  // namespace kelvorn::projection
