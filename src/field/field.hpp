#pragma once
// Field mode's answers and the small operations its commands share; the
// records are in field/records.hpp, the request in field/request.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "field/records.hpp"
#include "field/request.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "operating/operating.hpp"
#include "programs/activation.hpp"

namespace kelvorn::sqlite {
class Connection;
}

namespace kelvorn::field {

// The activation progress of one own reference: {program, code, count, target}.
using Progress = programs::Progress;

// The field snapshot, written in this order.
struct State {
    std::int64_t revision = 0;
    std::vector<operating::Preset> profiles;
    std::vector<Activation> sessions;
    std::optional<Activation> current;
    std::optional<Draft> draft;
    std::vector<Contact> recent;
    std::uint64_t count = 0;
    std::vector<Progress> progress;
    std::uint64_t today = 0;

    void write(json::Writer& w) const;
};

// What the log knows of one call, written in this order.
struct Correspondent {
    std::uint64_t count = 0;
    std::uint64_t in_activation = 0;
    std::uint64_t b4 = 0;
    std::uint64_t today = 0;
    std::vector<Contact> recent;

    void write(json::Writer& w) const;
};

// ---- the operations the commands share --------------------------------------

// The current UTC time of `clock` as "%Y-%m-%dT%H:%M:%SZ", the fraction dropped.
std::string now(base::Clock& clock);
// Today's UTC date as "%Y-%m-%d".
std::string today(base::Clock& clock);

// A fresh draft: a new random id, revision 0, `operating`, and an empty entry
// whose reports are "59" in a mode of the PHONE group, else "599".
Draft blank(const base::Uuid& activation, operating::Operating operating);
// Whether an entry is empty for finishing: the reports are not looked at.
bool entry_empty(const operating::Entry& entry) noexcept;

// These read and write through the caller's transaction.
// The activation's draft; "draft missing" when it has none.
Draft draft(sqlite::Connection& conn, const base::Uuid& activation);
// The current activation, whatever its phase; none when "field/current" is
// absent; "activation missing" when it names no record.
std::optional<Activation> current(sqlite::Connection& conn);
// Ends the current activation with `phase` (paused or finished) and clears
// "field/current"; nothing without one. Finishing needs an empty draft entry
// ("save or clear the draft before finishing").
void pause(sqlite::Connection& conn, Phase phase);

// Registers kelvorn_contains(text, needle) on the connection: 1 when the needle
// occurs in the Unicode lower case of the text, else 0; an argument that is not
// text fails the calling statement.
void register_contains(sqlite::Connection& conn);

}  // namespace kelvorn::field
