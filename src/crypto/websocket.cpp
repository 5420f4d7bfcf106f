/*
 * Computes the server's handshake reply from the client's key, which is used as the text received,
 * neither decoded nor trimmed.
 */
#include "crypto/websocket.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include "base/error.hpp"

namespace kelvorn::crypto {

std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += GUID;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        throw kelvorn::fault("SHA-1 is not available from OpenSSL");
    // 20 bytes encode to 28 characters; the 29th is the terminating NUL that the conversion to
    // std::string relies on.
    char out[sodium_base64_ENCODED_LEN(20, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, digest, 20, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

}  // namespace kelvorn::crypto
