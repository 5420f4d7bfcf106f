// The sending side: which own claim stands for a contact, and the file of a
// correspondent's contacts.
#include <map>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "claim_store/claim_store.hpp"
#include "i18n/i18n.hpp"
#include "qsl_file/current.hpp"
#include "qsl_file/qsl_file.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace kelvorn::qsl_file {

// ---- current claims ------------------------------------------------------------------

ClaimIndex::ClaimIndex(std::vector<claim::LocalClaim> locals) : locals_(std::move(locals)) {
    for (std::size_t i = 0; i < locals_.size(); ++i) by_qso_[locals_[i].qso_id].push_back(i);
}

const claim::LocalClaim* ClaimIndex::fitting(const base::Uuid& qso_id, const model::Qso& qso) const {
    const auto found = by_qso_.find(qso_id);
    if (found == by_qso_.end()) return nullptr;
    for (const std::size_t i : found->second) {
        const claim::LocalClaim& c = locals_[i];
        if (claim::commitment(c.salt, qso_id, qso) == c.envelope.claim.body.source_qso_commitment) return &c;
    }
    return nullptr;
}

const claim::LocalClaim& ClaimIndex::add(claim::LocalClaim claim) {
    locals_.push_back(std::move(claim));
    by_qso_[locals_.back().qso_id].push_back(locals_.size() - 1);
    return locals_.back();
}

void Signing::load(store::Store& store) {
    if (loaded()) return;
    device.emplace(store.identity());
    context.emplace(store.context());
    grant.emplace(store.grant());
}

const model::Qso& claimable(const model::QsoView& view) {
    if (view.deleted || view.conflict)
        throw Error(i18n::text("Najpierw rozwiąż konflikt lub przywróć QSO.",
                               "Resolve the conflict or restore the QSO first."));
    const model::Qso* qso = view.qso();
    if (!qso) throw Error(i18n::text("Brak QSO.", "No QSO."));
    return *qso;
}

claim::LocalClaim current_claim(store::Store& store, const base::Uuid& qso_id, ClaimIndex& index,
                                Signing& signing) {
    // The stored view, not the one with held confirmations laid over: the claim
    // commits to the record as stored, so a confirmed contact still finds its claim.
    const model::QsoView view = store.raw_view(qso_id);
    const model::Qso& qso = claimable(view);
    if (const claim::LocalClaim* found = index.fitting(qso_id, qso)) return *found;
    signing.load(store);
    return index.add(claim::issue(store, qso_id, claim::StationContext{}, *signing.device, *signing.context,
                                  *signing.grant));
}

claim::LocalClaim current_claim(store::Store& store, const base::Uuid& qso_id,
                                std::span<const claim::LocalClaim> local_claims) {
    ClaimIndex index(std::vector<claim::LocalClaim>(local_claims.begin(), local_claims.end()));
    Signing signing;
    return current_claim(store, qso_id, index, signing);
}

// ---- export --------------------------------------------------------------------------

std::string export_file(store::Store& store, std::span<const base::Uuid> ids) {
    if (ids.empty() || ids.size() > MAX_CLAIMS) throw Error(i18n::text("Wybierz od 1 do 250 QSO.", "Choose 1 to 250 QSOs."));
    const std::set<base::Uuid> set(ids.begin(), ids.end());

    // Before anything is written: every contact live, one correspondent, and
    // whether some contact needs a claim (then the identity is loaded now,
    // before the write lock).
    Signing signing;
    {
        ClaimIndex index(claim::local_claims(store, set));
        std::optional<std::string> call;
        bool needs_claim = false;
        for (const base::Uuid& id : set) {
            const model::QsoView view = store.raw_view(id);
            if (view.deleted || view.conflict || !view.qso()) throw Error(i18n::text("Brak QSO.", "No QSO."));
            const model::Qso& qso = *view.qso();
            if (!call) call = qso.call;
            if (qso.call != *call) throw Error(i18n::text("Wybierz QSO z jednym korespondentem.", "Choose QSOs with one correspondent."));
            if (!needs_claim && !index.fitting(id, qso)) needs_claim = true;
        }
        if (needs_claim) signing.load(store);
    }

    sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
    ClaimIndex index(claim::local_claims(store, set));
    File file{std::string(FORMAT), {}};
    file.claims.reserve(set.size());
    for (const base::Uuid& id : set) file.claims.push_back(current_claim(store, id, index, signing).envelope);
    std::string text = pretty(file);
    // The transaction rolls back on the throw: no claim issued above is kept.
    if (text.size() > MAX_BYTES) throw Error(i18n::text("Plik przekracza 2 MiB; wybierz mniej QSO.", "The file exceeds 2 MiB; choose fewer QSOs."));
    tx.commit();
    return text;
}

}  // namespace kelvorn::qsl_file
