// The administrator's side of an admission: the grant of a joining device.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "membership/membership.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

// The part of an invites row that a grant depends on: the deadline in Unix seconds and, once used,
// the digest of the device record that used it.
struct Invitation {
    std::int64_t expires = 0;
    std::optional<std::string> used_by;
};

// No matching row gives nullopt, while a failed read throws; issue_grant reports both as an
// invalid invitation.
std::optional<Invitation> find_invitation(sqlite::Connection& conn, std::string_view token_hash) {
    sqlite::Statement st = conn.prepare("SELECT expires,used_by FROM invites WHERE token_hash=?");
    st.bind_text(1, token_hash);
    if (!st.step()) return std::nullopt;
    Invitation inv;
    inv.expires = st.column_int64(0);
    // An open invitation holds NULL; an empty text is just as open.
    if (!st.column_is_null(1) && !st.column_text(1).empty()) inv.used_by = std::string(st.column_text(1));
    return inv;
}

// Whole seconds, the fraction dropped, also before 1970.
std::int64_t unix_seconds(std::int64_t millis) noexcept {
    // Division truncates toward zero, so -1500 ms gives -1 with remainder -500 and the decrement
    // makes it -2; -2000 has no remainder and stays -2.
    std::int64_t s = millis / 1000;
    if (millis % 1000 < 0) --s;
    return s;
}

}  // namespace

// Without a token the invitation checks are skipped, but the device checks, the authority secret
// and the revocation check still apply.
std::vector<crypto::Signed<model::Grant>> Store::issue_grant(const model::Device& device,
                                                             const std::optional<std::string>& token) {
    if (device.id.is_nil() || device.name.empty() || device.name.size() > membership::MAX_DEVICE_NAME)
        throw kelvorn::fault("invalid device");
    (void)crypto::public_key(device.signing_key);
    (void)crypto::public_key(device.transport_key);
    const Identity own = identity();
    if (!own.authority_secret) throw Error(i18n::text("to urządzenie nie może przyjmować innych urządzeń", "this device cannot enroll peers"));
    const model::Context ctx = context();

    const std::string id = device.id.to_string();
    // The write lock is taken before the invitation is read, so two connections cannot both find
    // it open and each use it for a different device.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    // The invitation remembers the whole record that used it, so the same device
    // asking again is told apart from another one under the same UUID.
    const std::string device_digest = crypto::digest(device);
    std::optional<std::string> token_hash;
    if (token) {
        token_hash = crypto::hash_bytes(*token);
        std::optional<Invitation> invitation;
        try {
            invitation = find_invitation(conn_, *token_hash);
        } catch (const Error& e) {
            throw Error(i18n::text("nieprawidłowe zaproszenie", "invalid invitation"), e);
        }
        if (!invitation) throw Error(i18n::text("nieprawidłowe zaproszenie", "invalid invitation"));
        // The deadline second itself still counts: with expires 1000, 1000.999 s passes and 1001 s
        // does not. This also holds for a device repeating its own request.
        if (unix_seconds(clock_->now_unix_millis()) > invitation->expires) throw Error(i18n::text("zaproszenie wygasło", "invitation expired"));
        if (invitation->used_by && *invitation->used_by != device_digest)
            throw Error(i18n::text("zaproszenie zostało już użyte przez inne urządzenie", "invitation already used by another device"));
    }
    if (detail::row_text(conn_, Table::revocations, id)) throw device_revoked();

    const auto grant = crypto::Signed<model::Grant>::create(model::Grant{ctx.collection, device},
                                                            own.authority_secret->view(), crypto::tag::grant);
    insert_json(conn_, Table::grants, id, grant);
    // Marked in the same transaction as the grant, so an invitation is not spent without its grant
    // being stored.
    if (token_hash) {
        sqlite::Statement mark = conn_.prepare("UPDATE invites SET used_by=? WHERE token_hash=?");
        mark.bind_text(1, device_digest).bind_text(2, *token_hash);
        mark.run();
    }
    tx.commit();
    // The whole set is returned, not just the new grant, because Store::join checks and stores
    // every grant it receives and needs the joiner's own among them.
    return all_json<crypto::Signed<model::Grant>>(conn_, Table::grants);
}

}  // namespace kelvorn::store
