// The limits of an operating context and of a stored preset with their messages,
// the derived equipment lists, completing a stored contact with the station
// description, and the worked-before and repeat rules.
#include "support.hpp"

namespace kelvorn::operating::testing {
namespace {

using Edit = std::function<void(Operating&)>;

// Two radios whose order and contents the later expectations depend on: the first has 100 as its
// power and an antenna limited to two bands, one of them in upper case; the second has 5 and an
// antenna with an empty band list, which counts as usable on every band. Swapping the radios would
// change what select_first_equipment and fill_station are expected to pick.
Operating radio_context() {
    Operating o;
    o.equipment = {{"IC-7300", "100", {{"Dipol", {"20m", "40M"}}}}, {"FT-817", "5", {{"Dipol", {}}}}};
    return o;
}

// Leaves the power empty and the antenna list bare. Both are acceptable to validate, so a row
// built with this helper can fail only over the name or the number of radios.
RadioEquipment named(std::string name) { return {std::move(name), "", {}}; }

// Each row starts from a default context, which is itself valid, applies one edit and compares the
// complete message. An empty expected error means that validate accepts the context. Most limits
// come as a pair of rows on either side of the boundary, such as a radio name of 128 bytes
// accepted and one of 129 refused.
TEST(OperatingValidate, LimitsAndMessagesInOrder) {
    struct Row {
        const char* name;
        Edit edit;
        std::string error;
    };
    // Both bytes lie above 0x7F, so a check that looks only for single bytes below 0x20 or equal
    // to 0x7F would let this character through. The row that uses it needs the name check to
    // recognise the two-byte UTF-8 sequence.
    const std::string c1 = "\xc2\x85";  // U+0085, a C1 control
    // Two kinds of equipment limit meet here. In the text my_rig, distinct names are counted: R0
    // to R32 makes 33 and fails, while "R," forty times counts as one and passes. In the list
    // rig_choices the entries themselves are counted, so 33 copies of "R" fail. Rows with two
    // faults fix the order of the checks: a radio's name comes before its power, and the band
    // before the station mark.
    const Row rows[] = {
        {"empty_context", [](Operating&) {}, ""},
        {"radios_and_antennas", [](Operating& o) { o = radio_context(); }, ""},
        {"32_radios", [](Operating& o) { for (int i = 0; i < 32; ++i) o.equipment.push_back(named("R" + std::to_string(i))); }, ""},
        {"33_radios", [](Operating& o) { for (int i = 0; i < 33; ++i) o.equipment.push_back(named("R" + std::to_string(i))); },
         "too many radios"},
        {"radio_names_differ_in_case", [](Operating& o) { o.equipment = {named("ic-7300"), named("IC-7300")}; },
         "invalid or duplicate radio name"},
        {"radio_name_blank", [](Operating& o) { o.equipment = {named("  ")}; }, "invalid or duplicate radio name"},
        {"radio_name_padded", [](Operating& o) { o.equipment = {named(" R")}; }, "invalid or duplicate radio name"},
        {"radio_name_comma", [](Operating& o) { o.equipment = {named("A,B")}; }, "invalid or duplicate radio name"},
        {"radio_name_semicolon", [](Operating& o) { o.equipment = {named("A;B")}; }, "invalid or duplicate radio name"},
        {"radio_name_tab", [](Operating& o) { o.equipment = {named("A\tB")}; }, "invalid or duplicate radio name"},
        {"radio_name_delete", [](Operating& o) { o.equipment = {named("A\x7f")}; }, "invalid or duplicate radio name"},
        {"radio_name_c1", [c1](Operating& o) { o.equipment = {named("A" + c1)}; }, "invalid or duplicate radio name"},
        {"radio_name_128", [](Operating& o) { o.equipment = {named(std::string(128, 'R'))}; }, ""},
        {"radio_name_129", [](Operating& o) { o.equipment = {named(std::string(129, 'R'))}; },
         "invalid or duplicate radio name"},
        {"power_zero", [](Operating& o) { o.equipment = {{"R", "0", {}}}; }, ""},
        {"power_fraction", [](Operating& o) { o.equipment = {{"R", "12.5", {}}}; }, ""},
        {"power_negative_zero", [](Operating& o) { o.equipment = {{"R", "-0", {}}}; }, ""},
        {"power_negative", [](Operating& o) { o.equipment = {{"R", "-5", {}}}; }, "invalid radio power"},
        {"power_not_a_number", [](Operating& o) { o.equipment = {{"R", "100W", {}}}; }, "invalid radio power"},
        {"power_infinite", [](Operating& o) { o.equipment = {{"R", "inf", {}}}; }, "invalid radio power"},
        {"power_nan", [](Operating& o) { o.equipment = {{"R", "nan", {}}}; }, "invalid radio power"},
        {"power_17_bytes", [](Operating& o) { o.equipment = {{"R", "1.0000000000000000", {}}}; }, "invalid radio power"},
        {"33_antennas",
         [](Operating& o) {
             // The single radio is valid, so the checks on radios pass and the failure can come
             // only from its antennas.
             o.equipment = {named("R")};
             // The names run from A0 to A32 and are all different, so the count is what fails and
             // not the rule against duplicate names.
             for (int i = 0; i < 33; ++i) o.equipment[0].antennas.push_back({"A" + std::to_string(i), {}});
         },
         "too many antennas"},
        {"antennas_repeat_in_case", [](Operating& o) { o.equipment = {{"R", "", {{"Yagi", {}}, {"YAGI", {}}}}}; },
         "invalid or duplicate antenna name"},
        {"antenna_name_blank", [](Operating& o) { o.equipment = {{"R", "", {{"", {}}}}}; },
         "invalid or duplicate antenna name"},
        {"antenna_band_unknown", [](Operating& o) { o.equipment = {{"R", "", {{"A", {"21m"}}}}}; },
         "invalid antenna band"},
        {"antenna_65_bands", [](Operating& o) { o.equipment = {{"R", "", {{"A", std::vector<std::string>(65, "20m")}}}}; },
         "invalid antenna band"},
        {"antenna_band_upper_case", [](Operating& o) { o.equipment = {{"R", "", {{"A", {"2M", "70CM"}}}}}; }, ""},
        {"radio_checked_before_its_power",
         [](Operating& o) { o.equipment = {{"A,B", "x", {}}}; }, "invalid or duplicate radio name"},
        {"33_rig_choices_in_text",
         [](Operating& o) { for (int i = 0; i < 33; ++i) o.my_rig += "R" + std::to_string(i) + ","; },
         "too many equipment choices"},
        {"repeated_rig_choices_count_once",
         [](Operating& o) { for (int i = 0; i < 40; ++i) o.my_rig += "R,"; }, ""},
        {"33_antenna_choices_in_text",
         [](Operating& o) { for (int i = 0; i < 33; ++i) o.my_antenna += "A" + std::to_string(i) + ";"; },
         "too many equipment choices"},
        {"33_rig_choices", [](Operating& o) { o.rig_choices.assign(33, "R"); }, "invalid equipment list"},
        {"antenna_choice_129", [](Operating& o) { o.antenna_choices = {std::string(129, 'A')}; },
         "invalid equipment list"},
        {"call_with_hyphen", [](Operating& o) { o.station_callsign = "SP5-ABC/P"; }, ""},
        {"call_lower_case", [](Operating& o) { o.station_callsign = "sp5abc"; },
         "callsigns must be uppercase ASCII, digits or /"},
        {"operator_with_blank", [](Operating& o) { o.operator_ = "SP5ABC "; },
         "callsigns must be uppercase ASCII, digits or /"},
        {"call_32", [](Operating& o) { o.station_callsign = std::string(32, 'A'); }, ""},
        {"call_33", [](Operating& o) { o.station_callsign = std::string(33, 'A'); },
         "callsigns must be uppercase ASCII, digits or /"},
        {"band_17", [](Operating& o) { o.band = std::string(17, 'b'); }, "invalid band"},
        {"mode_33", [](Operating& o) { o.mode = std::string(33, 'M'); }, "invalid mode"},
        {"submode_33", [](Operating& o) { o.submode = std::string(33, 'S'); }, "invalid submode"},
        {"contest_65", [](Operating& o) { o.contest_id = std::string(65, 'C'); }, "invalid contest identifier"},
        {"city_129", [](Operating& o) { o.my_city = std::string(129, 'c'); }, "station description is too long"},
        {"country_128", [](Operating& o) { o.my_country = std::string(128, 'c'); }, ""},
        {"33_references",
         [](Operating& o) { o.references.assign(33, {"POTA", "SP-0001", model::Side::local}); },
         "too many references"},
        {"dxcc_0", [](Operating& o) { o.my_dxcc = "0"; }, ""},
        {"dxcc_999_with_plus", [](Operating& o) { o.my_dxcc = "+999"; }, ""},
        {"dxcc_1000", [](Operating& o) { o.my_dxcc = "1000"; }, "invalid station DXCC"},
        {"dxcc_lone_plus", [](Operating& o) { o.my_dxcc = "+"; }, "invalid station DXCC"},
        {"dxcc_negative", [](Operating& o) { o.my_dxcc = "-1"; }, "invalid station DXCC"},
        {"dxcc_blank_inside", [](Operating& o) { o.my_dxcc = " 1"; }, "invalid station DXCC"},
        {"remote_reference", [](Operating& o) { o.references = {{"POTA", "SP-0001", model::Side::remote}}; },
         "an operating context holds this station's own references"},
        {"reference_empty_code", [](Operating& o) { o.references = {{"POTA", "", model::Side::local}}; },
         "invalid reference"},
        {"reference_program_129", [](Operating& o) { o.references = {{std::string(129, 'P'), "C", model::Side::local}}; },
         "invalid reference"},
        {"grid_4", [](Operating& o) { o.my_gridsquare = "KO02"; }, ""},
        {"grid_6_lower", [](Operating& o) { o.my_gridsquare = "ko02md"; }, ""},
        {"grid_8", [](Operating& o) { o.my_gridsquare = "KO02MD12"; }, ""},
        {"grid_5", [](Operating& o) { o.my_gridsquare = "KO02M"; }, "invalid grid locator"},
        {"grid_10", [](Operating& o) { o.my_gridsquare = "KO02MD12AB"; }, "invalid grid locator"},
        {"grid_digit_first", [](Operating& o) { o.my_gridsquare = "1O02"; }, "invalid grid locator"},
        {"icon_portable", [](Operating& o) { o.icon = "portable"; }, ""},
        {"icon_capitalised", [](Operating& o) { o.icon = "Home"; }, "unknown station mark"},
        {"first_failure_wins", [](Operating& o) { o.icon = "x"; o.band = std::string(17, 'b'); }, "invalid band"},
    };
    for (const auto& r : rows) {
        // A fresh context for each row keeps one edit from leaking into the next.
        Operating o;
        r.edit(o);
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row,
        // and the appended name tells which one it was.
        EXPECT_EQ(failure([&] { o.validate(); }), r.error) << r.name;
    }
}

// A preset has its own rules for name and timestamp and then passes its context through the
// context's validation, whose message comes out unchanged. The row with both an empty name and an
// unknown mark shows that the name is checked before the context.
TEST(PresetRecordValidate, NameTimestampThenContext) {
    struct Row {
        const char* name;
        std::function<void(PresetRecord&)> edit;
        std::string error;
    };
    // The timestamp needs a zone, either Z or an offset such as +02:00, while the fraction of a
    // second may be absent. The name limit is 64 here, half of what a radio name may have.
    const Row rows[] = {
        {"valid", [](PresetRecord&) {}, ""},
        {"name_blank", [](PresetRecord& p) { p.name = "   "; }, "invalid preset name"},
        {"name_64", [](PresetRecord& p) { p.name = std::string(64, 'n'); }, ""},
        {"name_65", [](PresetRecord& p) { p.name = std::string(65, 'n'); }, "invalid preset name"},
        {"name_newline", [](PresetRecord& p) { p.name = "a\nb"; }, "invalid preset name"},
        {"time_without_zone", [](PresetRecord& p) { p.updated_at = "2026-03-01T12:00:00.000"; },
         "invalid preset timestamp"},
        {"time_with_offset", [](PresetRecord& p) { p.updated_at = "2026-03-01T12:00:00.000+02:00"; }, ""},
        {"time_without_fraction", [](PresetRecord& p) { p.updated_at = "2026-03-01T12:00:00Z"; }, ""},
        {"time_32", [](PresetRecord& p) { p.updated_at = "2026-03-01T12:00:00.00000000000Z"; }, ""},
        {"time_33", [](PresetRecord& p) { p.updated_at = "2026-03-01T12:00:00.0000000000000Z"; },
         "invalid preset timestamp"},
        {"time_not_a_time", [](PresetRecord& p) { p.updated_at = "yesterday"; }, "invalid preset timestamp"},
        {"context_checked", [](PresetRecord& p) { p.operating.icon = "x"; }, "unknown station mark"},
        {"name_before_context", [](PresetRecord& p) { p.name = ""; p.operating.icon = "x"; }, "invalid preset name"},
    };
    for (const auto& r : rows) {
        PresetRecord p;
        // Timestamp and name are given valid values before the edit runs, so a row has to spoil
        // only the part it is about. Setting them after the edit would overwrite what the row
        // changed.
        p.updated_at = "2026-03-01T12:00:00.000Z";
        p.name = "Park";
        r.edit(p);
        EXPECT_EQ(failure([&] { p.validate(); }), r.error) << r.name;
    }
}

// Three contexts cover the sources a selection can come from: the equipment list, the free text,
// and a choice list that is already filled.
TEST(SelectFirstEquipment, WithAndWithoutRadios) {
    Operating o = radio_context();
    // The band has to be one that the first radio's antenna lists, otherwise there would be no
    // usable antenna to select.
    o.band = "20m";
    // Starting on the second radio shows that the method goes back to the first one and does not
    // keep a valid earlier choice.
    o.my_rig = "FT-817";
    // All three flags start out true, so the check at the end proves that the selection clears
    // them.
    o.rig_custom = o.antenna_custom = o.antenna_manual = true;
    o.select_first_equipment();
    EXPECT_EQ(o.rig_choices, (std::vector<std::string>{"IC-7300", "FT-817"}));
    EXPECT_EQ(o.my_rig, "IC-7300");
    EXPECT_EQ(o.tx_pwr, "100");
    EXPECT_EQ(o.my_antenna, "Dipol");
    EXPECT_FALSE(o.rig_custom || o.antenna_custom || o.antenna_manual);

    // Without an equipment list the choices are split from the text, at a comma or a semicolon,
    // and the first part becomes the selection: "A, B" gives the choices A and B, and my_rig
    // becomes A.
    Operating bare;
    bare.my_rig = "A, B";
    bare.my_antenna = "X; Y";
    bare.rig_custom = true;
    bare.select_first_equipment();
    EXPECT_EQ(bare.rig_choices, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(bare.antenna_choices, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(bare.my_rig, "A");
    EXPECT_EQ(bare.my_antenna, "X");
    EXPECT_FALSE(bare.rig_custom);

    // A filled rig_choices takes precedence over the text, so C replaces A. With neither antenna
    // choices nor antenna text, the antenna stays empty.
    Operating listed;
    listed.rig_choices = {"C"};
    listed.my_rig = "A";
    listed.select_first_equipment();
    EXPECT_EQ(listed.my_rig, "C");
    EXPECT_EQ(listed.my_antenna, "");
}

// A filled equipment list is returned as it is. Otherwise a list is built from the choices, in
// which every radio gets the same power and the same antennas.
TEST(ProfileEquipment, FromTheListOrFromTheChoices) {
    Operating o = radio_context();
    EXPECT_EQ(o.profile_equipment(), o.equipment);
    Operating bare;
    bare.my_rig = "A, B";
    // The filled antenna list hides the text in my_antenna, while the rigs come from splitting
    // my_rig because rig_choices is empty.
    bare.antenna_choices = {"X"};
    bare.my_antenna = "ignored";
    bare.tx_pwr = "10";
    // Two rigs and one antenna give two radios, each with power 10 and antenna X. The empty band
    // list puts no limit on where X may be used.
    const std::vector<RadioEquipment> want{{"A", "10", {{"X", {}}}}, {"B", "10", {{"X", {}}}}};
    EXPECT_EQ(bare.profile_equipment(), want);
    EXPECT_TRUE(Operating{}.profile_equipment().empty());
}

// Operator, locator, references and extra fields are left out on purpose, as these are the gaps
// that fill_station is expected to close. The worked-before and repeat tests rely on the call, the
// band and the date 2026-03-01.
model::Qso stored_contact() {
    model::Qso q;
    q.station_callsign = "SP5ABC";
    q.call = "DL1AAA";
    q.start_utc = "2026-03-01T12:00:00Z";
    q.band = "20m";
    q.mode = "SSB";
    return q;
}

// The operator and locator carry a leading blank and the wrong case, so the tests can see them
// normalised on the way into a contact. No rig is selected, so a contact that names none gets the
// first radio of the list.
Operating described_station() {
    Operating o = radio_context();
    o.operator_ = " sp5xyz";
    o.my_gridsquare = " ko02MD";
    o.my_city = "Warszawa";
    o.my_dxcc = "269";
    o.references = {{"POTA", "SP-0001", model::Side::local}, {"WWFF", "SPFF-0001", model::Side::local}};
    return o;
}

TEST(FillStation, FillsOnlyWhatIsMissing) {
    model::Qso q = stored_contact();
    // Text made only of blanks counts as missing, here and in MY_CITY below, and is replaced.
    q.operator_ = "  ";
    // References are filled per program, compared without regard to case. The contact's own "pota"
    // entry therefore keeps out the station's POTA reference, and only the WWFF one is added.
    q.references = {{"pota", "SP-0002", model::Side::local}};
    q.fields = {{"MY_CITY", " "}};
    EXPECT_TRUE(described_station().fill_station(q));
    EXPECT_EQ(q.operator_, "SP5XYZ");
    EXPECT_EQ(q.my_gridsquare, "KO02md");
    EXPECT_EQ(q.references, (std::vector<model::Reference>{{"pota", "SP-0002", model::Side::local},
                                                          {"WWFF", "SPFF-0001", model::Side::local}}));
    // The whole map is compared, which also proves that no keys appear for the name and country
    // that the station leaves empty.
    const std::map<std::string, std::string> want{{"TX_PWR", "100"}, {"MY_RIG", "IC-7300"}, {"MY_ANTENNA", "Dipol"},
                                                  {"MY_CITY", "Warszawa"}, {"MY_DXCC", "269"}};
    EXPECT_EQ(q.fields, want);
    // A second pass over a completed contact must find nothing to do and report false, so filling
    // can be repeated without altering the record.
    model::Qso again = q;
    EXPECT_FALSE(described_station().fill_station(again));
    EXPECT_TRUE(again == q);
}

TEST(FillStation, ContactRadioDecidesPowerAndAntenna) {
    model::Qso q = stored_contact();
    // The first radio's antenna does not list 10m, but the FT-817's antenna has no band limit, so
    // Dipol can only have come from the radio named in the contact.
    q.band = "10m";
    q.fields = {{"MY_RIG", "ft-817"}};
    EXPECT_TRUE(described_station().fill_station(q));
    // The radio is found regardless of case, yet the contact keeps its own spelling. The power is
    // then 5 from that radio and not 100 from the first one.
    EXPECT_EQ(q.fields["MY_RIG"], "ft-817");
    EXPECT_EQ(q.fields["TX_PWR"], "5");
    EXPECT_EQ(q.fields["MY_ANTENNA"], "Dipol");

    // For a radio that is not in the equipment list, power and antenna are left out, because
    // taking them from another radio would record something untrue.
    model::Qso unknown = stored_contact();
    unknown.fields = {{"MY_RIG", "IC-705"}};
    described_station().fill_station(unknown);
    // Absence is tested with count, since operator[] on the map would insert the missing key.
    EXPECT_EQ(unknown.fields.count("TX_PWR"), 0u);
    EXPECT_EQ(unknown.fields.count("MY_ANTENNA"), 0u);
}

// Every value the station could supply is already present with different content, and "wwff" in
// lower case still covers the WWFF program. The return value and the comparison with the copy must
// agree that nothing was written.
TEST(FillStation, KeepsAContactThatHoldsEverything) {
    model::Qso q = stored_contact();
    q.operator_ = "SP9AAA";
    q.my_gridsquare = "JO90";
    q.references = {{"POTA", "X", model::Side::local}, {"wwff", "Y", model::Side::local}};
    q.fields = {{"TX_PWR", "1"}, {"MY_RIG", "Other"}, {"MY_ANTENNA", "W"}, {"MY_CITY", "K"}, {"MY_DXCC", "1"}};
    const model::Qso before = q;
    EXPECT_FALSE(described_station().fill_station(q));
    EXPECT_TRUE(q == before);
}

// Call and band match after trimming and without regard to case. Modes are compared by group: SSB
// and FM are both phone, FT8 and RTTY are both data, and CW matches neither. A blank band or mode
// never counts as a match.
TEST(WorkedBefore, SameCallBandAndSlotGroup) {
    model::Qso q = stored_contact();
    q.mode = "SSB";
    struct Row {
        const char* name;
        std::string mode_of_contact, call, band, mode;
        bool want;
    };
    const Row rows[] = {
        {"phone_slot", "SSB", " dl1aaa ", "20M ", "FM", true},
        {"data_slot", "FT8", "DL1AAA", "20m", "RTTY", true},
        {"cw_apart_from_phone", "SSB", "DL1AAA", "20m", "CW", false},
        {"cw_apart_from_data", "FT8", "DL1AAA", "20m", "CW", false},
        {"other_band", "SSB", "DL1AAA", "40m", "SSB", false},
        {"other_call", "SSB", "DL1AAB", "20m", "SSB", false},
        {"blank_band", "SSB", "DL1AAA", "  ", "SSB", false},
        {"blank_mode", "SSB", "DL1AAA", "20m", " ", false},
    };
    for (const auto& r : rows) {
        // Only the mode of the contact varies between rows, so the same record can be reused.
        q.mode = r.mode_of_contact;
        EXPECT_EQ(worked_before(q, r.call, r.band, r.mode), r.want) << r.name;
    }
}

// A repeat needs the same call, band and mode group as well as the same day and activity. The day
// is compared with the date part of start_utc, so 2026-03-01 matches and 2026-03-02 does not.
TEST(Repeat, SameDayAndActivity) {
    model::Qso q = stored_contact();
    EXPECT_TRUE(repeat(q, "DL1AAA", "20m", "SSB", "2026-03-01", std::nullopt));
    EXPECT_FALSE(repeat(q, "DL1AAA", "20m", "SSB", "2026-03-02", std::nullopt));
    EXPECT_FALSE(repeat(q, "DL1AAA", "20m", "CW", "2026-03-01", std::nullopt));
    // The contact has no activity identifier yet, so asking for a particular one finds no repeat.
    EXPECT_FALSE(repeat(q, "DL1AAA", "20m", "SSB", "2026-03-01", "abc"));
    q.fields[std::string(ACTIVITY_ID_FIELD)] = "abc";
    EXPECT_TRUE(repeat(q, "DL1AAA", "20m", "SSB", "2026-03-01", "abc"));
    // Unlike calls and bands, activity identifiers are compared exactly, including their case.
    EXPECT_FALSE(repeat(q, "DL1AAA", "20m", "SSB", "2026-03-01", "ABC"));
}

}  // namespace
}  // namespace kelvorn::operating::testing
