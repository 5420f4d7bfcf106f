#include "base/time.hpp"

#include <chrono>

#include <fmt/core.h>

#include "base/error.hpp"

namespace kelvorn::base {

namespace {

constexpr const char* OUT_OF_RANGE = "input is out of range";
constexpr const char* INVALID = "input contains invalid characters";
constexpr const char* TOO_SHORT = "premature end of input";
constexpr const char* TOO_LONG = "trailing input";

[[noreturn]] void fail(const char* message) { throw Error(message); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : DAYS[m - 1];
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    bool at_end() const noexcept { return i_ == s_.size(); }
    char peek() const noexcept { return s_[i_]; }
    void skip() noexcept { ++i_; }

    // Exactly `n` digits.
    unsigned digits(int n) {
        unsigned v = 0;
        for (int k = 0; k < n; ++k) {
            if (at_end()) fail(TOO_SHORT);
            if (!is_digit(s_[i_])) fail(INVALID);
            v = v * 10 + static_cast<unsigned>(s_[i_] - '0');
            ++i_;
        }
        return v;
    }

    void expect(char c) {
        if (at_end()) fail(TOO_SHORT);
        if (s_[i_] != c) fail(INVALID);
        ++i_;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Bounds of what format_utc_millis writes: 0000-01-01T00:00:00.000Z and
// 9999-12-31T23:59:59.999Z.
constexpr std::int64_t MS_PER_DAY = 86'400'000;
constexpr std::int64_t MIN_FORMATTED_MS = -719'528 * MS_PER_DAY;
constexpr std::int64_t MAX_FORMATTED_MS = 2'932'897 * MS_PER_DAY - 1;

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil (H. Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) noexcept {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // H. Hinnant's algorithm: count from 0000-03-01 so that the leap day is the
    // last day of a year, in 400-year eras.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

DateTime parse_rfc3339(std::string_view text) {
    // Each field's own range is checked as soon as it is read, so the message
    // names the first thing wrong from the left.
    Cursor c(text);
    const unsigned year = c.digits(4);
    c.expect('-');
    const unsigned month = c.digits(2);
    if (month < 1 || month > 12) fail(OUT_OF_RANGE);
    c.expect('-');
    const unsigned day = c.digits(2);
    if (day < 1 || day > 31) fail(OUT_OF_RANGE);

    if (c.at_end()) fail(TOO_SHORT);
    if (const char sep = c.peek(); sep == 'T' || sep == 't' || sep == ' ')
        c.skip();
    else
        fail(INVALID);

    const unsigned hour = c.digits(2);
    if (hour > 23) fail(OUT_OF_RANGE);
    c.expect(':');
    const unsigned minute = c.digits(2);
    if (minute > 59) fail(OUT_OF_RANGE);
    c.expect(':');
    const unsigned second = c.digits(2);
    // Leap seconds (:60) are refused rather than folded into :59: every instant
    // here becomes Unix milliseconds, which have no place for them, and folding
    // would give two distinct texts one instant and break the order of events.
    if (second > 59) fail(OUT_OF_RANGE);

    std::uint32_t nanos = 0;
    if (!c.at_end() && c.peek() == '.') {
        c.skip();
        if (c.at_end()) fail(TOO_SHORT);
        if (!is_digit(c.peek())) fail(INVALID);
        int kept = 0;
        while (!c.at_end() && is_digit(c.peek())) {
            if (kept < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
                ++kept;
            }
            c.skip();
        }
        for (; kept < 9; ++kept) nanos *= 10;
    }

    DateTime out;
    if (c.at_end()) fail(TOO_SHORT);
    const char tz = c.peek();
    if (tz == 'Z' || tz == 'z') {
        c.skip();
        out.zulu = true;
    } else if (tz == '+' || tz == '-') {
        c.skip();
        // The offset is read whole before its range is judged: "+24:00" is out of
        // range, "+24:0x" is malformed.
        const unsigned oh = c.digits(2);
        c.expect(':');
        const unsigned om = c.digits(2);
        if (om > 59 || oh > 23) fail(OUT_OF_RANGE);
        const auto minutes = static_cast<std::int32_t>(oh * 60 + om);
        out.offset_minutes = tz == '-' ? -minutes : minutes;
    } else {
        fail(INVALID);
    }
    if (!c.at_end()) fail(TOO_LONG);

    // Whether the day exists depends on the whole date; it is judged once the
    // text is known to be well formed, so a malformed text is reported as such.
    if (day > days_in_month(year, month)) fail(OUT_OF_RANGE);

    const std::int64_t local_seconds = days_from_civil(year, month, day) * 86'400 +
                                       static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
    out.unix_seconds = local_seconds - static_cast<std::int64_t>(out.offset_minutes) * 60;
    out.nanoseconds = nanos;
    return out;
}

std::string format_utc_millis(std::int64_t unix_millis) {
    if (unix_millis < MIN_FORMATTED_MS || unix_millis > MAX_FORMATTED_MS)
        throw kelvorn::fault(fmt::format(
            "cannot write the time {} ms after 1970-01-01: only the years 0000 to 9999 can be written",
            unix_millis));
    std::int64_t days = unix_millis / MS_PER_DAY;
    std::int64_t ms = unix_millis % MS_PER_DAY;
    if (ms < 0) {
        ms += MS_PER_DAY;
        --days;
    }
    const Civil d = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", d.year, d.month, d.day,
                       ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string format_utc_seconds(std::int64_t unix_millis) {
    // Out of range the millisecond writer refuses it before any arithmetic.
    if (unix_millis < MIN_FORMATTED_MS) return format_utc_millis(unix_millis);
    std::string text = format_utc_millis(unix_millis - (((unix_millis % 1000) + 1000) % 1000));
    text.resize(19);
    text += 'Z';
    return text;
}

// steady_clock is CLOCK_MONOTONIC: it keeps counting when the wall clock is set.
std::int64_t SystemClock::now_unix_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::now_unix_nanos() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::monotonic_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kelvorn::base
