#include "model/validate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/time.hpp"
#include "model/model.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::model {

namespace {

constexpr std::size_t MAX_CALLSIGN = 32;
constexpr std::size_t MAX_BAND = 16;
constexpr std::size_t MAX_MODE = 32;
constexpr std::size_t MAX_SUBMODE = 32;
constexpr std::size_t MAX_REPORT = 32;
constexpr std::size_t MAX_COMMENT = 4096;
constexpr std::size_t MAX_REFERENCE_TEXT = 128;
constexpr std::uint64_t MAX_FREQUENCY_HZ = 1'000'000'000'000;
constexpr std::size_t MAX_FIELD_NAME = 64;
constexpr std::size_t MAX_FIELD_VALUE = 4096;

// The ADIF names of the record's own fields: a copy in `fields` would let one
// contact carry two different values for the same ADIF field.
constexpr std::array<std::string_view, 16> CORE_NAMES = {
    "BAND",     "CALL",     "FREQ",     "MODE",     "COMMENT",    "SUBMODE",      "TIME_ON",       "OPERATOR",
    "QSO_DATE", "RST_RCVD", "RST_SENT", "TIME_OFF", "GRIDSQUARE", "QSO_DATE_OFF", "MY_GRIDSQUARE", "STATION_CALLSIGN",
};

// Whether `name` is one of CORE_NAMES. The first byte is compared before the
// rest: an extra field's name is often as long as some core name.
bool core_name(std::string_view name) noexcept {
    for (const std::string_view core : CORE_NAMES)
        if (core.size() == name.size() && !name.empty() && core.front() == name.front() && core == name) return true;
    return false;
}

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

bool ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) noexcept { return ascii_upper(c) || ascii_lower(c); }

bool valid_callsign(std::string_view s, bool hyphen_allowed) noexcept {
    if (s.empty() || s.size() > MAX_CALLSIGN) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return ascii_upper(c) || ascii_digit(c) || c == '/' || (hyphen_allowed && c == '-');
    });
}

bool within(std::string_view s, std::size_t min, std::size_t max) noexcept {
    return s.size() >= min && s.size() <= max;
}

// The parser's own error when the text is no date-time at all; `not_zulu`
// when it is one but not written in UTC with a capital "Z".
base::DateTime utc_time(std::string_view text, const char* not_zulu) {
    const base::DateTime t = base::parse_rfc3339(text);
    if (t.offset_minutes != 0 || text.back() != 'Z') fail(not_zulu);
    return t;
}

// What the checks of extra fields need to know of an ASCII byte, one look-up
// per byte: every field's name and value of every contact goes through them.
enum AsciiByte : std::uint8_t {
    IN_NAME = 1,   // A-Z, 0-9 and "_"
    IN_VALUE = 2,  // printable, TAB and LF
};

constexpr std::array<std::uint8_t, 128> ASCII_BYTES = [] {
    std::array<std::uint8_t, 128> kinds{};
    for (int c = 0x20; c < 0x7F; ++c) kinds[c] = IN_VALUE;
    kinds['\t'] = kinds['\n'] = IN_VALUE;
    for (int c = 'A'; c <= 'Z'; ++c) kinds[c] |= IN_NAME;
    for (int c = '0'; c <= '9'; ++c) kinds[c] |= IN_NAME;
    kinds['_'] |= IN_NAME;
    return kinds;
}();

bool valid_field_name(std::string_view name) noexcept {
    if (!within(name, 1, MAX_FIELD_NAME)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && (ASCII_BYTES[b] & IN_NAME) != 0;
    });
}

// Of the C0 and C1 controls only tab and line feed may appear: a multi-line
// value then has one line-break form (never a carriage return), so equal notes
// give equal digests. A value that is not UTF-8 cannot be judged character by
// character, so it is refused as well.
bool valid_field_value(std::string_view value) noexcept {
    if (!within(value, 1, MAX_FIELD_VALUE)) return false;
    for (std::size_t pos = 0; pos < value.size();) {
        // ASCII without a decoder call: most values are only that.
        if (const auto b = static_cast<unsigned char>(value[pos]); b < 0x80) {
            if ((ASCII_BYTES[b] & IN_VALUE) == 0) return false;
            ++pos;
            continue;
        }
        const auto c = unicode::next_character(value, pos);
        if (!c) return false;
        if (*c < 0x20 && *c != U'\t' && *c != U'\n') return false;
        if (*c >= 0x7F && *c <= 0x9F) return false;
    }
    return true;
}

// The order of references is signed, so it is fixed here rather than taken
// from the enum's numbering.
int side_rank(Side s) noexcept { return s == Side::remote ? 0 : 1; }

struct Lifted {
    std::string_view field;
    Side side;
};
constexpr std::array<Lifted, 2> LIFTED = {{{"IOTA", Side::remote}, {"MY_IOTA", Side::local}}};
constexpr std::string_view IOTA = "IOTA";

}  // namespace

