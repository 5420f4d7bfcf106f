#pragma once
// Export packages: folders of ADIF files cut by an export recipe of a rule pack,
// with the rules they were made from and a manifest of digests that pins every
// contact. Two steps: prepare plans the package over the whole log and keeps
// the result as the logbook's one preview; publish plans it again, refuses any
// difference and writes the kept texts into a new folder.
//
// Planning is a pure function of its inputs (no clock, no database, no
// unordered container on an output path), so the second run reproduces the
// first byte for byte when the log has not changed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "rules/rules.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::export_ {

// ---- rule sources and selections ------------------------------------------------

// Where the rules of a package come from: a rule-pack document in YAML, or a
// signed pack with the publisher key the operator trusts for it.
struct RuleSource {
    struct Yaml {
        std::string text;
        friend bool operator==(const Yaml&, const Yaml&) = default;
    };
    struct Signed {
        crypto::Signed<rules::RulePack> pack;
        std::string publisher;
        friend bool operator==(const Signed&, const Signed&) = default;
    };
    std::variant<Yaml, Signed> value;

    static RuleSource yaml(std::string text) { return RuleSource{Yaml{std::move(text)}}; }
    static RuleSource signed_pack(crypto::Signed<rules::RulePack> pack, std::string publisher) {
        return RuleSource{Signed{std::move(pack), std::move(publisher)}};
    }

    // Tagged by "kind" ("yaml" with "text"; "signed" with "pack", "publisher"),
    // or the array [kind, values...]. Content met before the tag is held as a
    // tree and read once the tag is known; a tree's integer tag is a variant
    // index.
    static RuleSource read(json::Input& in);
    // "kind" first, then the variant's keys.
    void write(json::Writer& w) const;
    static RuleSource from_text(std::string_view text) { return json::read_text<RuleSource>(text); }
    static RuleSource from_content(const json::Value& v) { return json::read_content<RuleSource>(v); }

    // The validated pack and the trust text. "rule source exceeds 64 KiB",
    // "invalid Vizeroz YAML" (the reader's error as cause), the pack's rule,
    // "rule pack exceeds 64 KiB"; for a signed pack rules::validate_signed, then
    // "explicit publisher trust does not match pack". Pure.
    std::pair<rules::RulePack, std::string> resolve() const;

    friend bool operator==(const RuleSource&, const RuleSource&) = default;
};

inline constexpr std::string_view YAML_TRUST = "local definition explicitly selected by operator";
inline constexpr std::string_view SIGNED_TRUST = "explicitly trusted publisher: ";

// Which contacts of the log a package takes.
struct Selection {
    std::string station_callsign;            // empty: any station
    std::vector<std::string> activity_ids;   // empty: any contact
    std::optional<std::vector<base::Uuid>> qso_ids;  // none: no restriction
    rules::Filter filter;

    static Selection read(json::Input& in);
    // All four keys, always.
    void write(json::Writer& w) const;
    static Selection from_text(std::string_view text) { return json::read_text<Selection>(text); }
    static Selection from_content(const json::Value& v) { return json::read_content<Selection>(v); }

    // Ids, station, activity, then the filter (whose time errors it passes on).
    bool matches(const base::Uuid& id, const model::Qso& contact) const;

    friend bool operator==(const Selection&, const Selection&) = default;
};

// Bands, confirmed_only, modes and the half-open time range of a filter; the
// contact's start is read first, whatever the filter holds.
bool matches_filter(const rules::Filter& filter, const model::Qso& contact);

// ---- manifest and preview records ------------------------------------------------

struct SourceRecord {
    base::Uuid id;
    std::vector<std::string> heads;  // ascending bytes
    std::string qso_digest;

    static SourceRecord read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

struct ExportFile {
    std::string name;
    std::vector<std::string> group;
    std::uint64_t records = 0;
    std::string digest;  // SHA-256 of the file's bytes
    std::vector<base::Uuid> source_ids;

    static ExportFile read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const ExportFile&, const ExportFile&) = default;
};

struct ExportIssue {
    base::Uuid id;
    std::string call;
    std::string reason;

    static ExportIssue read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const ExportIssue&, const ExportIssue&) = default;
};

