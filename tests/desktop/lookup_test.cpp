// The facade's call-sign lookup on a real store: the cache and its freshness,
// the kept sessions, passwords from secure storage, the prune, and the four
// commands through execute.
#include <gtest/gtest.h>

#include <mutex>

#include "base/time.hpp"
#include "desktop/services/lookup.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "lookup/directory.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// A whole number of seconds, so cached dates written from it at second precision give back the
// same milliseconds and the tests at the freshness limit stay exact.
constexpr std::int64_t LOOKUP_NOW = 1'767'323'045'000;  // 2026-01-02T03:04:05Z

bool has(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// Serialises compactly, so one string comparison checks a whole value, including the order of
// array items.
std::string text(const json::Value& v) {
    json::CompactWriter w;
    w.value(v);
    return w.take();
}

// Both directories behind one fake: log-ins give a key, questions answer from
// the record set for the directory (none: not found; a thrown Error: a failure).
class Directories final : public lookup::Http {
public:
    // The default answer holds neither a session nor a record. Tests assign this field without
    // taking the lock, so set it only while no lookup is running.
    std::function<std::string(bool qrz, std::string_view url)> question = [](bool, std::string_view) {
        return std::string("<x/>");
    };
    std::string get(std::string_view url) override { return answer(url); }
    // The timeout is ignored here: a question that sleeps is not cut short by this fake, which
    // lets a test outlast the facade's own limit.
    std::string get_with_timeout(std::string_view url, std::chrono::milliseconds) override { return answer(url); }
    std::string download(std::string_view url, std::size_t) override { return answer(url); }
    // Counts log-ins to both directories together, so one lookup that opens two new sessions adds
    // 2.
    std::size_t logins() {
        std::lock_guard lock(m_);
        return logins_;
    }

private:
    std::string answer(std::string_view url) {
        // The host names come from the seam set in SetUp; any URL without "qrz.test" is treated as
        // HamQTH.
        const bool qrz = has(url, "qrz.test");
        // Log-ins are recognised by their query parameters and succeed without reaching the
        // question, so a question that throws fails only the record request.
        if (has(url, "username=") || has(url, "?u=")) {
            std::lock_guard lock(m_);
            ++logins_;
            return qrz ? "<QRZDatabase><Session><Key>K</Key></Session></QRZDatabase>"
                       : "<HamQTH><session><session_id>S</session_id></session></HamQTH>";
        }
        // The function is copied under the lock but called outside it. Otherwise a sleeping
        // question would hold up the other lookup threads and the log-in counter.
        std::function<std::string(bool, std::string_view)> q;
        {
            std::lock_guard lock(m_);
            q = question;
        }
        return q(qrz, url);
    }
    std::mutex m_;
    std::size_t logins_ = 0;
};

// The fields are raw XML, inserted without escaping. The session key is repeated beside the
// record, unlike in the HamQTH answer below.
std::string qrz_record(std::string fields) {
    return "<QRZDatabase><Callsign>" + fields + "</Callsign><Session><Key>K</Key></Session></QRZDatabase>";
}
std::string hamqth_record(std::string fields) { return "<HamQTH><search>" + fields + "</search></HamQTH>"; }

class LookupFacade : public DesktopTest {
protected:
    // The language is process-wide and one test leaves it Polish, so each test sets English again
    // before comparing messages.
    void SetUp() override {
        DesktopTest::SetUp();
        i18n::set_english(true);
        http::Seam seam;
        // The real endpoints are mapped to made-up hosts, which the fake then uses to tell the two
        // directories apart.
        seam.hosts[std::string(http::QRZ_XML_ENDPOINT)] = "qrz.test";
        seam.hosts[std::string(http::HAMQTH_ENDPOINT)] = "hamqth.test";
        http::set_seam(seam);
    }
    void TearDown() override {
        http::set_seam(std::nullopt);
        DesktopTest::TearDown();
    }
    // Built on first use, so a test can prepare the store and accounts beforehand; later calls
    // return the same object until desk_ is reset. The check and the assignment are not guarded,
    // so the first call belongs on the test's own thread.
    std::shared_ptr<Desktop> desk() {
        if (!desk_)
            desk_ = Desktop::with_seams(folder(), secure_,
                                        Seams{built_handlers(), clock_.clock(), wall_, nullptr, http_, 300ms});
        return desk_;
    }
    // Opens the same folder and secure store separately from the facade. Callers keep the result
    // in a short scope so that it is closed before the facade works.
    store::Store open() { return store::Store::open_with_secure_store(folder(), secure_); }
    // Writes a cache row directly, bypassing the lookup. The call is used as given for the key, so
    // pass it in the normalised form, such as SP9ABC. profile_fields must be empty or end with a
    // comma, because the provider follows it directly, and sources must be a complete JSON object.
    void cache(const std::string& call, const std::string& profile_fields, const std::string& observed_at,
               const std::string& sources = "{}") {
        store::Store s = open();
        store::detail::set_meta_text(s.connection(), "lookup_cache/" + call,
                                     R"({"version":2,"profile":{"call":")" + call + R"(",)" + profile_fields +
                                         R"("provider":"qrz.com","observed_at":")" + observed_at + R"("},"sources":)" +
                                         sources + "}");
    }
    // Returns the stored text unparsed, or nothing when the row is absent, so comparing two
    // results shows both changed bytes and a row that appeared or vanished.
    std::optional<std::string> row(const std::string& id) {
        store::Store s = open();
        return store::detail::row_text(s.connection(), store::Table::meta, id);
    }
    // Goes through execute rather than calling the facade's method, so the command reader is
    // exercised too. The call is put into the JSON unescaped.
    json::Value lookup(std::string_view call) {
        return desk()->execute(request(R"({"command":"lookup","call":")" + std::string(call) + R"("})"));
    }
    // An empty result means nothing was thrown, so comparing with a non-empty message also proves
    // that the call failed. Exceptions of other types pass through.
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.full_message();
        }
        return {};
    }
    static std::string at(std::int64_t millis) { return base::format_utc_seconds(millis); }

    // Dates and freshness follow this wall clock; the prune interval follows clock_. The tests
    // move them separately, wall_ in milliseconds and clock_ in nanoseconds.
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(LOOKUP_NOW);
    std::shared_ptr<Directories> http_ = std::make_shared<Directories>();
    std::shared_ptr<Desktop> desk_;
};

