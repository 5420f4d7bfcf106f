// The batch frame and its three edits: the edit table on contacts made by
// hand, then the frame on a real store (dry runs, the all-or-nothing write,
// a writer between resolve and write, progress).
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "desktop/entry/batch.hpp"
#include "entry_support.hpp"
#include "view_support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Runs the callable and returns the message of the Error it throws, so a test can compare whole
// texts. Other exception types pass through and fail the test. The text "(no error)" stands for a
// normal return, and the check of bad dates relies on it to tell a refusal from an acceptance.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

// One row of the edit table. The test puts `before` on a contact as its extra fields, runs `edit`
// on it, then compares both the returned verdict and the complete field map. An edit that leaves a
// stray field behind therefore fails just as one that misses a field does.
struct EditCase {
    std::string_view name;
    std::map<std::string, std::string> before;
    BatchEdit edit;
    Edit result;
    // Compared as a whole map, so a row must also repeat the fields that the edit is expected to
    // leave alone.
    std::map<std::string, std::string> after;  // every extra field afterwards
};

TEST(BatchEdits, EachEditChangesOnlyWhatItOwns) {
    operating::Preset park{id_of(77), "Park", {}};
    park.operating.my_rig = "IC-7300";
    const std::string park_id = id_of(77).to_string();
    std::string upper_id = park_id;
    // The cast to unsigned char comes first because std::toupper is undefined for negative char
    // values.
    for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Dates go in as 2024-05-02 and are stored as 20240502. A channel that already holds Y keeps
    // its old date: in the second row LoTW stays at 20230101, while the sent card gains its flag,
    // date and route. One channel that needs a change is enough for Edit::put. The preset's radio
    // fills MY_RIG only where it is absent, so FT-991 survives. The id is compared by its exact
    // text, so an upper-case one counts as a change and is written back in lower case.
    const EditCase cases[] = {
        {"lower-case y with blanks is confirmed", {{"QSL_RCVD", " y "}, {"QSLRDATE", "20200101"}},
         confirmation_edit({Channel::card_received}, "2024-05-02", std::nullopt), Edit::unchanged,
         {{"QSL_RCVD", " y "}, {"QSLRDATE", "20200101"}}},
        {"only the unconfirmed channel, with its route", {{"LOTW_QSL_RCVD", "Y"}, {"LOTW_QSLRDATE", "20230101"}},
         confirmation_edit({Channel::lotw, Channel::card_sent}, "2024-05-02", CardVia::bureau), Edit::put,
         {{"LOTW_QSL_RCVD", "Y"}, {"LOTW_QSLRDATE", "20230101"}, {"QSL_SENT", "Y"}, {"QSLSDATE", "20240502"},
          {"QSL_SENT_VIA", "B"}}},
        {"eqsl has no route", {}, confirmation_edit({Channel::eqsl}, "2024-05-02", CardVia::direct), Edit::put,
         {{"EQSL_QSL_RCVD", "Y"}, {"EQSL_QSLRDATE", "20240502"}}},
        {"a date with blanks", {{"QSL_RCVD", "N"}}, confirmation_edit({Channel::card_received}, " 2024-02-29 ", {}),
         Edit::put, {{"QSL_RCVD", "Y"}, {"QSLRDATE", "20240229"}}},
        {"a repeated channel is met again", {}, confirmation_edit({Channel::eqsl, Channel::eqsl}, "2024-05-02", {}),
         Edit::put, {{"EQSL_QSL_RCVD", "Y"}, {"EQSL_QSLRDATE", "20240502"}}},
        {"clearing an untagged contact", {{"COMMENT", "x"}}, activity_edit(std::nullopt), Edit::unchanged,
         {{"COMMENT", "x"}}},
        {"clearing removes both fields", {{"APP_KELVORN_ACTIVITY_NAME", "Old"}}, activity_edit(std::nullopt),
         Edit::put, {}},
        {"same tag but the radio is filled",
         {{"APP_KELVORN_ACTIVITY_ID", park_id}, {"APP_KELVORN_ACTIVITY_NAME", "Park"}}, activity_edit(park),
         Edit::put,
         {{"APP_KELVORN_ACTIVITY_ID", park_id}, {"APP_KELVORN_ACTIVITY_NAME", "Park"}, {"MY_RIG", "IC-7300"}}},
        {"same tag and nothing to fill",
         {{"APP_KELVORN_ACTIVITY_ID", park_id}, {"APP_KELVORN_ACTIVITY_NAME", "Park"}, {"MY_RIG", "FT-991"}},
         activity_edit(park), Edit::unchanged,
         {{"APP_KELVORN_ACTIVITY_ID", park_id}, {"APP_KELVORN_ACTIVITY_NAME", "Park"}, {"MY_RIG", "FT-991"}}},
        {"an upper-case id is rewritten",
         {{"APP_KELVORN_ACTIVITY_ID", upper_id}, {"APP_KELVORN_ACTIVITY_NAME", "Park"}, {"MY_RIG", "FT-991"}},
         activity_edit(park), Edit::put,
         {{"APP_KELVORN_ACTIVITY_ID", park_id}, {"APP_KELVORN_ACTIVITY_NAME", "Park"}, {"MY_RIG", "FT-991"}}},
        {"trash", {{"COMMENT", "x"}}, trash_edit(), Edit::trash, {{"COMMENT", "x"}}},
    };
    for (const EditCase& c : cases) {
        // Each row starts from a fresh contact, so no edit sees the result of another.
        model::Qso q = with(qso("DL2XYZ"), c.before);
        const model::QsoView v = live(1, q);
        // The edit changes `q` in place and returns only its verdict, so the call has to come
        // before the comparison of the fields. For Edit::unchanged and Edit::trash the rows expect
        // the fields exactly as they were.
        EXPECT_EQ(c.edit(v, q), c.result) << c.name;
        EXPECT_EQ(q.fields, c.after) << c.name;
    }
}

