// The tokenizer of parse_records: what a text splits into, which value rule
// reads a field, and the errors that fail a whole text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "../support/english.hpp"

namespace {

namespace adif = kelvorn::adif;
using kelvorn::Error;

// The fields every record needs to build, so a case can look at one field.
const std::string BASE = "<STATION_CALLSIGN:6>SP5XYZ<QSO_DATE:8>20240102<TIME_ON:4>1234<BAND:3>20m<MODE:2>CW";

// "{prefix}{i, six digits}{suffix}".
std::string fmt_name(std::string_view prefix, std::size_t i, std::string_view suffix) {
    std::string digits = std::to_string(i);
    return std::string(prefix) + std::string(6 - digits.size(), '0') + digits + std::string(suffix);
}

// `n` distinct names of 16 bytes whose hashes, by the hash a record's table
// of names uses, agree in the low 16 bits of their high half: where a probe
// starts in a table of up to 65,536 slots, and half of what a probe compares
// before it reads the name. A crafted file's names are made to collide so.
std::vector<std::string> colliding_names(std::size_t n) {
    std::vector<std::string> out;
    std::string name = "APP_HASH_0000000";
    const auto key = [](std::string_view s) { return std::hash<std::string_view>{}(s) >> 32 & 0xFFFF; };
    const std::uint64_t wanted = key(name);
    while (out.size() < n) {
        if (key(name) == wanted) out.push_back(name);
        // The next number in the name's last seven digits.
        for (std::size_t at = name.size() - 1; name[at] == '9' ? (name[at] = '0', true) : (++name[at], false); --at) {
        }
    }
    return out;
}

std::string failure(std::string_view text) {
    try {
        (void)adif::parse(text, "");
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(read)";
}

TEST(AdifTokenizer, ValueRules) {
    // "Łódź" is 4 characters in 7 bytes (C5 81 C3 B3 64 C5 BA).
    struct Case {
        const char* name;
        std::string field;  // placed before BASE, inside the one record
        std::string comment;
    };
    const std::vector<Case> cases{
        {"length in characters", "<COMMENT:4>Łódź", "Łódź"},
        {"length in bytes", "<COMMENT:7>Łódź", "Łódź"},
        {"bytes followed by stray text", "<COMMENT:5>Łódź", "Łód"},
        {"stray text after ASCII", "<COMMENT:4>TEST x", "TEST"},
        {"type indicator ignored", "<COMMENT:4:S>TEST", "TEST"},
        {"length with a plus", "<COMMENT:+4>TEST", "TEST"},
        {"length with leading zeros", "<COMMENT:0004>TEST", "TEST"},
        {"length of twenty digits", "<COMMENT:00000000000000000004>TEST", "TEST"},
        {"blank around name and length", "< comment : 4 >TEST", "TEST"},
        {"white space before the next tag", "<COMMENT:4>TEST \r\n ", "TEST"},
        {"\"<\" and line breaks inside by bytes", "<COMMENT:7>a<b\n>cd", "a<b\n>cd"},
        {"length 0 keeps an earlier value", "<COMMENT:4>KEEP<COMMENT:0>", "KEEP"},
        {"a later field replaces", "<COMMENT:4>AAAA<COMMENT:4>BBBB", "BBBB"},
    };
    for (const Case& c : cases) {
        const adif::Import got = adif::parse(c.field + "<CALL:4>TEST" + BASE + "<EOR>", "");
        ASSERT_EQ(got.qsos.size(), 1u) << c.name << ": " << (got.skipped.empty() ? "" : got.skipped[0].reason);
        EXPECT_EQ(got.qsos[0].comment, c.comment) << c.name;
    }
}

TEST(AdifTokenizer, WholeTextFailures) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"<CALL:4>TEST<BAND", "a field specifier is never closed"},
        {"<:4>TEST", "a field specifier has no name"},
        {"< :4>TEST", "a field specifier has no name"},
        {"<CALL>TEST<EOR>", "field CALL has no length"},
        {"<BAND:3>20m<call> <EOR>", "field CALL has no length"},
        {"<CALL:>TEST", "field CALL has an unreadable length: cannot parse integer from empty string"},
        {"<CALL:-1>TEST", "field CALL has an unreadable length: invalid digit found in string"},
        {"<CALL:+>TEST", "field CALL has an unreadable length: invalid digit found in string"},
        {"<CALL:1 2>TEST", "field CALL has an unreadable length: invalid digit found in string"},
        {"<CALL:18446744073709551616>TEST",
         "field CALL has an unreadable length: number too large to fit in target type"},
        {"<CALL:10>TEST<BAND:3>20m",
         "cannot read the value of field CALL: its declared length of 10 does not reach the next field, read "
         "either as bytes or as characters"},
        {"<COMMENT:8>Łódź<BAND:3>20m",
         "cannot read the value of field COMMENT: its declared length of 8 does not reach the next field, read "
         "either as bytes or as characters"},
        {"<CALL:9999999999999999999>TEST",
         "cannot read the value of field CALL: its declared length of 9999999999999999999 does not reach the next "
         "field, read either as bytes or as characters"},
        {"<CALL:18446744073709551615>TEST",
         "cannot read the value of field CALL: its declared length of 18446744073709551615 does not reach the next "
         "field, read either as bytes or as characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(AdifTokenizer, RecordsAndHeader) {
    // No header, with and without the closing tag.
    for (const char* text : {"<CALL:4>TEST<EOR>", "<CALL:4>TEST"}) {
        const adif::Import got = adif::parse(text, "");
        ASSERT_EQ(got.skipped.size(), 1u) << text;  // no date: skipped, but one record
        EXPECT_EQ(got.skipped[0].record, 1u);
        EXPECT_EQ(got.skipped[0].call, std::optional<std::string>("TEST"));
        EXPECT_EQ(got.skipped[0].reason, "QSO_DATE must be YYYYMMDD, got ");
        EXPECT_TRUE(got.header.empty());
    }
    // A free first line, a lower-case record with a 4-digit time.
    const adif::Records r = adif::parse_records(
        "Log of my station\n<ADIF_VER:5>3.1.5<EOH>\n<call:4>TEST<qso_date:8>20240102<time_on:4>1234"
        "<station_callsign:4>SP5X<band:3>20m<mode:2>CW<eor>",
        "", false);
    EXPECT_EQ(r.import.header, (std::map<std::string, std::string>{{"ADIF_VER", "3.1.5"}}));
    ASSERT_EQ(r.import.qsos.size(), 1u);
    EXPECT_EQ(r.import.qsos[0].start_utc, "2024-01-02T12:34:00Z");
    EXPECT_EQ(r.minute_only, std::vector<bool>{true});

    // Free text and no end of header: what no end-of-record closes is header.
    const adif::Import free = adif::parse(
        "exported\n<PROGRAMID:4>Test" + BASE + "<CALL:4>TEST<EOR><ADIF_VER:5>3.1.5 <CREATED_TIMESTAMP:3>now", "");
    EXPECT_EQ(free.qsos.size(), 1u);
    EXPECT_EQ(free.header,
              (std::map<std::string, std::string>{{"ADIF_VER", "3.1.5"}, {"CREATED_TIMESTAMP", "now"}}));

    // Specifiers without length: ignored at a record's start before blanks,
    // a value in the header.
    const adif::Import bare = adif::parse("head <PROGRAMID>  Logger  <EOH><CALL>  <CALL:4>TEST" + BASE + "<EOR>", "");
    EXPECT_EQ(bare.header, (std::map<std::string, std::string>{{"PROGRAMID", "Logger"}}));
    ASSERT_EQ(bare.qsos.size(), 1u);
    EXPECT_EQ(bare.qsos[0].call, "TEST");

    // Empty records count; an end tag with a length part is still one.
    const adif::Import empty = adif::parse("<EOH><EOR><EOR:0>", "SP5XYZ");
    ASSERT_EQ(empty.skipped.size(), 2u);
    EXPECT_EQ(empty.skipped[1].record, 2u);
    EXPECT_EQ(empty.skipped[1].call, std::nullopt);
    EXPECT_EQ(empty.skipped[1].reason, "QSO_DATE must be YYYYMMDD, got ");
}

TEST(AdifTokenizer, ExtraFieldsInFileOrder) {
    // Extra fields come in any order and spelling; the contact keeps each
    // cleaned value under its upper-case name, and drops the blank ones.
    struct Case {
        const char* name;
        std::string fields;  // placed before BASE, inside the one record
        std::map<std::string, std::string> kept;
    };
    const std::vector<Case> cases{
        {"reverse name order", "<QTH:4>Town<NAME:3>Ann<A_FIELD:1>x",
         {{"A_FIELD", "x"}, {"NAME", "Ann"}, {"QTH", "Town"}}},
        {"a blank value between kept ones", "<QTH:4>Town<QSL_RCVD:2>  <NAME:3>Ann",
         {{"NAME", "Ann"}, {"QTH", "Town"}}},
        {"only blank values", "<QSL_RCVD:1> <NOTES:2>\r\n", {}},
        {"cleaned in place", "<NOTES:4>a\r\nb<AGE:2>42", {{"AGE", "42"}, {"NOTES", "a\nb"}}},
        {"lower-case names, type indicators", "<qth:4:s>Town<Name:3:S>Ann", {{"NAME", "Ann"}, {"QTH", "Town"}}},
        {"a later field replaces", "<QTH:3>Old<NAME:3>Ann<qth:3>New", {{"NAME", "Ann"}, {"QTH", "New"}}},
        {"a colon in the value", "<NOTES:5>a:b>c<QTH:4>Town", {{"NOTES", "a:b>c"}, {"QTH", "Town"}}},
        {"names past their eighth byte, in any spelling",
         "<APP_X_EIGHT:1>a<app_x_sixteen_b:1>b<APP_X_Seventeen_B:1>c< APP_X_NINE\t:1>d<APP_X_FIFTEEN_B :1>e",
         {{"APP_X_EIGHT", "a"},
          {"APP_X_SIXTEEN_B", "b"},
          {"APP_X_SEVENTEEN_B", "c"},
          {"APP_X_NINE", "d"},
          {"APP_X_FIFTEEN_B", "e"}}},
    };
    for (const Case& c : cases) {
        const adif::Import got = adif::parse(c.fields + "<CALL:4>TEST" + BASE + "<EOR>", "");
        ASSERT_EQ(got.qsos.size(), 1u) << c.name << ": " << (got.skipped.empty() ? "" : got.skipped[0].reason);
        EXPECT_EQ(got.qsos[0].fields, c.kept) << c.name;
    }
    // A name with a letter outside ASCII is upper-cased whole, then refused as
    // no ADIF name.
    for (const char* name : {"qth\xC3\xA4", "APP_X_LONG_\xC3\xA4"}) {
        const adif::Import odd = adif::parse("<CALL:4>TEST<" + std::string(name) + ":1>x" + BASE + "<EOR>", "");
        ASSERT_EQ(odd.skipped.size(), 1u) << name;
        EXPECT_EQ(odd.skipped[0].reason, "extra field names must be ADIF names: uppercase, digits or _") << name;
    }
}

TEST(AdifTokenizer, ABadRecordInTheMiddle) {
    const kelvorn::test::InEnglish in_english;
    const adif::Import got = adif::parse("<CALL:4>AAAA" + BASE + "<EOR><CALL:4>BBBB<FREQ:3>abc" + BASE +
                                             "<EOR><CALL:4>CCCC" + BASE + "<EOR>",
                                         "");
    ASSERT_EQ(got.qsos.size(), 2u);
    EXPECT_EQ(got.qsos[0].call, "AAAA");
    EXPECT_EQ(got.qsos[1].call, "CCCC");
    ASSERT_EQ(got.skipped.size(), 1u);
    EXPECT_EQ(got.skipped[0], (adif::Skipped{2, "BBBB", "frequency is not a number: abc"}));
}

TEST(AdifTokenizer, RequiredStationCallAndMinuteFlags) {
    const kelvorn::test::InEnglish in_english;
    const std::string rest = BASE.substr(26);  // BASE without its STATION_CALLSIGN
    const std::string text = "<CALL:4>AAAA<OPERATOR:5>SP5OP<QSO_DATE:8>20240102<TIME_ON:6>123456<BAND:3>20m"
                             "<MODE:2>CW<EOR>"
                             "<CALL:4>BBBB<STATION_CALLSIGN:2>  " + rest + "<EOR>"
                             "<CALL:4>DDDD" + rest + "<EOR>"
                             "<CALL:4>CCCC" + BASE + "<EOR>";

    const adif::Records required = adif::parse_records(text, "SP9OVR", true);
    ASSERT_EQ(required.import.qsos.size(), 1u);
    EXPECT_EQ(required.import.qsos[0].call, "CCCC");
    EXPECT_EQ(required.minute_only, std::vector<bool>{true});
    ASSERT_EQ(required.import.skipped.size(), 3u);
    EXPECT_EQ(required.import.skipped[0], (adif::Skipped{1, "AAAA", "missing explicit STATION_CALLSIGN"}));
    EXPECT_EQ(required.import.skipped[1], (adif::Skipped{2, "BBBB", "missing explicit STATION_CALLSIGN"}));
    EXPECT_EQ(required.import.skipped[2], (adif::Skipped{3, "DDDD", "missing explicit STATION_CALLSIGN"}));

    // Without the flag the operator, then the override (upper-cased), owns a
    // record; a blank station call is no absent one.
    const adif::Records free = adif::parse_records(text, "sp9ovr", false);
    ASSERT_EQ(free.import.qsos.size(), 3u);
    EXPECT_EQ(free.import.qsos[0].station_callsign, "SP5OP");
    EXPECT_EQ(free.import.qsos[1].station_callsign, "SP9OVR");
    EXPECT_EQ(free.import.qsos[1].operator_, "SP9OVR");
    EXPECT_EQ(free.minute_only, (std::vector<bool>{false, true, true}));
    ASSERT_EQ(free.import.skipped.size(), 1u);
    EXPECT_EQ(free.import.skipped[0].record, 2u);
    EXPECT_EQ(free.import.skipped[0].reason, "callsigns must be uppercase ASCII, digits or / (1..32 characters)");

    // No override: the owner reason, exactly.
    const adif::Import unowned = adif::parse(text, "");
    ASSERT_EQ(unowned.skipped.size(), 2u);
    EXPECT_EQ(unowned.skipped[1].reason, adif::NO_OWNER);
    EXPECT_EQ(adif::NO_OWNER, "the file names no STATION_CALLSIGN or OPERATOR, so say whose log it is when importing");
}

// A sink that takes nothing, so the reader builds each record over what the
// one before left: no record may keep any part of the one before.
class Copying final : public adif::Sink {
public:
    void qso(kelvorn::model::Qso&& qso, bool) override { qsos.push_back(qso); }
    void skipped(adif::Skipped skipped) override { this->skipped_records.push_back(std::move(skipped)); }
    std::vector<kelvorn::model::Qso> qsos;
    std::vector<adif::Skipped> skipped_records;
};

TEST(AdifTokenizer, RecordsBuiltOverTheOneBefore) {
    const std::string full =
        BASE + "<CALL:4>AAAA<FREQ:6>14.074<QSO_DATE_OFF:8>20240102<TIME_OFF:4>1300<SOTA_REF:9>SP/BZ-001"
               "<MY_IOTA:6>EU-024<GRIDSQUARE:6>JO91ab<COMMENT:4>note<NAME:3>Jan<QTH:6>Gdańsk<TX_PWR:3>100"
               "<LOTW_QSL_SENT:1>Y<SIG:4>POTA<SIG_INFO:7>SP-0001<EOR>";
    const std::string bare = BASE + "<CALL:4>BBBB<EOR>";
    const std::string other_fields = BASE + "<CALL:4>CCCC<AGE:2>42<QTH:4>Town<EOR>";
    const std::string bad_grid = BASE + "<CALL:4>DDDD<GRIDSQUARE:4>ZZ99<NAME:3>Ewa<EOR>";
    const std::string broken = BASE + "<CALL:4>EEEE<FREQ:3>abc<NAME:3>Ola<EOR>";
    // Extra fields in name order, as most files list them, over other names.
    const std::string in_order = BASE + "<CALL:4>FFFF<AGE:2>42<NAME:3>Jan<QTH:4>Town<TX_PWR:3>100<EOR>";
    const std::string in_order_other = BASE + "<CALL:4>GGGG<ANT:4>Yagi<NAME:3>Ewa<RIG:3>FT1<EOR>";
    const std::string blank_value = BASE + "<CALL:4>HHHH<AGE:2>42<NAME:1> <QTH:4>Town<TX_PWR:2> \t<EOR>";
    const std::string out_of_order = BASE + "<CALL:4>IIII<QTH:3>Wis<AGE:2>17<NAME:3>Ala<EOR>";
    // Values shorter and longer than the same field's before.
    const std::string long_values = BASE + "<CALL:8>SP1ABC/P<GRIDSQUARE:10>jo91ab12cd<COMMENT:9>long note"
                                           "<RST_SENT:3>599<NAME:9>Agnieszka<QTH:7>Wrocław<EOR>";
    const std::string short_values =
        BASE + "<CALL:3>K1A<GRIDSQUARE:4>JO91<COMMENT:1>n<RST_SENT:1>5<NAME:2>Al<QTH:3>Ełk<EOR>";
    std::string many = BASE + "<CALL:4>JJJJ";
    for (int i = 0; i < 40; ++i) many += "<APP_X_" + std::to_string(10 + i) + ":1>" + std::to_string(i % 10);
    many += "<EOR>";
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"fewer fields after more", full + bare + full + bare},
        {"other extra fields", full + other_fields + bare + other_fields},
        {"a locator kept aside, then none", bad_grid + bare + full + bad_grid},
        {"after a record that failed", full + broken + bare + broken + full},
        {"names in order that differ", in_order + in_order_other + in_order + full + in_order},
        {"values that are not kept", in_order + blank_value + in_order + blank_value + blank_value},
        {"names out of order", in_order + out_of_order + in_order_other + out_of_order + in_order},
        {"a locator kept aside, then names in order", bad_grid + in_order + bad_grid + in_order_other},
        {"more extra fields than are listed", in_order + many + in_order + many + many + bare},
        {"values of other lengths", long_values + short_values + long_values + bare + short_values},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built one by one, each into a contact of its own.
        const adif::Import fresh = adif::parse(c.text, "");
        Copying copying;
        (void)adif::parse_into(c.text, "", false, copying);
        EXPECT_EQ(copying.qsos, fresh.qsos);
        EXPECT_EQ(copying.skipped_records, fresh.skipped);
    }
}

