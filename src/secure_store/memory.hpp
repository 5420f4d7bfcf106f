#pragma once
// An in-memory SecureStore for tests of its callers: it keeps the contract of the
// real one (create never replaces, removing nothing succeeds, the same messages)
// and can be told to fail, lock up or hand back other bytes than were stored.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "secure_store/secure_store.hpp"

namespace kelvorn::secure_store {

enum class Operation { create, read, remove };

class MemorySecureStore final : public SecureStore {
public:
    void create(const base::Uuid& id, const base::SecretBuffer& secret) override;
    base::SecretBuffer read(const base::Uuid& id) override;
    void remove(const base::Uuid& id) override;

    // Calls of `op` fail with `error` and change nothing: the next `times` calls,
    // or every call until heal() when no count is given.
    void fail(Operation op, Error error, std::optional<std::size_t> times = std::nullopt);
    void heal(Operation op);
    void heal_all();

    // Like a locked credential store whose unlock is refused: create and read
    // fail as "unavailable", remove as "cannot remove". Injected failures win.
    void set_locked(bool locked);

    // Every successful read passes its bytes through `alter` before handing them
    // back; an empty function stops that. The stored bytes stay as they were.
    void alter_reads(std::function<void(base::SecretBuffer&)> alter);

    // `before` runs at the start of every call, outside the store's own lock, so
    // that it may wait (a slow unlock prompt) or write elsewhere meanwhile; an
    // empty function stops that.
    void watch(std::function<void(Operation)> before);

    // Calls so far, failed ones included.
    std::size_t calls(Operation op) const;
    std::size_t size() const;
    bool contains(const base::Uuid& id) const;
    std::vector<base::Uuid> ids() const;

private:
    struct Fault {
        Error error;
        std::optional<std::size_t> remaining;
    };
    // Counts the call and throws an injected failure; the caller holds mutex_.
    void enter(Operation op);
    void announce(Operation op);

    mutable std::mutex mutex_;
    std::map<base::Uuid, base::SecretBuffer> entries_;
    std::map<Operation, Fault> faults_;
    std::map<Operation, std::size_t> calls_;
    bool locked_ = false;
    std::function<void(base::SecretBuffer&)> alter_;
    std::function<void(Operation)> before_;
};

}  // namespace kelvorn::secure_store
