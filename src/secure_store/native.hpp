#pragma once
// What SystemSecureStore shares with nothing else: the process-wide lock and the
// addressing of an entry. Kept out of secure_store.hpp so that its includers do
// not pull in GLib.
#include <mutex>
#include <string>

#include <glib.h>

#include "base/uuid.hpp"

namespace kelvorn::secure_store::native {

// Held around every call into the Secret Service, for the whole operation, in
// every thread and logbook of the process, so that the check and the write of a
// create cannot interleave with another create. A std::mutex cannot be left
// broken by a thread that fails while holding it (the guard releases it during
// unwinding), so there is no "lock failed" outcome to handle.
extern std::mutex ACCESS;

// The attributes that address one entry: service and account. Building them is
// local work that cannot fail, so the "cannot access" outcome of addressing does
// not arise with this client.
class Entry {
public:
    explicit Entry(const base::Uuid& id);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    const std::string& account() const noexcept { return account_; }
    GHashTable* attributes() const noexcept { return attributes_; }

private:
    std::string account_;
    GHashTable* attributes_;
};

}  // namespace kelvorn::secure_store::native
