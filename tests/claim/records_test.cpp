// The claim record: its checks in their order, the mode groups, the commitment,
// the strict readers of every claim record and the claim text people paste.
#include "test_paths.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "claim/records.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::claim {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One change of the sample claim and what validation then says; the first
// failing step decides.
TEST(ClaimValidation, EachStepInItsOrder) {
    // The object needs its name: an unnamed one would end with this statement, and the messages
    // below are compared in English throughout the test.
    const kelvorn::test::InEnglish in_english;
    struct Case {
        const char* what;
        std::function<void(QsoClaim&)> change;
        // An empty text cannot be a message here, so it marks the rows that must pass; the loop
        // turns it into what `outer_message_of` returns when nothing is thrown.
        std::string message;  // empty: passes
    };
    const std::string CALLS = "callsigns must be uppercase ASCII, digits or / (1..32 characters)";
    // Limits come in pairs, the last value accepted and the first refused: calls of 32 and 33,
    // bands of 16 and 17, frequencies of 10^12 and 10^12+1. A row that breaks two rules, such as
    // the one with a wrong format and an empty band, expects the message of the earlier step. Rows
    // that change the mode set the group to match, unless the group is what they test.
    const std::vector<Case> cases = {
        {"the sample", [](QsoClaim&) {}, ""},
        {"wrong format and empty band", [](QsoClaim& c) { c.format = "kelvorn.qso-claim/2"; c.band.clear(); },
         "unsupported claim format"},
        {"nil claim id", [](QsoClaim& c) { c.claim_id = base::Uuid::nil(); }, "invalid claim id"},
        {"capital hex identity", [](QsoClaim& c) { c.issuer_identity = upper_hex(c.issuer_identity); },
         "invalid issuer identity"},
        {"short identity", [](QsoClaim& c) { c.issuer_identity.pop_back(); }, "invalid issuer identity"},
        {"lower-case own call", [](QsoClaim& c) { c.issuer_callsign = "sp1abc"; }, CALLS},
        {"own call with a space", [](QsoClaim& c) { c.issuer_callsign = "SP1 ABC"; }, CALLS},
        {"own call with a hyphen", [](QsoClaim& c) { c.issuer_callsign = "SP1-ABC"; }, CALLS},
        {"own call of 33", [](QsoClaim& c) { c.issuer_callsign = std::string(33, 'A'); }, CALLS},
        {"own call of 32", [](QsoClaim& c) { c.issuer_callsign = std::string(32, 'A'); }, ""},
        {"own call with /", [](QsoClaim& c) { c.issuer_callsign = "SP1ABC/P"; }, ""},
        {"empty counterparty", [](QsoClaim& c) { c.counterparty_callsign.clear(); }, CALLS},
        {"start +00:00", [](QsoClaim& c) { c.start_utc = "2024-05-01T12:00:00+00:00"; }, "timestamps must end in Z"},
        {"start z", [](QsoClaim& c) { c.start_utc = "2024-05-01T12:00:00z"; }, "timestamps must end in Z"},
        {"start with a fraction", [](QsoClaim& c) { c.start_utc = "2024-05-01T12:00:00.250Z"; }, ""},
        {"start +02:00", [](QsoClaim& c) { c.start_utc = "2024-05-01T14:00:00+02:00"; }, "timestamps must end in Z"},
        {"start no date", [](QsoClaim& c) { c.start_utc = "2024-05-01 12:00"; }, "premature end of input"},
        {"issued with an offset", [](QsoClaim& c) { c.issued_at = "2024-05-02T08:00:00-01:00"; },
         "timestamps must end in Z"},
        {"empty band", [](QsoClaim& c) { c.band.clear(); }, "invalid band"},
        {"band of 17", [](QsoClaim& c) { c.band = std::string(17, 'm'); }, "invalid band"},
        {"band of 16", [](QsoClaim& c) { c.band = std::string(16, 'm'); }, ""},
        {"mode of 33", [](QsoClaim& c) { c.mode = std::string(33, 'X'); c.mode_group = ModeGroup::OTHER; },
         "invalid mode"},
        {"mode of one space", [](QsoClaim& c) { c.mode = " "; c.mode_group = ModeGroup::OTHER; }, ""},
        {"FT8 as PHONE", [](QsoClaim& c) { c.mode_group = ModeGroup::PHONE; }, "mode_group does not follow from mode"},
        {"DIGITALVOICE as DATA", [](QsoClaim& c) { c.mode = "DIGITALVOICE"; }, ""},
        {"PSK63 as DATA", [](QsoClaim& c) { c.mode = "PSK63"; }, "mode_group does not follow from mode"},
        {"frequency 0", [](QsoClaim& c) { c.frequency_hz = 0; }, "invalid frequency"},
        {"frequency 1", [](QsoClaim& c) { c.frequency_hz = 1; }, ""},
        {"frequency 10^12", [](QsoClaim& c) { c.frequency_hz = 1'000'000'000'000; }, ""},
        {"frequency 10^12+1", [](QsoClaim& c) { c.frequency_hz = 1'000'000'000'001; }, "invalid frequency"},
        {"no frequency", [](QsoClaim& c) { c.frequency_hz.reset(); }, ""},
        {"grid of 3", [](QsoClaim& c) { c.station_context.grid = "JO9"; }, "invalid grid"},
        {"grid of 9", [](QsoClaim& c) { c.station_context.grid = "JO91ab12x"; }, "invalid grid"},
        {"grid with a hyphen", [](QsoClaim& c) { c.station_context.grid = "JO-1"; }, "invalid grid"},
        {"grid of 8 not a locator", [](QsoClaim& c) { c.station_context.grid = "zz99ZZ00"; }, ""},
        {"no grid", [](QsoClaim& c) { c.station_context.grid.reset(); }, ""},
        {"commitment of 63", [](QsoClaim& c) { c.source_qso_commitment.pop_back(); }, "invalid source QSO commitment"},
        {"commitment of 65", [](QsoClaim& c) { c.source_qso_commitment += 'c'; }, "invalid source QSO commitment"},
        {"commitment not hex", [](QsoClaim& c) { c.source_qso_commitment[5] = 'g'; },
         "invalid source QSO commitment"},
        {"commitment of 64 capitals", [](QsoClaim& c) { c.source_qso_commitment = std::string(64, 'F'); }, ""},
    };
    for (const Case& c : cases) {
        // Each row changes its own fresh sample, so no change carries over to the next.
        QsoClaim claim = claim_of();
        c.change(claim);
        const std::string m = outer_message_of([&] { claim.validate(); });
        EXPECT_EQ(m, c.message.empty() ? "(no error)" : c.message) << c.what;
    }
    // The key parser's own message stays beneath.
    QsoClaim upper = claim_of();
    upper.issuer_identity = upper_hex(upper.issuer_identity);
    // The full message joins the outer text and its cause with a colon, while the table above
    // compares the outer text alone.
    EXPECT_EQ(full_message_of([&] { upper.validate(); }),
              "invalid issuer identity: public key must be lowercase hex of 32 bytes");
}

