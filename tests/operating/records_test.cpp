// The records of the operating context, the entry form, presets and the active
// activity: what each reader takes and refuses, the members each writer leaves
// out, and that every writer's text reads back to an equal record.
#include "support.hpp"

namespace kelvorn::operating::testing {
namespace {

// The tail of the refusal for an unknown member, compared letter by letter. The order counts
// twice: it is the order in which the message lists the names and, as `positional_complete` shows,
// the order of the 24 places in the array form. A member that is added, renamed or moved has to
// change here too.
const std::string OPERATING_KEYS =
    "one of `station_callsign`, `operator`, `my_gridsquare`, `band`, `mode`, `submode`, `frequency_hz`, "
    "`references`, `contest_id`, `serial`, `tx_pwr`, `my_rig`, `my_antenna`, `my_city`, `my_name`, "
    "`my_country`, `my_dxcc`, `rig_choices`, `antenna_choices`, `equipment`, `antenna_manual`, "
    "`antenna_custom`, `rig_custom`, `icon`";
// The same tail for the entry form, with 13 names. They follow the places of the array form, so
// `mode` is the seventh, which `positional_mode_null` fills with null.
const std::string ENTRY_KEYS =
    "one of `call`, `rst_sent`, `rst_rcvd`, `their_reference`, `remote_references`, `exchange_received`, "
    "`mode`, `start_utc`, `comment`, `gridsquare`, `name`, `qth`, `fields`";

// Three different values, so that swapping `collection`, `id` and `device` would fail the preset
// tests. They are lower case with hyphens because expected texts are built from them by plain
// concatenation.
const char* UUID_A = "0b9d7a34-1c2e-4f5a-8b6c-7d8e9f0a1b2c";
const char* UUID_B = "1c2e3f40-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const char* UUID_C = "2d3e4f50-6a7b-4c8d-9e0f-1a2b3c4d5e6f";

// Gives all 24 members a value other than the default. The read-back tests depend on that: a
// member left at its default would compare equal even if a writer dropped it, so a new member
// needs a value here.
Operating full_operating() {
    Operating o;
    o.station_callsign = "SP5ABC";
    o.operator_ = "SP5XYZ";
    o.my_gridsquare = "KO02md";
    o.band = "20m";
    o.mode = "SSB";
    o.submode = "USB";
    // This is 2^53 + 1, the first whole number a double cannot hold; passing through one would
    // turn it into 9007199254740992.
    o.frequency_hz = 9007199254740993ULL;
    o.references = {{"POTA", "SP-0001", model::Side::local}};
    o.contest_id = "SP-DX";
    // 2^32 - 1, the largest serial the readers take; `serial_over_32_bits` refuses the next
    // number.
    o.serial = 4294967295U;
    o.tx_pwr = "100";
    o.my_rig = "IC-7300";
    // The inner quotes have to be escaped on writing and restored on reading; `my_name` below
    // tests letters outside ASCII in the same way.
    o.my_antenna = "Dipol \"80\"";
    o.my_city = "Warszawa";
    o.my_name = "Zażółć";
    o.my_country = "Poland";
    o.my_dxcc = "269";
    o.rig_choices = {"IC-7300", "FT-817"};
    o.antenna_choices = {"Dipol"};
    // The second antenna has no bands, so both a filled and an empty inner list go through the
    // round trip.
    o.equipment = {{"IC-7300", "100", {{"Dipol", {"20m", "40m"}}, {"Yagi", {}}}}};
    o.antenna_manual = true;
    o.antenna_custom = true;
    o.rig_custom = true;
    o.icon = "park";
    return o;
}

// The whole text is compared, which fixes the order of the 14 members written even at their
// defaults, with `frequency_hz` as null, and the absence of the other ten, from `my_name` to
// `icon`.
TEST(OperatingRecord, EmptyContextWritesOnlyTheAlwaysWrittenMembers) {
    Operating o = Operating::from_text("{}");
    EXPECT_TRUE(o == Operating{});
    EXPECT_EQ(json::compact(o),
              R"({"station_callsign":"","operator":"","my_gridsquare":"","band":"","mode":"","submode":"",)"
              R"("frequency_hz":null,"references":[],"contest_id":"","serial":0,"tx_pwr":"","my_rig":"",)"
              R"("my_antenna":"","my_city":""})");
}

// Each optional member is left out on its own account: setting one flag must not bring in its
// neighbours. The absent names are searched without quotes, which works as long as no value in the
// record contains them.
TEST(OperatingRecord, OptionalMembersAppearOnlyWhenSet) {
    Operating o;
    o.antenna_manual = true;
    std::string text = json::compact(o);
    EXPECT_NE(text.find(R"("antenna_manual":true)"), std::string::npos);
    EXPECT_EQ(text.find("antenna_custom"), std::string::npos);
    EXPECT_EQ(text.find("rig_custom"), std::string::npos);
    EXPECT_EQ(text.find("my_name"), std::string::npos);
    EXPECT_EQ(text.find("icon"), std::string::npos);
    EXPECT_EQ(text.find("equipment"), std::string::npos);
}

TEST(OperatingRecord, LargeNumbersKeepEveryDigitInEveryWriter) {
    Operating o = full_operating();
    // The digits are searched without the member name, so the check does not depend on how a
    // writer spaces name and value.
    for (const std::string& text : {json::compact(o), json::canonical(o), json::pretty(o)}) {
        EXPECT_NE(text.find("9007199254740993"), std::string::npos) << text;
        EXPECT_NE(text.find("4294967295"), std::string::npos) << text;
    }
}

TEST(OperatingRecord, EveryWriterReadsBackEqual) {
    // The default record shows that members a writer leaves out come back as defaults, the full
    // one that the rest survive unchanged. A failure may lie in the writer or in the reader it is
    // paired with.
    for (const Operating& o : {Operating{}, full_operating()}) {
        EXPECT_TRUE(Operating::from_text(json::compact(o)) == o);
        EXPECT_TRUE(Operating::from_bytes(json::canonical(o)) == o);
        EXPECT_TRUE(Operating::from_text(json::pretty(o)) == o);
        EXPECT_TRUE(Operating::from_content(json::to_value(o)) == o);
    }
}

// The read-back checks rest on `==`, so it must not treat values that differ in case as equal.
TEST(OperatingRecord, EqualityCountsLetterCase) {
    Operating a, b;
    a.band = "20m";
    b.band = "20M";
    EXPECT_FALSE(a == b);
}

TEST(OperatingRecord, Readers) {
    Operating with_freq;
    with_freq.frequency_hz = 14074000;
    Operating max_serial;
    max_serial.serial = 4294967295U;
    // The document for this one leaves out the radio's `power` and the antenna's `bands`, which
    // must then read as empty instead of being refused as missing.
    Operating antenna_only_name;
    antenna_only_name.equipment = {{"R", "", {{"A", {}}}}};
    // Expected from both the two-element array and the full one: places not given at the end take
    // their defaults.
    Operating positional;
    positional.station_callsign = "SP5ABC";
    positional.operator_ = "OP";
    Operating flags;
    flags.antenna_manual = true;
    flags.rig_custom = true;
    // An empty third text means the document is accepted and equals the fourth item; otherwise it
    // is the refusal. The mark shows where the text readers notice the problem: after a wrong
    // value, but after the name for an unknown or repeated member. For a surplus array element it
    // stands one character into that element, since text reading ends at the 24th place, while the
    // tree reader knows the length and reports 25 against 24. That differing message is the fifth
    // item, and the `Operating{}` before it merely fills the place.
    check_cases<Operating>({
        {"frequency", R"({"frequency_hz":14074000})", "", with_freq},
        {"frequency_null", R"({"frequency_hz":null})", "", Operating{}},
        {"serial_max", R"({"serial":4294967295})", "", max_serial},
        {"antenna_with_name_only", R"({"equipment":[{"name":"R","antennas":[{"name":"A"}]}]})", "",
         antenna_only_name},
        {"positional_short", R"(["SP5ABC","OP"])", "", positional},
        {"positional_complete",
         R"(["SP5ABC","OP","","","","",null,[],"",0,"","","","","","","",[],[],[],false,false,false,""])", "",
         positional},
        {"flags", R"({"rig_custom":true,"antenna_manual":true})", "", flags},
        {"serial_over_32_bits", R"({"serial":4294967296‸})",
         "invalid value: integer `4294967296`, expected u32"},
        {"frequency_fraction", R"({"frequency_hz":1.5‸})", "invalid type: floating point `1.5`, expected u64"},
        {"frequency_negative", R"({"frequency_hz":-1‸})", "invalid value: integer `-1`, expected u64"},
        {"frequency_string", R"({"frequency_hz":"14074000"‸})",
         "invalid type: string \"14074000\", expected u64"},
        {"band_null", R"({"band":null‸})", "invalid type: null, expected a string"},
        {"flag_null", R"({"rig_custom":null‸})", "invalid type: null, expected a boolean"},
        {"band_capitalised", R"({"Band"‸:"20m"})", "unknown field `Band`, expected " + OPERATING_KEYS},
        {"band_twice", R"({"band":"20m","band"‸:"40m"})", "duplicate field `band`"},
        {"not_an_object", R"("x"‸)", "invalid type: string \"x\", expected struct Operating"},
        {"positional_surplus",
         R"(["","","","","","",null,[],"",0,"","","","","","","",[],[],[],false,false,false,"","‸x"])",
         "trailing characters", Operating{}, "invalid length 25, expected 24 elements in sequence"},
        {"radio_unknown_member", R"({"equipment":[{"name":"R","watts"‸:"5"}]})",
         "unknown field `watts`, expected one of `name`, `power`, `antennas`"},
    });
}

// Unlike the operating context, an entry leaves nothing out at its defaults. An unset `mode` or
// `start_utc` is written as null, not as an empty text.
TEST(EntryRecord, EmptyEntryWritesAllThirteenMembers) {
    Entry e = Entry::from_text("{}");
    EXPECT_TRUE(e == Entry{});
    EXPECT_EQ(json::compact(e),
              R"({"call":"","rst_sent":"","rst_rcvd":"","their_reference":"","remote_references":[],)"
              R"("exchange_received":"","mode":null,"start_utc":null,"comment":"","gridsquare":"","name":"",)"
              R"("qth":"","fields":{}})");
}

// Names inside `fields` are free data, so a repeat is accepted and `SRX` ends as 2, whereas a
// repeated member of a record is refused. The output is in name order, not input order: `CQZ`
// comes before `SRX`.
TEST(EntryRecord, ExtraFieldsAreWrittenByNameAndTheLastRepeatWins) {
    Entry e = Entry::from_text(R"({"fields":{"SRX":"1","CQZ":"15","SRX":"2"}})");
    EXPECT_EQ(json::compact(e).substr(json::compact(e).find("\"fields\"")), R"("fields":{"CQZ":"15","SRX":"2"}})");
}

TEST(EntryRecord, EveryWriterReadsBackEqual) {
    Entry e;
    e.call = "DL1AAA";
    e.remote_references = {{"POTA", "DE-0001", model::Side::remote}};
    // An empty mode is a different value from no mode, and the default entry in the loop below
    // covers the latter. A writer or reader that merged the two would fail here.
    e.mode = "";
    e.start_utc = "2026-03-01T12:00:00Z";
    e.fields = {{"CQZ", "14"}};
    for (const Entry& x : {Entry{}, e}) {
        EXPECT_TRUE(Entry::from_text(json::compact(x)) == x);
        EXPECT_TRUE(Entry::from_bytes(json::canonical(x)) == x);
        EXPECT_TRUE(Entry::from_content(json::to_value(x)) == x);
    }
}

TEST(EntryRecord, Readers) {
    Entry empty_mode;
    empty_mode.mode = "";
    Entry positional;
    positional.call = "DL1AAA";
    positional.rst_sent = "59";
    // `mode_null` and `mode_empty` must give different entries. In `references_not_a_list` the
    // mark stands before the value, because the opening brace alone shows that it is no list.
    check_cases<Entry>({
        {"mode_null", R"({"mode":null,"start_utc":null})", "", Entry{}},
        {"mode_empty", R"({"mode":""})", "", empty_mode},
        {"positional_short", R"(["DL1AAA","59"])", "", positional},
        {"positional_mode_null", R"(["DL1AAA","59","","",[],"",null])", "", positional},
        {"positional_surplus", R"(["","","","",[],"",null,null,"","","","",{},"‸x"])", "trailing characters",
         Entry{}, "invalid length 14, expected 13 elements in sequence"},
        {"references_not_a_list", R"({"remote_references":‸{}})", "invalid type: map, expected a sequence"},
        {"misspelled_member", R"({"call":"X","cal"‸:"Y"})", "unknown field `cal`, expected " + ENTRY_KEYS},
        {"call_null", R"({"call":null‸})", "invalid type: null, expected a string"},
        {"field_value_number", R"({"fields":{"CQZ":14‸}})", "invalid type: integer `14`, expected a string"},
        {"local_side_still_reads", R"({"remote_references":[{"program":"P","code":"C","side":"local"}]})", "",
         [] {
             // The side is kept as the document gives it: being in `remote_references` neither
             // turns `local` into `remote` nor causes a refusal.
             Entry e;
             e.remote_references = {{"P", "C", model::Side::local}};
             return e;
         }()},
    });
}

PresetRecord sample_preset() {
    PresetRecord p;
    p.collection = base::Uuid::parse(UUID_A);
    p.id = base::Uuid::parse(UUID_B);
    p.device = base::Uuid::parse(UUID_C);
    // 1772366400000 ms is 20513 whole days and 12 hours after 1970-01-01, which is noon UTC on
    // 2026-03-01. The milliseconds are written even when zero.
    p.updated_at = base::format_utc_millis(1772366400000);
    p.deleted = true;
    p.name = "Park";
    p.operating = full_operating();
    return p;
}

TEST(PresetRecordRecord, WrittenInDeclaredOrderAndReadBack) {
    PresetRecord p = sample_preset();
    EXPECT_EQ(p.updated_at, "2026-03-01T12:00:00.000Z");
    std::string text = json::compact(p);
    // `rfind` with start 0 can match at the beginning alone, so this is a test for a prefix. It
    // covers the member order up to the first member of the nested context.
    EXPECT_EQ(text.rfind(std::string(R"({"collection":")") + UUID_A + R"(","id":")" + UUID_B + R"(","device":")" +
                             UUID_C + R"(","updated_at":"2026-03-01T12:00:00.000Z","deleted":true,"name":"Park",)"
                             R"("operating":{"station_callsign":"SP5ABC")",
                         0),
              0u);
    EXPECT_TRUE(PresetRecord::from_text(text) == p);
    EXPECT_TRUE(PresetRecord::from_bytes(json::canonical(p)) == p);
    EXPECT_TRUE(PresetRecord::from_content(json::to_value(p)) == p);
    // False is written out too, and has to be: the reader refuses a preset without `deleted`.
    p.deleted = false;
    EXPECT_NE(json::compact(p).find(R"("deleted":false)"), std::string::npos);
}

// A preset gets no defaults for its own members: a missing one is refused, and so is a short
// array. The nested context keeps its own lenient rule, so `{}` is enough for `operating`.
TEST(PresetRecordRecord, Readers) {
    // Ends with a comma, so each case adds the remaining members and the closing brace;
    // `array_head` below ends without one.
    const std::string head = std::string(R"({"collection":")") + UUID_A + R"(","id":")" + UUID_B +
                             R"(","device":")" + UUID_C + R"(","updated_at":"2026-03-01T12:00:00.000Z",)";
    PresetRecord plain;
    plain.collection = base::Uuid::parse(UUID_A);
    plain.id = base::Uuid::parse(UUID_B);
    plain.device = base::Uuid::parse(UUID_C);
    plain.updated_at = "2026-03-01T12:00:00.000Z";
    plain.name = "N";
    const std::string array_head = std::string(R"([")") + UUID_A + R"(",")" + UUID_B + R"(",")" + UUID_C +
                                   R"(","2026-03-01T12:00:00.000Z",false,"N")";
    // A missing member is known when the object closes, so the mark in `without_deleted` follows
    // the brace. `extra_member` stops at the name, before its value is read.
    check_cases<PresetRecord>({
        {"complete", head + R"("deleted":false,"name":"N","operating":{}})", "", plain},
        {"positional", array_head + R"(,{}])", "", plain},
        {"without_deleted", head + R"("name":"N","operating":{}}‸)", "missing field `deleted`"},
        {"extra_member", head + R"("deleted":false,"name":"N","operating":{},"note"‸:1})",
         "unknown field `note`, expected one of `collection`, `id`, `device`, `updated_at`, `deleted`, `name`, "
         "`operating`"},
        {"deleted_as_text", head + R"("deleted":"no"‸,"name":"N","operating":{}})",
         "invalid type: string \"no\", expected a boolean"},
        {"positional_short", array_head + "]‸", "invalid length 6, expected struct PresetRecord with 7 elements"},
    });
}

