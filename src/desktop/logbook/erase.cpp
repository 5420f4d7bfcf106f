// Removing a logbook: the preview of what is lost, the erase of its files and
// secrets, and the discard of a logbook that never joined a collection.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "programs/files.hpp"
#include "sqlite/sqlite.hpp"
#include "eqsl/eqsl.hpp"
#include "lotw/lotw.hpp"
#include "qrz/accounts.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace fs = std::filesystem;

namespace {

// Puts one piece of advice for the user over the real error, which stays attached as the cause.
// Both a database still in use and a file that cannot be moved end here.
Error files_busy(const Error& cause) {
    return Error(i18n::text("nie można usunąć plików dziennika; zamknij inne programy, które go używają, i spróbuj "
                            "ponownie",
                            "cannot remove the logbook's files; close other programs using it and try again"),
                 cause);
}

// `err` is an argument, so the caller picks the moment errno is read. The text comes out as
// "cannot move <path>: <system reason>".
Error system_error(std::string_view pl, std::string_view en, const fs::path& path, int err) {
    return Error(i18n::text(pl, en) + " " + base::shown_path(path) + ": " + i18n::system_text(err));
}

// Returns a reference into `object`, which must outlive it. A missing key reads as null, so the
// caller decides whether absence is an error, while looking inside anything but an object throws.
const json::Value& member(const json::Value& object, std::string_view key) {
    // Static, so that the reference returned for a missing key stays valid after the call.
    static const json::Value null;
    if (!object.is_object()) throw Error(i18n::text("widok stanu nie jest obiektem", "the snapshot is not an object"));
    const json::Value* v = object.find(key);
    return v ? *v : null;
}

// A missing field arrives here as null and fails like a negative number or a text would; nothing
// falls back to zero.
std::uint64_t unsigned_of(const json::Value& v, std::string_view key) {
    if (!v.is_u64()) throw Error(i18n::format("pole `{}` widoku stanu nie jest liczbą bez znaku", "the snapshot's `{}` is not an unsigned number", key));
    return v.as_u64();
}

bool bool_of(const json::Value& v, std::string_view key) {
    if (!v.is_bool()) throw Error(i18n::format("pole `{}` widoku stanu nie jest wartością logiczną", "the snapshot's `{}` is not a boolean", key));
    return v.as_bool();
}

// ---- secrets ------------------------------------------------------------------------

void identity_secret(store::Store& store, std::vector<base::Uuid>& ids) {
    // Only the id of the secret is collected, here and in the collectors below; the secret itself
    // stays in the secure storage until erase removes it by that id.
    ids.push_back(store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY).secret_id);
}

void lookup_secrets(store::Store& store, std::vector<base::Uuid>& ids) {
    for (const store::LookupAccount& account : store.lookup_accounts()) ids.push_back(account.secret);
}

void qrz_secrets(store::Store& store, std::vector<base::Uuid>& ids) {
    for (const base::Uuid& id : qrz::secrets(store)) ids.push_back(id);
}

void eqsl_secrets(store::Store& store, std::vector<base::Uuid>& ids) {
    for (const base::Uuid& id : eqsl::secrets(store)) ids.push_back(id);
}

void lotw_secrets(store::Store& store, std::vector<base::Uuid>& ids) {
    for (const base::Uuid& id : lotw::secrets(store)) ids.push_back(id);
}

void program_author_secret(store::Store& store, std::vector<base::Uuid>& ids) {
    for (const base::Uuid& id : programs::secrets(store)) ids.push_back(id);
}

// The QRZ logbook, eQSL and LoTW keys add theirs before the program author key,
// in this order, as those services keep secrets.
constexpr SecretCollector COLLECTORS[] = {&identity_secret, &lookup_secrets, &qrz_secrets, &eqsl_secrets,
                                           &lotw_secrets, &program_author_secret};

