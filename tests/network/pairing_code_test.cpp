// Pairing by code between real profiles over loopback: A hosts through a
// PeerServer with a scripted approver, B joins. Also the code proofs, crafted
// hosts and joiners, operator approval, the relayed-length wait for the
// operator, and faults on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "base/hex.hpp"
#include "crypto/spake2.hpp"
#include "i18n/i18n.hpp"
#include "pairing_support.hpp"
#include "sync_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::pairing_test {
namespace {

using ::testing::ElementsAre;
using collection_support::count;

// A view into the caller's characters, not a copy: the string has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- the proofs ----------------------------------------------------------------------

TEST(CodeMac, FeedsLabelBindingAndRoleAndVerifiesOnlyTheWholeProof) {
    const auto key = base::hex::decode("efc20c999d781428115435ae49b0c5f89d5272eaef345be0955e80f796555c5a");
    std::array<std::uint8_t, 32> binding{};
    // Bytes 0 to 31, all different, so a binding that is cut short or reordered changes the proof.
    for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<std::uint8_t>(i);
    // Golden values, computed with Python's hmac.
    EXPECT_EQ(base::hex::encode(code_mac(key, binding, "host").finish()),
              "2228916e0bcb3cab250a9945a43c46c523ba9707f3d9e861667f390169fa234b");
    EXPECT_EQ(base::hex::encode(code_mac(key, binding, "joiner").finish()),
              "736d0a59ec78130e13e162c700c76e7165ed5954673461461bb0615837821fc0");

    // Rebuilds the proof with libsodium's own calls over one joined string, which shows that the
    // pieces are fed one after another with no separators or lengths between them.
    for (std::string_view role : {"host", "joiner"}) {
        SCOPED_TRACE(role);
        std::string input(CODE_PROOF_LABEL);
        input.append(reinterpret_cast<const char*>(binding.data()), binding.size());
        input += role;
        // The label takes 20 bytes and the binding 32; "host" adds 4 to make 56 and "joiner" adds
        // 6 to make 58.
        EXPECT_EQ(input.size(), role == "host" ? 56u : 58u);
        std::array<std::uint8_t, 32> separate{};
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, key.data(), key.size());
        crypto_auth_hmacsha256_update(&st, bytes_of(input).data(), input.size());
        crypto_auth_hmacsha256_final(&st, separate.data());
        EXPECT_EQ(code_mac(key, binding, role).finish(), separate);
        EXPECT_TRUE(code_mac(key, binding, role).verify(separate));

        // Three near misses follow: the right proof with a zero byte appended, its first 31 bytes,
        // and the full length with one bit changed in the last byte. A comparison of the common
        // prefix alone would let the first two through.
        std::vector<std::uint8_t> longer(separate.begin(), separate.end());
        longer.push_back(0);
        EXPECT_FALSE(code_mac(key, binding, role).verify(longer));
        EXPECT_FALSE(code_mac(key, binding, role).verify(std::span(separate).first(31)));
        separate[31] ^= 1;
        EXPECT_FALSE(code_mac(key, binding, role).verify(separate));
    }
}

// ---- B pairs with A's window ---------------------------------------------------------

