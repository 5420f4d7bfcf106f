/*
 * Checks that apply writes normalised reference codes onto stored contacts one pair at a time, and
 * that scan normalises the program name before it looks for codes. The fixture's helpers create
 * contacts, read their references back and bring a contact into conflict by merging a peer's event
 * into the same database. Error texts are compared in Polish until a test switches the language,
 * and that switch outlives the store, so the tear-down resets it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backfill/backfill.hpp"
#include "i18n/i18n.hpp"
#include "projection/chain.hpp"
#include "../eventlog/support.hpp"
#include "../support/english.hpp"

namespace kelvorn::backfill {
namespace {

using eventlog::testing_support::contact;
using eventlog::testing_support::LogTest;
using eventlog::testing_support::message_of;
using Pairs = std::vector<std::pair<base::Uuid, std::string>>;

class BackfillTest : public LogTest {
protected:
    // Runs after a failed ASSERT too, so a test that stopped while English was on does not pass it
    // to the next one.
    void TearDown() override {
        i18n::set_english(false);
        LogTest::TearDown();
    }

    base::Uuid create(std::string comment, std::map<std::string, std::string> fields = {}) {
        model::Qso q = contact();
        q.comment = std::move(comment);
        q.fields = std::move(fields);
        const base::Uuid id = base::Uuid::v4();
        store_->create_event(id, model::Change::put(std::move(q)), {});
        return id;
    }
    std::vector<model::Reference> references(const base::Uuid& id) {
        return std::vector<model::Reference>(store_->view(id).qso()->references);
    }
    // The default program is in lower case while the tests expect "PGA" in the stored references,
    // so each call that uses it also checks that apply normalises the program.
    std::uint64_t run(const Pairs& pairs, std::string_view program = "pga") {
        return apply(*store_, program, pairs);
    }
    // Another device corrects `id` from the same heads as this one did: two heads.
    void conflict(const base::Uuid& id) {
        // The heads are read before either write. Read after the local one, they would contain it,
        // and the peer's event would follow it instead of competing with it.
        const auto heads = store_->raw_view(id).heads();
        model::Qso q = contact();
        q.comment = "here";
        store_->create_event(id, model::Change::put(q), heads);
        const eventlog::testing_support::Peer p = peer();
        q.comment = "there";
        projection::Incoming e = event(*p.signer, p.device.id, 1, std::nullopt, id, model::EventType::qso_updated,
                                       model::Change::put(q), heads);
        // The peer's event goes straight into the projection within a transaction, which is
        // committed before the view is checked for the conflict.
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        projection::apply_prepared(conn(), context_, {std::move(e)}, false, false, store::quiet);
        tx.commit();
        ASSERT_TRUE(store_->raw_view(id).conflict);
    }
};

// The code is compared as given, so callers pass it in its normalised form.
const model::Reference pga(std::string code) { return {"PGA", std::move(code), model::Side::remote}; }

TEST_F(BackfillTest, WritesEachPairThenStopsAtABadCode) {
    const base::Uuid a = create("PGA SP-0001");
    const base::Uuid b = create("PGA SP-0002");
    const base::Uuid c = create("PGA SP-0003");
    // The codes are trimmed and fully upper-cased: "Straße-2" becomes "STRASSE-2". The third is a
    // space and an ideographic space, which trims to nothing and is refused. The first two stay
    // written, since the pairs do not share one transaction that is rolled back.
    EXPECT_EQ(message_of([&] { run({{a, " sp-0001 "}, {b, "Stra\u00dfe-2"}, {c, " \u3000"}}); }),
              "nieprawidłowy kod referencji");
    EXPECT_EQ(references(a), std::vector{pga("SP-0001")});
    EXPECT_EQ(references(b), std::vector{pga("STRASSE-2")});
    EXPECT_TRUE(references(c).empty());

    i18n::set_english(true);
    EXPECT_EQ(message_of([&] { run({{c, std::string(129, 'X')}}); }), "invalid reference code");
    // The limit is inclusive: 128 characters pass and 129 do not. The refused call left c without
    // a reference, so this one still counts one write.
    EXPECT_EQ(run({{c, std::string(128, 'x')}}), 1u);
    EXPECT_EQ(references(c), std::vector{pga(std::string(128, 'X'))});
}

TEST_F(BackfillTest, StopsAtAContactInConflictAfterWritingTheEarlierPairs) {
    const base::Uuid a = create("PGA SP-0001");
    const base::Uuid b = create("PGA SP-0002");
    // The contact in conflict stands between two good ones: a shows that earlier work is kept, c
    // that the run ends there instead of skipping ahead.
    conflict(b);
    const base::Uuid c = create("PGA SP-0003");
    EXPECT_EQ(message_of([&] { run({{a, "SP-0001"}, {b, "SP-0002"}, {c, "SP-0003"}}); }),
              "najpierw rozstrzygnij konflikt tej łączności");
    EXPECT_EQ(references(a), std::vector{pga("SP-0001")});
    EXPECT_TRUE(references(c).empty());
    i18n::set_english(true);
    EXPECT_EQ(message_of([&] { run({{b, "SP-0002"}}); }), "resolve this contact's conflict first");
}

TEST_F(BackfillTest, SkipsWhatItMustNotWrite) {
    const base::Uuid fine = create("PGA SP-0001");
    const base::Uuid twice = create("PGA SP-0002");
    const base::Uuid trashed = create("PGA SP-0003");
    store_->create_event(trashed, model::Change::deletion(), store_->raw_view(trashed).heads());
    model::Qso q = contact();
    // A remote reference of the program blocks a new one whatever its code, and the lower-case
    // "pga" still matches.
    q.references.push_back({"pga", "SP-0009", model::Side::remote});
    const base::Uuid referenced = base::Uuid::v4();
    store_->create_event(referenced, model::Change::put(q), {});
    // Counted after the set-up, so the difference below comes from the run alone.
    const std::int64_t events = count("SELECT count(*) FROM events");

    // In order: an unknown id is skipped, twice gets SP-0002, the deleted and the already
    // referenced contacts are skipped, twice is skipped because it now has a reference, and fine
    // is written. That makes two writes and two events, with no error for the skipped pairs.
    EXPECT_EQ(run({{base::Uuid::v4(), "SP-0000"}, {twice, "SP-0002"}, {trashed, "SP-0003"}, {referenced, "SP-0004"},
                   {twice, "SP-0005"}, {fine, "SP-0001"}}),
              2u);
    EXPECT_EQ(count("SELECT count(*) FROM events"), events + 2);
    EXPECT_EQ(references(twice), std::vector{pga("SP-0002")});
    EXPECT_EQ(references(fine), std::vector{pga("SP-0001")});
}

TEST_F(BackfillTest, TooManyPairsWriteNothing) {
    const base::Uuid a = create("PGA SP-0001");
    const std::string before = dump();
    // Parentheses matter here: they ask for MAX_PAIRS + 1 copies of one pair. The limit therefore
    // counts entries, not distinct contacts, and since the first pair is valid, the unchanged dump
    // shows that the size is checked before anything is written.
    const Pairs pairs(MAX_PAIRS + 1, {a, "SP-0001"});
    EXPECT_EQ(message_of([&] { run(pairs); }), "za dużo pozycji naraz");
    i18n::set_english(true);
    EXPECT_EQ(message_of([&] { run(pairs); }), "too many entries at once");
    EXPECT_EQ(dump(), before);
}

TEST_F(BackfillTest, TheContactKeepsItsConfirmations) {
    // The card confirmation travels in its own event; a correction written from
    // the contact without it would plan an event that clears it.
    const base::Uuid a = create("PGA SP-0001", {{"QSL_RCVD", "Y"}, {"QSL_RCVD_VIA", "B"}});
    const std::int64_t confirmed = count("SELECT count(*) FROM confirmations");
    // Without a confirmation to lose, the comparison after the run would hold as 0 == 0 and prove
    // nothing.
    ASSERT_GT(confirmed, 0);
    ASSERT_EQ(run({{a, "SP-0001"}}), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM confirmations"), confirmed);
    const model::QsoView v = store_->view(a);
    EXPECT_EQ(v.qso()->fields.at("QSL_RCVD"), "Y");
    EXPECT_EQ(v.qso()->references, std::vector{pga("SP-0001")});
}

TEST_F(BackfillTest, ReadsOnlyTheViewsOfTheListedContacts) {
    const base::Uuid a = create("PGA SP-0001");
    // Puts in a view whose JSON lacks a contact's content, under an id that the run does not list.
    // The scan fails with this row in the table, while apply still writes its one pair, so apply
    // does not load the whole table.
    store::testing_support::run_bound(conn(), "INSERT INTO views(id, json) VALUES (?, ?)",
                                      {"ffffffff-ffff-4fff-bfff-ffffffffffff", "{}"});
    EXPECT_NE(message_of([&] { scan(*store_, "PGA", {}); }), "(no error)");
    EXPECT_EQ(run({{a, "SP-0001"}}), 1u);
}

TEST_F(BackfillTest, ScanReadsTheDirectoryOfTheNormalisedProgram) {
    const base::Uuid a = create("worked sp-0001 today");
    create("nothing here");
    std::vector<std::string> asked;
    // Records the program it is asked for, and returns codes that still need normalising: "
    // sp-0001 " has to match the comment's "sp-0001", and the empty code must match nothing.
    const DirectoryCodes directory = [&](store::Store&, std::string_view program) {
        asked.emplace_back(program);
        return std::optional<std::vector<std::string>>({" sp-0001 ", "", "SP-0002"});
    };
    const Scan s = scan(*store_, " pga\u3000", directory);
    EXPECT_EQ(asked, std::vector<std::string>{"PGA"});
    EXPECT_EQ(s.program, "PGA");
    EXPECT_TRUE(s.used_catalog);
    ASSERT_EQ(s.proposals.size(), 1u);
    EXPECT_EQ(s.proposals[0].qso_id, a);
    EXPECT_EQ(s.proposals[0].code, "SP-0001");
    // The comment has the code without the program's name before it, so the match rests on the
    // directory alone.
    EXPECT_FALSE(s.proposals[0].explicit_);

    // No value means that the program has no directory. A bare code such as "sp-0001" is then not
    // recognised, and the scan proposes nothing.
    const DirectoryCodes none = [](store::Store&, std::string_view) { return std::nullopt; };
    const Scan bare = scan(*store_, "PGA", none);
    EXPECT_FALSE(bare.used_catalog);
    EXPECT_TRUE(bare.proposals.empty());

    // U+0149 takes two bytes and upper-cases to three: 128 bytes become 129.
    for (const std::string& bad : {std::string(" \t"), std::string(129, 'P'), std::string(126, 'a') + "\u0149"}) {
        // A name that trims to nothing and one that is too long get the same message. The length
        // is measured after upper-casing, which is why the third name fails.
        EXPECT_EQ(message_of([&] { scan(*store_, bad, none); }), "podaj program, np. PGA") << bad;
        i18n::set_english(true);
        EXPECT_EQ(message_of([&] { scan(*store_, bad, none); }), "enter a program, e.g. PGA") << bad;
        // The next name is expected to fail in Polish first.
        i18n::set_english(false);
    }
    EXPECT_EQ(scan(*store_, std::string(128, 'p'), none).program, std::string(128, 'P'));
}

}  // namespace
}  // namespace kelvorn::backfill
