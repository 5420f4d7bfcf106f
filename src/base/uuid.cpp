#include "base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace kelvorn::base {

namespace {

constexpr std::string_view URN_PREFIX = "urn:uuid:";
constexpr std::size_t GROUP_LENGTHS[5] = {8, 4, 4, 4, 12};

[[noreturn]] void fail_uuid(std::string_view reason) {
    throw kelvorn::fault(fmt::format("UUID parsing failed: {}", reason));
}

// A table rather than comparisons: the digits of random ids mix letters and
// numbers at random, and the branches of a comparison chain mispredict on
// nearly every one (reports name tens of thousands of ids at a time).
constexpr auto HEX_VALUES = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    return t;
}();

int hex_value(char c) noexcept { return HEX_VALUES[static_cast<unsigned char>(c)]; }

// The offending character as the user typed it, but never something that would
// make the message itself ill-formed or unreadable: a whole UTF-8 character when
// it is one, otherwise the byte in \xNN form.
std::string shown_character(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    if (b >= 0xC2 && b <= 0xF4) {
        const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const std::string_view ch = text.substr(at, len);
        if (ch.size() == len && valid_utf8(ch)) return std::string(ch);
    }
    return fmt::format("\\x{:02X}", b);
}

}  // namespace

Uuid Uuid::parse(std::string_view text) {
    // Peel the wrapper first so that every later message speaks about the hex
    // part, while positions still count in the text the user gave (from 1).
    std::string_view body = text;
    std::size_t offset = 0;
    bool wrapped = false;
    bool unclosed_brace = false;
    if (text.starts_with(URN_PREFIX)) {
        body.remove_prefix(URN_PREFIX.size());
        offset = URN_PREFIX.size();
        wrapped = true;
    } else if (text.starts_with('{')) {
        body.remove_prefix(1);
        offset = 1;
        wrapped = true;
        if (body.ends_with('}'))
            body.remove_suffix(1);
        else
            unclosed_brace = true;
    }

    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '-') {
            ++hyphens;
        } else if (hex_value(c) < 0) {
            fail_uuid(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                             "followed by [0-9a-fA-F-], found `{}` at {}",
                             shown_character(text, offset + i), offset + i + 1));
        }
    }
    if (unclosed_brace) fail_uuid("invalid format: the opening `{` has no closing `}`");

    Bytes out{};
    auto put_hex = [&out](std::string_view digits, std::size_t first_nibble) {
        for (std::size_t k = 0; k < digits.size(); ++k) {
            const auto v = static_cast<std::uint8_t>(hex_value(digits[k]));
            const std::size_t n = first_nibble + k;
            out[n / 2] |= (n % 2 == 0) ? static_cast<std::uint8_t>(v << 4) : v;
        }
    };

    if (hyphens == 0 && !wrapped) {
        if (body.size() != 32)
            fail_uuid(fmt::format("invalid length: expected length 32 for simple format, found {}",
                             body.size()));
        put_hex(body, 0);
        return Uuid(out);
    }

    // Hyphenated, bare or inside a wrapper (which never holds the simple form).
    if (hyphens != 4) fail_uuid(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
    std::size_t start = 0;
    std::size_t nibble = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        const std::size_t end = g < 4 ? body.find('-', start) : body.size();
        const std::string_view group = body.substr(start, end - start);
        if (group.size() != GROUP_LENGTHS[g])
            fail_uuid(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                             GROUP_LENGTHS[g], group.size()));
        put_hex(group, nibble);
        nibble += group.size();
        start = end + 1;
    }
    return Uuid(out);
}

Uuid Uuid::v4() {
    Bytes b{};
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kelvorn::fault(fmt::format("could not read the system random source: {}",
                                    std::system_category().message(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(b);
}

std::array<char, 36> Uuid::text() const noexcept {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::array<char, 36> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = DIGITS[bytes_[i] >> 4];
        out[at++] = DIGITS[bytes_[i] & 0x0F];
    }
    return out;
}

std::string Uuid::to_string() const {
    const std::array<char, 36> t = text();
    return std::string(t.data(), t.size());
}

}  // namespace kelvorn::base
