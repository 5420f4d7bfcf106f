#pragma once
// A loopback listener that plays one script on every connection, for what a
// server library does not do on purpose: take a connection and never finish
// the TLS handshake, read a request and then stall or hang up, send half a
// body. It serves with the certificate of a test::TestCa, so the HTTPS client
// reaches it through its seam like the other test hosts.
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
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "https_server.hpp"

namespace kelvorn::test {

class ScriptedListener {
public:
    enum class Script : std::uint8_t {
        plain,            // TCP only: counts connections and holds them
        no_handshake,     // takes the connection, never answers the handshake
        read_then_stall,  // reads the whole request, then answers nothing
        read_then_close,  // reads the whole request, then hangs up
        half_body,        // reads the request, sends a head announcing 100 bytes and 50 of them
        head_then_stall,  // reads the request, sends a head announcing 100 bytes, then nothing
    };

    // `ca` is needed by every script but plain.
    ScriptedListener(Script script, const TestCa* ca) : script_(script) {
        if (script != Script::plain) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca->cert().c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, ca->key().c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("the scripted listener cannot load its certificate");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("the scripted listener cannot listen");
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
    ScriptedListener(const ScriptedListener&) = delete;
    ScriptedListener& operator=(const ScriptedListener&) = delete;
    ~ScriptedListener() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const noexcept { return port_; }
    std::size_t connections() const noexcept { return connections_.load(); }
    // The bytes of the last request read whole (head and body).
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    Script script_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;

    // Waits for `events` on `fd` in short slices; false once stopping.
    bool wait(int fd, short events) {
        while (!stop_) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // Drives one non-blocking TLS call until it completes; false on failure or stop.
    template <class F>
    bool drive(SSL* ssl, int fd, F&& step) {
        for (;;) {
            const int rc = step();
            if (rc > 0) return true;
            const int why = SSL_get_error(ssl, rc);
            if (why == SSL_ERROR_WANT_READ) {
                if (!wait(fd, POLLIN)) return false;
            } else if (why == SSL_ERROR_WANT_WRITE) {
                if (!wait(fd, POLLOUT)) return false;
            } else {
                return false;
            }
        }
    }
    void hold(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char drop[512];
                if (::recv(fd, drop, sizeof drop, 0) <= 0) return;
            }
        }
    }
    // A head, then as many bytes as its Content-Length says.
    bool read_request(SSL* ssl, int fd) {
        std::string got;
        std::size_t want = std::string::npos;
        char buf[4096];
        while (want == std::string::npos || got.size() < want) {
            int n = 0;
            if (!drive(ssl, fd, [&] { return n = SSL_read(ssl, buf, sizeof buf); })) return false;
            got.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = got.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = got.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
                want = end + 4 + length;
            }
        }
        std::lock_guard lock(mutex_);
        request_ = got;
        return true;
    }
    void play(int fd) {
        if (script_ == Script::plain || script_ == Script::no_handshake) {
            hold(fd);
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (drive(ssl, fd, [&] { return SSL_accept(ssl); }) && read_request(ssl, fd)) {
            if (script_ == Script::read_then_stall) hold(fd);
            if (script_ == Script::head_then_stall) {
                const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n";
                drive(ssl, fd, [&] { return SSL_write(ssl, out.data(), static_cast<int>(out.size())); });
                hold(fd);
            }
            if (script_ == Script::half_body) {
                const std::string out =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x');
                drive(ssl, fd, [&] { return SSL_write(ssl, out.data(), static_cast<int>(out.size())); });
            }
        }
        SSL_free(ssl);
    }
    void serve() {
        while (wait(listener_, POLLIN)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) continue;
            ++connections_;
            play(fd);
            ::close(fd);
        }
    }
};

}  // namespace kelvorn::test
