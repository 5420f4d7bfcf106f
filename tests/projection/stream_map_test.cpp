/*
 * Checks a map that takes its items in chunks while it is already running. push() hands over a
 * chunk, worker threads may start on it at once, and finish() sees the rest through and returns
 * the results in the order of handing over, reporting progress on the calling thread. With no
 * workers, a pushed chunk stays unmapped until finish().
 */
#include "projection/stream_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace kelvorn::projection {
namespace {

std::vector<std::uint64_t> from(std::uint64_t first, std::size_t n) {
    std::vector<std::uint64_t> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = first + i;
    return items;
}

// Chunks of uneven sizes, some pushed before the workers could take any and
// some after: every result in its place, failures among them.
TEST(StreamMap, ResultsComeBackInTheOrderTheItemsWereHandedOver) {
    for (const std::size_t workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::size_t> reports;
        bool off_thread_report = false;
        auto map = stream_map<std::uint64_t>(workers, [](std::uint64_t x) {
            if (x % 97 == 0) throw Error("no multiples of 97: " + std::to_string(x));
            return x * 2;
        });
        std::uint64_t next = 1;
        // The chunks add up to 3332 items, and 3332 / 97 gives 34 failures among them. The empty
        // chunk must not shift the places after it.
        for (const std::size_t size : {1u, 300u, 0u, 1024u, 7u, 2000u}) {
            map.push(from(next, size));
            next += size;
        }
        const auto results = map.finish([&](std::size_t done) {
            off_thread_report = off_thread_report || std::this_thread::get_id() != caller;
            reports.push_back(done);
        });
        ASSERT_EQ(results.size(), next - 1);
        for (std::uint64_t x = 1; x < next; ++x) {
            const auto& r = results[x - 1];
            if (x % 97 == 0) {
                ASSERT_FALSE(r.ok()) << x;
                EXPECT_EQ(r.error().message(), "no multiples of 97: " + std::to_string(x));
            } else {
                ASSERT_TRUE(r.ok()) << x;
                EXPECT_EQ(r.value(), 2 * x);
            }
        }
        EXPECT_FALSE(off_thread_report);
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        EXPECT_EQ(reports.back(), next - 1);
    }
}

TEST(StreamMap, NothingHandedOverGivesNothingAndReportsZero) {
    auto map = stream_map<std::uint64_t>(2, [](std::uint64_t x) { return x; });
    std::vector<std::size_t> reports;
    EXPECT_TRUE(map.finish([&](std::size_t done) { reports.push_back(done); }).empty());
    // One report, where an empty list in parallel_map_on gives two.
    EXPECT_EQ(reports, std::vector<std::size_t>{0});
}

// A worker takes a chunk as soon as it is handed over, before finish(); a map
// given up without finish() drops what no worker has started and returns.
TEST(StreamMap, WorkersMapWhileTheCallerGoesOnAndAMapGivenUpStopsThem) {
    // Counted by the worker and read by the test thread, hence atomic. Declared outside both
    // scopes because the mappers hold a reference to it.
    std::atomic<std::size_t> calls{0};
    {
        auto map = stream_map<std::uint64_t>(1, [&calls](std::uint64_t x) {
            ++calls;
            return x;
        });
        map.push(from(1, 500));
        // finish() is not called in this scope, so only the worker can make the map idle; the
        // deadline ends the wait if it does not.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!map.idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(map.idle());
        EXPECT_EQ(map.done(), 500u);
    }
    EXPECT_EQ(calls.load(), 500u);

    calls = 0;
    {
        auto map = stream_map<std::uint64_t>(0, [&calls](std::uint64_t x) {
            ++calls;
            return x;
        });
        map.push(from(1, 500));
        // With no worker the chunk is still waiting, and the end of the scope drops it: no call is
        // counted.
        EXPECT_FALSE(map.idle());
    }
    EXPECT_EQ(calls.load(), 0u);
}

}  // namespace
}  // namespace kelvorn::projection
