/*
 * Finds the logging rules of the program that runs a contest and applies them to a new contact.
 * contest_rules picks the rules by contest id, and complete_contest then edits the contact in
 * place. Own zones come from the location of the station call sign and yield to typed text, while
 * the received zone is parsed from SRX_STRING and replaces what was there.
 */
#include "programs/contest.hpp"

#include <algorithm>
#include <string>

#include "cty/cty.hpp"
#include "programs/registry.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::programs {

namespace {

bool sends(const rules::Logging& rules, rules::ExchangePart part) {
    return std::find(rules.sent.begin(), rules.sent.end(), part) != rules.sent.end();
}

// The field only when it is absent or blank: what the operator typed stays.
void fill_blank(model::Qso& contact, const std::string& field, unsigned value) {
    auto it = contact.fields.find(field);
    if (it != contact.fields.end() && !unicode::trim(it->second).empty()) return;
    contact.fields[field] = std::to_string(value);
}

// SRX_STRING as an unsigned 8-bit decimal: an optional "+", then digits only.
std::optional<unsigned> received_number(const model::Qso& contact) {
    // The whole trimmed text must be a number: "+14" gives 14, while "14A" or a lone "+" gives
    // nothing.
    const auto it = contact.fields.find("SRX_STRING");
    if (it == contact.fields.end()) return std::nullopt;
    std::string_view text = unicode::trim(it->second);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checking the limit after each digit keeps the value at 2559 or less, so a long digit
        // string cannot overflow.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<rules::Logging> contest_rules(const std::vector<Program>& programs, std::string_view contest_id) {
    const std::string_view id = unicode::trim(contest_id);
    if (id.empty()) return std::nullopt;
    for (const Program& p : programs)
        if (p.active && p.rules.logging && unicode::equal_ascii_nocase(p.rules.logging->contest_id, id))
            return p.rules.logging;
    return std::nullopt;
}

std::optional<rules::Logging> contest_rules(store::Store& store, std::string_view contest_id) {
    // No valid contest id is empty, so nothing can match: no listing is needed.
    if (unicode::trim(contest_id).empty()) return std::nullopt;
    // The listing is a temporary, which is fine because the rules come back as a copy.
    return contest_rules(list(store), contest_id);
}

void complete_contest(const rules::Logging& rules, model::Qso& contact) {
    // A call sign that cannot be located skips the own zones only; the received zone is still
    // handled below.
    if (const std::optional<cty::Location> place = cty::locate(contact.station_callsign)) {
        if (sends(rules, rules::ExchangePart::cq_zone)) fill_blank(contact, "MY_CQ_ZONE", place->cq_zone);
        if (sends(rules, rules::ExchangePart::itu_zone)) fill_blank(contact, "MY_ITU_ZONE", place->itu_zone);
    }
    if (!rules.received) return;
    const std::optional<unsigned> number = received_number(contact);
    if (!number) return;
    // A number out of range, such as 41 for a CQ zone, leaves the field as it was. Leading zeros
    // are lost: "05" is written as "5".
    if (*rules.received == rules::ExchangePart::cq_zone && *number >= 1 && *number <= 40)
        contact.fields["CQZ"] = std::to_string(*number);
    else if (*rules.received == rules::ExchangePart::itu_zone && *number >= 1 && *number <= 90)
        contact.fields["ITUZ"] = std::to_string(*number);
}

}  // namespace kelvorn::programs
