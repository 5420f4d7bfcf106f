// Self-spots: the form's reader and checks, the body, the verdicts, the
// command through a recording poster, and the HTTPS poster as the server sees
// it (method, path, headers, body bytes) and as the caller does.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "spotting/spotting.hpp"
#include "../support/https_server.hpp"
#include "../support/tls_listener.hpp"

namespace kelvorn::spotting {
namespace {

// The fields are untidy on purpose, with outer spaces and lower case, yet the form passes
// problems(). Tests copy it and spoil one field, so a reported problem belongs to that field.
Spot good() {
    Spot s;
    s.activator = " sp1abc/p ";
    s.spotter = "sp2xyz";
    s.frequency_hz = 14'074'000;
    s.mode = "ft8";
    s.reference = "sp-0123";
    s.comment = "  QRV FT8 ";
    return s;
}

std::string refusal(std::string_view text) {
    try {
        (void)json::read_text<Spot>(text);
    } catch (const Error& e) {
        // The place in the text is the stream's business, not the form's.
        const std::string m = e.message();
        // If the message has no " at line " part, find returns npos and substr keeps the whole
        // text.
        return m.substr(0, m.find(" at line "));
    }
    return "read";
}

TEST(SpotForm, TheReaderTakesAnObjectWithFiveRequiredKeys) {
    // The unknown key "extra" is skipped together with its nested values, and the absent comment
    // reads as empty text.
    const Spot s = json::read_text<Spot>(R"({"activator": "A", "spotter": "B", "frequency_hz": 7, "mode": "M",
        "reference": "R", "extra": [1, {"x": null}]})");
    EXPECT_EQ(s.comment, "");
    EXPECT_EQ(s.frequency_hz, 7u);
    // Leaves out frequency_hz, so that each object below can omit it or give it a value of its
    // own.
    constexpr std::string_view BASE = R"("activator": "A", "spotter": "B", "mode": "M", "reference": "R")";
    // The comment may be absent but not null, a frequency must be a whole number that is not
    // negative, and a repeated key is an error instead of the last one winning. An array of values
    // in field order is refused too.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("{") + std::string(BASE) + "}", "missing field `frequency_hz`"},
        {std::string("{") + std::string(BASE) + R"(, "frequency_hz": 1, "comment": null})",
         "invalid type: null, expected a string"},
        {std::string("{") + std::string(BASE) + R"(, "frequency_hz": -1})", "invalid value: integer `-1`, expected u64"},
        {std::string("{") + std::string(BASE) + R"(, "frequency_hz": 14.074})",
         "invalid type: floating point `14.074`, expected u64"},
        {std::string("{") + std::string(BASE) + R"(, "frequency_hz": 1, "mode": "X"})",
         "duplicate field `mode`"},
        {R"(["A", "B", 1, "M", "R"])", "invalid type: sequence, expected struct Spot"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
}

TEST(SpotForm, NormalisedFormAndItsBody) {
    // Calls, mode and reference come out trimmed and in upper case. The comment loses its outer
    // spaces and keeps the one inside.
    const Spot n = good().normalized();
    EXPECT_EQ(n.activator, "SP1ABC/P");
    EXPECT_EQ(n.spotter, "SP2XYZ");
    EXPECT_EQ(n.mode, "FT8");
    EXPECT_EQ(n.reference, "SP-0123");
    EXPECT_EQ(n.comment, "QRV FT8");
    // pota() is called on the untidy form and still gives the normalised values, so callers need
    // not normalise first. The frequency is sent as text in kHz: 14,074,000 Hz becomes "14074".
    EXPECT_EQ(json::compact(good().pota()),
              R"({"activator":"SP1ABC/P","spotter":"SP2XYZ","frequency":"14074","reference":"SP-0123",)"
              R"("mode":"FT8","source":"kelvorn","comments":"QRV FT8"})");
}

TEST(SpotForm, ProblemsInOrderInBothLanguages) {
    EXPECT_TRUE(good().problems().empty());
    i18n::set_english(true);
    // An empty form fails the five checks at once, which fixes the order in which the problems are
    // listed. The empty comment adds none.
    EXPECT_EQ(Spot{}.problems(),
              (std::vector<std::string>{"Enter the activator's call.", "Enter the spotter's call.",
                                        "The frequency is not in any band.", "Choose the mode.",
                                        "A POTA reference looks like SP-0123."}));
    Spot long_comment = good();
    long_comment.comment.clear();
    // The letter takes two bytes in UTF-8, so this makes 201 characters in 402 bytes, one
    // character over the limit.
    for (int i = 0; i < 201; ++i) long_comment.comment += "ż";
    EXPECT_EQ(long_comment.problems(), (std::vector<std::string>{"The comment can have up to 200 characters."}));
    long_comment.comment.resize(400);  // 200 two-byte letters
    // Exactly 200 characters pass although they fill 400 bytes, so the limit counts characters and
    // not bytes.
    EXPECT_TRUE(long_comment.problems().empty());
    i18n::set_english(false);
    EXPECT_EQ(Spot{}.problems(),
              (std::vector<std::string>{"Podaj znak aktywatora.", "Podaj znak spotującego.",
                                        "Częstotliwość nie leży w żadnym paśmie.", "Wybierz emisję.",
                                        "Referencja POTA ma postać SP-0123."}));
    long_comment.comment += "żż";
    EXPECT_EQ(long_comment.problems(), (std::vector<std::string>{"Komentarz może mieć do 200 znaków."}));
}

TEST(SpotChecks, CallsReferencesAndFrequencies) {
    // The lengths sit on the limits: "K1A" has 3 characters and the long one 17 digits plus 3
    // letters, 20 in all.
    for (std::string_view call : {"SP1ABC/P", "K1A", "DL/SP1ABC/MM", "12345678901234567ABC"})
        EXPECT_TRUE(plausible_call(call)) << call;
    // "K1" is one character short and the long call, with 21, one too many. "SPABC" lacks a digit
    // and "12345" a letter. Hyphens and spaces are refused.
    for (std::string_view call : {"K1", "123456789012345678ABC", "SPABC", "12345", "SP-1ABC", "SP1 ABC", ""})
        EXPECT_FALSE(plausible_call(call)) << call;
    // "K-TEST" passes as a whole word, without digits. The others have a prefix of up to four
    // characters, which may hold a digit as in "4X", and four or five digits after the hyphen.
    for (std::string_view ref : {"K-TEST", "SP-0123", "SPFF-12345", "K-0001", "4X-1234"})
        EXPECT_TRUE(pota_reference(ref)) << ref;
    // Three or six digits, a five-character prefix, a missing prefix or a missing hyphen all fail.
    // So does lower case: the check expects text that has already been normalised.
    for (std::string_view ref : {"SP-012", "SP-012345", "SPFFF-0123", "SP0123", "-0123", "sp-0123", "SP-01A3", "K-TEST2"})
        EXPECT_FALSE(pota_reference(ref)) << ref;
    // Hertz become kHz with at most two decimals, cut and not rounded: 14,285,999 gives 14285.99,
    // not 14286. Trailing zeros go, so 7,150,250 gives 7150.25 and 14,074,009 gives 14074. The
    // greatest 64-bit value shows that nothing overflows on the way.
    const std::pair<std::uint64_t, std::string_view> hz[] = {
        {14'074'000, "14074"},    {14'074'009, "14074"},   {14'074'010, "14074.01"}, {14'074'100, "14074.1"},
        {7'150'250, "7150.25"},   {14'285'999, "14285.99"}, {14'074'500, "14074.5"},  {0, "0"},
        {UINT64_MAX, "18446744073709551.61"},
    };
    for (const auto& [value, text] : hz) EXPECT_EQ(pota_frequency(value), text) << value;
}

TEST(SpotAnswers, TheServicesMessageInItsBody) {
    // A JSON string is unwrapped and trimmed. In an object "message" goes before "error", and a
    // value that is not text does not count, so {"message": 5} comes back as the whole body. Other
    // bodies are returned as they stand, cut to 200 characters.
    const std::pair<std::string, std::string> cases[] = {
        {R"("  bad spot ")", "bad spot"},
        {R"({"message": "Invalid park", "error": "x"})", "Invalid park"},
        {R"({"message": 5})", R"({"message": 5})"},
        {R"({"error": "Rate limited"})", "Rate limited"},
        {R"({"error": null})", R"({"error": null})"},
        {R"({"other": 1})", R"({"other": 1})"},
        {"[1, 2]", "[1, 2]"},
        {"<html>oops</html>", "<html>oops</html>"},
        {"   ", ""},
        {std::string(300, 'a'), std::string(200, 'a')},
    };
    for (const auto& [body, said] : cases) EXPECT_EQ(message(body), said) << body;
    std::string polish;
    for (int i = 0; i < 250; ++i) polish += "ó";
    // 250 two-byte letters are cut to 200, which is 400 bytes. A cut at 200 bytes would leave only
    // 100 letters.
    EXPECT_EQ(message(polish), polish.substr(0, 400));
}

TEST(SpotAnswers, JudgedByWhatCameBack) {
    i18n::set_english(true);
    using S = Outcome::Status;
    // A 2xx answer is accepted whatever its body says, and 400 and 403 are refusals. A 500 counts
    // as a refusal only when its body is a JSON string with some text. Blank or HTML bodies leave
    // the spot's fate unknown, as do 503, 302 and 101.
    const std::pair<Sent, Outcome> cases[] = {
        {Sent::not_sent("gone"), {S::not_sent, "gone"}},
        {Sent::unknown("maybe"), {S::unknown, "maybe"}},
        {Sent::answered(200, ""), {S::accepted, ""}},
        {Sent::answered(201, "x"), {S::accepted, ""}},
        {Sent::answered(400, R"({"message": "Invalid reference"})"), {S::rejected, "Invalid reference"}},
        {Sent::answered(403, ""), {S::rejected, "POTA refused the spot (HTTP 403)."}},
        {Sent::answered(500, R"("Spot rejected: duplicate")"), {S::rejected, "Spot rejected: duplicate"}},
        {Sent::answered(500, R"("  ")"), {S::unknown, "POTA answered HTTP 500."}},
        {Sent::answered(500, "<html>error</html>"), {S::unknown, "POTA answered HTTP 500."}},
        {Sent::answered(503, R"("busy")"), {S::unknown, "POTA answered HTTP 503."}},
        {Sent::answered(302, ""), {S::unknown, "POTA answered HTTP 302."}},
        {Sent::answered(101, ""), {S::unknown, "POTA answered HTTP 101."}},
    };
    for (const auto& [sent, outcome] : cases) EXPECT_EQ(judge(sent), outcome) << sent.status;
    i18n::set_english(false);
    EXPECT_EQ(judge(Sent::answered(403, "")).message, "POTA odrzuciło spot (HTTP 403).");
    EXPECT_EQ(judge(Sent::answered(302, "")).message, "POTA odpowiedziało HTTP 302.");
    // An empty message is left out of the JSON, not written as an empty string.
    EXPECT_EQ(json::compact(judge(Sent::answered(204, ""))), R"({"status":"accepted"})");
    EXPECT_EQ(json::compact(judge(Sent::not_sent("x"))), R"({"status":"not_sent","message":"x"})");
}

// A poster that records each post and answers as told.
struct FakePost final : Post {
    std::vector<std::pair<std::string, std::string>> posts;
    // The default answer is a success, so a test that expects no post has to look at the recorded
    // list and not at the outcome.
    Sent answer = Sent::answered(201, "");
    Sent post_json(std::string_view url, std::string_view body) override {
        // Copies both views into strings, because they may point at buffers that end with the
        // call.
        posts.emplace_back(url, body);
        return answer;
    }
};

TEST(SpotCommand, PostsOnlyASoundFormAndOnlyWhenAsked) {
    // Without a seam the command uses the host compiled into the build, the same macro from which
    // the expected texts are put together.
    http::set_seam(std::nullopt);
    FakePost post;
    // With false for sending, the caller gets the body and the problems to show the user. The
    // outcome stays null because nothing was tried.
    const json::Value preview = pota(good(), false, post);
    EXPECT_TRUE(post.posts.empty());
    // Inside the command's result the body's keys stand in alphabetical order. The text that is
    // posted keeps the order pota() gives them.
    EXPECT_EQ(json::to_text(preview),
              R"({"body":{"activator":"SP1ABC/P","comments":"QRV FT8","frequency":"14074","mode":"FT8",)"
              R"("reference":"SP-0123","source":"kelvorn","spotter":"SP2XYZ"},"outcome":null,"problems":[],)"
              R"("server":")" KELVORN_POTA_HOST R"(","test_server":false})");
    Spot bad = good();
    bad.reference = "nowhere";
    // Sending is asked for here, and the one bad reference still stops it before the poster is
    // reached.
    const json::Value refused = pota(bad, true, post);
    EXPECT_TRUE(post.posts.empty());
    EXPECT_TRUE(refused.find("outcome")->is_null());
    EXPECT_EQ(refused.find("problems")->as_array().size(), 1u);

    const json::Value sent = pota(good(), true, post);
    ASSERT_EQ(post.posts.size(), 1u);
    EXPECT_EQ(post.posts[0].first, "https://" KELVORN_POTA_HOST "/spot");
    // The posted text must equal the compact body byte for byte, key order included.
    EXPECT_EQ(post.posts[0].second, json::compact(good().pota()));
    EXPECT_EQ(json::to_text(*sent.find("outcome")), R"({"status":"accepted"})");

    // A build without the POTA host sends nothing and says so.
    http::set_seam(http::parse_seam("pota_host=\n"));
    i18n::set_english(true);
    const json::Value unconfigured = pota(good(), true, post);
    // Still the one post from the successful call above, so the unconfigured host was noticed
    // before posting.
    EXPECT_EQ(post.posts.size(), 1u);
    EXPECT_EQ(json::to_text(*unconfigured.find("outcome")),
              R"({"message":"the POTA spot service is not configured in this build","status":"not_sent"})");
    EXPECT_EQ(unconfigured.find("server")->as_string(), "");
    // Language and seam outlast a test, so both are put back for the tests that follow.
    i18n::set_english(false);
    http::set_seam(std::nullopt);
}

// The HTTPS poster against the loopback server standing for POTA.
class SpotWebTest : public test::HttpsSuite {
protected:
    // The handlers read status_, body_ and type_ when a request arrives, so a test can change them
    // between posts without restarting the server.
    void routes(httplib::SSLServer& s) override {
        s.Post("/spot", [this](const httplib::Request&, httplib::Response& res) {
            res.status = status_;
            // The target is a route that exists, so a client that followed the redirect would
            // leave a request to /elsewhere in the server's record.
            if (status_ == 302) res.set_header("Location", "https://pota.test/elsewhere");
            res.set_content(body_, type_);
        });
        s.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
        s.Post("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            // Sends pieces of 64 KiB until a write fails or 100 MiB have gone out. The cap ends
            // the test even for a client that reads everything.
            res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                static const std::string piece(64 * 1024, 'e');
                if (streamed_ >= 100u * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                // A failed write is how the server learns that the client has closed the
                // connection.
                if (!sink.write(piece.data(), piece.size())) {
                    hung_up_ = true;
                    return false;
                }
                streamed_ += piece.size();
                return true;
            });
        });
    }
    Sent post(std::string_view path = "/spot") {
        return web_.post_json("https://pota.test" + std::string(path), R"({"activator":"SP1ABC"})");
    }
    int status_ = 201;
    std::string body_;
    std::string type_ = "application/json";
    // The server's thread writes this and the flag below while the test's thread reads them, hence
    // the atomics.
    std::atomic<std::size_t> streamed_{0};
    std::atomic<bool> hung_up_{false};
    Web web_;
};

