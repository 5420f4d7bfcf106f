// The file commands through Desktop::execute on a real logbook: import_adif,
// export_adif, adif_file_name, contest_sessions, cabrillo, callsign_survey and
// fill_from_callsigns, with the change signals each gives.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../support/events.hpp"
#include "../support/file_faults.hpp"
#include "../support/real_component.hpp"
#include "adif/adif.hpp"
#include "base/file.hpp"
#include "desktop/files/backups.hpp"
#include "entry_support.hpp"
#include "view_support.hpp"
#include "eventlog/apply.hpp"
#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "store/admission.hpp"
#include "store/long_writes.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// One ADIF record of the fields given, closed by <EOR>.
std::string adi(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    for (const auto& [name, value] : fields) adif::adi_field(out, name, value);
    return out + "<EOR>\n";
}

// The defaults describe the same moment as contacts added with the start 2024-05-01T12:00:00Z, on
// 20m in CW, so a test gets a duplicate by repeating the call and a new contact by changing the
// call or the time.
std::string record(std::string_view call, std::string_view time = "120000", std::string_view station = "SP1ABC") {
    return adi({{"CALL", call}, {"STATION_CALLSIGN", station}, {"QSO_DATE", "20240501"}, {"TIME_ON", time},
                {"BAND", "20m"}, {"MODE", "CW"}});
}

