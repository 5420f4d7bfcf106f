/*
 * Turns bytes into lowercase hex and back, with a lookup table for each direction. The public
 * decoders check the whole text before they write the first byte, so a refused text leaves the
 * caller's output untouched. Length is tested before characters, which settles the message when a
 * text has both faults. decode sizes its own result, while decode_to and decode_secret demand
 * exactly the length of the span they fill and differ only in what they say about a bad character.
 */
#include "base/hex.hpp"

#include <array>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace kelvorn::base::hex {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";
// Digit values end at 15, so this mark can't be mistaken for one.
constexpr std::uint8_t BAD = 0xff;

// A table rather than branches: signatures are decoded on every verification.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = BAD;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}
constexpr auto VALUES = make_values();

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
// index.
std::uint8_t value_of(char c) noexcept { return VALUES[static_cast<unsigned char>(c)]; }

// Position of the first character of `text` (of even length) that is no hex
// digit, or npos. Both characters of a pair are looked at before the next pair.
std::size_t first_bad(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (value_of(text[i]) == BAD) return i;
    return std::string_view::npos;
}

// Needs text that already passed the length and digit checks, and room for text.size() / 2 bytes
// at `out`. "a7" gives 10 << 4 | 7, which is 0xa7.
void decode_checked(std::string_view text, std::uint8_t* out) noexcept {
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out[i / 2] = static_cast<std::uint8_t>(value_of(text[i]) << 4 | value_of(text[i + 1]));
}

void check_length(std::string_view text, std::size_t bytes) {
    if (text.size() % 2 != 0) throw kelvorn::fault("Odd number of digits");
    // For 32 bytes the text must have 64 characters: 63 fails above as odd, 62 fails here.
    if (text.size() != 2 * bytes) throw kelvorn::fault("Invalid string length");
}

}  // namespace

void encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (std::uint8_t b : bytes) {
        *out++ = DIGITS[b >> 4];
        *out++ = DIGITS[b & 0x0f];
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string s(bytes.size() * 2, '\0');
    encode_to(bytes, s.data());
    return s;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string invalid_character(std::string_view text, std::size_t position) {
    std::string shown;
    const auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        shown.assign(1, static_cast<char>(lead));
    } else {
        // The lead byte gives the length of the sequence: 0xc3 means 2, while a lone continuation
        // byte such as 0x85 gives 0. Near the end of the text substr returns fewer bytes than
        // asked, which the size comparison below catches.
        const std::size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
        std::string_view seq = text.substr(position, len);
        // An error text is UTF-8 like every text we hand out; a broken sequence
        // is shown as the replacement character instead of raw bytes.
        if (len != 0 && seq.size() == len && valid_utf8(seq))
            shown.assign(seq);
        else
            shown = "\xef\xbf\xbd";
    }
    return "Invalid character '" + shown + "' at position " + std::to_string(position);
}

std::vector<std::uint8_t> decode(std::string_view text) {
    if (text.size() % 2 != 0) throw kelvorn::fault("Odd number of digits");
    if (auto bad = first_bad(text); bad != std::string_view::npos)
        throw Error(invalid_character(text, bad));
    std::vector<std::uint8_t> out(text.size() / 2);
    decode_checked(text, out.data());
    return out;
}

void decode_to(std::string_view text, std::span<std::uint8_t> out) {
    check_length(text, out.size());
    if (auto bad = first_bad(text); bad != std::string_view::npos)
        throw Error(invalid_character(text, bad));
    decode_checked(text, out.data());
}

void decode_secret(std::string_view text, std::span<std::uint8_t> out) {
    check_length(text, out.size());
    if (first_bad(text) != std::string_view::npos) throw kelvorn::fault("Invalid character in secret key");
    decode_checked(text, out.data());
}

}  // namespace kelvorn::base::hex
