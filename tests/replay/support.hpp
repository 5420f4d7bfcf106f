/*
 * Builds signed grants, revocations and events for replay tests, with the chain bookkeeping done
 * behind the calls. Asking for a member number creates that device and its grant on first use. The
 * helpers for single operations go through event(), which fills in the member's next sequence and
 * previous digest, and then sign(), which makes the record and moves the stored tip. Events
 * therefore link up in the order the test asks for them, and bundle_of() joins a chosen list of
 * them with the grants of the members made so far.
 */
#pragma once
// A collection made by hand for the replay suites: an authority, granted
// devices with their own keys, revocations, and events signed along each
// device's chain, so that every record passes the checks it meets unless a
// test breaks it on purpose.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "projection/chain.hpp"
#include "store/bundle.hpp"
#include "store/tables.hpp"
#include "../projection/support.hpp"
#include "../support/collection.hpp"

namespace kelvorn::replay_test {

using projection::Incoming;
using projection::testing_support::message_of;
using projection::testing_support::scalar_text;
using projection::testing_support::uuid;
using Type = model::EventType;

// Fixed secrets, so that texts and digests are the same on every run.
inline std::string secret(int n) { return crypto::hash_bytes("kelvorn replay test key " + std::to_string(n)); }

// Only the call varies, so two contacts built here differ in that one field or not at all.
inline model::Qso contact(std::string call) {
    model::Qso q;
    q.station_callsign = "SP5XYZ";
    q.call = std::move(call);
    q.operator_ = "SP5XYZ";
    q.start_utc = "2026-12-15T05:00:00Z";
    q.band = "20m";
    q.mode = "SSB";
    return q;
}

inline model::Confirmation card(std::string received) {
    model::Confirmation c;
    c.channel = "card_rcvd";
    c.fields = {{"QSL_RCVD", std::move(received)}};
    return c;
}

// The signer stays beside the grant because later events must be signed with the key that the
// grant names.
struct Member {
    base::Uuid id;
    crypto::Signer signer;
    crypto::Signed<model::Grant> grant;
};

class Collection {
public:
    Collection() : authority_(crypto::Signer::from_secret(secret(0))) {
        context.collection = uuid("11111111-1111-4111-8111-111111111111");
        context.authority = authority_.public_key();
    }

    // The n-th device (from 1), granted by the authority.
    const Member& member(int n) {
        // A repeated request returns the stored member, so its keys and grant never change within
        // a test. std::map keeps references valid as it grows, so a caller may hold one member
        // while others are added.
        if (auto it = members_.find(n); it != members_.end()) return it->second;
        // Secret 0 is the authority's. Device n takes 2n for signing and 2n + 1 for its second
        // key, so device 1 uses 2 and 3 and no two devices share a secret. An n of 0 would repeat
        // the authority's.
        crypto::Signer signer = crypto::Signer::from_secret(secret(2 * n));
        model::Device device{device_id(n), "device " + std::to_string(n), signer.public_key(),
                             crypto::public_of(secret(2 * n + 1))};
        auto grant = collection_support::grant(context.collection, std::move(device), authority_);
        return members_.emplace(n, Member{device_id(n), std::move(signer), std::move(grant)}).first->second;
    }
    static base::Uuid device_id(int n) {
        // The unsigned product repeats the hex digit of n: 1 gives 11111111 and 10 gives aaaaaaaa.
        // From 16 on it wraps (16 gives 11111110), so ids no longer sort by n, but the last group
        // still holds n and keeps them distinct.
        return uuid(fmt::format("{:08x}-0000-4000-8000-{:012x}", n * 0x11111111u, n));
    }

    // Leaves the device's tip alone, so a test can go on signing events past `through` afterwards.
    crypto::Signed<model::Revocation> revoke(const base::Uuid& device, std::uint64_t through,
                                             std::optional<std::string> hash) const {
        model::Revocation r{context.collection, device, through, std::move(hash)};
        return crypto::Signed<model::Revocation>::create(std::move(r), authority_, crypto::tag::revocation);
    }
    // Signed by someone other than the authority.
    crypto::Signed<model::Grant> forged_grant(int n) {
        crypto::Signed<model::Grant> g = member(n).grant;
        // The body is that of the genuine grant, so the signer is the one thing that differs.
        return crypto::Signed<model::Grant>::create(g.body, crypto::Signer::from_secret(secret(99)),
                                                    crypto::tag::grant);
    }