TEST_F(LookupFacade, EmptyCallTouchesNoDatabase) {
    // The folder is made first, so a missing database file shows that the lookup did not open one,
    // not that it had nowhere to put it.
    fs::create_directories(folder());
    // Blanks alone count as empty, so the call is trimmed before it is checked.
    for (std::string_view call : {"", "   "})
        EXPECT_EQ(failure([&] { lookup(call); }), "enter a call sign to look up");
    EXPECT_FALSE(fs::exists(folder() / "kelvorn.sqlite3"));
}

TEST_F(LookupFacade, FreshnessWithoutAccounts) {
    (void)init();
    // The limit is 3 × 86,400,000 = 259,200,000 ms, three days, and is exclusive: one second less
    // is fresh, exactly three days is not.
    EXPECT_TRUE(fresh_lookup(at(LOOKUP_NOW - 259'199'000), LOOKUP_NOW));
    EXPECT_FALSE(fresh_lookup(at(LOOKUP_NOW - 259'200'000), LOOKUP_NOW));
    // A date even one second ahead of the clock is not fresh.
    EXPECT_FALSE(fresh_lookup(at(LOOKUP_NOW + 1000), LOOKUP_NOW));
    // The offset counts: 05:04:05+02:00 is 03:04:05Z, an age of zero.
    EXPECT_TRUE(fresh_lookup("2026-01-02T05:04:05+02:00", LOOKUP_NOW));
    EXPECT_FALSE(fresh_lookup("yesterday", LOOKUP_NOW));

    struct Case {
        std::int64_t age_ms;
        bool answers;
    };
    // With no account set up, a fresh row is the only possible answer. The negative age puts the
    // record one hour in the future, which must fail like a stale one.
    for (const Case c : {Case{1000, true}, Case{259'199'000, true}, Case{259'200'000, false}, Case{-3'600'000, false}}) {
        cache("SP9ABC", R"("name":"Jan","qth":"  ","email":"j@x.org",)", at(LOOKUP_NOW - c.age_ms), R"({"NAME":"hamqth.com"})");
        if (!c.answers) {
            EXPECT_EQ(failure([&] { lookup("sp9abc/p"); }), "data lookup is not set up") << c.age_ms;
            continue;
        }
        // The lower case and the "/p" suffix are normalised away, so this finds the row stored
        // under SP9ABC.
        const json::Value a = lookup("sp9abc/p");
        EXPECT_EQ(a.find("cached")->as_bool(), true);
        // The town holds only blanks and is therefore not listed as a cached field, though the
        // profile still returns those blanks unchanged.
        EXPECT_EQ(text(*a.find("cached_fields")), R"(["NAME","EMAIL"])");
        EXPECT_EQ(a.find("cache_observed_at")->as_string(), at(LOOKUP_NOW - c.age_ms));
        EXPECT_EQ(a.find("sources")->find("NAME")->as_string(), "hamqth.com");
        EXPECT_EQ(a.find("profile")->find("qth")->as_string(), "  ");
    }
    // The message follows the language set at the time of the call. SP1XYZ has no row, so the
    // cache cannot answer instead.
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { lookup("SP1XYZ"); }), "nie skonfigurowano uzupełniania danych");
}

