// log_entry through the facade's frame on a real store: the retry protocol,
// settled refusals, canonical ids, the keyring, the races held at the pause
// point, the listener rules and the split rule.
#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <thread>

#include "../support/gate.hpp"
#include "entry_support.hpp"
#include "rig/status.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// Both ids are in canonical lower-case form and differ only in the first byte. Tests turn to ID2
// when a request has to count as a new one, because an id that was settled once keeps giving its
// first answer.
constexpr std::string_view ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view ID2 = "a1e55044-10b1-426f-9247-bb680e5fe0c8";

// Outcomes are kept per contact id as rows of the meta table. The tests look these rows up
// directly to tell a settled request from one that was refused without leaving a trace.
std::string logged_key(std::string_view id) { return std::string(LOGGED_PREFIX) + std::string(id); }
std::string rejected_key(std::string_view id) { return std::string(REJECTED_PREFIX) + std::string(id); }

// Both passes send the same text, whose expected context still holds serial 7. After the first
// pass the store holds 8, so the second can succeed only because the logged marker answers it
// before the context matters. One event, one contact and one serial step must come out of the two
// calls.
TEST_F(EntryTest, SameRequestAfterSuccessAnswersSavedOnceLoggedAndSignalsBothTimes) {
    make_logbook("SP-DX", 7);
    std::atomic<int> changes = 0;
    desk()->set_change_handler([&] { ++changes; });
    const std::string expected = operating_json();
    const std::string text = entry_request(ID, R"({"call": "DL2XYZ", "rst_sent": "59", "rst_rcvd": "57"})", expected);
    const std::int64_t before = events();
    for (int i = 0; i < 2; ++i) {
        Outcome o = run(text);
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(json::to_text(o.answer), fmt::format(R"({{"saved":"{}"}})", ID));
    }
    // The retry signals as well, though it writes no event, so a page that missed the first answer
    // is still told to refresh.
    EXPECT_EQ(changes.load(), 2);
    EXPECT_EQ(events(), before + 1);
    EXPECT_EQ(views(), 1);
    EXPECT_EQ(stored_operating().serial, 8u);
    EXPECT_TRUE(meta_text(logged_key(ID)).has_value());
    EXPECT_FALSE(meta_text(rejected_key(ID)).has_value());
    // STX carries the serial before the advance.
    store::Store s = open();
    const model::QsoView v = s.view(base::Uuid::parse(std::string(ID)));
    ASSERT_NE(v.qso(), nullptr);
    EXPECT_EQ(v.qso()->fields.at("STX"), "7");
    EXPECT_EQ(v.qso()->fields.at("CONTEST_ID"), "SP-DX");
}

// A logged id is bound to the input it was logged with, the expected context included. A retry
// that differs is refused, but the refusal is not settled: no rejected row appears and the contact
// stays logged.
TEST_F(EntryTest, RetryWithOtherInputIsRefusedUnsettledAndWritesNothing) {
    const kelvorn::test::InEnglish in_english;
    make_logbook("SP-DX", 3);
    operating::Operating expected = stored_operating();
    ASSERT_TRUE(run(entry_request(ID, R"({"call": "DL2XYZ"})", json::compact(expected))).ok);
    // The baseline comes after the successful log, so the refused retries have to leave the count
    // exactly here.
    const std::int64_t before = events();
    const std::string ctx = operating_json();
    expected.serial += 1;  // only the page's view of the serial differs
    // Logging moved the stored serial from 3 to 4, and the bumped context also says 4, so it
    // agrees with the store again. The refusal therefore comes from the comparison with the first
    // request and not from an outdated context.
    for (const std::string& text :
         {entry_request(ID, R"({"call": "DL2XYA"})", json::compact(expected)),
          entry_request(ID, R"({"call": "DL2XYZ"})", json::compact(expected))}) {
        Outcome o = run(text);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message, RETRY_DIFFERS);
        EXPECT_FALSE(o.completed);
    }
    EXPECT_EQ(events(), before);
    EXPECT_EQ(operating_json(), ctx);
    EXPECT_FALSE(meta_text(rejected_key(ID)).has_value());
}

