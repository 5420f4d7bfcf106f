#include "sqlite/turns.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "sqlite/sqlite.hpp"

namespace kelvorn::sqlite {

namespace {

struct Turns {
    std::mutex mutex;
    std::condition_variable begun;
    // Tickets in the order writers began to wait, over every file, so that a
    // file whose waiters all left and came again never reuses an older one.
    std::uint64_t next = 0;
    std::map<std::string, std::set<std::uint64_t>> waiting;  // by file; none empty
};

// Never destroyed: a connection may still begin a transaction while the
// process exits.
Turns& turns() {
    static Turns* t = new Turns;
    return *t;
}

std::string file_of(sqlite3* db) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name ? name : "";
}

}  // namespace

namespace detail {

Waiting::Waiting(sqlite3* db) : file_(file_of(db)) {
    if (file_.empty()) return;
    Turns& t = turns();
    const std::lock_guard lock(t.mutex);
    ticket_ = t.next++;
    t.waiting[file_].insert(ticket_);
}

Waiting::~Waiting() {
    if (file_.empty()) return;
    Turns& t = turns();
    {
        const std::lock_guard lock(t.mutex);
        const auto file = t.waiting.find(file_);
        file->second.erase(ticket_);
        if (file->second.empty()) t.waiting.erase(file);
    }
    t.begun.notify_all();
}

}  // namespace detail

void give_way(const Connection& connection, std::chrono::milliseconds bound) {
    const std::string file = file_of(connection.handle());
    if (file.empty()) return;
    Turns& t = turns();
    std::unique_lock lock(t.mutex);
    const std::uint64_t before = t.next;
    (void)t.begun.wait_for(lock, bound, [&] {
        const auto found = t.waiting.find(file);
        return found == t.waiting.end() || *found->second.begin() >= before;
    });
}

std::size_t writers_waiting(const Connection& connection) {
    const std::string file = file_of(connection.handle());
    if (file.empty()) return 0;
    Turns& t = turns();
    const std::lock_guard lock(t.mutex);
    const auto found = t.waiting.find(file);
    return found == t.waiting.end() ? 0 : found->second.size();
}

}  // namespace kelvorn::sqlite
