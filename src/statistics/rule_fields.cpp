/*
 * Adapts the free functions of the rules namespace to the FieldRules interface and hands out one
 * shared instance.
 */
#include "rules/fields.hpp"
#include "statistics/statistics.hpp"

namespace kelvorn::statistics {

namespace {

class RuleFields final : public FieldRules {
public:
    std::optional<std::string> dxcc(const model::Qso& qso, std::string_view field) const override {
        return rules::dxcc(qso, field);
    }
    std::vector<std::string> squares(const model::Qso& qso) const override { return rules::squares(qso); }
};

}  // namespace

const FieldRules& rule_fields() {
    // Built on first call; the object holds no state, so callers can share it.
    static const RuleFields fields;
    return fields;
}

}  // namespace kelvorn::statistics
