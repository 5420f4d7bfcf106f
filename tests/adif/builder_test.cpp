// The record builder: one record map into a contact, or the reason it is none.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "bands/bands.hpp"
#include "../support/english.hpp"

namespace {

namespace adif = kelvorn::adif;
using kelvorn::Error;
using kelvorn::model::Qso;
using kelvorn::model::Reference;
using kelvorn::model::Side;

// Starts from a record that builds as it stands, so each test names just the fields it is about.
adif::RecordMap record(std::initializer_list<std::pair<const std::string, std::string>> extra) {
    adif::RecordMap r{{"CALL", "DL1ABC"},    {"STATION_CALLSIGN", "SP5XYZ"}, {"QSO_DATE", "20240102"},
                      {"TIME_ON", "1234"},   {"BAND", "20m"},                {"MODE", "CW"}};
    // An extra replaces a default of the same name; a plain insert would keep the default and the
    // test would quietly check the wrong value.
    for (const auto& [k, v] : extra) r.insert_or_assign(k, v);
    return r;
}

// Works on its own copy of the map. It is how a test reaches the fallbacks for a missing field,
// which record() alone cannot do because it fills in the defaults.
adif::RecordMap without(adif::RecordMap r, std::initializer_list<const char*> names) {
    for (const char* n : names) r.erase(n);
    return r;
}

// Turns a refusal into its message so that it can be compared as text. Exceptions of other types
// pass through and fail the test.
std::string reason(adif::RecordMap r, std::string_view station = "") {
    try {
        (void)adif::build(std::move(r), station);
    } catch (const Error& e) {
        return e.full_message();
    }
    // Differs from each expected message, so a record that builds against expectation shows up as
    // a mismatch.
    return "(built)";
}

TEST(AdifBuilder, Frequency) {
    // Declared first so that it lives until the end of the test, as the reasons compared below are
    // English literals.
    const kelvorn::test::InEnglish in_english;
    struct Case {
        std::string freq;
        std::optional<std::uint64_t> hz;  // none: the reason follows
        std::string reason;
    };
    // FREQ is in MHz and the result in whole Hz. Digits past the sixth decimal are cut, not
    // rounded: 14.0740009 gives 14,074,000. The accepted range runs from 1 Hz to 1,000,000 MHz.
    // The last two rows overflow at different steps: 2^64 is already too large as the whole part,
    // while 18446744073709.551616 has a whole part that fits but comes to 2^64 once scaled to Hz.
    const std::vector<Case> cases{
        {"14.074", 14'074'000, ""},
        {"7", 7'000'000, ""},
        {" 14.0740009 ", 14'074'000, ""},
        {"0.000001", 1, ""},
        {"1000000", 1'000'000'000'000, ""},
        {"0", {}, "invalid frequency"},
        {"1000001", {}, "invalid frequency"},
        {"14,074", {}, "frequency is not a number: 14,074"},
        {".5", {}, "frequency is not a number: .5"},
        {"+14", {}, "frequency is not a number: +14"},
        {"1e3", {}, "frequency is not a number: 1e3"},
        {"14. 074", {}, "frequency is not a number: 14. 074"},
        {"18446744073709551616", {}, "number too large to fit in target type"},
        {"18446744073709.551616", {}, "frequency exceeds numeric limits"},
    };
    for (const Case& c : cases) {
        if (c.hz) {
            const Qso q = adif::build(record({{"FREQ", c.freq}}), "");
            EXPECT_EQ(q.frequency_hz, c.hz) << c.freq;
        } else {
            EXPECT_EQ(reason(record({{"FREQ", c.freq}})), c.reason) << c.freq;
        }
    }
    // Without a band the frequency names it; with one the band stays.
    EXPECT_EQ(adif::build(without(record({{"FREQ", "14.074"}}), {"BAND"}), "").band,
              std::string(*kelvorn::bands::for_frequency(14'074'000)));
    // 7.0 MHz lies outside 20 m, yet the band given in the record is neither corrected nor
    // refused.
    EXPECT_EQ(adif::build(record({{"FREQ", "7.0"}}), "").band, "20m");
}

TEST(AdifBuilder, OwnerDatesAndTimes) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(reason(without(record({}), {"STATION_CALLSIGN"})), adif::NO_OWNER);
    // With no call in the record the station argument becomes the owner, in upper case.
    EXPECT_EQ(adif::build(without(record({}), {"STATION_CALLSIGN"}), "sp9abc").station_callsign, "SP9ABC");
    // The date is checked first, then the owner.
    EXPECT_EQ(reason(without(record({{"QSO_DATE", "2024-01-02"}}), {"STATION_CALLSIGN"})),
              "QSO_DATE must be YYYYMMDD, got 2024-01-02");
    EXPECT_EQ(reason(record({{"TIME_ON", "12345"}})), "time must be HHMM or HHMMSS, got 12345");
    // Eight digits pass the format check, but February 2024 ends on the 29th, so this fails later
    // with a different message.
    EXPECT_EQ(reason(record({{"QSO_DATE", "20240230"}})), "input is out of range");

