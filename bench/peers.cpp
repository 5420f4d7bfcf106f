// The claims view (Desktop::peers) on the generated log, each figure beside its
// floor measured in the same run, the two in turns so that the shared
// machine's load falls on both:
//  - 50,000 and 100,000 contacts without claims, then 100,000 with 5,000 own
//    and 5,000 peer claims of a linked station.
//  - Floor: a store opened, one pass over the cached views with the same
//    filter, a std::partial_sort to 200, and the reads the view cannot avoid
//    (the own claims, every peer-claim envelope with its digest, the linked
//    identities). Goal <= 1.3x, with claim::outcomes and claim::proofs
//    measured apart (the claims' own cost) and taken off the view's time.
//  - 100,000 against 50,000 <= 2.2x; the peak resident growth of one view
//    <= 10 MB (no copy of the cache is made).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "claim/match.hpp"
#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"

#include "../tests/support/claims.hpp"
#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr int RUNS = 9;
std::size_t sink = 0;

// What the view cannot avoid doing, done plainly.
void floor_of(desktop::Desktop& desktop) {
    store::Store s = desktop.open();
    const std::set<std::string> linked = claim::linked_identities(s);
    std::set<base::Uuid> claimed;
    for (const claim::LocalClaim& c : claim::local_claims(s)) claimed.insert(c.qso_id);
    for (const claim::ClaimEnvelope& e : store::all_json<claim::ClaimEnvelope>(s.connection(), store::Table::peer_claims))
        sink += e.digest().size() + linked.count(e.claim.body.issuer_identity);
    const std::shared_ptr<const desktop::LogCache> cache = desktop.log(s);
    std::vector<const model::QsoView*> kept;
    for (const auto& v : *cache->views)
        if (!v->deleted && !v->conflict && !claimed.contains(v->id) && v->qso() != nullptr) kept.push_back(v.get());
    const std::size_t n = std::min<std::size_t>(kept.size(), 200);
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                      [](const model::QsoView* a, const model::QsoView* b) {
                          const int c = a->qso()->start_utc.compare(b->qso()->start_utc);
                          return c != 0 ? c > 0 : a->id < b->id;
                      });
    sink += n;
}

struct Figures {
    double view = 0;
    double floor = 0;
    double outcomes = 0;
    double proofs = 0;
    std::size_t claimable = 0;
};

Figures measure(desktop::Desktop& desktop) {
    Figures f;
    const auto [view, floor] = bench::paired(
        [&] {
            const desktop::PeerView v = desktop.peers();
            f.claimable = v.claimable.size();
            sink += v.claims.size() + v.peer_claims.size();
        },
        [&] { floor_of(desktop); }, RUNS);
    f.view = view;
    f.floor = floor;
    std::vector<double> outcomes, proofs;
    for (int i = 0; i < RUNS; ++i) {
        store::Store s = desktop.open();
        Clock::time_point t = Clock::now();
        sink += claim::outcomes(s).size();
        outcomes.push_back(ms_since(t));
        t = Clock::now();
        sink += claim::proofs(s).size();
        proofs.push_back(ms_since(t));
    }
    std::sort(outcomes.begin(), outcomes.end());
    std::sort(proofs.begin(), proofs.end());
    f.outcomes = outcomes[RUNS / 2];
    f.proofs = proofs[RUNS / 2];
    return f;
}

void report(const char* what, const Figures& f) {
    const double own = f.view - f.outcomes - f.proofs;
    std::printf("%s: view %.1f ms (%zu claimable); claim::outcomes %.1f ms and claim::proofs %.1f ms apart; "
                "the rest %.1f ms; floor %.1f ms; ratio %.2fx (goal <= 1.3x)\n",
                what, f.view, f.claimable, f.outcomes, f.proofs, own, f.floor, own / f.floor);
}

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store = store::Store::init_with_secure_store(folder / "logbook", "bench", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(store);
    Clock::time_point start = Clock::now();
    bench_logbook::grow(store, log, 0, 50'000);
    std::printf("50,000 contacts written in %.0f ms\n", ms_since(start));
    auto desktop = desktop::Desktop::with_secure_store(folder / "logbook", secure);
    {
        store::Store s = desktop->open();
        (void)desktop->log(s);  // the cache filled once, as on screen
    }
    const Figures half = measure(*desktop);
    report("50,000 contacts, no claims", half);

    bench_logbook::grow(store, log, 50'000, 100'000);
    {
        store::Store s = desktop->open();
        (void)desktop->log(s);
    }
    const Figures full = measure(*desktop);
    report("100,000 contacts, no claims", full);
    std::printf("100,000 against 50,000: %.2fx (goal <= 2.2x; the floor's own %.2fx)\n", full.view / half.view,
                full.floor / half.floor);
    {
        const long base = bench::reset_peak();
        sink += desktop->peers().claimable.size();
        std::printf("peak resident growth of one view without claims: %ld MB (goal <= 10 MB)\n",
                    bench::peak_since_reset_mb() - base);
    }

    // 5,000 own claims and their 5,000 mirrored peer claims of a linked station.
    start = Clock::now();
    {
        const collection_support::PeerStation peer = collection_support::peer_station();
        const store::Identity device = store.identity();
        const model::Context context = store.context();
        const crypto::Signed<model::Grant> grant = store.grant();
        std::vector<base::Uuid> live;
        for (const base::Uuid& id : log.ids) {
            const model::QsoView v = store.raw_view(id);
            if (!v.deleted && !v.conflict) live.push_back(id);
            if (live.size() == 5'000) break;
        }
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        (void)claim::link_peer(store, device, peer.identity, "peer");
        for (const base::Uuid& id : live) {
            const claim::LocalClaim local = claim::issue(store, id, {}, device, context, grant);
            const claim::ClaimEnvelope theirs = collection_support::mirrored(local.envelope.claim.body, peer);
            store::insert_json(store.connection(), store::Table::peer_claims, claim::envelope_digest(theirs), theirs);
        }
        tx.commit();
    }
    std::printf("5,000 claims and 5,000 peer claims written in %.0f ms\n", ms_since(start));
    const Figures claims = measure(*desktop);
    report("100,000 contacts, 5,000 + 5,000 claims", claims);

    // The peak resident growth of one view over a warm cache, the claims' own
    // reads (outcomes and proofs read the claims again) included.
    const long base = bench::reset_peak();
    sink += desktop->peers().claimable.size();
    const long peak = bench::peak_since_reset_mb();
    std::printf("peak resident growth of one view with the claims: %ld MB (goal <= 10 MB); peak resident size %ld MB\n",
                peak - base, bench::peak_mb());
    return sink == 42 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
