// The published index and files: the file-name rules and the index reader as
// tables over a test transport, then the real getter against the loopback
// HTTPS server (paths, headers, caps, statuses, redirects, trust, time-outs,
// and the UTF-8 rule of a published file).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "lookup/http.hpp"
#include "json/json.hpp"
#include "published/published.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::published {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// Returns the text of the Error that `call` throws, or "no error" if it returns. Another kind of
// exception passes through and fails the test. Comparing with "no error" lets a test ask for a
// failure without fixing its wording.
std::string message(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "no error";
}

// Answers every raw request with one body and records what was asked.
class FakeHttp final : public lookup::Http {
public:
    // Set by the test before a call. The three lists below grow together, so the same index in
    // each belongs to the same request.
    std::string body;
    std::vector<std::string> urls;
    std::vector<std::size_t> caps;
    std::vector<std::chrono::milliseconds> limits;

    // The getters for decoded text throw, so a test notices if the code under test uses one
    // instead of raw().
    std::string get(std::string_view) override { throw Error("decoded get not expected"); }
    std::string get_with_timeout(std::string_view, std::chrono::milliseconds) override {
        throw Error("decoded get not expected");
    }
    std::string download(std::string_view, std::size_t) override { throw Error("decoded get not expected"); }
    // The cap is recorded but not applied to the body; the tests against the server cover its
    // effect.
    lookup::RawAnswer raw(std::string_view url, std::chrono::milliseconds limit, std::size_t cap) override {
        urls.emplace_back(url);
        limits.push_back(limit);
        caps.push_back(cap);
        return lookup::RawAnswer{body, "application/json"};
    }
};

class PublishedNames : public ::testing::Test {
protected:
    // The language outlasts a single test: true gives the English messages, false the Polish ones.
    // Each test of this fixture starts in English, may switch, and leaves Polish behind.
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override { i18n::set_english(false); }
};

TEST_F(PublishedNames, FileNameRulesAreJudgedOnBytes) {
    struct Case {
        std::string name;
        bool program;
        bool catalog;
    };
    // No name here passes both rules. The length limit is 120 bytes with the ending: 115 letters
    // and the 5 of .yaml pass, 116 do not; for .signed.json, which is 12 long, the border is 108
    // letters. Capitals, underscores, slashes, double dots, a leading dot and non-ASCII letters
    // are refused. The zero byte needs the explicit length 7, or the name would end after the a.
    const Case cases[] = {
        {"a.signed.json", true, false},
        {".signed.json", false, false},
        {"a.yaml", false, true},
        {".yaml", false, false},
        {"pga-2026.yaml", false, true},
        {"pga.yml", false, false},
        {"PGA.YAML", false, false},
        {"pGa.yaml", false, false},
        {"a..b.yaml", false, false},
        {"a..signed.json", false, false},
        {".a.yaml", false, false},
        {"dir/a.yaml", false, false},
        {"a_b.yaml", false, false},
        {"zażółć.yaml", false, false},
        {std::string(120 - 5, 'a') + ".yaml", false, true},
        {std::string(121 - 5, 'a') + ".yaml", false, false},
        {std::string(120 - 12, 'a') + ".signed.json", true, false},
        {std::string(121 - 12, 'a') + ".signed.json", false, false},
        {std::string("a\0.yaml", 7), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program_file_name(c.name), c.program) << c.name;
        EXPECT_EQ(catalog_file_name(c.name), c.catalog) << c.name;
    }
}

