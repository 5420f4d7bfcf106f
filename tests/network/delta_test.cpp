// Delta pages: what the pager queues, how it cuts pages at their byte limits,
// and how the receiver merges pages whose events wait for each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../support/collection.hpp"
#include "../support/history.hpp"
#include "projection/queries.hpp"
#include "support.hpp"
#include "sync_support.hpp"

namespace kelvorn::network::sync_test {
namespace {

using collection_support::count;

std::size_t message_size(const store::Bundle& b) { return encode_message(message::Delta{b, false}).size(); }

std::size_t records_in(const store::Bundle& b) {
    return b.grants.size() + b.revocations.size() + b.events.size() + b.packs.size() + b.links.size() +
           b.presets.size() + b.settings.size() + b.routes.size() + b.claims.size() + b.peer_claims.size() +
           b.proofs.size();
}

class Pager : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        known_settings_ = store::row_ids(a_->connection(), store::Table::settings);
    }
    // What a peer holding none of A's events but all its settings knows, so
    // that only the rows a case adds are queued beside the grants.
    Inventory peer() {
        Inventory inv;
        inv.settings = known_settings_;
        return inv;
    }
    std::set<std::string> known_settings_;
    // A setting with a value of `n` bytes, as a raw row: the pager checks no
    // signature, and the setting reader has no length cap.
    crypto::Signed<model::SettingRecord> setting(std::size_t n) {
        model::SettingRecord r{context_.collection, "note", a_id_, "2025-03-01T18:04:05Z", std::string(n, 'x')};
        return crypto::Signed<model::SettingRecord>{std::move(r), std::string(64, 'a'), std::string(128, 'b')};
    }
    std::size_t compact_size(std::size_t n) { return store::detail::compact_text(setting(n)).size(); }
    void insert_row(const std::string& id, const std::string& text) {
        store::testing_support::run_bound(a_->connection(), "INSERT INTO settings(id, json) VALUES (?, ?)",
                                          {id, text});
    }
    void insert_setting(const std::string& id, std::size_t n) {
        insert_row(id, store::detail::compact_text(setting(n)));
    }
    // The page holding the grants alone, as a message.
    std::size_t grants_only() {
        DeltaPages p(*a_, peer());
        return message_size(p.next(*a_).bundle);
    }
    std::vector<Page> all_pages() {
        DeltaPages p(*a_, peer());
        std::vector<Page> out;
        do out.push_back(p.next(*a_));
        while (out.back().more);
        return out;
    }
};

TEST_F(Pager, APageClosesOnlyPastItsTargetSize) {
    const std::size_t base = grants_only();
    const std::size_t fixed = compact_size(0);
    struct Case {
        std::size_t total;  // the page's message with the setting in it
        std::size_t pages;
    };
    for (const Case c : {Case{PAGE_TARGET_BYTES, 1}, Case{PAGE_TARGET_BYTES + 1, 2}}) {
        SCOPED_TRACE(c.total);
        insert_setting(std::string(64, 'c'), c.total - base - fixed);
        const std::vector<Page> pages = all_pages();
        ASSERT_EQ(pages.size(), c.pages);
        if (c.pages == 1) {
            EXPECT_EQ(message_size(pages[0].bundle), PAGE_TARGET_BYTES);
        }
        EXPECT_EQ(pages.back().bundle.settings.size(), 1u);
        EXPECT_FALSE(pages.back().more);
        a_->connection().execute("DELETE FROM settings WHERE id='" + std::string(64, 'c') + "'");
    }
}

TEST_F(Pager, LargeRecordsTravelAloneUpToTheMessageLimit) {
    const std::size_t fixed = compact_size(0);
    const std::size_t empty = DeltaPages::empty_size();
    const std::string id(64, 'c');
    // A 5 MiB message: a page of its own after the grants.
    insert_setting(id, 5 * 1024 * 1024 - empty - fixed);
    std::vector<Page> pages = all_pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(pages[0].more);
    EXPECT_EQ(records_in(pages[1].bundle), 1u);
    EXPECT_EQ(message_size(pages[1].bundle), 5u * 1024 * 1024);
    a_->connection().execute("DELETE FROM settings");

    // Exactly the limit travels; one byte more does not.
    insert_setting(id, MAX_PAGE_BYTES - empty - fixed);
    EXPECT_EQ(message_size(all_pages().back().bundle), MAX_PAGE_BYTES);
    a_->connection().execute("DELETE FROM settings");
    insert_setting(id, MAX_PAGE_BYTES + 1 - empty - fixed);
    EXPECT_EQ(message_of([&] { all_pages(); }), "synchronization record too large");
    a_->connection().execute("DELETE FROM settings");

    // The stored text itself: 8 MiB passes the first check (blanks after a
    // small record), one byte more does not.
    const std::string small = store::detail::compact_text(setting(10));
    insert_row(id, small + std::string(MAX_PAGE_BYTES - small.size(), ' '));
    EXPECT_EQ(all_pages().back().bundle.settings.size(), 1u);
    a_->connection().execute("DELETE FROM settings");
    insert_row(id, small + std::string(MAX_PAGE_BYTES + 1 - small.size(), ' '));
    EXPECT_EQ(message_of([&] { all_pages(); }), "synchronization record too large");
}

