#pragma once
// What a store holds when a sync begins: for the event log, the last event of
// every device chain (the knowledge vector), and for eight record tables the
// ids they hold. Each side sends its own and checks the other's against the
// limits below before anything uses it.
//
// JSON, compact and in this order: a Frontier {"sequence","hash"}; a vector
// {"devices":{<uuid>:<frontier>,…}} with devices ascending; an inventory
// {"events","packs","links","presets","settings","routes","claims",
// "peer_claims","proofs"} with every table an ascending array. Readers take the
// members in any order (and the positional array form), refuse unknown and
// repeated members, and merge repeated ids; a device named twice keeps its
// later frontier. The limits are checked by `validate`, never by the readers.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

struct Frontier {
    std::uint64_t sequence = 0;  // from 1
    std::string hash;            // the event's digest, 64 hex digits

    static Frontier read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Frontier&, const Frontier&) = default;
};

struct KnowledgeVector {
    // Ascending by the UUID's bytes, which is the order of their texts.
    std::map<base::Uuid, Frontier> devices;

    // This store's chains: for every granted device with a node (a stub too,
    // when it is the last one), its last sequence and digest; validated.
    static KnowledgeVector of(store::Store& store);
    // "knowledge vector too large" past 64 devices, before any entry is looked
    // at; then, in device order, "invalid knowledge vector frontier" for a
    // sequence outside 1..2,000,000 or a hash that is not 64 hex digits.
    static void validate(const KnowledgeVector& vector);

    static KnowledgeVector read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const KnowledgeVector&, const KnowledgeVector&) = default;
};

struct Inventory {
    KnowledgeVector events;
    std::set<std::string> packs, links, presets, settings, routes, claims, peer_claims, proofs;

    // This store's inventory, validated. No transaction is opened: each table
    // is read as committed when its query runs.
    static Inventory of(store::Store& store);
    // The vector's errors; then "inventory too large" when any table is over
    // its cap, before any id is examined; then "invalid inventory hash" for the
    // first id (tables in order, ids ascending) that is not 64 hex digits.
    static void validate(const Inventory& inventory);

    static Inventory read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Inventory&, const Inventory&) = default;
};

}  // namespace kelvorn::network
