// Sync sessions over loopback between real profiles: the whole conversation,
// the server's refusals, the client's failures and the session deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "../support/collection.hpp"
#include "net/net.hpp"
#include "sync_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::sync_test {
namespace {

using ::testing::ElementsAre;
using collection_support::count;
using collection_support::dump;
using collection_support::rows_of;

const std::string REJECTED = "peer: " + std::string(REQUEST_REJECTED);

std::vector<std::string> conversation(const peer_support::Recording& r) { return r.entries(); }

TEST_F(SyncTest, TwoProfilesComeLevelAndBothRecordTheAgreement) {
    add_contacts(*a_, 5);
    add_contacts(*b_, 2, "OK");
    auto recording = std::make_shared<peer_support::Recording>();
    TransportFor recorded = [&](std::string_view) -> std::unique_ptr<PeerTransport> {
        return std::make_unique<peer_support::RecordingTransport>(std::make_unique<TcpTransport>(clock_), recording);
    };
    const std::string digest = sync_routes(*b_, PeerRoutes{a_id_, {server().address()}}, recorded, *clock_);
    EXPECT_THAT(server().wait_results(1), ElementsAre(""));
    EXPECT_EQ(digest, a_->state_hash());
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
    EXPECT_THAT(conversation(*recording),
                ElementsAre("> sync", "< inventory", "> delta", "< delta", "> ack", "< ack"));

    const std::vector<PeerSync> on_a = peer_syncs(*a_);
    const std::vector<PeerSync> on_b = peer_syncs(*b_);
    ASSERT_EQ(on_a.size(), 1u);
    ASSERT_EQ(on_b.size(), 1u);
    EXPECT_EQ(on_a[0].device, b_id_);
    EXPECT_EQ(on_b[0].device, a_id_);
    EXPECT_EQ(on_a[0].state_hash, digest);
    EXPECT_EQ(on_a[0].confirmed_at, collection_support::NOW_MILLIS / 1000);
    EXPECT_EQ(on_a[0].confirmed, KnowledgeVector::of(*a_));
    EXPECT_EQ(on_b[0].confirmed, KnowledgeVector::of(*b_));
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM views"), 7);

    // Level already: each side sends exactly one empty page.
    std::vector<Page> pages;
    DeltaPages pager(*a_, Inventory::of(*b_));
    pages.push_back(pager.next(*a_));
    EXPECT_FALSE(pages[0].more);
    EXPECT_TRUE(pages[0].bundle.events.empty());
    EXPECT_EQ(pages[0].bundle.grants.size(), 2u);  // grants and revocations always travel
    auto again = std::make_shared<peer_support::Recording>();
    recording = again;
    EXPECT_EQ(sync_routes(*b_, PeerRoutes{a_id_, {server().address()}}, recorded, *clock_), digest);
    EXPECT_THAT(conversation(*again), ElementsAre("> sync", "< inventory", "> delta", "< delta", "> ack", "< ack"));
}

// The client merges and hashes under the session's settings until its answer
// is out; afterwards its connection has its own values again, whatever they were.
TEST_F(SyncTest, TheClientsConnectionHasItsOwnSettingsAfterTheSession) {
    add_contacts(*a_, 3);
    add_contacts(*b_, 2, "OK");
    struct Case {
        const char* name;
        std::int64_t cache, checkpoint;
    };
    const Case cases[] = {
        {"profile settings", -32768, 1000},
        {"larger settings of its own", -524288, 200000},
        {"a cache in pages, copying back off", 2000, 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add_contacts(*a_, 1, "R" + std::to_string(++round) + "A");
        add_contacts(*b_, 1, "R" + std::to_string(round) + "B");
        b_->connection().execute("PRAGMA cache_size=" + std::to_string(c.cache));
        b_->connection().execute("PRAGMA wal_autocheckpoint=" + std::to_string(c.checkpoint));
        const std::string digest = sync_b();
        EXPECT_EQ(digest, a_->state_hash());
        EXPECT_EQ(b_->state_hash(), digest);
        EXPECT_EQ(count(b_->connection(), "PRAGMA cache_size"), c.cache);
        EXPECT_EQ(count(b_->connection(), "PRAGMA wal_autocheckpoint"), c.checkpoint);
    }
}

TEST_F(SyncTest, PagesGoInTheirOrderAndManyPagesKeepTheSessionAlive) {
    // Long comments make each event large, so some thousands make six pages.
    std::vector<model::Qso> batch;
    for (int i = 0; i < 4300; ++i) {
        model::Qso q = collection_support::contact("DL" + std::to_string(i));
        q.comment = std::string(4000, static_cast<char>('a' + i % 26));
        batch.push_back(std::move(q));
    }
    b_->create_contacts_with(std::move(batch), store::quiet);
    auto recording = std::make_shared<peer_support::Recording>();
    // Every page moves the clock 25 s: far past the first 30 s, and past
    // 120 s, which only progress keeps alive.
    TransportFor recorded = [&](std::string_view) -> std::unique_ptr<PeerTransport> {
        return std::make_unique<peer_support::RecordingTransport>(
            std::make_unique<TcpTransport>(clock_), recording, [&](bool sent, std::string_view type) {
                if (sent && type == "delta") clock_->advance(25'000);
            });
    };
    const std::string digest = sync_routes(*b_, PeerRoutes{a_id_, {server().address()}}, recorded, *clock_);
    EXPECT_THAT(server().wait_results(1), ElementsAre(""));
    EXPECT_EQ(digest, a_->state_hash());
    std::vector<std::string> entries = conversation(*recording);
    const auto deltas = std::count(entries.begin(), entries.end(), "> delta");
    EXPECT_GE(deltas, 6);
    EXPECT_EQ(entries.front(), "> sync");
    EXPECT_EQ(entries.back(), "< ack");
}

TEST_F(SyncTest, TheServerRefusesWithOneTextAndTellsItsCallerWhy) {
    const kelvorn::test::InEnglish in_english;
    auto c = joined("charlie");
    const std::string b_secret(b_->identity().transport_secret.view());
    const std::string c_secret(c->identity().transport_secret.view());
    const crypto::Signed<model::Grant> b_grant = b_->grant();
    struct Case {
        std::string name;
        std::function<Message()> first;
        std::string server_error;
    };
    const std::vector<Case> cases = {
        {"ack first", [] { return Message(message::Ack{"x"}); }, "unexpected initial request"},
        {"other protocol",
         [&] { return Message(message::Sync{"kelvorn/mesh/16", b_grant, Inventory::of(*b_)}); },
         "unsupported protocol"},
        {"another device's grant",
         [&] { return Message(message::Sync{std::string(MESH_PROTOCOL), c->grant(), Inventory::of(*b_)}); },
         "transport key does not match device grant"},
        {"pair",
         [&] {
             return Message(message::Pair{std::string(MESH_PROTOCOL), std::string(64, 'a'), b_->identity().device,
                                          std::nullopt});
         },
         "invalid invitation"},
        {"pair_request",
         [&] { return Message(message::PairRequest{std::string(MESH_PROTOCOL), b_->identity().device, std::nullopt}); },
         "pairing refused on the other device"},
        {"pair_code_request",
         [&] {
             return Message(
                 message::PairCodeRequest{b_->identity().device, std::vector<std::uint8_t>(33, 1), std::nullopt});
         },
         "pairing closed or attempt limit reached"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Channel ch = raw_client(b_secret, server().address());
        ch.send(cases[i].first());
        EXPECT_EQ(message_of([&] { (void)ch.recv(); }), REJECTED);
        EXPECT_EQ(server().wait_results(i + 1).back(), cases[i].server_error);
    }
    std::size_t done = cases.size();

    // A revoked client is told so, and the server succeeds.
    a_->revoke(c->identity().device.id);
    {
        Channel ch = raw_client(c_secret, server().address());
        ch.send(message::Sync{std::string(MESH_PROTOCOL), c->grant(), Inventory::of(*c)});
        const Message m = ch.recv();
        ASSERT_TRUE(std::holds_alternative<message::Revoked>(m));
        EXPECT_EQ(std::get<message::Revoked>(m).revocation.body.device, c->identity().device.id);
        EXPECT_EQ(server().wait_results(++done).back(), "");
    }

    // A differing acknowledgement: the server's ack comes all the same, and no row.
    {
        Channel ch = raw_client(b_secret, server().address());
        ch.send(message::Sync{std::string(MESH_PROTOCOL), b_grant, Inventory::of(*b_)});
        Message answer = ch.recv();
        ASSERT_TRUE(std::holds_alternative<message::Inventory>(answer));
        send_delta(ch, *b_, std::get<message::Inventory>(answer).inventory);
        receive_delta(ch, *b_);
        ch.send(message::Ack{std::string(64, '0')});
        const Message ack = ch.recv();
        ASSERT_TRUE(std::holds_alternative<message::Ack>(ack));
        EXPECT_EQ(std::get<message::Ack>(ack).state_hash, a_->state_hash());
        EXPECT_EQ(server().wait_results(++done).back(), "");
        EXPECT_TRUE(peer_syncs(*a_).empty());
    }
}

// Any owned stream can be served, without the route peek of the local network.
TEST_F(SyncTest, AStreamServedAsItIsSyncsLikeAnAcceptedConnection) {
    add_contacts(*a_, 3);
    net::Listener listener = net::listen_loopback(0);
    auto served = std::async(std::launch::async, [&] {
        base::SystemClock real;
        return message_of([&] {
            std::optional<net::Socket> s = net::accept(listener, net::Deadline::after(real, 30'000));
            if (!s) throw Error("no connection");
            store::Store store = store::Store::open_with_secure_store(root_ / "a", secure_);
            RefuseAll refuse;
            serve_connection_approved(store, std::make_unique<TcpSession>(std::move(*s), 30, clock_), refuse);
        });
    });
    EXPECT_EQ(sync_b_message("127.0.0.1:" + std::to_string(listener.port)), "(no error)");
    EXPECT_EQ(served.get(), "(no error)");
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
    EXPECT_EQ(peer_syncs(*a_).size(), 1u);
}

TEST_F(SyncTest, AServerWithoutItsOwnGrantClosesBeforeAnyMessage) {
    sqlite::Transaction tx(a_->connection(), sqlite::Begin::immediate);
    a_->connection().execute("DELETE FROM grants WHERE id='" + a_id_.to_string() + "'");
    tx.commit();
    const std::string secret(b_->identity().transport_secret.view());
    EXPECT_NE(message_of([&] { (void)raw_client(secret, server().address()); }), "(no error)");
    EXPECT_THAT(server().wait_results(1), ElementsAre("no device grant"));
}

// A stand-in transport whose dial fails, named as the caller likes.
class FailingTransport final : public PeerTransport {
public:
    explicit FailingTransport(std::string route) : route_(std::move(route)) {}
    std::unique_ptr<PeerStream> dial(std::string_view) override { throw Error("no answer"); }
    std::string_view route() const override { return route_; }

private:
    std::string route_;
};

TEST_F(SyncTest, TheClientChecksBeforeItDialsAndNamesEveryFailedRoute) {
    const kelvorn::test::InEnglish in_english;
    const std::string good = server().address();
    const std::string refused = "127.0.0.1:" + std::to_string(net::free_loopback_port());
    // No grant for the peer; a revoked peer; no own grant.
    EXPECT_EQ(message_of([&] {
                  (void)sync_routes(*b_, PeerRoutes{base::Uuid::v4(), {good}}, tcp(), *clock_);
              }),
              "peer grant unavailable");
    const auto d = collection_support::new_device("delta").device;
    a_->issue_grant(d, std::nullopt);
    a_->revoke(d.id);
    store::Bundle membership = a_->bundle();
    b_->merge(store::Bundle{.grants = membership.grants, .revocations = membership.revocations});
    EXPECT_EQ(message_of([&] { (void)sync_routes(*b_, PeerRoutes{d.id, {good}}, tcp(), *clock_); }),
              "device revoked");
    {
        sqlite::Transaction tx(b_->connection(), sqlite::Begin::immediate);
        b_->connection().execute("DELETE FROM grants WHERE id='" + b_id_.to_string() + "'");
        tx.commit();
        EXPECT_EQ(sync_b_message(), "no device grant");
        b_->merge(store::Bundle{.grants = membership.grants});
    }
    EXPECT_EQ(server().connections(), 0u);

    // A relayed route never shows its address.
    const std::string mesh = "mesh:secret-address";
    TransportFor failing = [](std::string_view address) -> std::unique_ptr<PeerTransport> {
        return std::make_unique<FailingTransport>(address.starts_with("mesh:") ? "relayed" : "direct-tcp");
    };
    EXPECT_EQ(message_of([&] { (void)sync_routes(*b_, PeerRoutes{a_id_, {mesh}}, failing, *clock_); }),
              "relayed route failed: no answer");
    const std::string direct = message_of([&] { (void)sync_b(refused); });
    EXPECT_EQ(direct.substr(0, ("direct-tcp route to " + refused + " failed: ").size()),
              "direct-tcp route to " + refused + " failed: ");
    EXPECT_EQ(message_of([&] { (void)sync_routes(*b_, PeerRoutes{a_id_, {mesh, refused}}, failing, *clock_); }),
              "relayed route failed: no answer \u00b7 direct-tcp route to " + refused + " failed: no answer");
    EXPECT_EQ(message_of([&] { (void)sync_routes(*b_, PeerRoutes{a_id_, {}}, tcp(), *clock_); }),
              "no route to this device");
    // Each failed route is heard of with its own error, in order; the one that works is not.
    std::vector<std::pair<std::string, std::string>> heard;
    const RouteFailed hear = [&](const std::string& route, const Error& e) { heard.emplace_back(route, e.full_message()); };
    (void)message_of([&] { (void)sync_routes(*b_, PeerRoutes{a_id_, {mesh, refused}}, failing, *clock_, hear); });
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{
                         {mesh, "relayed route failed: no answer"},
                         {refused, "direct-tcp route to " + refused + " failed: no answer"}}));
    heard.clear();
    std::string digest;
    EXPECT_EQ(message_of([&] { digest = sync_routes(*b_, PeerRoutes{a_id_, {refused, good}}, tcp(), *clock_, hear); }),
              "(no error)");
    EXPECT_EQ(digest, a_->state_hash());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, refused);
}

TEST_F(SyncTest, TheClientJudgesCraftedAnswers) {
    const kelvorn::test::InEnglish in_english;
    const std::string a_secret(a_->identity().transport_secret.view());
    add_contacts(*a_, 1);
    const store::Bundle all = a_->bundle();
    struct Case {
        std::string name;
        std::function<void(Channel&)> answer;
        std::string client_error;
    };
    const auto metadata_with = [&](store::Bundle extra) {
        return [&, extra](Channel& ch) {
            (void)ch.recv();
            store::Bundle m = extra;
            m.grants = all.grants;
            ch.send(message::Inventory{m, Inventory::of(*a_)});
            (void)ch.recv();
        };
    };
    const std::vector<Case> cases = {
        {"one event", metadata_with(store::Bundle{.events = {all.events.front()}}), "invalid inventory metadata"},
        {"an answer of another kind",
         [](Channel& ch) {
             (void)ch.recv();
             ch.send(message::Ack{"x"});
         },
         "expected peer inventory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = dump(b_->connection());
        RawServer raw(a_secret, clock_, c.answer);
        EXPECT_EQ(sync_b_message(raw.address()), c.client_error);
        raw.join();
        EXPECT_EQ(dump(b_->connection()), before);
    }

    // A forged notice: its own message, nothing stored.
    const crypto::Signer forger = crypto::Signer::from_secret(b_->identity().signing_secret.view());
    const auto forged = crypto::Signed<model::Revocation>::create(
        model::Revocation{context_.collection, b_id_, 0, std::nullopt}, forger, crypto::tag::revocation);
    {
        RawServer raw(a_secret, clock_, [&](Channel& ch) {
            (void)ch.recv();
            ch.send(message::Revoked{forged});
        });
        EXPECT_EQ(sync_b_message(raw.address()), "unexpected signing key");
        EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM revocations"), 0);
    }

    // Metadata revoking the client: stored, and the session ends before any delta.
    const crypto::Signed<model::Revocation> revocation = a_->revoke(b_id_);
    {
        std::string seen;
        RawServer raw(a_secret, clock_, [&](Channel& ch) {
            (void)ch.recv();
            ch.send(message::Inventory{store::Bundle{.grants = all.grants, .revocations = {revocation}},
                                       Inventory::of(*a_)});
            seen = std::string(tag_of(ch.recv()));
        });
        EXPECT_EQ(sync_b_message(raw.address()), "device revoked");
        raw.join();
        EXPECT_NE(seen, "delta");
        EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM revocations"), 1);
    }
    // And a revoked answer is stored the same way.
    sqlite::Transaction tx(b_->connection(), sqlite::Begin::immediate);
    b_->connection().execute("DELETE FROM revocations");
    tx.commit();
    EXPECT_EQ(sync_b_message(), "device revoked");
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM revocations"), 1);
}

// A device takes a purge that later stops counting (its author was revoked
// before it): the content is gone there, stubs stand in its place, and only a
// peer that sends those events again can repair it. The device's knowledge
// vector ends each chain before such a stub, so its next sync asks for them.
TEST_F(SyncTest, ErasedContentThatStopsBeingErasedIsSentAgain) {
    const kelvorn::test::InEnglish in_english;
    auto c = joined("charlie");
    const base::Uuid c_id = c->identity().device.id;
    peer_support::PeerServer server_b(root_ / "b", secure_, clock_);
    const base::Uuid k = b_->create_contacts_with({collection_support::contact("DL1AA")}, store::quiet).front();
    ASSERT_EQ(sync_message(*c, b_id_, server_b.address()), "(no error)");
    c->change_contacts_with({{k, c->raw_view(k).heads(), model::Change::deletion()}}, store::quiet);
    ASSERT_EQ(sync_message(*c, a_id_, server().address()), "(no error)");
    a_->revoke(c_id);
    // Not told yet, the revoked device erases the contact, and B takes it.
    ASSERT_EQ(c->purge({{k, c->raw_view(k).heads()}}), 1u);
    ASSERT_EQ(sync_message(*c, b_id_, server_b.address()), "(no error)");
    ASSERT_EQ(count(b_->connection(), "SELECT count(*) FROM nodes WHERE stub=1"), 2);

    sync_b_until_level();
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM nodes WHERE stub=1"), 0);
    EXPECT_TRUE(b_->raw_view(k).deleted);
    EXPECT_TRUE(b_->trashed().contains(k));
}

// The same purge written by a member, over a deletion the revoked device made
// past the revocation's last event: B erases the contact's events, its own
// copy of that deletion among them. Once B knows of the revocation, the
// deletion and the purge built on it stop counting: the contact comes back
// with A's content, and the deletion stays a stub everywhere, since only the
// revoked device still holds its content and no member takes anything from
// it any more.
TEST_F(SyncTest, ADeletionPastTheRevocationThatAMemberErasedStaysAStub) {
    const kelvorn::test::InEnglish in_english;
    auto c = joined("charlie");
    const base::Uuid c_id = c->identity().device.id;
    peer_support::PeerServer server_b(root_ / "b", secure_, clock_);
    const base::Uuid k = a_->create_contacts_with({collection_support::contact("DL1AA")}, store::quiet).front();
    ASSERT_EQ(sync_message(*c, a_id_, server().address()), "(no error)");
    a_->revoke(c_id);
    // Not told yet, the revoked device deletes the contact and B takes it.
    c->change_contacts_with({{k, c->raw_view(k).heads(), model::Change::deletion()}}, store::quiet);
    ASSERT_EQ(sync_message(*c, b_id_, server_b.address()), "(no error)");
    ASSERT_TRUE(b_->raw_view(k).deleted);
    ASSERT_EQ(b_->purge({{k, b_->raw_view(k).heads()}}), 1u);
    ASSERT_EQ(count(b_->connection(), "SELECT count(*) FROM nodes WHERE stub=1"), 2);

    sync_b_until_level();
    // The contact is shown again on B, with A's content and not in the trash.
    const model::QsoView back = b_->raw_view(k);
    EXPECT_FALSE(back.deleted);
    ASSERT_TRUE(back.qso());
    EXPECT_EQ(back.qso()->call, "DL1AA");
    const std::string deletion =
        "SELECT stub, valid FROM nodes WHERE kind='delete' AND device_id='" + c_id.to_string() + "'";
    EXPECT_EQ(rows_of(b_->connection(), deletion), "1|0|\n");
    EXPECT_EQ(rows_of(a_->connection(), deletion), "1|0|\n");
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM nodes WHERE kind='purge' AND valid=0"), 1);
    // The revoked device still has the deletion's content, and cannot hand it on.
    EXPECT_EQ(rows_of(c->connection(), deletion), "0|1|\n");
    EXPECT_EQ(sync_message(*c, b_id_, server_b.address()), "device revoked");
    EXPECT_EQ(rows_of(b_->connection(), deletion), "1|0|\n");
}

TEST_F(SyncTest, ASilentClientRunsIntoTheTcpSessionDeadline) {
    const kelvorn::test::InEnglish in_english;
    const std::string secret(b_->identity().transport_secret.view());
    Channel ch = raw_client(secret, server().address());
    // Let the server take the handshake's last message before time jumps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clock_->advance(31'000);
    // One 5 s socket slice later the server sees the deadline.
    EXPECT_THAT(server().wait_results(1), ElementsAre("TCP session deadline exceeded"));
}

// A stranger has 10 s from its connection to the end of the handshake, not
// the session's 30 s: one that connects and says nothing is closed at 20 s.
TEST_F(SyncTest, AClientSilentBeforeTheHandshakeIsClosedAfterTenSeconds) {
    const kelvorn::test::InEnglish in_english;
    const std::string address = server().address();
    base::SystemClock real;
    net::Socket silent = net::connect(net::loopback(static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)))),
                                      net::Deadline::after(real, 3'000));
    for (int i = 0; i < 500 && server().connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server().connections(), 1u);
    // The session's thread takes the connection's time as it starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock_->advance(20'000);
    EXPECT_THAT(server().wait_results(1), ElementsAre("TCP session deadline exceeded"));
}

}  // namespace
}  // namespace kelvorn::network::sync_test
