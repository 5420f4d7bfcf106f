// The element cutter, the encoder and the two directory clients over a fake
// transport, with answers in the directories' documented shapes.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "lookup/directory.hpp"
#include "lookup/lookup.hpp"
#include "directory_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::lookup {
namespace {

using test::FakeHttp;
using test::has;

// Each row feeds a document and an element name to tag and compares the returned text. Names match
// without regard to case, so "Key" finds <key>k</KEY>, and the first of two equal elements wins.
// An opening tag with an attribute or an element never closed counts as absent.
TEST(Tag, Table) {
    struct Case {
        std::string_view document, name;
        // std::nullopt means no usable element, which is not the same as an empty string. An
        // element holding only spaces is reported this way too.
        std::optional<std::string> text;
    };
    // Blanks are trimmed before references are decoded: "<a>&#32;x&#32;</a>" keeps both spaces,
    // while a literal no-break space or U+2003 at the edges goes. A reference the cutter refuses
    // stays as written, such as NUL, a surrogate, a number past U+10FFFF or an upper-case X.
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits, so that row also guards the number
    // parsing against overflow.
    const Case cases[] = {
        {"<a>A &amp; B</a>", "a", "A & B"},
        {"<a>&#65;&#x41;</a>", "a", "AA"},
        {"<a>&#X41;</a>", "a", "&#X41;"},
        {"<a>&#0;|&#x80;|&#x7F;|&#xD800;|&#x110000;</a>", "a", "&#0;|&#x80;|&#x7F;|&#xD800;|&#x110000;"},
        {"<a>x&#9;y</a>", "a", "x\ty"},
        {"<a>&#+65;&#x+41;</a>", "a", "AA"},
        {"<a>&abcdefghijklm;</a>", "a", "&abcdefghijklm;"},
        {"<a>&lt;&gt;&quot;&apos;&AMP;</a>", "a", "<>\"'&AMP;"},
        {"<a>&&amp;</a>", "a", "&&"},
        {"<a>&#4294967296;</a>", "a", "&#4294967296;"},
        {"<a>   </a>", "a", std::nullopt},
        {"<a>&#32;x&#32;</a>", "a", " x "},
        {"<A>Up</a>", "a", "Up"},
        {"<key>k</KEY>", "Key", "k"},
        {"<a x=\"1\">no</a>", "a", std::nullopt},
        {"<a>open", "a", std::nullopt},
        {"<b>x</b>", "a", std::nullopt},
        {"<a>first</a><a>second</a>", "a", "first"},
        {"<a>\u00a0ł\u2003</a>", "a", "ł"},
        {"<a>&#x141;&#243;d&#378;</a>", "a", "Łódź"},
    };
    for (const Case& c : cases) EXPECT_EQ(tag(c.document, c.name), c.text) << c.document;
}

// Escaping works on UTF-8 bytes, so ł (U+0142) becomes the two escapes %C5%82. A space turns into
// %20 and not a plus sign.
TEST(Encode, KeepsUnreservedAndEscapesTheRest) {
    EXPECT_EQ(encode("a Z/ł-._~09"), "a%20Z%2F%C5%82-._~09");
    // These characters separate or alter query parameters. Left bare, a password holding them
    // would be cut short or read as further parameters.
    EXPECT_EQ(encode("p&=+ ł"), "p%26%3D%2B%20%C5%82");
    EXPECT_EQ(encode(""), "");
}

// The display name is given only when it adds something to the first name. A record whose name_fmt
// merely repeats fname, or that has fname alone, yields an empty string; a surname alone is still
// shown. A name_fmt that differs from fname is taken as it stands.
TEST(QrzDisplayName, Table) {
    struct Case {
        std::string_view record, shown;
    };
    const Case cases[] = {
        {"<fname>Jan</fname><name_fmt>Jan</name_fmt>", ""},
        {"<fname>Jan</fname><name>Kowalski</name>", "Jan Kowalski"},
        {"<name>Kowalski</name>", "Kowalski"},
        {"<fname>Jan</fname><name_fmt>JAN K. KOWALSKI</name_fmt>", "JAN K. KOWALSKI"},
        {"<fname>Jan</fname>", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qrz_display_name(c.record), c.shown) << c.record;
}

// Fixture for the client tests. SetUp points both directory endpoints at made-up .test hosts, and
// the helpers build a Lookups over a FakeHttp, so a test can set the answers and afterwards read
// which URLs were asked for. The seam and the language are shared by the whole process, which is
// why both are set before each test.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Expected messages are in English, and some tests below switch to Polish and end that
        // way, so the language must be set afresh each time.
        i18n::set_english(true);
        http::Seam seam;
        // The key is the endpoint constant and the value is the host that takes its place in the
        // URLs, as the exact strings in LogInUrlsAreExact show.
        seam.hosts[std::string(http::QRZ_XML_ENDPOINT)] = "qrz.test";
        seam.hosts[std::string(http::HAMQTH_ENDPOINT)] = "hamqth.test";
        http::set_seam(seam);
    }
    // Takes the replaced hosts away again, so later tests in the same process do not inherit them.
    void TearDown() override { http::set_seam(std::nullopt); }

