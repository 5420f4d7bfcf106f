/*
 * Checks how a list is split into chunks, which threads map them, and that results and errors come
 * back at the place of their item. Several mappers return the id of the thread they ran on, so the
 * results themselves show how the work was spread. Where threads must be shown to run together,
 * the mapper blocks until a condition holds, with a time limit that turns a stuck map into an
 * error result. Progress callbacks record their counts for later checks.
 */
#include "projection/parallel_map.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace kelvorn::projection {
namespace {

using std::chrono::seconds;

// Index i holds i + 1, so numbered(3) is 1, 2, 3, and v - 1 turns a value back into its index.
std::vector<std::uint64_t> numbered(std::size_t n) {
    std::vector<std::uint64_t> items(n);
    std::iota(items.begin(), items.end(), std::uint64_t{1});
    return items;
}

// Holds every arriving thread until `count` have arrived. A broken map that
// runs fewer threads than planned would wait for ever; the deadline turns that
// into a failed test instead of a hung one.
class Rendezvous {
public:
    explicit Rendezvous(std::size_t count) : count_(count) {}
    // Returns false if the time runs out first. The count only grows, so one object serves one
    // meeting: once `count_` is reached, later callers pass at once. Waiting gives up the mutex,
    // which lets the next thread in to be counted.
    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock, seconds(20), [&] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t count_;
    std::size_t arrived_ = 0;
};

// Restricts the calling thread to its first `cpus` allowed CPUs for one scope.
class AffinityScope {
public:
    // With CPUs 2, 3 and 5 allowed and `cpus` 2, the thread is left with 2 and 3. Too few allowed
    // CPUs leave the mask untouched and ok() false, so a caller must ask ok() before relying on
    // the count.
    explicit AffinityScope(int cpus) {
        CPU_ZERO(&saved_);
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= cpus;
        if (!ok_) return;
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        ok_ = sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    // Pid 0 means the calling thread, so the scope must end on the thread that opened it.
    ~AffinityScope() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(ParallelMapPlan, ChunkSizesAndWorkerCounts) {
    struct Case {
        std::size_t n, threads, size, chunks;
    };
    // The expected sizes fit n divided by 4 * threads, rounded up, but at least 256: 100000 on 8
    // gives 100000 / 32 = 3125, while 1000 on 2 would give 125 and is raised to 256.
    const Case cases[] = {
        {512, 8, 256, 2},          {1000, 2, 256, 4},      {100000, 8, 3125, 32},
        {100000, 2, 12500, 8},     {513, 64, 256, 3},      {1'000'001, 3, 83334, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " items on " << c.threads << " threads");
        const std::size_t size = chunk_size(c.n, c.threads);
        EXPECT_EQ(size, c.size);
        // Rounds up so that a short last chunk counts: 513 items in 256s give (513 + 255) / 256 =
        // 3.
        const std::size_t chunks = (c.n + size - 1) / size;
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_LE(chunks, 4 * c.threads);
    }
}

TEST(ParallelMap, KeepsItemOrderOverManyWorkers) {
    const auto items = numbered(100000);
    const auto results = parallel_map(std::span<const std::uint64_t>(items),
                                      [](std::uint64_t v) { return v * v; }, no_progress);
    ASSERT_EQ(results.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(results[i].ok()) << i;
        ASSERT_EQ(results[i].value(), items[i] * items[i]) << i;
    }
}

TEST(ParallelMap, ThrowingItemsBecomeErrorsInTheirPlaceOnEveryPath) {
    // The 3rd item throws the system's own error, the 700th a standard one; every
    // other item is still mapped, whether the list runs on workers or not.
    const auto items = numbered(100000);
    const auto mapper = [](std::uint64_t v) -> std::string {
        if (v == 3) throw Error("third refused", "marker-3");
        if (v == 700) throw std::runtime_error("seven hundredth refused");
        return std::to_string(v);
    };
    // By the plan above, 2 and 8 threads give chunks of 12500 and 3125, so both bad items lie in
    // the first chunk, and the rest of that chunk must still be mapped after each throw.
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const auto results = parallel_map_on(threads, std::span<const std::uint64_t>(items), mapper, no_progress);
        ASSERT_EQ(results.size(), items.size());
        std::vector<std::size_t> failed;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i].ok()) failed.push_back(i + 1);
            else ASSERT_EQ(results[i].value(), std::to_string(items[i]));
        }
        EXPECT_EQ(failed, (std::vector<std::size_t>{3, 700}));
        EXPECT_EQ(results[2].error().message(), "third refused");
        // The marker shows that more than the text of the Error was carried over.
        EXPECT_TRUE(results[2].error().has_marker("marker-3"));
        EXPECT_EQ(results[699].error().message(), "seven hundredth refused");
    }
}

TEST(ParallelMap, SmallListsAndSingleThreadStayOnTheCallingThread) {
    struct Case {
        std::size_t n;
        std::optional<std::size_t> threads;  // none: what this process may use
    };
    // 511 is one short of two chunks of 256, so even 64 threads leave it on the caller; 512 and
    // 100000 stay there because one thread is asked for.
    const Case cases[] = {{511, std::nullopt}, {511, 64}, {512, 1}, {100000, 1}, {1, 8}};
    const auto caller = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " items");
        const auto items = numbered(c.n);
        const auto where = [](std::uint64_t) { return std::this_thread::get_id(); };
        const std::span<const std::uint64_t> view(items);
        const auto results =
            c.threads ? parallel_map_on(*c.threads, view, where, no_progress) : parallel_map(view, where, no_progress);
        ASSERT_EQ(results.size(), c.n);
        for (const auto& r : results) ASSERT_EQ(r.value(), caller);
    }
}