// Reads in binary so that CRLF line ends and other bytes compare exactly. A file that cannot be
// opened gives an empty string, which fails a comparison with the expected text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixture with one logbook and a desk on it. Requests go through desk_, while the helpers prepare
// and inspect the log through stores of their own from open(), so what they read is what the desk
// really stored. Tests that need other seams replace desk_; the new desk has no change handler,
// and changes_ then stands still.
class Files : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        // The language is a global setting. It is switched before anything runs because the tests
        // compare English messages, and TearDown switches it back for the tests that follow.
        i18n::set_english(true);
        fill_files(*handlers_);
        make_logbook();
        Seams seams{handlers_, clock_.clock(), wall_};
        desk_ = Desktop::with_seams(folder(), secure_, seams);
        // The handler holds its own reference to the counter, not to the fixture, so the counter
        // lives as long as the desk does.
        desk_->set_change_handler([n = changes_] { n->fetch_add(1); });
    }
    void TearDown() override {
        i18n::set_english(false);
        EntryTest::TearDown();
    }

    // The temporary stream is closed at the end of its statement, so the bytes are on file before
    // the path is returned. A second call with the same name replaces the content.
    fs::path file(std::string_view name, std::string_view bytes) {
        const fs::path p = root_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The text in more goes inside the JSON object behind the path, so it has to begin with a
    // comma, as in `, "dry_run": true`. The path is written as a JSON string to have its special
    // characters escaped.
    Outcome import(const fs::path& p, std::string_view more = "") {
        return run(fmt::format(R"({{"command": "import_adif", "path": {}{}}})", json::to_text(json::Value(p.string())),
                               more));
    }
    Outcome exported(const fs::path& p, std::string_view more = "") {
        return run(fmt::format(R"({{"command": "export_adif", "path": {}{}}})", json::to_text(json::Value(p.string())),
                               more));
    }
    // Reads the log afresh at each call. A view whose qso() is null is passed over, so the result
    // can be shorter than the list of views.
    std::vector<model::Qso> live() {
        std::vector<model::Qso> out;
        for (const model::QsoView& v : open().views())
            if (const model::Qso* q = v.qso()) out.push_back(*q);
        return out;
    }
    // Writes straight to the store and not through a request to the desk, so a test can prepare
    // contacts without using the command it checks.
    base::Uuid add(model::Qso q) { return open().create_contacts_with({std::move(q)}, store::quiet).front(); }
    // Three new contacts, each with a confirmation the batch writer stores as an event of its own.
    fs::path confirmed_file() {
        // The file needs six events: three contacts and three confirmations. The tests of the
        // event limit rest on that number, since a limit of four more events has room for the
        // contacts but not for their confirmations.
        std::string text;
        for (int i = 0; i < 3; ++i)
            text += adi({{"CALL", "DL" + std::to_string(i) + "AB"}, {"STATION_CALLSIGN", "SP1ABC"},
                         {"QSO_DATE", "20240501"}, {"TIME_ON", "1200"}, {"BAND", "20m"}, {"MODE", "CW"},
                         {"LOTW_QSL_RCVD", "Y"}, {"LOTW_QSLRDATE", "20240601"}});
        return file("confirmed.adi", text);
    }
    // The deletion names the contact's present heads as its parents, so it follows on from them
    // and leaves no conflict behind.
    void trash(const base::Uuid& id) { open().create_event(id, model::Change::deletion(), open().view(id).heads()); }

    // The time of day is 12:00:00 UTC. The export's CREATED_TIMESTAMP and the date in the
    // suggested file names come from this clock, so changing it changes those expected texts.
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(1'709'812'800'000);  // 2024-03-07
    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

// The key has to be present in v, because the result of find is used directly.
std::uint64_t u(const json::Value& v, std::string_view key) { return v.find(key)->as_u64(); }

TEST_F(Files, ImportCountsNewAndDuplicateContacts) {
    std::string text = "exported by hand\n<EOH>\n";
    // The ninth record repeats the fourth call, so the ten records hold nine different contacts:
    // nine to add and one duplicate within the file itself.
    for (int i = 1; i <= 10; ++i) text += record("DL" + std::to_string(i == 9 ? 4 : i) + "AB");
    const fs::path p = file("ten.adi", text);

    // A dry run must leave the log untouched; the event count taken here is compared after it.
    const std::int64_t before = events();
    Outcome dry = import(p, R"(, "dry_run": true)");
    ASSERT_TRUE(dry.ok) << dry.message;
    EXPECT_EQ(u(dry.answer, "added"), 9u);
    EXPECT_EQ(u(dry.answer, "duplicates"), 1u);
    EXPECT_EQ(u(dry.answer, "room"), open().room());
    EXPECT_EQ(events(), before);
    // The station's count is that of the contacts to be added, nine, not of the ten records read.
    EXPECT_EQ(json::to_text(*dry.answer.find("stations")), R"([["SP1ABC",9]])");

    Outcome real = import(p);
    ASSERT_TRUE(real.ok) << real.message;
    EXPECT_EQ(u(real.answer, "added"), 9u);
    EXPECT_FALSE(real.answer.find("dry_run")->as_bool());
    EXPECT_EQ(live().size(), 9u);
    // Imported contacts are completed from the country table.
    EXPECT_EQ(live().front().fields.at("DXCC"), "230");

    // Now the log knows the nine contacts, and the repeated DL4AB matches one of them too, so all
    // ten records are duplicates.
    Outcome again = import(p);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(u(again.answer, "added"), 0u);
    EXPECT_EQ(u(again.answer, "duplicates"), 10u);
    EXPECT_EQ(changes_->load(), 3);  // dry runs signal too
}

// A contact in the trash still counts as known, so importing an old file again does not bring back
// what was deleted.
TEST_F(Files, TrashedContactsAreKnown) {
    const base::Uuid gone = add(qso("DL1AB", "2024-05-01T12:00:00Z", "20m", "CW"));
    trash(gone);
    Outcome o = import(file("one.adi", record("DL1AB")), R"(, "dry_run": true)");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(u(o.answer, "added"), 0u);
    EXPECT_EQ(u(o.answer, "duplicates"), 1u);
}

// The log's keys are kept with the cache value between imports: what one file
// brings must never count as known to the next import into the same log, and
// each import sees the trashed contacts and the log as they are.
TEST_F(Files, EachImportJudgesTheLogAsItIs) {
    add(qso("DL1AB", "2024-05-01T12:00:00Z", "20m", "CW"));
    trash(add(qso("DL2AB", "2024-05-01T12:00:00Z", "20m", "CW")));
    // Against the log as prepared, DL1AB is known as a live contact and DL2AB as a trashed one.
    // DL3AB is new once and then repeats itself, and DL4AB is new. That makes two to add and three
    // duplicates.
    const fs::path p =
        file("five.adi", record("DL1AB") + record("DL2AB") + record("DL3AB") + record("DL3AB") + record("DL4AB"));
    struct Step {
        const char* what;
        bool add_dl4ab;
        bool dry_run;
        std::uint64_t added, duplicates;
    };
    // The order of the rows matters, as each works on the log the one before it left. The second
    // row would report too few additions if the first dry run had left its contacts among the
    // known keys. In the third, DL4AB is logged first and moves from added to duplicates. The last
    // follows the real run and finds nothing new.
    const Step steps[] = {
        {"first dry run", false, true, 2, 3},
        {"the same again", false, true, 2, 3},
        {"a contact logged meanwhile", true, true, 1, 4},
        {"the real run", false, false, 1, 4},
        {"everything is known", false, true, 0, 5},
    };
    for (const Step& step : steps) {
        if (step.add_dl4ab) add(qso("DL4AB", "2024-05-01T12:00:00Z", "20m", "CW"));
        Outcome o = import(p, step.dry_run ? R"(, "dry_run": true)" : "");
        ASSERT_TRUE(o.ok) << step.what << ": " << o.message;
        EXPECT_EQ(u(o.answer, "added"), step.added) << step.what;
        EXPECT_EQ(u(o.answer, "duplicates"), step.duplicates) << step.what;
    }
    // DL1AB and DL4AB were logged by hand and DL3AB came from the file; DL2AB is still in the
    // trash.
    EXPECT_EQ(live().size(), 3u);
}

TEST_F(Files, AContactInConflictBlocksNoRecord) {
    const model::Qso mine = qso("DL1AB", "2024-05-01T12:00:00Z", "20m", "CW");
    const base::Uuid disputed = add(mine);
    // The contact's single head before the two edits, which both will name as their parent.
    const std::string root = open().view(disputed).heads().front();
    store::Store s = open();
    Peer peer(s);
    // This edit and the peer's both replace root, and neither knows of the other. The contact
    // therefore ends with two rival versions, which the next check confirms before the import is
    // tried.
    open().create_event(disputed, model::Change::put(with(mine, {{"NOTES", "mine"}})), {root});
    (void)peer.put(s, disputed, root, "2025-06-01T00:00:00Z", with(mine, {{"NOTES", "theirs"}}));
    ASSERT_TRUE(open().view(disputed).conflict);
    Outcome o = import(file("one.adi", record("DL1AB")), R"(, "dry_run": true)");
    ASSERT_TRUE(o.ok) << o.message;
    // With no agreed version the contact is not used to judge duplicates: the record counts as new
    // instead of being dropped in favour of a contact still in dispute.
    EXPECT_EQ(u(o.answer, "added"), 1u);
    EXPECT_EQ(u(o.answer, "duplicates"), 0u);
}

TEST_F(Files, StationsOwnersAndSkippedRecords) {
    const std::string unowned_record = adi({{"CALL", "OK1AA"}, {"QSO_DATE", "20240501"}, {"TIME_ON", "1300"},
                                            {"BAND", "20m"}, {"MODE", "CW"}});
    // Six records: two for SP2B, two for SP1A, one without a station and one with a broken date.
    // SP2B comes first in the file, so the sorted station list in the answer cannot be mistaken
    // for file order.
    const fs::path p = file("mixed.adi", record("DL1AB", "120000", "SP2B") + record("DL2AB", "120000", "SP1A") +
                                             unowned_record + record("DL3AB", "120100", "SP2B") +
                                             adi({{"CALL", "BAD"}, {"QSO_DATE", "2024"}}) +
                                             record("DL4AB", "120200", "SP1A"));
    Outcome o = import(p, R"(, "dry_run": true)");
    ASSERT_TRUE(o.ok) << o.message;
    // Compares the whole answer, so a field that is added, dropped or renamed shows up here.
    // Record numbers start at 1 and count the skipped records too, hence 3 and 5. The record
    // without a station appears both in the skipped list and in the unowned count.
    EXPECT_EQ(json::to_text(o.answer),
              fmt::format(R"({{"added":4,"completed":0,"dry_run":true,"duplicates":0,"needs_encoding":false,"non_ascii":false,)"
                          R"("path":{},"room":{},"samples":[],"skipped":[{{"call":"OK1AA","reason":"{}",)"
                          R"("record":3}},{{"call":"BAD","reason":"QSO_DATE must be YYYYMMDD, got 2024","record":5}}],)"
                          R"("skipped_count":2,"stations":[["SP1A",2],["SP2B",2]],"uncompleted":[],"uncompleted_count":0,"unowned":1,"warning":null}})",
                          json::to_text(json::Value(p.string())), open().room(), adif::NO_OWNER));
    // The given call is used for the record that has none, in upper case, while the records with a
    // station keep theirs. That record is now added, making five; the one with the broken date is
    // still skipped.
    Outcome owned = import(p, R"(, "dry_run": true, "station_callsign": "sq9zz")");
    ASSERT_TRUE(owned.ok) << owned.message;
    EXPECT_EQ(u(owned.answer, "unowned"), 0u);
    EXPECT_EQ(u(owned.answer, "added"), 5u);
    EXPECT_EQ(json::to_text(*owned.answer.find("stations")), R"([["SP1A",2],["SP2B",2],["SQ9ZZ",1]])");
}

// Ten megabytes of empty records: the answer lists the first thousand skipped
// records and counts them all, so it stays small.
TEST_F(Files, TheSkippedListIsBounded) {
    std::string text;
    // Each record is the five bytes of <EOR>; reserving them at once avoids growing the string
    // again and again.
    text.reserve(2'000'000 * 5);
    for (int i = 0; i < 2'000'000; ++i) text += "<EOR>";
    const fs::path p = file("empty.adi", text);
    Outcome o = import(p, R"(, "dry_run": true)");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(u(o.answer, "skipped_count"), 2'000'000u);
    const json::Value& skipped = *o.answer.find("skipped");
    ASSERT_EQ(skipped.as_array().size(), 1000u);
    // The last entry listed is record 1000, so the list keeps the first ones. A missing CALL is
    // reported as null, and the reason ends after "got " because there was no date to quote.
    EXPECT_EQ(json::to_text(skipped.as_array()[999]), R"({"call":null,"reason":"QSO_DATE must be YYYYMMDD, got ","record":1000})");
    // An entry like the one above takes about 70 bytes, so a thousand come to some 70 kB. Two
    // million of them would be about 140 MB.
    EXPECT_LT(json::to_text(o.answer).size(), 200'000u);
}

TEST_F(Files, CharacterSets) {
    // The d is written as \x64 because a plain d right after \xF3 would be read as another digit
    // of that escape.
    const fs::path polish = file("pl.adi", "<EOH>" + adi({{"CALL", "SP2XX"}, {"STATION_CALLSIGN", "SP1ABC"},
                                                         {"QSO_DATE", "20240501"}, {"TIME_ON", "1200"},
                                                         {"BAND", "20m"}, {"MODE", "CW"}, {"QTH", "\xA3\xF3\x64\x9F"}}));
    // A dry run does not fail on text that is not UTF-8. It sets needs_encoding and leaves the
    // counts and even room at zero, so the page can ask for the character set. The real import of
    // the same file is refused.
    Outcome first = import(polish, R"(, "dry_run": true)");
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(json::to_text(first.answer),
              fmt::format(R"({{"added":0,"completed":0,"dry_run":true,"duplicates":0,"needs_encoding":true,"non_ascii":false,)"
                          R"("path":{},"room":0,"samples":[],"skipped":[],"skipped_count":0,"stations":[],"uncompleted":[],"uncompleted_count":0,"unowned":0,"warning":null}})",
                          json::to_text(json::Value(polish.string()))));
    Outcome real = import(polish);
    EXPECT_FALSE(real.ok);
    EXPECT_EQ(real.message, polish.string() + " is not UTF-8 text; it was probably written in a national code page "
                                              "such as Windows-1250, and guessing which one would quietly rewrite "
                                              "callsigns and notes. Re-export it as UTF-8 or name its encoding.");
    Outcome named = import(polish, R"(, "dry_run": true, "encoding": "windows-1250")");
    ASSERT_TRUE(named.ok) << named.message;
    EXPECT_EQ(json::to_text(*named.answer.find("samples")), R"(["Łódź"])");
    // For a file of plain ASCII the choice of character set makes no difference, so there is
    // nothing to show as a sample.
    Outcome ascii = import(file("ascii.adi", record("DL1AB")), R"(, "dry_run": true, "encoding": "windows-1250")");
    ASSERT_TRUE(ascii.ok) << ascii.message;
    EXPECT_EQ(json::to_text(*ascii.answer.find("samples")), "[]");
    EXPECT_EQ(import(polish, R"(, "encoding": "latin2")").message, "unsupported encoding latin2");
    EXPECT_EQ(import(root_ / "missing.adi").message, "cannot read " + (root_ / "missing.adi").string());
    // The stated length of 10 is more than the four letters of TEST and reaches into the BAND tag.
    // This refuses the whole file, unlike a bad date, which costs one record.
    EXPECT_EQ(import(file("bad.adi", "<CALL:10>TEST<BAND:3>20m")).message, "cannot read the value of field CALL");
}

// The samples are the texts the choice of character set changes, and the page
// is told whether the file holds anything beyond ASCII, own call given or not.
TEST_F(Files, SamplesTellTheCharacterSetsApart) {
    // One record of a NAME in the file's bytes, without a station call.
    const auto named = [](std::string_view name, std::string_view time) {
        // The call and the date are the same for each record, so the time has to differ between
        // them or they would be duplicates.
        return adi({{"CALL", "DL1AB"}, {"QSO_DATE", "20240501"}, {"TIME_ON", time}, {"BAND", "20m"},
                    {"MODE", "CW"}, {"NAME", name}});
    };
    // Windows-1252: Müller, Jürgen, Günter, Köhler, Schäfer, Größe read alike in
    // Windows-1250; Hélène and Søren do not.
    std::string german;
    // Two of the literals are split because the letters f and e are hexadecimal digits and would
    // otherwise be taken into the escape before them.
    const char* alike[] = {"M\xFCller", "J\xFCrgen", "G\xFCnter", "K\xF6hler", "Sch\xE4" "fer", "Gr\xF6\xDF" "e"};
    // Puts the six names one minute apart, from 120000 to 120500; the two names added next follow
    // at 121000 and 121100.
    for (int i = 0; i < 6; ++i) german += named(alike[i], "120" + std::to_string(i) + "00");
    german += named("H\xE9l\xE8ne", "121000") + named("S\xF8ren", "121100");
    const fs::path p = file("german.adi", german);
    for (const char* station : {"", "DL9XX"}) {
        SCOPED_TRACE(station);
        Outcome o = import(p, fmt::format(R"(, "dry_run": true, "encoding": "windows-1250", "station_callsign": "{}")",
                                          station));
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_TRUE(o.answer.find("non_ascii")->as_bool());
        std::vector<std::string> samples;
        for (const json::Value& v : o.answer.find("samples")->as_array()) samples.push_back(v.as_string());
        // Eight names give six samples. The two that depend on the character set come first
        // although they stand last in the file. In file order the six that read alike would fill
        // the list, and the user would have nothing to choose by.
        ASSERT_EQ(samples.size(), 6u);
        // As Windows-1250 reads them: è is č, ø is ř.
        EXPECT_EQ(samples[0], "Sřren");
        EXPECT_EQ(samples[1], "Hélčne");
    }
    Outcome right = import(p, R"(, "dry_run": true, "encoding": "windows-1252")");
    ASSERT_TRUE(right.ok) << right.message;
    // None of the eight records names a station and none is given here, yet the samples are still
    // drawn from them.
    EXPECT_EQ(u(right.answer, "unowned"), 8u);
    const std::string shown = json::to_text(*right.answer.find("samples"));
    EXPECT_NE(shown.find("Søren"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Hélène"), std::string::npos) << shown;

    // The same word as in the CharacterSets test, but its last letter is \xBC here and \x9F there,
    // so the two encodings cannot stand in for each other.
    const fs::path polish = file("latin2.adi", named("\xA3\xF3\x64\xBC", "120000"));
    Outcome latin2 = import(polish, R"(, "dry_run": true, "encoding": "iso-8859-2")");
    ASSERT_TRUE(latin2.ok) << latin2.message;
    EXPECT_TRUE(latin2.answer.find("non_ascii")->as_bool());
    EXPECT_EQ(json::to_text(*latin2.answer.find("samples")), R"(["Łódź"])");

    Outcome ascii = import(file("plain.adi", named("Adam", "120000")), R"(, "dry_run": true, "encoding": "windows-1250")");
    ASSERT_TRUE(ascii.ok) << ascii.message;
    EXPECT_FALSE(ascii.answer.find("non_ascii")->as_bool());
    EXPECT_EQ(json::to_text(*ascii.answer.find("samples")), "[]");
}

TEST_F(Files, WorkProfiles) {
    operating::Operating o;
    o.station_callsign = "SP1ABC";
    o.operator_ = "SP1ABC";
    o.band = "20m";
    o.mode = "CW";
    o.my_gridsquare = "KO02md";
    const base::Uuid profile = open().write_equipment_preset(std::nullopt, "Park", o, nullptr);
    // DL1AB has no square of its own. DL2AB brings its own square and also an activity tag from
    // elsewhere, to show which of the two the profile may overwrite.
    const fs::path p = file("tagged.adi", record("DL1AB") +
                                              adi({{"CALL", "DL2AB"}, {"STATION_CALLSIGN", "SP1ABC"},
                                                   {"QSO_DATE", "20240501"}, {"TIME_ON", "1300"}, {"BAND", "20m"},
                                                   {"MODE", "CW"}, {"MY_GRIDSQUARE", "JO91ab"},
                                                   {"APP_KELVORN_ACTIVITY_ID", "from the file"},
                                                   {"APP_KELVORN_ACTIVITY_NAME", "File"}}));
    const std::string with_profile = fmt::format(R"(, "activity": "{}")", profile.to_string());
    Outcome dry = import(p, R"(, "dry_run": true)" + with_profile);
    ASSERT_TRUE(dry.ok) << dry.message;
    // Both contacts get the profile's tag, but one counts as completed: taking over the tag alone
    // is not counted as a completion.
    EXPECT_EQ(u(dry.answer, "completed"), 1u);
    Outcome real = import(p, with_profile);
    ASSERT_TRUE(real.ok) << real.message;
    for (const model::Qso& q : live()) {
        // The chosen profile replaces the tag read from the file, whereas the square below is
        // filled in where it is missing and is otherwise kept.
        EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVITY_ID"), profile.to_string()) << q.call;
        EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVITY_NAME"), "Park") << q.call;
        EXPECT_EQ(q.my_gridsquare, q.call == "DL1AB" ? "KO02md" : "JO91ab") << q.call;
    }
    // An unknown profile is refused in the dry run already, not first when the contacts are
    // written.
    EXPECT_EQ(import(p, R"(, "dry_run": true, "activity": "67e55044-10b1-426f-9247-bb680e5fe0c8")").message,
              "there is no such work profile");
}

// The preview completes each new contact as the import does; a contact that
// completion would take over a limit comes in as read, named in the preview,
// and the file's other contacts come in completed.
TEST_F(Files, TheDryRunIsTheImport) {
    operating::Operating o;
    o.station_callsign = "SP1ABC";
    o.operator_ = "SP1ABC";
    o.band = "20m";
    o.mode = "CW";
    o.my_rig = "IC-7300";
    o.tx_pwr = "100";
    o.my_city = "Poznan";
    o.references = {{"POTA", "SP-0001", model::Side::local}};
    const base::Uuid profile = open().write_equipment_preset(std::nullopt, "Park", o, nullptr);
    // Gives n small extra fields, to bring a contact within a chosen distance of the limit on
    // their number.
    const auto extras = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) adif::adi_field(out, "APP_X_" + std::to_string(i), "x");
        return out;
    };
    // Gives a comma-separated list of n different references, as SP-1000,SP-1001 for n = 2.
    const auto codes = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? ",SP-" : "SP-") + std::to_string(1000 + i);
        return out;
    };
    // Each row's contacts at an hour of their own, so no row's are another's duplicates.
    const auto first = [](char hour) { return record("DL1AB", std::string("1") + hour + "0000"); };
    const auto second = [](char hour, std::string more) {
        std::string r = record("DL2AB", std::string("1") + hour + "0100");
        // The record ends with <EOR> and a line break, six bytes in all, so the additional fields
        // go in just before the end mark.
        return r.insert(r.size() - 6, more);
    };
    struct Row {
        const char* name;
        std::string file;
        bool profile;
        std::string reason;  // of record 2, imported as read
        std::uint64_t completed;
    };
    std::string refs;
    adif::adi_field(refs, "POTA_REF", codes(32));
    // In each row DL1AB is an ordinary contact and DL2AB is the one near a limit. With 126 extra
    // fields it can be read, but not completed from the country table. With 122 the country's
    // fields still fit, but not the profile's on top of them. The 32 references are accepted as
    // read, and the profile's own would be the 33rd. The completed column counts what the profile
    // filled in, so it is 0 in the rows without one.
    const std::vector<Row> rows{
        {"126 extra fields without DXCC", first('0') + second('0', extras(126)), false, "too many extra fields", 0},
        {"32 references and the profile's", first('1') + second('1', refs), true, "QSO exceeds limits", 1},
        {"a profile that adds station fields", first('2') + second('2', extras(122)), true, "too many extra fields",
         1},
        {"the same without the profile", first('3') + second('3', extras(122)), false, "", 0},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // One file name serves all the rows, so the path in the answers does not change and each
        // row's content replaces the last.
        const fs::path p = file("completed.adi", row.file);
        const std::string chosen = row.profile ? fmt::format(R"(, "activity": "{}")", profile.to_string()) : "";
        Outcome dry = import(p, R"(, "dry_run": true)" + chosen);
        ASSERT_TRUE(dry.ok) << dry.message;
        Outcome real = import(p, chosen);
        ASSERT_TRUE(real.ok) << real.message;
        // After dry_run is set alike, the two answers must match to the last byte. That includes
        // room, so the real import reports the room there was before it wrote.
        json::Value preview = dry.answer;
        preview.set("dry_run", json::Value(false));
        EXPECT_EQ(json::to_text(preview), json::to_text(real.answer));
        EXPECT_EQ(u(real.answer, "added"), 2u);
        EXPECT_EQ(u(real.answer, "completed"), row.completed);
        const std::string uncompleted =
            row.reason.empty() ? "[]" : fmt::format(R"([{{"call":"DL2AB","reason":"{}","record":2}}])", row.reason);
        EXPECT_EQ(json::to_text(*real.answer.find("uncompleted")), uncompleted);
        for (const model::Qso& q : live()) {
            // live() also returns the contacts of the earlier rows. The two digits at position 11
            // of the start are its hour, 10 for row 0 up to 13 for row 3, so a row's place in the
            // list has to agree with the digit its records use.
            if (q.start_utc.substr(11, 2) != fmt::format("1{}", i)) continue;
            if (q.call == "DL2AB" && !row.reason.empty()) {
                // Completion is all or nothing: a contact that cannot take everything gets neither
                // the country nor the profile's tag.
                EXPECT_FALSE(q.fields.contains("DXCC"));
                EXPECT_FALSE(q.fields.contains("APP_KELVORN_ACTIVITY_ID"));
            } else {
                EXPECT_EQ(q.fields.at("DXCC"), "230") << q.call;
                EXPECT_EQ(q.fields.contains("APP_KELVORN_ACTIVITY_ID"), row.profile) << q.call;
            }
        }
    }
}

