#pragma once
// Whether a keyring call is made while a write transaction holds a logbook's
// database: a keyring may wait on an unlock prompt for as long as the person
// takes, and every other writer would wait (and fail) meanwhile.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "secure_store/memory.hpp"

namespace kelvorn::test {

// True when some connection holds the write lock of the database at `path`: a
// connection of its own tries to take it without waiting.
inline bool write_locked(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_BUSY;
}

inline const char* operation_name(secure_store::Operation op) {
    switch (op) {
        case secure_store::Operation::create: return "create";
        case secure_store::Operation::read: return "read";
        case secure_store::Operation::remove: return "remove";
    }
    return "?";
}

// Watches every call of `secure` from construction to destruction and keeps
// those made while one of `databases` was write-locked; `also` then runs in the
// call, as a slow keyring lets other work run while it waits.
class KeyringWatch {
public:
    KeyringWatch(std::shared_ptr<secure_store::MemorySecureStore> secure,
                 std::vector<std::filesystem::path> databases,
                 std::function<void(secure_store::Operation)> also = {})
        : secure_(std::move(secure)), state_(std::make_shared<State>()) {
        state_->databases = std::move(databases);
        secure_->watch([state = state_, also = std::move(also)](secure_store::Operation op) {
            {
                std::lock_guard lock(state->mutex);
                ++state->calls;
                for (const std::filesystem::path& db : state->databases)
                    if (write_locked(db))
                        state->inside.push_back(std::string(operation_name(op)) + " in " + db.filename().string());
            }
            if (also) also(op);
        });
    }
    ~KeyringWatch() { secure_->watch({}); }
    KeyringWatch(const KeyringWatch&) = delete;
    KeyringWatch& operator=(const KeyringWatch&) = delete;

    // The calls made under a write lock, as "read in <database>".
    std::vector<std::string> inside() const {
        std::lock_guard lock(state_->mutex);
        return state_->inside;
    }
    std::size_t calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::filesystem::path> databases;
        std::vector<std::string> inside;
        std::size_t calls = 0;
    };
    std::shared_ptr<secure_store::MemorySecureStore> secure_;
    std::shared_ptr<State> state_;
};

}  // namespace kelvorn::test
