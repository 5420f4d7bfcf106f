// Reading, trashing and correcting logged contacts, the call context, the
// contact pages and the map of a profile.
#include "field/commands.hpp"
#include "i18n/i18n.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::field::test {
namespace {

// Fixture for changing contacts that are already logged. A trash or correct request names the
// heads its sender last read, and an accepted change replaces them, so a test must read the heads
// again before each further change.
class FieldContacts : public FieldTest {
protected:
    // The array is returned as JSON text because the requests take it unquoted as the value of
    // `expected_heads`.
    std::string heads_of(const base::Uuid& id) {
        json::Value heads = json::Value::array();
        for (const std::string& h : store_->view(id).heads()) heads.push(json::Value(h));
        return json::to_text(heads);
    }
    // Body and heads are pasted in as they are, so both must already be JSON. The doubled braces
    // are fmt's way to write single ones.
    std::string correction(std::string_view body, const base::Uuid& id, const std::string& heads) {
        return fmt::format(R"({{"command":"correct","id":"{}","expected_heads":{},"correction":{}}})", id.to_string(),
                           heads, body);
    }
    // Reads the contact back from the store instead of the command's answer, so the expectations
    // check what was saved.
    model::Qso now(const base::Uuid& id) { return *store_->view(id).qso(); }
};

TEST_F(FieldContacts, CorrectionsTrimAndCaseAndNeedTheCurrentHeads) {
    model::Qso q = qso("DL2XYZ", "2025-03-01T10:00:00Z", park_);
    q.fields["NAME"] = "Jan";
    const base::Uuid id = write({q}).front();
    // Kept from before the correction so that it can be sent again below as a stale set.
    const std::string heads = heads_of(id);
    // The call is trimmed and raised to upper case. The locator is trimmed too, but gets
    // upper-case leading characters and a lower-case last pair: "  jo91AB " becomes "JO91ab". A
    // name of two spaces removes the stored NAME instead of saving a blank.
    ok(correction(R"({"call": " ok1ab ", "rst_sent": " 57 ", "rst_rcvd": "55 ", "gridsquare": "  jo91AB ",
        "name": "  ", "qth": " Kraków ", "comment": " as sent ", "with": "SP2X"})", id, heads));
    const model::Qso c = now(id);
    EXPECT_EQ(c.call, "OK1AB");
    EXPECT_EQ(c.rst_sent, "57");
    EXPECT_EQ(c.rst_rcvd, "55");
    EXPECT_EQ(c.gridsquare, "JO91ab");
    EXPECT_FALSE(c.fields.contains("NAME"));
    EXPECT_EQ(c.fields.at("QTH"), "Kraków");
    // The comment is the exception among these texts: its outer spaces are kept.
    EXPECT_EQ(c.comment, " as sent ");
    EXPECT_FALSE(c.fields.contains("APP_KELVORN_SWL_WITH")) << "not a listening report: `with` is ignored";
    // The heads read before the correction are stale now; nothing changes.
    const std::string dump = collection_support::rows_of(conn(), "SELECT id, json FROM views");
    EXPECT_EQ(refused(correction(R"({"call": "X", "rst_sent": "", "rst_rcvd": "", "gridsquare": "", "name": "",
        "qth": "", "comment": ""})", id, heads)),
              "stale or incomplete heads: read QSO and explicitly select current heads");
    EXPECT_EQ(refused(fmt::format(R"({{"command":"trash","id":"{}","expected_heads":{}}})", id.to_string(), heads)),
              "stale or incomplete heads: read QSO and explicitly select current heads");
    // Comparing each view's id and JSON with the earlier dump would reveal a refused correction or
    // trashing that had still written something.
    EXPECT_EQ(collection_support::rows_of(conn(), "SELECT id, json FROM views"), dump);
}

TEST_F(FieldContacts, AListeningReportKeepsTheOtherStationsCall) {
    store_->write_setting("listener", "yes");
    model::Qso q = qso("DL2XYZ", "2025-03-01T10:00:00Z", park_);
    // The SWL field marks this contact as a listening report, which the contact of the previous
    // test was not, so here `with` takes effect.
    q.fields["SWL"] = "y";
    q.fields["APP_KELVORN_SWL_WITH"] = "SP2XYZ";
    const base::Uuid id = write({q}).front();
    // The placeholder is replaced by raw text, so the value put there must be JSON itself, either
    // a quoted string or a bare null.
    constexpr std::string_view BODY = R"({"call": "DL2XYZ", "rst_sent": "", "rst_rcvd": "", "gridsquare": "",
        "name": "", "qth": "", "comment": "", "with": %s})";
    // Heads are read again at each call, since an accepted correction has made the previous ones
    // stale.
    auto with = [&](std::string_view value) {
        std::string body(BODY);
        body.replace(body.find("%s"), 2, value);
        return correction(body, id, heads_of(id));
    };
    ok(with(R"(" ok1ab ")"));
    EXPECT_EQ(now(id).fields.at("APP_KELVORN_SWL_WITH"), "OK1AB");
    ok(with(R"(null)"));
    EXPECT_EQ(now(id).fields.at("APP_KELVORN_SWL_WITH"), "OK1AB") << "no `with`, no change";
    // Trimming reaches the ends only, so the space inside "SP 2" remains and the call is refused.
    EXPECT_EQ(refused(with(R"("SP 2")")), "Znak korespondenta: litery, cyfry i /.");
    // Blank and null differ: null leaves the stored call alone, while a text that trims to nothing
    // erases it.
    ok(with(R"("  ")"));
    EXPECT_FALSE(now(id).fields.contains("APP_KELVORN_SWL_WITH"));
}

