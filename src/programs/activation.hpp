#pragma once
// Activations of own references: how many distinct contacts an operator made
// from one of the station's references on one UTC day, against the minimum
// score of the activator program that covers it.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "model/model.hpp"
#include "programs/program.hpp"
#include "rules/rules.hpp"

namespace kelvorn::programs {

// Two contacts count once when their keys are equal in every part.
struct ActivationKey {
    std::string call;  // trimmed, a-z upper-cased
    std::string band;  // when band is a dimension: trimmed, upper-cased; else empty
    std::string mode;  // when mode is: SSB for SSB/USB/LSB, else the submode, else the mode
    std::vector<std::string> references;  // when remote_reference is: codes sorted, unique
    friend auto operator<=>(const ActivationKey&, const ActivationKey&) = default;
};

// True when the contact holds a local reference of the reference's program and
// code, both compared ignoring ASCII case (the reference's side is not read).
bool made_from(const model::Qso& contact, const model::Reference& reference);

// The contact's key for `program` (the name of the references counted) under
// `dimensions` (empty: remote_call, band, mode and remote_reference).
ActivationKey activation_key(const model::Qso& contact, std::string_view program,
                             std::span<const rules::Field> dimensions);

struct Progress {
    std::string program;  // as the reference holds it
    std::string code;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> target;  // none when no program applies

    // {"program", "code", "count", "target" (null when none)}.
    void write(json::Writer& w) const;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// One record per local reference given, in order (remote ones are skipped):
// the contacts whose start_utc begins with `day` (empty: all) made from it,
// counted by distinct key of the first active activator program with
// requirements whose reference program is the reference's (ASCII case ignored).
std::vector<Progress> activation_progress(const std::vector<Program>& programs,
                                          std::span<const model::Reference> references, std::string_view day,
                                          std::span<const model::Qso> contacts);
// The same over contacts that may be absent (skipped).
std::vector<Progress> activation_progress(const std::vector<Program>& programs,
                                          std::span<const model::Reference> references, std::string_view day,
                                          std::span<const std::optional<model::Qso>> contacts);

}  // namespace kelvorn::programs
