// A logbook of 100,000 events (60,000 creations, 20,000 corrections, 15,000
// confirmations, 5,000 deletes from four devices) exported as one bundle, taken
// through its JSON text as a backup carries it, and merged into an empty profile
// of the same collection, every signature verified. Compare the merge with the
// full rebuild of the same log (bench/rebuild.cpp).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace {

using namespace kelvorn;
namespace fs = std::filesystem;

constexpr int DEVICES = 4;
constexpr std::size_t CREATIONS = 60000, CORRECTIONS = 20000, CONFIRMATIONS = 15000, DELETES = 5000;
constexpr std::size_t COUNT = CREATIONS + CORRECTIONS + CONFIRMATIONS + DELETES;

std::string secret(int n) { return crypto::hash_bytes("kelvorn bundle bench key " + std::to_string(n)); }

base::Uuid numbered(std::uint32_t prefix, std::uint64_t n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", prefix, static_cast<unsigned long long>(n));
    return base::Uuid::parse(text);
}

model::Qso contact(std::size_t i) {
    model::Qso q;
    q.station_callsign = "SP5XYZ";
    q.operator_ = "SP5XYZ";
    q.call = "DL" + std::to_string(i % 10) + "ABC";
    q.start_utc = "2026-12-15T05:00:00Z";
    q.band = "20m";
    q.mode = "SSB";
    q.frequency_hz = 14200000 + i % 150000;
    return q;
}

struct Device {
    base::Uuid id;
    crypto::Signer signer;
    std::uint64_t sequence = 0;
    std::optional<std::string> last;
};

struct Fixture {
    fs::path root;
    std::shared_ptr<secure_store::MemorySecureStore> secure = std::make_shared<secure_store::MemorySecureStore>();
    std::optional<store::Store> source;
    model::Context context;
    int targets = 0;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "kelvorn-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        source.emplace(store::Store::init_with_secure_store(root / "source", "bench", true, secure));
        context = source->context();
        const std::string authority(source->identity().authority_secret->view());
        sqlite::Connection& conn = source->connection();

        std::vector<Device> devices;
        sqlite::Transaction tx(conn);
        for (int d = 0; d < DEVICES; ++d) {
            devices.push_back(
                Device{numbered(0xdddddddd, d + 1), crypto::Signer::from_secret(secret(2 * d + 1)), 0, std::nullopt});
            model::Grant g{context.collection,
                           model::Device{devices.back().id, "device " + std::to_string(d),
                                         devices.back().signer.public_key(), crypto::x25519_public_of(secret(2 * d + 2))}};
            store::insert_json(conn, store::Table::grants, g.device.id.to_string(),
                               crypto::Signed<model::Grant>::create(g, authority, crypto::tag::grant));
        }
        sqlite::Statement insert = conn.prepare("INSERT INTO events(id,json) VALUES (?,?)");
        std::vector<std::string> heads(CREATIONS);
        auto push = [&](std::size_t i, model::EventType type, model::Change change, std::vector<std::string> parents) {
            Device& dev = devices[i % DEVICES];
            model::Event e;
            e.format = std::string(model::EVENT_FORMAT);
            e.event_id = base::Uuid::v4();
            e.collection_id = context.collection;
            e.device_id = dev.id;
            e.sequence = ++dev.sequence;
            e.previous_event_hash = dev.last;
            e.timestamp = "2026-12-15T05:00:00Z";
            e.entity_id = numbered(0xc0000000u, i);
            e.event_type = type;
            e.payload = std::move(change);
            e.parents = std::move(parents);
            model::SignedEventText s = model::sign_event(dev.signer, std::move(e));
            const std::string digest = crypto::hash_bytes(s.text);
            insert.bind_text(1, digest).bind_text(2, s.text);
            insert.run();
            dev.last = digest;
            return digest;
        };
        for (std::size_t i = 0; i < CREATIONS; ++i)
            heads[i] = push(i, model::EventType::qso_created, model::Change::put(contact(i)), {});
        for (std::size_t i = 0; i < CORRECTIONS; ++i)
            heads[i] = push(i, model::EventType::qso_updated, model::Change::put(contact(i + 1)), {heads[i]});
        for (std::size_t i = CORRECTIONS; i < CORRECTIONS + DELETES; ++i)
            push(i, model::EventType::qso_deleted, model::Change::deletion(), {heads[i]});
        for (std::size_t i = 0; i < CONFIRMATIONS; ++i) {
            model::Confirmation c;
            c.channel = "card_rcvd";
            c.fields = {{"QSL_RCVD", "Y"}};
            push(30000 + i, model::EventType::qso_confirmed, model::Change::confirm(std::move(c)), {});
        }
        projection::rebuild(conn, context, store::quiet);
        tx.commit();
    }
    ~Fixture() {
        source.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // An empty profile that has joined the collection and holds no grant yet:
    // the bundle brings them.
    store::Store target() {
        store::Store s = store::Store::init_with_secure_store(root / ("target-" + std::to_string(++targets)), "copy",
                                                              false, secure);
        sqlite::Transaction tx(s.connection());
        store::set_meta(s.connection(), store::CONTEXT_KEY, context);
        tx.commit();
        return s;
    }
};

Fixture& fixture() {
    static Fixture f = [] {
        if (sodium_init() < 0) std::abort();
        return Fixture();
    }();
    return f;
}

double best_export = 0, best_text = 0, best_merge = 0;

void keep_best(double& best, double seconds) {
    if (best == 0 || seconds < best) best = seconds;
}
double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Export(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        store::Bundle b = f.source->bundle();
        benchmark::DoNotOptimize(b);
        keep_best(best_export, since(t0));
        if (b.events.size() != COUNT) state.SkipWithError("the export lost events");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The backup's way: the compact text written, then read back strictly.
void BM_TextRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    const store::Bundle b = f.source->bundle();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        store::Bundle back = store::Bundle::from_bytes(b.to_json());
        benchmark::DoNotOptimize(back);
        keep_best(best_text, since(t0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

void BM_MergeIntoEmpty(benchmark::State& state) {
    Fixture& f = fixture();
    const store::Bundle b = f.source->bundle();
    for (auto _ : state) {
        state.PauseTiming();
        store::Store target = f.target();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        target.merge(b);
        keep_best(best_merge, since(t0));
        state.PauseTiming();
        if (target.state_hash() != f.source->state_hash()) state.SkipWithError("the copy differs");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

struct Summary {
    ~Summary() {
        if (best_export > 0 && best_merge > 0)
            std::printf("100,000 events: export %.3f s, text write+read %.3f s, merge into an empty profile %.3f s\n",
                        best_export, best_text, best_merge);
    }
} summary;

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_TextRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_MergeIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);

}  // namespace

BENCHMARK_MAIN();