TEST_F(SpotWebTest, TheServerSeesOnePostOfTheExactBody) {
    status_ = 201;
    body_ = R"({"spotId": 1})";
    // The poster returns the body untouched, and reading a message out of it is left to judge().
    EXPECT_EQ(post(), Sent::answered(201, R"({"spotId": 1})"));
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/spot");
    EXPECT_EQ(seen[0].body, R"({"activator":"SP1ABC"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("User-Agent"), "kelvorn/0.48.1");
    // No compressed answer is invited, and without an Expect header the body does not wait for an
    // interim answer from the server.
    EXPECT_FALSE(seen[0].has("Accept-Encoding"));
    EXPECT_FALSE(seen[0].has("Expect"));
}

TEST_F(SpotWebTest, AnswersAreJudgedAsTheCallerSeesThem) {
    i18n::set_english(true);
    struct Case {
        int status;
        std::string body, type;
        Outcome outcome;
    };
    using S = Outcome::Status;
    // These repeat rows of the verdict table, now with the answer travelling through a real TLS
    // connection, so status, body and type must survive the trip for the verdict to match.
    const Case cases[] = {
        {201, "", "application/json", {S::accepted, ""}},
        {400, R"({"message": "Invalid reference"})", "application/json", {S::rejected, "Invalid reference"}},
        {403, "", "text/plain", {S::rejected, "POTA refused the spot (HTTP 403)."}},
        {500, R"("duplicate spot")", "application/json", {S::rejected, "duplicate spot"}},
        {500, "<html><body>Internal error</body></html>", "text/html", {S::unknown, "POTA answered HTTP 500."}},
        {302, "", "text/plain", {S::unknown, "POTA answered HTTP 302."}},
    };
    for (const Case& c : cases) {
        status_ = c.status;
        body_ = c.body;
        type_ = c.type;
        EXPECT_EQ(judge(post()), c.outcome) << c.status;
    }
    // The record covers the posts of the whole loop, the 302 among them.
    for (const auto& s : server_->seen()) EXPECT_NE(s.target, "/elsewhere") << "a redirect was followed";
    i18n::set_english(false);
}

TEST_F(SpotWebTest, AnswerTextsAreDecodedAndCutByCharacters) {
    status_ = 400;
    std::string text;
    // 10,000 two-byte letters make 20,000 bytes. The poster keeps the first 4096 characters, here
    // 8192 bytes, and does not split a letter.
    for (int i = 0; i < 10'000; ++i) text += "ł";
    body_ = text;
    type_ = "text/plain; charset=utf-8";
    Sent got = post();
    EXPECT_EQ(got.body, text.substr(0, 2 * 4096));
    // In windows-1252 the byte E9 is é and 80 is the euro sign. The caller gets both as UTF-8.
    body_ = "caf\xE9 \x80";
    type_ = "text/plain; charset=windows-1252";
    EXPECT_EQ(post().body, "café €");
    // No charset is named, so the leading FF FE decides: it marks little-endian UTF-16, where 42
    // 01 is ł and 41 00 is A. The length 6 is given because the last byte is zero and would
    // otherwise be lost.
    body_ = std::string("\xFF\xFE\x42\x01\x41\x00", 6);
    type_ = "text/plain";
    EXPECT_EQ(post().body, "łA");
}

// A service that streams without end is read only as far as its head: the
// answer stays an answer, memory stays bounded, and the client hangs up early.
TEST_F(SpotWebTest, AnEndlessAnswerIsReadOnlyToItsHead) {
    // ru_maxrss is the highest memory use of the process so far, so the difference shows how much
    // the post raised the peak. The loopback server's own use counts in it too.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const Sent got = post("/endless");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(got.kind, Sent::Kind::answered);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, std::string(4096, 'e'));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak memory";
    // The server notices the closed connection only at a later write, after the client has
    // returned, so the test waits for up to 200 times 10 ms, two seconds.
    for (int i = 0; i < 200 && !hung_up_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(hung_up_.load());
    // Staying under the cap shows that the hang-up ended the stream and not the provider's own
    // limit.
    EXPECT_LT(streamed_.load(), 100u * 1024 * 1024);
}

// How far the post got decides between "not sent" and "fate unknown".
TEST_F(SpotWebTest, NotSentOnlyWhenNothingCanHaveLeft) {
    i18n::set_english(true);
    const Sent not_sent = Sent::not_sent("No connection to POTA — the spot was not sent.");
    const Sent unknown = Sent::unknown("It is not known whether the spot arrived: the connection broke after sending.");
    using Script = test::ScriptedListener::Script;
    struct Case {
        const char* name;
        std::optional<Script> script;
        bool plain_url;
        Sent sent;
    };
    // The line falls where the request may have left. A plain URL, a refused connection and an
    // unfinished handshake happen before that, so a retry cannot post twice. Once the request was
    // read, silence means unknown. Half a body still counts as an answer, since the status
    // arrived, and the partial text is dropped.
    const Case cases[] = {
        {"http: URL", Script::plain, true, not_sent},
        {"refused connection", std::nullopt, false, not_sent},
        {"handshake never done", Script::no_handshake, false, not_sent},
        {"request read, then a stall", Script::read_then_stall, false, unknown},
        {"request read, then a close", Script::read_then_close, false, unknown},
        {"half a body", Script::half_body, false, Sent::answered(200, "")},
    };
    for (const Case& c : cases) {
        std::optional<test::ScriptedListener> listener;
        // The listener has to exist before the seam is built, because the seam takes its port. A
        // case without a script points at a closed port instead.
        if (c.script) listener.emplace(*c.script, ca_);
        auto seam = server_->seam(*ca_);
        seam.loopback["pota.test"] = listener ? listener->port() : test::closed_port();
        // Short limits keep the stalling cases to about a second each.
        seam.connect_timeout = std::chrono::milliseconds(300);
        seam.timeout = std::chrono::milliseconds(1000);
        http::set_seam(seam);
        const std::string url = c.plain_url ? "http://127.0.0.1:" + std::to_string(listener->port()) + "/spot"
                                            : std::string("https://pota.test/spot");
        EXPECT_EQ(web_.post_json(url, "{}"), c.sent) << c.name;
        if (c.plain_url) {
            // The http: URL leads to a listener that would have accepted, so zero connections show
            // that the poster refused the URL before connecting.
            EXPECT_EQ(listener->connections(), 0u);
        }
    }
    i18n::set_english(false);
    http::set_seam(std::nullopt);
    http::set_seam(server_->seam(*ca_));
    // Starts from a fresh seam, so the short timeouts and the last listener's port do not carry
    // over.
    auto seam = server_->seam(*ca_);
    seam.loopback["pota.test"] = test::closed_port();
    http::set_seam(seam);
    EXPECT_EQ(web_.post_json("https://pota.test/spot", "{}").message,
              "Brak połączenia z POTA — spot nie został wysłany.");
}

}  // namespace
}  // namespace kelvorn::spotting
