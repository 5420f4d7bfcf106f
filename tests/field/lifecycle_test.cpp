// Activations and their one draft on a real store, as one script: each step's
// answer, and after each refusal every row field mode keeps unchanged.
#include <string>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::field::test {
namespace {

class Lifecycle : public FieldTest {};

TEST_F(Lifecycle, AFreshLogbookHasNoActivation) {
    const json::Value s = ok(R"({"command": "state"})");
    EXPECT_EQ(s.find("revision")->as_i64(), 0);
    EXPECT_EQ(s.find("profiles")->as_array().size(), 2u);
    EXPECT_TRUE(s.find("sessions")->as_array().empty());
    EXPECT_TRUE(s.find("current")->is_null());
    EXPECT_TRUE(s.find("draft")->is_null());
    EXPECT_TRUE(s.find("recent")->as_array().empty());
    EXPECT_TRUE(s.find("progress")->as_array().empty());
    EXPECT_EQ(s.find("count")->as_u64(), 0u);
    EXPECT_EQ(s.find("today")->as_u64(), 0u);
    // Pausing or finishing nothing is no fault and changes nothing.
    const std::string before = rows();
    EXPECT_EQ(ok(R"({"command": "pause"})"), s);
    EXPECT_EQ(ok(R"({"command": "finish"})"), s);
    EXPECT_EQ(rows(), before);
}

TEST_F(Lifecycle, TheScript) {
    const kelvorn::test::InEnglish in_english;
    // start A: current, with a blank draft of its profile's reports.
    const std::string a = start(park_);
    Draft da = current_draft();
    EXPECT_EQ(da.revision, 0u);
    EXPECT_EQ(da.entry.rst_sent, "59");
    EXPECT_EQ(*meta("field/current"), "\"" + a + "\"");
    const json::Value sa = json::parse(*meta("field/session/" + a));
    EXPECT_EQ(sa.find("name")->as_string(), "Park");
    EXPECT_EQ(sa.find("started_at")->as_string(), "2025-03-01T18:04:05Z");
    EXPECT_EQ(sa.find("profile_id")->as_string(), park_.to_string());

    // save_draft twice with one body: the second answers the stored revision r+1.
    da.entry.call = "DL2XYZ";
    const Outcome first = save(da);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.answer.find("draft")->find("revision")->as_u64(), 1u);
    const std::string after_first = rows();
    const Outcome again = save(da);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.answer, first.answer);
    EXPECT_EQ(rows(), after_first);
    // An older revision, another activation's draft, one byte too many.
    da.entry.call = "OK1AB";
    EXPECT_EQ(refused(fmt::format(R"({{"command":"save_draft","draft":{}}})", json::compact(da))),
              "draft changed; reload before editing");
    Draft elsewhere = current_draft();
    elsewhere.activation_id = base::Uuid::v4();
    EXPECT_EQ(refused(fmt::format(R"({{"command":"save_draft","draft":{}}})", json::compact(elsewhere))),
              "activation changed; draft was kept in its original activation");
    Draft big = current_draft();
    big.entry.comment.clear();
    big.entry.comment.resize(DRAFT_MAX_BYTES - json::compact(big).size(), 'x');
    ASSERT_EQ(json::compact(big).size(), DRAFT_MAX_BYTES);
    Draft over = big;
    over.entry.comment += 'x';
    EXPECT_EQ(refused(fmt::format(R"({{"command":"save_draft","draft":{}}})", json::compact(over))),
              "draft exceeds 32 KiB");
    // Unknown keys of the draft are dropped before it is measured.
    std::string padded = json::compact(big);
    padded.insert(1, R"("later":")" + std::string(100, 'p') + R"(",)");
    const Outcome exact = run(fmt::format(R"({{"command":"save_draft","draft":{}}})", padded));
    EXPECT_TRUE(exact.ok) << exact.message;
    Draft cleared = current_draft();
    cleared.entry = blank(base::Uuid::v4(), cleared.operating).entry;
    ASSERT_TRUE(save(cleared).ok);
    const std::string draft_a = *meta("field/draft/" + a);

    // start B pauses A with its draft intact; B has a blank draft of revision 0.
    const std::string b = start(summit_);
    EXPECT_EQ(json::parse(*meta("field/session/" + a)).find("phase")->as_string(), "paused");
    EXPECT_EQ(*meta("field/draft/" + a), draft_a);
    Draft db = current_draft();
    EXPECT_EQ(db.activation_id.to_string(), b);
    EXPECT_EQ(db.revision, 0u);
    const json::Value both = ok(R"({"command": "state"})");
    EXPECT_EQ(both.find("sessions")->as_array().size(), 2u);
    EXPECT_EQ(both.find("current")->find("id")->as_string(), b);

    // An unknown profile keeps B current.
    EXPECT_EQ(refused(fmt::format(R"({{"command":"start","profile":"{}"}})", base::Uuid::v4().to_string())),
              "prepared settings not found");
    EXPECT_EQ(refused(fmt::format(R"({{"command":"resume","activation":"{}"}})", base::Uuid::v4().to_string())),
              "activation missing");

    // Resume A with a higher serial recorded for its profile: the draft's
    // serial and revision rise by one; B is paused.
    std::map<base::Uuid, std::uint64_t> serials{{park_, 41}};
    store::set_meta(conn(), "preset_serials", serials);
    const std::uint64_t revision_a = json::read_text<Draft>(draft_a).revision;
    const json::Value resumed = ok(fmt::format(R"({{"command":"resume","activation":"{}"}})", a));
    EXPECT_EQ(resumed.find("current")->find("id")->as_string(), a);
    Draft raised = current_draft();
    EXPECT_EQ(raised.operating.serial, 41u);
    EXPECT_EQ(raised.revision, revision_a + 1);
    EXPECT_EQ(json::parse(*meta("field/session/" + b)).find("phase")->as_string(), "paused");
    EXPECT_EQ(store_->operating().serial, 41u);
    EXPECT_EQ(json::parse(*meta("active_activity")).find("id")->as_string(), park_.to_string());
    // Resuming the current one keeps it current; a lower serial leaves the draft.
    store::set_meta(conn(), "preset_serials", std::map<base::Uuid, std::uint64_t>{{park_, 3}});
    ok(fmt::format(R"({{"command":"resume","activation":"{}"}})", a));
    EXPECT_EQ(current_draft(), raised);
    EXPECT_EQ(current(conn())->phase, Phase::active);

    // finish with a comment of one space is refused; with only the reports changed it passes.
    Draft spaced = current_draft();
    spaced.entry.comment = " ";
    ASSERT_TRUE(save(spaced).ok);
    EXPECT_EQ(refused(R"({"command":"finish"})"), "save or clear the draft before finishing");
    Draft reports = current_draft();
    reports.entry.comment.clear();
    reports.entry.rst_sent = "57";
    ASSERT_TRUE(save(reports).ok);
    const json::Value finished = ok(R"({"command":"finish"})");
    EXPECT_TRUE(finished.find("current")->is_null());
    EXPECT_EQ(json::parse(*meta("field/session/" + a)).find("phase")->as_string(), "finished");
    EXPECT_FALSE(meta("field/current"));
    EXPECT_TRUE(meta("field/draft/" + a));
    // A finished activation cannot be resumed; it leaves the open list.
    EXPECT_EQ(refused(fmt::format(R"({{"command":"resume","activation":"{}"}})", a)),
              "activation is finished; start a new outing with this profile");
    EXPECT_EQ(finished.find("sessions")->as_array().size(), 1u);

    // An invalid context is stored in the draft, the station's settings unchanged.
    start(park_);
    const std::string operating_before = *meta("operating");
    Draft bad = current_draft();
    bad.operating.station_callsign = "SP1 ABC!";
    const Outcome kept = save(bad);
    ASSERT_TRUE(kept.ok) << kept.message;
    EXPECT_EQ(current_draft().operating.station_callsign, "SP1 ABC!");
    EXPECT_EQ(*meta("operating"), operating_before);
    // A sound one becomes the station's settings.
    Draft good = current_draft();
    good.operating.station_callsign = "SP1ABC";
    good.operating.tx_pwr = "5";
    ASSERT_TRUE(save(good).ok);
    EXPECT_EQ(store_->operating().tx_pwr, "5");
}

