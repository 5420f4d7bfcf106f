#pragma once
// A program report: one program evaluated over the log. Kept, trimmed, as compact
// JSON in meta under "award_result:<digest>:<station>" and sent to the front end
// as a value. Its readers skip keys they do not know (a newer version may have
// written more), refuse repeats, missing required keys and a null where a value
// with a default belongs, and read nested records with their own strict readers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "catalog/catalog.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "programs/program.hpp"
#include "rules/rules.hpp"

namespace kelvorn::programs {

inline constexpr std::string_view REPORT_PREFIX = "award_result:";
// "award_result:" + digest + ":" + station.
std::string report_key(std::string_view digest, std::string_view station);

// One distinct value of the program's counted dimension, and the contact that
// brought it first.
struct Entity {
    std::string dxcc;  // the value, whatever the dimension: a DXCC number, a reference, a call
    std::string call;
    std::string band;
    std::string mode;
    std::string date;  // the contact's start_utc as stored

    static Entity read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Entity&, const Entity&) = default;
};

struct BandResult {
    std::string band;
    std::uint64_t score = 0;
    std::uint64_t confirmed_score = 0;
    std::uint64_t worked_score = 0;
    // Counted when every worked contact counts, plus the duplicates of a key.
    std::uint64_t qso_count = 0;

    static BandResult read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const BandResult&, const BandResult&) = default;
};

struct GridRow {
    std::string value;
    std::vector<std::string> confirmed;  // bands confirmed as the program credits
    std::vector<std::string> other;      // confirmed only through a channel it does not credit
    std::vector<std::string> worked;     // worked, confirmed in neither way

    static GridRow read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const GridRow&, const GridRow&) = default;
};

// The contacts behind one cell: the page opens the log on them.
struct GridContacts {
    std::string value;
    std::string band;
    std::vector<base::Uuid> ids;

    static GridContacts read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const GridContacts&, const GridContacts&) = default;
};

struct Grid {
    std::string label;
    std::vector<std::string> bands;  // the columns
    std::vector<GridRow> rows;
    bool dxcc = false;  // the row values are DXCC entity numbers
    std::vector<GridContacts> contacts;

    static Grid read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Grid&, const Grid&) = default;
};

struct Report {
    Program program;
    rules::Evaluation evaluation;  // the credited evaluation
    std::uint64_t confirmed_score = 0;  // recorded or sourced confirmations
    std::uint64_t worked_score = 0;     // every worked contact
    std::uint64_t target = 0;           // requirements.minimum_score
    std::map<std::string, std::uint64_t> exclusions;  // reason to count, byte order
    std::vector<Entity> entities;
    std::vector<std::string> warnings;
    std::string calculated_at;  // UTC, whole seconds, "Z"
    std::string log_digest;
    std::vector<BandResult> bands;
    std::optional<catalog::Completion> completion;
    std::optional<Grid> grid;

    // The kept and sent form: the completion's held, missing and unknown lists
    // cut to their first 200 entries (each total raised to at least the list's
    // length first) and the evaluation's per-contact lists emptied. Everything
    // else, the grid with its cell contacts included, stays.
    static Report trimmed(Report report);

    // The object only (no positional form).
    static Report read(json::Input& in);
    // Keys in declaration order; "grid" left out when none, "completion" null.
    void write(json::Writer& w) const;
    friend bool operator==(const Report&, const Report&) = default;
};

// How many entries of each completion list a kept report holds.
inline constexpr std::size_t TRIMMED_LIST = 200;

}  // namespace kelvorn::programs
