/*
 * Checks the sending half of eQSL support from the inside out. Plain tests first pin down how an
 * answer is read, how quoted text is masked and cut, what a record and a file look like, and which
 * contacts are pending. The Sending tests then log contacts in a real store, call send through the
 * real transport and compare the fake site's uploads with what the store has marked afterwards.
 * The Transport tests replace the site's upload route with their own, to check the request byte
 * for byte and to provoke bad statuses, oversized answers, stalls and refused connections.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "adif/adif.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace kelvorn::eqsl::test {
namespace {

// Expected when an answer has neither an error line nor a usable number after "Result:". It must
// stay distinct from a count of zero, because "Result: 0 out of 1" is read as a valid answer.
constexpr std::string_view NOT_UNDERSTOOD =
    "eQSL answered with something kelvorn does not understand. Nothing was marked as sent.";
constexpr std::string_view NO_ACCOUNT = "Add an eQSL account first in Settings → Confirmations → eQSL.";


using Answers = English;

// Uses the English fixture because the expected errors are compared as whole English sentences.
TEST_F(Answers, ReadTable) {
    const std::string pw(PASSWORD);
    // Longer than the 300 bytes that a quoted text may have. "Error: " takes 7 of them, so 293 of
    // the 400 x's survive before the ellipsis; the "eQSL: " in front is not counted.
    const std::string long_tail(400, 'x');
    struct Case {
        const char* name;
        std::string answer;
        std::string error;  // empty: read
        std::uint64_t added = 0;
        std::uint64_t duplicates = 0;
        std::vector<std::string> problems;
    };
    // An error line beats a result, even one that comes earlier: "50 out of 50" followed by
    // "ERROR: bad password" is a refused login. The count is the first number after "Result:" that
    // fits, so the 23-digit run is passed over and 7 is taken, and the last result line replaces
    // earlier ones. A line with "Bad record" becomes a problem unless it also says "Duplicate",
    // which raises the duplicates instead; other warnings leave no trace.
    const Case cases[] = {
        {"a plain result", "<HTML><BODY>Result: 50 out of 50 records added<BR></BODY></HTML>", "", 50, 0, {}},
        {"the login refused", "<BODY>Error: No match on eQSL_User/eQSL_Pswd for date 2024-05-01<BR>", std::string(LOGIN), 0, 0, {}},
        {"a password error after a result", "Result: 50 out of 50 records added<br>ERROR: bad password", std::string(LOGIN), 0, 0, {}},
        {"another error, scrubbed", "Error: account " + pw + " / " + http::form_encode(pw) + " locked",
         "eQSL: Error: account *** / *** locked", 0, 0, {}},
        {"another error, cut", "Error: " + long_tail, "eQSL: Error: " + std::string(293, 'x') + "…", 0, 0, {}},
        {"no result line", "<HTML>Thank you</HTML>", std::string(NOT_UNDERSTOOD), 0, 0, {}},
        {"a result line without digits", "Result: none added", std::string(NOT_UNDERSTOOD), 0, 0, {}},
        {"a duplicate that says bad record", "Result: 0 out of 1 records added<br/>Warning: Bad record: Duplicate",
         "", 0, 1, {}},
        {"a bad record", "Result: 49 out of 50<BR>Warning: Y=2024 M=05 D=01 Bad record: invalid call", "", 49, 0,
         {"Warning: Y=2024 M=05 D=01 Bad record: invalid call"}},
        {"a bad record line without warning", "Result: 1 out of 2\r\n  bad record: no band  ", "", 1, 0,
         {"bad record: no band"}},
        {"other warnings ignored", "Result: 3 out of 3<BR>Warning: slow down", "", 3, 0, {}},
        {"a later result wins", "Result: 1<BR>Result: 2 out of 2", "", 2, 0, {}},
        {"a run too large is skipped", "Result: 99999999999999999999999 then 7", "", 7, 0, {}},
        {"stray markup closers dropped", "Res>ult: 4 out of 4<p>", "", 4, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with an error expects read to throw, so its counts and problems are not looked at.
        if (!c.error.empty()) {
            EXPECT_EQ(message_of([&] { (void)read(c.answer, PASSWORD); }), c.error);
            continue;
        }
        const Reading r = read(c.answer, PASSWORD);
        EXPECT_EQ(r.added, c.added);
        EXPECT_EQ(r.duplicates, c.duplicates);
        EXPECT_EQ(r.problems, c.problems);
    }
}

// The password is masked both as typed and in its form-encoded spelling, since a server may echo
// either: "p&ss" and "p%26ss" both become ***. The limit is counted in bytes, yet a character is
// never split.
TEST(Quoting, ScrubsAndCutsAtACharacterBoundary) {
    EXPECT_EQ(quoted("pw is p&ss and p%26ss", "p&ss"), "pw is *** and ***");
    std::string text(299, 'a');
    // The text is now 301 bytes, and a cut at 300 would keep half of this letter. The cut falls
    // back to 299 and adds the ellipsis, while the last check shows that exactly 300 bytes pass
    // untouched.
    text += "ż";  // bytes 299 and 300
    EXPECT_EQ(quoted(text, "zz"), std::string(299, 'a') + "…");
    EXPECT_EQ(quoted(std::string(300, 'a'), "zz"), std::string(300, 'a'));
}

// A password holding markup is masked before the markup is removed: no piece
// of it reaches the message.
TEST_F(Answers, APasswordWithMarkupIsMaskedWhole) {
    // Each value would stop matching if tags went first: "se<b>cr</b>et" would turn into "secret",
    // "a<br>b" would be split over two lines and "<x>" would vanish.
    const std::string cases[] = {"se<b>cr</b>et", "a<br>b", "<x>", "p<q"};
    for (const std::string& pw : cases) {
        SCOPED_TRACE(pw);
        const std::string error =
            message_of([&] { (void)read("<BODY>Error: account " + pw + " locked<BR></BODY>", pw); });
        EXPECT_EQ(error, "eQSL: Error: account *** locked");
        // Problem lines take the same path as errors: they end up as the reason of a rejected
        // contact, so they need the mask as well.
        const Reading r = read("Result: 1 out of 2<BR>Warning: Bad record: " + pw + " odd", pw);
        EXPECT_EQ(r.problems, std::vector<std::string>{"Warning: Bad record: *** odd"});
    }
}

// Fixes the exact bytes of a record, where the number in each tag is the length of the value after
// it. An empty submode gives no tag at all, and 14'074'000 Hz is written in MHz as 14.074, hence
// FREQ:6.
TEST(UploadFile, GoldenRecordsAndFile) {
    model::Qso q = contact("DL1AA", "2024-05-01T12:34:56Z");
    q.submode = "";
    q.fields["PROP_MODE"] = "SAT";
    q.fields["SAT_NAME"] = "QO-100";
    q.fields["SAT_MODE"] = "SX";
    q.fields["MY_GRIDSQUARE"] = "JO90";
    // MY_GRIDSQUARE and the NOTES set by contact() are on the contact but not in the expected
    // text: only chosen fields leave the logbook. A change that lets more through breaks this
    // comparison.
    EXPECT_EQ(record(q, "Home"),
              "<CALL:5>DL1AA<QSO_DATE:8>20240501<TIME_ON:6>123456<BAND:3>20m<MODE:3>FT8<FREQ:6>14.074"
              "<RST_SENT:3>-10<RST_RCVD:3>-12<PROP_MODE:3>SAT<SAT_NAME:6>QO-100<SAT_MODE:2>SX"
              "<APP_EQSL_QTH_NICKNAME:4>Home<EOR>\n");
    model::Qso swl = contact("SP9XYZ", "2024-05-01T12:34:56Z");
    swl.mode = "MFSK";
    swl.submode = "FT4";
    swl.frequency_hz.reset();
    // With SWL set to "y" the received report is left out, in either case of the letter or not:
    // here it is lower case. The missing frequency drops FREQ in the same way, without an empty
    // tag.
    swl.fields["SWL"] = "y";
    EXPECT_EQ(record(swl, ""),
              "<CALL:6>SP9XYZ<QSO_DATE:8>20240501<TIME_ON:6>123456<BAND:3>20m<MODE:4>MFSK<SUBMODE:3>FT4"
              "<RST_SENT:3>-10<EOR>\n");
    // "Yes" is not the ADIF value, so this contact counts as an ordinary one and keeps its
    // received report.
    swl.fields["SWL"] = "Yes";
    EXPECT_NE(record(swl, "").find("<RST_RCVD:3>-12"), std::string::npos);
    // The header is one line of free text, then PROGRAMID and EOH; the records follow unchanged,
    // each bringing its own line end.
    const std::vector<std::string> records{"<CALL:1>A<EOR>\n", "<CALL:1>B<EOR>\n"};
    EXPECT_EQ(file(records), "kelvorn eQSL upload\n<PROGRAMID:7>kelvorn<EOH>\n<CALL:1>A<EOR>\n<CALL:1>B<EOR>\n");
    // eQSL's own reader sees the records as written.
    const adif::Records read_back = adif::parse_records(file(std::vector<std::string>{record(q, "Home")}), "X", false);
    ASSERT_EQ(read_back.import.qsos.size(), 1u);
    EXPECT_EQ(read_back.import.qsos[0].call, "DL1AA");
}

// Works on views built by hand, without a store, so that values the store would refuse can be
// tried too. Only "Y", after trimming blanks and ignoring case, means sent; "YES" and an empty
// value still leave the contact pending.
TEST(Pending, SentValuesAndOrder) {
    const Accounts list{{"SP1ABC", {base::Uuid::v4(), ""}}};
    struct Case {
        const char* sent;  // null: no field
        bool pending;
    };
    const Case cases[] = {{" y ", false}, {"y", false}, {"Y", false}, {"YES", true}, {"N", true},
                          {"R", true},    {"", true},   {nullptr, true}};
    std::vector<model::QsoView> held;
    for (const Case& c : cases) {
        model::Qso q = contact("DL1AA", "2024-05-01T12:00:00Z");
        if (c.sent) q.fields["EQSL_QSL_SENT"] = c.sent;
        model::QsoView v;
        v.id = base::Uuid::v4();
        v.variants.push_back(model::Variant{"head", base::Uuid::v4(), model::Change::put(q)});
        held.push_back(std::move(v));
    }
    // Neither a deleted nor a conflicting contact is counted.
    for (bool deleted : {true, false}) {
        model::QsoView v = held.front();
        v.id = base::Uuid::v4();
        (deleted ? v.deleted : v.conflict) = true;
        v.variants.push_back(v.variants.front());
        held.push_back(std::move(v));
    }
    // Restores the ascending id order in which the store gives its views. The ids are random, so
    // the order of the table says nothing about it.
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<const model::QsoView*> views;
    for (const auto& v : held) views.push_back(&v);
    // No id list means no restriction, which differs from the empty list further down: that one
    // selects nothing.
    const Pending p = pending(list, views, std::nullopt);
    std::size_t expected = 0;
    // Adds the flags up as 0 or 1; five of the eight rows are pending.
    for (const Case& c : cases) expected += c.pending;
    ASSERT_EQ(p.contacts.size(), expected);
    // Equal starts keep ascending id order.
    for (std::size_t i = 1; i < p.contacts.size(); ++i) EXPECT_LT(p.contacts[i - 1].id, p.contacts[i].id);
    for (const PendingContact& c : p.contacts) {
        const auto it = c.qso.fields.find("EQSL_QSL_SENT");
        const std::string value = it == c.qso.fields.end() ? "(none)" : it->second;
        SCOPED_TRACE(value);
        EXPECT_TRUE(value != " y " && value != "y" && value != "Y");
    }
    // The first number counts contacts whose station has an account, the second those that would
    // be pending but whose station has none. With an account for another station only, the same
    // five move from first to second.
    EXPECT_EQ(waiting(list, views), (std::pair<std::uint64_t, std::uint64_t>{expected, 0}));
    EXPECT_EQ(waiting(Accounts{{"SP9ZZZ", {}}}, views), (std::pair<std::uint64_t, std::uint64_t>{0, expected}));
    EXPECT_EQ(pending(list, views, std::vector<base::Uuid>{}).contacts.size(), 0u);
    // Choosing one id must give the same as offering only that view. The first id is random and
    // may belong to a sent contact, so the two counts are compared with each other and not with a
    // fixed number.
    EXPECT_EQ(pending(list, views, std::vector<base::Uuid>{held[0].id}).contacts.size(),
              pending(list, std::span(views).first(1), std::nullopt).contacts.size());
}

// ---- pending and send through the real transport ---------------------------

class Sending : public EqslSite {
protected:
    // One progress report; the defaulted equality lets whole sequences be compared at once.
    struct Step {
        std::size_t done, total;
        friend bool operator==(const Step&, const Step&) = default;
    };
    // Sends with a fresh Web and freshly read views, so a second run in the same test sees the
    // marks and edits made since the first. The fixed day is the one that ends up in
    // EQSL_QSLSDATE.
    Outcome run(const std::optional<std::vector<base::Uuid>>& ids = std::nullopt) {
        steps_.clear();
        Web web;
        return send(s(), web, views(), ids, "2024-05-10", [&](store::Stage stage, std::size_t done, std::size_t total) {
            // Progress of the uploads arrives under the sign stage. The store's reports under
            // other stages are dropped, so that steps_ can be compared with plain batch totals.
            if (stage == store::Stage::sign) steps_.push_back({done, total});
        });
    }
    std::vector<Step> steps_;
};

TEST_F(Sending, WhatIsPending) {
    account("SP1ABC");
    // An account has to exist on both sides: account() puts it into the logbook, this call makes
    // the fake site accept the same login.
    site_.account("SP1ABC", std::string(PASSWORD));
    struct Case {
        const char* sent;  // null: no field
        bool pending;
    };
    // The store takes only ADIF's values; blanks and case are the unit table's.
    const Case cases[] = {{"Y", false}, {"N", true}, {"R", true}, {nullptr, true}};
    std::vector<std::pair<base::Uuid, bool>> logged;
    int minute = 10;
    for (const Case& c : cases) {
        model::Qso q = contact("DL1AA", "2024-05-01T12:" + std::to_string(minute++) + ":00Z");
        if (c.sent) q.fields["EQSL_QSL_SENT"] = c.sent;
        logged.emplace_back(log(q), c.pending);
    }
    log(contact("DL2BB", "2024-05-01T13:00:00Z", "SP9ZZZ"));  // no account
    const base::Uuid gone = log(contact("DL3CC", "2024-05-01T13:00:00Z"));
    // A deleted contact belongs to neither count, although its station has an account: the totals
    // below stay at 3 and 1.
    remove(gone);
    EXPECT_EQ(waiting(accounts(s()), views()), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    const Pending p = pending(accounts(s()), views(), std::nullopt);
    ASSERT_EQ(p.contacts.size(), 3u);
    // A pending contact carries the heads it was read from. Marking relies on them later to notice
    // that the contact has changed in the meantime.
    for (const PendingContact& c : p.contacts) EXPECT_EQ(c.heads, s().raw_view(c.id).heads());
    const Outcome o = run();
    EXPECT_EQ(o.added, 3u);
    EXPECT_EQ(o.other_station, 1u);
    for (const auto& [id, was_pending] : logged) {
        if (was_pending) {
            EXPECT_EQ(field(id, "EQSL_QSL_SENT"), "Y");
            EXPECT_EQ(field(id, "EQSL_QSLSDATE"), "20240510");
        }
    }
    // The three sent contacts are marked and no longer wait; the one from SP9ZZZ was not touched
    // and is still counted as having no account.
    EXPECT_EQ(waiting(accounts(s()), views()), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
}

TEST_F(Sending, BatchesOfFiftyInStartOrderWithProgress) {
    account("SP1ABC", PASSWORD, "Home QTH");
    site_.account("SP1ABC", std::string(PASSWORD));
    std::vector<std::string> starts;
    // Logs the contacts latest first, so only a real sort by start can put DL0AA in front. For
    // example, i = 119 gives 2024-05-02T01:59 and i = 0 gives 2024-05-01T00:00.
    for (int i = 119; i >= 0; --i) {
        const std::string start = fmt::format("2024-05-{:02}T{:02}:{:02}:00Z", 1 + i / 60, (i / 60) % 24, i % 60);
        starts.push_back(start);
        log(contact(fmt::format("DL{}AA", i), start));
    }
    const Outcome o = run();
    EXPECT_EQ(o.added, 120u);
    // Then the store's own reports of the write.
    ASSERT_GE(steps_.size(), 4u);
    // One report before the first upload and one after each batch: 120 contacts go out as 50, 50
    // and 20.
    EXPECT_EQ(std::vector<Step>(steps_.begin(), steps_.begin() + 4),
              (std::vector<Step>{{0, 120}, {50, 120}, {100, 120}, {120, 120}}));
    const auto uploads = site_.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].records(), 50u);
    EXPECT_EQ(uploads[0].user, "SP1ABC");
    EXPECT_EQ(uploads[0].password, PASSWORD);
    EXPECT_EQ(uploads[0].filename, "kelvorn.adi");
    EXPECT_EQ(uploads[0].content_type, "text/plain");
    EXPECT_EQ(uploads[1].records(), 50u);
    EXPECT_EQ(uploads[2].records(), 20u);
    // Ascending start: the first record of the first upload is the earliest.
    EXPECT_NE(uploads[0].adif.find("<CALL:5>DL0AA"), std::string::npos);
    // The length in the tag keeps the search exact: "<CALL:5>DL1AA" cannot match DL11AA, whose tag
    // says 6.
    EXPECT_LT(uploads[0].adif.find("<CALL:5>DL0AA"), uploads[0].adif.find("<CALL:5>DL1AA"));
    EXPECT_NE(uploads[2].adif.find("<CALL:7>DL119AA"), std::string::npos);
    EXPECT_NE(uploads[0].adif.find("<APP_EQSL_QTH_NICKNAME:8>Home QTH"), std::string::npos);
    EXPECT_EQ(uploads[0].adif.find("STATION_CALLSIGN"), std::string::npos);
    EXPECT_EQ(waiting(accounts(s()), views()).first, 0u);
}

// Uploads follow the user name, neither the order in which accounts were added nor the start
// times: SP2XYZ was added first and has the earliest contact, yet SP1ABC goes first. A file holds
// contacts of one account only, so three contacts need two uploads.
TEST_F(Sending, AccountsInUserOrder) {
    account("SP2XYZ", "two");
    account("SP1ABC", "one");
    site_.account("SP1ABC", "one");
    site_.account("SP2XYZ", "two");
    log(contact("DL1AA", "2024-05-01T10:00:00Z", "SP2XYZ"));
    log(contact("DL2BB", "2024-05-01T11:00:00Z", "SP1ABC"));
    log(contact("DL3CC", "2024-05-01T09:00:00Z", "SP2XYZ"));
    const Outcome o = run();
    EXPECT_EQ(o.added, 3u);
    const auto uploads = site_.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].user, "SP1ABC");
    EXPECT_EQ(uploads[1].user, "SP2XYZ");
    EXPECT_EQ(uploads[1].records(), 2u);
}

// Marking happens after the last upload and for the whole run together. Sixty contacts make
// batches of 50 and 10, and when the second fails, the 50 already accepted stay unmarked as well.
TEST_F(Sending, FailuresMarkNothing) {
    account("SP1ABC");
    site_.account("SP1ABC", std::string(PASSWORD));
    for (int i = 0; i < 60; ++i) log(contact(fmt::format("DL{}AA", i), fmt::format("2024-05-01T10:{:02}:00Z", i)));
    site_.answer_with = [](const kelvorn::test::FakeEqslSite::Upload&, std::size_t index) -> std::optional<std::string> {
        if (index == 1) return "<HTML>Error: Server busy<BR></HTML>";
        return std::nullopt;
    };
    EXPECT_EQ(message_of([&] { (void)run(); }), "eQSL: Error: Server busy");
    EXPECT_EQ(waiting(accounts(s()), views()).first, 60u);

    // A contact edited while eQSL answers: the heads check refuses the batch.
    const base::Uuid edited = views().front()->id;
    // The first run used indexes 0 and 1, so 2 is the first upload of the second run. The edit
    // goes through another Store on the same profile while send waits for its answer, which leaves
    // the heads held by send out of date.
    site_.answer_with = [&](const kelvorn::test::FakeEqslSite::Upload&, std::size_t index) -> std::optional<std::string> {
        if (index == 2) {
            store::Store other = store::Store::open_with_secure_store(profile(), secure_);
            const model::QsoView v = other.raw_view(edited);
            model::Qso q = *v.qso();
            q.comment = "changed meanwhile";
            other.create_event(edited, model::Change::put(q), v.heads());
        }
        return std::nullopt;
    };
    EXPECT_NE(message_of([&] { (void)run(); }), "(no error)");
    // The stale heads of one contact stop the marking of the other 59 too. The edit itself changed
    // only the comment, so that contact is still waiting.
    EXPECT_EQ(waiting(accounts(s()), views()).first, 60u);
}

// A missing account is reported before anything else, with or without contacts to send, and
// nothing reaches the site.
TEST_F(Sending, NoAccountFailsFirst) {
    EXPECT_EQ(message_of([&] { (void)run(); }), NO_ACCOUNT);
    log(contact("DL1AA", "2024-05-01T10:00:00Z"));
    EXPECT_EQ(message_of([&] { (void)run(); }), NO_ACCOUNT);
    EXPECT_TRUE(site_.uploads().empty());
    account("SP1ABC");
    // DL1AA is pending by now, but the empty list selects nothing: the outcome is all zeros and no
    // request is made.
    const Outcome none = run(std::vector<base::Uuid>{});
    EXPECT_EQ(none, Outcome{});
    EXPECT_TRUE(site_.uploads().empty());
}

// A problem in a batch does not tell which contact it belongs to, so the 50 contacts are sent
// again one at a time, making 51 uploads. Alone, BAD1 is refused once more and becomes the
// rejected one; the others come back as duplicates because the batch had already added them, and
// that counts as sent.
TEST_F(Sending, ABadRecordGoesOutAlone) {
    account("SP1ABC");
    site_.account("SP1ABC", std::string(PASSWORD));
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back(log(contact(i == 7 ? "BAD1" : fmt::format("DL{}AA", i), fmt::format("2024-05-01T10:{:02}:00Z", i))));
    site_.answer_with = [](const kelvorn::test::FakeEqslSite::Upload& u, std::size_t index) -> std::optional<std::string> {
        if (index == 0) return "Result: 49 out of 50 records added<BR>Warning: Y=2024 M=05 D=01 BAD1 Bad record: invalid call<BR>";
        if (u.adif.find("BAD1") != std::string::npos)
            return "Result: 0 out of 1 records added<BR>Warning: Y=2024 M=05 D=01 BAD1 Bad record: invalid call<BR>";
        return "Result: 0 out of 1 records added<BR>Warning: Y=2024 M=05 D=01 Bad record: Duplicate<BR>";
    };
    const Outcome o = run();
    EXPECT_EQ(site_.uploads().size(), 51u);
    // The batch's counts stay; the lone duplicates add nothing.
    EXPECT_EQ(o.added, 49u);
    EXPECT_EQ(o.duplicates, 0u);
    ASSERT_EQ(o.rejected.size(), 1u);
    EXPECT_EQ(o.rejected[0], (Rejected{ids[7], "BAD1", "Warning: Y=2024 M=05 D=01 BAD1 Bad record: invalid call"}));
    // The rejected contact keeps no sent value, so it is pending again in the next run.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(field(ids[i], "EQSL_QSL_SENT"), i == 7 ? "" : "Y");
    // Fixes the JSON form with its keys in alphabetical order; the id is written as text.
    EXPECT_EQ(json::to_text(json::to_value(o)),
              R"({"added":49,"duplicates":0,"other_station":0,"rejected":[{"call":"BAD1","id":")" + ids[7].to_string() +
                  R"(","reason":"Warning: Y=2024 M=05 D=01 BAD1 Bad record: invalid call"}]})");
}

// The batch names no bad record, but 47 added and no duplicates do not account for 50 contacts.
// That gap alone is enough to send them one by one.
TEST_F(Sending, ShortCountsGoOneByOne) {
    account("SP1ABC");
    site_.account("SP1ABC", std::string(PASSWORD));
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(log(contact(fmt::format("DL{}AA", i), fmt::format("2024-05-01T10:{:02}:00Z", i))));
    site_.answer_with = [](const kelvorn::test::FakeEqslSite::Upload&, std::size_t index) -> std::optional<std::string> {
        if (index == 0) return "Result: 47 out of 50 records added<BR>";
        // Index 0 is the batch, so index 5 is the fifth single upload and belongs to ids[4].
        if (index == 5) return "<HTML>Result: 0 out of 1 records added<BR></HTML>";
        return std::nullopt;
    };
    const Outcome o = run();
    EXPECT_EQ(site_.uploads().size(), 51u);
    ASSERT_EQ(o.rejected.size(), 1u);
    EXPECT_EQ(o.rejected[0].id, ids[4]);
    // Without a problem line to quote, the reason is the answer itself with its markup removed.
    EXPECT_EQ(o.rejected[0].reason, "Result: 0 out of 1 records added");
    // Unlike lone duplicates, contacts newly added on their own do raise the count: 47 from the
    // batch and 49 from the single uploads.
    EXPECT_EQ(o.added, 47u + 49u);
    EXPECT_EQ(field(ids[4], "EQSL_QSL_SENT"), "");
    EXPECT_EQ(field(ids[5], "EQSL_QSL_SENT"), "Y");
}

// ---- the transport on loopback ----------------------------------------------

class Transport : public EqslSite {
protected:
    // Takes over the upload address, because a suite's routes are registered before the site's.
    // The handler answers according to the mode the test has set and does not look at the request.
    void routes(httplib::SSLServer& server) override {
        server.Post("/qslcard/ImportADIF.cfm", [this](const httplib::Request&, httplib::Response& res) {
            // Sockets order the test's writes before the handler's reads, but
            // the race detector does not see them: the mode is read under a lock.
            const std::string mode_ = mode();
            if (mode_ == "302") {
                res.status = 302;
                // A client that followed this would leave for another host; the test expects the
                // 302 to be reported as an error.
                res.set_header("Location", "https://elsewhere.test/");
            } else if (mode_ == "503") {
                res.status = 503;
            } else if (mode_ == "cap" || mode_ == "cap+1") {
                std::string body = "Result: 1 out of 1 records added<BR>";
                // Pads a valid answer with blanks to exactly the cap, or one byte beyond it, so
                // only the size can make the difference.
                body.resize(ANSWER_CAP + (mode_ == "cap+1" ? 1 : 0), ' ');
                res.set_content(body, "text/html");
            } else if (mode_ == "stall") {
                server_->stall();
            } else if (mode_ == "latin1") {
                // The byte E9 is é in Latin-1 but not valid UTF-8 in this place, which forces the
                // transport to repair the text.
                res.set_content("Result: 1 out of 1 records added \xE9t\xE9<BR>Error: caf\xE9", "text/html");
            } else {
                res.set_content("Result: 1 out of 1 records added", "text/html");
            }
        });
    }
    void set_mode(std::string m) {
        std::lock_guard lock(mode_mutex_);
        mode_value_ = std::move(m);
    }
    std::string mode() {
        std::lock_guard lock(mode_mutex_);
        return mode_value_;
    }
    // Guards mode_value_, which the test's thread writes and the server's handler reads.
    std::mutex mode_mutex_;
    std::string mode_value_ = "ok";
};

TEST_F(Transport, TheExactBody) {
    // Web takes its boundary from a maker of ids, so a fixed id makes the whole body predictable.
    // The boundary is "kelvorn-" and the id without its hyphens.
    const base::Uuid fixed = base::Uuid::parse("0f8b3a52-9c1d-4e2f-8a7b-6c5d4e3f2a1b");
    Web web([&] { return fixed; });
    const std::string adif = file(std::vector<std::string>{"<CALL:5>DL1AA<EOR>\n"});
    EXPECT_EQ(web.upload("SP1ABC", PASSWORD, adif), "Result: 1 out of 1 records added");
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 1u);
    const std::string b = "kelvorn-0f8b3a529c1d4e2f8a7b6c5d4e3f2a1b";
    // Compared as one string because order, line ends and the closing "--" all matter in a
    // multipart body. The password goes in raw, with its blanks, & and %, since multipart values
    // are not form-encoded.
    EXPECT_EQ(seen[0].body, "--" + b + "\r\nContent-Disposition: form-data; name=\"EQSL_USER\"\r\n\r\nSP1ABC\r\n--" + b +
                                "\r\nContent-Disposition: form-data; name=\"EQSL_PSWD\"\r\n\r\n" + std::string(PASSWORD) +
                                "\r\n--" + b +
                                "\r\nContent-Disposition: form-data; name=\"Filename\"; filename=\"kelvorn.adi\"\r\n"
                                "Content-Type: text/plain\r\n\r\n" +
                                adif + "\r\n--" + b + "--\r\n");
    EXPECT_EQ(seen[0].target, "/qslcard/ImportADIF.cfm");
    EXPECT_EQ(seen[0].header(std::string(kelvorn::test::HttpsServer::MULTIPART_TYPE)), "multipart/form-data; boundary=" + b);
    // Runs the same bytes through the fake site's own parser, on which the Sending tests rely when
    // they look at user, password and records.
    kelvorn::test::FakeEqslSite::Upload parsed;
    parsed.raw = seen[0].body;
    kelvorn::test::FakeEqslSite::parse_form("multipart/form-data; boundary=" + b, parsed);
    EXPECT_EQ(parsed.user, "SP1ABC");
    EXPECT_EQ(parsed.password, PASSWORD);
    EXPECT_EQ(parsed.filename, "kelvorn.adi");
    EXPECT_EQ(parsed.content_type, "text/plain");
    EXPECT_EQ(parsed.adif, adif);
    EXPECT_EQ(seen[0].header("User-Agent"), std::string(http::USER_AGENT));
    // The connection goes to loopback, but the request still names the host it was meant for.
    EXPECT_EQ(seen[0].header("Host"), "www.eqsl.test");
    EXPECT_FALSE(seen[0].has("Expect"));
    EXPECT_EQ(boundary_of(fixed), b);
}

// Statuses other than success are named in the message, while a stall ends at the seam's timeout
// of 3 seconds and reads like a failed connection.
TEST_F(Transport, StatusCapAndFailures) {
    Web web;
    struct Case {
        const char* mode;
        std::string message;  // empty: read
    };
    const Case cases[] = {
        {"302", "eQSL answered with error 302 Found."},
        {"503", "eQSL answered with error 503 Service Unavailable."},
        {"cap", ""},
        {"cap+1", "eQSL answer too large"},
        {"stall", std::string(UNREACHABLE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode(c.mode);
        std::string got;
        const std::string m = message_of([&] { got = web.upload("SP1ABC", PASSWORD, "x"); });
        if (c.message.empty()) {
            EXPECT_EQ(m, "(no error)");
            // The cap is inclusive: an answer of exactly that size arrives whole, and one more
            // byte is refused instead of being cut.
            EXPECT_EQ(got.size(), ANSWER_CAP);
        } else {
            EXPECT_EQ(m, c.message);
        }
    }
    set_mode("latin1");
    const std::string text = web.upload("SP1ABC", PASSWORD, "x");
    EXPECT_TRUE(base::valid_utf8(text));
    // Bytes that are not UTF-8 become U+FFFD, so the answer can still be read and its error line
    // quoted.
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(message_of([&] { (void)read(text, PASSWORD); }), "eQSL: Error: caf\xEF\xBF\xBD");
}

TEST_F(Transport, NoConnectionNoTrustedCertificate) {
    Web web;
    http::Seam closed = server_->seam(*ca_);
    // Sends the host to a port where nobody listens, so the connection itself fails. Changing the
    // seam here needs no undoing, as TearDown clears it.
    closed.loopback["www.eqsl.test"] = kelvorn::test::closed_port();
    http::set_seam(closed);
    EXPECT_EQ(message_of([&] { (void)web.upload("SP1ABC", PASSWORD, "x"); }), UNREACHABLE);
    const kelvorn::test::TestCa stranger("stranger");
    http::Seam untrusted = server_->seam(*ca_);
    // The server is running and reachable, but its certificate comes from a different authority
    // than the one the client is told to accept. Upload and inbox must both fail, with the same
    // text as for a closed port.
    untrusted.ca_file = stranger.ca();
    http::set_seam(untrusted);
    EXPECT_EQ(message_of([&] { (void)web.upload("SP1ABC", PASSWORD, "x"); }), UNREACHABLE);
    EXPECT_EQ(message_of([&] { (void)web.inbox("SP1ABC", PASSWORD, ""); }), UNREACHABLE);
}

}  // namespace
}  // namespace kelvorn::eqsl::test
