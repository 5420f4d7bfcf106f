/*
 * Builds, signs, reads and judges the short-lived notices that tell other devices of a collection
 * where one accepts sessions, and takes in a revocation aimed at this device. For sending,
 * announce gets its text from announcement_datagram, which serializes what announcement signs. For
 * receiving, accept_datagram parses the bytes and hands them to accept_announcement, which stores
 * the peer only once its checks have passed. Both directions read the collection context and the
 * clock from the store, and refusals leave as exceptions except in announced_collection.
 */
#include "network/discovery.hpp"

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "network/stream.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::network {

namespace {

// An entry's position is the field number that the switch in Announcement::read receives, so a
// reordering here must be matched there or values land in the wrong members.
constexpr json::FieldRule ANNOUNCEMENT_FIELDS[] = {
    {"protocol", true, false}, {"collection", true, false}, {"device", true, false},
    {"address", true, false},  {"issued_at", true, false},  {"expires_at", true, false},
};
constexpr json::RecordShape ANNOUNCEMENT_SHAPE{"struct Announcement", ANNOUNCEMENT_FIELDS};

std::int64_t now_seconds(store::Store& store) {
    // Whole seconds, the fraction dropped (also before 1970).
    const std::int64_t millis = store.clock().now_unix_millis();
    // Negative times round down to the earlier second: -1500 ms gives -(2499 / 1000) = -2, where
    // plain division would give -1.
    return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

// Whatever Error the read raises comes out under this one message, with the original kept as its
// cause.
model::Context joined_context(store::Store& store) {
    try {
        return store::get_meta<model::Context>(store.connection(), store::CONTEXT_KEY);
    } catch (const Error& e) {
        throw Error(i18n::text("urządzenie nie dołączyło do wspólnego dziennika", "device has not joined a collection"), e);
    }
}

// Inside the window: issued at most 30 s ahead, not expired, a lifetime of 1
// to 60 s. Computed without overflow for any pair of 64-bit times.
bool in_window(const Announcement& a, std::int64_t now) {
    // A positive difference of two 64-bit values fits in 64 unsigned bits.
    auto gap = [](std::int64_t later, std::int64_t earlier) {
        // Only meaningful when later >= earlier; otherwise the subtraction wraps to a huge value,
        // so each call below is preceded by a test of the order.
        return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
    };
    // With now = 1000, an issue time of 1030 passes and 1031 fails; one in the past passes here,
    // since only the expiry limits its age.
    if (a.issued_at > now && gap(a.issued_at, now) > ANNOUNCEMENT_SKEW) return false;
    if (a.expires_at < now) return false;
    // Must stay ahead of the last line, where an expiry before the issue would wrap.
    if (a.expires_at <= a.issued_at) return false;
    return gap(a.expires_at, a.issued_at) <= MAX_ANNOUNCEMENT_LIFETIME;
}

}  // namespace

Announcement Announcement::read(json::Input& in) {
    Announcement a;
    json::read_record(in, ANNOUNCEMENT_SHAPE, [&](std::size_t field) {
        switch (field) {
            case 0: in.read_string(a.protocol, "a string"); break;
            case 1: a.collection = json::read_uuid(in); break;
            case 2: a.device = json::read_uuid(in); break;
            case 3: in.read_string(a.address, "a string"); break;
            case 4: a.issued_at = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
            default: a.expires_at = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
        }
    });
    return a;
}

void Announcement::write(json::Writer& w) const {
    w.begin_object();
    w.member("protocol", protocol);
    json::write_uuid_member(w, "collection", collection);
    json::write_uuid_member(w, "device", device);
    w.member("address", address);
    w.key("issued_at");
    w.i64(issued_at);
    w.key("expires_at");
    w.i64(expires_at);
    w.end_object();
}

SignedAnnouncement announcement(store::Store& store, std::string address, std::uint32_t lifetime) {
    if (lifetime < 1 || lifetime > MAX_ANNOUNCEMENT_LIFETIME)
        throw kelvorn::fault("announcement lifetime must be 1..60 seconds");
    // Runs before the address is moved into the body and before the identity and context are read,
    // so a bad address fails without touching the store.
    validate_peer_address(address);
    const store::Identity identity = store.identity();
    const model::Context context = joined_context(store);
    const std::int64_t now = now_seconds(store);
    // Issue and expiry derive from one clock reading, so their gap is exactly the lifetime: the
    // maximum of 60 still meets the receiver's in_window limit.
    Announcement body{std::string(MESH_PROTOCOL), context.collection, identity.device.id, std::move(address), now,
                      now + static_cast<std::int64_t>(lifetime)};
    return SignedAnnouncement::create(std::move(body), identity.signing_secret.view(), crypto::tag::discovery);
}

std::string announcement_datagram(store::Store& store, std::string address, std::uint32_t lifetime) {
    std::string text = json::compact(announcement(store, std::move(address), lifetime));
    // Measured on the finished envelope, signature included, so an address that passed its own
    // check can still be refused here; exactly 4096 bytes is allowed.
    if (text.size() > MAX_DATAGRAM) throw kelvorn::fault("announcement exceeds discovery datagram limit");
    return text;
}

void announce(store::Store& store, const net::UdpSocket& socket, const net::Address& target, std::string address,
              std::uint32_t lifetime) {
    // The datagram is complete before the socket is used, so a refused lifetime, address or size
    // sends nothing.
    const std::string datagram = announcement_datagram(store, std::move(address), lifetime);
    (void)socket.send_to(datagram, target);
}

SignedAnnouncement read_datagram(std::string_view bytes) {
    try {
        return json::read_bytes<SignedAnnouncement>(bytes);
    } catch (const Error& e) {
        throw kelvorn::fault("malformed announcement", e);
    }
}

Peer accept_datagram(store::Store& store, std::string_view bytes) {
    return accept_announcement(store, read_datagram(bytes));
}

Peer accept_announcement(store::Store& store, const SignedAnnouncement& signed_announcement) {
    // The checks down to remember_peer throw on failure, so a refused announcement never changes
    // the stored peer.
    const model::Context context = joined_context(store);
    const std::int64_t now = now_seconds(store);
    const Announcement& a = signed_announcement.body;
    if (a.protocol != MESH_PROTOCOL || a.collection != context.collection)
        throw kelvorn::fault("announcement belongs to another protocol or collection");
    if (!in_window(a, now)) throw kelvorn::fault("announcement is expired or outside the allowed clock skew");
    validate_peer_address(a.address);
    // The sender is whoever the stored grant of the named device says, never
    // the envelope's signer field.
    const auto grant =
        store::get_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants, a.device.to_string());
    if (!grant) throw kelvorn::fault("announcement device is not an authorized collection member");
    store.authorize(*grant, grant->body.device.transport_key);
    // The key comes from the stored grant and the tag is the one announcement() signs under; both
    // must match or a genuine announcement fails.
    signed_announcement.verify(grant->body.device.signing_key, crypto::tag::discovery);
    const auto own = store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY);
    // A device that hears its own broadcast gets this error instead of storing itself as a peer.
    if (a.device == own.device.id) throw kelvorn::fault("ignoring own announcement");
    Peer peer{a.device, a.address};
    remember_peer(store, peer);
    return peer;
}

std::optional<base::Uuid> announced_collection(std::string_view bytes) noexcept {
    try {
        return read_datagram(bytes).body.collection;
    } catch (...) {
        // Catches everything, not just Error, because an exception leaving a noexcept function
        // would terminate the process.
        return std::nullopt;
    }
}

void accept_revocation_notice(store::Store& store, crypto::Signed<model::Revocation> revocation) {
    const model::Context context = joined_context(store);
    // Verified before any field of the body is relied on.
    revocation.verify(context.authority, crypto::tag::revocation);
    const auto own = store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY);
    if (revocation.body.device != own.device.id) throw kelvorn::fault("revocation targets another device");
    store::Bundle bundle;
    // The revocation is moved from here on, so the device comparison has to come first.
    bundle.revocations.push_back(std::move(revocation));
    store.merge(bundle);
}

}  // namespace kelvorn::network
