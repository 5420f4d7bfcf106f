// HKDF and the SPAKE2 exchange of pairing by code: golden rows made with
// python3-spake2 0.8 and fixed entropy, the refusals of `finish`, and live
// exchanges against that independent implementation.
#include "test_paths.hpp"
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <sstream>

#include "../support/real_component.hpp"
#include "crypto/spake2.hpp"
#include "support.hpp"

namespace kelvorn::crypto {
namespace {

// SPAKE2 hashes both identities into the session key, so the golden keys below hold only for these
// exact strings.
constexpr std::string_view ID_A = "kelvorn-joiner-v1";
constexpr std::string_view ID_B = "kelvorn-host-v1";

// The span borrows the characters, so the text behind it must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string hex(std::span<const std::uint8_t> b) { return base::hex::encode(b); }
std::vector<std::uint8_t> unhex(std::string_view h) { return base::hex::decode(h); }

// Fills whatever length is asked for, so the helper does not depend on how many bytes a draw
// takes.
Spake2::Entropy repeated(std::uint8_t byte) {
    return [byte](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), byte); };
}

// Both roles get the identities in the same order, A then B, whichever side is built. Swapping
// them for one side would make the two keys differ.
Spake2 side(Spake2::Side s, std::string_view code, Spake2::Entropy entropy = {}) {
    return Spake2(s, bytes_of(code), ID_A, ID_B, std::move(entropy));
}

// Gives the error text of a refused message. A message that gets through yields "accepted", so a
// missing refusal shows up as a readable mismatch. The exchange is taken by reference because
// finish changes its state, and callers go on to check that state.
std::string refusal(Spake2& spake, std::span<const std::uint8_t> message) {
    try {
        (void)spake.finish(message);
    } catch (const Error& e) {
        return e.full_message();
    }
    return "accepted";
}

