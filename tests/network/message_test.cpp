// Peer messages: the reader's edge cases as one table, byte-exact texts of one
// message of each variant with their round trips, and the nesting limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "network/message.hpp"
#include "support.hpp"

namespace kelvorn::network {
namespace {

const base::Uuid COLLECTION = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const base::Uuid DEVICE = base::Uuid::parse("0b1e7c1a-4c1f-4a51-9d3e-5f6a7b8c9d0e");

// The quotes in the name make every expected text that embeds this device cover string escaping as
// well.
model::Device device() { return {DEVICE, "Stacja \"2\"", std::string(64, 'a'), std::string(64, 'b')}; }
model::Context context() { return {COLLECTION, std::string(64, 'c')}; }
// The key and signature are filler of the right length. The round trips expect them back
// unchanged, so reading a message does not include checking its signatures.
crypto::Signed<model::Grant> grant() {
    return {model::Grant{COLLECTION, device()}, std::string(64, 'd'), std::string(128, 'e')};
}
crypto::Signed<model::Revocation> revocation() {
    return {model::Revocation{COLLECTION, DEVICE, 3, std::string(64, 'f')}, std::string(64, 'd'), std::string(128, 'e')};
}
// Two members are filled and the others left at their defaults. The expected Sync text still lists
// the rest as `[]`, which pins that empty lists are written out.
Inventory inventory() {
    Inventory inv;
    inv.events.devices[DEVICE] = Frontier{7, std::string(64, '1')};
    inv.packs = {std::string(64, '2')};
    return inv;
}
store::Bundle bundle() {
    store::Bundle b;
    b.grants = {grant()};
    b.revocations = {revocation()};
    return b;
}

// Expected texts use this for nested records, so a row spells out the message's own members and
// their order, and leaves the text of a device or grant to that record's writer.
template <class T>
std::string js(const T& record) {
    return json::compact(record);
}

// The message of a reader's refusal without its place.
std::string refusal(std::string_view text) {
    try {
        (void)decode_message(text);
    } catch (const Error& e) {
        std::string m = e.full_message();
        const auto at = m.find(" at line ");
        return at == std::string::npos ? m : m.substr(0, at);
    }
    // A marker that matches no refusal, so a text that is wrongly accepted shows up plainly in the
    // failed comparison.
    return "(accepted)";
}

// Each row is checked both ways: the message must encode to exactly this text, and the text must
// decode to an equal message. Peers exchange these bytes, so a changed member order fails here
// even where the reader would still take it.
TEST(PeerMessage, EachVariantHasItsExactTextAndReadsBack) {
    const std::string dev = js(device());
    // The rows stand in the order of the variant's alternatives, because the loop compares
    // m.index() with the row number. A new alternative needs its row at the matching position.
    const std::vector<std::pair<Message, std::string>> cases = {
        {message::PairCodeRequest{device(), {0, 16, 255}, std::nullopt},
         R"({"type":"pair_code_request","device":)" + dev + R"(,"exchange":[0,16,255],"address":null})"},
        {message::PairCodeExchange{{}, {1, 2}}, R"({"type":"pair_code_exchange","exchange":[],"proof":[1,2]})"},
        {message::PairCodeProof{{9}}, R"({"type":"pair_code_proof","proof":[9]})"},
        {message::Pair{"kelvorn/mesh/15", "tok", device(), "192.168.1.5:7355"},
         R"({"type":"pair","protocol":"kelvorn/mesh/15","token":"tok","device":)" + dev +
             R"(,"address":"192.168.1.5:7355"})"},
        {message::PairRequest{"kelvorn/mesh/15", device(), std::nullopt},
         R"({"type":"pair_request","protocol":"kelvorn/mesh/15","device":)" + dev + R"(,"address":null})"},
        {message::Paired{context(), {grant(), grant()}},
         R"({"type":"paired","context":)" + js(context()) + R"(,"grants":[)" + js(grant()) + "," + js(grant()) + "]}"},
        {message::Sync{"kelvorn/mesh/15", grant(), inventory()},
         R"({"type":"sync","protocol":"kelvorn/mesh/15","grant":)" + js(grant()) +
             R"(,"inventory":{"events":{"devices":{"0b1e7c1a-4c1f-4a51-9d3e-5f6a7b8c9d0e":{"sequence":7,"hash":")" +
             std::string(64, '1') + R"("}}},"packs":[")" + std::string(64, '2') +
             R"("],"links":[],"presets":[],"settings":[],"routes":[],"claims":[],"peer_claims":[],"proofs":[]}})"},
        {message::Inventory{bundle(), Inventory{}},
         R"({"type":"inventory","metadata":)" + bundle().to_json() + R"(,"inventory":)" + js(Inventory{}) + "}"},
        {message::Delta{store::Bundle{}, false}, R"({"type":"delta","bundle":)" + store::Bundle{}.to_json() +
                                                     R"(,"more":false})"},
        {message::Ack{"ab"}, R"({"type":"ack","state_hash":"ab"})"},
        {message::Revoked{revocation()}, R"({"type":"revoked","revocation":)" + js(revocation()) + "}"},
        {message::Error{"a \"b\"\nc"}, R"({"type":"error","message":"a \"b\"\nc"})"},
    };
    // Fails as soon as the variant gains an alternative without a row here, so none can go
    // untested.
    ASSERT_EQ(cases.size(), std::variant_size_v<Message>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [m, text] = cases[i];
        EXPECT_EQ(m.index(), i);
        EXPECT_EQ(encode_message(m), text) << tag_of(m);
        EXPECT_EQ(decode_message(text), m) << tag_of(m);
    }
}