// The one connection that proves no other has the database open: leaving the
// write-ahead log needs every other connection (of any process) gone, and the
// exclusive locking mode keeps newcomers out until it is closed.
sqlite::Connection sole_connection(const fs::path& database) {
    sqlite::Options options;
    options.mode = sqlite::Mode::read_write;
    // Another connection gets half a second to finish a short piece of work before the database
    // counts as in use.
    options.busy_timeout = std::chrono::milliseconds(500);
    sqlite::Connection conn = sqlite::Connection::open(database, options);
    // Set before the journal switch, because SQLite in this mode keeps the locks it takes instead
    // of releasing them after each transaction.
    conn.execute("PRAGMA locking_mode=EXCLUSIVE");
    sqlite::Statement st = conn.prepare("PRAGMA journal_mode=DELETE");
    std::string mode;
    if (st.step()) mode = std::string(st.column_text(0));
    if (mode != "delete") throw Error(i18n::format("baza danych pozostaje w trybie dziennika {}", "the database stays in journal mode {}", mode));
    return conn;
}

}  // namespace

// The array has static storage, so the span stays valid for as long as the program runs.
std::span<const SecretCollector> secret_collectors() { return COLLECTORS; }

// ---- the preview ---------------------------------------------------------------------

void Removal::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.key("contacts");
    w.u64(contacts);
    w.key("devices");
    w.u64(devices);
    w.key("elsewhere");
    w.boolean(elsewhere);
    w.key("holds_key");
    w.boolean(holds_key);
    w.end_object();
}

// Reads everything strictly, then walks the device list once. With this device, a revoked one and
// a third whose sync has a `confirmed_at` and `pending` 0, the result is `devices` 1 and
// `elsewhere` true; with `pending` 5 on the third, `elsewhere` stays false.
Removal removal_of(const json::Value& snapshot) {
    Removal r;
    const json::Value& name = member(snapshot, "logbook");
    if (!name.is_string()) throw Error(i18n::text("pole `logbook` widoku stanu nie jest tekstem", "the snapshot's `logbook` is not a text"));
    r.name = name.as_string();
    r.contacts = unsigned_of(member(member(snapshot, "counts"), "active"), "active");
    r.holds_key = bool_of(member(snapshot, "can_invite"), "can_invite");

    // Stays empty when the snapshot has no device of its own; then no entry is left out as this
    // one.
    std::optional<std::string> self;
    const json::Value& device = member(snapshot, "device");
    if (!device.is_null()) {
        const json::Value& id = member(device, "id");
        if (!id.is_string()) throw Error(i18n::text("urządzenie w widoku stanu nie ma identyfikatora", "the snapshot's device has no id"));
        self = id.as_string();
    }
    const json::Value& devices = member(snapshot, "devices");
    if (!devices.is_array()) throw Error(i18n::text("pole `devices` widoku stanu nie jest listą", "the snapshot's `devices` is not a list"));
    for (const json::Value& info : devices.as_array()) {
        if (bool_of(member(info, "revoked"), "revoked")) continue;
        const json::Value& id = member(member(info, "device"), "id");
        if (self && id.is_string() && id.as_string() == *self) continue;
        // Counted before its sync is looked at, so a device without sync data still shows up in
        // the number.
        ++r.devices;
        const json::Value& sync = member(info, "sync");
        if (sync.is_null()) continue;
        const json::Value& confirmed = member(sync, "confirmed_at");
        const json::Value& pending = member(sync, "pending");
        // Both conditions matter: nothing pending says little without a confirmation. One such
        // device is enough, and later ones do not reset the flag.
        if (!confirmed.is_null() && pending.is_u64() && pending.as_u64() == 0) r.elsewhere = true;
    }
    return r;
}

Removal Desktop::removal() { return removal_of(snapshot()); }

// ---- erase ---------------------------------------------------------------------------

