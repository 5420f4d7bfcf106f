// The Cabrillo reader: recognising a log, the columns of a QSO line, header
// tags, the writer's own output, and the layouts of another contest logger.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cabrillo/cabrillo.hpp"
#include "i18n/i18n.hpp"
#include "../support/real_component.hpp"
#include "../support/english.hpp"

namespace {

namespace cabrillo = kelvorn::cabrillo;
namespace adif = kelvorn::adif;
using kelvorn::model::Qso;

// QSO lines follow this one, so a first contact stands on the second line of the text, yet the
// tests below expect it reported as number 1: the number in a skip counts contacts and not lines
// of text.
const std::string HEAD = "START-OF-LOG: 3.0\n";
// Ten words after the tag, five for time and place on the air and our own call, then report,
// serial, call, report and serial. The calls are in lower case so that the tests see them raised,
// and there is no newline so that a test can add an eleventh word.
const std::string LINE = "QSO: 14025 CW 2024-01-02 0000 sp5xyz 599 001 dl1abc 599 015";

adif::Import read(const std::string& text, std::string_view station = "") { return cabrillo::read(text, station); }

// The first line that is not blank decides. Byte order marks, even two of them, spaces and the
// case of the tag are passed over, but a QSO line ahead of START-OF-LOG makes the text no Cabrillo
// log, and so does text with nothing but blanks.
TEST(CabrilloReader, Recognition) {
    EXPECT_TRUE(cabrillo::is_cabrillo("\xEF\xBB\xBF\xEF\xBB\xBF\n  \r\n start-of-log: 3.0\r\nQSO: x"));
    EXPECT_FALSE(cabrillo::is_cabrillo("\n" + LINE + "\nSTART-OF-LOG: 3.0\n"));
    EXPECT_FALSE(cabrillo::is_cabrillo(" \n\t\n"));
    EXPECT_FALSE(cabrillo::is_cabrillo("<ADIF_VER:5>3.1.5<EOH>"));
}

TEST(CabrilloReader, ColumnsOfOneLine) {
    const adif::Import ten = read(HEAD + LINE + "\n");
    ASSERT_EQ(ten.qsos.size(), 1u);
    const Qso& q = ten.qsos[0];
    // The column is in kHz and the field in Hz: 14025 becomes 14,025,000, and the band follows
    // from it.
    EXPECT_EQ(q.frequency_hz, 14'025'000u);
    EXPECT_EQ(q.band, "20m");
    EXPECT_EQ(q.mode, "CW");
    EXPECT_EQ(q.start_utc, "2024-01-02T00:00:00Z");
    EXPECT_EQ(q.station_callsign, "SP5XYZ");
    EXPECT_EQ(q.call, "DL1ABC");
    EXPECT_EQ(q.rst_sent, "599");
    EXPECT_EQ(q.rst_rcvd, "599");
    // The whole map is compared, so a stray field would fail here too. The number loses its
    // leading zeros (015 gives 15) while the string keeps the word as it was sent.
    EXPECT_EQ(q.fields, (std::map<std::string, std::string>{
                            {"SRX", "15"}, {"SRX_STRING", "015"}, {"STX", "1"}, {"STX_STRING", "001"}}));

    // A single digit after the received exchange is the transmitter column. It goes to a field of
    // its own and must stay out of SRX_STRING.
    const adif::Import tx = read(HEAD + LINE + " 1\n");
    ASSERT_EQ(tx.qsos.size(), 1u);
    EXPECT_EQ(tx.qsos[0].fields.at("APP_KELVORN_CABRILLO_TX"), "1");
    EXPECT_EQ(tx.qsos[0].fields.at("SRX_STRING"), "015");
    // Three digits are no transmitter: the received exchange takes the word.
    const adif::Import wide = read(HEAD + LINE + " 100\n");
    ASSERT_EQ(wide.qsos.size(), 1u);
    EXPECT_FALSE(wide.qsos[0].fields.contains("APP_KELVORN_CABRILLO_TX"));
    EXPECT_EQ(wide.qsos[0].fields.at("SRX_STRING"), "015 100");
}

TEST(CabrilloReader, FrequencyAndModeColumns) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        // An empty skip reason means that the line has to be read as a contact; otherwise the band
        // and Hz columns are not looked at.
        std::string freq;
        std::string mode;
        std::string band;               // expected band
        // Empty for a contact whose column names a band, such as 144 or 1.2g: the band is known,
        // but no exact frequency may be made up from it.
        std::optional<std::uint64_t> hz;  // expected FREQ in Hz
        std::string skip;               // or the skip reason
    };
    // The large numbers probe separate limits. 18446744073709551616 is 2^64 and does not fit 64
    // bits at all. 18446744073723577 fits, but times 1000 it would wrap round to 14,025,384 Hz and
    // pass for a contact on 20m. 999999999999999 survives the multiplication and is refused as a
    // frequency. Four decimals of a kHz are finer than one Hz, so 7012.3456 is refused rather than
    // rounded.
    const std::vector<Case> cases{
        {"144", "CW", "2m", std::nullopt, ""},
        {"1.2g", "CW", "23cm", std::nullopt, ""},
        {"7012.34", "CW", "40m", 7'012'340, ""},
        {"14025.5", "ph", "20m", 14'025'500, ""},
        {"7012.3456", "CW", "", {}, "unknown frequency 7012.3456"},
        {"7,012", "CW", "", {}, "unknown frequency 7,012"},
        {"-7012", "CW", "", {}, "unknown frequency -7012"},
        {"18446744073723577", "CW", "", {}, "frequency exceeds numeric limits"},
        {"18446744073709551616", "CW", "", {}, "unknown frequency 18446744073709551616"},
        {"999999999999999", "CW", "", {}, "invalid frequency"},
        {"14025", "SSB", "", {}, "unknown Cabrillo mode SSB"},
        {"14025", "dg", "20m", 14'025'000, ""},
    };
    for (const Case& c : cases) {
        const adif::Import got =
            read(HEAD + "QSO: " + c.freq + " " + c.mode + " 2024-01-02 0000 SP5XYZ 599 1 DL1ABC 599 2\n");
        if (c.skip.empty()) {
            // The text after the check is only built when the check fails, so skipped[0] is not
            // touched for a line that was read well, when the list may be empty.
            ASSERT_EQ(got.qsos.size(), 1u) << c.freq << ": " << got.skipped[0].reason;
            EXPECT_EQ(got.qsos[0].band, c.band) << c.freq;
            EXPECT_EQ(got.qsos[0].frequency_hz, c.hz) << c.freq;
        } else {
            ASSERT_EQ(got.skipped.size(), 1u) << c.freq;
            // The call is still reported for a line refused over its frequency or mode, so the
            // user can find the contact.
            EXPECT_EQ(got.skipped[0], (adif::Skipped{1, "DL1ABC", c.skip})) << c.freq;
        }
    }
    // The mode table is TQSL's.
    std::ifstream modes("/usr/share/TrustedQSL/cab_modes.dat");
    if (!modes) KELVORN_REAL_COMPONENT_UNAVAILABLE("TQSL's cab_modes.dat is not installed");
    std::string line;
    int rows = 0;
    while (std::getline(modes, line)) {
        if (line.empty()) continue;
        // A row is a Cabrillo code, a comma and the mode expected back; what follows the first
        // comma is compared as it stands.
        const std::string code = line.substr(0, line.find(','));
        const std::string mode = line.substr(line.find(',') + 1);
        const adif::Import got = read(HEAD + "QSO: 14025 " + code + " 2024-01-02 0000 SP5XYZ 59 1 DL1ABC 59 2\n");
        ASSERT_EQ(got.qsos.size(), 1u) << line;
        EXPECT_EQ(got.qsos[0].mode, mode) << line;
        ++rows;
    }
    // Without this count an empty or cut table would pass with nothing checked.
    EXPECT_EQ(rows, 5);
}

