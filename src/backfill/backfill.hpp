#pragma once
// References of one program written into the free-text comments of contacts
// ("PGA SP-0001", "PGA:SP-0001", or a bare code the program's directory
// lists): `scan` proposes them, `apply` adds the accepted ones to their
// contacts as remote references, one signed change per contact.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/view.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::backfill {

inline constexpr std::size_t MAX_PROGRAM_BYTES = 128;
inline constexpr std::size_t MAX_CODE_BYTES = 128;
inline constexpr std::size_t MAX_PAIRS = 10000;

struct Proposal {
    base::Uuid qso_id;
    std::string call;       // as stored
    std::string start_utc;  // as stored
    std::string comment;    // the whole comment as stored
    std::string code;       // upper case
    // Written next to the program's name, rather than recognised because the
    // directory lists it. `explicit` is a C++ keyword; the JSON key keeps the name.
    bool explicit_ = false;

    void write(json::Writer& w) const;
    friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct Scan {
    std::string program;               // trimmed, upper case
    std::vector<Proposal> proposals;   // one code found
    std::vector<Proposal> ambiguous;   // several codes; `code` is the smallest
    bool used_catalog = false;         // the program's directory has a code

    void write(json::Writer& w) const;
    friend bool operator==(const Scan&, const Scan&) = default;
};

// The codes of a program's stored reference directory (retired entries
// included), or none when the program has no directory. The catalog module
// owns the directories; whoever calls `scan` hands its reader in.
using DirectoryCodes = std::function<std::optional<std::vector<std::string>>(store::Store&, std::string_view)>;

// Trimmed of White_Space and upper-cased with the full Unicode mapping.
std::string normalize(std::string_view text);

// The pieces of `comment` between characters that are neither alphanumeric
// (Unicode alphabetic or numeric) nor "-", "/", ":"; empty pieces dropped.
// Views into `comment`.
std::vector<std::string_view> tokens(std::string_view comment);

// The codes written next to `program` (normalised): "PGA:CODE" gives CODE, and
// "PGA CODE" or "PGA: CODE" give the following token without trailing colons.
// In token order, repeats kept.
std::vector<std::string> explicit_codes(std::span<const std::string_view> tokens, std::string_view program);

// The tokens, colons at both ends removed and upper-cased, that `directory`
// (normalised codes) lists. In token order, repeats kept.
std::vector<std::string> catalogued_codes(std::span<const std::string_view> tokens,
                                          const std::set<std::string>& directory);

// Whether the contact already has a remote reference of `program`, program
// names compared ignoring ASCII case.
bool has_remote_reference(const model::Qso& qso, std::string_view program);

// The proposals among `views` (in ascending id order) for a normalised
// program and the normalised codes of its directory.
Scan propose(std::string program, const std::set<std::string>& directory, std::span<const model::QsoView> views);

// Reads the directory and every view; fails on a program that is empty or
// longer than 128 bytes once normalised, and with the errors of the reads.
Scan scan(store::Store& store, std::string_view program, const DirectoryCodes& directory);

// Adds {program, code, remote} to each listed contact, in the order given, and
// returns how many contacts were written. Unknown, deleted and already
// referenced contacts are skipped; the first error ends the run, and the
// contacts written before it stay written.
std::uint64_t apply(store::Store& store, std::string_view program,
                    std::span<const std::pair<base::Uuid, std::string>> pairs);

}  // namespace kelvorn::backfill