TEST_F(Files, CabrilloImportAndProgressStages) {
    // The same command takes a Cabrillo log. The second QSO line has a mode that does not exist,
    // to show that one bad line is skipped and the rest still comes in.
    const fs::path p = file("log.cbr", "START-OF-LOG: 3.0\r\nCONTEST: CQ-WW-CW\r\n"
                                       "QSO: 14025 CW 2024-11-23 0705 SP1ABC 599 15 DL1ABC 599 14\r\n"
                                       "QSO: 14025 XX 2024-11-23 0706 SP1ABC 599 15 DL2ABC 599 14\r\nEND-OF-LOG:\r\n");
    std::vector<std::string> stages;
    desk_->set_progress_handler([&](const json::Value& v) {
        const std::string stage = v.find("stage")->as_string();
        // A stage can report more than once, so repeats in a row are dropped. What is left is the
        // order in which the stages began.
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    });
    Outcome o = import(p);
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(u(o.answer, "added"), 1u);
    EXPECT_EQ(json::to_text(*o.answer.find("skipped")),
              R"([{"call":"DL2ABC","reason":"unknown Cabrillo mode XX","record":2}])");
    EXPECT_EQ(stages, (std::vector<std::string>{"sign", "verify", "save"}));
    // The contest is named in the log's header and not on the QSO line, and the import carries it
    // over to the contact.
    EXPECT_EQ(live().front().fields.at("CONTEST_ID"), "CQ-WW-CW");
}