// A crafted record of a hundred thousand fields or codes is read (and refused
// with its reason) in time that follows its size, and a record past the size
// where names are found by hash still replaces an earlier field in its place.
TEST(AdifTokenizer, OneLargeRecord) {
    const auto field = [](std::string_view name, std::string_view value) {
        return "<" + std::string(name) + ":" + std::to_string(value.size()) + ">" + std::string(value);
    };
    const auto fields = [&](std::size_t n, auto&& name_of) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += field(name_of(i), "x");
        return out;
    };
    // Names of one length whose first and last eight bytes agree.
    const auto alike = [](std::size_t i) { return fmt_name("APP_SAME_", i, "_SAME_END"); };
    const auto codes = [](std::size_t n, auto&& code_of) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += code_of(i);
        }
        return out;
    };
    const std::string repeated = fields(100, alike) + field(alike(7), "later") + field("app_same_000070_same_end", "lower");
    // 100 names whose hashes agree in the byte at `shift`, as a crafted file's
    // can: they must not crowd one part of the record's table.
    const auto crowded = [&](unsigned shift) {
        std::string out;
        for (std::size_t i = 0, found = 0; found < 100; ++i) {
            const std::string name = fmt_name("APP_CROWD_", i, "");
            if ((std::hash<std::string_view>{}(name) >> shift & 0xFF) != 0) continue;
            out += field(name, "x");
            ++found;
        }
        return out;
    };
    const std::vector<std::string> collide = colliding_names(256);
    const std::string one_code =
        field("POTA_REF", codes(100'000, [](std::size_t i) { return std::string(i % 2 ? "sp-0001" : "SP-0001 "); }));
    struct Case {
        const char* name;
        std::string fields;
        std::string reason;  // empty: built
        std::size_t extras = 0, references = 0;
    };
    const std::vector<Case> cases{
        {"100,000 fields", fields(100'000, [](std::size_t i) { return "F" + std::to_string(i); }), "too many extra fields"},
        {"100,000 fields of alike names", fields(100'000, alike), "too many extra fields"},
        {"100,000 fields of colliding names", fields(100'000, [&](std::size_t i) { return collide[i % collide.size()]; }),
         "too many extra fields"},
        {"a field repeated past the hashed size", repeated, "", 100, 0},
        {"names whose hashes agree in their low byte", crowded(0), "", 100, 0},
        {"names whose hashes agree in the low byte of their high half", crowded(32), "", 100, 0},
        {"100,000 POTA codes", field("POTA_REF", codes(100'000, [](std::size_t i) { return "SP-" + std::to_string(i); })),
         "QSO exceeds limits"},
        {"one POTA code 100,000 times", one_code, "", 0, 1},
        {"32 codes over and over",
         field("POTA_REF", codes(32'000, [](std::size_t i) { return "SP-" + std::to_string(i % 32); })) +
             field("SIG", "POTA") + field("SIG_INFO", "sp-5"),
         "", 0, 32},
        {"33 codes", field("POTA_REF", codes(33, [](std::size_t i) { return "SP-" + std::to_string(i); })),
         "QSO exceeds limits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const adif::Import got = adif::parse("<CALL:4>TEST" + BASE + c.fields + "<EOR>", "");
        if (!c.reason.empty()) {
            ASSERT_EQ(got.skipped.size(), 1u);
            EXPECT_EQ(got.skipped[0].reason, c.reason);
            continue;
        }
        ASSERT_EQ(got.qsos.size(), 1u) << (got.skipped.empty() ? "" : got.skipped[0].reason);
        EXPECT_EQ(got.qsos[0].fields.size(), c.extras);
        EXPECT_EQ(got.qsos[0].references.size(), c.references);
    }
    const adif::Import replaced = adif::parse("<CALL:4>TEST" + BASE + repeated + "<EOR>", "");
    ASSERT_EQ(replaced.qsos.size(), 1u);
    EXPECT_EQ(replaced.qsos[0].fields.at(alike(7)), "later");
    EXPECT_EQ(replaced.qsos[0].fields.at(alike(70)), "lower");
    EXPECT_EQ(replaced.qsos[0].fields.at(alike(8)), "x");
    // A CALL read after the record holds more names than a contact can still
    // names the refused record.
    const adif::Import late = adif::parse("<CALL:4>TEST" + BASE + fields(200, alike) + field("call", "LATE") + "<EOR>", "");
    ASSERT_EQ(late.skipped.size(), 1u);
    EXPECT_EQ(late.skipped[0].call, "LATE");
    EXPECT_EQ(late.skipped[0].reason, "too many extra fields");
    const adif::Import one = adif::parse("<CALL:4>TEST" + BASE + one_code + "<EOR>", "");
    ASSERT_EQ(one.qsos.size(), 1u);
    EXPECT_EQ(one.qsos[0].references[0].code, "SP-0001");
}

// The most names a record may hold: every named field, a reference field for
// each reference a contact may list but the two of its SIG pairs, and the
// most extra fields is a contact; blank values that leave nothing to keep
// fit up to the bound, and one name more refuses the record, whatever follows
// it, among the records and in a header that an EOR turns into one.
TEST(AdifTokenizer, MostNamesOfOneRecord) {
    std::string full = "<CALL:4>TEST" + BASE +
                       "<OPERATOR:6>SP5XYZ<SUBMODE:3>USB<GRIDSQUARE:4>JO91<MY_GRIDSQUARE:4>KO02<RST_SENT:2>59"
                       "<RST_RCVD:2>57<COMMENT:1>c<QSO_DATE_OFF:8>20240102<TIME_OFF:4>1300<FREQ:6>14.200"
                       "<SIG:4>POTA<SIG_INFO:7>SP-0001<MY_SIG:4>WWFF<MY_SIG_INFO:9>SPFF-0001";
    for (std::size_t i = 0; i < 30; ++i) full += "<R" + std::to_string(i) + "_REF:4>C-" + std::to_string(i % 10) + "X";
    for (std::size_t i = 0; i < 128; ++i) full += "<" + fmt_name("APP_X_", i, "") + ":1>x";
    const auto blank = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "<" + fmt_name("APP_BLANK_", i, "") + ":1> ";
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t qsos;
        std::vector<adif::Skipped> skipped;
    };
    const std::vector<Case> cases{
        {"a contact of every kind of name", full + "<EOR>", 1, {}},
        {"blank values up to the bound", full + blank(2) + "<EOR>", 1, {}},
        {"one name past the bound", full + blank(3) + "<EOR><CALL:4>NEXT" + BASE + "<EOR>", 1,
         {{1, "TEST", "too many extra fields"}}},
        {"past the bound, a later CALL and no EOR", full + blank(3) + "<CALL:5>LATER", 0,
         {{1, "LATER", "too many extra fields"}}},
        {"in a header an EOR closes", "header\n" + full + blank(300) + "<EOR><CALL:4>NEXT" + BASE + "<EOR>", 1,
         {{1, "TEST", "too many extra fields"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const adif::Import got = adif::parse(c.text, "");
        EXPECT_EQ(got.qsos.size(), c.qsos);
        EXPECT_EQ(got.skipped, c.skipped);
    }
    const adif::Import built = adif::parse(full + "<EOR>", "");
    ASSERT_EQ(built.qsos.size(), 1u);
    EXPECT_EQ(built.qsos[0].references.size(), 32u);
    EXPECT_EQ(built.qsos[0].fields.size(), 128u);

    // A header past the bound keeps every field, the last value of a name.
    const adif::Import header =
        adif::parse("header\n" + blank(100) + full + "<CALL:5>FINAL<EOH>" + "<CALL:4>NEXT" + BASE + "<EOR>", "");
    EXPECT_EQ(header.header.size(), 100u + 178u);
    EXPECT_EQ(header.header.at("CALL"), "FINAL");
    EXPECT_EQ(header.header.at("APP_BLANK_000099"), " ");
    EXPECT_EQ(header.header.at("APP_X_000127"), "x");
    ASSERT_EQ(header.qsos.size(), 1u);
    EXPECT_EQ(header.qsos[0].call, "NEXT");
}

}  // namespace
