/*
 * Tests how a QRZ request is built and sent, and how its answer becomes a result or an error
 * message. The table tests push text through failure_of, which runs exchange and then verdict over
 * a canned transport, so one row covers the way from raw answer to user text. The transport tests
 * drive Web against a loopback TLS server and against scripted connections that break off at
 * different points. The language and the http seam are shared state outside the fixtures, so the
 * tests that set them put them back.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "qrz/api.hpp"
#include "../support/fake_qrz.hpp"
#include "../support/https_server.hpp"
#include "../support/tls_listener.hpp"

namespace kelvorn::qrz {
namespace {

constexpr std::string_view API_KEY = "ABCD-1234-EF56-7890";

// Answers every post with one text and keeps the forms it saw.
class Canned final : public Http {
public:
    explicit Canned(std::string answer) : answer_(std::move(answer)) {}
    base::SecretBuffer post(const Form& form) override {
        std::vector<std::pair<std::string, std::string>> copy;
        for (const FormPair& p : form) copy.emplace_back(p.name, std::string(p.value.view()));
        forms.push_back(std::move(copy));
        return base::SecretBuffer(std::string_view(answer_));
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> forms;

private:
    std::string answer_;
};

// Gives the message of the error thrown by exchange or verdict, or an empty string when neither
// throws, so an empty expectation in a table means that the answer was accepted.
std::string failure_of(const std::string& answer) {
    Canned transport(answer);
    try {
        (void)verdict(exchange(transport, API_KEY, "STATUS"), API_KEY);
    } catch (const Error& e) {
        return e.full_message();
    }
    return "";
}

bool leaks(std::string_view text) {
    for (std::string_view k : {"ABCD-1234-EF56-7890", "abcd-1234-ef56-7890", "ABCD1234EF567890", "abcd1234ef567890"})
        if (text.find(k) != std::string_view::npos) return true;
    return false;
}

class English : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override { i18n::set_english(false); }
};

using Answers = English;

TEST_F(Answers, ParseTable) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> fields;
        std::string error;
    };
    // An ampersand starts a new field only where a name and an equals sign follow, so a trailing
    // one stays in the value. Plus signs turn into blanks but an escaped plus is kept: a%2Bb+c
    // gives "a+b c". Broken escapes stay as they are, while bytes that are not UTF-8 are refused.
    // Entities are decoded in ADIF alone and once only, so an escaped ampersand before lt; does
    // not go on to become a bracket; decimal 65 gives A, while the hexadecimal form and the
    // surrogate 55357 stay untouched.
    const Case cases[] = {
        {"RESULT=OK&COUNT=3", {{"COUNT", "3"}, {"RESULT", "OK"}}, ""},
        {"result=OK", {{"RESULT", "OK"}}, ""},
        {"RESULT=OK&result=OK", {}, "Repeated QRZ response field."},
        {"RESULT=&A=x=y", {{"A", "x=y"}, {"RESULT", ""}}, ""},
        {"  RESULT=OK\r\n", {{"RESULT", "OK"}}, ""},
        {"RESULT=OK&", {{"RESULT", "OK&"}}, ""},
        {"&&RESULT=OK", {{"RESULT", "OK"}}, ""},
        {"plain text", {}, "Invalid QRZ response."},
        {"=x", {}, "Invalid QRZ response."},
        {"", {}, ""},
        {"A=a%2Bb+c", {{"A", "a+b c"}}, ""},
        {"A=%zz%4", {{"A", "%zz%4"}}, ""},
        {"A=%FF", {}, "Invalid QRZ encoding."},
        {"ADIF=&lt;band:3&gt;20m&lt;eor&gt;", {{"ADIF", "<band:3>20m<eor>"}}, ""},
        {"ADIF=%3Ceor%3E", {{"ADIF", "<eor>"}}, ""},
        {"A=&lt;x", {{"A", "&lt;x"}}, ""},
        {"ADIF=&lt;&#65;&#x41;&#55357;&amp;lt;&amp", {{"ADIF", "<A&#x41;&#55357;&lt;&amp"}}, ""},
        {"ADIF=&lt;&#+66;&apos;&#39;&quot;", {{"ADIF", "<B''\""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(parse_answer(c.text), (Answer(c.fields.begin(), c.fields.end())));
            // Reached only when nothing was thrown, so a row that expects an error fails here
            // instead of passing unseen.
            EXPECT_EQ(c.error, "");
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), c.error);
        }
    }
    // The text is all blanks: trimmed first it would count as an empty answer, so this message
    // also shows that the size is tested before the trimming.
    EXPECT_EQ(failure_of(std::string(ANSWER_CAP + 1, ' ')), "The QRZ response is too large.");
}

TEST_F(Answers, VerdictTable) {
    const std::string long_reason(400, 'x');
    // 301 two-byte letters: the cut keeps 300 whole characters.
    std::string multi;
    for (int i = 0; i < 301; ++i) multi += "\xc4\x85";
    std::string multi_cut;
    for (int i = 0; i < 300; ++i) multi_cut += "\xc4\x85";
    // Only the exact value OK passes; lower case ok is a refusal, though field names ignore case.
    // For AUTH the reason picks the text: none, a key that was not recognised, or another reason,
    // which is quoted. For FAIL the part after the last "REASON:" and before "EXTENDED:" is shown,
    // here "wanted"; a reason of plus signs decodes to blanks and counts as none. Quoted text has
    // the key masked and is cut to 300 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"RESULT=OK&COUNT=3", ""},
        {"", "QRZ answered without a result. Try again."},
        {"COUNT=1", "QRZ answered without a result. Try again."},
        {"RESULT=ok", "QRZ turned the request down (ok) without saying why."},
        {"RESULT=OK&", "QRZ turned the request down (OK&) without saying why."},
        {"RESULT=AUTH",
         "QRZ refused access. The Logbook API needs an active QRZ subscription (XML or higher) of the logbook's owner."},
        {"RESULT=AUTH&REASON=Invalid+API+KEY",
         "QRZ did not recognise the key. Copy the API key from the logbook settings at qrz.test — it is not your QRZ "
         "password or XML lookup key."},
        {"RESULT=AUTH&REASON=expired",
         "QRZ refused access (expired). The Logbook API needs an active QRZ subscription (XML or higher) of the "
         "logbook's owner."},
        {"RESULT=FAIL&REASON=" + long_reason, "QRZ: " + std::string(300, 'x')},
        {"RESULT=FAIL&REASON=" + multi, "QRZ: " + multi_cut},
        {"RESULT=FAIL&REASON=a REASON: b REASON: wanted EXTENDED: more", "QRZ: wanted"},
        {"RESULT=FAIL&REASON=+++", "QRZ turned the request down (FAIL) without saying why."},
        {"RESULT=FAIL&REASON=wrong+key+ABCD-1234-EF56-7890", "QRZ: wrong key [klucz]"},
        {"RESULT=" + std::string(1024 * 1024, 'R'), "QRZ turned the request down (" + std::string(300, 'R') +
                                                        ") without saying why."},
    };
    // The text for an unrecognised key names the QRZ host, so the host is pinned here to the one
    // the table expects.
    http::Seam seam;
    seam.hosts["qrz"] = "qrz.test";
    http::set_seam(seam);
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(failure_of(text), error);
    }
    http::set_seam(std::nullopt);
}

TEST_F(Answers, TheKeyIsNeverEchoed) {
    for (std::string_view form : {"ABCD-1234-EF56-7890", "abcd-1234-ef56-7890", "ABCD1234EF567890", "abcd1234ef567890"}) {
        SCOPED_TRACE(std::string(form));
        // One answer for each way that text from QRZ gets into a message: a plain reason, the
        // result value, an AUTH reason and the part after a REASON: mark.
        for (const std::string& answer :
             {"RESULT=FAIL&REASON=" + std::string(form), "RESULT=" + std::string(form),
              "RESULT=AUTH&REASON=bad+" + std::string(form), "RESULT=FAIL&REASON=x+REASON:+" + std::string(form)}) {
            const std::string message = failure_of(answer);
            // Without a message the leak test below would pass on nothing.
            EXPECT_FALSE(message.empty());
            EXPECT_FALSE(leaks(message)) << message;
        }
    }
}

TEST(Redact, MasksEveryFormOnce) {
    EXPECT_EQ(redact("a ABCD-1234 b abcd1234 c", "abcd-1234"), "a [klucz] b [klucz] c");
    EXPECT_EQ(redact("text", ""), "text");
    EXPECT_EQ(redact("kkk", "k"), "[klucz][klucz][klucz]");
    // The inserted mark itself holds an l; it is not searched again, so only the l of the input is
    // replaced and the masking ends.
    EXPECT_EQ(redact("[klucz]", "l"), "[k[klucz]ucz]");
    EXPECT_EQ(redact("k-lk", "k-l"), "[klucz]k");
}

TEST(Encode, FormRule) {
    // A blank becomes %20 and not a plus, so a literal plus has to be escaped as well: in the date
    // range below it goes out as %2B and is not read back as a blank.
    EXPECT_EQ(encode("a b"), "a%20b");
    EXPECT_EQ(encode("ą"), "%C4%85");
    EXPECT_EQ(encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(encode("BETWEEN:2024-05-01+2024-05-03,MAX:250"), "BETWEEN%3A2024-05-01%2B2024-05-03%2CMAX%3A250");
    EXPECT_EQ(encode(""), "");
}

TEST(Exchange, FormOrder) {
    Canned transport("RESULT=OK");
    Form further;
    further.push_back(FormPair{"OPTION", base::SecretBuffer(std::string_view("X"))});
    (void)exchange(transport, API_KEY, "FETCH", std::move(further));
    ASSERT_EQ(transport.forms.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> want{
        {"KEY", std::string(API_KEY)}, {"ACTION", "FETCH"}, {"OPTION", "X"}};
    EXPECT_EQ(transport.forms[0], want);
}

// ---- the HTTPS transport -----------------------------------------------------------

class WebTransport : public kelvorn::test::HttpsSuite {
protected:
    void SetUp() override {
        i18n::set_english(true);
        HttpsSuite::SetUp();
    }
    void TearDown() override {
        HttpsSuite::TearDown();
        i18n::set_english(false);
    }
    // The path_ set by the test picks the behaviour, not the URL, since Web posts to one address.
    // The handlers run on the server's threads, so path_ has to be set before the request goes
    // out.
    void routes(httplib::SSLServer& server) override {
        server.Post("/api", [this](const httplib::Request& req, httplib::Response& res) {
            if (path_ == "redirect") {
                res.status = 301;
                // The target answers with RESULT=OK, so a client that followed would report no
                // error and the 301 row would fail.
                res.set_header("Location", "https://qrz.test/other");
                return;
            }
            if (path_ == "503") {
                res.status = 503;
                // A good body under a bad status: the error must come from the status alone.
                res.set_content("RESULT=OK", "text/plain");
                return;
            }
            if (path_ == "cap") {
                res.set_content(std::string(ANSWER_CAP, 'a'), "text/plain");
                return;
            }
            if (path_ == "over") {
                res.set_content(std::string(ANSWER_CAP + 1, 'a'), "text/plain");
                return;
            }
            if (path_ == "streamed") {
                // Chunked data carries no Content-Length, so the size can only be counted while
                // receiving; 8 pieces of 1 MiB and one more byte make 8388609 bytes.
                res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                    const std::string piece(1024 * 1024, 'a');
                    for (int i = 0; i < 8; ++i) sink.write(piece.data(), piece.size());
                    sink.write("a", 1);
                    sink.done();
                    return true;
                });
                return;
            }
            if (path_ == "latin1") {
                res.set_content("RESULT=OK&A=\xe9", "text/plain");
                return;
            }
            if (path_ == "echo") {
                res.set_content(fake_.handle(req.body), "text/plain");
                return;
            }
            res.set_content("RESULT=OK&COUNT=0", "text/plain");
        });
        server.Post("/other", [](const httplib::Request&, httplib::Response& res) { res.set_content("RESULT=OK", "text/plain"); });
    }
    // Like failure_of, but for the transport alone: it stops after the post, and the body is not
    // parsed.
    std::string failure(const std::string& path) {
        path_ = path;
        Web web;
        try {
            (void)web.post(form());
        } catch (const Error& e) {
            return e.full_message();
        }
        return "";
    }
    static Form form() {
        Form f;
        f.push_back(FormPair{"KEY", base::SecretBuffer(API_KEY)});
        f.push_back(FormPair{"ACTION", base::SecretBuffer(std::string_view("STATUS"))});
        return f;
    }
    std::string path_;
    kelvorn::test::FakeQrz fake_;
};

TEST_F(WebTransport, StatusCapAndEncodingTable) {
    // The cap row passes although its body is no valid answer, because Web judges status, size and
    // encoding and leaves the fields to later steps; together with the over row it fixes the limit
    // to the byte.
    const std::pair<std::string, std::string> cases[] = {
        {"ok", ""},
        {"redirect", "QRZ returned HTTP error 301."},
        {"503", "QRZ returned HTTP error 503."},
        {"cap", ""},
        {"over", "The QRZ response is too large."},
        {"streamed", "The QRZ response is too large."},
        {"latin1", "Invalid QRZ response encoding."},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failure(path), error);
        EXPECT_FALSE(leaks(error));
    }
    // The redirect was not followed.
    for (const auto& s : server_->seen()) EXPECT_EQ(s.target, "/api");
}

TEST_F(WebTransport, TheServerSeesOnePlainFormPost) {
    path_ = "echo";
    Web web;
    Form f;
    f.push_back(FormPair{"KEY", base::SecretBuffer(API_KEY)});
    f.push_back(FormPair{"ACTION", base::SecretBuffer(std::string_view("FETCH"))});
    f.push_back(FormPair{"OPTION", base::SecretBuffer(std::string_view(
                                       "BETWEEN:2024-05-01+2024-05-03,MAX:250,AFTERLOGID:0,STATUS:ALL a ą"))});
    (void)web.post(f);
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("User-Agent"), std::string(http::USER_AGENT));
    EXPECT_FALSE(seen[0].has("Cookie"));
    EXPECT_FALSE(seen[0].has("Expect"));
    EXPECT_EQ(seen[0].body,
              "KEY=ABCD-1234-EF56-7890&ACTION=FETCH&OPTION=BETWEEN%3A2024-05-01%2B2024-05-03%2CMAX%3A250%2CAFTERLOGID%"
              "3A0%2CSTATUS%3AALL%20a%20%C4%85");
    ASSERT_EQ(fake_.seen().size(), 1u);
    EXPECT_EQ(fake_.seen()[0].option(), "BETWEEN:2024-05-01+2024-05-03,MAX:250,AFTERLOGID:0,STATUS:ALL a ą");
}

// The phases, against a listener that plays one script on each connection.
class WebPhases : public English {
protected:
    static void SetUpTestSuite() { ca_ = new kelvorn::test::TestCa("phases"); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // Plays one connection and returns the error text. With no script nothing listens on the port,
    // and without trust the CA file is empty, so the server certificate cannot be verified.
    std::string failure_against(std::optional<kelvorn::test::ScriptedListener::Script> script, bool trusted = true) {
        std::unique_ptr<kelvorn::test::ScriptedListener> listener;
        http::Seam seam;
        seam.ca_file = trusted ? ca_->ca() : "/dev/null";
        // Short, because the stalling scripts end only when the client gives up.
        seam.timeout = std::chrono::milliseconds(1500);
        std::uint16_t port = kelvorn::test::closed_port();
        if (script) {
            listener = std::make_unique<kelvorn::test::ScriptedListener>(*script, ca_);
            port = listener->port();
        }
        seam.loopback["qrz.test"] = port;
        seam.hosts["qrz"] = "qrz.test";
        http::set_seam(seam);
        Web web;
        std::string message;
        try {
            Form f;
            f.push_back(FormPair{"KEY", base::SecretBuffer(API_KEY)});
            (void)web.post(f);
        } catch (const Error& e) {
            message = e.full_message();
        }
        // Errors were caught above, so this also runs after a failed post and no later test
        // inherits the mapping to this port.
        http::set_seam(std::nullopt);
        return message;
    }
    inline static kelvorn::test::TestCa* ca_ = nullptr;
};

TEST_F(WebPhases, BeforeAndAfterTheStatusLine) {
    using S = kelvorn::test::ScriptedListener::Script;
    EXPECT_EQ(failure_against(std::nullopt), "Cannot connect to QRZ. Try again.");
    EXPECT_EQ(failure_against(S::read_then_stall, false), "Cannot connect to QRZ. Try again.");
    EXPECT_EQ(failure_against(S::no_handshake), "Cannot connect to QRZ. Try again.");
    EXPECT_EQ(failure_against(S::read_then_stall), "Cannot connect to QRZ. Try again.");
    EXPECT_EQ(failure_against(S::read_then_close), "Cannot connect to QRZ. Try again.");
    // From here a status line has arrived, so the message changes from no connection to an
    // incomplete answer.
    EXPECT_EQ(failure_against(S::half_body), "Incomplete QRZ response.");
    EXPECT_EQ(failure_against(S::head_then_stall), "Incomplete QRZ response.");
}

}  // namespace
}  // namespace kelvorn::qrz
