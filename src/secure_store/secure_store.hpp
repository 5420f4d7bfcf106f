#pragma once
// The program's one door to the operating system's secure storage. Secrets are
// filed under a UUID; the database keeps only that UUID. When the storage cannot
// be used the operation fails: nothing is ever written anywhere else instead.
#include <memory>
#include <string_view>

#include "base/secret.hpp"
#include "base/uuid.hpp"

namespace kelvorn::secure_store {

// The service text of every entry of the program, whatever kind of secret it
// holds; the account text is the UUID in hyphenated lowercase form.
inline constexpr std::string_view SERVICE = "org.kelvorn.identity";

// The messages are the whole error: the client's own failure is never attached,
// so no text from outside (which might quote a value) reaches a message. They
// speak of identities, their main use, and all contain "secure storage", which
// the page recognises.
inline constexpr std::string_view CANNOT_ACCESS = "cannot access system secure storage";
inline constexpr std::string_view MISSING =
    "identity keys missing from system secure storage; do not reuse this profile; pair a new "
    "device with a replica that can enroll peers";
inline constexpr std::string_view UNAVAILABLE =
    "secure storage unavailable; unlock the system credential store";
inline constexpr std::string_view ALREADY_EXISTS = "identity already exists in secure storage";
inline constexpr std::string_view CANNOT_SAVE =
    "cannot save identity in system secure storage; no plaintext fallback";
inline constexpr std::string_view CANNOT_REMOVE = "cannot remove identity from system secure storage";

// Markers of the failures a caller may act on without reading the message.
inline constexpr std::string_view MISSING_MARKER = "secure-storage-missing";
inline constexpr std::string_view UNAVAILABLE_MARKER = "secure-storage-unavailable";
inline constexpr std::string_view EXISTS_MARKER = "secure-storage-exists";

// For an entry that holds the password of an outside service rather than the
// device identity: the profile is sound, only the password must be typed again.
// `service` is the name the user knows the service by ("QRZ").
inline constexpr std::string_view MISSING_PASSWORD_PL =
    "brak hasła {} w systemowym magazynie kluczy; wpisz je ponownie w Ustawieniach";
inline constexpr std::string_view MISSING_PASSWORD_EN =
    "the {} password is missing from system secure storage; enter it again in Settings";

// Shared by reference counting across threads and logbooks; every operation may
// be called from any thread.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // Files a new entry; an existing one is never replaced.
    virtual void create(const base::Uuid& id, const base::SecretBuffer& secret) = 0;
    // The stored bytes, owned (and wiped) by the caller's buffer.
    virtual base::SecretBuffer read(const base::Uuid& id) = 0;
    // Removes the entry; one that does not exist counts as removed.
    virtual void remove(const base::Uuid& id) = 0;
};

// `store.read` for the password of `service`: a missing entry fails with the
// password's own message (in the current language) under MISSING_MARKER; every
// other failure passes unchanged.
base::SecretBuffer read_password(SecureStore& store, const base::Uuid& id, std::string_view service);

// The Secret Service over D-Bus (libsecret). Holds no state: every call goes to
// the service, serialised with every other call of the process.
class SystemSecureStore final : public SecureStore {
public:
    void create(const base::Uuid& id, const base::SecretBuffer& secret) override;
    base::SecretBuffer read(const base::Uuid& id) override;
    void remove(const base::Uuid& id) override;
};

}  // namespace kelvorn::secure_store
