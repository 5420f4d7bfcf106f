// The full rebuild of a logbook of 100,000 events (60,000 creations, 20,000
// corrections, 15,000 confirmations, 5,000 deletes from four devices), with every
// signature verified, beside two floors measured in the same run:
//   - reading the 100,000 stored rows plus 100,000 strict verifications spread
//     over every usable core (goal: the rebuild within 2x of it);
//   - the same, then plain inserts of the very node, view and confirmation rows
//     the rebuild writes into a fresh set of those tables (same schema and
//     indexes, same connection pragmas) and the commit (goal: within 1.4x).
// And a peak RSS below 1.5 GB.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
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
#include "support.hpp"

namespace {

using namespace kelvorn;

using bench_support::COUNT;
using bench_support::keep_best;
using bench_support::since;
namespace fs = std::filesystem;

// The key depends only on n, so the same signing keys come out in every run. Number 0 is the
// authority's, and write_logbook gets this function itself to derive the other keys it needs.
std::string secret(int n) { return crypto::hash_bytes("kelvorn rebuild bench key " + std::to_string(n)); }

// The log is held twice: as rows in the store, for the scans and the rebuild, and as parsed events
// in memory. events and keys are parallel lists, so entry i of one belongs to entry i of the
// other. folder is declared before store, so the store is destroyed first, while its folder object
// still exists.
struct Fixture {
    bench_support::TempFolder folder;
    std::optional<store::Store> store;
    model::Context context;
    std::vector<model::SignedEvent> events;  // for the floor's verifications
    std::vector<std::string> keys;           // the signing key of each event's author