inline constexpr std::string_view MANIFEST_FORMAT = "kelvorn.export/1";
inline constexpr std::string_view ENGINE = "vizeroz-export/1";

struct Manifest {
    std::string format;
    base::Uuid id;
    base::Uuid collection;
    std::string created_at;
    std::string engine;
    std::string rule_digest;
    std::string rule_source_digest;
    std::string trust;
    std::string recipe;
    Selection selection;
    std::string input_digest;
    std::vector<SourceRecord> sources;
    std::vector<ExportFile> files;
    std::vector<ExportIssue> issues;
    std::uint64_t excluded = 0;
    bool ready = false;

    // Every key required, null refused; unknown keys skipped (a newer program's
    // preview still reads), except inside `selection`.
    static Manifest read(json::Input& in);
    void write(json::Writer& w) const;
    static Manifest from_text(std::string_view text) { return json::read_text<Manifest>(text); }
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct PreparedExport {
    Manifest manifest;
    RuleSource rule;
    std::map<std::string, std::string> contents;  // file name to its ADIF text

    static PreparedExport read(json::Input& in);
    void write(json::Writer& w) const;
    static PreparedExport from_text(std::string_view text) { return json::read_text<PreparedExport>(text); }
    friend bool operator==(const PreparedExport&, const PreparedExport&) = default;
};

// The canonical digest of a files list, as publishing compares it.
std::string files_digest(std::span<const ExportFile> files);
// The canonical digest of a sources list: the manifest's input_digest.
std::string sources_digest(std::span<const SourceRecord> sources);

// ---- planning ---------------------------------------------------------------------

// The bounds of one run (the value is allowed, one more fails). The defaults
// are the program's; tests pass small ones to reach every boundary cheaply.
struct Limits {
    std::size_t station_callsign_bytes = 32;
    std::size_t activity_ids = 128;
    std::size_t activity_id_bytes = 64;
    std::size_t qso_ids = 10000;
    std::size_t views = 10000;           // views the scope and the selection take
    std::size_t files = 256;
    std::uint64_t expansion_bytes = 67108864;
    std::uint64_t adif_bytes = 67108864;
    std::size_t stem_chars = 120;
};

// The scope, the ids and the selection's filter as a scope pack would take it:
// pure, and run before any view is read.
void check_selection(const Selection& selection, const Limits& limits = {});

// The whole package in memory. `views_in_log` counts the views for the limit
// (every view, deleted and conflicting ones included).
PreparedExport plan(const RuleSource& source, std::string_view recipe, const Selection& selection,
                    const base::Uuid& collection, std::span<const model::QsoView> views,
                    std::string_view created_at, const Limits& limits = {});

// A file-safe stem of a group value: trimmed, ASCII upper-cased, every other
// character one "-", runs of "-" folded and none at either end. May be empty.
std::string file_stem(std::string_view value);

// created_at in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits.
std::string normalize_created_at(std::string_view text);
// The same form of an instant in nanoseconds since the epoch (a clock's reading).
std::string created_at_from_nanos(std::int64_t unix_nanos);

// ---- preparing and publishing -----------------------------------------------------

inline constexpr std::string_view PREVIEW_KEY = "export_preview";

// What the suite can reach inside prepare: called after the views were read,
// with the write lock held.
struct PrepareHooks {
    std::function<void()> after_views;
};

// Plans over the current log with `created_at` (any RFC 3339 text; the command
// passes the facade's clock) and stores the preview, replacing the old one;
// all in one IMMEDIATE transaction, so a failure leaves the old row as it was.
Manifest prepare(store::Store& store, const RuleSource& source, std::string_view recipe,
                 const Selection& selection, std::string_view created_at, const Limits& limits = {},
                 const PrepareHooks& hooks = {});

// Checks the stored preview against a fresh plan (in a deferred transaction
// that writes nothing), then creates `folder` and writes the ADIF files in name
// order, "rules.json" and "manifest.json" last. Returns the stored manifest.
Manifest publish(store::Store& store, const base::Uuid& preview, const std::filesystem::path& folder,
                 const Limits& limits = {});

// One new file, 0600, whole or not at all; an existing name is never replaced.
void write_new(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvorn::export_