TEST_F(Pager, EveryPageOfARandomStoreIsClosedExactlyAtItsLimit) {
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i);
        insert_setting(id, 1 + rng() % 400'000);
    }
    add_contacts(*a_, 50);
    const std::vector<Page> pages = all_pages();
    ASSERT_GT(pages.size(), 2u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t size = message_size(pages[i].bundle);
        EXPECT_TRUE(size <= PAGE_TARGET_BYTES || records_in(pages[i].bundle) == 1);
        EXPECT_EQ(pages[i].more, i + 1 < pages.size());
    }
    // Records before events, all of them there once.
    std::size_t settings = 0, events = 0;
    bool seen_event = false;
    for (const Page& p : pages) {
        if (!p.bundle.settings.empty()) {
            EXPECT_FALSE(seen_event);
        }
        seen_event = seen_event || !p.bundle.events.empty();
        settings += p.bundle.settings.size();
        events += p.bundle.events.size();
    }
    EXPECT_EQ(settings, 40u);
    EXPECT_EQ(events, a_->bundle().events.size());
}

// The message a page is sent as is made from its records' texts without the
// records: byte for byte what the encoder writes for the page's bundle, over
// logs of every kind of change (erasures, a revocation, conflicts), records
// with texts that need escaping, and pages that mix lists and cut a list.
TEST_F(Pager, APageIsSentAsTheEncoderWritesItsBundle) {
    std::vector<std::unique_ptr<store::Store>> devices;
    devices.push_back(std::make_unique<store::Store>(
        store::Store::init_with_secure_store(root_ / "h0", "base", true, secure_)));
    for (const char* name : {"portable", "field"}) {
        auto s = std::make_unique<store::Store>(store::Store::init_with_secure_store(
            root_ / ("h" + std::to_string(devices.size())), name, false, secure_));
        s->join(devices[0]->context(), devices[0]->issue_grant(s->identity().device, std::nullopt));
        devices.push_back(std::move(s));
    }
    history_support::History history(devices, 11);
    history.run(120);
    ASSERT_GT(history.done["purge"], 0);
    ASSERT_GT(history.done["revoke"], 0);

    // Settings as stored rows (the pager checks no signature): values that
    // need escaping, and sizes that cut the log into several pages.
    std::mt19937 rng(5);
    const std::string odd = "quote\" back\\slash\ttab\nline\x01\x1f\x7f \xc3\xbc \xf0\x9f\x98\x80 </script>";
    for (int i = 0; i < 12; ++i) {
        model::SettingRecord r{devices[0]->context().collection, "note", devices[0]->identity().device.id,
                               "2025-03-01T18:04:05Z", odd + std::string(i % 2 == 0 ? 1'500'000 + rng() % 500'000 : i, 'x')};
        const crypto::Signed<model::SettingRecord> setting{std::move(r), std::string(64, 'a'), std::string(128, 'b')};
        store::testing_support::run_bound(devices[0]->connection(), "INSERT INTO settings(id, json) VALUES (?, ?)",
                                          {fmt::format("{:064x}", i), store::detail::canonical_text(setting)});
    }

    std::size_t pages = 0, mixed = 0;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        SCOPED_TRACE(d);
        store::Store& s = *devices[d];
        DeltaPages records(s, Inventory{});
        DeltaPages texts(s, Inventory{});
        DeltaPages::PageText text;
        for (bool more = true; more; ++pages) {
            const Page page = records.next(s);
            more = texts.next_text(s, text);
            EXPECT_EQ(more, page.more);
            ASSERT_EQ(text.message, encode_message(message::Delta{page.bundle, page.more}));
            if (!page.bundle.events.empty() && (!page.bundle.settings.empty() || !page.bundle.grants.empty())) ++mixed;
        }
    }
    EXPECT_GT(pages, 5u);
    EXPECT_GT(mixed, 0u);
}

TEST_F(Pager, FrontiersDecideWhichEventsGoAndAForkStopsEverything) {
    add_contacts(*a_, 3);
    const auto frontier = projection::frontiers(a_->connection()).at(a_id_);
    struct Case {
        std::string name;
        std::map<base::Uuid, Frontier> devices;
        std::string error;
        std::size_t events;
    };
    std::string upper = frontier.digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t all = a_->bundle().events.size();
    const std::vector<Case> cases = {
        {"nothing known", {}, "(no error)", all},
        {"level", {{a_id_, Frontier{frontier.sequence, frontier.digest}}}, "(no error)", 0},
        {"ahead", {{a_id_, Frontier{frontier.sequence + 5, std::string(64, 'e')}}}, "(no error)", 0},
        {"unknown device", {{base::Uuid::v4(), Frontier{3, std::string(64, 'e')}}}, "(no error)", all},
        {"fork", {{a_id_, Frontier{frontier.sequence, std::string(64, 'e')}}}, "event chain fork at remote frontier", 0},
        {"upper case", {{a_id_, Frontier{frontier.sequence, upper}}}, "event chain fork at remote frontier", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inventory inv = peer();
        inv.events.devices = c.devices;
        std::size_t events = 0;
        EXPECT_EQ(message_of([&] {
                      DeltaPages p(*a_, inv);
                      Page page;
                      do {
                          page = p.next(*a_);
                          events += page.bundle.events.size();
                      } while (page.more);
                  }),
                  c.error);
        EXPECT_EQ(events, c.events);
    }
    // Nodes of a device without a grant are never offered.
    store::testing_support::run_bound(
        a_->connection(),
        "INSERT INTO nodes(digest,device_id,sequence,previous,entity_id,event_id,parents,kind,creation,stub,valid,"
        "refused,ord) VALUES (?,?,1,NULL,?,?,'[]','put',1,0,1,0,999999)",
        {std::string(64, 'f'), base::Uuid::v4().to_string(), base::Uuid::v4().to_string(),
         base::Uuid::v4().to_string()});
    EXPECT_EQ(projection::missing_for(a_->connection(), {}).size(), all);
}

// A page's events are read by one statement over the ids at the queue's
// front: each goes out as its own text in the queue's order, and one gone from
// the log by the time its page is read stops the pass at its own id rather than
// being skipped or taking another's place.
TEST_F(Pager, EventsGoInTheQueuesOrderAndOneGoneStopsThePassAtItsId) {
    add_contacts(*a_, 30);
    const std::vector<std::string> queue = projection::missing_for(a_->connection(), {});
    ASSERT_GT(queue.size(), 3u);
    std::vector<std::string> sent;
    for (const Page& p : all_pages())
        for (const model::SignedEvent& e : p.bundle.events) sent.push_back(model::event_digest(e));
    EXPECT_EQ(sent, queue);

    for (const std::size_t gone : {std::size_t{0}, queue.size() / 2, queue.size() - 1}) {
        SCOPED_TRACE(gone);
        sqlite::Transaction undone(a_->connection());
        store::testing_support::run_bound(a_->connection(), "DELETE FROM events WHERE id=?", {queue[gone]});
        EXPECT_EQ(message_of([&] { all_pages(); }), "missing events record " + queue[gone]);
    }
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), static_cast<std::int64_t>(queue.size()));
}

