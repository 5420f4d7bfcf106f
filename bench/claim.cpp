// Claims at the table caps, each figure beside its floor measured in the same
// run, the two in turns so that the shared machine's load falls on both:
//  - claim::outcomes over 10,000 own and 10,000 peer claims (5,000 mirrored
//    pairs, 5,000 near misses: the same calls on another band, a portable
//    suffix, 121 s apart). Floor: both tables read with their readers plus the
//    claim digest of every claim. Goal <= 1.5x; 10,000 against 5,000 <= 2.2x.
//  - claim::proofs with 5,000 proofs in a 100,000-contact log. Floor: the
//    claims and proofs tables read with their readers, the 5,000 raw views read
//    and parsed through one statement, 5,000 commitments. Goal <= 1.5x.
//  - rows after a new proof at that size: its time over an unchanged second
//    rows within 1.2x of the claim::proofs time.
// Absolute times and the peak resident size are printed too.
// KELVORN_BENCH_OUTCOMES_ONLY stops after the matching, for profiling.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "claim/match.hpp"
#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "json/json.hpp"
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

template <class F, class G>
std::pair<double, double> paired(F&& op, G&& floor, int runs = RUNS) {
    return bench::paired(op, floor, runs);
}

std::string call_of(std::size_t i) {
    std::string c = "DL" + std::to_string(i % 10);
    for (std::size_t n = i / 10, k = 0; k < 4; ++k, n /= 26) c += static_cast<char>('A' + n % 26);
    return c;
}

// A logbook with `n` own claims and `n` peer claims of a linked station: the
// first half mirrored pairs, the second half near misses.
store::Store claims_logbook(const std::filesystem::path& folder, std::size_t n,
                            const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    store::Store store = store::Store::init_with_secure_store(folder, "bench", true, secure);
    std::vector<model::Qso> contacts;
    for (std::size_t i = 0; i < n; ++i) {
        model::Qso q = collection_support::contact(call_of(i));
        q.start_utc = "2024-05-0" + std::to_string(1 + i % 9) + "T1" + std::to_string(i % 10) + ":" +
                      std::to_string(10 + i % 50) + ":00Z";
        q.mode = i % 3 == 0 ? "CW" : i % 3 == 1 ? "SSB" : "FT8";
        q.frequency_hz = 14'000'000 + (i % 300) * 1000;
        contacts.push_back(std::move(q));
    }
    const std::vector<base::Uuid> ids = store.create_contacts_with(std::move(contacts), store::quiet);
    const collection_support::PeerStation peer = collection_support::peer_station();
    const store::Identity device = store.identity();
    const model::Context context = store.context();
    const crypto::Signed<model::Grant> grant = store.grant();
    sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
    (void)claim::link_peer(store, device, peer.identity, "peer");
    for (std::size_t i = 0; i < n; ++i) {
        const claim::LocalClaim local = claim::issue(store, ids[i], {}, device, context, grant);
        claim::ClaimEnvelope theirs = collection_support::mirrored(local.envelope.claim.body, peer);
        if (i >= n / 2) {
            claim::QsoClaim c = theirs.claim.body;
            if (i % 3 == 0) {
                c.band = "40m";
            } else if (i % 3 == 1) {
                c.issuer_callsign += "/P";
            } else {
                // 121 s after the own start.
                const base::DateTime t = base::parse_rfc3339(local.envelope.claim.body.start_utc);
                c.start_utc = base::format_utc_millis((t.unix_seconds + 121) * 1000).substr(0, 19) + "Z";
            }
            theirs.claim = crypto::Signed<claim::QsoClaim>::create(std::move(c), peer.device_secret.view(),
                                                                   crypto::tag::qso_claim);
        }
        store::insert_json(store.connection(), store::Table::peer_claims, claim::envelope_digest(theirs), theirs);
    }
    tx.commit();
    return store;
}