    // Shared ownership lets a test keep its own pointer to the transport after handing it to a
    // Lookups, to swap the handler or count requests later.
    std::shared_ptr<FakeHttp> fake(FakeHttp::Answer answer) { return std::make_shared<FakeHttp>(std::move(answer)); }
    // Each call makes a separate client that has not logged in yet. The default password matters
    // to ErrorTextsAreMaskedAndCut, which expects exactly that text to be masked.
    std::shared_ptr<Lookups> session(Provider p, std::shared_ptr<Http> http, std::string user = "u",
                                     std::string_view password = "secret-pw") {
        return std::make_shared<Lookups>(p, std::move(user), base::SecretBuffer(password), std::move(http));
    }
    // Runs f and returns the full message of the Error it throws, or an empty string when it
    // throws nothing. Comparing with a non-empty text therefore also fails if the call succeeds.
    // An exception of another type passes through and fails the test.
    static std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.full_message();
        }
        return {};
    }
};

// One transport serves both clients, so the recorded list proves the order of requests and that
// each login sends exactly one. User and password hold separators on purpose: QRZ parts its
// parameters with semicolons, so the one in "u;x" must arrive as %3B.
TEST_F(DirectoryTest, LogInUrlsAreExact) {
    auto http = fake([](std::string_view url) {
        // The seam's host names tell the providers apart here, as each expects its own XML shape.
        return has(url, "qrz.test") ? test::qrz_key("K1") : test::hamqth_key("S1");
    });
    auto qrz = session(Provider::qrz, http, "u;x", "p&=+ ł");
    EXPECT_EQ(qrz->login(std::nullopt), "K1");
    auto ham = session(Provider::ham_qth, http, "u;x", "p&=+ ł");
    // check returns no key to compare, so the key it obtained is read back through key().
    ham->check();
    EXPECT_EQ(ham->key(), "S1");
    EXPECT_EQ(http->urls(),
              (std::vector<std::string>{
                  "https://qrz.test/xml/current/?username=u%3Bx;password=p%26%3D%2B%20%C5%82;agent=kelvorn/0.48.1",
                  "https://hamqth.test/xml.php?u=u%3Bx&p=p%26%3D%2B%20%C5%82"}));
    // query_path gives the path and query without the host. It takes the key and call unescaped
    // and encodes both, so "K 1" becomes K%201 and the slash of a portable call becomes %2F.
    EXPECT_EQ(Lookups::query_path(Provider::qrz, "K 1", "SP9ABC/P"), "/xml/current/?s=K%201&callsign=SP9ABC%2FP");
    EXPECT_EQ(Lookups::query_path(Provider::ham_qth, "S1", "SP9ABC"),
              "/xml.php?id=S1&callsign=SP9ABC&prg=kelvorn/0.48.1");
}

// Login either returns the key or throws with the directory's name in front. An empty Key element
// and an HTML page end in the same message, since neither yields a key.
TEST_F(DirectoryTest, LogInAnswers) {
    struct Case {
        Provider provider;
        std::string answer;
        std::string key;      // when it logs in
        std::string message;  // when it fails
    };
    // In the last row libxml2 writes the password's ampersand as &amp;, so the raw password can be
    // recognised only once the error text has been decoded.
    const Case cases[] = {
        {Provider::qrz, test::qrz_key("abc"), "abc", ""},
        {Provider::qrz, test::qrz_session({{"Key", "", {}}}), "", "qrz.com did not return a session key"},
        {Provider::qrz, test::qrz_error("Username/password incorrect"), "",
         "qrz.com: Username/password incorrect"},
        {Provider::qrz, "<html><body>Down for maintenance</body></html>", "", "qrz.com did not return a session key"},
        {Provider::ham_qth, test::hamqth_key("sid"), "sid", ""},
        {Provider::ham_qth, test::hamqth_error("Wrong user name or password"), "",
         "hamqth.com: Wrong user name or password"},
        // The directory echoes the password, raw and encoded: masked.
        {Provider::ham_qth, test::hamqth_error("bad p&=+ ł / p%26%3D%2B%20%C5%82"), "", "hamqth.com: bad *** / ***"},
    };
    for (const Case& c : cases) {
        // The password equals the one echoed in the last row; with another one nothing would be
        // masked. The handler refers to c, which is fine because the client lives no longer than
        // this pass of the loop.
        auto s = session(c.provider, fake([&](std::string_view) { return c.answer; }), "u", "p&=+ ł");
        if (c.message.empty())
            EXPECT_EQ(s->login(std::nullopt), c.key);
        else
            EXPECT_EQ(failure([&] { s->login(std::nullopt); }), c.message) << c.answer;
    }
}