TEST_F(PairingTest, TheRightCodeJoinsBAndAHoldsItsGrantAndAddress) {
    const base::Uuid host = pair_b(CODE, "127.0.0.1:7301");
    EXPECT_EQ(host, a_device_.id);
    // The host's side runs in the server, so its session has to end before A's store is examined.
    // An empty result means that it ended without an error.
    EXPECT_THAT(server().wait_results(1), ElementsAre(""));
    EXPECT_EQ(b_->context(), context_);
    // B stores the grants of both devices, its own and the host's.
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM grants"), 2);
    ASSERT_TRUE(grant_on_a(b_device_.id));
    EXPECT_EQ(grant_on_a(b_device_.id)->body.device, b_device_);
    EXPECT_THAT(peers(*a_), ElementsAre(Peer{b_device_.id, "127.0.0.1:7301"}));
    EXPECT_EQ(approver_->attempts(), 1);
    EXPECT_EQ(notices_, 1);
    EXPECT_THAT(recording_->entries(),
                ElementsAre("> pair_code_request", "< pair_code_exchange", "> pair_code_proof", "< paired"));
    const auto asked = approver_->asked();
    ASSERT_EQ(asked.size(), 1u);
    // The number is empty because the code already ties the two devices together; the operator has
    // nothing to compare.
    EXPECT_EQ(asked[0], (PairingRequest{"", b_device_}));
    // Joined now: the membership syncs.
    EXPECT_EQ(sync_routes(*b_, PeerRoutes{a_device_.id, {server().address()}},
                          [&](std::string_view) { return std::make_unique<TcpTransport>(clock_); }, *clock_),
              a_->state_hash());
}

// The host proves knowledge of the code first, so a joiner with the wrong code stops after
// `pair_code_exchange` and never sends its own proof. The host has counted the attempt by then,
// which keeps a guesser from trying codes at no cost.
TEST_F(PairingTest, AWrongCodeFailsOnTheJoinerBeforeItsProofAndCostsAnAttempt) {
    const std::string before = dump_b();
    struct Case {
        bool english;
        std::string text;
    };
    const std::vector<Case> cases = {
        {true, "wrong code or a different device; check the code and try again"},
        {false, "nieprawidłowy kod lub inne urządzenie; sprawdź kod i spróbuj ponownie"},
    };
    int attempt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        i18n::set_english(c.english);
        // A fresh recording for each case, or the entries of the first would still stand in front
        // of those of the second.
        recording_ = std::make_shared<peer_support::Recording>();
        EXPECT_EQ(pair_b_message("27182819"), c.text);
        EXPECT_THAT(recording_->entries(), ElementsAre("> pair_code_request", "< pair_code_exchange"));
        // Waits for the host to finish this session before its attempt count is read.
        server().wait_results(static_cast<std::size_t>(++attempt));
        EXPECT_EQ(approver_->attempts(), attempt);
    }
    EXPECT_FALSE(grant_on_a(b_device_.id));
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(dump_b(), before);
    EXPECT_EQ(notices_, 0);
}

