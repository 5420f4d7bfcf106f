// The full rebuild of a logbook of 100,000 events (60,000 creations, 20,000
// corrections, 15,000 confirmations, 5,000 deletes from four devices), with every
// signature verified, beside its floor measured in the same run: reading the
// 100,000 stored rows plus 100,000 strict verifications spread over every usable
// core. Goal: the rebuild within 2x of the floor, and a peak RSS below 1.5 GB.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "projection/parallel_map.hpp"
#include "projection/graph.hpp"
#include "replay/rebuild.hpp"
#include "replay/replay.hpp"
#include "store/bundle.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace {

using namespace kelvorn;
namespace fs = std::filesystem;

constexpr int DEVICES = 4;
constexpr std::size_t CREATIONS = 60000, CORRECTIONS = 20000, CONFIRMATIONS = 15000, DELETES = 5000;
constexpr std::size_t COUNT = CREATIONS + CORRECTIONS + CONFIRMATIONS + DELETES;

std::string secret(int n) { return crypto::hash_bytes("kelvorn rebuild bench key " + std::to_string(n)); }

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
    std::optional<store::Store> store;
    model::Context context;
    std::vector<model::SignedEvent> events;  // for the floor's verifications
    std::vector<std::string> keys;           // the signing key of each event's author

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "kelvorn-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        store.emplace(store::Store::init_with_secure_store(root / "profile", "bench", false,
                                                           std::make_shared<secure_store::MemorySecureStore>()));
        sqlite::Connection& conn = store->connection();

        const crypto::Signer authority = crypto::Signer::from_secret(secret(0));
        context.collection = numbered(0x11111111u, 1);
        context.authority = authority.public_key();
        std::vector<Device> devices;
        sqlite::Transaction tx(conn);
        for (int d = 0; d < DEVICES; ++d) {
            devices.push_back(
                Device{numbered(0xdddddddd, d + 1), crypto::Signer::from_secret(secret(2 * d + 1)), 0, std::nullopt});
            model::Grant g{context.collection,
                           model::Device{devices.back().id, "device " + std::to_string(d),
                                         devices.back().signer.public_key(), crypto::public_of(secret(2 * d + 2))}};
            store::insert_json(conn, store::Table::grants, g.device.id.to_string(),
                               crypto::Signed<model::Grant>::create(g, authority, crypto::tag::grant));
        }

        events.reserve(COUNT);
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
            keys.push_back(dev.signer.public_key());
            events.push_back(std::move(s.envelope));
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
        tx.commit();
    }
    ~Fixture() {
        store.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f = [] {
        if (sodium_init() < 0) std::abort();
        return Fixture();
    }();
    return f;
}

double best_rebuild = 0, best_floor = 0;

void keep_best(double& best, double seconds) {
    if (best == 0 || seconds < best) best = seconds;
}

void BM_Floor(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite::Connection& conn = f.store->connection();
    std::vector<std::size_t> index(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) index[i] = i;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> texts;
        texts.reserve(COUNT);
        {
            sqlite::Statement st = conn.prepare("SELECT json FROM events ORDER BY id");
            while (st.step()) texts.emplace_back(st.column_text(0));
        }
        auto results = projection::parallel_map(
            std::span<const std::size_t>(index),
            [&f](std::size_t i) {
                f.events[i].verify(f.keys[i], crypto::tag::event);
                return true;
            },
            projection::no_progress);
        for (const auto& r : results)
            if (!r.ok()) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(texts);
        keep_best(best_floor, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

void BM_Rebuild(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite::Connection& conn = f.store->connection();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sqlite::Transaction tx(conn);
        benchmark::DoNotOptimize(projection::rebuild(conn, f.context, store::quiet));
        tx.commit();
        keep_best(best_rebuild, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The replay alone, on the records the rebuild would gather: how much of the
// rebuild is judging the log and how much is writing the tables.
void BM_ReplayOnly(benchmark::State& state) {
    Fixture& f = fixture();
    store::Bundle bundle;
    bundle.events = projection::load_events(f.store->connection());
    bundle.grants = store::all_json<crypto::Signed<model::Grant>>(f.store->connection(), store::Table::grants);
    for (auto _ : state) {
        store::Projection p = store::project_all_with(f.context, bundle, store::quiet);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

struct Summary {
    ~Summary() {
        if (best_rebuild > 0 && best_floor > 0)
            std::printf("rebuild / floor on %zu threads: %.3f s / %.3f s = %.2fx (goal: at most 2x)\n",
                        projection::usable_threads(), best_rebuild, best_floor, best_rebuild / best_floor);
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0)
            std::printf("peak RSS of the whole run, fixture included: %.0f MB (goal: below 1.5 GB)\n",
                        static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
} summary;

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ReplayOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