TEST_F(PublishedNames, TheIndexKeepsEntriesWithGoodNamesInOrder) {
    FakeHttp http;
    http.body = "{}";
    // Both lists may be missing; a missing one reads as empty.
    Index x = index(http, "pub.test");
    EXPECT_TRUE(x.programs.empty());
    EXPECT_TRUE(x.catalogs.empty());
    ASSERT_EQ(http.urls, std::vector<std::string>{"https://pub.test/programs/index.json"});
    EXPECT_EQ(http.caps[0], 2 * MIB);
    EXPECT_EQ(http.limits[0], std::chrono::milliseconds(8000));

    // Four of the six entries have names the rules refuse, for a capital, a double dot, a leading
    // dot and a slash. They are left out without failing the rest. The same file may appear twice,
    // here as versions 2 and 3, and both stay. Unknown fields are passed over.
    http.body = R"({"programs": [
        {"file": "pga.signed.json", "id": "pga", "name": "PGA", "version": 2, "extra": [1]},
        {"file": "Pga.signed.json", "id": "x", "name": "x", "version": 1},
        {"file": "p..ga.signed.json", "id": "x", "name": "x", "version": 1},
        {"file": ".pga.signed.json", "id": "x", "name": "x", "version": 1},
        {"file": "a/b.signed.json", "id": "x", "name": "x", "version": 1},
        {"file": "pga.signed.json", "id": "pga", "name": "PGA", "version": 3, "role": "activator", "contest": true}
      ], "unknown": null})";
    x = index(http, "pub.test");
    ASSERT_EQ(x.programs.size(), 2u);
    // The first entry has no role and no contest, so they read as an empty text and false.
    EXPECT_EQ(x.programs[0], (Program{"pga.signed.json", "pga", "PGA", 2, "", false}));
    EXPECT_EQ(x.programs[1], (Program{"pga.signed.json", "pga", "PGA", 3, "activator", true}));
    EXPECT_TRUE(x.catalogs.empty());

    http.body = R"({"catalogs": [{"file": "pga.yaml", "id": "pga", "name": "P", "program": "PGA", "version": 1},
                                 {"file": "pga.yml", "id": "pga", "name": "P", "program": "PGA", "version": 1}]})";
    x = index(http, "pub.test");
    ASSERT_EQ(x.catalogs.size(), 1u);
    EXPECT_EQ(x.catalogs[0].size, 0u);
    EXPECT_EQ(json::compact(x.catalogs[0]),
              R"({"file":"pga.yaml","id":"pga","name":"P","program":"PGA","version":1,"size":0})");
    // The last body held no programs, so this writes a default Program and shows that empty fields
    // are not left out.
    EXPECT_EQ(json::compact(x.programs.empty() ? Program{} : x.programs[0]),
              R"({"file":"","id":"","name":"","version":0,"role":"","contest":false})");
}

TEST_F(PublishedNames, ABadIndexFailsAsAWhole) {
    const std::string entry = R"("file": "a.signed.json", "id": "a", "name": "A")";
    // A refused file name drops one entry, but a bad or missing field fails the whole list.
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. A role may be absent but not null,
    // a key may not come twice, and nothing may follow the closing brace.
    const std::string bodies[] = {
        "{\"programs\": [{" + entry + ", \"version\": -1}]}",
        "{\"programs\": [{" + entry + ", \"version\": 1.5}]}",
        "{\"programs\": [{" + entry + ", \"version\": 4294967296}]}",
        "{\"programs\": [{" + entry + "}]}",
        "{\"programs\": [{" + entry + ", \"version\": 1, \"role\": null}]}",
        "{\"programs\": [{" + entry + ", \"version\": 1, \"version\": 1}]}",
        "{\"programs\": null}",
        "{\"catalogs\": [{\"file\": \"a.yaml\", \"id\": \"a\", \"name\": \"A\", \"version\": 1}]}",
        "{} {}",
        "{} x",
        "[]",
        "",
    };
    FakeHttp http;
    for (const std::string& body : bodies) {
        http.body = body;
        const std::string m = message([&] { (void)index(http, "pub.test"); });
        EXPECT_TRUE(m.starts_with("the list of programs on pub.test cannot be read: ")) << body << " -> " << m;
    }
    i18n::set_english(false);
    http.body = "[]";
    EXPECT_TRUE(message([&] { (void)index(http, "pub.test"); }).starts_with("spis programów na pub.test jest nieczytelny"));
}

