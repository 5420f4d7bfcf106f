#pragma once
// A daemon that says the fuzzer's bytes: one end of a socket pair for the
// client under test, and a thread that writes the bytes into the other end and
// then closes it. The client's end must be closed before this goes (declare the
// client after it), so that a writer blocked on a full socket is released.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "net/net.hpp"

namespace kelvorn::fuzz_support {

class DaemonPair {
public:
    explicit DaemonPair(std::string said) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        client_ = net::Socket(fds[0]);
        writer_ = std::thread([fd = fds[1], said = std::move(said)] {
            std::size_t sent = 0;
            while (sent < said.size()) {
                const ssize_t n = ::send(fd, said.data() + sent, said.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    DaemonPair(const DaemonPair&) = delete;
    DaemonPair& operator=(const DaemonPair&) = delete;
    ~DaemonPair() {
        client_ = net::Socket();
        writer_.join();
    }

    net::Socket take_client() { return std::move(client_); }

private:
    net::Socket client_;
    std::thread writer_;
};

}  // namespace kelvorn::fuzz_support
