// One pack over small logs built in memory: every view counted or excluded with
// its reason, the totals that follow, and results that do not depend on the
// order of the views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log.hpp"
#include "model/passes.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::rules::testing_support {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Returns the text of the Error that f throws, or a fixed phrase when it throws none. Other
// exceptions pass through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(no error)";
}

// One unit for each band: the first contact on a band counts and later ones there are duplicates.
// With the default arguments there is no minimum score and no required call.
RulePack by_band(std::uint64_t minimum = 0, std::vector<std::string> calls = {}) {
    RulePack p = scoring_pack("vizeroz/3", "Bands");
    p.scoring->unique_by = {Field::band};
    p.requirements->minimum_score = minimum;
    p.requirements->required_calls = std::move(calls);
    return p;
}

// The map is ordered by id, so the ElementsAre lists below must name the contacts in rising id
// order.
std::map<base::Uuid, std::string> reasons(const Evaluation& e) { return e.excluded; }

TEST(Evaluation, NoViews) {
    RulePack p = by_band(3, {"SP1A", "SP2B"});
    Evaluation e = p.evaluate_local({});
    EXPECT_EQ(e.units, 0u);
    EXPECT_EQ(e.score, 0u);
    // A pack without a multiplier dimension multiplies by 1.
    EXPECT_EQ(e.multiplier, 1u);
    EXPECT_EQ(e.missing_score, 3u);
    EXPECT_EQ(e.missing_calls, (std::vector<std::string>{"SP1A", "SP2B"}));
    // Complete concerns unresolved conflicts and not the goal, so an empty log is complete
    // although three points are missing.
    EXPECT_TRUE(e.complete);
    EXPECT_FALSE(e.achieved);
    EXPECT_EQ(e.publisher, "");
    EXPECT_EQ(e.trust, "local unsigned template; not official credit");
    // The digest of no views is the digest of an empty JSON list.
    EXPECT_EQ(e.input_digest, crypto::hash_bytes("[]"));
    EXPECT_EQ(e.pack_digest, crypto::digest(p));
    EXPECT_EQ(e.engine, "vizeroz-evaluator/1");

    p.scoring->multiplier = Field::mode;
    // With a multiplier dimension the multiplier is the number of different values counted. An
    // empty log has none, so it falls to 0.
    EXPECT_EQ(p.evaluate_local({}).multiplier, 0u);
    EXPECT_TRUE(by_band().evaluate_local({}).achieved);
}

TEST(Evaluation, EveryViewCountedOrExcluded) {
    model::QsoView both = view_of(3, contact("SP3C"));
    // Both flags are set to show which one wins: the view is reported as a conflict, not as
    // deleted.
    both.deleted = both.conflict = true;
    model::QsoView deleted = view_of(4, contact("SP4D"));
    deleted.deleted = true;
    // This view has an id and no change at all. Like the deletion, purge and confirm changes
    // below, it holds no contact and is reported as deleted.
    model::QsoView no_variant;
    no_variant.id = nth_id(8);
    const std::vector<model::QsoView> views = {
        view_of(1, contact("SP1A", "2024-05-01T12:00:00Z", "20m")),
        view_of(2, contact("SP2B", "2024-05-01T12:00:00Z", "20m")),
        both,
        deleted,
        view_of(5, model::Change::deletion()),
        view_of(6, model::Change::purge({})),
        view_of(7, model::Change::confirm(model::Confirmation{})),
        no_variant,
        view_of(9, contact("SP2B", "2024-05-01T12:00:00Z", "40m")),
    };
    const Evaluation e = by_band(3, {"SP2B"}).evaluate_local(views);
    // Contact 1 takes 20m, so contact 2 on the same band is a duplicate, and contact 9 takes 40m.
    // That makes two units, one short of the required three.
    EXPECT_EQ(e.included, (std::vector<base::Uuid>{nth_id(1), nth_id(9)}));
    EXPECT_THAT(reasons(e), ElementsAre(Pair(nth_id(2), "duplicate scoring key"), Pair(nth_id(3), "unresolved conflict"),
                                        Pair(nth_id(4), "deleted"), Pair(nth_id(5), "deleted"), Pair(nth_id(6), "deleted"),
                                        Pair(nth_id(7), "deleted"), Pair(nth_id(8), "deleted")));
    // The conflict in contact 3 causes this; deletions alone do not, as the last check shows.
    EXPECT_FALSE(e.complete);
    EXPECT_EQ(e.units, 2u);
    EXPECT_EQ(e.missing_score, 1u);
    EXPECT_TRUE(e.missing_calls.empty()) << "SP2B counted on 40m";
    EXPECT_FALSE(e.achieved);

    // A deleted view alone leaves the evaluation complete.
    EXPECT_TRUE(by_band().evaluate_local(std::vector<model::QsoView>{deleted}).complete);
}

