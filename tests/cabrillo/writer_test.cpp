// The Cabrillo writer: columns, header tags, a whole session's text, and what
// a contact's own texts can never do to the file (add lines, shift columns).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.hpp"
#include "cabrillo/cabrillo.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace {

namespace cabrillo = kelvorn::cabrillo;
using kelvorn::model::Qso;

// The station and the operator share one call, so a test that wants a second operator has to set
// it. The seconds in the start time never reach the file: 07:05:09 is written as 0705.
Qso contact(std::string call = "DL1ABC") {
    Qso q;
    q.station_callsign = "SP5XYZ";
    q.call = std::move(call);
    q.operator_ = "SP5XYZ";
    q.start_utc = "2024-11-23T07:05:09Z";
    q.band = "20m";
    q.mode = "CW";
    // Half a kilohertz over 14025 shows that the column cuts and does not round.
    q.frequency_hz = 14'025'500;
    return q;
}

using kelvorn::cabrillo::testing_support::pointers;

// Splits at CR LF only, so a lone line feed would stay inside a line. The check is an EXPECT
// because ASSERT needs a function that returns void.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF";
        // Without this break the search would not end: npos + 2 wraps round to 1, and the loop
        // would start over near the front of the text.
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

TEST(CabrilloColumns, FrequencyModeAndReports) {
    struct Case {
        std::string band;
        std::optional<std::uint64_t> hz;
        std::string column;
    };
    // The column is five wide and right-aligned. The frequency fills it in kHz, or the band's own
    // figure when there is no frequency. A 2M contact shows 144 even with 7 MHz given, 23cm is
    // shortened to 1.2G, and without band or frequency the column is five blanks. The submm figure
    // is wider than the column and is written whole.
    const std::vector<Case> cases{
        {"20m", 14'025'500, "14025"}, {"2M", 7'000'000, "  144"}, {"8m", 40'680'000, "40680"},
        {"20m", std::nullopt, "14000"}, {"", std::nullopt, "     "}, {"23cm", 1'296'200'000, " 1.2G"},
        {"submm", std::nullopt, "300000000"},
    };
    for (const Case& c : cases) {
        Qso q = contact();
        q.band = c.band;
        q.frequency_hz = c.hz;
        // The column starts after the five characters of "QSO: ". Taking one character more checks
        // the blank behind it, so a longer number that merely begins with the expected digits
        // fails.
        EXPECT_EQ(cabrillo::qso_line(q, {}).substr(5, c.column.size() + 1), c.column + " ") << c.band;
    }
    for (const char* m : {"SSB", "USB", "AM", "DV"}) EXPECT_EQ(cabrillo::mode(m), "PH") << m;
    EXPECT_EQ(cabrillo::mode("FM"), "FM");
    EXPECT_EQ(cabrillo::mode("RTTY"), "RY");
    // A mode that is not phone, FM, CW or RTTY falls back to DG, and so does an empty one.
    for (const char* m : {"FT8", "SSTV", ""}) EXPECT_EQ(cabrillo::mode(m), "DG") << m;
    EXPECT_EQ(cabrillo::mode("cw "), "CW");
    // A blank report counts as missing. The default is 59 for SSB and FM and 599 for FT8; a given
    // report is only trimmed.
    EXPECT_EQ(cabrillo::report(" ", "SSB"), "59");
    EXPECT_EQ(cabrillo::report("", "FM"), "59");
    EXPECT_EQ(cabrillo::report("", "FT8"), "599");
    EXPECT_EQ(cabrillo::report(" 57 ", "CW"), "57");
}

TEST(CabrilloColumns, Exchanges) {
    Qso q = contact();
    q.fields["STX"] = "7";
    q.my_gridsquare = "jo91ab";
    cabrillo::Options o;
    EXPECT_TRUE(o.spaced);
    // No zone is set on the contact, so it has to come from the station's call: SP5XYZ gives CQ
    // zone 15.
    o.number = o.cq_zone = o.locator = true;
    o.pad = 3;
    o.spaced = false;
    // The parts are the serial padded to three digits, the zone and the upper-cased locator: 007,
    // 15 and JO91AB, run together when spaced is off.
    EXPECT_EQ(cabrillo::sent(q, o), "00715JO91AB");
    o.spaced = true;
    EXPECT_EQ(cabrillo::sent(q, o), "007 15 JO91AB");
    q.fields["STX"] = "1234";
    // The pad is a minimum width, so a serial of four digits is not cut to three.
    EXPECT_EQ(cabrillo::sent(q, o), "1234 15 JO91AB");
    o.pad = 0;
    // With no padding asked for, zeros already in the serial are kept.
    q.fields["STX"] = "007";
    o.locator = false;
    // A zone on the contact wins over the call's when it can be used: "+5" becomes 05 and " 14 "
    // becomes 14. Text, 300 and an empty value fall back to 15.
    for (const auto& [given, zone] : std::vector<std::pair<std::string, std::string>>{
             {"abc", "15"}, {"+5", "05"}, {"300", "15"}, {" 14 ", "14"}, {"", "15"}}) {
        q.fields["MY_CQ_ZONE"] = given;
        EXPECT_EQ(cabrillo::sent(q, o), "007 " + zone) << given;
    }
    o.cq_zone = false;
    o.itu_zone = true;
    // The ITU zone is a separate lookup from the same call and gives 28.
    EXPECT_EQ(cabrillo::sent(q, o), "007 28");

    // The received text is split into words at blanks and tabs and joined again, so the tab
    // becomes one blank, or nothing when spaced is off.
    q.fields["SRX_STRING"] = " 599\t15 ";
    EXPECT_EQ(cabrillo::received(q, o), "599 15");
    o.spaced = false;
    EXPECT_EQ(cabrillo::received(q, o), "59915");
    q.fields.erase("SRX_STRING");
    EXPECT_EQ(cabrillo::received(q, o), "");
    // Parts are trimmed and empty ones dropped, so no double blank appears where a part is
    // missing.
    EXPECT_EQ(cabrillo::join(std::vector<std::string>{" a ", "", "b"}, true), "a b");
}

TEST(CabrilloHeader, TagsAndValues) {
    std::vector<Qso> qsos{contact()};
    // The contacts are captured by reference, so the refill further down changes what later calls
    // write.
    auto text = [&](const cabrillo::Options& o, std::string_view contest = "cq-ww/cw") {
        return cabrillo::write(pointers(qsos), contest, o);
    };
    // The line breaks on both sides make this match a whole line, not a piece of one. The first
    // line of the file has no break before it and cannot be found this way.
    auto has = [](const std::string& t, const std::string& line) {
        return t.find("\r\n" + line + "\r\n") != std::string::npos;
    };
    cabrillo::Options o;
    EXPECT_TRUE(has(text(o), "CONTEST: CQ-WW/CW"));
    o.category_operator = "single-op";
    EXPECT_TRUE(has(text(o), "CATEGORY-OPERATOR: SINGLE-OP"));
    // A value outside the tag's known set drops the tag instead of being written as it stands.
    o.category_operator = "SO";
    EXPECT_EQ(text(o).find("CATEGORY-OPERATOR"), std::string::npos);
    // The transmitter tag depends on the operator category. ONE is left out here and appears
    // below, unchanged, once the category is MULTI-OP.
    o.category_transmitter = "ONE";
    EXPECT_EQ(text(o).find("CATEGORY-TRANSMITTER"), std::string::npos);
    o.category_operator = "MULTI-OP";
    EXPECT_TRUE(has(text(o), "CATEGORY-TRANSMITTER: ONE"));
    o.location = std::string(40, 'x');
    EXPECT_TRUE(has(text(o), "LOCATION: " + std::string(32, 'x')));
    o.name = "Jan\t  Kowalski";
    EXPECT_TRUE(has(text(o), "NAME: Jan Kowalski"));
    o.category_band = "20m";
    EXPECT_TRUE(has(text(o), "CATEGORY-BAND: 20M"));

    // The no-break space, the line separator and the control character each become a blank. The
    // literal is split before "d" because a hex escape would otherwise take the d as one more
    // digit.
    EXPECT_EQ(cabrillo::header_value("a\u00a0b\u2028c\x01" "d", 75), "a b c d");
    // The cut comes after the cleaning and does not trim again, so a blank at the cut stays.
    EXPECT_EQ(cabrillo::header_value("ab cd", 3), "ab ");
    // The limit counts characters, not bytes: these two letters take four bytes in UTF-8.
    EXPECT_EQ(cabrillo::header_value("żółw", 2), "żó");
    // A letter that folds to two counts two: the written line stays in its width.
    EXPECT_EQ(cabrillo::header_value("ÆÆÆ", 5), "ÆÆ");
    // One letter and a two-wide one need three places, so the second is left out whole rather than
    // halved.
    EXPECT_EQ(cabrillo::header_value("xÆ", 2), "x");
    o.location.clear();
    for (int i = 0; i < 20; ++i) o.location += "Æ";
    std::string folded;
    // Sixteen pairs fill the 32 places of a location, so four of the twenty letters are dropped.
    for (int i = 0; i < 16; ++i) folded += "AE";
    EXPECT_TRUE(has(text(o), "LOCATION: " + folded));

    // Twenty operators of six characters: two lines of ten (69 characters).
    qsos.clear();
    // Counting from 10 keeps each call at six characters. Ten calls and nine blanks make 69, and
    // an eleventh would make 76. The second line therefore starts with the call numbered 20.
    for (int i = 0; i < 20; ++i) {
        Qso q = contact();
        q.operator_ = "SP" + std::to_string(10 + i) + "AB";
        qsos.push_back(q);
    }
    const std::vector<std::string> lines = lines_of(text({}));
    std::vector<std::string> operators;
    for (const std::string& l : lines)
        if (l.starts_with("OPERATORS: ")) operators.push_back(l.substr(11));
    ASSERT_EQ(operators.size(), 2u);
    EXPECT_EQ(operators[0].size(), 69u);
    EXPECT_EQ(operators[0].substr(0, 13), "SP10AB SP11AB");
    EXPECT_EQ(operators[1].substr(0, 6), "SP20AB");

    // The slash would be a path separator, so it becomes a hyphen. A blank call falls back to a
    // fixed name.
    EXPECT_EQ(cabrillo::file_name(" SP5XYZ/P "), "SP5XYZ-P.cbr");
    EXPECT_EQ(cabrillo::file_name("  "), "kelvorn.cbr");
    // Without contacts the file is still complete: CALLSIGN keeps its tag with an empty value, and
    // there is no OPERATORS line.
    EXPECT_EQ(cabrillo::write({}, "X", {}), "START-OF-LOG: 3.0\r\nCONTEST: X\r\nCALLSIGN: \r\nCREATED-BY: kelvorn " +
                                                std::string(kelvorn::base::VERSION) + "\r\nEND-OF-LOG:\r\n");
}

TEST(CabrilloWriter, OneSessionGolden) {
    std::vector<Qso> qsos{contact("DL1ABC"), contact("OK2ZZ"), contact("K1ABC")};
    // Assigning the map replaces the contact's fields as a whole.
    qsos[0].fields = {{"STX", "1"}, {"SRX_STRING", "599 14"}};
    qsos[1].start_utc = "2024-11-23T07:06:00Z";
    qsos[1].mode = "SSB";
    qsos[1].band = "40m";
    qsos[1].frequency_hz = 7'150'000;
    // Only this received report is set. The other two contacts show the default 599.
    qsos[1].rst_rcvd = "57";
    qsos[1].fields = {{"STX", "2"}, {"SRX_STRING", "57 15"}};
    qsos[2].start_utc = "2024-11-23T08:00:00Z";
    qsos[2].operator_ = "SP5OP";
    // The frequency is still the 20m one from the helper, yet the line shows 144.
    qsos[2].band = "2m";
    qsos[2].my_gridsquare = "ko02md";
    qsos[2].fields = {{"STX", "3"}};
    // The first and third contacts give the same locator in different case and the second gives
    // none. One upper-cased GRID-LOCATOR comes out.
    qsos[0].my_gridsquare = "KO02md";
    cabrillo::Options o;
    o.number = o.cq_zone = true;
    o.pad = 3;
    o.spaced = true;
    o.category_operator = "multi-op";
    o.category_transmitter = "one";
    o.category_mode = "mixed";
    o.name = "Jan Kowalski";
    o.email = "jan@example.org";
    o.category = "A";
    // Taking the version from its constant keeps the expected text valid when the version changes.
    const std::string version(kelvorn::base::VERSION);
    // The header has its own fixed order, whatever order the options were set in. Operators follow
    // their first appearance. The received report and text are written side by side, so "599 599
    // 14" is right, and the last contact, with nothing received, ends at its report without
    // trailing blanks.
    EXPECT_EQ(cabrillo::write(pointers(qsos), " cq-ww ", o),
              "START-OF-LOG: 3.0\r\n"
              "CONTEST: CQ-WW\r\n"
              "CALLSIGN: SP5XYZ\r\n"
              "CATEGORY-OPERATOR: MULTI-OP\r\n"
              "CATEGORY-MODE: MIXED\r\n"
              "CATEGORY-TRANSMITTER: ONE\r\n"
              "CATEGORY: A\r\n"
              "GRID-LOCATOR: KO02MD\r\n"
              "NAME: Jan Kowalski\r\n"
              "EMAIL: jan@example.org\r\n"
              "OPERATORS: SP5XYZ SP5OP\r\n"
              "CREATED-BY: kelvorn " + version + "\r\n"
              "QSO: 14025 CW 2024-11-23 0705 SP5XYZ        599 001 15     DL1ABC        599 599 14\r\n"
              "QSO:  7150 PH 2024-11-23 0706 SP5XYZ        59  002 15     OK2ZZ         57  57 15\r\n"
              "QSO:   144 CW 2024-11-23 0800 SP5XYZ        599 003 15     K1ABC         599\r\n"
              "END-OF-LOG:\r\n");
}

TEST(CabrilloWriter, ContactTextsCannotAddLines) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(Qso&);
        const char* contest;
    };
    const std::vector<Case> cases{
        {"contest with a line break", [](Qso&) {}, "CQ-WW\nCATEGORY-OPERATOR: CHECKLOG"},
        {"serial with a QSO line", [](Qso& q) { q.fields["STX"] = "7\nQSO: 14000 CW 2024-01-01 0000 X 599 1 Y 599 2"; },
         "CQ-WW"},
        {"report with CR LF", [](Qso& q) { q.rst_sent = "59\r\nX-QSO: 14000 CW 2024-01-01 0000 X 599 1 Y 599 2"; },
         "CQ-WW"},
        {"serial with a blank", [](Qso& q) { q.fields["STX"] = "1 2"; }, "CQ-WW"},
        {"received words with controls", [](Qso& q) { q.fields["SRX_STRING"] = "5\u00859\t9\u2028 14"; }, "CQ-WW"},
    };
    for (const Case& c : cases) {
        std::vector<Qso> qsos{contact("DL1ABC"), contact("OK2ZZ")};
        qsos[1].start_utc = "2024-11-23T07:06:00Z";
        // Both contacts first get good values and then the edit, so a case differs from a good log
        // only in what it names.
        for (Qso& q : qsos) {
            q.fields["SRX_STRING"] = "599 14";
            q.fields["STX"] = "5";
            c.edit(q);
        }
        cabrillo::Options o;
        // The serial is written only when it is asked for. Without this the cases that edit STX
        // would test nothing.
        o.number = true;
        const std::string text = cabrillo::write(pointers(qsos), c.contest, o);
        for (char ch : text)
            if (ch != '\r' && ch != '\n') {
                // The cast matters where char is signed: the bytes of UTF-8 letters would be
                // negative there and fail the check.
                EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
            }
        const std::vector<std::string> lines = lines_of(text);
        std::vector<std::string> tags;
        int qso_lines = 0;
        for (const std::string& l : lines) {
            // A line without a colon gives its whole text as the tag, since the search returns
            // npos, and so it shows up in the list below.
            tags.push_back(l.substr(0, l.find(':')));
            if (l.starts_with("QSO: ")) {
                ++qso_lines;
                // Ten columns when the received exchange has one word.
                std::size_t words = 0;
                // A word starts where a non-blank follows a blank or the start of the line, so
                // runs of padding count once.
                bool in = false;
                for (char ch : l.substr(5)) {
                    if (ch != ' ' && !in) ++words;
                    in = ch != ' ';
                }
                // The ten are frequency, mode, date, time, then call, report and exchange for each
                // side. The usual "599 14" makes eleven, hence a lower bound.
                EXPECT_GE(words, 10u) << c.name << ": " << l;
            }
        }
        EXPECT_EQ(qso_lines, 2) << c.name;
        // The exact list catches a line added under any tag, an X-QSO line included, which the QSO
        // count would miss.
        EXPECT_EQ(tags, (std::vector<std::string>{"START-OF-LOG", "CONTEST", "CALLSIGN", "OPERATORS", "CREATED-BY",
                                                  "QSO", "QSO", "END-OF-LOG"}))
            << c.name << "\n"
            << text;
        // Reading the text back checks the columns from the other side: a shifted column would put
        // another word where the call belongs.
        const kelvorn::adif::Import back = cabrillo::read(text, "");
        ASSERT_EQ(back.qsos.size(), 2u) << c.name << ": " << (back.skipped.empty() ? "" : back.skipped[0].reason);
        EXPECT_EQ(back.qsos[0].call, "DL1ABC") << c.name;
        EXPECT_EQ(back.qsos[1].call, "OK2ZZ") << c.name;
    }
}

