#include "network/delta.hpp"

#include <fmt/core.h>

#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "network/channel.hpp"
#include "network/message.hpp"
#include "projection/graph.hpp"
#include "projection/queries.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"

namespace kelvorn::network {

namespace {

// The record tables of a delta in their queue order, and the peer's set of
// each (none for grants and revocations, which every sync sends whole).
struct QueuedTable {
    store::Table table;
    std::set<std::string> Inventory::*peer;
};
constexpr std::array<QueuedTable, 10> QUEUED{{
    {store::Table::grants, nullptr},
    {store::Table::revocations, nullptr},
    {store::Table::packs, &Inventory::packs},
    {store::Table::links, &Inventory::links},
    {store::Table::presets, &Inventory::presets},
    {store::Table::settings, &Inventory::settings},
    {store::Table::routes, &Inventory::routes},
    {store::Table::claims, &Inventory::claims},
    {store::Table::peer_claims, &Inventory::peer_claims},
    {store::Table::proofs, &Inventory::proofs},
}};

Error too_large() { return Error("synchronization record too large"); }

// The stored text of one record, through the connection's statement cache.
std::string stored_text(sqlite::Connection& conn, store::Table table, const std::string& id) {
    // The table name comes from the closed list, never from text.
    sqlite::CachedStatement st =
        conn.cached(fmt::format("SELECT json FROM {} WHERE id=?", store::table_name(table).view()));
    st->bind_text(1, id);
    if (!st->step()) throw Error(fmt::format("missing {} record {}", store::table_name(table).view(), id));
    return std::string(st->column_text(0));
}

// The record read by its strict reader and its compact text, ready to go into
// `list` once it fits.
template <class T>
struct Candidate {
    T record;
    std::string compact;
};

template <class T>
Candidate<T> candidate(std::string_view text) {
    T record = store::detail::read_whole<T>(text);
    std::string compact = store::detail::compact_text(record);
    return Candidate<T>{std::move(record), std::move(compact)};
}

}  // namespace

std::size_t DeltaPages::empty_size() {
    static const std::size_t size = encode_message(message::Delta{store::Bundle{}, false}).size();
    return size;
}

DeltaPages::DeltaPages(store::Store& store, const Inventory& peer) {
    KnowledgeVector::validate(peer.events);
    sqlite::Connection& conn = store.connection();
    std::map<base::Uuid, std::uint64_t> known;
    for (const auto& [device, frontier] : peer.events.devices) {
        const std::optional<std::string> here =
            projection::link_at(conn, device, static_cast<std::int64_t>(frontier.sequence));
        if (here && *here != frontier.hash) throw Error("event chain fork at remote frontier");
        known.emplace(device, frontier.sequence);
    }
    for (const QueuedTable& t : QUEUED) {
        std::set<std::string> ids = store::row_ids(conn, t.table);
        for (const std::string& id : ids)
            if (!t.peer || !(peer.*t.peer).contains(id)) records_.emplace_back(t.table, id);
    }
    std::vector<std::string> events = projection::missing_for(conn, known);
    events_.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

Page DeltaPages::next(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    Page page;
    store::Bundle& b = page.bundle;
    std::size_t size = empty_size();
    std::size_t count = 0;

    // Adds the front item when it fits; false when it opens the next page.
    auto offer = [&](auto& list, auto&& made) -> bool {
        const std::size_t n = made.compact.size();
        const std::size_t grown = size + n + (list.empty() ? 0 : 1);
        if (count > 0 && grown > PAGE_TARGET_BYTES) return false;
        if (grown > MAX_PAGE_BYTES) throw too_large();
        list.push_back(std::move(made.record));
        size = grown;
        ++count;
        return true;
    };

    for (;;) {
        const bool record = !records_.empty();
        if (!record && events_.empty()) {
            page.more = false;
            return page;
        }
        const store::Table table = record ? records_.front().first : store::Table::events;
        const std::string& id = record ? records_.front().second : events_.front();
        const std::string text = stored_text(conn, table, id);
        if (text.size() > MAX_PAGE_BYTES) throw too_large();
        bool taken = false;
        switch (table) {
            case store::Table::grants:
                taken = offer(b.grants, candidate<crypto::Signed<model::Grant>>(text));
                break;
            case store::Table::revocations:
                taken = offer(b.revocations, candidate<crypto::Signed<model::Revocation>>(text));
                break;
            case store::Table::events: taken = offer(b.events, candidate<model::SignedEvent>(text)); break;
            case store::Table::packs: taken = offer(b.packs, candidate<crypto::Signed<rules::RulePack>>(text)); break;
            case store::Table::links:
                taken = offer(b.links, candidate<crypto::Signed<claim::PeerLinkRecord>>(text));
                break;
            case store::Table::presets:
                taken = offer(b.presets, candidate<crypto::Signed<operating::PresetRecord>>(text));
                break;
            case store::Table::settings:
                taken = offer(b.settings, candidate<crypto::Signed<model::SettingRecord>>(text));
                break;
            case store::Table::routes:
                taken = offer(b.routes, candidate<crypto::Signed<model::RouteRecord>>(text));
                break;
            case store::Table::claims: taken = offer(b.claims, candidate<claim::LocalClaim>(text)); break;
            case store::Table::peer_claims: taken = offer(b.peer_claims, candidate<claim::ClaimEnvelope>(text)); break;
            case store::Table::proofs:
                taken = offer(b.proofs, candidate<crypto::Signed<claim::PeerMatchProof>>(text));
                break;
            default: throw Error("table not carried by synchronization");
        }
        if (!taken) {
            page.more = true;
            return page;
        }
        if (record)
            records_.pop_front();
        else
            events_.pop_front();
    }
}

void send_delta(Channel& channel, store::Store& store, const Inventory& peer) {
    DeltaPages pages(store, peer);
    for (;;) {
        Page page = pages.next(store);
        const bool more = page.more;
        channel.send(message::Delta{std::move(page.bundle), more});
        channel.progress();
        if (!more) return;
    }
}

void merge_received(store::Store& store, store::Bundle page, std::vector<model::SignedEvent>& held) {
    if (!held.empty()) {
        held.reserve(held.size() + page.events.size());
        std::move(page.events.begin(), page.events.end(), std::back_inserter(held));
        page.events = std::move(held);
    }
    held = store.merge_page(std::move(page), store::quiet);
}

namespace {

// The pages of one session land in indexes keyed by digests and ids, so every
// page writes leaves spread over the whole of each index. With the profile's
// usual page cache a page of a large log no longer fits: its transaction
// spills dirty pages to the log file and writes them again, and the next page
// reads the same leaves back from the file. A larger cache for the session
// keeps them; afterwards the connection gets its own size back, which frees
// the pages above it.
constexpr std::int64_t SESSION_CACHE_KIB = 262144;  // 256 MiB

// For the same reason every page's commit puts nearly the same leaves into the
// write-ahead log again. Copying the log back into the database after each
// page, as the usual threshold of 1000 pages has it, copies those leaves once
// a page; letting the log grow to as many pages as the session's cache holds
// copies the latest of each only once in several pages. The log is still
// synced at every commit, and the first commit after the session copies it
// back at the connection's own threshold. The file keeps the size it reached
// until the database's last connection closes, which this bound also bounds.
constexpr std::int64_t SESSION_CHECKPOINT_PAGES = 65536;  // 256 MiB of 4 KiB pages

}  // namespace

SessionSettings::SessionSettings(store::Store& store)
    : cache_(store.connection(), sqlite::Setting::cache_kib, SESSION_CACHE_KIB),
      checkpoint_(store.connection(), sqlite::Setting::autocheckpoint_pages, SESSION_CHECKPOINT_PAGES) {}

void SessionSettings::end() noexcept {
    checkpoint_.end();
    cache_.end();
}

void receive_delta(Channel& channel, store::Store& store) {
    const SessionSettings settings(store);
    std::vector<model::SignedEvent> held;
    for (;;) {
        Message m = channel.recv();
        auto* delta = std::get_if<message::Delta>(&m);
        if (!delta) throw Error("expected peer delta");
        channel.progress();
        const bool more = delta->more;
        merge_received(store, std::move(delta->bundle), held);
        if (!more) break;
    }
    if (!held.empty()) throw Error("missing previous event; retry complete sync");
}

}  // namespace kelvorn::network
