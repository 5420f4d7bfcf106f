#pragma once
// Delta pages: what one side of a sync sends the other once both inventories
// are known. The sender works out the gap from the peer's inventory (every
// grant and revocation, the records whose ids the peer lacks, the events past
// its frontiers) and cuts it into pages of bounded size; the receiver merges
// each page in a savepoint of its own, the pages already in hand in one
// transaction, and carries the events whose predecessors have not arrived yet
// over to the next page.
//
// The pager holds only table names, ids and digests; a record's text is read
// by id when its page is built, so a pass holds about one page at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "network/inventory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"
#include "store/tables.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

class Channel;

// The largest stored record text and the largest page message: the channel's limit.
inline constexpr std::size_t MAX_PAGE_BYTES = 8'388'608;
// Past this size a page that already holds a record is closed.
inline constexpr std::size_t PAGE_TARGET_BYTES = 3'145'728;

struct Page {
    store::Bundle bundle;
    bool more = false;
};

class DeltaPages {
public:
    // What the peer lacks. In this order: the peer's knowledge vector checked;
    // "event chain fork at remote frontier" when a frontier names another
    // digest than this store's node at that position (byte for byte); then the
    // record queue and the event queue. Reads only, outside any transaction.
    DeltaPages(store::Store& store, const Inventory& peer);

    // The bundle's lists, in their order.
    static constexpr std::size_t LISTS = 11;

    // The next page; `more` while anything is left. Records go before events.
    // "synchronization record too large" for a stored text over 8 MiB or a
    // record whose page alone would be. Each page's rows are read in one read
    // transaction of the store's connection.
    Page next(store::Store& store);

    // The same page as the text of its message, byte for byte what
    // encode_message gives for Delta{next's bundle, more}, made from the
    // records' compact texts without keeping the records; returns `more`.
    // `page` keeps its memory from one page to the next.
    struct PageText {
        std::string message;
        std::array<std::string, LISTS> lists;  // each list's texts, comma-separated
        std::string record;                    // the compact text of the record at hand
    };
    bool next_text(store::Store& store, PageText& page);

    // The size of the empty page's message, from which next() counts.
    static std::size_t empty_size();

    std::size_t records_left() const noexcept { return records_.size(); }
    std::size_t events_left() const noexcept { return events_.size(); }

private:
    // Takes records off the queues while they fit one page, each as its
    // strict reader reads it and measured by its compact text (in `compact`
    // when handed to `add`); returns `more`.
    template <class Add>
    bool fill(store::Store& store, std::string& compact, Add&& add);

    std::deque<std::pair<store::Table, std::string>> records_;
    std::deque<std::string> events_;
};

// Sends every page, calling progress after each. At least one page goes out:
// an empty one with more = false when the peer lacks nothing.
void send_delta(Channel& channel, store::Store& store, const Inventory& peer);

// The connection settings a session merges and hashes under: a page cache
// large enough for the leaves its pages touch, and the write-ahead log copied
// back into the database only past many more pages than usual. Held over the
// received pages and, by each side of a session, through its own digest, so
// that the digest reads the buckets from the cache the merge filled and copies
// no log back before its answer goes out. The connection's own values come
// back when it is dropped (or at once, by `end`), and the first commit after
// that copies the log back at the connection's own threshold. Nested, an inner
// one changes nothing.
class SessionSettings {
public:
    explicit SessionSettings(store::Store& store);
    SessionSettings(const SessionSettings&) = delete;
    SessionSettings& operator=(const SessionSettings&) = delete;
    void end() noexcept;

private:
    // Dropped in the reverse order: the log's threshold first.
    sqlite::RaisedSetting cache_;
    sqlite::RaisedSetting checkpoint_;
};

// Receives and merges pages until the one with more = false. "expected peer
// delta" for another message; "missing previous event; retry complete sync"
// when events still wait for a predecessor after the last page, the earlier
// pages staying merged.
void receive_delta(Channel& channel, store::Store& store);

// The merge step of one received page, for a receiver that has its pages some
// other way: `held` goes in front of the page's events and becomes what the
// merge hands back.
void merge_received(store::Store& store, store::Bundle page, std::vector<model::SignedEvent>& held);

}  // namespace kelvorn::network