// Calls the exchange step directly, with words already split and no line around them. It adds to
// the map it is given, so what is in the map beforehand affects the result.
TEST(CabrilloReader, ExchangeShapes) {
    adif::RecordMap m;
    const std::vector<std::string_view> jo91{"JO91"};
    cabrillo::exchange(jo91, cabrillo::Side::received, m);
    // A lone locator fills the grid field and also stays in the string; with no number among the
    // words there is no SRX.
    EXPECT_EQ(m, (adif::RecordMap{{"GRIDSQUARE", "JO91"}, {"SRX_STRING", "JO91"}}));
    // A locator that is already known wins: jo91ab from the exchange below does not replace KO02,
    // and stays in the string only.
    adif::RecordMap sent{{"MY_GRIDSQUARE", "KO02"}};
    const std::vector<std::string_view> words{"59", "jo91ab", "0000", "15", "X"};
    cabrillo::exchange(words, cabrillo::Side::sent, sent);
    // 59 leads and other words follow, so it is taken as the report and left out of the string.
    // The first word made of digits gives the serial, 0000 as 0; the later 15 does not replace it.
    EXPECT_EQ(sent, (adif::RecordMap{{"MY_GRIDSQUARE", "KO02"},
                                     {"RST_SENT", "59"},
                                     {"STX", "0"},
                                     {"STX_STRING", "jo91ab 0000 15 X"}}));
    adif::RecordMap report_alone;
    const std::vector<std::string_view> one{"599"};
    cabrillo::exchange(one, cabrillo::Side::sent, report_alone);
    // With no other word beside it, even 599 is the exchange itself and not a report, so no
    // RST_SENT appears.
    EXPECT_EQ(report_alone, (adif::RecordMap{{"STX", "599"}, {"STX_STRING", "599"}}));
    adif::RecordMap no_report;
    const std::vector<std::string_view> zero{"509", "7"};  // a 0 is no report digit
    cabrillo::exchange(zero, cabrillo::Side::received, no_report);
    EXPECT_EQ(no_report, (adif::RecordMap{{"SRX", "509"}, {"SRX_STRING", "509 7"}}));
}