struct Measured {
    double op = 0;
    double floor = 0;
    double op_cpu = 0;  // this thread's processor time, which other programs' load does not stretch
    double floor_cpu = 0;
    std::size_t rows = 0;
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The outcomes of both logbooks and their floors, the four in turns.
std::pair<Measured, Measured> outcomes_of(store::Store& half, store::Store& full) {
    std::vector<double> times[4], cpu[4];
    Measured m[2];
    store::Store* stores[2] = {&half, &full};
    for (int run = 0; run < RUNS; ++run)
        for (int k = 0; k < 2; ++k) {
            store::Store& s = *stores[k];
            Clock::time_point start = Clock::now();
            double start_cpu = thread_cpu_ms();
            const std::vector<claim::MatchOutcome> out = claim::outcomes(s);
            cpu[2 * k].push_back(thread_cpu_ms() - start_cpu);
            times[2 * k].push_back(ms_since(start));
            m[k].rows = out.size();
            start = Clock::now();
            start_cpu = thread_cpu_ms();
            const auto locals = store::all_json<claim::LocalClaim>(s.connection(), store::Table::claims);
            const auto peers = store::all_json<claim::ClaimEnvelope>(s.connection(), store::Table::peer_claims);
            for (const auto& l : locals) sink += l.envelope.digest().size();
            for (const auto& p : peers) sink += p.digest().size();
            cpu[2 * k + 1].push_back(thread_cpu_ms() - start_cpu);
            times[2 * k + 1].push_back(ms_since(start));
        }
    for (auto& t : times) std::sort(t.begin(), t.end());
    for (auto& t : cpu) std::sort(t.begin(), t.end());
    for (int k = 0; k < 2; ++k) {
        m[k].op = times[2 * k][RUNS / 2];
        m[k].floor = times[2 * k + 1][RUNS / 2];
        m[k].op_cpu = cpu[2 * k][RUNS / 2];
        m[k].floor_cpu = cpu[2 * k + 1][RUNS / 2];
    }
    return {m[0], m[1]};
}

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();

