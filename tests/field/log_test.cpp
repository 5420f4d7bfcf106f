// Logging the current draft: its contact, exactly once per draft, the next
// draft and settings, and the attempts that another change overtakes.
#include <mutex>
#include <thread>

#include "../support/gate.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::field::test {
namespace {

// Drives a draft from typing to logging. Each save raises the revision and a log request must name
// the current one, so tests work with the draft as read back after saving.
class FieldLog : public FieldTest {
protected:
    // The current draft with `call` typed in and its reports cleared, saved;
    // the saved draft.
    Draft typed(std::string call = "DL2XYZ", std::map<std::string, std::string> fields = {}) {
        Draft d = current_draft();
        d.entry.call = std::move(call);
        // Clears the reports that a blank draft comes with, so that any report on the logged
        // contact was filled in by the log command.
        d.entry.rst_sent.clear();
        d.entry.rst_rcvd.clear();
        d.entry.fields = std::move(fields);
        const Outcome o = save(d);
        EXPECT_TRUE(o.ok) << o.message;
        // Reads the draft again because d still carries the revision from before the save, and a
        // log request built from it would be refused.
        return current_draft();
    }
    std::string log_of(const Draft& d, std::string_view id_text = "") {
        // id_text replaces the draft's own id, either to write the same id in another form or to
        // name a different draft.
        return fmt::format(R"({{"command":"log","id":"{}","revision":{}}})",
                           id_text.empty() ? d.id.to_string() : std::string(id_text), d.revision);
    }
    // Needs a contact already logged under this id, since the result is dereferenced without a
    // check.
    model::Qso logged(const base::Uuid& id) { return *store_->view(id).qso(); }
};

TEST_F(FieldLog, AContactWithDefaultReportsAndTheActivationsFields) {
    const std::string a = start(summit_);  // CW
    // The call is in lower case and the activation id field holds a foreign value. Logging has to
    // raise the call to capitals and overwrite that field with the real activation, while NAME
    // passes through untouched.
    const Draft cw = typed("dl2xyz", {{"APP_KELVORN_ACTIVATION_ID", "carried"}, {"NAME", "Jan"}});
    const json::Value saved = ok(log_of(cw));
    EXPECT_EQ(json::to_text(saved), R"({"saved":")" + cw.id.to_string() + R"("})");
    const model::Qso q = logged(cw.id);
    EXPECT_EQ(q.call, "DL2XYZ");
    EXPECT_EQ(q.rst_sent, "599");
    EXPECT_EQ(q.rst_rcvd, "599");
    EXPECT_EQ(q.start_utc, "2025-03-01T18:04:05Z");
    EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVATION_ID"), a);
    EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVITY_ID"), summit_.to_string());
    EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVITY_NAME"), "Summit");
    EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVATION_START"), "2025-03-01T18:04:05Z");
    EXPECT_EQ(q.fields.at("NAME"), "Jan");
    EXPECT_EQ(q.fields.at("DXCC"), "230") << "the country fields are completed from the call";
    // The receipt is stored under the draft's id and holds the revision that was logged. A
    // repeated request is recognised by it.
    EXPECT_EQ(*meta("field/receipt/" + cw.id.to_string()), std::to_string(cw.revision));
    // A fresh draft follows, and the activation stays current.
    const Draft next = current_draft();
    EXPECT_NE(next.id, cw.id);
    EXPECT_EQ(next.revision, 0u);
    EXPECT_EQ(next.entry.rst_sent, "599");
    EXPECT_EQ(current(conn())->id.to_string(), a);

    // A phone mode gives 59.
    Draft phone = current_draft();
    // The mode is saved before typed() runs, because typed() starts from the stored draft and
    // would otherwise still see CW.
    phone.operating.mode = "SSB";
    ASSERT_TRUE(save(phone).ok);
    const Draft ssb = typed("OK1AB");
    ok(log_of(ssb));
    EXPECT_EQ(logged(ssb.id).rst_sent, "59");
    EXPECT_EQ(logged(ssb.id).rst_rcvd, "59");
}

TEST_F(FieldLog, AListenersLogbookReceivesNoReport) {
    // In a listener's logbook the typed 57 must be dropped from the contact, while the sent report
    // stays. The contact is also marked as SWL, and the other station's call is trimmed and put in
    // capitals.
    store_->write_setting("listener", "yes");
    start(park_);
    Draft d = current_draft();
    d.entry.call = "DL2XYZ";
    d.entry.rst_rcvd = "57";
    d.entry.fields["APP_KELVORN_SWL_WITH"] = " sp2xyz ";
    ASSERT_TRUE(save(d).ok);
    d = current_draft();
    ok(log_of(d));
    const model::Qso q = logged(d.id);
    EXPECT_EQ(q.rst_rcvd, "");
    EXPECT_EQ(q.rst_sent, "59");
    EXPECT_EQ(q.fields.at("SWL"), "Y");
    EXPECT_EQ(q.fields.at("APP_KELVORN_SWL_WITH"), "SP2XYZ");
}

TEST_F(FieldLog, ExactlyOncePerDraftWhateverFormTheIdTakes) {
    start(park_);
    const Draft d = typed();
    std::string upper = d.id.to_string();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string lower = d.id.to_string();
    // The first form logs the contact and the other three are retries of it. By then a new draft
    // is current, so they can only be answered from the receipt. The answer gives the id in plain
    // lower case whatever form was sent.
    for (const std::string& form : {lower, "{" + lower + "}", upper, "urn:uuid:" + lower}) {
        const json::Value saved = ok(log_of(d, form));
        EXPECT_EQ(saved.find("saved")->as_string(), lower) << form;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM views"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE id LIKE 'field/receipt/%'"), 1);
    Draft other = d;
    // The receipt stands for one revision of the draft, so the same id with another revision is an
    // error and not a retry.
    other.revision += 1;
    EXPECT_EQ(refused(log_of(other)), "save retry has a different revision");
    EXPECT_EQ(count("SELECT COUNT(*) FROM views"), 1);
}

