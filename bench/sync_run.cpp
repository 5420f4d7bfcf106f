// The `sync` command of a facade against three peers at once, over loopback:
// the administrator's logbook of bench/logbook.hpp and three joined, empty
// peers, each served by its own facade's LAN listener on 127.0.0.1 (port 0)
// and remembered by the administrator. Fresh peers for every measurement.
//   first sync   Desktop::execute({"command":"sync"}) against the floor: the
//                same three first syncs by three plain threads that call
//                network::sync_routes with TcpTransport directly (no facade,
//                no guard, no outcomes); goal <= 1.15x; one direct session
//                alone is printed too;
//   steady       all level, then 100 new contacts on the administrator: the
//                command against three direct incremental sessions; goal <= 1.3x.
//                The first session after new contacts brings the
//                administrator's state digest up to date: every bucket the new
//                rows fell into is hashed again, nearly half of the events'
//                and views' buckets after 100 contacts, so a cost that grows
//                with the log. Whatever runs second finds that done. Measuring
//                the command always first and the floor second charged that
//                cost to the command alone; the two are measured in rounds of
//                100 new contacts instead, the one first in one round and the
//                other first in the next. The goal compares the medians of the
//                rounds each ran first, as a sync right after logging meets
//                it; the rounds each ran second are printed as information.
//                Both peer sets and the administrator are read through the
//                file cache before the rounds: otherwise the set whose first
//                sync came first is the one the later first syncs pushed out;
//   growth       the command at 100,000 against 50,000 contacts; goal <= 2.2x;
//   memory       peak RSS growth of the command against the floor's; goal <= 1.2x;
//   relayed      the same command through a relay on loopback, against the
//                direct command of the same run (a figure; its goal belongs to
//                the relayed transport);
//   idle dial    at 100,000: the dialler's periodic run when nothing waits
//                (one level peer, every attempt an idle sync), against one
//                inventory read of the administrator's store; a figure, in
//                turns, medians of 15.
// KELVORN_SYNC_RUN_STEADY=<contacts> runs only the steady rounds at that size
// (KELVORN_SYNC_RUN_ROUNDS of them, 10 by default), without the first syncs'
// figures.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "floor.hpp"
#include "json/json.hpp"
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

struct Peer {
    std::filesystem::path folder;
    base::Uuid id;
    std::shared_ptr<desktop::Desktop> desk;
    std::string address;
};

struct Setup {
    std::filesystem::path root;
    std::filesystem::path admin_folder;
    std::shared_ptr<secure_store::SecureStore> secure;
    std::shared_ptr<desktop::Desktop> admin;
    int made = 0;
};

// Three joined, empty peers listening on the LAN (or relayed through `relay`),
// remembered by the administrator.
std::vector<Peer> peers(Setup& s, const std::optional<std::string>& relay = std::nullopt, int count = 3) {
    std::vector<Peer> out;
    store::Store admin = s.admin->open();
    for (int i = 0; i < count; ++i) {
        Peer p;
        p.folder = s.root / ("peer" + std::to_string(s.made++));
        {
            store::Store peer = store::Store::init_with_secure_store(p.folder, "peer", false, s.secure);
            peer.join(admin.context(), admin.issue_grant(peer.identity().device, std::nullopt));
            p.id = peer.identity().device.id;
            if (relay) peer.set_relay(*relay);
        }
        p.desk = desktop::Desktop::with_secure_store(p.folder, s.secure);
        if (relay) {
            p.desk->listen_relay();
            std::lock_guard lock(p.desk->listener_state()->mutex);
            p.address = *p.desk->listener_state()->relayed_address;
        } else {
            p.desk->listen(0);
            std::lock_guard lock(p.desk->listener_state()->mutex);
            const std::string& lan = *p.desk->listener_state()->lan_address;
            p.address = "127.0.0.1:" + lan.substr(lan.rfind(':') + 1);
        }
        network::remember_peer(admin, network::Peer{p.id, p.address});
        out.push_back(std::move(p));
    }
    return out;
}

void drop(std::vector<Peer>& ps) {
    for (Peer& p : ps) {
        p.desk.reset();
        std::error_code ec;
        std::filesystem::remove_all(p.folder, ec);
    }
    ps.clear();
}

void check_level(Setup& s, const std::vector<Peer>& ps, const char* what) {
    const std::string hash = s.admin->open().state_hash();
    for (const Peer& p : ps)
        if (store::Store::open_with_secure_store(p.folder, s.secure).state_hash() != hash)
            throw Error(std::string(what) + " did not bring a peer level");
}

