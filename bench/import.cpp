// Importing 100,000 contacts as a log file brings them: varied bands and modes,
// extra fields, and for many of them confirmation fields, which the batch writer
// turns into confirmation events of their own. All through the store's batch
// writer in its steps (short write transactions, so that a contact logged
// meanwhile gets in), beside the floor of the same work done bare (as
// many Ed25519 signatures as the store signed events, plus plain inserts of the
// very row texts it wrote, in one transaction), measured in the same run.
// Goal: the import within 3x of the floor. The peak resident size is shown too.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "imported.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
using bench::peak_mb;
using bench::scalar;

constexpr std::size_t COUNT = 100'000;

int run(const std::filesystem::path& folder) {
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store = store::Store::init_with_secure_store(folder / "profile", "bench", true, secure);
    sqlite::Connection& conn = store.connection();

    std::vector<model::Qso> contacts;
    contacts.reserve(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) contacts.push_back(bench::imported_contact(i));

    const bench::Batch batch = bench::write_batch(store, std::move(contacts));
    const double store_ms = batch.ms;
    // Before the floor's copies of every row are made.
    const long peak = peak_mb();

    const std::int64_t events = scalar(conn, "SELECT count(*) FROM events");
    const std::int64_t views = scalar(conn, "SELECT count(*) FROM views");
    const std::int64_t confirmations = scalar(conn, "SELECT count(*) FROM confirmations");
    const bench::Floor floor = bench::floor_of(conn, folder);

    std::printf("%zu contacts imported through the batch writer: %.0f ms (%lld events, %lld views, %lld "
                "confirmations)\n",
                COUNT, store_ms, static_cast<long long>(events), static_cast<long long>(views),
                static_cast<long long>(confirmations));
    bench::print_against_floor(batch, floor);
    std::printf("peak resident size: %ld MB\n", peak);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
