// The bundle's JSON form: every key always written, the key rules of the reader,
// and round trips that leave every element's text and digest as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "../rules/support.hpp"
#include "store/bundle.hpp"
#include "support.hpp"

namespace kelvorn::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::message_of;

constexpr std::string_view EMPTY =
    R"({"grants":[],"revocations":[],"events":[],"packs":[],"links":[],"presets":[],)"
    R"("settings":[],"routes":[],"claims":[],"peer_claims":[],"proofs":[]})";

const crypto::Signer& signer() {
    static const crypto::Signer s =
        crypto::Signer::from_secret("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    return s;
}

base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text); }

// A signed envelope of a kept body given as text, as a peer would have sent it.
template <class T>
crypto::Signed<T> kept_signed(std::string_view body) {
    return crypto::Signed<T>::create(T::from_text(body), signer(), "kelvorn/test/1");
}

// One element in every list, each of a different kind of content.
Bundle full_bundle() {
    const base::Uuid collection = uuid("11111111-1111-4111-8111-111111111111");
    const base::Uuid device = uuid("22222222-2222-4222-8222-222222222222");
    Bundle b;
    model::Device d{device, "radio", signer().public_key(), std::string(64, 'a')};
    b.grants.push_back(crypto::Signed<model::Grant>::create(model::Grant{collection, d}, signer(), crypto::tag::grant));
    b.revocations.push_back(crypto::Signed<model::Revocation>::create(
        model::Revocation{collection, device, 3, std::string(64, 'b')}, signer(), crypto::tag::revocation));
    model::Event e;
    e.format = std::string(model::EVENT_FORMAT);
    e.event_id = uuid("33333333-3333-4333-8333-333333333333");
    e.collection_id = collection;
    e.device_id = device;
    e.sequence = 1;
    e.timestamp = "2026-12-15T05:00:00Z";
    e.entity_id = uuid("44444444-4444-4444-8444-444444444444");
    e.event_type = model::EventType::qso_deleted;
    e.payload = model::Change::deletion();
    b.events.push_back(model::sign_event(signer(), e).envelope);
    b.packs.push_back(crypto::Signed<rules::RulePack>::create(rules::testing_support::scoring_pack("vizeroz/3", "awards"), signer(),
                                                              crypto::tag::vizeroz_3));
    b.links.push_back(kept_signed<claim::PeerLinkRecord>(
        R"({"format":"kelvorn.peer-link/1","identity":"ab","label":"z\u00e9","linked_at":"2026-01-01T00:00:00Z"})"));
    operating::PresetRecord p;
    p.collection = collection;
    p.id = uuid("55555555-5555-4555-8555-555555555555");
    p.device = device;
    p.updated_at = "2026-12-15T05:00:00.000Z";
    p.name = "portable";
    b.presets.push_back(crypto::Signed<operating::PresetRecord>::create(p, signer(), crypto::tag::preset));
    b.settings.push_back(crypto::Signed<model::SettingRecord>::create(
        model::SettingRecord{collection, "logbook_name", device, "2026-12-15T05:00:00.000Z", "home"}, signer(),
        crypto::tag::setting));
    b.routes.push_back(crypto::Signed<model::RouteRecord>::create(
        model::RouteRecord{collection, device, "2026-12-15T05:00:00.000Z", "relay"}, signer(), crypto::tag::route));
    b.claims.push_back(claim::LocalClaim::from_text(R"({"envelope":{"claim":{}},"qso_id":"x","salt":"00"})"));
    b.peer_claims.push_back(claim::ClaimEnvelope::from_text(R"({"claim":{"body":[1,2]},"grant":null})"));
    b.proofs.push_back(kept_signed<claim::PeerMatchProof>(R"({"format":"kelvorn.peer-match-proof/1","n":-1})"));
    return b;
}

// Each element's digest, list by list: what the merge stores them under.
std::vector<std::string> digests(const Bundle& b) {
    std::vector<std::string> out;
    auto add = [&](const auto& list) {
        for (const auto& item : list) out.push_back(crypto::digest(item));
    };
    add(b.grants);
    add(b.revocations);
    add(b.events);
    add(b.packs);
    add(b.links);
    add(b.presets);
    add(b.settings);
    add(b.routes);
    add(b.claims);
    add(b.peer_claims);
    add(b.proofs);
    return out;
}

