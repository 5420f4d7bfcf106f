// Building a contact from the entry form and the operating context: where each
// field comes from, which texts are trimmed and upper-cased, the contest and
// extra fields, the references with their failures in both languages, and the
// antenna resolution that decides MY_ANTENNA.
#include "i18n/i18n.hpp"
#include "support.hpp"

namespace kelvorn::operating::testing {
namespace {

// Handed to contact() as the current time, which keeps the results independent of the clock. It
// becomes the start time unless the entry brings its own.
const char* NOW = "2026-03-01T12:00:00Z";
const char* REF_EN = "enter the reference as CODE or PROGRAM:CODE, e.g. PGA:WA01";
const char* REF_PL = "wpisz referencję jako KOD albo PROGRAM:KOD, np. PGA:WA01";

// The language is shared state that outlives a test, so it is switched on before and off after
// each one. TearDown selects Polish outright and does not restore an earlier setting.
class English : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override { i18n::set_english(false); }
};

// Enough for contact() to succeed with nothing but a call in the entry. It has no equipment list,
// so resolving the antenna leaves the antenna texts as they are.
Operating station() {
    Operating o;
    o.station_callsign = "SP5ABC";
    o.operator_ = "SP5ABC";
    o.band = "20m";
    o.mode = "SSB";
    o.submode = "USB";
    o.frequency_hz = 14200000;
    return o;
}

// Only the call is set, and a test adds the rest. Passing an empty call gives an entry whose
// contact is refused.
Entry worked(std::string call = "DL1AAA") {
    Entry e;
    e.call = std::move(call);
    return e;
}

// Returns the map by value because the contact it belongs to is a temporary that ends with this
// statement.
base::TextMap fields_of(const Operating& o, const Entry& e) { return o.contact(e, NOW).fields; }

TEST_F(English, ContextAndEntryFieldsCombine) {
    Operating o = station();
    o.station_callsign = " sp5abc ";
    o.operator_ = "sp5xyz ";
    o.my_gridsquare = " ko02MD ";
    Entry e = worked(" dl1aaa ");
    e.rst_sent = " 59 ";
    e.rst_rcvd = "57";
    // The locator is rewritten pair by pair: the first two letters become upper case and the last
    // two lower case, so jo62QM turns into JO62qm.
    e.gridsquare = "jo62QM";
    // The comment is the one text here that must keep its outer blanks.
    e.comment = " as typed ";
    model::Qso q = o.contact(e, NOW);
    EXPECT_EQ(q.station_callsign, "SP5ABC");
    EXPECT_EQ(q.call, "DL1AAA");
    EXPECT_EQ(q.operator_, "SP5XYZ");
    EXPECT_EQ(q.start_utc, NOW);
    EXPECT_FALSE(q.end_utc);
    EXPECT_EQ(q.band, "20m");
    EXPECT_EQ(q.mode, "SSB");
    EXPECT_EQ(q.submode, "USB");
    EXPECT_EQ(q.frequency_hz, std::optional<std::uint64_t>(14200000));
    EXPECT_EQ(q.rst_sent, "59");
    EXPECT_EQ(q.gridsquare, "JO62qm");
    EXPECT_EQ(q.my_gridsquare, "KO02md");
    EXPECT_EQ(q.comment, " as typed ");
    // Empty texts in the context and entry must not leave empty keys behind.
    EXPECT_TRUE(q.fields.empty());
}

// Covers the values that have a fallback. A mode given in the entry also drops the context's
// submode: with "cw" the result is CW and an empty submode, since USB belongs to the context's
// SSB.
TEST_F(English, ModeStartTimeAndOperatorRules) {
    struct Row {
        const char* name;
        std::optional<std::string> entry_mode;
        std::optional<std::string> start;
        std::string op;
        std::string want_mode, want_submode, want_start, want_operator;
    };
    const Row rows[] = {
        {"context_mode_and_now", std::nullopt, std::nullopt, "SP5ABC", "SSB", "USB", NOW, "SP5ABC"},
        {"entry_mode_lower_case", "cw", std::nullopt, "SP5ABC", "CW", "", NOW, "SP5ABC"},
        {"entry_start_kept", std::nullopt, "2026-02-01T00:00:00Z", "SP5ABC", "SSB", "USB",
         "2026-02-01T00:00:00Z", "SP5ABC"},
        {"empty_operator_takes_station", std::nullopt, std::nullopt, "", "SSB", "USB", NOW, "SP5ABC"},
        {"operator_trimmed_upper", std::nullopt, std::nullopt, "sp5xyz ", "SSB", "USB", NOW, "SP5XYZ"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Operating o = station();
        // The lower-case station call makes the empty-operator row meaningful, as the operator
        // taken from it must come out in upper case too.
        o.station_callsign = "sp5abc";
        o.operator_ = r.op;
        Entry e = worked();
        e.mode = r.entry_mode;
        e.start_utc = r.start;
        model::Qso q = o.contact(e, NOW);
        EXPECT_EQ(q.mode, r.want_mode);
        EXPECT_EQ(q.submode, r.want_submode);
        EXPECT_EQ(q.start_utc, r.want_start);
        EXPECT_EQ(q.operator_, r.want_operator);
    }
}

TEST_F(English, StationAndContestFields) {
    Operating o = station();
    o.tx_pwr = " 100 ";
    o.my_rig = "IC-7300, FT-817";
    o.my_antenna = "Dipol; Yagi";
    o.my_city = " Warszawa ";
    o.my_name = "Jan";
    o.my_country = "Poland";
    o.my_dxcc = "269";
    Entry e = worked();
    e.name = " Hans ";
    e.qth = "Berlin";
    e.exchange_received = " 15 ";
    // Only the first of several rigs or antennas is recorded. The received exchange is missing
    // from this map because no contest is set yet.
    const std::map<std::string, std::string> station_fields{
        {"TX_PWR", "100"},   {"MY_RIG", "IC-7300"}, {"MY_ANTENNA", "Dipol"},  {"MY_CITY", "Warszawa"},
        {"MY_NAME", "Jan"},  {"MY_COUNTRY", "Poland"}, {"MY_DXCC", "269"}, {"NAME", "Hans"}, {"QTH", "Berlin"}};
    EXPECT_EQ(fields_of(o, e), station_fields);

    // With the custom flags the text is taken as a single description, so its commas and
    // semicolons no longer separate choices.
    o.rig_custom = true;
    o.antenna_custom = true;
    auto custom = fields_of(o, e);
    EXPECT_EQ(custom["MY_RIG"], "IC-7300, FT-817");
    EXPECT_EQ(custom["MY_ANTENNA"], "Dipol; Yagi");

    o.contest_id = "SP-DX";
    // Zero is a real serial number and must be written as "0", not treated as absent.
    o.serial = 0;
    auto contest = fields_of(o, e);
    EXPECT_EQ(contest["CONTEST_ID"], "SP-DX");
    EXPECT_EQ(contest["STX"], "0");
    EXPECT_EQ(contest["SRX_STRING"], "15");
    e.exchange_received = "  ";
    EXPECT_EQ(fields_of(o, e).count("SRX_STRING"), 0u);
}

TEST_F(English, EntryExtraFieldsNeverReplaceBuiltOnes) {
    Operating o = station();
    o.contest_id = "SP-DX";
    o.serial = 7;
    Entry e = worked();
    e.name = "Hans";
    // The first two keys collide with fields that contact() builds itself, and the built values
    // win. The other two are free: CQZ is stored trimmed as 14, and the blank ITUZ is dropped.
    e.fields = {{"NAME", "Other"}, {"STX", "99"}, {"CQZ", " 14 "}, {"ITUZ", "   "}};
    auto f = fields_of(o, e);
    EXPECT_EQ(f["NAME"], "Hans");
    EXPECT_EQ(f["STX"], "7");
    EXPECT_EQ(f["CQZ"], "14");
    EXPECT_EQ(f.count("ITUZ"), 0u);
}

// The text is split at its first colon, so A:B:C gives program A and code B:C. A bare code takes
// the program of the context's first reference, or SIG if there is none. Programs are put in upper
// case, while codes keep the case they were typed in. Blank text means no reference and is not an
// error.
TEST_F(English, TheirReference) {
    Operating none = station();
    Operating pota = station();
    pota.references = {{"pota", "SP-0001", model::Side::local}};
    struct Row {
        const char* name;
        const Operating* context;
        std::string text;
        std::optional<model::Reference> want;
        std::string error;
    };
    const Row rows[] = {
        {"program_and_code", &none, "pota: sp-0002 ", model::Reference{"POTA", "sp-0002", model::Side::remote}, ""},
        {"bare_code_takes_first_program", &pota, " SP-0003", model::Reference{"POTA", "SP-0003", model::Side::remote},
         ""},
        {"bare_code_without_references", &none, "X1", model::Reference{"SIG", "X1", model::Side::remote}, ""},
        {"only_first_colon_splits", &none, "A:B:C", model::Reference{"A", "B:C", model::Side::remote}, ""},
        {"blank", &none, "   ", std::nullopt, ""},
        {"colon_alone", &none, ":", std::nullopt, REF_EN},
        {"empty_program", &none, " :X", std::nullopt, REF_EN},
        {"code_129_bytes", &none, "P:" + std::string(129, 'C'), std::nullopt, REF_EN},
        {"program_129_bytes", &none, std::string(129, 'P') + ":C", std::nullopt, REF_EN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<model::Reference> got;
        EXPECT_EQ(failure([&] { got = r.context->their_reference(r.text); }), r.error);
        // After a failure nothing was assigned to got, so it is compared only for rows that should
        // succeed.
        if (r.error.empty()) {
            EXPECT_EQ(got, r.want);
        }
    }
    Entry e = worked();
    e.their_reference = "POTA:DE-0001";
    model::Qso q = pota.contact(e, NOW);
    // The list is searched because the position of the typed reference among the others is not
    // part of what is tested.
    EXPECT_NE(std::find(q.references.begin(), q.references.end(),
                        model::Reference{"POTA", "DE-0001", model::Side::remote}),
              q.references.end());
}

TEST(TheirReferencePolish, MessageFollowsTheLanguage) {
    // Set explicitly, so the test does not depend on which tests ran before it.
    i18n::set_english(false);
    EXPECT_EQ(failure([] { station().their_reference(":"); }), REF_PL);
    Entry e = worked();
    e.their_reference = ":";
    EXPECT_EQ(failure([&] { station().contact(e, NOW); }), REF_PL);
}

TEST_F(English, RemoteReferenceLimitsAndSides) {
    Entry e = worked();
    for (int i = 0; i < 32; ++i) e.remote_references.push_back({"POTA", "DE-" + std::to_string(1000 + i), model::Side::remote});
    EXPECT_EQ(failure([&] { station().contact(e, NOW); }), "");
    // The typed reference is not counted with the listed ones; the record's own
    // limit on all references then refuses the 33rd.
    e.their_reference = "SOTA:DL/AM-001";
    EXPECT_EQ(failure([&] { station().contact(e, NOW); }), "QSO exceeds limits");
    // With 33 listed references the check on the list itself fails first, and its message replaces
    // the general one about the record's limits.
    e.remote_references.push_back({"POTA", "DE-2000", model::Side::remote});
    EXPECT_EQ(failure([&] { station().contact(e, NOW); }), "too many remote references");
    Entry local = worked();
    local.remote_references = {{"POTA", "DE-0001", model::Side::local}};
    EXPECT_EQ(failure([&] { station().contact(local, NOW); }), "expected remote reference");
}

TEST_F(English, AssembledContactIsValidated) {
    Entry e = worked("");
    // Any message will do, so the record's validation can change its wording without breaking this
    // test.
    EXPECT_NE(failure([&] { station().contact(e, NOW); }), "");
}

TEST(EquipmentChoices, SplitsTrimsAndDropsRepeats) {
    struct Row {
        std::string text;
        std::vector<std::string> want;
    };
    // Repeats are found without regard to case, and the first spelling and position are kept: " a
    // ;b;A;c " gives a, b, c. Text made only of separators and blanks gives no choices.
    const Row rows[] = {
        {"", {}},
        {" ; , ", {}},
        {"radio A, radio a; radio B,,", {"radio A", "radio B"}},
        {"IC-7300", {"IC-7300"}},
        {" a ;b;A;c ", {"a", "b", "c"}},
    };
    for (const auto& r : rows) EXPECT_EQ(equipment_choices(r.text), r.want) << r.text;
}

// The rig is written in lower case to show that it still finds its radio. The antennas are picked
// so that the band decides how many are usable: Dipol and Yagi on 20m, Yagi and Loop on 80m, and
// Yagi alone on 10m.
Operating with_radio() {
    Operating o = station();
    o.my_rig = "ic-7300";
    o.equipment = {{"IC-7300", "100", {{"Dipol", {"20M", "40m"}}, {"Yagi", {}}, {"Loop", {"80m"}}}}};
    return o;
}

TEST(ResolveAntenna, ChoosesFromTheSelectedRadio) {
    struct Row {
        const char* name;
        std::string rig, band, antenna;
        bool manual, custom;
        std::vector<std::string> want_choices;
        std::string want_antenna;
        bool want_manual, want_custom;
    };
    // A single usable antenna is selected by itself, while with two the selection is left empty. A
    // manual choice survives if it matches a usable name exactly, including case, or if it is also
    // marked custom. The custom flag without the manual one is cleared, as the 10m row shows.
    const Row rows[] = {
        {"two_usable_none_chosen", "ic-7300", "20m", "Dipol", false, false, {"Dipol", "Yagi"}, "", false, false},
        {"manual_among_choices", "ic-7300", "20m", "Yagi", true, false, {"Dipol", "Yagi"}, "Yagi", true, false},
        {"manual_case_differs", "ic-7300", "20m", "yagi", true, false, {"Dipol", "Yagi"}, "", false, false},
        {"manual_custom_kept", "ic-7300", "20m", "Wire", true, true, {"Dipol", "Yagi"}, "Wire", true, true},
        {"matching_band_and_every_band", "ic-7300", "80m", "", false, false, {"Yagi", "Loop"}, "", false, false},
        {"only_every_band", "ic-7300", "10m", "Dipol", false, true, {"Yagi"}, "Yagi", false, false},
        {"no_radio_clears", "FT-817", "20m", "Dipol", true, false, {}, "", false, false},
        {"no_radio_custom_kept", "FT-817", "20m", "Wire", true, true, {}, "Wire", true, true},
        {"rig_not_trimmed", " IC-7300", "20m", "Dipol", false, false, {}, "", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Operating o = with_radio();
        o.my_rig = r.rig;
        o.band = r.band;
        o.my_antenna = r.antenna;
        o.antenna_manual = r.manual;
        o.antenna_custom = r.custom;
        // A leftover entry proves that the choices are rebuilt, even to an empty list when no
        // radio matches.
        o.antenna_choices = {"stale"};
        o.resolve_antenna();
        EXPECT_EQ(o.antenna_choices, r.want_choices);
        EXPECT_EQ(o.my_antenna, r.want_antenna);
        EXPECT_EQ(o.antenna_manual, r.want_manual);
        EXPECT_EQ(o.antenna_custom, r.want_custom);
    }
    // With no equipment list at all there is nothing to resolve from, and the context must stay
    // exactly as it was.
    Operating bare = station();
    bare.antenna_choices = {"kept"};
    bare.my_antenna = "kept";
    Operating before = bare;
    bare.resolve_antenna();
    EXPECT_TRUE(bare == before);
}

TEST_F(English, ContactResolvesTheAntennaOnACopy) {
    Operating o = with_radio();
    // Dipol does not cover 10m, so the contact gets Yagi, the only usable antenna, while the
    // caller's context still says Dipol.
    o.band = "10m";
    o.my_antenna = "Dipol";
    const Operating before = o;
    EXPECT_EQ(fields_of(o, worked())["MY_ANTENNA"], "Yagi");
    EXPECT_TRUE(o == before);
    // The result points into the context's own equipment vector, so it holds only as long as that
    // vector is not changed.
    EXPECT_EQ(o.radio_equipment(), &o.equipment.front());
    o.my_rig = "IC-705";
    EXPECT_EQ(o.radio_equipment(), nullptr);
    // With no matching radio, resolving clears the antenna on the copy, and the contact then has
    // no MY_ANTENNA key at all.
    EXPECT_EQ(fields_of(o, worked()).count("MY_ANTENNA"), 0u);
}

}  // namespace
}  // namespace kelvorn::operating::testing
