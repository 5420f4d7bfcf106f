// The band and mode tables as the rest of the back end and the front end rely
// on them: edges that meet without gaps or overlaps where bands touch, letter
// case and blanks handled per function, and the sideband rule by band.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bands/bands.hpp"
#include "json/json.hpp"

namespace kelvorn::bands {
namespace {

// An empty `band` is the expected answer for a frequency that lies in no band.
struct FrequencyCase {
    std::uint64_t hz;
    std::optional<std::string_view> band;
};

TEST(BandsForFrequency, EdgesAreInclusiveAndGapsHaveNoBand) {
    // Some edges are tested one hertz apart: 137800 is still 2190m and 137801 is in no band.
    // Values above 2^32 would wrap if a step narrowed them to 32 bits; 5000000000 would become
    // 705032704.
    const FrequencyCase cases[] = {
        {0, std::nullopt},
        {135699, std::nullopt},  // one below the lowest band
        {135700, "2190m"},
        {137800, "2190m"},
        {137801, std::nullopt},
        {479000, "630m"},
        {501000, "560m"},
        {1800000, "160m"},
        {5060000, "60m"},
        {7074000, "40m"},
        {10136000, "30m"},
        {14074000, "20m"},
        {29700000, "10m"},
        {29700001, std::nullopt},
        {50000000, "6m"},
        {54000000, "6m"},  // 6m and 5m touch: 54 MHz belongs to 6m
        {54000001, "5m"},
        {69900000, "5m"},
        {69900001, std::nullopt},
        {70000000, "4m"},
        {144174000, "2m"},
        {432000000, "70cm"},
        {1296000000, "23cm"},
        {2400000000, "13cm"},        // above 2^31
        {5000000000, std::nullopt},  // above 2^32, between 9cm and 6cm
        {10368000000, "3cm"},
        {24048000000, "1.25cm"},
        {122250000000, "2.5mm"},
        {7500000000000, "submm"},
        {7500000000001, std::nullopt},
        {UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(for_frequency(c.hz), c.band) << c.hz;
}

// Checks the lookup against the table itself, so a new row is covered without a new case here. The
// rows have to be in ascending order for the neighbour checks to work.
TEST(BandsForFrequency, EveryRowHoldsItsOwnEdgesAndNothingJustOutside) {
    const auto rows = table();
    ASSERT_FALSE(rows.empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Band& b = rows[i];
        EXPECT_EQ(for_frequency(b.low_hz), b.name);
        EXPECT_EQ(for_frequency(b.high_hz), b.name);
        // The middle is the low edge plus half the width; for 2190m that is 135700 + 2100 / 2 =
        // 136750.
        EXPECT_EQ(for_frequency(b.low_hz + (b.high_hz - b.low_hz) / 2), b.name);
        // Just outside a row lies a gap, unless the neighbouring row starts there.
        const auto below = for_frequency(b.low_hz - 1);
        const auto above = for_frequency(b.high_hz + 1);
        // Rows touch when the next hertz starts the neighbour: 6m ends at 54000000 and 5m starts
        // at 54000001, so one below 5m is 6m, not a gap. The test of i comes first, so the first
        // row does not read before the table.
        if (i > 0 && rows[i - 1].high_hz + 1 == b.low_hz) {
            EXPECT_EQ(below, rows[i - 1].name);
        } else {
            EXPECT_EQ(below, std::nullopt) << b.name;
        }
        // The last row has no neighbour above; the size check comes first so that rows[i + 1] is
        // not read past the end.
        if (i + 1 < rows.size() && b.high_hz + 1 == rows[i + 1].low_hz) {
            EXPECT_EQ(above, rows[i + 1].name);
        } else {
            EXPECT_EQ(above, std::nullopt) << b.name;
        }
    }
}

// The order matters as well as the names: other tests here take the first and last row and compare
// neighbours.
TEST(BandsTable, NamesAreTheAdifBandsInAscendingOrder) {
    const std::vector<std::string_view> expected = {
        "2190m", "630m", "560m",  "160m", "80m",  "60m",  "40m", "30m",    "20m", "17m", "15m",
        "12m",   "10m",  "8m",    "6m",   "5m",   "4m",   "2m",  "1.25m",  "70cm", "33cm", "23cm",
        "13cm",  "9cm",  "6cm",   "3cm",  "1.25cm", "6mm", "4mm", "2.5mm", "2mm", "1mm", "submm",
    };
    std::vector<std::string_view> names;
    for (const auto& b : table()) names.push_back(b.name);
    EXPECT_EQ(names, expected);
}

TEST(BandsJson, RowIsAnObjectWithIntegerEdges) {
    // The last row's edges exceed 2^32 and must still print as plain integers, without an exponent
    // or a fraction.
    EXPECT_EQ(json::compact(table().back()), R"({"name":"submm","low_hz":300000000000,"high_hz":7500000000000})");
    EXPECT_EQ(json::compact(table().front()), R"({"name":"2190m","low_hz":135700,"high_hz":137800})");
}

struct TextCase {
    std::string_view in;
    std::string_view out;
};

TEST(BandsSlotGroup, GroupsModesAfterTrimmingAndUpperCasing) {
    // Blank input gives an empty group, while a mode that fits no other group falls to DATA, as
    // CWR and `S S B` do.
    const TextCase cases[] = {
        {"CW", "CW"},
        {"cw", "CW"},
        {"CWR", "DATA"},  // not CW: only the exact mode is
        {" usb\t", "PHONE"},
        {"\xc2\xa0ssb\xe3\x80\x80", "PHONE"},  // U+00A0 and U+3000 are white space too
        {"LSB", "PHONE"},
        {"am", "PHONE"},
        {"FM", "PHONE"},
        {"DV", "PHONE"},
        {"DMR", "PHONE"},
        {"M17", "PHONE"},
        {"C4FM", "PHONE"},
        {"PHONE", "PHONE"},
        {"DSTAR", "PHONE"},
        {"FreeDV", "PHONE"},
        {"DIGITALVOICE", "PHONE"},
        {"sstv", "IMAGE"},
        {"ATV", "IMAGE"},
        {"FAX", "IMAGE"},
        {"IMAGE", "IMAGE"},
        {"FT8", "DATA"},
        {"RTTY", "DATA"},
        {"PSK", "DATA"},
        {"S S B", "DATA"},  // inner blanks are not trimmed
        {"", ""},
        {"   ", ""},
        {"\t\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(slot_group(c.in), c.out) << '"' << c.in << '"';
}

// Unlike slot_group, submodes does not trim: `SSB ` with a blank after it finds no list, so a
// caller with raw input has to trim first.
TEST(BandsSubmodes, ListsOfTheSixModesIgnoringCaseButNotBlanks) {
    using List = std::vector<std::string_view>;
    struct Case {
        std::string_view mode;
        List submodes;
    };
    const Case cases[] = {
        {"SSB", {"USB", "LSB"}},
        {"ssb", {"USB", "LSB"}},
        {" SSB", {}},
        {"SSB ", {}},
        {"PSK", {"PSK31", "PSK63", "PSK125", "QPSK31", "QPSK63"}},
        {"MFSK", {"FT4", "FST4", "JS8", "Q65", "FSQCALL"}},
        {"RTTY", {"ASCI"}},
        {"Olivia", {"OLIVIA 4/125", "OLIVIA 8/250", "OLIVIA 16/500", "OLIVIA 32/1000"}},
        {"DIGITALVOICE", {"C4FM", "DMR", "DSTAR", "FREEDV", "M17"}},
        {"FT8", {}},
        {"CW", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // Copying into a List gives both sides the same type, so that order and length are
        // compared along with the names.
        const auto got = submodes(c.mode);
        EXPECT_EQ(List(got.begin(), got.end()), c.submodes) << '"' << c.mode << '"';
    }
}

struct SidebandCase {
    std::string_view mode;
    std::string_view band;
    std::string_view sideband;
};

TEST(BandsDefaultSubmode, LowerSidebandBelowTenMegahertzExceptSixtyMetres) {
    // Band and mode are both trimmed and matched without regard to case. An empty result has two
    // causes: a band that is not in the table, such as 11m, or a mode other than SSB, even the
    // sideband name USB itself.
    const SidebandCase cases[] = {
        {"SSB", "2190m", "LSB"},
        {"SSB", "160m", "LSB"},
        {"SSB", "80m", "LSB"},
        {"SSB", "40M", "LSB"},
        {" ssb ", " 40m ", "LSB"},
        {"SSB", "60m", "USB"},
        {"ssb", "30m", "USB"},  // 30m's upper edge already lies above 10 MHz
        {"SSB", "20m", "USB"},
        {"SSB", "2m", "USB"},
        {"SSB", "SUBMM", "USB"},
        {"SSB", "", ""},
        {"SSB", "11m", ""},
        {"AM", "40m", ""},
        {"USB", "40m", ""},
        {"", "40m", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_submode(c.mode, c.band), c.sideband) << '"' << c.mode << "\" on \"" << c.band << '"';
}

TEST(BandsLowerSidebandBands, AreTheBandsBelowTenMegahertzButSixtyMetres) {
    const auto got = lower_sideband_bands();
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()),
              (std::vector<std::string_view>{"2190m", "630m", "560m", "160m", "80m", "40m"}));
    // Ties the list to default_submode: for each band in the table, being listed must mean LSB and
    // being absent USB, so the two cannot drift apart.
    for (const auto& b : table()) {
        const bool lower = std::find(got.begin(), got.end(), b.name) != got.end();
        EXPECT_EQ(default_submode("SSB", b.name), lower ? "LSB" : "USB") << b.name;
    }
}

// `submode` is what was asked for and `stored` is what submode_for has to return.
struct SubmodeCase {
    std::string_view mode;
    std::string_view band;
    std::string_view submode;
    std::string_view stored;
};

TEST(BandsSubmodeFor, KeepsAllowedChoiceElseFallsBackToDefault) {
    // The choice is trimmed and matched without case, then returned in the table's spelling, ` ft4
    // ` as FT4. Inner blanks count, so OLIVIA with two of them before 8/250 does not match. A
    // choice that is not on the list gives way to the default: DSB on 20m becomes USB, but BPSK31
    // becomes empty because PSK has no default.
    const SubmodeCase cases[] = {
        {"SSB", "40m", "", "LSB"},
        {"SSB", "20m", "", "USB"},
        {"SSB", "20m", "lsb", "LSB"},  // an explicit choice beats the band's default
        {"SSB", "40m", " usb ", "USB"},
        {"SSB", "20m", "DSB", "USB"},
        {"SSB", "11m", "", ""},
        {"MFSK", "20m", " ft4 ", "FT4"},
        {"MFSK", "20m", "FT8", ""},
        {"FT8", "20m", "FT4", ""},  // FT8 has no submodes, so FT4 is dropped
        {"PSK", "20m", "BPSK31", ""},
        {"PSK", "20m", "psk31", "PSK31"},
        {"OLIVIA", "20m", "olivia 8/250", "OLIVIA 8/250"},
        {"OLIVIA", "20m", "OLIVIA  8/250", ""},
        {"RTTY", "20m", "asci", "ASCI"},
        {"DIGITALVOICE", "2m", "dmr", "DMR"},
        {"CW", "20m", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(submode_for(c.mode, c.band, c.submode), c.stored)
            << c.mode << " on " << c.band << " with \"" << c.submode << '"';
}

TEST(BandsModes, TheEntryFormListInItsOrder) {
    // FT4, JS8, C4FM and others stand here as modes of their own, although they are also submodes
    // of listed modes.
    const std::vector<std::string_view> expected = {
        "SSB",  "CW",    "FM",     "AM",     "FT8",  "FT4",    "RTTY",         "PSK",
        "JT65", "JT9",   "MFSK",   "JS8",    "OLIVIA", "CONTESTI", "HELL",     "SSTV",
        "ATV",  "DIGITALVOICE", "DSTAR", "C4FM", "DMR", "PKT",  "MSK144",       "FSK441",
        "Q65",  "WSPR",  "ARDOP",  "DOMINO", "PAC",  "ROS",    "THROB",        "VOI",
    };
    const auto got = modes();
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), expected);
}

TEST(BandsModes, SubmodesOfTheListedModesAreTheSixTables) {
    // The vocabulary sends a submode list for each listed mode that has one;
    // the front end has no other source for them.
    std::vector<std::string_view> with_submodes;
    for (const auto m : modes())
        if (!submodes(m).empty()) with_submodes.push_back(m);
    // Sorted because modes() runs in form order, where RTTY comes before PSK, while the expected
    // list is alphabetical.
    std::sort(with_submodes.begin(), with_submodes.end());
    EXPECT_EQ(with_submodes,
              (std::vector<std::string_view>{"DIGITALVOICE", "MFSK", "OLIVIA", "PSK", "RTTY", "SSB"}));
    // An empty group is the answer for blank input, so a listed mode must not yield one.
    for (const auto m : modes()) EXPECT_NE(slot_group(m), "") << m;
}

TEST(BandsModes, ModeKeyOfTheConfirmationServices) {
    struct Case {
        const char* mode;
        const char* submode;
        const char* key;
    };
    // USB and LSB fold into SSB even when given as the mode; FT4 under MFSK becomes the key in
    // place of its mode, and without a submode MFSK stays.
    const Case cases[] = {
        {"SSB", "USB", "SSB"}, {" usb ", "", "SSB"}, {"LSB", "", "SSB"},   {"MFSK", "FT4", "FT4"},
        {"MFSK", " ft4 ", "FT4"}, {"MFSK", "", "MFSK"}, {" ft8", "", "FT8"}, {"", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_key(c.mode, c.submode), c.key) << c.mode << "/" << c.submode;
}

}  // namespace
}  // namespace kelvorn::bands
