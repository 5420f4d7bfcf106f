#include "network/delta.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/error.hpp"
#include "json/writer.hpp"
#include "network/channel.hpp"
#include "eventlog/apply.hpp"
#include "network/message.hpp"
#include "projection/parallel_map.hpp"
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

Error too_large() { return kelvorn::fault("synchronization record too large"); }

// The stored text of one record, through the connection's statement cache.
std::string stored_text(sqlite::Connection& conn, store::Table table, const std::string& id) {
    // The table name comes from the closed list, never from text.
    sqlite::CachedStatement st =
        conn.cached(fmt::format("SELECT json FROM {} WHERE id=?", store::table_name(table).view()));
    st->bind_text(1, id);
    if (!st->step()) throw kelvorn::fault(fmt::format("missing {} record {}", store::table_name(table).view(), id));
    return std::string(st->column_text(0));
}

// The stored texts of the events at the front of a pager's queue, read by one
// statement over their ids and stepped only as far as a page takes them; ends
// (back to the connection's cache) with the page's read.
class QueuedEventTexts {
public:
    explicit QueuedEventTexts(sqlite::Connection& conn) : conn_(conn) {}

    // The text of `queue`'s front, which is the event after the last one asked
    // for, or the queue's first when nothing was asked yet.
    std::string_view front(const std::deque<std::string>& queue) {
        if (left_ == 0) start(queue);
        // The left operand of a CROSS JOIN is the outer loop: the rows come in
        // the order of the ids, each found through the events' id index.
        if (!(*read_)->step() || (*read_)->column_int64(0) != next_)
            throw kelvorn::fault(fmt::format("missing events record {}", queue.front()));
        ++next_;
        --left_;
        return (*read_)->column_text(1);
    }

    void end() noexcept { read_.reset(); }

private:
    // Past this many ids a page's statement is bound again with the next ones.
    static constexpr std::size_t IDS_PER_READ = 4096;

    void start(const std::deque<std::string>& queue) {
        read_.reset();
        ids_.clear();
        json::CompactWriter w(ids_);
        w.begin_array();
        const std::size_t n = std::min(queue.size(), IDS_PER_READ);
        for (std::size_t i = 0; i < n; ++i) w.string(queue[i]);
        w.end_array();
        read_.emplace(conn_.cached(
            "SELECT j.key, e.json FROM json_each(?) AS j CROSS JOIN events AS e ON e.id = j.value"));
        (*read_)->bind_text_unowned(1, ids_);
        left_ = n;
        next_ = 0;
    }

    sqlite::Connection& conn_;
    std::string ids_;  // bound while `read_` runs
    std::optional<sqlite::CachedStatement> read_;
    std::size_t left_ = 0;
    std::int64_t next_ = 0;
};

// Calls `f` with the bundle's list that carries the records of `table` and
// that list's place among the bundle's lists.
template <class F>
bool with_list(store::Table table, F&& f) {
    using store::Bundle;
    switch (table) {
        case store::Table::grants: return f(&Bundle::grants, 0);
        case store::Table::revocations: return f(&Bundle::revocations, 1);
        case store::Table::events: return f(&Bundle::events, 2);
        case store::Table::packs: return f(&Bundle::packs, 3);
        case store::Table::links: return f(&Bundle::links, 4);
        case store::Table::presets: return f(&Bundle::presets, 5);
        case store::Table::settings: return f(&Bundle::settings, 6);
        case store::Table::routes: return f(&Bundle::routes, 7);
        case store::Table::claims: return f(&Bundle::claims, 8);
        case store::Table::peer_claims: return f(&Bundle::peer_claims, 9);
        case store::Table::proofs: return f(&Bundle::proofs, 10);
        default: throw kelvorn::fault("table not carried by synchronization");
    }
}

// The text of an empty page's message cut where each of the bundle's lists
// opens and closes, so that a page's message is its records' compact texts
// put between these pieces: the same bytes as the encoder writes for the
// page's bundle.
struct DeltaFrame {
    std::string text;
    std::array<std::size_t, DeltaPages::LISTS> at{};  // the offset of each list's "]"

    explicit DeltaFrame(bool more) : text(encode_message(message::Delta{store::Bundle{}, more})) {
        std::size_t from = 0;
        for (std::size_t& a : at) {
            const std::size_t open = text.find("[]", from);
            if (open == std::string::npos) throw kelvorn::fault("delta message without its lists");
            a = open + 1;
            from = a;
        }
    }
};