// The joiner sees the same REJECTED whatever the cause, while the host's own result names it. The
// successful case has to stay last: after it B belongs to the log and could not try again.
TEST_F(PairingTest, TheHostsRefusalsAndALateYes) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string joiner;  // "" when paired
        std::string host;
    };
    const std::vector<Case> cases = {
        {"window closed", [&] { approver_->set_code(std::nullopt); }, REJECTED,
         "pairing closed or attempt limit reached"},
        {"attempts used up", [&] { approver_->set_code(CODE, 0); }, REJECTED,
         "pairing closed or attempt limit reached"},
        {"operator says no", [&] { approver_->set_answer(false); }, REJECTED, "pairing refused"},
        {"operator says yes after 80 s", [&] { approver_->before_answer([&] { clock_->advance(80'000); }); }, "",
         ""},
    };
    std::size_t sessions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The approver is shared by all the cases, so each starts by undoing what the previous one
        // arranged.
        approver_->set_code(CODE);
        approver_->set_answer(true);
        approver_->before_answer(nullptr);
        c.arrange();
        const std::string before = dump_b();
        // The comma drops the id that pair_b returns and leaves "", so both branches give a string
        // to compare with c.joiner. A pairing that fails here throws and ends the test.
        const std::string got = c.joiner.empty() ? (pair_b(CODE), "") : pair_b_message(CODE);
        EXPECT_EQ(got, c.joiner);
        // The server keeps the results of all its sessions, so the count waited for grows with
        // each case and back() is the current one.
        EXPECT_EQ(server().wait_results(++sessions).back(), c.host);
        if (!c.joiner.empty()) {
            EXPECT_EQ(dump_b(), before);
            EXPECT_FALSE(grant_on_a(b_device_.id));
        }
    }
    EXPECT_EQ(b_->context(), context_);
}

TEST_F(PairingTest, BadCodesAndAJoinedDeviceAreRefusedBeforeAnythingIsSent) {
    // A stream that must never be touched.
    class Untouched final : public PeerStream {
    public:
        // The interface hands out a deadline, so the stream needs a real one even though it must
        // carry no bytes.
        explicit Untouched(std::shared_ptr<base::Clock> clock) : cell_(SessionDeadline::after(clock, 30'000)) {}
        std::size_t read(std::span<std::uint8_t>) override {
            ADD_FAILURE() << "read";
            return 0;
        }
        std::size_t write(std::span<const std::uint8_t>) override {
            ADD_FAILURE() << "written";
            return 0;
        }
        void flush() override {}
        void extend(std::int64_t) override {}
        std::shared_ptr<SessionDeadline> deadline() const override { return cell_; }

    private:
        std::shared_ptr<SessionDeadline> cell_;
    };
    // Every call gets a new stream, since the request takes ownership of it.
    auto attempt = [&](std::string_view code) {
        return message_of(
            [&] { (void)request_pairing_code(*b_, std::make_unique<Untouched>(clock_), std::nullopt, code, {}); });
    };
    i18n::set_english(true);
    // Besides wrong lengths, this holds eight characters with a space among them, eight
    // Arabic-Indic digits and seven digits with a letter. Only eight ASCII digits count as a code.
    for (std::string_view code : {"1234567", "123456789", "1234 678", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
                                  "", "1234567a"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(attempt(code), "the code must have 8 digits");
    }
    i18n::set_english(false);
    EXPECT_EQ(attempt("1234567"), "kod musi mieć 8 cyfr");

    // Once B is a member, even the malformed code "x" gets the membership answer, so that check
    // comes before the one on the code.
    b_->join(context_, a_->issue_grant(b_device_, std::nullopt));
    EXPECT_EQ(attempt("x"), "urządzenie już należy do dziennika");
    i18n::set_english(true);
    EXPECT_EQ(attempt(CODE), "the device already belongs to the log");
}

TEST_F(PairingTest, TheHostChecksTheBindingAndTheRecordBeforeItCountsAnAttempt) {
    i18n::set_english(true);
    // The window is closed for the whole test. A record that passes the checks therefore ends in
    // the window's refusal, while a bad one ends in its own.
    approver_->set_code(std::nullopt);
    const std::string secret = b_secret();
    std::string off = b_device_.transport_key;
    // Changes one digit and keeps the key well formed, so only the comparison with the key that
    // opened the channel can refuse it.
    off.back() = off.back() == '0' ? '1' : '0';
    struct Case {
        std::string name;
        model::Device device;
        std::string host;
    };
    auto with = [&](auto change) {
        model::Device d = b_device_;
        change(d);
        return d;
    };
    // The limit on the name is tried from both sides: 65 bytes are refused as an invalid device,
    // 64 pass on to the closed window.
    const std::vector<Case> cases = {
        {"key off by one", with([&](model::Device& d) { d.transport_key = off; }),
         "pairing transport binding mismatch"},
        {"empty name", with([](model::Device& d) { d.name.clear(); }), "invalid device"},
        {"65 bytes", with([](model::Device& d) { d.name = std::string(65, 'n'); }), "invalid device"},
        {"nil id", with([](model::Device& d) { d.id = base::Uuid(); }), "invalid device"},
        {"bad signing key", with([](model::Device& d) { d.signing_key = std::string(64, 'G'); }),
         "public key must be lowercase hex of 32 bytes"},
        // Past both checks: the closed window answers.
        {"64 bytes", with([](model::Device& d) { d.name = std::string(64, 'n'); }),
         "pairing closed or attempt limit reached"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Channel ch = raw_client(secret);
        // The exchange is filler that no case gets to use: even the last one is refused by the
        // window before the exchange is looked at.
        ch.send(message::PairCodeRequest{cases[i].device, std::vector<std::uint8_t>(33, 1), std::nullopt});
        EXPECT_EQ(message_of([&] { (void)ch.recv(); }), REJECTED);
        EXPECT_EQ(server().wait_results(i + 1).back(), cases[i].host);
        // The count stays at 0 through all the refused records and becomes 1 with the last case,
        // which reaches the window even though it is closed.
        EXPECT_EQ(approver_->attempts(), i + 1 == cases.size() ? 1 : 0);
    }
}

// The test plays the joiner by hand over a raw channel, so it can send what the real joiner would
// not. Each case breaks one step: the exchange, the kind of message that follows, or the bytes of
// the proof.
TEST_F(PairingTest, TheHostRefusesAnExchangeOrProofItCannotUse) {
    const kelvorn::test::InEnglish in_english;
    const std::string secret = b_secret();
    struct Case {
        std::string name;
        std::function<std::vector<std::uint8_t>(crypto::Spake2&)> exchange;
        std::function<Message(Channel&)> answer;  // to the host's exchange
        std::string host;
    };
    auto proof_of = [](std::vector<std::uint8_t> bytes) { return Message(message::PairCodeProof{std::move(bytes)}); };
    // The first case has the right length and the joiner's side byte `A`, so the 32 zero bytes
    // behind it are what is refused. It has no answer, because the host ends the session at the
    // exchange.
    const std::vector<Case> cases = {
        {"not a point",
         [](crypto::Spake2&) {
             std::vector<std::uint8_t> m(33, 0);
             m[0] = 'A';
             return m;
         },
         nullptr, "invalid code exchange"},
        {"an ack for a proof", [](crypto::Spake2& s) { return s.start(); },
         [](Channel&) { return Message(message::Ack{"x"}); }, "missing code proof"},
        {"a proof of zeros", [](crypto::Spake2& s) { return s.start(); },
         [&](Channel&) { return proof_of(std::vector<std::uint8_t>(32, 0)); }, "invalid code proof"},
        {"a proof of 31 bytes", [](crypto::Spake2& s) { return s.start(); },
         [&](Channel&) { return proof_of(std::vector<std::uint8_t>(31, 0)); }, "invalid code proof"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Side a is the joiner, and both ends give the two names in the same order, joiner first;
        // otherwise even equal codes would lead to different keys.
        crypto::Spake2 spake(crypto::Spake2::Side::a, bytes_of(CODE), SPAKE2_JOINER, SPAKE2_HOST);
        Channel ch = raw_client(secret);
        ch.send(message::PairCodeRequest{b_device_, cases[i].exchange(spake), std::nullopt});
        if (cases[i].answer) {
            // The host's exchange has to be taken off the channel before the answer, or the recv
            // below would return it in place of the refusal.
            ASSERT_TRUE(std::holds_alternative<message::PairCodeExchange>(ch.recv()));
            ch.send(cases[i].answer(ch));
        }
        EXPECT_EQ(message_of([&] { (void)ch.recv(); }), REJECTED);
        EXPECT_EQ(server().wait_results(i + 1).back(), cases[i].host);
    }
    EXPECT_FALSE(grant_on_a(b_device_.id));
    // The operator is asked only after a valid proof, so none of these joiners can raise a
    // question on the host.
    EXPECT_TRUE(approver_->asked().empty());
}

// An address the host cannot use does not spoil the pairing: B gets its grant, and just the row in
// peers is left out.
TEST_F(PairingTest, AnAddressWithALineFeedPairsWithoutAPeersRow) {
    EXPECT_EQ(pair_b(CODE, "127.0.0.1:7301\n"), a_device_.id);
    server().wait_results(1);
    EXPECT_TRUE(grant_on_a(b_device_.id));
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM peers"), 0);
}

// ---- crafted answers to a real joiner --------------------------------------------------

TEST_F(PairingTest, TheJoinerChecksWhatACraftedHostAnswers) {
    i18n::set_english(true);
    // The grants are signed with A's real authority key, so a refusal below comes from which
    // grants are present and not from a bad signature.
    const crypto::Signer authority = crypto::Signer::from_secret(a_->identity().authority_secret->view());
    const auto b_grant = collection_support::grant(context_.collection, b_device_, authority);
    // The same transport key under a new id gives the joiner two grants that both fit the host it
    // is talking to.
    model::Device twin = a_device_;  // another record under the host's key
    twin.id = base::Uuid::v4();
    twin.name = "twin";
    const auto twin_grant = collection_support::grant(context_.collection, twin, authority);
    const auto a_grant = a_->grant();

    struct Case {
        std::string name;
        std::function<void(std::vector<std::uint8_t>&)> spoil;  // the host's SPAKE2 message
        std::vector<crypto::Signed<model::Grant>> grants;
        std::string joiner;  // "" when paired
    };
    // The expected id in the last case is the twin's, because its grant stands before A's: the
    // first grant with the host's key names the host. That case also has to be last, since B is
    // joined afterwards.
    const std::vector<Case> cases = {
        {"no grant for B", nullptr, {a_grant}, "no permission for this device"},
        {"no grant with the host's key", nullptr, {b_grant}, "no host permission"},
        {"32 bytes", [](std::vector<std::uint8_t>& m) { m.pop_back(); }, {}, "invalid code exchange"},
        {"side A", [](std::vector<std::uint8_t>& m) { m[0] = 0x41; }, {}, "invalid code exchange"},
        {"two grants with the host's key", nullptr, {b_grant, twin_grant, a_grant}, ""},
    };
    const std::string a_secret(a_->identity().transport_secret.view());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = dump_b();
        // This handler is the host's half of the protocol written out, with two places where it
        // can go wrong: the exchange it sends and the grants it hands over.
        sync_test::RawServer host(a_secret, clock_, [&](Channel& ch) {
            Message first = ch.recv();
            const auto& request = std::get<message::PairCodeRequest>(first);
            crypto::Spake2 spake(crypto::Spake2::Side::b, bytes_of(CODE), SPAKE2_JOINER, SPAKE2_HOST);
            std::vector<std::uint8_t> out = spake.start();
            // The key depends on the joiner's exchange, so the request has to be read first. The
            // proof also covers this channel's handshake hash, so it would not fit any other
            // session.
            const base::SecretBuffer key = spake.finish(request.exchange);
            const auto proof = code_mac(key.bytes(), ch.handshake_hash(), "host").finish();
            // Spoiled after the key and the proof are computed, so the altered exchange is the
            // only thing wrong. Popping one byte leaves 32 of 33, and 0x41 is the `A` of the
            // joiner's own side.
            if (c.spoil) c.spoil(out);
            ch.send(message::PairCodeExchange{out, std::vector<std::uint8_t>(proof.begin(), proof.end())});
            // The joiner refuses a spoiled exchange and sends no proof, so waiting for one here
            // would only end in an error.
            if (c.spoil) return;
            (void)ch.recv();
            ch.send(message::Paired{context_, c.grants});
        });
        std::string got;
        base::Uuid host_id;
        got = message_of([&] { host_id = pair_b(CODE, std::nullopt, host.address()); });
        // Lets the handler finish before the results are checked, as it refers to this round's
        // variables.
        host.join();
        if (c.joiner.empty()) {
            EXPECT_EQ(got, "(no error)");
            EXPECT_EQ(host_id, twin.id);
            EXPECT_EQ(b_->context(), context_);
        } else {
            EXPECT_EQ(got, c.joiner);
            EXPECT_EQ(dump_b(), before);
        }
    }
}

// ---- operator approval ---------------------------------------------------------------

TEST_F(PairingTest, OperatorApprovalShowsTheSessionsNumberAndRefuseAllRefuses) {
    const kelvorn::test::InEnglish in_english;
    const std::string secret = b_secret();
    {
        Channel ch = raw_client(secret, a_device_.transport_key);
        ch.send(message::PairRequest{std::string(MESH_PROTOCOL), b_device_, "10.0.0.2:7300"});
        const Message answer = ch.recv();
        ASSERT_TRUE(std::holds_alternative<message::Paired>(answer));
        const auto& paired = std::get<message::Paired>(answer);
        EXPECT_EQ(paired.context, context_);
        EXPECT_EQ(paired.grants.size(), 2u);
        const auto& hash = ch.handshake_hash();
        // The number is derived from the handshake hash, which is equal at both ends. Two devices
        // showing the same number are therefore on the same channel, with nobody in between.
        const std::string number =
            crypto::pairing_number(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
        const auto asked = approver_->asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], (PairingRequest{number, b_device_}));
        EXPECT_EQ(number.size(), 6u);
        EXPECT_EQ(server().wait_results(1).back(), "");
        EXPECT_THAT(peers(*a_), ElementsAre(Peer{b_device_.id, "10.0.0.2:7300"}));
    }

    auto c = collection_support::new_device("charlie");
    // A second server over the same profile of A, this time with an approver that refuses
    // everything. Its results are counted from 1 again.
    peer_support::PeerServer refusing(root_ / "a", secure_, clock_, std::make_shared<RefuseAll>());
    struct Case {
        std::string name;
        Message request;
        std::string host;
    };
    // Only the first case gets as far as the approver's plain refusal. A different protocol and a
    // record whose key is not the channel's are turned away as such, and a code request finds no
    // open window.
    const std::vector<Case> cases = {
        {"pair_request", message::PairRequest{std::string(MESH_PROTOCOL), b_device_, std::nullopt},
         "pairing refused on the other device"},
        {"other protocol", message::PairRequest{"kelvorn/mesh/14", b_device_, std::nullopt}, "invalid pairing request"},
        {"another key", message::PairRequest{std::string(MESH_PROTOCOL), c.device, std::nullopt},
         "pairing transport binding mismatch"},
        {"pair_code_request", message::PairCodeRequest{b_device_, std::vector<std::uint8_t>(33, 1), std::nullopt},
         "pairing closed or attempt limit reached"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        TcpTransport t(clock_);
        // The client dials without an expected host key, so the handshake goes through and the
        // refusal has to come from the request.
        Channel ch = Channel::handshake_with(t.dial(refusing.address()), secret, std::nullopt, {}, clock_);
        ch.send(cases[i].request);
        EXPECT_EQ(message_of([&] { (void)ch.recv(); }), REJECTED);
        EXPECT_EQ(refusing.wait_results(i + 1).back(), cases[i].host);
    }
}

// ---- the wait for the operator on a stream that lives 30 s ----------------------------

TEST_F(PairingTest, ACodePairingSurvivesAnOperatorWhoAnswersAfterTheStreamsFirst30Seconds) {
    // The clock jumps by 60 s while the host waits for its operator, twice the 30 s the stream
    // starts with. The pairing can finish only if the deadline is extended for that wait.
    approver_->before_answer([&] { clock_->advance(60'000); });
    auto [joiner_end, host_end] = MemoryStream::pair(clock_, 30'000);
    // Both ends block on each other, so the host needs its own thread, with its own store object
    // opened on A's directory. The lambda is mutable because it gives its stream away.
    auto host = std::async(std::launch::async, [&, stream = std::move(host_end)]() mutable {
        return message_of([&] {
            store::Store a = store::Store::open_with_secure_store(root_ / "a", secure_);
            a.set_clock(clock_);
            serve_connection_approved(a, std::move(stream), *approver_);
        });
    });
    // joiner_end is a structured binding, and capturing one directly is not portable; the init
    // capture gives the lambda an ordinary reference.
    std::string joined = message_of([&, &joiner_end = joiner_end] {
        EXPECT_EQ(request_pairing_code(*b_, std::move(joiner_end), std::nullopt, CODE, [&] { ++notices_; }),
                  a_device_.id);
    });
    EXPECT_EQ(joined, "(no error)");
    // get() waits for the host's thread and yields its error text, so a failure on that side is
    // not lost.
    EXPECT_EQ(host.get(), "(no error)");
    EXPECT_EQ(b_->context(), context_);
    EXPECT_EQ(notices_, 1);
}

// ---- faults on the wire ----------------------------------------------------------------

TEST_F(PairingTest, EveryFaultOnTheWireLeavesTheJoinerUnchangedOrJoined) {
    peer_support::FaultProxy proxy(server().port());
    // A fixed seed gives the same sequence of random values in each run, and the trace names the
    // plan in use, so a failing round can be repeated.
    std::mt19937 rng(4242);
    std::size_t sessions = 0;
    for (int i = 0; i < 24; ++i) {
        const peer_support::Plan plan = peer_support::Plan::random(rng);
        SCOPED_TRACE(plan.text());
        proxy.set_plan(plan);
        // A new joiner for each round, because one that has joined cannot ask again and would make
        // the later rounds meaningless.
        store::Store joiner =
            store::Store::init_with_secure_store(root_ / ("j" + std::to_string(i)), "juliet", false, secure_);
        joiner.set_clock(clock_);
        const model::Device device = joiner.identity().device;
        const std::string before = collection_support::dump(joiner.connection());
        const std::string got = message_of([&] {
            (void)request_pairing_code(joiner, dial_pairing(proxy.address(), clock_), std::nullopt, CODE, {});
        });
        // A session that is cut still ends with a result on the host, so each round adds exactly
        // one. Waiting for it settles A's store before the grant is looked up.
        server().wait_results(++sessions);
        // B has to end in one of two states: a full member whose grant A also holds, or byte for
        // byte as before. On failure nothing is asserted about A, which may already have stored
        // the grant.
        if (got == "(no error)") {
            EXPECT_EQ(joiner.context(), context_);
            EXPECT_TRUE(grant_on_a(device.id));
        } else {
            EXPECT_EQ(collection_support::dump(joiner.connection()), before) << got;
        }
    }

    // Cut after the approval: A holds the grant, B does not; a new window
    // pairs B, and A still holds one grant with the same text.
    proxy.set_plan(peer_support::Plan{peer_support::Fault::cut, true, 3, 0});
    const std::string before = dump_b();
    EXPECT_NE(message_of([&] {
                  (void)request_pairing_code(*b_, dial_pairing(proxy.address(), clock_), std::nullopt, CODE, {});
              }),
              "(no error)");
    server().wait_results(++sessions);
    EXPECT_EQ(dump_b(), before);
    // Kept as text so that the comparison after the second pairing notices both a grant issued
    // anew and an additional row.
    const std::string text = collection_support::rows_of(a_->connection(), "SELECT json FROM grants WHERE id='" +
                                                                               b_device_.id.to_string() + "'");
    ASSERT_FALSE(text.empty());
    // Goes straight to the server this time, past the proxy with its cut. B kept nothing from the
    // failed try, so it can ask again as a new device.
    EXPECT_EQ(pair_b(CODE), a_device_.id);
    EXPECT_EQ(collection_support::rows_of(a_->connection(),
                                          "SELECT json FROM grants WHERE id='" + b_device_.id.to_string() + "'"),
              text);
}

}  // namespace
}  // namespace kelvorn::network::pairing_test
