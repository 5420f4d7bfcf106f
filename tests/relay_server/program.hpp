#pragma once
// What the relay's suites share: the kelvorn-relay program as a child of a
// test, its resident memory and the accounting its log reports, and a text's bytes.
#include "test_paths.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/net.hpp"

namespace kelvorn::relay_server {

inline std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string first_line;
    ~Child() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// Starts kelvorn-relay in its own process group and waits for its ready line;
// its log (stderr) goes to `log` when one is named.
inline std::unique_ptr<Child> start_relay(std::uint16_t& port, const std::vector<std::string>& extra = {},
                                          const std::string& host = "127.0.0.1", const std::string& log = {}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        port = net::free_loopback_port();
        const std::string listen = host + ":" + std::to_string(port);
        const std::string url = "http://" + listen + "/";
        // Built before the fork: the child of a threaded process only execs.
        std::vector<std::string> args = {KELVORN_RELAY_BINARY, "--listen", listen, "--url", url};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipefd[2];
        if (pipe(pipefd) != 0) throw Error("pipe");
        auto child = std::make_unique<Child>();
        child->pid = fork();
        if (child->pid == 0) {
            setpgid(0, 0);
            dup2(pipefd[1], 1);
            if (!log.empty()) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd >= 0) dup2(fd, 2);
            }
            close(pipefd[0]);
            execv(KELVORN_RELAY_BINARY, argv.data());
            _exit(127);
        }
        close(pipefd[1]);
        child->out = pipefd[0];
        std::string line;
        char c;
        pollfd p{child->out, POLLIN, 0};
        while (poll(&p, 1, 5'000) > 0 && read(child->out, &c, 1) == 1 && c != '\n') line += c;
        if (line == "kelvorn-relay: listening on " + listen) {
            child->first_line = line;
            return child;
        }
        // The port was taken meanwhile: another one.
    }
    throw Error("kelvorn-relay did not start");
}

// The relay's own accounting as its last stats line in `log` gives it: the
// DATA it has forwarded, the bytes it has queued for output now and at most
// since it started, with their records; and how many stats lines there are.
struct Accounting {
    std::uint64_t forwarded = 0;  // DATA payload bytes
    std::uint64_t buffered = 0, peak = 0;
    std::size_t lines = 0;
};
inline Accounting accounting(const std::string& log) {
    std::ifstream in(log);
    Accounting a;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(" bytes ");
        if (line.find("stats: ") == std::string::npos || at == std::string::npos) continue;
        unsigned long long forwarded = 0, buffered = 0, peak = 0;
        if (std::sscanf(line.c_str() + at, " bytes %llu buffered %llu peak %llu", &forwarded, &buffered, &peak) != 3)
            continue;
        a.forwarded = forwarded;
        a.buffered = buffered;
        a.peak = peak;
        ++a.lines;
    }
    return a;
}

// The program's resident memory from /proc: the growth from now on, counted
// from its resident set now to its peak since (the kernel's peak is reset).
class ProgramMemory {
public:
    explicit ProgramMemory(pid_t pid) : pid_(pid) {}
    void start() {
        std::ofstream(path("clear_refs")) << "5";
        base_ = field("VmRSS:");
    }
    std::uint64_t growth() const {
        const std::uint64_t peak = field("VmHWM:");
        return peak > base_ ? peak - base_ : 0;
    }

private:
    pid_t pid_;
    std::uint64_t base_ = 0;
    std::string path(const char* name) const { return "/proc/" + std::to_string(pid_) + "/" + name; }
    std::uint64_t field(std::string_view name) const {
        std::ifstream in(path("status"));
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * 1024;
        throw Error("no " + std::string(name) + " in " + path("status"));
    }
};

// Under ThreadSanitizer every byte the program touches brings four bytes of
// shadow into its resident set (with this compiler, 16 MiB written grow it by
// 80 MiB), and how much of that a run touches moves with its timing; there
// the bound is five times as large, still far below what a relay holding the
// 64 MiB offered would keep.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t MEMORY_GROWTH_LIMIT = std::uint64_t(10) << 20;
#else
constexpr std::uint64_t MEMORY_GROWTH_LIMIT = std::uint64_t(2) << 20;
#endif

}  // namespace kelvorn::relay_server
