// The log event: which documents its readers take and refuse, the bytes of every
// writer, signed events read from a stored text, and lists of signed events.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "event_support.hpp"
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

using namespace events;
using EventCase = Case<Event>;

// The end of the message for an unknown member. It lists the keys in the order the compact writer
// puts them out, which is also the order in which an event given as an array takes its values.
const std::string EVENT_KEYS =
    "one of `format`, `event_id`, `collection_id`, `device_id`, `sequence`, `timestamp`, `entity_id`, "
    "`event_type`, `payload`, `previous_event_hash`, `parents`";
// The end of the message for an unknown event type. The names stand in the order of the enum's
// values, the order that SevenStringsInOrder checks by casting 0 to 6.
const std::string EVENT_TYPES =
    "one of `qso.created`, `qso.updated`, `qso.deleted`, `qso.restored`, `conflict.resolved`, `qso.purged`, "
    "`qso.confirmed`";

// first_event() as the compact writer writes it, and as the canonical one does.
#define EV_DOC                                                                                                      \
    R"({"format":"kelvorn.event/1","event_id":")" EU1 R"(","collection_id":")" EU2 R"(","device_id":")" EU3       \
    R"(","sequence":1,"timestamp":"2025-05-01T12:34:56Z","entity_id":")" EU4                                     \
    R"(","event_type":"qso.created","payload":{"kind":"delete"},"previous_event_hash":null,"parents":[]})"
// The canonical form sorts the keys, so collection_id comes first and timestamp last, whereas
// EV_DOC starts with format. Both are macros of string literals, so that the compiler can join
// them into the larger envelope literals further down.
#define EV_CANONICAL                                                                                                \
    R"({"collection_id":")" EU2 R"(","device_id":")" EU3 R"(","entity_id":")" EU4 R"(","event_id":")" EU1        \
    R"(","event_type":"qso.created","format":"kelvorn.event/1","parents":[],"payload":{"kind":"delete"},)"     \
    R"("previous_event_hash":null,"sequence":1,"timestamp":"2025-05-01T12:34:56Z"})"

// An event document built from its members, so that a case names only what it changes.
struct Raw {
    // Written without quotes here; object_of adds them and escapes nothing.
    std::string key;
    // Pasted in verbatim, so a value may bring further members with it: `1,"sequence"‸:1` under
    // the key sequence yields a document that holds sequence twice.
    std::string value;  // JSON text, possibly marked
};

// The values spell out first_event(), and their order is the declared one. positional() drops the
// keys and relies on that order, so a new or moved field of Event has to be entered here at the
// same place. Each call returns a fresh list that the helpers below may edit.
std::vector<Raw> members() {
    return {
        {"format", R"("kelvorn.event/1")"},
        {"event_id", "\"" EU1 "\""},
        {"collection_id", "\"" EU2 "\""},
        {"device_id", "\"" EU3 "\""},
        {"sequence", "1"},
        {"timestamp", R"("2025-05-01T12:34:56Z")"},
        {"entity_id", "\"" EU4 "\""},
        {"event_type", R"("qso.created")"},
        {"payload", R"({"kind":"delete"})"},
        {"previous_event_hash", "null"},
        {"parents", "[]"},
    };
}

// Joins the members in the order given, without sorting or checking for repeats, so the same
// function builds reversed, incomplete and repeated documents.
std::string object_of(const std::vector<Raw>& ms, std::string_view after = "") {
    std::string out = "{";
    for (std::size_t i = 0; i < ms.size(); ++i) {
        if (i) out += ",";
        out += "\"" + ms[i].key + "\":" + ms[i].value;
    }
    // The text in `after` goes behind the brace because a missing field is found when the object
    // closes. without({"parents"}, "‸") therefore ends in `}‸`, with the brace as the last byte
    // before the mark.
    return out + "}" + std::string(after);
}

// The members with one value replaced.
std::string with(const std::string& key, const std::string& value) {
    auto ms = members();
    // The key has to be one of the eleven in members(). For another key nothing matches and the
    // document comes back unchanged, so the row would test plain first_event().
    for (auto& m : ms)
        if (m.key == key) m.value = value;
    return object_of(ms);
}

// The members without some keys; the mark, if wanted, stands after the closing brace.
std::string without(std::initializer_list<std::string> keys, std::string_view after = "") {
    auto ms = members();
    std::erase_if(ms, [&](const Raw& m) { return std::find(keys.begin(), keys.end(), m.key) != keys.end(); });
    return object_of(ms, after);
}

// The event as an array: the first `count` values of members() in declared order, without keys.
// The tail goes inside the closing bracket, so positional(11, ",n‸ull") has twelve elements with
// the mark in the last, and positional(10) lacks the parents.
std::string positional(std::size_t count, std::string_view tail = "") {
    auto ms = members();
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ",";
        out += i < ms.size() ? ms[i].value : "null";
    }
    return out + std::string(tail) + "]";
}