    Fixture() {
        store.emplace(store::Store::init_with_secure_store(folder.root / "profile", "bench", false,
                                                           std::make_shared<secure_store::MemorySecureStore>()));
        sqlite::Connection& conn = store->connection();

        const crypto::Signer authority = crypto::Signer::from_secret(secret(0));
        // The same context goes to write_logbook here and later to the rebuild and the replay, so
        // the log is judged under the collection and the authority key it was written with.
        context.collection = bench_support::numbered(0x11111111u, 1);
        context.authority = authority.public_key();
        events.reserve(COUNT);
        keys.reserve(COUNT);
        // One transaction spans the whole log, so filling the store costs a single commit.
        sqlite::Transaction tx(conn);
        bench_support::write_logbook(conn, context, authority, secret,
                                     [this](model::SignedEvent&& e, const std::string& key) {
                                         // Both lists grow in the same call, which is what keeps
                                         // their indexes matched for the verifications.
                                         keys.push_back(key);
                                         events.push_back(std::move(e));
                                     });
        tx.commit();
    }
};

// Built at the first call and shared by all the benchmarks, each of which calls it before its
// timing loop, so the filling of the store is in none of the times. The Fixture is constructed in
// place, without a copy or a move.
Fixture& fixture() {
    static Fixture f = [] {
        // This has to come before Fixture(), which hashes and signs. A negative result is
        // libsodium's failure; 1 only means it was initialised already.
        if (sodium_init() < 0) std::abort();
        return Fixture();
    }();
    return f;
}

// Zero stands for a benchmark that has not run. Summary tests for it, so a filtered run prints no
// ratio with a missing side.
double best_rebuild = 0, best_floor = 0, best_floor_writes = 0;
constexpr int FLOOR_REPETITIONS = 3;

// The rows and the reads and verifications the floors share.
void read_and_verify(benchmark::State& state, Fixture& f, const std::vector<std::size_t>& index) {
    sqlite::Connection& conn = f.store->connection();
    // The rows read as the rebuild reads them: a plain scan of the table, the
    // fastest way to have every row.
    std::vector<std::string> ids, texts;
    // Reserved up front so that growing the lists, and moving the strings each time, does not add
    // to the floor.
    ids.reserve(COUNT);
    texts.reserve(COUNT);
    {
        sqlite::Statement st = conn.prepare("SELECT id, json FROM events");
        while (st.step()) {
            // SQLite's text is valid only until the next step, so each value is copied out of the
            // row.
            ids.emplace_back(st.column_text(0));
            texts.emplace_back(st.column_text(1));
        }
    }
    // The verifications work on the events the fixture kept in memory, not on the texts just read,
    // so the floor holds no JSON parsing. Each item is an index because a task needs both the
    // event and its key.
    auto results = projection::parallel_map(
        std::span<const std::size_t>(index),
        [&f](std::size_t i) {
            f.events[i].verify(f.keys[i], crypto::tag::event);
            return true;
        },
        projection::no_progress);
    for (const auto& r : results)
        if (!r.ok()) state.SkipWithError("verification failed");
    // Nothing else uses the two lists, so this keeps the compiler from dropping the copies as dead
    // work.
    benchmark::DoNotOptimize(ids);
    benchmark::DoNotOptimize(texts);
}

std::vector<std::size_t> all_indices() {
    std::vector<std::size_t> index(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) index[i] = i;
    return index;
}

// What the rebuild writes, as SQLite hands the values back: every row of the
// derived tables, and the statements that made those tables and their indexes.
struct Written {
    // integer serves integer cells and bytes serves both text and blobs; type tells the last two
    // apart when they are bound again. A null cell is simply the default one.
    struct Cell {
        sqlite::Type type = sqlite::Type::null;
        std::int64_t integer = 0;
        std::string bytes;
    };
    struct Table {
        std::string name;
        int columns = 0;
        std::vector<std::vector<Cell>> rows;
    };
    std::vector<std::string> schema;
    std::vector<Table> tables;
};

// A rebuild is run and committed first, so the three tables hold its output whichever benchmarks
// ran before this one.
Written written_rows(Fixture& f) {
    sqlite::Connection& conn = f.store->connection();
    {
        sqlite::Transaction tx(conn);
        projection::rebuild(conn, f.context, store::quiet);
        tx.commit();
    }
    Written w;
    {
        // An index carries its table's name in tbl_name, so the filter finds the indexes too.
        // type='index' is 0 for a table and 1 for an index, which puts each table before the
        // indexes that need it. The indexes SQLite makes by itself for keys and unique columns
        // have a null sql and are left out, since creating the table brings them back.
        sqlite::Statement st = conn.prepare(
            "SELECT sql FROM sqlite_master WHERE tbl_name IN ('nodes','views','confirmations') AND sql IS NOT NULL "
            "ORDER BY type='index', rowid");
        while (st.step()) w.schema.emplace_back(st.column_text(0));
    }
    for (const char* name : {"nodes", "views", "confirmations"}) {
        Written::Table t{name, 0, {}};
        sqlite::Statement st = conn.prepare(std::string("SELECT * FROM ") + name);
        t.columns = st.column_count();
        while (st.step()) {
            std::vector<Written::Cell> row(static_cast<std::size_t>(t.columns));
            for (int c = 0; c < t.columns; ++c) {
                Written::Cell& cell = row[static_cast<std::size_t>(c)];
                // The type is asked for before the value is fetched, because SQLite may convert a
                // value when it is read as another type, and the reported type is then no longer
                // reliable.
                cell.type = st.column_type(c);
                if (cell.type == sqlite::Type::integer) cell.integer = st.column_int64(c);
                else if (cell.type == sqlite::Type::text) cell.bytes = std::string(st.column_text(c));
                else if (cell.type == sqlite::Type::blob) {
                    const auto b = st.column_blob(c);
                    cell.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
                }
            }
            t.rows.push_back(std::move(row));
        }
        w.tables.push_back(std::move(t));
    }
    return w;
}

void BM_Floor(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<std::size_t> index = all_indices();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        read_and_verify(state, f, index);
        keep_best(best_floor, since(t0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The library calls this function once for each repetition, so what must outlast one call is
// static: the rows, the count of repetitions and the number in the file name.
void BM_FloorWithWrites(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<std::size_t> index = all_indices();
    // Made once for the repetitions and let go after the last, so that the peak
    // RSS reported stays the rebuild's.
    static std::optional<Written> rows;
    static int repetitions = 0;
    if (!rows) rows.emplace(written_rows(f));
    const Written& w = *rows;
    static int run = 0;
    for (auto _ : state) {
        // The new file, its tables and its indexes are made off the clock, and t0 is taken only
        // afterwards, so neither time includes them. The indexes exist before the first row, so
        // the timed inserts do pay for maintaining them.
        state.PauseTiming();
        const fs::path file = f.folder.root / ("floor-" + std::to_string(run++) + ".sqlite3");
        std::optional<sqlite::Connection> out;
        out.emplace(sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write_create}));
        for (const std::string& sql : w.schema) out->execute(sql);
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        read_and_verify(state, f, index);
        {
            sqlite::Transaction tx(*out);
            for (const Written::Table& t : w.tables) {
                std::string sql = "INSERT INTO " + t.name + " VALUES (";
                // Three columns give "?", then ",?" twice, so the statement for nodes would end in
                // "VALUES (?,?,?)" once the bracket is added. It is prepared once for each table
                // and reused for its rows.
                for (int c = 0; c < t.columns; ++c) sql += c ? ",?" : "?";
                sqlite::Statement st = out->prepare(sql + ")");
                for (const auto& row : t.rows) {
                    for (int c = 0; c < t.columns; ++c) {
                        const Written::Cell& cell = row[static_cast<std::size_t>(c)];
                        // Columns count from 0 but SQLite's parameters count from 1, hence c + 1
                        // in every case.
                        switch (cell.type) {
                            case sqlite::Type::integer: st.bind_int64(c + 1, cell.integer); break;
                            case sqlite::Type::text: st.bind_text(c + 1, cell.bytes); break;
                            case sqlite::Type::blob:
                                st.bind_blob(c + 1, std::span(reinterpret_cast<const std::uint8_t*>(cell.bytes.data()),
                                                              cell.bytes.size()));
                                break;
                            default: st.bind_null(c + 1); break;
                        }
                    }
                    st.run();
                }
            }
            // The commit belongs inside the measured time, as it does in BM_Rebuild.
            tx.commit();
        }
        keep_best(best_floor_writes, since(t0));

        state.PauseTiming();
        // The statements and the transaction ended with the block above, so the connection can
        // close here, before its files are removed. The error code overload keeps a failed removal
        // from throwing.
        out.reset();
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
    // With three repetitions the count reaches 3 at the end of the last call and the rows are
    // freed there. The registration below uses the same constant, so the two stay in step.
    if (++repetitions == FLOOR_REPETITIONS) rows.reset();
}

// Each repetition rebuilds the same store, so a later one finds the derived tables already filled
// by the one before. The time runs from before the transaction opens until after its commit, and
// the best is kept.
void BM_Rebuild(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite::Connection& conn = f.store->connection();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sqlite::Transaction tx(conn);
        benchmark::DoNotOptimize(projection::rebuild(conn, f.context, store::quiet));
        tx.commit();
        keep_best(best_rebuild, since(t0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The replay alone, on the records the rebuild would gather: how much of the
// rebuild is judging the log and how much is writing the tables.
void BM_ReplayOnly(benchmark::State& state) {
    Fixture& f = fixture();
    // The records are loaded once, before the loop, so reading and parsing them is not in this
    // time. The result is not written to the database, and Summary has no line for it.
    store::Bundle bundle;
    bundle.events = projection::load_events(f.store->connection());
    bundle.grants = store::all_json<crypto::Signed<model::Grant>>(f.store->connection(), store::Table::grants);
    for (auto _ : state) {
        store::Projection p = store::project_all_with(f.context, bundle, store::quiet);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The one static object below prints from its destructor, after main has returned and so after the
// library's own report. It was constructed before main and the fixture during it, so the fixture
// is already gone by then. The figures used are plain numbers and a high-water mark, which that
// does not affect.
struct Summary {
    ~Summary() {
        if (best_rebuild > 0 && best_floor > 0)
            std::printf("rebuild / floor on %zu threads: %.3f s / %.3f s = %.2fx (goal: at most 2x)\n",
                        projection::usable_threads(), best_rebuild, best_floor, best_rebuild / best_floor);
        if (best_rebuild > 0 && best_floor_writes > 0)
            std::printf("rebuild / floor with writes: %.3f s / %.3f s = %.2fx (goal: at most 1.4x)\n", best_rebuild,
                        best_floor_writes, best_rebuild / best_floor_writes);
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0)
            std::printf("peak RSS of the whole run, fixture included: %.0f MB (goal: below 1.5 GB)\n",
                        static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
} summary;

// Iterations(1) makes each repetition a single pass over the log, and the best times are taken
// across repetitions. Benchmarks run in the order registered unless told otherwise, so the rows
// held for the floor with writes are freed before the replay and the rebuild start.
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_FloorWithWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(FLOOR_REPETITIONS);
BENCHMARK(BM_ReplayOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
