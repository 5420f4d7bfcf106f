#include "http/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "../support/https_server.hpp"

using namespace kelvorn;

namespace {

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
            res.set_header("Set-Cookie", "session=1");
            res.set_content("hello", "text/plain");
        });
        s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1000, 'x'), "application/octet-stream");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://update.test/small");
        });
        s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t, httplib::DataSink& sink) {
                                                 std::string piece(100, 'y');
                                                 for (int i = 0; i < 11; ++i)
                                                     sink.write(piece.data(), piece.size());
                                                 sink.done();
                                                 return true;
                                             });
        });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            server_->stall();
            res.set_content("late", "text/plain");
        });
    }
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
    EXPECT_EQ(http::status_text(599), "599");
}

TEST(HttpSeam, ReadsItsTextForm) {
    auto s = http::parse_seam("ca=/tmp/ca.pem\nhost=map.test:4433\ntimeout_ms=500\nmap_host=map.test\n");
    EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(s.loopback.at("map.test"), 4433);
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(500));
    EXPECT_EQ(s.map_host, "map.test");
    EXPECT_FALSE(s.update_host);
    for (const char* bad : {"host=map.test", "host=map.test:70000", "timeout_ms=x", "proxy=1", "ca"})
        EXPECT_THROW(http::parse_seam(bad), Error) << bad;
}

TEST_F(HttpTest, SendsTheUserAgentAndNoCookieNorExpect) {
    EXPECT_EQ(http::get(at("/small")).body, "hello");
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
    r.range = std::pair<std::uint64_t, std::uint64_t>{10, 19};
    r.accept = [](long s) { return s == 206; };
    auto answer = http::get(r);
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.body, std::string(10, 'x'));
    EXPECT_EQ(server_->seen().back().header("Range"), "bytes=10-19");
}

TEST_F(HttpTest, RefusalsNameNoUrl) {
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
    for (const auto& c : cases) {
        std::string m = message_of(at(c.path, c.cap));
        EXPECT_EQ(m, c.message) << c.path;
        EXPECT_EQ(m.find("update.test"), std::string::npos);
    }
    EXPECT_EQ(http::get(at("/file", 1000)).body.size(), 1000u);
    EXPECT_EQ(http::get(at("/chunked", 1100)).body.size(), 1100u);
    // The redirect was not followed.
    for (const auto& s : server_->seen()) EXPECT_NE(s.target, "/small");
}

TEST_F(HttpTest, TransportFailuresAreTheClientsFixedTexts) {
    auto seam = server_->seam(*ca_);
    // A certificate from a CA the client does not trust.
    test::TestCa other("other");
    auto wrong = seam;
    wrong.ca_file = other.ca();
    http::set_seam(wrong);
    std::string m = message_of(at("/small"));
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

}  // namespace