TEST_F(FieldContacts, OnlyALiveContactIsShownTrashedOrCorrected) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid id = write({qso("DL2XYZ", "2025-03-01T10:00:00Z", park_)}).front();
    const json::Value shown = ok(fmt::format(R"({{"command":"contact","id":"{}"}})", id.to_string()));
    EXPECT_EQ(shown.find("id")->as_string(), id.to_string());
    const json::Value trashed =
        ok(fmt::format(R"({{"command":"trash","id":"{}","expected_heads":{}}})", id.to_string(), heads_of(id)));
    EXPECT_EQ(json::to_text(trashed), R"({"trashed":")" + id.to_string() + R"("})");
    // These requests are built after the trashing and carry freshly read heads, so the refusal
    // comes from the contact's state and not from stale heads.
    for (const std::string& text :
         {fmt::format(R"({{"command":"contact","id":"{}"}})", id.to_string()),
          fmt::format(R"({{"command":"trash","id":"{}","expected_heads":{}}})", id.to_string(), heads_of(id)),
          correction(R"({"call": "X", "rst_sent": "", "rst_rcvd": "", "gridsquare": "", "name": "", "qth": "",
              "comment": ""})", id, heads_of(id))})
        EXPECT_EQ(refused(text), "contact is deleted or in conflict") << text;
    // An id that was never written gets its own message, distinct from the one for a trashed
    // contact.
    EXPECT_EQ(refused(fmt::format(R"({{"command":"contact","id":"{}"}})", base::Uuid::v4().to_string())),
              "QSO not found");
}

class FieldContext : public FieldTest {
protected:
    // The call goes through the JSON writer, which quotes and escapes it, so a test can pass plain
    // text.
    json::Value context(std::string_view call) {
        return ok(fmt::format(R"({{"command":"context","call":{}}})", json::to_text(json::Value(call))));
    }
    std::uint64_t of(const json::Value& v, const char* key) { return v.find(key)->as_u64(); }
};

