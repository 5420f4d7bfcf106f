// Verdicts of contacts being entered, the key-set cache, cards and summaries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.hpp"

namespace kelvorn::programs {
namespace {

using namespace testing_support;

std::vector<std::string> verdicts_of(const std::vector<VerdictEntry>& entries) {
    std::vector<std::string> out;
    for (const VerdictEntry& e : entries) out.emplace_back(to_string(e.verdict));
    return out;
}

class Verdicts : public ProgramsTest {
protected:
    base::ManualClock clock{1'740'852'245'000};

    std::vector<std::string> of(const model::Qso& q) {
        const std::vector<model::QsoView> views = store().views();
        return verdicts_of(gains(store(), views, q));
    }
};

rules::RulePack dxcc_cards() {
    rules::RulePack p = pack("dxcc", "DXCC", {rules::Field::dxcc});
    p.filter.confirmed_only = true;
    p.filter.credit = {rules::Channel::card};
    return p;
}

model::Qso with_dxcc(model::Qso q, std::string dxcc) {
    q.fields["DXCC"] = std::move(dxcc);
    return q;
}

TEST_F(Verdicts, NewWaitDoneAndNone) {
    const Program cards = installed(dxcc_cards());
    rules::RulePack open = pack("calls", "Calls");
    const Program calls = installed(open);
    rules::RulePack twenty = pack("twenty", "Twenty");
    twenty.filter.bands = {"20m"};
    (void)installed(twenty);
    rules::RulePack parks = pack("parks", "Parks", {rules::Field::remote_reference});
    parks.role = rules::Role::activator;
    parks.reference_program = "POTA";
    (void)installed(parks);  // activators give no verdict
    (void)install(store(), file_of(pack("off", "Off")), "");  // switched off: none either

    const std::vector<base::Uuid> ids = add({with_dxcc(contact("DL1A"), "230"), with_dxcc(contact("OK1A"), "503")});
    confirm_qrz(ids[1]);
    (void)add(with_dxcc(contact("G1A", "20m", "CW", {{"QSL_RCVD", "Y"}}), "223"));
    // Programs in list order: Calls, DXCC, Twenty.
    EXPECT_EQ(of(with_dxcc(contact("DL1A"), "230")), (std::vector<std::string>{"done", "wait", "done"}));
    // Worked and confirmed only through QRZ, for a program that credits cards.
    EXPECT_EQ(of(with_dxcc(contact("OK1A"), "503")), (std::vector<std::string>{"done", "wait", "done"}));
    EXPECT_EQ(of(with_dxcc(contact("G1A"), "223")), (std::vector<std::string>{"done", "done", "done"}));
    EXPECT_EQ(of(with_dxcc(contact("W1A", "40m"), "291")), (std::vector<std::string>{"new", "new", "none"}));
    // No DXCC value: no key for the DXCC program.
    EXPECT_EQ(of(contact("W1A")), (std::vector<std::string>{"new", "none", "new"}));
    // A contact that fails validation gets no verdict at all.
    model::Qso bad = contact("W1A");
    bad.call.clear();
    EXPECT_TRUE(of(bad).empty());
    EXPECT_EQ(calls.digest, list(store())[0].digest);
    (void)cards;
}

TEST_F(Verdicts, StationsCountingByIdAndOpenPrograms) {
    (void)installed(pack("here", "Here"), "SP1ABC");
    (void)installed(pack("ids", "Ids", {}));
    // Only a legacy entry holds a station in small letters: the judged contact
    // matches it ignoring case, while the log's contacts count byte for byte.
    Program lower = parse(file_of(pack("lower", "Lower")), "SP1ABC");
    lower.station_callsign = "sp1abc";
    lower.active = true;
    put_meta(LEGACY_KEY, "[" + json::compact(lower) + "]");
    (void)add(contact("DL1A"));
    EXPECT_EQ(of(contact("DL1A")), (std::vector<std::string>{"done", "new", "new"}));
    model::Qso elsewhere = contact("DL1A");
    elsewhere.station_callsign = "SP9ZZZ";
    EXPECT_EQ(of(elsewhere), (std::vector<std::string>{"none", "new", "none"}));
}

TEST_F(Verdicts, KeySetsAreBuiltOncePerLogState) {
    (void)installed(pack("calls", "Calls"));
    (void)installed(pack("ids", "Ids", {}));
    (void)add(contact("DL1A"));
    (void)of(contact("DL1A"));
    EXPECT_EQ(KEYS.builds(), 1u);  // the program counting by id needs none
    (void)of(contact("OK1A"));
    EXPECT_EQ(KEYS.builds(), 1u);
    (void)add(contact("OK1A"));
    EXPECT_EQ(of(contact("OK1A")), (std::vector<std::string>{"done", "new"}));
    EXPECT_EQ(KEYS.builds(), 2u);
    // No contacts: nothing is read at all.
    EXPECT_TRUE(gains_many(store(), {}, {}).empty());
    EXPECT_EQ(KEYS.builds(), 2u);
}

TEST_F(Verdicts, AJudgedContactWhoseTimeDoesNotReadGetsNoVerdict) {
    rules::RulePack p = pack("window", "Window");
    p.filter.start_utc = "2024-01-01T00:00:00Z";
    (void)installed(p);
    (void)add(contact("DL1A"));
    // A judged contact whose time does not read passes validation nowhere.
    model::Qso q = contact("DL1A");
    q.start_utc = "2024-13-01T00:00:00Z";
    EXPECT_TRUE(of(q).empty());
    EXPECT_EQ(of(contact("DL1A")), std::vector<std::string>{"done"});
}

TEST_F(Verdicts, EightThreadsOfGainsBesideAWriter) {
    (void)installed(pack("calls", "Calls"));
    (void)installed(dxcc_cards());
    for (int i = 0; i < 20; ++i) (void)add(with_dxcc(contact("DL" + std::to_string(i) + "A"), "230"));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            store::Store s = reopen();
            for (int i = 0; i < 15; ++i) {
                const std::vector<model::QsoView> views = s.views();
                const auto got = gains(s, views, with_dxcc(contact("DL" + std::to_string((t + i) % 25) + "A"), "230"));
                EXPECT_EQ(got.size(), 2u);
                ++answered;
            }
        });
    std::thread writer([&] {
        store::Store s = reopen();
        for (int i = 20; i < 25 && !stop; ++i) (void)s.create_contacts_with({contact("DL" + std::to_string(i) + "A")}, store::quiet);
    });
    for (auto& r : readers) r.join();
    stop = true;
    writer.join();
    EXPECT_EQ(answered.load(), 8 * 15);
}