TEST(CabrilloReader, HeaderTags) {
    // The order of the lines matters, since a contact takes the header as it stands when its line
    // is reached. CONTEST comes after the second contact, so only the third one carries it. The
    // operator and the locator also change between the first contact and the second.
    const adif::Import got = read(
        "\xEF\xBB\xBFSTART-OF-LOG: 3.0\r\nOPERATORS: @sp5op\r\nGRID-LOCATOR: ko02md\r\nADDRESS: ul. Polna 1\r\n"
        "ADDRESS:  00-001 Warszawa \r\n" + LINE + "\r\nOPERATORS: SP5A, SP5B\r\nGRID-LOCATOR: XX\r\n"
        "QSO: 14025 CW 2024-01-02 0001 SP5XYZ 599 001 JO91 OK2ZZ 599 015 KO02\r\nCONTEST: CQ-WW\r\nEND-OF-LOG:\r\n"
        "QSO: 14025 CW 2024-01-02 0002 SP5XYZ 599 001 DL2ABC 599 015\r\nSOAPBOX:\r\nno colon here\r\n");
    // The third contact stands after END-OF-LOG, which therefore does not stop the reading.
    ASSERT_EQ(got.qsos.size(), 3u);
    EXPECT_EQ(got.qsos[0].operator_, "SP5OP");
    EXPECT_EQ(got.qsos[0].my_gridsquare, "KO02md");
    EXPECT_FALSE(got.qsos[0].fields.contains("CONTEST_ID"));
    // Two operators name none; an invalid locator gives way to the exchange's.
    EXPECT_EQ(got.qsos[1].operator_, "SP5XYZ");
    EXPECT_EQ(got.qsos[1].my_gridsquare, "JO91");
    EXPECT_EQ(got.qsos[2].fields.at("CONTEST_ID"), "CQ-WW");
    // A repeated tag adds to the earlier value: both parts are trimmed and joined by one space.
    EXPECT_EQ(got.header.at("ADDRESS"), "ul. Polna 1 00-001 Warszawa");
    // The header keeps the words as given, with the @ and the lower case; only the contact's
    // operator is tidied to SP5OP.
    EXPECT_EQ(got.header.at("OPERATORS"), "@sp5op SP5A, SP5B");
    EXPECT_EQ(got.header.at("START-OF-LOG"), "3.0");
    // A tag without a value leaves no entry in the header.
    EXPECT_FALSE(got.header.contains("SOAPBOX"));
    EXPECT_FALSE(got.header.contains("END-OF-LOG"));

    // The first line ends before the other station's call, so it is skipped with no call to name.
    // The second, tagged X-QSO:, still counts as a contact.
    const adif::Import short_line = read(HEAD + "QSO: 14025 CW 2024-01-02 0000 SP5XYZ 599\nX-" + LINE + "\n");
    ASSERT_EQ(short_line.skipped.size(), 1u);
    EXPECT_EQ(short_line.skipped[0], (adif::Skipped{1, std::nullopt, "QSO: line is too short"}));
    ASSERT_EQ(short_line.qsos.size(), 1u);

    // A log with header lines alone is an error and not an empty result. The language is switched
    // before each call because the message is made when the reading fails.
    for (bool english : {true, false}) {
        kelvorn::i18n::set_english(english);
        try {
            (void)read(HEAD + "CALLSIGN: SP5XYZ\nEND-OF-LOG:\n");
            ADD_FAILURE();
        } catch (const kelvorn::Error& e) {
            EXPECT_EQ(e.full_message(),
                      english ? "the Cabrillo file has no QSO: lines" : "w pliku Cabrillo nie ma linii QSO:");
        }
    }
}

