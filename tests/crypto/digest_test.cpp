/*
 * Checks SHA-256 over raw bytes and the digests of records built on it. canonical turns a record,
 * list or tuple into compact JSON with sorted object members, and digest is hash_bytes over that
 * text, so equal records share a digest however they were written. The expected texts are spelled
 * out because a change in a single byte of the layout would change the digests.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace kelvorn::crypto {
namespace {

using test::Note;

TEST(Hash, Sha256OfKnownInputs) {
    EXPECT_EQ(hash_bytes(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_bytes(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One zero byte is not the same as no input: the length comes from the span.
    const std::uint8_t zero[1] = {0};
    EXPECT_EQ(hash_bytes(std::span<const std::uint8_t>(zero)),
              "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// The one-shot hash and the streaming one come from different libraries; every
// length around the 64-byte block and its 56-byte padding limit must agree, on
// any thread, and a long input must match its published value.
TEST(Hash, OneShotAgreesWithTheStreamAtEveryBlockBoundary) {
    std::string input;
    for (std::size_t n = 0; n <= 300; ++n) {
        Sha256Stream stream;
        stream.update(input);
        ASSERT_EQ(hash_bytes(input), stream.finish()) << n << " bytes";
        // Grows the input by one byte after each comparison, so length 0 is tested first and 300
        // last. The values run 7, 138, 13 and so on; as 131 is odd, the first 256 bytes all
        // differ.
        input.push_back(static_cast<char>((n * 131 + 7) & 0xff));
    }
    EXPECT_EQ(hash_bytes(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            // Each thread writes only its own element and the vector is not resized meanwhile, so
            // no lock is needed; the joins come before the results are read.
            for (int i = 0; i < 1000; ++i) seen[t] = hash_bytes(std::string_view("abc"));
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Canonical, SortsMembersAndKeepsTextAsUtf8) {
    // The count is the largest 64-bit unsigned value, which a double could not hold exactly.
    const Note n{"Zażółć\tgęślą /jaźń\x1f", 18446744073709551615u, std::nullopt, {"b", "a"}};
    EXPECT_EQ(canonical(n),
              "{\"count\":18446744073709551615,\"items\":[\"b\",\"a\"],\"label\":null,"
              "\"text\":\"Zażółć\\tgęślą /jaźń\\u001f\"}");
    EXPECT_EQ(digest(n), hash_bytes(canonical(n)));
}

TEST(Canonical, EqualRecordsGiveEqualDigestsAndAnyChangeChangesIt) {
    const Note a = test::sample_note();
    // The same record read back from a text in another member order and layout.
    const auto b = json::read_text<Note>(
        "[\"Za\\u017c\\u00f3\\u0142\\u0107\\tg\\u0119\\u015bl\\u0105 \\/ja\\u017a\\u0144\", "
        "18446744073709551615, null, [\"b\", \"a\"]]");
    EXPECT_EQ(canonical(a), canonical(b));
    EXPECT_EQ(digest(a), digest(b));
    Note c = a;
    c.items = {"B", "a"};
    EXPECT_NE(digest(c), digest(a));
    c = a;
    // An empty label is written as "" and a missing one as null, so the digests differ.
    c.label = "";
    EXPECT_NE(digest(c), digest(a));
}

TEST(Canonical, EnvelopeHasBodySignatureSigner) {
    // The initialiser gives the signer before the signature; canonical sorts them the other way
    // round.
    const Signed<Note> e{Note{"t", 0, "l", {}}, "s1", "s2"};
    EXPECT_EQ(canonical(e), R"({"body":{"count":0,"items":[],"label":"l","text":"t"},"signature":"s2","signer":"s1"})");
}

// Stands for a UUID key: written through its text.
struct Id {
    std::string text;
    std::string to_string() const { return text; }
    friend bool operator<(const Id& a, const Id& b) { return a.text < b.text; }
};

TEST(ListAndTupleDigests, AreDigestsOfOneArray) {
    const Note n{"t", 2, std::nullopt, {}};
    const std::string nc = canonical(n);
    const std::optional<std::uint64_t> none;
    const std::optional<std::uint64_t> freq = 14074000;
    const std::map<std::string, std::vector<std::string>> sources = {{"z", {"b", "a"}}, {"a", {}}};
    const std::map<Id, int> by_id = {{{"2"}, 2}, {{"1"}, 1}};

    struct Case {
        std::string canonical;
        std::string digest;
        std::string expected;
    };
    const Case cases[] = {
        {canonical(tuple(n, nullptr)), digest(tuple(n, nullptr)), "[" + nc + ",null]"},
        {canonical(tuple(std::string("W1AW"), "credit/1", freq, none, -3, true)),
         digest(tuple(std::string("W1AW"), "credit/1", freq, none, -3, true)),
         R"(["W1AW","credit/1",14074000,null,-3,true])"},
        {canonical(tuple(sources, by_id)), digest(tuple(sources, by_id)), R"([{"a":[],"z":["b","a"]},{"1":1,"2":2}])"},
        {canonical(list(std::vector<Note>{n, n})), digest(list(std::vector<Note>{n, n})), "[" + nc + "," + nc + "]"},
        {canonical(list(std::vector<Note>{})), digest(list(std::vector<Note>{})), "[]"},
        {canonical(tuple()), digest(tuple()), "[]"},
    };
    // Comparing the digest with the hash of the expected text, not of c.canonical, ties both
    // functions to the same bytes. An empty optional becomes null, one with a value becomes the
    // bare number, and an empty tuple and an empty list both give [].
    for (const auto& c : cases) {
        EXPECT_EQ(c.canonical, c.expected);
        EXPECT_EQ(c.digest, hash_bytes(c.expected));
    }
    // A list keeps its order.
    const Note m{"u", 3, std::nullopt, {}};
    EXPECT_NE(digest(list(std::vector<Note>{n, m})), digest(list(std::vector<Note>{m, n})));
}

}  // namespace
}  // namespace kelvorn::crypto