// No contact is involved here: the factory functions themselves throw, so a bad argument is
// refused before any selection is read.
TEST(BatchEdits, ArgumentsAreCheckedWhenTheEditIsMade) {
    EXPECT_EQ(message_of([] { (void)confirmation_edit({}, "2024-05-02", {}); }), "nie wybrano potwierdzenia");
    // February 2024 has 29 days, so the 30th is refused although the shape is right. The message
    // quotes the date as typed, blanks included, even though blanks around a valid date are
    // accepted.
    EXPECT_EQ(message_of([] { (void)confirmation_edit({Channel::lotw}, " 2024-02-30 ", {}); }),
              "nieprawidłowa data:  2024-02-30 ");
    // In order: a month past 12, 29 February outside a leap year, a month of one digit, the stored
    // form without dashes, nothing at all, and the 31st of a month with 30 days.
    for (const char* bad : {"2024-13-01", "2023-02-29", "2024-5-02", "20240502", "", "2024-04-31"})
        EXPECT_NE(message_of([&] { (void)confirmation_edit({Channel::lotw}, bad, {}); }), "(no error)") << bad;
}

// Fixture for the frame on a real store. Its helpers create contacts and build command texts; the
// tests then read the outcome back through a newly opened store, so they see what was committed
// and not what the desktop object may hold.
class Batch : public EntryTest {
protected:
    // `n` live contacts, the first `confirmed` of them already confirmed on LoTW.
    std::vector<base::Uuid> contacts(std::size_t n, std::size_t confirmed = 0) {
        std::vector<model::Qso> list;
        for (std::size_t i = 0; i < n; ++i) {
            model::Qso q = collection_support::contact(fmt::format("DL{}XYZ", i % 10));
            // One second apart, so contact 61 starts at 12:01:01. The time wraps after 3600
            // contacts and the call repeats every ten, so contact 3600 has the call and time of
            // contact 0. The large batch below thus holds contacts that differ only by id.
            q.start_utc = fmt::format("2024-05-01T12:{:02}:{:02}Z", (i / 60) % 60, i % 60);
            // Only the flag is set, without a date. That is enough for the edit to count the
            // contact as already confirmed.
            if (i < confirmed) q.fields["LOTW_QSL_RCVD"] = "Y";
            list.push_back(std::move(q));
        }
        return open().create_contacts_with(std::move(list), {});
    }
    static std::string ids_json(const std::vector<base::Uuid>& ids) {
        std::string out = "[";
        // A length above 1 means that something already follows the opening bracket, so a comma is
        // due. Two ids give ["a","b"], and an empty list gives [], which the commands refuse.
        for (const base::Uuid& id : ids) out += (out.size() > 1 ? ",\"" : "\"") + id.to_string() + "\"";
        return out + "]";
    }
    std::string mark(const std::vector<base::Uuid>& ids, bool dry_run) {
        // The doubled braces are fmt's escape for a single one; the three plain pairs take the id
        // list and the dry-run flag in order, with the id list already being JSON and so not
        // quoted again.
        return fmt::format(R"({{"command": "mark_confirmation", "selection": {{"ids": {}}}, "channels": ["lotw"],
            "date": "2024-05-02", "dry_run": {}}})", ids_json(ids), dry_run ? "true" : "false");
    }
};