TEST_F(Lifecycle, AtMost128OpenActivations) {
    const kelvorn::test::InEnglish in_english;
    // 126 open activations stored, as earlier outings would have left them.
    for (int i = 0; i < 126; ++i) {
        const Activation open{base::Uuid::v4(), park_, "Old", "2025-01-01T00:00:00Z", Phase::paused};
        store::set_meta(conn(), std::string(SESSION_PREFIX) + open.id.to_string(), open);
    }
    const Activation done{base::Uuid::v4(), park_, "Done", "2025-01-02T00:00:00Z", Phase::finished};
    store::set_meta(conn(), std::string(SESSION_PREFIX) + done.id.to_string(), done);
    start(park_);  // 127 open
    const std::string kept = start(summit_);  // 128 open
    EXPECT_EQ(refused(fmt::format(R"({{"command":"start","profile":"{}"}})", park_.to_string())),
              "finish an earlier activation before starting another (128 open activations)");
    const json::Value s = ok(R"({"command":"state"})");
    EXPECT_EQ(s.find("current")->find("id")->as_string(), kept);
    const json::Array& sessions = s.find("sessions")->as_array();
    ASSERT_EQ(sessions.size(), 128u);
    // Newest start first.
    EXPECT_EQ(sessions[0].find("started_at")->as_string(), "2025-03-01T18:04:05Z");
    EXPECT_EQ(sessions[127].find("started_at")->as_string(), "2025-01-01T00:00:00Z");
}

TEST_F(Lifecycle, StartChecksMembershipFirst) {
    conn().execute("DELETE FROM grants");
    EXPECT_EQ(refused(fmt::format(R"({{"command":"start","profile":"{}"}})", park_.to_string())), "no device grant");
}

TEST_F(Lifecycle, StoredRowsThatDoNotReadFailTheRequestAndChangeNothing) {
    const kelvorn::test::InEnglish in_english;
    const std::string a = start(park_);
    store::detail::set_meta_text(conn(), "field/draft/" + a, R"({"id": 1})");
    EXPECT_EQ(refused(R"({"command":"state"})").rfind("invalid type: integer `1`, expected a formatted UUID string", 0), 0u);
    conn().execute("DELETE FROM meta WHERE id LIKE 'field/draft/%'");
    EXPECT_EQ(refused(R"({"command":"state"})"), "draft missing");
    EXPECT_EQ(refused(R"({"command":"finish"})"), "draft missing");
    // Pausing needs no draft.
    EXPECT_TRUE(run(R"({"command":"pause"})").ok);
    store::set_meta(conn(), "field/current", base::Uuid::v4());
    EXPECT_EQ(refused(R"({"command":"state"})"), "activation missing");
}

}  // namespace
}  // namespace kelvorn::field::test
