#pragma once
// The three recovery kit commands of a logbook, as functions of what they need:
// the facade's dispatcher reads the request, calls one of these and raises the
// change signal afterwards, failed or not. No passphrase or secret ever reaches
// a std::string here: the passphrase is read straight into a SecretBuffer.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "json/input.hpp"
#include "model/collection.hpp"
#include "recovery/kit.hpp"
#include "secure_store/secure_store.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"

namespace kelvorn::recovery {

// Meta key: when the last kit of this logbook was exported, whole Unix seconds.
inline constexpr std::string_view RECOVERY_KIT_AT = "recovery_kit_at";

// The request members beside "command", read strictly (object or positional form).
struct ExportRecovery {
    std::string path;
    base::SecretBuffer passphrase;
    static ExportRecovery read(json::Input& in);
};

struct InspectRecovery {
    std::string path;
    static InspectRecovery read(json::Input& in);
};

struct RestoreRecovery {
    std::string path;
    base::SecretBuffer passphrase;
    std::string name;
    // The ".kelvorn" file of a backup pair; may be left out of the object form,
    // never out of the positional one.
    std::optional<std::string> backup;
    static RestoreRecovery read(json::Input& in);
};

// The verified bundle of a backup file, checked against the kit's collection and
// authority (backup::bundle).
using BackupReader =
    std::function<store::Bundle(const std::filesystem::path& file, const model::Context& context)>;

// Seals this device's authority secret into a new kit at the request's path and
// records the time in meta "recovery_kit_at" once the file is in place. The
// clock is read first (the recorded time), then the store is opened, then the
// clock again for the kit's created_at. Answers the header.
KitHeader export_recovery(const ExportRecovery& request, base::Clock& clock,
                          const std::function<store::Store()>& open_store);

// The header of a kit file as it stands: no store, no passphrase, nothing verified.
KitHeader inspect_recovery(const InspectRecovery& request);

// Makes the logbook folder, which must hold no database yet, a new device of the
// kit's collection holding its authority secret, filled from the backup when one
// is given. Nothing is written before the store's own creation, which refuses an
// existing database or companion and removes its secure-storage entry on failure.
// The caller answers the snapshot of the new logbook.
void restore_recovery(const RestoreRecovery& request, const std::filesystem::path& folder,
                      std::shared_ptr<secure_store::SecureStore> secure, const BackupReader& read_backup);

}  // namespace kelvorn::recovery