const DeltaFrame& delta_frame(bool more) {
    static const DeltaFrame last(false), more_follow(true);
    return more ? more_follow : last;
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
        if (here && *here != frontier.hash) throw kelvorn::fault("event chain fork at remote frontier");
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

template <class Add>
bool DeltaPages::fill(store::Store& store, std::string& compact, Add&& add) {
    sqlite::Connection& conn = store.connection();
    // The page's rows in one read of the database rather than each in its own.
    sqlite::Transaction read(conn, sqlite::Begin::deferred);
    QueuedEventTexts event_texts(conn);  // ends before the read does
    std::size_t size = empty_size();
    std::size_t count = 0;
    std::array<std::size_t, LISTS> in_list{};
    for (;;) {
        const bool record = !records_.empty();
        if (!record && events_.empty()) {
            event_texts.end();
            read.commit();
            return false;
        }
        const store::Table table = record ? records_.front().first : store::Table::events;
        std::string record_text;
        const std::string_view text =
            record ? (record_text = stored_text(conn, table, records_.front().second), std::string_view(record_text))
                   : event_texts.front(events_);
        if (text.size() > MAX_PAGE_BYTES) throw too_large();
        // Each record read by its strict reader, and measured by its compact
        // text, the form it takes in the message.
        const bool taken = with_list(table, [&](auto list, std::size_t index) {
            using T = typename std::remove_reference_t<decltype(std::declval<store::Bundle&>().*list)>::value_type;
            T value = store::detail::read_whole<T>(text);
            compact.clear();
            json::CompactWriter w(compact);
            store::detail::write_value(w, value);
            const std::size_t grown = size + compact.size() + (in_list[index] == 0 ? 0 : 1);
            if (count > 0 && grown > PAGE_TARGET_BYTES) return false;
            if (grown > MAX_PAGE_BYTES) throw too_large();
            add(list, index, std::move(value));
            size = grown;
            ++count;
            ++in_list[index];
            return true;
        });
        if (!taken) {
            event_texts.end();
            read.commit();
            return true;
        }
        if (record)
            records_.pop_front();
        else
            events_.pop_front();
    }
}

Page DeltaPages::next(store::Store& store) {
    Page page;
    std::string compact;
    page.more = fill(store, compact,
                     [&](auto list, std::size_t, auto&& value) { (page.bundle.*list).push_back(std::move(value)); });
    return page;
}

bool DeltaPages::next_text(store::Store& store, PageText& page) {
    for (std::string& list : page.lists) list.clear();
    const bool more = fill(store, page.record, [&](auto, std::size_t index, auto&&) {
        std::string& list = page.lists[index];
        if (!list.empty()) list += ',';
        list += page.record;
    });
    const DeltaFrame& frame = delta_frame(more);
    std::string& out = page.message;
    out.clear();
    std::size_t from = 0;
    for (std::size_t i = 0; i < DeltaPages::LISTS; ++i) {
        out.append(frame.text, from, frame.at[i] - from);
        out += page.lists[i];
        from = frame.at[i];
    }
    out.append(frame.text, from);
    return more;
}

void send_delta(Channel& channel, store::Store& store, const Inventory& peer) {
    DeltaPages pages(store, peer);
    DeltaPages::PageText page;
    for (;;) {
        const bool more = pages.next_text(store, page);
        channel.send_encoded(page.message, tag_of(message::Delta{}));
        channel.progress();
        if (!more) return;
    }
}

namespace {

// `held` goes in front of the page's events.
void put_held_first(store::Bundle& page, std::vector<model::SignedEvent>& held) {
    if (held.empty()) return;
    held.reserve(held.size() + page.events.size());
    std::move(page.events.begin(), page.events.end(), std::back_inserter(held));
    page.events = std::move(held);
}

}  // namespace

void merge_received(store::Store& store, store::Bundle page, std::vector<model::SignedEvent>& held) {
    put_held_first(page, held);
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

namespace {

// A received page, its events' texts, digests and signatures made on the
// reading thread while the page before it was merged.
struct Arrived {
    store::Bundle bundle;
    bool more = false;
    std::vector<projection::Incoming> ahead;
};

// The signing key of each device the store has a grant for, and of each device
// `page` grants: the keys the next page's events are most likely checked under.
// Only a guess: admission compares it with the grant it finds.
void add_keys(std::map<base::Uuid, std::string>& keys, const store::Bundle& page) {
    for (const auto& grant : page.grants) keys.emplace(grant.body.device.id, grant.body.device.signing_key);
}

std::map<base::Uuid, std::string> likely_keys(store::Store& store) {
    std::map<base::Uuid, std::string> keys;
    for (auto& grant : store::all_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants))
        keys.emplace(grant.body.device.id, std::move(grant.body.device.signing_key));
    return keys;
}

// The next page as it comes off the channel; `received` is called once its
// last byte is read, before its events are checked under `keys`, to which its
// grants are added for the pages after it.
template <class Received>
Arrived receive_page(Channel& channel, std::map<base::Uuid, std::string>& keys, std::size_t threads,
                     const Received& received) {
    Message m = channel.recv();
    auto* delta = std::get_if<message::Delta>(&m);
    if (!delta) throw kelvorn::fault("expected peer delta");
    channel.progress();
    Arrived page{std::move(delta->bundle), delta->more, {}};
    received();
    add_keys(keys, page.bundle);
    if (auto ahead = projection::checked_ahead(page.bundle.events, keys, threads)) page.ahead = std::move(*ahead);
    return page;
}

// Reads the pages of one pass on a thread of its own, ahead of the merge: it
// receives, decodes and checks the next pages while one merges, up to AHEAD
// pages in hand, and stops after the page that says no more follow (or at its
// first failure), so it never reads past the pass. The channel is that
// thread's alone until then: the merging thread neither sends nor reads until
// it has taken the last page. One thread serves the whole pass, so the pages'
// memory comes and goes in one allocator arena rather than in that of a new
// thread for every page.
//
// A page counts as in hand once its last byte is read: checking its events'
// signatures takes this thread as long as merging it takes the other, and
// with a single core (or a busy one) the merge of the page before it had
// nearly always ended first, so the group, waiting on checks and not on the
// peer, committed at nearly every page. Two pages ahead let the reading run
// on through the merge's commits and the pages' unequal sizes.
class PageReader {
public:
    static constexpr std::size_t AHEAD = 2;

    // `keys` as likely_keys gives them.
    PageReader(Channel& channel, std::size_t threads, std::map<base::Uuid, std::string> keys)
        : channel_(channel), threads_(threads), keys_(std::move(keys)), thread_([this] { run(); }) {}
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;
    // A page under way is finished first: the stream cannot be interrupted,
    // and the channel must outlive its reader. No further page is begun.
    ~PageReader() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Whether the next page (or the failure) is in hand: take() then waits
    // for no peer, at most for that page's checks.
    bool ready() {
        std::lock_guard lock(mutex_);
        return !pages_.empty() || failure_ || checking_;
    }

    // The next page of the pass, or what reading it threw.
    Arrived take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pages_.empty() || failure_; });
        if (pages_.empty()) std::rethrow_exception(std::exchange(failure_, nullptr));
        Arrived page = std::move(pages_.front());
        pages_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return page;
    }

