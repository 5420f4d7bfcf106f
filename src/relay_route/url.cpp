// Relay URLs: the URL Standard's parser for the two special schemes a relay
// may use, http and https, and nothing else of it.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "relay_route/relay_route.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::relay_route {

namespace {

// Being noreturn, it can end a branch that sets no value, as in parse, where p stays unassigned
// for an unknown scheme.
[[noreturn]] void invalid() { throw Error(i18n::text("nieprawidłowy adres przekaźnika", "invalid relay address")); }

[[noreturn]] void too_long() {
    throw Error(i18n::format("adres przekaźnika może mieć najwyżej {} znaków",
                             "a relay address may have at most {} characters", MAX_RELAY_URL_BYTES));
}

constexpr char HEX[] = "0123456789ABCDEF";

// Digits are uppercase: a space becomes "%20" and byte 0xC5 becomes "%C5". The text grows
// threefold for each such byte, which is why relay_url measures the length again at the end.
void percent_encode(std::string& out, unsigned char c) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

// '%' is not in this set or the two below, so an escape the user typed passes through as it is and
// is not encoded twice. Everything above 0x7e is included, hence each byte of a non-ASCII
// character.
bool in_path_set(unsigned char c) {
    return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}';
}
// Differs from the path set: the apostrophe is encoded here, while '?', '`' and braces stay as
// typed.
bool in_special_query_set(unsigned char c) {
    return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_fragment_set(unsigned char c) {
    return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes a single pass, so "%2541" becomes "%41" and no further. An incomplete or malformed escape
// is kept literally; in a host its '%' is then refused by forbidden_domain_byte.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The IPv6 parser of the URL Standard; the 8 pieces, or none.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // The zeros matter: dotted IPv4 numbers are accumulated into the pieces, and the gap left by
    // "::" is never written.
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    // Index of the first piece after "::", or -1 while none has been seen; a second "::" is
    // refused by this.
    int compress = -1;
    std::size_t p = 0;
    // Gives -1 past the end, so looking ahead needs no bounds checks. The unsigned cast keeps byte
    // 0xFF from being taken for that -1.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" uses up one piece itself, so it always stands for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        // Stops after four digits. A fifth one is then neither '.', ':' nor the end, and the chain
        // below refuses it.
        while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + hex_digit(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex but belong to a dotted IPv4 tail, so the position goes
            // back and they are read again as decimal. The tail fills two pieces, hence the limit
            // of 6.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                while (at(p) >= '0' && at(p) <= '9') {
                    int n = at(p) - '0';
                    // -1 means no digit yet. A zero followed by another digit is a leading zero,
                    // as in "01", and is refused.
                    if (v4 == -1)
                        v4 = n;
                    else if (v4 == 0)
                        return std::nullopt;
                    else
                        v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" is refused.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        a[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end. "1::2" is first stored as a[0]=1 and a[2]=2 with
        // compress 2 and piece 3; one swap puts the 2 into a[7] and leaves zeros between.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // After a piece, its own ':' is already written, so one more makes "::". At the very
            // start there is none, so both are written. 1:0:0:0:0:0:0:2 comes out as [1::2].
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", a[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// One IPv4 part: hex after "0x", octal after a leading zero, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part, as between the dots of "1..2", is no number, whereas a bare "0x" is accepted
    // below as 0.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        // hex_digit knows all sixteen digits, so the radix does the narrowing: "08" fails because
        // 8 is not octal.
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The ceiling lies far above the largest limit parse_ipv4 allows, so the part is still
        // refused there, and the next multiplication by up to 16 stays within 64 bits.
        if (v > 0xffffffffull * 256) v = 0xffffffffull * 256;  // saturate: already too large
    }
    return v;
}

// Yields one part more than there are dots, so even an empty text gives one empty part and callers
// may use back() without a check. The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Looks at the last label alone, ignoring one trailing dot. "example.1" therefore counts as an
// IPv4 address and is then refused by parse_ipv4, instead of passing as a domain.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
        last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
        return true;
    return false;
}

std::string parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) invalid();
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) invalid();
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) invalid();
    // The last number fills all bytes the earlier ones leave. "127.1" has two numbers, so the last
    // may go up to 2^24 - 1 and the result is 127.0.0.1. At most four numbers get here, so the
    // shift is between 8 and 32.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) invalid();
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
           std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

std::string domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional, with the bidi and joiner checks; no STD3 rules, so no
    // hyphen or DNS length checks apply (their error bits are ignored below).
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) invalid();
    // A first estimate; if it is too small, ICU reports the needed length and the call is made
    // again with exactly that much room plus a terminator.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU functions return at once when handed a failed status, so it must be reset before the
        // second call.
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    // Closed before any of the checks below can throw, or the handle would leak.
    uidna_close(idna);
    if (U_FAILURE(status)) invalid();
    const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) invalid();
    // Cuts off the unused zero bytes, which forbidden_domain_byte would otherwise refuse.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Applied to the host after decoding and IDNA, because both can bring in characters the first
// split never saw: "a%2Fb" becomes "a/b" and is refused for its slash.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
        case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
        case ']': case '^': case '|': case '%':
            return true;
        default:
            return false;
    }
}

// Brackets mean IPv6 and skip the domain steps. For the rest the order matters: escapes are
// decoded before the UTF-8 check, and IDNA runs before the byte and number tests, so those see the
// final ASCII form.
std::string parse_host(std::string_view input) {
    if (input.empty()) invalid();
    if (input.front() == '[') {
        if (input.back() != ']') invalid();
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) invalid();
        return serialize_ipv6(*a);
    }
    const std::string domain = percent_decode(input);
    if (!base::valid_utf8(domain)) invalid();
    const std::string ascii = domain_to_ascii(domain);
    // IDNA drops some characters altogether, so a host made only of soft hyphens maps to nothing.
    if (ascii.empty()) invalid();
    for (char c : ascii)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) invalid();
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// The path keeps its escapes undecoded, so the encoded spellings of a dot have to be matched by
// hand here and in double_dot.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
           s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// Goes through the cleaned text once from left to right: scheme, authority, path, query, fragment.
