#pragma once
// The one way a logbook replaces or drops the secret of a service account: the
// meta record names a secure-storage entry by UUID, never the secret itself.
//
// A swap creates a fresh entry before any write lock is taken (a keyring may
// hold a call on an unlock prompt), then in one IMMEDIATE transaction lets the
// caller put the entry's id into its stored record, and commits. A failure
// after the entry was made removes it again, so no record is left naming
// nothing and no secret is left that no record names. The entry the record
// named before is removed only after the commit; a failure of that removal is
// the caller's error (the new account is stored and in use).
//
// A drop writes the record without the account first, then removes the entry;
// a removal that fails after the commit is the caller's error too.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::store {

// Changes the stored state inside the transaction to name `fresh`, answering
// the id it no longer names.
using SecretPut = std::function<std::optional<base::Uuid>(const base::Uuid& fresh)>;
// Changes the stored state inside the transaction, answering the id it no
// longer names; none when nothing changed (and then nothing is written).
using SecretDrop = std::function<std::optional<base::Uuid>()>;

// The new entry's id.
base::Uuid swap_secret(Store& store, const base::SecretBuffer& secret, const SecretPut& put);
void drop_secret(Store& store, const SecretDrop& drop);

// The same over a map stored as one meta value under `key` (a missing key is
// an empty map): `put(map, fresh)` answers the replaced id, `drop(map)` the
// dropped one (none: nothing to drop, nothing written).
template <class Map, class Put>
base::Uuid swap_secret_in(Store& store, std::string_view key, const base::SecretBuffer& secret, Put&& put) {
    return swap_secret(store, secret, [&](const base::Uuid& fresh) -> std::optional<base::Uuid> {
        Map map = get_json<Map>(store.connection(), Table::meta, key).value_or(Map{});
        std::optional<base::Uuid> replaced = put(map, fresh);
        set_meta(store.connection(), key, map);
        return replaced;
    });
}

template <class Map, class Drop>
void drop_secret_in(Store& store, std::string_view key, Drop&& drop) {
    drop_secret(store, [&]() -> std::optional<base::Uuid> {
        Map map = get_json<Map>(store.connection(), Table::meta, key).value_or(Map{});
        std::optional<base::Uuid> dropped = drop(map);
        if (dropped) set_meta(store.connection(), key, map);
        return dropped;
    });
}

// Drops the account `name` of a stored map of accounts, each naming its entry
// in `secret`; nothing happens when the map has no such account.
template <class Map>
void drop_account_secret(Store& store, std::string_view key, std::string_view name) {
    drop_secret_in<Map>(store, key, [&](Map& map) -> std::optional<base::Uuid> {
        auto it = map.find(std::string(name));
        if (it == map.end()) return std::nullopt;
        const base::Uuid dropped = it->second.secret;
        map.erase(it);
        return dropped;
    });
}

// The entries a map of accounts names, in the map's order.
template <class Map>
std::vector<base::Uuid> account_secrets(const Map& map) {
    std::vector<base::Uuid> ids;
    ids.reserve(map.size());
    for (const auto& [name, account] : map) ids.push_back(account.secret);
    return ids;
}

}  // namespace kelvorn::store
