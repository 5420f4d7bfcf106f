// The one written form of every rule-pack record in the four outputs, pinned by
// texts, digests and a signature computed independently of this program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/documents.hpp"
#include "support.hpp"

namespace kelvorn::rules::testing_support {
namespace {

// Leaves every member it does not set at its default, so the texts pinned from it show which unset
// members are still written and which disappear. The round-trip and positional tests use it as
// well, so a value added here changes their expectations too.
RulePack minimal_pack() {
    RulePack p;
    p.format = "vizeroz/3";
    p.id = "x";
    p.name = "X";
    p.version = 1;
    p.role = Role::hunter;
    return p;
}

TEST(PackWriters, MinimalPackInCompactAndCanonicalText) {
    const RulePack p = minimal_pack();
    // Members come out in a fixed order of their own, not sorted. An unset reference_program or
    // based_on is still written as null, while a false confirmed_only is left out of the filter
    // altogether.
    EXPECT_EQ(json::compact(p),
              R"({"format":"vizeroz/3","id":"x","name":"X","version":1,"role":"hunter","reference_program":null,)"
              R"("based_on":null,"filter":{"bands":[],"modes":[],"start_utc":null,"end_utc":null}})");
    // The canonical form has the same members with keys sorted at every level: based_on moves to
    // the front, and inside the filter end_utc comes before modes.
    EXPECT_EQ(crypto::canonical(p),
              R"({"based_on":null,"filter":{"bands":[],"end_utc":null,"modes":[],"start_utc":null},)"
              R"("format":"vizeroz/3","id":"x","name":"X","reference_program":null,"role":"hunter","version":1})");
}

TEST(PackWriters, FullPackCanonicalTextDigestAndSignature) {
    const RulePack p = golden_pack();
    // An assertion rather than an expectation: if the sample pack breaks its own rules, the test
    // ends here instead of reporting mismatched digests as well.
    ASSERT_NO_THROW(p.validate());
    const std::string canonical = crypto::canonical(p);
    // The size is checked apart from the digest because a digest mismatch says nothing about its
    // cause. A wrong size points to added or dropped text, a right size with a wrong digest to
    // changed characters.
    EXPECT_EQ(canonical.size(), 946u);
    EXPECT_EQ(crypto::hash_bytes(canonical), "1e549476c845c4b32dff86e67292a539c0c582ee02cbd666d9d7d2bf01bc0616");

    const SignedPack envelope = golden_envelope();
    // Ed25519 signing as RFC 8032 defines it is deterministic: the same key and message give the
    // same signature, so it can be pinned as a literal.
    EXPECT_EQ(envelope.signature,
              "018b658e8d235666610d3f42ced484e09f70d3c26f9e8d07ec0590f9d4ef344031a38100093f9f1230f236c3279d89ff4b1881"
              "7c0eba72651b96df82d125e90c");
    const std::string text = crypto::canonical(envelope);
    EXPECT_EQ(text.size(), 1174u);
    EXPECT_EQ(crypto::digest(envelope), "eed4078569a626e7c9f22c66743016ead7ac7f96871fdb659438c0ac59957ae3");
    EXPECT_NO_THROW(validate_signed(envelope));
    // The same pack signed by the signer's own path gives the same stored text.
    EXPECT_EQ(crypto::Signer::from_secret(RFC8032_SECRET).sign(p, crypto::tag::vizeroz_3).text, text);
}

TEST(PackWriters, RecipeTexts) {
    const export_::ExportRule r = by_station_recipe();
    EXPECT_EQ(json::compact(r),
              R"({"id":"by-station","name":"Według znaku nadawanego","format":"adif","group_by":["station_call"],)"
              R"("required_fields":["CALL","STATION_CALLSIGN","BAND","MODE","QSO_DATE","TIME_ON"]})");
    // Sorting applies to keys only. The entries of required_fields keep their given order, and the
    // Polish letter in the name is written as it is, not as an escape.
    EXPECT_EQ(crypto::canonical(r),
              R"({"format":"adif","group_by":["station_call"],"id":"by-station","name":"Według znaku nadawanego",)"
              R"("required_fields":["CALL","STATION_CALLSIGN","BAND","MODE","QSO_DATE","TIME_ON"]})");
    // An empty required_fields is still written as a list, unlike the optional members that vanish
    // when unset.
    export_::ExportRule bare = r;
    bare.required_fields.clear();
    EXPECT_THAT(json::compact(bare), ::testing::EndsWith(R"("required_fields":[]})"));
    // Going through a value tree must end in the canonical text, so the tree has to yield its keys
    // sorted.
    EXPECT_EQ(json::to_text(json::to_value(r)), crypto::canonical(r));
}

// The other edges of the written form, one output each.
TEST(PackWriters, EdgesOfTheWrittenForm) {
    // The written texts are produced while the table is being built, so a writer that throws ends
    // the test before the first comparison.
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    };
    // Only the four texts are set. The multiplier of 1 and complete being true in the expected
    // output are therefore the defaults of a fresh evaluation.
    Evaluation none;
    none.pack_digest = "p";
    none.input_digest = "i";
    none.engine = "vizeroz-evaluator/1";
    none.trust = "t";
    Filter credit;
    credit.confirmed_only = true;
    // Deliberately not in alphabetical order: a writer that sorted the channels would give card
    // before lotw and fail both credit cases.
    credit.credit = {Channel::lotw, Channel::card};
    // An unset multiplier is written as null, whereas the unset members of the logging record
    // below are left out. Readers depend on the difference, as the positional tests show.
    Scoring no_multiplier{5, {}, std::nullopt};
    // Both lists are empty, yet only required_calls is written; the activation list is dropped
    // when it has no entries.
    Requirements requirements{0, {}, {}};
    Logging logging{"X", std::nullopt, {}, std::nullopt};
    CountedField nothing_set{"NR", "Nr", {}, std::nullopt};
    // The pair becomes a two-element array, so 1 and 40 are written as [1,40]. The empty list and
    // the unset pattern beside it leave no trace.
    CountedField range{"NR", "Nr", {std::pair(1u, 40u), {}, std::nullopt}, std::nullopt};