// Expected events are written as first_event() plus the one difference that the document of the
// row has, in step with what with() does on the text side.
Event first_with(const std::function<void(Event&)>& edit) { return edited<Event>(first_event(), edit); }

// Takes the wanted message from the UUID parser itself, so the rows require the event reader to
// pass that message on and need no change when its wording does. A text that parses would give an
// empty message here.
std::string uuid_error(std::string_view text) {
    return error_of([&] { base::Uuid::parse(text); });
}

// Rows of documents that read, each with the event expected from it. The "blanks" row cuts the
// opening brace off with substr(1) to put its own widely spaced format member in front. The row
// with `{}` as the content of the event type is the one that names an error as well as an event:
// it is marked ACCEPTS where the others have SAME.
std::vector<EventCase> accepted_events() {
    // Members of an object may come in any order, so the reversed list has to give the same event
    // as the declared one.
    auto reversed = members();
    std::reverse(reversed.begin(), reversed.end());
    return {
        {"declared_order", EV_DOC, "", SAME, first_event()},
        {"reverse_order", object_of(reversed), "", SAME, first_event()},
        {"blanks", " {\n  \"format\" : \"kelvorn.event/1\" ,\r\n" + without({"format"}).substr(1) + " \n", "", SAME,
         first_event()},
        {"previous_missing", without({"previous_event_hash"}), "", SAME, first_event()},
        {"previous_text", with("previous_event_hash", "\"" EH2 "\""), "", SAME,
         first_with([](Event& e) { e.previous_event_hash = EH2; })},
        {"parents", with("parents", "[\"" EH2 "\",\"" EH1 "\"]"), "", SAME,
         first_with([](Event& e) { e.parents = {EH2, EH1}; })},
        {"sequence_zero", with("sequence", "0"), "", SAME, first_with([](Event& e) { e.sequence = 0; })},
        {"sequence_above_the_log_limit", with("sequence", "2000001"), "", SAME,
         first_with([](Event& e) { e.sequence = 2000001; })},
        {"sequence_u64_max", with("sequence", "18446744073709551615"), "", SAME,
         first_with([](Event& e) { e.sequence = UINT64_MAX; })},
        {"format_and_timestamp_not_judged",
         R"({"format":"","event_id":")" EU1 R"(","collection_id":")" EU2 R"(","device_id":")" EU3
         R"(","sequence":1,"timestamp":"yesterday","entity_id":")" EU4
         R"(","event_type":"qso.created","payload":{"kind":"delete"},"parents":[]})",
         "", SAME, first_with([](Event& e) {
             // The reader keeps both fields as plain text: an empty format and the word
             // "yesterday" come back as written. The document also leaves out previous_event_hash,
             // which reads the same as null.
             e.format = "";
             e.timestamp = "yesterday";
         })},
        {"event_type_as_object", with("event_type", R"({"qso.created":null})"), "", SAME, first_event()},
        {"event_type_as_empty_object", with("event_type", R"({"qso.created":‸{}})"),
         "invalid type: map, expected unit", ACCEPTS, first_event()},
        {"uuids_in_every_form",
         R"({"format":"kelvorn.event/1","event_id":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
         R"("collection_id":"0f1e2d3c4b5a49688776a5b4c3d2e1f0","device_id":"{a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d}",)"
         R"("sequence":1,"timestamp":"2025-05-01T12:34:56Z","entity_id":"urn:uuid:11111111-2222-4333-8444-555555555555",)"
         R"("event_type":"qso.created","payload":{"kind":"delete"},"previous_event_hash":null,"parents":[]})",
         "", SAME, first_event()},
        {"payload_with_content_first", with("payload", R"({"qso":)" QSO_DOC R"(,"kind":"put"})"), "", SAME,
         first_with([](Event& e) { e.payload = Change::put(minimal_qso()); })},
        {"payload_as_array", with("payload", R"(["delete",null])"), "", SAME, first_event()},
        {"positional", positional(11), "", SAME, first_event()},
    };
}