// A recorded rejection answers for its id whatever input follows, unlike a logged marker, which is
// matched against the input. The page must therefore take a new id after a settled refusal, even
// when the user has corrected the entry.
TEST_F(EntryTest, AnInvalidEntryIsSettledAndACorrectedRetryGetsTheFirstMessage) {
    make_logbook();
    Outcome first = run(entry_request(ID, R"({"call": ""})"));
    ASSERT_FALSE(first.ok);
    EXPECT_TRUE(first.completed);
    // The rejected row holds the message text itself, which is how a later retry can repeat it
    // word for word.
    EXPECT_EQ(meta_text(rejected_key(ID)), first.message);
    Outcome retry = run(entry_request(ID, R"({"call": "DL2XYZ"})"));
    EXPECT_FALSE(retry.ok);
    EXPECT_TRUE(retry.completed);
    EXPECT_EQ(retry.message, first.message);
    EXPECT_EQ(views(), 0);
    EXPECT_FALSE(meta_text(logged_key(ID)).has_value());
    // A new id logs it.
    EXPECT_TRUE(run(entry_request(ID2, R"({"call": "DL2XYZ"})")).ok);
    EXPECT_EQ(views(), 1);
}

// A retry is recognised by what the request means and not by its text. Leaving out the expected
// context, sending null and using the array form must all agree, or a harmless change of spelling
// would be refused as different input.
TEST_F(EntryTest, AbsentAndNullExpectedContextGiveTheSameDigest) {
    make_logbook();
    ASSERT_TRUE(run(entry_request(ID)).ok);
    Outcome again = run(entry_request(ID, R"({"call": "DL2XYZ"})", "null"));
    EXPECT_TRUE(again.ok) << again.message;
    // The array form and repeated keys read into the same records.
    Outcome array = run(fmt::format(R"(["log_entry", "{}", {{"call": "XX", "call": "DL2XYZ"}}, null])", ID));
    // Of the two call members the last one counts. Had XX been read, this retry would have
    // differed from the logged DL2XYZ and been refused.
    EXPECT_TRUE(array.ok) << array.message;
    EXPECT_EQ(views(), 1);
}

// With the marker gone, log_entry can no longer recognise its own earlier work and finds only an
// id that is in use. It refuses without settling, and gives the same message whether the contact
// is live or deleted.
TEST_F(EntryTest, AnIdNamingALiveOrTrashedContactIsStaleAndNotRecorded) {
    make_logbook();
    ASSERT_TRUE(run(entry_request(ID)).ok);
    store::Store s = open();
    // The marker is what answers a retry; without it the contact's id is in use.
    s.connection().execute("DELETE FROM meta WHERE id LIKE 'desktop/logged/%'");
    const std::int64_t before = events();
    Outcome live = run(entry_request(ID));
    EXPECT_EQ(live.message, "stale or incomplete heads: read QSO and explicitly select current heads");
    EXPECT_FALSE(live.completed);
    const base::Uuid id = base::Uuid::parse(std::string(ID));
    // The deletion is built on the contact's current heads, which moves it to the trash while its
    // history, and so its id, remains in the store.
    s.create_event(id, model::Change::deletion(), s.view(id).heads());
    Outcome trashed = run(entry_request(ID));
    EXPECT_EQ(trashed.message, live.message);
    EXPECT_FALSE(trashed.completed);
    // The one extra event is the deletion made by the test itself; neither refused request added
    // any.
    EXPECT_EQ(events(), before + 1);
    EXPECT_FALSE(meta_text(rejected_key(ID)).has_value());
}

