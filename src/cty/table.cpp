/*
 * Turns comma-separated country data into two hash maps, one of whole calls and one of prefixes,
 * and finds the location of a call in them. build cuts the data into lines, add_line reads the
 * numbers and position of a line into a base location, and overrides adjusts that base for each
 * alias. locate upper-cases the call, tries it whole, drops closing designators, tries it again
 * and then falls back on prefixes. The map keys are views into the data, so that text must outlive
 * the Table.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cty/cty.hpp"
#include "cty/embedded.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::cty {

namespace {

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so that value cannot pass max or wrap. With max 255 and value
        // 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is refused.
        // max must be at least 9, or max - digit would wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Clamps before the cast, since converting a double outside the range of the integer is undefined
// behaviour. NaN compares false with both limits and needs its own test.
std::int32_t saturate(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Degrees with decimals to hundredths; a field that is no number counts as 0
// rather than losing the whole line over a position nobody logs.
std::int32_t hundredths(std::string_view field) noexcept {
    std::string_view s = unicode::trim(field);
    // from_chars takes no "+", but the data's writers may put one.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // from_chars does take a minus, so without this test "+-5" would read as -5.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0;
    }
    if (s.empty()) return 0;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A number followed by other text is refused as a whole: "12.5N" gives 0, while "-7.25" gives
    // -725.
    if (ec != std::errc{} || end != s.data() + s.size()) return 0;
    return saturate(std::round(value * 100.0));
}

std::int32_t negate(std::int32_t v) noexcept {
    // The smallest value has no positive counterpart in 32 bits and its negation would overflow,
    // so it becomes the largest one.
    return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

// Calls `each` with every run of non-white-space characters of `s`.
template <class F>
void for_each_token(std::string_view s, F&& each) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(s, pos);
        // Where no character can be decoded, c is empty and the bytes stay part of the token.
        if (c && unicode::is_white_space(*c)) {
            if (start != std::string_view::npos) each(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A run that reaches the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) each(s.substr(start));
}

// Takes lines of exactly ten fields and drops others, such as the empty line after a closing
// newline. Later lines win: an alias that is already in a map gets its location replaced.
void add_line(Table& t, std::string_view line) {
    std::array<std::string_view, 10> f;
    std::size_t n = 0;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        if (n == f.size()) return;  // an eleventh field
        f[n++] = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (n != f.size()) return;

    const auto dxcc = parse_unsigned(f[2], std::numeric_limits<std::uint16_t>::max());
    const auto cq = parse_unsigned(f[4], std::numeric_limits<std::uint8_t>::max());
    const auto itu = parse_unsigned(f[5], std::numeric_limits<std::uint8_t>::max());
    // Unlike a bad position, a bad number here drops the line: 256 as a zone does not fit
    // std::uint8_t, and parse_unsigned refuses it.
    if (!dxcc || !cq || !itu) return;

    Location base;
    base.continent = f[3];
    base.latitude = hundredths(f[6]);
    // The data counts longitude west positive; locations count it east positive.
    base.longitude = negate(hundredths(f[7]));
    base.dxcc = static_cast<std::uint16_t>(*dxcc);
    base.cq_zone = static_cast<std::uint8_t>(*cq);
    base.itu_zone = static_cast<std::uint8_t>(*itu);

    std::string_view aliases = f[9];
    while (!aliases.empty() && aliases.back() == ';') aliases.remove_suffix(1);
    for_each_token(aliases, [&](std::string_view token) {
        // for_each_token passes no empty runs, so front() has a character to read. A leading "="
        // sends the alias to the calls, which match a whole call instead of its beginning.
        const bool exact = token.front() == '=';
        if (exact) token.remove_prefix(1);
        const auto [name, location] = overrides(token, base);
        if (name.empty()) return;
        if (exact) {
            t.calls.insert_or_assign(name, location);
        } else {
            t.prefixes.insert_or_assign(name, location);
            // longest_prefix() starts its search at this length, so a stored prefix longer than it
            // would not be found.
            if (name.size() > t.longest_prefix) t.longest_prefix = name.size();
        }
    });
}

constexpr std::array<std::string_view, 13> DESIGNATORS{
    "P", "M", "A", "B", "R", "J", "LH", "AG", "AE", "KT", "YL", "QRP", "QRPP",
};

bool is_designator(std::string_view part) noexcept {
    for (const auto d : DESIGNATORS)
        if (d == part) return true;
    return false;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A text buffer on the stack for the usual call, on the heap for a long one, so
// that a lookup allocates nothing in the common case.
class Scratch {
public:
    explicit Scratch(std::size_t size) {
        if (size > sizeof small_) {
            big_.resize(size);
            data_ = big_.data();
        }
    }
    // data_ may point into small_ of the same object; a copied pointer would lead to the other
    // object's buffer.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    char* data() noexcept { return data_; }

private:
    char small_[48];
    std::string big_;
    char* data_ = small_;
};

// The slash-separated parts of a call, empty ones dropped.
class Parts {
public:
    void push(std::string_view p) {
        if (count_ < small_.size()) small_[count_] = p;
        else {
            // The ninth part moves the first eight over, since operator[] reads from big_ alone
            // once it holds something. All pushes have to come before the first pop, as they do in
            // locate.
            if (big_.empty()) big_.assign(small_.begin(), small_.end());
            big_.push_back(p);
        }
        ++count_;
    }
    void pop() noexcept {
        --count_;
        if (!big_.empty()) big_.pop_back();
    }
    std::size_t size() const noexcept { return count_; }
    std::string_view operator[](std::size_t i) const noexcept { return big_.empty() ? small_[i] : big_[i]; }
    std::string_view back() const noexcept { return (*this)[count_ - 1]; }

private:
    std::array<std::string_view, 8> small_;
    std::vector<std::string_view> big_;
    std::size_t count_ = 0;
};

std::optional<Location> find(const std::unordered_map<std::string_view, Location>& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Tries long prefixes first: with "EA" and "EA8" both stored, "EA8ABC" finds "EA8" before "EA" is
// tried.
std::optional<Location> longest_prefix(const Table& t, std::string_view text) {
    for (std::size_t n = std::min(text.size(), t.longest_prefix); n > 0; --n)
        if (auto hit = find(t.prefixes, text.substr(0, n))) return hit;
    return std::nullopt;
}

bool plain_ascii_edge(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x80;
}

}  // namespace

// Splits an alias from its bracketed overrides. "AB1(14)[28]{EU}" gives the name "AB1" with CQ
// zone 14, ITU zone 28 and continent "EU"; what stands between "<" and ">" or between two "~" is
// skipped. base is a copy, so one alias does not change the next.
std::pair<std::string_view, Location> overrides(std::string_view token, Location base) {
    const std::size_t open = token.find_first_of("([<{~");
    if (open == std::string_view::npos) return {token, base};
    const std::string_view name = token.substr(0, open);
    std::string_view rest = token.substr(open);
    while (!rest.empty()) {
        const char opener = rest.front();
        char closer = '~';
        switch (opener) {
            case '(': closer = ')'; break;
            case '[': closer = ']'; break;
            case '{': closer = '}'; break;
            case '<': closer = '>'; break;
            default: break;
        }
        // The search starts past the opener because "~" closes itself. Without a closer the rest
        // is ignored and earlier overrides stay.
        const std::size_t close = rest.find(closer, 1);
        if (close == std::string_view::npos) break;
        const std::string_view content = rest.substr(1, close - 1);
        if (opener == '(') {
            if (const auto v = parse_unsigned(content, std::numeric_limits<std::uint8_t>::max()))
                base.cq_zone = static_cast<std::uint8_t>(*v);
        } else if (opener == '[') {
            if (const auto v = parse_unsigned(content, std::numeric_limits<std::uint8_t>::max()))
                base.itu_zone = static_cast<std::uint8_t>(*v);
        } else if (opener == '{') {
            base.continent = content;
        }
        rest.remove_prefix(close + 1);
    }
    return {name, base};
}

Table build(std::string_view data) {
    Table t;
    for (std::size_t start = 0; start <= data.size();) {
        std::size_t end = data.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = data.size();
        std::string_view line = data.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        add_line(t, line);
        if (last) break;
        start = end + 1;
    }
    // Lookups outnumber builds by far; shorter chains are worth the memory.
    t.calls.max_load_factor(0.5f);
    // Setting the load factor need not move anything; rehash(0) rebuilds the buckets to fit it.
    t.calls.rehash(0);
    t.prefixes.max_load_factor(0.5f);
    t.prefixes.rehash(0);
    return t;
}

const Table& table() {
    // Built on the first call; the language makes other threads wait until it is done.
    static const Table built = build(embedded::country_data());
    return built;
}

std::string_view version() noexcept { return embedded::country_version; }

std::optional<Location> locate(std::string_view call) { return locate(table(), call); }

std::optional<Location> locate(const Table& t, std::string_view call) {
    // ASCII ends that are not blank need no trimming, which spares the usual
    // call the Unicode decoding.
    if (call.empty()) return std::nullopt;
    if (!plain_ascii_edge(call.front()) || !plain_ascii_edge(call.back())) call = unicode::trim(call);
    if (call.empty()) return std::nullopt;

    Scratch upper_buf(call.size());
    char* upper = upper_buf.data();
    for (std::size_t i = 0; i < call.size(); ++i) {
        char c = call[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '/')) return std::nullopt;
        upper[i] = c;
    }
    const std::string_view whole(upper, call.size());
    // The whole call goes first, so an entry stored with its suffix wins over the rules below,
    // even one ending in "/MM".
    if (auto hit = find(t.calls, whole)) return hit;

    Parts parts;
    for (std::size_t start = 0; start < whole.size();) {
        std::size_t slash = whole.find('/', start);
        if (slash == std::string_view::npos) slash = whole.size();
        if (slash > start) parts.push(whole.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.size() == 0) return std::nullopt;

    if (parts.size() >= 2) {
        // A maritime or aeronautical mobile station is in no entity.
        if (parts.back() == "MM" || parts.back() == "AM") return std::nullopt;
        while (parts.size() > 1 && is_designator(parts.back())) parts.pop();
    }

    Scratch joined_buf(whole.size());
    char* joined = joined_buf.data();
    std::size_t length = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined[length++] = '/';
        parts[i].copy(joined + length, parts[i].size());
        length += parts[i].size();
    }
    const std::string_view bare(joined, length);
    if (bare != whole)
        if (auto hit = find(t.calls, bare)) return hit;

    if (parts.size() == 1) return longest_prefix(t, parts[0]);

    if (parts.size() == 2 && parts[1].size() == 1 && is_digit(parts[1][0])) {
        // "W1ABC/6" operates from call area 6, so "W6ABC" is what the prefixes
        // must match. The joined text is no longer needed; its buffer is reused.
        const std::string_view first = parts[0];
        const std::size_t digit = first.find_last_of("0123456789");
        // The last digit is the one replaced, and a first part without digits has no location.
        if (digit == std::string_view::npos) return std::nullopt;
        first.copy(joined, first.size());
        joined[digit] = parts[1][0];
        return longest_prefix(t, std::string_view(joined, first.size()));
    }

    // The shorter part is the prefix of where the station is ("EA8/SP5ABC").
    std::optional<std::string_view> chosen;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view p = parts[i];
        bool has_non_digit = false;
        for (const char c : p) has_non_digit = has_non_digit || !is_digit(c);
        // Strictly shorter, so of two parts of equal length the earlier is kept; in "EA8/SP5ABC" 3
        // characters beat 6. Digit-only parts do not count, and a call made of them alone has no
        // location.
        if (has_non_digit && (!chosen || p.size() < chosen->size())) chosen = p;
    }
    if (!chosen) return std::nullopt;
    return longest_prefix(t, *chosen);
}

}  // namespace kelvorn::cty
