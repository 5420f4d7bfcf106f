#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "support.hpp"

namespace kelvorn::lotw {
namespace {

using kelvorn::test::StandIn;
namespace fs = std::filesystem;

// The same name and value that SetUp puts into the environment; finding the pair in the child's
// environment shows that the parent's variables are passed on.
constexpr std::string_view MARKER = "LOTW_TEST_MARKER=lotw-marker-value";

// The upload through the stand-in, in a temporary folder of the test's own.
class Upload_ : public test::LotwStore {
protected:
    void SetUp() override {
        LotwStore::SetUp();
        tmp_ = root_ / "tmp";
        fs::create_directories(tmp_);
        // An optional keeps an unset TMPDIR apart from an empty one, so TearDown can restore the
        // exact state. The variable belongs to the whole process and would otherwise reach later
        // tests.
        saved_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ::setenv("LOTW_TEST_MARKER", "lotw-marker-value", 1);
        stand_in_.emplace(root_ / "stand-in");
        set_tqsl(s(), stand_in_->program().string());
        (void)account("SP1ABC");
    }
    void TearDown() override {
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        ::unsetenv("LOTW_TEST_MARKER");
        LotwStore::TearDown();
    }
    bool tmp_empty() const { return fs::is_empty(tmp_); }

    // Two contacts of `station`: one with a frequency, one without and with
    // the satellite fields.
    std::pair<base::Uuid, base::Uuid> two(const std::string& station) {
        model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z", station);
        model::Qso b = test::contact("DL2BB", "2024-05-01T13:05:09Z", station);
        b.band = "2m";
        b.mode = "FM";
        b.frequency_hz.reset();
        b.fields["PROP_MODE"] = "SAT";
        b.fields["SAT_NAME"] = "AO-91";
        b.fields["BAND_RX"] = "70cm";
        return {log(a), log(b)};
    }
    // The exact text expected for the contacts of two(). Records are ordered by id and not by
    // logging order, and the ids are random, so the order is worked out with a < b. The number in
    // a tag is the length of its value: 14'074'000 Hz becomes 14.074, six characters. The second
    // record has no FREQ because two() resets the frequency, and NOTES is not sent at all.
    static std::string golden(const base::Uuid& a, const base::Uuid& b) {
        const std::string ra =
            "<CALL:5>DL1AA<QSO_DATE:8>20240501<TIME_ON:6>120000<BAND:3>20m<MODE:3>FT8<FREQ:6>14.074<EOR>\n";
        const std::string rb =
            "<CALL:5>DL2BB<QSO_DATE:8>20240501<TIME_ON:6>130509<BAND:2>2m<MODE:2>FM<PROP_MODE:3>SAT"
            "<SAT_NAME:5>AO-91<BAND_RX:4>70cm<EOR>\n";
        return "kelvorn \xE2\x86\x92 LoTW\n<PROGRAMID:7>kelvorn<EOH>\n" + (a < b ? ra + rb : rb + ra);
    }
    std::vector<Sent> send(Signer& signer, const std::map<std::string, std::string>& locations,
                           const std::optional<std::set<base::Uuid>>& selection = std::nullopt) {
        // The views are read anew on each call, so marks written by an earlier send count. The
        // fixed date is the one the tests find again as 20240510 in LOTW_QSLSDATE.
        return send_among(s(), signer, store_views(s()), locations, "2024-05-10", {}, selection);
    }