    {
        auto secure = std::make_shared<secure_store::MemorySecureStore>();
        store::Store half = claims_logbook(folder / "half", 5'000, secure);
        store::Store full = claims_logbook(folder / "full", 10'000, secure);
        // At 10,000 the two tables (about 40 MB of pages) outgrow the
        // connection's 32 MB page cache while at 5,000 they fit, so every
        // read of both, the floor's too, goes to the file system: measured as
        // configured, then with a cache that holds both at either size.
        for (const char* cache : {"as configured", "with a 128 MB page cache"}) {
            const auto [h, f] = outcomes_of(half, full);
            std::printf("-- %s\n", cache);
            for (const auto& [n, m] : {std::pair{5'000, h}, std::pair{10'000, f}})
                std::printf("claim::outcomes, %d x %d claims (%zu rows): %.1f ms; floor %.1f ms; ratio %.2fx "
                            "(goal <= 1.5x)\n",
                            n, n, m.rows, m.op, m.floor, m.op / m.floor);
            std::printf("claim::outcomes 10,000 against 5,000: %.2fx (goal <= 2.2x; the floor's own %.2fx)\n",
                        f.op / h.op, f.floor / h.floor);
            std::printf("on this thread's processor time: %.1f / %.1f ms at 5,000, %.1f / %.1f ms at 10,000 "
                        "(ratios %.2fx, %.2fx); 10,000 against 5,000 %.2fx (the floor's own %.2fx)\n",
                        h.op_cpu, h.floor_cpu, f.op_cpu, f.floor_cpu, h.op_cpu / h.floor_cpu,
                        f.op_cpu / f.floor_cpu, f.op_cpu / h.op_cpu, f.floor_cpu / h.floor_cpu);
            for (store::Store* s : {&half, &full}) s->connection().execute("PRAGMA cache_size=-131072");
        }
        std::printf("peak resident size: %ld MB\n\n", bench::peak_mb());
    }
    // The matching alone, for profiling.
    if (std::getenv("KELVORN_BENCH_OUTCOMES_ONLY")) return 0;

    // ---- proofs in a large log -------------------------------------------------
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store = store::Store::init_with_secure_store(folder / "logbook", "bench", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(store);
    Clock::time_point start = Clock::now();
    bench_logbook::grow(store, log, 0, 100'000);
    std::printf("100,000 contacts written in %.0f ms\n", ms_since(start));

    const collection_support::PeerStation peer = collection_support::peer_station();
    std::vector<base::Uuid> live;
    for (const base::Uuid& id : log.ids) {
        const model::QsoView v = store.raw_view(id);
        if (!v.deleted && !v.conflict) live.push_back(id);
        if (live.size() == 5'001) break;
    }
    start = Clock::now();
    {
        const store::Identity device = store.identity();
        const model::Context context = store.context();
        const crypto::Signed<model::Grant> grant = store.grant();
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        (void)claim::link_peer(store, device, peer.identity, "peer");
        std::vector<claim::LocalClaim> locals;
        std::vector<claim::ClaimEnvelope> theirs;
        for (std::size_t i = 0; i < 5'000; ++i) {
            locals.push_back(claim::issue(store, live[i], {}, device, context, grant));
            theirs.push_back(collection_support::mirrored(locals.back().envelope.claim.body, peer));
            store::insert_json(store.connection(), store::Table::peer_claims, claim::envelope_digest(theirs.back()),
                               theirs.back());
        }
        const claim::PeerClaims peers = claim::PeerClaims::of(theirs);
        for (std::size_t i = 0; i < 5'000; ++i)
            (void)claim::confirm(store, locals, peers, device, locals[i].envelope.claim.body.claim_id,
                                 peers.digests[i], {});
        tx.commit();
    }
    std::printf("5,000 claims, peer claims and proofs written in %.0f ms\n", ms_since(start));

    std::size_t current = 0;
    const auto [proofs_ms, proofs_floor] = paired(
        [&] {
            const std::vector<claim::ProofStatus> listed = claim::proofs(store);
            current = static_cast<std::size_t>(
                std::count_if(listed.begin(), listed.end(), [](const claim::ProofStatus& s) { return s.current; }));
            sink += listed.size();
        },
        [&] {
            sqlite::Connection& conn = store.connection();
            const auto locals = store::all_json<claim::LocalClaim>(conn, store::Table::claims);
            const auto proofs = store::all_json<claim::SignedProof>(conn, store::Table::proofs);
            sqlite::Statement st = conn.prepare("SELECT json FROM views WHERE id=?");
            for (const claim::SignedProof& p : proofs) {
                st.reset();
                st.bind_text(1, p.body.qso_id.to_string());
                if (!st.step()) continue;
                const model::QsoView view = model::QsoView::from_text(st.column_text(0));
                if (const model::Qso* q = view.qso())
                    sink += claim::commitment(locals.front().salt, p.body.qso_id, *q).size();
            }
        });
    std::printf("claim::proofs, 5,000 proofs (%zu current) in 100,000 contacts: %.1f ms; floor %.1f ms; ratio %.2fx "
                "(goal <= 1.5x)\n",
                current, proofs_ms, proofs_floor, proofs_ms / proofs_floor);

    // The same listing on a connection of its own, as every command opens one.
    {
        std::vector<double> fresh;
        for (int i = 0; i < RUNS; ++i) {
            store::Store own = store::Store::open_with_secure_store(folder / "logbook", secure);
            const Clock::time_point t = Clock::now();
            sink += claim::proofs(own).size();
            fresh.push_back(ms_since(t));
        }
        std::sort(fresh.begin(), fresh.end());
        std::printf("claim::proofs on a fresh connection: %.1f ms (no goal)\n", fresh[RUNS / 2]);
    }

    // ---- rows after a new proof ------------------------------------------------
    auto desktop = desktop::Desktop::with_secure_store(folder / "logbook", secure);
    const auto rows = [&] {
        const Clock::time_point t = Clock::now();
        const json::Value answer = desktop->execute(desktop::Request::from_value(
            json::parse(R"({"command": "rows", "page": "active", "sort": "time", "limit": 50})")));
        sink += answer.find("total")->as_u64();
        return ms_since(t);
    };
    (void)rows();  // the cache's first load
    std::vector<double> unchanged, after;
    for (int i = 0; i < RUNS; ++i) {
        unchanged.push_back(rows());
        const claim::LocalClaim local = claim::issue(store, live[5'000], {});
        const claim::ClaimEnvelope theirs = collection_support::mirrored(local.envelope.claim.body, peer);
        (void)claim::confirm(store, local.envelope.claim.body.claim_id, claim::import(store, theirs), {});
        after.push_back(rows());
    }
    std::sort(unchanged.begin(), unchanged.end());
    std::sort(after.begin(), after.end());
    const double same = unchanged[RUNS / 2], fresh = after[RUNS / 2];
    std::printf("rows unchanged %.1f ms; after a new proof %.1f ms; extra %.1f ms = %.2fx claim::proofs "
                "(goal <= 1.2x)\n",
                same, fresh, fresh - same, (fresh - same) / proofs_ms);
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());
    return sink == 42 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
