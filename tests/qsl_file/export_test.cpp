// The sending side on real stores: the current claim of a contact, the file of
// a correspondent's contacts and what a refused export leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::qsl_file {
namespace {

using namespace testing_support;
using Export = Files;

// The ids are taken by value, so a test can pass a braced list as well as a vector from its table.
std::string export_of(store::Store& s, std::vector<base::Uuid> ids) { return export_file(s, ids); }

// The three contacts differ in what has been confirmed for them: nothing, LoTW, a received card. A
// confirmation laid over a contact must not alter its claim, or the second export would issue new
// ones and the count would leave 3.
TEST_F(Export, TwiceGivesTheSameBytesAlsoForConfirmedContacts) {
    const base::Uuid plain = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-01T12:00:00Z"));
    const base::Uuid lotw = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-02T12:00:00Z"));
    const base::Uuid card = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-03T12:00:00Z"));
    a_->confirm_contacts({{lotw, collection_support::lotw()}});
    model::Confirmation received{"card_rcvd", {{"QSL_RCVD", "Y"}}, {}, std::nullopt};
    a_->confirm_contacts({{card, received}});
    // The two exports list the ids in different orders, so equal bytes also show that the caller's
    // order has no effect.
    const std::string first = export_of(*a_, {card, plain, lotw});
    EXPECT_EQ(count(*a_, "claims"), 3);
    const std::string second = export_of(*a_, {lotw, plain, card});
    EXPECT_EQ(second, first);
    EXPECT_EQ(count(*a_, "claims"), 3);
    // In ascending contact id.
    const Parsed p = parse(first);
    // Ids are random, so the order of creation says nothing about the order in the file. The sort
    // gives the expected one, and the three different days tell the claims apart.
    std::vector<base::Uuid> order{plain, lotw, card};
    std::sort(order.begin(), order.end());
    ASSERT_EQ(p.file.claims.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(p.file.claims[i].claim.body.start_utc, a_->raw_view(order[i]).qso()->start_utc);
}

TEST_F(Export, AnEditGivesANewClaimAndEditingBackReusesTheOld) {
    const base::Uuid id = add(*a_, contact("SP1ABC", "DL2XYZ"));
    // An id given twice yields one claim, not a refusal.
    const std::string first = export_of(*a_, {id, id});
    EXPECT_EQ(parse(first).file.claims.size(), 1u);
    edit(*a_, id, [](model::Qso& q) { q.comment = "edited"; });
    const std::string edited = export_of(*a_, {id});
    EXPECT_NE(edited, first);
    EXPECT_EQ(count(*a_, "claims"), 2);
    // Clearing the comment brings back the content first exported. The claim stored for it is
    // found again, so the count stays at 2.
    edit(*a_, id, [](model::Qso& q) { q.comment.clear(); });
    EXPECT_EQ(export_of(*a_, {id}), first);
    EXPECT_EQ(count(*a_, "claims"), 2);
}

TEST_F(Export, RefusalsWriteNothing) {
    const kelvorn::test::InEnglish in_english;
    // Both calls share the base DL2XYZ, yet the /P suffix alone makes this another correspondent.
    const base::Uuid id = add(*a_, contact("SP1ABC", "DL2XYZ"));
    const base::Uuid portable = add(*a_, contact("SP1ABC", "DL2XYZ/P"));
    const base::Uuid trashed = add(*a_, contact("SP1ABC", "DL2XYZ"));
    trash(*a_, trashed);
    struct Case {
        std::vector<base::Uuid> ids;
        std::string message;
    };
    // The last three rows start with an id that could be claimed, so a refusal caused by the
    // second id must also leave no claim for the first. The count is taken over the ids as given:
    // 251 copies of one id are refused.
    const Case cases[] = {
        {{}, "Choose 1 to 250 QSOs."},
        {std::vector<base::Uuid>(251, id), "Choose 1 to 250 QSOs."},
        {{id, base::Uuid::v4()}, "QSO not found"},
        {{id, portable}, "Choose QSOs with one correspondent."},
        {{id, trashed}, "No QSO."},
    };
    i18n::set_english(true);
    for (const Case& c : cases) EXPECT_EQ(message_of([&] { (void)export_of(*a_, c.ids); }), c.message);
    i18n::set_english(false);
    EXPECT_EQ(counts(*a_), "links=0 claims=0 peer_claims=0 proofs=0 ");
    // The upper bound is inclusive and counts repeats: 250 copies pass and fold into one claim.
    EXPECT_EQ(parse(export_of(*a_, std::vector<base::Uuid>(250, id))).file.claims.size(), 1u);
}

TEST_F(Export, CurrentClaimRefusesWhatCannotBeClaimed) {
    const base::Uuid id = add(*a_, contact("SP1ABC", "DL2XYZ"));
    trash(*a_, id);
    i18n::set_english(true);
    // The message is put into words in the language set at the time of the call, so the same
    // refusal is asked for once in each.
    EXPECT_EQ(message_of([&] { (void)current_claim(*a_, id, claim::local_claims(*a_)); }),
              "Resolve the conflict or restore the QSO first.");
    i18n::set_english(false);
    EXPECT_EQ(message_of([&] { (void)current_claim(*a_, id, claim::local_claims(*a_)); }),
              "Najpierw rozwiąż konflikt lub przywróć QSO.");
}

TEST_F(Export, AFullClaimsTableRollsTheWholeExportBack) {
    const kelvorn::test::InEnglish in_english;
    // 9,999 readable rows: one issued claim copied under other ids.
    const base::Uuid first = add(*a_, contact("SP1ABC", "G4ABC"));
    (void)claim::issue(*a_, first, {});
    // The recursion yields 1 to 9998, which with the issued claim makes 9,999 rows. The padded
    // number keeps each copied id distinct, from copy00001 to copy09998.
    a_->connection().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 9998) "
        "INSERT INTO claims(id,json) SELECT printf('copy%05d', i), (SELECT json FROM claims LIMIT 1) FROM n");
    ASSERT_EQ(count(*a_, "claims"), 9999);
    // The export needs two new claims and there is not room for both. The count of 9,999
    // afterwards shows that none of the export's claims stays behind.
    const base::Uuid x = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-01T12:00:00Z"));
    const base::Uuid y = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-01T13:00:00Z"));
    EXPECT_EQ(message_of([&] { (void)export_of(*a_, {x, y}); }), "collection limit exceeded for claims");
    EXPECT_EQ(count(*a_, "claims"), 9999);
}

