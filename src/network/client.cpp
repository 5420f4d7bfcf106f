// The client side of a sync session, and the peers and routes it is run for.
#include <fmt/core.h>

#include <map>
#include <optional>
#include <variant>

#include "base/error.hpp"
#include "network/delta.hpp"
#include "network/discovery.hpp"
#include "network/inventory.hpp"
#include "network/message.hpp"
#include "network/session.hpp"
#include "projection/buckets.hpp"
#include "relay_route/relay_route.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::network {

namespace {

// A relayed address is never shown, only the kind of route.
Error dial_failed(const PeerTransport& transport, std::string_view address, const Error& cause) {
    if (relay_route::is_relay_address(address)) return Error(i18n::format("trasa {} zawiodła", "{} route failed", transport.route()), cause);
    return Error(i18n::format("trasa {} do {} zawiodła", "{} route to {} failed", transport.route(), address), cause);
}

bool metadata_only(const store::Bundle& b) { return b.events.empty() && b.packs.empty(); }

}  // namespace

// Runs one session in a fixed order: Sync out, inventory in, this side's pages out, the peer's
// pages in, then an Ack each way. The returned hash is the state both sides ended on. A failure
// after the metadata merge throws but leaves what was already merged in the store.
std::string sync_with_transport(store::Store& store, const Peer& peer, PeerTransport& transport, base::Clock& clock) {
    // Everything that needs no network comes first.
    const auto peer_grant =
        store::get_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants, peer.device.to_string());
    if (!peer_grant) throw kelvorn::fault("peer grant unavailable");
    store.authorize(*peer_grant, peer_grant->body.device.transport_key);
    auto identity = std::make_unique<store::Identity>(store.identity());
    // Copied out because `identity` is dropped right after the handshake, while the second check
    // of this device's own grant still needs the key.
    const std::string own_key = identity->device.transport_key;
    crypto::Signed<model::Grant> own_grant = store.grant();
    store.authorize(own_grant, own_key);

    std::unique_ptr<PeerStream> stream;
    try {
        stream = transport.dial(peer.address);
    } catch (const Error& e) {
        // Only a failed dial is worded as a route failure; errors from the handshake onwards leave
        // this function as they were thrown.
        throw dial_failed(transport, peer.address, e);
    }
    const model::Context context = store.context();
    const auto binding = route_binding(context.collection);
    // Taken before the stream is moved into the channel. Channel and stream must share one clock,
    // since `progress` hands the channel's deadline to the stream as an instant.
    std::shared_ptr<base::Clock> session_clock = stream->deadline()->clock();
    Channel channel = Channel::handshake_with(std::move(stream), identity->transport_secret.view(),
                                              peer_grant->body.device.transport_key, binding,
                                              std::move(session_clock));
    // The transport secret is needed for the handshake alone, so it is not kept through the long
    // exchange of pages.
    identity.reset();

    Inventory local = Inventory::of(store);
    channel.send(message::Sync{std::string(MESH_PROTOCOL), std::move(own_grant), local});

    Message answer = channel.recv();
    if (auto* revoked = std::get_if<message::Revoked>(&answer)) {
        // The notice goes to the store before the throw, so the revocation is handled here even
        // though the session ends.
        accept_revocation_notice(store, std::move(revoked->revocation));
        throw store::device_revoked();
    }
    auto* inventory = std::get_if<message::Inventory>(&answer);
    if (!inventory) throw kelvorn::fault("expected peer inventory");
    Inventory::validate(inventory->inventory);
    // Events and packs may come only in the delta pages; an inventory that carries either is
    // refused before anything of it is merged.
    if (!metadata_only(inventory->metadata)) throw kelvorn::fault("invalid inventory metadata");
    store.merge(inventory->metadata);
    // `answer` lives until the function returns, so the merged records are released here; the
    // inventory beside them is still needed by send_delta.
    inventory->metadata = store::Bundle{};

    // Again, against the membership just merged.
    store.authorize(*peer_grant, channel.remote());
    // The grant is read from the store again: the earlier copy was moved into the Sync message,
    // and the merge may have changed what the store holds.
    store.authorize(store.grant(), own_key);
    // The channel still has only its 30 s from the handshake. Called 5 s after it, this moves the
    // deadline from 30 s to 125 s.
    channel.progress();

    send_delta(channel, store, inventory->inventory);
    // While the peer merges these pages and builds its own, this side hashes
    // what its own writes left stale: the digest below then hashes only what
    // the peer's pages bring.
    projection::refresh_stale(store.connection());
    // Through this side's digest, which then reads the buckets the merge left
    // in the cache and copies no log back before the answer goes out.
    SessionSettings settings(store);
    receive_delta(channel, store);

    // Hashed once, after the last page is merged; the same value is sent, compared with the peer's
    // and recorded.
    const std::string local_hash = store.state_hash();
    channel.send(message::Ack{local_hash});
    settings.end();
    Message last = channel.recv();
    auto* ack = std::get_if<message::Ack>(&last);
    if (!ack) throw kelvorn::fault("expected durable peer acknowledgement");
    if (ack->state_hash != local_hash)
        throw Error(i18n::text("potwierdzenie drugiego urządzenia różni się od stanu zapisanego tutaj; zsynchronizuj ponownie", "peer acknowledgement differs from local durable state; retry synchronization"),
                    std::string(STATE_MOVED));
    // Reached only when both hashes agree, so a session that broke off or ended on different
    // states is not recorded.
    record_sync(store, peer.device, local_hash, clock);
    return local_hash;
}