TEST(CabrilloReader, WriterOutputReadsBack) {
    std::vector<Qso> qsos;
    const char* bands[] = {"20m", "40m", "2m", "70cm", "160m"};
    const char* modes[] = {"CW", "SSB", "FT8", "FM", "RTTY"};
    // FT8 comes back as DATA: the written mode column does not tell one digital mode from another,
    // so this is the one mode of the five that is not restored.
    const char* expected_modes[] = {"CW", "SSB", "DATA", "FM", "RTTY"};
    // Ten contacts use each pair of band and mode twice. The index goes into the minutes after a
    // fixed 0, so more than ten would give a malformed time.
    for (int i = 0; i < 10; ++i) {
        Qso q;
        q.station_callsign = "SP5XYZ";
        q.call = "DL" + std::to_string(i) + "ABC";
        q.operator_ = "SP5XYZ";
        q.start_utc = "2024-11-23T07:0" + std::to_string(i) + ":00Z";
        q.band = bands[i % 5];
        q.mode = modes[i % 5];
        q.fields = {{"STX", std::to_string(i + 1)}, {"SRX_STRING", std::to_string(100 + i)}};
        qsos.push_back(q);
    }
    qsos[9].fields.erase("SRX_STRING");  // no received exchange
    std::vector<const Qso*> ptr;
    // The pointers refer to elements of qsos, so they may be taken only once the vector has
    // stopped growing.
    for (const Qso& q : qsos) ptr.push_back(&q);
    cabrillo::Options o;
    o.number = true;
    o.spaced = true;
    const adif::Import back = read(cabrillo::write(ptr, "TEST", o));
    ASSERT_EQ(back.qsos.size(), 10u);
    // The last contact is left out because it has no received exchange; it is checked by itself
    // after the loop.
    for (int i = 0; i < 9; ++i) {
        const Qso& b = back.qsos[static_cast<std::size_t>(i)];
        EXPECT_EQ(b.call, qsos[static_cast<std::size_t>(i)].call);
        EXPECT_EQ(b.start_utc, qsos[static_cast<std::size_t>(i)].start_utc);
        EXPECT_EQ(b.band, bands[i % 5]);
        EXPECT_EQ(b.mode, expected_modes[i % 5]);
        EXPECT_EQ(b.fields.at("STX"), std::to_string(i + 1));
        EXPECT_EQ(b.fields.at("SRX"), std::to_string(100 + i));
        EXPECT_EQ(b.fields.at("CONTEST_ID"), "TEST");
    }
    // Without a received exchange the line has nine columns: the even split
    // would take the sent serial for the call.
    EXPECT_EQ(back.qsos[9].call, "DL9ABC");
    EXPECT_EQ(back.qsos[9].fields.at("STX"), "10");
    // The contact was given no report, and the reader sees only the text: this 599 was read from
    // the last of the nine columns.
    EXPECT_EQ(back.qsos[9].rst_rcvd, "599");
    EXPECT_FALSE(back.qsos[9].fields.contains("SRX"));
}

