#include "base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <string>

#include <fmt/core.h>

#include "base/error.hpp"

namespace {

using kelvorn::Error;
using kelvorn::base::DateTime;
using kelvorn::base::format_utc_millis;
using kelvorn::base::parse_rfc3339;

struct Parsed {
    const char* text;
    DateTime expected;
};

TEST(Rfc3339, ParsesInstantOffsetAndSpelling) {
    const Parsed cases[] = {
        {"2024-05-01T12:00:00Z", {1714564800, 0, 0, true}},
        {"2024-05-01t12:00:00z", {1714564800, 0, 0, true}},
        {"2024-05-01 12:00:00+02:00", {1714557600, 0, 120, false}},
        {"2024-05-01T00:30:00-01:45", {1714529700, 0, -105, false}},
        // "-00:00" and "+00:00" are offsets, not the Z spelling.
        {"2024-05-01T12:00:00-00:00", {1714564800, 0, 0, false}},
        {"2024-05-01T12:00:00+00:00", {1714564800, 0, 0, false}},
        // An offset that moves the instant into the next year.
        {"2024-12-31T23:30:00-23:59", {1735774140, 0, -1439, false}},
        // Fractions: scaled to nanoseconds; digits past the ninth are dropped, not rounded.
        {"1970-01-01T00:00:00.5Z", {0, 500000000, 0, true}},
        {"1969-12-31T23:59:59.999999999Z", {-1, 999999999, 0, true}},
        {"2024-02-29T23:59:59.1234567899999Z", {1709251199, 123456789, 0, true}},
        {"2024-02-29T23:59:59.000000001Z", {1709251199, 1, 0, true}},
        // Calendar edges: 2000 is a leap year, and so is year 0.
        {"2000-02-29T00:00:00Z", {951782400, 0, 0, true}},
        {"0000-01-01T00:00:00Z", {-62167219200, 0, 0, true}},
        {"0000-02-29T00:00:00Z", {-62167219200 + 59 * 86400, 0, 0, true}},
        {"9999-12-31T23:59:59+23:59", {253402214459, 0, 1439, false}},
    };
    for (const Parsed& c : cases) {
        SCOPED_TRACE(c.text);
        const DateTime got = parse_rfc3339(c.text);
        EXPECT_EQ(got.unix_seconds, c.expected.unix_seconds);
        EXPECT_EQ(got.nanoseconds, c.expected.nanoseconds);
        EXPECT_EQ(got.offset_minutes, c.expected.offset_minutes);
        EXPECT_EQ(got.zulu, c.expected.zulu);
    }
}

TEST(Rfc3339, UnixMillisDropsTheSubMillisecondPart) {
    EXPECT_EQ(parse_rfc3339("2024-05-01T12:00:00.1239Z").unix_millis(), 1714564800123);
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.9999Z").unix_millis(), -1);
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.0001Z").unix_millis(), -1000);
}

struct Refused {
    std::string text;
    const char* message;
};

constexpr const char* SHORT = "premature end of input";
constexpr const char* INVALID = "input contains invalid characters";
constexpr const char* RANGE = "input is out of range";
constexpr const char* TRAILING = "trailing input";

TEST(Rfc3339, RefusesWithTheMatchingMessage) {
    const Refused cases[] = {
        // The text stops where the grammar needs more.
        {"", SHORT},
        {"2024", SHORT},
        {"2024-05-0", SHORT},
        {"2024-05-01", SHORT},
        {"2024-05-01 12:00", SHORT},
        {"2024-05-01T12:00:00", SHORT},
        {"2024-05-01T12:00:00.", SHORT},
        {"2024-05-01T12:00:00.25", SHORT},
        {"2024-05-01T12:00:00+01", SHORT},
        {"2024-05-01T12:00:00+01:0", SHORT},
        // A byte with no place in the grammar, wherever it is.
        {"24-05-01T12:00:00Z", INVALID},
        {"+2024-05-01T12:00:00Z", INVALID},
        {"20245-05-01T12:00:00Z", INVALID},
        {"2024-5-01T12:00:00Z", INVALID},
        {"2024/05/01T12:00:00Z", INVALID},
        {"2024-05-01X12:00:00Z", INVALID},
        {"2024-05-01T1:00:00Z", INVALID},
        {"2024-05-01T12.00.00Z", INVALID},
        {"2024-05-01T12:00:00.Z", INVALID},
        {"2024-05-01T12:00:00 Z", INVALID},
        {"2024-05-01T12:00:00UTC", INVALID},
        {"2024-05-01T12:00:00+0100", INVALID},
        {"2024-05-01T12:00:00\xE2\x88\x92" "01:00", INVALID},  // U+2212 MINUS SIGN
        {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-05-01T12:00:00Z", INVALID},  // full-width digits
        {std::string("2024-05-01T12:00:00\0Z", 21), INVALID},
        // Fields outside their ranges, and days the month does not have.
        {"2024-00-01T12:00:00Z", RANGE},
        {"2024-13-01T12:00:00Z", RANGE},
        {"2024-05-00T12:00:00Z", RANGE},
        {"2024-05-32T12:00:00Z", RANGE},
        {"2024-04-31T12:00:00Z", RANGE},
        {"2024-02-30T12:00:00Z", RANGE},
        {"2023-02-29T12:00:00Z", RANGE},
        {"1900-02-29T12:00:00Z", RANGE},
        {"2024-05-01T24:00:00Z", RANGE},
        {"2024-05-01T12:60:00Z", RANGE},
        {"2024-05-01T12:00:61Z", RANGE},
        {"2016-12-31T23:59:60Z", RANGE},  // leap seconds are refused
        {"2024-05-01T12:00:00+24:00", RANGE},
        {"2024-05-01T12:00:00-24:00", RANGE},
        {"2024-05-01T12:00:00+01:60", RANGE},
        // Something after a complete date-time.
        {"2024-05-01T12:00:00Zjunk", TRAILING},
        {"2024-05-01T12:00:00Z ", TRAILING},
        {"2024-05-01T12:00:00+01:00:00", TRAILING},
        {"2024-05-01T12:00:00+01:00\n", TRAILING},
        // Which fault wins: a field is judged when it is read, so a bad month is
        // reported before the text runs out; whether the day exists is judged only
        // once the whole text is well formed.
        {"2024-13-01T12:00", RANGE},
        {"2024-05-01T24:00:00Zx", RANGE},
        {"2023-02-29T12:00", SHORT},
        {"2023-02-29T12:00:00Zx", TRAILING},
        {"2023-02-29T12:00:00+01:0x", INVALID},
        {"2024-05-01T12:00:00+24:0x", INVALID},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_rfc3339(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_TRUE(e.causes().empty());
        }
    }
}

// Every date from 1600 to 2400 (past two century rules and a 400-year one)
// against the C library's calendar: which dates exist, and their instants.
TEST(Rfc3339, AgreesWithTheCLibraryCalendar) {
    for (int year = 1600; year <= 2400; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                std::tm tm{};
                tm.tm_year = year - 1900;
                tm.tm_mon = month - 1;
                tm.tm_mday = day;
                tm.tm_hour = 6;
                tm.tm_min = 7;
                tm.tm_sec = 8;
                const std::time_t expected = ::timegm(&tm);
                const bool exists = tm.tm_mday == day;  // timegm moved a day the month lacks
                const std::string text = fmt::format("{:04}-{:02}-{:02}T06:07:08Z", year, month, day);
                if (exists) {
                    ASSERT_EQ(parse_rfc3339(text).unix_seconds, expected) << text;
                    ASSERT_EQ(format_utc_millis(static_cast<std::int64_t>(expected) * 1000),
                              fmt::format("{:04}-{:02}-{:02}T06:07:08.000Z", year, month, day));
                } else {
                    try {
                        parse_rfc3339(text);
                        FAIL() << text << " accepted";
                    } catch (const Error& e) {
                        ASSERT_EQ(e.message(), RANGE) << text;
                    }
                }
            }
        }
    }
}

