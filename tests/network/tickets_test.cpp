// Invitation tickets: issuing on the administrator, the text and its reader,
// and joining over loopback with the checks before and after the dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "i18n/i18n.hpp"
#include "pairing_support.hpp"
#include "sync_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::pairing_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using collection_support::count;
using collection_support::rows_of;

// Checks invitation tickets from their issue to the join that uses them. The text tests compare
// the encoder with a literal and feed the reader valid and broken forms. The pairing tests let A
// issue tickets, then join other stores through a real server, a scripted issuer or a proxy that
// injects faults, and compare the joiner's error, its database dump and the server's own result.
// Both sides read the same manual clock, so expiry is exact to the second. Server results
// accumulate within a test, which is why the numbers given to wait_results keep rising.
constexpr std::int64_t NOW_SECONDS = collection_support::NOW_MILLIS / 1000;

// Each key field is filled with a letter of its own, a to d, so two fields swapped by the encoder
// or the reader would show up.
Ticket sample(std::string name) {
    return Ticket{std::string(MESH_PROTOCOL),
                  "192.168.1.20:7300",
                  model::Context{base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string(64, 'a')},
                  model::Device{base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), std::move(name),
                                std::string(64, 'b'), std::string(64, 'c')},
                  std::string(64, 'd'),
                  1740852545};
}

// Takes the name in its escaped form, as it must stand between the quotes, so that the expected
// text does not depend on the escaping under test.
std::string golden(std::string_view written_name) {
    return "{\n"
           "  \"protocol\": \"kelvorn/mesh/15\",\n"
           "  \"address\": \"192.168.1.20:7300\",\n"
           "  \"context\": {\n"
           "    \"collection\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
           "    \"authority\": \"" + std::string(64, 'a') + "\"\n"
           "  },\n"
           "  \"server\": {\n"
           "    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
           "    \"name\": \"" + std::string(written_name) + "\",\n"
           "    \"signing_key\": \"" + std::string(64, 'b') + "\",\n"
           "    \"transport_key\": \"" + std::string(64, 'c') + "\"\n"
           "  },\n"
           "  \"token\": \"" + std::string(64, 'd') + "\",\n"
           "  \"expires\": 1740852545\n"
           "}";
}

