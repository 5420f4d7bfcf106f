/*
 * Supplies the rule texts, signed packs, contact views and ordered ids from which export tests
 * build their input. The YAML texts go through signed_pack, which parses and signs them, while
 * view_of wraps a change or a contact as the single variant of a view. Everything is inline, so
 * several test files can include it.
 */
#pragma once
// The built-in recipe texts, hand-made views and a signed pack for the export suites.
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "export/export.hpp"
#include "model/view.hpp"
#include "../support/collection.hpp"

namespace kelvorn::export_::testing_support {

// The two recipes differ in their grouping, not in their required fields. Tests append to this
// text, so it has to end with a newline.
inline constexpr std::string_view NEUTRAL_YAML =
    "# Built-in neutral ADIF recipes. No program eligibility or upload is implied.\n"
    "format: vizeroz/2\n"
    "id: kelvorn.adif\n"
    "name: Eksport ADIF\n"
    "version: 1\n"
    "role: participant\n"
    "exports:\n"
    "  - id: by-station\n"
    "    name: Według znaku nadawanego\n"
    "    format: adif\n"
    "    group_by: [station_call]\n"
    "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n"
    "  - id: by-activity\n"
    "    name: Według aktywności i daty UTC\n"
    "    format: adif\n"
    "    group_by: [station_call, activity, utc_date]\n"
    "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n";

// A pack of our own whose recipes reach every grouping.
inline std::string reference_yaml(std::string_view program = "pota", std::string_view required = "") {
    // Program and required are pasted in unquoted, so they must be valid YAML at that spot;
    // required is a comma-separated list, and the default gives []. The second recipe has no
    // required_fields key at all.
    return "format: vizeroz/2\n"
           "id: test.refs\n"
           "name: Refs\n"
           "version: 1\n"
           "role: activator\n"
           "reference_program: " +
           std::string(program) +
           "\n"
           "exports:\n"
           "  - id: by-reference\n"
           "    name: By reference\n"
           "    format: adif\n"
           "    group_by: [station_call, local_reference, utc_date]\n"
           "    required_fields: [" +
           std::string(required) +
           "]\n"
           "  - id: all\n"
           "    name: All groupings\n"
           "    format: adif\n"
           "    group_by: [station_call, local_reference, activity, utc_date]\n";
}

inline constexpr std::string_view SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

inline crypto::Signed<rules::RulePack> signed_pack(const std::string& yaml) {
    // The tag depends on the pack's format, so it is copied out before the pack is moved into
    // create.
    rules::RulePack pack = rules::RulePack::from_template(yaml);
    const std::string tag(crypto::tag::rule_pack(pack.format));
    return crypto::Signed<rules::RulePack>::create(std::move(pack), SECRET, tag);
}

inline model::QsoView view_of(const base::Uuid& id, model::Change change, std::string head = "") {
    model::QsoView v;
    v.id = id;
    // An empty head becomes 64 letters a. Views that must differ by head need one passed in.
    if (head.empty()) head = std::string(64, 'a');
    v.variants.push_back(model::Variant{head, base::Uuid::v4(), std::move(change)});
    // Reads the kind from the stored variant because change has already been moved from.
    v.deleted = v.variants.front().change.kind() == model::ChangeKind::delete_;
    return v;
}

inline model::QsoView view_of(const base::Uuid& id, model::Qso q) { return view_of(id, model::Change::put(std::move(q))); }

// Ids in a fixed byte order: the n-th is smaller than the (n+1)-th.
inline base::Uuid nth_id(unsigned n) {
    // Bytes 6 and 8 carry the version 4 and variant bits. The number fills the last two bytes,
    // high one first, so 258 gives 1 and 2 and byte order follows n. This holds up to 65535; 65536
    // would repeat the id of 0.
    base::Uuid::Bytes b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

}  // namespace kelvorn::export_::testing_support
