// How much of a directory a set of held codes covers, and the completion record's
// JSON forms (it is kept inside cached program reports).
#include <algorithm>
#include <array>
#include <map>
#include <type_traits>

#include "catalog/catalog.hpp"
#include "json/record.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::catalog {

namespace {

constexpr std::array<json::FieldRule, 3> GROUP_FIELDS{{
    {"group", true, false},
    {"total", true, false},
    {"held", true, false},
}};
constexpr json::RecordShape GROUP_SHAPE{"struct GroupCompletion", GROUP_FIELDS, true, true};

constexpr std::array<json::FieldRule, 12> COMPLETION_FIELDS{{
    {"catalog_id", true, false},
    {"catalog_name", true, false},
    {"source", true, false},
    {"total", true, false},
    {"held", true, false},
    {"missing", true, false},
    {"unknown", true, false},
    {"held_total", false, true},
    {"missing_total", false, true},
    {"unknown_total", false, true},
    {"retired", false, true},
    {"groups", true, false},
}};
constexpr json::RecordShape COMPLETION_SHAPE{"struct Completion", COMPLETION_FIELDS, true, true};

std::vector<Entry> read_entries(json::Input& in) {
    std::vector<Entry> out;
    json::read_list(in, [&] { out.push_back(Entry::read(in)); });
    return out;
}

void write_entries(json::Writer& w, std::string_view key, const std::vector<Entry>& entries) {
    w.key(key);
    w.begin_array();
    for (const Entry& e : entries) e.write(w);
    w.end_array();
}

void write_count(json::Writer& w, std::string_view key, std::uint64_t n) {
    w.key(key);
    w.u64(n);
}

}  // namespace

namespace {

// The completion of `catalog`'s entries, each copied into its list, or moved
// when `Entries` is an rvalue reference.
template <class Entries>
Completion completion_of(const Catalog& catalog, Entries&& entries, const std::set<std::string>& held_codes) {
    const std::string& id = catalog.id;
    const std::string& name = catalog.name;
    const std::string& source = catalog.source;
    // Copied from a directory kept, moved from one given up: the code normalized
    // into `known` is read before the entry is taken.
    const auto take = [](auto& e) -> Entry {
        if constexpr (std::is_rvalue_reference_v<Entries&&>)
            return std::move(e);
        else
            return e;
    };
    std::set<std::string> held;
    for (const std::string& code : held_codes) held.insert(unicode::to_upper(code));

    Completion c;
    c.catalog_id = id;
    c.catalog_name = name;
    c.source = source;
    std::map<std::string, GroupCompletion> groups;
    // The code set, gathered on the way (Catalog::codes, without a second pass).
    std::vector<std::string> known;
    known.reserve(entries.size());
    for (auto& e : entries) {
        known.push_back(normalized_code(e.code));
        const bool is_held = held.contains(known.back());
        if (e.retired) {
            if (is_held) c.retired.push_back(take(e));
            continue;
        }
        if (!e.group.empty()) {
            GroupCompletion& g = groups[e.group];
            ++g.total;
            if (is_held) ++g.held;
        }
        (is_held ? c.held : c.missing).push_back(take(e));
        ++c.total;
    }
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    std::set_difference(held.begin(), held.end(), known.begin(), known.end(), std::back_inserter(c.unknown));
    c.held_total = c.held.size();
    c.missing_total = c.missing.size();
    c.unknown_total = c.unknown.size();
    c.groups.reserve(groups.size());
    for (auto& [text, g] : groups) {
        g.group = text;
        c.groups.push_back(std::move(g));
    }
    return c;
}

}  // namespace

Completion Catalog::completion(const std::set<std::string>& held_codes) const& {
    return completion_of(*this, entries, held_codes);
}

Completion Catalog::completion(const std::set<std::string>& held_codes) && {
    return completion_of(*this, std::move(entries), held_codes);
}

GroupCompletion GroupCompletion::read(json::Input& in) {
    GroupCompletion g;
    json::read_record(in, GROUP_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(g.group, "a string"); break;
            case 1: g.total = in.read_unsigned(UINT64_MAX, "usize"); break;
            default: g.held = in.read_unsigned(UINT64_MAX, "usize"); break;
        }
    });
    return g;
}

void GroupCompletion::write(json::Writer& w) const {
    w.begin_object();
    w.member("group", group);
    write_count(w, "total", total);
    write_count(w, "held", held);
    w.end_object();
}

Completion Completion::read(json::Input& in) {
    Completion c;
    json::read_record(in, COMPLETION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(c.catalog_id, "a string"); break;
            case 1: in.read_string(c.catalog_name, "a string"); break;
            case 2: in.read_string(c.source, "a string"); break;
            case 3: c.total = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 4: c.held = read_entries(in); break;
            case 5: c.missing = read_entries(in); break;
            case 6:
                c.unknown.clear();
                json::read_list(in, [&] { c.unknown.push_back(in.read_string("a string")); });
                break;
            case 7: c.held_total = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 8: c.missing_total = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 9: c.unknown_total = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 10: c.retired = read_entries(in); break;
            default:
                c.groups.clear();
                json::read_list(in, [&] { c.groups.push_back(GroupCompletion::read(in)); });
                break;
        }
    });
    return c;
}

void Completion::write(json::Writer& w) const {
    w.begin_object();
    w.member("catalog_id", catalog_id);
    w.member("catalog_name", catalog_name);
    w.member("source", source);
    write_count(w, "total", total);
    write_entries(w, "held", held);
    write_entries(w, "missing", missing);
    w.key("unknown");
    w.begin_array();
    for (const std::string& code : unknown) w.string(code);
    w.end_array();
    write_count(w, "held_total", held_total);
    write_count(w, "missing_total", missing_total);
    write_count(w, "unknown_total", unknown_total);
    write_entries(w, "retired", retired);
    w.key("groups");
    w.begin_array();
    for (const GroupCompletion& g : groups) g.write(w);
    w.end_array();
    w.end_object();
}

}  // namespace kelvorn::catalog
