/*
 * An accept thread hands each client to a relay thread of its own, which finishes the TLS
 * handshake, connects to the plain target and then moves bytes both ways through two bounded
 * strings. The relays share the TLS context and the atomics, and every wait on a socket's
 * readiness is cut into 50 ms slices so that the stop flag is noticed. The target port must be set
 * before a client completes its handshake, because that is when a relay reads it.
 */
#pragma once
// A TLS front on loopback: it ends TLS with the certificate of a test::TestCa
// and passes the bytes on to a plain TCP port, as the reverse proxy before a
// relay does. A thread per connection, non-blocking sockets, for tests only.
#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "https_server.hpp"

namespace kelvorn::test {

class TlsFront {
public:
    explicit TlsFront(const TestCa& ca) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca.cert().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the TLS front cannot load its certificate");
        // A write may take only part of `to_client`, and a retry may come from another address,
        // since appending in between can reallocate the string; without the second mode OpenSSL
        // refuses such a retry.
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("the TLS front cannot listen");
        // The bind left the port at 0, so the kernel chose a free one; it is read back here for
        // port().
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            // Writes to a client that went away give EPIPE here, not a
            // signal that ends the test process (the threads it starts
            // inherit the mask).
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            serve();
        });
    }
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    // The accept thread is joined first: only it appends to `connections_`, so the list can then
    // be walked without a lock. The context goes last, after every relay using it has ended.
    ~TlsFront() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : connections_) t.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const noexcept { return port_; }
    // Where the plain bytes go: set before the first connection.
    void set_target(std::uint16_t port) noexcept { target_ = port; }
    // Counts completed handshakes, including those whose connection to the target then fails.
    std::size_t handshakes() const noexcept { return handshakes_.load(); }

private:
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> target_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> handshakes_{0};
    std::list<std::thread> connections_;
    std::thread thread_;

    // Reading into a buffer pauses at this size, checked before each read: one may start at
    // 1,048,575 bytes and add up to 65,536, so a buffer peaks at 1,114,111.
    static constexpr std::size_t HIGH = 1 << 20;

    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd >= 0) connections_.emplace_back([this, fd] { relay(fd); });
        }
    }

    // Connects while still blocking, so the result is known at once, and only then turns
    // non-blocking for the relay loop. Gives -1 when the connection is refused.
    int upstream() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_.load());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    void relay(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        int up = -1;
        bool accepted = false;
        std::string to_up, to_client;
        char buf[65536];
        while (!stop_) {
            if (!accepted) {
                const int rc = SSL_accept(ssl);
                if (rc == 1) {
                    accepted = true;
                    ++handshakes_;
                    // Opened only now, so a client that fails the handshake never reaches the
                    // target.
                    if ((up = upstream()) < 0) break;
                } else {
                    const int why = SSL_get_error(ssl, rc);
                    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) break;
                    pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                    ::poll(&p, 1, 50);
                    continue;
                }
            }
            bool ended = false;
            while (to_up.size() < HIGH) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) {
                    to_up.append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                const int why = SSL_get_error(ssl, n);
                // Anything but a wish to wait, a clean TLS close included, ends the relay.
                if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) ended = true;
                break;
            }
            while (!to_up.empty()) {
                const ssize_t n = ::send(up, to_up.data(), to_up.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                to_up.erase(0, static_cast<std::size_t>(n));
            }
            while (to_client.size() < HIGH) {
                const ssize_t n = ::recv(up, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    to_client.append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0) ended = true;
                break;
            }
            while (!to_client.empty()) {
                const int n = SSL_write(ssl, to_client.data(), static_cast<int>(to_client.size()));
                if (n <= 0) break;
                to_client.erase(0, static_cast<std::size_t>(n));
            }
            // What the target has already sent is still delivered to the client before closing.
            if (ended && to_client.empty()) break;
            // Each side is polled for reading only while its buffer has room and for writing only
            // while bytes wait. With `to_client` at 1 MiB and `to_up` empty, the client is polled
            // for both and the target for neither, which slows the target down.
            pollfd p[2] = {{fd, static_cast<short>((to_up.size() < HIGH ? POLLIN : 0) | (to_client.empty() ? 0 : POLLOUT)), 0},
                           {up, static_cast<short>((to_client.size() < HIGH ? POLLIN : 0) | (to_up.empty() ? 0 : POLLOUT)), 0}};
            // Bytes OpenSSL has already decrypted do not make the socket readable, so polling then
            // could sleep with data at hand.
            if (SSL_pending(ssl) == 0) ::poll(p, 2, 50);
        }
        // SSL_set_fd leaves the descriptor to the caller, so it is closed separately below.
        SSL_free(ssl);
        if (up >= 0) ::close(up);
        ::close(fd);
    }
};

}  // namespace kelvorn::test
