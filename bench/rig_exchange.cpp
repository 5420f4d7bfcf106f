// One reading of the radio as the poller takes it every second (rig::read on a
// kept link: "f" and "m" in one write, three lines back), against Debian's
// rigctld with the dummy radio on loopback, beside its floor: the same
// exchange on a bare socket that reads the three lines with plain receives
// and sets TCP_QUICKACK after each write and read, the least any client can
// do against this daemon. In turns, medians of 201 runs. A third figure shows
// the bare exchange without TCP_QUICKACK: the daemon writes its answer in
// pieces, and its Nagle wait meets our delayed ACK. Goal: the client within
// 1.5x of the floor.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"
#include "rig/client.hpp"

#include "../tests/support/rigctld.hpp"
#include "floor.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr int RUNS = 201;
constexpr int SLOW_RUNS = 11;

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The bare exchange: the request out, bytes in until three line ends.
void bare_exchange(const net::Socket& socket, base::Clock& clock, bool quick) {
    const net::Deadline deadline = net::Deadline::after(clock, 2000);
    net::send_all(socket, "f\nm\n", deadline);
    if (quick) net::quick_ack(socket);
    char buffer[512];
    int lines = 0;
    while (lines < 3) {
        const std::size_t n = net::receive(socket, buffer, sizeof buffer, deadline);
        if (n == 0) throw Error("rigctld closed the connection");
        if (quick) net::quick_ack(socket);
        lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
}

net::Socket bare_link(std::uint16_t port, base::Clock& clock) {
    net::Socket s = net::connect(net::loopback(port), net::Deadline::after(clock, 2000));
    net::set_no_delay(s);
    return s;
}

int run() {
    if (auto why = test_support::Rigctld::missing()) {
        std::printf("rig_exchange: skipped (%s)\n", why->c_str());
        return 0;
    }
    test_support::Rigctld daemon;
    base::SystemClock clock;
    rig::Preferences settings;
    settings.enabled = true;
    settings.host = "127.0.0.1";
    settings.port = daemon.port();
    rig::Link link = rig::connect(settings);
    net::Socket quick = bare_link(daemon.port(), clock);
    net::Socket slow = bare_link(daemon.port(), clock);

    for (int i = 0; i < 20; ++i) {  // the daemon's threads and our caches warm up
        (void)rig::read(link);
        bare_exchange(quick, clock, true);
    }
    std::vector<double> client, floor, without;
    for (int i = 0; i < RUNS; ++i) {
        Clock::time_point start = Clock::now();
        const rig::Reading r = rig::read(link);
        client.push_back(ms_since(start));
        if (r.frequency_hz != 145'000'000) throw Error("unexpected reading");
        start = Clock::now();
        bare_exchange(quick, clock, true);
        floor.push_back(ms_since(start));
    }
    for (int i = 0; i < SLOW_RUNS; ++i) {
        const Clock::time_point start = Clock::now();
        bare_exchange(slow, clock, false);
        without.push_back(ms_since(start));
    }
    const double c = median(client), f = median(floor), w = median(without);
    std::printf("\n== one reading of the radio (rigctld, dummy radio, loopback) ==\n");
    std::printf("floor: bare exchange, TCP_QUICKACK   %8.3f ms\n", f);
    std::printf("rig::read on a kept link             %8.3f ms  %5.2fx floor  (goal <= 1.5x)%s\n", c, c / f,
                c / f <= 1.5 ? "" : "  OVER");
    std::printf("bare exchange without TCP_QUICKACK   %8.3f ms  %5.1fx floor  (for comparison)\n", w, w / f);
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rig_exchange: %s\n", e.what());
        return 1;
    }
}