TEST(ModeGroup, TheClaimsOwnTable) {
    // The mode is trimmed, also of Unicode blanks, and its case is ignored, but then it must equal
    // a known name. PSK63 and C4FM are not known and fall to OTHER, like an empty mode.
    // DIGITALVOICE is DATA while DV is PHONE, which is why validation accepts a DIGITALVOICE claim
    // marked DATA.
    const std::vector<std::pair<std::string, ModeGroup>> cases = {
        {" ssb ", ModeGroup::PHONE},  {"ft8", ModeGroup::DATA},          {"Sstv", ModeGroup::IMAGE},
        {"DIGITALVOICE", ModeGroup::DATA}, {"DV", ModeGroup::PHONE},     {"PSK63", ModeGroup::OTHER},
        {"C4FM", ModeGroup::OTHER},   {" ", ModeGroup::OTHER},           {"", ModeGroup::OTHER},
        {"cw", ModeGroup::CW},        {"\u00a0rtty\u3000", ModeGroup::DATA}, {"fax", ModeGroup::IMAGE},
    };
    // The quotes round the mode in the failure text make blanks in it visible.
    for (const auto& [mode, group] : cases) EXPECT_EQ(mode_group(mode), group) << '"' << mode << '"';
}

TEST(Commitment, EveryInputCounts) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL2XYZ";
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    const base::Uuid id = base::Uuid::parse("77777777-7777-4777-8777-777777777777");
    const std::string salt(64, 'a');
    const std::string c = commitment(salt, id, q);
    EXPECT_EQ(c.size(), 64u);
    // Equal input gives an equal commitment: the salt comes in as an argument and nothing random
    // is added inside, so the value can be worked out again later.
    EXPECT_EQ(c, commitment(salt, id, q));
    // The hash of exactly these bytes.
    const std::string bytes = std::string("kelvorn/qso-commitment/1") + '\0' + salt + '\0' + id.to_string() + '\0' +
                              crypto::canonical(q);
    // The separators above are added as the character '\0'. The string literal "\0" would add
    // nothing, because a C string ends at its first zero byte.
    EXPECT_EQ(c, crypto::hash_bytes(bytes));
    EXPECT_NE(c, commitment(std::string(64, 'A'), id, q));  // the salt text as given, not decoded
    // The two ids differ in their last digit only.
    EXPECT_NE(c, commitment(salt, base::Uuid::parse("77777777-7777-4777-8777-777777777778"), q));
    model::Qso edited = q;
    // A claim has no field for the comment, yet editing it changes the commitment, since the
    // canonical text of the whole QSO goes into the hash.
    edited.comment = "corrected";
    EXPECT_NE(c, commitment(salt, id, edited));
}