TEST(TicketText, IsSixteenLinesOfPrettyJsonThatReadsBack) {
    struct Case {
        std::string name, written;
    };
    // Each pair holds the raw name and its JSON form. Quotes, backslashes and the control byte
    // 0x1f are escaped, while UTF-8 letters and 0x7f pass through as they are. The d is written
    // \x64, and "a\x7f" stands apart from "b", because a hex escape in C++ swallows every hex
    // digit that follows it.
    const std::vector<Case> cases = {
        {"alpha", "alpha"},
        {"Ala \"K\" \\ \x1f \xc5\x81\xc3\xb3\x64\xc5\xba", "Ala \\\"K\\\" \\\\ \\u001f \xc5\x81\xc3\xb3\x64\xc5\xba"},
        {"a\x7f" "b", "a\x7f" "b"},
        {std::string(64, 'n'), std::string(64, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string text = encode_ticket(sample(c.name));
        EXPECT_EQ(text, golden(c.written));
        // 15 line feeds make 16 lines, with none after the closing brace.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
        EXPECT_EQ(decode_ticket(text), sample(c.name));
    }
}

TEST(TicketText, TheReaderTakesEitherFormAndRefusesEverythingElse) {
    const Ticket t = sample("alpha");
    const std::string context = R"({"collection":"67e55044-10b1-426f-9247-bb680e5fe0c8","authority":")" +
                                std::string(64, 'a') + "\"}";
    const std::string server = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"alpha","signing_key":")" +
                               std::string(64, 'b') + R"(","transport_key":")" + std::string(64, 'c') + "\"}";
    const std::string token = "\"" + std::string(64, 'd') + "\"";
    // Writes the members in the reverse of the encoder's order, so its plain form also proves that
    // order does not matter. `extra` lands just before the closing brace, and `expires` is
    // inserted unquoted so that a case can supply any JSON value.
    auto object = [&](const std::string& expires, const std::string& extra = "") {
        return R"({"expires":)" + expires + R"(,"token":)" + token + R"(,"server":)" + server +
               R"(,"context":)" + context + R"(,"address":"192.168.1.20:7300","protocol":"kelvorn/mesh/15")" +
               extra + "}";
    };
    // Left without its closing bracket, so that one case can end the array here and another can
    // add a seventh element.
    const std::string six = R"(["kelvorn/mesh/15","192.168.1.20:7300",)" + context + "," + server + "," + token +
                            ",1740852545";
    struct Case {
        std::string name, text, error;  // "" when accepted
    };
    // The numeric cases show that expires has to be written as a plain integer: 1e9 is refused
    // although its value is whole, and 9223372036854775808 is one more than an i64 can hold. The
    // last case turns "name" into "nick" inside the server object; both are six characters with
    // their quotes, so the rest of the text stays in place.
    const std::vector<Case> cases = {
        {"another member order", object("1740852545"), ""},
        {"a line feed after the brace", encode_ticket(t) + "\n", ""},
        {"white space around", " \t\r\n" + encode_ticket(t) + " \n", ""},
        {"the array of six", six + "]", ""},
        {"an extra key", object("1740852545", R"(,"note":1)"),
         "unknown field `note`, expected one of `protocol`, `address`, `context`, `server`, `token`, `expires`"},
        {"a key twice", object("1740852545", R"(,"token":"x")"), "duplicate field `token`"},
        {"a missing key", R"({"protocol":"kelvorn/mesh/15"})", "missing field `address`"},
        {"a string for expires", object("\"1740852545\""), "expected i64"},
        {"a fraction", object("1740852545.5"), "expected i64"},
        {"an exponent", object("1e9"), "expected i64"},
        {"past i64", object("9223372036854775808"), "expected i64"},
        {"a second value", encode_ticket(t) + " {}", "trailing characters"},
        {"an array of five", R"(["kelvorn/mesh/15","192.168.1.20:7300",)" + context + "," + server + "," + token + "]",
         "invalid length 5, expected struct Ticket with 6 elements"},
        {"an array of seven", six + ",1]", "invalid length 7, expected struct Ticket with 6 elements"},
        {"a number", "5", "struct Ticket"},
        {"a string", "\"ticket\"", "struct Ticket"},
        {"an unknown key in the server", object("1", "").replace(object("1").find("\"name\""), 6, "\"nick\""),
         "unknown field `nick`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison runs only if the reader returns; a refusal leaves the lambda at
        // decode_ticket, and its message becomes `got`.
        const std::string got = message_of([&] {
            const Ticket read = decode_ticket(c.text);
            EXPECT_EQ(read, t);
        });
        if (c.error.empty())
            EXPECT_EQ(got, "(no error)");
        else
            EXPECT_THAT(got, HasSubstr(c.error));
    }
}

// ---- issuing ---------------------------------------------------------------------------

TEST_F(PairingTest, InviteChecksAuthorityThenLifetimeAndKeepsOnlyTheTokensHash) {
    const kelvorn::test::InEnglish in_english;
    // B is not the administrator. The lifetimes 0 and 3601 are invalid as well, yet the error is
    // still the one about authority, which pins the order of the two checks.
    for (std::uint32_t lifetime : {0u, 300u, 3601u}) {
        SCOPED_TRACE(lifetime);
        EXPECT_EQ(message_of([&] { (void)invite(*b_, "x", lifetime); }),
                  "only collection administrator can issue invitations");
    }
    struct Case {
        std::uint32_t lifetime;
        bool accepted;
    };
    // Both ends of the range with their refused neighbours: 1 and 3600 pass, 0 and 3601 do not.
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{3600, true}, Case{3601, false}}) {
        SCOPED_TRACE(c.lifetime);
        if (!c.accepted) {
            EXPECT_EQ(message_of([&] { (void)invite(*a_, "x", c.lifetime); }),
                      "invitation lifetime must be 1..3600 seconds");
            continue;
        }
        const Ticket t = invite(*a_, "10.0.0.1:7300", c.lifetime);
        EXPECT_EQ(t.protocol, MESH_PROTOCOL);
        EXPECT_EQ(t.address, "10.0.0.1:7300");
        EXPECT_EQ(t.context, context_);
        EXPECT_EQ(t.server, a_device_);
        EXPECT_EQ(t.expires, NOW_SECONDS + c.lifetime);
        EXPECT_EQ(t.token.size(), 64u);
    }
    // One row for each of the two accepted lifetimes; the refused calls, B's and A's alike, have
    // stored nothing at A.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM invites"), 2);

    // Whole seconds with the fraction dropped, also before 1970.
    clock_->set_unix_millis(-1'500);
    // -1500 ms is -1.5 s and rounds down to -2, not towards zero to -1, so a lifetime of 10 gives
    // an expiry of 8.
    EXPECT_EQ(invite(*a_, "x", 10).expires, -2 + 10);
    clock_->set_unix_millis(collection_support::NOW_MILLIS);

    // Same address, lifetime and clock reading for both, so the tokens can differ only by being
    // generated afresh for each invitation.
    const Ticket one = invite(*a_, "x", 300);
    const Ticket two = invite(*a_, "x", 300);
    EXPECT_TRUE(one.token != two.token);  // never printed
    for (const Ticket* t : {&one, &two}) {
        // Finds the row through the hash of the token, still unused; the query after it looks for
        // the token itself in the same column and must find nothing.
        EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM invites WHERE token_hash=? AND expires=? AND used_by IS NULL",
                        {crypto::hash_bytes(t->token), std::to_string(t->expires)}),
                  1);
        EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM invites WHERE token_hash=?", {t->token}), 0);
    }
}

