/*
 * The tests compare the writer's output byte for byte with texts spelled out by hand or built
 * beside it. A contact starts from plain(), is changed by the case at hand, and goes through
 * export_for, whose text is the header and then a line per contact ending in EOR. The expected
 * side is glued from HEADER, PLAIN and the fields the case adds, so a change to the header or the
 * field order shows up in several tests. The last tests check append_line against export_for and
 * the small formatting helpers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "model/model.hpp"

namespace {

using kelvorn::model::Qso;
using kelvorn::model::Reference;
using kelvorn::model::Side;
namespace adif = kelvorn::adif;

// The number in a tag is the byte length of its value: 3.1.5 is 5, KELVorn 7 and the timestamp 15.
// Tests that expect this text must pass the same creation time to export_for.
const std::string HEADER =
    "ADIF export from KELVorn\n<ADIF_VER:5>3.1.5<PROGRAMID:7>KELVorn<CREATED_TIMESTAMP:15>20240501 120000<EOH>\n";

// The smallest contact: what every case's line begins with.
Qso plain() {
    Qso q;
    q.station_callsign = "SP5XYZ";
    q.call = "DL1ABC";
    q.start_utc = "2024-05-01T09:05:00Z";
    q.band = "20m";
    q.mode = "SSB";
    return q;
}
// This has to match plain() field by field. The start 2024-05-01T09:05:00Z splits into an
// eight-digit date and a six-digit time without separators.
const std::string PLAIN = "<CALL:6>DL1ABC<STATION_CALLSIGN:6>SP5XYZ<QSO_DATE:8>20240501<TIME_ON:6>090500"
                          "<BAND:3>20m<MODE:3>SSB";

TEST(AdifWriter, Header) {
    EXPECT_EQ(adif::export_for(std::vector<Qso>{}, "20240501 120000", std::nullopt), HEADER);
    // No creation time: the field is left out, the line stays.
    EXPECT_EQ(adif::export_for(std::vector<Qso>{}, "", std::nullopt),
              "ADIF export from KELVorn\n<ADIF_VER:5>3.1.5<PROGRAMID:7>KELVorn<EOH>\n");
}

TEST(AdifWriter, RecordTable) {
    // The edit is a plain function pointer, so a case's lambda can't capture anything; whatever it
    // needs has to be written inside it.
    struct Case {
        const char* name;
        void (*edit)(Qso&);
        std::optional<std::string> preferred;
        std::string after_plain;  // the line after PLAIN, before <EOR>
    };
    const std::vector<Case> cases{
        {"empty optional fields write nothing", [](Qso&) {}, std::nullopt, ""},
        {"every core field",
         [](Qso& q) {
             q.operator_ = "SP5ABC";
             // The quarter second is dropped, not rounded: TIME_ON is still 090500.
             q.start_utc = "2024-05-01T09:05:00.250Z";
             q.end_utc = "2024-05-01T09:07:30Z";
             q.submode = "USB";
             // 14,200,100 Hz is written in megahertz without trailing zeros, 14.2001, which makes
             // the tag's length 7.
             q.frequency_hz = 14'200'100;
             q.rst_sent = "59";
             q.rst_rcvd = "57";
             // Blanks at the ends go, the first letter pair comes out in capitals and the last in
             // small letters, so this value becomes JO91ab with length 6.
             q.gridsquare = " jo91AB ";
             q.my_gridsquare = "ko02md";
             q.comment = "tnx";
         },
         std::nullopt,
         // OPERATOR sits between STATION_CALLSIGN and QSO_DATE, so the whole line is spelled out
         "!<CALL:6>DL1ABC<STATION_CALLSIGN:6>SP5XYZ<OPERATOR:6>SP5ABC<QSO_DATE:8>20240501<TIME_ON:6>090500"
         "<QSO_DATE_OFF:8>20240501<TIME_OFF:6>090730<BAND:3>20m<MODE:3>SSB<SUBMODE:3>USB<FREQ:7>14.2001"
         "<RST_SENT:2>59<RST_RCVD:2>57<GRIDSQUARE:6>JO91ab<MY_GRIDSQUARE:6>KO02md<COMMENT:3>tnx"},
        {"remote POTA alone is also the SIG pair",
         [](Qso& q) { q.references = {{"POTA", "K-0001", Side::remote}}; }, std::nullopt,
         "<SIG:4>POTA<POTA_REF:6>K-0001<SIG_INFO:6>K-0001"},
        {"another program is chosen by position",
         [](Qso& q) { q.references = {{"wca", "SP-00123", Side::remote}, {"WCA", "SP-00456", Side::remote}}; },
         std::nullopt, "<SIG:3>WCA<SIG_INFO:8>SP-00123<WCA_REF:8>SP-00456"},
        {"a preferred program takes every reference of it",
         [](Qso& q) { q.references = {{"WCA", "SP-00123", Side::remote}, {"wca", "SP-00456", Side::remote}}; },
         "wca", "<SIG:3>WCA<SIG_INFO:17>SP-00123,SP-00456"},
        {"local SOTA, IOTA and a national WWFF programme",
         [](Qso& q) {
             // The output follows the writer's own field order, IOTA before SOTA, not the order of
             // this list. SPFF has no field of its own and lands in MY_WWFF_REF.
             q.references = {{"SOTA", "SP/BZ-001", Side::local},
                             {"IOTA", "EU-001", Side::local},
                             {"SPFF", "SPFF-0001", Side::local}};
         },
         std::nullopt, "<MY_IOTA:6>EU-001<MY_SOTA_REF:9>SP/BZ-001<MY_WWFF_REF:9>SPFF-0001"},
        {"codes equal but for case and blanks collapse to the first",
         [](Qso& q) { q.references = {{"SOTA", "sp/bz-001", Side::remote}, {"SOTA", " SP/BZ-001", Side::remote}}; },
         std::nullopt, "<SOTA_REF:9>sp/bz-001"},
        {"a stored SIG stays when no reference makes a pair",
         [](Qso& q) { q.fields = {{"SIG", "GMA"}, {"SIG_INFO", "DL/AM-001"}}; }, std::nullopt,
         "<SIG:3>GMA<SIG_INFO:9>DL/AM-001"},
        {"a stored SIG wins over POTA but not over a program of its own",
         [](Qso& q) {
             // The two sides are settled apart. On the local side BOTA makes the pair, so OLD and
             // OLD-1 both vanish; on the remote side the stored GMA keeps SIG, and POTA is left
             // with POTA_REF and no SIG_INFO.
             q.references = {{"POTA", "K-0001", Side::remote}, {"BOTA", "B-1", Side::local}};
             q.fields = {{"SIG", "GMA"}, {"MY_SIG", "OLD"}, {"MY_SIG_INFO", "OLD-1"}, {"TX_PWR", "100"}};
         },
         std::nullopt, "<MY_SIG:4>BOTA<MY_SIG_INFO:3>B-1<POTA_REF:6>K-0001<SIG:3>GMA<TX_PWR:3>100"},
        {"a preferred IOTA is no SIG program",
         [](Qso& q) { q.references = {{"IOTA", "EU-001", Side::remote}}; }, "IOTA", "<IOTA:6>EU-001"},
        {"lengths count bytes, values are raw",
         [](Qso& q) {
             // Eight bytes, a line break and five more bytes give 14. The angle brackets stay
             // unescaped because a reader goes by the length.
             q.comment = "line one\n<two>";
             q.fields = {{"APP_KELVORN_ACTIVITY_NAME", "Łódź"}};
         },
         // Ł, ó and ź take two bytes each, d one: seven in all
         std::nullopt, "<COMMENT:14>line one\n<two><APP_KELVORN_ACTIVITY_NAME:7>Łódź"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qso q = plain();
        c.edit(q);
        // A leading exclamation mark says the text is the whole line, for cases where a field
        // falls inside the part PLAIN covers; the mark itself is cut off.
        const std::string line = c.after_plain.starts_with("!") ? c.after_plain.substr(1) : PLAIN + c.after_plain;
        EXPECT_EQ(adif::export_for({q}, "20240501 120000", c.preferred), HEADER + line + "<EOR>\n");
    }
}

TEST(AdifWriter, RecordsInListOrder) {
    Qso second = plain();
    second.call = "OK1AA";
    EXPECT_EQ(adif::export_for({plain(), second}, "20240501 120000", std::nullopt),
              HEADER + PLAIN + "<EOR>\n" +
                  "<CALL:5>OK1AA<STATION_CALLSIGN:6>SP5XYZ<QSO_DATE:8>20240501<TIME_ON:6>090500<BAND:3>20m<MODE:3>SSB"
                  "<EOR>\n");
}

// Fields are gathered in a buffer before they reach the text: values of every
// length, from none to more than the buffer holds, and lines falling across
// its edges still come out whole and in order.
TEST(AdifWriter, LongFieldsAndManyLinesComeOutWhole) {
    // The pairs 9 and 10, 99 and 100, 999 and 1000 change how many digits the length tag needs.
    // The larger values sit around 8192 and its double.
    std::vector<std::size_t> lengths = {0, 1, 9, 10, 99, 100, 999, 1000, 8100, 8160, 8191, 8192, 8193, 16384, 20000};
    // The remainder keeps these lengths within 0 to 20000 while scattering them: i = 20 gives
    // 19940, i = 21 gives 936.
    for (std::size_t i = 0; i < 60; ++i) lengths.push_back((i * 997) % 20001);
    std::vector<Qso> contacts;
    std::string want = HEADER;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Qso q = plain();
        // The letter changes from contact to contact, so a piece that is lost, repeated or swapped
        // with its neighbour alters the text even where the total length agrees.
        q.comment = std::string(lengths[i], static_cast<char>('a' + i % 26));
        const std::string notes((i * 389) % 3784, static_cast<char>('A' + i % 26));
        if (!notes.empty()) q.fields["NOTES"] = notes;
        want += PLAIN;
        // An empty value writes no field at all, so the expected text must leave out the tag too;
        // the same holds for NOTES, whose length is 0 at i = 0.
        if (!q.comment.empty()) want += "<COMMENT:" + std::to_string(q.comment.size()) + ">" + q.comment;
        if (!notes.empty()) want += "<NOTES:" + std::to_string(notes.size()) + ">" + notes;
        want += "<EOR>\n";
        contacts.push_back(std::move(q));
    }
    const std::string got = adif::export_for(contacts, "20240501 120000", std::nullopt);
    // The sizes are compared first, and the texts then as a plain truth value, so that a failure
    // does not print both long texts.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// A text is its header and its contacts' lines; leaving out the fields of a
// prefix writes what copies without them would give, beside the fields the
// reference rules write or skip.
TEST(AdifWriter, LinesMakeTheTextAndLeaveOutADroppedPrefix) {
    std::vector<Qso> contacts(4, plain());
    // The dropped prefix ends in an underscore. APP_KELVORN and APP_KELVORNX do not begin with it
    // and have to survive.
    contacts[0].fields = {{"APP_KELVORN_ACTIVITY_ID", "a1"}, {"APP_KELVORN", "whole name"}, {"APP_KELVORNX", "x"},
                          {"APP_OTHER", "kept"}, {"NOTES", "n"}};
    contacts[1].fields = {{"APP_KELVORN_A", "1"}, {"APP_KELVORN_B", "2"}};
    contacts[2].references = {{"POTA", "SP-0001", Side::local}, {"XYZ", "X-1", Side::remote}};
    contacts[2].fields = {{"APP_KELVORN_SIG", "s"}, {"MY_SIG", "own"}, {"SIG_INFO", "i"}, {"ZZ", "z"}};
    contacts[3].comment = std::string(20000, 'c');
    std::vector<Qso> stripped;
    for (const Qso& q : contacts) {
        // The copies lose the prefixed fields before writing, which gives the text that dropping
        // them during writing must equal.
        Qso copy = q;
        erase_if(copy.fields, [](const auto& f) { return f.first.starts_with("APP_KELVORN_"); });
        stripped.push_back(std::move(copy));
    }
    for (const std::optional<std::string>& sig : {std::optional<std::string>{}, std::optional<std::string>{"POTA"}}) {
        // Exporting no contacts yields the header alone, and append_line then extends it in place.
        std::string whole = adif::export_for(std::vector<Qso>{}, "20240501 120000", sig);
        std::string dropped = whole;
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            adif::append_line(whole, contacts[i], sig, "");
            adif::append_line(dropped, contacts[i], sig, "APP_KELVORN_");
        }
        EXPECT_EQ(whole, adif::export_for(contacts, "20240501 120000", sig));
        EXPECT_EQ(dropped, adif::export_for(stripped, "20240501 120000", sig));
        EXPECT_EQ(dropped.find("APP_KELVORN_"), std::string::npos);
        EXPECT_NE(dropped.find("<APP_KELVORN:10>whole name"), std::string::npos);
    }
}

TEST(AdifWriter, Helpers) {
    // Zeros at the end go, and so does the point when nothing follows it. 135,700 Hz keeps a zero
    // before the point, and 1 Hz needs all six decimals.
    EXPECT_EQ(adif::megahertz(7'000'000), "7");
    EXPECT_EQ(adif::megahertz(14'074'000), "14.074");
    EXPECT_EQ(adif::megahertz(14'000'100), "14.0001");
    EXPECT_EQ(adif::megahertz(135'700), "0.1357");
    EXPECT_EQ(adif::megahertz(1), "0.000001");
    EXPECT_EQ(adif::megahertz(0), "0");

    using Pair = std::pair<std::string, std::string>;
    // Date and time are judged apart: an instant without seconds keeps its date and gets an empty
    // time, while one without a day loses both.
    EXPECT_EQ(adif::split_instant("2024-05-01T09:05:00Z"), (Pair{"20240501", "090500"}));
    EXPECT_EQ(adif::split_instant("2024-05-01T09:05:00.123456789Z"), (Pair{"20240501", "090500"}));
    EXPECT_EQ(adif::split_instant("2024-05-01T09:05"), (Pair{"20240501", ""}));
    EXPECT_EQ(adif::split_instant("2024-05"), (Pair{"", ""}));
    // A part that would end or begin inside a character is empty.
    EXPECT_EQ(adif::split_instant("2024-05-0\xC5\x81"), (Pair{"", ""}));
    // The two escaped bytes are one character. The time would end at byte 19, between them, so it
    // is left empty and no half character is written.
    EXPECT_EQ(adif::split_instant("2024-05-01T09:05:0\xC5\x81"), (Pair{"20240501", ""}));

    // The helper appends, so earlier content must remain, and an empty value leaves the text
    // untouched.
    std::string out = "x";
    adif::adi_field(out, "NAME", "");
    EXPECT_EQ(out, "x");
    adif::adi_field(out, "NAME", "ab");
    EXPECT_EQ(out, "x<NAME:2>ab");
}

}  // namespace
