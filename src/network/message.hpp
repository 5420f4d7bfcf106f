#pragma once
// The peer messages: everything two devices say after the handshake, one JSON
// object per message tagged by "type", with the twelve variants below in their
// declaration order. Encoding and decoding are pure functions.
//
// Writing: "type" first, then the fields in the order declared here, compact;
// byte strings as arrays of integers ([0,16,255]); a missing address as null;
// "more" always.
//
// Reading is strict: the tag may stand anywhere among the members; unknown and
// repeated members are refused, required ones named when missing; "address"
// absent or null is none, "more" absent is false. The positional array form
// (the tag, then the fields in order) is read too, never written. Nesting is
// limited to 127 levels. A text whose tag comes first, as written here, is
// read in one pass; members read before the tag are kept only as ranges of
// the text and read by their own readers once the tag is known. Either way a
// message costs little more than its text (no value tree is ever built).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "network/inventory.hpp"
#include "store/bundle.hpp"

namespace kelvorn::network {

namespace message {

// Joining device to host: the first message of pairing by code.
struct PairCodeRequest {
    model::Device device;
    std::vector<std::uint8_t> exchange;  // SPAKE2 message
    std::optional<std::string> address;  // the joiner's own route address
    friend bool operator==(const PairCodeRequest&, const PairCodeRequest&) = default;
};
// Host to joining device: the host's SPAKE2 message and proof.
struct PairCodeExchange {
    std::vector<std::uint8_t> exchange;
    std::vector<std::uint8_t> proof;
    friend bool operator==(const PairCodeExchange&, const PairCodeExchange&) = default;
};
// Joining device to host: its proof.
struct PairCodeProof {
    std::vector<std::uint8_t> proof;
    friend bool operator==(const PairCodeProof&, const PairCodeProof&) = default;
};
// Joining device to a ticket's issuer: the first message of ticket pairing.
struct Pair {
    std::string protocol;
    std::string token;
    model::Device device;
    std::optional<std::string> address;
    friend bool operator==(const Pair&, const Pair&) = default;
};
// Joining device to host: pairing by operator approval (answered, never sent).
struct PairRequest {
    std::string protocol;
    model::Device device;
    std::optional<std::string> address;
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};
// Host to joining device: the collection and every grant once the joiner's is issued.
struct Paired {
    model::Context context;
    std::vector<crypto::Signed<model::Grant>> grants;
    friend bool operator==(const Paired&, const Paired&) = default;
};
// Client to server: the first message of a sync session.
struct Sync {
    std::string protocol;
    crypto::Signed<model::Grant> grant;
    network::Inventory inventory;
    friend bool operator==(const Sync&, const Sync&) = default;
};
// Server to client, the answer to a sync: its grants and revocations, and its inventory.
struct Inventory {
    store::Bundle metadata;
    network::Inventory inventory;
    friend bool operator==(const Inventory&, const Inventory&) = default;
};
// Either way: one page of what the other side lacks; `more` while pages follow.
struct Delta {
    store::Bundle bundle;
    bool more = false;
    friend bool operator==(const Delta&, const Delta&) = default;
};
// Either way, the end of a sync: the sender's collection state digest.
struct Ack {
    std::string state_hash;
    friend bool operator==(const Ack&, const Ack&) = default;
};
// Server to a revoked client: its revocation.
struct Revoked {
    crypto::Signed<model::Revocation> revocation;
    friend bool operator==(const Revoked&, const Revoked&) = default;
};
// Server to client: the request was refused or failed.
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace message

using Message = std::variant<message::PairCodeRequest, message::PairCodeExchange, message::PairCodeProof,
                             message::Pair, message::PairRequest, message::Paired, message::Sync,
                             message::Inventory, message::Delta, message::Ack, message::Revoked, message::Error>;

// The index of variant T in Message, and the set of some variants as bits
// of those indexes (Channel::recv's `allowed`).
template <class T, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
        if (same[i]) return i;
    return sizeof...(Ts);
}
template <class T>
inline constexpr std::size_t variant_index = index_in<T>(static_cast<const Message*>(nullptr));
template <class... T>
inline constexpr std::uint32_t variants = ((std::uint32_t{1} << variant_index<T>) | ...);

// The tag of the message's variant ("pair_code_request" … "error").
std::string_view tag_of(const Message& message);

// The compact JSON text. Fails only when an embedded record's writer does.
std::string encode_message(const Message& message);
// The same text into `out`, emptied first and its capacity kept: a sender of
// message after message writes each into the same memory.
void encode_message_into(const Message& message, std::string& out);
// The index in Message of the variant the text's tag names, found without
// reading any field (the members before the tag are skipped, building
// nothing); none when no valid tag is found before a fault, which
// decode_message then names.
std::optional<std::size_t> peek_tag(std::string_view bytes);
// The message the whole text holds, or the JSON reader's refusal; nothing is
// returned in part.
Message decode_message(std::string_view bytes);

}  // namespace kelvorn::network