TEST_F(PublishedNames, DownloadsCheckTheNameFirstAndAskWithTheirCaps) {
    FakeHttp http;
    http.body = "text";
    EXPECT_EQ(program(http, "pub.test", "a.signed.json"), "text");
    EXPECT_EQ(catalog(http, "pub.test", "pga-1.yaml"), "text");
    // Catalogs are fetched from the same /programs/ folder. A program is asked for with a cap of 1
    // MiB, a catalog with 16 MiB.
    EXPECT_EQ(http.urls, (std::vector<std::string>{"https://pub.test/programs/a.signed.json",
                                                   "https://pub.test/programs/pga-1.yaml"}));
    EXPECT_EQ(http.caps, (std::vector<std::size_t>{MIB, 16 * MIB}));
    EXPECT_EQ(http.limits[0], std::chrono::milliseconds(120000));

    // Emptied here so that the check at the end proves that no refused call reached the transport.
    http.urls.clear();
    EXPECT_EQ(message([&] { (void)program(http, "pub.test", ".signed.json"); }), "this is not a program from pub.test");
    EXPECT_EQ(message([&] { (void)catalog(http, "pub.test", "a.YAML"); }), "this is not a catalog from pub.test");
    // Without a host nothing is judged or asked: the name message would name one.
    for (const auto& call : std::vector<std::function<void()>>{[&] { (void)index(http, ""); },
                                                               [&] { (void)program(http, "", "../x"); },
                                                               [&] { (void)catalog(http, "", "a.yaml"); }})
        EXPECT_EQ(message(call), "program downloads are not configured in this build");
    i18n::set_english(false);
    EXPECT_EQ(message([&] { (void)catalog(http, "", "a.yaml"); }),
              "pobieranie programów nie jest skonfigurowane w tej wersji");
    EXPECT_EQ(message([&] { (void)program(http, "pub.test", "x"); }), "to nie jest program z pub.test");
    EXPECT_EQ(message([&] { (void)catalog(http, "pub.test", "x"); }), "to nie jest katalog z pub.test");
    EXPECT_TRUE(http.urls.empty());
}

TEST_F(PublishedNames, APublishedFileMustBeUtf8AndLosesItsMark) {
    // The mark is the three bytes EF BB BF; they go, the text after them stays.
    EXPECT_EQ(utf8_text("\xEF\xBB\xBFkod: \xC5\x81"), "kod: \xC5\x81");
    EXPECT_EQ(utf8_text(""), "");
    // E9 opens a three-byte sequence in UTF-8, and nothing follows it.
    EXPECT_EQ(message([] { (void)utf8_text("caf\xE9"); }), "the downloaded file is not valid UTF-8 text");
    i18n::set_english(false);
    // The mark earns no pass for the rest: FF occurs nowhere in UTF-8.
    EXPECT_EQ(message([] { (void)utf8_text("\xEF\xBB\xBF\xFF"); }), "pobrany plik nie jest poprawnym tekstem UTF-8");
}

// ---- the real getter against the loopback server ---------------------------------