// ask sorts an answer into found, not found or session refused, and throws for other errors of the
// directory. A refused session is a returned kind and not an exception, which lets the caller log
// in again.
TEST_F(DirectoryTest, QuestionAnswers) {
    using test::Node;
    struct Case {
        Provider provider;
        std::string answer;
        // Compared only in rows with an empty message, because ask throws in the others and
        // returns no reply.
        ReplyKind kind;
        std::string message;
    };
    // Order of judgement matters: "NOT FOUND and session" holds both phrases and must count as not
    // found, or a missing call would cost a needless login. The match ignores case. An answer with
    // neither record nor error, even an HTML error page, is also not found, while an empty
    // Callsign element is still a record.
    const Case cases[] = {
        {Provider::qrz, test::qrz_error("Not found: XX1XX"), ReplyKind::not_found, ""},
        {Provider::qrz, test::qrz_error("NOT FOUND and session"), ReplyKind::not_found, ""},
        {Provider::qrz, test::qrz_error("Session Timeout"), ReplyKind::session_refused, ""},
        {Provider::qrz, test::qrz_error("Invalid session key"), ReplyKind::session_refused, ""},
        {Provider::ham_qth, test::hamqth_error("Callsign nie znaleziono"), ReplyKind::not_found, ""},
        {Provider::qrz, test::qrz_error("A subscription is required to access the complete record."),
         ReplyKind::not_found, "qrz.com offers this data only with a paid XML subscription; you can choose HamQTH instead"},
        {Provider::qrz, test::qrz_error("Something else"), ReplyKind::not_found, "qrz.com: Something else"},
        {Provider::qrz, test::qrz_session({{"Key", "k", {}}}), ReplyKind::not_found, ""},
        {Provider::qrz, test::qrz_session({{"Message", "subscription needed", {}}}), ReplyKind::not_found, ""},
        {Provider::qrz, "<!DOCTYPE html><html>502 Bad Gateway</html>", ReplyKind::not_found, ""},
        {Provider::qrz, test::qrz_record({}), ReplyKind::found, ""},
    };
    for (const Case& c : cases) {
        auto s = session(c.provider, fake([&](std::string_view) { return c.answer; }));
        // A message in the row means ask must throw it, so the check of the kind is skipped.
        if (!c.message.empty()) {
            EXPECT_EQ(failure([&] { s->ask("k", "XX1XX", "t", std::nullopt); }), c.message) << c.answer;
            continue;
        }
        EXPECT_EQ(s->ask("k", "XX1XX", "t", std::nullopt).kind, c.kind) << c.answer;
    }
}