TEST_F(Files, TheEventLimitRefusesAWholeImport) {
    // Each contact carries a confirmation, which the batch writer stores as an
    // event of its own: the preview counts contacts, the log counts events.
    const fs::path p = confirmed_file();
    const std::int64_t before = events(), rows = views();
    // Four more events have room for the three contacts the preview counts, but not for the six
    // events the import writes. The limit holds as long as this object lives.
    store::LogEventLimitForTesting limit(before + 4);
    Outcome dry = import(p, R"(, "dry_run": true)");
    ASSERT_TRUE(dry.ok) << dry.message;
    EXPECT_LE(u(dry.answer, "added"), u(dry.answer, "room"));
    Outcome real = import(p);
    EXPECT_FALSE(real.ok);
    EXPECT_EQ(real.message, "the log cannot hold that many events");
    // The import is refused as a whole: neither events nor contacts of the part that would have
    // fitted remain.
    EXPECT_EQ(events(), before);
    EXPECT_EQ(views(), rows);
}

// An import in steps, during which a contact is logged: the steps before it
// are committed for it, and the next step fills the log (the contacts'
// confirmations take it past its limit after the first check). What was
// committed stays, the error says how many contacts were imported and that the
// rest were not; the same file again adds only the rest.
TEST_F(Files, AnImportThatFailsHalfWayTellsWhatItImported) {
    std::thread entry;
    bool logged = false;
    Seams seams{handlers_, clock_.clock(), wall_};
    // Steps of one contact, with a callback that is told how many have been written. After the
    // first, it starts another thread that logs a contact and has to wait for the import's
    // transaction. The flag keeps this to a single time, and entry and logged are captured by
    // reference, so they must outlive the import.
    seams.batch_steps = {1, [&](std::size_t written) {
                             if (written != 1 || logged) return;
                             logged = true;
                             entry = std::thread([&] { add(qso("SP9LOG", "2024-05-02T10:00:00Z", "40m", "SSB")); });
                             // The import may go on only when the other writer is really queued.
                             // Without this wait the thread could come too late, and the import
                             // would find nobody to commit its first step for.
                             sqlite::Connection db = sqlite::Connection::open(folder() / store::DATABASE_FILE);
                             while (sqlite::writers_waiting(db) == 0) std::this_thread::yield();
                         }};
    desk_ = Desktop::with_seams(folder(), secure_, seams);
    const fs::path p = confirmed_file();
    const std::int64_t before = events(), rows = views();
    {
        // The first step takes two events and the contact logged meanwhile one, which leaves room
        // for one more. The second step needs two and fails. The limit ends with this block, so
        // the repeated import further down can finish.
        store::LogEventLimitForTesting limit(before + 4);
        Outcome real = import(p);
        // The other thread has to be done before the events are counted, and before the thread
        // object is destroyed.
        entry.join();
        EXPECT_FALSE(real.ok);
        EXPECT_EQ(real.message,
                  "Imported 1 of 3 contacts; the rest (2) were not imported: the log cannot hold more events. The "
                  "imported ones stay in the log, and importing again skips them and adds the rest.");
        // Two events of the first imported contact and one of SP9LOG remain; as contacts that
        // makes two.
        EXPECT_EQ(events(), before + 3);
        EXPECT_EQ(views(), rows + 2);
    }
    Outcome dry = import(p, R"(, "dry_run": true)");
    ASSERT_TRUE(dry.ok) << dry.message;
    EXPECT_EQ(u(dry.answer, "added"), 2u);
    EXPECT_EQ(u(dry.answer, "duplicates"), 1u);
    Outcome rest = import(p);
    ASSERT_TRUE(rest.ok) << rest.message;
    EXPECT_EQ(u(rest.answer, "added"), 2u);
    // SP9LOG and the three contacts of the file, with none entered twice by the repeated import.
    EXPECT_EQ(views(), rows + 4);
}