TEST(CabrilloOptions, StrictReader) {
    // Returns either the options as JSON or the error's text, so that good and refused input are
    // both checked by comparing strings.
    auto read = [](std::string_view text) -> std::string {
        try {
            return kelvorn::json::compact(kelvorn::json::read_text<cabrillo::Options>(text));
        } catch (const kelvorn::Error& e) {
            return e.full_message();
        }
    };
    const std::string defaults = kelvorn::json::compact(cabrillo::Options{});
    EXPECT_EQ(read("{}"), defaults);
    // An empty array is as good as an empty object: missing trailing elements take their defaults.
    EXPECT_EQ(read("[]"), defaults);
    cabrillo::Options full;
    full.category = "A";
    full.pad = 255;
    full.spaced = true;
    // The array form goes by position: eleven texts, four flags, the pad and spaced, 17 in all.
    // 255 is the largest pad that fits.
    EXPECT_EQ(read(R"(["A","","","","","","","","","","",false,false,false,false,255,true])"),
              kelvorn::json::compact(full));
    EXPECT_EQ(read(R"({"pad": 255, "spaced": true, "category": "A"})"), kelvorn::json::compact(full));
    // Spaced unless asked for together, which stays available.
    full.spaced = false;
    EXPECT_EQ(read(R"({"pad": 255, "spaced": false, "category": "A"})"), kelvorn::json::compact(full));
    const std::string names =
        "one of `category`, `category_operator`, `category_assisted`, `category_band`, `category_mode`, "
        "`category_power`, `category_transmitter`, `name`, `email`, `club`, `location`, `number`, `cq_zone`, "
        "`itu_zone`, `locator`, `pad`, `spaced`";
    // The column is where reading stopped. For an unknown or repeated key that is the key's
    // closing quote, the tenth character here; for a bad value it is the value's last character.
    EXPECT_EQ(read(R"({"padding": 1})"), "unknown field `padding`, expected " + names + " at line 1 column 10");
    EXPECT_EQ(read(R"({"pad": 1, "pad": 2})"), "duplicate field `pad` at line 1 column 16");
    EXPECT_EQ(read(R"({"pad": 256})"), "invalid value: integer `256`, expected u8 at line 1 column 11");
    EXPECT_EQ(read(R"({"pad": -1})"), "invalid value: integer `-1`, expected u8 at line 1 column 10");
    EXPECT_EQ(read(R"({"number": "yes"})"), "invalid type: string \"yes\", expected a boolean at line 1 column 16");
    // Null does not stand for the defaults, although an empty object does.
    EXPECT_EQ(read("null"), "invalid type: null, expected struct Options at line 1 column 4");
    // Read straight from text, the surplus is noticed at the eighteenth element, the 1 in column
    // 67, before the array's length is known.
    EXPECT_EQ(read(R"(["","","","","","","","","","","",false,false,false,false,0,false,1])"),
              "trailing characters at line 1 column 67");
    // The tree form: a longer array names its length.
    try {
        (void)kelvorn::json::read_content<cabrillo::Options>(
            kelvorn::json::parse(R"(["","","","","","","","","","","",false,false,false,false,0,false,1])"));
        // Reached only when nothing was thrown; without it an accepted array would pass unnoticed.
        ADD_FAILURE();
    } catch (const kelvorn::Error& e) {
        EXPECT_EQ(e.full_message(), "invalid length 18, expected 17 elements in sequence");
    }
}

}  // namespace