TEST_F(FieldLog, RefusalsLeaveTheDraftAndTheLog) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(refused(fmt::format(R"({{"command":"log","id":"{}","revision":0}})", base::Uuid::v4().to_string())),
              "no active activation");
    start(park_);
    const Draft d = typed();
    Draft stale = d;
    // typed() has saved at least once, so the revision is 1 or more and this cannot wrap below
    // zero.
    stale.revision -= 1;
    EXPECT_EQ(refused(log_of(stale)), "draft changed; reload before saving");
    EXPECT_EQ(refused(log_of(d, base::Uuid::v4().to_string())), "draft changed; reload before saving");
    // A context the checks refuse, and an entry the contact builder refuses.
    Draft dash = current_draft();
    // Saving accepts the callsign and logging refuses it. The next draft repairs the callsign and
    // empties the call, so that its refusal comes from the entry alone.
    dash.operating.station_callsign = "SP-1234";
    ASSERT_TRUE(save(dash).ok);
    EXPECT_EQ(refused(log_of(current_draft())),
              "A call with a dash is a listener's number — it belongs in a listener's logbook only.");
    Draft fixed = current_draft();
    fixed.operating.station_callsign = "SP1ABC";
    fixed.entry.call = "";
    ASSERT_TRUE(save(fixed).ok);
    EXPECT_FALSE(run(log_of(current_draft())).ok);
    // Counts once for the whole test: none of the refusals above may have left a contact behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM views"), 0);
}

TEST_F(FieldLog, TheNextSerialInContestOperation) {
    // The preset has a contest and starts at serial 41. Logging has to raise it to 42 both in the
    // next draft and in the station's settings, or the two would disagree.
    const base::Uuid contest = preset("Contest", "CW", "SP-DX", 41);
    start(contest);
    const Draft d = typed();
    ok(log_of(d));
    EXPECT_EQ(current_draft().operating.serial, 42u);
    EXPECT_EQ(store_->operating().serial, 42u);

    const std::string plain = start(park_);
    Draft p = current_draft();
    // The same serial without a contest. It must still be 41 after logging, which shows that the
    // contest and not the number decides.
    p.operating.serial = 41;
    ASSERT_TRUE(save(p).ok);
    ok(log_of(typed()));
    EXPECT_EQ(current_draft().operating.serial, 41u);
    EXPECT_EQ(store_->operating().serial, 41u);
    (void)plain;
}