// ---- readers -----------------------------------------------------------------------

const std::string& claim_json() {
    // Built on the first call and then shared by reference, so a test takes a copy before it edits
    // the text.
    static const std::string text = json::compact(claim_of());
    return text;
}

// The compact text with `key`'s member (and a comma beside it) cut out.
std::string without(std::string text, std::string_view key) {
    // The quotes and the colon are part of the search, so a value with the same text is not taken
    // for the key. The first hit at any depth counts, and the key must be present: `erase` throws
    // when given the position of a failed search.
    std::size_t at = text.find("\"" + std::string(key) + "\":");
    std::size_t end = at;
    int depth = 0;
    // Starts behind the key's colon and runs to the end of the value. From {"a":1,"b":2} the key a
    // cuts `"a":1,` and the key b cuts `,"b":2`. Quoted strings are not tracked, so a value cut
    // this way must have no comma or bracket inside its strings.
    for (end = text.find(':', at) + 1; end < text.size(); ++end) {
        const char ch = text[end];
        if (ch == '{' || ch == '[') ++depth;
        if (ch == '}' || ch == ']') {
            // A closing bracket at depth 0 belongs to the object round the member, so the member
            // was the last one and the bracket must stay.
            if (depth == 0) break;
            --depth;
        }
        // A comma inside a nested object or array is part of the value; only one at depth 0 ends
        // it, and it is cut along with the member.
        if (ch == ',' && depth == 0) {
            ++end;
            break;
        }
    }
    // The last member takes the comma before it.
    if (text[end] == '}' && text[at - 1] == ',') --at;
    return text.erase(at, end - at);
}