// An import in steps records itself with its first step, in that step's
// transaction: what another connection reads while the import runs (after a
// contact logged meanwhile made the first step commit) is what a kill at that
// moment would leave. Once the import ends its record is gone; a record that a
// killed run left is told once, and a write running now never.
TEST_F(Files, AnImportInStepsIsRecordedUntilItEnds) {
    std::thread entry;
    std::vector<store::LongWrite> running, recorded;
    Seams seams{handlers_, clock_.clock(), wall_};
    seams.batch_steps = {1, [&](std::size_t written) {
                             if (written == 1) {
                                 // As in the test before, a second writer makes the import commit
                                 // its first step. Without one there would be nothing for another
                                 // connection to read at the next step.
                                 entry = std::thread([&] { add(qso("SP9LOG", "2024-05-02T10:00:00Z", "40m", "SSB")); });
                                 sqlite::Connection db = sqlite::Connection::open(folder() / store::DATABASE_FILE);
                                 while (sqlite::writers_waiting(db) == 0) std::this_thread::yield();
                             }
                             if (written != 2) return;
                             running = desk_->running_writes();
                             // A connection of its own sees committed data only, which is the same
                             // as what would be found after a kill.
                             sqlite::Connection db = sqlite::Connection::open(folder() / store::DATABASE_FILE);
                             recorded = store::recorded_long_writes(db);
                         }};
    desk_ = Desktop::with_seams(folder(), secure_, seams);
    const std::int64_t rows = views();
    Outcome real = import(confirmed_file());
    entry.join();
    ASSERT_TRUE(real.ok) << real.message;
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].kind, store::LongKind::import);
    EXPECT_EQ(running[0].name, "confirmed.adi");
    EXPECT_EQ(running[0].total, 3u);
    ASSERT_EQ(recorded.size(), 1u);
    // The callback runs with two contacts written, but the record says 1 of 3: the second step is
    // not committed yet. The id ties the stored record to the run the desk reports.
    EXPECT_EQ(recorded[0], (store::LongWrite{running[0].id, store::LongKind::import, "confirmed.adi", 1, 3}));
    EXPECT_EQ(views(), rows + 4);
    // Both traces of the import have to go when it ends: the desk's list of running writes, and
    // the stored record that would otherwise be told as a stopped write.
    EXPECT_TRUE(desk_->running_writes().empty());
    EXPECT_EQ(json::to_text(run(R"({"command": "stopped_writes"})").answer), "[]");

    // What a kill leaves, beside the record of a write that runs.
    store::Store s = open();
    // Belongs to no write the desk is running, which is how a record left by a killed run looks.
    store::record_long_write(s.connection(), {"left", store::LongKind::import, "contest.adi", 2048, 60000});
    {
        // Registers a running fill with the desk for as long as this object lives; the block keeps
        // it alive during the requests below.
        Desktop::LongRun now(*desk_, s, store::LongKind::fill, "", 10);
        store::Store other = open();
        sqlite::Transaction tx(other.connection(), sqlite::Begin::immediate);
        // Stored under the id of the running write. That id is what lets stopped_writes tell this
        // record from the one that was left.
        store::record_long_write(other.connection(), {desk_->running_writes().at(0).id, store::LongKind::fill, "", 5, 10});
        tx.commit();
        EXPECT_EQ(json::to_text(run(R"({"command": "stopped_writes"})").answer),
                  R"([{"done":2048,"id":"left","kind":"import","name":"contest.adi","total":60000}])");
        EXPECT_EQ(json::to_text(run(R"({"command": "stopped_writes"})").answer), "[]");
        // Telling the stopped write removed its record; the one that remains is that of the
        // running fill.
        EXPECT_EQ(store::recorded_long_writes(s.connection()).size(), 1u);
    }
}

