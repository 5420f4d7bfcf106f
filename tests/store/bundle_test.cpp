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

// The eleven keys in the order they are written, without blanks. It is compared byte for byte with
// to_json, so a new or moved key has to be changed here as well.
constexpr std::string_view EMPTY =
    R"({"grants":[],"revocations":[],"events":[],"packs":[],"links":[],"presets":[],)"
    R"("settings":[],"routes":[],"claims":[],"peer_claims":[],"proofs":[]})";

// One key signs every record of the fixture, whichever role the record has.
const crypto::Signer& signer() {
    static const crypto::Signer s =
        crypto::Signer::from_secret("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    return s;
}

base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text); }

// A claim of the collection signed by its device, with the device's grant.
claim::ClaimEnvelope claim_envelope(const model::Device& device, const base::Uuid& collection, std::string call) {
    // The claim id is random, so two bundles built by this fixture differ. Tests therefore build
    // one bundle and compare with that, never with a fixed text.
    claim::QsoClaim c;
    c.format = std::string(claim::CLAIM_FORMAT);
    c.claim_id = base::Uuid::v4();
    c.issuer_identity = signer().public_key();
    c.issuer_callsign = "SP1ABC";
    c.counterparty_callsign = std::move(call);
    c.start_utc = "2026-12-15T05:00:00Z";
    c.band = "20m";
    c.mode = "CW";
    c.mode_group = claim::ModeGroup::CW;
    c.issued_at = "2026-12-15T06:00:00Z";
    c.source_qso_commitment = std::string(64, 'a');
    // The claim and the grant are signed separately, each under its own tag, by the same signer.
    return claim::ClaimEnvelope{crypto::Signed<claim::QsoClaim>::create(std::move(c), signer(), crypto::tag::qso_claim),
                                crypto::Signed<model::Grant>::create(model::Grant{collection, device}, signer(),
                                                                     crypto::tag::grant)};
}

// One element in every list, each of a different kind of content.
Bundle full_bundle() {
    // The collection and device ids are shared by the records below, so the elements refer to each
    // other as in one real collection.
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
    // The name holds a non-ASCII letter, so the round trip also covers text beyond ASCII.
    b.links.push_back(crypto::Signed<claim::PeerLinkRecord>::create(
        claim::PeerLinkRecord{std::string(claim::LINK_FORMAT), collection, std::string(64, 'b'), "z\u00e9",
                              "2026-01-01T00:00:00Z"},
        signer(), crypto::tag::peer_link));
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
    // Kept in a variable because the proof further down needs the digest of this very envelope; a
    // second call would make a claim with another id.
    const claim::ClaimEnvelope own = claim_envelope(d, collection, "DL2XYZ");
    b.claims.push_back(claim::LocalClaim{own, e.entity_id, std::string(64, 'c')});
    b.peer_claims.push_back(claim_envelope(d, collection, "OK1AA"));
    claim::PeerMatchProof proof;
    proof.format = std::string(claim::PROOF_FORMAT);
    proof.proof_id = uuid("66666666-6666-4666-8666-666666666666");
    proof.profile = claim::default_profile();
    proof.qso_id = e.entity_id;
    // The proof refers to its claims by digest. The peer's is read from the list, so that claim
    // has to be added before this point.
    proof.local_claim_digest = own.digest();
    proof.peer_claim_digest = b.peer_claims[0].digest();
    proof.local_identity = signer().public_key();
    proof.peer_identity = std::string(64, 'b');
    // The same 64 letters that claim_envelope puts in the claim, so proof and claim agree on the
    // commitment.
    proof.source_qso_commitment = std::string(64, 'a');
    proof.status = claim::MatchStatus::peer_cryptographic_match;
    proof.recorded_at = "2026-12-15T07:00:00Z";
    b.proofs.push_back(crypto::Signed<claim::PeerMatchProof>::create(proof, signer(), crypto::tag::peer_match_proof));
    return b;
}

// Each element's digest, list by list: what the merge stores them under.
std::vector<std::string> digests(const Bundle& b) {
    // All lists go into one vector in a fixed order, so two results match only if each element
    // kept both its digest and its place. The lambda is generic because every list has its own
    // element type.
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
    // Checked in both directions: empty lists are written out rather than left off, and the text
    // reads back to an equal bundle.
    EXPECT_EQ(Bundle{}.to_json(), EMPTY);
    EXPECT_EQ(Bundle::from_bytes(EMPTY), Bundle{});
}

TEST(Bundle, OnlyTheFirstFourKeysAreRequired) {
    // The keys come in reverse order and the seven others are absent. Order does not matter to
    // this reader, and an absent list reads as an empty one.
    const Bundle b = Bundle::from_bytes(R"({"packs":[],"events":[],"revocations":[],"grants":[]})");
    EXPECT_EQ(b, Bundle{});
    // A final line break, or any blanks, may follow the object.
    EXPECT_EQ(Bundle::from_bytes(std::string(EMPTY) + "\n"), Bundle{});
    // Space, tab, carriage return and line feed, the four blanks of JSON, are accepted on both
    // sides of the object.
    EXPECT_EQ(Bundle::from_bytes(std::string(" \t\r\n") + std::string(EMPTY) + " \r\n\t"), Bundle{});
}