TEST_F(Batch, ADryRunOnlyCountsAndNeedsNoWriteLock) {
    make_logbook();
    // Ten contacts with three confirmed must give 7 changed and 3 unchanged, in the dry run and in
    // the real one alike.
    const std::vector<base::Uuid> ids = contacts(10, 3);
    std::atomic<int> changes = 0;
    desk()->set_change_handler([&] { ++changes; });
    (void)desk()->log(*std::make_unique<store::Store>(open()));
    // Counted after the setup, so that only what the batch itself writes can move the number.
    const std::int64_t before = events();
    store::Store writer = open();
    Outcome dry;
    {
        // BEGIN IMMEDIATE takes SQLite's single write lock at once and holds it to the end of the
        // block. A dry run that tried to write would have to wait for it and could not succeed
        // here.
        sqlite::Transaction held(writer.connection(), sqlite::Begin::immediate);
        dry = run(mark(ids, true));
    }
    ASSERT_TRUE(dry.ok) << dry.message;
    EXPECT_EQ(json::to_text(dry.answer), R"({"changed":7,"dry_run":true,"ids":[],"unchanged":3})");
    EXPECT_EQ(events(), before);
    EXPECT_EQ(changes.load(), 0);

    // The lock has been released by now, so the same command can write. Equal counts show that the
    // dry run had changed nothing.
    Outcome wet = run(mark(ids, false));
    ASSERT_TRUE(wet.ok) << wet.message;
    EXPECT_EQ(json::to_text(wet.answer), R"({"changed":7,"dry_run":false,"ids":[],"unchanged":3})");
    // One notice for the whole batch, not one for each of the seven contacts; the dry run sent
    // none.
    EXPECT_EQ(changes.load(), 1);
    for (const model::QsoView& v : open().views()) EXPECT_EQ(v.qso()->fields.at("LOTW_QSL_RCVD"), "Y");
}

TEST_F(Batch, OneTrashedContactFailsTheWholeCommand) {
    make_logbook();
    std::vector<base::Uuid> ids = contacts(50);
    // The deletion names the contact's current heads as its parents, as an ordinary edit does. The
    // other 49 contacts stay valid, so a refusal can only come from this one.
    open().create_event(ids[17], model::Change::deletion(), open().view(ids[17]).heads());
    // Taken after the deletion, so the later check covers only the two refused commands.
    const std::int64_t before = events();
    for (const std::string& text :
         {mark(ids, false), fmt::format(R"({{"command": "trash_contacts", "selection": {{"ids": {}}}}})", ids_json(ids))}) {
        Outcome o = run(text);
        EXPECT_EQ(o.message, "wśród zaznaczonych jest łączność w koszu albo w konflikcie");
    }
    EXPECT_EQ(events(), before);
    // A filter never selects it.
    Outcome filtered = run(R"({"command": "trash_contacts", "selection": {"filter": {}}})");
    ASSERT_TRUE(filtered.ok) << filtered.message;
    // 50 contacts less the one already in the trash. Naming a trashed contact by id is an error,
    // whereas a filter passes over it.
    EXPECT_EQ(filtered.answer.find("changed")->as_u64(), 49u);
}

