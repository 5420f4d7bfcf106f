// Erasing trashed contacts for good. The erasure is itself an event of this
// device's chain, one per contact, naming the heads the user saw and listing,
// without their content, every event of the contact still held here; the full
// rebuild that admits it drops the content, here and on every device it reaches.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "eventlog/apply.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/chain.hpp"
#include "projection/graph.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

constexpr std::string_view STALE_HEADS = "stale or incomplete heads: read QSO and explicitly select current heads";

// The erased forms of the contact's events still held here with their content,
// by digest; every given head must be among them.
std::vector<model::ErasedEvent> erasure_of(sqlite::Connection& conn, const base::Uuid& qso,
                                           const std::vector<std::string>& heads) {
    std::optional<model::QsoView> view = get_json<model::QsoView>(conn, Table::views, qso.to_string());
    if (!view) throw Error(i18n::text("nie można wymazać QSO, którego nie ma", "cannot erase an absent QSO"));
    // Views list their variants by head digest, so sorted heads compare one by one.
    if (heads != view->heads()) throw Error(std::string(STALE_HEADS));
    if (!view->deleted || view->conflict) throw Error(i18n::text("wymazać można tylko QSO z kosza", "only a QSO in the trash can be erased"));
    const std::vector<model::SignedEvent> held = projection::entity_events(conn, qso);
    std::vector<model::ErasedEvent> erased = model::erase_events(held);
    for (const std::string& head : heads) {
        const bool listed = std::any_of(erased.begin(), erased.end(),
                                        [&](const model::ErasedEvent& e) { return e.digest == head; });
        if (!listed) throw Error(i18n::text("wpis kosza do wymazania nie jest tu kompletny; najpierw zsynchronizuj", "the trash entry to erase is not complete here; synchronize first"));
    }
    return erased;
}

}  // namespace

std::size_t Store::purge(const std::vector<std::pair<base::Uuid, std::vector<std::string>>>& entries) {
    const Identity own = identity();
    const crypto::Signed<model::Grant> mine = grant();
    authorize(mine, own.device.transport_key);
    const model::Context ctx = context();

    {
        sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
        // One link and one time for the whole call, both read under the write lock.
        projection::Chain chain(conn_, ctx, own, *clock_);
        for (const auto& entry : entries) {
            std::vector<std::string> heads = entry.second;
            std::stable_sort(heads.begin(), heads.end());
            std::vector<model::ErasedEvent> erased = erasure_of(conn_, entry.first, heads);
            chain.push(entry.first, model::EventType::qso_purged, model::Change::purge(std::move(erased)),
                       std::move(heads));
        }
        const projection::Applied applied =
            projection::apply_prepared(conn_, ctx, chain.take_events(), true, true, store::quiet);
        if (!applied.pending.empty()) throw kelvorn::fault("missing previous event; retry complete sync");
        tx.commit();
    }
    checkpoint_after_erasure(conn_);
    return entries.size();
}

}  // namespace kelvorn::store