// Tries the routes in their given order and returns at the first that completes. Each ordinary
// failure is reported through `failed` and collected; when none succeeds, the error thrown lists
// them all, as in "first · second".
std::string sync_routes(store::Store& store, const PeerRoutes& peer, const TransportFor& transport_for,
                        base::Clock& clock, const RouteFailed& failed) {
    if (peer.routes.empty()) throw Error(i18n::text("nie ma trasy do tego urządzenia", "no route to this device"));
    std::string failures;
    for (const std::string& route : peer.routes) {
        std::string noted;
        try {
            std::unique_ptr<PeerTransport> transport = transport_for(route);
            return sync_with_transport(store, Peer{peer.device, route}, *transport, clock);
        } catch (const Error& e) {
            noted = e.full_message();
            // The peer was reached and both sides exchanged their pages, so another route would
            // not help. The loop stops without calling `failed`, and the new error carries the
            // marker on for the caller to recognise.
            if (e.has_marker(STATE_MOVED)) {
                if (!failures.empty()) failures += " \u00b7 ";
                throw Error(failures + noted, std::string(STATE_MOVED));
            }
            if (failed) failed(route, e);
        }
        if (!failures.empty()) failures += " \u00b7 ";
        failures += noted;
    }
    throw Error(failures);
}

// Lists the other devices whose grants the store still authorizes, in the order of the grants,
// each with its routes in the order to try them.
std::vector<PeerRoutes> peer_routes(store::Store& store, Unrouted unrouted) {
    const auto own = store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY);
    std::map<base::Uuid, std::string> remembered;
    for (Peer& p : peers(store)) remembered.insert_or_assign(p.device, std::move(p.address));
    const std::map<base::Uuid, std::string> published = store.routes();
    const auto grants = store::all_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants);

    std::vector<PeerRoutes> out;
    for (const auto& grant : grants) {
        const base::Uuid& device = grant.body.device.id;
        if (device == own.device.id) continue;
        // A grant the store refuses drops that device alone; the rest of the list is still built.
        try {
            store.authorize(grant, grant.body.device.transport_key);
        } catch (const Error&) {
            continue;
        }
        PeerRoutes entry{device, {}};
        // Keeps the first place of a repeated route: remembered A and published A give one entry,
        // remembered A and published B give A, then B.
        auto add = [&](const std::string& route) {
            for (const std::string& r : entry.routes)
                if (r == route) return;
            entry.routes.push_back(route);
        };
        const auto kept = remembered.find(device);
        if (kept != remembered.end() && !relay_route::is_relay_address(kept->second)) add(kept->second);
        if (kept != remembered.end() && relay_route::is_relay_address(kept->second)) add(kept->second);
        if (const auto route = published.find(device); route != published.end()) add(route->second);
        // With `Unrouted::keep` a device may come out with no routes at all; sync_routes refuses
        // such an entry.
        if (!entry.routes.empty() || unrouted == Unrouted::keep) out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace kelvorn::network