class PublishedWeb : public test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        // Builds a handler that serves n letters. Announced, the length is sent ahead; otherwise
        // the body comes in chunks and the receiver learns its size by reading. A cap has to hold
        // both ways.
        auto sized = [](std::size_t n, bool announced) {
            return [n, announced](const httplib::Request&, httplib::Response& res) {
                auto piece = [](std::size_t length, httplib::DataSink& sink) {
                    // At most 64 KiB go out per call and the library calls again for the rest, so
                    // 1 MiB takes 16 calls and one byte more a 17th.
                    const std::string chunk(std::min<std::size_t>(length, 65536), 'a');
                    return sink.write(chunk.data(), chunk.size());
                };
                if (announced) {
                    res.set_content_provider(n, "text/plain", [piece](std::size_t, std::size_t length,
                                                                      httplib::DataSink& sink) {
                        return piece(length, sink);
                    });
                } else {
                    res.set_chunked_content_provider("text/plain", [n, piece](std::size_t offset,
                                                                              httplib::DataSink& sink) {
                        // Without a length the library cannot tell the end, so done() has to say
                        // it. `offset` counts the bytes sent so far.
                        if (offset >= n) {
                            sink.done();
                            return true;
                        }
                        return piece(n - offset, sink);
                    });
                }
            };
        };
        s.Get("/programs/index.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"programs": [{"file": "pga.signed.json", "id": "pga", "name": "PGA", "version": 1}]})",
                            "application/json; charset=iso-8859-2");
        });
        for (bool announced : {true, false}) {
            const std::string tag = announced ? "" : "streamed-";
            s.Get("/programs/" + tag + "exact.signed.json", sized(MIB, announced));
            s.Get("/programs/" + tag + "over.signed.json", sized(MIB + 1, announced));
            s.Get("/programs/" + tag + "exact.yaml", sized(16 * MIB, announced));
            s.Get("/programs/" + tag + "over.yaml", sized(16 * MIB + 1, announced));
            s.Get("/programs/" + tag + "one-over.yaml", sized(MIB + 1, announced));
        }
        s.Get("/programs/moved.yaml", [](const httplib::Request&, httplib::Response& res) {
            // The target is a path that really answers, so a getter that followed it would return
            // a catalog instead of a 302 error.
            res.set_redirect("https://programs.test/programs/exact.yaml", 302);
        });
        s.Get("/programs/latin.yaml", [](const httplib::Request&, httplib::Response& res) {
            // E9 is é in windows-1252, so label and bytes agree, but a published file has to be
            // UTF-8.
            res.set_content("name: caf\xE9", "text/yaml; charset=windows-1252");
        });
        s.Get("/programs/marked.yaml", [](const httplib::Request&, httplib::Response& res) {
            // The mark, then Łóź in UTF-8, under a label that says otherwise.
            res.set_content("\xEF\xBB\xBF" "name: \xC5\x81\xC3\xB3\xC5\xBA", "text/yaml; charset=iso-8859-2");
        });
        // The server itself, not the member that the teardown resets while this handler waits.
        s.Get("/programs/silent.yaml", [server = server_.get()](const httplib::Request&, httplib::Response& res) {
            server->stall();
            res.set_content("late", "text/plain");
        });
    }
    void SetUp() override {
        test::HttpsSuite::SetUp();
        i18n::set_english(true);
    }
    void TearDown() override {
        i18n::set_english(false);
        test::HttpsSuite::TearDown();
    }
    // Asked anew each time, so it follows the seam that a test has set.
    std::string host() { return http::programs_host(); }

    lookup::Web web_;
};

TEST_F(PublishedWeb, AsksExactlyItsPathsWithTheUserAgentAndNoEncoding) {
    ASSERT_EQ(host(), "programs.test");
    const Index x = index(web_, host());
    ASSERT_EQ(x.programs.size(), 1u);
    EXPECT_EQ(program(web_, host(), "exact.signed.json").size(), MIB);
    // The list stops at two: reading the index and fetching a file cost one request each.
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/programs/index.json");
    EXPECT_EQ(seen[1].target, "/programs/exact.signed.json");
    for (const auto& s : seen) {
        EXPECT_EQ(s.method, "GET");
        EXPECT_EQ(s.header("User-Agent"), std::string(http::USER_AGENT));
        EXPECT_FALSE(s.has("Accept-Encoding"));
    }
}