TEST(ClaimReader, KeysAndForms) {
    // The compact form: keys in declared order, absent values as null.
    QsoClaim bare = claim_of();
    // Both optional values are emptied, so the text below shows that their keys are still written.
    bare.frequency_hz.reset();
    bare.station_context.grid.reset();
    EXPECT_EQ(json::compact(bare),
              R"({"format":"kelvorn.qso-claim/1","claim_id":"33333333-3333-4333-8333-333333333333","issuer_identity":")" +
                  bare.issuer_identity +
                  R"(","issuer_callsign":"SP1ABC","counterparty_callsign":"DL2XYZ","start_utc":"2024-05-01T12:00:00Z",)"
                  R"("frequency_hz":null,"band":"20m","mode":"FT8","mode_group":"DATA","station_context":{"grid":null},)"
                  R"("issued_at":"2024-05-02T08:00:00Z","source_qso_commitment":")" +
                  std::string(64, 'c') + R"("})");

    // A missing frequency is none, like null; a missing context is refused; {} is no grid.
    EXPECT_EQ(QsoClaim::from_text(without(claim_json(), "frequency_hz")).frequency_hz, std::nullopt);
    // The context may be empty but its key may not be left out, unlike the frequency, whose
    // absence reads as no value.
    EXPECT_THAT(full_message_of([&] { QsoClaim::from_text(without(claim_json(), "station_context")); }),
                StartsWith("missing field `station_context`"));
    std::string empty_context = claim_json();
    // 17 is the length of {"grid":"JO91ab"}, the part that is replaced here and in two places
    // below.
    empty_context.replace(empty_context.find(R"({"grid":"JO91ab"})"), 17, "{}");
    EXPECT_EQ(QsoClaim::from_text(empty_context).station_context.grid, std::nullopt);

    // Every reader refuses a key it does not know, a repeated key and a mode group
    // not spelled exactly.
    struct Case {
        std::string text;
        std::string message;
    };
    std::string repeated = claim_json();
    // Inserted right behind the opening brace, so the added band is read first and the sample's
    // own one is the repeat that gets reported.
    repeated.insert(1, R"("band":"40m",)");
    std::string lower_group = claim_json();
    // The six characters include the quotes, so only the value is hit.
    lower_group.replace(lower_group.find("\"DATA\""), 6, "\"data\"");
    std::string context_extra = claim_json();
    context_extra.replace(context_extra.find(R"({"grid":"JO91ab"})"), 17, R"({"grid":"JO91ab","x":1})");
    std::string negative = claim_json();
    // All eight digits of the sample's frequency give way to -1, which the unsigned field cannot
    // hold.
    negative.replace(negative.find("14074000"), 8, "-1");
    const std::vector<Case> cases = {
        {claim_json().substr(0, claim_json().size() - 1) + R"(,"extra":1})", "unknown field `extra`"},
        {repeated, "duplicate field `band`"},
        {lower_group, "unknown variant `data`"},
        {context_extra, "unknown field `x`, expected `grid`"},
        {negative, "invalid value: integer `-1`"},
    };
    // The text, byte and parsed-value readers must all refuse with the same opening words; what
    // may follow them is left open. For the repeated key this also needs `json::parse` to keep
    // both members, or the last reader would have nothing to report.
    for (const Case& c : cases) {
        EXPECT_THAT(full_message_of([&] { QsoClaim::from_text(c.text); }), StartsWith(c.message)) << c.text;
        EXPECT_THAT(full_message_of([&] { QsoClaim::from_bytes(c.text); }), StartsWith(c.message)) << c.text;
        EXPECT_THAT(full_message_of([&] { QsoClaim::from_content(json::parse(c.text)); }), StartsWith(c.message))
            << c.text;
    }

    // The array forms: exactly 13 values for a claim, none or one for a context.
    json::Value values = json::Value::array();
    const json::Value object = json::parse(claim_json());
    // Members come in the order they were written, which is the declared order, so their values
    // alone make the positional form.
    for (const json::Member& m : object.as_object()) values.push(m.value);
    EXPECT_EQ(QsoClaim::from_content(values), claim_of());
    EXPECT_EQ(QsoClaim::from_text(json::to_compact(values)), claim_of());
    json::Value twelve = values;
    // Dropping the last value leaves all the others in place, so it is the count that is refused
    // and not a value of the wrong type.
    twelve.as_array().pop_back();
    EXPECT_THAT(full_message_of([&] { QsoClaim::from_content(twelve); }),
                StartsWith("invalid length 12, expected struct QsoClaim with 13 elements"));
    json::Value fourteen = values;
    // The same surplus value gets two messages. A parsed array has a known length, so the count is
    // reported; a text reader takes its 13 values and then meets something other than the closing
    // bracket.
    fourteen.push("x");
    EXPECT_THAT(full_message_of([&] { QsoClaim::from_content(fourteen); }), StartsWith("invalid length"));
    EXPECT_THAT(full_message_of([&] { QsoClaim::from_text(json::to_compact(fourteen)); }),
                StartsWith("trailing characters"));
    std::string positional_context = claim_json();
    positional_context.replace(positional_context.find(R"({"grid":"JO91ab"})"), 17, "[]");
    EXPECT_EQ(QsoClaim::from_text(positional_context).station_context.grid, std::nullopt);
    // The edits build on each other: [] becomes ["JO91ab"], which is ten characters long, and the
    // next step replaces those ten with a list of two values.
    positional_context.replace(positional_context.find("[]"), 2, R"(["JO91ab"])");
    EXPECT_EQ(QsoClaim::from_text(positional_context), claim_of());
    positional_context.replace(positional_context.find(R"(["JO91ab"])"), 10, R"(["JO91ab",null])");
    EXPECT_THAT(full_message_of([&] { QsoClaim::from_text(positional_context); }), StartsWith("trailing characters"));
}

