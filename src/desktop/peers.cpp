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
#include "desktop/peers.hpp"
#include "json/uuid.hpp"
#include "json/value.hpp"
#include "model/collection.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// Each element type must supply its own write(json::Writer&). An empty vector still yields the key
// with an empty array, so a reader finds the key in either case.
template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const T& item : items) item.write(w);
    w.end_array();
}

}  // namespace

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

// The identity key is written even when there is none, as null, so a view returned early by
// Desktop::peers has the same keys as a full one: a null identity and six empty lists.
void PeerView::write(json::Writer& w) const {
    w.begin_object();
    w.key("identity");
    if (identity)
        w.string(*identity);
    else
        w.null();
    write_list(w, "claimable", claimable);
    write_list(w, "links", links);
    write_list(w, "claims", claims);
    write_list(w, "peer_claims", peer_claims);
    write_list(w, "outcomes", outcomes);
    write_list(w, "proofs", proofs);
    w.end_object();
}

PeerView Desktop::peers() {
    PeerView view;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder() / store::DATABASE_FILE, ec)) return view;
    store::Store s = open();
    std::optional<model::Context> context;
    try {
        // Both the joined test and the context read sit inside the try, so an Error from either
        // leaves the context empty and the view is returned blank.
        if (joined(s)) context.emplace(s.context());
    } catch (const Error&) {
        // An unreadable context is a logbook that has not joined, for this view.
    }
    if (!context) return view;

    // Read once ahead of the loops, so that each received claim costs one set lookup instead of
    // another query.
    const std::set<std::string> linked = claim::linked_identities(s);
    view.identity = context->authority;
    view.links = claim::peer_links(s);

    // Gathers the contacts that already have a local claim. It has to be complete before the cache
    // pass below, which leaves those contacts out of the claimable list.
    std::set<base::Uuid> claimed;
    for (claim::LocalClaim& c : claim::local_claims(s)) {
        claimed.insert(c.qso_id);
        // Braces evaluate their items left to right, so the digest is taken from the whole
        // envelope before its body is moved out.
        view.claims.push_back(ClaimView{c.envelope.digest(), c.qso_id, std::move(c.envelope.claim.body)});
    }
    claim::PeerClaims received = claim::peer_claims(s);
    view.peer_claims.reserve(received.envelopes.size());
    for (std::size_t i = 0; i < received.envelopes.size(); ++i) {
        // The digests run parallel to the envelopes: entry i of one belongs to entry i of the
        // other.
        claim::ClaimEnvelope& e = received.envelopes[i];
        // A digest that could not be made names nothing: that is a failure here.
        std::string digest = received.digests[i].empty() ? e.digest() : std::move(received.digests[i]);
        // The digest above and this lookup both read the envelope, so they must come before its
        // body is moved into the view.
        const bool is_linked = linked.contains(e.claim.body.issuer_identity);
        view.peer_claims.push_back(PeerClaimView{std::move(digest), is_linked, std::move(e.claim.body)});
    }
    view.outcomes = claim::outcomes(s);
    view.proofs = claim::proofs(s);

    // Holding the cache value keeps its views alive: the pointers gathered below are borrowed from
    // it and used until the last row is copied.
    const std::shared_ptr<const LogCache> cache = log(s);
    std::vector<const model::QsoView*> kept;
    for (const auto& v : *cache->views) {
        // The null test matters further on too: the comparison and the final loop dereference
        // qso() without asking again.
        if (v->deleted || v->conflict || claimed.contains(v->id) || v->qso() == nullptr) continue;
        kept.push_back(v.get());
    }
    // Latest start first, compared as text. Equal starts fall back to ascending id, so the order,
    // and the cut at the limit, does not depend on the cache's order.
    const auto newer = [](const model::QsoView* a, const model::QsoView* b) {
        const int order = a->qso()->start_utc.compare(b->qso()->start_utc);
        return order != 0 ? order > 0 : a->id < b->id;
    };
    // With the limit at 200, 350 candidates give n = 200 and only those places are sorted; 12
    // candidates give n = 12 and a full sort; none gives an empty list.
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
