// The claims view. The claimable contacts come from the contact cache: one pass
// over the cached views keeps pointers to the candidates and a partial sort
// picks the newest 200, so the cache is never copied or sorted whole.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/network/peer_view.hpp"
#include "json/records_member.hpp"
#include "json/uuid.hpp"
#include "json/value.hpp"
#include "model/collection.hpp"
#include "store/each_row.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

void Claimable::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "qso_id", qso_id);
    w.member("call", call);
    w.member("start_utc", start_utc);
    w.member("band", band);
    w.end_object();
}

void ClaimView::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    json::write_uuid_member(w, "qso_id", qso_id);
    w.key("claim");
    claim.write(w);
    w.end_object();
}

void PeerClaimView::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    w.key("linked");
    w.boolean(linked);
    w.key("claim");
    claim.write(w);
    w.end_object();
}

void PeerView::write(json::Writer& w) const {
    w.begin_object();
    w.key("identity");
    if (identity)
        w.string(*identity);
    else
        w.null();
    json::write_records(w, "claimable", claimable);
    json::write_records(w, "links", links);
    json::write_records(w, "claims", claims);
    json::write_records(w, "peer_claims", peer_claims);
    json::write_records(w, "outcomes", outcomes);
    json::write_records(w, "proofs", proofs);
    w.end_object();
}

PeerView Desktop::peers() {
    PeerView view;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder() / store::DATABASE_FILE, ec)) return view;
    store::Store s = open();
    std::optional<model::Context> context;
    try {
        if (joined(s)) context.emplace(s.context());
    } catch (const Error&) {
        // An unreadable context is a logbook that has not joined, for this view.
    }
    if (!context) return view;

    const std::set<std::string> linked = claim::linked_identities(s);
    view.identity = context->authority;
    view.links = claim::peer_links(s);

    // Each claim table is read once and each digest made once, one row at a
    // time, keeping only what the answer shows; the matching and the proofs
    // then work from the lists built here instead of reading both tables again.
    std::set<base::Uuid> claimed;
    std::vector<std::string> salts;  // of view.claims, in step
    // Room for every row up front: a list grown by doubling would hold, while it
    // moves, half as much again as the answer.
    const std::size_t own_rows = store::row_count(s.connection(), store::Table::claims);
    view.claims.reserve(own_rows);
    salts.reserve(own_rows);
    view.peer_claims.reserve(store::row_count(s.connection(), store::Table::peer_claims));
    claim::each_local_claim(s, [&](claim::LocalClaim& c) {
        claimed.insert(c.qso_id);
        view.claims.push_back(ClaimView{c.envelope.digest(), c.qso_id, std::move(c.envelope.claim.body)});
        salts.push_back(std::move(c.salt));
    });
    claim::each_peer_claim(s, [&](claim::ClaimEnvelope& e) {
        // A digest that cannot be made names nothing: that is a failure here.
        std::string digest = e.digest();
        const bool is_linked = linked.contains(e.claim.body.issuer_identity);
        view.peer_claims.push_back(PeerClaimView{std::move(digest), is_linked, std::move(e.claim.body)});
    });
    std::vector<claim::ListedClaim> own;
    own.reserve(view.claims.size());
    for (std::size_t i = 0; i < view.claims.size(); ++i) {
        const ClaimView& c = view.claims[i];
        own.push_back(claim::ListedClaim{&c.claim, c.digest, c.qso_id, salts[i]});
    }
    // Only the claims of linked identities are matched.
    std::vector<claim::ListedClaim> theirs;
    for (const PeerClaimView& p : view.peer_claims)
        if (p.linked) theirs.push_back(claim::ListedClaim{&p.claim, p.digest, {}, {}});
    view.outcomes = claim::match_listed(own, theirs, claim::default_profile());
    view.proofs = claim::proofs(s, own);

    const std::shared_ptr<const LogCache> cache = log(s);
    std::vector<const model::QsoView*> kept;
    for (const auto& v : *cache->views) {
        if (v->deleted || v->conflict || claimed.contains(v->id) || v->qso() == nullptr) continue;
        kept.push_back(v.get());
    }
    const auto newer = [](const model::QsoView* a, const model::QsoView* b) {
        const int order = a->qso()->start_utc.compare(b->qso()->start_utc);
        return order != 0 ? order > 0 : a->id < b->id;
    };
    const std::size_t n = std::min(kept.size(), PeerView::CLAIMABLE_LIMIT);
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(), newer);
    view.claimable.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const model::Qso& q = *kept[i]->qso();
        view.claimable.push_back(Claimable{kept[i]->id, q.call, q.start_utc, q.band});
    }
    return view;
}

}  // namespace kelvorn::desktop
