#include "network/delta.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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

// Sets a connection's pragma for one session and gives the connection its own
// value back however the session ends. `raise` says, from the present value,
// whether to change it at all: a setting the user made larger, or one in
// other units, is left as it is.
class SessionSetting {
public:
    SessionSetting(store::Store& store, const char* pragma, std::int64_t value,
                   bool (*raise)(std::int64_t present, std::int64_t value))
        : conn_(store.connection()), pragma_(pragma) {
        sqlite::Statement st = conn_.prepare(fmt::format("PRAGMA {}", pragma_));
        if (st.step() && raise(st.column_int64(0), value)) {
            before_ = st.column_int64(0);
            conn_.execute(fmt::format("PRAGMA {}={}", pragma_, value));
        }
    }
    SessionSetting(const SessionSetting&) = delete;
    SessionSetting& operator=(const SessionSetting&) = delete;
    ~SessionSetting() {
        if (!before_) return;
        try {
            conn_.execute(fmt::format("PRAGMA {}={}", pragma_, *before_));
        } catch (const std::exception&) {
            // Only memory held or how long the log grows depends on it.
        }
    }

private:
    sqlite::Connection& conn_;
    const char* pragma_;
    std::optional<std::int64_t> before_;
};

// Negative cache sizes are in KiB; a cache set in pages is left alone.
bool larger_cache(std::int64_t present, std::int64_t value) { return present < 0 && present > value; }
// Zero or less turns copying back off.
bool later_checkpoint(std::int64_t present, std::int64_t value) { return present > 0 && present < value; }

// Every page's commit writes out each index leaf the page dirtied, and the
// leaves of the digest- and id-keyed indexes a page touches are spread over the
// whole index: the larger the log, the fewer of a page's rows share a leaf,
// and the more the log written per page grows. Several pages in one write
// transaction write a leaf they share once. Each page is still a savepoint of
// its own (its merge is all or nothing), and a pass that fails commits the
// pages merged before the failure, so that a failed pass keeps what it kept
// with a commit per page; only a crash loses the uncommitted pages of the
// group, none of which was acknowledged.
//
// The group is closed once it has been open for a while, so that another
// writer's busy wait is not outlasted. It must never keep the write lock while
// the wire is slow or the peer stalls: a watcher commits the group once a wait
// for the next page has lasted SLOW_PAGE, while the receiving thread is still
// inside that wait and so away from the connection.
constexpr std::size_t GROUP_PAGES = 8;
constexpr std::chrono::milliseconds GROUP_OPEN{1500};
constexpr std::chrono::milliseconds SLOW_PAGE{250};

class PageGroup {
public:
    explicit PageGroup(sqlite::Connection& conn) : conn_(conn) {}
    PageGroup(const PageGroup&) = delete;
    PageGroup& operator=(const PageGroup&) = delete;
    ~PageGroup() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (watcher_.joinable()) watcher_.join();
    }

    void open() {
        const std::lock_guard lock(mutex_);
        if (tx_) return;
        tx_.emplace(conn_, sqlite::Begin::immediate);
        since_ = std::chrono::steady_clock::now();
        pages_ = 0;
        if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    }
    // After a merged page: whether the group should be committed now.
    bool due() {
        const std::lock_guard lock(mutex_);
        if (!tx_) return false;
        ++pages_;
        return pages_ >= GROUP_PAGES || std::chrono::steady_clock::now() - since_ >= GROUP_OPEN;
    }
    void commit() {
        const std::lock_guard lock(mutex_);
        commit_locked();
    }
    // The failure under way is the one to report; SQLite may already have
    // rolled the transaction back itself.
    void keep_quietly() noexcept {
        const std::lock_guard lock(mutex_);
        waiting_ = false;
        failure_ = nullptr;
        if (!tx_) return;
        try {
            if (conn_.in_transaction()) {
                commit_locked();
                return;
            }
        } catch (const std::exception&) {
        }
        tx_.reset();
    }

    // Around each wait for the next page: the connection is the watcher's
    // between the two. Then `arrived` reports a commit of the watcher's that
    // failed.
    void waiting() {
        {
            const std::lock_guard lock(mutex_);
            waiting_ = true;
            asked_ = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
    }
    void over() noexcept {
        {
            const std::lock_guard lock(mutex_);
            waiting_ = false;
        }
        changed_.notify_all();
    }
    void arrived() {
        std::exception_ptr failure;
        {
            const std::lock_guard lock(mutex_);
            std::swap(failure, failure_);
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    void commit_locked() {
        if (!tx_) return;
        tx_->commit();
        tx_.reset();
    }
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || (waiting_ && tx_); });
            if (stop_) return;
            const auto until = asked_ + SLOW_PAGE;
            const auto asked = asked_;
            if (changed_.wait_until(lock, until, [&] { return stop_ || !waiting_ || !tx_ || asked_ != asked; }))
                continue;
            try {
                commit_locked();
            } catch (...) {
                // Rolled back as the guard goes; the receiver learns it once the page is in.
                tx_.reset();
                failure_ = std::current_exception();
            }
        }
    }

    sqlite::Connection& conn_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<sqlite::Transaction> tx_;
    std::chrono::steady_clock::time_point since_, asked_;
    std::size_t pages_ = 0;
    bool waiting_ = false, stop_ = false;
    std::exception_ptr failure_;
    std::thread watcher_;
};

// Marks a wait for the next page, however it ends.
class Awaiting {
public:
    explicit Awaiting(PageGroup& group) : group_(group) { group_.waiting(); }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;
    ~Awaiting() { group_.over(); }

private:
    PageGroup& group_;
};

bool erases(const std::vector<model::SignedEvent>& events) {
    for (const auto& event : events)
        if (event.body.payload.kind() == model::ChangeKind::purge) return true;
    return false;
}

}  // namespace

void receive_delta(Channel& channel, store::Store& store) {
    const SessionSetting cache(store, "cache_size", -SESSION_CACHE_KIB, larger_cache);
    const SessionSetting checkpoint(store, "wal_autocheckpoint", SESSION_CHECKPOINT_PAGES, later_checkpoint);
    // Destroyed before the settings: the pragmas go back outside the transaction.
    PageGroup group(store.connection());
    std::vector<model::SignedEvent> held;
    try {
        for (;;) {
            Message m = [&] {
                const Awaiting awaiting(group);
                return channel.recv();
            }();
            group.arrived();
            auto* delta = std::get_if<message::Delta>(&m);
            if (!delta) throw Error("expected peer delta");
            channel.progress();
            const bool more = delta->more;
            // A page that erases commits alone, so that its merge can take the
            // erased content out of the write-ahead log right after its commit.
            if (erases(held) || erases(delta->bundle.events))
                group.commit();
            else
                group.open();
            merge_received(store, std::move(delta->bundle), held);
            if (group.due()) group.commit();
            if (!more) break;
        }
        group.commit();
    } catch (...) {
        // Whatever ended the pass, the pages merged before it are kept, as
        // when every page committed on its own.
        group.keep_quietly();
        throw;
    }
    if (!held.empty()) throw Error("missing previous event; retry complete sync");
}

}  // namespace kelvorn::network
