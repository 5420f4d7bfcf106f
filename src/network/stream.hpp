#pragma once
// The byte streams a peer session runs on, and the frames they carry.
//
// A frame is a 4-byte big-endian length L (1..65535) and L bytes: one Noise
// handshake or transport message. Integrity comes from the Noise layer; the
// frame itself has no magic, version or checksum.
//
// `PeerStream` is what every carrier offers: the direct TCP session (and its
// accepted form that replays the first frame, tcp.hpp) and the relayed stream.
// Streams are blocking, used by one thread at a time, may move to another
// thread, and each carries a session deadline after which reads and writes
// fail. `PeerTransport` reaches a route address and hands back a fresh stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "network/deadline.hpp"

namespace kelvorn::network {

inline constexpr std::size_t MAX_FRAME = 65535;

// The mesh protocol name: the Noise prologue of every session and the
// `protocol` member of the messages that open one.
inline constexpr std::string_view MESH_PROTOCOL = "kelvorn/mesh/15";

class PeerStream {
public:
    virtual ~PeerStream() = default;

    // Some bytes into `buffer`, at least one unless the buffer is empty; 0 at
    // the end of the stream. Fails at the session deadline.
    virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
    // Some of `bytes`, at least one unless `bytes` is empty.
    virtual std::size_t write(std::span<const std::uint8_t> bytes) = 0;
    virtual void flush() = 0;
    // Moves the session deadline to `deadline` when that is later; never earlier.
    virtual void extend(std::int64_t deadline) = 0;
    // The stream's deadline cell, for whoever must move it beside the stream
    // (the approval of a pairing, a stream task).
    virtual std::shared_ptr<SessionDeadline> deadline() const = 0;
    // Told by the channel over the stream of every whole message it sent or
    // received, by its type ("sync", "delta", …), after the fact: a wrapper
    // that watches a session's conversation sees it in clear this way. The
    // carriers themselves ignore it.
    virtual void message_passed(bool sent, std::string_view type) {
        (void)sent;
        (void)type;
    }

    // Fills the whole buffer; the end of the stream first is an error.
    void read_exact(std::span<std::uint8_t> buffer);
    // Writes every byte; a write that takes none is an error.
    void write_all(std::span<const std::uint8_t> bytes);
};

class PeerTransport {
public:
    virtual ~PeerTransport() = default;
    // A stream connected to the route address, with a fresh session deadline.
    virtual std::unique_ptr<PeerStream> dial(std::string_view address) = 0;
    // The transport's fixed name ("direct-tcp", "relayed").
    virtual std::string_view route() const = 0;
};

// One frame's body. "invalid frame size" for a length of 0 or over 65535,
// before any byte of the body is read; the stream's own errors unchanged.
std::vector<std::uint8_t> read_frame(PeerStream& stream);
// The same into `body` (its capacity reused), for callers that read many.
void read_frame_into(PeerStream& stream, std::vector<std::uint8_t>& body);
// "frame too large" over 65535 bytes, with nothing written; otherwise the
// length, then the bytes. Nothing is flushed.
void write_frame(PeerStream& stream, std::span<const std::uint8_t> bytes);

// The 4-byte big-endian length that leads a frame and a message.
std::array<std::uint8_t, 4> length_record(std::uint32_t length);
std::uint32_t length_of(std::span<const std::uint8_t, 4> record);

// The route binding a sync client sends as the payload of its first handshake
// message: "kelvorn-route/1:" and the collection's 16 bytes.
inline constexpr std::string_view ROUTE_BINDING_TEXT = "kelvorn-route/1:";
std::array<std::uint8_t, 32> route_binding(const base::Uuid& collection);
// The collection a first frame names: a body of exactly 64 bytes (the 32-byte
// ephemeral key, then the binding) with the text at offset 32; none otherwise.
std::optional<base::Uuid> route_of_first_frame(std::span<const std::uint8_t> body);

}  // namespace kelvorn::network