TEST_F(Files, ABackupsTwinImportsIntoAnEmptyLogbook) {
    for (int i = 0; i < 5; ++i) {
        // The comments contain angle brackets, line breaks and letters beyond ASCII. These would
        // spoil the trip through the file if a value were ended by a tag or a line end, or if its
        // length were counted differently in writing and reading.
        model::Qso q = with(qso("DL" + std::to_string(i) + "AB", "2024-05-0" + std::to_string(i + 1) + "T12:00:00Z"),
                            {{"COMMENT_INTL", "Zażółć <i>\nline"}});
        // One reference of the other station and one of the own station, so both sides have to
        // survive the export and the import.
        q.references = {{"POTA", "SP-0001", model::Side::remote}, {"SOTA", "SP/BZ-001", model::Side::local}};
        q.comment = "a <b>\nc";
        add(std::move(q));
    }
    // The backup's ADIF twin, beside its pair.
    const fs::path backups = root_ / "backups";
    fs::create_directories(backups);
    const auto backed = back_up(*desk_, backups, std::nullopt, BackupTrigger::manual, *wall_);
    ASSERT_TRUE(backed && backed->second.file);
    // The twin has the same name as the backup file and differs in its extension.
    fs::path out = *backed->second.file;
    out.replace_extension("adi");
    ASSERT_TRUE(fs::exists(out));

    // A second, empty logbook of its own.
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    (void)store::Store::init_with_secure_store(other, "Other", true, secure_);
    // A second desk on the other folder, with the same handlers and clocks. The imported contacts
    // can have come from nowhere but the file, as that logbook starts empty.
    auto second = Desktop::with_seams(other, secure_, Seams{handlers_, clock_.clock(), wall_});
    const std::string req = fmt::format(R"({{"command": "import_adif", "path": {}}})",
                                        json::to_text(json::Value(out.string())));
    const json::Value first = second->execute(request(req));
    EXPECT_EQ(u(first, "added"), 5u);
    const std::vector<model::QsoView> views = store::Store::open_with_secure_store(other, secure_).views();
    ASSERT_EQ(views.size(), 5u);
    for (const model::QsoView& v : views) {
        EXPECT_EQ(v.qso()->comment, "a <b>\nc");
        EXPECT_EQ(v.qso()->fields.at("COMMENT_INTL"), "Zażółć <i>\nline");
        EXPECT_EQ(v.qso()->references.size(), 2u);
    }
    // The contacts read from the twin must match themselves as stored. If the trip changed
    // anything that duplicates are judged by, the second import would add them again.
    const json::Value again = second->execute(request(req));
    EXPECT_EQ(u(again, "added"), 0u);
    EXPECT_EQ(u(again, "duplicates"), 5u);
}

TEST_F(Files, ExportSelection) {
    // Logged in another order than they took place, so that an export in order of entry would fail
    // the check of the file's order.
    const base::Uuid late = add(qso("DL3AB", "2024-05-03T12:00:00Z"));
    const base::Uuid early = add(qso("DL1AB", "2024-05-01T12:00:00Z"));
    const base::Uuid gone = add(qso("DL2AB", "2024-05-02T12:00:00Z"));
    trash(gone);
    const fs::path p = root_ / "out.adi";
    // The one id asked for is in the trash, so nothing is left to export. The request is refused
    // before a file is created.
    Outcome none = exported(p, fmt::format(R"(, "ids": ["{}"])", gone.to_string()));
    EXPECT_EQ(none.message, "No contacts to export.");
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(exported(p, R"(, "filter": {"query": "nothing like it"})").message, "No contacts to export.");
    EXPECT_FALSE(fs::exists(p));

    Outcome all = exported(p);
    ASSERT_TRUE(all.ok) << all.message;
    // An export answers in the same shape as an import, with the number of contacts written in
    // added and the other fields empty or zero.
    EXPECT_EQ(json::to_text(all.answer),
              fmt::format(R"({{"added":2,"completed":0,"dry_run":false,"duplicates":0,"needs_encoding":false,"non_ascii":false,)"
                          R"("path":{},"room":0,"samples":[],"skipped":[],"skipped_count":0,"stations":[],"uncompleted":[],"uncompleted_count":0,"unowned":0,"warning":null}})",
                          json::to_text(json::Value(p.string()))));
    const std::string text = slurp(p);
    EXPECT_TRUE(text.starts_with("ADIF export from KELVorn\n<ADIF_VER:5>3.1.5<PROGRAMID:7>KELVorn"
                                 "<CREATED_TIMESTAMP:15>20240307 120000<EOH>\n"))
        << text;
    EXPECT_LT(text.find("DL1AB"), text.find("DL3AB"));
    EXPECT_EQ(text.find("DL2AB"), std::string::npos);

    // Ids win over the filter; an existing file is replaced.
    Outcome listed = exported(p, fmt::format(R"(, "ids": ["{}", "{}"], "filter": {{"query": "DL1AB"}})",
                                             late.to_string(), gone.to_string()));
    ASSERT_TRUE(listed.ok) << listed.message;
    // Of the two ids one is in the trash, so DL3AB alone is written. The filter would have picked
    // DL1AB, which shows that it was not applied.
    EXPECT_EQ(u(listed.answer, "added"), 1u);
    EXPECT_NE(slurp(p).find("DL3AB"), std::string::npos);
    EXPECT_EQ(slurp(p).find("DL1AB"), std::string::npos);
    (void)early;
}

TEST_F(Files, ExportIsInStartOrder) {
    // Starts alike in their first 16 bytes, and starts that differ only after
    // the seconds: the file's order is that of the start texts.
    const std::vector<std::pair<std::string, std::string>> added = {
        {"DL1AA", "2024-05-01T12:00:01Z"},    {"DL2AA", "2024-05-01T12:00:00Z"}, {"DL3AA", "2024-05-01T12:00:00.5Z"},
        {"DL4AA", "2024-04-30T23:59:59Z"},    {"DL5AA", "2024-05-01T11:59:59Z"}, {"DL6AA", "2024-05-01T12:00:00.25Z"},
        {"DL7AA", "2024-05-01T12:10:00Z"},
    };
    for (const auto& [call, start] : added) add(qso(call, start));
    const fs::path p = root_ / "ordered.adi";
    ASSERT_TRUE(exported(p).ok);
    const std::string text = slurp(p);
    std::vector<std::string> order;
    // In the starts as text, a full stop sorts before Z. Within 12:00:00 the order is therefore
    // .25Z, .5Z and then plain Z, although the plain one is the earliest in time: DL6AA, DL3AA,
    // DL2AA.
    for (const char* call : {"DL4AA", "DL5AA", "DL6AA", "DL3AA", "DL2AA", "DL1AA", "DL7AA"}) {
        // A call that is not found gives the largest possible position, which would pass as the
        // later one of a pair. Its presence is checked first for that reason.
        ASSERT_NE(text.find(call), std::string::npos) << call;
        order.push_back(call);
    }
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(text.find(order[i - 1]), text.find(order[i])) << order[i];
}

// Takes the place of the rename call and fails as the system would, with -1 and the cause in
// errno.
int failing_io_rename(int, const char*, int, const char*) {
    errno = EIO;
    return -1;
}

TEST_F(Files, AFailedReplaceKeepsTheOldFile) {
    add(qso("DL1AB"));
    std::vector<model::Qso> session{with(qso("DL1AB"), {{"CONTEST_ID", "TEST"}})};
    add(session[0]);
    const fs::path p = file("old.adi", "the old file\n");
    const fs::path c = file("old.cbr", "the old log\n");
    {
        // Starts from the system's own calls and exchanges the rename alone, so the new file is
        // still written and the failure comes at the moment it should replace the old one. The
        // block limits this to the two exports.
        base::MoveCalls calls = base::MoveCallsForTesting::system();
        calls.rename = failing_io_rename;
        base::MoveCallsForTesting failing(calls);
        Outcome e = exported(p);
        EXPECT_EQ(e.message, "cannot save the file " + p.string());
        Outcome cab = run(fmt::format(R"({{"command": "cabrillo", "contest": "TEST", "start": "2024-05-01T12:00:00Z",
                                          "path": {}}})",
                                      json::to_text(json::Value(c.string()))));
        EXPECT_EQ(cab.message, "cannot save the file " + c.string());
    }
    EXPECT_EQ(slurp(p), "the old file\n");
    EXPECT_EQ(slurp(c), "the old log\n");
    // The new content is written beside the target first; after a failure that temporary file must
    // be gone as well.
    for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// A folder that fails its flush once the export stands at its name: the