// Rows of documents that fail, with the message wanted. The mark follows the byte whose column the
// error names: behind the closing brace for a missing field, but right behind the key for an
// unknown or repeated one, before its value is read. Of several missing fields the first in
// declared order is named, hence format and not payload. A repeated member is refused even when
// both values are equal. One past the largest u64, 18446744073709551616, is reported as a floating
// point number, while 18446744073709551615 is among the accepted rows.
std::vector<EventCase> refused_events() {
    return {
        {"parents_missing", without({"parents"}, "‸"), "missing field `parents`"},
        {"parents_null", with("parents", "null‸"), "invalid type: null, expected a sequence"},
        {"parent_not_text", with("parents", "[null‸]"), "invalid type: null, expected a string"},
        {"first_missing_key_named", without({"format", "event_id", "payload"}, "‸"), "missing field `format`"},
        {"payload_missing", without({"payload"}, "‸"), "missing field `payload`"},
        {"extra_member", with("parents", R"([],"note"‸:null)"), "unknown field `note`, expected " + EVENT_KEYS},
        {"repeated_equal_value", with("sequence", R"(1,"sequence"‸:1)"), "duplicate field `sequence`"},
        {"repeated_previous", with("previous_event_hash", R"(null,"previous_event_hash"‸:null)"),
         "duplicate field `previous_event_hash`"},
        {"event_type_in_capitals", with("event_type", R"("QSO.CREATED"‸)"),
         "unknown variant `QSO.CREATED`, expected " + EVENT_TYPES},
        {"event_type_shortened", with("event_type", R"("qso.create"‸)"),
         "unknown variant `qso.create`, expected " + EVENT_TYPES},
        {"event_type_number", with("event_type", "7‸"), "expected value",
         "invalid type: integer `7`, expected string or map"},
        {"sequence_negative", with("sequence", "-1‸"), "invalid value: integer `-1`, expected u64"},
        {"sequence_fraction", with("sequence", "1.5‸"), "invalid type: floating point `1.5`, expected u64"},
        {"sequence_exponent", with("sequence", "1e3‸"), "invalid type: floating point `1000.0`, expected u64"},
        {"sequence_as_text", with("sequence", R"("1"‸)"), R"(invalid type: string "1", expected u64)"},
        {"sequence_null", with("sequence", "null‸"), "invalid type: null, expected u64"},
        {"sequence_past_u64", with("sequence", "18446744073709551616‸"),
         "invalid type: " + json::msg::unexpected_float(18446744073709551616.0) + ", expected u64"},
        {"event_id_not_a_uuid", with("event_id", R"("x"‸)"), uuid_error("x")},
        {"entity_id_35_characters", with("entity_id", R"("11111111-2222-4333-8444-55555555555"‸)"),
         uuid_error("11111111-2222-4333-8444-55555555555")},
        {"device_id_not_text", with("device_id", "5‸"), "invalid type: integer `5`, expected a formatted UUID string"},
        {"format_not_text", with("format", "1‸"), "invalid type: integer `1`, expected a string"},
        {"previous_not_text", with("previous_event_hash", "0‸"), "invalid type: integer `0`, expected a string"},
        {"payload_fault", with("payload", R"({"kind":"put"}‸)"), "missing field `qso`"},
        {"payload_unknown_kind", with("payload", R"({"kind":"erase"‸})"),
         "unknown variant `erase`, expected one of `put`, `delete`, `restore`, `purge`, `confirm`"},
        {"positional_ten", positional(10) + "‸", "invalid length 10, expected struct Event with 11 elements"},
        {"positional_empty", "[]‸", "invalid length 0, expected struct Event with 11 elements"},
        {"positional_twelve", positional(11, ",n‸ull"), "trailing characters",
         "invalid length 12, expected 11 elements in sequence"},
        {"not_a_record", R"("event"‸)", R"(invalid type: string "event", expected struct Event)"},
        {"null", "null‸", "invalid type: null, expected struct Event"},
    };
}