// Contacts of another logger's contest log written and read back under a
// contest with reports and under contests whose layouts have none: each line
// reads as the contact it came from, whichever exchange fields it had, and the
// text is one a robot takes.
TEST(CabrilloReader, RoundTrip) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> fields;
        std::string my_grid;
        // What reading back gives.
        std::map<std::string, std::string> back;
        // Without report columns a line with no sent exchange cannot tell the
        // call from the received words (nor can a robot): such rows are only
        // written under a contest with reports.
        bool without_reports = true;
    };
    // The back map names just the fields to compare. In the row with both forms sent, STX_STRING
    // is left out of it and so goes unchecked, while a missing STX or SRX means that the field
    // must be absent. "15 KR" shows a serial found inside a received string.
    const std::vector<Row> rows{
        {"STX and SRX only", {{"STX", "7"}, {"SRX", "12"}}, "", {{"STX", "7"}, {"SRX", "12"}}},
        {"serials shaped like reports", {{"STX", "12"}, {"SRX", "45"}}, "", {{"STX", "12"}, {"SRX", "45"}}},
        {"the strings only", {{"STX_STRING", "MA"}, {"SRX_STRING", "15 KR"}}, "", {{"STX_STRING", "MA"}, {"SRX", "15"}, {"SRX_STRING", "15 KR"}}},
        {"both", {{"STX", "3"}, {"STX_STRING", "003 WA"}, {"SRX", "44"}, {"SRX_STRING", "044 PO"}}, "JO91",
         {{"STX", "3"}, {"SRX", "44"}, {"SRX_STRING", "044 PO"}}},
        {"a serial sent, nothing received", {{"STX", "40"}}, "", {{"STX", "40"}}},
        {"a serial and a locator sent, nothing received", {{"STX", "41"}}, "KO02", {{"STX", "41"}}},
        {"nothing either way", {}, "", {}, false},
        {"nothing sent, a serial received", {{"SRX", "5"}}, "", {{"SRX", "5"}}},
        {"Polish letters", {{"SRX_STRING", "łódź m"}}, "", {{"SRX_STRING", "LODZ M"}}, false},
    };
    for (const std::string contest : {"SP-DX", "ARRL-SS-CW", "EU-SPRINT", "CWO"}) {
        SCOPED_TRACE(contest);
        const bool reports = contest == "SP-DX";
        std::vector<Qso> qsos;
        std::vector<const Row*> written;
        for (const Row& row : rows) {
            if (!reports && !row.without_reports) continue;
            Qso q;
            q.station_callsign = "SP5XYZ";
            q.operator_ = "SP5XYZ";
            // The number of contacts so far makes the call and the minute unique, also when rows
            // are left out. It stays below ten with these nine rows, which the single digit in the
            // time relies on.
            q.call = "DL" + std::to_string(qsos.size()) + "ABC";
            q.start_utc = "2024-11-23T07:0" + std::to_string(qsos.size()) + ":00Z";
            q.band = "40m";
            q.mode = "CW";
            // The reports are set under all four contests, though three of them have no column for
            // them; there they must vanish from the text. Two different values show up a mix-up of
            // sent and received.
            q.rst_sent = "599";
            q.rst_rcvd = "579";
            q.my_gridsquare = row.my_grid;
            for (const auto& [k, v] : row.fields) q.fields[k] = v;
            qsos.push_back(q);
            written.push_back(&row);
        }
        std::vector<const Qso*> ptr;
        for (const Qso& q : qsos) ptr.push_back(&q);
        cabrillo::Options o;
        o.number = true;
        o.name = "Zażółć Gęślą";
        o.club = "Klub Łączności Polska";
        o.location = "Śląsk";
        std::vector<cabrillo::Folded> folded;
        const std::string text = cabrillo::write(ptr, contest, o, &folded);

        // What a robot checks: the first and last lines, CR LF, one contact per
        // QSO: line, ASCII only; a layout without reports has no 599 in it.
        EXPECT_TRUE(text.starts_with("START-OF-LOG: 3.0\r\n"));
        EXPECT_TRUE(text.ends_with("\r\nEND-OF-LOG:\r\n"));
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        // Every contact was given 599 as its sent report and no serial here is 599, so finding it
        // means that a report column was written.
        EXPECT_EQ(text.find(" 599 ") != std::string::npos, reports) << text;
        std::size_t lines = 0, qso_lines = 0;
        // Walks the text from one CR LF to the next. A line that ends otherwise fails, either
        // because no CR LF is found or because a bare newline turns up inside the line.
        for (std::size_t at = 0; at < text.size(); ++lines) {
            const std::size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            const std::string_view line(text.data() + at, end - at);
            EXPECT_EQ(line.find('\n'), std::string_view::npos);
            qso_lines += line.starts_with("QSO: ");
            at = end + 2;
        }
        EXPECT_EQ(qso_lines, written.size());
        EXPECT_NE(text.find("\r\nNAME: Zazolc Gesla\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nCLUB: Klub Lacznosci Polska\r\n"), std::string::npos);
        EXPECT_NE(text.find("\r\nLOCATION: Slask\r\n"), std::string::npos);
        // Three header values hold Polish letters: location, name and club. The fourth entry is
        // the QSO line of the "Polish letters" row, which is written only under SP-DX.
        ASSERT_EQ(folded.size(), reports ? 4u : 3u);
        EXPECT_EQ(folded[0].given, "LOCATION: Śląsk");
        EXPECT_EQ(folded[0].written, "LOCATION: Slask");
        if (reports) {
            // The text given is already in capitals, although the contact held "łódź m": raising
            // the case comes before the folding to ASCII.
            EXPECT_NE(folded[3].given.find("ŁÓDŹ M"), std::string::npos);
            EXPECT_NE(folded[3].written.find("LODZ M"), std::string::npos);
        }

        const adif::Import back = read(text);
        // The contacts have to come back in the order written, because the loop pairs them by
        // index.
        ASSERT_EQ(back.qsos.size(), written.size()) << back.skipped[0].reason;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const Row& row = *written[i];
            SCOPED_TRACE(row.name);
            const Qso& b = back.qsos[i];
            EXPECT_EQ(b.call, qsos[i].call);
            EXPECT_EQ(b.station_callsign, "SP5XYZ");
            EXPECT_EQ(b.start_utc, qsos[i].start_utc);
            EXPECT_EQ(b.band, "40m");
            EXPECT_EQ(b.fields.at("CONTEST_ID"), contest);
            EXPECT_EQ(b.rst_sent, reports ? "599" : "");
            EXPECT_EQ(b.rst_rcvd, reports ? "579" : "");
            for (const char* name : {"STX", "SRX", "STX_STRING", "SRX_STRING"})
                if (row.back.contains(name)) {
                    // A missing field is shown as "(none)", so it fails the comparison with a
                    // readable value instead of throwing from at().
                    EXPECT_EQ(b.fields.contains(name) ? b.fields.at(name) : "(none)", row.back.at(name)) << name;
                }
            for (const char* name : {"STX", "SRX"})
                if (!row.back.contains(name)) {
                    EXPECT_FALSE(b.fields.contains(name)) << name;
                }
        }
    }

    // A line whose call would have no letter is no contact.
    const adif::Import digits = read(HEAD + "QSO: 14025 CW 2024-01-02 0000 SP5XYZ 001 40 015\r\n");
    ASSERT_EQ(digits.skipped.size(), 1u);
    EXPECT_EQ(digits.skipped[0].reason, "call sign without a letter");
}