TEST(PeerMessage, TheReaderAcceptsAndRefusesAsTheFormatSays) {
    const std::string dev = js(device());
    const std::string empty_bundle = store::Bundle{}.to_json();
    const std::string ack = R"({"type":"ack","state_hash":"ab"})";
    // The refusal of an unknown tag lists the tags in the order of the variant, so adding an
    // alternative changes this text too.
    const std::string tags =
        "one of `pair_code_request`, `pair_code_exchange`, `pair_code_proof`, `pair`, `pair_request`, `paired`, "
        "`sync`, `inventory`, `delta`, `ack`, `revoked`, `error`";
    // One column serves both outcomes, because a refusal never looks like a message's JSON: a text
    // accepted by mistake yields JSON where a refusal was expected, and the other way round.
    struct Case {
        std::string text;
        std::string result;  // the message written again, or the refusal
    };
    // Members that may be absent get a default which is then written out: `more` becomes false and
    // a pair_request's `address` becomes null. In the positional form the length leaves out the
    // tag, so `["ack","ab","cd"]` has length 2. There delta and pair_request may drop their last
    // element, while pair_code_request has to carry all three, a null address included.
    const std::vector<Case> cases = {
        // The tag anywhere; written back first.
        {R"({"state_hash":"ab","type":"ack"})", ack},
        {" \t\n" + ack + "\r\n  ", ack},
        {R"({"type":"ack","state_hash":"ab","note":"x"})", "unknown field `note`, expected `state_hash`"},
        {R"({"type":"ack","state_hash":"ab","state_hash":"cd"})", "duplicate field `state_hash`"},
        {R"({"type":"ack","type":"ack","state_hash":"ab"})", "duplicate field `type`"},
        {R"({"state_hash":"ab"})", "missing field `type`"},
        {R"({"type":"ack"})", "missing field `state_hash`"},
        {R"({"type":"Ack","state_hash":"ab"})", "unknown variant `Ack`, expected " + tags},
        {R"({"type":"ACK","state_hash":"ab"})", "unknown variant `ACK`, expected " + tags},
        {R"({"type":9,"state_hash":"ab"})", "invalid type: integer `9`, expected variant identifier"},
        // A member of another variant is unknown here, wherever it stands.
        {R"({"proof":[1],"type":"ack","state_hash":"ab"})", "unknown field `proof`, expected `state_hash`"},
        {R"({"type":"delta","bundle":)" + empty_bundle + "}",
         R"({"type":"delta","bundle":)" + empty_bundle + R"(,"more":false})"},
        {R"({"type":"delta","bundle":)" + empty_bundle + R"(,"more":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"pair_request","protocol":"p","device":)" + dev + "}",
         R"({"type":"pair_request","protocol":"p","device":)" + dev + R"(,"address":null})"},
        {R"({"type":"pair_request","protocol":"p","device":)" + dev + R"(,"address":null})",
         R"({"type":"pair_request","protocol":"p","device":)" + dev + R"(,"address":null})"},
        {R"({"type":"pair_request","protocol":"p","device":)" + dev + R"(,"address":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"inventory","inventory":)" + js(Inventory{}) + "}", "missing field `metadata`"},
        {R"({"type":"pair_code_proof","proof":[]})", R"({"type":"pair_code_proof","proof":[]})"},
        {R"({"type":"pair_code_proof","proof":[256]})", "invalid value: integer `256`, expected u8"},
        {R"({"type":"pair_code_proof","proof":[-1]})", "invalid value: integer `-1`, expected u8"},
        {R"({"type":"pair_code_proof","proof":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"type":"pair_code_proof","proof":"AQ"})", "invalid type: string \"AQ\", expected a sequence"},
        {ack + "x", "trailing characters"},
        {ack + ack, "trailing characters"},
        // The positional form, read though never written.
        {R"(["ack","ab"])", ack},
        {R"(["delta",)" + empty_bundle + "]", R"({"type":"delta","bundle":)" + empty_bundle + R"(,"more":false})"},
        {R"(["pair_request","p",)" + dev + "]",
         R"({"type":"pair_request","protocol":"p","device":)" + dev + R"(,"address":null})"},
        {R"(["pair_code_request",)" + dev + ",[1]]",
         "invalid length 2, expected struct variant Message::PairCodeRequest with 3 elements"},
        {R"(["pair_code_request",)" + dev + ",[1],null]",
         R"({"type":"pair_code_request","device":)" + dev + R"(,"exchange":[1],"address":null})"},
        {R"(["ack","ab","cd"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["ack"])", "invalid length 0, expected struct variant Message::Ack with 1 element"},
        {"[]", "missing field `type`"},
        {R"("ack")", "invalid type: string \"ack\", expected internally tagged enum Message"},
        {"null", "invalid type: null, expected internally tagged enum Message"},
        {"", "EOF while parsing a value"},
        {R"({"type":"ack","state_hash":"ab")", "EOF while parsing an object"},
    };
    for (const Case& c : cases) {
        // Cut to 120 characters because some texts embed a whole device or bundle.
        SCOPED_TRACE(c.text.substr(0, 120));
        try {
            // The result is compared after writing the message again, so a text with the tag last,
            // or with blanks around it, must come back in the one written form.
            EXPECT_EQ(encode_message(decode_message(c.text)), c.result);
        } catch (const Error&) {
            // The text is decoded a second time here, because refusal() catches the error itself
            // and strips the place that this table leaves out.
            EXPECT_EQ(refusal(c.text), c.result);
        }
    }
}

