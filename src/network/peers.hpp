#pragma once
// What a device keeps about each peer of its collection: the address it can be
// reached at (table peers) and the last sync on which both sides agreed (table
// peer_sync), one row per device, replaced by every write. Rows are compact
// JSON; readers are strict (every key required, no other key, any order, or the
// positional array form) and the first row that does not read fails the table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "network/inventory.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

// {"device","address"}: a direct "host:port" or a relayed route address.
struct Peer {
    base::Uuid device;
    std::string address;

    static Peer read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Peer&, const Peer&) = default;
};

// {"device","state_hash","confirmed_at","confirmed"}: the digest both sides
// acknowledged, when (whole Unix seconds), and this device's knowledge vector
// then, which is what the peer holds as well.
struct PeerSync {
    base::Uuid device;
    std::string state_hash;
    std::int64_t confirmed_at = 0;
    KnowledgeVector confirmed;

    static PeerSync read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const PeerSync&, const PeerSync&) = default;
};

inline constexpr std::size_t MAX_PEER_ADDRESS = 1024;

// 1 to 1024 bytes of UTF-8 without a control character (U+0000..U+001F,
// U+007F..U+009F); anything else, one message: "peer address must be printable
// and at most 1024 characters" (the limit counts bytes). The one address rule
// of remembered peers, announcements and pairing.
void validate_peer_address(std::string_view address);

// Stores the agreed acknowledgement with this store's knowledge vector, timed
// by `clock`'s wall time in whole seconds. One statement, its own commit.
void record_sync(store::Store& store, const base::Uuid& device, std::string_view state_hash, base::Clock& clock);

// Stores the peer's address, in this order: the device must hold a grant
// ("unknown peer UUID; synchronize grants first"), pass `Store::authorize`
// (so a revoked device is refused), and the address the rule above. One
// statement, its own commit.
void remember_peer(store::Store& store, const Peer& peer);

// The events of `local` that `confirmed` lacks: per local device, its sequence
// less the confirmed one (nothing when that is as large). Pure.
std::uint64_t pending(const KnowledgeVector& local, const KnowledgeVector& confirmed);

// Every row of the tables, in device order.
std::vector<Peer> peers(store::Store& store);
std::vector<PeerSync> peer_syncs(store::Store& store);

}  // namespace kelvorn::network
