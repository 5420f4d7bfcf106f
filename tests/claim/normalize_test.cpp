// Bands, times and the clock's time stamps as claims compare and record them.
#include <gtest/gtest.h>

#include <string>

#include "base/time.hpp"
#include "claim/claim.hpp"
#include "support.hpp"

namespace kelvorn::claim {
namespace {

using testing_support::outer_message_of;

TEST(NormalizeBand, TrimmedSmallAndWithoutInnerSpaces) {
    // Outer blanks include the no-break and the ideographic space. Inside, a space goes but a tab
    // stays, so "20\tm" comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {" 20 M ", "20m"}, {"20M", "20m"}, {"20m", "20m"}, {"70CM", "70cm"},
        {"20\tm", "20\tm"}, {"\u00a02 m\u3000", "2m"}, {"", ""}, {"   ", ""},
    };
    for (const auto& [band, normal] : cases) EXPECT_EQ(normalize_band(band), normal) << '"' << band << '"';
}

TEST(CheckUtc, OnlyZuluSpellings) {
    const base::DateTime t = check_utc("2024-05-01T12:00:00.250Z");
    // The fraction .250 goes into the nanoseconds only; the whole seconds equal those of the time
    // without it.
    EXPECT_EQ(t.nanoseconds, 250'000'000u);
    EXPECT_EQ(check_utc("2024-05-01T12:00:00Z").unix_seconds, t.unix_seconds);
    // Offsets of zero name the same instant as Z and are refused all the same, as is a small z.
    const std::pair<std::string, std::string> refused[] = {
        {"2024-05-01T12:00:00+00:00", "timestamps must end in Z"},
        {"2024-05-01T14:00:00+02:00", "timestamps must end in Z"},
        {"2024-05-01T12:00:00z", "timestamps must end in Z"},
        {"2024-05-01T12:00:00-00:00", "timestamps must end in Z"},
        {"2024-05-01 12:00", "premature end of input"},
        {"2024-05-01T12:00:00Zx", "trailing input"},
        {"", "premature end of input"},
    };
    // The capture is spelled `&text = text` because a lambda cannot capture a structured binding
    // directly before C++20.
    for (const auto& [text, message] : refused) EXPECT_EQ(outer_message_of([&text = text] { check_utc(text); }), message) << text;
}

TEST(Now, WholeSecondsTruncated) {
    // 2025-03-07T09:05:02.999Z
    base::ManualClock clock(1'741'338'302'999);
    EXPECT_EQ(now(clock), "2025-03-07T09:05:02Z");
    // One more millisecond completes the second.
    clock.advance(1);
    EXPECT_EQ(now(clock), "2025-03-07T09:05:03Z");
    EXPECT_NO_THROW(check_utc(now(clock)));
    // One millisecond before 1970 rounds down to second -1, not towards zero.
    base::ManualClock before_1970(-1);
    EXPECT_EQ(now(before_1970), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kelvorn::claim
