#pragma once
// The logbook the rebuild and bundle benchmarks measure: 100,000 events
// (60,000 creations, 20,000 corrections, 15,000 confirmations, 5,000 deletes)
// from four granted devices, written straight into a profile's tables so that
// making it costs no projection; and the small timing helpers they share.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../tests/support/events.hpp"

namespace kelvorn::bench_support {

namespace fs = std::filesystem;

constexpr int DEVICES = 4;
constexpr std::size_t CREATIONS = 60000, CORRECTIONS = 20000, CONFIRMATIONS = 15000, DELETES = 5000;
constexpr std::size_t COUNT = CREATIONS + CORRECTIONS + CONFIRMATIONS + DELETES;

inline base::Uuid numbered(std::uint32_t prefix, std::uint64_t n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", prefix, static_cast<unsigned long long>(n));
    return base::Uuid::parse(text);
}

// Contact ids as a logbook has them: random version-4 ids, scattered over
// every index they land in, yet the same in every run.
inline base::Uuid scattered(std::uint64_t n) {
    std::string hex = crypto::hash_bytes("kelvorn bench contact " + std::to_string(n)).substr(0, 32);
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return base::Uuid::parse(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20));
}

inline model::Qso contact(std::size_t i) {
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

// A private folder under the system's temporary one, removed with all it holds.
struct TempFolder {
    fs::path root;

    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "kelvorn-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// Told of every event as it is stored, with its author's signing key.
using EventSeen = std::function<void(model::SignedEvent&&, const std::string& signing_key)>;

// Grants the devices by `authority` and stores the logbook's events, inside the
// caller's transaction. Keys come from `secret(n)`: 2d+1 signs for device d,
// 2d+2 is its transport secret. `creations` contacts made by `make` (at least
// 35,000, so that every correction, delete and confirmation has its contact).
inline void write_logbook(sqlite::Connection& conn, const model::Context& context, const crypto::Signer& authority,
                          const std::function<std::string(int)>& secret, const EventSeen& seen = {},
                          std::size_t creations = CREATIONS,
                          const std::function<model::Qso(std::size_t)>& make = contact) {
    struct Device {
        base::Uuid id;
        crypto::Signer signer;
        std::uint64_t sequence = 0;
        std::optional<std::string> last;
    };
    std::vector<Device> devices;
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
    std::vector<std::string> heads(creations);
    auto push = [&](std::size_t i, model::EventType type, model::Change change, std::vector<std::string> parents) {
        Device& dev = devices[i % DEVICES];
        projection::Incoming in = collection_support::signed_incoming(
            dev.signer, collection_support::event_body({context.collection, dev.id, ++dev.sequence, dev.last,
                                                        "2026-12-15T05:00:00Z"},
                                                       scattered(i), type, std::move(change),
                                                       std::move(parents)));
        insert.bind_text(1, in.digest).bind_text(2, in.text);
        insert.run();
        dev.last = in.digest;
        if (seen) seen(std::move(in.event), dev.signer.public_key());
        return std::move(in.digest);
    };
    for (std::size_t i = 0; i < creations; ++i)
        heads[i] = push(i, model::EventType::qso_created, model::Change::put(make(i)), {});
    for (std::size_t i = 0; i < CORRECTIONS; ++i)
        heads[i] = push(i, model::EventType::qso_updated, model::Change::put(make(i + 1)), {heads[i]});
    for (std::size_t i = CORRECTIONS; i < CORRECTIONS + DELETES; ++i)
        push(i, model::EventType::qso_deleted, model::Change::deletion(), {heads[i]});
    for (std::size_t i = 0; i < CONFIRMATIONS; ++i) {
        model::Confirmation c;
        c.channel = "card_rcvd";
        c.fields = {{"QSL_RCVD", "Y"}};
        push(30000 + i, model::EventType::qso_confirmed, model::Change::confirm(std::move(c)), {});
    }
}

inline void keep_best(double& best, double seconds) {
    if (best == 0 || seconds < best) best = seconds;
}
inline double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace kelvorn::bench_support