TEST(Evaluation, TheOrderOfTheViewsNeverShows) {
    std::vector<model::QsoView> views;
    // 7919 and 1000 have no common factor, so the 30 ids differ and do not rise with i: the first
    // two are 919 and 838. With only two bands most contacts compete for the same key, so a result
    // that followed the input order would show in the comparison.
    for (unsigned i = 1; i <= 30; ++i)
        views.push_back(view_of(i * 7919 % 1000, contact("SP" + std::to_string(i % 5) + "A", "2024-05-01T12:00:00Z",
                                                         i % 3 ? "20m" : "40m")));
    const RulePack p = by_band(0, {"SP1A"});
    const Evaluation sorted_first = p.evaluate_local(views);
    // A fixed seed keeps the shuffles the same from run to run for a given library.
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(views.begin(), views.end(), rng);
        EXPECT_EQ(p.evaluate_local(views), sorted_first);
    }
    std::vector<model::QsoView> by_id = views;
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // The input digest is taken over the views sorted by id, which is why a shuffled log gives the
    // same one.
    EXPECT_EQ(sorted_first.input_digest, crypto::digest(crypto::list(by_id)));
    EXPECT_EQ(prepare(by_id).input_digest, sorted_first.input_digest);
    // evaluate_local must equal a judged run over prepared input whose judge looks at the recorded
    // confirmation fields.
    EXPECT_EQ(p.evaluate_judged(prepare(views), [](const model::QsoView&, const model::Qso& q) {
        return recorded_confirmation(q);
    }),
              sorted_first);
}

TEST(Evaluation, KeysReasonsAndTheMissingDimension) {
    model::Qso no_reference = contact("SP1A");
    model::Qso referenced = contact("SP2B");
    // Written in lower case here and in upper case in contact 4; both have to become the same key.
    referenced.references = {{"POTA", "sp-0001", model::Side::remote}, {"POTA", "SP-0002", model::Side::remote}};
    model::Qso second_new = contact("SP3C");
    second_new.references = {{"POTA", "SP-0002", model::Side::remote}, {"POTA", "SP-0003", model::Side::remote}};
    model::Qso repeat = contact("SP4D");
    repeat.references = {{"POTA", "SP-0001", model::Side::remote}};
    const std::vector<model::QsoView> views = {view_of(1, no_reference), view_of(2, referenced), view_of(3, second_new),
                                               view_of(4, repeat)};
    RulePack p = scoring_pack("vizeroz/3", "Parks");
    p.reference_program = "POTA";
    p.scoring->unique_by = {Field::remote_reference};
    p.scoring->multiplier = Field::band;
    const Evaluation e = p.evaluate_local(views);
    // Contact 2 brings SP-0001 and SP-0002. Contact 3 repeats SP-0002 but adds SP-0003, and one
    // new key is enough to be included. Contact 4 brings only SP-0001, which is taken, so it is a
    // duplicate.
    EXPECT_EQ(e.included, (std::vector<base::Uuid>{nth_id(2), nth_id(3)}));
    EXPECT_THAT(reasons(e), ElementsAre(Pair(nth_id(1), "missing reference for scoring"),
                                        Pair(nth_id(4), "duplicate scoring key")));
    // Units count new keys rather than contacts: two from contact 2 and one from contact 3.
    EXPECT_EQ(e.units, 3u);
    EXPECT_EQ(e.multiplier, 1u);
    // Three units at one point each, times the single band worked.
    EXPECT_EQ(e.score, 3u);

    struct Case {
        std::vector<Field> unique_by;
        std::string reason;
    };
    // The contact QQ has no reference, no DXCC and no digit for a prefix. A missing DXCC or prefix
    // is named even when the reference comes first in unique_by, so the more specific reason wins
    // over the general one.
    const std::vector<Case> cases = {
        {{Field::remote_reference, Field::dxcc}, "missing or invalid DXCC"},
        {{Field::remote_reference, Field::wpx_prefix}, "no WPX prefix in callsign"},
        {{Field::band, Field::remote_reference}, "missing reference for scoring"},
    };
    for (const Case& c : cases) {
        p.scoring->unique_by = c.unique_by;
        EXPECT_EQ(p.evaluate_local(std::vector<model::QsoView>{view_of(1, contact("QQ"))}).excluded.at(nth_id(1)),
                  c.reason);
    }
    RulePack counted = scoring_pack("vizeroz/3", "Counted");
    // The contact evaluated below has no NR field, so the counted field yields no value and no key
    // can be formed.
    counted.field = CountedField{"NR", "Nr", {std::pair(1u, 5u), {}, std::nullopt}, std::nullopt};
    counted.scoring->unique_by = {Field::band, Field::field};
    EXPECT_EQ(counted.evaluate_local(std::vector<model::QsoView>{view_of(1, contact("SP1A"))}).excluded.at(nth_id(1)),
              "missing or invalid field value");
}

