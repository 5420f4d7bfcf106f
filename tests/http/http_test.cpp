/*
 * Runs the HTTP client against a local HTTPS server and scripted listeners, and checks what
 * arrives there as well as what the caller gets back. Two ways in are covered: get, which throws
 * an Error on failure, and transfer, which puts the outcome into a Report. A process-wide seam
 * decides which hosts, ports, certificate authority and time limits the client uses, so a test
 * that needs other conditions copies the server's seam, changes it and installs it before the
 * request. The last part covers form encoding and a text buffer that must leave no secret in the
 * memory it gives back as it grows.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "../support/https_server.hpp"
#include "../support/tls_listener.hpp"
#include "../support/english.hpp"

using namespace kelvorn;

namespace {

// Turns the outcome of a request into text, so one comparison covers both the wrong error and no
// error at all: a request that unexpectedly succeeds shows up as "no error".
std::string message_of(const http::Request& r) {
    try {
        http::get(r);
    } catch (const Error& e) {
        return e.full_message();
    }
    return "no error";
}

class HttpTest : public test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            // The cookie is bait: a client that kept it would send it back on the second request.
            res.set_header("Set-Cookie", "session=1");
            res.set_content("hello", "text/plain");
        });
        s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            // A body set in one go has a known length, so the answer announces 1,000 bytes in its
            // head and a cap can refuse it before reading any of them.
            res.set_content(std::string(1000, 'x'), "application/octet-stream");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://update.test/small");
        });
        s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            // Sends 11 pieces of 100 bytes, 1,100 in all, with no length announced. The client can
            // learn that a cap is crossed only while it reads.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t, httplib::DataSink& sink) {
                                                 std::string piece(100, 'y');
                                                 for (int i = 0; i < 11; ++i)
                                                     sink.write(piece.data(), piece.size());
                                                 sink.done();
                                                 return true;
                                             });
        });
        s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            // Answers with the decoded field, a bar and the raw body, so a test sees both what a
            // form decoder understands and which bytes were sent.
            res.set_content(req.get_param_value("password") + "|" + req.body, "text/plain");
        });
        s.Get("/query", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_param_value("password"), "text/plain");
        });
        s.Post("/echo", [](const httplib::Request&, httplib::Response& res) {
            res.status = 201;
            res.set_content("made", "text/plain; charset=windows-1250");
        });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            server_->stall();
            res.set_content("late", "text/plain");
        });
    }
    // The cap of 4,096 is larger than any body these routes send, so a size refusal appears only
    // where a test passes a smaller one.
    http::Request at(std::string path, std::size_t cap = 4096) {
        http::Request r;
        r.url = "https://update.test" + path;
        r.max_bytes = cap;
        return r;
    }
};

TEST(HttpStatus, StandardReasonPhrases) {
    EXPECT_EQ(http::status_text(200), "200 OK");
    EXPECT_EQ(http::status_text(206), "206 Partial Content");
    EXPECT_EQ(http::status_text(302), "302 Found");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    // A code without a standard phrase gives the bare number, with no blank after it.
    EXPECT_EQ(http::status_text(599), "599");
}

TEST(HttpSeam, ReadsItsTextForm) {
    auto s = http::parse_seam(
        "ca=/tmp/ca.pem\nhost=map.test:4433\ntimeout_ms=500\nmap_host=map.test\nconnect_timeout_ms=300\n"
        "pota_host=pota.test\nwwff_host=\nprograms_host=programs.test\n");
    EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(s.loopback.at("map.test"), 4433);
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(500));
    EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(300));
    EXPECT_EQ(s.hosts.at("map"), "map.test");
    EXPECT_EQ(s.hosts.at("pota"), "pota.test");
    // An empty host is stored as a present key, which differs from one never mentioned, such as
    // "update" below. The first switches a service off and the second leaves the build's host in
    // place.
    EXPECT_EQ(s.hosts.at("wwff"), "");
    EXPECT_EQ(s.hosts.at("programs"), "programs.test");
    EXPECT_FALSE(s.hosts.contains("update"));
    // Each text breaks one rule: a host without a port, a port above 65535, a limit that is no
    // number, an unknown key, a line without "=", an unknown host name, a negative limit. All of
    // them throw, so a mistyped seam is not silently ignored.
    for (const char* bad : {"host=map.test", "host=map.test:70000", "timeout_ms=x", "proxy=1", "ca", "spots_host=x",
                            "connect_timeout_ms=-1"})
        EXPECT_THROW(http::parse_seam(bad), Error) << bad;
}

// The seam's host when it names one (even empty), else the build's.
TEST(HttpSeam, EndpointHostsComeFromTheSeamOrTheBuild) {
    http::set_seam(std::nullopt);
    EXPECT_EQ(http::pota_host(), KELVORN_POTA_HOST);
    EXPECT_EQ(http::wwff_host(), KELVORN_WWFF_HOST);
    http::set_seam(http::parse_seam("pota_host=pota.test\nwwff_host=\n"));
    EXPECT_EQ(http::pota_host(), "pota.test");
    EXPECT_EQ(http::wwff_host(), "");
    // A seam is installed at this point but names neither of these hosts, so they still come from
    // the build.
    EXPECT_EQ(http::update_host(), KELVORN_UPDATE_HOST);
    EXPECT_EQ(http::programs_host(), KELVORN_PROGRAMS_HOST);
    http::set_seam(std::nullopt);
}

TEST_F(HttpTest, SendsTheUserAgentAndNoCookieNorExpect) {
    EXPECT_EQ(http::get(at("/small")).body, "hello");
    // The second request matters most: the first answer set a cookie, and only now could it come
    // back.
    EXPECT_EQ(http::get(at("/small")).body, "hello");
    auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.target, "/small");
        EXPECT_EQ(s.header("User-Agent"), "kelvorn/0.48.1");
        EXPECT_FALSE(s.has("Cookie"));
        EXPECT_FALSE(s.has("Expect"));
        EXPECT_FALSE(s.has("Range"));
    }
}

TEST_F(HttpTest, RangeIsAnsweredWithPartialContent) {
    auto r = at("/file");
    // Both ends are inclusive, so 10 to 19 asks for ten bytes.
    r.range = std::pair<std::uint64_t, std::uint64_t>{10, 19};
    // Taking 206 alone means a server that ignored the range and sent the whole file with 200
    // would be refused, not mistaken for the part asked for.
    r.accept = [](long s) { return s == 206; };
    auto answer = http::get(r);
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.body, std::string(10, 'x'));
    EXPECT_EQ(server_->seen().back().header("Range"), "bytes=10-19");
}

TEST_F(HttpTest, RefusalsNameNoUrl) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        std::string path;
        std::size_t cap;
        std::string message;
    };
    const Case cases[] = {
        {"/moved", 4096, "server answered 302 Found"},
        {"/nowhere", 4096, "server answered 404 Not Found"},
        {"/file", 999, "answer too large"},     // announced
        {"/chunked", 1099, "answer too large"},  // found while reading
    };
    // The caps in the table lie one byte below the bodies: 999 against 1,000 announced, and 1,099
    // against 1,100 sent in pieces.
    for (const auto& c : cases) {
        std::string m = message_of(at(c.path, c.cap));
        EXPECT_EQ(m, c.message) << c.path;
        EXPECT_EQ(m.find("update.test"), std::string::npos);
    }
    // A body of exactly the cap passes, so the limit is inclusive both for an announced length and
    // for one found while reading.
    EXPECT_EQ(http::get(at("/file", 1000)).body.size(), 1000u);
    EXPECT_EQ(http::get(at("/chunked", 1100)).body.size(), 1100u);
    // The redirect was not followed.
    for (const auto& s : server_->seen()) EXPECT_NE(s.target, "/small");
}

TEST_F(HttpTest, PostSendsItsBodyWithTheCallersHeadersOnly) {
    const std::string url = "https://pota.test/echo";
    http::Exchange e;
    e.method = http::Method::post;
    e.url = http::TerminatedText(url);
    e.body = R"({"a":"ż"})";
    e.headers = {"Content-Type: application/json"};
    e.max_bytes = 4096;
    // Accepts any status, so the Report shows 201 as it came and this test does not depend on
    // which codes are accepted by default.
    e.accept = [](long) { return true; };
    const http::Report r = http::transfer(e);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "made");
    EXPECT_EQ(r.content_type, "text/plain; charset=windows-1250");
    EXPECT_TRUE(r.headers_complete);
    // Once a request has gone out this flag is true on success too, so it tells whether the server
    // may have acted, not whether something failed.
    EXPECT_TRUE(r.may_have_left);
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/echo");
    EXPECT_EQ(seen[0].body, R"({"a":"ż"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The length counts bytes, not letters: the body has nine characters, and ż takes two bytes in
    // UTF-8, which makes 10.
    EXPECT_EQ(seen[0].header("Content-Length"), "10");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("User-Agent"), "kelvorn/0.48.1");
    EXPECT_FALSE(seen[0].has("Accept-Encoding"));
    EXPECT_FALSE(seen[0].has("Expect"));
}

TEST_F(HttpTest, ACapCanKeepTheHeadOfALongerBody) {
    const std::string url = "https://update.test/chunked";
    http::Exchange e;
    e.url = http::TerminatedText(url);
    e.max_bytes = 150;
    // Keeping the head is not an error: the body fills to exactly 150 bytes, one whole piece and
    // half of the next, and over_cap is the sole sign that more was to come.
    e.over_cap = http::OverCap::keep_head;
    const http::Report kept = http::transfer(e);
    EXPECT_TRUE(kept.over_cap);
    EXPECT_EQ(kept.error, "");
    EXPECT_EQ(kept.body, std::string(150, 'y'));
    // Under this setting the piece that would cross the cap is left out whole. The second piece
    // would bring the body to 200, past 150, so the first 100 bytes remain.
    e.over_cap = http::OverCap::fail;
    const http::Report failed = http::transfer(e);
    EXPECT_TRUE(failed.over_cap);
    EXPECT_EQ(failed.body.size(), 100u);  // what came before the piece that crossed it
    // A refused status stops at its head, whatever body it announces.
    const std::string missing = "https://update.test/nowhere";
    e.url = http::TerminatedText(missing);
    const http::Report refused = http::transfer(e);
    // A refused status has its own flag and leaves the error text empty, so a caller that looks at
    // the error alone would take a 404 for a success.
    EXPECT_TRUE(refused.refused_status);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.error, "");
}

// The seam's limits cap the request's: a short limit of the caller stays short.
TEST_F(HttpTest, TheSeamsTimeLimitIsACap) {
    auto seam = server_->seam(*ca_);
    // The seam allows 20 seconds and the request 300 ms, and the smaller must win.
    seam.timeout = std::chrono::milliseconds(20000);
    http::set_seam(seam);
    auto r = at("/stall");
    r.timeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of(r), "Timeout was reached");
    // Ten seconds lies far from both limits: a slow machine still passes, while a client that took
    // the seam's 20 seconds would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// How far a transfer got, as the transport tells it: "may have left" is false
// exactly when nothing can have reached the server.
TEST_F(HttpTest, MayHaveLeftIsTrueOnlyOnceTheRequestCouldBeSent) {
    using Script = test::ScriptedListener::Script;
    // An empty error in a case stands for "some error, whichever": the text then depends on how
    // the close is noticed, so the check asks only that there is one.
    struct Case {
        const char* name;
        std::optional<Script> script;  // none: nothing listens
        bool plain_url;
        const char* error;
        bool may_have_left;
        long status;
    };
    const Case cases[] = {
        {"http: URL", Script::plain, true, "Unsupported protocol", false, 0},
        {"refused connection", std::nullopt, false, "Couldn't connect to server", false, 0},
        {"handshake never done", Script::no_handshake, false, "Timeout was reached", false, 0},
        {"request read, then a stall", Script::read_then_stall, false, "Timeout was reached", true, 0},
        {"request read, then a close", Script::read_then_close, false, "", true, 0},
        {"a status and half a body", Script::half_body, false, "Transferred a partial file", true, 200},
    };
    for (const Case& c : cases) {
        std::optional<test::ScriptedListener> listener;
        if (c.script) listener.emplace(*c.script, ca_);
        auto seam = server_->seam(*ca_);
        seam.loopback["pota.test"] = listener ? listener->port() : test::closed_port();
        // The short connect limit ends the case whose handshake never completes, and the longer
        // overall limit ends the one that stalls after the request was read. Both report the same
        // timeout text, so may_have_left is what tells them apart.
        seam.connect_timeout = std::chrono::milliseconds(300);
        seam.timeout = std::chrono::milliseconds(1000);
        http::set_seam(seam);
        // The plain URL takes its port from the listener, so a case that sets plain_url must also
        // have a script.
        const std::string url = c.plain_url ? "http://127.0.0.1:" + std::to_string(listener->port()) + "/spot"
                                            : std::string("https://pota.test/spot");
        http::Exchange e;
        e.method = http::Method::post;
        e.url = http::TerminatedText(url);
        e.body = "{}";
        e.max_bytes = 4096;
        const http::Report r = http::transfer(e);
        if (*c.error) {
            EXPECT_EQ(r.error, c.error) << c.name;
        } else {
            EXPECT_NE(r.error, "") << c.name;  // 52 or 56, as the close is seen
        }
        EXPECT_EQ(r.may_have_left, c.may_have_left) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        // No connection at all shows that the scheme was refused before anything was opened, not
        // after a failed exchange.
        if (c.plain_url) {
            EXPECT_EQ(listener->connections(), 0u) << c.name;
        }
        // The listener's copy of the request backs up the flag: the bytes really had arrived. A
        // case without a script equals neither value, so the absent listener is not touched.
        if (c.script == Script::read_then_stall || c.script == Script::read_then_close) {
            EXPECT_NE(listener->request().find("POST /spot HTTP/1.1"), std::string::npos) << c.name;
        }
    }
}

TEST_F(HttpTest, TransportFailuresAreTheClientsFixedTexts) {
    auto seam = server_->seam(*ca_);
    // A certificate from a CA the client does not trust.
    test::TestCa other("other");
    auto wrong = seam;
    // The server keeps its own certificate and only the authority the client trusts is swapped, so
    // the handshake fails on trust and on nothing else.
    wrong.ca_file = other.ca();
    http::set_seam(wrong);
    std::string m = message_of(at("/small"));
    // Matches one word rather than the whole sentence, and the next check makes sure the host is
    // not in the text.
    EXPECT_NE(m.find("certificate"), std::string::npos) << m;
    EXPECT_EQ(m.find("update.test"), std::string::npos);

    // Nothing listens.
    auto refused = seam;
    refused.loopback["update.test"] = test::closed_port();
    http::set_seam(refused);
    EXPECT_EQ(message_of(at("/small")), "Couldn't connect to server");

    // A server that never answers.
    auto slow = seam;
    slow.timeout = std::chrono::milliseconds(300);
    http::set_seam(slow);
    EXPECT_EQ(message_of(at("/stall")), "Timeout was reached");

    // Plain HTTP is never spoken.
    http::set_seam(seam);
    http::Request plain = at("/small");
    plain.url = "http://update.test/small";
    EXPECT_EQ(message_of(plain), "Unsupported protocol");
}

TEST_F(HttpTest, SecretUrlAndSecretBody) {
    // The password in the query is held only in wiped buffers; a form decoder
    // reads %20 back as a blank.
    const base::SecretBuffer url(std::string_view("https://update.test/query?login=me&password=" +
                                                  http::form_encode("p a+s&s")));
    http::Request get;
    // When both are set the secret address wins. The plain one points at a path with no route, so
    // using it would end in a 404 instead of the echoed password.
    get.secret_url = &url;
    get.url = "https://update.test/never";
    get.max_bytes = 4096;
    EXPECT_EQ(http::get(get).body, "p a+s&s");

    const base::SecretBuffer body(std::string_view("password=" + http::form_encode("ż ł")));
    http::Request post;
    post.url = "https://update.test/form";
    post.method = http::Method::post;
    // The request holds the address of the buffer, not a copy, so the buffer must live until get
    // returns.
    post.body = &body;
    post.content_type = "application/x-www-form-urlencoded";
    post.max_bytes = 4096;
    // Left of the bar is the decoded password, right of it the raw body. The two letters become
    // two encoded bytes each and the blank becomes %20, not a plus sign.
    EXPECT_EQ(http::get(post).body, "ż ł|password=%C5%BC%20%C5%82");
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target.substr(0, 6), "/query");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
}

// A refused connection and a stalled answer fail at different points, but in both no status line
// has arrived, so they carry the same marker. Code that branches on the marker can treat them
// alike without comparing message texts.
TEST_F(HttpTest, FailuresAreMarkedByTheirPhase) {
    auto seam = server_->seam(*ca_);
    auto refused = seam;
    refused.loopback["update.test"] = test::closed_port();
    http::set_seam(refused);
    try {
        (void)http::get(at("/small"));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.marker(), http::BEFORE_STATUS_MARKER);
    }
    auto slow = seam;
    slow.timeout = std::chrono::milliseconds(300);
    http::set_seam(slow);
    try {
        (void)http::get(at("/stall"));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.marker(), http::BEFORE_STATUS_MARKER);
    }
}

TEST(FormEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    EXPECT_EQ(http::form_encode("a b+c"), "a%20b%2Bc");
    EXPECT_EQ(http::form_encode("ą"), "%C4%85");
    EXPECT_EQ(http::form_encode("AZaz09-._~"), "AZaz09-._~");
    // The length is given by hand because the text starts with a zero byte, where a view made from
    // the literal alone would end. Both bytes must come out encoded.
    EXPECT_EQ(http::form_encode(std::string_view("\0\xff", 2)), "%00%FF");
    // The size is that of the encoded text: "a b" becomes "a%20b", 5 bytes.
    EXPECT_EQ(http::form_encoded_size("a b"), 5u);
    EXPECT_EQ(http::parse_seam("qrz_host=qrz.test\n").hosts.at("qrz"), "qrz.test");
    EXPECT_EQ(http::parse_seam("eqsl_host=www.eqsl.test\n").hosts.at("eqsl"), "www.eqsl.test");
}

}  // namespace

namespace {

// An allocator that looks at each block it gives back for a secret text: what
// a body leaves behind while it grows must hold none of it.
struct Freed {
    std::string_view secret;
    std::size_t frees = 0;
    std::size_t holding = 0;  // blocks given back with the secret still in them
};

template <class T>
struct Watching {
    using value_type = T;
    // Copies of the allocator share this pointer, so the counts add up in one place however often
    // the string copies or converts it. The Freed it points to must outlive the string.
    Freed* freed;
    explicit Watching(Freed* f) : freed(f) {}
    template <class U>
    Watching(const Watching<U>& other) : freed(other.freed) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        ++freed->frees;
        // Searches the block at its full allocated size, not just the used length, and does so
        // before the memory goes back, while it may still be read.
        if (std::string_view(reinterpret_cast<const char*>(p), n * sizeof(T)).find(freed->secret) != std::string_view::npos)
            ++freed->holding;
        std::allocator<T>().deallocate(p, n);
    }
    // Equal allocators may free each other's blocks. Comparing the counter keeps that true only
    // for strings watched by the same Freed.
    template <class U>
    bool operator==(const Watching<U>& other) const { return freed == other.freed; }
};

using WatchedText = std::basic_string<char, std::char_traits<char>, Watching<char>>;

// Appends the answer in pieces as a transfer's body arrives; the body's own
// bytes are wiped before it goes.
std::size_t blocks_left_holding(bool wiped, const std::string& answer, std::size_t piece) {
    // Declared outside the inner block so that it is still there when the body is destroyed and
    // its last block is checked.
    Freed freed{"ABCD-1234-EF56-7890"};
    {
        WatchedText body{Watching<char>(&freed)};
        for (std::size_t at = 0; at < answer.size(); at += piece) {
            // The last piece may be shorter: with 65,536-byte pieces an answer of just over
            // 200,000 bytes takes three full ones and a rest.
            const std::size_t n = std::min(piece, answer.size() - at);
            if (wiped) http::append_wiped(body, answer.data() + at, n);
            else body.append(answer.data() + at, n);
        }
        EXPECT_EQ(std::string_view(body.data(), body.size()), answer);
        EXPECT_GE(freed.frees, 2u);  // it grew at least once, and the last block went
        ::explicit_bzero(body.data(), body.size());
    }
    // Read after the body is gone, so its last block is counted too. That block was wiped in both
    // modes, so what remains here comes from the blocks outgrown on the way.
    return freed.holding;
}

TEST(AnswerBody, GrowsWithoutLeavingTheSecretBehind) {
    // An answer that echoes the key early, then grows well past it.
    std::string answer = "RESULT=FAIL&REASON=invalid api key ABCD-1234-EF56-7890&ADIF=";
    while (answer.size() < 200'000) answer += "<call:5>DL1AA<eor>";
    // Plain appends give back outgrown blocks that still hold the key: the
    // watch sees them.
    EXPECT_GT(blocks_left_holding(false, answer, 1000), 0u);
    // The sizes reach from one byte at a time, where the key itself arrives in fragments, to
    // pieces so large that the first holds the whole key and much more.
    for (std::size_t piece : {1u, 16u, 1000u, 65'536u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(blocks_left_holding(true, answer, piece), 0u);
    }
}

}  // namespace