using test_support::Gate;

class FieldLogRace : public FieldLog {
protected:
    // Opens a second store on the same profile, so the thread does not share the fixture's store.
    // The clock is shared to keep both on the same time.
    store::Store other() {
        store::Store s = store::Store::open_with_secure_store(profile(), secure_);
        s.set_clock(clock_);
        return s;
    }
    // `first` on its own store, held at its append while `meanwhile` runs.
    Outcome race(const std::string& first, const std::function<void()>& meanwhile) {
        // The thread stops inside its append callback, after the request has passed its first
        // checks. Only then does meanwhile run and finish, and only after that may the append go
        // on. The first request has to get as far as its append for this order to hold. held is
        // written by the thread, so it is read only after join.
        Gate gate;
        Outcome held;
        std::thread t([&] {
            store::Store s = other();
            held = run(first, &s, [&](const base::Uuid&) { gate.pause(); });
        });
        gate.wait_arrival();
        meanwhile();
        gate.release();
        t.join();
        return held;
    }
};

TEST_F(FieldLogRace, ASaveOrAPauseMeanwhileFailsTheLogWhole) {
    const base::Uuid a = base::Uuid::parse(start(park_));
    const Draft d = typed();
    // The save raises the draft's revision while the log waits, so the log no longer fits what is
    // stored. It must fail as a whole: no contact, no event and no receipt. The message is in
    // Polish because this test does not switch to English.
    const Outcome after_save = race(log_of(d), [&] {
        Draft changed = current_draft();
        changed.entry.comment = "later";
        ASSERT_TRUE(save(changed).ok);
    });
    EXPECT_EQ(after_save.message, "szkic albo aktywacja się zmieniły; wczytaj ponownie i spróbuj jeszcze raz");
    EXPECT_EQ(count("SELECT COUNT(*) FROM views"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
    EXPECT_FALSE(meta("field/receipt/" + d.id.to_string()));

    // The draft as changed by the save above, so this attempt starts from a current revision and
    // only the pause can overtake it.
    const Draft e = current_draft();
    const Outcome after_pause = race(log_of(e), [&] { ASSERT_TRUE(run(R"({"command":"pause"})").ok); });
    EXPECT_EQ(after_pause.message, "szkic albo aktywacja się zmieniły; wczytaj ponownie i spróbuj jeszcze raz");
    EXPECT_EQ(count("SELECT COUNT(*) FROM views"), 0);
    EXPECT_FALSE(meta("field/receipt/" + e.id.to_string()));
    // A pause leaves no current activation, so the draft is looked up by the activation's id.
    EXPECT_EQ(draft(conn(), a).id, e.id) << "the old draft stays";
}

TEST_F(FieldLogRace, TwoLogsOfOneDraftGiveOneContactAndItsReceipt) {
    start(park_);
    const Draft d = typed();
    Outcome second;
    // The second request runs in full while the first is held, so it is the second that writes the
    // contact. The first then finds that id already taken and fails on its heads, which keeps the
    // count at one.
    const Outcome first = race(log_of(d), [&] { second = run(log_of(d)); });
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.message, "stale or incomplete heads: read QSO and explicitly select current heads");
    EXPECT_EQ(count("SELECT COUNT(*) FROM views"), 1);
    EXPECT_EQ(*meta("field/receipt/" + d.id.to_string()), std::to_string(d.revision));
    // And now that the receipt stands, the retry is answered.
    EXPECT_TRUE(run(log_of(d)).ok);
}

}  // namespace
}  // namespace kelvorn::field::test
