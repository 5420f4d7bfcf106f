#pragma once
// The real Hamlib radio daemon for integration tests: Debian's rigctld on a
// free loopback port (never 4532 or 4533, where a developer's own daemon may
// listen), started through the program's own child handle and killed with its
// group when the fixture goes. By default the dummy radio, model 1:
//
//     rigctld --model=1 --rig-file=/dev/null --port=P --listen-addr=127.0.0.1
//
// A test first asks `missing()` and ends through
// KELVORN_REAL_COMPONENT_UNAVAILABLE when it gives a reason.
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "bounded_process/bounded_process.hpp"
#include "net/net.hpp"
#include "ports.hpp"

namespace kelvorn::test_support {

// The path of a program found in PATH or /usr/bin; empty when none.
inline std::string find_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        for (std::size_t start = 0;;) {
            const std::size_t colon = p.find(':', start);
            dirs.push_back(p.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    dirs.push_back("/usr/bin");
    for (const std::string& d : dirs) {
        if (d.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(d) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

class Rigctld {
public:
    // Why the real daemon cannot run here, or none.
    static std::optional<std::string> missing(const std::string& program = "rigctld") {
        if (find_program(program).empty()) return program + " is not installed (Debian: libhamlib-utils)";
        return std::nullopt;
    }

    // Starts the daemon with `model` and `device` and waits (up to 20 s) until
    // its port accepts. Throws kelvorn::Error when it never does.
    explicit Rigctld(std::uint32_t model = 1, std::string device = "/dev/null",
                     std::vector<std::string> extra = {}, const std::string& program = "rigctld")
        : path_(find_program(program)) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = program == "rotctld" ? private_port(ROTCTLD_LOW, ROTCTLD_HIGH) : private_port();
            bounded_process::Command c(path_);
            c.arg("--model=" + std::to_string(model))
                .arg((program == "rotctld" ? "--rot-file=" : "--rig-file=") + device)
                .arg("--port=" + std::to_string(port_))
                .arg("--listen-addr=127.0.0.1")
                .args(extra);
            child_.emplace(bounded_process::spawn(c));
            if (wait_listening()) return;
            keeper_.reset();
            child_.reset();  // another test took the port first, or it failed
        }
        throw Error(program + " did not start listening");
    }

    std::uint16_t port() const noexcept { return port_; }
    int pid() const noexcept { return child_ ? child_->pid() : -1; }
    const std::string& path() const noexcept { return path_; }
    bounded_process::Running& child() { return *child_; }
    // Ends the daemon now (the destructor would).
    void stop() {
        keeper_.reset();
        child_.reset();
    }

private:
    bool wait_listening() {
        base::SystemClock clock;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (child_->try_wait()) return false;
            // Still running once the port answers: the listener is its own.
            // The first connection stays open for the daemon's life: Hamlib
            // 4.5's daemons now and then reset a connection that comes just
            // after another one closed, and a closed probe would put every
            // test's first connection in that window.
            try {
                keeper_.emplace(net::connect(net::loopback(port_), net::Deadline::after(clock, 300)));
                return !child_->try_wait();
            } catch (const Error&) {
                // Not listening yet.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string path_;
    std::uint16_t port_ = 0;
    std::optional<bounded_process::Running> child_;
    std::optional<net::Socket> keeper_;
};

// A terminal with nothing behind it: a radio that never answers. The daemon
// gets the path of its far end; this end stays open and silent.
class SilentPty {
public:
    SilentPty() {
        int far = -1;
        char name[256];
        if (::openpty(&near_, &far, name, nullptr, nullptr) != 0) throw Error("openpty failed");
        far_ = far;
        path_ = name;
    }
    ~SilentPty() {
        ::close(near_);
        ::close(far_);
    }
    SilentPty(const SilentPty&) = delete;
    SilentPty& operator=(const SilentPty&) = delete;
    const std::string& path() const noexcept { return path_; }

private:
    int near_ = -1;
    int far_ = -1;
    std::string path_;
};

}  // namespace kelvorn::test_support