// The form written here (the tag first) is read in one pass, yet refused
// exactly as any other text: the same message at the same place, and a
// syntax error anywhere still comes before what a member's reader refuses.
TEST(PeerMessage, ATextWithTheTagFirstIsRefusedWithTheSameMessageAndPlace) {
    struct Case {
        // Two rows split the literal after \xff and \x01. A hex escape takes every hex digit that
        // follows, so the `b` behind it would otherwise become part of the escape.
        std::string text;
        std::string error;  // in full, with its place
    };
    // Places count from two different starts. An error in the message itself counts from the start
    // of the text: the second `type` ends at column 20, while a repeated `state_hash` is reported
    // at the closing brace, column 50. An error inside a member counts from the start of that
    // member's value: in `[1,256]` the number ends at column 6, and a bare `1` gives column 1. In
    // the second row the stray comma at column 37 wins over the integer in `state_hash`, although
    // the integer stands first.
    const std::vector<Case> cases = {
        {R"({"type":"ack","state_hash":1})", "invalid type: integer `1`, expected a string at line 1 column 1"},
        {R"({"type":"ack","state_hash":1,"q":[1,,2]})", "expected value at line 1 column 37"},
        {R"({"type":"ack","state_hash":"ab","state_hash":"cd"})", "duplicate field `state_hash` at line 1 column 50"},
        {R"({"type":"ack","state_hash":"ab","note":[1,]})", "trailing comma at line 1 column 43"},
        {R"({"type":"ack","type":"ack","state_hash":"ab"})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"ack","proof":[1],"state_hash":"ab"})",
         "unknown field `proof`, expected `state_hash` at line 1 column 44"},
        {R"({"type":"ack"})", "missing field `state_hash` at line 1 column 14"},
        {R"({"type":"ack","state_hash":"ab")", "EOF while parsing an object at line 1 column 31"},
        {R"({"type":"ack","state_hash":"ab"} x)", "trailing characters at line 1 column 34"},
        {"{\"type\":\"ack\",\"state_hash\":\"a\xff" "b\"}", "invalid unicode code point at line 1 column 32"},
        {"{\"type\":\"ack\",\"state_hash\":\"a\x01" "b\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30"},
        {R"({"type":"ack","state_hash":"ab",})", "trailing comma at line 1 column 33"},
        {R"({"type":"ack" "state_hash":"ab"})", "expected `,` or `}` at line 1 column 15"},
        {R"({"type":"nope","state_hash":"ab"})",
         "unknown variant `nope`, expected one of `pair_code_request`, `pair_code_exchange`, `pair_code_proof`, "
         "`pair`, `pair_request`, `paired`, `sync`, `inventory`, `delta`, `ack`, `revoked`, `error` at line 1 "
         "column 14"},
        {R"({"type":"pair_code_proof","proof":[1,256]})",
         "invalid value: integer `256`, expected u8 at line 1 column 6"},
        {R"({"type":"pair_code_proof","proof":[1,2]]})", "expected `,` or `}` at line 1 column 40"},
        {R"({"type":"delta","bundle":{"grants":7},"more":true})",
         "invalid type: integer `7`, expected a sequence at line 1 column 11"},
        {R"({"type":"delta","more":true,"bundle":{}})", "missing field `grants` at line 1 column 2"},
        {R"({"type":"pair_request","protocol":"p","device":{},"address":null})",
         "missing field `id` at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared in full, unlike the table above, since the place is the point here.
        EXPECT_EQ(test::message_of([&] { (void)decode_message(c.text); }), c.error);
    }
}

// A repeated key in the device map is not an error, in contrast to a repeated field of a message:
// the second entry replaces the first. The entries also differ in member order, and the inventory
// names only `packs` and `events`, so its other lists may be left out.
TEST(PeerMessage, AVectorNamingADeviceTwiceKeepsTheLaterFrontier) {
    const std::string h1(64, '1'), h2(64, '2');
    const std::string text = R"({"type":"sync","protocol":"p","grant":)" + js(grant()) +
                             R"(,"inventory":{"packs":[],"events":{"devices":{")" + DEVICE.to_string() +
                             R"(":{"sequence":1,"hash":")" + h1 + R"("},")" + DEVICE.to_string() +
                             R"(":{"hash":")" + h2 + R"(","sequence":2}}}}})";
    const auto sync = std::get<message::Sync>(decode_message(text));
    // Asserted first, because at() on a map without the device would throw and hide the reason.
    ASSERT_EQ(sync.inventory.events.devices.size(), 1u);
    EXPECT_EQ(sync.inventory.events.devices.at(DEVICE), (Frontier{2, h2}));
}

