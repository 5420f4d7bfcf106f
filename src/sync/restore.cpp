// A collection brought back on a new device from its authority secret and a
// backup's bundle. The profile is built in a folder of its own inside the
// profile folder and moved into place only when complete, so that a failure
// leaves neither a half-built profile nor an orphaned secret behind.
#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <string>

#include "base/error.hpp"
#include "base/file.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMPORARY_PREFIX = ".kelvorn-restore-";

[[noreturn]] void fail_errno(std::string_view what, const fs::path& path, int err) {
    throw Error(fmt::format("{} {}: {}", what, path.string(), i18n::system_text(err)));
}

// Anything under one of the database's names, a dangling link included, is a
// profile someone may still need.
void refuse_existing_profile(const fs::path& folder) {
    auto check = [&](std::string_view name) {
        const fs::path p = folder / name;
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0)
            throw Error(i18n::text("tu jest już profil SQLite; zachowaj go i użyj nowego folderu danych", "existing SQLite profile; preserve it and use a new data directory"));
        if (errno != ENOENT) fail_errno(i18n::text("nie można sprawdzić", "cannot look up"), p, errno);
    };
    check(DATABASE_FILE);
    for (std::string_view name : COMPANION_FILES) check(name);
}

// A fresh folder of random name; a name already there is never reused.
fs::path make_temporary(const fs::path& folder) {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    for (;;) {
        std::string name(TEMPORARY_PREFIX);
        for (int i = 0; i < 6; ++i) name.push_back(ALPHABET[pick(device)]);
        const fs::path p = folder / name;
        if (::mkdir(p.c_str(), 0700) == 0) return p;
        if (errno != EEXIST) fail_errno(i18n::text("nie można utworzyć", "cannot create"), p, errno);
    }
}

void remove_tree(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The database's own file leaves write-ahead logging (which checkpoints the log
// into it and removes the companions), then the connection is closed with no
// statement left behind.
void close_database(Store store) {
    sqlite::Connection& conn = store.connection();
    detail::leave_write_ahead_log(conn);
    conn.flush_cache();
    // The connection closes when the store is dropped; SQLite refuses to close
    // one that still has a statement, so that is checked while it can be reported.
    if (sqlite3_next_stmt(conn.handle(), nullptr) != nullptr)
        throw Error(sqlite3_errstr(SQLITE_BUSY));
}

}  // namespace

void detail::leave_write_ahead_log(sqlite::Connection& conn) {
    sqlite::Statement st = conn.prepare("PRAGMA journal_mode=DELETE");
    if (!st.step() || st.column_text(0) != "delete") throw kelvorn::fault("could not close the restored write-ahead log");
}

namespace {

void sync_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail_errno(i18n::text("nie można otworzyć", "cannot open"), p, errno);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail_errno(i18n::text("nie można utrwalić na dysku", "cannot flush"), p, err);
    }
    if (::close(fd) != 0) fail_errno(i18n::text("nie można zamknąć", "cannot close"), p, errno);
}

// Into place without replacing anything that appeared there meanwhile.
void move_no_clobber(const fs::path& from, const fs::path& to) {
    const base::NoReplaceMove moved = base::move_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    if (moved.error != 0) fail_errno(i18n::text("nie można przenieść odtworzonego profilu do", "cannot move the restored profile to"), to, moved.error);
    // A second name left by the link fallback goes with the temporary folder.
}

// After the new profile was created: its secure-storage entry goes, then the
// temporary folder with the database in it. The first error is what the caller
// sees, named under the orphan entry when that could not be removed.
[[noreturn]] void undo_restore(secure_store::SecureStore& secure, const base::Uuid& secret_id,
                               const fs::path& temporary, std::exception_ptr failure) {
    bool orphan = false;
    try {
        secure.remove(secret_id);
    } catch (...) {
        orphan = true;
    }
    remove_tree(temporary);
    if (!orphan) std::rethrow_exception(failure);
    const std::string message =
        fmt::format("restoration failed; remove orphan secure-storage entry {}", secret_id.to_string());
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        throw Error(message, e);
    } catch (const std::exception& e) {
        throw Error(message, Error(e.what()));
    }
}

}  // namespace

void Store::restore_bundle_with_secure_store(const fs::path& folder, std::string_view device_name,
                                             const Bundle& bundle, const base::Uuid& collection,
                                             base::SecretBuffer authority_secret,
                                             std::shared_ptr<secure_store::SecureStore> secure) {
    // The secret lives in this frame (or in the creation it is handed to) and is
    // wiped with it on every way out.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(i18n::format("nie można utworzyć {}: {}", "cannot create {}: {}", folder.string(), i18n::system_text(ec.value())));
    refuse_existing_profile(folder);
    if (::chmod(folder.c_str(), 0700) != 0) fail_errno(i18n::text("nie można zabezpieczyć", "cannot protect"), folder, errno);

    const fs::path temporary = make_temporary(folder);
    std::optional<std::pair<Store, base::Uuid>> created;
    try {
        created.emplace(Store::create_with_secret_id(temporary, device_name,
                                                     NewCollection{collection, std::move(authority_secret)}, secure));
    } catch (...) {
        remove_tree(temporary);
        throw;
    }
    const base::Uuid secret_id = created->second;
    try {
        created->first.merge(bundle);
        Store store = std::move(created->first);
        created.reset();
        close_database(std::move(store));
        sync_file(temporary / DATABASE_FILE);
        move_no_clobber(temporary / DATABASE_FILE, folder / DATABASE_FILE);
    } catch (...) {
        created.reset();
        undo_restore(*secure, secret_id, temporary, std::current_exception());
    }
    remove_tree(temporary);
}

}  // namespace kelvorn::store