TEST(Bundle, EmptyBundleWritesEveryKey) {
    EXPECT_EQ(Bundle{}.to_json(), EMPTY);
    EXPECT_EQ(Bundle::from_bytes(EMPTY), Bundle{});
}

TEST(Bundle, OnlyTheFirstFourKeysAreRequired) {
    const Bundle b = Bundle::from_bytes(R"({"packs":[],"events":[],"revocations":[],"grants":[]})");
    EXPECT_EQ(b, Bundle{});
    // A final line break, or any blanks, may follow the object.
    EXPECT_EQ(Bundle::from_bytes(std::string(EMPTY) + "\n"), Bundle{});
    EXPECT_EQ(Bundle::from_bytes(std::string(" \t\r\n") + std::string(EMPTY) + " \r\n\t"), Bundle{});
}

TEST(Bundle, ReaderRefusesWhatIsNotABundle) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"grants":[],"revocations":[],"events":[]})", "missing field `packs`"},
        {R"({"packs":[],"events":[]})", "missing field `grants`"},
        {R"({"grants":[],"revocations":[],"packs":[],"links":[]})", "missing field `events`"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[],"version":1})",
         "unknown field `version`, expected one of `grants`, `revocations`, `events`, `packs`, `links`, "
         "`presets`, `settings`, `routes`, `claims`, `peer_claims`, `proofs`"},
        {R"({"Grants":[],"grants":[],"revocations":[],"events":[],"packs":[]})", "unknown field `Grants`"},
        {R"({"grants":[],"revocations":[],"events":[],"events":[],"packs":[]})", "duplicate field `events`"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[],"proofs":[],"proofs":[]})",
         "duplicate field `proofs`"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[],"links":null})", "invalid type: null"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":{}})", "invalid type: map"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[]} {})", "trailing characters"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[]}x)", "trailing characters"},
        {R"([[],[],[],[]])", "invalid type: sequence, expected struct Bundle"},
        {R"({"grants":[{}],"revocations":[],"events":[],"packs":[]})", "missing field `body`"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[{"body":[],"signer":"","signature":""}]})",
         "invalid length 0, expected struct RulePack with 15 elements"},
    };
    for (const Case& c : cases) {
        const std::string m = message_of([&] { Bundle::from_bytes(c.text); });
        EXPECT_THAT(m, StartsWith(c.message)) << c.text;
        // The reader of bytes says where it failed.
        EXPECT_THAT(m, HasSubstr(" at line ")) << c.text;
    }
}

TEST(Bundle, RoundTripKeepsEveryElementAndDigest) {
    const Bundle b = full_bundle();
    const std::string text = b.to_json();
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

    const Bundle from_bytes = Bundle::from_bytes(text);
    EXPECT_EQ(from_bytes, b);
    EXPECT_EQ(digests(from_bytes), digests(b));
    EXPECT_EQ(from_bytes.to_json(), text);

    // The buffered form of a peer message reads the same object the same way.
    const Bundle from_content = Bundle::from_content(json::parse(text));
    EXPECT_EQ(from_content, b);

    // Kept records are read back from their canonical text (as stored) to the same digest.
    for (const auto& pack : b.packs) {
        const auto stored = crypto::Signed<rules::RulePack>::from_text(crypto::canonical(pack));
        EXPECT_EQ(crypto::digest(stored), crypto::digest(pack));
    }
}

TEST(Bundle, WrittenAsTheValueOfAKey) {
    const Bundle b = full_bundle();
    json::CompactWriter w;
    w.begin_object();
    w.member("type", "delta");
    b.write_member(w, "bundle");
    w.end_object();
    const std::string text = w.take();
    EXPECT_EQ(text, R"({"type":"delta","bundle":)" + b.to_json() + "}");
    const json::Value message = json::parse(text);
    EXPECT_EQ(Bundle::from_content(*message.find("bundle")), b);
}

TEST(Bundle, MessageReaderKeepsTheKeyRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"revocations":[],"events":[],"packs":[]})", "missing field `grants`"},
        {R"({"grants":[],"revocations":[],"events":[]})", "missing field `packs`"},
        {R"({"grants":[],"revocations":[],"events":[],"packs":[],"extra":[]})", "unknown field `extra`"},
        {R"({"grants":[],"revocations":[],"events":[],"events":[],"packs":[]})", "duplicate field `events`"},
        {R"([[],[],[]])", "invalid length 3, expected struct Bundle with 11 elements"},
        {R"([[],[],[],[],[],[],[],[],[],[],[],[]])", "invalid length"},
        {R"("bundle")", "invalid type: string \"bundle\", expected struct Bundle"},
        {R"(null)", "invalid type: null, expected struct Bundle"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_THAT(message_of([&] { Bundle::from_content(json::parse(text)); }), StartsWith(message)) << text;
}

