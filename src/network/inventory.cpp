/*
 * Describes what this store holds, so that a peer can work out what to send: one frontier per
 * device's event chain and one id set for each of eight record tables. The of functions build this
 * from the database and validate it before returning; read only parses, so whoever receives an
 * inventory must call validate before relying on its limits. The field list and TABLES run in
 * parallel, and reading, writing and checking all go through them. A chain's frontier is lowered
 * where its content is missing without a counting purge to explain it.
 */
#include "network/inventory.hpp"

#include <array>
#include <optional>

#include "base/error.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "model/event.hpp"
#include "projection/graph.hpp"
#include "projection/queries.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::network {

namespace {

// Inclusive, as is the device limit below: sequence 2,000,000 and 64 devices still pass.
constexpr std::uint64_t MAX_SEQUENCE = 2'000'000;
constexpr std::size_t MAX_DEVICES = 64;

// Accepts both letter cases without normalizing, so the same digest in upper and in lower case
// counts as two different ids in a set.
bool hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

constexpr json::FieldRule FRONTIER_FIELDS[] = {{"sequence", true, false}, {"hash", true, false}};
constexpr json::RecordShape FRONTIER_SHAPE{"struct Frontier", FRONTIER_FIELDS};

constexpr json::FieldRule VECTOR_FIELDS[] = {{"devices", true, false}};
constexpr json::RecordShape VECTOR_SHAPE{"struct KnowledgeVector", VECTOR_FIELDS};

// Entry 0 is the event vector and entry i + 1 belongs to TABLES[i]: "routes" is entry 5 and
// TABLES[4]. A table added or moved in one list must change in the other, or ids are read and
// written under the wrong name.
constexpr json::FieldRule INVENTORY_FIELDS[] = {
    {"events", true, false},     {"packs", true, false},        {"links", false, true},
    {"presets", false, true},    {"settings", false, true},     {"routes", false, true},
    {"claims", false, true},     {"peer_claims", false, true},  {"proofs", false, true},
};
constexpr json::RecordShape INVENTORY_SHAPE{"struct Inventory", INVENTORY_FIELDS};

// The eight tables in their order, with their store table and cap.
struct TableOf {
    // A pointer to the member set, which lets one loop serve all the tables through inv.*t.ids.
    std::set<std::string> Inventory::*ids;
    store::Table table;
    std::size_t cap;
};
constexpr std::array<TableOf, 8> TABLES{{
    {&Inventory::packs, store::Table::packs, 64},
    {&Inventory::links, store::Table::links, 256},
    {&Inventory::presets, store::Table::presets, 8192},
    {&Inventory::settings, store::Table::settings, 4096},
    {&Inventory::routes, store::Table::routes, 4096},
    {&Inventory::claims, store::Table::claims, 10000},
    {&Inventory::peer_claims, store::Table::peer_claims, 10000},
    {&Inventory::proofs, store::Table::proofs, 10000},
}};

// A repeated id is kept once, so the caps count distinct ids. The form of an id is left to
// validate.
std::set<std::string> read_ids(json::Input& in) {
    std::set<std::string> ids;
    std::string id;
    json::read_list(in, [&] {
        in.read_string(id, "a string");
        ids.insert(id);
    });
    return ids;
}

// The set iterates in sorted order, so equal sets give the same text.
void write_ids(json::Writer& w, const std::set<std::string>& ids) {
    w.begin_array();
    for (const std::string& id : ids) w.string(id);
    w.end_array();
}

}  // namespace

// Takes the whole unsigned 64-bit range; the narrower bounds are applied by
// KnowledgeVector::validate.
Frontier Frontier::read(json::Input& in) {
    Frontier f;
    json::read_record(in, FRONTIER_SHAPE, [&](std::size_t field) {
        if (field == 0)
            f.sequence = in.read_unsigned(UINT64_MAX, "u64");
        else
            in.read_string(f.hash, "a string");
    });
    return f;
}

void Frontier::write(json::Writer& w) const {
    w.begin_object();
    w.key("sequence");
    w.u64(sequence);
    w.member("hash", hash);
    w.end_object();
}

