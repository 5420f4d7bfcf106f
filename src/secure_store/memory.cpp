/*
 * Keeps secrets in a map and plays a credential store whose failures can be scripted. Each create,
 * read and remove first runs the watcher unlocked, then takes the mutex, then passes enter, which
 * counts the call and may throw, and only after that touches the entries. The methods that script
 * faults, locking, alteration and watching change state under the same mutex, so they may be
 * called while other threads use the store.
 */
#include "secure_store/memory.hpp"

#include <string>
#include <utility>

namespace kelvorn::secure_store {

void MemorySecureStore::enter(Operation op) {
    // Counted before anything can throw, so failed calls show up in calls().
    ++calls_[op];
    const auto it = faults_.find(op);
    if (it != faults_.end()) {
        // Copied first, because erasing the spent fault destroys the stored error. With 2
        // remaining, the first call leaves 1, the second erases the fault and still throws, and
        // the third goes through.
        Error error = it->second.error;
        if (it->second.remaining && --*it->second.remaining == 0) faults_.erase(it);
        throw error;
    }
    if (locked_) {
        if (op == Operation::remove) throw Error(std::string(CANNOT_REMOVE));
        throw Error(std::string(UNAVAILABLE), std::string(UNAVAILABLE_MARKER));
    }
}

void MemorySecureStore::announce(Operation op) {
    std::function<void(Operation)> before;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and run outside it, so the watcher can use this store or replace
        // itself without deadlock.
        before = before_;
    }
    if (before) before(op);
}

void MemorySecureStore::create(const base::Uuid& id, const base::SecretBuffer& secret) {
    announce(Operation::create);
    std::lock_guard lock(mutex_);
    enter(Operation::create);
    // Comes after enter, so a locked store reports itself unavailable without revealing whether
    // the entry exists.
    if (entries_.count(id)) throw Error(std::string(ALREADY_EXISTS), std::string(EXISTS_MARKER));
    entries_.emplace(id, base::SecretBuffer(secret.bytes()));
}

base::SecretBuffer MemorySecureStore::read(const base::Uuid& id) {
    announce(Operation::read);
    std::lock_guard lock(mutex_);
    enter(Operation::read);
    const auto it = entries_.find(id);
    if (it == entries_.end()) throw Error(std::string(MISSING), std::string(MISSING_MARKER));
    base::SecretBuffer copy(it->second.bytes());
    // Runs on the copy with mutex_ held, so the function must not call back into this store.
    if (alter_) alter_(copy);
    return copy;
}

void MemorySecureStore::remove(const base::Uuid& id) {
    announce(Operation::remove);
    std::lock_guard lock(mutex_);
    enter(Operation::remove);
    entries_.erase(id);
}

void MemorySecureStore::fail(Operation op, Error error, std::optional<std::size_t> times) {
    std::lock_guard lock(mutex_);
    // Zero clears the fault; stored as a count, it would wrap around on the first decrement.
    if (times && *times == 0) {
        faults_.erase(op);
        return;
    }
    faults_.insert_or_assign(op, Fault{std::move(error), times});
}

void MemorySecureStore::heal(Operation op) {
    std::lock_guard lock(mutex_);
    faults_.erase(op);
}

void MemorySecureStore::heal_all() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void MemorySecureStore::watch(std::function<void(Operation)> before) {
    std::lock_guard lock(mutex_);
    before_ = std::move(before);
}

void MemorySecureStore::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void MemorySecureStore::alter_reads(std::function<void(base::SecretBuffer&)> alter) {
    std::lock_guard lock(mutex_);
    alter_ = std::move(alter);
}

std::size_t MemorySecureStore::calls(Operation op) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::size_t MemorySecureStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool MemorySecureStore::contains(const base::Uuid& id) const {
    std::lock_guard lock(mutex_);
    return entries_.count(id) != 0;
}

std::vector<base::Uuid> MemorySecureStore::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<base::Uuid> out;
    for (const auto& [id, _] : entries_) out.push_back(id);
    return out;
}

}  // namespace kelvorn::secure_store