TEST_F(FieldContext, CountsByBaseCallWorkedBeforeByExactCall) {
    // A blank call is answered with zeros and an empty list, not refused.
    EXPECT_EQ(json::to_text(context("  ")), R"({"b4":0,"count":0,"in_activation":0,"recent":[],"today":0})");
    // The refused calls are one of 33 letters, one with a hyphen, one with an inner space and one
    // with a letter outside ASCII. Each is tried in both languages because the message is
    // translated.
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        for (std::string_view bad : {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG", "SP-1234", "SP1 ABC", "SP1ABÓ"})
            EXPECT_EQ(refused(fmt::format(R"({{"command":"context","call":"{}"}})", bad)),
                      english ? "invalid callsign" : "nieprawidłowy znak wywoławczy")
                << bad;
    }
    // The loop ends with English switched on, and that setting lives outside this test object, so
    // it is put back by hand.
    i18n::set_english(false);
    // The station settings: 20 m SSB (the context of no activation).
    operating::Operating o;
    o.station_callsign = "SP1ABC";
    o.band = "20m";
    o.mode = "SSB";
    store_->set_operating(o);

    model::Qso cw = qso("DL2XYZ", "2025-03-01T09:00:00Z");
    cw.mode = "CW";
    model::Qso forty = qso("DL2XYZ", "2025-03-01T09:30:00Z");
    forty.band = "40m";
    model::Qso portable = qso("DL2XYZ/P", "2025-03-01T08:00:00Z");
    model::Qso longer = qso("DL2XYZA", "2025-03-01T08:00:00Z");
    // Eight contacts are written. The base call DL2XYZ covers the three plain ones, the CW one,
    // the 40 m one and the portable one, which makes 6; DL2XYZA is a different call and the last
    // contact is trashed. Worked before also needs the exact call, band and mode, which leaves 3,
    // and two of those were made on March 1.
    const std::vector<base::Uuid> ids = write({
        qso("DL2XYZ", "2025-03-01T10:00:00Z", park_),    // b4, today under Park
        qso("DL2XYZ", "2025-03-01T11:00:00Z", summit_),  // b4, today under Summit
        qso("DL2XYZ", "2025-02-28T23:59:59Z", park_),    // b4, yesterday
        cw, forty, portable, longer,
        qso("DL2XYZ", "2025-03-01T12:00:00Z"),           // trashed below
    });
    // The state is set directly in the table, so the row stays but must drop out of the numbers.
    // Were it still counted, `count` would be 7 and `b4` 4.
    conn().execute("UPDATE views SET state=1 WHERE id='" + ids.back().to_string() + "'");

    const json::Value none = context("dl2xyz");
    EXPECT_EQ(of(none, "count"), 6u) << "the base call: /P counts, DL2XYZA does not";
    EXPECT_EQ(of(none, "b4"), 3u);
    EXPECT_EQ(of(none, "today"), 2u);
    EXPECT_EQ(of(none, "in_activation"), 0u);
    const json::Array& recent = none.find("recent")->as_array();
    ASSERT_EQ(recent.size(), 6u);
    // The list runs newest first. The trashed contact of 12:00 would stand here if it were not
    // left out.
    EXPECT_EQ(recent[0].find("qso")->find("start_utc")->as_string(), "2025-03-01T11:00:00Z");
    // A portable suffix is accepted: the same listing, worked before as itself.
    const json::Value portable_call = context("DL2XYZ/P");
    EXPECT_EQ(of(portable_call, "count"), 6u);
    EXPECT_EQ(*portable_call.find("recent"), *none.find("recent"));
    // Only the 08:00 contact was made with DL2XYZ/P itself, so `b4` is 1 although the listing is
    // the same.
    EXPECT_EQ(of(portable_call, "b4"), 1u);

    // With an activation of Park current: today only under Park, its draft's context.
    const std::string a = start(park_);
    // The new contact raises `count` to 7 and `b4` to 4. `today` stays at 2, because it gains this
    // contact but loses the 11:00 one, which was made under Summit.
    write({qso("DL2XYZ", "2025-03-01T13:00:00Z", park_, base::Uuid::parse(a))});
    const json::Value in = context("DL2XYZ");
    EXPECT_EQ(of(in, "count"), 7u);
    EXPECT_EQ(of(in, "in_activation"), 1u);
    EXPECT_EQ(of(in, "b4"), 4u);
    EXPECT_EQ(of(in, "today"), 2u);
    // The saved draft's mode takes the place of SSB in the comparison, so the 09:00 CW contact is
    // the one still worked before. The draft has to be saved first, as the request itself carries
    // only a call.
    Draft cw_draft = current_draft();
    cw_draft.operating.mode = "CW";
    ASSERT_TRUE(save(cw_draft).ok);
    EXPECT_EQ(of(context("DL2XYZ"), "b4"), 1u);
}

class FieldPages : public FieldTest {
protected:
    // Offset and limit are written unchecked, so tests can send values out of range. Query and
    // locator pass through the JSON writer, and without a profile the page is Park's.
    std::string page(std::uint64_t offset, std::uint64_t limit, std::string_view query, std::string_view grid,
                     bool squares, const base::Uuid* profile = nullptr) {
        return fmt::format(R"({{"command":"contacts","profile":"{}","offset":{},"limit":{},"query":{},"grid":{},)"
                           R"("squares":{}}})",
                           (profile ? *profile : park_).to_string(), offset, limit, json::to_text(json::Value(query)),
                           json::to_text(json::Value(grid)), squares ? "true" : "false");
    }
    // Calls keep the order of the answer, so comparing them checks the sorting as well as the
    // filter.
    std::vector<std::string> calls(const json::Value& answer) {
        std::vector<std::string> out;
        for (const json::Value& c : answer.find("contacts")->as_array())
            out.push_back(c.find("qso")->find("call")->as_string());
        return out;
    }
};

TEST_F(FieldPages, LimitsAreCheckedBeforeAnyWork) {
    // Each value lies just past its limit: a page holds 1 to 100 contacts, the offset ends at
    // 1,000,000, the query at 128 characters and the locator at 8. The query of 129 spaces shows
    // that the length is measured before trimming.
    const std::pair<std::string, std::string> refusals[] = {
        {page(0, 0, "", "", false), "invalid contact page"},
        {page(0, 101, "", "", false), "invalid contact page"},
        {page(1'000'001, 1, "", "", false), "invalid contact page"},
        {page(0, 1, std::string(129, ' '), "", false), "invalid contact filter"},
        {page(0, 1, "", "JO91ABCDE", false), "invalid contact filter"},
    };
    for (const auto& [text, message] : refusals) EXPECT_EQ(refused(text), message) << text;
    // The largest accepted values together. Blank filters of full length pass, and an empty
    // logbook gives a total of 0 instead of a refusal.
    EXPECT_EQ(ok(page(1'000'000, 100, std::string(128, ' '), "        ", false)).find("total")->as_u64(), 0u);
}

TEST_F(FieldPages, TextAndLocatorFiltersAndTheirOrder) {
    model::Qso jan = qso("OK1AB", "2025-03-01T10:00:00Z", park_);
    jan.fields["NAME"] = "Piotr Jan";
    jan.fields["QTH"] = "Kraków";
    jan.gridsquare = "JO91AB";
    model::Qso square = qso("DL2XYZ", "2025-03-01T11:00:00Z", park_);
    // Stored in lower case and with four characters, to check that matching ignores case and that
    // a short locator differs from a longer one in the same square.
    square.gridsquare = "jo91";
    model::Qso tie_a = qso("SP2A", "2025-03-01T09:00:00Z", park_);
    model::Qso tie_b = qso("SP2B", "2025-03-01T09:00:00Z", park_);
    // The last contact belongs to Summit, so Park's total is 4, not 5.
    std::vector<base::Uuid> ids = write({jan, square, tie_a, tie_b, qso("SP9ELSE", "2025-03-01T12:00:00Z", summit_)});

    const json::Value all = ok(page(0, 100, "", "", false));
    EXPECT_EQ(all.find("total")->as_u64(), 4u);
    std::vector<std::string> by_time = calls(all);
    ASSERT_EQ(by_time.size(), 4u);
    EXPECT_EQ(by_time[0], "DL2XYZ");
    EXPECT_EQ(by_time[1], "OK1AB");
    // The same start: descending UUID text.
    const bool a_first = ids[2].to_string() > ids[3].to_string();
    EXPECT_EQ(by_time[2], a_first ? "SP2A" : "SP2B");

    // The words are looked for separately and may match different fields: "jan" is found in the
    // name and "kr" in the town. Both must be present.
    EXPECT_EQ(calls(ok(page(0, 100, " jan kr ", "", false))), std::vector<std::string>{"OK1AB"});
    // Case is folded for letters outside ASCII too, so "Ó" finds "ó".
    EXPECT_EQ(calls(ok(page(0, 100, "KRAKÓW", "", false))), std::vector<std::string>{"OK1AB"});
    EXPECT_EQ(calls(ok(page(0, 100, "jo91", "", false))), (std::vector<std::string>{"DL2XYZ", "OK1AB"}));
    // With `squares` on, the first four characters of the stored locator are compared, so "jo91"
    // finds both contacts. With it off the whole locator must be equal. That is why "jo91ab" finds
    // nothing with squares on and OK1AB with squares off.
    EXPECT_EQ(calls(ok(page(0, 100, "", " jo91 ", true))), (std::vector<std::string>{"DL2XYZ", "OK1AB"}));
    EXPECT_EQ(calls(ok(page(0, 100, "", "jo91", false))), std::vector<std::string>{"DL2XYZ"});
    EXPECT_TRUE(calls(ok(page(0, 100, "", "jo91ab", true))).empty());
    EXPECT_EQ(calls(ok(page(0, 100, "", "jo91ab", false))), std::vector<std::string>{"OK1AB"});
    // Paging keeps the total.
    const json::Value second = ok(page(1, 2, "", "", false));
    EXPECT_EQ(second.find("total")->as_u64(), 4u);
    EXPECT_EQ(calls(second), (std::vector<std::string>{"OK1AB", by_time[2]}));
}

TEST_F(FieldPages, TheTextFunctionLowersItsFirstArgumentOnly) {
    register_contains(conn());
    EXPECT_EQ(count("SELECT kelvorn_contains('Kraków', 'kraków')"), 1);
    // The second argument is compared as given, so whoever calls the function must lower it first.
    EXPECT_EQ(count("SELECT kelvorn_contains('Kraków', 'KRAKÓW')"), 0);
    // The dotted capital İ lowers to two code points, an i and a combining dot, and the searched
    // text is spelled the same way.
    EXPECT_EQ(count("SELECT kelvorn_contains('İstanbul', 'i̇stan')"), 1);
    EXPECT_EQ(count("SELECT kelvorn_contains('x', '')"), 1);
    // A null or a number raises an error instead of counting as no match.
    EXPECT_THROW((void)count("SELECT kelvorn_contains(NULL, 'a')"), Error);
    EXPECT_THROW((void)count("SELECT kelvorn_contains('a', 1)"), Error);
}

TEST_F(FieldPages, TheMapGroupsByCallAndLocator) {
    // These two locators differ in case alone and must fall into one group.
    model::Qso lower = qso("DL2XYZ", "2025-03-01T10:00:00Z", park_);
    lower.gridsquare = "jo91ab";
    model::Qso upper = qso("DL2XYZ", "2025-03-01T11:00:00Z", park_);
    upper.gridsquare = "JO91AB";
    model::Qso nowhere = qso("OK1AB", "2025-03-01T09:00:00Z", park_);
    model::Qso other = qso("SP9X", "2025-03-01T09:00:00Z", summit_);
    other.gridsquare = "KO00";
    write({lower, upper, nowhere, other});
    const json::Value map = ok(fmt::format(R"({{"command":"map","profile":"{}"}})", park_.to_string()));
    EXPECT_EQ(map.find("profile_total")->as_u64(), 3u);
    EXPECT_EQ(map.find("unlocated")->as_u64(), 1u);
    // `total` adds the contacts behind the returned points to those without a locator: 2 + 1 = 3.
    // It equals `profile_total` as long as no group is cut off.
    EXPECT_EQ(map.find("total")->as_u64(), 3u);
    EXPECT_FALSE(map.find("limited")->as_bool());
    const json::Array& points = map.find("stations")->as_array();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].find("grid")->as_string(), "JO91ab");
    EXPECT_EQ(points[0].find("count")->as_u64(), 2u);
    EXPECT_EQ(points[0].find("call")->as_string(), "DL2XYZ");
    // The point shows the tidied locator "JO91ab", while its row carries the contact as stored,
    // here the one of 11:00.
    EXPECT_EQ(points[0].find("row")->find("variants")->as_array()[0].find("change")->find("qso")->find("gridsquare")->as_string(),
              "JO91AB")
        << "the row of the group's newest contact";
    EXPECT_EQ(points[0].find("row")->find("variants")->as_array().size(), 1u);
}