// export is written, and says so with the warning beside it.
TEST_F(Files, AnUnflushedFolderIsAWarning) {
    std::vector<model::Qso> session{with(qso("DL1AB"), {{"CONTEST_ID", "TEST"}})};
    add(session[0]);
    const fs::path p = file("old.adi", "the old file\n");
    const fs::path c = file("old.cbr", "the old log\n");
    // The fault comes after the new file has taken its name, when the old one can no longer be
    // kept. That is why these requests succeed with a warning, unlike those in the test before.
    const kelvorn::test::FileFaultsScope faults(kelvorn::test::FileFaults::folder_fsync_fails(EIO));
    Outcome e = exported(p);
    ASSERT_TRUE(e.ok) << e.message;
    EXPECT_EQ(e.answer.find("warning")->as_string(),
              "`" + p.string() + "` was written, but fsync of its folder failed: Input/output error");
    EXPECT_NE(slurp(p).find("DL1AB"), std::string::npos);
    Outcome cab = run(fmt::format(R"({{"command": "cabrillo", "contest": "TEST", "start": "2024-05-01T12:00:00Z",
                                      "path": {}}})",
                                  json::to_text(json::Value(c.string()))));
    ASSERT_TRUE(cab.ok) << cab.message;
    EXPECT_FALSE(cab.answer.find("warning")->is_null());
    EXPECT_TRUE(slurp(c).starts_with("START-OF-LOG: 3.0"));
}

// A 64 KiB file system that the export fills, in a mount namespace of the
// child's own.
TEST_F(Files, AFullDiskKeepsTheOldFile) {
    std::vector<model::Qso> many;
    // The notes alone come to 1200 times 100 bytes, about 120 kB, nearly twice what the small disk
    // holds.
    for (int i = 0; i < 1200; ++i)
        many.push_back(with(qso("DL" + std::to_string(i) + "AB", "2024-05-01T12:00:00Z"),
                            {{"CONTEST_ID", "TEST"}, {"NOTES", std::string(100, 'n')}}));
    (void)open().create_contacts_with(std::move(many), store::quiet);
    const fs::path disk = root_ / "disk";
    fs::create_directories(disk);
    // The mount happens in a child process so that the test's own process never sees it. The child
    // uses no test assertions and reports through its exit status: 0 for success, 1 for a failed
    // check, 77 when it could not mount. It leaves by _exit, which runs no destructors, so it does
    // not tear down the fixture the parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new mount namespace can still share mount events with the old one. Making the whole
        // tree private first keeps the small disk from appearing outside the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        std::ofstream(disk / "old.adi") << "the old file\n";
        std::ofstream(disk / "old.cbr") << "the old log\n";
        int failures = 0;
        for (const char* name : {"old.adi", "old.cbr"}) {
            const std::string path = json::to_text(json::Value((disk / name).string()));
            const std::string req = std::string(name).ends_with("adi")
                                        ? R"({"command": "export_adif", "path": )" + path + "}"
                                        : R"({"command": "cabrillo", "contest": "TEST", "start": )"
                                          R"("2024-05-01T12:00:00Z", "path": )" + path + "}";
            try {
                (void)desk_->execute(request(req));
            } catch (const Error& e) {
                // Another error message is not counted, so the child then reports failure.
                if (e.message() == "cannot save the file " + (disk / name).string()) ++failures;
            }
        }
        // The old files have to be intact to the byte, and no half-written temporary file may go
        // on taking up space on the full disk.
        const bool kept = slurp(disk / "old.adi") == "the old file\n" && slurp(disk / "old.cbr") == "the old log\n";
        int left = 0;
        for (const auto& entry : fs::directory_iterator(disk)) left += entry.path().extension() == ".tmp";
        ::_exit(failures == 2 && kept && left == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 77 means that the system did not allow the mount, which says nothing about the
    // exports, so it is handled apart from a failure.
    if (WEXITSTATUS(status) == 77) KELVORN_REAL_COMPONENT_UNAVAILABLE("no private mount namespace (needs root)");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Files, FileNames) {
    struct Case {
        std::string name;  // empty: never set
        std::string count;
        std::string answer;
    };
    // The rows share one logbook, so the first has to run before a name is set. Spaces and slashes
    // become underscores, while hyphens and Polish letters stay. A name with nothing usable in it
    // falls back to kelvorn. A count adds its suffix, and a count of null is treated like none.
    const std::vector<Case> cases{
        {"", "", "Osobisty_2024-03-07.adi"},
        {"Zawody 2024/SP", "120", "Zawody_2024_SP_2024-03-07_120-QSO.adi"},
        {"!!!", "null", "kelvorn_2024-03-07.adi"},
        {"Łódź-Wschód", "", "Łódź-Wschód_2024-03-07.adi"},
    };
    for (const Case& c : cases) {
        if (!c.name.empty()) open().set_logbook_name(c.name);
        // Like the other fragments, it begins with a comma, and it is left out altogether when the
        // row has no count.
        const std::string count = c.count.empty() ? "" : R"(, "count": )" + c.count;
        Outcome o = run(R"({"command": "adif_file_name")" + count + "}");
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(json::to_text(o.answer), json::to_text(json::Value(c.answer))) << c.name;
    }
}

TEST_F(Files, ContestSessionsAndCabrillo) {
    Outcome empty = run(R"({"command": "contest_sessions"})");
    ASSERT_TRUE(empty.ok) << empty.message;
    EXPECT_EQ(json::to_text(empty.answer), "[]");
    // The two spellings of the contest's name belong to one session. Of these contacts this one
    // alone has a received exchange.
    add(with(qso("DL1AB", "2024-11-23T07:00:00Z", "20m", "CW"), {{"CONTEST_ID", "cq-ww"}, {"SRX_STRING", "599 14"}}));
    add(with(qso("DL2AB", "2024-11-23T07:01:00Z", "20m", "CW"), {{"CONTEST_ID", "CQ-WW"}}));
    const base::Uuid gone = add(with(qso("DL3AB", "2024-11-23T07:02:00Z", "20m", "CW"), {{"CONTEST_ID", "CQ-WW"}}));
    trash(gone);
    add(with(qso("DL4AB"), {{"CONTEST_ID", "OTHER"}}));
    const int before = changes_->load();

    Outcome sessions = run(R"({"command": "contest_sessions"})");
    ASSERT_TRUE(sessions.ok) << sessions.message;
    // The second session is that of OTHER; the trashed DL3AB is in neither.
    ASSERT_EQ(sessions.answer.as_array().size(), 2u);
    EXPECT_EQ(sessions.answer.as_array()[0].find("contest")->as_string(), "CQ-WW");
    EXPECT_EQ(u(sessions.answer.as_array()[0], "count"), 2u);

    // The name is matched without regard to case or outer spaces. No path is given, so this is a
    // preview: the text is returned and nothing is written.
    Outcome preview = run(R"({"command": "cabrillo", "contest": " cq-WW ", "start": "2024-11-23T07:00:00Z",
                              "options": {"spaced": true}})");
    ASSERT_TRUE(preview.ok) << preview.message;
    EXPECT_EQ(u(preview.answer, "count"), 2u);
    // DL2AB has no received exchange, so it is in the log but counts as unanswered.
    EXPECT_EQ(u(preview.answer, "unanswered"), 1u);
    EXPECT_EQ(preview.answer.find("file_name")->as_string(), "SP1ABC.cbr");
    EXPECT_TRUE(preview.answer.find("path")->is_null());
    const std::string text = preview.answer.find("text")->as_string();
    EXPECT_TRUE(text.ends_with("END-OF-LOG:\r\n"));
    EXPECT_EQ(text.find("DL3AB"), std::string::npos);

    const fs::path p = file("log.cbr", "an older log, to be replaced");
    Outcome saved = run(fmt::format(R"({{"command": "cabrillo", "contest": "CQ-WW", "start": "2024-11-23T07:00:00Z",
                                        "options": {{"spaced": true}}, "path": {}}})",
                                    json::to_text(json::Value(p.string()))));
    ASSERT_TRUE(saved.ok) << saved.message;
    EXPECT_EQ(saved.answer.find("path")->as_string(), p.string());
    // The saved file has to be exactly the text the preview showed, with nothing left of the
    // longer or shorter file it replaced.
    EXPECT_EQ(slurp(p), text);

    // The start is compared as the text that identifies the session. Without its Z it names none,
    // although it means the same moment.
    Outcome missing = run(R"({"command": "cabrillo", "contest": "CQ-WW", "start": "2024-11-23T07:00:00"})");
    EXPECT_EQ(missing.message, "No contacts from this contest.");
    i18n::set_english(false);
    // One second after the start is still before DL2AB's contact, yet nothing is found: the start
    // is not a lower bound. The language is changed to check the Polish message too.
    missing = run(R"({"command": "cabrillo", "contest": "CQ-WW", "start": "2024-11-23T07:00:01Z"})");
    EXPECT_EQ(missing.message, "Brak łączności z tych zawodów.");
    EXPECT_EQ(changes_->load(), before);  // neither command signals, even after writing a file
}

