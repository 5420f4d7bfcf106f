#include "store/bundle.hpp"

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "store/tables.hpp"

namespace kelvorn::store {

namespace {

constexpr std::array<std::string_view, 11> NAMES{
    "grants", "revocations", "events", "packs", "links", "presets",
    "settings", "routes", "claims", "peer_claims", "proofs",
};
// The lists a bundle may never leave out; the first absent one is named.
constexpr std::size_t REQUIRED = 4;

// The same key rules, and the positional form of the eleven lists, of which the
// first four must be given.
constexpr std::array<json::FieldRule, 11> FIELDS{{
    {NAMES[0], true, false}, {NAMES[1], true, false}, {NAMES[2], true, false}, {NAMES[3], true, false},
    {NAMES[4], false, true}, {NAMES[5], false, true}, {NAMES[6], false, true}, {NAMES[7], false, true},
    {NAMES[8], false, true}, {NAMES[9], false, true}, {NAMES[10], false, true},
}};
constexpr json::RecordShape SHAPE{"struct Bundle", FIELDS};

// Room for the rest is reserved once the first record has read, so that a
// list of what is no record reserves nothing; at most what the text left
// holds at half a record's size each, so that the list grows once and never
// to more than twice its text.
template <class T>
void read_elements(json::Input& in, std::vector<T>& out) {
    in.begin_seq("a sequence");
    while (in.next_element()) {
        out.push_back(T::read(in));
        if (out.size() == 1) out.reserve(1 + in.elements_ahead(sizeof(T) / 2));
    }
    in.end_seq();
}

// A rule pack in memory is many times its shortest text, and a collection
// holds at most its table's few: a bundle with more can never be merged or
// restored ("bundle too large" at the merge), so it is refused as it is read,
// before a peer's packs are held.
void read_packs(json::Input& in, std::vector<crypto::Signed<rules::RulePack>>& out) {
    const std::size_t most = collection_limit(Table::packs).value_or(0);
    in.begin_seq("a sequence");
    while (in.next_element()) {
        if (out.size() == most) throw kelvorn::fault("bundle too large");
        out.push_back(crypto::Signed<rules::RulePack>::read(in));
    }
    in.end_seq();
}

template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const T& item : items) item.write(w);
    w.end_array();
}

}  // namespace

Bundle Bundle::read(json::Input& in) {
    Bundle b;
    in.begin_map("struct Bundle");
    std::uint32_t seen = 0;
    std::string key;
    while (in.next_key(key)) {
        std::size_t i = 0;
        while (i < NAMES.size() && NAMES[i] != key) ++i;
        if (i == NAMES.size()) in.fail_record(json::msg::unknown_field(key, NAMES));
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (seen & bit) in.fail_record(json::msg::duplicate_field(key));
        seen |= bit;
        b.read_list(in, i);
    }
    for (std::size_t i = 0; i < REQUIRED; ++i) {
        if (!(seen & (std::uint32_t{1} << i))) in.fail_record(json::msg::missing_field(NAMES[i]));
    }
    in.end_map();
    return b;
}

Bundle Bundle::read_message(json::Input& in) {
    Bundle b;
    json::read_record(in, SHAPE, [&](std::size_t i) { b.read_list(in, i); });
    return b;
}

void Bundle::read_list(json::Input& in, std::size_t index) {
    switch (index) {
        case 0: read_elements(in, grants); break;
        case 1: read_elements(in, revocations); break;
        case 2: model::read_signed_events_into(in, events); break;
        case 3: read_packs(in, packs); break;
        case 4: read_elements(in, links); break;
        case 5: read_elements(in, presets); break;
        case 6: read_elements(in, settings); break;
        case 7: read_elements(in, routes); break;
        case 8: read_elements(in, claims); break;
        case 9: read_elements(in, peer_claims); break;
        default: read_elements(in, proofs); break;
    }
}

void Bundle::write(json::Writer& w) const {
    w.begin_object();
    write_list(w, NAMES[0], grants);
    write_list(w, NAMES[1], revocations);
    write_list(w, NAMES[2], events);
    write_list(w, NAMES[3], packs);
    write_list(w, NAMES[4], links);
    write_list(w, NAMES[5], presets);
    write_list(w, NAMES[6], settings);
    write_list(w, NAMES[7], routes);
    write_list(w, NAMES[8], claims);
    write_list(w, NAMES[9], peer_claims);
    write_list(w, NAMES[10], proofs);
    w.end_object();
}

void Bundle::write_member(json::Writer& w, std::string_view key) const {
    w.key(key);
    write(w);
}

Bundle Bundle::from_bytes(std::string_view bytes) { return json::read_bytes<Bundle>(bytes); }
Bundle Bundle::from_text(std::string_view text) { return json::read_text<Bundle>(text); }
Bundle Bundle::from_content(const json::Value& content) {
    json::TreeInput in(content);
    return read_message(in);
}

std::string Bundle::to_json() const { return json::compact(*this); }

}  // namespace kelvorn::store