// The other records: the required keys, the positional counts, unknown keys.
TEST(RecordReaders, ShapesOfEveryRecord) {
    // These four samples are shared by the checks below. Each is turned into its positional form
    // and read back whole, and most are then read with a value missing or one too many.
    const ClaimEnvelope envelope = envelope_of(claim_of());
    const LocalClaim local{envelope, base::Uuid::parse("77777777-7777-4777-8777-777777777777"), std::string(64, 'a')};
    const SignedProof proof = SignedProof::create(proof_body(), DEVICE_A, crypto::tag::peer_match_proof);
    const SignedLink link = SignedLink::create(link_body(), DEVICE_A, crypto::tag::peer_link);

    // Turns the outermost object into an array of its values and leaves nested objects as they
    // are. A negative second argument drops the last value, a positive one appends a null, and 0
    // keeps the exact count.
    auto positional = [](const json::Value& object, int drop_or_add) {
        json::Value a = json::Value::array();
        for (const json::Member& m : object.as_object()) a.push(m.value);
        if (drop_or_add < 0) a.as_array().pop_back();
        if (drop_or_add > 0) a.push(json::Value(nullptr));
        return json::to_compact(a);
    };
    const json::Value e = json::parse(json::compact(envelope));
    EXPECT_EQ(ClaimEnvelope::from_text(positional(e, 0)), envelope);
    EXPECT_THAT(full_message_of([&] { ClaimEnvelope::from_text(positional(e, -1)); }),
                StartsWith("invalid length 1, expected struct ClaimEnvelope with 2 elements"));
    // The text reader and the parsed-value reader differ on surplus values here in the same way as
    // for a bare claim.
    EXPECT_THAT(full_message_of([&] { ClaimEnvelope::from_text(positional(e, 1)); }),
                StartsWith("trailing characters"));
    EXPECT_THAT(full_message_of([&] { ClaimEnvelope::from_content(json::parse(positional(e, 1))); }),
                StartsWith("invalid length"));

    const json::Value l = json::parse(json::compact(local));
    EXPECT_EQ(LocalClaim::from_text(positional(l, 0)), local);
    EXPECT_THAT(full_message_of([&] { LocalClaim::from_text(positional(l, -1)); }),
                StartsWith("invalid length 2, expected struct LocalClaim with 3 elements"));

    // The body is read here without the signed wrapper round it, since the 12 values are those of
    // the proof itself.
    const json::Value p = json::parse(json::compact(proof.body));
    EXPECT_EQ(PeerMatchProof::from_text(positional(p, 0)), proof.body);
    EXPECT_THAT(full_message_of([&] { PeerMatchProof::from_text(positional(p, -1)); }),
                StartsWith("invalid length 11, expected struct PeerMatchProof with 12 elements"));
    EXPECT_THAT(full_message_of([&] { PeerMatchProof::from_text(without(json::compact(proof.body), "recorded_at")); }),
                StartsWith("missing field `recorded_at`"));

    const json::Value k = json::parse(json::compact(link.body));
    EXPECT_EQ(PeerLinkRecord::from_text(positional(k, 0)), link.body);
    EXPECT_THAT(full_message_of([&] { PeerLinkRecord::from_text(positional(k, -1)); }),
                StartsWith("invalid length 4, expected struct PeerLinkRecord with 5 elements"));
    // The short record shows the positional form directly: identity, label and time, in that
    // order.
    EXPECT_EQ(PeerLink::from_text(R"(["ab","x","2024-05-03T10:00:00Z"])"), (PeerLink{"ab", "x", "2024-05-03T10:00:00Z"}));
    EXPECT_THAT(full_message_of([] { PeerLink::from_text(R"({"identity":"ab","label":"x","linked_at":"t","y":0})"); }),
                StartsWith("unknown field `y`, expected one of `identity`, `label`, `linked_at`"));

    // An extra key anywhere inside an envelope refuses it.
    std::string text = json::compact(envelope);
    // Each search text ends with an opening brace, so adding its size gives the place just inside
    // that object. The four reach different depths, which shows that nested records are as strict
    // as the outer one.
    for (std::string_view inside : {R"({"claim":{)", R"("grant":{)", R"("device":{)", R"("station_context":{)"}) {
        std::string t = text;
        const std::size_t at = t.find(inside) + inside.size();
        // The comma at the end is right because none of these objects is empty.
        t.insert(at, R"("extra":0,)");
        EXPECT_THAT(full_message_of([&] { ClaimEnvelope::from_text(t); }), StartsWith("unknown field `extra`"))
            << inside;
    }

    // The match records: every key required, a negative tolerance refused, the
    // status one of three.
    EXPECT_THAT(full_message_of([] { json::read_text<MatchProfile>(R"({"id":"p","time_window_seconds":1,"narrow_tolerance_hz":1})"); }),
                StartsWith("missing field `wide_tolerance_hz`"));
    // The window of -5 comes first and is let through; the message names the -1 of the narrow
    // tolerance. The window is a signed number and the tolerances are not, as the next check
    // confirms.
    EXPECT_THAT(full_message_of([] {
                    json::read_text<MatchProfile>(
                        R"({"id":"p","time_window_seconds":-5,"narrow_tolerance_hz":-1,"wide_tolerance_hz":1})");
                }),
                StartsWith("invalid value: integer `-1`"));
    EXPECT_EQ(json::read_text<MatchProfile>(R"(["p",-5,1,2])"), (MatchProfile{"p", -5, 1, 2}));
    EXPECT_EQ(json::read_text<Divergence>(R"([true,false])"), (Divergence{true, false}));
    // Both flags are required: a missing one is not read as false.
    EXPECT_THAT(full_message_of([] { json::read_text<Divergence>(R"({"suffix":true})"); }),
                StartsWith("missing field `frequency`"));
    std::string status = json::compact(proof.body);
    // 24 is the length of the status name being replaced. The new name is close to it but is none
    // of the known ones.
    status.replace(status.find("peer_cryptographic_match"), 24, "peer_match");
    EXPECT_THAT(full_message_of([&] { PeerMatchProof::from_text(status); }), StartsWith("unknown variant `peer_match`"));
}

