// The reference and spot marks through Desktop::execute over one fixture log,
// and the directory code sets behind them: one read per directory digest, a
// rebuild only for a changed directory, one build under eight cold threads,
// and a warm request that lists the programs once and computes no log state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "crypto/documents.hpp"
#include "desktop/programs/program_log.hpp"
#include "desktop/log/view_cells.hpp"
#include "entry_support.hpp"
#include "programs/programs.hpp"

namespace kelvorn::desktop::test {
namespace {

constexpr std::string_view AUTHOR_SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// 2026-12-16T10:00:00Z.
constexpr std::int64_t NOW_MILLIS = 1'797'415'200'000;

std::string program_file(rules::RulePack p) {
    const std::string_view tag = crypto::tag::rule_pack(p.format);
    return crypto::program_file_text(programs::SignedPack::create(std::move(p), AUTHOR_SECRET, tag));
}

rules::RulePack award(std::string id, std::string reference_program) {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = id;
    p.name = "Award " + id;
    p.version = 1;
    p.reference_program = std::move(reference_program);
    p.scoring = rules::Scoring{1, {rules::Field::remote_call}, std::nullopt};
    p.requirements = rules::Requirements{100, {}, {}};
    return p;
}

rules::RulePack activator() {
    rules::RulePack p = award("pga-act", "PGA");
    p.role = rules::Role::activator;
    p.requirements = rules::Requirements{10, {}, {}};
    return p;
}

std::string json_text(std::string_view text) { return json::to_text(json::Value(text)); }

model::Reference ref(std::string program, std::string code, model::Side side = model::Side::remote) {
    return {std::move(program), std::move(code), side};
}

model::Qso contact(std::string call, std::string start, std::string band, std::string mode,
                   std::vector<model::Reference> refs) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.operator_ = "SP1ABC";
    q.call = std::move(call);
    q.start_utc = std::move(start);
    q.band = std::move(band);
    q.mode = std::move(mode);
    q.references = std::move(refs);
    return q;
}

class Marks : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        fill_programs(*handlers_);
        fill_directories(*handlers_);
        fill_marks(*handlers_);
        programs::KEYS.reset();
    }
    std::shared_ptr<Desktop> desk() {
        if (!desk_) {
            Seams seams{handlers_, clock_.clock()};
            seams.clock = wall_;
            seams.on_catalog_read = [n = reads_] { n->fetch_add(1); };
            desk_ = Desktop::with_seams(folder(), secure_, seams);
        }
        return desk_;
    }
    json::Value ok(std::string_view text) {
        try {
            return desk()->execute(request(text));
        } catch (const Error& e) {
            ADD_FAILURE() << text << ": " << e.full_message();
            return json::Value();
        }
    }
    void add(model::Qso q, bool erase = false) {
        store::Store s = open();
        const base::Uuid id = base::Uuid::v4();
        (void)s.create_event(id, model::Change::put(std::move(q)), {});
        if (erase) (void)s.create_event(id, model::Change::deletion(), s.raw_view(id).heads());
    }
    void install_program(rules::RulePack p) {
        const json::Value installed = ok(R"({"command": "install_program", "text": )" +
                                         json_text(program_file(std::move(p))) + R"(, "station_callsign": ""})");
        ok(R"({"command": "set_program_active", "digest": ")" + installed.find("digest")->as_string() +
           R"(", "station_callsign": "", "active": true})");
    }
    void install_directory(std::string_view program, std::string_view entries, std::string_view source = "the maker") {
        const std::string text = "format: hamcatalog/1\nid: d\nname: D\nprogram: " + std::string(program) +
                                 "\nversion: 1\nsource: " + std::string(source) + "\nentries:\n" + std::string(entries);
        ok(R"({"command": "install_catalog", "text": )" + json_text(text) + "}");
    }
    // The fixture: two PGA contacts (one today, made from the own SP-0100),
    // WWFF-family contacts yesterday, a deleted contact, and the directories.
    void fixture() {
        make_logbook();
        add(contact("DL1AAA", "2026-12-16T08:00:00Z", "20m", "SSB",
                    {ref("PGA", "SP-0001"), ref("PGA", "SP-0100", model::Side::local)}));
        add(contact("DL2BBB", "2026-12-15T08:00:00Z", "20m", "CW", {ref("pga", "sp-0001"), ref("WWFF", "SPFF-0001")}));
        add(contact("DL3CCC", "2026-12-15T09:00:00Z", "40m", "FT8", {ref("SPFF", "SPFF-0001")}));
        add(contact("DL4DDD", "2026-12-16T07:00:00Z", "20m", "SSB", {ref("PGA", "SP-0003")}), true);
        install_directory("PGA", "  - code: SP-0001\n  - code: SP-0002\n    retired: true\n  - code: ös-1\n");
        install_directory("WWFF", "  - code: SPFF-0001\n", "wwff list");
        install_program(award("pga", "PGA"));
        install_program(activator());
    }
    std::string marks_of(std::string_view references, std::string_view own, std::string_view draft = "") {
        std::string text = R"({"command": "reference_marks", "references": )" + std::string(references) +
                           R"(, "own": )" + std::string(own);
        if (!draft.empty()) text += R"(, "draft": )" + std::string(draft);
        return text + "}";
    }

    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(NOW_MILLIS, 0);
    std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Marks, ReferenceMarksOverTheFixtureLog) {
    fixture();
    struct Case {
        std::string reference;
        std::string mark;  // the whole mark; "" for none (a local reference)
    };
    const std::string pga = R"("catalog":{"listed":true,"retired":false,"source":"the maker"})";
    const Case cases[] = {
        {R"({"program": "PGA", "code": "sp-0001", "side": "remote"})",
         R"({)" + pga + R"(,"code":"sp-0001","count":2,"new":false,"p2p":true,"program":"PGA"})"},
        // Trimmed for the directory, untrimmed for the count.
        {R"({"program": "pga", "code": " SP-0001 ", "side": "remote"})",
         R"({)" + pga + R"(,"code":" SP-0001 ","count":0,"new":true,"p2p":true,"program":"pga"})"},
        {R"({"program": "PGA", "code": "SP-0002", "side": "remote"})",
         R"({"catalog":{"listed":true,"retired":true,"source":"the maker"},"code":"SP-0002","count":0,"new":true,"p2p":true,"program":"PGA"})"},
        // The deleted contact's reference is not counted; the code is not listed.
        {R"({"program": "PGA", "code": "SP-0003", "side": "remote"})",
         R"({"catalog":{"listed":false,"retired":false,"source":"the maker"},"code":"SP-0003","count":0,"new":true,"p2p":true,"program":"PGA"})"},
        // A non-ASCII code the directory lists, in another case.
        {R"({"program": "PGA", "code": "ÖS-1", "side": "remote"})",
         R"({)" + pga + R"(,"code":"ÖS-1","count":0,"new":true,"p2p":true,"program":"PGA"})"},
        // A national WWFF code counts every WWFF-family contact and uses the WWFF directory.
        {R"({"program": "spff", "code": "spff-0001", "side": "remote"})",
         R"({"catalog":{"listed":true,"retired":false,"source":"wwff list"},"code":"spff-0001","count":2,"new":false,"p2p":false,"program":"spff"})"},
        {R"({"program": "XYZ", "code": "A", "side": "remote"})",
         R"({"catalog":null,"code":"A","count":0,"new":true,"p2p":false,"program":"XYZ"})"},
        {R"({"program": "PGA", "code": "SP-0001", "side": "local"})", ""},
    };
    const std::string own = R"([{"program": "pga", "code": "SP-0100", "side": "local"},
                                {"program": "XYZ", "code": "B", "side": "remote"}])";
    for (const Case& c : cases) {
        const json::Value answer = ok(marks_of("[" + c.reference + "]", own));
        const auto& marks = answer.find("marks")->as_array();
        if (c.mark.empty()) {
            EXPECT_TRUE(marks.empty()) << c.reference;
            continue;
        }
        ASSERT_EQ(marks.size(), 1u) << c.reference;
        EXPECT_EQ(json::to_text(marks[0]), c.mark) << c.reference;
    }
}

