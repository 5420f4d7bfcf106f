#pragma once
// Backups of a logbook: signed pairs of files in a folder the user chose (an
// external disk, a network folder), the settings file "backup.json" of the data
// folder, the search for pairs under any folder, and the pruning that keeps the
// three newest pairs one device made of one logbook.
//
// A pair is "<stem>.kelvorn" (the signed manifest line, a line feed, the
// collection's bundle as compact JSON) and "<stem>.adi" (the log as ADIF), in
// "<folder>/kelvorn/<device>--<device uuid>/<logbook>--<collection uuid>/".
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/collection.hpp"
#include "store/bundle.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::backup {

inline constexpr std::string_view FORMAT = "kelvorn-backup/1";
inline constexpr std::string_view SETTINGS_FILE = "backup.json";
// How many pairs of one logbook and device pruning keeps.
inline constexpr std::size_t KEPT_PAIRS = 3;
// The longest first line manifest_of reads, the line feed included.
inline constexpr std::size_t MANIFEST_PEEK = 65536;

// What the first line of a backup file signs.
struct Manifest {
    std::string format;
    base::Uuid collection;
    std::string logbook;
    base::Uuid device;
    std::string device_name;
    std::int64_t created_at = 0;  // seconds since 1970-01-01 UTC
    std::uint64_t contacts = 0;
    std::string bundle_sha256;
    std::string adif_sha256;

    // Strict: the nine keys, each once, nothing else.
    static Manifest read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A backup file that passed every check.
struct Checked {
    std::string file;                // the path as text, for showing
    std::filesystem::path path;      // the path itself; not written
    std::int64_t created_at = 0;
    std::uint64_t contacts = 0;
    std::optional<bool> adif;        // the twin matches; none: it cannot be read
    // write: the pair stands, but its folder could not be flushed to disk; not written
    std::optional<std::string> warning;

    void write(json::Writer& w) const;  // {file, created_at, contacts, adif}
};

struct Read {
    Checked checked;
    store::Bundle bundle;
};

// One pair found by a search (unverified: only its manifest was read).
struct Found {
    std::string file;                // the path as text (always UTF-8: find leaves out others)
    std::filesystem::path path;      // the path itself; not written
    base::Uuid collection;
    std::string logbook;
    base::Uuid device;               // the device that made the backup
    std::string device_name;
    std::int64_t created_at = 0;
    std::uint64_t contacts = 0;

    void write(json::Writer& w) const;  // {file, collection, logbook, device, device_name, created_at, contacts}
};

// The last backup of one logbook.
struct Record {
    std::string name;
    std::optional<std::int64_t> at;  // the last success; none: never
    std::uint64_t contacts = 0;
    std::optional<std::string> file;
    std::string state;               // the state hash backed up last
    std::optional<std::string> error;
    // The last success's folder could not be flushed: the pair stands, its
    // survival of a crash is in doubt.
    std::optional<std::string> warning;
    bool missing = false;            // the last attempt found the folder unavailable

    // Lenient: unknown keys are skipped, absent ones take their defaults.
    static Record read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Record&, const Record&) = default;
};

// The content of "backup.json".
struct Settings {
    std::optional<std::string> folder;  // none: backups are off
    std::map<base::Uuid, Record> logbooks;

    static Settings read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// ---- pairs ---------------------------------------------------------------------

// Writes one pair of the store's collection under `folder`, reads it back,
// verifies it and prunes the logbook folder; the caller holds writing(). The
// stem's local time and created_at come from one reading of `clock`.
Checked write(store::Store& store, const std::filesystem::path& folder, std::string_view logbook,
              std::string_view adif, std::uint64_t contacts, base::Clock& clock);

// Reads the whole backup file and verifies it as one of `context`'s collection.
Read read(const std::filesystem::path& path, const model::Context& context);
// The checks of read() over the bytes already read from `path` (whose twin is
// looked up beside it).
Read verify(std::string bytes, const std::filesystem::path& path, const model::Context& context);
Checked check(const std::filesystem::path& path, const model::Context& context);
store::Bundle bundle(const std::filesystem::path& path, const model::Context& context);

// The manifest of the file's first line, unverified; none for anything that is
// not a regular file beginning with a manifest of this format.
std::optional<Manifest> manifest_of(const std::filesystem::path& path) noexcept;
// The same over the first bytes of a file (at most MANIFEST_PEEK are looked at,
// up to the first line feed).
std::optional<Manifest> manifest_of_head(std::string_view head) noexcept;

// A device or logbook name made safe as one folder name.
std::string folder_name(std::string_view name);

// Creates `path` whole or not at all, never replacing an existing file. The
// folder is not flushed: the caller does that once for the pair
// (base::sync_folder).
void write_new(const std::filesystem::path& path, std::string_view bytes);

// "The backup was changed outside kelvorn — it does not match its signature."
std::string changed();
// "The backup folder {} is not available — is the disk connected?"
Error unavailable(const std::filesystem::path& folder);
Error unavailable(const std::filesystem::path& folder, const Error& cause);

// The folders of the layout: "<folder>/kelvorn/<device>--<id>/<logbook>--<collection>".
std::filesystem::path logbook_folder(const std::filesystem::path& folder, const model::Device& device,
                                     std::string_view logbook, const base::Uuid& collection);

// ---- settings, search, pruning -------------------------------------------------

// "backup.json" of the data folder; defaults when it is missing or damaged.
Settings load(const std::filesystem::path& data_folder);
// Replaces "backup.json" whole, flushed to disk.
void save(const std::filesystem::path& data_folder, const Settings& settings);

// Every pair whose manifest reads, up to three folder levels below `folder`,
// newest first; equal times in the order the walk met them. A path that is not
// UTF-8 is left out. Never fails.
std::vector<Found> find(const std::filesystem::path& folder) noexcept;

// Keeps the KEPT_PAIRS newest pairs of `collection` by `device` in the logbook
// folder (newest by their manifests' created_at) and removes the others; the
// pair `written` (its ".kelvorn" path; empty for none) is always kept, as one of
// them. Never fails; other files are never touched.
void prune(const std::filesystem::path& logbook_folder, const base::Uuid& collection, const base::Uuid& device,
           const std::filesystem::path& written = {}) noexcept;

// How old a temporary file of a pair must be before a sweep takes it: no write
// of a pair takes that long, so its writer was killed or the power failed.
inline constexpr std::int64_t LEFT_TEMPORARY_SECONDS = 3600;

// Removes, in every logbook folder of the layout under `folder`, the temporary
// files of pair writes (base::is_left_temporary for ".kelvorn" and ".adi")
// whose last change is more than LEFT_TEMPORARY_SECONDS before `now` (seconds
// since 1970-01-01 UTC). Only regular files of that name pattern go; nothing
// else is touched. Never fails; the caller holds writing().
void sweep(const std::filesystem::path& folder, std::int64_t now) noexcept;

// Held for every write of pairs, pruning and rewrite of "backup.json".
std::unique_lock<std::mutex> writing();

}  // namespace kelvorn::backup
