/*
 * Keeps two JSON rows per device in the store: the address at which a peer can be reached, and
 * what was confirmed at the last sync with it. Both kinds are written through one upsert, so a
 * newer row replaces the older one for the same device. An address is stored only after the
 * device's grant has been found and authorized and the text has been checked. The confirmed
 * knowledge vector saved after a sync can later be compared with the local one to count the
 * entries a peer still lacks.
 */
#include "network/peers.hpp"

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "model/collection.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::network {

namespace {

// The order matters: Peer::read receives the position in this list, 0 for the device and 1 for the
// address.
constexpr json::FieldRule PEER_FIELDS[] = {{"device", true, false}, {"address", true, false}};
constexpr json::RecordShape PEER_SHAPE{"struct Peer", PEER_FIELDS};

// PeerSync::read switches on these positions, so reordering the list means renumbering its cases.
constexpr json::FieldRule PEER_SYNC_FIELDS[] = {
    {"device", true, false}, {"state_hash", true, false}, {"confirmed_at", true, false}, {"confirmed", true, false}};
constexpr json::RecordShape PEER_SYNC_SHAPE{"struct PeerSync", PEER_SYNC_FIELDS};

// Relies on id being unique in the table: a second write for a device takes the conflict branch
// and replaces only its json.
void upsert(store::Store& store, store::Table table, const base::Uuid& device, const std::string& json) {
    // The table name comes from the closed list; the row is one statement.
    sqlite::Statement st = store.connection().prepare(
        fmt::format("INSERT INTO {}(id,json) VALUES (?,?) ON CONFLICT(id) DO UPDATE SET json=excluded.json",
                    store::table_name(table).view()));
    st.bind_text(1, device.to_string());
    st.bind_text(2, json);
    st.run();
}

}  // namespace

// Checks shape only; the address is taken as it stands, and validate_peer_address runs when a peer
// is remembered.
Peer Peer::read(json::Input& in) {
    Peer p;
    json::read_record(in, PEER_SHAPE, [&](std::size_t field) {
        if (field == 0)
            p.device = json::read_uuid(in);
        else
            in.read_string(p.address, "a string");
    });
    return p;
}

void Peer::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "device", device);
    w.member("address", address);
    w.end_object();
}

PeerSync PeerSync::read(json::Input& in) {
    PeerSync s;
    json::read_record(in, PEER_SYNC_SHAPE, [&](std::size_t field) {
        switch (field) {
        case 0: s.device = json::read_uuid(in); break;
        case 1: in.read_string(s.state_hash, "a string"); break;
        case 2: s.confirmed_at = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
        // Position 3, the last in the list, lands here.
        default: s.confirmed = KnowledgeVector::read(in); break;
        }
    });
    return s;
}

void PeerSync::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "device", device);
    w.member("state_hash", state_hash);
    w.key("confirmed_at");
    w.i64(confirmed_at);
    w.key("confirmed");
    confirmed.write(w);
    w.end_object();
}

// Throws for an empty, overlong, badly encoded or control-bearing address. The length limit is
// compared with the size in bytes, so "é" uses up two.
void validate_peer_address(std::string_view address) {
    bool ok = !address.empty() && address.size() <= MAX_PEER_ADDRESS && base::valid_utf8(address);
    // Code points, not bytes: U+0080..U+009F are the two bytes C2 80..C2 9F,
    // while a byte 0x80..0x9F alone is only part of another character.
    for (std::size_t i = 0; ok && i < address.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        if (c < 0x20 || c == 0x7f) ok = false;
        // The text is already known to be valid UTF-8, so the byte after C2 is at least 80 and
        // only the upper bound needs testing. C2 85 (U+0085) is refused; C2 A0 (U+00A0) passes.
        if (c == 0xc2 && i + 1 < address.size() && static_cast<unsigned char>(address[i + 1]) <= 0x9f) ok = false;
    }
    if (!ok) throw Error(i18n::format("adres urządzenia musi składać się z drukowalnych znaków i mieć najwyżej {} znaków", "peer address must be printable and at most {} characters", MAX_PEER_ADDRESS));
}

void record_sync(store::Store& store, const base::Uuid& device, std::string_view state_hash, base::Clock& clock) {
    PeerSync row;
    row.device = device;
    row.state_hash = std::string(state_hash);
    // Whole seconds, the fraction dropped.
    row.confirmed_at = clock.now_unix_millis() / 1000;
    // Taken from the store at the moment of this call, so it reflects what is held now, not what
    // was held when the sync began.
    row.confirmed = KnowledgeVector::of(store);
    upsert(store, store::Table::peer_sync, device, json::compact(row));
}

// Everything that can refuse the peer runs before the write, so a failure keeps the address stored
// earlier.
void remember_peer(store::Store& store, const Peer& peer) {
    const auto grant =
        store::get_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants, peer.device.to_string());
    if (!grant) throw Error(i18n::text("nieznany identyfikator urządzenia; najpierw zsynchronizuj uprawnienia", "unknown peer UUID; synchronize grants first"));
    store.authorize(*grant, grant->body.device.transport_key);
    validate_peer_address(peer.address);
    upsert(store, store::Table::peers, peer.device, json::compact(peer));
}

// Sums, per device, how far the local sequence is ahead of the confirmed one. With local A=10, B=4
// and confirmed A=7, the result is 3 + 4 = 7, as a device missing from the confirmed vector counts
// from 0.
std::uint64_t pending(const KnowledgeVector& local, const KnowledgeVector& confirmed) {
    std::uint64_t total = 0;
    for (const auto& [device, frontier] : local.devices) {
        const auto it = confirmed.devices.find(device);
        const std::uint64_t known = it == confirmed.devices.end() ? 0 : it->second.sequence;
        // The test also protects the unsigned subtraction: a peer that is ahead adds nothing
        // instead of wrapping to a huge number.
        if (frontier.sequence > known) total += frontier.sequence - known;
    }
    return total;
}

std::vector<Peer> peers(store::Store& store) {
    return store::all_json<Peer>(store.connection(), store::Table::peers);
}

std::vector<PeerSync> peer_syncs(store::Store& store) {
    return store::all_json<PeerSync>(store.connection(), store::Table::peer_sync);
}

}  // namespace kelvorn::network
