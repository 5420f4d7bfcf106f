// Shutting a device out of the collection, run on the administrator.
#include <optional>
#include <string>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "projection/graph.hpp"
#include "replay/rebuild.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

crypto::Signed<model::Revocation> Store::revoke(const base::Uuid& device) {
    const Identity own = identity();
    if (device == own.device.id) throw Error(i18n::text("nie można odłączyć obecnego administratora", "cannot revoke current administrator"));
    if (!own.authority_secret) throw Error(i18n::text("odłączać urządzenia może tylko administrator wspólnego dziennika", "only collection administrator can revoke"));
    const model::Context ctx = context();

    const std::string id = device.to_string();
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    if (!detail::row_text(conn_, Table::grants, id)) throw Error(i18n::text("nieznane urządzenie", "unknown device"));

    // Read under the write lock, so the chain cannot grow between this read and
    // the commit: the revocation ends it exactly where it stands.
    model::Revocation body{ctx.collection, device, 0, std::nullopt};
    if (const std::optional<projection::ChainLink> last = projection::last_link(conn_, device)) {
        body.through_sequence = static_cast<std::uint64_t>(last->sequence);
        body.through_hash = last->digest;
    }
    auto revocation = crypto::Signed<model::Revocation>::create(std::move(body), own.authority_secret->view(),
                                                                crypto::tag::revocation);
    insert_json(conn_, Table::revocations, id, revocation);
    sqlite::Statement forget = conn_.prepare("DELETE FROM peers WHERE id=?");
    forget.bind_text(1, id);
    forget.run();
    // Events past the end of the chain may already be projected; only the whole
    // replay takes them out again.
    projection::rebuild(conn_, ctx, store::quiet);
    tx.commit();
    return revocation;
}

}  // namespace kelvorn::store
