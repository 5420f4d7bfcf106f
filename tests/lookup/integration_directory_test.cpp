// The directory clients over the real getter against the loopback HTTPS server
// as "qrz.test" and "hamqth.test": the exact paths and user agent, every
// transport failure under "could not connect to {label}" without the URL, the
// password or the key in any message, and an answer in ISO-8859-2.
#include <gtest/gtest.h>

#include <atomic>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "lookup/directory.hpp"
#include "lookup/lookup.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::lookup {
namespace {

using namespace std::chrono_literals;

// Each character here would change the query if it went out raw: & and = split parameters, + may
// be read as a space, and ł is two bytes in UTF-8.
constexpr std::string_view PASSWORD = "p&=+ ł";
// PASSWORD percent-encoded byte by byte: & is %26, = is %3D, + is %2B, the space is %20 and ł is
// the pair %C5%82.
constexpr std::string_view ENCODED = "p%26%3D%2B%20%C5%82";
constexpr std::string_view KEY = "QK7731";

enum class Mode { normal, status_500, moved, announced_over, streamed_over, silent };

class IntegrationDirectories : public kelvorn::test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        // The handler reads mode_ on each request, so a test can change the server's behaviour
        // between two calls without a restart.
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            const std::string& t = req.target;
            switch (mode_.load()) {
                case Mode::status_500:
                    res.status = 500;
                    // The body echoes the whole target, password or key included, so an error
                    // message that quoted the answer would be caught by holds_no_secret.
                    res.set_content("oops " + t, "text/plain");
                    return;
                case Mode::moved:
                    // The Location also carries the original target, so quoting the redirect in a
                    // message would leak too.
                    res.set_redirect("https://qrz.test/elsewhere" + t, 301);
                    return;
                case Mode::announced_over:
                    // The length is announced up front as 2097153 bytes, one more than 2 MiB, so a
                    // client can refuse before reading the body.
                    res.set_content_provider(2 * 1024 * 1024 + 1, "text/xml", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                        const std::string piece(std::min<std::size_t>(length, 65536), 'a');
                        return sink.write(piece.data(), piece.size());
                    });
                    return;
                case Mode::streamed_over:
                    // Chunked, so no length is known beforehand and the client has to count. The
                    // total is 32 pieces of 65536 bytes and a last one of 1 byte; the call after
                    // that finds offset equal to total and ends the stream.
                    res.set_chunked_content_provider("text/xml", [](std::size_t offset, httplib::DataSink& sink) {
                        const std::size_t total = 2 * 1024 * 1024 + 1;
                        if (offset >= total) {
                            sink.done();
                            return true;
                        }
                        const std::string piece(std::min<std::size_t>(total - offset, 65536), 'b');
                        return sink.write(piece.data(), piece.size());
                    });
                    return;
                case Mode::silent:
                    server_->stall();
                    return;
                case Mode::normal:
                    break;
            }
            const bool qrz = t.starts_with("/xml/current/");
            // A request with either user parameter is a log-in; the rest are treated as questions
            // about a call.
            if (t.find("username=") != std::string::npos || t.find("?u=") != std::string::npos) {
                // The match is on the raw target, not on decoded parameters, so a password encoded
                // in another way is answered as a wrong one.
                const bool right = t.find(std::string(ENCODED)) != std::string::npos;
                const std::string body =
                    qrz ? (right ? "<QRZDatabase><Session><Key>" + std::string(KEY) + "</Key></Session></QRZDatabase>"
                                 : "<QRZDatabase><Session><Error>Username/password incorrect</Error></Session></QRZDatabase>")
                        : (right ? "<HamQTH><session><session_id>" + std::string(KEY) + "</session_id></session></HamQTH>"
                                 : "<HamQTH><session><error>Wrong user name or password</error></session></HamQTH>");
                res.set_content(body, "text/xml");
                return;
            }
            if (qrz) {
                res.set_content("<QRZDatabase><Callsign><call>SP9ABC</call><fname>Jan</fname></Callsign></QRZDatabase>",
                                "text/xml");
            } else {
                // "Łódź" in ISO-8859-2.
                res.set_content("<HamQTH><search><callsign>sp9abc</callsign><qth>\xA3\xF3" "d\xBC</qth></search></HamQTH>",
                                "text/xml; charset=ISO-8859-2");
            }
        };
        s.Get("/xml/current/", answer);
        s.Get("/xml.php", answer);
    }

    // The user name holds a semicolon, which also separates the parameters of the QRZ log-in, so
    // it has to arrive as %3B.
    std::shared_ptr<Lookups> session(Provider p, std::string_view password = PASSWORD) {
        return std::make_shared<Lookups>(p, "u;x", base::SecretBuffer(password), web_);
    }
    // The message chain of a failure and what stderr received meanwhile.
    std::string failure(const std::function<void()>& f) {
        ::testing::internal::CaptureStderr();
        // Stays in place when nothing is thrown, so the callers' prefix checks then fail instead
        // of passing on empty text.
        std::string out = "no error";
        try {
            f();
        } catch (const Error& e) {
            out = e.full_message();
        }
        // Captured stderr is joined to the message so that holds_no_secret searches the log output
        // as well.
        return out + "\n" + ::testing::internal::GetCapturedStderr();
    }
    // The two paths and "username" stand for the URL: finding one of them means part of the
    // address got into the text.
    static void holds_no_secret(const std::string& text) {
        for (std::string_view secret : {std::string_view("xml/current"), std::string_view("xml.php"),
                                        std::string_view("username"), PASSWORD, ENCODED, KEY})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }

    std::shared_ptr<Web> web_ = std::make_shared<Web>();
    // Atomic because the server's threads read it while the test thread writes it.
    std::atomic<Mode> mode_{Mode::normal};
};

