#pragma once
// Ports for daemons that tests start on 127.0.0.1. A port the system hands out
// for port 0 can be handed to another test of a suite running in parallel
// before the daemon binds it; these come from below the system's range for
// such ports (32768 and up on Linux), so only another pick here can meet them.
//
// Two test processes that pick the same free port at nearly the same moment
// would both start a daemon on it, and one of them would then talk to the
// other's. So a pick also takes an exclusive lock on a file named after the
// port, held until the process ends: no other test process can pick that port
// while this one lives, whether it listens on it or keeps it closed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "net/net.hpp"

namespace kelvorn::test_support {

// The range of the rotator daemons the tests start: apart from rigctld's.
inline constexpr std::uint32_t ROTCTLD_LOW = 12'000;
inline constexpr std::uint32_t ROTCTLD_HIGH = 19'999;

// Takes the port's lock for the rest of this process, or answers false when
// another process (or an earlier pick of this one) holds it.
inline bool reserve_port(std::uint16_t port) {
    static const std::filesystem::path folder = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() / "kelvorn-test-ports";
        std::error_code ignored;
        std::filesystem::create_directories(p, ignored);
        return p;
    }();
    const std::string file = (folder / (std::to_string(port) + ".lock")).string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw Error("cannot open the port lock " + file);
    // Locks belong to the open file, so a second open here conflicts too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock lasts as long as the process
}

// A port in [low, high] (20000..32699 by default) that nothing listens on now
// and that no other living test process (nor this one) picked. Daemons of
// different kinds take different ranges, so parallel suites never collide.
inline std::uint16_t private_port(std::uint32_t low = 20'000, std::uint32_t high = 32'699) {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (!reserve_port(port)) continue;
        try {
            (void)net::listen_loopback(port, 1);
            return port;
        } catch (const Error&) {
            // Taken by something that is not a test: another one.
        }
    }
    throw Error("no private port is free");
}

}  // namespace kelvorn::test_support