TEST_F(Verdicts, CardsShowKeptReportsAndWhetherTheyAreStale) {
    const Program a = installed(pack("a", "A"));
    const Program b = installed(pack("b", "B"));
    const Program c = installed(pack("c", "C"));
    (void)add(contact("DL1A"));
    (void)calculate(store(), a, clock);
    (void)calculate(store(), b, clock);
    put_meta(report_key(c.digest, ""), R"({"program": 1})");
    const json::Value fresh = cards(store());
    ASSERT_EQ(fresh.as_array().size(), 3u);
    EXPECT_FALSE(fresh.as_array()[0].find("stale")->as_bool());
    // A kept report goes out as written text; the page reads the text.
    ASSERT_TRUE(fresh.as_array()[0].find("last_result")->is_written());
    const json::Value first = json::parse(fresh.as_array()[0].find("last_result")->as_written().text);
    EXPECT_TRUE(first.is_object());
    EXPECT_TRUE(first.find("evaluation")->find("included")->as_array().empty());
    // The row that does not read counts as none; the others stand.
    EXPECT_TRUE(fresh.as_array()[2].find("last_result")->is_null());
    EXPECT_FALSE(fresh.as_array()[2].find("stale")->as_bool());
    EXPECT_EQ(*fresh.as_array()[2].find("digest"), json::Value(c.digest));
    (void)add(contact("OK1A"));
    const json::Value later = cards(store());
    EXPECT_TRUE(later.as_array()[0].find("stale")->as_bool());
    EXPECT_TRUE(later.as_array()[1].find("stale")->as_bool());
    // A report carried over from an older version is stale for the new one.
    (void)calculate(store(), a, clock);
    rules::RulePack a2 = pack("a", "A");
    a2.version = 2;
    (void)install(store(), file_of(a2), "");
    EXPECT_TRUE(cards(store()).as_array()[0].find("stale")->as_bool());
}

TEST_F(Verdicts, SummariesOfActivePrograms) {
    rules::RulePack p = pack("dxcc", "DXCC", {rules::Field::dxcc});
    const Program on = installed(p);
    const Program off = installed(pack("off", "Off"));
    (void)set_active(store(), off.digest, "", false);
    (void)add(with_dxcc(contact("DL1A"), "230"));
    (void)calculate(store(), on, clock);
    const json::Value listed = scores(store());
    ASSERT_EQ(listed.as_array().size(), 1u);
    const json::Value& last = *listed.as_array()[0].find("last_result");
    EXPECT_TRUE(last.find("completion")->is_null());
    EXPECT_TRUE(last.find("entities")->as_array().empty());
    EXPECT_TRUE(last.find("bands")->as_array().empty());
    EXPECT_EQ(last.find("grid"), nullptr);
    EXPECT_EQ(*last.find("worked_score"), json::Value(std::uint64_t{1}));

    // Kept per facade: read once until a writer says it changed.
    Summaries held;
    const std::vector<Program> programs = list(store());
    (void)scores(store(), programs, &held);
    (void)scores(store(), programs, &held);
    EXPECT_EQ(held.reads(), 1u);
    (void)add(with_dxcc(contact("OK1A"), "503"));
    (void)calculate(store(), on, clock);
    held.changed();
    EXPECT_EQ(*scores(store(), programs, &held).as_array()[0].find("last_result")->find("worked_score"),
              json::Value(std::uint64_t{2}));
    EXPECT_EQ(held.reads(), 2u);
    // Without a kept report: null.
    put_meta(report_key(on.digest, ""), "[]");
    held.changed();
    EXPECT_TRUE(scores(store(), programs, &held).as_array()[0].find("last_result")->is_null());
}

}  // namespace
}  // namespace kelvorn::programs
