// The shared getter against the loopback HTTPS server: its caps in the order
// status, announced size, streamed size; redirects and plain HTTP refused; the
// body decoded by its label or byte-order mark; its limits; and messages in
// both languages that never hold the URL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "lookup/http.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::lookup {
namespace {

// Sizes are built from this unit so that a route can sit exactly on a cap or one byte above it.
constexpr std::size_t MIB = 1024 * 1024;

// Fixture that serves the routes over HTTPS on the loopback and fetches them with a real Web
// client. The routes differ in how a size becomes known: announced in the head, or found only by
// counting chunks.
class GetterTest : public kelvorn::test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        // Builds a handler that announces n bytes and sends them in pieces of at most 64 KiB.
        // Because the length is known at the head, a client can refuse the body before reading it.
        auto sized = [this](std::size_t n, int status) {
            return [this, n, status](const httplib::Request&, httplib::Response& res) {
                res.status = status;
                res.set_content_provider(n, "text/plain", [this](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
                    const std::string piece(std::min<std::size_t>(length, 65536), 'a');
                    // Counted as the piece is handed over, so the total shows how much of the
                    // refused bodies the server still produced.
                    served_ += piece.size();
                    (void)offset;
                    return sink.write(piece.data(), piece.size());
                });
            };
        };
        s.Get("/exact", sized(2 * MIB, 200));
        s.Get("/over", sized(2 * MIB + 1, 200));
        s.Get("/big", sized(3'000'000, 200));
        s.Get("/missing-big", sized(3'000'000, 404));
        s.Get("/sixteen", sized(16 * MIB + 1, 200));
        s.Get("/one", sized(MIB + 1, 200));
        // Chunked transfer announces no length, so the limit can be noticed only while the body
        // arrives.
        s.Get("/streamed", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t total = 2 * MIB + 1;
                // Ends the body at 2 MiB + 1. It must come before the subtraction below, which is
                // unsigned and would wrap once offset passed total.
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                const std::string piece(std::min<std::size_t>(total - offset, 65536), 'b');
                return sink.write(piece.data(), piece.size());
            });
        });
        // The target is a route that would succeed, so following the redirect would show up as "no
        // error" in place of the 301 message.
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://update.test/exact", 301);
        });
        // Echoes the body and content type given in the query, which lets each test row choose
        // both without a route of its own.
        s.Get("/text", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_param_value("body"), req.get_param_value("type"));
        });
        s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
            server_->stall();
            res.set_content("late", "text/plain");
        });
    }

    // Returns the Error's full text, or "no error" when the call succeeds, so a success can never
    // pass for an expected message.
    std::string message(const std::function<std::string()>& call) {
        try {
            call();
        } catch (const Error& e) {
            return e.full_message();
        }
        return "no error";
    }

    Web web_;
    // Atomic because the server's handlers add to it on their own threads while the test reads it.
    std::atomic<std::size_t> served_{0};
};

TEST_F(GetterTest, CapsAreJudgedStatusFirstThenAnnouncedThenStreamed) {
    i18n::set_english(true);
    // Exactly 2 MiB is still accepted; "/over" in the table, one byte longer, is not.
    EXPECT_EQ(web_.get("https://update.test/exact").size(), 2 * MIB);
    struct Case {
        std::string path;
        std::function<std::string(Web&, const std::string&)> call;
        std::string message;
    };
    const auto get = [](Web& w, const std::string& u) { return w.get(u); };
    // get has a fixed cap of 2 MiB, while download takes its cap from the caller, and the message
    // names whichever applied. "/missing-big" is over the cap as well, yet must report its 404,
    // since the status is judged before the size.
    const Case cases[] = {
        {"/over", get, "the service response exceeds 2 MiB"},
        {"/streamed", get, "the service response exceeds 2 MiB"},
        {"/big", get, "the service response exceeds 2 MiB"},
        {"/missing-big", get, "the service answered 404 Not Found"},
        {"/moved", get, "the service answered 301 Moved Permanently"},
        {"/sixteen", [](Web& w, const std::string& u) { return w.download(u, 16 * MIB); },
         "the service response exceeds 16 MiB"},
        {"/one", [](Web& w, const std::string& u) { return w.download(u, MIB); }, "the service response exceeds 1 MiB"},
    };
    for (const Case& c : cases) {
        // The query has no effect on the routes. It is there so that a message quoting the URL
        // would give itself away.
        const std::string url = "https://update.test" + c.path + "?password=hunter2";
        const std::string m = message([&] { return c.call(web_, url); });
        EXPECT_EQ(m, c.message) << c.path;
        EXPECT_EQ(m.find("hunter2"), std::string::npos);
    }
    // Announced too large: refused at the head, the body (almost) never sent.
    EXPECT_LT(served_.load(), 2 * MIB + 3'000'000 + 16 * MIB);
    for (const auto& s : server_->seen()) EXPECT_NE(s.target, "/exact?password=hunter2") << "a redirect was followed";
    // The sentence is translated, but the status and its reason phrase stay as they are.
    // "/nowhere" has no route, so the server itself answers 404.
    i18n::set_english(false);
    EXPECT_EQ(message([&] { return web_.get("https://update.test/over"); }), "odpowiedź usługi przekracza 2 MiB");
    EXPECT_EQ(message([&] { return web_.get("https://update.test/nowhere"); }), "usługa odpowiedziała 404 Not Found");
}