// ---- receiving -------------------------------------------------------------------

class Receiving : public SyncTest {
protected:
    // A's events in chain order.
    std::vector<model::SignedEvent> events() {
        std::vector<model::SignedEvent> out = a_->bundle().events;
        std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
            return x.body.sequence < y.body.sequence;
        });
        return out;
    }
    // Sends `pages` from a thread while B (or `into`) receives them; the
    // receiver's error. With `cut` the sender's end closes after the last one.
    std::string receive(std::vector<Message> pages, store::Store* into = nullptr, bool cut = false) {
        test::TransportKey k1, k2;
        test::ChannelPair pair = test::connected(clock_, k1, k2);
        auto sender = std::async(std::launch::async, [&] {
            try {
                for (const Message& m : pages) pair.initiator->send(m);
            } catch (const Error&) {
            }
            if (cut) pair.initiator.reset();
        });
        const std::string got = message_of([&] { receive_delta(*pair.responder, into ? *into : *b_); });
        sender.get();
        return got;
    }
};

TEST_F(Receiving, EventsWaitForPredecessorsAcrossPages) {
    add_contacts(*a_, 1, "A");
    add_contacts(*a_, 1, "B");
    add_contacts(*a_, 1, "C");
    const std::vector<model::SignedEvent> e = events();
    ASSERT_GE(e.size(), 3u);
    const std::vector<model::SignedEvent> tail(e.begin() + 1, e.end());
    // The later events first: held, then merged with the page of the first.
    EXPECT_EQ(receive({message::Delta{store::Bundle{.events = tail}, true},
                       message::Delta{store::Bundle{.events = {e[0]}}, false}}),
              "(no error)");
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM events"), static_cast<std::int64_t>(e.size()));
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
}

