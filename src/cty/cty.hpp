#pragma once
// The built-in country table: from a call sign alone, the DXCC entity, the
// continent, the CQ and ITU zones and the entity's approximate position; and
// beside it the ADIF names of the DXCC entities. Both are built once per
// process from data embedded at build time, on first use, and never change
// afterwards, so any thread may read them without locks. Nothing here fails: a
// call sign that cannot be placed has no location.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelvorn::cty {

struct Location {
    // A slice of the country data the table was built from; for the built-in
    // table that data lives as long as the process.
    std::string_view continent;
    std::int32_t latitude = 0;   // hundredths of a degree, north positive
    std::int32_t longitude = 0;  // hundredths of a degree, east positive
    std::uint16_t dxcc = 0;
    std::uint8_t cq_zone = 0;
    std::uint8_t itu_zone = 0;

    friend bool operator==(const Location&, const Location&) = default;
};

struct Table {
    // Keys are slices of the country data, which the table does not own.
    std::unordered_map<std::string_view, Location> calls;     // exact call signs
    std::unordered_map<std::string_view, Location> prefixes;
    std::size_t longest_prefix = 0;  // characters of the longest key of `prefixes`
};

// Builds a table from country data in the comma-separated "Big CTY" layout.
// The table borrows its keys and continents from `data`, which must outlive it.
// Lines that do not parse are skipped; a key seen again replaces the earlier one.
Table build(std::string_view data);

// Splits one alias token (without its "=") into its name and `base` changed by
// the token's override groups.
std::pair<std::string_view, Location> overrides(std::string_view token, Location base);

// The built-in table, built on the first call.
const Table& table();

// The version of the built-in country data, as "YYYY-MM-DD".
std::string_view version() noexcept;

// The location of a call sign as a user or a file wrote it: blanks around it
// and letter case do not matter; portable forms ("EA8/SP5ABC", "W1ABC/6",
// "SP5ABC/QRP/P") are placed where the station operates.
std::optional<Location> locate(std::string_view call);
std::optional<Location> locate(const Table& table, std::string_view call);

// DXCC code in plain decimal text -> entity name in the upper case of the ADIF
// enumeration. Code "0" (no entity) is not in it; deleted entities are.
using EntityNames = std::map<std::string, std::string, std::less<>>;

// The built-in names, built on the first call.
const EntityNames& entity_names();

// Names from a JSON array of {"code", "name", ...} objects; an array that cannot
// be read gives no names at all.
EntityNames read_entity_names(std::string_view json_text);

// The name of a DXCC code of the built-in list, looked up as text (so "069" and
// " 69" find nothing).
std::optional<std::string_view> entity_name(std::string_view code);

}  // namespace kelvorn::cty