private:
    void run() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return pages_.size() < AHEAD || stopping_; });
                if (stopping_) return;
            }
            std::optional<Arrived> page;
            std::exception_ptr failure;
            try {
                page.emplace(receive_page(channel_, keys_, threads_, [&] {
                    std::lock_guard lock(mutex_);
                    checking_ = true;
                }));
            } catch (...) {
                failure = std::current_exception();
            }
            const bool last = !page || !page->more;
            {
                std::lock_guard lock(mutex_);
                if (page) pages_.push_back(std::move(*page));
                failure_ = failure;
                checking_ = false;
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    Channel& channel_;
    const std::size_t threads_;
    std::map<base::Uuid, std::string> keys_;  // the reading thread's alone
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool checking_ = false;  // a page read whole, its events under check
    std::deque<Arrived> pages_;
    std::exception_ptr failure_;
    std::thread thread_;  // last: started once everything it reads is there
};

}  // namespace

void receive_delta(Channel& channel, store::Store& store) {
    const SessionSettings settings(store);
    // The merge's commits wait on the disk for much of a page's time; the next
    // page is read, decoded and its signatures checked meanwhile, by workers
    // that leave one hardware thread to the merge.
    PageReader reader(channel, std::max<std::size_t>(1, projection::usable_threads() - 1), likely_keys(store));
    std::vector<model::SignedEvent> held;
    // Pages already in hand merge in one group; it commits before this thread
    // waits for the peer, so no write lock is held across a network wait.
    store::Store::PageGroup group(store);
    for (;;) {
        if (!reader.ready()) group.close();
        Arrived page = reader.take();
        const bool more = page.more;
        put_held_first(page.bundle, held);
        held = group.merge(std::move(page.bundle), std::move(page.ahead), store::quiet);
        if (!more) break;
    }
    group.close();
    if (!held.empty()) throw kelvorn::fault("missing previous event; retry complete sync");
}

}  // namespace kelvorn::network
