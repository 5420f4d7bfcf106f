/*
 * Tests how a progress reporter thins out what a long write reports before it reaches the
 * Desktop's handler. A report is passed on when it opens a stage, when done reaches total, or when
 * at least 100 ms have gone by since the last one sent. The handler is bound when the reporter is
 * made, and shut-down silences old and new reporters alike. Time comes from a manual clock, so the
 * limits are checked to the nanosecond, and the last test puts a real store writer behind a
 * reporter.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "../support/collection.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

using store::Stage;
// One millisecond in the clock's unit, nanoseconds.
constexpr std::int64_t MS = 1'000'000;

// Collects the payloads in a shared vector, which each test reads back as tuples.
class Progress : public DesktopTest {
protected:
    // Installs a handler that keeps every payload it is given.
    void record(Desktop& d) {
        // The handler shares ownership of the vector, so it stays valid for as long as a reporter
        // keeps the handler.
        d.set_progress_handler([events = events_](const json::Value& v) { events->push_back(v); });
    }
    // (stage, done, total) of each payload.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> sent() const {
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> out;
        for (const json::Value& v : *events_)
            out.emplace_back(v.find("stage")->as_string(), v.find("done")->as_u64(), v.find("total")->as_u64());
        return out;
    }

    std::shared_ptr<std::vector<json::Value>> events_ = std::make_shared<std::vector<json::Value>>();
};

TEST_F(Progress, ThrottlesWithinAStage) {
    auto d = facade();
    record(*d);
    {
        store::Progress report = d->progress_reporter();
        // Sent as the first of its stage. The next report comes 10 ms later and is dropped, 100 of
        // 100 is sent as the last, and verify opens a new stage: three in all.
        report(Stage::sign, 1, 100);
        clock_.advance(10 * MS);
        report(Stage::sign, 2, 100);
        report(Stage::sign, 100, 100);
        report(Stage::verify, 1, 50);
        EXPECT_EQ(sent().size(), 3u);
    }
    events_->clear();
    {
        store::Progress report = d->progress_reporter();
        report(Stage::sign, 1, 10);
        // 99 ms are still too few, so 2 of 10 is dropped.
        clock_.advance(99 * MS);
        report(Stage::sign, 2, 10);
        report(Stage::sign, 10, 10);
        report(Stage::verify, 1, 5);
        using E = std::tuple<std::string, std::uint64_t, std::uint64_t>;
        EXPECT_EQ(sent(), (std::vector<E>{{"sign", 1, 10}, {"sign", 10, 10}, {"verify", 1, 5}}));
    }
    events_->clear();
    {
        // The edge: one nanosecond short of 100 ms is dropped, 100 ms is sent.
        store::Progress report = d->progress_reporter();
        report(Stage::save, 1, 10);
        clock_.advance(100 * MS - 1);
        report(Stage::save, 2, 10);
        // The wait is counted from the last report sent, not from the dropped one. One more
        // nanosecond completes 100 ms since 1 of 10, so 3 of 10 goes out.
        clock_.advance(1);
        report(Stage::save, 3, 10);
        // Copies throttle together: std::function copies its target.
        store::Progress copy = report;
        copy(Stage::save, 4, 10);
        report(Stage::save, 5, 10);
        using E = std::tuple<std::string, std::uint64_t, std::uint64_t>;
        EXPECT_EQ(sent(), (std::vector<E>{{"save", 1, 10}, {"save", 3, 10}}));
    }
    // The payload's keys in byte order.
    json::CompactWriter w;
    w.value(events_->front());
    EXPECT_EQ(w.take(), R"({"done":1,"stage":"save","total":10})");
}

TEST_F(Progress, AReporterKeepsTheHandlerItWasMadeWith) {
    auto d = facade();
    // Made while no handler is set, so it stays silent even after record() installs one.
    store::Progress early = d->progress_reporter();
    record(*d);
    early(Stage::sign, 1, 1);
    EXPECT_TRUE(events_->empty());

    store::Progress late = d->progress_reporter();
    late(Stage::sign, 1, 2);
    EXPECT_EQ(events_->size(), 1u);
    // A second handler replaces the first for reporters made afterwards.
    auto second = std::make_shared<int>(0);
    d->set_progress_handler([second](const json::Value&) { ++*second; });
    // A new reporter has no history, so its first report is sent at once, and to the new handler
    // only.
    d->progress_reporter()(Stage::sign, 1, 2);
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(events_->size(), 1u);

    // Silent for good after shut-down, also for reporters made before it.
    d->prepare_shutdown();
    // Far past the throttle, and the next report opens a new stage, so only the shut-down can be
    // what keeps it silent.
    clock_.advance(1000 * MS);
    late(Stage::verify, 1, 2);
    d->progress_reporter()(Stage::sign, 1, 1);
    EXPECT_EQ(events_->size(), 1u);
    EXPECT_EQ(*second, 1);
}

// The clock never moves, so time lets nothing through and the writer's stages must each show their
// first and last report only.
TEST_F(Progress, AStoreWriterOnAFrozenClockSendsFirstAndLastOfEachStage) {
    store::Store s = init();
    auto d = facade();
    record(*d);
    std::vector<model::Qso> contacts;
    for (int i = 0; i < 1000; ++i) contacts.push_back(collection_support::contact("SP" + std::to_string(i) + "X"));
    s.create_contacts_with(std::move(contacts), d->progress_reporter());
    const auto events = sent();
    ASSERT_FALSE(events.empty());
    std::string stage;
    std::set<std::string> finished;
    for (const auto& [name, done, total] : events) {
        const bool first_of_stage = name != stage;
        // A report that neither opens a stage nor completes it should have been dropped.
        EXPECT_TRUE(first_of_stage || done == total) << name << " " << done << "/" << total;
        if (done == total) finished.insert(name);
        stage = name;
    }
    std::set<std::string> stages;
    for (const auto& e : events) stages.insert(std::get<0>(e));
    // Each stage that was opened also reached its total.
    EXPECT_EQ(finished, stages);
    // At most two reports a stage; a stage of a single step sends one.
    EXPECT_LE(events.size(), 2 * stages.size());
}

}  // namespace
}  // namespace kelvorn::desktop::test