// Two refusals tell the stages apart. A depth that passes the limit still fails, but on the
// unknown member `x`; a depth beyond the limit fails before the members are judged.
TEST(PeerMessage, NestingStopsAtTheHundredAndTwentyEighthLevel) {
    // The message object is itself a level, so the depth reached is `arrays` plus one.
    auto with_depth = [](int arrays) {
        return R"({"type":"ack","state_hash":"ab","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // 126 arrays inside the message: 127 levels, so the first pass takes it
    // and the second refuses the member.
    EXPECT_EQ(refusal(with_depth(126)), "unknown field `x`, expected `state_hash`");
    // 127 arrays and the object around them make 128 levels, which is the first depth refused.
    EXPECT_EQ(refusal(with_depth(127)), "recursion limit exceeded");
}

TEST(PeerMessage, MembersAfterAForeignOneAreStillCheckedForSyntax) {
    // The first pass keeps nothing after an unknown member, yet still reads
    // every value and the tag.
    EXPECT_EQ(refusal(R"({"zz":1,"state_hash":"ab","q":[1,2,]], "type":"ack"})"), "trailing comma");
    // The bad byte sits in a member that ack does not have, after another unknown one, and it is
    // still what gets reported: the encoding of every string is checked before any member is
    // matched to the variant.
    EXPECT_EQ(refusal("{\"zz\":1,\"state_hash\":\"ab\",\"q\":\"\xff\",\"type\":\"ack\"}"),
              "invalid unicode code point");
    // The tag decides which members are allowed, so an unknown tag is reported before the foreign
    // members, and before the repeated `a` among them.
    EXPECT_EQ(refusal(R"({"zz":1,"a":1,"a":2,"type":"nope"})"), "unknown variant `nope`, expected one of "
                                                               "`pair_code_request`, `pair_code_exchange`, "
                                                               "`pair_code_proof`, `pair`, `pair_request`, "
                                                               "`paired`, `sync`, `inventory`, `delta`, `ack`, "
                                                               "`revoked`, `error`");
    // The repeated field wins over the wrong type of its second value and over the unknown `zz`
    // that follows it.
    EXPECT_EQ(refusal(R"({"state_hash":"ab","state_hash":1,"zz":1,"type":"ack"})"), "duplicate field `state_hash`");
    // With the tag last, the value has to be kept until the variant is known; the type of
    // `state_hash` is judged only then.
    EXPECT_EQ(refusal(R"({"state_hash":1,"type":"ack"})"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace kelvorn::network
