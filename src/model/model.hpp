#pragma once
// The records every logbook is built from. Reading and writing here are shape only:
// what makes a contact valid is checked elsewhere, so that a stored or received
// record can always be read back before it is judged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_map.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::model {

// Whose reference it is: the logging station's own, or the worked station's.
enum class Side : std::uint8_t { local, remote };

std::string_view to_string(Side side) noexcept;
Side read_side(json::Input& in);

struct Reference {
    std::string program;
    std::string code;
    Side side = Side::remote;

    static Reference read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Reference&, const Reference&) = default;
};

// The most references and extra fields a contact may hold, and the texts of
// Qso::validate beyond them. The reader keeps the same limits, so that no text
// decodes to more than a valid contact holds.
inline constexpr std::size_t MAX_REFERENCES = 32;
inline constexpr std::size_t MAX_EXTRA_FIELDS = 128;
inline constexpr std::string_view QSO_OVER_LIMITS = "QSO exceeds limits";
inline constexpr std::string_view TOO_MANY_FIELDS = "too many extra fields";

// A map of text values of at most `most` names (a repeated name keeps its last
// value), else `beyond`.
void read_text_map(json::Input& in, std::map<std::string, std::string>& out, std::size_t most,
                   std::string_view beyond);
void read_text_map(json::Input& in, base::TextMap& out, std::size_t most, std::string_view beyond);

// At most MAX_REFERENCES, else QSO_OVER_LIMITS.
std::vector<Reference> read_references(json::Input& in);
// The order references are kept in (Qso::lift_reference_fields sorts by it):
// program, then code, both by bytes, then the remote side before the local one.
bool reference_before(const Reference& a, const Reference& b) noexcept;
void write_references(json::Writer& w, const std::vector<Reference>& refs);

struct Qso {
    std::string station_callsign;
    std::string call;
    std::string operator_;  // `operator` is a C++ keyword; the JSON key stays "operator"
    std::string start_utc;
    std::optional<std::string> end_utc;
    std::string band;
    std::string mode;
    std::string submode;
    std::optional<std::uint64_t> frequency_hz;
    std::string rst_sent;
    std::string rst_rcvd;
    std::string gridsquare;
    std::string my_gridsquare;
    std::vector<Reference> references;
    std::string comment;
    // The extra ADIF fields by name, in byte order: one buffer, since a
    // contact may carry a hundred short ones.
    base::TextMap fields;

    static Qso read(json::Input& in);
    // Keys that are always written are written even when empty: they are part of
    // the signed bytes, so leaving one out would change every digest.
    void write(json::Writer& w) const;

    static Qso from_text(std::string_view text);
    static Qso from_bytes(std::string_view bytes);
    static Qso from_content(const json::Value& content);

    // Throws kelvorn::Error with the message of the first rule broken (validate.cpp).
    void validate() const;
    // Moves the IOTA and MY_IOTA extra fields into `references`, then sorts them.
    void lift_reference_fields();

    friend bool operator==(const Qso&, const Qso&) = default;
};

}  // namespace kelvorn::model
