/*
 * Turns the free-text comments of contacts into suggested reference codes for one program.
 * propose() passes over contacts that already have a remote reference of that program, splits each
 * remaining comment into tokens, and looks for codes tagged with the program's name; the directory
 * is consulted when no tagged code is found. One distinct code makes a proposal, several make an
 * ambiguous entry. Matching is done in upper case, so propose() needs its program and directory
 * already in the form normalize() gives.
 */
#include <algorithm>
#include <tuple>

#include "backfill/backfill.hpp"
#include "json/uuid.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::backfill {

namespace {

bool has_alphanumeric(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = unicode::next_character(text, pos);
        if (c && unicode::is_alphanumeric(*c)) return true;
    }
    return false;
}

std::string_view strip_colons(std::string_view text, bool front) {
    while (!text.empty() && text.back() == ':') text.remove_suffix(1);
    while (front && !text.empty() && text.front() == ':') text.remove_prefix(1);
    return text;
}

}  // namespace

bool has_remote_reference(const model::Qso& qso, std::string_view program) {
    return std::any_of(qso.references.begin(), qso.references.end(), [&](const model::Reference& r) {
        return r.side == model::Side::remote && unicode::equal_ascii_nocase(r.program, program);
    });
}

std::string normalize(std::string_view text) { return unicode::to_upper(unicode::trim(text)); }

// The pieces are views into `comment` and live no longer than it does. Anything but a letter,
// digit, "-", "/" or ":" separates, as does a character that cannot be read: "pga: wm01, 5w" gives
// "pga:", "wm01" and "5w". Neighbouring separators yield no empty piece.
std::vector<std::string_view> tokens(std::string_view comment) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (std::size_t pos = 0; pos < comment.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(comment, pos);
        const bool kept = c && (*c == '-' || *c == '/' || *c == ':' || unicode::is_alphanumeric(*c));
        if (kept) continue;
        if (at > begin) out.push_back(comment.substr(begin, at - begin));
        begin = pos;
    }
    if (comment.size() > begin) out.push_back(comment.substr(begin));
    return out;
}

// With program "PGA", "pga:wm01" carries its code in the same token, while "PGA WM01" and "PGA:
// WM01" take it from the next one.
std::vector<std::string> explicit_codes(std::span<const std::string_view> tokens, std::string_view program) {
    std::vector<std::string> out;
    const std::string tagged = std::string(program) + ":";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string up = unicode::to_upper(tokens[i]);
        if (up.size() > tagged.size() && up.starts_with(tagged)) {
            out.push_back(up.substr(tagged.size()));
            continue;
        }
        if ((up == program || up == tagged) && i + 1 < tokens.size()) {
            std::string code = unicode::to_upper(strip_colons(tokens[i + 1], false));
            // "PGA PGA WM01" gives one code: the first "PGA" is followed by the program's own
            // name, which is refused, and the second by "WM01". The alphanumeric test turns away a
            // lone "-" or "/".
            if (!code.empty() && code != program && has_alphanumeric(code)) out.push_back(std::move(code));
        }
    }
    return out;
}

std::vector<std::string> catalogued_codes(std::span<const std::string_view> tokens,
                                          const std::set<std::string>& directory) {
    std::vector<std::string> out;
    if (directory.empty()) return out;
    for (std::string_view token : tokens) {
        // Colons go from both ends, so "(WM01:)" in a comment still finds the entry "WM01".
        std::string code = unicode::to_upper(strip_colons(token, true));
        if (directory.count(code)) out.push_back(std::move(code));
    }
    return out;
}

Scan propose(std::string program, const std::set<std::string>& directory, std::span<const model::QsoView> views) {
    Scan out;
    out.used_catalog = !directory.empty();
    for (const model::QsoView& view : views) {
        const model::Qso* qso = view.qso();
        if (!qso || unicode::trim(qso->comment).empty() || has_remote_reference(*qso, program)) continue;
        const std::vector<std::string_view> pieces = tokens(qso->comment);
        std::vector<std::string> codes = explicit_codes(pieces, program);
        const bool is_explicit = !codes.empty();
        if (!is_explicit) codes = catalogued_codes(pieces, directory);
        // unique() drops only neighbours, hence the sort. A code repeated in one comment then
        // counts once and stays a proposal.
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        if (codes.empty()) continue;
        // For an ambiguous entry this is merely the first code in byte order; the comment goes
        // along to show the rest.
        Proposal p{view.id, qso->call, qso->start_utc, qso->comment, codes.front(), is_explicit};
        (codes.size() == 1 ? out.proposals : out.ambiguous).push_back(std::move(p));
    }
    // Contacts equal in both time and call keep the order of `views`, because the sorts are
    // stable.
    const auto by_time_and_call = [](const Proposal& a, const Proposal& b) {
        return std::tie(a.start_utc, a.call) < std::tie(b.start_utc, b.call);
    };
    std::stable_sort(out.proposals.begin(), out.proposals.end(), by_time_and_call);
    std::stable_sort(out.ambiguous.begin(), out.ambiguous.end(), by_time_and_call);
    // Moved only now: the loop above reads `program` for every view.
    out.program = std::move(program);
    return out;
}

void Proposal::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "qso_id", qso_id);
    w.member("call", call);
    w.member("start_utc", start_utc);
    w.member("comment", comment);
    w.member("code", code);
    w.key("explicit");
    w.boolean(explicit_);
    w.end_object();
}

void Scan::write(json::Writer& w) const {
    w.begin_object();
    w.member("program", program);
    for (const auto* list : {&proposals, &ambiguous}) {
        w.key(list == &proposals ? "proposals" : "ambiguous");
        w.begin_array();
        for (const Proposal& p : *list) p.write(w);
        w.end_array();
    }
    w.key("used_catalog");
    w.boolean(used_catalog);
    w.end_object();
}

}  // namespace kelvorn::backfill