void remove_database_files(const fs::path& folder) {
    // A fresh UUID keeps the name from meeting an earlier holding folder, and a place inside
    // `folder` lets the files be moved by plain renames.
    const fs::path holding = folder / ("removed-" + base::Uuid::v4().to_string());
    if (::mkdir(holding.c_str(), 0700) != 0) throw system_error("nie można utworzyć", "cannot create", holding, errno);

    std::vector<std::string> names{std::string(store::DATABASE_FILE)};
    for (std::string_view companion : store::COMPANION_FILES) names.emplace_back(companion);
    std::vector<std::string> moved;
    for (const std::string& name : names) {
        const fs::path from = folder / name;
        struct ::stat st {};
        // A name that is not there is skipped, so a database without companions passes. lstat
        // looks at a link itself, not at its target.
        if (::lstat(from.c_str(), &st) != 0) continue;
        const fs::path to = holding / name;
        if (base::rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0) {
            moved.push_back(name);
            continue;
        }
        // Built before the files are put back, since those calls may overwrite errno.
        const Error cause = system_error("nie można przenieść", "cannot move", from, errno);
        for (const std::string& back : moved)
            (void)base::rename_at(AT_FDCWD, (holding / back).c_str(), AT_FDCWD, (folder / back).c_str());
        (void)::rmdir(holding.c_str());
        throw files_busy(cause);
    }
    std::error_code ec;
    // From here nothing is put back: a failed delete is reported, but the database has already
    // left its place.
    fs::remove_all(holding, ec);
    if (ec) throw Error(i18n::format("nie można usunąć {}: {}", "cannot delete {}: {}", base::shown_path(holding), i18n::system_text(ec.value())));
}

// Runs in a fixed order: refusals and secret ids, shutdown, database files, the folder, and the
// keys last. Without a database file only the shutdown and the attempt to remove the folder
// remain.
void Desktop::erase() {
    std::error_code ec;
    const fs::path database = folder_ / store::DATABASE_FILE;
    const bool has_database = fs::is_regular_file(database, ec);

    // Everything that can refuse comes before anything is stopped or moved.
    std::vector<base::Uuid> secrets;
    if (has_database) {
        // The hook is optional; when it is not set, no pairing check is made.
        if (handlers_->pairing_asking && handlers_->pairing_asking(*this))
            throw Error(i18n::text("parowanie jest w toku; poczekaj na jego wynik",
                                   "pairing is in progress; wait for its outcome"));
        // The ids must be read now, as the database that lists them is about to go. The store
        // closes with this block, before sole_connection needs to be the only one.
        store::Store store = store::Store::open_with_secure_store(folder_, secure_);
        for (SecretCollector collect : COLLECTORS) collect(store, secrets);
    }

    prepare_shutdown();
    networking.lan_listener.stop();

    if (has_database) {
        // No backup pass reads the logbook while its files go, and no other
        // connection may still write into files that are being deleted.
        std::unique_lock writing = backup::writing();
        // Declared outside the try so that the connection, and with it the exclusive lock, lasts
        // until the files are removed.
        std::optional<sqlite::Connection> sole;
        try {
            sole.emplace(sole_connection(database));
        } catch (const Error& e) {
            throw files_busy(e);
        }
        remove_database_files(folder_);
    }
    // Only an empty folder goes; other files keep it.
    (void)::rmdir(folder_.c_str());

    // Failures are counted instead of thrown, so one key that cannot be removed does not keep the
    // others from being tried.
    std::size_t failed = 0;
    for (const base::Uuid& id : secrets) {
        try {
            secure_->remove(id);
        } catch (const Error&) {
            ++failed;
        }
    }
    if (failed > 0)
        throw Error(i18n::format("dziennik usunięty, ale {} kluczy zostało w systemowym pęku kluczy",
                                 "the logbook is removed, but {} keys stayed in the system keychain", failed));
}

// Erases only while this device has not joined; a folder without a database goes straight to
// erase.
void Desktop::discard_unfinished() {
    std::error_code ec;
    if (fs::is_regular_file(folder_ / store::DATABASE_FILE, ec)) {
        bool has_joined = false;
        {
            // Opened in its own scope, because a store still open here would make erase find the
            // database in use.
            store::Store store = store::Store::open_with_secure_store(folder_, secure_);
            has_joined = joined(store);
        }
        if (has_joined)
            throw Error(i18n::text("ten komputer należy już do tego dziennika; nie zostanie usunięty",
                                   "this computer already belongs to this logbook; it is not removed"));
    }
    erase();
}

}  // namespace kelvorn::desktop