// ---- joining ---------------------------------------------------------------------------

class FailingTransport final : public PeerTransport {
public:
    // The message has to come back behind the route's name and the address, as in "relayed route
    // to mesh:abc failed: no relay reachable".
    std::unique_ptr<PeerStream> dial(std::string_view) override { throw Error("no relay reachable"); }
    std::string_view route() const override { return "relayed"; }
};

// Runs a table of failing joins. Each row gives the error, and for rows without a scripted issuer
// the number of connections that may reach the real server: 0 when the ticket is refused before
// the dial or the dial itself fails, 1 when the refusal comes later. Whatever the outcome, the
// joiner's dump must be the same before and after.
TEST_F(PairingTest, JoinRefusesABadTicketBeforeTheDialAndABadAnswerAfterIt) {
    i18n::set_english(true);
    const std::string fingerprint = crypto::fingerprint(context_.authority);
    const Ticket valid = invite(*a_, server().address(), 300);
    // Changes a copy, so each case departs from the valid ticket in one point and the others keep
    // a ticket that would be accepted.
    auto with = [&](auto change) {
        Ticket t = valid;
        change(t);
        return t;
    };
    std::string upper = fingerprint;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string other_key = crypto::x25519_public_of(crypto::random_key().view());
    // Created as the administrator of a collection of its own, which is what makes its join fail
    // in the case "another collection".
    store::Store other = store::Store::init_with_secure_store(root_ / "d", "delta", true, secure_);
    other.set_clock(clock_);

    // Crafted issuers under A's key.
    const crypto::Signer authority = crypto::Signer::from_secret(a_->identity().authority_secret->view());
    const auto b_grant = collection_support::grant(context_.collection, b_device_, authority);
    model::Device renamed = a_device_;
    renamed.name = "alpha2";
    const auto renamed_grant = collection_support::grant(context_.collection, renamed, authority);
    model::Context wrong_authority = context_;
    // Changes the last character to one that is certain to differ, b for a and a for anything
    // else, so the key stays lowercase hex of the same length.
    wrong_authority.authority.back() = wrong_authority.authority.back() == 'a' ? 'b' : 'a';
    const std::string a_secret(a_->identity().transport_secret.view());
    // Answers the handshake with A's transport secret, so the ticket's server key matches and the
    // joiner gets as far as reading the answer. The request is received and dropped, since the
    // reply is fixed beforehand.
    auto crafted = [&](Message answer) {
        return std::make_shared<sync_test::RawServer>(a_secret, clock_, [answer](Channel& ch) {
            (void)ch.recv();
            ch.send(answer);
        });
    };

    // The three pointers choose the surroundings of a case: without an issuer the ticket keeps its
    // own address, without a transport the recorded TCP one is used, and without a joiner the
    // store is B.
    struct Case {
        std::string name;
        Ticket ticket;
        std::string fingerprint;
        std::optional<std::string> own;
        std::string error;       // the full text, or its start with `prefix`
        bool prefix = false;
        std::size_t dials = 0;   // connections the listener counted
        std::shared_ptr<sync_test::RawServer> issuer = nullptr;
        PeerTransport* transport = nullptr;
        store::Store* joiner = nullptr;
    };
    FailingTransport relayed;
    std::vector<Case> cases = {
        {"own address of 1025 bytes", valid, fingerprint, std::string(1025, 'a'),
         "peer address must be printable and at most 1024 characters"},
        {"own address with a tab", valid, fingerprint, "10.0.0.2\t:7300",
         "peer address must be printable and at most 1024 characters"},
        {"another protocol", with([](Ticket& t) { t.protocol = "kelvorn/mesh/16"; }), fingerprint, std::nullopt,
         "invalid or expired ticket"},
        {"expired a second ago", with([](Ticket& t) { t.expires = NOW_SECONDS - 1; }), fingerprint, std::nullopt,
         "invalid or expired ticket"},
        {"fingerprint in upper case", valid, upper, std::nullopt, "authority fingerprint mismatch"},
        {"server name of 65 bytes", with([](Ticket& t) { t.server.name = std::string(65, 'n'); }), fingerprint,
         std::nullopt, "invalid device"},
        {"server name empty", with([](Ticket& t) { t.server.name.clear(); }), fingerprint, std::nullopt,
         "invalid device"},
        {"server key in upper case",
         with([](Ticket& t) {
             for (char& ch : t.server.transport_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }),
         fingerprint, std::nullopt, "public key must be lowercase hex of 32 bytes"},
        {"another collection", valid, fingerprint, std::nullopt, "device already belongs to another collection"},
        {"direct dial fails", with([](Ticket& t) { t.address = "127.0.0.1:1"; }), fingerprint, std::nullopt,
         "direct-tcp route to 127.0.0.1:1 failed: ", true},
        {"relayed dial fails", with([](Ticket& t) { t.address = "mesh:abc"; }), fingerprint, std::nullopt,
         "relayed route to mesh:abc failed: no relay reachable"},
        {"wrong server key", with([&](Ticket& t) { t.server.transport_key = other_key; }), fingerprint,
         std::nullopt, "a different device answers at this address \u2014 usually the same computer with kelvorn installed again",
         false, 1},
        {"the issuer refuses", with([](Ticket& t) { t.token = std::string(64, 'e'); }), fingerprint, std::nullopt,
         REJECTED, false, 1},
        // Past the check of the name: A's answer does not hold this record.
        {"server name of 64 bytes", with([](Ticket& t) { t.server.name = std::string(64, 'n'); }), fingerprint,
         std::nullopt, "missing server grant", false, 1},
        {"another authority in the answer", valid, fingerprint, std::nullopt, "pairing context mismatch", false, 0,
         crafted(message::Paired{wrong_authority, {b_grant, a_->grant()}})},
        {"the server renamed in its grant", valid, fingerprint, std::nullopt, "missing server grant", false, 0,
         crafted(message::Paired{context_, {b_grant, renamed_grant}})},
        {"an answer that is no paired", valid, fingerprint, std::nullopt, "unexpected pairing response", false, 0,
         crafted(message::Ack{"x"})},
    };
    // These positions count from 0 and mean "another collection" and "relayed dial fails". A row
    // inserted above either of them shifts the match, so the indices have to move with the table.
    cases[8].joiner = &other;
    cases[10].transport = &relayed;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        store::Store& joiner = c.joiner ? *c.joiner : *b_;
        const std::string before = collection_support::dump(joiner.connection());
        // The server is shared by all cases, so its counters are read before the join and only the
        // difference is judged.
        const std::size_t dialled = server().connections();
        const std::size_t ended = server().results().size();
        // The scripted server's port is known only once it listens, so the ticket gets its address
        // here instead of in the table.
        if (c.issuer) c.ticket.address = c.issuer->address();
        auto recording = std::make_shared<peer_support::Recording>();
        peer_support::RecordingTransport tcp(std::make_unique<TcpTransport>(clock_), recording);
        const std::string got = message_of(
            [&] { join_with_transport(joiner, c.ticket, c.fingerprint, c.transport ? *c.transport : tcp, c.own); });
        if (c.prefix)
            EXPECT_THAT(got, StartsWith(c.error));
        else
            EXPECT_EQ(got, c.error);
        EXPECT_EQ(collection_support::dump(joiner.connection()), before);
        if (c.issuer) {
            // Waits for the issuer's thread to finish before the next case starts.
            c.issuer->join();
        } else {
            // The joiner can return before the server has finished its side, so the session's
            // result is awaited before the connections are counted.
            if (c.dials) server().wait_results(ended + c.dials);
            EXPECT_EQ(server().connections() - dialled, c.dials);
        }
        // With the wrong key the join ends in the handshake, so the connection is counted but the
        // recording stays empty.
        if (c.name == "wrong server key") {
            EXPECT_TRUE(recording->entries().empty());
        }
    }
}