TEST(Evaluation, TooManyScoringKeys) {
    RulePack p = scoring_pack("vizeroz/3", "Grids");
    p.scoring->unique_by = {Field::gridsquare, Field::gridsquare};
    // 800 squares paired with themselves would give 640,000 keys, far over the limit of 1024,
    // while three squares give nine.
    const std::vector<model::QsoView> views = {view_of(1, many_squares(800)), view_of(2, many_squares(3))};
    // The large contact is valid in itself, so its exclusion below comes from the key limit. An
    // invalid contact would end the whole evaluation instead.
    ASSERT_NO_THROW(many_squares(800).validate());
    const Evaluation e = p.evaluate_local(views);
    EXPECT_THAT(reasons(e), ElementsAre(Pair(nth_id(1), "too many scoring keys")));
    // One contact over the limit does not stop the others: the nine keys of the second still
    // count.
    EXPECT_EQ(e.units, 9u);
}

TEST(Evaluation, FilterWindowAndReasons) {
    RulePack p = by_band();
    // With no dimensions each contact is its own key, so no contact here is excluded as a
    // duplicate and the filter alone decides.
    p.scoring->unique_by = {};
    // The start belongs to the window and the end does not. Contact 1 at exactly 10:00:00 is in,
    // contact 3 a millisecond earlier is out, and so is contact 2 at exactly the end.
    p.filter.start_utc = "2024-01-01T10:00:00Z";
    p.filter.end_utc = "2024-02-01T00:00:00Z";
    p.filter.bands = {"20m"};
    p.filter.modes = {"CW"};
    // DXCC values are compared as numbers, so "+291" on contact 8 matches 291. A contact without
    // the field, like contact 7, fails this filter.
    p.filter.dxcc = {269, 291};
    const std::vector<model::QsoView> views = {
        view_of(1, contact("SP1A", "2024-01-01T10:00:00Z", "20m", "CW", {{"DXCC", "269"}})),
        view_of(2, contact("SP1A", "2024-02-01T00:00:00Z", "20m", "CW", {{"DXCC", "269"}})),
        view_of(3, contact("SP1A", "2024-01-01T09:59:59.999Z", "20m", "CW", {{"DXCC", "269"}})),
        view_of(4, contact("SP1A", "2024-01-15T00:00:00Z", "40m", "CW", {{"DXCC", "0291"}})),
        view_of(5, contact("SP1A", "2024-01-15T00:00:00Z", "20m", "SSB", {{"DXCC", "291"}})),
        view_of(6, contact("SP1A", "2024-01-15T00:00:00Z", "20m", "CW", {{"DXCC", "230"}})),
        view_of(7, contact("SP1A", "2024-01-15T00:00:00Z", "20m", "CW")),
        view_of(8, contact("SP1A", "2024-01-15T00:00:00Z", "20m", "CW", {{"DXCC", "+291"}})),
    };
    const Evaluation e = p.evaluate_local(views);
    EXPECT_EQ(e.included, (std::vector<base::Uuid>{nth_id(1), nth_id(8)}));
    EXPECT_THAT(reasons(e), ElementsAre(Pair(nth_id(2), "outside time/band/mode filter"),
                                        Pair(nth_id(3), "outside time/band/mode filter"),
                                        Pair(nth_id(4), "outside time/band/mode filter"),
                                        Pair(nth_id(5), "outside time/band/mode filter"),
                                        Pair(nth_id(6), "outside DXCC filter"), Pair(nth_id(7), "outside DXCC filter")));
    EXPECT_EQ(e.engine, "vizeroz-evaluator/3");
}

// Only the verdict on its own can meet a filter time with an offset: the check
// of a pack refuses it first.
TEST(Refusal, FilterTimesAreInstants) {
    RulePack p = by_band();
    // 10:00 at +02:00 is 08:00 UTC. The contact at 08:00:00Z therefore meets the start exactly,
    // and the one a second earlier falls outside.
    p.filter.start_utc = "2024-01-01T10:00:00+02:00";
    EXPECT_EQ(failure([&] { p.validate(); }), "rule dates must be UTC");
    EXPECT_EQ(p.refusal(contact("SP1A", "2024-01-01T08:00:00Z"), false), std::nullopt);
    EXPECT_EQ(p.refusal(contact("SP1A", "2024-01-01T07:59:59Z"), false), "outside time/band/mode filter");
    p.filter.confirmed_only = true;
    // The second argument is the judge's verdict. It matters only once the pack asks for confirmed
    // contacts; the earlier calls passed false and were not refused.
    EXPECT_EQ(p.refusal(contact("SP1A", "2024-01-01T08:00:00Z"), false), "no recorded confirmation");
    EXPECT_EQ(p.refusal(contact("SP1A", "2024-01-01T08:00:00Z"), true), std::nullopt);
    // A contact time without a time of day raises an error and is not turned into a reason for
    // exclusion.
    EXPECT_EQ(failure([&] { (void)p.refusal(contact("SP1A", "2024-01-01"), true); }), "premature end of input");
    p.filter.start_utc = "yesterday";
    // A filter time that cannot be read fails in the same way, even though the contact is fine.
    EXPECT_EQ(failure([&] { (void)p.refusal(contact("SP1A"), true); }), "input contains invalid characters");
}

