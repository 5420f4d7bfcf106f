// The file layer every connection of this program opens its database through:
// the system's own layer, except for how a write-ahead log file is opened.
//
// The system layer opens a log with create rights even when the file is
// already there, and a log opened that way syncs its folder on its first sync,
// so that the file's name survives a power cut. Every command opens a fresh
// connection, so every command that writes paid for that folder sync, although
// the log it writes to is, most of the time, held open by another connection
// of this program that made its name durable long before. Here a log is opened
// without create rights (and so without the folder sync) only when another
// handle of this process holds the very same file open and has already passed
// a sync that included the folder: that name cannot have been moved away since,
// because SQLite removes a log only when the last connection to the database
// closes. In every other case the log is opened as the system layer opens it.
#include "sqlite/files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace kelvorn::sqlite {

namespace {

constexpr const char* NAME = "kelvorn";

using FileKey = std::pair<dev_t, ino_t>;

struct LogState {
    int handles = 0;
    bool named_durably = false;  // a handle's sync has included the folder
};

// Neither is ever destroyed: a thread that closes a logbook while the program
// exits (a dialler that let go of its facade, say) would otherwise find them
// torn down under it by the exit's destructors.
std::mutex& logs_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::map<FileKey, LogState>& logs() {
    static auto* held = new std::map<FileKey, LogState>;
    return *held;
}

std::atomic<std::uint64_t> left_out{0};

sqlite3_vfs* system_layer = nullptr;
sqlite3_vfs layer;

// A log file: this header, then the system layer's own file object.
struct LogFile {
    sqlite3_file base;
    FileKey key;
    bool registered;
    bool folder_sync_due;  // opened with create rights: the system layer syncs the folder at the first sync
};

constexpr std::size_t HEADER = (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);

sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + HEADER);
}
LogFile* outer(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

bool key_of(const char* path, FileKey& key) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

// Another handle of this process holds the file at `path` and has synced its folder.
bool durably_named_and_held(const char* path, FileKey& key) {
    if (!key_of(path, key)) return false;
    std::lock_guard lock(logs_mutex());
    const auto it = logs().find(key);
    return it != logs().end() && it->second.handles > 0 && it->second.named_durably;
}

// Counts a new handle of the file `key` when the file is still held and its
// folder synced; the check and the count under one lock, so that the holders
// cannot all let go in between.
bool join_durable_holders(const FileKey& key) {
    std::lock_guard lock(logs_mutex());
    const auto it = logs().find(key);
    if (it == logs().end() || it->second.handles <= 0 || !it->second.named_durably) return false;
    ++it->second.handles;
    return true;
}

int log_close(sqlite3_file* file) {
    LogFile* log = outer(file);
    sqlite3_file* real = inner(file);
    const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    if (log->registered) {
        std::lock_guard lock(logs_mutex());
        const auto it = logs().find(log->key);
        if (it != logs().end() && --it->second.handles <= 0) logs().erase(it);
        log->registered = false;
    }
    return rc;
}

int log_sync(sqlite3_file* file, int flags) {
    LogFile* log = outer(file);
    sqlite3_file* real = inner(file);
    const int rc = real->pMethods->xSync(real, flags);
    if (rc == SQLITE_OK && log->folder_sync_due) {
        log->folder_sync_due = false;
        if (log->registered) {
            std::lock_guard lock(logs_mutex());
            const auto it = logs().find(log->key);
            if (it != logs().end()) it->second.named_durably = true;
        }
    }
    return rc;
}

int log_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xRead(r, buf, n, off);
}
int log_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xWrite(r, buf, n, off);
}
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xTruncate(r, size);
}
int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xFileSize(r, size);
}
int log_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xLock(r, level);
}
int log_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xUnlock(r, level);
}
int log_check_reserved(sqlite3_file* f, int* out) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int log_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int log_sector_size(sqlite3_file* f) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xSectorSize(r);
}
int log_device_characteristics(sqlite3_file* f) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
int log_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xShmMap(r, page, size, extend, out);
}
int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void log_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = inner(f);
    r->pMethods->xShmBarrier(r);
}
int log_shm_unmap(sqlite3_file* f, int remove) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xShmUnmap(r, remove);
}
int log_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xFetch(r, off, n, out);
}
int log_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    sqlite3_file* r = inner(f);
    return r->pMethods->xUnfetch(r, off, p);
}

// Version 1 methods for a system layer that has only those: SQLite then never
// asks for the shared-memory or mapping ones.
const sqlite3_io_methods log_methods_v1 = {
    1, log_close, log_read, log_write, log_truncate, log_sync, log_file_size, log_lock, log_unlock,
    log_check_reserved, log_file_control, log_sector_size, log_device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
const sqlite3_io_methods log_methods_v3 = {
    3, log_close, log_read, log_write, log_truncate, log_sync, log_file_size, log_lock, log_unlock,
    log_check_reserved, log_file_control, log_sector_size, log_device_characteristics,
    log_shm_map, log_shm_lock, log_shm_barrier, log_shm_unmap, log_fetch, log_unfetch,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    if (!(flags & SQLITE_OPEN_WAL) || !name) return system_layer->xOpen(system_layer, name, file, flags, out_flags);

    LogFile* log = outer(file);
    sqlite3_file* real = inner(file);
    file->pMethods = nullptr;
    real->pMethods = nullptr;
    log->registered = false;

    const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
    FileKey before{};
    bool plain = create && durably_named_and_held(name, before);
    int rc = SQLITE_CANTOPEN;
    if (plain) {
        rc = system_layer->xOpen(system_layer, name, real, flags & ~SQLITE_OPEN_CREATE, out_flags);
        FileKey now{};
        if (rc == SQLITE_OK && !(key_of(name, now) && now == before && join_durable_holders(now))) {
            // Gone, replaced or let go since it was looked at: what was opened
            // may not be the file whose name is durable.
            real->pMethods->xClose(real);
            rc = SQLITE_CANTOPEN;
        }
        if (rc != SQLITE_OK) {
            real->pMethods = nullptr;
            plain = false;
        }
    }
    if (!plain) rc = system_layer->xOpen(system_layer, name, real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // The system layer leaves nothing open when it fails.
        real->pMethods = nullptr;
        return rc;
    }
    if (plain) {
        log->key = before;
        log->registered = true;
        left_out.fetch_add(1, std::memory_order_relaxed);
    } else if (key_of(name, log->key)) {
        std::lock_guard lock(logs_mutex());
        ++logs()[log->key].handles;
        log->registered = true;
    }
    // A file that cannot be looked at is used as opened, and never lends its
    // folder sync to another handle.
    log->folder_sync_due = create && !plain;
    file->pMethods = real->pMethods->iVersion >= 3 ? &log_methods_v3 : &log_methods_v1;
    return SQLITE_OK;
}

}  // namespace

const char* file_layer() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // Counting every allocation costs SQLite a lock and two counters each
        // time, a tenth of a fresh connection's first read (the schema is many
        // small allocations), and nothing here reads the counts or sets a
        // memory limit. Only taken before the library starts (finding the
        // layer below starts it); refused later, and then nothing changes.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        if (!system) return;
        system_layer = system;
        layer = *system;
        layer.pNext = nullptr;
        layer.zName = NAME;
        layer.szOsFile = static_cast<int>(HEADER) + system->szOsFile;
        layer.xOpen = open_file;
        ready = sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
    });
    // Without it the connections use the system layer as it is.
    return ready ? NAME : nullptr;
}

std::uint64_t folder_syncs_left_out() noexcept { return left_out.load(std::memory_order_relaxed); }

}  // namespace kelvorn::sqlite
