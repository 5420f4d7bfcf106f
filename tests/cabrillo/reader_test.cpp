// The Cabrillo reader: recognising a log, the columns of a QSO line, header
// tags, the writer's own output, and the layouts of another contest logger.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cabrillo/cabrillo.hpp"
#include "i18n/i18n.hpp"
#include "../support/real_component.hpp"

namespace {

namespace cabrillo = kelvorn::cabrillo;
namespace adif = kelvorn::adif;
using kelvorn::model::Qso;

const std::string HEAD = "START-OF-LOG: 3.0\n";
const std::string LINE = "QSO: 14025 CW 2024-01-02 0000 sp5xyz 599 001 dl1abc 599 015";

adif::Import read(const std::string& text, std::string_view station = "") { return cabrillo::read(text, station); }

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
    EXPECT_EQ(q.frequency_hz, 14'025'000u);
    EXPECT_EQ(q.band, "20m");
    EXPECT_EQ(q.mode, "CW");
    EXPECT_EQ(q.start_utc, "2024-01-02T00:00:00Z");
    EXPECT_EQ(q.station_callsign, "SP5XYZ");
    EXPECT_EQ(q.call, "DL1ABC");
    EXPECT_EQ(q.rst_sent, "599");
    EXPECT_EQ(q.rst_rcvd, "599");
    EXPECT_EQ(q.fields, (std::map<std::string, std::string>{
                            {"SRX", "15"}, {"SRX_STRING", "015"}, {"STX", "1"}, {"STX_STRING", "001"}}));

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
    struct Case {
        std::string freq;
        std::string mode;
        std::string band;               // expected band
        std::optional<std::uint64_t> hz;  // expected FREQ in Hz
        std::string skip;               // or the skip reason
    };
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
            ASSERT_EQ(got.qsos.size(), 1u) << c.freq << ": " << got.skipped[0].reason;
            EXPECT_EQ(got.qsos[0].band, c.band) << c.freq;
            EXPECT_EQ(got.qsos[0].frequency_hz, c.hz) << c.freq;
        } else {
            ASSERT_EQ(got.skipped.size(), 1u) << c.freq;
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
        const std::string code = line.substr(0, line.find(','));
        const std::string mode = line.substr(line.find(',') + 1);
        const adif::Import got = read(HEAD + "QSO: 14025 " + code + " 2024-01-02 0000 SP5XYZ 59 1 DL1ABC 59 2\n");
        ASSERT_EQ(got.qsos.size(), 1u) << line;
        EXPECT_EQ(got.qsos[0].mode, mode) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 5);
}

TEST(CabrilloReader, ExchangeShapes) {
    adif::RecordMap m;
    const std::vector<std::string_view> jo91{"JO91"};
    cabrillo::exchange(jo91, cabrillo::Side::received, m);
    EXPECT_EQ(m, (adif::RecordMap{{"GRIDSQUARE", "JO91"}, {"SRX_STRING", "JO91"}}));
    adif::RecordMap sent{{"MY_GRIDSQUARE", "KO02"}};
    const std::vector<std::string_view> words{"59", "jo91ab", "0000", "15", "X"};
    cabrillo::exchange(words, cabrillo::Side::sent, sent);
    EXPECT_EQ(sent, (adif::RecordMap{{"MY_GRIDSQUARE", "KO02"},
                                     {"RST_SENT", "59"},
                                     {"STX", "0"},
                                     {"STX_STRING", "jo91ab 0000 15 X"}}));
    adif::RecordMap report_alone;
    const std::vector<std::string_view> one{"599"};
    cabrillo::exchange(one, cabrillo::Side::sent, report_alone);
    EXPECT_EQ(report_alone, (adif::RecordMap{{"STX", "599"}, {"STX_STRING", "599"}}));
    adif::RecordMap no_report;
    const std::vector<std::string_view> zero{"509", "7"};  // a 0 is no report digit
    cabrillo::exchange(zero, cabrillo::Side::received, no_report);
    EXPECT_EQ(no_report, (adif::RecordMap{{"SRX", "509"}, {"SRX_STRING", "509 7"}}));
}