TEST(Hkdf, MatchesTheRfcVectorsWithAndWithoutSalt) {
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    std::vector<std::uint8_t> salt(13);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    const std::string info = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
    // 42 bytes are more than one SHA-256 block of 32, so the output takes a whole first block and
    // 10 bytes of a second. This covers the chaining between blocks as well as the final cut.
    EXPECT_EQ(hex(hkdf_sha256(salt, ikm, info, 42).bytes()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // With an empty salt HKDF uses 32 zero bytes as the key of its extract step. The 48-byte
    // request further down again ends inside the second block.
    EXPECT_EQ(hex(hkdf_sha256({}, ikm, "", 42).bytes()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // The password stretch of SPAKE2, as python3-hkdf computes it.
    EXPECT_EQ(hex(hkdf_sha256({}, bytes_of("12345678"), "SPAKE2 pw", 48).bytes()),
              "c003634c396df29cbf5d558235aa5b6452e38cedcda178fd852650d39466d0383cdf007c09329bdb4688ed98dcfa8bfd");
}

TEST(Spake2, TheFixedPointsAreMainSubgroupPoints) {
    EXPECT_EQ(hex(Spake2::M), "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
    EXPECT_EQ(hex(Spake2::N), "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
    // libsodium returns 1 only for a canonical encoding of a point on the curve that lies in the
    // main subgroup and is not of small order.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(Spake2::M.data()), 1);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(Spake2::N.data()), 1);
}

TEST(Spake2, FixedEntropyReproducesTheOraclesMessagesAndKeys) {
    // The messages a and b are 33 bytes in hex: a side byte, 0x41 for 'A' or 0x42 for 'B', then a
    // 32-byte curve element. The key is 32 bytes.
    struct Row {
        std::string code, a, b, key;
    };
    // python3-spake2 0.8, entropy 64 × 0x01 for A and 64 × 0x02 for B.
    const std::vector<Row> rows = {
        {"12345678", "412f88121c6633cea7fb5f4dc85c66732298c36c25a86cf5031306efaf89f36f2e",
         "42c15f96673d542e6a6b90d24dce0458b0cb5f00a39275819ea4facd5e050cde2f",
         "efc20c999d781428115435ae49b0c5f89d5272eaef345be0955e80f796555c5a"},
        {"00000000", "41aab10004018abe14cfc827bdc336a79be6124c8baa2f004497aa415fff82888e",
         "428f78ccb8451b3a94368239c837e632862f4414d78565812359ce01a75fee0d65",
         "846c4014bc3db3434fb5e7fe8dd74b9769ca06f66810aee50c7c277aef6c4c38"},
        {"99999999", "41da0baf1a2eb46d8f47a2ea02fe1ced19564133b1fc028dc36c656a7827ae578b",
         "427d64e7f8552d5f9a268625050d21bbfe0f8eaa289d14c6bd311375d96a215c1c",
         "076e29745d0b3be6fe7e51eada9c3f707ed3acb278a303d893690b8e2f4b8595"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        Spake2 a = side(Spake2::Side::a, row.code, repeated(1));
        Spake2 b = side(Spake2::Side::b, row.code, repeated(2));
        // Both sides start before either finishes, because each finish needs the message of the
        // other side.
        const auto ma = a.start();
        const auto mb = b.start();
        EXPECT_EQ(hex(ma), row.a);
        EXPECT_EQ(hex(mb), row.b);
        EXPECT_EQ(hex(a.finish(mb).bytes()), row.key);
        EXPECT_EQ(hex(b.finish(ma).bytes()), row.key);
    }
    // The scalar comes from the code alone, so it can be read before start and without fixed
    // entropy.
    EXPECT_EQ(hex(side(Spake2::Side::a, "12345678").password_scalar().bytes()),
              "ec2daaefb2e2f277534b83357182b40b24146ce679754e6df9582938286b6b08");
}

TEST(Spake2, DifferentCodesGiveDifferentKeysAndEachStepRunsOnce) {
    Spake2 a = side(Spake2::Side::a, "12345678");
    Spake2 b = side(Spake2::Side::b, "12345679");
    const auto ma = a.start();
    const auto mb = b.start();
    // Codes that differ in one digit raise no error here. Both sides finish normally, and the
    // mismatch shows only when their keys are compared.
    EXPECT_NE(hex(a.finish(mb).bytes()), hex(b.finish(ma).bytes()));
    EXPECT_THROW((void)a.start(), Error);
    EXPECT_THROW((void)a.finish(mb), Error);

    // The message itself is usable, so the refusal comes from the missing start.
    Spake2 unstarted = side(Spake2::Side::a, "12345678");
    EXPECT_THROW((void)unstarted.finish(mb), Error);
}

TEST(Spake2, FinishRefusesEveryUnusableMessage) {
    // Points of small order and a non-canonical encoding (y = p + 1).
    const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
    const std::string order8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
    const std::string noncanonical = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    // The helper uses the same code as the side under test, so its unaltered message would be
    // acceptable and each refusal comes from the change made to it.
    Spake2 helper = side(Spake2::Side::b, "12345678", repeated(2));
    const auto valid = helper.start();
    std::array<std::uint8_t, 32> mixed{};
    // Adding 1 skips the side byte. The sum is on the curve and not of small order, yet it lies
    // outside the main subgroup, so a check for small order alone would let it through.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), valid.data() + 1, unhex(order8).data()), 0);

    struct Case {
        std::string name;
        // A function rather than fixed bytes, because two cases depend on the live exchange: one
        // reflects its own element, the other needs its password scalar.
        std::function<std::vector<std::uint8_t>(Spake2& a, const std::vector<std::uint8_t>& own)> message;
    };
    // Builds a message in the wire layout, one side byte and then the element, so a case can vary
    // either part by itself.
    auto from = [](char side_byte, std::span<const std::uint8_t> element) {
        std::vector<std::uint8_t> m{static_cast<std::uint8_t>(side_byte)};
        m.insert(m.end(), element.begin(), element.end());
        return m;
    };
    const std::vector<Case> cases = {
        {"32 bytes", [&](Spake2&, auto&) { return std::vector<std::uint8_t>(valid.begin(), valid.end() - 1); }},
        {"34 bytes",
         [&](Spake2&, auto&) {
             // Works on a copy, since later cases reuse the valid message.
             auto m = valid;
             m.push_back(0);
             return m;
         }},
        {"side A sent to A", [&](Spake2&, auto&) { return from('A', std::span(valid).subspan(1)); }},
        {"side C", [&](Spake2&, auto&) { return from('C', std::span(valid).subspan(1)); }},
        {"own element reflected", [&](Spake2&, auto& own) { return from('B', std::span(own).subspan(1)); }},
        {"identity", [&](Spake2&, auto&) { return from('B', unhex(identity)); }},
        {"low order", [&](Spake2&, auto&) { return from('B', unhex(order8)); }},
        {"non-canonical", [&](Spake2&, auto&) { return from('B', unhex(noncanonical)); }},
        {"valid plus low order", [&](Spake2&, auto&) { return from('B', mixed); }},
        {"Y* = wN",
         [&](Spake2& a, auto&) {
             std::array<std::uint8_t, 32> wn{};
             // Side A removes the blinding by subtracting w times N from the element it receives.
             // Sending exactly that product leaves the identity, and the shared point would no
             // longer depend on A's secret. The variant without clamping is needed because
             // clamping would alter w and give a different multiple.
             EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), a.password_scalar().data(), Spake2::N.data()),
                       0);
             return from('B', wn);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh side for each case, because finish can be used once. Fixed entropy keeps its own
        // element the same throughout.
        Spake2 a = side(Spake2::Side::a, "12345678", repeated(1));
        const auto own = a.start();
        // The different faults share one message, so the caller cannot tell which check failed.
        // The valid message tried next can then fail only because the exchange is used up.
        EXPECT_EQ(refusal(a, c.message(a, own)), INVALID_CODE_EXCHANGE);
        // The refused exchange is spent.
        EXPECT_THROW((void)a.finish(valid), Error);
    }
}

TEST(Spake2, AZeroScalarIsDrawnAgain) {
    int calls = 0;
    // l itself, big-endian in 64 bytes, reduces to zero; then ones.
    const auto order = unhex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    Spake2 a(Spake2::Side::a, bytes_of("12345678"), ID_A, ID_B, [&](std::span<std::uint8_t> out) {
        // Zeros fill the high half first, so the 64 bytes read as a big-endian number equal l
        // exactly once its 32 bytes are copied to the end.
        std::fill(out.begin(), out.end(), 0);
        if (calls++ == 0)
            std::copy(order.begin(), order.end(), out.end() - 32);
        else
            std::fill(out.begin(), out.end(), 1);
    });
    // This is the golden message of side A for the same code with entropy of ones, which shows
    // that the second draw fully replaces the first.
    EXPECT_EQ(hex(a.start()), "412f88121c6633cea7fb5f4dc85c66732298c36c25a86cf5031306efaf89f36f2e");
    EXPECT_EQ(calls, 2);
}

// ---- against python3-spake2 --------------------------------------------------------

class IntegrationSpake2 : public ::testing::Test {
protected:
    void SetUp() override {
        // Probes the same interpreter path that oracle runs later. A missing interpreter and a
        // missing module both give a non-zero status.
        if (test::run("/usr/bin/python3 -c 'import spake2' 2>&1").status != 0)
            KELVORN_REAL_COMPONENT_UNAVAILABLE("python3-spake2 is not installed");
    }
    // The oracle's side, finishing with `other`: its lines by name.
    std::map<std::string, std::string> oracle(const std::string& which, const std::string& code,
                                              const std::vector<std::uint8_t>& other) {
        // Error output is merged into the captured text, so a failing script explains itself in
        // the test's message. The code goes in unquoted, which works because the callers pass
        // plain digits.
        const auto r = test::run("/usr/bin/python3 '" + std::string(KELVORN_TEST_DATA) + "/spake2_peer.py' --side " +
                                 which + " --code " + code + " --other " + hex(other) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            // A line "key 12ab" is stored as "12ab" under "key". A line without a blank becomes a
            // name with an empty value, and a repeated name keeps its last value.
            lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        return lines;
    }
};

TEST_F(IntegrationSpake2, OurSidesAgreeWithTheOraclesInBothRoles) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Spake2 a = side(Spake2::Side::a, "31415926");
        // Our message has to exist first: the script is given it on the command line and returns
        // its own message and the key in a single run.
        const auto ma = a.start();
        auto theirs = oracle("B", "31415926", ma);
        // Stops before finish is given an empty message. If the script reported a failure, its
        // text is shown.
        ASSERT_TRUE(theirs.count("message") && theirs.count("key")) << theirs["failed"];
        EXPECT_EQ(hex(a.finish(unhex(theirs["message"])).bytes()), theirs["key"]);

        // The roles are now reversed, with another code, so that both the A and the B path of our
        // side are checked.
        Spake2 b = side(Spake2::Side::b, "27182818");
        const auto mb = b.start();
        theirs = oracle("A", "27182818", mb);
        ASSERT_TRUE(theirs.count("message") && theirs.count("key")) << theirs["failed"];
        EXPECT_EQ(hex(b.finish(unhex(theirs["message"])).bytes()), theirs["key"]);
    }
}

}  // namespace
}  // namespace kelvorn::crypto