struct Timed {
    double ms = 0;
    long rss_mb = 0;
};

Timed command(Setup& s) {
    bench::reset_peak();
    const long before = bench::peak_since_reset_mb();
    const Clock::time_point start = Clock::now();
    const json::Value answer = s.admin->execute(desktop::Request::from_value(json::parse(R"({"command":"sync"})")));
    Timed t{ms_since(start), bench::peak_since_reset_mb() - before};
    // The logbook's second granted device has no address: its outcome is the
    // no-route text, and the three peers must all succeed.
    int ok = 0;
    for (const json::Value& o : answer.as_array()) ok += o.find("ok")->as_bool() ? 1 : 0;
    if (ok != 3) throw Error("a peer failed: " + json::to_text(answer));
    return t;
}

// The floor: one thread per peer, each with a store of its own, straight
// through sync_routes.
Timed direct(Setup& s, const std::vector<Peer>& ps) {
    auto clock = std::make_shared<base::SystemClock>();
    bench::reset_peak();
    const long before = bench::peak_since_reset_mb();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    std::vector<std::string> failures(ps.size());
    for (std::size_t i = 0; i < ps.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                store::Store store = store::Store::open_with_secure_store(s.admin_folder, s.secure);
                network::TransportFor tcp = [&](std::string_view) -> std::unique_ptr<network::PeerTransport> {
                    return std::make_unique<network::TcpTransport>(clock);
                };
                (void)network::sync_routes(store, network::PeerRoutes{ps[i].id, {ps[i].address}}, tcp, *clock);
            } catch (const Error& e) {
                failures[i] = e.full_message();
            }
        });
    for (std::thread& t : threads) t.join();
    Timed t{ms_since(start), bench::peak_since_reset_mb() - before};
    for (const std::string& f : failures)
        if (!f.empty()) throw Error("a direct session failed: " + f);
    return t;
}

// Reads every file of a logbook's folder through once, so that its pages sit
// in the system's file cache.
void read_through(const std::filesystem::path& folder) {
    std::vector<char> buffer(1 << 20);
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        }
    }
}

// The share of a peer set's database pages that sit in the file cache, in
// percent: printed before the steady rounds, as the reason for reading through.
int cached_percent(const std::vector<Peer>& set) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t resident = 0, total = 0;
    for (const Peer& p : set) {
        const int fd = ::open((p.folder / store::DATABASE_FILE).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            const std::size_t size = static_cast<std::size_t>(st.st_size);
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                std::vector<unsigned char> in((size + page - 1) / page);
                if (::mincore(map, size, in.data()) == 0) {
                    for (unsigned char c : in) resident += c & 1;
                    total += in.size();
                }
                ::munmap(map, size);
            }
        }
        ::close(fd);
    }
    return total ? static_cast<int>(100 * resident / total) : 0;
}

// The steady rounds' medians, by whether the command or the floor came first
// after the round's new contacts.
struct Steady {
    double command_first = 0, floor_first = 0, command_second = 0, floor_second = 0;
};

struct Size {
    Timed first, floor;
    Steady steady;
    double alone_ms = 0;
};

constexpr int STEADY_ROUNDS = 10;

// Forgets the remembered peers, so that the next command meets only the next three.
void forget_peers(Setup& s) {
    store::Store admin = s.admin->open();
    admin.connection().execute("DELETE FROM peers");
}