    // An end date without TIME_OFF borrows the start's time of day, here 12:34.
    const Qso off_date = adif::build(record({{"QSO_DATE_OFF", "20240103"}}), "");
    EXPECT_EQ(off_date.end_utc, std::optional<std::string>("2024-01-03T12:34:00Z"));
    // Most loggers write TIME_OFF alone: the end takes the start's date, or
    // the next day's when the time of day is earlier at the coarser of the two
    // times' precisions; an end of HHMM within the start's minute is the start.
    struct End {
        adif::RecordMap record;
        std::optional<std::string> end;
    };
    // The default start is 12:34 on 2024-01-02. Against 123359 the comparison is by minute, 12:33
    // before 12:34, so the end moves to the next day. With 123015 and 123010 both times have
    // seconds, so five seconds earlier also means the next day, whereas 1230 after 123015 names
    // the same minute and gives the start itself. The rows at the turn of the year and on 28
    // February 2024 check that the added day carries through the calendar. The last row has no end
    // field at all and must give no end.
    const std::vector<End> ends{
        {record({{"TIME_OFF", "1300"}}), "2024-01-02T13:00:00Z"},
        {record({{"TIME_OFF", "123400"}}), "2024-01-02T12:34:00Z"},
        {record({{"TIME_OFF", "123359"}}), "2024-01-03T12:33:59Z"},
        {record({{"TIME_ON", "2358"}, {"TIME_OFF", "0003"}}), "2024-01-03T00:03:00Z"},
        {record({{"QSO_DATE", "20231231"}, {"TIME_ON", "235930"}, {"TIME_OFF", "000010"}}), "2024-01-01T00:00:10Z"},
        {record({{"QSO_DATE", "20240228"}, {"TIME_ON", "2358"}, {"TIME_OFF", "0003"}}), "2024-02-29T00:03:00Z"},
        {record({{"QSO_DATE_OFF", "20240104"}, {"TIME_OFF", "0003"}}), "2024-01-04T00:03:00Z"},
        {record({{"TIME_ON", "123015"}, {"TIME_OFF", "1230"}}), "2024-01-02T12:30:15Z"},
        {record({{"TIME_ON", "123059"}, {"TIME_OFF", "1230"}}), "2024-01-02T12:30:59Z"},
        {record({{"TIME_ON", "123015"}, {"TIME_OFF", "1231"}}), "2024-01-02T12:31:00Z"},
        {record({{"TIME_ON", "123015"}, {"TIME_OFF", "1229"}}), "2024-01-03T12:29:00Z"},
        {record({{"TIME_ON", "123015"}, {"TIME_OFF", "123010"}}), "2024-01-03T12:30:10Z"},
        {record({{"TIME_ON", "1230"}, {"TIME_OFF", "123000"}}), "2024-01-02T12:30:00Z"},
        {record({{"TIME_ON", "1230"}, {"TIME_OFF", "123045"}}), "2024-01-02T12:30:45Z"},
        {record({{"TIME_ON", "1230"}, {"TIME_OFF", "122959"}}), "2024-01-03T12:29:59Z"},
        {record({{"QSO_DATE", "20231231"}, {"TIME_ON", "235945"}, {"TIME_OFF", "2359"}}), "2023-12-31T23:59:45Z"},
        {record({{"QSO_DATE_OFF", "20240102"}, {"TIME_ON", "123015"}, {"TIME_OFF", "1230"}}), "2024-01-02T12:30:15Z"},
        {record({{"QSO_DATE_OFF", "20240102"}, {"TIME_ON", "123015"}}), "2024-01-02T12:30:15Z"},
        {record({}), std::nullopt},
    };
    for (const End& e : ends) {
        const Qso q = adif::build(e.record, "");
        EXPECT_EQ(q.end_utc, e.end) << (e.end ? *e.end : "none");
        // The time has gone into end_utc and must not be stored a second time among the extra
        // fields.
        EXPECT_FALSE(q.fields.contains("TIME_OFF"));
    }
    EXPECT_EQ(reason(record({{"TIME_OFF", "13"}})), "time must be HHMM or HHMMSS, got 13");
    // With an explicit end date there is no move to the next day: 12:00 is before 12:34, so the
    // record is refused.
    EXPECT_EQ(reason(record({{"QSO_DATE_OFF", "20240102"}, {"TIME_OFF", "1200"}})), "QSO cannot end before it starts");
    // Of seconds, or a minute before the start's, an earlier end on the given day is refused still.
    EXPECT_EQ(reason(record({{"QSO_DATE_OFF", "20240102"}, {"TIME_ON", "123015"}, {"TIME_OFF", "123010"}})),
              "QSO cannot end before it starts");
    EXPECT_EQ(reason(record({{"QSO_DATE_OFF", "20240102"}, {"TIME_ON", "123015"}, {"TIME_OFF", "1229"}})),
              "QSO cannot end before it starts");

