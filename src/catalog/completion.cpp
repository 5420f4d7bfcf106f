// How much of a directory a set of held codes covers, and the completion record's
// JSON forms (it is kept inside cached program reports).
#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <type_traits>
#include <unordered_map>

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

// Whether to_upper would give `code` back: ASCII without a small letter.
bool upper_already(std::string_view code) noexcept {
    for (const char ch : code) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80 || (b >= 'a' && b <= 'z')) return false;
    }
    return true;
}

// Whether normalized_code would give `code` back. Most codes are written so,
// and are then compared where they lie instead of through a copy.
bool normalized_already(std::string_view code) noexcept {
    return upper_already(code) && unicode::trim(code).size() == code.size();
}

// The held codes upper-cased, ascending by bytes and each once (the order of a
// std::set of them), as views into `held_codes` or into `owned`.
std::vector<std::string_view> upper_held(const std::set<std::string>& held_codes, std::vector<std::string>& owned) {
    std::size_t changing = 0;
    for (const std::string& code : held_codes) changing += upper_already(code) ? 0 : 1;
    // Reserved in full, so that no view into a short string moves away.
    owned.reserve(changing);
    std::vector<std::string_view> out;
    out.reserve(held_codes.size());
    for (const std::string& code : held_codes) {
        if (upper_already(code))
            out.emplace_back(code);
        else
            out.emplace_back(owned.emplace_back(unicode::to_upper(code)));
    }
    // Upper-casing may reorder codes ("a" after "B", "A" before it) and merge
    // them ("ab" and "AB"); unchanged ones are in the set's order already.
    if (changing != 0) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// The place of each of a list of distinct codes, found by hash: one probe
// sequence in a flat table per entry of a directory, instead of a walk down a
// tree of strings.
class CodeIndex {
public:
    explicit CodeIndex(const std::vector<std::string_view>& codes) : codes_(codes) {
        std::size_t size = 16;
        while (size < codes.size() * 2) size <<= 1;
        slots_.assign(size, NONE);
        mask_ = size - 1;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            std::size_t slot = std::hash<std::string_view>{}(codes[i]) & mask_;
            while (slots_[slot] != NONE) slot = (slot + 1) & mask_;
            slots_[slot] = i;
        }
    }

    // The position of `code` in the list, or NONE.
    std::size_t find(std::string_view code) const noexcept {
        std::size_t slot = std::hash<std::string_view>{}(code) & mask_;
        for (;; slot = (slot + 1) & mask_) {
            const std::size_t i = slots_[slot];
            if (i == NONE || codes_[i] == code) return i;
        }
    }

    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

private:
    const std::vector<std::string_view>& codes_;
    std::vector<std::size_t> slots_;
    std::size_t mask_ = 0;
};

// The completion of `catalog`'s entries, each copied into its list, or moved
// when `Entries` is an rvalue reference.
template <class Entries>
Completion completion_of(const Catalog& catalog, Entries&& entries, const std::set<std::string>& held_codes) {
    const auto take = [](auto& e) -> Entry {
        if constexpr (std::is_rvalue_reference_v<Entries&&>)
            return std::move(e);
        else
            return e;
    };
    std::vector<std::string> owned;
    const std::vector<std::string_view> held = upper_held(held_codes, owned);
    const CodeIndex index(held);

    Completion c;
    c.catalog_id = catalog.id;
    c.catalog_name = catalog.name;
    c.source = catalog.source;

    // First every entry is looked up and counted, while the entries are still
    // whole (the group counts are keyed by their text); then they are taken into
    // lists of the very size they need, so that no list grows by moving entries.
    std::vector<bool> held_entry(entries.size());
    // Held codes some entry has, retired ones included: the rest are unknown.
    std::vector<bool> known(held.size());
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::vector<GroupCompletion> groups;
    std::size_t retired_held = 0;
    std::string scratch;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        std::string_view code = e.code;
        if (!normalized_already(code)) {
            scratch = normalized_code(code);
            code = scratch;
        }
        const std::size_t at = index.find(code);
        const bool is_held = at != CodeIndex::NONE;
        if (is_held) {
            held_entry[k] = true;
            known[at] = true;
        }
        if (e.retired) {
            if (is_held) ++retired_held;
            continue;
        }
        if (!e.group.empty()) {
            const auto [it, added] = group_of.try_emplace(e.group, groups.size());
            if (added) groups.push_back(GroupCompletion{e.group, 0, 0});
            GroupCompletion& g = groups[it->second];
            ++g.total;
            if (is_held) ++g.held;
        }
        ++c.total;
        if (is_held) ++c.held_total;
    }
    // Its keys are views into the entries about to be taken.
    group_of.clear();
    c.missing_total = c.total - c.held_total;
    c.held.reserve(c.held_total);
    c.missing.reserve(c.missing_total);
    c.retired.reserve(retired_held);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto& e = entries[k];
        if (e.retired) {
            if (held_entry[k]) c.retired.push_back(take(e));
        } else {
            (held_entry[k] ? c.held : c.missing).push_back(take(e));
        }
    }
    for (std::size_t i = 0; i < held.size(); ++i)
        if (!known[i]) c.unknown.emplace_back(held[i]);
    c.unknown_total = c.unknown.size();
    std::sort(groups.begin(), groups.end(),
              [](const GroupCompletion& a, const GroupCompletion& b) { return a.group < b.group; });
    c.groups = std::move(groups);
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
