#pragma once
// The TLS client side of one non-blocking socket, for the streams that are not
// HTTP requests (the relay connection's WebSocket). The peer's certificate is
// always checked, against the system's CAs and the host name the caller
// dialled; the protocol is TLS 1.2 at least. The caller owns the socket and
// its readiness (an epoll loop); this class only turns bytes into records and
// back, and says what it waits for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kelvorn::http {

// What tests change: the CA file trusted instead of the system's. Production
// code leaves it empty.
struct TlsSettings {
    std::string ca_file;
};

class TlsStream {
public:
    enum class Status : std::uint8_t {
        done,        // the call completed (`bytes` moved, or the handshake ended)
        want_read,   // call again once the socket is readable
        want_write,  // call again once the socket is writable
        closed,      // the peer ended the TLS session
        failed,      // see error() and verify_failed()
    };
    struct Result {
        Status status;
        std::size_t bytes = 0;
    };

    // Takes `fd`, a connected non-blocking socket it does not close. `host` is
    // the name the certificate must carry (sent as SNI too), or an IP literal
    // (IPv6 with or without its brackets) the certificate must name. Throws
    // kelvorn::Error when TLS cannot be set up (a CA file that does not load).
    TlsStream(int fd, std::string_view host, const TlsSettings& settings = {});
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs the handshake on; done once the peer's certificate was accepted.
    Status handshake();
    // Decrypted bytes into `buffer`; done with bytes > 0, never done with 0.
    Result read(std::span<std::uint8_t> buffer);
    // Some of `bytes` (at least one when done). After a want_*, call again with
    // the same bytes first: more may follow them, and they may have moved.
    Result write(std::span<const std::uint8_t> bytes);

    // Why the last call failed: "certificate not accepted: {reason}" for a
    // refused certificate, else the TLS library's reason ("TLS failed: …").
    const std::string& error() const noexcept { return error_; }
    // The last failure was the peer's certificate: a retry will not mend it.
    bool verify_failed() const noexcept { return verify_failed_; }

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::string error_;
    bool verify_failed_ = false;
    Status classify(int rc);
};

}  // namespace kelvorn::http