TEST_F(DirectoryTest, QrzRecordReadsEveryField) {
    using test::Node;
    // The values are chosen to show what is changed on the way: the grid "jo91AB" comes out as
    // "JO91ab", while the call keeps the record's own spelling. The ampersand in the surname is
    // escaped by libxml2 and has to come back decoded. The closing message about a subscription is
    // what marks the profile as incomplete.
    const std::string answer = test::qrz_record({{"call", "sp9Abc", {}},
                                                 {"fname", "Jan", {}},
                                                 {"name", "Kowalski & Syn", {}},
                                                 {"addr2", "Kraków", {}},
                                                 {"grid", "jo91AB", {}},
                                                 {"country", "Poland", {}},
                                                 {"dxcc", "269", {}},
                                                 {"email", "jan@example.org", {}},
                                                 {"cqzone", "15", {}},
                                                 {"ituzone", "28", {}},
                                                 {"state", "MA", {}},
                                                 {"county", "Kraków", {}},
                                                 {"iota", "EU-001", {}}},
                                                "A subscription is required for the full record");
    auto s = session(Provider::qrz, fake([&](std::string_view) { return answer; }));
    // The third argument is the time of observation, which returns unchanged in observed_at.
    const Reply r = s->ask("k", "SP9ABC", "2026-01-02T03:04:05Z", std::nullopt);
    // Stops the test here if no record was found, since the profile checks below would then only
    // add noise.
    ASSERT_EQ(r.kind, ReplyKind::found);
    const Profile& p = r.profile;
    EXPECT_EQ(p.call, "sp9Abc");
    EXPECT_EQ(p.name, "Jan");
    EXPECT_EQ(p.display_name, "Jan Kowalski & Syn");
    EXPECT_EQ(p.qth, "Kraków");
    EXPECT_EQ(p.gridsquare, "JO91ab");
    EXPECT_EQ(p.country, "Poland");
    EXPECT_EQ(p.dxcc, "269");
    EXPECT_EQ(p.email, "jan@example.org");
    EXPECT_EQ(p.cq_zone, "15");
    EXPECT_EQ(p.itu_zone, "28");
    EXPECT_EQ(p.state, "MA");
    EXPECT_EQ(p.county, "Kraków");
    EXPECT_EQ(p.iota, "EU-001");
    EXPECT_TRUE(p.incomplete);
    EXPECT_EQ(p.provider, "qrz.com");
    EXPECT_EQ(p.observed_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(s->ask("k", "SP9ABC", "t", std::nullopt).profile.provider, "qrz.com");

    // Without a call element the profile takes the call that was asked for, and without a
    // subscription message it counts as complete.
    auto bare = session(Provider::qrz, fake([](std::string_view) { return test::qrz_record({{"fname", "Ola", {}}}); }));
    const Profile q = bare->ask("k", "SP1XYZ", "t", std::nullopt).profile;
    EXPECT_EQ(q.call, "SP1XYZ");
    EXPECT_FALSE(q.incomplete);
}

// HamQTH names its elements differently: nick, adif, cq and us_state fill name, dxcc, cq_zone and
// state. Its call comes out as "OK1XYZ" although the record spells it in lower case. No display
// name is made, and an element with no text leaves its field empty.
TEST_F(DirectoryTest, HamqthRecordReadsEveryField) {
    const std::string answer = test::hamqth_record({{"callsign", "ok1xyz", {}},
                                                    {"nick", "Petr", {}},
                                                    {"qth", "Praha", {}},
                                                    {"grid", "jo70FC", {}},
                                                    {"country", "Czech Republic", {}},
                                                    {"adif", "503", {}},
                                                    {"email", "p@example.org", {}},
                                                    {"cq", "15", {}},
                                                    {"itu", "28", {}},
                                                    {"us_state", "", {}},
                                                    {"us_county", "", {}},
                                                    {"iota", "", {}}});
    auto s = session(Provider::ham_qth, fake([&](std::string_view) { return answer; }));
    const Profile p = s->ask("k", "OK1XYZ", "t", std::nullopt).profile;
    EXPECT_EQ(p.call, "OK1XYZ");
    EXPECT_EQ(p.name, "Petr");
    EXPECT_EQ(p.display_name, "");
    EXPECT_EQ(p.qth, "Praha");
    EXPECT_EQ(p.gridsquare, "JO70fc");
    EXPECT_EQ(p.dxcc, "503");
    EXPECT_EQ(p.cq_zone, "15");
    EXPECT_EQ(p.itu_zone, "28");
    EXPECT_EQ(p.state, "");
    EXPECT_EQ(p.provider, "hamqth.com");
    EXPECT_FALSE(p.incomplete);
}

TEST_F(DirectoryTest, SessionTimeoutLogsInAgainAndKeepsTheNewKey) {
    const kelvorn::test::InEnglish in_english;
    // The first log-in keeps "OLD"; then the directory refuses it.
    auto http = fake([](std::string_view url) -> std::string { return has(url, "username=") ? test::qrz_key("OLD") : ""; });
    auto s = session(Provider::qrz, http);
    // Logs in once, so the client holds "OLD" when the handler changes below.
    s->check();
    // Only the handler is replaced; the client keeps its key and the transport keeps its list of
    // URLs. Any key but OLD now gets a record, so the lookup can succeed only after a new login.
    http->set([](std::string_view url) -> std::string {
        if (has(url, "username=")) return test::qrz_key("NEW");
        if (has(url, "s=OLD")) return test::qrz_error("Session Timeout");
        return test::qrz_record({{"fname", "Jan", {}}});
    });
    // The call is trimmed and put in upper case before it is sent, which the count of
    // "callsign=SP9ABC" below relies on.
    const std::optional<Profile> p = s->find_until(" sp9abc ", "t", std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Jan");
    EXPECT_EQ(s->key(), "NEW");
    // Two questions for one lookup: the first with OLD was refused, the second with NEW was
    // answered.
    EXPECT_EQ(http->count("callsign=SP9ABC"), 2u);

    // A second refusal of a fresh key.
    http->set([](std::string_view url) -> std::string {
        // Every login succeeds and every question is refused. The lookup must end in an error
        // after the fresh key fails, and not go on logging in forever.
        return has(url, "username=") ? test::qrz_key("K") : test::qrz_error("Invalid session key");
    });
    EXPECT_EQ(failure([&] { s->find_until("SP9ABC", "t", std::nullopt); }),
              "qrz.com rejects the session despite signing in");
    // A call of blanks is empty once trimmed and is turned down with its own message. The same
    // call is then repeated in Polish.
    EXPECT_EQ(failure([&] { s->find_until("  ", "t", std::nullopt); }), "enter a call to look up");
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { s->find_until("  ", "t", std::nullopt); }), "podaj znak do wyszukania");
}

