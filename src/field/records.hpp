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
// this module); this header holds the records and their keys. Messages of
// field mode are English only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "operating/operating.hpp"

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

}  // namespace kelvorn::field