    fs::path tmp_;
    std::optional<std::string> saved_tmpdir_;
    std::optional<StandIn> stand_in_;
};

// Each case has its own station call and location. Contacts that a failed case leaves unmarked go
// on waiting, but the next send names only its own station, so they are not run again.
TEST_F(Upload_, OneRowPerExitCode) {
    const std::string tqsl8 =
        "There are no valid callsign certificates for callsign SP1ABC in this station location\n"
        "Signing aborted.\nNo records to upload\nFinal Status: No QSOs written(8)\n";
    const std::string nothing8 =
        "TQSL signed nothing — the contacts may already be in LoTW, lie outside the certificate's dates, or no "
        "valid certificate fits this location";
    const std::string unreadable8 = "TQSL signed nothing and its answer cannot be read; nothing was marked";
    struct Case {
        StandIn::Plan plan;
        // Both contacts are expected to be marked when this is above zero; the cases use only 0
        // and 2.
        std::uint64_t sent;
        bool skipped;
        std::optional<std::string> error;
        // Of a run that left records out: TQSL's reason and how many it did not send.
        std::optional<std::string> reason = std::nullopt;
        std::optional<std::uint64_t> not_sent = std::nullopt;
    };
    // For exit 9, not_sent adds up the records left out: 1 + 3 outside the date range give 4. Two
    // complaints about certificate dates give 2, and the one record already uploaded is not
    // counted. Exit 8 counts as sent only if the output says that all were uploaded before: 2 of 2
    // passes, 1 of 2 does not, and 2 together with a date complaint does not either. For the other
    // codes the text in brackets is a line of the output, trimmed, with blank lines passed over.
    const Case cases[] = {
        {{0, "Final Status: Success(0)\n"}, 2, false, std::nullopt},
        // 9: all are marked, and the row says why and how many TQSL left out.
        {{9, "some were duplicates\n"}, 2, true, std::nullopt, "some were duplicates"},
        {{9, "/tmp/kelvorn-lotw.adi: 1 QSO records were outside the selected date range\n"
             "/tmp/kelvorn-lotw.adi: 3 QSO records were outside the selected date range\n"
             "Final Status: Some QSOs suppressed(9)\n"},
         2, true, std::nullopt, "/tmp/kelvorn-lotw.adi: 3 QSO records were outside the selected date range", 4},
        {{9, "QSO date is not within the date range specified on your Callsign Certificate\n"
             "/tmp/kelvorn-lotw.adi: 1 QSO records were already uploaded\n"
             "QSO date is not within the date range specified on your Callsign Certificate\n"
             "Final Status: Some QSOs suppressed(9)\n"},
         2, true, std::nullopt, "QSO date is not within the date range specified on your Callsign Certificate", 2},
        {{9, "Final Status: Some QSOs suppressed(9)\n"}, 2, true, std::nullopt, "Final Status: Some QSOs suppressed(9)"},
        // No certificate: TQSL's own reason, not its closing lines.
        {{8, tqsl8}, 0, true,
         nothing8 + " (There are no valid callsign certificates for callsign SP1ABC in this station location)"},
        // Every record already uploaded from this installation: they were sent.
        {{8, "TQSL Version 2.6.5 [unknown]\n/tmp/kelvorn-lotw.adi: 2 QSO records were already uploaded\n"
             "No records output\nNo records to upload\nFinal Status: No QSOs written(8)\n"},
         2, true, std::nullopt},
        {{8, "All QSOs are already uploaded; aborted\nFinal Status: No QSOs written(8)\n"}, 2, true, std::nullopt},
        // Only one of the two held already, the other outside the dates: nothing is marked.
        {{8, "/tmp/kelvorn-lotw.adi: 1 QSO records were outside the selected date range\n"
             "/tmp/kelvorn-lotw.adi: 1 QSO records were already uploaded\nNo records to upload\n"
             "Final Status: No QSOs written(8)\n"},
         0, true, nothing8 + " (/tmp/kelvorn-lotw.adi: 1 QSO records were outside the selected date range)"},
        {{8, "/tmp/kelvorn-lotw.adi: 1 QSO records were already uploaded\nNo records to upload\n"}, 0, true,
         nothing8 + " (/tmp/kelvorn-lotw.adi: 1 QSO records were already uploaded)"},
        {{8, "QSO date is not within the date range specified on your Callsign Certificate\n"
             "/tmp/kelvorn-lotw.adi: 2 QSO records were already uploaded\nSigning aborted.\n"},
         0, true, nothing8 + " (QSO date is not within the date range specified on your Callsign Certificate)"},
        // TQSL's words that are none of its English texts (its German here):
        // whether LoTW holds the records cannot be told, and nothing is marked.
        {{8, "Final Status: No QSOs written(8)\n"}, 0, true, unreadable8 + " (Final Status: No QSOs written(8))"},
        {{8, "TQSL Version 2.6.5 [unknown]\nSignierung abgebrochen.\nNichts zum Hochladen da\n"
             "Final Status: No QSOs written(8)\n"},
         0, true, unreadable8 + " (Nichts zum Hochladen da)"},
        {{1, ""}, 0, false,
         "TQSL stopped — it may be waiting for the certificate's password or a question; send once from TQSL itself"},
        {{2, "first\n  LoTW said no  \r\n\n   \n"}, 0, false, "LoTW rejected the file (LoTW said no)"},
        {{2, ""}, 0, false, "LoTW rejected the file"},
        {{2, "  \n\r\n"}, 0, false, "LoTW rejected the file"},
        {{2, "Final Status: Rejected(2)\n"}, 0, false, "LoTW rejected the file (Final Status: Rejected(2))"},
        {{3, ""}, 0, false, "unexpected answer from the LoTW server"},
        {{6, ""}, 0, false, "TQSL could not read or write the file"},
        {{7, ""}, 0, false, "TQSL could not read or write the file"},
        {{10, "TQSL Version 2.6.5 [unknown]\nThe selected station location could not be found\nFinal Status: Command Syntax Error(10)\n"},
         0,
         false,
         "TQSL did not understand the command — check the station location's name (The selected station location "
         "could not be found)"},
        {{11, ""}, 0, false, "no connection to LoTW"},
        {{4, ""}, 0, false, "TQSL error"},
        {{12, "bad\xFFhappened\n"}, 0, false, "TQSL error (bad\xEF\xBF\xBDhappened)"},
        {{0, "", 0, 0, true}, 0, false, "TQSL error"},
    };
    // A call that waits with no location chosen: never run, never a row.
    const base::Uuid unchosen = log(test::contact("DL9ZZ", "2024-05-01T10:00:00Z", "SP9ZZZ"));
    // Real time for watching the child process; the store keeps the manual clock set in SetUp.
    base::SystemClock clock;
    Tqsl tqsl(clock);
    std::size_t runs = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const std::string station = "SP" + std::to_string(i) + "ABC";
        // The spaces and the ampersand would be split or interpreted by a shell. For case 3, "loc
        // 3 & co" has to arrive as one argument.
        const std::string location = "loc " + std::to_string(i) + " & co";
        stand_in_->plan(location, c.plan);
        const auto [a, b] = two(station);

        const std::vector<Sent> rows = send(tqsl, {{station, location}});
        // Stops the test here on a wrong count, because rows[0] is read next.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (Sent{station, location, c.sent, c.skipped, c.error, c.reason, c.not_sent}))
            << rows[0].error.value_or("(none)");
        // The marks follow the sent count and not the exit code: code 8 marks both contacts when
        // TQSL holds them already, and code 9 marks them although some were left out.
        const bool marked = c.sent > 0;
        for (const base::Uuid& id : {a, b}) {
            EXPECT_EQ(field(id, "LOTW_QSL_SENT"), marked ? "Y" : "");
            EXPECT_EQ(field(id, "LOTW_QSLSDATE"), marked ? "20240510" : "");
            // Marking adds its two fields and must leave the contact's other fields as they were.
            EXPECT_EQ(field(id, "NOTES"), "kept here");
        }
        // Checked for failed cases too: the location is remembered once it was used for a run,
        // whatever TQSL answered.
        EXPECT_EQ(upload(s()).locations.at(station), location);

        const std::vector<StandIn::Run> seen = stand_in_->runs();
        ASSERT_EQ(seen.size(), ++runs);
        const StandIn::Run& run = seen.back();
        // The program, seven option arguments and the path of the upload file; the fixed indexes
        // below rely on this count.
        ASSERT_EQ(run.argv.size(), 9u);
        EXPECT_EQ(run.argv[0], stand_in_->program().string());
        EXPECT_EQ(std::vector<std::string>(run.argv.begin() + 1, run.argv.end() - 1),
                  (std::vector<std::string>{"-d", "-q", "-u", "-a", "compliant", "-l", location}));
        const fs::path file = run.argv[8];
        EXPECT_EQ(file.parent_path(), tmp_);
        EXPECT_TRUE(file.filename().string().starts_with("kelvorn-lotw-"));
        EXPECT_EQ(file.extension(), ".adi");
        EXPECT_EQ(file.filename().string().size(), std::string("kelvorn-lotw-.adi").size() + 36);
        // Only the owner may read or write the file while TQSL works on it.
        EXPECT_EQ(run.mode, "600");
        EXPECT_EQ(run.file, golden(a, b));
        EXPECT_NE(run.env.find(std::string(MARKER)), std::string::npos);
        // In the C locale, whatever this process runs in: TQSL's texts are read in English.
        for (const char* set : {"\nLC_ALL=C\n", "\nLANG=C\n", "\nLANGUAGE=\n"})
            EXPECT_NE(("\n" + run.env).find(set), std::string::npos) << set;
        // SetUp stored an account with this password, but signing does not need it. Arguments and
        // environment are both checked, as other processes may be able to see them.
        EXPECT_EQ(run.env.find(std::string(test::PASSWORD)), std::string::npos);
        for (const std::string& arg : run.argv) EXPECT_EQ(arg.find(std::string(test::PASSWORD)), std::string::npos);
        // The upload file is gone after success and failure alike.
        EXPECT_TRUE(tmp_empty());
    }
    // Looked at only after all cases, so none of the sends in between may have touched this call
    // or remembered a location for it.
    EXPECT_EQ(field(unchosen, "LOTW_QSL_SENT"), "");
    EXPECT_FALSE(upload(s()).locations.contains("SP9ZZZ"));
}

TEST_F(Upload_, MessagesInPolish) {
    i18n::set_english(false);
    // Codes 5 and -1 have no text of their own and fall back to the general error.
    const std::pair<int, std::string> cases[] = {
        {1, "TQSL przerwał — może czeka na hasło certyfikatu albo potwierdzenie; wyślij raz z samego TQSL"},
        {2, "LoTW odrzucił plik (powód)"},
        {3, "nieoczekiwana odpowiedź serwera LoTW"},
        {6, "TQSL nie mógł odczytać albo zapisać pliku"},
        {7, "TQSL nie mógł odczytać albo zapisać pliku"},
        {8,
         "TQSL niczego nie podpisał — łączności mogą już być w LoTW, wykraczać poza daty certyfikatu albo ta "
         "lokalizacja nie ma ważnego certyfikatu"},
        {10, "TQSL nie zrozumiał polecenia — sprawdź nazwę lokalizacji stacji"},
        {11, "brak połączenia z LoTW"},
        {5, "błąd TQSL"},
        {-1, "błąd TQSL"},
    };
    // Only code 2 is given output, so only its message ends with a reason in brackets; with empty
    // output the brackets are dropped as well.
    for (const auto& [code, message] : cases)
        EXPECT_EQ(exit_message(code, code == 2 ? "powód\n" : ""), message) << code;
    // No location is passed, so the error comes from looking for the program and not from running
    // it.
    const std::string bad = failure([&] {
        set_tqsl(s(), (root_ / "nowhere").string());
        base::SystemClock clock;
        Tqsl tqsl(clock);
        (void)send(tqsl, {});
    });
    EXPECT_EQ(bad, "Nie znaleziono TQSL. Zainstaluj go ze strony ARRL albo wskaż program w Ustawieniach → "
                   "Potwierdzenia → LoTW.");
}

// A request that ends with an error: the calls sent before stay marked, the
// later ones are untouched, and no upload file is left behind.
TEST_F(Upload_, RunsThatEndTheRequest) {
    struct Case {
        std::string name;
        StandIn::Plan plan;
        bool manual_clock;
        std::string error;
    };
    // Both plans carry exit code 0, so the failure comes from the limits alone. FLOOD asks for 2 *
    // 1024 * 1024 + 1 = 2,097,153, one above 2 MiB. The expected text names the call already
    // marked with its count, then the call that failed together with the one never reached.
    const Case cases[] = {
        {"TIME", {0, "", 30}, true,
         "Cannot run TQSL: The external program exceeded its time limit. — marked as sent: SP1TIME (1); not sent: "
         "SP2TIME, SP3TIME"},
        {"FLOOD", {0, "", 0, 2 * 1024 * 1024 + 1}, false,
         "Cannot run TQSL: The external program exceeded its output limit. — marked as sent: SP1FLOOD (1); not sent: "
         "SP2FLOOD, SP3FLOOD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The digits fix the order, since calls are handled sorted: the good one, the bad one,
        // then one that must not be started.
        const std::string first = "SP1" + c.name, second = "SP2" + c.name, third = "SP3" + c.name;
        const base::Uuid a = log(test::contact("DL1AA", "2024-05-01T12:00:00Z", first));
        const base::Uuid b = log(test::contact("DL1AA", "2024-05-01T12:00:00Z", second));
        const base::Uuid d = log(test::contact("DL1AA", "2024-05-01T12:00:00Z", third));
        // Runs of the previous case are still in the list, so the checks count from here.
        const std::size_t before = stand_in_->runs().size();
        stand_in_->plan("ok-" + c.name, {0, ""});
        stand_in_->plan("bad-" + c.name, c.plan);
        base::ManualClock manual(test::NOW, 5'000);
        base::SystemClock system;
        // With the manual clock the time limit passes only when the mover thread advances it.
        // FLOOD ends by its output, so it can use real time.
        Tqsl tqsl(c.manual_clock ? static_cast<base::Clock&>(manual) : system);
        std::thread mover;
        if (c.manual_clock)
            mover = std::thread([&] {
                // Past the limit once the second run has begun.
                while (stand_in_->runs().size() < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // 301 seconds in a single step. Made earlier, during the first run, the jump could
                // end that run, whose contact has to be marked.
                manual.advance(301'000);
            });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([&] {
                      (void)send(tqsl, {{first, "ok-" + c.name}, {second, "bad-" + c.name}, {third, "ok-" + c.name}});
                  }),
                  c.error);
        // The thread uses locals of this loop by reference, so it must end before they go out of
        // scope. In the FLOOD case it was never started and is not joinable.
        if (mover.joinable()) mover.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(field(a, "LOTW_QSL_SENT"), "Y");
        EXPECT_EQ(field(b, "LOTW_QSL_SENT"), "");
        EXPECT_EQ(field(d, "LOTW_QSL_SENT"), "");
        // Two runs and not three: the request stopped before the third call.
        EXPECT_EQ(stand_in_->runs().size(), before + 2);
        EXPECT_TRUE(tmp_empty());
    }

    // A configured file that cannot be run.
    const fs::path plain = root_ / "plain-file";
    // The file exists, so it passes as the chosen program; without execute permission it fails
    // only when it is started.
    test::write_all(plain, "not a program");
    ::chmod(plain.c_str(), 0644);
    set_tqsl(s(), plain.string());
    (void)log(test::contact("DL1AA", "2024-05-01T12:00:00Z", "SP7NX"));
    base::SystemClock clock;
    Tqsl tqsl(clock);
    // Nothing was marked before this failure, and the expected text has no list of sent and unsent
    // calls.
    EXPECT_EQ(failure([&] { (void)send(tqsl, {{"SP7NX", "Home"}}); }),
              "Cannot run TQSL: cannot start external program");
    EXPECT_TRUE(tmp_empty());
}

// A signer that records its calls and answers a fixed code, changing the
// stored settings meanwhile as a concurrent command would.
class Scripted final : public Signer {
public:
    // The callback runs inside upload(), after the contacts were collected and before they are
    // marked.
    explicit Scripted(std::function<void()> meanwhile = {}) : meanwhile_(std::move(meanwhile)) {}
    Signed upload(const fs::path&, std::string_view location, const fs::path& file) override {
        locations.emplace_back(location);
        // Copied now because the upload file lasts only as long as the run.
        files.push_back(test::read_all(file));
        if (meanwhile_) meanwhile_();
        // Exit code 0 without output, which marks every contact of the file.
        return {0, ""};
    }
    std::vector<std::string> locations;
    std::vector<std::string> files;

private:
    std::function<void()> meanwhile_;
};

TEST_F(Upload_, SelectionLocationsAndTheRememberedMerge) {
    const base::Uuid a = log(test::contact("DL1AA", "2024-05-01T12:00:00Z", "SP1ABC"));
    const base::Uuid b = log(test::contact("DL2BB", "2024-05-01T12:00:00Z", "SP1ABC"));
    const base::Uuid c = log(test::contact("DL3CC", "2024-05-01T12:00:00Z", "SP2XYZ"));
    // Counts as a sent mark: blanks around the letter and its case are ignored. This contact
    // therefore never waits, even when it is selected and has a location.
    edit(c, [](model::Qso& q) { q.fields["LOTW_QSL_SENT"] = " y "; });
    const base::Uuid d = log(test::contact("DL4DD", "2024-05-01T12:00:00Z", "SP3QQQ"));
    edit(d, [](model::Qso& q) { q.fields["LOTW_QSL_SENT"] = "Yes"; });

    // The store takes upper-case station calls only; a view of another
    // source may hold one in lower case, and it groups with the upper.
    {
        // Works on a copy of the views, so the changed call below never reaches the store.
        auto held = std::make_shared<std::vector<model::QsoView>>(s().views());
        for (model::QsoView& v : *held)
            if (v.id == b) v.variants[0].change.qso()->station_callsign = " sp1abc ";
        Views views{held, {}};
        // by_id points into the vector, so it is filled once the vector has its final size; views
        // holds the shared pointer that keeps the elements alive.
        for (const model::QsoView& v : *held) views.by_id.push_back(&v);
        const WorkList work = pending(views, std::nullopt);
        // SP2XYZ is missing since its only contact is already marked; SP1ABC holds both of its
        // contacts under one key.
        ASSERT_EQ(work.size(), 2u);
        EXPECT_EQ(work.at("SP1ABC").size(), 2u);
        EXPECT_EQ(work.at("SP3QQQ").size(), 1u);  // "Yes" is not a sent mark
    }

    // No location, a blank one: no row, nothing run.
    Scripted none;
    // SP1ABC waits but its location is only blanks, SP9 has a location but no contacts, and SP3QQQ
    // waits without a location.
    EXPECT_TRUE(send(none, {{"SP1ABC", "  "}, {"SP9", "x"}}).empty());
    EXPECT_TRUE(none.locations.empty());
    // An empty selection: no row, TQSL still needed.
    EXPECT_TRUE(send(none, {{"SP1ABC", "Home"}}, std::set<base::Uuid>{}).empty());

    // One of the two waiting calls chosen: one row; the settings are read
    // again at the end, so a program chosen meanwhile stays.
    Scripted signer([&] {
        // Writes through a second store while send() is running. Saving settings read before the
        // run would overwrite this choice.
        store::Store o = other();
        set_tqsl(o, stand_in_->program().string() + "-meanwhile");
    });
    // c is selected and has a location but was sent before, and d is not selected, so only a and b
    // remain: one row with 2.
    const std::vector<Sent> rows = send(signer, {{"SP1ABC", "Home"}, {"SP2XYZ", "Other"}}, std::set<base::Uuid>{a, b, c});
    EXPECT_EQ(rows, (std::vector<Sent>{{"SP1ABC", "Home", 2, false, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(field(a, "LOTW_QSL_SENT"), "Y");
    EXPECT_EQ(field(b, "LOTW_QSL_SENT"), "Y");
    EXPECT_EQ(field(d, "LOTW_QSL_SENT"), "Yes");
    const Upload now = upload(s());
    EXPECT_EQ(now.tqsl, stand_in_->program().string() + "-meanwhile");
    // "Other" is not remembered, because SP2XYZ had nothing to send.
    EXPECT_EQ(now.locations, (std::map<std::string, std::string>{{"SP1ABC", "Home"}}));

    // Without TQSL even an empty request fails.
    set_tqsl(s(), (root_ / "nothing-here").string());
    // The signer here would never start a program; the error comes from the stored setting, which
    // is checked before any work.
    EXPECT_EQ(failure([&] { (void)send(none, {}); }),
              "TQSL was not found. Install it from the ARRL website or choose the program in Settings → "
              "Confirmations → LoTW.");
}

// TQSL uploads while a contact of the call changes elsewhere (a sync, another
// window): every contact it sent is marked all the same, the edit stays, and a
// second send finds nothing to send.
TEST_F(Upload_, AnEditDuringTheRunKeepsEveryMark) {
    const auto [a, b] = two("SP1ABC");
    // The init-capture gives the structured binding an ordinary reference, as lambdas could not
    // capture such names directly before C++20.
    Scripted signer([&, &a = a] {
        store::Store o = other();
        // The edit gives the contact a new head after send() took its views. Marking has to build
        // on that head: writing back the earlier copy would lose the comment, and sticking to the
        // earlier head could leave the mark out of the current view.
        const model::QsoView v = o.raw_view(a);
        model::Qso q = *v.qso();
        q.comment = "edited while TQSL ran";
        o.create_event(a, model::Change::put(std::move(q)), v.heads());
    });
    EXPECT_EQ(send(signer, {{"SP1ABC", "Home"}}), (std::vector<Sent>{{"SP1ABC", "Home", 2, false, std::nullopt, std::nullopt, std::nullopt}}));
    for (const base::Uuid& id : {a, b}) {
        EXPECT_EQ(field(id, "LOTW_QSL_SENT"), "Y");
        EXPECT_EQ(field(id, "LOTW_QSLSDATE"), "20240510");
    }
    EXPECT_EQ(s().view(a).qso()->comment, "edited while TQSL ran");
    // A contact that lost its mark would show up here and be uploaded again by the next send.
    EXPECT_TRUE(pending(store_views(s()), std::nullopt).empty());
    Scripted again;
    EXPECT_TRUE(send(again, {{"SP1ABC", "Home"}}).empty());
    EXPECT_TRUE(again.locations.empty());
}

TEST_F(Upload_, ProposedLocation) {
    // Location pairs are name then call, while the remembered map goes from call to name.
    const std::vector<Location> known{{"Home", "SP1ABC"}, {"Park", "SP2ABC"}, {"Park 2", "SP2ABC"}, {"Away", "SP3ABC"}};
    Upload settings;
    settings.locations = {{"SP1ABC", "Gone"}, {"SP3ABC", "Park"}, {"SP4ABC", "Home"}};
    // A remembered name wins if it is still known. SP1ABC remembers "Gone", which is not in the
    // list, so its only known location, Home, is proposed. SP2ABC has two and gets none, since
    // neither can be preferred. SP4ABC has no location of its own but remembers Home, which
    // exists.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"SP1ABC", "Home"},          // remembered is gone: the call's single location
        {"SP2ABC", std::nullopt},    // two of that call, nothing remembered
        {"SP3ABC", "Park"},          // remembered and still there, whatever its call
        {"SP4ABC", "Home"},
        {"SP5ABC", std::nullopt},
        {"sp1abc", std::nullopt},    // byte for byte
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(proposed(settings, known, call), expected) << call;
}

TEST_F(Upload_, SendingView) {
    (void)log(test::contact("DL1AA", "2024-05-01T12:00:00Z", "SP1ABC"));
    fs::create_directories(root_ / "tqsldir");
    test::write_all(root_ / "tqsldir/station_data",
                    R"(<StationData name="Home"><CALL>SP1ABC</CALL></StationData>)");
    ::setenv("TQSLDIR", (root_ / "tqsldir").c_str(), 1);
    // TQSLDIR is set only around this call, so the station list comes from the file written above
    // and not from a TQSL installed on the machine.
    const Sending view = sending_among(s(), store_views(s()), std::nullopt);
    ::unsetenv("TQSLDIR");
    // "tqsl" is the program found and "chosen" the configured path, the same here. Home is
    // proposed as the call's single location, nothing being remembered yet.
    EXPECT_EQ(json::compact(view), R"({"tqsl":")" + stand_in_->program().string() + R"(","chosen":")" +
                                       stand_in_->program().string() +
                                       R"(","locations":[{"name":"Home","call":"SP1ABC"}],)"
                                       R"("calls":[{"call":"SP1ABC","waiting":1,"location":"Home"}]})");
    set_tqsl(s(), (root_ / "nothing").string());
    // A chosen path that does not exist leaves tqsl empty instead of raising the error that send()
    // gives.
    EXPECT_FALSE(sending_among(s(), store_views(s()), std::nullopt).tqsl);
}

}  // namespace
}  // namespace kelvorn::lotw