TEST(Evaluation, RequiredCallsCountOnlyFromIncludedContacts) {
    const std::vector<model::QsoView> views = {view_of(1, contact("SP1A", "2024-05-01T12:00:00Z", "20m")),
                                               view_of(2, contact("SP9REQ", "2024-05-01T12:00:00Z", "20m"))};
    // Both contacts are on 20m, so the one with the lower id takes the band and SP9REQ is left out
    // as a duplicate. Its call is then still missing, though it is in the log.
    RulePack p = by_band(0, {"SP9REQ"});
    p.scoring->multiplier = Field::remote_call;
    const Evaluation e = p.evaluate_local(views);
    EXPECT_EQ(e.missing_calls, std::vector<std::string>{"SP9REQ"});
    EXPECT_EQ(e.multiplier, 1u) << "the excluded contact adds no multiplier value";
    // The minimum score is 0 and is met; the missing call alone keeps the goal open.
    EXPECT_FALSE(e.achieved);
}

// The score's product fits 64 bits up to 2^64 - 1 exactly and fails one past it.
TEST(Evaluation, TheScoresProductAtItsOverflow) {
    // The messages are translated, so the test holds the language at English while it compares the
    // overflow text.
    const kelvorn::test::InEnglish in_english;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t a, b;
        std::optional<std::uint64_t> product;  // none: "score overflow"
    };
    // The pairs sit on both sides of the limit. 2^32 times 2^32 - 1 is 2^64 - 2^32, which fits,
    // and 2^32 times itself is 2^64, one more than the largest value. With a factor of 1,000,000
    // the limit falls between 18,446,744,073,709 and the next number up.
    const Case cases[] = {
        {0, MAX, 0},
        {MAX, 1, MAX},
        {4'294'967'295u, 4'294'967'297u, MAX},  // (2^32 - 1)(2^32 + 1)
        {4'294'967'296u, 4'294'967'295u, MAX - 4'294'967'295u},
        {4'294'967'296u, 4'294'967'296u, std::nullopt},
        {MAX, 2, std::nullopt},
        {18'446'744'073'709u, 1'000'000, 18'446'744'073'709'000'000u},
        {18'446'744'073'710u, 1'000'000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b);
        if (c.product) {
            // Both orders are tried, since an overflow check that divides by one factor treats the
            // two differently.
            EXPECT_EQ(checked_product(c.a, c.b), *c.product);
            EXPECT_EQ(checked_product(c.b, c.a), *c.product);
        } else {
            for (const auto& [x, y] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
                try {
                    (void)checked_product(x, y);
                    // Reached only when the call returns. It records a failure without throwing,
                    // so the remaining pairs are still checked.
                    ADD_FAILURE() << "no overflow";
                } catch (const Error& e) {
                    EXPECT_EQ(e.message(), "score overflow");
                }
            }
        }
    }
}

TEST(Evaluation, FailuresEndTheWholeEvaluation) {
    const kelvorn::test::InEnglish in_english;
    // The second call is in lower case, which makes the contact itself invalid. The evaluation
    // then fails as a whole instead of excluding that one contact and counting the other two.
    const std::vector<model::QsoView> views = {view_of(1, contact("SP1A")), view_of(2, contact("sp2b")),
                                               view_of(3, contact("SP3C"))};
    EXPECT_EQ(failure([&] { by_band().evaluate_local(views); }),
              "callsigns must be uppercase ASCII, digits or / (1..32 characters)");
    RulePack no_scoring = by_band();
    no_scoring.scoring.reset();
    no_scoring.requirements.reset();
    // The pack keeps an export recipe but has no scoring. Evaluating it is an error even for an
    // empty log, not a score of zero.
    no_scoring.exports = {by_station_recipe()};
    EXPECT_EQ(failure([&] { no_scoring.evaluate_local({}); }), "this pack has no scoring rules");
    RulePack invalid = by_band();
    // The pack is checked along with the log, so a bad version is reported although there are no
    // views.
    invalid.version = 0;
    EXPECT_EQ(failure([&] { invalid.evaluate_local({}); }), "invalid name/version");
}

