#pragma once
// The facet menus of the Log page (bands, modes, activities), each counted over
// the contacts that pass the other two menus' choices but not its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/log_records.hpp"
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

}  // namespace kelvorn::desktop