TEST_F(Marks, TheDraftGivesFirstsGainsAndTodaysActivation) {
    fixture();
    const std::string own = R"([{"program": "PGA", "code": "SP-0100", "side": "local"}])";
    // Without a call: no gains, no count, the rest answered.
    json::Value a = ok(marks_of("[]", own));
    EXPECT_EQ(json::to_text(*a.find("gains")), "[]");
    EXPECT_EQ(a.find("in_activation")->as_u64(), 0u);
    EXPECT_EQ(json::to_text(*a.find("activation")),
              R"([{"code":"SP-0100","count":1,"program":"PGA","target":10}])");
    EXPECT_TRUE(a.find("programs")->is_array());
    EXPECT_EQ(a.find("programs")->as_array().size(), 2u);

    // A call worked today from the own reference; an entity never worked is a first.
    a = ok(marks_of("[]", own, R"({"call": " dl1aaa ", "band": "6m", "mode": "SSB", "dxcc": " 230 "})"));
    EXPECT_EQ(a.find("in_activation")->as_u64(), 1u);
    const auto& gains = a.find("gains")->as_array();
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_EQ(gains[0].find("gain")->as_string(), "done");
    const auto& firsts = a.find("new_ones")->as_array();
    EXPECT_NE(std::find(firsts.begin(), firsts.end(), json::Value("DXCC")), firsts.end()) << json::to_text(*a.find("new_ones"));

    // A call never worked is new for the award; the activation count is 0 for it.
    a = ok(marks_of("[]", own, R"({"call": "DL9ZZZ", "band": "20m", "mode": "SSB"})"));
    EXPECT_EQ(a.find("in_activation")->as_u64(), 0u);
    EXPECT_EQ(a.find("gains")->as_array()[0].find("gain")->as_string(), "new");
    // The answer's keys, ascending.
    std::vector<std::string> keys;
    for (const auto& m : a.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"activation", "gains", "in_activation", "marks", "new_ones", "programs"}));
}

