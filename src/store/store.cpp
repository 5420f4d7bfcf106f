/*
 * Creates, opens and reads a device's profile: a folder with one SQLite database whose identity
 * row names, by UUID, the secure-storage entry holding the private keys. Creation prepares the
 * folder and file, then the schema, then the secret entry, and last commits the rows that name it;
 * once the file exists, a failure goes through clean_up. Opening checks the schema version and the
 * identity row before it changes settings or migrates. Later reads go back to those rows:
 * identity() derives public keys from the stored secrets and compares them with what creation
 * wrote.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SIDECAR =
    "existing SQLite sidecar; preserve the profile and use a new data directory";

Error system_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

// Makes caches of the contact views reload: a new views version.
void touch_views(sqlite::Connection& conn) { set_meta(conn, "views_version", base::Uuid::v4()); }

// A folder that already exists passes, since create_directories sets no error for it.
void create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(ec.message());
}

// lstat, not stat: a dangling "-wal" symlink is a companion file too, and SQLite
// would follow it to wherever it points.
void refuse_companions(const fs::path& folder) {
    for (std::string_view name : COMPANION_FILES) {
        struct stat st;
        if (::lstat((folder / name).c_str(), &st) == 0) throw Error(i18n::text("tu są już pliki pomocnicze SQLite; zachowaj profil i użyj nowego folderu danych", SIDECAR));
    }
}

// O_EXCL makes an existing file an error, so a second init cannot take over a profile. The empty
// file has its owner-only mode before SQLite first opens it.
void create_database_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw system_error(errno);
    // The umask may only take bits away; this makes sure none were added elsewhere.
    const int rc = ::fchmod(fd, 0600);
    // Kept at once, because close and unlink may overwrite errno before it is reported.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        ::unlink(path.c_str());
        throw system_error(err);
    }
}

bool same_bytes(const base::SecretBuffer& a, const base::SecretBuffer& b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Answers the error to throw. A step that fails wraps the error so far and the rest still run, so
// a keyring that refuses does not keep the files from being deleted.
Error clean_up(Error error, const fs::path& folder, secure_store::SecureStore& secure,
               const std::optional<base::Uuid>& entry) {
    if (entry) {
        try {
            secure.remove(*entry);
        } catch (const Error&) {
            // The id goes into the message because the database that could have named the entry is
            // deleted just below.
            error = Error(fmt::format("initialization failed; remove orphan secure-storage entry {}",
                                      entry->to_string()),
                          error);
        }
    }
    // The companions can be deleted by name because refuse_companions found none before creation
    // began: whatever is there now came from this attempt.
    std::string_view files[] = {DATABASE_FILE, COMPANION_FILES[0], COMPANION_FILES[1], COMPANION_FILES[2]};
    for (std::string_view name : files) {
        // ENOENT counts as done; which companions exist depends on how far SQLite got.
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT)
            error = Error(i18n::format("nie można usunąć nowego pliku profilu {}", "could not clean up new profile file {}", name), error);
    }
    return error;
}

}  // namespace

// Without a new collection no context or grant row is written, and context() refuses until the
// device has joined one.
Store Store::init_with_secure_store(const fs::path& folder, std::string_view device_name, bool new_collection,
                                    std::shared_ptr<secure_store::SecureStore> secure) {
    std::optional<NewCollection> collection;
    if (new_collection) collection = NewCollection{base::Uuid::v4(), crypto::random_key()};
    return create_with_secret_id(folder, device_name, std::move(collection), std::move(secure)).first;
}

std::pair<Store, base::Uuid> Store::create_with_secret_id(const fs::path& folder, std::string_view device_name,
                                                          std::optional<NewCollection> collection,
                                                          std::shared_ptr<secure_store::SecureStore> secure) {
    // Taken over here so that the authority secret dies with this call.
    const std::optional<NewCollection> given = std::move(collection);
    if (!secure) throw Error(std::string(secure_store::CANNOT_ACCESS));
    // The limit counts bytes, not letters: 40 letters of two UTF-8 bytes each make 80 and are
    // refused. check_grant holds device names to the same range, so a longer one would yield a
    // grant it rejects.
    if (device_name.empty() || device_name.size() > 64) throw Error(i18n::text("nazwa urządzenia musi mieć od 1 do 64 bajtów", "device name must contain 1..64 bytes"));
    create_folder(folder);
    refuse_companions(folder);
    std::error_code ec;
    // Replaces the mode of a folder that was there before too, leaving 0700.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw Error(ec.message());
    const fs::path path = folder / DATABASE_FILE;
    // Stays outside the try block: if the file already exists, clean_up must not run, or it would
    // delete the existing profile's database.
    create_database_file(path);

    // Declared outside the try block so that the handlers can close the connection before the
    // files go.
    std::optional<sqlite::Connection> conn;
    // Set only once the entry has been created, so clean-up never asks for the removal of one that
    // was not made.
    std::optional<base::Uuid> entry;
    try {
        const base::Uuid secret_id = base::Uuid::v4();
        conn.emplace(sqlite::Connection::open(path, {sqlite::Mode::read_write}));
        create_schema(*conn);

        IdentitySecrets secrets{crypto::random_key(), crypto::random_key(), std::nullopt};
        if (given) secrets.authority_secret.emplace(given->authority_secret.view());
        model::Device device{base::Uuid::v4(), std::string(device_name),
                             crypto::public_of(secrets.signing_secret.view()),
                             crypto::x25519_public_of(secrets.transport_secret.view())};
        const PublicIdentity identity{device, secret_id, given.has_value()};
        const base::SecretBuffer text = secrets.to_bytes();

        secure->create(secret_id, text);
        entry = secret_id;
        // Read back before any row names the entry, so that a storage which loses or alters it
        // fails here and not at the first use of the keys. The entry id is already set, so a
        // mismatch removes it.
        if (!same_bytes(secure->read(secret_id), text)) throw Error("secure storage verification failed");

        // Immediate rather than deferred: under WAL a deferred transaction that
        // reads and then writes fails at once when another writer got in between.
        sqlite::Transaction tx(*conn, sqlite::Begin::immediate);
        set_meta(*conn, IDENTITY_KEY, identity);
        touch_views(*conn);
        if (given) {
            const std::string_view authority = secrets.authority_secret->view();
            set_meta(*conn, CONTEXT_KEY, model::Context{given->collection, crypto::public_of(authority)});
            auto grant = crypto::Signed<model::Grant>::create(model::Grant{given->collection, device},
                                                               authority, crypto::tag::grant);
            // Keyed by device id, which is how grant() looks up this device's own.
            insert_json(*conn, Table::grants, device.id.to_string(), grant);
        }
        tx.commit();
        return {Store(std::move(*conn), std::move(secure)), secret_id};
    } catch (const Error& e) {
        // The transaction inside the try block has ended by now, so nothing refers to the
        // connection when it closes, ahead of the unlinking.
        conn.reset();
        throw clean_up(e, folder, *secure, entry);
    } catch (const std::exception& e) {
        conn.reset();
        // Other exceptions, such as std::bad_alloc, become an Error with their text and get the
        // same clean-up.
        throw clean_up(Error(e.what()), folder, *secure, entry);
    }
}

void checkpoint_after_erasure(sqlite::Connection& conn) noexcept {
    try {
        // TRUNCATE cuts the log file to zero bytes; the weaker modes can leave old frames in it.
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
    }
}

Store Store::open_with_secure_store(const fs::path& folder, std::shared_ptr<secure_store::SecureStore> secure) {
    const fs::path path = folder / DATABASE_FILE;
    std::error_code ec;
    // With an error code passed, a path that cannot be examined answers false as well and gets the
    // same message as a missing file.
    if (!fs::is_regular_file(path, ec)) throw Error(i18n::text("urządzenie nie jest zainicjowane; uruchom init", "device not initialized; run init"));
    // One connection, which changes nothing (not even the journal mode) before
    // the file has passed the checks.
    sqlite::Connection conn =
        sqlite::Connection::open(path, {sqlite::Mode::read_write, sqlite::DEFAULT_BUSY_TIMEOUT, false});
    {
        sqlite::Connection& ro = conn;
        const std::int64_t version = ro.user_version();
        if (version > SCHEMA_VERSION) throw Error(i18n::text("bazę danych utworzyła nowsza wersja programu", "database created by a newer version"));
        if (version < OLDEST_MIGRATED_VERSION)
            throw Error(i18n::format(
                "ten profil pochodzi sprzed przeniesienia pól QSO na nazwy ADIF (schemat v{}, oczekiwany v{}); "
                "podpisy nie przetrwają zmiany nazw, więc utwórz nowy profil i ponownie sparuj urządzenia",
                "this profile predates QSO fields moving onto ADIF names (schema v{}, expected v{}); "
                "signatures cannot survive the rename, so create a new profile and pair the devices again",
                version, SCHEMA_VERSION));
        // Only whether the row reads matters here. A creation cut off before its commit leaves a
        // schema without this row and is refused at this point.
        try {
            (void)get_meta<PublicIdentity>(ro, IDENTITY_KEY);
        } catch (const Error& e) {
            throw Error(i18n::text("nieprawidłowy albo niekompletny profil", "invalid or incomplete profile"), e);
        }
    }
    conn.apply_settings();
    migrate(conn);
    // Secure storage has not been called yet; identity() does that, so opening alone waits on no
    // unlock prompt.
    return Store(std::move(conn), std::move(secure));
}

model::Context Store::context() {
    try {
        return get_meta<model::Context>(conn_, CONTEXT_KEY);
    } catch (const Error& e) {
        // A context row that does not parse ends here as well as a missing one; the cause is kept
        // in the error.
        throw Error(i18n::text("urządzenie nie dołączyło do wspólnego dziennika", "device has not joined a collection"), e);
    }
}

Identity Store::identity() {
    const PublicIdentity pub = get_meta<PublicIdentity>(conn_, IDENTITY_KEY);
    const base::SecretBuffer bytes = secure_->read(pub.secret_id);
    std::optional<IdentitySecrets> parsed;
    try {
        parsed.emplace(IdentitySecrets::from_bytes(bytes));
    } catch (const Error&) {
        // The reader's text is dropped: it might quote part of the entry.
        throw Error("invalid identity in secure storage");
    }
    IdentitySecrets& s = *parsed;
    // The result is dropped: the call gives a malformed transport key its own message before a
    // public key is derived from it.
    try {
        (void)crypto::bytes32(s.transport_secret.view());
    } catch (const Error&) {
        throw Error("invalid transport key in secure storage");
    }
    // An entry belonging to another device would parse well, but its signatures would not match
    // the signing key in this device's grant.
    if (crypto::public_of(s.signing_secret.view()) != pub.device.signing_key)
        throw Error("secure storage signing key does not match profile");
    if (crypto::x25519_public_of(s.transport_secret.view()) != pub.device.transport_key)
        throw Error("secure storage transport key does not match profile");
    // Refuses both ways: an administrator's profile whose entry lacks the authority secret, and an
    // ordinary one whose entry has it.
    if (s.authority_secret.has_value() != pub.has_authority)
        throw Error("secure storage authority does not match profile");
    // Without an authority secret context() is not called, so a device that has not joined yet can
    // still read its identity.
    if (s.authority_secret) {
        const std::string authority = crypto::public_of(s.authority_secret->view());
        if (authority != context().authority) throw Error("secure storage authority key does not match collection");
    }
    return Identity{pub.device, std::move(s.signing_secret), std::move(s.transport_secret),
                    std::move(s.authority_secret)};
}

}  // namespace kelvorn::store