void Qso::validate() const {
    const auto swl = fields.find("SWL");
    const bool listening_report = swl != fields.end() && swl->second == "Y";

    if (!valid_callsign(station_callsign, listening_report) || !valid_callsign(call, false) ||
        !valid_callsign(operator_, listening_report))
        fail("callsigns must be uppercase ASCII, digits or / (1..32 characters)");

    const base::DateTime start = utc_time(start_utc, "start_utc must end in Z");

    if (!within(band, 1, MAX_BAND)) fail("invalid band");
    if (!within(mode, 1, MAX_MODE)) fail("invalid mode");
    if (comment.size() > MAX_COMMENT || references.size() > MAX_REFERENCES) fail(std::string(QSO_OVER_LIMITS));
    if (frequency_hz && (*frequency_hz < 1 || *frequency_hz > MAX_FREQUENCY_HZ)) fail("invalid frequency");
    if (submode.size() > MAX_SUBMODE) fail("invalid submode");
    if (rst_sent.size() > MAX_REPORT || rst_rcvd.size() > MAX_REPORT) fail("invalid signal report");
    if ((!gridsquare.empty() && !valid_grid(gridsquare)) || (!my_gridsquare.empty() && !valid_grid(my_gridsquare)))
        fail("invalid grid locator");

    if (end_utc) {
        const base::DateTime end = utc_time(*end_utc, "end_utc must end in Z");
        if (std::tie(end.unix_seconds, end.nanoseconds) < std::tie(start.unix_seconds, start.nanoseconds))
            fail("QSO cannot end before it starts");
    }

    if (fields.size() > MAX_EXTRA_FIELDS) fail(std::string(TOO_MANY_FIELDS));
    for (const auto& [name, value] : fields) {
        if (!valid_field_name(name)) fail("extra field names must be ADIF names: uppercase, digits or _");
        if (core_name(name))
            fail(fmt::format("{} is already a field of this record; it cannot also be an extra field", name));
        if (!valid_field_value(value)) fail(fmt::format("invalid value for extra field {}", name));
    }

    // At most MAX_REFERENCES, so each is compared with those before it: no
    // node is allocated for a contact's check, which every write and every
    // export makes.
    for (std::size_t i = 0; i < references.size(); ++i) {
        const std::string_view program = references.program(i);
        const std::string_view code = references.code(i);
        if (!within(program, 1, MAX_REFERENCE_TEXT) || !within(code, 1, MAX_REFERENCE_TEXT))
            fail("invalid reference");
        for (std::size_t k = 0; k < i; ++k)
            if (references.side(k) == references.side(i) && references.code(k) == code && references.program(k) == program)
                fail("duplicate reference");
    }
}

void Qso::lift_reference_fields() {
    for (const Lifted& lifted : LIFTED) {
        const std::optional<std::string> taken = fields.take(lifted.field);
        if (!taken) continue;
        const std::string_view value = *taken;
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            const std::string_view item = unicode::trim(value.substr(start, comma - start));
            start = comma + 1;
            if (item.empty()) continue;
            std::string code = unicode::to_upper(item);
            const bool known = std::any_of(references.begin(), references.end(), [&](const Reference& r) {
                return r.program == IOTA && r.code == code && r.side == lifted.side;
            });
            if (!known) references.push_back(Reference{std::string(IOTA), std::move(code), lifted.side});
        }
    }
    references.sort();
}

bool reference_before(const Reference& a, const Reference& b) noexcept {
    return std::forward_as_tuple(a.program, a.code, side_rank(a.side)) <
           std::forward_as_tuple(b.program, b.code, side_rank(b.side));
}

bool valid_grid(std::string_view text) {
    if (text.size() != 4 && text.size() != 6 && text.size() != 8) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Pairs alternate letters and digits: bytes 0-1 letters, 2-3 digits, ...
        const bool letter_pair = (i / 2) % 2 == 0;
        if (letter_pair ? !ascii_letter(text[i]) : !ascii_digit(text[i])) return false;
    }
    return true;
}

namespace {
// ASCII text: every byte a character of its own, so the rule needs no decoding.
void grid_case_ascii(char* text, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        char& c = text[i];
        if (i < 2 && ascii_lower(c))
            c = static_cast<char>(c - 'a' + 'A');
        else if (i >= 2 && i % 4 <= 1 && ascii_upper(c))
            c = static_cast<char>(c - 'A' + 'a');
    }
}
}  // namespace

std::optional<std::string_view> grid_case_short(std::string_view text, char (&into)[16]) noexcept {
    const std::string_view t = unicode::trim(text);
    if (t.size() > sizeof into || !unicode::is_ascii(t)) return std::nullopt;
    // An empty grid's view may hold no pointer, which memcpy may not be given.
    if (!t.empty()) std::memcpy(into, t.data(), t.size());
    grid_case_ascii(into, t.size());
    return std::string_view(into, t.size());
}

std::string grid_case(std::string_view text) {
    const std::string_view t = unicode::trim(text);
    std::string out;
    if (unicode::is_ascii(t)) {
        out.assign(t);
        grid_case_ascii(out.data(), out.size());
        return out;
    }
    out.reserve(t.size());
    std::size_t position = 0;
    for (std::size_t pos = 0; pos < t.size(); ++position) {
        const std::size_t at = pos;
        unicode::next_character(t, pos);
        const std::string_view character = t.substr(at, pos - at);
        char c = character.front();
        if (character.size() == 1) {
            // Subsquare pairs are written small so "JO91AB" and "jo91ab" agree.
            if (position < 2 && ascii_lower(c))
                c = static_cast<char>(c - 'a' + 'A');
            else if (position >= 2 && position % 4 <= 1 && ascii_upper(c))
                c = static_cast<char>(c - 'A' + 'a');
            out += c;
        } else {
            out += character;
        }
    }
    return out;
}

}  // namespace kelvorn::model