TEST_F(Batch, TrashTakesEachHeldContactOnceAndNothingIsNoWrite) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(3);
    const std::int64_t before = events();
    // An id that the logbook does not hold is dropped without an error and appears in neither
    // count.
    Outcome none = run(fmt::format(R"({{"command": "trash_contacts", "selection": {{"ids": ["{}"]}}}})",
                                   base::Uuid::v4().to_string()));
    ASSERT_TRUE(none.ok) << none.message;
    EXPECT_EQ(json::to_text(none.answer), R"({"changed":0,"dry_run":false,"ids":[],"unchanged":0})");
    EXPECT_EQ(events(), before);
    // Four ids are given, but one is a repeat and one is unknown, which leaves two contacts, two
    // returned ids and two new events.
    Outcome o = run(fmt::format(R"({{"command": "trash_contacts", "selection": {{"ids": {}}}}})",
                                ids_json({ids[2], ids[0], ids[2], base::Uuid::v4()})));
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.answer.find("changed")->as_u64(), 2u);
    EXPECT_EQ(o.answer.find("ids")->as_array().size(), 2u);
    EXPECT_EQ(events(), before + 2);
    // An empty list is refused, unlike a list of unknown ids, which is answered with zeros.
    EXPECT_EQ(run(R"({"command": "trash_contacts", "selection": {"ids": []}})").message, "nie zaznaczono łączności");
}

TEST_F(Batch, AssignActivityNeedsAProfileThatExists) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(2);
    Outcome o = run(fmt::format(R"({{"command": "assign_activity", "selection": {{"ids": {}}}, "activity": "{}"}})",
                                ids_json(ids), base::Uuid::v4().to_string()));
    EXPECT_EQ(o.message, "nie ma takiego profilu pracy");
    base::Uuid park;
    {
        // The block closes this store before the command runs; only the id of the new profile is
        // carried out of it.
        store::Store s = open();
        park = s.write_equipment_preset(std::nullopt, "Park", s.operating(), nullptr);
    }
    Outcome tagged = run(fmt::format(
        R"({{"command": "assign_activity", "selection": {{"ids": {}}}, "activity": "{}"}})", ids_json(ids),
        park.to_string()));
    ASSERT_TRUE(tagged.ok) << tagged.message;
    EXPECT_EQ(tagged.answer.find("changed")->as_u64(), 2u);
    // The tag stores the profile's name next to its id.
    EXPECT_EQ(open().view(ids[0]).qso()->fields.at("APP_KELVORN_ACTIVITY_NAME"), "Park");
}

TEST_F(Batch, AContactChangedBetweenResolveAndWriteFailsItAll) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(3);
    const std::int64_t before = events();
    bool moved = false;
    // The frame calls the edit while it resolves the selection, before it writes. On its first
    // call this edit also plays the other writer, which places a foreign change exactly between
    // the two phases without any thread.
    BatchEdit edit = [&](const model::QsoView& view, model::Qso& q) {
        if (!moved) {
            // Set before the write, so the other writer acts once and only for the first contact
            // met.
            moved = true;
            model::Qso other = *view.qso();
            other.comment = "by another writer";
            // This goes through a store of its own and is committed at once. The contact now has
            // new heads, while the batch still holds those in `view`, so its write must be
            // refused.
            open().create_event(view.id, model::Change::put(other), view.heads());
        }
        q.comment = "batch";
        return Edit::put;
    };
    Selection selection{ids};
    EXPECT_EQ(message_of([&] { (void)desk()->batch(selection, false, edit); }),
              "stale or incomplete heads: read QSO and explicitly select current heads");
    // The one new event is the other writer's own.
    EXPECT_EQ(events(), before + 1);
    // This covers the two contacts nobody else touched as well: their changes were valid, but they
    // fall with the refused one.
    for (const model::QsoView& v : open().views()) EXPECT_NE(v.qso()->comment, "batch");
}

