#pragma once
// The device identity split in two: the public part lives in the database (meta
// "identity"), the secrets only in the operating system's secure storage, under
// the secret id that the public part names.
#include <optional>
#include <string_view>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/collection.hpp"

namespace kelvorn::store {

inline constexpr std::string_view IDENTITY_KEY = "identity";
inline constexpr std::string_view CONTEXT_KEY = "context";

struct PublicIdentity {
    model::Device device;
    base::Uuid secret_id;
    bool has_authority = false;

    static PublicIdentity read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const PublicIdentity&, const PublicIdentity&) = default;
};

// The secure-storage entry. It has no json::Writer form on purpose: every
// writer builds a std::string, which nobody wipes.
struct IdentitySecrets {
    base::SecretBuffer signing_secret;
    base::SecretBuffer transport_secret;
    std::optional<base::SecretBuffer> authority_secret;  // null on a device that is not the administrator

    // The compact JSON bytes {signing_secret, transport_secret, authority_secret}.
    // Each secret must be 64 hex characters, so that no escaping is ever needed.
    base::SecretBuffer to_bytes() const;
    // Strict: the two device secrets required, authority optional (null when
    // missing), unknown and repeated members refused, nothing after the object.
    // The reader's own message is thrown, which never quotes a value.
    static IdentitySecrets from_bytes(const base::SecretBuffer& bytes);
};

struct Identity {
    model::Device device;
    base::SecretBuffer signing_secret;
    base::SecretBuffer transport_secret;
    std::optional<base::SecretBuffer> authority_secret;
};

}  // namespace kelvorn::store