// Both peer sets level with the administrator, then `rounds` rounds of 100 new
// contacts on the administrator, each synchronised to one set by the command
// and to the other by the floor, in turns as to which goes first.
Steady steady(Setup& s, bench_logbook::Logbook& log, const std::vector<Peer>& by_command,
              const std::vector<Peer>& by_floor, int rounds) {
    forget_peers(s);
    {
        store::Store admin = s.admin->open();
        for (const Peer& p : by_command) network::remember_peer(admin, network::Peer{p.id, p.address});
    }
    // Devices joined since a set's last sync: their grants travel once, untimed.
    (void)command(s);
    (void)direct(s, by_floor);
    // The command's peers took their whole log first, and the floor's peers
    // (and the lone session's) wrote theirs after: gigabytes at 100,000
    // contacts, enough to push the command's peers out of the file cache while
    // the floor's stayed in it. Their sessions then read the pages of each
    // merge and digest refresh from the disk again, for several rounds: seconds
    // that belong to neither side. In a steady state both sets are alike, so
    // each is read through once here, the administrator with them.
    std::printf("  file cache before the steady rounds: command's peers %d %%, floor's peers %d %%\n",
                cached_percent(by_command), cached_percent(by_floor));
    read_through(s.admin_folder);
    for (const std::vector<Peer>* set : {&by_command, &by_floor})
        for (const Peer& p : *set) read_through(p.folder);
    std::vector<double> command_first, floor_first, command_second, floor_second;
    for (int r = 0; r < rounds; ++r) {
        {
            store::Store admin = s.admin->open();
            bench_logbook::grow(admin, log, log.ids.size(), log.ids.size() + 100);
        }
        double by_the_command = 0;
        double by_the_floor = 0;
        if (r % 2 == 0) {
            by_the_command = command(s).ms;
            by_the_floor = direct(s, by_floor).ms;
            command_first.push_back(by_the_command);
            floor_second.push_back(by_the_floor);
        } else {
            by_the_floor = direct(s, by_floor).ms;
            by_the_command = command(s).ms;
            floor_first.push_back(by_the_floor);
            command_second.push_back(by_the_command);
        }
        std::printf("  steady round %d, %s first: command %.0f ms, 3 direct %.0f ms\n", r + 1,
                    r % 2 == 0 ? "command" : "floor", by_the_command, by_the_floor);
    }
    check_level(s, by_command, "the steady command");
    check_level(s, by_floor, "the steady floor");
    return Steady{bench::median(command_first), bench::median(floor_first), bench::median(command_second),
                  bench::median(floor_second)};
}

void print_steady(std::size_t contacts, const Steady& st) {
    std::printf("%zu contacts: steady, 100 new, first after them: command %.0f ms, 3 direct %.0f ms, %.2fx (goal <= "
                "1.3x)\n",
                contacts, st.command_first, st.floor_first, st.command_first / st.floor_first);
    std::printf("%zu contacts: steady, 100 new, second after them: command %.0f ms, 3 direct %.0f ms, %.2fx\n",
                contacts, st.command_second, st.floor_second, st.command_second / st.floor_second);
}

Size measure(Setup& s, bench_logbook::Logbook& log, std::size_t contacts) {
    Size size;
    forget_peers(s);
    std::vector<Peer> by_command = peers(s);
    size.first = command(s);
    check_level(s, by_command, "the command");
    forget_peers(s);
    std::vector<Peer> by_floor = peers(s);
    size.floor = direct(s, by_floor);
    check_level(s, by_floor, "the floor");
    {
        forget_peers(s);
        std::vector<Peer> alone = peers(s);
        std::vector<Peer> first;
        first.push_back(std::move(alone.front()));
        alone.erase(alone.begin());
        size.alone_ms = direct(s, first).ms;
        drop(first);
        drop(alone);
    }

    size.steady = steady(s, log, by_command, by_floor, STEADY_ROUNDS);
    drop(by_command);
    drop(by_floor);

    std::printf("%zu contacts: sync command, 3 peers %.0f ms, RSS growth %ld MB\n", contacts, size.first.ms,
                size.first.rss_mb);
    std::printf("%zu contacts: floor, 3 direct threads %.0f ms, RSS growth %ld MB; one direct session alone %.0f ms\n",
                contacts, size.floor.ms, size.floor.rss_mb, size.alone_ms);
    std::printf("%zu contacts: command against the floor %.2fx (goal <= 1.15x)\n", contacts,
                size.first.ms / size.floor.ms);
    print_steady(contacts, size.steady);
    std::printf("%zu contacts: peak RSS growth command %ld MB against floor %ld MB, %.2fx (goal <= 1.2x)\n", contacts,
                size.first.rss_mb, size.floor.rss_mb,
                size.floor.rss_mb > 0 ? static_cast<double>(size.first.rss_mb) / static_cast<double>(size.floor.rss_mb)
                                      : 0.0);
    std::fflush(stdout);
    return size;
}