namespace {

// A stub stands for held content only where a purge that still counts erased
// it. A stub left by a purge that stopped counting (its author's revocation
// ended the chain before it, or it became refused) is content this store
// lacks: the chain counts as held only up to the node before its first such
// stub, and a chain whose first node is one counts as not held at all, so
// that a peer holding the content sends it again.
void cut_at_unerased_stubs(sqlite::Connection& conn, KnowledgeVector& v) {
    std::map<base::Uuid, std::vector<std::pair<std::uint64_t, std::string>>> stubs;
    {
        // The order by sequence matters: the loop at the end takes the first unexplained stub it
        // meets as the lowest one of that chain.
        sqlite::CachedStatement st =
            conn.cached("SELECT device_id, sequence, digest FROM nodes WHERE stub=1 ORDER BY device_id, sequence");
        while (st->step())
            stubs[base::Uuid::parse(st->column_text(0))].emplace_back(
                static_cast<std::uint64_t>(st->column_int64(1)), std::string(st->column_text(2)));
    }
    // Without stubs there is nothing to cut, and the purge events need not be read and parsed.
    if (stubs.empty()) return;
    std::set<std::string> erased;
    {
        // Collects the digests erased by purges on any device's chain that are valid, not refused
        // and not stubs themselves, since the list is read from the purge's own text.
        sqlite::CachedStatement st = conn.cached(
            "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest "
            "WHERE n.kind='purge' AND n.valid=1 AND n.refused=0 AND n.stub=0");
        while (st->step()) {
            const model::SignedEvent event = model::signed_event_from_text(st->column_text(0));
            if (const std::vector<model::ErasedEvent>* list = event.body.payload.erased())
                for (const model::ErasedEvent& e : *list) erased.insert(e.digest);
        }
    }
    for (const auto& [device, list] : stubs) {
        const auto held = v.devices.find(device);
        // No frontier for this device, so there is nothing to lower.
        if (held == v.devices.end()) continue;
        for (const auto& [sequence, digest] : list) {
            // Erased by a counting purge, so it counts as held and the search moves on to the next
            // stub.
            if (erased.contains(digest)) continue;
            std::optional<std::string> before;
            if (sequence > 1) before = projection::link_at(conn, device, static_cast<std::int64_t>(sequence - 1));
            // With a frontier at 9, an erased stub at 4 and an unexplained one at 6, the frontier
            // becomes 5 with the digest of node 5. At sequence 1, or when no digest is found for
            // the node before, the device is dropped.
            if (before)
                held->second = Frontier{sequence - 1, std::move(*before)};
            else
                v.devices.erase(held);
            // Needed in both cases: a later stub would raise the frontier again, and after the
            // erase the iterator is no longer valid.
            break;
        }
    }
}

}  // namespace

KnowledgeVector KnowledgeVector::of(store::Store& store) {
    KnowledgeVector v;
    for (auto& [device, frontier] : projection::frontiers(store.connection()))
        v.devices.emplace(device, Frontier{frontier.sequence, std::move(frontier.digest)});
    // Comes before validate so that the lowered frontiers are checked too. Sequences start at 1,
    // and the cut drops a device instead of leaving it at 0.
    cut_at_unerased_stubs(store.connection(), v);
    validate(v);
    return v;
}

void KnowledgeVector::validate(const KnowledgeVector& vector) {
    if (vector.devices.size() > MAX_DEVICES) throw kelvorn::fault("knowledge vector too large");
    // The subtraction is unsigned, so sequence 0 wraps to the largest value and is refused by the
    // same test as 2,000,001.
    for (const auto& [device, f] : vector.devices)
        if (f.sequence - 1 >= MAX_SEQUENCE || !hex64(f.hash)) throw kelvorn::fault("invalid knowledge vector frontier");
}

KnowledgeVector KnowledgeVector::read(json::Input& in) {
    KnowledgeVector v;
    json::read_record(in, VECTOR_SHAPE, [&](std::size_t) {
        json::read_map(in, [&](const std::string& key) {
            const base::Uuid id = json::uuid_key(in, key);
            // Should two keys yield the same id, the later frontier replaces the earlier one.
            v.devices.insert_or_assign(id, Frontier::read(in));
        });
    });
    return v;
}

void KnowledgeVector::write(json::Writer& w) const {
    w.begin_object();
    w.key("devices");
    w.begin_object();
    for (const auto& [device, f] : devices) {
        w.key(device.to_string());
        f.write(w);
    }
    w.end_object();
    w.end_object();
}

Inventory Inventory::of(store::Store& store) {
    Inventory inv;
    inv.events = KnowledgeVector::of(store);
    for (const TableOf& t : TABLES) inv.*t.ids = store::row_ids(store.connection(), t.table);
    // The store's own inventory obeys the same limits as a peer's: past a cap this throws instead
    // of returning a shortened list.
    validate(inv);
    return inv;
}

// All set sizes are checked before the first id is examined, so the scan covers at most 46,704
// ids, the sum of the caps.
void Inventory::validate(const Inventory& inventory) {
    KnowledgeVector::validate(inventory.events);
    for (const TableOf& t : TABLES)
        if ((inventory.*t.ids).size() > t.cap) throw kelvorn::fault("inventory too large");
    for (const TableOf& t : TABLES)
        for (const std::string& id : inventory.*t.ids)
            if (!hex64(id)) throw kelvorn::fault("invalid inventory hash");
}

Inventory Inventory::read(json::Input& in) {
    Inventory inv;
    json::read_record(in, INVENTORY_SHAPE, [&](std::size_t field) {
        if (field == 0)
            inv.events = KnowledgeVector::read(in);
        else
            inv.*TABLES[field - 1].ids = read_ids(in);
    });
    return inv;
}

void Inventory::write(json::Writer& w) const {
    w.begin_object();
    w.key("events");
    events.write(w);
    // Every table is written, empty ones as an empty array, under the names that read accepts.
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        w.key(INVENTORY_FIELDS[i + 1].name);
        write_ids(w, this->*TABLES[i].ids);
    }
    w.end_object();
}

}  // namespace kelvorn::network
