/*
 * Fills the blank entity, continent, zone and country fields of a contact from the place its
 * callsign belongs to, and works out such corrections for a whole list. For each contact with a
 * current value, changes runs complete on a copy, so the stored views stay untouched, and sorts
 * the result into corrections, refusals and counts. A field that already holds text is not
 * overwritten. The country is named last, because its name is looked up from the DXCC field that
 * may just have been filled.
 */
#include <charconv>
#include <optional>

#include "completion/completion.hpp"
#include "base/error.hpp"
#include "cty/cty.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::cty {

namespace {

constexpr std::string_view DXCC = "DXCC";
constexpr std::string_view CONT = "CONT";
constexpr std::string_view CQZ = "CQZ";
constexpr std::string_view ITUZ = "ITUZ";
constexpr std::string_view COUNTRY = "COUNTRY";

// The view points into the contact's own field and holds only while that field is unchanged.
std::optional<std::string_view> field(const model::Qso& qso, std::string_view name) {
    const auto it = qso.fields.find(name);
    if (it == qso.fields.end()) return std::nullopt;
    return it->second;
}

// A missing field and one of white space alone count the same, so both get filled.
bool blank(const model::Qso& qso, std::string_view name) {
    const std::optional<std::string_view> v = field(qso, name);
    return !v || unicode::trim(*v).empty();
}

// Decimal digits with an optional leading '+', within 16 bits; leading zeros
// are accepted here, though they find no entity name.
std::optional<std::uint16_t> parse_entity(std::string_view text) {
    // Only one sign is dropped: "+291" gives 291, while "+" alone and "++291" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Goes by the stored code and not by the callsign, so it also serves contacts whose call cannot be
// placed.
bool name_country(model::Qso& qso) {
    const std::optional<std::string_view> code = field(qso, DXCC);
    if (!code || !blank(qso, COUNTRY)) return false;
    const std::optional<std::string_view> name = entity_name(unicode::trim(*code));
    if (!name) return false;
    qso.fields[std::string(COUNTRY)] = std::string(*name);
    return true;
}

bool complete(model::Qso& qso) {
    const std::optional<Location> location = locate(qso.call);
    if (!location) return name_country(qso);
    // A stored entity outranks the callsign. If it differs from the located one, or cannot be
    // read, the located continent and zones may belong elsewhere and are not filled in; only the
    // country of the stored code is. The comparison is by number, so "+291" agrees with 291.
    if (!blank(qso, DXCC)) {
        const std::optional<std::uint16_t> stored = parse_entity(unicode::trim(*field(qso, DXCC)));
        if (!stored || *stored != location->dxcc) return name_country(qso);
    }
    const std::pair<std::string_view, std::string> values[] = {
        {DXCC, std::to_string(location->dxcc)},
        {CONT, std::string(location->continent)},
        {CQZ, std::to_string(location->cq_zone)},
        {ITUZ, std::to_string(location->itu_zone)},
    };
    bool changed = false;
    for (const auto& value : values) {
        if (!blank(qso, value.first)) continue;
        qso.fields[std::string(value.first)] = value.second;
        changed = true;
    }
    // Called on its own line because "changed || name_country(qso)" would skip the country
    // whenever another field had been filled.
    const bool named = name_country(qso);
    return named || changed;
}

void Survey::write(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.key("without_entity");
    w.u64(without_entity);
    w.key("completed");
    w.u64(completed);
    w.key("entities");
    w.u64(entities);
    w.key("unplaced");
    w.u64(unplaced);
    w.key("refused");
    w.u64(refused);
    // For each field name, the number of corrected contacts in which that field was added or
    // altered.
    w.key("fields");
    w.begin_object();
    for (const auto& entry : fields) {
        w.key(entry.first);
        w.u64(entry.second);
    }
    w.end_object();
    w.end_object();
}

Changes changes(const std::vector<model::QsoView>& views) {
    Changes out;
    out.survey.version = std::string(unicode::trim(version()));
    for (const model::QsoView& view : views) {
        const model::Qso* stored = view.qso();
        if (!stored) continue;
        // Taken from the stored contact before the copy is completed. Each contact counted here
        // ends in exactly one of unplaced, refused or entities, though refused also counts
        // contacts that had an entity.
        const bool without_entity = blank(*stored, DXCC);
        if (without_entity) ++out.survey.without_entity;
        model::Qso copy = *stored;
        if (!complete(copy)) {
            if (without_entity) ++out.survey.unplaced;
            continue;
        }
        // Only a contact near a limit can be taken over it; the rest need no check.
        if (stored->fields.size() + COMPLETED_FIELDS > model::MAX_FIELDS) {
            try {
                copy.validate();
            } catch (const Error& e) {
                // A refused contact yields no correction and adds nothing to the counts below.
                ++out.survey.refused;
                out.refused.push_back(Refused{view.id, stored->call, e.full_message()});
                continue;
            }
        }
        ++out.survey.completed;
        if (without_entity) ++out.survey.entities;
        for (const auto& entry : copy.fields) {
            const std::optional<std::string_view> before = field(*stored, entry.first);
            if (!before || *before != entry.second) ++out.survey.fields[entry.first];
        }
        // The copy is moved away here, so the comparison of its fields has to come first.
        out.corrections.push_back(Correction{view.id, view.heads(), std::move(copy)});
    }
    return out;
}

}  // namespace kelvorn::cty