TEST_F(IntegrationDirectories, ThePathsAndTheUserAgent) {
    auto qrz = session(Provider::qrz);
    auto ham = session(Provider::ham_qth);
    // A new session has no key, so each of these calls logs in and then asks: four requests, in
    // the order listed below.
    const std::optional<Profile> q = qrz->find_until("sp9abc", "t", std::nullopt);
    const std::optional<Profile> h = ham->find_until("sp9abc", "t", std::nullopt);
    ASSERT_TRUE(q && h);
    EXPECT_EQ(q->name, "Jan");
    EXPECT_EQ(h->call, "SP9ABC");
    EXPECT_EQ(h->qth, "Łódź");
    std::vector<std::string> targets;
    for (const auto& s : server_->seen()) {
        targets.push_back(s.target);
        EXPECT_EQ(s.header("User-Agent"), "kelvorn/0.48.1");
    }
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/xml/current/?username=u%3Bx;password=p%26%3D%2B%20%C5%82;agent=kelvorn/0.48.1",
                           "/xml/current/?s=QK7731&callsign=SP9ABC",
                           "/xml.php?u=u%3Bx&p=p%26%3D%2B%20%C5%82",
                           "/xml.php?id=QK7731&callsign=SP9ABC&prg=kelvorn/0.48.1",
                       }));
    i18n::set_english(true);
    // The expected message is 39 characters and its line end the 40th, so the cut keeps the full
    // message and drops whatever stderr added after it.
    EXPECT_EQ(failure([&] { session(Provider::ham_qth, "wrong")->check(); }).substr(0, 40),
              std::string("hamqth.com: Wrong user name or password\n").substr(0, 40));
}

TEST_F(IntegrationDirectories, EveryTransportFailureIsACouldNotConnect) {
    i18n::set_english(true);
    const Mode modes[] = {Mode::status_500, Mode::moved, Mode::announced_over, Mode::streamed_over, Mode::silent};
    for (Mode m : modes) {
        mode_ = m;
        for (Provider p : {Provider::qrz, Provider::ham_qth}) {
            auto s = session(p);
            // One absolute deadline, 0.7 s ahead, serves both calls. With a silent server the
            // question can use it up, and the log-in must still fail in the same words.
            const std::int64_t deadline = steady_nanos() + 700'000'000;
            // The key is handed in directly, so no log-in comes first and the failing URL is one
            // that contains the key.
            const std::string text = failure([&] { s->ask(KEY, "SP9ABC", "t", deadline); });
            EXPECT_TRUE(text.starts_with("could not connect to " + std::string(provider_label(p)) + ": "))
                << static_cast<int>(m) << " " << text;
            holds_no_secret(text);
            const std::string login = failure([&] { s->login(deadline); });
            EXPECT_TRUE(login.starts_with("could not connect to ")) << login;
            holds_no_secret(login);
        }
    }
    // Released only now: a released server stalls no more.
    server_->release_stalled();
    mode_ = Mode::normal;

    // A refused connection, and a server whose certificate no trusted CA signed.
    http::Seam closed = server_->seam(*ca_);
    // Each mapped host is pointed at a port where nothing listens, so the connection itself is
    // refused.
    for (auto& [host, port] : closed.loopback) port = kelvorn::test::closed_port();
    http::set_seam(closed);
    std::string text = failure([&] { session(Provider::qrz)->login(std::nullopt); });
    EXPECT_TRUE(text.starts_with("could not connect to qrz.com: ")) << text;
    holds_no_secret(text);
    kelvorn::test::TestCa other("other");
    // Starts again from the working ports and changes the CA file alone, so the server is
    // reachable and the failure comes from checking its certificate.
    http::Seam untrusted = server_->seam(*ca_);
    untrusted.ca_file = other.ca();
    http::set_seam(untrusted);
    text = failure([&] { session(Provider::ham_qth)->login(std::nullopt); });
    EXPECT_TRUE(text.starts_with("could not connect to hamqth.com: ")) << text;
    holds_no_secret(text);
}

}  // namespace
}  // namespace kelvorn::lookup