// The id is parsed before it is used, so the answer, the marker and the contact all carry the
// lower-case form without braces. That is why the second request, spelled differently, finds the
// marker and logs nothing more.
TEST_F(EntryTest, UpperCaseAndBracedIdsComeOutCanonical) {
    make_logbook();
    const std::string upper = "{" + std::string("67E55044-10B1-426F-9247-BB680E5FE0C8") + "}";
    Outcome o = run(entry_request(upper));
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(json::to_text(o.answer), fmt::format(R"({{"saved":"{}"}})", ID));
    EXPECT_TRUE(meta_text(logged_key(ID)).has_value());
    EXPECT_NO_THROW((void)open().view(base::Uuid::parse(std::string(ID))));
    Outcome lower = run(entry_request(ID));
    EXPECT_TRUE(lower.ok) << lower.message;
    EXPECT_EQ(views(), 1);
}

// A locked keyring uses up the id just as an invalid entry does, so the contact goes in under ID2
// after unlocking. The second ID2 request is a plain retry, which leaves one contact.
TEST_F(EntryTest, ALockedKeyringIsSettledAndAfterUnlockingANewIdLogsOnce) {
    make_logbook();
    secure_->set_locked(true);
    Outcome locked = run(entry_request(ID));
    secure_->set_locked(false);
    ASSERT_FALSE(locked.ok);
    EXPECT_TRUE(locked.completed) << locked.message;
    EXPECT_EQ(views(), 0);
    EXPECT_TRUE(run(entry_request(ID2)).ok);
    EXPECT_TRUE(run(entry_request(ID2)).ok);
    EXPECT_EQ(views(), 1);
}

TEST_F(EntryTest, EmptyContestKeepsTheSerialButRewritesTheContext) {
    make_logbook("", 41);
    store::Store s = open();
    // A blank in front of the JSON leaves its meaning alone but marks the row as untouched. Since
    // the serial stays at 41, the vanished blank is the only sign that logging rewrote the
    // context.
    s.connection().execute("UPDATE meta SET json = ' ' || json WHERE id = 'operating'");
    ASSERT_TRUE(run(entry_request(ID)).ok);
    EXPECT_EQ(stored_operating().serial, 41u);
    EXPECT_EQ(collection_support::count(open().connection(),
                                        "SELECT substr(json, 1, 1) = '{' FROM meta WHERE id = 'operating'"),
              1);
}

// 4294967295 is the largest 32-bit unsigned value, so adding one would wrap the serial to 0. The
// advance must stop at the limit instead.
TEST_F(EntryTest, TheSerialSaturates) {
    make_logbook(" ", 4294967295u);  // a contest of blanks still counts: no trimming
    ASSERT_TRUE(run(entry_request(ID)).ok);
    EXPECT_EQ(stored_operating().serial, 4294967295u);
}

// set_operating normalises what it stores: the page logs with the context it
// got back, never with the one it sent.
TEST_F(EntryTest, TheContextAnsweredBySetOperatingLogs) {
    make_logbook();
    operating::Operating sent = stored_operating();
    sent.my_gridsquare = "jo91AB";
    Outcome snap = run(fmt::format(R"({{"command": "set_operating", "operating": {}}})", json::compact(sent)));
    ASSERT_TRUE(snap.ok) << snap.message;
    const json::Value* answered = snap.answer.find("operating");
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->find("my_gridsquare")->as_string(), "JO91ab");
    // The context as sent still says jo91AB while the store holds JO91ab, and that difference
    // alone is enough to refuse the entry. The next request takes ID2, so its result does not
    // depend on what this refusal left under ID.
    EXPECT_FALSE(run(entry_request(ID, R"({"call": "DL2XYZ"})", json::compact(sent))).ok);
    Outcome o = run(entry_request(ID2, R"({"call": "DL2XYZ"})", json::compact(operating::Operating::from_content(*answered))));
    EXPECT_TRUE(o.ok) << o.message;
}

