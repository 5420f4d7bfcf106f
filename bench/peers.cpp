// The claims view (Desktop::peers) on the generated log, each figure beside its
// floor measured in the same run, the two in turns so that the shared
// machine's load falls on both:
//  - 50,000 and 100,000 contacts without claims, then 100,000 with 5,000 own
//    and 5,000 peer claims of a linked station.
//  - Floor: a store opened, one pass over the cached views with the same
//    filter, a std::partial_sort to 200, and the reads the view cannot avoid
//    (the own claims with their digests, which the view shows, every
//    peer-claim envelope with its digest, the linked identities). Goal <=
//    1.3x, with the matching and the proofs measured apart (the claims' own
//    cost) and taken off the view's time: claim::match_listed and claim::proofs
//    over the claims the view lists, as the view runs them. The standalone
//    claim::outcomes and claim::proofs, which read the claims again, are shown
//    beside them.
//  - 100,000 against 50,000 <= 2.2x; the peak resident growth of one view
//    <= 10 MB (no copy of the cache is made), shown beside the floor's own.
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
    // The own claims' digests too: the view shows each own claim under its
    // digest, the name confirm_match takes, so it cannot leave them out.
    for (const claim::LocalClaim& c : claim::local_claims(s)) {
        claimed.insert(c.qso_id);
        sink += c.envelope.digest().size();
    }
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
    double outcomes = 0;  // claim::outcomes, reading its claims itself
    double proofs = 0;    // claim::proofs, likewise
    double matching = 0;  // the same two over the claims the view listed
    double judging = 0;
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
    // The claims' own cost as the view spends it: the view lists both claim
    // tables once, for its own lists, and matches and judges the proofs from
    // those lists; the standalone claim::outcomes and claim::proofs read the
    // tables again and are shown for comparison only.
    const desktop::PeerView listed = desktop.peers();
    std::vector<claim::ListedClaim> own, theirs;
    std::vector<std::string> salts;
    {
        store::Store s = desktop.open();
        for (const claim::LocalClaim& c : claim::local_claims(s)) salts.push_back(c.salt);
    }
    for (std::size_t i = 0; i < listed.claims.size(); ++i)
        own.push_back({&listed.claims[i].claim, listed.claims[i].digest, listed.claims[i].qso_id, salts.at(i)});
    for (const desktop::PeerClaimView& p : listed.peer_claims)
        if (p.linked) theirs.push_back({&p.claim, p.digest, {}, {}});
    std::vector<double> outcomes, proofs, matching, judging;
    for (int i = 0; i < RUNS; ++i) {
        store::Store s = desktop.open();
        Clock::time_point t = Clock::now();
        sink += claim::outcomes(s).size();
        outcomes.push_back(ms_since(t));
        t = Clock::now();
        sink += claim::proofs(s).size();
        proofs.push_back(ms_since(t));
        t = Clock::now();
        sink += claim::match_listed(own, theirs, claim::default_profile()).size();
        matching.push_back(ms_since(t));
        t = Clock::now();
        sink += claim::proofs(s, own).size();
        judging.push_back(ms_since(t));
    }
    f.outcomes = bench::median(outcomes);
    f.proofs = bench::median(proofs);
    f.matching = bench::median(matching);
    f.judging = bench::median(judging);
    return f;
}

void report(const char* what, const Figures& f) {
    const double own = f.view - f.matching - f.judging;
    std::printf("%s: view %.1f ms (%zu claimable); its matching %.1f ms and proofs %.1f ms apart "
                "(standalone claim::outcomes %.1f ms, claim::proofs %.1f ms); the rest %.1f ms; floor %.1f ms; "
                "ratio %.2fx (goal <= 1.3x); the whole view against the floor %.2fx\n",
                what, f.view, f.claimable, f.matching, f.judging, f.outcomes, f.proofs, own, f.floor, own / f.floor,
                f.view / f.floor);
}

// The peak resident growth of one run of `work` over a warm cache.
template <class F>
long growth_of(F&& work) {
    const long base = bench::reset_peak();
    work();
    return bench::peak_since_reset_mb() - base;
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
        const long view = growth_of([&] { sink += desktop->peers().claimable.size(); });
        const long floor = growth_of([&] { floor_of(*desktop); });
        std::printf("peak resident growth of one view without claims: %ld MB (goal <= 10 MB); the floor's %ld MB\n",
                    view, floor);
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

    // The peak resident growth of one view over a warm cache, its answer
    // included, beside the floor's: both read the claim tables through a fresh
    // connection, whose page cache grows with them, and the view also holds its
    // answer, every claim of both lists and the outcomes.
    const long view = growth_of([&] { sink += desktop->peers().claimable.size(); });
    const long floor = growth_of([&] { floor_of(*desktop); });
    // What reading alone costs: both claim tables' rows stepped through a fresh
    // connection, nothing parsed or kept.
    const long reading = growth_of([&] {
        store::Store s = desktop->open();
        for (const char* sql : {"SELECT json FROM claims ORDER BY id", "SELECT json FROM peer_claims ORDER BY id"}) {
            sqlite::Statement st = s.connection().prepare(sql);
            while (st.step()) sink += st.column_text(0).size();
        }
    });
    std::printf("peak resident growth of one view with the claims: %ld MB (goal <= 10 MB); the floor's %ld MB; "
                "stepping through both claim tables alone %ld MB; peak resident size %ld MB\n",
                view, floor, reading, bench::peak_mb());
    return sink == 42 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
