// The byte budget of pending events: what passes, what is refused and how.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "store/budget.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

// The expected English text. It says 16 MiB whatever the allowance: the rows below meet it with
// budgets of 10 bytes or fewer.
const char* const OVER = "pending dependencies exceed 16 MiB";

struct BudgetCase {
    const char* name;
    std::size_t allowance;
    std::vector<std::size_t> writes;
    const char* outcomes;   // one per write: '+' passes, '-' is refused
    std::size_t remaining;  // after all the writes

    // GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would
    // dump the raw bytes of the struct.
    friend void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }
};

class BudgetWrites : public ::testing::TestWithParam<BudgetCase> {};

// One Budget lives through all writes of a row, so each outcome depends on those before it. With
// 10 bytes and writes of 4 and 7, the first leaves 6, the second does not fit and takes nothing:
// "+-" with 6 remaining.
TEST_P(BudgetWrites, PassOrRefuse) {
    // The message is compared word for word, so the language is held for the whole test.
    const kelvorn::test::InEnglish in_english;
    const BudgetCase& c = GetParam();
    Budget b(c.allowance);
    std::string outcomes;
    for (std::size_t n : c.writes) {
        try {
            b.write(std::string(n, 'x'));
            outcomes += '+';
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), OVER);
            EXPECT_TRUE(e.has_marker("io"));
            outcomes += '-';
        }
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(b.remaining(), c.remaining);
}

// The last argument names each test after its row, so names must be unique and free of blanks. The
// writes 3, 0, 1, 0 on 3 bytes give "++-+": a refusal does not close the budget to later writes
// that fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetWrites,
    ::testing::Values(BudgetCase{"exactly_the_allowance", 10, {4, 6}, "++", 0},
                      BudgetCase{"one_byte_over", 10, {4, 7}, "+-", 6},
                      BudgetCase{"one_write_over_all_of_it", 10, {11}, "-", 10},
                      BudgetCase{"zero_bytes_on_an_empty_budget", 0, {0, 0}, "++", 0},
                      BudgetCase{"zero_bytes_after_it_ran_out", 3, {3, 0, 1, 0}, "++-+", 0},
                      BudgetCase{"a_refusal_takes_nothing", 5, {6, 5}, "-+", 0},
                      BudgetCase{"empty_budget_refuses_a_byte", 0, {1}, "-", 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& i) { return std::string(i.param.name); });

TEST(Budget, SixteenMebibytesPassAndOneMoreByteDoesNot) {
    EXPECT_EQ(Budget::PENDING_BYTES, 16'777'216u);
    Budget b;
    const std::string mib(1 << 20, '\0');
    // 16 writes of 1,048,576 bytes make 16,777,216, the default allowance, to the byte.
    for (int i = 0; i < 16; ++i) b.write(mib);
    EXPECT_EQ(b.remaining(), 0u);
    EXPECT_THROW(b.write("x"), Error);
}

// Has a reference and an extra field so that nested lists are written too, not just plain strings.
model::Qso contact() {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL2XYZ";
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    q.references = {{"POTA", "SP-0001", model::Side::local}};
    q.fields = {{"QSL_RCVD", "Y"}};
    return q;
}

TEST(BudgetWithRecord, ContactOfExactlyTheAllowancePasses) {
    const model::Qso q = contact();
    // Holds only if write_to sends the budget the same number of bytes that compact produces.
    Budget b(json::compact(q).size());
    json::write_to(q, b);
    EXPECT_EQ(b.remaining(), 0u);
}

// Whichever write overflows the budget, the writer stops with the budget's error.
TEST(BudgetWithRecord, ContactOverTheAllowanceStopsWithTheBudgetError) {
    const kelvorn::test::InEnglish in_english;
    const model::Qso q = contact();
    const std::size_t size = json::compact(q).size();
    // The overflow is placed at the first byte, just after it, in the middle and at the very last
    // byte.
    for (std::size_t allowance : {std::size_t{0}, std::size_t{1}, size / 2, size - 1}) {
        SCOPED_TRACE(allowance);
        Budget b(allowance);
        try {
            json::write_to(q, b);
            // Reached only when write_to returned without an error, which the catch below would
            // not notice.
            ADD_FAILURE() << "written whole into " << allowance << " bytes";
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), OVER);
            EXPECT_TRUE(e.has_marker("io"));
        }
        // A count that wrapped below zero on the refused write would show up here as a huge
        // number.
        EXPECT_LE(b.remaining(), allowance);
    }
}

}  // namespace
}  // namespace kelvorn::store
