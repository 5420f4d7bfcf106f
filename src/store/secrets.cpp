#include "store/secrets.hpp"

#include <fmt/core.h>

#include "base/error.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

base::Uuid swap_secret(Store& store, const base::SecretBuffer& secret, const SecretPut& put) {
    secure_store::SecureStore& secure = *store.secure_store();
    const base::Uuid fresh = base::Uuid::v4();
    std::optional<base::Uuid> replaced;
    // The keyring may wait on an unlock prompt for as long as the person takes:
    // the entry is made before the write lock is taken, so no other writer
    // (a contact logged meanwhile) waits for it.
    secure.create(fresh, secret);
    try {
        // One write transaction around read, change and save, so that two
        // commands setting accounts at once cannot lose one of them.
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        replaced = put(fresh);
        tx.commit();
    } catch (const Error& e) {
        // No record names the new entry; a secret nobody can reach is not left behind.
        try {
            secure.remove(fresh);
        } catch (const Error&) {
            throw kelvorn::fault(fmt::format("could not remove the new secret entry {}", fresh.to_string()), e);
        }
        throw;
    }
    if (replaced && *replaced != fresh) secure.remove(*replaced);
    return fresh;
}

void drop_secret(Store& store, const SecretDrop& drop) {
    std::optional<base::Uuid> dropped;
    {
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        dropped = drop();
        if (!dropped) return;
        tx.commit();
    }
    store.secure_store()->remove(*dropped);
}

}  // namespace kelvorn::store
