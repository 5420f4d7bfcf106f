#pragma once
// The facet menus of the Log page (bands, modes, activities), each counted over
// the contacts that pass the other two menus' choices but not its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unordered_map>

#include "desktop/log/contact_column.hpp"
#include "desktop/log/log_records.hpp"
#include "json/value.hpp"
#include "model/model.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

struct Count {
    std::string name;
    std::optional<std::string> label;
    std::uint64_t count = 0;

    json::Value to_value() const;
    friend bool operator==(const Count&, const Count&) = default;
};

struct Facets {
    std::vector<Count> bands;       // band-table order, unknown bands after
    std::vector<Count> modes;       // most used first, each followed by its submodes ("MFSK · FT4")
    std::vector<Count> activities;  // named first, most used first; [] without presets and activities

    // Sets "bands", "modes" and "activities" on an answer object.
    void put_into(json::Value& answer) const;
};

// Counts `qsos` against the filter's choices; reads the presets from the store.
Facets facets(store::Store& store, const LogFilter& filter, std::span<const model::Qso* const> qsos);

// The filter's band, mode and activity choices over a contact column's words,
// each word tested once: a test of a column entry reads no contact.
class FacetWords {
public:
    FacetWords(const LogFilter& filter, const ContactColumn::Words& words);

    bool in_band(const ContactColumn::Entry& e) const { return bands_[e.band] != 0; }
    bool in_mode(const ContactColumn::Entry& e) const;
    bool in_activity(const ContactColumn::Entry& e) const { return activities_[e.activity] != 0; }

private:
    const LogFilter& filter_;
    const ContactColumn::Words& words_;
    std::vector<std::uint8_t> bands_, activities_;
    mutable std::unordered_map<std::uint64_t, bool> modes_;  // by mode and submode word, as met
};

// The same counts over column entries (of FacetWords' words), added in the
// column's order by the walk that selects them, so that the column is read once.
class FacetTally {
public:
    explicit FacetTally(const ContactColumn::Words& words);

    // One entry, with FacetWords' three tests of it.
    void add(const ContactColumn::Entry& e, bool in_band, bool in_mode, bool in_activity) {
        if (in_mode && in_activity) ++bands_[e.band];
        if (in_band && in_activity) {
            ++modes_[e.mode];
            if (!words_.submodes[e.submode].empty()) ++submodes_[std::uint64_t{e.mode} << 32 | e.submode];
        }
        if (in_band && in_mode) {
            ++activities_[e.activity];
            if (e.activity_name) labels_[e.activity] = e.activity_name;
        }
    }
    Facets counted(store::Store& store) const;

private:
    const ContactColumn::Words& words_;
    // Counted by word, and only the few words met are made keys at the end.
    std::vector<std::uint64_t> bands_, modes_, activities_;
    std::vector<std::uint32_t> labels_;  // 1 + the last name's word
    std::unordered_map<std::uint64_t, std::uint64_t> submodes_;  // by mode and submode word
};

}  // namespace kelvorn::desktop