    const std::vector<Case> cases = {
        {"evaluation over no contacts", json::compact(none),
         R"({"pack_digest":"p","input_digest":"i","engine":"vizeroz-evaluator/1","publisher":"","trust":"t",)"
         R"("units":0,"multiplier":1,"score":0,"achieved":false,"missing_score":0,"missing_calls":[],"included":[],)"
         R"("excluded":{},"complete":true})"},
        {"evaluation as a value tree", json::to_text(json::to_value(none)),
         R"({"achieved":false,"complete":true,"engine":"vizeroz-evaluator/1","excluded":{},"included":[],)"
         R"("input_digest":"i","missing_calls":[],"missing_score":0,"multiplier":1,"pack_digest":"p","publisher":"",)"
         R"("score":0,"trust":"t","units":0})"},
        {"credit kept in its order", json::compact(credit),
         R"({"confirmed_only":true,"bands":[],"modes":[],"start_utc":null,"end_utc":null,"credit":["lotw","card"]})"},
        {"credit kept in its order, canonical", json::canonical(credit),
         R"({"bands":[],"confirmed_only":true,"credit":["lotw","card"],"end_utc":null,"modes":[],"start_utc":null})"},
        {"multiplier null", json::compact(no_multiplier), R"({"points":5,"unique_by":[],"multiplier":null})"},
        {"requirements without activation", json::compact(requirements), R"({"minimum_score":0,"required_calls":[]})"},
        {"logging with only its id", json::compact(logging), R"({"contest_id":"X"})"},
        {"values with nothing set", json::compact(nothing_set), R"({"adif":"NR","label":"Nr","values":{}})"},
        {"values with nothing set, pretty", json::pretty(nothing_set.values), "{}"},
        {"a range", json::compact(range.values), R"({"range":[1,40]})"},
        {"empty notes in pretty text", json::pretty(Presentation{"u", "map", "", {}}),
         "{\n  \"unit\": \"u\",\n  \"icon\": \"map\",\n  \"description\": \"\",\n  \"notes\": []\n}"},
        {"notes in pretty text", json::pretty(Presentation{"u", "map", "", {"a", "b"}}),
         "{\n  \"unit\": \"u\",\n  \"icon\": \"map\",\n  \"description\": \"\",\n  \"notes\": [\n    \"a\",\n    "
         "\"b\"\n  ]\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(PackWriters, ChannelCollectionsForDesktopResults) {
    json::ValueWriter lists;
    const std::vector<std::vector<Channel>> held = {{Channel::qrz, Channel::card}, {}};
    // Lists keep the order they were given, qrz before card, and an empty inner list stays in
    // place as [] so that later positions do not shift.
    write_channel_lists(lists, held);
    EXPECT_EQ(json::to_text(lists.take()), R"([["qrz","card"],[]])");
    json::ValueWriter set;
    // A set does not keep the order of its literal: qsl_file, card, lotw goes in and card, lotw,
    // qsl_file comes out.
    write_channel_set(set, {Channel::qsl_file, Channel::card, Channel::lotw});
    EXPECT_EQ(json::to_text(set.take()), R"(["card","lotw","qsl_file"])");
}

// Every pack of the tables reads back equal from every output.
std::vector<RulePack> sample_packs() {
    std::vector<RulePack> packs = {minimal_pack(), golden_pack(), scoring_pack("vizeroz/1", "Contest")};
    RulePack counted = scoring_pack("vizeroz/3", "Counted");
    // The range starts at 0 on purpose: a zero bound must survive the round trip and not be taken
    // for an unset one.
    counted.field = CountedField{"NR", "Nr", {std::pair(0u, 3u), {}, std::nullopt}, "2"};
    // The arrows below need a pack that already has scoring and requirements, which scoring_pack
    // has to provide; nothing here checks for them.
    counted.scoring->unique_by = {Field::field, Field::band};
    counted.scoring->multiplier = Field::wpx_prefix;
    counted.requirements->activation_unique_by = {Field::remote_call};
    counted.requirements->required_calls = {"SP1ABC"};
    counted.filter.end_utc = "2025-01-01T00:00:00Z";
    counted.logging = Logging{"SP-X", "Nr", {}, ExchangePart::itu_zone};
    packs.push_back(counted);
    RulePack listed = scoring_pack("vizeroz/3", "Listed");
    // The counterpart of the range above: no range, but a list of values and a pattern, so both
    // ways to describe values are read back.
    listed.field = CountedField{"NR", "Nr", {std::nullopt, {"A", "B"}, "^[AB]$"}, std::nullopt};
    listed.role = Role::participant;
    packs.push_back(listed);
    return packs;
}

TEST(PackWriters, EveryOutputReadsBackEqual) {
    for (const RulePack& p : sample_packs()) {
        EXPECT_EQ(RulePack::from_text(json::compact(p)), p) << p.name;
        EXPECT_EQ(RulePack::from_bytes(json::pretty(p)), p) << p.name;
        EXPECT_EQ(RulePack::from_content(json::to_value(p)), p) << p.name;
        // Compared as text, not as a pack: digests are taken over these bytes, so reading a pack
        // and writing it again must not change one of them.
        const std::string canonical = crypto::canonical(p);
        EXPECT_EQ(crypto::canonical(RulePack::from_text(canonical)), canonical) << p.name;
        EXPECT_EQ(json::to_text(json::to_value(p)), canonical) << p.name;
    }
    EXPECT_EQ(Filter::from_text(json::pretty(golden_pack().filter)), golden_pack().filter);
    EXPECT_EQ(Filter::from_content(json::to_value(golden_pack().filter)), golden_pack().filter);
}

// The positional form reaches every member written as null.
TEST(PackReaders, PositionalFormsReachTheNullMembers) {
    // Returns a marker when nothing is thrown, so input that is wrongly accepted shows up as a
    // text mismatch. Exceptions other than Error pass through and fail the test.
    const auto message = [](auto read) {
        try {
            read();
        } catch (const Error& e) {
            return e.full_message();
        }
        return std::string("(read)");
    };
    // Twenty characters with the bracket left open; each case appends its own ending, so a bare
    // closing bracket lands in column 21.
    const std::string head = R"(["vizeroz/3","x","X")";
    // Eleven of fifteen elements. The four nulls hold the places of optional members between name
    // and version, which the compact text simply omits; the four members after based_on may be
    // left off the end.
    EXPECT_EQ(RulePack::from_text(head + R"(,null,null,null,null,1,"hunter",null,null])"), minimal_pack());
    // Three elements are given but the message says 7: the four optional places after the name may
    // be missing, so reading first fails at version, which has seven elements before it.
    EXPECT_EQ(message([&] { RulePack::from_text(head + "]"); }),
              "invalid length 7, expected struct RulePack with 15 elements at line 1 column 21");
    // Without its last null the array stops before based_on. That member may be null but may not
    // be absent here.
    EXPECT_EQ(message([&] { RulePack::from_text(head + R"(,null,null,null,null,1,"hunter",null])"); }),
              "invalid length 10, expected struct RulePack with 15 elements at line 1 column 57");
    // The two members after end_utc can be left off, so five of seven elements are enough;
    // dropping end_utc as well fails in the next check.
    EXPECT_EQ(Filter::from_text("[false,[],[],null,null]"), Filter{});
    EXPECT_EQ(message([] { Filter::from_text("[false,[],[],null]"); }),
              "invalid length 4, expected struct Filter with 7 elements at line 1 column 18");
    // The same rule for the multiplier: null is accepted, a missing third element is not.
    EXPECT_EQ(message([] { json::read_text<Scoring>("[1,[]]"); }),
              "invalid length 2, expected struct Scoring with 3 elements at line 1 column 6");
}

// The signed program file is pretty text read back through YAML: the envelope
// comes back equal and still verifies.
TEST(PackWriters, SignedProgramFileReadsBackAndVerifies) {
    const SignedPack envelope = golden_envelope();
    const std::string file = crypto::program_file_text(envelope);
    const SignedPack read = crypto::read_program_file<RulePack>(file);
    EXPECT_EQ(read, envelope);
    // Checks the copy that came back from the file text, so the signature has to hold for what was
    // read, not just for the envelope in memory.
    EXPECT_NO_THROW(validate_signed(read));
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