// A mark over more contacts than a step: the entry, waiting for the lock
// during the first step, is let in before the second, which finds its contact
// stored, and the mark goes on to every contact. When the entry instead
// corrects a contact of the last step, that step fails on its stale heads: the
// steps committed before stay and the answer says how many were changed.
TEST_F(Batch, AMarkInStepsLetsTheEntryInAndTellsWhatAStopLeft) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(6);
    // Both passes use the same six contacts. The second marks another channel, so what the first
    // wrote does not make its contacts count as unchanged.
    for (const bool correcting : {false, true}) {
        SCOPED_TRACE(correcting);
        std::thread entry;
        std::optional<std::int64_t> seen_by_second_step;
        Seams seams{handlers_, nullptr};
        seams.batch_steps = {2, [&](std::size_t written) {
                                 if (written == 4) seen_by_second_step = open().views().size();
                                 // The joinable test keeps a second thread from being started;
                                 // assigning to a std::thread that is still joinable ends the
                                 // program.
                                 if (written != 2 || entry.joinable()) return;
                                 // The thread holds references to locals of this pass, so it must
                                 // be joined before they go out of scope.
                                 entry = std::thread([&, correcting] {
                                     store::Store o = open();
                                     if (correcting) {
                                         model::Qso q = *o.view(ids.back()).qso();
                                         q.comment = "changed meanwhile";
                                         o.create_event(ids.back(), model::Change::put(std::move(q)),
                                                        o.view(ids.back()).heads());
                                     } else {
                                         o.create_event(base::Uuid::v4(), model::Change::put(qso("SP9LOG")), {});
                                     }
                                 });
                                 // Holds the step open until the other writer is seen waiting for
                                 // the lock. Without this wait the step could commit before the
                                 // thread had even asked, and the order under test would depend on
                                 // chance.
                                 sqlite::Connection db = sqlite::Connection::open(folder() / store::DATABASE_FILE);
                                 while (sqlite::writers_waiting(db) == 0) std::this_thread::yield();
                             }};
        // The seams are given when the desktop is made, so each pass needs a new one.
        desk_ = Desktop::with_seams(folder(), secure_, seams);
        const std::string channel = correcting ? "eqsl" : "lotw";
        Outcome o = run(fmt::format(R"({{"command": "mark_confirmation", "selection": {{"ids": {}}},
            "channels": ["{}"], "date": "2024-05-02"}})", ids_json(ids), channel));
        // Joined before anything is read, so the entry's write is complete.
        entry.join();
        const std::string field = correcting ? "EQSL_QSL_RCVD" : "LOTW_QSL_RCVD";
        std::size_t marked = 0;
        // `count` gives 0 or 1 for each contact, so the sum is the number of contacts that carry
        // the mark.
        for (const base::Uuid& id : ids) marked += open().view(id).qso()->fields.count(field);
        if (!correcting) {
            ASSERT_TRUE(o.ok) << o.message;
            EXPECT_EQ(o.answer.find("changed")->as_u64(), 6u);
            EXPECT_EQ(seen_by_second_step, 7);  // the six and the one logged meanwhile
            EXPECT_EQ(marked, 6u);
        } else {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.message, "Zmieniono 2 z 6 łączności; pozostałych (4) nie zmieniono: łączność zmieniono w "
                                 "międzyczasie. Zmienionych nie cofnięto.");
            EXPECT_EQ(marked, 2u);
        }
    }
}

