#pragma once
// The record behind the statistics page: counts, years, bands by mode group,
// modes, the DXCC-by-band chart, VHF squares with the longest contact per
// band, and confirmations. Computed in one pass over contacts handed in by the
// caller; nothing here reads the database, and nothing fails: a value that
// cannot be read simply does not count.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "model/model.hpp"

namespace kelvorn::statistics {

struct YearCount {
    std::int32_t year = 0;
    std::uint64_t count = 0;

    void write(json::Writer& w) const;
    friend bool operator==(const YearCount&, const YearCount&) = default;
};

struct BandRow {
    std::string band;  // trimmed, ASCII lower case
    std::uint64_t cw = 0;
    std::uint64_t phone = 0;
    std::uint64_t data = 0;
    std::uint64_t total = 0;  // image modes and contacts without a mode count only here
    std::uint64_t today = 0;

    void write(json::Writer& w) const;
    friend bool operator==(const BandRow&, const BandRow&) = default;
};

struct ModeRow {
    std::string mode;  // trimmed, ASCII upper case
    std::uint64_t total = 0;
    std::uint64_t today = 0;

    void write(json::Writer& w) const;
    friend bool operator==(const ModeRow&, const ModeRow&) = default;
};

// The longest contact on one band.
struct Odx {
    std::uint32_t km = 0;
    std::string call;        // as stored
    std::string gridsquare;  // in Maidenhead letter case
    std::string start_utc;   // as stored

    void write(json::Writer& w) const;
    friend bool operator==(const Odx&, const Odx&) = default;
};

struct VhfRow {
    std::string band;
    std::uint64_t squares = 0;
    std::optional<Odx> odx;  // left out of the JSON when none

    void write(json::Writer& w) const;
    friend bool operator==(const VhfRow&, const VhfRow&) = default;
};

struct Confirmations {
    std::uint64_t confirmed = 0;  // by any of the five channels
    std::uint64_t card = 0;
    std::uint64_t lotw = 0;
    std::uint64_t eqsl = 0;
    std::uint64_t qrz = 0;
    std::uint64_t file = 0;
    std::uint64_t cards_sent = 0;
    std::uint64_t cards_awaited = 0;  // sent, and no card back

    void write(json::Writer& w) const;
    friend bool operator==(const Confirmations&, const Confirmations&) = default;
};

// "worked" or "confirmed"; once confirmed, a slot stays confirmed.
enum class Slot : std::uint8_t { worked, confirmed };

std::string_view to_string(Slot slot) noexcept;

struct Statistics {
    std::uint64_t qsos = 0;
    std::uint64_t calls = 0;
    std::uint64_t squares = 0;
    std::uint32_t years_on_air = 0;
    std::vector<YearCount> years;  // every year from the first to the last, gaps included
    std::vector<BandRow> bands;    // in band-table order, unknown bands last
    std::uint64_t today = 0;
    std::vector<ModeRow> modes;  // most contacts first
    // DXCC entity number (decimal text) to band to slot.
    std::map<std::string, std::map<std::string, Slot>> dxcc;
    std::vector<VhfRow> vhf;  // bands from 6m up, in band-table order
    Confirmations confirmations;

    // The keys in declaration order; the value form the front end receives
    // sorts them.
    void write(json::Writer& w) const;
    friend bool operator==(const Statistics&, const Statistics&) = default;
};

// One contact with the labels of the sources that confirm it beyond its own
// fields ("QRZ", "Plik").
struct Contact {
    const model::Qso& qso;
    std::span<const std::string> sources;
};

struct Date {
    std::int32_t year = 0;
    unsigned month = 1;
    unsigned day = 1;
};

// The two field rules of the rule-pack module the statistics count by. That
// module supplies the real ones; until it joins, whoever calls `compute`
// hands them in.
class FieldRules {
public:
    virtual ~FieldRules() = default;
    // The DXCC entity of the contact's extra field `field` as plain decimal
    // text, when that field is a number from 1 to 999.
    virtual std::optional<std::string> dxcc(const model::Qso& qso, std::string_view field) const = 0;
    // The 4-character squares of GRIDSQUARE and VUCC_GRIDS, upper case, first
    // occurrence kept.
    virtual std::vector<std::string> squares(const model::Qso& qso) const = 0;
};

// The field rules of the rule-pack module (rules::dxcc, rules::squares).
const FieldRules& rule_fields();

// `my_gridsquare`: the own locator of contacts that carry none. `today`: the
// current UTC date.
Statistics compute(std::span<const Contact> contacts, std::string_view my_gridsquare, Date today,
                   const FieldRules& rules);

// The centre of a Maidenhead locator of 2, 4, 6 or 8 characters as (latitude,
// longitude) in degrees, north and east positive; none for anything else.
std::optional<std::pair<double, double>> locator_centre(std::string_view text);

}  // namespace kelvorn::statistics