// Every record comes back equal from every form its writer gives, and its
// canonical text is what it is stored and digested as.
TEST(RecordReaders, RoundTripsOfEveryForm) {
    // These records are nested, with claims inside envelopes and an envelope inside the local
    // claim, so a value lost at any level would make the comparison fail.
    const ClaimEnvelope envelope = envelope_of(claim_of());
    const LocalClaim local{envelope, base::Uuid::parse("77777777-7777-4777-8777-777777777777"), std::string(64, 'a')};
    const SignedProof proof = SignedProof::create(proof_body(), DEVICE_A, crypto::tag::peer_match_proof);
    const SignedLink link = SignedLink::create(link_body(), DEVICE_A, crypto::tag::peer_link);
    // Takes any record type. The parameter is a const reference, so `decay_t` strips both to get
    // the plain type whose static readers are called.
    auto all_forms = [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        // The readers must not depend on layout or key order: compact, pretty and canonical text
        // all have to give the same record, as text and as bytes.
        for (const std::string& text : {json::compact(record), json::pretty(record), json::canonical(record)}) {
            EXPECT_EQ(T::from_text(text), record);
            EXPECT_EQ(T::from_bytes(text), record);
        }
        EXPECT_EQ(T::from_content(json::to_value(record)), record);
        // A record read back from its canonical text must have the digest it had before. If
        // reading changed anything, digests recorded earlier would no longer fit the stored
        // record.
        EXPECT_EQ(crypto::digest(T::from_text(crypto::canonical(record))), crypto::digest(record));
    };
    all_forms(envelope);
    all_forms(local);
    all_forms(proof);
    all_forms(link);
    all_forms(claim_of());
    // The largest frequency survives exactly.
    QsoClaim big = claim_of();
    // This is 18446744073709551615, far above the 10^12 that `validate()` allows, so the readers
    // leave the range check to validation. A number passed through a double would come back
    // changed, as a double is exact only up to 2^53.
    big.frequency_hz = UINT64_MAX;
    all_forms(big);
}

