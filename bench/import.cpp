// Importing 100,000 contacts as a log file brings them: varied bands and modes,
// extra fields, and for many of them confirmation fields, which the batch writer
// turns into confirmation events of their own. All through the store's batch
// writer in one transaction, beside the floor of the same work done bare (as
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

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
using bench::peak_mb;
using bench::scalar;

constexpr std::size_t COUNT = 100'000;

struct Band {
    const char* name;
    std::uint64_t base_hz;
};
constexpr Band BANDS[] = {{"160m", 1'840'000},  {"80m", 3'573'000},  {"40m", 7'074'000},
                          {"30m", 10'136'000}, {"20m", 14'074'000}, {"17m", 18'100'000},
                          {"15m", 21'074'000}, {"12m", 24'915'000}, {"10m", 28'074'000}};
constexpr const char* MODES[] = {"FT8", "CW", "SSB", "RTTY"};

std::string two(std::size_t v) { return std::string(1, static_cast<char>('0' + v / 10 % 10)) + char('0' + v % 10); }

model::Qso contact(std::size_t i) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::string(i % 3 == 0 ? "DL" : i % 3 == 1 ? "G" : "OK") + std::to_string(1 + i % 9) +
             std::string(1, static_cast<char>('A' + i % 26)) + std::string(1, static_cast<char>('A' + i / 26 % 26)) +
             std::string(1, static_cast<char>('A' + i / 676 % 26));
    q.operator_ = "SP1ABC";
    // A minute apart, over about ten weeks.
    const std::size_t minute = i;
    q.start_utc = "2024-" + two(1 + minute / 43'200 % 12) + "-" + two(1 + minute / 1440 % 28) + "T" +
                  two(minute / 60 % 24) + ":" + two(minute % 60) + ":00Z";
    const Band& band = BANDS[i % std::size(BANDS)];
    q.band = band.name;
    q.mode = MODES[i / 7 % std::size(MODES)];
    q.frequency_hz = band.base_hz + i % 2000;
    const bool digital = q.mode == "FT8" || q.mode == "RTTY";
    q.rst_sent = digital ? "-10" : "59";
    q.rst_rcvd = digital ? "-12" : "57";
    q.gridsquare = std::string("JO") + char('0' + i % 10) + char('0' + i / 10 % 10);
    q.my_gridsquare = "JO62";
    if (i % 5 == 0) q.comment = "imported from the old logbook, contact " + std::to_string(i);
    q.fields["NAME"] = "Operator " + std::to_string(i % 997);
    q.fields["QTH"] = "Town " + std::to_string(i % 311);
    q.fields["TX_PWR"] = "100";
    // Confirmation fields, as a logbook that has been in use for a while holds them.
    if (i % 2 == 0) {
        q.fields["LOTW_QSL_SENT"] = "Y";
        q.fields["LOTW_QSLSDATE"] = "20240601";
    }
    if (i % 4 == 0) {
        q.fields["LOTW_QSL_RCVD"] = "Y";
        q.fields["LOTW_QSLRDATE"] = "20240615";
    }
    if (i % 10 == 0) {
        q.fields["QSL_RCVD"] = "Y";
        q.fields["QSLRDATE"] = "20240701";
    }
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
