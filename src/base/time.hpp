#pragma once
// Instants as the system exchanges them: RFC 3339 texts in, UTC milliseconds
// ("2024-05-01T12:00:00.000Z") out, and clocks that can be replaced in tests so
// that no rule depending on time needs a test that waits.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvorn::base {

// A parsed RFC 3339 date-time. The instant is kept in UTC; the offset and the
// "Z" spelling are kept so a caller can tell "+00:00" (and "-00:00") from "Z".
struct DateTime {
    std::int64_t unix_seconds = 0;    // UTC, seconds since 1970-01-01T00:00:00Z
    std::uint32_t nanoseconds = 0;    // 0..999'999'999, within unix_seconds
    std::int32_t offset_minutes = 0;  // local time = UTC + offset
    bool zulu = false;                // the text ended in "Z" or "z"

    // Milliseconds since the epoch, the sub-millisecond part dropped.
    std::int64_t unix_millis() const noexcept {
        return unix_seconds * 1000 + static_cast<std::int64_t>(nanoseconds / 1'000'000);
    }

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Parses YYYY-MM-DD('T'|'t'|' ')HH:MM:SS[.digits]('Z'|'z'|('+'|'-')HH:MM).
// Fraction digits past the ninth are read and ignored. A failure throws
// kelvorn::Error with a bare message, one of:
//   "premature end of input"             the text stops where more is required
//   "input contains invalid characters"  a byte the grammar has no place for
//   "input is out of range"              a field outside its range, a day the
//                                        month does not have, or a leap second
//   "trailing input"                     bytes after a complete date-time
// (The fixed grammar never leaves a date ambiguous or self-contradictory, so the
// other two messages of the family, "no possible date and time matching input"
// and "input is not enough for unique date and time", do not arise here.)
DateTime parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ", always with milliseconds and always in UTC, for
// the years 0000 to 9999; outside them it throws kelvorn::Error.
std::string format_utc_millis(std::int64_t unix_millis);

// "YYYY-MM-DDTHH:MM:SSZ": the same instant to the whole second, the fraction
// dropped (09:05:03.999 is 09:05:03; before 1970 too, toward the past).
std::string format_utc_seconds(std::int64_t unix_millis);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month
// 1..12, day 1..31; not checked).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// Wall time for what is recorded, monotonic time for what is waited on: the wall
// clock may jump, a monotonic clock never goes back.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_unix_millis() = 0;
    // The same instant to the nanosecond, for names that must tell apart events
    // of one millisecond; a clock that knows only milliseconds pads them.
    virtual std::int64_t now_unix_nanos() { return now_unix_millis() * 1'000'000; }
    // Milliseconds from an arbitrary start; only differences mean anything.
    virtual std::int64_t monotonic_millis() = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_unix_millis() override;
    std::int64_t now_unix_nanos() override;
    std::int64_t monotonic_millis() override;
};

// A clock that moves only when told to. Safe to read from background threads
// while a test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_millis = 0, std::int64_t monotonic_millis = 0) noexcept
        : wall_(unix_millis), mono_(monotonic_millis) {}

    std::int64_t now_unix_millis() override { return wall_.load(); }
    std::int64_t monotonic_millis() override { return mono_.load(); }

    // Time passes: both clocks move forward together.
    void advance(std::int64_t millis) noexcept {
        wall_.fetch_add(millis);
        mono_.fetch_add(millis);
    }
    // The wall clock is set (by the user, by NTP); monotonic time does not jump.
    void set_unix_millis(std::int64_t unix_millis) noexcept { wall_.store(unix_millis); }

private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_;
};

}  // namespace kelvorn::base
