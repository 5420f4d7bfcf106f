#pragma once
// One function over every item of a list, results in item order. Large lists
// fan out to short-lived worker threads that only compute; the calling thread
// waits, reports progress and keeps every database statement to itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvorn::projection {

// Below this many items threads cost more than they save.
inline constexpr std::size_t PARALLEL_FROM = 512;
// The fewest items a worker gets, and the most chunks per hardware thread, so
// that uneven item costs even out without a thread per handful of items.
inline constexpr std::size_t MIN_CHUNK = 256;
inline constexpr std::size_t CHUNKS_PER_THREAD = 4;
inline constexpr std::chrono::milliseconds PROGRESS_EVERY{40};

// The hardware threads this process may run on (its CPU affinity, not the
// machine's count); 1 when the platform cannot say.
std::size_t usable_threads() noexcept;

// Starts `work` on a thread of its own, joined when the returned handle goes;
// when the process is out of threads, runs it on the calling thread before
// returning an empty handle.
template <class F>
std::jthread beside(const F& work) {
    try {
        return std::jthread(work);
    } catch (const std::system_error&) {
        work();
        return {};
    }
}

// Runs work(i) for every i below n on short-lived threads as many as the
// process may use, the calling thread among them, each taking the next i as
// it gets free: uneven items even out. What the lowest i that failed threw is
// thrown once all are done.
template <class F>
void for_each_index(std::size_t n, const F& work) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::size_t failed_at = n;
    std::exception_ptr failed;
    const auto run = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (i < failed_at) {
                    failed_at = i;
                    failed = std::current_exception();
                }
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min(usable_threads(), n);
        if (wanted > 1) helpers.reserve(wanted - 1);
        for (std::size_t t = 1; t < wanted; ++t) {
            try {
                helpers.emplace_back(run);
            } catch (const std::system_error&) {
                // Out of threads: the calling thread does the rest.
                break;
            }
        }
        run();
    }
    if (failed) std::rethrow_exception(failed);
}

// Items per chunk for n items on `threads` hardware threads: the last chunk
// holds the rest, so there are ceil(n / size) chunks.
constexpr std::size_t chunk_size(std::size_t n, std::size_t threads) noexcept {
    const std::size_t parts = CHUNKS_PER_THREAD * (threads == 0 ? 1 : threads);
    const std::size_t even = (n + parts - 1) / parts;
    return even > MIN_CHUNK ? even : MIN_CHUNK;
}

// The result of one item: what the function returned, or the error it threw.
// Callers of the map never see an exception escape a worker: a throwing item is
// one failed result among the others, in its place.
template <class R>
class Mapped {
public:
    explicit Mapped(R value) : value_(std::move(value)) {}
    explicit Mapped(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return value_.has_value(); }
    const R& value() const& { return *value_; }
    R&& value() && { return std::move(*value_); }
    // Only for a failed item.
    const Error& error() const { return *error_; }

private:
    std::optional<R> value_;
    std::optional<Error> error_;
};

namespace detail {

// What a throwing item becomes. kelvorn::Error keeps its chain and marker.
Error error_of(std::exception_ptr failure);

template <class R, class T, class F>
Mapped<R> map_one(F& function, const T& item) noexcept {
    try {
        return Mapped<R>(function(item));
    } catch (...) {
        return Mapped<R>(error_of(std::current_exception()));
    }
}

template <class R, class T, class F>
void map_range(F& function, std::span<const T> items, std::vector<Mapped<R>>& out) {
    out.reserve(out.size() + items.size());
    for (const T& item : items) out.push_back(map_one<R>(function, item));
}

}  // namespace detail

// As parallel_map, with the number of hardware threads given: the seam that
// lets a test plan chunks for a machine it is not running on.
template <class T, class F, class P>
auto parallel_map_on(std::size_t threads, std::span<const T> items, F&& function, P&& progress)
    -> std::vector<Mapped<std::decay_t<std::invoke_result_t<F&, const T&>>>> {
    using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
    const std::size_t n = items.size();
    std::vector<Mapped<R>> results;

    if (n < PARALLEL_FROM || threads < 2) {
        progress(std::size_t{0});
        detail::map_range<R>(function, items, results);
        progress(n);
        return results;
    }

    const std::size_t size = chunk_size(n, threads);
    const std::size_t chunks = (n + size - 1) / size;
    std::vector<std::vector<Mapped<R>>> lists(chunks);
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t started_items = 0;
    std::size_t first_unstarted = chunks;
    {
        std::vector<std::jthread> workers;
        workers.reserve(chunks);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::span<const T> chunk = items.subspan(c * size, std::min(size, n - c * size));
            std::vector<Mapped<R>>* list = &lists[c];
            try {
                workers.emplace_back([&function, &done, &mutex, &ended, chunk, list] {
                    detail::map_range<R>(function, chunk, *list);
                    done.fetch_add(chunk.size(), std::memory_order_seq_cst);
                    // Taking the lock once orders this addition before the
                    // waiter's next look, so its wake-up cannot be lost.
                    { std::lock_guard lock(mutex); }
                    ended.notify_one();
                });
            } catch (const std::system_error&) {
                // The process is out of threads: the calling thread maps the
                // chunks that found no worker, so the call still does not fail.
                first_unstarted = c;
                break;
            }
            started_items += chunk.size();
        }

        for (std::size_t c = first_unstarted; c < chunks; ++c)
            detail::map_range<R>(function, items.subspan(c * size, std::min(size, n - c * size)), lists[c]);

        std::unique_lock lock(mutex);
        for (;;) {
            const std::size_t now = done.load(std::memory_order_seq_cst);
            if (now == started_items) break;
            lock.unlock();
            progress(now);
            lock.lock();
            // Woken at once by the last worker, so the call does not linger for
            // the rest of a 40 ms step after the work is finished.
            ended.wait_for(lock, PROGRESS_EVERY,
                           [&] { return done.load(std::memory_order_seq_cst) == started_items; });
        }
    }  // every worker joined here
    progress(n);

    results.reserve(n);
    for (auto& list : lists)
        for (auto& r : list) results.push_back(std::move(r));
    return results;
}

// Maps every item with `function`, which must be safe to call from several
// threads at once on different items. `progress` receives the number of items
// finished so far, on the calling thread only; its last report is always the
// number of items. Never fails: errors are results of the items that threw.
template <class T, class F, class P>
auto parallel_map(std::span<const T> items, F&& function, P&& progress) {
    return parallel_map_on(usable_threads(), items, std::forward<F>(function), std::forward<P>(progress));
}

// For callers that have nothing to do with progress.
inline void no_progress(std::size_t) noexcept {}

}  // namespace kelvorn::projection