using FileName = Files;

TEST_F(FileName, FromCallsAndDays) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid day1 = add(*a_, contact("SP1ABC", "DL2XYZ", "2025-05-01T10:00:00Z"));
    const base::Uuid day1b = add(*a_, contact("SP1ABC", "DL2XYZ", "2025-05-01T23:00:00Z"));
    const base::Uuid day3 = add(*a_, contact("SP1ABC", "DL2XYZ", "2025-05-03T10:00:00Z"));
    const base::Uuid other_own = add(*a_, contact("SP1ABC/P", "DL2XYZ", "2025-05-01T11:00:00Z"));
    const base::Uuid other_call = add(*a_, contact("SP1ABC", "G4ABC", "2025-05-01T12:00:00Z"));
    struct Case {
        std::vector<base::Uuid> ids;
        std::string name;
    };
    // Distinct own calls, correspondents and days go into the name sorted, whatever the order of
    // the ids: day3 before day1 still gives 05-01 to 05-03. A single day is written once, and the
    // slash of a call becomes a hyphen. Unlike an export, a name may cover no contacts or several
    // correspondents.
    const Case cases[] = {
        {{}, "potwierdzenia.qsl"},
        {{day1, day1b}, "SP1ABC_DL2XYZ_2025-05-01.qsl"},
        {{day3, day1}, "SP1ABC_DL2XYZ_2025-05-01_2025-05-03.qsl"},
        {{day1, other_own}, "SP1ABC+SP1ABC-P_DL2XYZ_2025-05-01.qsl"},
        {{other_call, day1}, "SP1ABC_DL2XYZ+G4ABC_2025-05-01.qsl"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_name(*a_, c.ids), c.name);
    EXPECT_EQ(message_of([&] { (void)file_name(*a_, std::vector<base::Uuid>{base::Uuid::v4()}); }),
              "QSO not found");
    // This has to follow the table, whose rows still need day1 as a live contact.
    trash(*a_, day1);
    EXPECT_EQ(message_of([&] { (void)file_name(*a_, std::vector<base::Uuid>{day1}); }), "No QSO.");
    i18n::set_english(false);
    EXPECT_EQ(message_of([&] { (void)file_name(*a_, std::vector<base::Uuid>{day1}); }), "Brak QSO.");
}

}  // namespace
}  // namespace kelvorn::qsl_file
