#pragma once
// Ports for daemons that tests start on 127.0.0.1. A port the system hands out
// for port 0 can be handed to another test of a suite running in parallel
// before the daemon binds it; these come from below the system's range for
// such ports (32768 and up on Linux), so only another pick here can meet them.
#include <cstdint>
#include <random>

#include "base/error.hpp"
#include "net/net.hpp"

namespace kelvorn::test_support {

// The range of the rotator daemons the tests start: apart from rigctld's.
inline constexpr std::uint32_t ROTCTLD_LOW = 12'000;
inline constexpr std::uint32_t ROTCTLD_HIGH = 19'999;

// A port in [low, high] (20000..32699 by default) that nothing listens on now,
// and that none of the picks of this process so far took. Daemons of
// different kinds take different ranges, so parallel suites never collide.
inline std::uint16_t private_port(std::uint32_t low = 20'000, std::uint32_t high = 32'699) {
    static std::mt19937 random{std::random_device{}()};
    static std::uint32_t last = 0;
    std::uniform_int_distribution<std::uint32_t> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (port == last) continue;
        try {
            (void)net::listen_loopback(port, 1);
            last = port;
            return port;
        } catch (const Error&) {
            // Taken: another one.
        }
    }
    throw Error("no private port is free");
}

}  // namespace kelvorn::test_support