// Layouts without reports, whose serials look like reports: the CONTEST tells.
TEST(CabrilloReader, LayoutsWithoutReports) {
    struct Row {
        std::string contest, line;
        std::string rst_sent, stx, rst_rcvd, srx;
    };
    // The same words, 12 ADAM and 45 JIRI, are serials under EU Sprint but reports when no contest
    // is named. The last two rows show that the sides are read together: 579 is a report when the
    // sent side has one too, and a serial when the sent side has only 001.
    const std::vector<Row> rows{
        {"EU-SPRINT-SPRING-CW", "SP5XYZ 12 ADAM OK1ABC 45 JIRI", "", "12", "", "45"},
        {"ARRL-SS-CW", "SP5XYZ 12 A 72 EPA OK1ABC 45 B 99 WPA", "", "12", "", "45"},
        {"CQ-WW-CW", "SP5XYZ 599 15 OK1ABC 599 14", "599", "15", "599", "14"},
        {"", "SP5XYZ 12 ADAM OK1ABC 45 JIRI", "12", "", "45", ""},
        {"", "SP5XYZ 599 001 OK1ABC 579", "599", "1", "579", ""},
        {"", "SP5XYZ 001 OK1ABC 579 015", "", "1", "", "579"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.contest + " " + r.line);
        // The tag has to come before the QSO line, since a contact only sees the header lines
        // above it.
        const std::string contest = r.contest.empty() ? "" : "CONTEST: " + r.contest + "\r\n";
        const adif::Import got = read(HEAD + contest + "QSO: 14025 CW 2024-01-02 0000 " + r.line + "\r\n");
        ASSERT_EQ(got.qsos.size(), 1u) << got.skipped[0].reason;
        const Qso& q = got.qsos[0];
        EXPECT_EQ(q.call, "OK1ABC");
        EXPECT_EQ(q.rst_sent, r.rst_sent);
        EXPECT_EQ(q.rst_rcvd, r.rst_rcvd);
        // Gives empty text for an absent field, which is how the rows say that no serial is
        // expected.
        const auto field = [&](const char* name) { return q.fields.contains(name) ? q.fields.at(name) : ""; };
        EXPECT_EQ(field("STX"), r.stx);
        EXPECT_EQ(field("SRX"), r.srx);
    }
}