TEST_F(PairingTest, ATicketJoinsBAgainButNoOtherDeviceAndNotPastItsExpiry) {
    const kelvorn::test::InEnglish in_english;
    const std::string fingerprint = crypto::fingerprint(context_.authority);
    const Ticket ticket = invite(*a_, server().address(), 300);
    TcpTransport tcp(clock_);
    // At the very second of expiry, on both sides.
    clock_->advance(300'000);
    // The clock has moved by the ticket's whole lifetime of 300 s, so now equals expires and the
    // join still passes: the last second is included.
    join_with_transport(*b_, ticket, fingerprint, tcp, "127.0.0.1:7302");
    EXPECT_THAT(server().wait_results(1), ElementsAre(""));
    EXPECT_EQ(b_->context(), context_);
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM grants"), 2);
    // Each side stores where to reach the other: B keeps the address from the ticket, A the own
    // address that B passed to the join.
    EXPECT_THAT(peers(*b_), ElementsAre(Peer{a_device_.id, server().address()}));
    EXPECT_THAT(peers(*a_), ElementsAre(Peer{b_device_.id, "127.0.0.1:7302"}));
    // The invitation is bound to a digest of B's device record, not merely marked as used. That
    // lets the same device through again below while another one is refused.
    EXPECT_EQ(rows_of(a_->connection(), "SELECT used_by FROM invites"), crypto::digest(b_device_) + "|\n");

    // The same device again: accepted.
    join_with_transport(*b_, ticket, fingerprint, tcp, std::nullopt);
    EXPECT_EQ(server().wait_results(2).back(), "");

    // Another device: refused on both sides, and nothing stored on it.
    store::Store e = store::Store::init_with_secure_store(root_ / "e", "echo", false, secure_);
    e.set_clock(clock_);
    // Reference for each failed join of this store, including those at the end of the test, so
    // nothing in between may change it.
    std::string before = collection_support::dump(e.connection());
    // The joiner is told only the general refusal; the precise reason appears in the server's own
    // result, which the next check reads.
    EXPECT_EQ(message_of([&] { join_with_transport(e, ticket, fingerprint, tcp, std::nullopt); }), REJECTED);
    EXPECT_EQ(server().wait_results(3).back(), "invitation already used by another device");
    EXPECT_EQ(collection_support::dump(e.connection()), before);

    // The clock passes the expiry between the joiner's check and the issuer's.
    class LateDial final : public PeerTransport {
    public:
        LateDial(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)), inner_(clock_) {}
        std::unique_ptr<PeerStream> dial(std::string_view address) override {
            // By now the joiner has accepted the expiry and the issuer has not yet looked at it;
            // both use this clock, so the two seconds fall between their checks.
            clock_->advance(2'000);
            return inner_.dial(address);
        }
        std::string_view route() const override { return inner_.route(); }

    private:
        // Has to stay declared before inner_: members are initialised in this order, and inner_ is
        // built from clock_ after the constructor's argument has been moved away.
        std::shared_ptr<base::ManualClock> clock_;
        TcpTransport inner_;
    };
    // What the issuer is sent: the ticket's token, the own record, and no address as null.
    {
        // The address is left empty because the scripted issuer, whose address replaces it, does
        // not exist yet.
        const Ticket fresh = invite(*a_, "", 300);
        // Shared between the test and the issuer's thread, which fills it. It is read only after
        // issuer.join(), when that thread has ended and can no longer write.
        auto seen = std::make_shared<std::optional<Message>>();
        sync_test::RawServer issuer(std::string(a_->identity().transport_secret.view()), clock_, [seen](Channel& ch) {
            *seen = ch.recv();
            ch.send(message::Ack{"x"});
        });
        Ticket to_raw = fresh;
        to_raw.address = issuer.address();
        EXPECT_EQ(message_of([&] { join_with_transport(e, to_raw, fingerprint, tcp, std::nullopt); }),
                  "unexpected pairing response");
        issuer.join();
        ASSERT_TRUE(seen->has_value());
        // Compared without printing: the token is a credential.
        const auto* pair = std::get_if<message::Pair>(&**seen);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->protocol, MESH_PROTOCOL);
        EXPECT_TRUE(pair->token == fresh.token);
        EXPECT_EQ(pair->device, e.identity().device);
        EXPECT_EQ(pair->address, std::nullopt);
        // An absent address is still written out as null instead of being left out of the message.
        EXPECT_TRUE(encode_message(**seen).find(R"("address":null)") != std::string::npos);
    }

    LateDial late(clock_);
    // Valid for one second: it passes the joiner's check, then the dial moves the clock by two,
    // and the issuer finds it one second past its expiry.
    const Ticket brief = invite(*a_, server().address(), 1);
    EXPECT_EQ(message_of([&] { join_with_transport(e, brief, fingerprint, late, std::nullopt); }), REJECTED);
    // The fourth result, not the fifth, because the session with the scripted issuer did not go
    // through this server.
    EXPECT_EQ(server().wait_results(4).back(), "invitation expired");
    EXPECT_EQ(collection_support::dump(e.connection()), before);
}

