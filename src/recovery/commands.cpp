#include "recovery/commands.hpp"

#include <array>
#include <utility>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::recovery {

namespace {

constexpr std::array<json::FieldRule, 2> EXPORT_FIELDS{{{"path", true, false}, {"passphrase", true, false}}};
constexpr json::RecordShape EXPORT_SHAPE{"struct variant Request::ExportRecovery", EXPORT_FIELDS};

constexpr std::array<json::FieldRule, 1> INSPECT_FIELDS{{{"path", true, false}}};
constexpr json::RecordShape INSPECT_SHAPE{"struct variant Request::InspectRecovery", INSPECT_FIELDS};

constexpr std::array<json::FieldRule, 4> RESTORE_FIELDS{{
    {"path", true, false},
    {"passphrase", true, false},
    {"name", true, false},
    {"backup", false, false},
}};
constexpr json::RecordShape RESTORE_SHAPE{"struct variant Request::RestoreRecovery", RESTORE_FIELDS};

std::int64_t floor_seconds(std::int64_t millis) noexcept {
    return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

// "%Y-%m-%dT%H:%M:%SZ": the millisecond form without its fraction.
std::string utc_seconds_text(std::int64_t millis) {
    const std::string with_millis = base::format_utc_millis(floor_seconds(millis) * 1000);
    return with_millis.substr(0, 19) + "Z";
}

}  // namespace

ExportRecovery ExportRecovery::read(json::Input& in) {
    ExportRecovery r;
    json::read_record(in, EXPORT_SHAPE, [&](std::size_t i) {
        if (i == 0)
            in.read_string(r.path, "a string");
        else
            r.passphrase = json::read_secret(in);
    });
    return r;
}

InspectRecovery InspectRecovery::read(json::Input& in) {
    InspectRecovery r;
    json::read_record(in, INSPECT_SHAPE, [&](std::size_t) { in.read_string(r.path, "a string"); });
    return r;
}

RestoreRecovery RestoreRecovery::read(json::Input& in) {
    RestoreRecovery r;
    json::read_record(in, RESTORE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.path, "a string"); break;
            case 1: r.passphrase = json::read_secret(in); break;
            case 2: in.read_string(r.name, "a string"); break;
            default:
                if (in.take_null())
                    r.backup.reset();
                else
                    r.backup = in.read_string("a string");
                break;
        }
    });
    return r;
}

KitHeader export_recovery(const ExportRecovery& request, base::Clock& clock,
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
    const std::string created_at = utc_seconds_text(clock.now_unix_millis());
    Kit kit = seal(context.collection, identity.authority_secret->view(), request.passphrase.view(), created_at);
    write_kit(request.path, kit);
    store::set_meta(store.connection(), RECOVERY_KIT_AT, started);
    return std::move(kit.header);
}

KitHeader inspect_recovery(const InspectRecovery& request) { return read_kit(request.path).header; }

void restore_recovery(const RestoreRecovery& request, const std::filesystem::path& folder,
                      std::shared_ptr<secure_store::SecureStore> secure, const BackupReader& read_backup) {
    const Kit kit = read_kit(request.path);
    base::SecretBuffer secret = open(kit, request.passphrase.view());
    const base::Uuid collection = kit.header.collection;
    std::optional<store::Bundle> bundle;
    if (request.backup) bundle = read_backup(*request.backup, model::Context{collection, kit.header.authority});
    const std::string_view name = unicode::trim(request.name);
    if (bundle) {
        store::Store::restore_bundle_with_secure_store(folder, name, *bundle, collection, std::move(secret),
                                                       std::move(secure));
    } else {
        // Only the database is wanted; the store closes here.
        (void)store::Store::create_with_secret_id(folder, name, store::NewCollection{collection, std::move(secret)},
                                                  std::move(secure));
    }
}

}  // namespace kelvorn::recovery
