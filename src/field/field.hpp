#pragma once
// Field mode: a portable outing or park activation logged through activations,
// each started from an operating profile (a preset) and owning exactly one
// draft entry. Everything it keeps lives in the logbook's meta table:
//
//   "field/session/<activation id>"  Activation
//   "field/current"                  the current activation's id (a JSON string)
//   "field/draft/<activation id>"    that activation's Draft
//   "field/receipt/<contact id>"     the draft revision logged under that id
//
// Ids in keys are always base::Uuid::to_string() of a parsed id, never text
// as received. The commands are `Store` members (store/store.hpp, defined in
// this module); this header holds the records, the request and the small
// operations the commands share. Messages of field mode are English only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "operating/operating.hpp"

namespace kelvorn::sqlite {
class Connection;
}

namespace kelvorn::field {

inline constexpr std::string_view SESSION_PREFIX = "field/session/";
inline constexpr std::string_view CURRENT_KEY = "field/current";
inline constexpr std::string_view DRAFT_PREFIX = "field/draft/";
inline constexpr std::string_view RECEIPT_PREFIX = "field/receipt/";

inline constexpr std::string_view ACTIVATION_ID_FIELD = "APP_KELVORN_ACTIVATION_ID";
inline constexpr std::string_view ACTIVATION_START_FIELD = "APP_KELVORN_ACTIVATION_START";

inline constexpr std::size_t OPEN_ACTIVATIONS_MAX = 128;
inline constexpr std::size_t DRAFT_MAX_BYTES = 32768;
inline constexpr std::size_t RECENT_MAX = 6;

// ---- records ---------------------------------------------------------------

enum class Phase : std::uint8_t { active, paused, finished };
Phase read_phase(json::Input& in);
std::string_view phase_name(Phase phase) noexcept;

// Readers of the stored records require every key, refuse a repeated one and
// skip those they do not know (a newer program may have stored more).
struct Activation {
    base::Uuid id;
    base::Uuid profile_id;
    std::string name;
    std::string started_at;  // "%Y-%m-%dT%H:%M:%SZ"
    Phase phase = Phase::active;

    static Activation read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Activation&, const Activation&) = default;
};

struct Draft {
    base::Uuid id;  // becomes the id of the contact logged from it
    base::Uuid activation_id;
    std::uint64_t revision = 0;
    operating::Operating operating;
    operating::Entry entry;

    static Draft read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Draft&, const Draft&) = default;
};

// The new values of a logged contact. Every text key is required, `with` may be
// absent or null; an unknown key is refused.
struct Correction {
    std::string call;
    std::string rst_sent;
    std::string rst_rcvd;
    std::string gridsquare;
    std::string name;
    std::string qth;
    std::string comment;
    std::optional<std::string> with;

    static Correction read(json::Input& in);
    friend bool operator==(const Correction&, const Correction&) = default;
};

// One listed contact: {"id", "qso"}.
struct Contact {
    base::Uuid id;
    model::Qso qso;

    void write(json::Writer& w) const;
    friend bool operator==(const Contact&, const Contact&) = default;
};

// A count and the newest contacts it was taken from (at most six).
struct Listing {
    std::uint64_t count = 0;
    std::vector<Contact> contacts;
};

// The activation progress of one own reference: {program, code, count, target}.
// It stands in this module until the programs module gives its own record;
// progress_of (progress.cpp) is the one place that asks that module.
struct Progress {
    std::string program;
    std::string code;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> target;

    void write(json::Writer& w) const;
    friend bool operator==(const Progress&, const Progress&) = default;
};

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

// ---- the request -------------------------------------------------------------

namespace requests {
struct State {};
struct Start {
    base::Uuid profile;
};
struct Resume {
    base::Uuid activation;
};
struct Pause {};
struct Finish {};
struct SaveDraft {
    std::unique_ptr<Draft> draft;
};
struct Log {
    base::Uuid id;
    std::uint64_t revision = 0;
};
struct Context {
    std::string call;
};
struct Contacts {
    base::Uuid profile;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::string query;
    std::string grid;
    bool squares = false;
};
struct Map {
    base::Uuid profile;
};
struct Contact {
    base::Uuid id;
};
struct Trash {
    base::Uuid id;
    std::vector<std::string> expected_heads;
};
struct Correct {
    base::Uuid id;
    std::vector<std::string> expected_heads;
    std::unique_ptr<Correction> correction;
};
}  // namespace requests

// One field-mode request, tagged by "command"; the alternatives in the order of
// the reader's table (the unknown-command message lists them so).
struct Request {
    using Value = std::variant<requests::State, requests::Start, requests::Resume, requests::Pause,
                               requests::Finish, requests::SaveDraft, requests::Log, requests::Context,
                               requests::Contacts, requests::Map, requests::Contact, requests::Trash,
                               requests::Correct>;
    Value value;

    // The object form {"command": name, fields...} or the positional form
    // [name, fields in table order...], normalised first. Every field is
    // required and type-checked only (ranges are the commands'); an unknown
    // field is refused, except in state, pause and finish, which ignore the
    // members of an object but refuse a positional tail. Nothing partial is
    // returned.
    static Request from_value(json::Value value);

    std::string_view name() const noexcept;
    // Start, resume, pause, finish, log, trash and correct: the logbook may
    // have changed, whatever the outcome.
    bool announces() const noexcept;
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