// The claim text: exactly the pretty form of the envelope, no final line break,
// pinned by a file made from fixed keys.
TEST(ClaimText, MatchesTheGoldenText) {
    const ClaimEnvelope envelope = envelope_of(claim_of());
    const std::string text = claim_text(envelope);
    // Binary mode keeps the line breaks of the file as they are on platforms that would translate
    // them. A file that cannot be opened reads as empty and fails the comparison.
    std::ifstream in(std::string(KELVORN_TEST_DATA) + "/claim_text.golden", std::ios::binary);
    // The braces make this a variable; with parentheses the line could be parsed as the
    // declaration of a function.
    const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, golden);
    // Checked separately, so that a line break added both to the writer and to the golden file is
    // still caught.
    EXPECT_NE(text.back(), '\n');
    EXPECT_THAT(text, StartsWith("{\n  \"claim\": {\n    \"body\": {\n      \"format\": \"kelvorn.qso-claim/1\",\n"));
    // The text must lead back to the same envelope, signatures included, or a pasted claim would
    // not have the digest of the one sent.
    const ClaimEnvelope back = ClaimEnvelope::from_text(text);
    EXPECT_EQ(back, envelope);
    EXPECT_EQ(back.digest(), envelope.digest());
    // Absent values stand as null.
    QsoClaim bare = claim_of();
    // The golden text has both values set, so this second claim covers the form without them.
    bare.frequency_hz.reset();
    bare.station_context.grid.reset();
    const std::string bare_text = claim_text(envelope_of(bare));
    EXPECT_THAT(bare_text, HasSubstr("\"frequency_hz\": null,"));
    // The inner indent of eight spaces shows that the context is still written as an object with
    // its key, and not shortened to null.
    EXPECT_THAT(bare_text, HasSubstr("\"station_context\": {\n        \"grid\": null\n      },"));
}

}  // namespace
}  // namespace kelvorn::claim