TEST(ParallelMap, OneWorkerPerChunkAllRunningAtOnce) {
    struct Case {
        std::size_t n, threads;
        std::vector<std::size_t> chunk_lengths;
    };
    // The number of chunks sets the number of workers, not `threads`: 16 threads still give two
    // workers for 512 items, and 2 threads give four for 1000, the last taking 1000 - 768 = 232.
    const Case cases[] = {
        {512, 2, {256, 256}},
        {512, 16, {256, 256}},
        {1000, 2, {256, 256, 256, 232}},
    };
    const auto caller = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " items on " << c.threads << " threads");
        const auto items = numbered(c.n);
        Rendezvous all(c.chunk_lengths.size());
        std::set<std::size_t> chunk_starts;
        std::size_t at = 0;
        for (std::size_t len : c.chunk_lengths) {
            chunk_starts.insert(at);
            at += len;
        }
        const auto results = parallel_map_on(
            c.threads, std::span<const std::uint64_t>(items),
            [&](std::uint64_t v) {
                // The first item of each chunk waits until all chunks have begun. If one thread
                // had to run two chunks, the second could not begin while the first waits, and the
                // wait would end in an error. The set is filled before the map starts and only
                // read by the mapper, so it needs no lock.
                if (chunk_starts.count(v - 1) && !all.arrive_and_wait()) throw Error("a chunk found no worker");
                return std::this_thread::get_id();
            },
            no_progress);
        ASSERT_EQ(results.size(), c.n);
        std::set<std::thread::id> workers;
        std::size_t begin = 0;
        for (std::size_t len : c.chunk_lengths) {
            ASSERT_TRUE(results[begin].ok()) << results[begin].error().message();
            const auto id = results[begin].value();
            EXPECT_NE(id, caller);
            workers.insert(id);
            for (std::size_t i = begin; i < begin + len; ++i) ASSERT_EQ(results[i].value(), id) << i;
            begin += len;
        }
        // One id throughout a chunk, and as many different ids as chunks, together mean that no
        // worker took two.
        EXPECT_EQ(workers.size(), c.chunk_lengths.size());
    }
}

TEST(ParallelMapProgress, SequentialAndEmptyListsReportZeroThenAll) {
    const auto caller = std::this_thread::get_id();
    for (std::size_t n : {std::size_t{0}, std::size_t{300}, std::size_t{511}}) {
        const auto items = numbered(n);
        std::vector<std::size_t> reports;
        parallel_map_on(
            8, std::span<const std::uint64_t>(items), [](std::uint64_t v) { return v; },
            [&](std::size_t done) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                reports.push_back(done);
            });
        // An empty list gives {0, 0}: the closing report comes even when it repeats the first.
        EXPECT_EQ(reports, (std::vector<std::size_t>{0, n}));
    }
}

TEST(ParallelMapProgress, RisesInWholeChunksWhileWorkersRunAndEndsAtAll) {
    // The first chunk runs free; the other three wait until a progress report
    // has shown the first chunk done. A map that reported only at the end, or
    // off the calling thread, or per item, fails here.
    const auto items = numbered(1024);  // 2 threads: four chunks of 256
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> reports;
    const auto results = parallel_map_on(
        2, std::span<const std::uint64_t>(items),
        [&](std::uint64_t v) {
            // Values above 256 belong to chunks two to four. Without a report of at least 256 they
            // time out as errors, which the check of the results below picks up.
            if (v > 256) {
                std::unique_lock lock(mutex);
                if (!cv.wait_for(lock, seconds(20), [&] { return released; })) throw Error("never released");
            }
            return v;
        },
        [&](std::size_t done) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            reports.push_back(done);
            if (done >= 256) {
                std::lock_guard lock(mutex);
                // Set under the mutex, so a worker cannot miss the wake-up between testing the
                // flag and going to sleep.
                released = true;
                cv.notify_all();
            }
        });
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back(), 1024u);
    // The other chunks are held until the flag is set, so 256 is the one count that can release
    // them and must be in the list.
    EXPECT_NE(std::find(reports.begin(), reports.end(), 256u), reports.end());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i] % 256, 0u) << i;
        if (i > 0) {
            EXPECT_LE(reports[i - 1], reports[i]) << i;
        }
    }
}

TEST(ParallelMapAffinity, CountsOnlyTheCpusThisThreadMayUse) {
    {
        // This scope closes before the next one opens; nested, the second would find one allowed
        // CPU and report not ok.
        AffinityScope one(1);
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(usable_threads(), 1u);
        const auto items = numbered(100000);
        const auto caller = std::this_thread::get_id();
        // The plan test splits 100000 items even for two threads, so staying on the caller comes
        // from the CPU count, not from a short list.
        const auto results = parallel_map(std::span<const std::uint64_t>(items),
                                          [](std::uint64_t) { return std::this_thread::get_id(); }, no_progress);
        for (const auto& r : results) ASSERT_EQ(r.value(), caller);
    }
    AffinityScope two(2);
    if (!two.ok()) GTEST_SKIP() << "this process may use only one CPU";
    EXPECT_EQ(usable_threads(), 2u);
}

}  // namespace
}  // namespace kelvorn::projection
