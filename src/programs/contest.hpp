#pragma once
// Contest logging: the rules of the switched-on program that runs a contest,
// and the zone fields they fill in a new contact.
#include <optional>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "programs/program.hpp"
#include "rules/rules.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::programs {

// The logging rules of the first switched-on program, in list order, whose
// contest_id equals the trimmed id (ASCII case ignored). An empty trimmed id
// matches nothing and lists nothing, so plain logging never depends on the
// program list reading.
std::optional<rules::Logging> contest_rules(store::Store& store, std::string_view contest_id);
std::optional<rules::Logging> contest_rules(const std::vector<Program>& programs, std::string_view contest_id);

// The own zones the rules send (MY_CQ_ZONE, MY_ITU_ZONE from the country table of
// the station call sign, only where blank) and the worked station's zone they
// receive (CQZ 1-40 or ITUZ 1-90 from SRX_STRING: trimmed, an optional "+", then
// digits, at most 255; replacing what the field held). Cannot fail.
void complete_contest(const rules::Logging& rules, model::Qso& contact);

}  // namespace kelvorn::programs
