#pragma once
// An export recipe: how a log is cut into export files. A recipe only ever
// travels inside the `exports` list of its rule pack, so it is read, written,
// digested and signed as part of that pack; the Export module above the store
// looks recipes up by id and applies them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::export_ {

enum class OutputFormat : std::uint8_t { adif };
enum class GroupBy : std::uint8_t { station_call, utc_date, local_reference, activity };

std::string_view to_string(OutputFormat format) noexcept;
std::string_view to_string(GroupBy group) noexcept;
OutputFormat read_output_format(json::Input& in);
GroupBy read_group_by(json::Input& in);

struct ExportRule {
    std::string id;
    std::string name;  // kept exactly as given
    OutputFormat format = OutputFormat::adif;
    std::vector<GroupBy> group_by;
    std::vector<std::string> required_fields;

    // "id", "name", "format", "group_by" required, "required_fields" empty when
    // absent; null is never an absent value here.
    static ExportRule read(json::Input& in);
    // All five members, always, in that order.
    void write(json::Writer& w) const;

    // The first broken rule's message, in this order: id, name, the
    // station_call grouping, the grouping's size and repeats, local_reference
    // without a reference program, the required fields' count and repeats, then
    // each required field in turn (its spelling, then the program's own
    // APP_KELVORN_ prefix) before the next one. Only whether the pack names a
    // reference program counts, never its value.
    void validate(const std::optional<std::string>& reference_program) const;

    friend bool operator==(const ExportRule&, const ExportRule&) = default;
};

std::vector<ExportRule> read_export_rules(json::Input& in);
void write_export_rules(json::Writer& w, std::span<const ExportRule> rules);

}  // namespace kelvorn::export_