TEST(PresetView, WritesIdNameAndContext) {
    Preset p{base::Uuid::parse(UUID_B), "Park", Operating{}};
    // 72 is the length of the expected text: 7 characters up to the UUID, 36 for the UUID and 29
    // from its closing quote to the brace that opens the context.
    EXPECT_EQ(json::to_text(json::to_value(p)).substr(0, 72),
              std::string(R"({"id":")") + UUID_B + R"(","name":"Park","operating":{)");
}

TEST(ActivityRecord, Readers) {
    Activity a{base::Uuid::parse(UUID_A), "Park"};
    const std::string id = std::string(R"("id":")") + UUID_A + "\"";
    // An activity skips members it does not know, even with nested values, where the other records
    // refuse them. A missing or repeated known member still fails. The position in the UUID
    // message counts from 1 within the string, apart from the position in the document.
    check_cases<Activity>({
        {"both", "{" + id + R"(,"name":"Park"})", "", a},
        {"extra_member_skipped", "{" + id + R"(,"since":{"x":[1]},"name":"Park"})", "", a},
        {"positional", std::string(R"([")") + UUID_A + R"(","Park"])", "", a},
        {"without_name", "{" + id + "}‸", "missing field `name`"},
        {"name_twice", "{" + id + R"(,"name":"A","name"‸:"B"})", "duplicate field `name`"},
        {"id_not_uuid", R"({"id":"nope"‸,"name":"A"})", 
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `n` at 1"},
        {"positional_surplus", std::string(R"([")") + UUID_A + R"(","Park",1‸])", "trailing characters",
         Activity{}, "invalid length 3, expected 2 elements in sequence"},
    });
    EXPECT_EQ(json::compact(a), "{" + id + R"(,"name":"Park"})");
    EXPECT_TRUE(Activity::from_text(json::compact(a)) == a);
}

}  // namespace
}  // namespace kelvorn::operating::testing