// The same command through a relay on loopback, its own thread; A's node
// starts inside the timed command, as it does in the program.
double relayed_command(Setup& s, double direct_ms) {
    relay_server::Options options;
    std::unique_ptr<relay_server::Server> relay;
    for (int i = 0; !relay; ++i) {
        const std::uint16_t port = net::free_loopback_port();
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
    double ms = 0;
    try {
        {
            store::Store admin = s.admin->open();
            admin.set_relay(options.urls[0]);
        }
        s.admin->route_preference([](desktop::SyncPreferences& p) {
            p.lan = false;
            p.internet = true;
        });
        forget_peers(s);
        std::vector<Peer> far = peers(s, options.urls[0]);
        ms = command(s).ms;
        // Each relayed peer published its own route before the run, and one run
        // carries a peer's new records only to the administrator: a peer whose
        // session ended before another's began lacks that other's route. A
        // second, untimed run brings them level, as the background tick would.
        (void)command(s);
        check_level(s, far, "the relayed command");
        drop(far);
        s.admin->stop_relayed();
        s.admin->route_preference([](desktop::SyncPreferences& p) {
            p.lan = true;
            p.internet = false;
        });
    } catch (const Error& e) {
        std::printf("relayed: failed: %s\n", e.full_message().c_str());
    }
    relay->stop();
    loop.join();
    std::printf("relayed: the command through a loopback relay %.0f ms, against the direct command %.2fx\n", ms,
                ms / direct_ms);
    return ms;
}

// The dialler's periodic run with one peer level with the administrator,
// against one inventory read: what dialling costs when nothing waits.
void idle_dial(Setup& s, std::size_t contacts) {
    forget_peers(s);
    std::vector<Peer> one = peers(s, std::nullopt, 1);
    (void)direct(s, one);
    check_level(s, one, "the first sync");
    const auto [dial_ms, inventory_ms] = bench::paired(
        [&] {
            const desktop::Desktop::Dialled d = s.admin->dial(true, false, {});
            if (d.busy) throw Error("the dialler found the guard held");
        },
        [&] {
            store::Store store = s.admin->open();
            (void)network::Inventory::of(store);
        },
        15);
    check_level(s, one, "the idle dial");
    drop(one);
    std::printf("%zu contacts: periodic dial with nothing waiting (one level peer) %.1f ms, one inventory read %.1f ms, "
                "%.2fx\n",
                contacts, dial_ms, inventory_ms, dial_ms / inventory_ms);
    std::fflush(stdout);
}

// The administrator's logbook of `contacts` generated contacts, behind its facade.
Setup administrator(const std::filesystem::path& root, bench_logbook::Logbook& log, std::size_t contacts) {
    Setup s;
    s.root = root;
    s.admin_folder = root / "admin";
    s.secure = std::make_shared<secure_store::MemorySecureStore>();
    {
        store::Store admin = store::Store::init_with_secure_store(s.admin_folder, "admin", true, s.secure);
        log = bench_logbook::start(admin);
        bench_logbook::grow(admin, log, 0, contacts);
    }
    s.admin = desktop::Desktop::with_secure_store(s.admin_folder, s.secure);
    return s;
}

int steady_only(const std::filesystem::path& root, std::size_t contacts, int rounds) {
    bench_logbook::Logbook log;
    Setup s = administrator(root, log, contacts);
    std::vector<Peer> by_command = peers(s);
    std::vector<Peer> by_floor = peers(s);
    print_steady(contacts, steady(s, log, by_command, by_floor, rounds));
    drop(by_command);
    drop(by_floor);
    s.admin.reset();
    return 0;
}

int run(const std::filesystem::path& root) {
    if (const char* only = std::getenv("KELVORN_SYNC_RUN_STEADY")) {
        const char* rounds = std::getenv("KELVORN_SYNC_RUN_ROUNDS");
        return steady_only(root, std::stoul(only), rounds ? std::max(2, std::stoi(rounds)) : STEADY_ROUNDS);
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    bench_logbook::Logbook log;
    Setup s = administrator(root, log, 50'000);
    const Size half = measure(s, log, 50'000);
    {
        store::Store admin = s.admin->open();
        bench_logbook::grow(admin, log, log.ids.size(), 100'100);
    }
    const Size full = measure(s, log, 100'000);
    // The command adds little over the floor at either size, so its growth is
    // bounded by the floor's: three sessions at once, and one alone.
    std::printf("growth: command 100k / 50k %.2fx (goal <= 2.2x); the floor's %.2fx, one direct session's %.2fx\n",
                full.first.ms / half.first.ms, full.floor.ms / half.floor.ms, full.alone_ms / half.alone_ms);
    std::fflush(stdout);
    idle_dial(s, 100'000);
    (void)relayed_command(s, full.first.ms);
    s.admin.reset();
    return 0;
}

}  // namespace

int main() {
    projection::register_rebuild();
    return bench::in_private_folder(&run);
}