constexpr std::int64_t FIRST_MS = -62167219200000;  // 0000-01-01T00:00:00.000Z
constexpr std::int64_t LAST_MS = 253402300799999;   // 9999-12-31T23:59:59.999Z

TEST(FormatUtcMillis, WritesMillisecondsAndZ) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1714564800000, "2024-05-01T12:00:00.000Z"},
        {1714564800007, "2024-05-01T12:00:00.007Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-86400000, "1969-12-31T00:00:00.000Z"},
        {951782400000 + 86399999, "2000-02-29T23:59:59.999Z"},
        {FIRST_MS, "0000-01-01T00:00:00.000Z"},
        {LAST_MS, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& [millis, text] : cases) EXPECT_EQ(format_utc_millis(millis), text) << millis;
}

TEST(FormatUtcSeconds, DropsTheFractionTowardThePast) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1714554303999, "2024-05-01T09:05:03Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {FIRST_MS, "0000-01-01T00:00:00Z"},
        {LAST_MS, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [millis, text] : cases) EXPECT_EQ(kelvorn::base::format_utc_seconds(millis), text) << millis;
    for (std::int64_t millis : {FIRST_MS - 1, std::numeric_limits<std::int64_t>::min()})
        EXPECT_THROW(kelvorn::base::format_utc_seconds(millis), Error) << millis;
}

TEST(FormatUtcMillis, RefusesYearsOutsideFourDigits) {
    for (std::int64_t millis : {FIRST_MS - 1, LAST_MS + 1, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_THROW(format_utc_millis(millis), Error) << millis;
    }
}

TEST(FormatUtcMillis, RoundTripsThroughTheParser) {
    // A stride coprime with the length of a day, so the samples land on all
    // kinds of days, hours and milliseconds across the whole range.
    const std::int64_t stride = 1'000'000'007LL * 7;
    for (std::int64_t ms = FIRST_MS; ms <= LAST_MS; ms += stride) {
        const std::string text = format_utc_millis(ms);
        const DateTime back = parse_rfc3339(text);
        ASSERT_EQ(back.unix_millis(), ms) << text;
        ASSERT_TRUE(back.zulu);
    }
}

TEST(ManualClock, MovesOnlyWhenTold) {
    kelvorn::base::ManualClock clock(1714564800000, 5000);
    kelvorn::base::Clock& c = clock;
    EXPECT_EQ(c.now_unix_millis(), 1714564800000);
    EXPECT_EQ(c.monotonic_millis(), 5000);

    clock.advance(1500);
    EXPECT_EQ(c.now_unix_millis(), 1714564801500);
    EXPECT_EQ(c.monotonic_millis(), 6500);

    // Setting the wall clock back is what a user or NTP may do; monotonic time
    // must not follow.
    clock.set_unix_millis(1000);
    EXPECT_EQ(c.now_unix_millis(), 1000);
    EXPECT_EQ(c.monotonic_millis(), 6500);
}

TEST(SystemClock, CountsMillisecondsSinceTheEpoch) {
    kelvorn::base::SystemClock clock;
    // std::time may read the coarse clock, a tick behind: compare with the
    // precise wall clock instead.
    auto wall_millis = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
    const std::int64_t before = wall_millis();
    const std::int64_t now = clock.now_unix_millis();
    const std::int64_t after = wall_millis();
    // Units, not timing: milliseconds, within the wall clock read around it.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    const std::int64_t m1 = clock.monotonic_millis();
    EXPECT_GE(clock.monotonic_millis(), m1);
}

}  // namespace
