#pragma once
// Reference directories: the codes of one award program (parks, islands,
// districts), each with a name, a group and a withdrawn mark. A directory is
// read from a "hamcatalog/1" file (YAML, or JSON read as YAML), checked, kept
// per program in the logbook's meta table with a list of summaries beside it,
// and measured against the codes a log holds (completion).
//
// Records are plain values: nothing here trims, upper-cases or rewrites what a
// file said. Codes are compared in their normalized form only: White_Space
// trimmed from both ends, then the full Unicode upper-casing.
//
// The pure functions (parse, validate, the JSON forms, codes, completion) may run on
// any thread at the same time. The storage functions work on the caller's open
// store and keep nothing in memory between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {
class Store;
}
namespace kelvorn::sqlite {
class Connection;
}

namespace kelvorn::catalog {

inline constexpr std::string_view FORMAT = "hamcatalog/1";
// A directory file holds 1 B to 16 MiB.
inline constexpr std::size_t FILE_MAX = std::size_t{16} << 20;
inline constexpr std::size_t ENTRIES_MAX = 250000;
// A logbook keeps at most this many directories (one per program).
inline constexpr std::size_t DIRECTORIES_MAX = 16;

// The meta rows of the storage.
inline constexpr std::string_view LIST_KEY = "local_reference_catalogs_v2";
inline constexpr std::string_view ENTRIES_PREFIX = "local_reference_catalog_v2:";
inline constexpr std::string_view LEGACY_KEY = "local_reference_catalogs_v1";

// An entry code trimmed of White_Space and fully upper-cased: the form in which
// codes are compared everywhere.
std::string normalized_code(std::string_view code);

struct Entry {
    std::string code;  // as written: case and surrounding blanks kept
    std::string name;
    std::string group;
    bool retired = false;

    // The strict reader: "code" required, no other keys than the four, no
    // repeats, no nulls.
    static Entry read(json::Input& in);
    // code, then name, group and retired only when not empty / not false; one
    // writer for the compact, value and canonical forms.
    void write(json::Writer& w) const;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Completion;

struct Catalog {
    std::string format;
    std::string id;
    std::string name;
    std::string program;  // in capitals
    std::uint32_t version = 0;
    std::string source;  // empty: none
    std::vector<Entry> entries;

    // The strict reader of the stored form and of the file's records: all keys
    // but "source" required, no unknown or repeated key, no null; the object form
    // only. It checks nothing beyond the types (validate does).
    static Catalog read(json::Input& in);
    // format, id, name, program, version, source (left out when empty), entries.
    void write(json::Writer& w) const;

    // The first failed check, in order: format, id, name, program, source, the
    // number of entries, then per entry its code, its name and group, and repeats
    // of its normalized code. Messages in the language of the moment.
    void validate() const;

    // The normalized codes of every entry, retired ones included, ascending by
    // bytes, each once.
    std::set<std::string> codes() const;

    // How much of the directory `held` holds: `held` are codes as the log has
    // them (upper-cased here, not trimmed). Cuts no list.
    Completion completion(const std::set<std::string>& held) const&;
    // The same from a directory that is not needed after: its entries move into
    // the lists instead of being copied.
    Completion completion(const std::set<std::string>& held) &&;

    friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Reads a directory file: its size first ("a directory file must be from 1 B to
// 16 MiB"), then one YAML document into the record ("invalid YAML/JSON directory
// file" over the reader's text), then validate. Aliases may replay up to what
// 250,000 entries of the largest valid name and group would; past 250,001
// entries the rest are skipped, not built, and validate refuses the count.
Catalog parse(std::string_view text);

// ---- storage (storage.cpp) -------------------------------------------------------

// One directory's facts without its entries: what listings and the entry form
// read without loading a directory.
struct Summary {
    std::string digest;  // crypto::digest of the directory (its canonical text)
    std::string id;
    std::string name;
    std::string program;
    std::uint32_t version = 0;
    std::string source;
    std::uint64_t entries = 0;
    std::uint64_t retired = 0;
    std::uint64_t longest = 0;  // bytes of the longest code, as stored
    std::string sample;         // the first code not retired, else the first code

    static Summary of(const Catalog& catalog);
    // "source" and "sample" may be absent; unknown keys skipped, repeats refused.
    static Summary read(json::Input& in);
    // All ten keys.
    void write(json::Writer& w) const;
    friend bool operator==(const Summary&, const Summary&) = default;
};

// The older stored form of one directory: {"catalog": <directory>}.
struct Legacy {
    Catalog catalog;
    static Legacy read(json::Input& in);
};

// "local_reference_catalog_v2:" + the full upper-casing of `program` (not trimmed).
std::string entries_key(std::string_view program);

// Every operation first checks that the logbook has joined a collection
// ("device has not joined a collection", the store's failure as its cause).
//
// The legacy row is moved into the per-program layout by the first operation
// that finds it, where the connection allows a write (store/migrate.hpp); inside
// a read transaction the legacy directories are read as they would be moved,
// and nothing is written.

// The summaries in list order. Reads the legacy row outside any write lock and
// takes the write lock only when there is one to move.
std::vector<Summary> list(store::Store& store);
// The stored directory of `program` (any case), or none; only its row decides.
std::optional<Catalog> for_program(store::Store& store, std::string_view program);
// Parses, validates and summarises `text`, then stores it in one write
// transaction: in place of the directory of the same program (ASCII case
// ignored), else appended while fewer than 16 are kept.
Catalog install(store::Store& store, std::string_view text);
// Removes the directory of `program` (ASCII case ignored); "nie ma katalogu dla
// tego programu" when there is none.
void remove(store::Store& store, std::string_view program);
// Moves the legacy row's directories into the layout; inside the caller's write
// transaction. Nothing happens without a legacy row.
void migrate(sqlite::Connection& conn);

// ---- completion (completion.cpp) --------------------------------------------------

struct GroupCompletion {
    std::string group;  // exactly as written in the entries
    std::uint64_t total = 0;
    std::uint64_t held = 0;

    static GroupCompletion read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const GroupCompletion&, const GroupCompletion&) = default;
};

struct Completion {
    std::string catalog_id;
    std::string catalog_name;
    std::string source;
    std::uint64_t total = 0;  // entries not retired
    std::vector<Entry> held;     // not retired, held; directory order
    std::vector<Entry> missing;  // not retired, not held; directory order
    std::vector<std::string> unknown;  // held codes no entry has; ascending
    std::uint64_t held_total = 0;
    std::uint64_t missing_total = 0;
    std::uint64_t unknown_total = 0;
    std::vector<Entry> retired;  // retired and held; directory order
    std::vector<GroupCompletion> groups;  // ascending by group text

    // The three totals and "retired" may be absent (0, empty); other unknown keys
    // skipped; repeats refused; entries read strictly.
    static Completion read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Completion&, const Completion&) = default;
};

}  // namespace kelvorn::catalog