TEST(Evaluation, JudgesDecideOnlyTheirContactsFate) {
    model::Qso lotw = contact("SP1A", "2024-05-01T12:00:00Z", "20m", "CW", {{"LOTW_QSL_RCVD", "Y"}});
    model::Qso card = contact("SP2B", "2024-05-01T12:00:00Z", "40m", "CW", {{"QSL_RCVD", "Y"}});
    model::Qso qrz = contact("SP3C", "2024-05-01T12:00:00Z", "15m");
    model::Qso bare = contact("SP4D", "2024-05-01T12:00:00Z", "10m");
    // The four contacts are on four different bands, so none can be a duplicate and only the
    // confirmation decides.
    const std::vector<model::QsoView> views = {view_of(1, lotw), view_of(2, card), view_of(3, qrz), view_of(4, bare)};
    RulePack p = by_band();
    p.filter.confirmed_only = true;
    p.filter.credit = {Channel::lotw, Channel::qrz};

    const auto included = [](const Evaluation& e) { return e.included; };
    // evaluate_local looks at the recorded fields and not at the credit list, so the card contact
    // counts although the pack credits only LoTW and QRZ.
    EXPECT_EQ(included(p.evaluate_local(views)), (std::vector<base::Uuid>{nth_id(1), nth_id(2)}));
    // The ids passed in count as confirmed in addition to the recorded fields, which brings in
    // contact 3.
    EXPECT_EQ(included(p.evaluate_with(views, {nth_id(3)})), (std::vector<base::Uuid>{nth_id(1), nth_id(2), nth_id(3)}));
    const SourceMap sources{{nth_id(3), {"qrz"}}, {nth_id(4), {"QRZ"}}};
    const Evaluation credited = p.evaluate_credited(views, sources);
    // Here the credit list does apply. Contact 1 passes by its LoTW field and contact 4 by its
    // "QRZ" source. The card is not a listed channel, and the lower-case "qrz" of contact 3 does
    // not match.
    EXPECT_EQ(included(credited), (std::vector<base::Uuid>{nth_id(1), nth_id(4)}));
    EXPECT_EQ(credited.excluded.at(nth_id(2)), "no recorded confirmation");
    EXPECT_EQ(credited.excluded.at(nth_id(3)), "no recorded confirmation");

    // The judge runs once per contact that reaches it, in id order.
    std::vector<base::Uuid> asked;
    // This deleted view has the lowest id. It would be asked about first if deleted views reached
    // the judge, but it does not appear in asked.
    model::QsoView gone = view_of(0, bare);
    gone.deleted = true;
    std::vector<model::QsoView> shuffled = {views[3], views[1], gone, views[0], views[2]};
    const Evaluation judged = p.evaluate_judged(shuffled, [&](const model::QsoView& v, const model::Qso&) {
        asked.push_back(v.id);
        // The judge's answer replaces the recorded fields altogether: contacts 1 and 2 have
        // confirming fields and are still left out.
        return v.id == nth_id(3);
    });
    EXPECT_EQ(asked, (std::vector<base::Uuid>{nth_id(1), nth_id(2), nth_id(3), nth_id(4)}));
    EXPECT_EQ(judged.included, std::vector<base::Uuid>{nth_id(3)});
    EXPECT_EQ(judged.units, 1u);
}

TEST(Evaluation, EngineFollowsWhatThePackUses) {
    RulePack p = by_band();
    // The pack is in format vizeroz/3 and yet needs only the first engine, because the engine
    // follows the features in use.
    EXPECT_EQ(p.engine(), "vizeroz-evaluator/1");
    // The reverse holds too: the older format does not keep the engine down once a DXCC or WPX
    // multiplier is set.
    p.format = "vizeroz/1";
    p.scoring->multiplier = Field::dxcc;
    EXPECT_EQ(p.engine(), "vizeroz-evaluator/2");
    p.scoring->multiplier = Field::wpx_prefix;
    EXPECT_EQ(p.engine(), "vizeroz-evaluator/3");
    p = by_band();
    p.filter.confirmed_only = true;
    EXPECT_EQ(p.engine(), "vizeroz-evaluator/2");
    // confirmed_only is still set and by itself asks for engine 2. The zone in the exchange asks
    // for 3, and the higher one wins.
    p.logging = Logging{"X", {}, {}, ExchangePart::cq_zone};
    EXPECT_EQ(p.engine(), "vizeroz-evaluator/3");
    EXPECT_EQ(golden_pack().engine(), "vizeroz-evaluator/3");
}

TEST(Evaluation, ALaterViewWithTheSameIdReplacesTheReason) {
    model::QsoView a = view_of(1, contact("SP1A"));
    a.deleted = true;
    model::QsoView b = view_of(1, model::Change::deletion());
    // Reasons are stored by id, so two views of one id leave a single entry, and the later view's
    // conflict overwrites the earlier "deleted".
    b.conflict = true;
    const Evaluation e = by_band().evaluate_local(std::vector<model::QsoView>{a, b});
    EXPECT_THAT(reasons(e), ElementsAre(Pair(nth_id(1), "unresolved conflict")));
}