TEST_F(EntryTest, AnActiveActivityReplacesTypedOneAndStartUtcSkipsTheSplit) {
    make_logbook();
    {
        store::Store s = open();
        operating::Operating o = s.operating();
        // The preset reuses the current operating context, so activating it brings in the activity
        // name Park without changing the station settings the entries are logged with.
        const base::Uuid preset = s.write_equipment_preset(std::nullopt, "Park", o, nullptr);
        s.activate_preset(preset);
    }
    // Receive and transmit lie 5 kHz apart in one band, so the split rule would apply to a contact
    // at 14.2 MHz. Only start_utc keeps the first entry out of it, since the radio's present state
    // says nothing about an earlier contact.
    rig::Status split;
    split.connected = true;
    split.split = true;
    split.frequency_hz = 14'200'000;
    split.split_tx_hz = 14'205'000;
    desk()->station.rig_status.set(split);
    ASSERT_TRUE(run(entry_request(ID, R"({"call": "DL2XYZ", "start_utc": "2024-05-01T10:00:00Z",
        "fields": {"APP_KELVORN_ACTIVITY_ID": "x", "APP_KELVORN_ACTIVITY_NAME": "typed"}})")).ok);
    const model::QsoView v = open().view(base::Uuid::parse(std::string(ID)));
    EXPECT_EQ(v.qso()->fields.at("APP_KELVORN_ACTIVITY_NAME"), "Park");
    EXPECT_FALSE(v.qso()->fields.contains("FREQ_RX"));
    EXPECT_EQ(v.qso()->frequency_hz, 14'200'000u);
    // Logged as it happens, the contact moves to the transmit frequency.
    ASSERT_TRUE(run(entry_request(ID2)).ok);
    const model::QsoView now = open().view(base::Uuid::parse(std::string(ID2)));
    EXPECT_EQ(now.qso()->fields.at("FREQ_RX"), "14.2");
    EXPECT_EQ(now.qso()->frequency_hz, 14'205'000u);
}

// ---- races held at the pause point ---------------------------------------------

using test_support::Gate;

// Holds one log_entry just before it appends, after its first checks, so that another write can
// land in between. The held request then has to notice what changed when it goes on.
class EntryRace : public EntryTest {
protected:
    std::shared_ptr<Desktop> gated() {
        Seams seams{handlers_, clock_.clock()};
        // The hook copies the gate that is current now. After gate_ gets a new Gate, gated() has
        // to be called again, or the desktop would still pause at the old one.
        seams.before_append = [g = gate_](const base::Uuid&) { g->pause(); };
        desk_ = Desktop::with_seams(folder(), secure_, seams);
        return desk_;
    }
    // Runs `first` on a thread held at the pause point, then `meanwhile`, then
    // lets the first go on.
    Outcome race(const std::string& first, const std::function<void()>& meanwhile) {
        // `held` is written on the other thread and may be read only after join. `first` must be a
        // request that gets as far as the pause point, because wait_arrival waits for it there.
        Outcome held;
        std::thread t([&] { held = run(first); });
        gate_->wait_arrival();
        // A request made in here passes the same hook before release() is called, so the gate must
        // hold only the first arrival. Otherwise both requests would wait for each other.
        meanwhile();
        gate_->release();
        t.join();
        return held;
    }
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The second request logs while the first is held. On going on, the first finds a marker with its
// own input and answers as a retry would, so the serial moves once, from 1 to 2.
TEST_F(EntryRace, OneIdOneInputFromTwoThreadsLogsOnceAndBothSaySaved) {
    make_logbook("SP-DX", 1);
    gated();
    Outcome second;
    Outcome first = race(entry_request(ID), [&] { second = run(entry_request(ID)); });
    EXPECT_TRUE(first.ok) << first.message;
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_EQ(views(), 1);
    EXPECT_EQ(stored_operating().serial, 2u);
}

// The held DL2XYZ request finds its id already logged with OK1AB. It is refused as a retry with
// other input, unsettled, and the contact that won stays as it is.
TEST_F(EntryRace, OneIdOtherInputTheLoserIsToldTheInputDiffers) {
    const kelvorn::test::InEnglish in_english;
    make_logbook();
    gated();
    Outcome second;
    Outcome first = race(entry_request(ID), [&] { second = run(entry_request(ID, R"({"call": "OK1AB"})")); });
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_EQ(first.message, RETRY_DIFFERS);
    EXPECT_FALSE(first.completed);
    EXPECT_EQ(views(), 1);
}

// The context and the active activity are checked again after the pause. A change there settles
// the id, because the entry was made under station settings that no longer hold.
TEST_F(EntryRace, AContextOrActivityChangedMeanwhileIsSettledAndWritesNothing) {
    make_logbook("SP-DX", 5);
    gated();
    const std::int64_t before = events();
    Outcome held = race(entry_request(ID), [&] {
        operating::Operating o = stored_operating();
        o.tx_pwr = "100";
        open().set_operating(o);
    });
    EXPECT_EQ(held.message, station_settings_changed());
    EXPECT_TRUE(held.completed);
    EXPECT_EQ(events(), before);
    EXPECT_EQ(stored_operating().serial, 5u);
    EXPECT_FALSE(meta_text(logged_key(ID)).has_value());

    // The first gate has been released already, so the second half needs a fresh one. It also
    // takes ID2, since ID is settled by now.
    gate_ = std::make_shared<Gate>();
    gated();
    Outcome activity = race(entry_request(ID2), [&] {
        store::Store s = open();
        s.activate_preset(s.write_equipment_preset(std::nullopt, "Park", s.operating(), nullptr));
    });
    EXPECT_EQ(activity.message, station_settings_changed());
    EXPECT_TRUE(activity.completed);
    EXPECT_EQ(views(), 0);
}

// The request with the empty call settles the id while the valid one is held. The valid one then
// repeats the recorded text instead of logging, so both callers hear the same outcome.
TEST_F(EntryRace, ARejectionRecordedMeanwhileAnswersTheFirstText) {
    make_logbook();
    gated();
    Outcome other;
    Outcome held = race(entry_request(ID), [&] { other = run(entry_request(ID, R"({"call": ""})")); });
    ASSERT_FALSE(other.ok);
    EXPECT_TRUE(other.completed);
    EXPECT_EQ(held.message, other.message);
    EXPECT_TRUE(held.completed);
    EXPECT_EQ(views(), 0);
}

// ---- the listener rules and the split rule -------------------------------------------

TEST(ListeningReport, ListenerAndOrdinaryLogbooks) {
    // `with` is the value put in beforehand, or none to leave the field out. `kept` is compared
    // after failures too, so it also fixes what a refused call leaves in the map.
    struct Case {
        std::optional<std::string> with;
        bool listener;
        std::optional<std::string> kept;  // APP_KELVORN_SWL_WITH afterwards
        bool fails = false;
    };
    // Four characters of SP9/, 26 letters and two digits make 32, the longest value accepted. The
    // case that appends one more, 33 in all, has to fail.
    const std::string allowed32 = "SP9/ABCDEFGHIJKLMNOPQRSTUVWXYZ01";
    ASSERT_EQ(allowed32.size(), 32u);
    const Case cases[] = {
        {" sp9xyz ", true, "SP9XYZ"},
        {" \t ", true, std::nullopt},
        {allowed32, true, allowed32},
        {allowed32 + "2", true, std::nullopt, true},
        {"SP-9", true, std::nullopt, true},
        {"SPÓ9", true, std::nullopt, true},
        {std::nullopt, true, std::nullopt},
        {" sp9xyz ", false, std::nullopt},
        {"SP-9", false, std::nullopt},
    };
    for (const Case& c : cases) {
        // SWL starts as N, so a listener's logbook has to overwrite it with Y and an ordinary one
        // has to remove it. COMMENT stands for the fields that must come through unchanged.
        std::map<std::string, std::string> fields{{"SWL", "N"}, {"COMMENT", "x"}};
        if (c.with) fields["APP_KELVORN_SWL_WITH"] = *c.with;
        bool failed = false;
        try {
            listening_report(fields, c.listener);
        } catch (const Error& e) {
            failed = true;
            EXPECT_EQ(e.message(), "Znak korespondenta: litery, cyfry i /.");
        }
        const std::string label = c.with.value_or("(none)") + (c.listener ? " listener" : " ordinary");
        EXPECT_EQ(failed, c.fails) << label;
        auto with = fields.find("APP_KELVORN_SWL_WITH");
        // A refused value is gone from the map as well, and SWL is already Y by then: the fields
        // are changed before the error is thrown. An ordinary logbook drops the value without
        // checking it, so SP-9 passes there.
        EXPECT_EQ(with == fields.end() ? std::nullopt : std::optional(with->second), c.kept) << label;
        EXPECT_EQ(fields.contains("SWL"), c.listener) << label;
        if (c.listener) {
            EXPECT_EQ(fields.at("SWL"), "Y") << label;
        }
        EXPECT_EQ(fields.at("COMMENT"), "x");
    }
}

// The flag is compared whole, in either case and without trimming: "Y " and "YES" both leave the
// 59 in place.
TEST(HeardReport, OnlyASingleYEmptiesTheReceivedReport) {
    for (auto [swl, emptied] : {std::pair{"y", true}, {"Y", true}, {"Y ", false}, {"YES", false}, {"N", false}}) {
        model::Qso q;
        q.rst_rcvd = "59";
        q.fields["SWL"] = swl;
        heard_report(q);
        EXPECT_EQ(q.rst_rcvd.empty(), emptied) << swl;
    }
}

// The contact moves only if the radio is connected, split is on, both frequencies differ but share
// a band, and the contact sits on the receive frequency. If one of these fails, neither the
// frequency nor FREQ_RX changes.
TEST(SplitFrequencies, OnlyASplitWithinOneBandMovesTheContact) {
    auto status = [](bool connected, std::optional<bool> split, std::uint64_t rx, std::uint64_t tx) {
        rig::Status s;
        s.connected = connected;
        s.split = split;
        s.frequency_hz = rx;
        s.split_tx_hz = tx;
        return s;
    };
    struct Case {
        std::string_view name;
        rig::Status status;
        std::uint64_t contact_hz;
        std::optional<std::string> freq_rx;
        std::uint64_t after_hz;
    };
    // FREQ_RX is in megahertz without trailing zeros: receiving on 14'195'000 gives 14.195 and on
    // 7'000'000 gives 7. The contact itself takes the transmit frequency, 14'225'500 in the first
    // case.
    const Case cases[] = {
        {"same band", status(true, true, 14'195'000, 14'225'500), 14'195'000, "14.195", 14'225'500},
        {"whole megahertz", status(true, true, 7'000'000, 7'100'000), 7'000'000, "7", 7'100'000},
        {"other band", status(true, true, 14'195'000, 21'200'000), 14'195'000, std::nullopt, 14'195'000},
        {"not connected", status(false, true, 14'195'000, 14'225'000), 14'195'000, std::nullopt, 14'195'000},
        {"split off", status(true, false, 14'195'000, 14'225'000), 14'195'000, std::nullopt, 14'195'000},
        {"transmit equals receive", status(true, true, 14'195'000, 14'195'000), 14'195'000, std::nullopt,
         14'195'000},
        {"contact elsewhere", status(true, true, 14'195'000, 14'225'000), 14'100'000, std::nullopt, 14'100'000},
        {"idle radio", rig::Status{}, 14'195'000, std::nullopt, 14'195'000},
    };
    for (const Case& c : cases) {
        model::Qso q;
        q.frequency_hz = c.contact_hz;
        split_frequencies(c.status, q);
        auto rx = q.fields.find("FREQ_RX");
        EXPECT_EQ(rx == q.fields.end() ? std::nullopt : std::optional(rx->second), c.freq_rx) << c.name;
        EXPECT_EQ(q.frequency_hz, c.after_hz) << c.name;
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
