#pragma once
// The open profile of one logbook on one device: one SQLite connection to
// "kelvorn.sqlite3" in the profile folder and a shared handle of the secure
// storage that holds the device's secrets. Owned by one command or thread.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "secure_store/secure_store.hpp"
#include "sqlite/sqlite.hpp"
#include "store/identity.hpp"
#include "store/lookup.hpp"
#include "store/schema.hpp"
#include "store/tables.hpp"

namespace kelvorn::store {

inline constexpr std::string_view DATABASE_FILE = "kelvorn.sqlite3";
// In the order creation tests and clean-up removes them.
inline constexpr std::string_view COMPANION_FILES[] = {
    "kelvorn.sqlite3-wal", "kelvorn.sqlite3-shm", "kelvorn.sqlite3-journal"};

// The collection a new profile starts: its id and the authority secret as 64
// lowercase hex characters.
struct NewCollection {
    base::Uuid collection;
    base::SecretBuffer authority_secret;
};

// The checks every stored or received grant passes: the authority's signature,
// the collection, a usable device record.
void check_grant(const crypto::Signed<model::Grant>& grant, const model::Context& context);

class Store {
public:
    // A new profile; with `new_collection`, this device becomes the administrator
    // of a collection made here.
    static Store init_with_secure_store(const std::filesystem::path& folder, std::string_view device_name,
                                        bool new_collection,
                                        std::shared_ptr<secure_store::SecureStore> secure);

    // A new profile and the id of its secure-storage entry. All or nothing: a
    // failure removes the entry and the database files it made. The collection's
    // authority secret is wiped when the call ends, however it ends.
    static std::pair<Store, base::Uuid> create_with_secret_id(
        const std::filesystem::path& folder, std::string_view device_name,
        std::optional<NewCollection> collection, std::shared_ptr<secure_store::SecureStore> secure);

    // An existing profile, migrated to the current schema.
    static Store open_with_secure_store(const std::filesystem::path& folder,
                                        std::shared_ptr<secure_store::SecureStore> secure);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // The identity with every secret checked against the public part; writes nothing.
    Identity identity();
    // The collection of the profile, or "device has not joined a collection".
    model::Context context();

    // True exactly when the signed setting "listener" is "yes".
    bool listener();

    // ---- membership and signed settings --------------------------------------
    // This device's own grant, or "no device grant".
    crypto::Signed<model::Grant> grant();
    // Checks a device's grant against the collection and its transport key, and
    // that the device is not revoked; writes nothing.
    void authorize(const crypto::Signed<model::Grant>& grant, std::string_view transport_key);
    // The value of the latest signed version of `key`.
    std::optional<std::string> setting(std::string_view key);
    // Whole key to latest value, for every key that starts with `prefix`.
    std::map<std::string, std::string> settings_under(std::string_view prefix);
    // Signs and stores a new version of `key`; opens no transaction of its own.
    void write_setting(std::string_view key, std::string_view value);

    // ---- names ---------------------------------------------------------------
    // Device UUID to its latest "device_name:" setting.
    std::map<base::Uuid, std::string> device_names();
    // The record with its name replaced by the device's current shown name.
    model::Device named(model::Device device);
    std::string logbook_name();
    void set_logbook_name(std::string_view name);
    void rename_device(std::string_view name);
    // A call with a dash is a listener's number: only a listener's logbook takes
    // one, as the station call sign or as the operator.
    void own_calls_fit(std::string_view station_callsign, std::string_view operator_call);
    void set_relay(const std::optional<std::string>& address);

    // ---- call-sign lookup accounts and cache ---------------------------------
    std::vector<LookupAccount> lookup_accounts();
    std::optional<LookupAccount> lookup_account();
    // Adds or replaces (in its place) the account of `provider`; the password
    // goes to a new secure-storage entry, which is removed again when the list
    // cannot be saved.
    LookupAccount set_lookup_account(LookupProvider provider, std::string_view username, std::string_view password);
    void move_lookup_account(LookupProvider provider, bool up);
    // Every account when no provider is given.
    void remove_lookup_account(std::optional<LookupProvider> provider);
    void save_lookup_accounts(const std::vector<LookupAccount>& accounts);
    base::SecretBuffer lookup_password_of(const LookupAccount& account);
    // `profile` is the merged answer, with its "call".
    void cache_lookup(const json::Value& profile, const std::map<std::string, std::string>& sources);
    std::optional<CachedProfile> cached_lookup(std::string_view call);

    // What write_setting takes the time from; tests hand in a manual clock.
    void set_clock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }

    sqlite::Connection& connection() noexcept { return conn_; }
    const std::shared_ptr<secure_store::SecureStore>& secure_store() const noexcept { return secure_; }

private:
    Store(sqlite::Connection conn, std::shared_ptr<secure_store::SecureStore> secure) noexcept
        : conn_(std::move(conn)), secure_(std::move(secure)), clock_(std::make_shared<base::SystemClock>()) {}

    sqlite::Connection conn_;
    std::shared_ptr<secure_store::SecureStore> secure_;
    std::shared_ptr<base::Clock> clock_;
};

}  // namespace kelvorn::store
