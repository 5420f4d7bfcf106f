/*
 * Gathers, for each contact, the sources that confirm it: the confirmation field in its view and
 * the claim proofs. statuses_among reads the views, has marks_of enter the first marks and
 * add_file_marks append to them, so the QRZ source precedes the file source. The other functions
 * work only on what they are handed, which lets a caller with views in memory take the same steps.
 */
#include "qrz/statuses.hpp"

#include "base/error.hpp"
#include "claim_store/claim_store.hpp"
#include "rules/channel.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace kelvorn::qrz {

namespace {

// Up to this many ids are read view by view; more read the whole table once.
constexpr std::size_t STATUSES_ONE_BY_ONE = 64;

const std::string QRZ_RCVD = "APP_KELVORN_QRZ_QSL_RCVD";

}  // namespace

bool qrz_confirmed(const model::QsoView& overlaid) {
    const model::Qso* qso = overlaid.qso();
    if (!qso) return false;
    const auto it = qso->fields.find(QRZ_RCVD);
    return it != qso->fields.end() && it->second == "Y";
}

Marks marks_of(std::span<const model::QsoView* const> overlaid) {
    Marks out;
    for (const model::QsoView* view : overlaid)
        if (qrz_confirmed(*view)) out[view->id].emplace_back(rules::QRZ_SOURCE);
    return out;
}

std::set<base::Uuid> proven(std::span<const claim::ProofStatus> proofs) {
    std::set<base::Uuid> out;
    // A proof that is no longer current confirms nothing, whatever its status. Several proofs of
    // one contact collapse into one id, hence one mark.
    for (const claim::ProofStatus& p : proofs)
        if (p.current && p.proof.body.status == claim::MatchStatus::peer_cryptographic_match)
            out.insert(p.proof.body.qso_id);
    return out;
}

void add_file_marks(Marks& marks, const std::set<base::Uuid>& proven, const std::optional<std::set<base::Uuid>>& ids) {
    for (const base::Uuid& id : proven)
        if (!ids || ids->contains(id)) marks[id].emplace_back(rules::QSL_FILE_SOURCE);
}

Marks statuses_among(store::Store& store, const std::optional<std::set<base::Uuid>>& ids) {
    std::vector<model::QsoView> views;
    // An empty set takes this branch too and reads no view.
    if (ids && ids->size() <= STATUSES_ONE_BY_ONE) {
        for (const base::Uuid& id : *ids) {
            // A contact without a view has no marks; every other failure is the caller's.
            sqlite::CachedStatement st = store.connection().cached("SELECT 1 FROM views WHERE id = ?");
            st->bind_text(1, id.to_string());
            if (!st->step()) continue;
            views.push_back(store.view(id));
        }
    } else {
        views = store.views();
    }
    // Points into views, which must stay unchanged until the marks are made.
    std::vector<const model::QsoView*> chosen;
    chosen.reserve(views.size());
    for (const model::QsoView& view : views)
        if (!ids || ids->contains(view.id)) chosen.push_back(&view);
    Marks marks = marks_of(chosen);
    add_file_marks(marks, proven(claim::proofs(store)), ids);
    return marks;
}

}  // namespace kelvorn::qrz