// The steps build on each other: each later lookup of SP9ABC meets the row that the step before it
// left.
TEST_F(LookupFacade, AnswersCacheAndCompletion) {
    {
        store::Store s = init();
        (void)s.set_lookup_account(store::LookupProvider::qrz, "u", "p");
    }
    http_->question = [](bool, std::string_view url) {
        // Checked on each request, so it proves that " sp9abc/p " reaches the directory as SP9ABC.
        EXPECT_TRUE(has(url, "callsign=SP9ABC")) << url;
        return qrz_record("<call>SP9ABC</call><fname>Jan</fname><addr2>Kraków</addr2>");
    };
    // No cached record: the fresh answer alone, and it is cached as given.
    json::Value a = lookup(" sp9abc/p ");
    EXPECT_FALSE(a.find("cached")->as_bool());
    EXPECT_TRUE(a.find("cached_fields")->as_array().empty());
    EXPECT_TRUE(a.find("cache_observed_at")->is_null());
    EXPECT_EQ(a.find("profile")->find("observed_at")->as_string(), "2026-01-02T03:04:05Z");
    const std::optional<std::string> written = row("lookup_cache/SP9ABC");
    ASSERT_TRUE(written);
    // The directory's fname and addr2 become name and qth in the stored profile. Only the start of
    // the row is compared.
    EXPECT_TRUE(written->starts_with(R"({"version":2,"profile":{"call":"SP9ABC","name":"Jan","qth":"Kraków",)")) << *written;

    // A fresh cached record with the e-mail the fresh answer lacks.
    cache("SP9ABC", R"("name":"Jan","email":"j@x.org",)", at(LOOKUP_NOW - 60'000), R"({"EMAIL":"hamqth.com"})");
    a = lookup("SP9ABC");
    // "cached" tells whether the record as a whole came from the cache. It stays false here,
    // although the e-mail was filled in from there.
    EXPECT_FALSE(a.find("cached")->as_bool());
    EXPECT_EQ(a.find("profile")->find("email")->as_string(), "j@x.org");
    EXPECT_EQ(text(*a.find("cached_fields")), R"(["EMAIL"])");
    EXPECT_EQ(a.find("sources")->find("EMAIL")->as_string(), "hamqth.com");
    EXPECT_EQ(a.find("cache_observed_at")->as_string(), at(LOOKUP_NOW - 60'000));
    // The borrowed e-mail is not written back. Stored with the new record, it would take that
    // record's later date and could outlive its own three days.
    EXPECT_FALSE(has(*row("lookup_cache/SP9ABC"), "j@x.org"));

    // Now the cache holds everything the answer has: nothing comes from it.
    a = lookup("SP9ABC");
    EXPECT_TRUE(a.find("cached_fields")->as_array().empty());
    EXPECT_TRUE(a.find("cache_observed_at")->is_null());

    // The directory does not know the call: the fresh record answers.
    http_->question = [](bool, std::string_view) {
        // QRZ reports an unknown call as a session error. It must count as "no record" and not as
        // a failure.
        return std::string("<QRZDatabase><Session><Error>Not found: SP9ABC</Error></Session></QRZDatabase>");
    };
    a = lookup("SP9ABC");
    EXPECT_TRUE(a.find("cached")->as_bool());
    // A failing directory without a fresh record fails and leaves the row's bytes.
    http_->question = [](bool, std::string_view) -> std::string { throw Error("Couldn't connect to server"); };
    // There is no row at this point, so the comparison after the failure shows that none was
    // created.
    const std::optional<std::string> before = row("lookup_cache/SP1XYZ");
    EXPECT_EQ(failure([&] { lookup("SP1XYZ"); }), "could not connect to qrz.com: Couldn't connect to server");
    EXPECT_EQ(row("lookup_cache/SP1XYZ"), before);
    // The SP9ABC row was last written at LOOKUP_NOW, so this step brings its age exactly to the
    // limit and it can no longer answer.
    wall_->advance(259'200'000);
    const std::optional<std::string> stale = row("lookup_cache/SP9ABC");
    EXPECT_EQ(failure([&] { lookup("SP9ABC"); }), "could not connect to qrz.com: Couldn't connect to server");
    EXPECT_EQ(row("lookup_cache/SP9ABC"), stale);
    // Not known and nothing cached: an answer without a profile.
    http_->question = [](bool, std::string_view) { return std::string("<html>not xml</html>"); };
    // An answer that is no directory record is treated as an unknown call, not as an error.
    a = lookup("SP2NEW");
    EXPECT_TRUE(a.find("profile")->is_null());
    EXPECT_FALSE(a.find("cached")->as_bool());
}

TEST_F(LookupFacade, SessionsAreKeptUntilTheAccountsChange) {
    (void)init();
    http_->question = [](bool qrz, std::string_view) {
        return qrz ? qrz_record("<fname>Jan</fname>") : hamqth_record("<nick>Janek</nick><email>j@x.org</email>");
    };
    auto d = desk();
    // The array form gives the arguments by position. Leaving out the last one means no
    // verification, hence no log-ins after both accounts are set.
    d->execute(request(R"(["set_lookup","qrz","u","p"])"));
    d->execute(request(R"(["set_lookup","ham_qth","u","p"])"));
    EXPECT_EQ(http_->logins(), 0u);
    (void)lookup("SP9ABC");
    EXPECT_EQ(http_->logins(), 2u);
    (void)lookup("SP9ABC");
    EXPECT_EQ(http_->logins(), 2u);
    // Changing the order of the accounts keeps both sessions, so the count stays at 2.
    d->execute(request(R"({"command":"move_lookup","provider":"ham_qth","earlier":true})"));
    (void)lookup("SP9ABC");
    EXPECT_EQ(http_->logins(), 2u);
    // Replacing one account drops the sessions of both: the next lookup logs in twice, 2 + 2 = 4.
    d->execute(request(R"(["set_lookup","qrz","u2","p2"])"));
    (void)lookup("SP9ABC");
    EXPECT_EQ(http_->logins(), 4u);
    // Removing an account drops the sessions again. Only QRZ is left to log in, so 4 + 1 = 5.
    d->execute(request(R"({"command":"clear_lookup","provider":"ham_qth"})"));
    const json::Value a = lookup("SP9ABC");
    EXPECT_EQ(http_->logins(), 5u);
    // Only QRZ was asked; HamQTH's address comes from the cached record.
    EXPECT_EQ(text(*a.find("cached_fields")), R"(["EMAIL"])");
}

TEST_F(LookupFacade, MissingPasswords) {
    std::vector<store::LookupAccount> accounts;
    {
        store::Store s = init();
        accounts.push_back(s.set_lookup_account(store::LookupProvider::qrz, "u", "p"));
        accounts.push_back(s.set_lookup_account(store::LookupProvider::ham_qth, "u", "p"));
    }
    http_->question = [](bool qrz, std::string_view) {
        return qrz ? qrz_record("<fname>Jan</fname>") : hamqth_record("<nick>Janek</nick>");
    };
    // The password is removed behind the store's back while the account stays listed. One unusable
    // account must not stop the other from answering.
    secure_->remove(accounts[1].secret);
    EXPECT_EQ(lookup("SP9ABC").find("profile")->find("provider")->as_string(), "qrz.com");
    // Without this the kept QRZ session could answer and the missing password would go unnoticed.
    desk()->services.forget_lookups();
    secure_->remove(accounts[0].secret);
    // A call not looked up before is used, because the earlier lookup cached SP9ABC. With both
    // passwords gone, the message names QRZ, the first account.
    EXPECT_EQ(failure([&] { lookup("SP1XYZ"); }),
              "the QRZ password is missing from system secure storage; enter it again in Settings");
}

TEST_F(LookupFacade, AFailingCacheWriteStillAnswers) {
    {
        store::Store s = init();
        (void)s.set_lookup_account(store::LookupProvider::ham_qth, "u", "p");
        // Created after the account is saved: the accounts row's own id also starts with "lookup",
        // so the trigger would refuse it too.
        s.connection().execute(
            "CREATE TRIGGER no_cache BEFORE INSERT ON meta WHEN NEW.id LIKE 'lookup%' BEGIN SELECT RAISE(ABORT, 'disk "
            "full'); END");
    }
    http_->question = [](bool, std::string_view) { return hamqth_record("<nick>Petr</nick>"); };
    EXPECT_EQ(lookup("OK1XYZ").find("profile")->find("name")->as_string(), "Petr");
    EXPECT_FALSE(row("lookup_cache/OK1XYZ"));
}

// The first lookup that writes to the cache also removes rows that can no longer answer; further
// prunes wait until an hour has passed.
TEST_F(LookupFacade, TheFirstCacheWritePrunesDeadRows) {
    {
        store::Store s = init();
        (void)s.set_lookup_account(store::LookupProvider::ham_qth, "u", "p");
    }
    struct Row {
        std::string call;
        std::int64_t age_ms;
        bool stays;
    };
    // The prune uses the same limit as freshness: 259,199,000 ms stays, 259,200,000 ms goes, and a
    // future date goes as well.
    const Row rows[] = {{"A1S", 1000, true},
                        {"A259199", 259'199'000, true},
                        {"A259200", 259'200'000, false},
                        {"A10D", 864'000'000, false},
                        {"AFUTURE", -3'600'000, false}};
    for (const Row& r : rows) cache(r.call, "", at(LOOKUP_NOW - r.age_ms));
    {
        store::Store s = open();
        // Dated now, so only its version can be the reason for its removal.
        store::detail::set_meta_text(s.connection(), "lookup_cache/V1",
                                     R"({"version":1,"profile":{"call":"V1","provider":"x","observed_at":")" +
                                         at(LOOKUP_NOW) + R"("}})");
        store::detail::set_meta_text(s.connection(), "lookup_cache/BROKEN", "{not json");
        // In an SQL LIKE pattern an underscore matches any single character, so an unescaped
        // "lookup_cache/%" would also catch this row. Its unreadable content would then get it
        // removed.
        store::detail::set_meta_text(s.connection(), "lookupXcache/A", "{not json");
    }
    const std::optional<std::string> accounts = row("lookup_accounts");
    http_->question = [](bool, std::string_view) { return hamqth_record("<nick>Petr</nick>"); };
    (void)lookup("OK1XYZ");
    for (const Row& r : rows) EXPECT_EQ(row("lookup_cache/" + r.call).has_value(), r.stays) << r.call;
    EXPECT_FALSE(row("lookup_cache/V1"));
    EXPECT_FALSE(row("lookup_cache/BROKEN"));
    EXPECT_TRUE(row("lookup_cache/OK1XYZ"));
    EXPECT_EQ(row("lookupXcache/A"), "{not json");
    EXPECT_EQ(row("lookup_accounts"), accounts);

    // Within the hour no second prune runs.
    cache("B10D", "", at(LOOKUP_NOW - 864'000'000));
    (void)lookup("OK1XYZ");
    // The row is ten days old, so it survives only because the second prune has not come due.
    EXPECT_TRUE(row("lookup_cache/B10D"));
    // 3,600,000,000,000 ns is one hour. The wall clock stands still, so the interval is measured
    // on this clock and not on dates.
    clock_.advance(3'600'000'000'000);
    (void)lookup("OK1XYZ");
    EXPECT_FALSE(row("lookup_cache/B10D"));
}

TEST_F(LookupFacade, CommandReaders) {
    // An omitted verify reads as false; the first refused case below shows that an explicit null
    // is an error instead.
    EXPECT_FALSE(request(R"(["set_lookup","qrz","u","p"])").get<bool>("verify"));
    struct Case {
        std::string text, message;
    };
    // Provider names are case-sensitive, unknown fields are refused and earlier has no default.
    // Each message is matched as a part of the refusal, not as the whole.
    const Case refused[] = {
        {R"({"command":"set_lookup","provider":"qrz","username":"u","password":"p","verify":null})", "invalid type: null"},
        {R"({"command":"set_lookup","provider":"QRZ","username":"u","password":"p"})",
         "unknown variant `QRZ`, expected `qrz` or `ham_qth`"},
        {R"({"command":"clear_lookup","provider":"qrz","extra":1})", "unknown field `extra`"},
        {R"({"command":"move_lookup","provider":"qrz"})", "missing field `earlier`"},
    };
    for (const Case& c : refused) EXPECT_TRUE(has(refusal(c.text), c.message)) << c.text << " → " << refusal(c.text);
    // For clear_lookup, leaving the provider out, giving null and the bare array all read as no
    // provider, which the next test shows to mean every account.
    for (const std::string_view text : {R"({"command":"clear_lookup"})", R"({"command":"clear_lookup","provider":null})",
                                        R"(["clear_lookup"])"})
        EXPECT_FALSE(request(text).has("provider")) << text;
}

TEST_F(LookupFacade, ClearWithoutAProviderRemovesEverything) {
    (void)init();
    auto d = desk();
    for (const std::string_view text : {R"({"command":"clear_lookup"})", R"({"command":"clear_lookup","provider":null})",
                                        R"(["clear_lookup"])"}) {
        d->execute(request(R"(["set_lookup","qrz","u","p"])"));
        d->execute(request(R"(["set_lookup","ham_qth","u","p"])"));
        // Checked in each round, so the 1 expected below proves that both passwords were deleted
        // and the identity was kept.
        ASSERT_EQ(secure_->size(), 3u);  // the identity and two passwords
        const json::Value snap = d->execute(request(text));
        EXPECT_TRUE(snap.find("lookup")->is_null()) << text;
        EXPECT_TRUE(snap.find("lookups")->as_array().empty()) << text;
        EXPECT_EQ(secure_->size(), 1u) << text;
    }
}

TEST_F(LookupFacade, CommandsAnswerTheSnapshotAndLookupNeverSignals) {
    (void)init();
    auto d = desk();
    std::atomic<int> changes{0};
    d->set_change_handler([&] { ++changes; });
    json::Value snap = d->execute(request(R"(["set_lookup","qrz","me","p"])"));
    // The snapshot shows the provider and user name but not the password.
    EXPECT_EQ(text(*snap.find("lookup")), R"({"provider":"qrz","username":"me"})");
    snap = d->execute(request(R"(["set_lookup","ham_qth","ham","p"])"));
    snap = d->execute(request(R"({"command":"move_lookup","provider":"ham_qth","earlier":true})"));
    // "lookup" is the first entry of "lookups", so moving HamQTH earlier changes it.
    EXPECT_EQ(snap.find("lookup")->find("provider")->as_string(), "ham_qth");
    EXPECT_EQ(snap.find("lookups")->as_array().size(), 2u);
    // HamQTH is already first, so the order stays the same, but the command still succeeds and
    // still signals.
    snap = d->execute(request(R"({"command":"move_lookup","provider":"ham_qth","earlier":true})"));
    EXPECT_EQ(snap.find("lookup")->find("provider")->as_string(), "ham_qth");
    // Two set_lookup and two move_lookup commands, including the one without effect, make four
    // signals.
    EXPECT_EQ(changes.load(), 4);

    // Neither a failed lookup nor a successful one may raise the count, so it must still be 4 at
    // the end.
    http_->question = [](bool, std::string_view) -> std::string { throw Error("down"); };
    EXPECT_FALSE(failure([&] { lookup("SP9ABC"); }).empty());
    http_->question = [](bool, std::string_view) { return hamqth_record("<nick>Petr</nick>"); };
    (void)lookup("SP9ABC");
    EXPECT_EQ(changes.load(), 4);
}

TEST_F(LookupFacade, ARefusedVerifyChangesNothing) {
    {
        store::Store s = init();
        (void)s.set_lookup_account(store::LookupProvider::ham_qth, "old", "old-pw");
    }
    const std::optional<std::string> before = row("lookup_accounts");
    const std::vector<base::Uuid> ids = secure_->ids();
    // The Directories fake accepts every log-in, so a refused one needs its own. This one gives
    // the same error to any request, whichever method is used.
    class Refusing final : public lookup::Http {
    public:
        std::string get(std::string_view) override {
            return "<HamQTH><session><error>Wrong user name or password</error></session></HamQTH>";
        }
        std::string get_with_timeout(std::string_view u, std::chrono::milliseconds) override { return get(u); }
        std::string download(std::string_view u, std::size_t) override { return get(u); }
    };
    auto d = Desktop::with_seams(folder(), secure_,
                                 Seams{built_handlers(), clock_.clock(), wall_, nullptr, std::make_shared<Refusing>()});
    EXPECT_EQ(failure([&] {
                  d->execute(request(
                      R"({"command":"set_lookup","provider":"ham_qth","username":" new ","password":"pw","verify":true})"));
              }),
              "hamqth.com: Wrong user name or password");
    // The accounts row must be the same byte for byte.
    EXPECT_EQ(row("lookup_accounts"), before);
    // The same ids mean that no new password was left behind and the old one was not deleted.
    EXPECT_EQ(secure_->ids(), ids);
}

TEST_F(LookupFacade, ForgetAndDropDuringASearch) {
    {
        store::Store s = init();
        (void)s.set_lookup_account(store::LookupProvider::qrz, "u", "p");
    }
    // A directory that never answers within the limit.
    http_->question = [](bool, std::string_view) -> std::string {
        // 350 ms is longer than the 300 ms given to the facade in desk(), so the facade's limit
        // passes first.
        std::this_thread::sleep_for(350ms);
        throw Error("Timeout was reached");
    };
    auto shared = desk();  // made before the threads share it
    std::vector<std::jthread> threads;
    // Errors are caught inside failure(), because an exception leaving a thread's function would
    // end the whole process.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)failure([&] { lookup("SP9ABC"); }); });
    // Twenty rounds of 5 ms take about 100 ms, so sessions are being forgotten while the searches
    // still wait on the directory.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            shared->services.forget_lookups();
            std::this_thread::sleep_for(5ms);
        }
    });
    // Destroying the jthreads joins them, so all lookups and forgets have ended before the next
    // step.
    threads.clear();
    shared.reset();
    // The facade dropped while its workers still wait: it waits for them, no longer than their deadline.
    auto d = desk();
    // The thread holds its own copy of the pointer, which keeps the facade alive during the search
    // and is released once the thread ends.
    std::jthread search([d] {
        try {
            (void)d->lookup("SP9ABC");
        } catch (const Error&) {
        }
    });
    search.join();
    // This drops the fixture's reference, leaving d as the last owner, so the reset below runs the
    // destructor and the time measured is that of the destructor.
    desk_.reset();
    const auto start = std::chrono::steady_clock::now();
    d.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

}  // namespace
}  // namespace kelvorn::desktop::test