TEST_F(Marks, SpotMarksOverTheFixtureLog) {
    fixture();
    install_program(award("pga-two", "PGA"));
    const json::Value answer = ok(R"({"command": "spot_marks", "spots": [
        {"call": "dl1aaa ", "band": "20M", "mode": "USB", "references": [{"program": "pga", "code": " sp-0001"}]},
        {"call": "DL2BBB", "band": "20m", "mode": "cw"},
        {"call": "DL3CCC", "band": "40m", "mode": "FT4", "references": [{"program": "WWFF", "code": "SPFF-0001"}]},
        {"call": "DL3CCC", "band": "", "mode": "FT8"},
        {"call": "DL3CCC", "band": "40m", "mode": "SSB"},
        {"call": "DL9ZZZ", "band": "20m", "mode": "SSB", "references": [{"program": "PGA", "code": "SP-9"}]}
      ]})");
    const auto& spots = answer.as_array();
    ASSERT_EQ(spots.size(), 6u);
    auto text = [&](std::size_t i, const char* key) { return json::to_text(*spots[i].find(key)); };
    // Worked today in the phone group; USB is phone.
    EXPECT_EQ(text(0, "b4"), "true");
    EXPECT_EQ(text(0, "today"), "true");
    EXPECT_EQ(text(0, "marks"), R"([{"code":" sp-0001","count":2,"program":"pga"}])");
    // Worked yesterday: before, not today. "cw" in lower case is its own mode, still the CW group.
    EXPECT_EQ(text(1, "b4"), "true");
    EXPECT_EQ(text(1, "today"), "false");
    // The digital group; the WWFF code counts the national programme too.
    EXPECT_EQ(text(2, "b4"), "true");
    EXPECT_EQ(text(2, "marks"), R"([{"code":"SPFF-0001","count":2,"program":"WWFF"}])");
    EXPECT_EQ(text(3, "b4"), "false");
    EXPECT_EQ(text(4, "b4"), "false");
    // Never worked: new in both awards, whose one label is given once.
    EXPECT_EQ(text(5, "b4"), "false");
    EXPECT_EQ(text(5, "new_in"), R"(["PGA"])");
    EXPECT_EQ(text(5, "wait_in"), "[]");
    EXPECT_EQ(text(5, "marks"), R"([{"code":"SP-9","count":0,"program":"PGA"}])");
    EXPECT_EQ(json::to_text(ok(R"({"command": "spot_marks", "spots": []})")), "[]");
}

TEST_F(Marks, CodeSetsAreReadOncePerDirectoryDigest) {
    fixture();
    const std::string one = marks_of(R"([{"program": "PGA", "code": "SP-0001", "side": "remote"}])", "[]");
    ok(one);
    const int first = reads_->load();
    EXPECT_EQ(first, 1);
    const std::uint64_t lists = programs::list_calls();
    const std::uint64_t states = compute_counts().program_state.load();
    for (int i = 0; i < 100; ++i) ok(one);
    EXPECT_EQ(reads_->load(), first);
    // A warm request lists the programs once and computes no log state.
    EXPECT_EQ(programs::list_calls() - lists, 100u);
    EXPECT_EQ(compute_counts().program_state.load(), states);

    // The same directory again keeps its digest: no rebuild. A changed one is rebuilt.
    install_directory("PGA", "  - code: SP-0001\n  - code: SP-0002\n    retired: true\n  - code: ös-1\n");
    ok(one);
    EXPECT_EQ(reads_->load(), first);
    install_directory("PGA", "  - code: SP-0002\n");
    const json::Value changed = ok(one);
    EXPECT_EQ(reads_->load(), first + 1);
    EXPECT_FALSE(changed.find("marks")->as_array()[0].find("catalog")->find("listed")->as_bool());
    // A removed directory gives null and reads nothing.
    ok(R"({"command": "remove_catalog", "program": "PGA"})");
    EXPECT_TRUE(ok(one).find("marks")->as_array()[0].find("catalog")->is_null());
    EXPECT_EQ(reads_->load(), first + 1);
}

TEST_F(Marks, EightColdThreadsBuildOneDirectoryOnce) {
    fixture();
    std::vector<std::thread> threads;
    std::atomic<int> listed{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            store::Store s = desk()->open();
            const auto codes = desk()->catalog_codes(s, " pga ");
            if (codes && codes->codes.contains("SP-0001") && codes->codes.contains("ÖS-1")) listed.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(listed.load(), 8);
    EXPECT_EQ(reads_->load(), 1);
    store::Store s = desk()->open();
    EXPECT_EQ(desk()->catalog_codes(s, "NONE"), nullptr);
}

}  // namespace
}  // namespace kelvorn::desktop::test
