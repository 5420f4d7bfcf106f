// Sync between two profiles over loopback, server and client on two threads
// of one process: the administrator's logbook of bench/logbook.hpp and an
// empty profile that has joined it (grants, no events).
//   first sync   from the client's dial to its final ack, against the floor
//                of writing the same records locally: the restore of the
//                source's bundle (export reported apart); goal <= 1.2x at
//                100k (received pages merge in groups); with
//                the pages, the wire bytes and the receiver's merge time;
//                the medians of three rounds, each a newly joined profile's
//                sync and then its floor, the rounds of 50k and 100k taking
//                turns, so that a slow stretch of the machine falls on both
//                sizes and on each floor alike rather than decide one figure;
//   growth       the same at 50,000 and 100,000 contacts; goal <= 2.2x;
//   memory       the RSS growth around the sync and around the floor; goal:
//                the sync's under half the floor's at 100k, and less than 50%
//                more at 100k than at 50k;
//   incremental  the client level, then 100 new contacts on each side;
//                goal: 100k <= 1.3x 50k; the median of seven such rounds at
//                each size, as one round takes some 100 ms and a single pause
//                of the machine would decide the ratio; both pairs of
//                profiles stay on disk and their rounds alternate, 50k then
//                100k, so that the machine's drift over the minutes of a run
//                falls on both sizes alike;
//   log pages    the pages the receiver's commits write to its write-ahead
//                log during the first sync, and their growth from 50k to
//                100k: every page's commit writes out each leaf it dirtied,
//                and the pages land all over the indexes keyed by digests and
//                ids, so this count grows faster than the log;
//   relayed      the same first sync through an in-process relay on loopback
//                (its own thread), against the direct sync of the same run:
//                goal <= 1.2x, and 100k / 50k <= 2.2x; with the wire bytes
//                through the relay and its peak buffered bytes;
//   200k         once, a first sync and its floor at 200,000 contacts, with
//                the growth from the 100k medians; goal <= 2.3x.
// KELVORN_SYNC_FIRST_ONLY=<contacts> runs only the first syncs and their
// floors at that size (KELVORN_SYNC_FIRST_ROUNDS of them, 3 by default), for
// looking into one size without the minutes of the whole run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "floor.hpp"
#include "logbook.hpp"
#include "net/net.hpp"
#include "network/network.hpp"
#include "relay_node/relay_node.hpp"
#include "relay_server/server.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

// Counts what the client's stream carries and how long the client spends
// between a received page and its next read: the merge of that page.
struct Meter {
    std::size_t bytes = 0;  // the client thread alone counts
    std::size_t pages_received = 0, pages_sent = 0;
    double merge_ms = 0;
    std::optional<Clock::time_point> page_at;
};

class MeteredStream final : public network::PeerStream {
public:
    MeteredStream(std::unique_ptr<network::PeerStream> inner, Meter& meter) : inner_(std::move(inner)), meter_(meter) {}
    std::size_t read(std::span<std::uint8_t> buffer) override {
        settle();
        const std::size_t n = inner_->read(buffer);
        meter_.bytes += n;
        return n;
    }
    std::size_t write(std::span<const std::uint8_t> bytes) override {
        settle();
        const std::size_t n = inner_->write(bytes);
        meter_.bytes += n;
        return n;
    }
    void flush() override { inner_->flush(); }
    void extend(std::int64_t at) override { inner_->extend(at); }
    std::shared_ptr<network::SessionDeadline> deadline() const override { return inner_->deadline(); }
    void message_passed(bool sent, std::string_view type) override {
        if (type != "delta") return;
        if (sent) {
            ++meter_.pages_sent;
        } else {
            ++meter_.pages_received;
            meter_.page_at = Clock::now();
        }
    }

private:
    void settle() {
        if (!meter_.page_at) return;
        meter_.merge_ms += ms_since(*meter_.page_at);
        meter_.page_at.reset();
    }
    std::unique_ptr<network::PeerStream> inner_;
    Meter& meter_;
};

class MeteredTransport final : public network::PeerTransport {
public:
    MeteredTransport(std::shared_ptr<base::Clock> clock, Meter& meter) : inner_(std::move(clock)), meter_(meter) {}
    std::unique_ptr<network::PeerStream> dial(std::string_view address) override {
        return std::make_unique<MeteredStream>(inner_.dial(address), meter_);
    }
    std::string_view route() const override { return inner_.route(); }

private:
    network::TcpTransport inner_;
    Meter& meter_;
};

