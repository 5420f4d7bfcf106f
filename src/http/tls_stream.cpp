/*
 * Runs a client TLS session over a caller's socket with OpenSSL, which reads and writes that
 * socket itself. The constructor fixes every setting, trusted CAs and expected peer name included,
 * before any byte moves; handshake, read and write then each make one OpenSSL call. A result other
 * than success goes through classify, which turns it into a status to wait on, a close, or a
 * failure whose text it stores. OpenSSL's error queue belongs to the thread, so each call starts
 * by emptying it.
 */
#include "http/tls_stream.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

#include "base/error.hpp"

namespace kelvorn::http {

// Frees whatever was created, so a constructor that throws halfway leaks nothing. The descriptor
// stays open, as SSL_set_fd does not hand over its ownership.
struct TlsStream::Handles {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Handles() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

// Takes the oldest queued error, then drops the rest so that they cannot colour a later call.
std::string library_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS failed";
    const char* reason = ERR_reason_error_string(code);
    return std::string("TLS failed: ") + (reason ? reason : "unknown reason");
}

}  // namespace

TlsStream::TlsStream(int fd, std::string_view host_text, const TlsSettings& settings)
    : handles_(std::make_unique<Handles>()) {
    ERR_clear_error();
    Handles& h = *handles_;
    h.ctx = SSL_CTX_new(TLS_client_method());
    if (!h.ctx) throw Error(library_reason());
    SSL_CTX_set_min_proto_version(h.ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(h.ctx, SSL_VERIFY_PEER, nullptr);
    const bool loaded = settings.ca_file.empty()
                            ? SSL_CTX_set_default_verify_paths(h.ctx) == 1
                            : SSL_CTX_load_verify_locations(h.ctx, settings.ca_file.c_str(), nullptr) == 1;
    if (!loaded) throw kelvorn::fault("TLS failed: the CA certificates did not load");
    // Writes resume from a buffer that grows and moves between calls.
    SSL_CTX_set_mode(h.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The session copies the context's settings here, so later changes to the context would not
    // reach it.
    h.ssl = SSL_new(h.ctx);
    if (!h.ssl || SSL_set_fd(h.ssl, fd) != 1) throw Error(library_reason());

    std::string host(host_text);
    // inet_pton refuses brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        // An address is checked against the certificate's IP names; no SNI (RFC 6066).
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h.ssl), host.c_str()) != 1) throw Error(library_reason());
    } else {
        // An empty name must be refused, since SSL_set1_host would take it as no name check at
        // all.
        if (host.empty() || SSL_set1_host(h.ssl, host.c_str()) != 1 ||
            SSL_set_tlsext_host_name(h.ssl, host.c_str()) != 1)
            throw Error(library_reason());
        // A name matches whole labels only, never a wildcard inside a label.
        SSL_set_hostflags(h.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_connect_state(h.ssl);
}

// Defined here because unique_ptr needs the complete Handles to delete it.
TlsStream::~TlsStream() = default;

// `rc` must come from the OpenSSL call just made: SSL_get_error also looks at the error queue.
TlsStream::Status TlsStream::classify(int rc) {
    const int why = SSL_get_error(handles_->ssl, rc);
    switch (why) {
        case SSL_ERROR_WANT_READ: return Status::want_read;
        case SSL_ERROR_WANT_WRITE: return Status::want_write;
        case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return Status::closed;
        default: break;
    }
    // Asked first, so that a refused certificate gets its own flag and text.
    const long verify = SSL_get_verify_result(handles_->ssl);
    if (verify != X509_V_OK) {
        verify_failed_ = true;
        error_ = std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify);
        ERR_clear_error();
    } else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        error_ = "TLS failed: connection lost";
    } else {
        error_ = library_reason();
    }
    return Status::failed;
}

TlsStream::Status TlsStream::handshake() {
    ERR_clear_error();
    const int rc = SSL_do_handshake(handles_->ssl);
    if (rc == 1) return Status::done;
    return classify(rc);
}

TlsStream::Result TlsStream::read(std::span<std::uint8_t> buffer) {
    // Not done, which promises at least one byte.
    if (buffer.empty()) return {Status::want_read, 0};
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(handles_->ssl, buffer.data(), buffer.size(), &got);
    if (rc == 1) return {Status::done, got};
    return {classify(rc), 0};
}

TlsStream::Result TlsStream::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {Status::done, 0};
    ERR_clear_error();
    std::size_t sent = 0;
    const int rc = SSL_write_ex(handles_->ssl, bytes.data(), bytes.size(), &sent);
    if (rc == 1) return {Status::done, sent};
    return {classify(rc), 0};
}

}  // namespace kelvorn::http
