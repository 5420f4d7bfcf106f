/*
 * Turns a stream's partial reads and writes into whole frames, and builds and recognises the
 * binding by which a first frame names its collection. A frame passes through read_exact or
 * write_all twice, first for its length, then for its body. No position is kept here, so a failure
 * inside a frame leaves the stream where no later frame can be read.
 */
#include "network/stream.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"

namespace kelvorn::network {

void PeerStream::read_exact(std::span<std::uint8_t> buffer) {
    // An empty buffer is not passed to read, so a 0 can only mean the end of the stream.
    while (!buffer.empty()) {
        const std::size_t n = read(buffer);
        if (n == 0) throw kelvorn::fault("unexpected end of stream");
        buffer = buffer.subspan(n);
    }
}

void PeerStream::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t n = write(bytes);
        if (n == 0) throw kelvorn::fault("failed to write whole buffer");
        bytes = bytes.subspan(n);
    }
}

std::array<std::uint8_t, 4> length_record(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

std::uint32_t length_of(std::span<const std::uint8_t, 4> r) {
    // Each byte is widened before its shift, since a first byte of 128 or more would reach the
    // sign bit of a promoted int. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
    return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
}

void read_frame_into(PeerStream& stream, std::vector<std::uint8_t>& body) {
    std::array<std::uint8_t, 4> head;
    stream.read_exact(head);
    const std::size_t length = length_of(head);
    // Checked before the resize, so that a length claiming up to 4 GiB allocates nothing.
    if (length == 0 || length > MAX_FRAME) throw kelvorn::fault("invalid frame size");
    body.resize(length);
    stream.read_exact(body);
}

std::vector<std::uint8_t> read_frame(PeerStream& stream) {
    std::vector<std::uint8_t> body;
    read_frame_into(stream, body);
    return body;
}

void write_frame(PeerStream& stream, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_FRAME) throw kelvorn::fault("frame too large");
    stream.write_all(length_record(static_cast<std::uint32_t>(bytes.size())));
    stream.write_all(bytes);
}

std::array<std::uint8_t, 32> route_binding(const base::Uuid& collection) {
    std::array<std::uint8_t, 32> out{};
    std::memcpy(out.data(), ROUTE_BINDING_TEXT.data(), ROUTE_BINDING_TEXT.size());
    // The text takes bytes 0 to 15 and the id 16 to 31, which fills the array.
    std::copy(collection.bytes().begin(), collection.bytes().end(), out.begin() + 16);
    return out;
}

std::optional<base::Uuid> route_of_first_frame(std::span<const std::uint8_t> body) {
    // At least 48 bytes, the text at 32..47 and exactly 16 bytes after it: so
    // only a body of 64 bytes names a collection.
    if (body.size() < 48 || body.size() - 48 != 16) return std::nullopt;
    if (std::memcmp(body.data() + 32, ROUTE_BINDING_TEXT.data(), ROUTE_BINDING_TEXT.size()) != 0) return std::nullopt;
    base::Uuid::Bytes id;
    std::copy(body.begin() + 48, body.end(), id.begin());
    return base::Uuid(id);
}

}  // namespace kelvorn::network
