/*
 * Runs the kit commands by passing values between the kit module and the store. Export goes from
 * an open store through seal to a new file and last to a meta entry; restore goes from a file
 * through open to a new database. Nothing is caught here, so a throw ends the command and the
 * order of steps decides what is already on disk by then.
 */
#include "recovery/commands.hpp"

#include <utility>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::recovery {

namespace {

// Rounds down, where plain division would round towards zero: 1999 gives 1, -1 gives -1 and -1001
// gives -2.
std::int64_t floor_seconds(std::int64_t millis) noexcept {
    return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}


}  // namespace

KitHeader export_recovery(const std::filesystem::path& path, std::string_view passphrase, base::Clock& clock,
                          const std::function<store::Store()>& open_store) {
    const std::int64_t started = floor_seconds(clock.now_unix_millis());
    store::Store store = open_store();
    const model::Context context = store.context();
    const store::Identity identity = store.identity();
    if (!identity.authority_secret)
        throw Error(i18n::text(
            "to urządzenie nie ma klucza administratora kolekcji; pakiet tworzy replika, która ten log założyła",
            "this device does not hold the collection's administrator key; the kit is made by the replica "
            "that created this log"));
    const std::string created_at = base::format_utc_seconds(clock.now_unix_millis());
    Kit kit = seal(context.collection, identity.authority_secret->view(), passphrase, created_at);
    write_kit(path, kit);
    // Comes after write_kit, so a refused or failed write keeps the previously recorded time.
    store::set_meta(store.connection(), RECOVERY_KIT_AT, started);
    return std::move(kit.header);
}

KitHeader inspect_recovery(const std::filesystem::path& path) { return read_kit(path).header; }

void restore_recovery(const std::filesystem::path& path, std::string_view passphrase, std::string_view name,
                      const std::optional<std::filesystem::path>& backup, const std::filesystem::path& folder,
                      std::shared_ptr<secure_store::SecureStore> secure, const BackupReader& read_backup) {
    const Kit kit = read_kit(path);
    base::SecretBuffer secret = open(kit, passphrase);
    const base::Uuid collection = kit.header.collection;
    std::optional<store::Bundle> bundle;
    // Runs after open has accepted the passphrase and authenticated the header, so the backup is
    // compared with a collection and authority that are known to belong to the secret.
    if (backup) bundle = read_backup(*backup, model::Context{collection, kit.header.authority});
    const std::string_view device_name = unicode::trim(name);
    if (bundle) {
        store::Store::restore_bundle_with_secure_store(folder, device_name, *bundle, collection, std::move(secret),
                                                       std::move(secure));
    } else {
        // Only the database is wanted; the store closes here.
        (void)store::Store::create_with_secret_id(folder, device_name, store::NewCollection{collection, std::move(secret)},
                                                  std::move(secure));
    }
}

}  // namespace kelvorn::recovery
