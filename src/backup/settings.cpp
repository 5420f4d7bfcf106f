// "backup.json": read leniently, written whole.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/core.h>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::backup {

namespace fs = std::filesystem;

namespace {

// Records written by a later version may carry keys this one does not know;
// they are skipped rather than costing the user every record.
constexpr std::array<json::FieldRule, 8> RECORD_FIELDS{{
    {"name", false, true},
    {"at", false, true},
    {"contacts", false, true},
    {"file", false, true},
    {"state", false, true},
    {"error", false, true},
    {"warning", false, true},
    {"missing", false, true},
}};
constexpr json::RecordShape RECORD_SHAPE{"struct Record", RECORD_FIELDS, true};

constexpr std::array<json::FieldRule, 2> SETTINGS_FIELDS{{
    {"folder", false, true},
    {"logbooks", false, true},
}};
constexpr json::RecordShape SETTINGS_SHAPE{"struct Settings", SETTINGS_FIELDS, true};

// "backup.json" holds a few hundred bytes per logbook; anything near this is
// not a settings file.
constexpr std::size_t SETTINGS_MAX = 64u << 20;

std::optional<std::string> read_optional_text(json::Input& in) {
    if (in.take_null()) return std::nullopt;
    return in.read_string("a string");
}

void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

}  // namespace

Record Record::read(json::Input& in) {
    Record r;
    json::read_record(in, RECORD_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.name, "a string"); break;
            case 1:
                if (in.take_null())
                    r.at.reset();
                else
                    r.at = in.read_signed(INT64_MIN, INT64_MAX, "i64");
                break;
            case 2: r.contacts = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 3: r.file = read_optional_text(in); break;
            case 4: in.read_string(r.state, "a string"); break;
            case 5: r.error = read_optional_text(in); break;
            case 6: r.warning = read_optional_text(in); break;
            default: r.missing = in.read_bool(); break;
        }
    });
    return r;
}

void Record::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.key("at");
    if (at)
        w.i64(*at);
    else
        w.null();
    w.key("contacts");
    w.u64(contacts);
    write_optional_text(w, "file", file);
    w.member("state", state);
    write_optional_text(w, "error", error);
    write_optional_text(w, "warning", warning);
    w.key("missing");
    w.boolean(missing);
    w.end_object();
}

Settings Settings::read(json::Input& in) {
    Settings s;
    json::read_record(in, SETTINGS_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: s.folder = read_optional_text(in); break;
            default:
                json::read_map(in, [&](const std::string& key) {
                    const base::Uuid id = json::uuid_key(in, key);
                    // Two records for one logbook leave no way to tell the
                    // right one: the file counts as damaged.
                    if (s.logbooks.contains(id)) in.fail_record(json::msg::duplicate_field(key));
                    s.logbooks.emplace(id, Record::read(in));
                });
                break;
        }
    });
    return s;
}

void Settings::write(json::Writer& w) const {
    w.begin_object();
    write_optional_text(w, "folder", folder);
    w.key("logbooks");
    w.begin_object();
    for (const auto& [id, record] : logbooks) {
        w.key(id.to_string());
        record.write(w);
    }
    w.end_object();
    w.end_object();
}

Settings load(const fs::path& data_folder) {
    const fs::path path = data_folder / SETTINGS_FILE;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    const std::string text = base::read_file(path, SETTINGS_MAX);
    try {
        return json::read_bytes<Settings>(text);
    } catch (const Error&) {
        // Damaged: the defaults stand until the next save replaces the file.
        return {};
    }
}

void save(const fs::path& data_folder, const Settings& settings) {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    if (ec)
        throw Error(i18n::format("nie można utworzyć folderu {}: {}", "cannot create the folder {}: {}", base::lossy_utf8(data_folder.native()),
                                i18n::system_text(ec.value())));
    // Flushed before the rename: an empty file after a power loss would read
    // as "backups off" and nothing would say so.
    base::write_file_atomic(data_folder / SETTINGS_FILE, json::pretty(settings));
}

std::unique_lock<std::mutex> writing() {
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

}  // namespace kelvorn::backup