TEST_F(GetterTest, TransportFailuresAreFixedTextsWithoutTheUrl) {
    // Taken beforehand to show that the plain HTTP address is refused without any request reaching
    // the server.
    const std::size_t before = server_->requests();
    EXPECT_EQ(message([&] { return web_.get("http://update.test/exact?key=secret"); }), "Unsupported protocol");
    EXPECT_EQ(server_->requests(), before);
    // The exact comparison also proves that neither the host nor the key from the query slips into
    // the text.
    const std::string unresolved = message([&] { return web_.get("https://nowhere.test/x?key=secret"); });
    EXPECT_EQ(unresolved, "Couldn't resolve host name");
}

TEST_F(GetterTest, TheBodyIsDecodedByItsLabelOrItsMark) {
    struct Case {
        const char* type;
        std::string body;
        const char* text;
    };
    // A byte-order mark beats the label and is dropped from the text. An unknown charset is passed
    // over in favour of the next one, or UTF-8 if none follows. "charset=windows-1250" standing
    // first is taken as the media type and not as a parameter, so the bytes C5 9B are read as
    // UTF-8 and give ś.
    const Case cases[] = {
        {"text/xml; charset=ISO-8859-2", "\xA3\xF3\xB1\xBF", "Łóąż"},
        {"text/xml; Charset = \"utf-8\"", "Kraków", "Kraków"},
        {"text/xml; charset=nonsense", "Kraków", "Kraków"},
        {"text/xml; charset=nonsense; charset=windows-1250", "\x9C", "ś"},
        {"charset=windows-1250", "\xC5\x9B", "ś"},
        {"text/xml; charset=windows-1250", "\xEF\xBB\xBFKrak\xC3\xB3w", "Kraków"},
        {"text/plain; charset=latin1", "caf\xE9", "café"},
    };
    for (const Case& c : cases) {
        // The query encoding escapes the raw bytes, so a body such as A3 F3 B1 BF reaches the echo
        // route unharmed.
        httplib::Params p{{"type", c.type}, {"body", c.body}};
        const std::string url = "https://update.test/text?" + httplib::detail::params_to_query_str(p);
        EXPECT_EQ(web_.get(url), c.text) << c.type;
    }
    // The raw step keeps the bytes and the label for a caller that judges them.
    httplib::Params p{{"type", "text/plain; charset=latin1"}, {"body", "caf\xE9"}};
    // fetch stops before any decoding: the byte E9 is still there, and only decoded turns it into
    // é by the label kept beside it.
    const RawAnswer raw =
        fetch("https://update.test/text?" + httplib::detail::params_to_query_str(p), SHORT_LIMIT, ANSWER_CAP);
    EXPECT_EQ(raw.body, "caf\xE9");
    EXPECT_EQ(raw.content_type, "text/plain; charset=latin1");
    EXPECT_EQ(decoded(raw), "café");
}

TEST(GetterCharset, TheFirstKnownCharsetParameterDecides) {
    // Parameter names ignore case, and blanks, tabs and even doubled quotes around the value are
    // stripped. A parameter without an equals sign is ignored, and a stray control character makes
    // the name unknown, which falls back to UTF-8.
    const std::pair<std::string_view, unicode::Charset> cases[] = {
        {"", unicode::Charset::utf8},
        {"text/plain", unicode::Charset::utf8},
        {"text/plain;charset=\"\"windows-1252\"\"", unicode::Charset::windows1252},
        {"text/plain; x=1; charset=x; CHARSET=latin2", unicode::Charset::iso8859_2},
        {"text/plain; charset", unicode::Charset::utf8},
        {"text/plain; charset=latin2\x01", unicode::Charset::utf8},
        {"text/plain;\tcharset=\tutf-16be", unicode::Charset::utf16be},
    };
    for (const auto& [type, charset] : cases) EXPECT_EQ(charset_of(type), charset) << type;
}

// A silent server: the short limit bounds any longer one asked for.
TEST_F(GetterTest, GetWithTimeoutTakesTheSmallerLimit) {
    using namespace std::chrono;
    // Expects the call to time out and returns how long that took. The steady clock keeps a change
    // of the system time from spoiling the measurement.
    const auto timed = [&](milliseconds limit) {
        const auto started = steady_clock::now();
        EXPECT_EQ(message([&] { return web_.get_with_timeout("https://update.test/silent", limit); }),
                  "Timeout was reached");
        return duration_cast<milliseconds>(steady_clock::now() - started);
    };
    const milliseconds short_one = timed(milliseconds(500));
    // The bounds are loose on purpose: slightly under 500 ms allows for timer slack, and the upper
    // one for a slow machine while still proving that the caller's limit was used.
    EXPECT_GE(short_one, milliseconds(450));
    EXPECT_LT(short_one, milliseconds(4000));
    const milliseconds long_one = timed(seconds(20));
    // 20 s were asked for, but the wait must end before 15 s, so the getter's own limit has won.
    // The lower bound shows that this limit was not cut short either.
    EXPECT_GE(long_one, milliseconds(7900));
    EXPECT_LT(long_one, milliseconds(15000));
    // Never 0 ms, which the transport would read as no limit.
    (void)timed(milliseconds(0));
}

}  // namespace
}  // namespace kelvorn::lookup
