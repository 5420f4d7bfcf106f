// Sessions on one logbook's LAN listener, routed by their binding to the open
// logbook of the collection they name, as one table of real sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_support.hpp"
#include "crypto/spake2.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

// Runs real syncs and pairing requests against a single listener and checks which logbook dealt
// with each. The helpers dial the port of the logbook in `listening_`, whichever collection the
// session is meant for, so only the binding sent in the handshake can route it. The test joins a
// member to each of three logbooks, makes one of them a neighbour of the listener, then works
// through a table of clients. For each row it compares the client's answer, the diagnostic kept by
// both open logbooks and their change counters. The logbooks are shared by the rows, so
// preferences and diagnostics are set anew before each.
class Routing : public LanTest {
protected:
    std::string listening_address() {
        // The address is dereferenced unchecked, so the logbook must be listening already.
        const std::string lan = *listening_->locked([](ListenerState& s) { return s.lan_address; });
        return "127.0.0.1:" + lan.substr(lan.rfind(':') + 1);
    }
    // A sync of `member`'s store with the administrator of its collection,
    // dialled at the listening logbook: "" when it agreed, else its error.
    std::string sync(Logbook& member, Logbook& admin) {
        store::Store s = store::Store::open_with_secure_store(member.folder, secure_);
        // Opened just for the administrator's device id. The route pairs that id with the
        // listener's address, even when the administrator is another logbook.
        store::Store a = store::Store::open_with_secure_store(admin.folder, secure_);
        auto clock = std::make_shared<base::SystemClock>();
        try {
            (void)network::sync_routes(s, network::PeerRoutes{a.identity().device.id, {listening_address()}},
                                       [clock](std::string_view) { return std::make_unique<network::TcpTransport>(clock); },
                                       *clock);
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
    // A joiner's first message of code pairing, bound to `collection` when
    // one is given; the host's answer as text.
    std::string code_request(const std::optional<base::Uuid>& collection) {
        auto clock = std::make_shared<base::SystemClock>();
        base::Clock& c = *clock;
        const std::string address = listening_address();
        const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
        auto stream = std::make_unique<network::TcpSession>(
            net::connect(net::loopback(port), net::Deadline::after(c, 3000)), 30, clock);
        const base::SecretBuffer secret = crypto::random_key();
        // Stays empty when no collection is given, which is the session without a binding.
        std::vector<std::uint8_t> binding;
        if (collection) {
            const auto b = network::route_binding(*collection);
            binding.assign(b.begin(), b.end());
        }
        network::Channel channel =
            network::Channel::handshake_with(std::move(stream), secret.view(), std::nullopt, binding, clock);
        const std::string password = "12345678";
        crypto::Spake2 spake(crypto::Spake2::Side::a,
                             std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
                             network::SPAKE2_JOINER, network::SPAKE2_HOST);
        // The device's X25519 key comes from the same secret as the handshake, so the request
        // names the key the channel was opened with.
        channel.send(network::message::PairCodeRequest{
            model::Device{base::Uuid::v4(), "joiner", crypto::public_of(crypto::random_key().view()),
                          crypto::x25519_public_of(secret.view())},
            spake.start(), std::nullopt});
        // A refusal arrives as an Error from recv, and its message is the result. A reply of
        // another kind gives "answered", which no row expects.
        try {
            (void)channel.recv();
        } catch (const Error& e) {
            return e.message();
        }
        return "answered";
    }
    static std::string diagnostic(Logbook& l) {
        return l.locked([](ListenerState& s) { return s.connection_diagnostic.value_or(""); });
    }
    // Without a text the row is deleted, so that a preference stored for one table row does not
    // reach the next. The SQL spells the id out, so a change of the key has to be made here too.
    void prefs(Logbook& l, const std::optional<std::string>& text) {
        store::Store s = l.desk->open();
        if (text)
            store::detail::set_meta_text(s.connection(), SYNC_PREFERENCES_KEY, *text);
        else
            s.connection().execute("DELETE FROM meta WHERE id='sync_preferences'");
    }

    // Borrowed, and null until the test sets it; the dialling helpers need it first.
    Logbook* listening_ = nullptr;
};

TEST_F(Routing, SessionsGoToTheLogbookTheirBindingNames) {
    Logbook& listening = book("listening");
    listening_ = &listening;
    Logbook& open = book("open");
    Logbook& own_member = book("own-member", "bare");
    Logbook& open_member = book("open-member", "bare");
    Logbook& closed = book("closed");
    Logbook& closed_member = book("closed-member", "bare");
    join(listening, own_member);
    join(open, open_member);
    join(closed, closed_member);
    auto neighbours = std::make_shared<FixedNeighbours>();
    // `closed` is left out on purpose: its collection is the one the listener cannot find open.
    neighbours->facades = {open.desk};
    listening.desk->set_neighbours(neighbours);
    // Port 0 lets the system choose, hence the helpers read the port back.
    listening.desk->listen(0);

    const std::string refusal = std::string("peer: ") + std::string(network::REQUEST_REJECTED);
    // In the answer and the diagnostics "x" stands for some text that is not empty, whatever its
    // wording.
    struct Row {
        std::string name;
        std::function<std::string()> client;
        std::optional<std::string> open_prefs;  // the routed logbook's stored preferences
        std::string answer;                     // "" for an agreed sync
        std::string listening_diagnostic, open_diagnostic;  // substrings; "" for none
    };
    // Refused code requests get the same answer everywhere, so the diagnostic's place tells which
    // logbook handled them. The two preference rows differ in effect: `enabled` false at version 1
    // refuses the sync, while `lan` false without a version still lets it agree.
    const std::vector<Row> rows = {
        {"own collection, sync", [&] { return sync(own_member, listening); }, std::nullopt, "", "", ""},
        {"open logbook, sync", [&] { return sync(open_member, open); }, std::nullopt, "", "", ""},
        {"open logbook, sync, LAN off", [&] { return sync(open_member, open); },
         R"({"enabled":false,"version":1})", "x", "", "the local network is off in this logbook"},
        {"open logbook, sync, version 0 with lan false", [&] { return sync(open_member, open); },
         R"({"lan":false})", "", "", ""},
        {"collection not open, sync", [&] { return sync(closed_member, closed); }, std::nullopt, "x", "x", ""},
        {"no binding, code request", [&] { return code_request(std::nullopt); }, std::nullopt, refusal,
         "pairing closed or attempt limit reached", ""},
        {"open logbook, code request", [&] { return code_request(open.desk->collection()); }, std::nullopt, refusal,
         "", "pairing closed or attempt limit reached"},
        {"own collection, code request", [&] { return code_request(listening.desk->collection()); }, std::nullopt,
         refusal, "pairing closed or attempt limit reached", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        prefs(open, r.open_prefs);
        // The comma expression gives the lambda an int to return after the reset.
        for (Logbook* l : {&listening, &open})
            l->locked([](ListenerState& s) { return s.connection_diagnostic.reset(), 0; });
        // Taken before the client runs, or a quick session's signal would already be in the
        // baseline.
        const int listening_changes = listening.changes->load(), open_changes = open.changes->load();
        const std::string answer = r.client();
        if (r.answer == "x")
            EXPECT_NE(answer, "");
        else
            EXPECT_EQ(answer, r.answer);
        // A session ends with its change signal; the permits alone do not show
        // it, as a session holds none before its handshake is done.
        const bool routed = r.name.starts_with("open logbook");
        const auto& permits = listening.desk->network()->permits;
        // Diagnostics read before the session ends could still be empty. `routed` comes from the
        // row's name, so a row beginning "open logbook" also waits for the open logbook's signal;
        // renaming a row can change what is checked.
        ASSERT_TRUE(eventually([&] {
            return permits->free() == 8 && permits->handshaking() == 0 && listening.changes->load() > listening_changes &&
                   (!routed || open.changes->load() > open_changes);
        }));
        // An empty expectation demands that nothing was kept, so a diagnostic landing in the wrong
        // logbook fails the row.
        auto check = [](const std::string& kept, const std::string& expected) {
            if (expected.empty())
                EXPECT_EQ(kept, "");
            else if (expected != "x")
                EXPECT_NE(kept.find(expected), std::string::npos) << kept;
            else
                EXPECT_NE(kept, "");
        };
        check(diagnostic(listening), r.listening_diagnostic);
        check(diagnostic(open), r.open_diagnostic);
        EXPECT_GT(listening.changes->load(), listening_changes);
        if (routed) EXPECT_GT(open.changes->load(), open_changes);
        else EXPECT_EQ(open.changes->load(), open_changes);
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
