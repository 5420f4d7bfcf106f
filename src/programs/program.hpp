#pragma once
// One program of a logbook: a rule pack bound to a station call sign, switched
// on or off. Named by (digest, station call sign) when listed, switched or
// removed, and by (rules id, station call sign) when a file is installed, so
// that a newer version replaces an older one for the same station.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "rules/rules.hpp"

namespace kelvorn::programs {

using SignedPack = crypto::Signed<rules::RulePack>;

struct Program {
    std::string digest;  // crypto::digest of the signed body: 64 lowercase hex
    rules::RulePack rules;
    // At most 32 of A-Z, 0-9 and "/"; empty counts every contact of the logbook.
    std::string station_callsign;
    // The author's envelope; none only in legacy entries that were never signed.
    std::optional<SignedPack> signed_pack;
    bool active = false;

    // "digest", "rules" and "station_callsign" required; "signed" may be absent
    // or null, "active" absent (false); repeats refused, unknown keys skipped
    // at this level. "rules" and "signed" are read by the strict pack readers.
    static Program read(json::Input& in);
    // digest, rules, station_callsign, signed (null when none), active.
    void write(json::Writer& w) const;
    friend bool operator==(const Program&, const Program&) = default;
};

// The first program with exactly this digest and station (byte for byte), or null.
const Program* find(const std::vector<Program>& programs, std::string_view digest, std::string_view station);

}  // namespace kelvorn::programs
