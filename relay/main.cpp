// kelvorn-relay: the relay server of kelvorn-relay/1 (see PROTOCOL.md).
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <set>
#include <thread>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "relay_route/relay_route.hpp"
#include "relay_route/wire.hpp"
#include "relay_server/server.hpp"

namespace {

using kelvorn::Error;
namespace relay_server = kelvorn::relay_server;

// Goes to stdout for --help and to stderr after an Error. The parser in main() does not use it, so
// a new option has to be added in both places.
constexpr const char* USAGE =
    "usage: kelvorn-relay --url URL [--url URL …] [--listen ADDR:PORT] [--allow FILE]\n"
    "                     [--max-clients N] [--max-links N] [--buffer-budget BYTES]\n"
    "                     [--max-per-address N] [--max-unregistered-per-address N]\n"
    "                     [--slow-reader-ms N] [--silence-ms N]\n"
    "                     [--hello-timeout-ms N] [--head-timeout-ms N] [--open-timeout-ms N]\n"
    "                     [--stats-interval-ms N] [--threads N] [--verbose]\n";

// Turns the value of an option into a number, or throws an Error that names the option and the
// text.
std::size_t number(const char* text, const char* option) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The whole text must be used up: "12ms" stops at the m and is refused, and for an empty text
    // end never moves from the start.
    if (!end || *end != '\0' || end == text) throw Error(std::string("invalid number for ") + option + ": " + text);
    return static_cast<std::size_t>(v);
}

// Reads one hex key a line into a set, so a key listed twice counts once. A file that cannot be
// opened is an Error, while one with only comments gives an empty set.
std::set<relay_server::Key> read_allow(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Error("cannot read the allow list " + path);
    std::set<relay_server::Key> out;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Only the end of a line was trimmed, so a line of blanks is skipped here, but a # marks a
        // comment only as the very first character.
        if (line.empty() || line[0] == '#') continue;
        relay_server::Key id;
        kelvorn::base::hex::decode_to(line, id);
        out.insert(id);
    }
    return out;
}

}  // namespace

// Reads the options, checks them, blocks the signals, and only then builds and runs the server.
// Returns 0 after a stop or --help, and 2 after an Error.
int main(int argc, char** argv) {
    relay_server::Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves i on, so the loop does not take the value for an option. It accepts whatever
            // comes next, even a text that starts with dashes.
            auto value = [&]() -> const char* {
                if (i + 1 >= argc) throw Error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--listen")
                options.listen = value();
            else if (arg == "--url")
                options.urls.push_back(kelvorn::relay_route::wire::signed_url(kelvorn::relay_route::relay_url(value())));
            else if (arg == "--allow")
                options.allow = read_allow(value());
            else if (arg == "--max-clients")
                options.max_clients = number(value(), "--max-clients");
            else if (arg == "--max-links")
                options.max_links = number(value(), "--max-links");
            else if (arg == "--buffer-budget")
                options.buffer_budget = number(value(), "--buffer-budget");
            else if (arg == "--max-per-address")
                options.max_per_address = number(value(), "--max-per-address");
            else if (arg == "--max-unregistered-per-address")
                options.max_unregistered_per_address = number(value(), "--max-unregistered-per-address");
            else if (arg == "--slow-reader-ms")
                options.slow_reader_ms = static_cast<std::int64_t>(number(value(), "--slow-reader-ms"));
            else if (arg == "--silence-ms")
                options.silence_ms = static_cast<std::int64_t>(number(value(), "--silence-ms"));
            else if (arg == "--hello-timeout-ms")
                options.hello_timeout_ms = static_cast<std::int64_t>(number(value(), "--hello-timeout-ms"));
            else if (arg == "--head-timeout-ms")
                options.head_timeout_ms = static_cast<std::int64_t>(number(value(), "--head-timeout-ms"));
            else if (arg == "--open-timeout-ms")
                options.open_timeout_ms = static_cast<std::int64_t>(number(value(), "--open-timeout-ms"));
            else if (arg == "--stats-interval-ms")
                options.stats_interval_ms = static_cast<std::int64_t>(number(value(), "--stats-interval-ms"));
            else if (arg == "--threads") {
                options.threads = number(value(), "--threads");
                if (options.threads == 0 || options.threads > 64) throw Error("--threads takes 1 to 64");
            } else if (arg == "--verbose")
                options.verbose = true;
            else if (arg == "--help") {
                // Leaves at once, so --help needs no --url, but a bad option standing before it is
                // still reported first.
                std::fputs(USAGE, stdout);
                return 0;
            } else
                throw Error("unknown option " + arg);
        }
        // Checked after the loop because --url may stand anywhere among the options.
        if (options.urls.empty()) throw Error("at least one --url is required");
        // Every client holds one descriptor; a few more serve the loops
        // themselves (two a thread past the default ones).
        rlimit limit{};
        // With 4 threads this is 24, so 1000 clients need a limit of at least 1024, and 1023 is
        // refused.
        const std::size_t reserve = 16 + 2 * options.threads;
        // If the limit cannot be read or is infinite, the check is passed over and the start goes
        // on.
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur < options.max_clients + reserve)
            throw Error("the descriptor limit " + std::to_string(limit.rlim_cur) + " is below --max-clients " +
                        std::to_string(options.max_clients) + " + " + std::to_string(reserve) +
                        "; raise LimitNOFILE or lower --max-clients");

        // SIGTERM and SIGINT are taken by a thread of their own, which stops the loop.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        // Must come before the server and the waiter are made: new threads inherit this mask, and
        // sigwait() needs the signals blocked. A thread with them open could take SIGTERM by its
        // default action, which ends the process without stop().
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // A write to a connection the peer has closed then fails with EPIPE instead of killing the
        // process.
        signal(SIGPIPE, SIG_IGN);

        relay_server::Server server(options);
        std::cout << "kelvorn-relay: listening on " << server.listening() << std::endl;
        // Holds signals and server by reference, so it has to be joined before either goes out of
        // scope. It takes one signal, calls stop() and ends, which lets run() below return.
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            server.stop();
        });
        server.run();
        // The loop only ends through stop(), so the waiter has returned or is about to.
        waiter.join();
        return 0;
    } catch (const Error& e) {
        // Errors from the options, the allow list and the server's start all end here, each
        // followed by the usage text.
        std::cerr << "kelvorn-relay: " << e.what() << std::endl;
        std::fputs(USAGE, stderr);
        return 2;
    }
}