TEST_F(PublishedWeb, OneByteOverACapFailsAndTheCapPasses) {
    for (const std::string tag : {"", "streamed-"}) {
        EXPECT_EQ(program(web_, host(), tag + "exact.signed.json").size(), MIB) << tag;
        EXPECT_EQ(catalog(web_, host(), tag + "exact.yaml").size(), 16 * MIB) << tag;
        // A directory may be as large as a program one byte over its cap.
        EXPECT_EQ(catalog(web_, host(), tag + "one-over.yaml").size(), MIB + 1) << tag;
        // The first pass ends in Polish, so the second needs English set again.
        i18n::set_english(true);
        // This body is 1 MiB + 1, the size that just passed as a catalog: the kind of file decides
        // the cap.
        EXPECT_EQ(message([&] { (void)program(web_, host(), tag + "over.signed.json"); }),
                  "the service response exceeds 1 MiB") << tag;
        EXPECT_EQ(message([&] { (void)catalog(web_, host(), tag + "over.yaml"); }),
                  "the service response exceeds 16 MiB") << tag;
        i18n::set_english(false);
        EXPECT_EQ(message([&] { (void)program(web_, host(), tag + "over.signed.json"); }),
                  "odpowiedź usługi przekracza 1 MiB") << tag;
        EXPECT_EQ(message([&] { (void)catalog(web_, host(), tag + "over.yaml"); }),
                  "odpowiedź usługi przekracza 16 MiB") << tag;
    }
}

TEST_F(PublishedWeb, StatusesRedirectsTrustAndSilence) {
    EXPECT_EQ(message([&] { (void)catalog(web_, host(), "missing.yaml"); }), "the service answered 404 Not Found");
    EXPECT_EQ(message([&] { (void)catalog(web_, host(), "moved.yaml"); }), "the service answered 302 Found");
    i18n::set_english(false);
    EXPECT_EQ(message([&] { (void)catalog(web_, host(), "missing.yaml"); }), "usługa odpowiedziała 404 Not Found");
    // The redirect's target was never asked.
    for (const auto& s : server_->seen()) EXPECT_NE(s.target, "/programs/exact.yaml");

    // Starts from the settings that lead to this server and shortens the time limit to 600 ms. The
    // 5 seconds allowed below leave room for a slow machine and still show that the call gave up
    // by itself.
    http::Seam seam = server_->seam(*ca_);
    seam.timeout = std::chrono::milliseconds(600);
    http::set_seam(seam);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(message([&] { (void)catalog(web_, host(), "silent.yaml"); }), "no error");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // This authority did not sign the server's certificate, so the connection fails on trust. The
    // shortened time limit is still in the seam.
    test::TestCa other("published-other");
    seam.ca_file = other.ca();
    http::set_seam(seam);
    const std::string m = message([&] { (void)index(web_, host()); });
    EXPECT_NE(m.find("certificate"), std::string::npos) << m;
}

TEST_F(PublishedWeb, RefusedNamesAndNoHostAskNothing) {
    // A path leading up and a name without .yaml are refused before a request goes out, which the
    // count at the end confirms.
    EXPECT_NE(message([&] { (void)program(web_, host(), "../index.json"); }), "no error");
    EXPECT_NE(message([&] { (void)catalog(web_, host(), "index.json"); }), "no error");
    http::Seam seam = server_->seam(*ca_);
    // With an empty host in the seam, index() gives the same message as when it is called without
    // a host.
    seam.hosts[std::string(http::PROGRAMS_ENDPOINT)] = "";
    http::set_seam(seam);
    EXPECT_EQ(message([&] { (void)index(web_, host()); }), "program downloads are not configured in this build");
    EXPECT_EQ(server_->requests(), 0u);
}

TEST_F(PublishedWeb, TheBytesAreUtf8WhateverTheLabelSays) {
    // A Latin-2 label is ignored: the index reads as the UTF-8 it is.
    EXPECT_EQ(index(web_, host()).programs.size(), 1u);
    EXPECT_EQ(catalog(web_, host(), "marked.yaml"), "name: \xC5\x81\xC3\xB3\xC5\xBA");
    EXPECT_EQ(message([&] { (void)catalog(web_, host(), "latin.yaml"); }), "the downloaded file is not valid UTF-8 text");
}

}  // namespace
}  // namespace kelvorn::published
