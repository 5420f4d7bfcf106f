/*
 * Turns export recipes into JSON and back, and checks them. Reading settles the shape of a record
 * and the names of its enumerated values; validate judges the content and is not called by read,
 * so a caller has to run it separately. The name tables, the field table and the switch in the
 * reader are tied by position: an entry's index is its enum value or its case number. The list
 * functions at the end carry the same reader and writer over a whole array.
 */
#include "rules/export_rule.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/error.hpp"
#include "json/record.hpp"
#include "rules/detail.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::export_ {

namespace {

constexpr std::array<std::string_view, 1> FORMAT_NAMES{"adif"};
// The order must follow the declaration of GroupBy, since to_string indexes with the value and the
// reader casts the index back: "activity" is entry 3 and GroupBy::activity is 3.
constexpr std::array<std::string_view, 4> GROUP_NAMES{"station_call", "utc_date", "local_reference", "activity"};

constexpr std::array<json::FieldRule, 5> RULE_FIELDS{{
    {"id", true, false},
    {"name", true, false},
    {"format", true, false},
    {"group_by", true, false},
    {"required_fields", false, true},
}};
constexpr json::RecordShape RULE_SHAPE{"struct ExportRule", RULE_FIELDS};

// The program's own ADIF fields: metadata it writes, never something an export
// can ask a contact to carry.
constexpr std::string_view INTERNAL_PREFIX = "APP_KELVORN_";

bool id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string_view to_string(OutputFormat format) noexcept { return FORMAT_NAMES[static_cast<std::size_t>(format)]; }
std::string_view to_string(GroupBy group) noexcept { return GROUP_NAMES[static_cast<std::size_t>(group)]; }
OutputFormat read_output_format(json::Input& in) { return static_cast<OutputFormat>(in.read_enum(FORMAT_NAMES)); }
GroupBy read_group_by(json::Input& in) { return static_cast<GroupBy>(in.read_enum(GROUP_NAMES)); }

ExportRule ExportRule::read(json::Input& in) {
    ExportRule r;
    json::read_record(in, RULE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.id, "a string"); break;
            case 1: in.read_string(r.name, "a string"); break;
            case 2: r.format = read_output_format(in); break;
            case 3:
                // Cleared first, so the list holds just the elements of the array being read.
                r.group_by.clear();
                json::read_list(in, [&] { r.group_by.push_back(read_group_by(in)); });
                break;
            default:
                r.required_fields.clear();
                json::read_list(in, [&] { r.required_fields.push_back(in.read_string()); });
                break;
        }
    });
    return r;
}

void ExportRule::write(json::Writer& w) const {
    w.begin_object();
    w.member("id", id);
    w.member("name", name);
    w.member("format", to_string(format));
    w.key("group_by");
    w.begin_array();
    for (const GroupBy g : group_by) w.string(to_string(g));
    w.end_array();
    w.key("required_fields");
    w.begin_array();
    for (const std::string& f : required_fields) w.string(f);
    w.end_array();
    w.end_object();
}

void ExportRule::validate(const std::optional<std::string>& reference_program) const {
    // The explicit empty test is needed because all_of is true for an empty range. "field-day_2"
    // passes; a space, a dot or a non-ASCII byte fails id_byte.
    if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), id_byte))
        throw Error(i18n::text("nieprawidłowy identyfikator przepisu eksportu", "invalid export recipe id"));
    // Trimming serves the blank test alone. The limit counts the bytes of the name as given, so
    // surrounding spaces and multi-byte letters use up the 128.
    if (unicode::trim(name).empty() || name.size() > 128) throw Error(i18n::text("nieprawidłowa nazwa przepisu eksportu", "invalid export recipe name"));

    const auto groups_by = [&](GroupBy g) { return std::find(group_by.begin(), group_by.end(), g) != group_by.end(); };
    if (!groups_by(GroupBy::station_call)) throw Error(i18n::text("eksport musi grupować według station_call", "export must group by station_call"));
    // A set drops repeats, so a smaller set means some value occurs twice: station_call, utc_date,
    // utc_date has size 3 but a set of 2, and is refused.
    if (group_by.size() > 4 || std::set<GroupBy>(group_by.begin(), group_by.end()).size() != group_by.size())
        throw Error(i18n::text("nieprawidłowe grupowanie eksportu", "invalid export grouping"));
    if (groups_by(GroupBy::local_reference) && !reference_program)
        throw Error(i18n::text("grupowanie local_reference wymaga reference_program", "local_reference grouping requires reference_program"));

    if (required_fields.size() > 32 ||
        std::set<std::string>(required_fields.begin(), required_fields.end()).size() != required_fields.size())
        throw Error(i18n::text("nieprawidłowe pola wymagane", "invalid required fields"));
    for (const std::string& field : required_fields) {
        if (field.empty() || field.size() > 64 || !std::all_of(field.begin(), field.end(), rules::detail::adif_byte))
            throw Error(i18n::text("nieprawidłowe wymagane pole ADIF", "invalid required ADIF field"));
        if (field.starts_with(INTERNAL_PREFIX)) throw Error(i18n::text("wewnętrzne metadane nie mogą być wymaganiem eksportu", "internal metadata is not an export requirement"));
    }
}

std::vector<ExportRule> read_export_rules(json::Input& in) {
    std::vector<ExportRule> out;
    // Recipes keep their document order, and write_export_rules puts them out in that same order.
    json::read_list(in, [&] { out.push_back(ExportRule::read(in)); });
    return out;
}

void write_export_rules(json::Writer& w, std::span<const ExportRule> rules) {
    w.begin_array();
    for (const ExportRule& r : rules) r.write(w);
    w.end_array();
}

}  // namespace kelvorn::export_
