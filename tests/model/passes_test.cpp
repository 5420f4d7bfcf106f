// The passes over lists of contacts, driven by small functions of the test in
// place of the programs' and the QRZ service's own.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/passes.hpp"

namespace kelvorn::model {
namespace {

// Only the call and the status vary between contacts, so a test can tell them apart by call alone.
// An empty `status` still creates the field; `with_status` false leaves it out, which is a
// separate case for the passes.
Qso contact(std::string call, std::string status = "", bool with_status = true) {
    Qso q;
    q.station_callsign = "SP5ABC";
    q.call = std::move(call);
    q.band = "20m";
    q.mode = "CW";
    q.start_utc = "2026-03-01T12:00:00Z";
    if (with_status) q.fields[std::string(QRZ_STATUS_FIELD)] = std::move(status);
    return q;
}

using Key = std::array<std::string, 2>;
// The band is the same in every contact made here, so two keys are equal exactly when the calls
// are.
Key key_of(const Qso& q) { return Key{q.call, q.band}; }

// The comparison is needed by EXPECT_EQ, which compares the nested vectors of rows element by
// element.
struct Row {
    std::string program;
    std::string verdict;
    friend bool operator==(const Row&, const Row&) = default;
};

TEST(ProgramVerdicts, RowsPerContactInOrder) {
    const std::vector<Qso> contacts{contact("DL1AA"), contact(""), contact("OK1BB")};
    // The contact without a call stands for one that fails validation: no rows.
    const auto rows = program_verdicts(std::span<const Qso>(contacts), [](const Qso& q) {
        std::vector<Row> r;
        if (!q.call.empty()) r = {Row{"p1", "new"}, Row{"p2", q.call}};
        return r;
    });
    // The middle entry must stay as an empty list: dropping it would shift the rows of OK1BB to
    // the index of another contact.
    const std::vector<std::vector<Row>> expected{
        {Row{"p1", "new"}, Row{"p2", "DL1AA"}}, {}, {Row{"p1", "new"}, Row{"p2", "OK1BB"}}};
    EXPECT_EQ(rows, expected);
}

// Both B and C would throw, so the message shows which failure came out, and `judged` shows that
// neither C nor D was visited after it.
TEST(ProgramVerdicts, FirstFailureEndsThePass) {
    const std::vector<Qso> contacts{contact("A"), contact("B"), contact("C"), contact("D")};
    std::vector<std::string> judged;
    try {
        program_verdicts(std::span<const Qso>(contacts), [&](const Qso& q) {
            judged.push_back(q.call);
            if (q.call == "B" || q.call == "C") throw Error("failed on " + q.call);
            return std::vector<Row>{};
        });
        FAIL() << "the pass succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "failed on B");
    }
    EXPECT_EQ(judged, (std::vector<std::string>{"A", "B"}));
}

// The whole text has to be the letter once blanks are cut and case is ignored: " c " passes, while
// "CC" and "c." fail although they begin with it.
TEST(QrzConfirmed, StatusTrimmedIsTheLetterC) {
    struct Case {
        std::string status;
        bool with_status;
        bool confirmed;
    };
    // In the no-break space row the literal is split, because C is a hex digit and would otherwise
    // be read as part of the \xa0 escape.
    const Case cases[] = {
        {"C", true, true},   {"c", true, true},   {" c ", true, true}, {"\tC\n", true, true},
        {"\xc2\xa0" "C", true, true},  // no-break space is white space too
        {"CC", true, false}, {"", true, false},   {"N", true, false},  {"c.", true, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // The brackets make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE("[" + c.status + "]");
        EXPECT_EQ(qrz_confirmed(contact("X", c.status, c.with_status)), c.confirmed);
    }
}

// The list keeps input order and repeats, giving B, A, B; the set sorts and merges them into A, B.
// Z, Y and W drop out for a wrong, an empty and an absent status.
TEST(ConfirmedSlots, OnlyConfirmedRecordsListAndSet) {
    const std::vector<Qso> contacts{contact("B", "C"), contact("A", " c "), contact("Z", "CC"),
                                    contact("B", "c"), contact("Y", ""), contact("W", "", false)};
    const auto slots = confirmed_slots(std::span<const Qso>(contacts), key_of);
    EXPECT_EQ(slots.list, (std::vector<Key>{{"B", "20m"}, {"A", "20m"}, {"B", "20m"}}));
    EXPECT_EQ(std::vector<Key>(slots.distinct.begin(), slots.distinct.end()),
              (std::vector<Key>{{"A", "20m"}, {"B", "20m"}}));
}

// The numbers 3, 1, 2 are out of order on purpose of the check: the list must follow the positions
// in the input, not the first member of the pair.
TEST(LocalSlots, EveryPairInOrderRepeatsOnceInTheSet) {
    const std::vector<std::pair<int, Qso>> pairs{{3, contact("B")}, {1, contact("a")}, {2, contact("B")}};
    const auto slots = local_slots(std::span<const std::pair<int, Qso>>(pairs), key_of);
    EXPECT_EQ(slots.list, (std::vector<Key>{{"B", "20m"}, {"a", "20m"}, {"B", "20m"}}));
    // Byte order: upper case before lower case.
    EXPECT_EQ(std::vector<Key>(slots.distinct.begin(), slots.distinct.end()),
              (std::vector<Key>{{"B", "20m"}, {"a", "20m"}}));
}

// The first byte 0xC3 is negative where char is signed, yet std::string compares bytes as
// unsigned, so 0x5A for Z comes first.
TEST(LocalSlots, SetOrdersTextsByTheirBytes) {
    // A non-ASCII first byte sorts after every ASCII one.
    const std::vector<std::pair<int, Qso>> pairs{{1, contact("\xc3\x89")}, {2, contact("Z")}};
    const auto slots = local_slots(std::span<const std::pair<int, Qso>>(pairs), key_of);
    EXPECT_EQ(slots.distinct.begin()->at(0), "Z");
}

TEST(ActivationKeys, MadeFromFiltersAndDistinctKeysCount) {
    std::vector<Qso> contacts{contact("A"), contact("B"), contact("A"), contact("C")};
    contacts[3].references.push_back(Reference{"OTHER", "X-1", Side::local});
    // The first three contacts get the wanted reference, the second in lower case; the fourth has
    // only one of another program and must be left out.
    for (std::size_t i = 0; i < 3; ++i)
        contacts[i].references.push_back(Reference{i == 1 ? "pota" : "POTA", "SP-0001", Side::local});
    // In place of the programs' own test: a local reference of the program, in any case.
    auto made_from = [](const Qso& q) {
        for (const auto& r : q.references) {
            std::string p = r.program;
            // The cast matters because std::toupper is undefined for negative values other than
            // EOF.
            for (auto& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (r.side == Side::local && p == "POTA" && r.code == "SP-0001") return true;
        }
        return false;
    };
    const auto got = activation_keys(std::span<const Qso>(contacts), made_from, key_of);
    EXPECT_EQ(got.keys, (std::vector<Key>{{"A", "20m"}, {"B", "20m"}, {"A", "20m"}}));
    // Three keys were kept, but A occurs twice, so only two count as progress.
    EXPECT_EQ(got.progress, 2u);
}

// The callbacks would give a row or accept the contact if they were called, so the empty results
// can come only from the empty input.
TEST(Passes, EmptyListsGiveNothing) {
    const std::vector<Qso> none;
    const std::span<const Qso> empty(none);
    EXPECT_TRUE(program_verdicts(empty, [](const Qso&) { return std::vector<Row>{Row{}}; }).empty());
    const auto confirmed = confirmed_slots(empty, key_of);
    EXPECT_TRUE(confirmed.list.empty());
    EXPECT_TRUE(confirmed.distinct.empty());
    const std::vector<std::pair<int, Qso>> no_pairs;
    EXPECT_TRUE(local_slots(std::span<const std::pair<int, Qso>>(no_pairs), key_of).distinct.empty());
    const auto act = activation_keys(empty, [](const Qso&) { return true; }, key_of);
    EXPECT_TRUE(act.keys.empty());
    EXPECT_EQ(act.progress, 0u);
}

}  // namespace
}  // namespace kelvorn::model