    // Operator fills the station call, then the station call the operator.
    const Qso op = adif::build(without(record({{"OPERATOR", "sp5op"}}), {"STATION_CALLSIGN"}), "SP9X");
    // OPERATOR wins over the station argument, which is used only when the record names neither
    // call.
    EXPECT_EQ(op.station_callsign, "SP5OP");
    EXPECT_EQ(op.operator_, "SP5OP");
    EXPECT_EQ(adif::build(record({}), "").operator_, "SP5XYZ");
}

TEST(AdifBuilder, References) {
    auto refs = [](adif::RecordMap r) { return adif::build(std::move(r), "").references; };
    // The program is trimmed and put in upper case, the list is split at commas, and blank pieces
    // are dropped.
    EXPECT_EQ(refs(record({{"SIG", " wca "}, {"SIG_INFO", "SP-0001, SP-0002 ,,  ,"}})),
              (std::vector<Reference>{{"WCA", "SP-0001", Side::remote}, {"WCA", "SP-0002", Side::remote}}));
    // A program without a code makes no reference, so it stays as an extra field, already trimmed
    // and in upper case.
    const Qso sig_alone = adif::build(record({{"SIG", " wca "}}), "");
    EXPECT_TRUE(sig_alone.references.empty());
    EXPECT_EQ(sig_alone.fields.at("SIG"), "WCA");
    // The reverse case keeps its text untouched, including the outer spaces and the comma.
    const Qso info_alone = adif::build(record({{"MY_SIG_INFO", " x,Y "}}), "");
    EXPECT_EQ(info_alone.fields.at("MY_SIG_INFO"), " x,Y ");

    // Codes that differ only in case are one reference, and the first spelling is the one kept.
    EXPECT_EQ(refs(record({{"POTA_REF", "k-0001, K-0001"}})),
              (std::vector<Reference>{{"POTA", "k-0001", Side::remote}}));
    // The program comes from the code's own prefix when that has the expected shape; the next
    // check shows the fallback to WWFF.
    EXPECT_EQ(refs(record({{"WWFF_REF", "spff-0001"}})), (std::vector<Reference>{{"SPFF", "spff-0001", Side::remote}}));
    EXPECT_EQ(refs(record({{"WWFF_REF", "XYZ-1"}})), (std::vector<Reference>{{"WWFF", "XYZ-1", Side::remote}}));
    EXPECT_EQ(refs(record({{"MY_IOTA", "eu-001"}})), (std::vector<Reference>{{"IOTA", "eu-001", Side::local}}));
    // Taking away "MY_" and "_REF" leaves no program name in these, so they must stay ordinary
    // fields.
    const Qso odd = adif::build(record({{"_REF", "a"}, {"MY__REF", "b"}, {"MY_", "c"}}), "");
    EXPECT_TRUE(odd.references.empty());
    // Comparing the whole map also proves that the default fields, such as CALL and BAND, do not
    // leak into the extras.
    EXPECT_EQ(odd.fields, (std::map<std::string, std::string>{{"MY_", "c"}, {"MY__REF", "b"}, {"_REF", "a"}}));
    EXPECT_EQ(refs(record({{"SIG", "ZZ"}, {"SIG_INFO", "Z-1"}, {"POTA_REF", "K-0001"}})),
              (std::vector<Reference>{{"POTA", "K-0001", Side::remote}, {"ZZ", "Z-1", Side::remote}}));
    // Sorted by program, code, then remote before local; codes kept as written.
    EXPECT_EQ(refs(record({{"MY_SOTA_REF", "SP/BZ-001"}, {"SOTA_REF", "SP/BZ-001"}, {"IOTA", "eu-002,EU-001"}})),
              (std::vector<Reference>{{"IOTA", "EU-001", Side::remote},
                                      {"IOTA", "eu-002", Side::remote},
                                      {"SOTA", "SP/BZ-001", Side::remote},
                                      {"SOTA", "SP/BZ-001", Side::local}}));
}