// Each parameter pairs a row with a source, so the same document and expectation are tried through
// every source in ALL_SOURCES. Accepted and refused rows share the one test body.
class EventRead : public ::testing::TestWithParam<std::tuple<EventCase, Source>> {};
TEST_P(EventRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Accepted, EventRead, ::testing::Combine(::testing::ValuesIn(accepted_events()), ALL_SOURCES),
                         case_name<Event>);
INSTANTIATE_TEST_SUITE_P(Refused, EventRead, ::testing::Combine(::testing::ValuesIn(refused_events()), ALL_SOURCES),
                         case_name<Event>);

TEST(EventType, SevenStringsInOrder) {
    const std::vector<std::string> names = {"qso.created", "qso.updated",   "qso.deleted", "qso.restored",
                                            "conflict.resolved", "qso.purged", "qso.confirmed"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The cast ties the list above to the numeric values of EventType, which have to run from
        // 0 without a gap. Inserting or reordering an enumerator breaks this test even if its text
        // stays the same.
        const auto type = static_cast<EventType>(i);
        EXPECT_EQ(to_string(type), names[i]);
        const Event e = first_with([&](Event& x) { x.event_type = type; });
        EXPECT_EQ(Event::from_text(with("event_type", "\"" + names[i] + "\"")), e);
        // The line above covers reading the name; this one looks for it in the written text, so a
        // name changed on one side alone is noticed.
        EXPECT_NE(json::compact(e).find("\"event_type\":\"" + names[i] + "\""), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------

TEST(EventWrite, EveryWriterWritesEveryKey) {
    const Event e = first_event();
    EXPECT_EQ(json::compact(e), EV_DOC);
    EXPECT_EQ(sink_bytes(e), EV_DOC);
    EXPECT_EQ(json::canonical(e), EV_CANONICAL);
    // Going through a value tree loses the declared order: its text has the sorted keys of the
    // canonical form, not those of EV_DOC.
    EXPECT_EQ(json::to_text(json::to_value(e)), EV_CANONICAL);
}

// Capitals, the urn prefix, braces and missing hyphens are differences of spelling only. The
// signature covers the canonical body, so these have to collapse into one text, or the same event
// would stop verifying after being respelled.
TEST(EventWrite, UuidFormsGiveOneCanonicalText) {
    const std::string upper = with("event_id", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"");
    const std::string urn = with("event_id", "\"urn:uuid:" EU1 "\"");
    const std::string braced = with("event_id", "\"{" EU1 "}\"");
    const std::string simple = with("event_id", "\"67e5504410b1426f9247bb680e5fe0c8\"");
    for (const std::string& doc : {upper, urn, braced, simple}) {
        EXPECT_EQ(json::canonical(Event::from_text(doc)), EV_CANONICAL) << doc;
        EXPECT_EQ(json::compact(Event::from_bytes(doc)), EV_DOC) << doc;
    }
}

TEST(EventWrite, EveryContentReadsBackFromEveryWriter) {
    // The four fixtures carry a delete, a put, a purge and a confirm payload, so the nested
    // records are read back too and not just the outer fields.
    for (const Event& e : {first_event(), put_event(), purge_event(), confirm_event()}) {
        EXPECT_EQ(Event::from_text(json::compact(e)), e);
        EXPECT_EQ(Event::from_bytes(json::canonical(e)), e);
        EXPECT_EQ(Event::from_content(json::to_value(e)), e);
        EXPECT_EQ(sink_bytes(e), json::compact(e));
    }
}

// ---------------------------------------------------------------------------------

#define SIGNER_HEX "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
// The length is that of a real signature, 128 hex digits. The tests here compare texts and call no
// verify, so the digits need not belong to the body.
#define SIGNATURE_HEX                                                                  \
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"                 \
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
#define SIGNED_DOC "{\"body\":" EV_DOC ",\"signer\":\"" SIGNER_HEX "\",\"signature\":\"" SIGNATURE_HEX "\"}"

// The initialiser follows the declared order body, signer, signature. Signer and signature are
// both plain strings, so swapping them would still compile.
SignedEvent signed_first() { return SignedEvent{first_event(), SIGNER_HEX, SIGNATURE_HEX}; }

TEST(SignedEventWrite, MemberOrderOfEveryWriter) {
    const SignedEvent s = signed_first();
    EXPECT_EQ(json::compact(s), SIGNED_DOC);
    EXPECT_EQ(sink_bytes(s), SIGNED_DOC);
    // In sorted order signature comes before signer, as "signa" is less than "signe". The compact
    // form has them the other way round.
    const std::string canonical =
        "{\"body\":" EV_CANONICAL ",\"signature\":\"" SIGNATURE_HEX "\",\"signer\":\"" SIGNER_HEX "\"}";
    EXPECT_EQ(json::canonical(s), canonical);
    EXPECT_EQ(json::to_text(json::to_value(s)), canonical);
}

TEST(SignedEventRead, StoredTextMayEndInBlanksOnly) {
    EXPECT_EQ(signed_event_from_text(SIGNED_DOC " \t\r\n"), signed_first());
    EXPECT_EQ(signed_event_from_bytes(SIGNED_DOC "\n"), signed_first());
    // Columns count from 1. If the document has N bytes, the blank is column N + 1 and the first
    // byte of the unwanted rest is column N + 2. That byte is named whatever follows: a stray
    // letter, a second document or null.
    const std::string at = " at line 1 column " + std::to_string(std::string_view(SIGNED_DOC).size() + 2);
    EXPECT_EQ(error_of([] { signed_event_from_text(SIGNED_DOC " x"); }), "trailing characters" + at);
    EXPECT_EQ(error_of([] { signed_event_from_text(SIGNED_DOC " " SIGNED_DOC); }), "trailing characters" + at);
    EXPECT_EQ(error_of([] { signed_event_from_text(SIGNED_DOC " null"); }), "trailing characters" + at);
}

TEST(SignedEventRead, BodyFaultFailsTheEnvelope) {
    const std::string bad = "{\"body\":" + without({"parents"}) + ",\"signer\":\"" SIGNER_HEX
                            "\",\"signature\":\"" SIGNATURE_HEX "\"}";
    // The column is that of the body's closing brace: 8 bytes for `{"body":` plus the length of
    // the body. The signer and signature behind it do not change the result.
    const std::string at =
        " at line 1 column " + std::to_string(std::string_view("{\"body\":").size() + without({"parents"}).size());
    EXPECT_EQ(error_of([&] { signed_event_from_text(bad); }), "missing field `parents`" + at);
    EXPECT_EQ(error_of([&] { signed_event_from_bytes(bad); }), "missing field `parents`" + at);
    // A parsed tree keeps no positions, so the same fault has the same message without line and
    // column.
    EXPECT_EQ(error_of([&] { signed_event_from_content(json::parse(bad)); }), "missing field `parents`");
}

TEST(SignedEventRead, EveryFormOfTheEnvelope) {
    EXPECT_EQ(signed_event_from_content(json::parse(SIGNED_DOC)), signed_first());
    // As an array the envelope takes body, signer and signature in declared order.
    const std::string as_array = "[" EV_DOC ",\"" SIGNER_HEX "\",\"" SIGNATURE_HEX "\"]";
    EXPECT_EQ(signed_event_from_text(as_array), signed_first());
    // Here the body comes last and is itself an array, which shows that the object and array forms
    // can be mixed between the levels.
    const std::string reordered =
        "{\"signature\":\"" SIGNATURE_HEX "\",\"signer\":\"" SIGNER_HEX "\",\"body\":" + positional(11) + "}";
    EXPECT_EQ(signed_event_from_text(reordered), signed_first());
}

// ---------------------------------------------------------------------------------

TEST(SignedEventList, EmptyAndFull) {
    // Blanks are allowed around the brackets and between them.
    EXPECT_TRUE(signed_events_from_bytes(" [ ] ").empty());
    EXPECT_TRUE(signed_events_from_content(json::parse("[]")).empty());
    const std::string two = "[" SIGNED_DOC "," SIGNED_DOC "]";
    const std::vector<SignedEvent> want{signed_first(), signed_first()};
    EXPECT_EQ(signed_events_from_bytes(two), want);
    EXPECT_EQ(signed_events_from_content(json::parse(two)), want);
    json::StreamInput in(two);
    EXPECT_EQ(read_signed_events(in), want);
}

TEST(SignedEventList, OneBadElementFailsTheWhole) {
    const std::string bad_body = "{\"body\":" + with("sequence", "-1") + ",\"signer\":\"\",\"signature\":\"\"}";
    const std::string list = "[" SIGNED_DOC "," + bad_body + "," SIGNED_DOC "]";
    // The offset of the match counts from 0, so adding the length of the match gives the column,
    // from 1, of the digit in -1. The good elements hold `"sequence":1` and cannot match. The
    // column counts from the start of the whole list, not of the element.
    const std::size_t at = list.find("\"sequence\":-1") + std::string_view("\"sequence\":-1").size();
    EXPECT_EQ(error_of([&] { signed_events_from_bytes(list); }),
              "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(at));
    EXPECT_EQ(error_of([&] { signed_events_from_content(json::parse(list)); }),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(error_of([] { signed_events_from_bytes("[" SIGNED_DOC ",null]"); }),
              "invalid type: null, expected struct Signed at line 1 column " +
                  std::to_string(std::string_view("[" SIGNED_DOC ",null").size()));
    EXPECT_EQ(error_of([] { signed_events_from_bytes("[" SIGNED_DOC "] x"); }),
              "trailing characters at line 1 column " + std::to_string(std::string_view("[" SIGNED_DOC "] x").size()));
}

TEST(SignedEventList, WritersKeepListOrder) {
    SignedEvent second = signed_first();
    // The second element differs from the first, so a writer that swapped or repeated elements
    // would be noticed.
    second.body = put_event();
    const std::vector<SignedEvent> list{signed_first(), second};
    json::CompactWriter compact;
    write_signed_events(compact, list);
    EXPECT_EQ(compact.text(), "[" SIGNED_DOC "," + json::compact(second) + "]");

    RecordingSink sink;
    json::SinkWriter capped(sink);
    write_signed_events(capped, list);
    // The sink has to receive the same bytes as the compact text.
    EXPECT_EQ(sink.bytes(), compact.text());

    json::ValueWriter value;
    write_signed_events(value, list);
    const json::Value v = value.take();
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.as_array().size(), 2u);
    EXPECT_EQ(json::to_text(v.as_array()[1]), json::canonical(second));
    // The history screen reads these three members of each body.
    const json::Value* body = v.as_array()[1].find("body");
    // ASSERT rather than EXPECT, because the pointer is dereferenced in the next lines.
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->find("sequence")->as_u64(), 7u);
    EXPECT_EQ(body->find("timestamp")->as_string(), "2025-05-01T12:34:56Z");
    EXPECT_EQ(body->find("payload")->find("kind")->as_string(), "put");
    EXPECT_EQ(signed_events_from_content(v), list);
}

}  // namespace
}  // namespace kelvorn::model::testing

namespace kelvorn::model::testing {
namespace {

using namespace events;

// The message of reading `text` as a T from text and from its tree; "" for
// none.
struct Refusals {
    // Two separate results, because the text reader adds a position to its message and the tree
    // reader does not.
    std::string text, tree;
};
template <class T>
Refusals refusals_of(const std::string& text) {
    // Each way of reading has its own try, so a refusal from text does not keep the tree from
    // being tried.
    Refusals out;
    try {
        (void)T::from_text(text);
    } catch (const Error& e) {
        out.text = e.message();
    }
    // The parse is inside the try as well, so an Error from it would be recorded as if the reader
    // had refused. The texts given here therefore have to be well-formed JSON.
    try {
        (void)T::from_content(json::parse(text));
    } catch (const Error& e) {
        out.tree = e.message();
    }
    return out;
}

// What one event may hold is bounded in its readers by the limits the log and
// the validations admit: at a limit the text reads, from text and from a tree,
// one past it fails with the limit's own text.
TEST(ReaderLimits, OnePastALimitFailsWithItsTextAtTheLimitReads) {
    struct Row {
        std::string name;
        // Must give exactly n items, since the test asks for the limit and for one more.
        std::function<std::string(std::size_t)> text;  // the record holding n of its items
        std::function<Refusals(const std::string&)> read;
        std::size_t limit;
        std::string_view beyond;
    };
    // The one-letter parents keep the text short. The reader counts parents but does not judge
    // what they look like, which is why the text at the limit reads.
    const auto event_of = [](std::size_t n) {
        Event e = first_event();
        e.parents.assign(n, "p");
        return json::compact(e);
    };
    const auto erased_of = [](std::size_t n) {
        ErasedEvent e = erased_event();
        e.parents.assign(n, "p");
        return json::compact(e);
    };
    // The same erased event n times: the reader does not object to repeats, so the count alone
    // decides.
    const auto purge_of = [](std::size_t n) { return json::compact(Change::purge(std::vector(n, erased_event()))); };
    const auto fields_of = [](std::size_t n) {
        Confirmation c = lotw_confirmation();
        // The map already holds LOTW_QSL_RCVD, so the loop goes by its size and not by i. For n =
        // 3 it adds F0 and F1 and stops at three fields; counting i up to n would give four.
        for (std::size_t i = 0; c.fields.size() < n; ++i) c.fields["F" + std::to_string(i)] = "Y";
        return json::compact(c);
    };
    // Each replacement is 64 characters long, as the digests EH1 to EH3 are.
    const auto replaces_of = [](std::size_t n) {
        Confirmation c = lotw_confirmation();
        c.replaces.assign(n, std::string(64, 'a'));
        return json::compact(c);
    };
    // Parents of an event and of an erased event share the limit MAX_EVENT_PARENTS but fail with
    // different texts, as the erased one is judged as part of a purge.
    const std::vector<Row> rows = {
        {"event parents", event_of, refusals_of<Event>, MAX_EVENT_PARENTS, EVENT_OVER_LIMITS},
        {"erased event parents", erased_of, refusals_of<ErasedEvent>, MAX_EVENT_PARENTS, INVALID_PURGE},
        {"erased events of a purge", purge_of, refusals_of<Change>, MAX_ERASED_EVENTS, INVALID_PURGE},
        {"confirmation fields", fields_of, refusals_of<Confirmation>, MAX_CHANNEL_FIELDS, INVALID_CONFIRMATION_FIELD},
        {"confirmation replacements", replaces_of, refusals_of<Confirmation>, MAX_REPLACEMENTS, INVALID_REPLACEMENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Refusals at = row.read(row.text(row.limit));
        EXPECT_EQ(at.text, "");
        EXPECT_EQ(at.tree, "");
        // The writers have to put out the record that is too long, since the limits belong to the
        // readers. The text is built before refusals_of is entered, so an error from a writer
        // would escape and fail the test.
        const Refusals over = row.read(row.text(row.limit + 1));
        EXPECT_TRUE(over.text.starts_with(std::string(row.beyond) + " at line 1 column ")) << over.text;
        EXPECT_EQ(over.tree, row.beyond);
    }
}

// LEAST_SIGNED_EVENT_TEXT is the text of the shortest signed event: it reads,
// and each part of it is at its shortest (a 32-digit UUID, the shortest type
// name, the shortest change).
TEST(ReaderLimits, TheLeastSignedEventTextReads) {
    // The form without hyphens saves four characters for each UUID: 34 with its quotes instead of
    // 38.
    const std::string uuid = "\"" + std::string(32, '0') + "\"";
    // Arrays instead of objects save the keys. The previous hash is "" and not null, as two
    // characters are fewer than four, and qso.purged is the shortest type name. Four UUIDs of 34
    // characters make 136, and the remaining 53 bring the text to 189.
    const std::string least = R"([["",)" + uuid + "," + uuid + "," + uuid + R"(,0,"",)" + uuid +
                              R"(,"qso.purged",["purge",[]],"",[]],"",""])";
    // If a field is added to the event or the envelope, or a shorter spelling becomes readable,
    // this text and the constant have to change together.
    EXPECT_EQ(least.size(), LEAST_SIGNED_EVENT_TEXT);
    const SignedEvent read = signed_event_from_text(least);
    EXPECT_EQ(read.body.event_type, EventType::qso_purged);
    EXPECT_EQ(read.body.payload.kind(), ChangeKind::purge);
}

}  // namespace
}  // namespace kelvorn::model::testing
