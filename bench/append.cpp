// Appending 100,000 new contacts through the store (signed, checked, projected,
// one transaction) beside the floor of the same work done bare: as many Ed25519
// signatures plus plain inserts of the very row texts the store wrote, in one
// transaction. Then one more contact on top of that log, the state buckets it
// leaves stale, the next collection state hash, and the peak resident size.
// Goals: the batch within 3x of the floor; one more contact within 5 ms with
// its commit; at most 2 stale buckets; the state hash within 50 ms; under 500 MB.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "projection/buckets.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"

#include "floor.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
using bench::scalar;

constexpr std::size_t COUNT = 100'000;
constexpr int SINGLES = 21;

model::Qso contact(std::size_t i) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL" + std::to_string(1 + i % 9) + "X" + std::string(1, static_cast<char>('A' + i % 26));
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    q.frequency_hz = 14'074'000 + i % 3000;
    q.rst_sent = "-10";
    q.rst_rcvd = "-12";
    q.gridsquare = "JO62";
    return q;
}

int run(const std::filesystem::path& folder) {
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store = store::Store::init_with_secure_store(folder / "profile", "bench", true, secure);
    sqlite::Connection& conn = store.connection();

    std::vector<model::Qso> contacts;
    contacts.reserve(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) contacts.push_back(contact(i));

    const bench::Batch batch = bench::write_batch(store, std::move(contacts));
    const double store_ms = batch.ms;
    Clock::time_point start;

    // Every bucket fresh, so that what one more contact marks stale shows.
    const model::Context context = store.context();
    (void)projection::state_hash(conn, context);

    std::vector<double> singles;
    std::int64_t stale = 0;
    double hash_ms = 0;
    for (int i = 0; i < SINGLES; ++i) {
        start = Clock::now();
        store.create_event(base::Uuid::v4(), model::Change::put(contact(COUNT + i)), {});
        singles.push_back(ms_since(start));
        if (i == 0) {
            stale = scalar(conn, "SELECT count(*) FROM state_buckets WHERE hash IS NULL");
            start = Clock::now();
            (void)projection::state_hash(conn, context);
            hash_ms = ms_since(start);
        }
    }
    // The same without waiting for the disk, to tell the commit's flush apart.
    conn.execute("PRAGMA synchronous=OFF");
    std::vector<double> unsynced;
    for (int i = 0; i < SINGLES; ++i) {
        start = Clock::now();
        store.create_event(base::Uuid::v4(), model::Change::put(contact(COUNT + SINGLES + i)), {});
        unsynced.push_back(ms_since(start));
    }
    conn.execute("PRAGMA synchronous=FULL");
    std::sort(unsynced.begin(), unsynced.end());

    // Before the floor's copies of every row are made.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    const bench::Floor floor = bench::floor_of(conn, folder);
    const std::int64_t event_count = scalar(conn, "SELECT count(*) FROM events");
    const std::int64_t view_count = scalar(conn, "SELECT count(*) FROM views");

    std::printf("%zu contacts through the store: %.0f ms (%lld events, %lld views)\n", COUNT, store_ms,
                static_cast<long long>(event_count), static_cast<long long>(view_count));
    bench::print_against_floor(batch, floor);

    const double first = singles.front();
    std::sort(singles.begin(), singles.end());
    std::printf("one more contact on %zu (commit with full sync, fsync on): first %.2f ms, median of %d %.2f ms, "
                "slowest %.2f ms (goal <= 5 ms)\n",
                COUNT, first, SINGLES, singles[SINGLES / 2], singles.back());
    std::printf("  with fsync off: median %.2f ms, slowest %.2f ms\n", unsynced[SINGLES / 2], unsynced.back());
    std::printf("buckets marked stale by it: %lld (goal <= 2)\n", static_cast<long long>(stale));
    std::printf("next state hash: %.2f ms (goal <= 50 ms)\n", hash_ms);
    std::printf("peak resident size: %.0f MB (goal < 500 MB)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