// Covers missing, unknown and repeated keys, wrong types, trailing text and errors inside an
// element. A missing key is reported in declared order: with both `grants` and `revocations`
// absent, `grants` is named. Keys are case-sensitive, and null is refused even for a list that may
// be left out.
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
        // Only the start is compared, because the message goes on with the position of the
        // failure, which the next check looks for.
        EXPECT_THAT(m, StartsWith(c.message)) << c.text;
        // The reader of bytes says where it failed.
        EXPECT_THAT(m, HasSubstr(" at line ")) << c.text;
    }
}

// A collection holds at most 64 rule packs: the reader takes that many and
// refuses one more as the merge would, before holding it.
TEST(Bundle, AtMostTheRulePacksACollectionHoldsAreRead) {
    // Default-made packs are enough here, since the reader takes them without judging their
    // content or signature. Identical copies all count towards the limit.
    const std::string pack = json::compact(crypto::Signed<rules::RulePack>{});
    const auto with_packs = [&](std::size_t n) {
        std::string list;
        // The comma goes before every pack except the first, so the list is valid JSON for any n,
        // including 0.
        for (std::size_t i = 0; i < n; ++i) list += (i == 0 ? "" : ",") + pack;
        return R"({"grants":[],"revocations":[],"events":[],"packs":[)" + list + "]}";
    };
    EXPECT_EQ(Bundle::from_bytes(with_packs(64)).packs.size(), 64u);
    // Compared whole, unlike the refusals above: this message carries no line or position.
    EXPECT_EQ(message_of([&] { Bundle::from_bytes(with_packs(65)); }), "bundle too large");
}

TEST(Bundle, RoundTripKeepsEveryElementAndDigest) {
    const Bundle b = full_bundle();
    const std::string text = b.to_json();
    // Proves the compact form, but only while no string in full_bundle() holds a space or line
    // break. A fixture value with a blank would fail here although the writer is right.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

    const Bundle from_bytes = Bundle::from_bytes(text);
    // Equality, digests and rewritten text are checked separately: the digests are what elements
    // are stored under, so a change there would matter even if the bundles compared equal.
    EXPECT_EQ(from_bytes, b);
    EXPECT_EQ(digests(from_bytes), digests(b));
    EXPECT_EQ(from_bytes.to_json(), text);

    // The buffered form of a peer message reads the same object the same way.
    const Bundle from_content = Bundle::from_content(json::parse(text));
    EXPECT_EQ(from_content, b);

    // Kept records are read back from their canonical text (as stored) to the same digest.
    auto stored_again = [](const auto& list) {
        using T = typename std::decay_t<decltype(list)>::value_type;
        // The element type is taken from the list, so a list can be passed only if its type has
        // from_text. The canonical text is parsed and digested again, and the result has to equal
        // the digest of the original.
        for (const auto& item : list) EXPECT_EQ(crypto::digest(T::from_text(crypto::canonical(item))), crypto::digest(item));
    };
    stored_again(b.packs);
    stored_again(b.links);
    stored_again(b.claims);
    stored_again(b.peer_claims);
    stored_again(b.proofs);
}

TEST(Bundle, WrittenAsTheValueOfAKey) {
    const Bundle b = full_bundle();
    json::CompactWriter w;
    w.begin_object();
    w.member("type", "delta");
    // Writes the key and the value into the object that is still open, so it has to stand between
    // begin_object and end_object.
    b.write_member(w, "bundle");
    w.end_object();
    const std::string text = w.take();
    // The embedded bundle must be the same bytes as to_json gives on its own, with nothing added
    // by the surrounding writer.
    EXPECT_EQ(text, R"({"type":"delta","bundle":)" + b.to_json() + "}");
    const json::Value message = json::parse(text);
    EXPECT_EQ(Bundle::from_content(*message.find("bundle")), b);
}

// Here the text is parsed to a value first and the key rules are applied afterwards. The repeated
// `events` is still caught, so parsing has to keep both members instead of merging them. An array
// with 3 lists is too short and one with 12 is too long.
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
    // The text is captured through a new name because a structured binding could not be captured
    // directly before C++20.
    for (const auto& [text, message] : cases)
        EXPECT_THAT(message_of([&text = text] { Bundle::from_content(json::parse(text)); }), StartsWith(message)) << text;
}

// Inside a peer message the eleven lists may also come as an array in their order.
TEST(Bundle, MessageReaderTakesThePositionalForm) {
    // Four lists suffice, matching the four required keys; the other seven come out empty.
    EXPECT_EQ(Bundle::from_content(json::parse("[[],[],[],[]]")), Bundle{});
    EXPECT_EQ(Bundle::from_content(json::parse(R"({"grants":[],"revocations":[],"events":[],"packs":[]})")),
              Bundle{});
    const Bundle b = full_bundle();
    json::Value positional = json::Value::array();
    const json::Value object = json::parse(b.to_json());
    // Builds the array from the member values in the order they stand in the text. This works
    // because to_json writes the keys in the order the positional form expects and the parsed
    // object keeps it.
    for (const json::Member& m : object.as_object()) positional.push(m.value);
    EXPECT_EQ(Bundle::from_content(positional), b);
    // The text reader of backups takes the object only.
    EXPECT_THAT(message_of([&] { Bundle::from_bytes(json::to_compact(positional)); }),
                StartsWith("invalid type: sequence, expected struct Bundle"));
}

}  // namespace
}  // namespace kelvorn::store