TEST(CabrilloReader, HeaderTags) {
    const adif::Import got = read(
        "\xEF\xBB\xBFSTART-OF-LOG: 3.0\r\nOPERATORS: @sp5op\r\nGRID-LOCATOR: ko02md\r\nADDRESS: ul. Polna 1\r\n"
        "ADDRESS:  00-001 Warszawa \r\n" + LINE + "\r\nOPERATORS: SP5A, SP5B\r\nGRID-LOCATOR: XX\r\n"
        "QSO: 14025 CW 2024-01-02 0001 SP5XYZ 599 001 JO91 OK2ZZ 599 015 KO02\r\nCONTEST: CQ-WW\r\nEND-OF-LOG:\r\n"
        "QSO: 14025 CW 2024-01-02 0002 SP5XYZ 599 001 DL2ABC 599 015\r\nSOAPBOX:\r\nno colon here\r\n");
    ASSERT_EQ(got.qsos.size(), 3u);
    EXPECT_EQ(got.qsos[0].operator_, "SP5OP");
    EXPECT_EQ(got.qsos[0].my_gridsquare, "KO02md");
    EXPECT_FALSE(got.qsos[0].fields.contains("CONTEST_ID"));
    // Two operators name none; an invalid locator gives way to the exchange's.
    EXPECT_EQ(got.qsos[1].operator_, "SP5XYZ");
    EXPECT_EQ(got.qsos[1].my_gridsquare, "JO91");
    EXPECT_EQ(got.qsos[2].fields.at("CONTEST_ID"), "CQ-WW");
    EXPECT_EQ(got.header.at("ADDRESS"), "ul. Polna 1 00-001 Warszawa");
    EXPECT_EQ(got.header.at("OPERATORS"), "@sp5op SP5A, SP5B");
    EXPECT_EQ(got.header.at("START-OF-LOG"), "3.0");
    EXPECT_FALSE(got.header.contains("SOAPBOX"));
    EXPECT_FALSE(got.header.contains("END-OF-LOG"));

    const adif::Import short_line = read(HEAD + "QSO: 14025 CW 2024-01-02 0000 SP5XYZ 599\nX-" + LINE + "\n");
    ASSERT_EQ(short_line.skipped.size(), 1u);
    EXPECT_EQ(short_line.skipped[0], (adif::Skipped{1, std::nullopt, "QSO: line is too short"}));
    ASSERT_EQ(short_line.qsos.size(), 1u);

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
    const char* expected_modes[] = {"CW", "SSB", "DATA", "FM", "RTTY"};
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
    for (const Qso& q : qsos) ptr.push_back(&q);
    cabrillo::Options o;
    o.number = true;
    o.spaced = true;
    const adif::Import back = read(cabrillo::write(ptr, "TEST", o));
    ASSERT_EQ(back.qsos.size(), 10u);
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
    // Without a received exchange the line has nine columns: the layout rule
    // then takes the sent serial for the call and the call for the exchange.
    EXPECT_EQ(back.qsos[9].call, "10");
    EXPECT_EQ(back.qsos[9].fields.at("SRX_STRING"), "DL9ABC 599");
}

// A QSO line laid out by each QSO format of tlf's cabrillo.fmt.
TEST(CabrilloReader, LayoutsOfTlf) {
    std::ifstream fmt("/usr/share/tlf/cabrillo.fmt");
    if (!fmt) KELVORN_REAL_COMPONENT_UNAVAILABLE("tlf's cabrillo.fmt is not installed (Debian package tlf)");
    const std::map<std::string, std::string> values{
        {"FREQ", "14025"}, {"MODE", "CW"},     {"DATE", "2024-01-02"}, {"TIME", "1234"},  {"MYCALL", "SP5XYZ"},
        {"RST_S", "599"},  {"HISCALL", "DL1ABC"}, {"RST_R", "579"},   {"EXCH", "015"},   {"EXC1", "ANNA"},
        {"EXC2", "15"},    {"TX", "1"}};
    std::string section, line;
    std::vector<std::string> seen;
    while (std::getline(fmt, line)) {
        if (line.starts_with("[")) section = line.substr(1, line.find(']') - 1);
        if (!line.starts_with("QSO=")) continue;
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
        std::string exc_s = "001";
        for (std::size_t extra = sent; extra < received; ++extra) exc_s += " X";
        std::string text = "QSO:";
        for (const auto& [name, width] : columns) {
            const std::string value = name == "EXC_S" ? exc_s : values.at(name);
            text += ' ' + value + std::string(value.size() < width ? width - value.size() : 0, ' ');
        }
        const adif::Import got = read(HEAD + text + "\r\nEND-OF-LOG:\r\n");
        ASSERT_EQ(got.qsos.size(), 1u) << section << ": " << text << ": " << got.skipped[0].reason;
        const Qso& q = got.qsos[0];
        EXPECT_EQ(q.call, "DL1ABC") << section;
        EXPECT_EQ(q.station_callsign, "SP5XYZ") << section;
        EXPECT_EQ(q.fields.at("STX"), "1") << section;
        EXPECT_EQ(q.fields.at("SRX"), "15") << section;
        EXPECT_EQ(q.fields.contains("APP_KELVORN_CABRILLO_TX"), values.contains("TX") && line.find("TX,") != std::string::npos)
            << section;
        seen.push_back(section);
    }
    EXPECT_GE(seen.size(), 8u);
}

}  // namespace
