// The rules that read rigctld's lines, kept apart from any socket so that
// they can be checked (and fuzzed) on their own.
#include <cctype>

#include "rig/client.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rig {

namespace {

// The words of `text`, split at blanks, tabs and other ASCII white space.
template <class F>
void each_word(std::string_view text, F&& f) {
    // Each round skips white space and then takes the run up to the next one. The casts to
    // unsigned char are needed because isspace is undefined for negative char values.
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Trailing white space leaves an empty run, which is not passed on as a word.
        if (i > start) f(text.substr(start, i - start));
    }
}

// The trimmed rest of `line` after `prefix`, when it begins with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) noexcept {
    // None means another kind of line; a label with nothing after it gives an empty view, which
    // still counts as a match.
    if (!line.starts_with(prefix)) return std::nullopt;
    return unicode::trim(line.substr(prefix.size()));
}

}  // namespace

std::optional<std::uint64_t> frequency(std::string_view value) noexcept {
    // Without a dot find gives npos and the whole value is kept. "14074000.000000" becomes
    // 14074000.
    std::string_view digits = value.substr(0, value.find('.'));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n * 10 + d cannot wrap. 18446744073709551615 still passes,
        // and one more is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (n == 0) return std::nullopt;
    return n;
}

std::optional<std::pair<std::string, std::string>> pair_of(std::string_view line) {
    // Only the first colon splits, so "Time: 12:30" gives (Time, 12:30).
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(unicode::trim(line.substr(0, colon))),
                     std::string(unicode::trim(line.substr(colon + 1)))};
}

// The pointer leads into `pairs` and is valid only while that list lives unchanged.
const std::string* find(const Pairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

void learn(Abilities& a, std::string_view line) {
    // This flag is set afresh by each such line, so the last one wins, unlike the VFO list below.
    if (const auto rest = after(line, "Targetable features:")) {
        bool freq = false;
        each_word(*rest, [&](std::string_view w) { freq = freq || w == "FREQ"; });
        a.freq_targetable = freq;
    } else if (const auto vfo = after(line, "Can get Split VFO:")) {
        a.split_vfo = *vfo == "Y";
    } else if (const auto f = after(line, "Can get Split Freq:")) {
        a.split_freq = *f == "Y";
    } else if (const auto list = after(line, "VFO list:")) {
        bool vfo_a = false, vfo_b = false, main_sub = false;
        each_word(*list, [&](std::string_view w) {
            vfo_a = vfo_a || w == "VFOA";
            vfo_b = vfo_b || w == "VFOB";
            main_sub = main_sub || w == "Main" || w == "Sub";
        });
        // Adds up over several lists, so a later list without these names does not clear the flag.
        // VFOA and VFOB must stand in the same list to count.
        a.vfo_a_b = a.vfo_a_b || (vfo_a && vfo_b);
        a.main_sub = a.main_sub || main_sub;
    }
}

std::string Identity::text() const {
    if (model.empty()) return {};
    // Copied into a string within the same statement, because trim gives a view into the joined
    // temporary.
    return std::string(unicode::trim(maker.empty() ? model : maker + " " + model));
}

void learn(Identity& identity, std::string_view line) {
    if (const auto model = after(line, "Model name:"))
        identity.model = std::string(*model);
    else if (const auto maker = after(line, "Mfg name:"))
        identity.maker = std::string(*maker);
}

// The result is a view into `line`, so it must not outlive it. "RPRT -11" gives "-11"; a bare
// "RPRT" gives an empty code, which callers treat as a failure because it is not "0".
std::optional<std::string_view> status_code(std::string_view line) noexcept {
    if (line.size() < 4 || !line.starts_with("RPRT")) return std::nullopt;
    return unicode::trim(line.substr(4));
}

}  // namespace kelvorn::rig
