#pragma once
// The three recovery kit commands of a logbook, as functions of what they need:
// the facade's dispatcher reads the request (the passphrase straight into a
// SecretBuffer), calls one of these and raises the change signal afterwards,
// failed or not. The passphrase is taken exactly as received.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "model/collection.hpp"
#include "recovery/kit.hpp"
#include "secure_store/secure_store.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"

namespace kelvorn::recovery {

// Meta key: when the last kit of this logbook was exported, whole Unix seconds.
inline constexpr std::string_view RECOVERY_KIT_AT = "recovery_kit_at";

// The verified bundle of a backup file, checked against the kit's collection and
// authority (backup::bundle).
using BackupReader =
    std::function<store::Bundle(const std::filesystem::path& file, const model::Context& context)>;

// Seals this device's authority secret into a new kit at the request's path and
// records the time in meta "recovery_kit_at" once the file is in place. The
// clock is read first (the recorded time), then the store is opened, then the
// clock again for the kit's created_at. Answers the header.
KitHeader export_recovery(const std::filesystem::path& path, std::string_view passphrase, base::Clock& clock,
                          const std::function<store::Store()>& open_store);

// The header of a kit file as it stands: no store, no passphrase, nothing verified.
KitHeader inspect_recovery(const std::filesystem::path& path);

// Makes the logbook folder, which must hold no database yet, a new device of the
// kit's collection holding its authority secret, filled from the backup when one
// is given (the ".kelvorn" file of a backup pair). The device is named `name`
// trimmed. Nothing is written before the store's own creation, which refuses an
// existing database or companion and removes its secure-storage entry on failure.
// The caller answers the snapshot of the new logbook.
void restore_recovery(const std::filesystem::path& path, std::string_view passphrase, std::string_view name,
                      const std::optional<std::filesystem::path>& backup, const std::filesystem::path& folder,
                      std::shared_ptr<secure_store::SecureStore> secure, const BackupReader& read_backup);

}  // namespace kelvorn::recovery