// Text from a directory may repeat secrets or be very long, so both the login and the question
// path mask it and cut it before it reaches a message.
TEST_F(DirectoryTest, ErrorTextsAreMaskedAndCut) {
    auto s = session(Provider::qrz, fake([](std::string_view url) -> std::string {
                         if (has(url, "username=")) return test::qrz_error("password secret-pw rejected");
                         return test::qrz_error("bad key K3Y9: " + std::string(1 << 20, 'x'));
                     }));
    EXPECT_EQ(failure([&] { s->login(std::nullopt); }), "qrz.com: password *** rejected");
    // The key to hide is the one passed to ask, although this client never logged in with it.
    const std::string long_one = failure([&] { s->ask("K3Y9", "X", "t", std::nullopt); });
    EXPECT_FALSE(has(long_one, "K3Y9"));
    EXPECT_TRUE(long_one.starts_with("qrz.com: bad key ***: xxx")) << long_one;
    EXPECT_TRUE(long_one.ends_with("…"));
    // The answer carries 1 MiB of x, yet the message stays below 220 bytes, with the provider's
    // prefix and the ellipsis included.
    EXPECT_LT(long_one.size(), 220u);
}

TEST_F(DirectoryTest, TransportFailuresAndDeadlines) {
    // An Error thrown by the handler plays the part of a failed connection. The client puts its
    // own translated text with the directory's name in front and leaves the transport's words as
    // they are.
    auto http = fake([](std::string_view) -> std::string { throw Error("Couldn't connect to server"); });
    auto s = session(Provider::ham_qth, http);
    EXPECT_EQ(failure([&] { s->login(std::nullopt); }), "could not connect to hamqth.com: Couldn't connect to server");
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { s->login(std::nullopt); }),
              "nie udało się połączyć z hamqth.com: Couldn't connect to server");
    i18n::set_english(true);

    // A deadline that has passed sends nothing; one left rounds up to whole ms.
    std::int64_t now = 5'000'000'000;
    auto ok = fake([](std::string_view) { return test::hamqth_key("S"); });
    // The clock is passed in and reads now, which never changes in this test, so the time left is
    // exactly the deadline minus now.
    auto timed = std::make_shared<Lookups>(Provider::ham_qth, "u", base::SecretBuffer("p"), ok,
                                           [&now] { return now; });
    // A deadline equal to the current time already counts as passed.
    EXPECT_EQ(failure([&] { timed->ask("S", "X", "t", now); }),
              "could not connect to hamqth.com: directory lookup deadline exceeded");
    EXPECT_TRUE(ok->urls().empty());
    (void)timed->login(now + 1);  // 1 ns left: 1 ms
    (void)timed->login(now + 2'000'000'001);
    (void)timed->login(std::nullopt);
    // The refused ask left no entry, so these are the three logins. 1 ns rounds up to 1 ms, and
    // 2,000,000,001 ns to 2001 ms; rounding down would turn the first into 0. Without a deadline
    // no limit is handed to the transport, which the fake records as nullopt.
    EXPECT_EQ(ok->limits(), (std::vector<std::optional<std::chrono::milliseconds>>{
                                std::chrono::milliseconds(1), std::chrono::milliseconds(2001), std::nullopt}));

    // A host the build leaves empty sends nothing.
    http::Seam seam;
    seam.hosts[std::string(http::QRZ_XML_ENDPOINT)] = "";
    http::set_seam(seam);
    // This transport would answer with a valid key, so the error can only come from the empty
    // host.
    auto none = fake([](std::string_view) { return test::qrz_key("K"); });
    auto q = session(Provider::qrz, none);
    EXPECT_EQ(failure([&] { q->login(std::nullopt); }),
              "could not connect to qrz.com: this directory is not configured in this build");
    EXPECT_TRUE(none->urls().empty());
}

}  // namespace
}  // namespace kelvorn::lookup
