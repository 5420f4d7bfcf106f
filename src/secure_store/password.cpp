/*
 * Reads a service password and rewords just the missing-entry failure, keeping its marker.
 */
#include <string>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "secure_store/secure_store.hpp"

namespace kelvorn::secure_store {

base::SecretBuffer read_password(SecureStore& store, const base::Uuid& id, std::string_view service) {
    try {
        return store.read(id);
    } catch (const Error& e) {
        // The bare throw passes the original error on, message and marker intact.
        if (!e.has_marker(MISSING_MARKER)) throw;
        throw Error(i18n::format(MISSING_PASSWORD_PL, MISSING_PASSWORD_EN, service), std::string(MISSING_MARKER));
    }
}

}  // namespace kelvorn::secure_store
