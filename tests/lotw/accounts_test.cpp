/*
 * Exercises the LoTW account store and the search for a local TQSL program and its station
 * locations. The account tests go through configure, accounts and disconnect and compare two
 * places that must agree: the account map in the meta table, which holds only secret ids, and the
 * secure store, which holds the passwords. Injected failures show which of the two has changed at
 * each step of a password swap. The file tests build a temporary tree and pass the configured
 * path, PATH, TQSLDIR and HOME as arguments, so they do not depend on the environment variables.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/error.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "secure_store/memory.hpp"
#include "support.hpp"

namespace kelvorn::lotw {
namespace {

using test::LotwStore;
namespace fs = std::filesystem;

// The trailing underscore keeps the fixture apart from Accounts, the map type used in the tests.
class Accounts_ : public LotwStore {};

TEST_F(Accounts_, LoginAndPasswordChecks) {
    const std::string login = "Enter the LoTW login — usually your callsign.";
    const std::string password = "Enter the LoTW password.";
    struct Case {
        std::string user;
        std::string password;
        std::string error;   // "" when accepted
        std::string stored;  // the login kept
    };
    // Logins are trimmed and upper-cased before the check: 32 characters pass and 33 do not, and a
    // dot or inner blank is refused. Passwords are not trimmed, so three blanks are accepted while
    // an empty one is not; 128 characters pass and 129 do not.
    const Case cases[] = {
        {" sp1abc ", "pw", "", "SP1ABC"},
        {"sp1.abc", "pw", login, ""},
        {"", "pw", login, ""},
        {"   ", "", login, ""},  // the login is checked first
        {std::string(33, 'A'), "pw", login, ""},
        {std::string(32, 'A'), "pw", "", std::string(32, 'A')},
        {"SP1 ABC", "pw", login, ""},
        {"sp1_a-b/p", "pw", "", "SP1_A-B/P"},
        {"SP2ABC", std::string(128, 'x'), "", "SP2ABC"},
        {"SP3ABC", "   ", "", "SP3ABC"},
        {"SP4ABC", std::string(129, 'x'), password, ""},
        {"SP5ABC", "", password, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + " / " + std::to_string(c.password.size()));
        // The cases share one store and accepted accounts pile up, so each case compares with the
        // count just before it.
        const std::size_t before = service_secrets().size();
        EXPECT_EQ(failure([&] { configure(s(), c.user, c.password); }), c.error);
        if (c.error.empty()) {
            const Accounts map = accounts(s());
            ASSERT_TRUE(map.contains(c.stored));
            // Kept exactly as given, blanks and all.
            EXPECT_EQ(secure_->read(map.at(c.stored).secret).view(), c.password);
            EXPECT_EQ(service_secrets().size(), before + 1);
        } else {
            // A refused login or password must not leave a secret that no account points to.
            EXPECT_EQ(service_secrets().size(), before);
        }
    }
}

TEST_F(Accounts_, ConfigureAgainKeepsSinceAndSwapsTheSecret) {
    configure(s(), "SP1ABC", "first");
    Accounts map = accounts(s());
    // Written straight into the stored map, to give the second configure a date it has to
    // preserve.
    map["SP1ABC"].since = "2024-05-01";
    store::set_meta(s().connection(), ACCOUNTS_KEY, map);
    const base::Uuid old = map["SP1ABC"].secret;

    // The lower-case spelling reaches the same account, so the map keeps one entry, its password
    // gets a new id and the old secret is removed.
    configure(s(), "sp1abc", "second");
    const Accounts now = accounts(s());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.at("SP1ABC").since, "2024-05-01");
    EXPECT_NE(now.at("SP1ABC").secret, old);
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{now.at("SP1ABC").secret});
    EXPECT_EQ(secure_->read(now.at("SP1ABC").secret).view(), "second");

    const std::vector<AccountView> views = configured(s());
    ASSERT_EQ(views.size(), 1u);
    // The view for callers leaves out the secret's id.
    EXPECT_EQ(json::compact(views[0]), R"({"user":"SP1ABC","since":"2024-05-01"})");
}

TEST_F(Accounts_, DisconnectTakesTheExactLogin) {
    configure(s(), "SP1ABC", "pw");
    configure(s(), "SP2ABC", "pw");
    const std::string before = *store::detail::row_text(s().connection(), store::Table::meta, ACCOUNTS_KEY);
    // Unlike configure, disconnect does not change the case of the login. A different spelling and
    // an unknown login are both ignored without an error, and the stored row stays the same byte
    // for byte.
    disconnect(s(), "sp1abc");
    disconnect(s(), "SP9XYZ");
    EXPECT_EQ(*store::detail::row_text(s().connection(), store::Table::meta, ACCOUNTS_KEY), before);
    // The id has to be read first, because the map entry that names it disappears with the
    // account.
    const base::Uuid gone = accounts(s()).at("SP1ABC").secret;
    disconnect(s(), "SP1ABC");
    EXPECT_FALSE(accounts(s()).contains("SP1ABC"));
    EXPECT_FALSE(secure_->contains(gone));
    EXPECT_EQ(secrets(s()), std::vector<base::Uuid>{accounts(s()).at("SP2ABC").secret});
}

TEST_F(Accounts_, TheSwapsThreeFailures) {
    configure(s(), "SP1ABC", "pw");
    const base::Uuid old = accounts(s()).at("SP1ABC").secret;

    // The swap creates the new secret, saves the map and then removes the old secret. A failure in
    // the first step leaves both places as they were.
    secure_->fail(secure_store::Operation::create, Error("create refused"), 1);
    EXPECT_EQ(failure([&] { configure(s(), "SP1ABC", "pw2"); }), "create refused");
    EXPECT_EQ(accounts(s()).at("SP1ABC").secret, old);
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{old});

    // The account's row already exists, so saving the map is an update and the trigger aborts it.
    // The secret created just before must be taken back, leaving only the old one.
    s().connection().execute(
        "CREATE TRIGGER no_accounts BEFORE UPDATE ON meta WHEN NEW.id = 'lotw_accounts_v1' "
        "BEGIN SELECT RAISE(ABORT, 'map refused'); END");
    EXPECT_NE(failure([&] { configure(s(), "SP1ABC", "pw2"); }), "");
    EXPECT_EQ(accounts(s()).at("SP1ABC").secret, old);
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{old});
    s().connection().execute("DROP TRIGGER no_accounts");

    // By now the map names the new secret, so the swap stands although the error is reported, and
    // the old secret remains in the store.
    secure_->fail(secure_store::Operation::remove, Error("remove refused"), 1);
    EXPECT_EQ(failure([&] { configure(s(), "SP1ABC", "pw2"); }), "remove refused");
    const base::Uuid now = accounts(s()).at("SP1ABC").secret;
    EXPECT_NE(now, old);
    EXPECT_TRUE(secure_->contains(now));
    EXPECT_TRUE(secure_->contains(old));
}

TEST_F(Accounts_, StoredForms) {
    auto& conn = s().connection();
    const std::string id = base::Uuid::v4().to_string();
    // No since, an unknown member: read, since empty.
    store::detail::set_meta_text(conn, ACCOUNTS_KEY, R"({"SP1ABC":{"secret":")" + id + R"(","x":1}})");
    EXPECT_EQ(accounts(s()).at("SP1ABC").since, "");
    // Written back compact, in field order.
    store::set_meta(conn, ACCOUNTS_KEY, accounts(s()));
    EXPECT_EQ(*store::detail::row_text(conn, store::Table::meta, ACCOUNTS_KEY),
              R"({"SP1ABC":{"secret":")" + id + R"(","since":""}})");
    // No secret: the whole map is unreadable, and so is the erase's list.
    store::detail::set_meta_text(conn, ACCOUNTS_KEY, R"({"SP1ABC":{"since":"x"}})");
    // The view never shows the secret, yet a missing one still makes the list fail, because the
    // whole map is read first.
    EXPECT_NE(failure([&] { (void)configured(s()); }), "");
    EXPECT_NE(failure([&] { (void)secrets(s()); }), "");
    store::detail::set_meta_text(conn, ACCOUNTS_KEY,
                                 R"({"SP1ABC":{"secret":")" + id + R"(","since":"a","since":"b"}})");
    // A repeated member is an error, not a case of the last value winning.
    EXPECT_NE(failure([&] { (void)accounts(s()); }), "");

    // The upload settings: both members may be absent.
    EXPECT_EQ(upload(s()), Upload{});
    store::detail::set_meta_text(conn, UPLOAD_KEY, R"({"extra":true})");
    EXPECT_EQ(upload(s()), Upload{});
    set_tqsl(s(), "  /opt/tqsl  ");
    Upload u = upload(s());
    EXPECT_EQ(u.tqsl, "/opt/tqsl");
    u.locations = {{"SP2X", "b"}, {"SP1X", "a"}};
    store::set_meta(conn, UPLOAD_KEY, u);
    // Clearing the program path must keep the locations, which are written sorted by call although
    // SP2X was given first.
    set_tqsl(s(), "");
    EXPECT_EQ(*store::detail::row_text(conn, store::Table::meta, UPLOAD_KEY),
              R"({"tqsl":"","locations":{"SP1X":"a","SP2X":"b"}})");
}

// ---- finding TQSL and its locations, on temporary files -------------------------------

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-lotw-files-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // string holds the real directory name only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up cannot end the test
        // run with an exception.
        fs::remove_all(root_, ec);
    }
    fs::path file(const fs::path& relative, std::string_view text = "#!/bin/sh\n") {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        test::write_all(p, text);
        return p;
    }
    fs::path root_;
};

TEST_F(Files, FindTqslOrder) {
    const fs::path a = file("a/tqsl");
    const fs::path b = file("b/tqsl");
    const fs::path chosen = file("chosen/tqsl-program");
    const fs::path bundle = file("TQSL.app/Contents/MacOS/tqsl");
    fs::create_directories(root_ / "dir-named/tqsl");
    fs::create_symlink(chosen, root_ / "link");
    ::chmod(b.c_str(), 0644);  // the execute permission is not looked at
    // The first entry does not exist and the second holds a directory called tqsl, so both are
    // passed over. The third wins over "a" although its file is not executable.
    const std::string path_var = (root_ / "none").string() + ":" + (root_ / "dir-named").string() + ":" +
                                 (root_ / "b").string() + ":" + (root_ / "a").string();
    struct Case {
        std::string configured;
        std::optional<std::string> path;
        std::optional<fs::path> found;
    };
    // A symbolic link is returned as given, not resolved. A directory ending in .app leads to the
    // program inside the bundle, while a plain directory such as "chosen" finds nothing. A value
    // of blanks counts as not configured.
    const Case cases[] = {
        {chosen.string(), path_var, chosen},
        {"  " + chosen.string() + " ", path_var, chosen},
        {(root_ / "link").string(), path_var, root_ / "link"},
        {(root_ / "TQSL.app").string(), path_var, bundle},
        // A configured path that names nothing: nothing else is searched.
        {(root_ / "missing").string(), path_var, std::nullopt},
        {(root_ / "chosen").string(), path_var, std::nullopt},
        // Searched: the first PATH entry holding a regular file.
        {"", path_var, b},
        {"  ", (root_ / "a").string(), a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(find_tqsl_in(c.configured, c.path), c.found);
    }
    // Without PATH (or with no hit) only the two fixed places are tried.
    const std::optional<fs::path> fixed = fs::is_regular_file("/usr/bin/tqsl")         ? fs::path("/usr/bin/tqsl")
                                          : fs::is_regular_file("/usr/local/bin/tqsl") ? fs::path("/usr/local/bin/tqsl")
                                                                                       : std::optional<fs::path>();
    EXPECT_EQ(find_tqsl_in("", std::nullopt), fixed);
    EXPECT_EQ(find_tqsl_in("", (root_ / "none").string()), fixed);
    // An empty entry is the relative "tqsl".
    const fs::path here = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before TearDown
    // deletes the tree. The leading colon makes an empty first entry, which finds a/tqsl before b
    // is tried.
    fs::current_path(root_ / "a");
    EXPECT_EQ(find_tqsl_in("", std::string(":") + (root_ / "b").string()), fs::path("tqsl"));
    fs::current_path(here);
}

TEST_F(Files, UnescapeAndLocations) {
    // Entities are replaced in a single pass: "&amp;lt;" becomes "&lt;" and not "<". Numeric
    // references such as "&#38;" stay as they are.
    const std::pair<std::string, std::string> entities[] = {
        {"Home &amp; Away", "Home & Away"}, {"&amp;lt;", "&lt;"},     {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&#38;", "&#38;"},                 {"a &amp;amp; b", "a &amp; b"}, {"", ""},
    };
    for (const auto& [in, out] : entities) EXPECT_EQ(unescape(in), out) << in;

    // Stations with an empty name, no name or no CALL are dropped, while repeated ones and an
    // empty CALL are kept. A call ends at the next "<", closed or not, and is trimmed, unescaped
    // and upper-cased: "sp4&amp;x" gives "SP4&X". The opening tag ends at its first ">", even
    // inside quotes, so "cut>here" gives "cut".
    const std::string data = R"(<?xml version="1.0"?>
<StationDataFile>
<StationData name="Home &amp; Away">
  <CALL>  sp1abc </CALL>
  <GRIDSQUARE>JO82</GRIDSQUARE>
</StationData>
<StationData name="Home &amp; Away"><CALL>SP1ABC</CALL></StationData>
<StationData name=""><CALL>SP2ABC</CALL></StationData>
<StationData><CALL>SP3ABC</CALL></StationData>
<StationData name="No call"><GRID>JO</GRID></StationData>
<StationData name="&amp;lt;odd"><CALL>sp4&amp;x<CALL>ignored</StationData>
<StationData name="Open"><CALL></CALL></StationData>
<StationData name="cut>here"><CALL>SP5X</CALL></StationData>
</StationDataFile>
)";
    const std::vector<Location> expected{{"Home & Away", "SP1ABC"}, {"Home & Away", "SP1ABC"}, {"&lt;odd", "SP4&X"},
                                         {"Open", ""},               {"cut", "SP5X"}};
    EXPECT_EQ(locations_of(data), expected);
    EXPECT_TRUE(locations_of("").empty());
    EXPECT_TRUE(locations_of("<StationData name=\"A\">").empty());

    // The file: TQSLDIR when not empty, else HOME/.tqsl; no second try.
    file("tqsldir/station_data", data);
    file("home/.tqsl/station_data", R"(<StationData name="H"><CALL>SP9H</CALL></StationData>)");
    // The byte FF cannot occur in UTF-8, and one such byte makes the whole file count as having no
    // locations.
    file("bad/station_data", "<StationData name=\"\xFF\"><CALL>SP1</CALL></StationData>");
    fs::create_directories(root_ / "empty");
    const std::string home = (root_ / "home").string();
    EXPECT_EQ(locations_in((root_ / "tqsldir").string(), home), expected);
    EXPECT_EQ(locations_in(std::string(""), home), (std::vector<Location>{{"H", "SP9H"}}));
    EXPECT_EQ(locations_in(std::nullopt, home), (std::vector<Location>{{"H", "SP9H"}}));
    // The directory exists but has no station_data. The result is empty although HOME has a usable
    // file, because a TQSLDIR that is set is the only place looked at.
    EXPECT_TRUE(locations_in((root_ / "empty").string(), home).empty());
    EXPECT_TRUE(locations_in((root_ / "bad").string(), home).empty());
    EXPECT_TRUE(locations_in(std::nullopt, std::nullopt).empty());
    // A file far larger than any station data is not read.
    file("big/station_data", std::string(5 * 1024 * 1024, ' ') + R"(<StationData name="B"><CALL>X</CALL></StationData>)");
    EXPECT_TRUE(locations_in((root_ / "big").string(), home).empty());
}

}  // namespace
}  // namespace kelvorn::lotw