TEST(AdifBuilder, LocatorsAndExtraFields) {
    // Inner spaces are removed, the first pair of letters goes to upper case and the second to
    // lower case.
    EXPECT_EQ(adif::build(record({{"GRIDSQUARE", "jo82 kg"}}), "").gridsquare, "JO82kg");
    EXPECT_EQ(adif::build(record({{"GRIDSQUARE", "JO82KG12AB"}}), "").gridsquare, "JO82kg12");
    // A locator that cannot be used does not refuse the record: the locator is left empty and the
    // given text moves to a separate field, in upper case.
    const Qso bad = adif::build(record({{"GRIDSQUARE", "JO8"}, {"MY_GRIDSQUARE", "ab12cd3"}}), "");
    EXPECT_EQ(bad.gridsquare, "");
    EXPECT_EQ(bad.my_gridsquare, "");
    EXPECT_EQ(bad.fields.at("APP_KELVORN_GRIDSQUARE_GIVEN"), "JO8");
    EXPECT_EQ(bad.fields.at("APP_KELVORN_MY_GRIDSQUARE_GIVEN"), "AB12CD3");

    // Every form a locator comes in: the stored form, and what is kept aside
    // when it is none.
    struct Locator {
        std::string given;
        std::string stored;
        std::optional<std::string> aside;
    };
    // Lengths 4, 6 and 8 are stored, and 10 is cut to 8, while 9 and 12 are refused. "JO9A" has a
    // valid length but a letter where a digit belongs. White space is removed wherever it stands,
    // the no-break space included, but full-width letters are not turned into plain ones. A blank
    // value leaves neither a locator nor anything aside.
    const std::vector<Locator> locators{
        {"jo91ab", "JO91ab", std::nullopt},
        {"JO91", "JO91", std::nullopt},
        {"Jo91Ab12", "JO91ab12", std::nullopt},
        {"jo91ab12cd", "JO91ab12", std::nullopt},
        {"JO91AB12C", "", "JO91AB12C"},
        {"JO91AB12CD34", "", "JO91AB12CD34"},
        {"JO9A", "", "JO9A"},
        {"j o9 1\tab", "JO91ab", std::nullopt},
        {"jo91\u00A0ab", "JO91ab", std::nullopt},
        {"jö91", "", "JÖ91"},
        {"\uFF2A\uFF2F91", "", "\uFF2A\uFF2F91"},
        {"  ", "", std::nullopt},
    };
    for (const Locator& l : locators) {
        const Qso q = adif::build(record({{"GRIDSQUARE", l.given}, {"MY_GRIDSQUARE", l.given}}), "");
        EXPECT_EQ(q.gridsquare, l.stored) << l.given;
        EXPECT_EQ(q.my_gridsquare, l.stored) << l.given;
        const auto aside = q.fields.find("APP_KELVORN_GRIDSQUARE_GIVEN");
        // A missing field becomes nullopt, so one comparison covers both the rows that keep text
        // aside and those that must not.
        EXPECT_EQ(aside == q.fields.end() ? std::nullopt : std::optional<std::string>(aside->second), l.aside)
            << l.given;
    }

    // CR LF becomes a single LF and the bell character is dropped.
    EXPECT_EQ(adif::kept("a\r\nb\ac"), std::optional<std::string>("a\nb" "c"));
    // A lone CR, DEL and U+0085 are dropped, while the tab stays. The literal is split after \x7f
    // because a hex escape takes in every hex digit that follows, and "c" is one.
    EXPECT_EQ(adif::kept("a\rb\x7f" "c\u0085d\te"), std::optional<std::string>("abcd\te"));
    EXPECT_EQ(adif::kept("   "), std::nullopt);
    // Text that is only a line break counts as blank, so there is nothing to keep.
    EXPECT_EQ(adif::kept("\r\n"), std::nullopt);
    EXPECT_EQ(adif::kept(std::string(5000, 'x'))->size(), 4096u);
    // The cut falls before a character it would split.
    EXPECT_EQ(adif::kept(std::string(4095, 'x') + "ł")->size(), 4095u);
    EXPECT_EQ(adif::kept(" keep "), std::optional<std::string>(" keep "));

    // The blank QSL_RCVD disappears instead of being stored empty.
    const Qso extra = adif::build(record({{"NOTES", "a\r\nb"}, {"QSL_RCVD", "  "}}), "");
    EXPECT_EQ(extra.fields, (std::map<std::string, std::string>{{"NOTES", "a\nb"}}));
    // A bad field name refuses the whole record, unlike a bad locator.
    EXPECT_EQ(reason(record({{"BAD NAME", "x"}})), "extra field names must be ADIF names: uppercase, digits or _");

    // The program is returned in upper case. The refusals cover a prefix with one letter before
    // FF, a missing number, a missing hyphen and an empty prefix.
    EXPECT_EQ(adif::wwff_program("spff-0001"), std::optional<std::string>("SPFF"));
    EXPECT_EQ(adif::wwff_program("KFF-1234"), std::nullopt);
    EXPECT_EQ(adif::wwff_program("SPFF-"), std::nullopt);
    EXPECT_EQ(adif::wwff_program("SPFF"), std::nullopt);
    EXPECT_EQ(adif::wwff_program("-FF-1"), std::nullopt);

    // The key joins station call, contacted call, band, mode and start time. A mode given as "ssb"
    // appears in it as "SSB", so the spelling of the mode does not hide a duplicate.
    const Qso q = adif::build(record({{"MODE", "ssb"}, {"BAND", "20M"}}), "");
    EXPECT_EQ(adif::duplicate_key(q), "SP5XYZ|DL1ABC|20M|SSB|2024-01-02T12:34:00Z");
}

}  // namespace