TEST_F(PairingTest, EveryFaultOnTheWireDuringAJoinLeavesTheJoinerUnchangedOrJoined) {
    const std::string fingerprint = crypto::fingerprint(context_.authority);
    // Stands between the joiner and the real server; since the tickets carry the proxy's address,
    // the joins pass through its faults.
    peer_support::FaultProxy proxy(server().port());
    TcpTransport tcp(clock_);
    // The fixed seed yields the same number sequence on each run, so a failing plan can be met
    // again by running the test once more.
    std::mt19937 rng(777);
    std::size_t sessions = 0;
    for (int i = 0; i < 20; ++i) {
        const peer_support::Plan plan = peer_support::Plan::random(rng);
        SCOPED_TRACE(plan.text());
        proxy.set_plan(plan);
        // A new store in its own directory for each round, so that a join which succeeded earlier
        // cannot influence the next one.
        store::Store joiner =
            store::Store::init_with_secure_store(root_ / ("j" + std::to_string(i)), "juliet", false, secure_);
        joiner.set_clock(clock_);
        const std::string before = collection_support::dump(joiner.connection());
        // A new invitation for each round as well: one that has been used is bound to its first
        // device and would turn away the next joiner.
        Ticket ticket = invite(*a_, proxy.address(), 300);
        const std::string got =
            message_of([&] { join_with_transport(joiner, ticket, fingerprint, tcp, std::nullopt); });
        // Lets the server end its session before the next plan is set. The count grows by one per
        // round, since wait_results takes the total so far.
        server().wait_results(++sessions);
        // A fault may stop the join or do no harm, so both outcomes are allowed but nothing
        // between them: either the joiner has the collection's context, or its dump is exactly
        // what it was.
        if (got == "(no error)")
            EXPECT_EQ(joiner.context(), context_);
        else
            EXPECT_EQ(collection_support::dump(joiner.connection()), before) << got;
    }
}

}  // namespace
}  // namespace kelvorn::network::pairing_test