TEST_F(Batch, ProgressOfALongBatchIsThrottledPerStage) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(10'000);
    // Every reading of the monotonic clock is 7 ms after the one before.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    // fetch_add returns the old value and moves the clock on by 7,000,000 ns, so time passes only
    // when the code asks for it and the test does not depend on the machine's speed.
    Seams seams{handlers_, [now] { return now->fetch_add(7'000'000); }};
    // In one step, which reports its own stages: a batch in steps reports one
    // stage of writing over all of them.
    seams.batch_steps.contacts = ids.size();
    desk_ = Desktop::with_seams(folder(), secure_, seams);
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t>> seen;
    desk_->set_progress_handler([&](const json::Value& v) {
        // The clock is noted through load, which does not advance it, so recording a report leaves
        // the timing alone.
        seen.emplace_back(v.find("stage")->as_string(), v.find("done")->as_u64(), v.find("total")->as_u64(),
                          now->load());
    });
    Outcome o = run(fmt::format(R"({{"command": "mark_confirmation", "selection": {{"ids": {}}},
        "channels": ["card_sent"], "date": "2024-05-02"}})", ids_json(ids)));
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.answer.find("changed")->as_u64(), 10'000u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::get<0>(seen.front()), "sign");
    EXPECT_EQ(std::get<1>(seen.front()), 0u);
    EXPECT_EQ(std::get<1>(seen.back()), std::get<2>(seen.back()));
    std::size_t throttled = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto& [stage, done, total, at] = seen[i];
        // The first report of a stage and its last one, where done equals total, may come at any
        // time and are left out.
        if (stage != std::get<0>(seen[i - 1]) || done == total) continue;
        ++throttled;
        // At 7 ms a reading, 14 readings make 98 ms and 15 make 105 ms, so at least 15 must lie
        // between two such reports.
        EXPECT_GE(at - std::get<3>(seen[i - 1]), 100'000'000) << stage << " " << done;
    }
    // Without this the loop could pass by having compared nothing.
    EXPECT_GT(throttled, 0u);
}

// A change of chosen contacts is one transaction, so nothing of it can be left
// half written; while it runs a close is told of it with its counts, and it
// leaves no record for the next start.
TEST_F(Batch, AChangeIsKnownToACloseWhileItRuns) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(50);
    // Set up before the command, since it can only note reports that come after it.
    const auto seen = running_at_each_report(*desk());
    ASSERT_TRUE(run(mark(ids, false)).ok);
    expect_told_while_running(*desk_, *seen, store::LongKind::edit, "", 0, 50);
    // A dry run writes nothing and is no long write.
    seen->clear();
    // The list was emptied first, so anything found in it now would come from the dry run.
    ASSERT_TRUE(run(mark(ids, true)).ok);
    EXPECT_TRUE(seen->empty());
}

// In steps, a change is recorded with the step that commits, and its record
// goes when it ends.
TEST_F(Batch, AChangeInStepsIsRecordedUntilItEnds) {
    make_logbook();
    const std::vector<base::Uuid> ids = contacts(3);
    // The callback adds a contact through a store of its own. That contact is not among `ids`, so
    // the mark still covers three.
    CutAfterTheFirstStep cut(folder() / store::DATABASE_FILE, [this] { (void)contacts(1); });
    Seams seams{handlers_, clock_.clock()};
    seams.batch_steps = cut.steps();
    desk_ = Desktop::with_seams(folder(), secure_, seams);
    ASSERT_TRUE(run(mark(ids, false)).ok);
    expect_recorded_at_the_cut(cut.recorded(), store::LongKind::edit, "", 3);
    // Read through a new store after the command has returned: the record must be gone from the
    // database itself.
    EXPECT_TRUE(store::recorded_long_writes(open().connection()).empty());
}

}  // namespace
}  // namespace kelvorn::desktop::test