TEST_F(Receiving, AMissingPredecessorOrAnotherMessageEndsThePassKeepingEarlierPages) {
    add_contacts(*a_, 1, "A");
    add_contacts(*a_, 1, "B");
    add_contacts(*a_, 1, "C");
    const std::vector<model::SignedEvent> e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(receive({message::Delta{store::Bundle{.events = {e[0]}}, true},
                       message::Delta{store::Bundle{.events = {e[2]}}, false}}),
              "missing previous event; retry complete sync");
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM events"), 1);
    EXPECT_EQ(receive({message::Delta{store::Bundle{.events = {e[1]}}, true}, message::Ack{"x"}}),
              "expected peer delta");
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM events"), 2);
}

// A pass that ends early keeps every page merged before the end, committed for
// any other connection to see, and a later pass of everything finishes it.
TEST_F(Receiving, AnInterruptedPassKeepsThePagesBeforeTheEndAndTheNextPassFinishes) {
    for (int i = 0; i < 4; ++i) add_contacts(*a_, 1, "P" + std::to_string(i));
    const std::vector<model::SignedEvent> e = events();
    ASSERT_EQ(e.size(), 4u);
    model::SignedEvent forged = e[2];
    forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
    model::SignedEvent forged3 = e[3];
    forged3.signature[0] = forged3.signature[0] == '0' ? '1' : '0';
    auto page = [](std::vector<model::SignedEvent> events, bool more = true) {
        return Message(message::Delta{store::Bundle{.events = std::move(events)}, more});
    };
    struct Case {
        std::string name;
        std::vector<Message> pages;
        bool cut;
        std::int64_t kept;
    };
    const std::vector<Case> cases = {
        {"the stream ends", {page({e[0]}), page({e[1]}), page({e[2]})}, true, 3},
        {"a page that fails its checks", {page({e[0]}), page({e[1]}), page({forged}), page({e[3]}, false)}, false, 2},
        {"another message", {page({e[0]}), page({e[1]}), Message(message::Ack{"x"})}, false, 2},
        {"a predecessor that never comes", {page({e[0]}), page({e[1]}), page({e[3]}, false)}, false, 2},
        // Sent at once, the first three may merge in one group: the failing
        // fourth is undone alone.
        {"a failing page after three in hand", {page({e[0]}), page({e[1]}), page({e[2]}), page({forged3}), page({e[3]}, false)},
         false, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "resumed" + std::to_string(n++);
        std::unique_ptr<store::Store> s = joined(name);
        EXPECT_NE(receive(c.pages, s.get(), c.cut), "(no error)");
        EXPECT_FALSE(s->connection().in_transaction());
        EXPECT_EQ(count(s->connection(), "SELECT count(*) FROM events"), c.kept);
        {
            sqlite::Connection other = sqlite::Connection::open(root_ / name / store::DATABASE_FILE,
                                                                {sqlite::Mode::read_only});
            EXPECT_EQ(count(other, "SELECT count(*) FROM events"), c.kept);
        }
        EXPECT_EQ(receive({page(e, false)}, s.get()), "(no error)");
        EXPECT_EQ(s->state_hash(), a_->state_hash());
    }
}

// Every page of a pass is kept once the pass returns: committed, not merely
// visible inside a transaction of the receiver's own.
TEST_F(Receiving, APassThatEndsWellHasCommittedEveryPage) {
    for (int i = 0; i < 12; ++i) add_contacts(*a_, 1, "Q" + std::to_string(i));
    const std::vector<model::SignedEvent> e = events();
    std::vector<Message> pages;
    for (std::size_t i = 0; i < e.size(); ++i)
        pages.push_back(message::Delta{store::Bundle{.events = {e[i]}}, i + 1 < e.size()});
    EXPECT_EQ(receive(pages), "(no error)");
    EXPECT_FALSE(b_->connection().in_transaction());
    sqlite::Connection other =
        sqlite::Connection::open(root_ / "b" / store::DATABASE_FILE, {sqlite::Mode::read_only});
    EXPECT_EQ(count(other, "SELECT count(*) FROM events"), static_cast<std::int64_t>(e.size()));
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
}

// An erasing page commits on its own, however the pages before it are
// grouped, and the checkpoint after it leaves the erased content in no log.
TEST_F(Receiving, AnErasingPageLeavesTheWriteAheadLogEmpty) {
    add_contacts(*a_, 3, "R");
    const base::Uuid k = a_->create_contacts_with({collection_support::contact("DL1AA")}, store::quiet).front();
    a_->change_contacts_with({{k, a_->raw_view(k).heads(), model::Change::deletion()}}, store::quiet);
    ASSERT_EQ(a_->purge({{k, a_->raw_view(k).heads()}}), 1u);
    const std::vector<model::SignedEvent> e = events();
    ASSERT_EQ(e.back().body.payload.kind(), model::ChangeKind::purge);
    std::vector<Message> pages;
    for (std::size_t i = 0; i + 1 < e.size(); ++i) pages.push_back(message::Delta{store::Bundle{.events = {e[i]}}, true});
    pages.push_back(message::Delta{store::Bundle{.events = {e.back()}}, false});
    EXPECT_EQ(receive(pages), "(no error)");
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(root_ / "b" / "kelvorn.sqlite3-wal", ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
}

// A peer that stalls between pages does not keep the write lock: another
// writer gets through while the receiver waits, and the pass then ends with
// every page.
TEST_F(Receiving, AStalledPeerLeavesTheWriteLockToOtherWriters) {
    add_contacts(*a_, 1, "S");
    add_contacts(*a_, 1, "T");
    const std::vector<model::SignedEvent> e = events();
    ASSERT_EQ(e.size(), 2u);
    test::TransportKey k1, k2;
    test::ChannelPair pair = test::connected(clock_, k1, k2);
    std::promise<void> written;
    auto sender = std::async(std::launch::async, [&] {
        pair.initiator->send(message::Delta{store::Bundle{.events = {e[0]}}, true});
        written.get_future().wait();
        pair.initiator->send(message::Delta{store::Bundle{.events = {e[1]}}, false});
    });
    auto receiver = std::async(std::launch::async, [&] { return message_of([&] { receive_delta(*pair.responder, *b_); }); });
    {
        sqlite::Connection other = sqlite::Connection::open(root_ / "b" / store::DATABASE_FILE,
                                                            {sqlite::Mode::read_write, std::chrono::seconds(20)});
        // The first page shows once the receiver has let go of the lock it
        // merged it under; a receiver that keeps it while it waits never shows it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count(other, "SELECT count(*) FROM events") == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(count(other, "SELECT count(*) FROM events"), 1);
        EXPECT_EQ(message_of([&] {
                      sqlite::Transaction tx(other, sqlite::Begin::immediate);
                      other.execute("CREATE TABLE stalled_writer(x)");
                      tx.commit();
                  }),
                  "(no error)");
    }
    written.set_value();
    sender.get();
    EXPECT_EQ(receiver.get(), "(no error)");
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
}

// A pass raises the cache and the log's copy-back threshold for itself only:
// however it ends, the connection has its own settings back, and settings of
// its own that are already larger (or copying back turned off) are left alone.
TEST_F(Receiving, APassLeavesTheConnectionItsOwnSettingsHoweverItEnds) {
    add_contacts(*a_, 1, "A");
    add_contacts(*a_, 1, "B");
    const std::vector<model::SignedEvent> e = events();
    ASSERT_EQ(e.size(), 2u);
    struct Case {
        const char* name;
        std::int64_t cache, checkpoint;  // the connection's own
        std::vector<Message> pages;
        const char* error;
    };
    const Case cases[] = {
        {"profile settings, a predecessor that never comes", -32768, 1000,
         {message::Delta{store::Bundle{.events = {e[1]}}, false}}, "missing previous event; retry complete sync"},
        {"profile settings, a pass that ends well", -32768, 1000,
         {message::Delta{store::Bundle{.events = {e[0]}}, false}}, "(no error)"},
        {"profile settings, another message", -32768, 1000, {message::Ack{"x"}}, "expected peer delta"},
        {"larger settings of its own", -524288, 200000, {message::Ack{"x"}}, "expected peer delta"},
        {"a cache in pages, copying back off", 2000, 0, {message::Ack{"x"}}, "expected peer delta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b_->connection().execute("PRAGMA cache_size=" + std::to_string(c.cache));
        b_->connection().execute("PRAGMA wal_autocheckpoint=" + std::to_string(c.checkpoint));
        EXPECT_EQ(receive(c.pages), c.error);
        EXPECT_EQ(count(b_->connection(), "PRAGMA cache_size"), c.cache);
        EXPECT_EQ(count(b_->connection(), "PRAGMA wal_autocheckpoint"), c.checkpoint);
    }
}

}  // namespace
}  // namespace kelvorn::network::sync_test