TEST_F(Files, CountryFill) {
    // The DXCC of its call but no zones; no DXCC at all; a call no table places.
    add(with(qso("DL1AB"), {{"DXCC", "230"}}));
    add(qso("OK1AB"));
    add(qso("MM0AB/MM"));
    const int before = changes_->load();
    Outcome survey = run(R"({"command": "callsign_survey"})");
    ASSERT_TRUE(survey.ok) << survey.message;
    // OK1AB and MM0AB/MM have no DXCC. Completion reaches DL1AB, which gets its zones, and OK1AB,
    // which also gets its entity, so completed is 2 and entities is 1. MM0AB/MM is the one that is
    // unplaced.
    EXPECT_EQ(u(survey.answer, "without_entity"), 2u);
    EXPECT_EQ(u(survey.answer, "completed"), 2u);
    EXPECT_EQ(u(survey.answer, "entities"), 1u);
    EXPECT_EQ(u(survey.answer, "unplaced"), 1u);
    EXPECT_EQ(changes_->load(), before);

    Outcome fill = run(R"({"command": "fill_from_callsigns"})");
    ASSERT_TRUE(fill.ok) << fill.message;
    // The fill corrects as many contacts as the survey announced. MM0AB/MM is not among the
    // skipped, since there was nothing to fill in for it.
    EXPECT_EQ(json::to_text(fill.answer), R"({"corrected":2,"skipped":[]})");
    EXPECT_EQ(changes_->load(), before + 1);
    EXPECT_EQ(u(run(R"({"command": "callsign_survey"})").answer, "completed"), 0u);
    // With nothing left to fill in, the command must not start a write or report any progress.
    int progress = 0;
    desk_->set_progress_handler([&](const json::Value&) { ++progress; });
    EXPECT_EQ(json::to_text(run(R"({"command": "fill_from_callsigns"})").answer), R"({"corrected":0,"skipped":[]})");
    EXPECT_EQ(progress, 0);
}

// A fill in steps meets a contact that the entry corrected on a connection of
// its own between two steps: that step fails on the contact's stale heads,
// the steps before it stay, the answer tells how many were filled, and a fill
// again finds the rest.
TEST_F(Files, AFillThatMeetsACorrectionMeanwhileTellsWhatItFilled) {
    add(with(qso("DL1AB"), {{"DXCC", "230"}}));
    add(qso("OK1AB"));
    std::thread entry;
    bool corrected = false;
    Seams seams{handlers_, clock_.clock(), wall_};
    seams.batch_steps = {1, [&](std::size_t written) {
                             // Acts once, after the first of the two contacts has been filled but
                             // before that step is committed.
                             if (written != 1 || entry.joinable() || corrected) return;
                             corrected = true;
                             entry = std::thread([&] {
                                 store::Store o = open();
                                 sqlite::Transaction tx(o.connection());
                                 // The contact the first step has not filled: it waited for that step.
                                 for (const model::QsoView& v : o.views())
                                     if (!v.qso()->fields.contains("CQZ")) {
                                         // Keeps the contact as it is and changes its comment. It
                                         // gets a new head by this, so the fill, which still holds
                                         // the old one, can no longer write its version over the
                                         // correction.
                                         model::Qso changed = *v.qso();
                                         changed.comment = "changed meanwhile";
                                         o.create_event(v.id, model::Change::put(std::move(changed)), v.heads());
                                     }
                                 tx.commit();
                             });
                             sqlite::Connection db = sqlite::Connection::open(folder() / store::DATABASE_FILE);
                             while (sqlite::writers_waiting(db) == 0) std::this_thread::yield();
                         }};
    desk_ = Desktop::with_seams(folder(), secure_, seams);
    Outcome fill = run(R"({"command": "fill_from_callsigns"})");
    entry.join();
    EXPECT_FALSE(fill.ok);
    // The first contact stays filled, and the count in the message tells the user what is left to
    // do.
    EXPECT_EQ(fill.message, "Filled in 1 of 2 contacts; the rest (1) were not filled in: a contact was changed "
                            "meanwhile. Filling in again finds the rest.");
    Outcome again = run(R"({"command": "fill_from_callsigns"})");
    ASSERT_TRUE(again.ok) << again.message;
    // The second fill reads the contact anew with its present heads, so it succeeds for the one
    // that was left.
    EXPECT_EQ(json::to_text(again.answer), R"({"corrected":1,"skipped":[]})");
    for (const model::Qso& q : live()) EXPECT_TRUE(q.fields.contains("CQZ")) << q.call;
}

// A stored contact that completion would take over the limit of extra fields
// is left as it is, with its reason; the others are filled.
TEST_F(Files, CountryFillPassesOverAContactWithoutRoom) {
    const auto extras = [](std::size_t n) {
        std::map<std::string, std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.emplace("APP_X_" + std::to_string(i), "x");
        return out;
    };
    // The two contacts stand on either side of the limit: with 123 extra fields what the country
    // table adds still fits, with 124 it does not.
    const base::Uuid full = add(with(qso("DL1AB"), extras(124)));
    add(with(qso("DL2AB", "2024-05-01T12:01:00Z"), extras(123)));
    add(qso("OK1AB"));
    Outcome survey = run(R"({"command": "callsign_survey"})");
    ASSERT_TRUE(survey.ok) << survey.message;
    // DL2AB and OK1AB can be completed, and DL1AB is counted as refused. The survey thus foretells
    // what the fill below does.
    EXPECT_EQ(u(survey.answer, "completed"), 2u);
    EXPECT_EQ(u(survey.answer, "refused"), 1u);
    Outcome fill = run(R"({"command": "fill_from_callsigns"})");
    ASSERT_TRUE(fill.ok) << fill.message;
    EXPECT_EQ(json::to_text(fill.answer),
              fmt::format(R"({{"corrected":2,"skipped":[{{"call":"DL1AB","id":"{}","reason":"too many extra fields"}}]}})",
                          full.to_string()));
    // The refused contact has not been given part of the country's fields; the other two have
    // theirs.
    for (const model::Qso& q : live()) EXPECT_EQ(q.fields.contains("DXCC"), q.call != "DL1AB") << q.call;
}

}  // namespace
}  // namespace kelvorn::desktop::test