    // The next event of the member's chain.
    Incoming event(int n, const base::Uuid& entity, Type type, model::Change change,
                   std::vector<std::string> parents = {}) {
        const Member& m = member(n);
        Tip& tip = tips_[n];
        // Raised before the body is built, so a first event has sequence 1 and no previous digest,
        // while tip.digest still belongs to the event before. sign() then meets an equal sequence
        // and stores the new digest.
        ++tip.sequence;
        return sign(n, collection_support::event_body({context.collection, m.id, tip.sequence, tip.digest,
                                                       "2026-12-15T05:00:00Z"},
                                                      entity, type, std::move(change), std::move(parents)));
    }
    // Any event, signed by the member as it stands: for events that break a rule.
    Incoming sign(int n, model::Event e) {
        Incoming in = collection_support::signed_incoming(member(n).signer, std::move(e));
        Tip& tip = tips_[n];
        // A sequence at or past the tip becomes the new tip, and an older one leaves it alone.
        // With the tip at 3, signing sequence 2 changes nothing, signing another 3 makes event 4
        // follow that one, and signing 5 makes the next event 6.
        if (in.event.body.sequence >= tip.sequence) {
            tip.sequence = in.event.body.sequence;
            tip.digest = in.digest;
        }
        return in;
    }

    Incoming create(int n, const base::Uuid& entity, std::string call) {
        return event(n, entity, Type::qso_created, model::Change::put(contact(std::move(call))));
    }
    // The parent supplies both the entity and the single parent digest. Member n need not be the
    // one who signed it, so two devices can each build on the same event.
    Incoming update(int n, const Incoming& parent, std::string call) {
        return event(n, parent.event.body.entity_id, Type::qso_updated, model::Change::put(contact(std::move(call))),
                     {parent.digest});
    }
    Incoming remove(int n, const Incoming& parent) {
        return event(n, parent.event.body.entity_id, Type::qso_deleted, model::Change::deletion(), {parent.digest});
    }
    Incoming restore(int n, const Incoming& parent, std::string call) {
        return event(n, parent.event.body.entity_id, Type::qso_restored,
                     model::Change::restore(contact(std::move(call))), {parent.digest});
    }
    Incoming confirm(int n, const base::Uuid& entity, std::string received) {
        return event(n, entity, Type::qso_confirmed, model::Change::confirm(card(std::move(received))));
    }
    // A purge of the listed events, naming `parents` (sorted here).
    Incoming purge(int n, const base::Uuid& entity, std::vector<model::ErasedEvent> erased,
                   std::vector<std::string> parents) {
        std::sort(parents.begin(), parents.end());
        return event(n, entity, Type::qso_purged, model::Change::purge(std::move(erased)), std::move(parents));
    }

    // The members' grants, ordered by device id as the store lists them.
    std::vector<crypto::Signed<model::Grant>> grants() const {
        std::vector<crypto::Signed<model::Grant>> out;
        // members_ runs by number, which matches id order only up to 15, so a map keyed by id does
        // the sorting. It holds pointers into members_, and the grants are copied only on output.
        std::map<base::Uuid, const crypto::Signed<model::Grant>*> by_id;
        for (const auto& [n, m] : members_) by_id.emplace(m.id, &m.grant);
        for (const auto& [id, g] : by_id) out.push_back(*g);
        return out;
    }
    void store_grants(sqlite::Connection& conn) const {
        for (const auto& [n, m] : members_) store::insert_json(conn, store::Table::grants, m.id.to_string(), m.grant);
    }

    model::Context context;

private:
    struct Tip {
        std::uint64_t sequence = 0;
        std::optional<std::string> digest;
    };
    crypto::Signer authority_;
    std::map<int, Member> members_;
    std::map<int, Tip> tips_;
};

using collection_support::envelopes;

// Sets grants and events only; anything else a Bundle holds keeps its default.
inline store::Bundle bundle_of(const Collection& c, const std::vector<Incoming>& events) {
    store::Bundle b;
    b.grants = c.grants();
    b.events = envelopes(events);
    return b;
}

// Precondition: ErasedEvent::of() yields a value for this event, since the result is dereferenced
// directly.
inline model::ErasedEvent erased(const Incoming& e) { return *model::ErasedEvent::of(e.event.body, e.digest); }

}  // namespace kelvorn::replay_test
