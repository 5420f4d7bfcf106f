#pragma once
// Discovery announcements and revocation notices.
//
// An announcement tells the devices of a collection on the same network where
// one of them accepts peer sessions. It is signed with the announcing device's
// signing key under "kelvorn/discovery/1", valid for 1 to 60 seconds, and
// travels as one UDP datagram holding the compact JSON of the envelope (at most
// 4096 bytes). An accepted announcement replaces the device's row in table
// peers, which the next sync dials first.
//
// Times are whole Unix seconds of the store's clock. Nothing here keeps state
// or takes a lock; the callers' threads run it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/collection.hpp"
#include "net/net.hpp"
#include "network/peers.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

inline constexpr std::size_t MAX_DATAGRAM = 4096;
inline constexpr std::uint32_t MAX_ANNOUNCEMENT_LIFETIME = 60;
// How far ahead of this device's clock an announcement's issue may lie.
inline constexpr std::int64_t ANNOUNCEMENT_SKEW = 30;

struct Announcement {
    std::string protocol;
    base::Uuid collection;
    base::Uuid device;
    std::string address;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;

    // Strict: the six keys each once in any order, or an array of the six
    // values; record name "struct Announcement".
    static Announcement read(json::Input& in);
    // Compact, in the order above.
    void write(json::Writer& w) const;
    friend bool operator==(const Announcement&, const Announcement&) = default;
};

using SignedAnnouncement = crypto::Signed<Announcement>;

// This device's announcement of `address`: the lifetime (1..60 s) and the
// address rule first, then the identity and the collection.
SignedAnnouncement announcement(store::Store& store, std::string address, std::uint32_t lifetime);
// Its datagram bytes; "announcement exceeds discovery datagram limit" past 4096.
std::string announcement_datagram(store::Store& store, std::string address, std::uint32_t lifetime);
// One send-to of the datagram on `socket`; its error unchanged.
void announce(store::Store& store, const net::UdpSocket& socket, const net::Address& target, std::string address,
              std::uint32_t lifetime);

// The signed announcement a datagram holds, read as strictly as a record:
// "malformed announcement" with the reader's error as cause.
SignedAnnouncement read_datagram(std::string_view bytes);
// Reads the datagram, then accept_announcement.
Peer accept_datagram(store::Store& store, std::string_view bytes);
// Checks in this order: collection context, protocol and collection, time
// window, address, the named device's stored grant and its authorization, the
// signature under that grant's signing key, not this device; then remembers
// the peer.
Peer accept_announcement(store::Store& store, const SignedAnnouncement& announcement);
// The collection a datagram names, to pick the logbook that judges it; none
// for anything unreadable. Nothing is verified.
std::optional<base::Uuid> announced_collection(std::string_view bytes) noexcept;

// A revocation of this device sent by a sync peer: verified against the
// collection authority, it must name this device, and is then merged alone.
void accept_revocation_notice(store::Store& store, crypto::Signed<model::Revocation> revocation);

}  // namespace kelvorn::network
