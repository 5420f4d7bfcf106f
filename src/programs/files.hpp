#pragma once
// Program files and the author key. A program file (1 B to 64 KiB, YAML or
// JSON read as YAML) is either an author's signed pack, which parse turns into a
// candidate program, or an unsigned template, which sign signs with the
// logbook's own author key.
//
// The author key is one per logbook per device: its public half in the meta row
// "program_author_key", its secret only in the system's secure storage under the
// record's id, and in a wiped buffer while sign runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "programs/program.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::programs {

inline constexpr std::string_view AUTHOR_KEY = "program_author_key";

struct AuthorKey {
    base::Uuid id;  // the secure-storage entry of the secret
    std::string public_key;  // "public": Ed25519, 64 lowercase hex

    // Both keys required, repeats refused, unknown keys skipped.
    static AuthorKey read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const AuthorKey&, const AuthorKey&) = default;
};

// The station call sign a program is bound to: White_Space trimmed, a-z
// upper-cased, then at most 32 bytes of A-Z, 0-9 and "/" ("invalid station
// callsign"); empty is accepted.
std::string station_callsign(std::string_view text);

// A signed program file as a candidate program (switched off). The reader's
// failures name what the text was: "YAML error in the program file: …",
// "error in the signed program file: …", "error in the template: …", the
// unsigned-template advice; then the signed-pack check ("Invalid signature or
// program definition", its own message as the cause), a pack without scoring
// (Polish only) and the station call sign. Touches no storage.
Program parse(std::string_view text, std::string_view station);

// Signs a template with the logbook's author key, making the key on first use,
// and answers the signed program file as pretty JSON. Writes only the author
// key: its secure-storage entry outside any transaction, then its record in one
// write transaction that replaces none (a record that appeared meanwhile wins
// and the new entry is removed again). Must not be called inside a transaction.
std::string sign(store::Store& store, std::string_view template_text);

// The signed body of a stored program, when its envelope still passes the
// signed-pack check and matches its rules and digest.
rules::RulePack verified(const Program& program);

// The author key record, when the logbook has one; a database failure or a row
// that does not read is passed on.
std::optional<AuthorKey> author_public(store::Store& store);

// The secure-storage entries this module owns: the author key's, when recorded.
std::vector<base::Uuid> secrets(store::Store& store);

}  // namespace kelvorn::programs