// Each contact is its own key: a second view of the same id adds nothing.
TEST(Evaluation, WithoutUniqueByTheIdIsTheKey) {
    RulePack p = by_band();
    p.scoring->unique_by = {};
    const std::vector<model::QsoView> views = {view_of(2, contact("SP1A")), view_of(1, contact("SP1A")),
                                               view_of(2, contact("SP2B")), view_of(3, contact("SP1A"))};
    const Evaluation e = p.evaluate_local(views);
    EXPECT_EQ(e.units, 3u);
    // Contact 2 is in both lists: its first view is counted and its second is recorded as a
    // duplicate. Included and excluded ids are therefore not disjoint when an id occurs twice.
    EXPECT_EQ(e.included, (std::vector<base::Uuid>{nth_id(1), nth_id(2), nth_id(3)}));
    EXPECT_THAT(reasons(e), ElementsAre(Pair(nth_id(2), "duplicate scoring key")));
}

// The grouped pass gives, whole and per group, what a separate run of each of
// its three judges gives over the same views: a table of packs over one varied
// log with deleted and conflicted views, duplicates, unkeyed contacts and
// contacts over the key limit.
TEST(GroupedRuns, EqualSeparateRunsWholeAndPerGroup) {
    static const char* const bands[] = {"20m", "40m", "15m", "2m", "20M"};
    std::vector<model::QsoView> views;
    // The remainders of i spread the features over the log. Band and month both follow i % 5, so
    // the 20m contacts are the January ones. FT8 and the LoTW confirmation both follow i % 3, so
    // they fall on the same contacts.
    for (unsigned i = 0; i < 300; ++i) {
        model::Qso q = contact("SP" + std::to_string(i % 11) + "X", "2024-0" + std::to_string(1 + i % 5) + "-01T12:00:00Z",
                               bands[i % 5], i % 3 ? "CW" : "FT8");
        if (i % 3 == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
        // A lower-case y confirms as well, so these contacts must count as recorded.
        if (i % 7 == 1) q.fields["QSL_RCVD"] = "y";
        // Every fourth contact has no DXCC, which leads to the missing DXCC reason. The others
        // take the values 200 to 205.
        if (i % 4 != 3) q.fields["DXCC"] = std::to_string(200 + i % 6);
        if (i % 2 == 0) q.gridsquare = std::string("JO") + static_cast<char>('0' + i % 4) + "1";
        if (i % 9 == 4) q.fields["VUCC_GRIDS"] = "JO90,JO91,KO00";
        if (i % 5 != 1) q.references.push_back({"POTA", "SP-" + std::to_string(i % 13), model::Side::remote});
        // A few contacts get a second reference, so one contact can bring two keys at once.
        if (i % 29 == 7) q.references.push_back({"POTA", "SP-" + std::to_string(100 + i % 17), model::Side::remote});
        model::QsoView v = view_of(i + 1, q);
        if (i % 37 == 5) v.deleted = true;
        if (i % 41 == 9) v.conflict = true;
        views.push_back(std::move(v));
    }
    // 40 squares paired with themselves give 1600 keys, above the limit of 1024. The "square
    // pairs" pack needs this contact to reach that reason.
    views.push_back(view_of(400, many_squares(40)));
    std::shuffle(views.begin(), views.end(), std::mt19937(7));
    SourceMap sources;
    // Id i + 1 matches the numbering of the views above. Sources alternate between "Plik" and
    // "QRZ", so a pack that credits only some channels accepts just part of them.
    for (unsigned i = 2; i < 300; i += 5) sources[nth_id(i + 1)] = {i % 2 ? "QRZ" : "Plik"};

    std::vector<std::pair<std::string, RulePack>> packs;
    // SP3X is in the log and SP99X is not, since the calls run from SP0X to SP10X. One required
    // call can be met and the other cannot.
    packs.emplace_back("by band", by_band(5, {"SP3X", "SP99X"}));
    RulePack dxcc = scoring_pack("vizeroz/3", "DXCC");
    dxcc.scoring->unique_by = {Field::dxcc};
    dxcc.filter.confirmed_only = true;
    // eQSL and file confirmations are not listed, so the judge for credit and the judge for
    // recorded or sourced contacts differ on the "Plik" contacts.
    dxcc.filter.credit = {Channel::lotw, Channel::card, Channel::qrz};
    packs.emplace_back("dxcc credited", dxcc);
    RulePack parks = scoring_pack("vizeroz/3", "Parks");
    parks.reference_program = "POTA";
    parks.scoring->unique_by = {Field::remote_reference};
    parks.scoring->multiplier = Field::band;
    parks.scoring->points = 3;
    parks.filter.modes = {"CW"};
    // This start drops the January contacts, which are the whole 20m group, so one group ends up
    // with nothing to score.
    parks.filter.start_utc = "2024-02-01T00:00:00Z";
    packs.emplace_back("parks with a multiplier", parks);
    RulePack squares = scoring_pack("vizeroz/3", "Squares");
    squares.scoring->unique_by = {Field::band, Field::gridsquare};
    squares.filter.confirmed_only = true;
    packs.emplace_back("squares by band", squares);
    RulePack pairs = scoring_pack("vizeroz/3", "Square pairs");
    pairs.scoring->unique_by = {Field::gridsquare, Field::gridsquare};  // 40 squares: over the key limit
    packs.emplace_back("square pairs", pairs);
    RulePack every = scoring_pack("vizeroz/3", "Every");
    every.scoring->unique_by = {};
    every.filter.dxcc = {201, 203};
    packs.emplace_back("keyed by id", every);

    // Collects the reasons met across the packs. The comparison after the loop fails if a change
    // to the log or the packs leaves one of them untested.
    std::set<std::string> reasons_seen;
    for (const auto& [name, pack] : packs) {
        SCOPED_TRACE(name);
        pack.validate();
        const PreparedInput input = prepare(views);
        // pack is a structured binding, so the lambda takes it through a capture of its own. The
        // reference holds because packs does not change during the loop.
        const Judge credit = [&, &pack = pack](const model::QsoView& v, const model::Qso& q) { return pack.credits(v, q, sources); };
        const Judge recorded_or_sourced = [&](const model::QsoView& v, const model::Qso& q) {
            return recorded_confirmation(q) || sources.contains(v.id);
        };
        const Judge recorded = [](const model::QsoView&, const model::Qso& q) { return recorded_confirmation(q); };
        // The worked score ignores confirmation. Its reference run uses a copy of the pack that
        // does not ask for it, so the judge passed along with that copy makes no difference to the
        // score.
        RulePack worked = pack;
        worked.filter.confirmed_only = false;
        worked.filter.credit.clear();

        // Groups by the band as written ("20M" apart from "20m"); the deleted
        // and conflicted views in none.
        std::map<std::string, std::uint32_t> numbers;
        // Runs parallel to input.sorted: entry i is the group of the i-th view by id. The pass
        // relies on this order, and so do the marks read back below.
        std::vector<std::uint32_t> group_of;
        for (const model::QsoView* v : input.sorted) {
            const model::Qso* q = v->qso();
            // A band gets its number when first met. The size is taken before the insertion, so
            // the numbers run from 0 without gaps and can index runs.groups. A view without a
            // contact gets NO_GROUP.
            group_of.push_back(q ? numbers.try_emplace(q->band, numbers.size()).first->second : GroupedRuns::NO_GROUP);
        }
        const GroupedRuns runs = pack.evaluate_grouped(input, credit, recorded_or_sourced, group_of, numbers.size());

        // The credited run is compared as a whole evaluation with its reasons and digests; the
        // other two only by their score.
        EXPECT_EQ(runs.credited, pack.evaluate_judged(input, credit));
        for (const auto& [id, reason] : runs.credited.excluded) reasons_seen.insert(reason);
        EXPECT_EQ(runs.recorded_score, pack.evaluate_judged(input, recorded_or_sourced).score);
        EXPECT_EQ(runs.worked_score, worked.evaluate_judged(input, recorded).score);
        ASSERT_EQ(runs.groups.size(), numbers.size());
        for (const auto& [band, g] : numbers) {
            SCOPED_TRACE(band);
            // The group's views on their own, picked in id order. Ties between duplicates are
            // therefore decided as they are in the grouped pass.
            std::vector<const model::QsoView*> members;
            for (std::size_t i = 0; i < group_of.size(); ++i)
                if (group_of[i] == g) members.push_back(input.sorted[i]);
            PreparedInput own = prepare(members, false);
            own.validated = true;
            // Three separate runs over this group alone: a for credit, b for recorded or sourced,
            // c for worked. A key taken by a contact in another group does not count against a
            // contact here.
            const Evaluation a = pack.evaluate_judged(own, credit), b = pack.evaluate_judged(own, recorded_or_sourced),
                             c = worked.evaluate_judged(own, recorded);
            EXPECT_EQ(runs.groups[g].credited, a.score);
            EXPECT_EQ(runs.groups[g].recorded, b.score);
            EXPECT_EQ(runs.groups[g].worked, c.score);
            // The list of worked contacts holds the included ones and those left out only as
            // duplicates. A contact refused by the filter or without a key is not in it.
            std::uint64_t listed = c.included.size();
            for (std::size_t i = 0; i < group_of.size(); ++i) {
                if (group_of[i] != g) continue;
                const base::Uuid& id = input.sorted[i]->id;
                const auto in = [&](const Evaluation& e) {
                    return std::find(e.included.begin(), e.included.end(), id) != e.included.end();
                };
                const auto reason = c.excluded.find(id);
                // Duplicate within this group's worked run, which is not the same as duplicate in
                // the whole log.
                const bool duplicate = reason != c.excluded.end() && reason->second == "duplicate scoring key";
                listed += duplicate;
                // The expected mark is a set of bits, so a contact can be worked, recorded and
                // credited at once. The bits describe its fate within its own group.
                const std::uint8_t expected = (in(a) ? GroupedRuns::CREDITED : 0) | (in(b) ? GroupedRuns::RECORDED : 0) |
                                              (in(c) ? GroupedRuns::WORKED : 0) |
                                              (duplicate ? GroupedRuns::WORKED_DUPLICATE : 0);
                EXPECT_EQ(runs.marks[i], expected) << id.to_string();
            }
            EXPECT_EQ(runs.groups[g].worked_listed, listed);
        }
    }
    // The fixture reaches every way out of a run.
    EXPECT_EQ(reasons_seen, (std::set<std::string>{"deleted", "duplicate scoring key", "missing or invalid DXCC",
                                                    "missing reference for scoring", "no recorded confirmation",
                                                    "outside DXCC filter", "outside time/band/mode filter",
                                                    "too many scoring keys", "unresolved conflict"}));
}

TEST(GroupedRuns, AnInvalidContactFailsThePassAsItFailsARun) {
    RulePack p = by_band();
    // Two contacts are wrong in different ways, a lower-case call and a time without a zone. Equal
    // messages therefore also show that both passes stop at the same contact.
    const std::vector<model::QsoView> views = {view_of(1, contact("SP1A")), view_of(2, contact("sp2b")),
                                               view_of(3, contact("SP3C", "2024-05-01T12:00:00"))};
    const PreparedInput input = prepare(views);
    const Judge any = [](const model::QsoView&, const model::Qso&) { return true; };
    const std::vector<std::uint32_t> groups(3, 0);
    EXPECT_EQ(failure([&] { (void)p.evaluate_grouped(input, any, any, groups, 1); }),
              failure([&] { (void)p.evaluate_judged(input, any); }));
    // Two missing errors would compare equal above, so this makes sure that there was one.
    EXPECT_NE(failure([&] { (void)p.evaluate_judged(input, any); }), "(no error)");
}

// A program's per-contact verdict made only of what the rules offer gives the
// evaluation's reason for every contact the evaluation judges alone.
TEST(ProgramVerdicts, AgreeWithTheEvaluation) {
    RulePack p = scoring_pack("vizeroz/3", "Parks");
    p.reference_program = "POTA";
    p.filter.confirmed_only = true;
    p.filter.bands = {"20m", "40m"};
    p.scoring->unique_by = {Field::remote_reference, Field::band};

    std::vector<model::Qso> contacts;
    // The remainders of i decide what is wrong with a contact: 15m is outside the bands, i % 3 ==
    // 2 is unconfirmed and i % 5 == 4 has no reference. Some have several faults, so the order of
    // the checks matters too.
    for (unsigned i = 0; i < 40; ++i) {
        model::Qso q = contact("SP" + std::to_string(i % 7) + "X", "2024-05-01T12:00:00Z", i % 4 == 3 ? "15m" : (i % 2 ? "40m" : "20m"));
        if (i % 3 != 2) q.fields["QSL_RCVD"] = "Y";
        // The program is in lower case here and in upper case in the pack; the reference must
        // count all the same.
        if (i % 5 != 4) q.references.push_back({"pota", "SP-" + std::to_string(i % 6), model::Side::remote});
        // Not a valid square, but the pack has no grid dimension. The contact must still pass
        // validate(), as a failure there would end evaluate_local.
        if (i == 13) q.fields["VUCC_GRIDS"] = "x";
        contacts.push_back(std::move(q));
    }
    std::vector<model::QsoView> views;
    for (unsigned i = 0; i < contacts.size(); ++i) views.push_back(view_of(i + 1, contacts[i]));

    // The steps must keep the evaluation's order: validity, then the filter and the confirmation,
    // then the keys. A contact with two faults would otherwise get a different reason from the
    // evaluation's.
    const auto verdicts = model::program_verdicts(contacts, [&](const model::Qso& q) -> std::optional<std::string> {
        q.validate();
        if (const auto reason = p.refusal(q, recorded_confirmation(q))) return std::string(*reason);
        // The id goes into a key only when unique_by is empty, so an empty id will do here.
        const auto keys = p.keys(q, base::Uuid());
        // Tested before the contents: no result means too many keys, an empty list means a
        // dimension without a value.
        if (!keys) return "too many scoring keys";
        if (keys->empty()) return "missing reference for scoring";
        return std::nullopt;
    });
    const Evaluation e = p.evaluate_local(views);
    std::size_t compared = 0;
    for (unsigned i = 0; i < contacts.size(); ++i) {
        const auto it = e.excluded.find(nth_id(i + 1));
        // Whether a contact is a duplicate depends on the others in the log, which a verdict on a
        // single contact cannot know.
        if (it != e.excluded.end() && it->second == "duplicate scoring key") continue;
        EXPECT_EQ(verdicts[i], it == e.excluded.end() ? std::nullopt : std::optional<std::string>(it->second)) << i;
        ++compared;
    }
    // Guards against a log in which nearly all contacts are skipped as duplicates and little is
    // compared.
    EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