// A QSO line laid out by each QSO format of tlf's cabrillo.fmt, under a
// CONTEST of the format's name, with serials shaped like reports: a layout
// without report columns (EU Sprint, ARRL Sweepstakes) gives none.
TEST(CabrilloReader, LayoutsOfTlf) {
    std::ifstream fmt("/usr/share/tlf/cabrillo.fmt");
    if (!fmt) KELVORN_REAL_COMPONENT_UNAVAILABLE("tlf's cabrillo.fmt is not installed (Debian package tlf)");
    // Sample words by column name. EXC_S is missing because its length depends on the layout and
    // it is built below; a column name not known here makes at() throw, so a new one in the file
    // cannot slip by.
    const std::map<std::string, std::string> values{
        {"FREQ", "14025"}, {"MODE", "CW"},     {"DATE", "2024-01-02"}, {"TIME", "1234"},  {"MYCALL", "SP5XYZ"},
        {"RST_S", "599"},  {"HISCALL", "DL1ABC"}, {"RST_R", "579"},   {"EXCH", "45"},   {"EXC1", "ANNA"},
        {"EXC2", "15"},    {"TX", "1"}};
    std::string section, line;
    std::vector<std::string> seen;
    while (std::getline(fmt, line)) {
        // The name in brackets holds for the QSO= lines after it, until the next section starts.
        if (line.starts_with("[")) section = line.substr(1, line.find(']') - 1);
        if (!line.starts_with("QSO=")) continue;
        // The layout is a list of name,width items divided by semicolons, kept in order because
        // the line is built from it column by column.
        std::vector<std::pair<std::string, std::size_t>> columns;
        std::stringstream spec(line.substr(4));
        std::string item;
        while (std::getline(spec, item, ';'))
            columns.emplace_back(item.substr(0, item.find(',')), std::stoul(item.substr(item.find(',') + 1)));
        // The sent exchange gets as many words as the received one has columns.
        std::size_t received = 0, sent = 0;
        bool after_call = false;
        for (const auto& [name, width] : columns) {
            if (name == "HISCALL") after_call = true;
            if (name == "TX" || name == "HISCALL") continue;
            if (after_call && name != "MYCALL") ++received;
            if (!after_call && (name == "RST_S" || name == "EXC_S")) ++sent;
        }
        // Pads the sent side until both sides have as many words. With RST_S and EXC_S sent
        // against RST_R, EXC1 and EXC2 received, that is two against three, so the sent exchange
        // becomes "12 X".
        std::string exc_s = "12";
        for (std::size_t extra = sent; extra < received; ++extra) exc_s += " X";
        std::string text = "QSO:";
        for (const auto& [name, width] : columns) {
            const std::string value = name == "EXC_S" ? exc_s : values.at(name);
            // Fills the value with blanks up to the column's width. A longer one is not cut, and
            // the leading blank keeps it apart from its neighbour.
            text += ' ' + value + std::string(value.size() < width ? width - value.size() : 0, ' ');
        }
        const adif::Import got = read(HEAD + "CONTEST: " + section + "\r\n" + text + "\r\nEND-OF-LOG:\r\n");
        ASSERT_EQ(got.qsos.size(), 1u) << section << ": " << text << ": " << got.skipped[0].reason;
        const Qso& q = got.qsos[0];
        EXPECT_EQ(q.call, "DL1ABC") << section;
        EXPECT_EQ(q.station_callsign, "SP5XYZ") << section;
        EXPECT_EQ(q.fields.at("STX"), "12") << section;
        // A layout with one EXCH column receives 45. The others split the exchange, where ANNA is
        // no number and the serial comes from EXC2, which is 15.
        EXPECT_EQ(q.fields.at("SRX"), line.find("EXCH,") != std::string::npos ? "45" : "15") << section;
        const bool reports = line.find("RST_S,") != std::string::npos;
        EXPECT_EQ(q.rst_sent, reports ? "599" : "") << section;
        EXPECT_EQ(q.rst_rcvd, reports ? "579" : "") << section;
        EXPECT_EQ(q.fields.contains("APP_KELVORN_CABRILLO_TX"), values.contains("TX") && line.find("TX,") != std::string::npos)
            << section;
        seen.push_back(section);
    }
    // Guards against a file in which few or no QSO= lines were found, when the loop would have
    // checked next to nothing.
    EXPECT_GE(seen.size(), 8u);
}

}  // namespace