TEST_F(FieldPages, AMapOfMoreGroupsThanPointsIsCut) {
    std::vector<model::Qso> many;
    // Each call differs, so the 5000 contacts make 5000 groups of one. Starts are a second apart,
    // from 00:00:00 to 01:23:19 for SP4999A.
    for (int i = 0; i < 5000; ++i) {
        model::Qso q = qso(fmt::format("SP{}A", i), fmt::format("2025-03-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60), park_);
        q.gridsquare = "JO91";
        many.push_back(std::move(q));
    }
    // The newest contact of all has no locator, so it is counted as unlocated and does not become
    // the first point.
    many.push_back(qso("OK1AB", "2025-03-01T23:00:00Z", park_));
    write(std::move(many));
    const json::Value map = ok(fmt::format(R"({{"command":"map","profile":"{}"}})", park_.to_string()));
    EXPECT_TRUE(map.find("limited")->as_bool());
    EXPECT_EQ(map.find("stations")->as_array().size(), 4096u);
    EXPECT_EQ(map.find("profile_total")->as_u64(), 5001u);
    EXPECT_EQ(map.find("unlocated")->as_u64(), 1u);
    // After the cut, 4096 points of one contact each plus the unlocated one make 4097, while
    // `profile_total` still reports 5001.
    EXPECT_EQ(map.find("total")->as_u64(), 4097u);
    EXPECT_EQ(map.find("stations")->as_array()[0].find("call")->as_string(), "SP4999A") << "newest first";
}

}  // namespace
}  // namespace kelvorn::field::test