class MeteredRelayTransport final : public network::PeerTransport {
public:
    MeteredRelayTransport(std::shared_ptr<relay_route::RelayNode> node, Meter& meter) : inner_(std::move(node)), meter_(meter) {}
    std::unique_ptr<network::PeerStream> dial(std::string_view address) override {
        return std::make_unique<MeteredStream>(inner_.dial(address), meter_);
    }
    std::string_view route() const override { return inner_.route(); }

private:
    relay_route::RelayTransport inner_;
    Meter& meter_;
};

struct Run {
    double ms = 0;
    long rss_mb = 0;
    long log_pages = 0;  // written by the client's commits
    long page_bytes = 0;
    Meter meter;
};

// One session: the administrator serves on a thread of its own with a store of
// its own, the joiner dials.
Run sync_once(const std::filesystem::path& server_folder, store::Store& client, const base::Uuid& server_id,
              const std::shared_ptr<secure_store::SecureStore>& secure) {
    auto clock = std::make_shared<base::SystemClock>();
    base::SystemClock real;
    net::Listener listener = net::listen_loopback(0);
    store::Store server_store = store::Store::open_with_secure_store(server_folder, secure);
    auto served = std::async(std::launch::async, [&] {
        std::optional<net::Socket> s = net::accept(listener, net::Deadline::after(real, 60'000));
        if (!s) throw Error("no connection");
        network::RefuseAll refuse;
        network::serve_incoming(server_store, network::Incoming::accept(std::move(*s), clock), refuse);
    });
    Run run;
    MeteredTransport transport(clock, run.meter);
    (void)bench::pages_written(client.connection());
    bench::reset_peak();
    const long before = bench::peak_since_reset_mb();
    const Clock::time_point start = Clock::now();
    (void)network::sync_with_transport(client, network::Peer{server_id, "127.0.0.1:" + std::to_string(listener.port)},
                                       transport, real);
    run.ms = ms_since(start);
    run.log_pages = bench::pages_written(client.connection());
    sqlite::Statement size = client.connection().prepare("PRAGMA page_size");
    if (size.step()) run.page_bytes = size.column_int64(0);
    served.get();
    run.rss_mb = bench::peak_since_reset_mb() - before;
    return run;
}

struct Relayed {
    Run run;
    std::size_t relay_peak_buffered = 0;
    std::uint64_t relay_bytes = 0;
};

// The same session through a relay of its own on loopback, on its own thread.
Relayed sync_relayed(const std::filesystem::path& server_folder, store::Store& client, const base::Uuid& server_id,
                     const std::shared_ptr<secure_store::SecureStore>& secure) {
    relay_server::Options options;
    std::unique_ptr<relay_server::Server> relay;
    std::uint16_t port = 0;
    for (int i = 0; !relay; ++i) {
        port = net::free_loopback_port();
        options.listen = "127.0.0.1:" + std::to_string(port);
        options.urls = {"http://127.0.0.1:" + std::to_string(port) + "/"};
        options.log = [](std::string_view) {};
        try {
            relay = std::make_unique<relay_server::Server>(options);
        } catch (const Error&) {
            if (i > 20) throw;
        }
    }
    std::thread loop([&] { relay->run(); });
    const auto reach = relay_route::Reach::custom(relay_route::relay_url(options.urls[0]));
    store::Store server_store = store::Store::open_with_secure_store(server_folder, secure);
    auto server_node = relay_route::RelayNode::bind(server_store.identity().transport_secret.view(), reach);
    auto client_node = relay_route::RelayNode::bind(client.identity().transport_secret.view(), reach);
    auto served = std::async(std::launch::async, [&] {
        network::RefuseAll refuse;
        std::unique_ptr<relay_route::RelayStream> stream = server_node->accept();
        relay_route::RelayStream& relayed = *stream;
        // Past the handshake the stream takes one of the node's permits.
        network::serve_connection_approved(server_store, std::move(stream), refuse,
                                           [&](std::string_view) { (void)relayed.authenticated(true); });
    });
    Relayed out;
    MeteredRelayTransport transport(client_node, out.run.meter);
    base::SystemClock real;
    bench::reset_peak();
    const long before = bench::peak_since_reset_mb();
    const Clock::time_point start = Clock::now();
    (void)network::sync_with_transport(client, network::Peer{server_id, server_node->address()}, transport, real);
    out.run.ms = ms_since(start);
    served.get();
    out.run.rss_mb = bench::peak_since_reset_mb() - before;
    const relay_server::Stats stats = relay->stats();
    out.relay_peak_buffered = stats.peak_buffered;
    out.relay_bytes = stats.data_bytes;
    client_node.reset();
    server_node.reset();
    relay->stop();
    loop.join();
    return out;
}

struct Floor {
    double export_ms = 0, restore_ms = 0;
    long rss_mb = 0;
};

// Writing the same records locally: the bundle of the source restored into a
// new profile, which holds the whole bundle at once.
Floor floor_of(store::Store& source, const std::filesystem::path& folder,
               const std::shared_ptr<secure_store::SecureStore>& secure) {
    Floor f;
    bench::reset_peak();
    const long before = bench::peak_since_reset_mb();
    Clock::time_point start = Clock::now();
    const store::Bundle bundle = source.bundle();
    f.export_ms = ms_since(start);
    const store::Identity identity = source.identity();
    base::SecretBuffer secret(identity.authority_secret->view());
    start = Clock::now();
    store::Store::restore_bundle_with_secure_store(folder, "restored", bundle, source.context().collection,
                                                   std::move(secret), secure);
    f.restore_ms = ms_since(start);
    f.rss_mb = bench::peak_since_reset_mb() - before;
    return f;
}

// The first syncs and floors of one size, round by round, with their medians.
struct Size {
    std::size_t contacts = 0;
    std::vector<Run> syncs;
    std::vector<Floor> floors;
    Run first;    // the round of the median sync time
    Floor floor;  // the round of the median restore time
    long sync_rss_mb = 0, floor_rss_mb = 0;  // the largest of the rounds
    Relayed relayed;
};

// One round at one size: a newly joined profile's first sync, direct, then the
// floor; the joined profile stays in `joiner_folder`, level with the
// administrator, until the next round replaces it.
void first_round(const std::filesystem::path& root, const std::filesystem::path& admin_folder, store::Store& admin,
                 const std::filesystem::path& joiner_folder, Size& size,
                 const std::shared_ptr<secure_store::SecureStore>& secure) {
    std::filesystem::remove_all(joiner_folder);
    {
        store::Store joiner = store::Store::init_with_secure_store(joiner_folder, "joiner", false, secure);
        joiner.join(admin.context(), admin.issue_grant(joiner.identity().device, std::nullopt));
        size.syncs.push_back(sync_once(admin_folder, joiner, admin.identity().device.id, secure));
        if (joiner.state_hash() != admin.state_hash()) throw Error("the first sync did not bring the joiner level");
    }
    const std::filesystem::path floor_folder = root / ("floor" + std::to_string(size.contacts));
    size.floors.push_back(floor_of(admin, floor_folder, secure));
    std::filesystem::remove_all(floor_folder);
}

template <class T>
T median_by(std::vector<T> all, double T::*ms) {
    std::sort(all.begin(), all.end(), [&](const T& a, const T& b) { return a.*ms < b.*ms; });
    return all[all.size() / 2];
}

// The medians of the rounds, and the relayed first sync of the same size.
void finish_size(const std::filesystem::path& root, const std::filesystem::path& admin_folder, store::Store& admin,
                 Size& size, const std::shared_ptr<secure_store::SecureStore>& secure) {
    size.first = median_by(size.syncs, &Run::ms);
    size.floor = median_by(size.floors, &Floor::restore_ms);
    for (const Run& r : size.syncs) size.sync_rss_mb = std::max(size.sync_rss_mb, r.rss_mb);
    for (const Floor& f : size.floors) size.floor_rss_mb = std::max(size.floor_rss_mb, f.rss_mb);
    const std::size_t contacts = size.contacts;
    {
        store::Store other = store::Store::init_with_secure_store(root / ("relayed" + std::to_string(contacts)),
                                                                  "relayed", false, secure);
        other.join(admin.context(), admin.issue_grant(other.identity().device, std::nullopt));
        size.relayed = sync_relayed(admin_folder, other, admin.identity().device.id, secure);
        if (other.state_hash() != admin.state_hash()) throw Error("the relayed sync did not bring the joiner level");
    }

    const Run& r = size.first;
    std::string rounds;
    for (std::size_t i = 0; i < size.syncs.size(); ++i) {
        char text[96];
        std::snprintf(text, sizeof text, "%s%.0f / %.0f (%.2fx)", rounds.empty() ? "" : ", ", size.syncs[i].ms,
                      size.floors[i].restore_ms, size.syncs[i].ms / size.floors[i].restore_ms);
        rounds += text;
    }
    std::printf("%zu contacts: first sync / floor per round, ms: %s\n", contacts, rounds.c_str());
    std::printf("%zu contacts: first sync, median of %zu rounds, %.0f ms (%zu pages received, %zu sent, %.1f MiB on "
                "the wire, receiver merge %.0f ms), RSS growth at most %ld MB\n",
                contacts, size.syncs.size(), r.ms, r.meter.pages_received, r.meter.pages_sent,
                static_cast<double>(r.meter.bytes) / 1048576.0, r.meter.merge_ms, size.sync_rss_mb);
    std::printf("%zu contacts: first sync wrote %ld pages to the receiver's log (%.1f MiB, %.1fx the bytes on the wire)\n",
                contacts, r.log_pages, static_cast<double>(r.log_pages * r.page_bytes) / 1048576.0,
                static_cast<double>(r.log_pages * r.page_bytes) / static_cast<double>(r.meter.bytes));
    std::printf("%zu contacts: floor: restore of the bundle, median of %zu rounds, %.0f ms (export apart: %.0f ms), "
                "RSS growth at most %ld MB\n",
                contacts, size.floors.size(), size.floor.restore_ms, size.floor.export_ms, size.floor_rss_mb);
    std::printf("%zu contacts: first sync against the floor: %.2fx, the medians (goal <= 1.2x at 100k)\n", contacts,
                r.ms / size.floor.restore_ms);
    std::printf("%zu contacts: relayed first sync %.0f ms (receiver merge %.0f ms), %.1f MiB on the wire through the "
                "relay, relay peak buffered %.2f MiB; against the direct sync's median %.2fx (goal <= 1.2x)\n",
                contacts, size.relayed.run.ms, size.relayed.run.meter.merge_ms,
                static_cast<double>(size.relayed.relay_bytes) / 1048576.0,
                static_cast<double>(size.relayed.relay_peak_buffered) / 1048576.0, size.relayed.run.ms / r.ms);
    std::fflush(stdout);
}

// A copy of the profile's database page for page, taken through its open
// connection: the administrator's log at 50k, kept while the original grows
// on to 100k. The copy holds the same identity, whose secret the shared
// secure store already has, and the same agreement with the joined profile.
void copy_profile(store::Store& source, const std::filesystem::path& folder) {
    bench::copy_database(source, folder);
}

// An administrator's profile and a joined one, level after their first sync;
// the relayed profile's grant reaches the joined one in the first round.
struct Pair {
    Pair(std::size_t contacts_, std::filesystem::path admin_, std::filesystem::path joiner_,
         bench_logbook::Logbook log_)
        : contacts(contacts_), admin_folder(std::move(admin_)), joiner_folder(std::move(joiner_)), log(std::move(log_)) {}
    std::size_t contacts;
    std::filesystem::path admin_folder, joiner_folder;
    bench_logbook::Logbook log;
    std::optional<store::Store> admin, joiner;
    std::vector<Run> rounds;
    Run median;
    double inventory_ms = 0, hash_ms = 0, pager_ms = 0;
};

// 100 new contacts on each side, then the joined profile's sync.
void incremental_round(Pair& pair, std::size_t round, const std::shared_ptr<secure_store::SecureStore>& secure) {
    store::Store& admin = *pair.admin;
    store::Store& joiner = *pair.joiner;
    bench_logbook::grow(admin, pair.log, pair.log.ids.size(), pair.log.ids.size() + 100);
    std::vector<model::Qso> batch;
    for (std::size_t i = 0; i < 100; ++i)
        batch.push_back(bench_logbook::contact(900'000 + round * 100 + i, pair.log.activity_ids));
    joiner.create_contacts_with(std::move(batch), store::quiet);
    pair.rounds.push_back(sync_once(pair.admin_folder, joiner, admin.identity().device.id, secure));
    if (joiner.state_hash() != admin.state_hash()) throw Error("the incremental sync did not bring the joiner level");
}

std::string round_list(const std::vector<Run>& rounds) {
    std::string each;
    for (const Run& r : rounds) each += (each.empty() ? "" : ", ") + std::to_string(static_cast<long>(r.ms + 0.5));
    return each;
}

// The parts every session runs on both sides whatever it carries.
void per_session(Pair& pair) {
    store::Store& joiner = *pair.joiner;
    Clock::time_point start = Clock::now();
    (void)network::Inventory::of(joiner);
    pair.inventory_ms = ms_since(start);
    start = Clock::now();
    (void)joiner.state_hash();
    pair.hash_ms = ms_since(start);
    start = Clock::now();
    (void)network::DeltaPages(joiner, network::Inventory::of(*pair.admin)).next(joiner);
    pair.pager_ms = ms_since(start);
}

constexpr std::size_t ROUNDS = 7;
// A first sync at 100k takes some 20 s, and its floor as long again.
constexpr std::size_t FIRST_ROUNDS = 3;

std::size_t from_environment(const char* name, std::size_t otherwise) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// The first syncs of one size alone, each round with its floor.
int first_only(const std::filesystem::path& root, std::size_t contacts) {
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const std::filesystem::path admin_folder = root / "admin";
    store::Store admin = store::Store::init_with_secure_store(admin_folder, "admin", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(admin);
    bench_logbook::grow(admin, log, 0, contacts);
    Size size;
    size.contacts = contacts;
    const std::size_t rounds = from_environment("KELVORN_SYNC_FIRST_ROUNDS", FIRST_ROUNDS);
    for (std::size_t round = 0; round < rounds; ++round)
        first_round(root, admin_folder, admin, root / "joiner", size, secure);
    finish_size(root, admin_folder, admin, size, secure);
    return 0;
}

int run(const std::filesystem::path& root) {
    if (const std::size_t only = from_environment("KELVORN_SYNC_FIRST_ONLY", 0)) return first_only(root, only);
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const std::filesystem::path admin_folder = root / "admin";
    store::Store admin = store::Store::init_with_secure_store(admin_folder, "admin", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(admin);
    bench_logbook::grow(admin, log, 0, 50'000);
    Pair small(50'000, root / "admin50000", root / "joiner50000", log);
    copy_profile(admin, small.admin_folder);
    if (store::Store::open_with_secure_store(small.admin_folder, secure).state_hash() != admin.state_hash())
        throw Error("the copy of the profile differs from its original");
    bench_logbook::grow(admin, log, log.ids.size(), 100'000);
    Pair large(100'000, admin_folder, root / "joiner100000", log);

    // The first syncs of both sizes take turns, each round with its floor, so
    // that the machine's drift over the minutes of a run falls on both sizes
    // and on each floor alike.
    Size half, full;
    half.contacts = small.contacts;
    full.contacts = large.contacts;
    {
        store::Store small_admin = store::Store::open_with_secure_store(small.admin_folder, secure);
        for (std::size_t round = 0; round < FIRST_ROUNDS; ++round) {
            first_round(root, small.admin_folder, small_admin, small.joiner_folder, half, secure);
            first_round(root, admin_folder, admin, large.joiner_folder, full, secure);
        }
        finish_size(root, small.admin_folder, small_admin, half, secure);
    }
    finish_size(root, admin_folder, admin, full, secure);
    std::string growth;
    for (std::size_t i = 0; i < FIRST_ROUNDS; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.2fx", growth.empty() ? "" : ", ", full.syncs[i].ms / half.syncs[i].ms);
        growth += text;
    }

    // Both pairs open at once, the rounds alternating between them.
    small.admin.emplace(store::Store::open_with_secure_store(small.admin_folder, secure));
    small.joiner.emplace(store::Store::open_with_secure_store(small.joiner_folder, secure));
    large.admin.emplace(std::move(admin));
    large.joiner.emplace(store::Store::open_with_secure_store(large.joiner_folder, secure));
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        incremental_round(small, round, secure);
        incremental_round(large, round, secure);
    }
    std::string pairs;
    std::vector<double> ratios;
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        const double a = small.rounds[round].ms, b = large.rounds[round].ms;
        ratios.push_back(b / a);
        char text[64];
        std::snprintf(text, sizeof text, "%s%.0f / %.0f (%.2fx)", pairs.empty() ? "" : ", ", a, b, b / a);
        pairs += text;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("incremental rounds, alternated, 50k / 100k ms: %s\n", pairs.c_str());
    for (Pair* pair : {&small, &large}) {
        pair->median = median_by(pair->rounds, &Run::ms);
        std::printf("%zu contacts: incremental sync of 100 + 100 contacts, median of %zu rounds %.0f ms (rounds: %s "
                    "ms; %zu pages received, %.2f MiB on the wire, receiver merge %.0f ms)\n",
                    pair->contacts, ROUNDS, pair->median.ms, round_list(pair->rounds).c_str(),
                    pair->median.meter.pages_received, static_cast<double>(pair->median.meter.bytes) / 1048576.0,
                    pair->median.meter.merge_ms);
    }
    for (Pair* pair : {&small, &large}) {
        per_session(*pair);
        std::printf("%zu contacts: per session: inventory %.1f ms, state hash %.1f ms, pager with nothing to send "
                    "%.1f ms\n",
                    pair->contacts, pair->inventory_ms, pair->hash_ms, pair->pager_ms);
    }

    std::printf("growth: first sync 100k / 50k %.2fx, the medians of %zu alternated rounds; per round %s; the floor "
                "%.2fx (goal <= 2.2x)\n",
                full.first.ms / half.first.ms, FIRST_ROUNDS, growth.c_str(), full.floor.restore_ms / half.floor.restore_ms);
    std::printf("log pages: first sync 100k / 50k %.2fx\n",
                static_cast<double>(full.first.log_pages) / static_cast<double>(half.first.log_pages));
    std::printf("memory: sync %ld MB against floor %ld MB at 100k, %.2f of it (goal < 0.5)\n", full.sync_rss_mb,
                full.floor_rss_mb, static_cast<double>(full.sync_rss_mb) / static_cast<double>(full.floor_rss_mb));
    std::printf("memory: sync at 100k against 50k: %ld MB / %ld MB, %.2fx (goal < 1.5x)\n", full.sync_rss_mb,
                half.sync_rss_mb, static_cast<double>(full.sync_rss_mb) / static_cast<double>(half.sync_rss_mb));
    std::printf("incremental: 100k / 50k %.2fx, the medians of %zu alternated rounds; the median of the rounds' own "
                "ratios %.2fx (goal <= 1.3x)\n",
                large.median.ms / small.median.ms, ROUNDS, ratios[ratios.size() / 2]);
    std::printf("relayed: first sync 100k / 50k %.2fx (goal <= 2.2x); per round of the direct sync above\n",
                full.relayed.run.ms / half.relayed.run.ms);
    // What the relayed sync grows by besides the receiver's merge, which it shares with the direct sync.
    std::printf("relayed: without the receiver's merge 100k / 50k %.2fx; the merge alone %.2fx (direct: %.2fx)\n",
                (full.relayed.run.ms - full.relayed.run.meter.merge_ms) / (half.relayed.run.ms - half.relayed.run.meter.merge_ms),
                full.relayed.run.meter.merge_ms / half.relayed.run.meter.merge_ms,
                full.first.meter.merge_ms / half.first.meter.merge_ms);

    // Once at 200,000 contacts: a first sync and its floor, against the 100k
    // medians, to show where the growth goes past the sizes measured above.
    {
        store::Store& big_admin = *large.admin;
        bench_logbook::grow(big_admin, large.log, large.log.ids.size(), 200'000);
        large.joiner.reset();
        Size big;
        big.contacts = 200'000;
        first_round(root, admin_folder, big_admin, root / "joiner200000", big, secure);
        const Run& r = big.syncs.front();
        std::printf("200000 contacts: first sync %.0f ms against the floor %.0f ms: %.2fx; %ld log pages (%.1fx the "
                    "bytes on the wire); growth from the 100k median %.2fx (goal <= 2.3x), the floor's %.2fx\n",
                    r.ms, big.floors.front().restore_ms, r.ms / big.floors.front().restore_ms, r.log_pages,
                    static_cast<double>(r.log_pages * r.page_bytes) / static_cast<double>(r.meter.bytes),
                    r.ms / full.first.ms, big.floors.front().restore_ms / full.floor.restore_ms);
    }
    return 0;
}

}  // namespace

int main() {
    projection::register_rebuild();
    return bench::in_private_folder(&run);
}