// Only the end is stripped here; relay_url has already trimmed the front and required the scheme
// there. Lengths are the caller's business.
RelayUrl parse(std::string_view text) {
    // Tab and newlines go anywhere; C0 controls and spaces at either end.
    std::string in;
    in.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.pop_back();

    RelayUrl url;
    std::size_t p;
    if (in.starts_with("https:")) {
        url.tls = true;
        p = 6;
    } else if (in.starts_with("http:")) {
        p = 5;
    } else {
        invalid();
    }
    while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
    // The authority ends at the first slash, backslash, '?' or '#'; for these schemes a backslash
    // counts as a slash.
    std::size_t end = p;
    while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
    std::string_view authority = std::string_view(in).substr(p, end - p);
    // A user name or password would be published with the route to every device.
    if (authority.find('@') != std::string_view::npos) invalid();
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    bool brackets = false;
    // Finds the first colon outside brackets, so in "[::1]:8080" the colons of the address are
    // passed over and the port is 8080.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') brackets = true;
        if (authority[i] == ']') brackets = false;
        if (authority[i] == ':' && !brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            has_port = true;
            break;
        }
    }
    url.host = parse_host(host_text);
    const std::uint16_t default_port = url.tls ? 443 : 80;
    url.port = default_port;
    std::optional<std::uint16_t> explicit_port;
    if (has_port && !port_text.empty()) {
        std::uint32_t v = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') invalid();
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so v never exceeds 655359 and a long row of digits can't
            // wrap around.
            if (v > 65535) invalid();
        }
        url.port = static_cast<std::uint16_t>(v);
        if (url.port != default_port) explicit_port = url.port;
    }

    // Path, then query and fragment.
    std::vector<std::string> path;
    std::size_t q = end;
    // Steps over the slash that opens the path; otherwise the path would begin with an extra empty
    // segment.
    if (q < in.size() && (in[q] == '/' || in[q] == '\\')) ++q;
    std::string buffer;
    for (;; ++q) {
        const bool at_end = q >= in.size() || in[q] == '?' || in[q] == '#';
        const bool slash = !at_end && (in[q] == '/' || in[q] == '\\');
        if (at_end || slash) {
            // ".." removes the segment before it and does nothing at the root. At the end of the
            // path a dot segment leaves an empty one, which keeps the closing slash: "/a/../b/."
            // becomes "/b/".
            if (double_dot(buffer)) {
                if (!path.empty()) path.pop_back();
                if (!slash) path.emplace_back();
            } else if (single_dot(buffer)) {
                if (!slash) path.emplace_back();
            } else {
                path.push_back(buffer);
            }
            buffer.clear();
            if (at_end) break;
            continue;
        }
        const auto c = static_cast<unsigned char>(in[q]);
        if (in_path_set(c))
            percent_encode(buffer, c);
        else
            buffer += static_cast<char>(c);
    }
    std::optional<std::string> query, fragment;
    if (q < in.size() && in[q] == '?') {
        query.emplace();
        for (++q; q < in.size() && in[q] != '#'; ++q) {
            const auto c = static_cast<unsigned char>(in[q]);
            if (in_special_query_set(c))
                percent_encode(*query, c);
            else
                *query += static_cast<char>(c);
        }
    }
    if (q < in.size() && in[q] == '#') {
        fragment.emplace();
        for (++q; q < in.size(); ++q) {
            const auto c = static_cast<unsigned char>(in[q]);
            // A further '#' is kept as typed, since nothing comes after the fragment that it could
            // be mistaken for.
            if (in_fragment_set(c))
                percent_encode(*fragment, c);
            else
                *fragment += static_cast<char>(c);
        }
    }

    std::string target;
    for (const std::string& segment : path) {
        target += '/';
        target += segment;
    }
    if (query) {
        target += '?';
        target += *query;
    }
    // The target is complete before the fragment is added; the fragment goes into href alone and
    // is not part of what is requested.
    url.target = target;
    url.href = (url.tls ? "https://" : "http://") + url.host;
    if (explicit_port) {
        url.href += ':';
        url.href += std::to_string(*explicit_port);
    }
    url.href += target;
    if (fragment) {
        url.href += '#';
        url.href += *fragment;
    }
    return url;
}

}  // namespace

// The first length test bounds the work of parsing and comes before the scheme test, so an
// overlong text is reported as too long whatever it begins with.
RelayUrl relay_url(std::string_view text) {
    const std::string_view trimmed = unicode::trim(text);
    if (trimmed.size() > MAX_RELAY_URL_BYTES) too_long();
    // Stricter than parse, which asks only for "https:" or "http:" and would accept "https:host"
    // without the slashes.
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
        throw Error(i18n::text("adres przekaźnika musi zaczynać się od https:// lub http://",
                               "a relay address must start with https:// or http://"));
    RelayUrl url = parse(trimmed);
    // Under the URL Standard an http(s) URL always has a host; the check stays
    // for the rule's sake.
    if (url.host.empty()) throw Error(i18n::text("adres przekaźnika nie ma hosta", "the relay address has no host"));
    // Percent-encoding and IDNA lengthen the text: what is stored and
    // published must fit as well.
    if (url.href.size() > MAX_RELAY_URL_BYTES) too_long();
    return url;
}

}  // namespace kelvorn::relay_route
