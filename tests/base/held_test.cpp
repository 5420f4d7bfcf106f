/*
 * Checks that handles taken from one Held share a single value, even with two threads updating it,
 * and that wait_out asks its waiter for time in slices until the clock has moved far enough or a
 * stop is requested. The waiters are lambdas that record each request; one moves a ManualClock by
 * the amount asked, so the test itself decides how time passes.
 */
#include "base/held.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "base/wait.hpp"

namespace kelvorn::base {
namespace {

struct Counter {
    int n = 0;
    std::string note;
};

TEST(Held, HandlesShareOneValueAndUpdatesLoseNothing) {
    Held<Counter> owner;
    Held<Counter> worker = owner.handle();
    EXPECT_TRUE(worker.same(owner));
    EXPECT_FALSE(Held<Counter>().same(owner));

    worker.set({1, "set by the worker"});
    EXPECT_EQ(owner.copy().note, "set by the worker");
    {
        std::jthread a([h = owner.handle()]() mutable {
            for (int i = 0; i < 20'000; ++i) h.update([](Counter& c) { ++c.n; });
        });
        std::jthread b([h = owner.handle()]() mutable {
            for (int i = 0; i < 20'000; ++i) h.update([](Counter& c) { ++c.n; });
        });
    }
    // Both jthreads joined when the block closed, so the count is final: 1 from set plus 2 ×
    // 20,000.
    EXPECT_EQ(owner.copy().n, 40'001);
    // update answers what the change answers.
    EXPECT_TRUE(worker.update([](Counter& c) { return std::exchange(c.n, 0) == 40'001; }));
    owner.reset();
    EXPECT_EQ(worker.copy().note, "");
}

TEST(WaitOut, AsksInSlicesAndEndsOnTheClockOrTheStop) {
    ManualClock clock;
    std::vector<std::int64_t> asked;
    const Waiter moving = [&](std::stop_token, std::int64_t millis) {
        asked.push_back(millis);
        clock.advance(millis);
    };
    EXPECT_TRUE(wait_out({}, clock, moving, 250, 100));
    EXPECT_EQ(asked, (std::vector<std::int64_t>{100, 100, 50}));
    asked.clear();
    EXPECT_TRUE(wait_out({}, clock, moving, 250));
    EXPECT_EQ(asked, (std::vector<std::int64_t>{250}));
    asked.clear();
    EXPECT_TRUE(wait_out({}, clock, moving, 0, 100));
    EXPECT_TRUE(asked.empty());

    std::stop_source stop;
    // Leaves the clock where it is, so only the stop can end this wait, after one slice of 100.
    const Waiter stopping = [&](std::stop_token, std::int64_t millis) {
        asked.push_back(millis);
        stop.request_stop();
    };
    EXPECT_FALSE(wait_out(stop.get_token(), clock, stopping, 1000, 100));
    EXPECT_EQ(asked, (std::vector<std::int64_t>{100}));
}

}  // namespace
}  // namespace kelvorn::base
