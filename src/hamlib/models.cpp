/*
 * Turns the text output of a Hamlib program into a sorted model list, a version and a port type.
 * models() runs the program for its list and its version, port_type() for the capabilities of one
 * model, and both clean the output with lossy_utf8 before parsing. Once a header was seen, a list
 * line is cut at the header's column positions; without one, or when that cut fails, it is split
 * at runs of blanks. Failing to get models is an error, while a missing version or port type is an
 * empty string.
 */
#include "hamlib/models.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::hamlib {

namespace {

bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim_end(std::string_view s) noexcept {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Takes one optional leading '+' and then digits up to the end of the text: "+12" gives 12, while
// "12a", "-1", a lone "+" and a number beyond 32 bits give none.
std::optional<std::uint32_t> model_id(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The columns of a line by the blank rule: a run of blanks weighing 2 or more
// (tab 2, space 1) between two non-blank characters separates columns.
std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size()) {
        if (!blank(line[i])) {
            ++i;
            continue;
        }
        const std::size_t run = i;
        int weight = 0;
        while (i < line.size() && blank(line[i])) weight += line[i++] == '\t' ? 2 : 1;
        if (i == line.size()) break;  // blanks at the end are dropped
        // A single space stays inside its column, while a tab or two spaces end it: "1  Foo
        // Bar\tX" gives "1", "Foo Bar" and "X".
        if (weight >= 2) {
            out.push_back(trim_end(line.substr(start, run - start)));
            start = i;
        }
    }
    // On an empty or blank line, start equals the line's size, so this text is empty and no column
    // is added.
    const std::string_view last = trim_end(line.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

std::optional<Model> by_blanks(std::string_view line) {
    const std::vector<std::string_view> cols = columns(line);
    if (cols.size() < 3) return std::nullopt;
    const std::optional<std::uint32_t> id = model_id(cols[0]);
    if (!id) return std::nullopt;
    return Model{*id, std::string(cols[1]), std::string(cols[2])};
}

// Where the header puts the maker, model and version columns.
struct Header {
    std::size_t maker = 0, model = 0, version = 0;
};

std::optional<Header> header_of(std::string_view line) {
    const std::string_view start = unicode::trim(line);
    if (!start.starts_with("Rig #") && !start.starts_with("Rot #")) return std::nullopt;
    Header h;
    h.maker = line.find("Mfg");
    if (h.maker == std::string_view::npos) return std::nullopt;
    // Each search starts at the name found before, so the positions rise from left to right;
    // by_header subtracts them as unsigned widths, which would wrap in another order.
    h.model = line.find("Model", h.maker);
    if (h.model == std::string_view::npos) return std::nullopt;
    h.version = line.find("Version", h.model);
    if (h.version == std::string_view::npos) return std::nullopt;
    return h;
}

std::optional<Model> by_header(std::string_view line, const Header& h) {
    // Each column must start right after a blank. Where a long maker name runs over the model
    // position, cutting there would split a word, so the line is left to by_blanks, as is one too
    // short to reach the version column. The test for 0 comes first because at - 1 would wrap.
    for (std::size_t at : {h.maker, h.model, h.version})
        if (at == 0 || at >= line.size() || !blank(line[at - 1])) return std::nullopt;
    const std::optional<std::uint32_t> id = model_id(unicode::trim(line.substr(0, h.maker)));
    const std::string_view maker = unicode::trim(line.substr(h.maker, h.model - h.maker));
    const std::string_view name = unicode::trim(line.substr(h.model, h.version - h.model));
    if (!id || maker.empty() || name.empty()) return std::nullopt;
    return Model{*id, std::string(maker), std::string(name)};
}

}  // namespace

void Model::write(json::Writer& w) const {
    w.begin_object();
    w.key("id");
    w.u64(id);
    w.member("maker", maker);
    w.member("name", name);
    w.end_object();
}

std::vector<Model> parse_models(std::string_view text) {
    std::vector<Model> out;
    std::optional<Header> header;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!header)
            if (auto h = header_of(line)) {
                header = h;
                continue;
            }
        std::optional<Model> model = header ? by_header(line, *header) : std::nullopt;
        if (!model) model = by_blanks(line);
        if (model) out.push_back(std::move(*model));
    }
    // The sort moves indexes instead of models, so the lowered keys are computed once per model
    // and keys[i] keeps matching out[i] throughout.
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(out.size());
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        keys.emplace_back(unicode::to_lower(out[i].maker), unicode::to_lower(out[i].name));
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Orders by lowered maker, then lowered name, then id; entries equal in all three keep
        // their listed order and are not merged.
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        return out[a].id < out[b].id;
    });
    std::vector<Model> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

std::string parse_version(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
        // The first word that is exactly "Hamlib" counts, with the word after it when there is
        // one: "x Hamlib 4.5 y" gives "Hamlib 4.5".
        if (words[w] != "Hamlib") continue;
        std::string out(words[w]);
        if (w + 1 < words.size()) out += " " + std::string(words[w + 1]);
        return out;
    }
    return {};
}

std::string parse_port_type(std::string_view caps) {
    constexpr std::string_view KEY = "Port type:";
    for (std::size_t at = 0; at < caps.size();) {
        std::size_t end = caps.find('\n', at);
        if (end == std::string_view::npos) end = caps.size();
        const std::string_view line = unicode::trim(caps.substr(at, end - at));
        if (line.starts_with(KEY)) return std::string(unicode::trim(line.substr(KEY.size())));
        // After a last line without a newline this is size + 1, and the loop test ends the walk
        // before the position is used.
        at = end + 1;
    }
    return {};
}

std::string port_type(const std::string& program, std::uint32_t model) {
    try {
        const bounded_process::Output caps = capture(program, {fmt::format("--model={}", model), "--dump-caps"});
        return parse_port_type(base::lossy_utf8(caps.out));
    } catch (const Error&) {
        // An Error from the run reads as an unknown type, which needs_device answers with false.
        return {};
    }
}

bool needs_device(std::string_view type) {
    const std::string lower = unicode::ascii_lower(type);
    return !(lower.empty() || lower == "none" || lower.find("network") != std::string::npos ||
             lower.find("udp") != std::string::npos);
}

ModelList models(const std::string& program) {
    bounded_process::Output listing;
    try {
        listing = capture(program, {"--list"});
    } catch (const Error& e) {
        throw Error(program, e);
    }
    ModelList list;
    list.models = parse_models(base::lossy_utf8(listing.out));
    // The exit status is not looked at here; output without one readable model line counts as the
    // failure instead.
    if (list.models.empty())
        throw Error(i18n::text(fmt::format("{} nie podał listy modeli.", program),
                               fmt::format("{} gave no list of models.", program)));
    try {
        list.version = parse_version(base::lossy_utf8(capture(program, {"--version"}).out));
    } catch (const Error&) {
        // Only the version is unknown then.
    }
    return list;
}

}  // namespace kelvorn::hamlib