// Inside a peer message the eleven lists may also come as an array in their order.
TEST(Bundle, MessageReaderTakesThePositionalForm) {
    EXPECT_EQ(Bundle::from_content(json::parse("[[],[],[],[]]")), Bundle{});
    EXPECT_EQ(Bundle::from_content(json::parse(R"({"grants":[],"revocations":[],"events":[],"packs":[]})")),
              Bundle{});
    const Bundle b = full_bundle();
    json::Value positional = json::Value::array();
    const json::Value object = json::parse(b.to_json());
    for (const json::Member& m : object.as_object()) positional.push(m.value);
    EXPECT_EQ(Bundle::from_content(positional), b);
    // The text reader of backups takes the object only.
    EXPECT_THAT(message_of([&] { Bundle::from_bytes(json::to_compact(positional)); }),
                StartsWith("invalid type: sequence, expected struct Bundle"));
}

// A kept record must give the digest of the text it came in: its integers are
// held exactly, at both ends of the 64-bit ranges, and its texts and nesting
// come back in canonical form however they were escaped or ordered.
TEST(KeptRecord, CanonicalTextSurvivesEveryForm) {
    struct Case {
        std::string body;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {R"({"max":18446744073709551615,"min":-9223372036854775808,"zero":0,"neg":-1})",
         R"({"max":18446744073709551615,"min":-9223372036854775808,"neg":-1,"zero":0})"},
        {R"({"big":9007199254740993,"small":-9007199254740993})",
         R"({"big":9007199254740993,"small":-9007199254740993})"},
        {R"({"s":"\u00e9\n\/","nested":[{"y":1,"x":[true,false,null]}],"e":{}})",
         R"({"e":{},"nested":[{"x":[true,false,null],"y":1}],"s":"é\n/"})"},
    };
    for (const Case& c : cases) {
        const claim::PeerLinkRecord record = claim::PeerLinkRecord::from_text(c.body);
        EXPECT_EQ(crypto::canonical(record), c.canonical) << c.body;
        // Through the compact form of a bundle, the stored text and buffered content.
        EXPECT_EQ(crypto::canonical(claim::PeerLinkRecord::from_text(json::compact(record))), c.canonical) << c.body;
        EXPECT_EQ(crypto::canonical(claim::PeerLinkRecord::from_text(c.canonical)), c.canonical) << c.body;
        EXPECT_EQ(crypto::canonical(claim::PeerLinkRecord::from_content(json::parse(c.body))), c.canonical) << c.body;
    }
}

// No hashed record holds a fraction or an exponent, and the canonical text of
// one would not be what the record's own reader writes: such a number is refused.
TEST(KeptRecord, RefusesNumbersThatAreNotIntegers) {
    for (std::string_view body : {R"({"a":2.5})", R"({"a":[1,{"b":4.0}]})", R"({"a":1e3})", R"({"a":-0.0})"})
        EXPECT_THAT(message_of([&] { claim::PeerLinkRecord::from_text(body); }), HasSubstr("expected an integer")) << body;
}

TEST(KeptRecord, RefusesRepeatedKeysAndNonObjects) {
    EXPECT_THAT(message_of([] { claim::PeerLinkRecord::from_text(R"({"a":1,"b":2,"a":1})"); }),
                StartsWith("duplicate field `a`"));
    EXPECT_THAT(message_of([] { claim::LocalClaim::from_text(R"({"envelope":{"x":[{"k":1,"k":2}]}})"); }),
                StartsWith("duplicate field `k`"));
    EXPECT_THAT(message_of([] { claim::ClaimEnvelope::from_text("[1]"); }),
                StartsWith("invalid type: sequence, expected struct ClaimEnvelope"));
    EXPECT_THAT(message_of([] { claim::PeerMatchProof::from_text("\"x\""); }),
                StartsWith("invalid type: string \"x\", expected struct PeerMatchProof"));
}

}  // namespace
}  // namespace kelvorn::store
