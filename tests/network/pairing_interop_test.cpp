// Pairing by code against an independent peer (tests/network/noise_peer.py:
// dissononce for the channel, python3-spake2, hmac and hashlib for the
// exchange and the proofs) over loopback: their joiner with our host, our
// joiner with their host.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "../support/real_component.hpp"
#include "bounded_process/bounded_process.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "pairing_support.hpp"
#include "support.hpp"

namespace kelvorn::network::pairing_test {
namespace {

// Runs the pairing exchange between this library and a Python child process, once with each side
// as the joiner. The fixture gives the script a key pair and a matching device record, then starts
// it on another thread and turns what it prints into a map from name to value. While the script
// runs, the test or its server plays the other side. Each test then compares what both ends report
// with what the stores hold, for a right code and a wrong one.
constexpr const char* PYTHON = "/usr/bin/python3";

class IntegrationCodePeer : public PairingTest {
protected:
    void SetUp() override {
        PairingTest::SetUp();
        try {
            // Importing both modules in a trial run separates a machine without them, which is
            // reported as an unavailable component, from a real failure of the exchange.
            const auto probe = bounded_process::output(
                bounded_process::Command(PYTHON).arg("-c").arg("import dissononce, spake2"), std::chrono::seconds(20),
                4096);
            if (!probe.status.success())
                KELVORN_REAL_COMPONENT_UNAVAILABLE("python3-dissononce or python3-spake2 is not installed");
        } catch (const Error& e) {
            KELVORN_REAL_COMPONENT_UNAVAILABLE(std::string("no python3: ") + e.message());
        }
        // The record carries the public half of the key passed as --static. The signing key is
        // random and its secret is dropped, so nothing here can sign as this device.
        python_device_ = model::Device{base::Uuid::v4(), "python",
                                       crypto::public_of(crypto::random_key().view()), python_.public_key};
    }

    // The script in `role` against `port`; its lines by name.
    std::future<std::map<std::string, std::string>> peer(std::string role, std::uint16_t port,
                                                         std::vector<std::string> extra) {
        bounded_process::Command c(PYTHON);
        c.arg(std::string(KELVORN_TEST_DATA) + "/noise_peer.py")
            .arg("--role").arg(std::move(role))
            .arg("--port").arg(std::to_string(port))
            .arg("--static").arg(std::string(python_.secret.view()))
            .arg("--ephemeral").arg(std::string(crypto::random_key().view()))
            .args(std::move(extra));
        // The command is captured by value because the thread outlives this call. A future from
        // std::async waits in its destructor, so a test that returns early still waits for the
        // child.
        return std::async(std::launch::async, [c] {
            const auto out = bounded_process::output(c, std::chrono::seconds(30), 1 << 20);
            std::map<std::string, std::string> lines;
            std::istringstream in(out.out);
            for (std::string line; std::getline(in, line);) {
                const auto space = line.find(' ');
                // "proof ok" becomes lines["proof"] = "ok"; a line without a space is stored whole
                // as a name with an empty value, and a repeated name keeps its last value.
                lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
            }
            if (!out.err.empty()) lines["stderr"] = out.err;
            return lines;
        });
    }

    test::TransportKey python_;
    model::Device python_device_;
};

TEST_F(IntegrationCodePeer, TheirJoinerPairsWithOurHost) {
    auto lines = peer("code-joiner", server().port(),
                      {"--code", CODE, "--device", json::compact(python_device_)});
    const auto got = lines.get();
    // at() would throw for a missing name, but the streamed message is evaluated only when the
    // expectation fails, and then the entry exists.
    EXPECT_EQ(got.count("stderr"), 0u) << got.at("stderr");
    EXPECT_EQ(got.count("proof") ? got.at("proof") : "", "ok");
    ASSERT_TRUE(got.count("got"));
    const Message answer = decode_message(got.at("got"));
    ASSERT_TRUE(std::holds_alternative<message::Paired>(answer));
    EXPECT_EQ(std::get<message::Paired>(answer).context, context_);
    EXPECT_EQ(server().wait_results(1).back(), "");
    ASSERT_TRUE(grant_on_a(python_device_.id));
    EXPECT_EQ(grant_on_a(python_device_.id)->body.device, python_device_);

    // A wrong code: their joiner finds our proof wrong, and nothing is granted.
    const model::Device again{base::Uuid::v4(), "python2", python_device_.signing_key, python_.public_key};
    const auto wrong = peer("code-joiner", server().port(), {"--code", "11111111", "--device", json::compact(again)})
                           .get();
    EXPECT_EQ(wrong.count("proof") ? wrong.at("proof") : "", "wrong");
    // Waits for the host's second result first, so that the missing grant is not just one yet to
    // be written.
    server().wait_results(2);
    EXPECT_FALSE(grant_on_a(again.id));
}

TEST_F(IntegrationCodePeer, OurJoinerPairsWithTheirHost) {
    i18n::set_english(true);
    // The script has no authority key, so A's signs both grants here and the script only passes
    // the finished message on.
    const crypto::Signer authority = crypto::Signer::from_secret(a_->identity().authority_secret->view());
    const std::string paired = encode_message(message::Paired{
        context_,
        {collection_support::grant(context_.collection, b_device_, authority),
         collection_support::grant(context_.collection, python_device_, authority)}});
    net::Listener listener = net::listen_loopback(0);
    // The manual clock does not advance by itself, so waiting for the child's connection needs a
    // real one.
    base::SystemClock real;

    // The wrong code goes first, while B has no collection and notices_ is still 0.
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right ? "right code" : "wrong code");
        const std::string before = dump_b();
        auto lines = peer("code-host", listener.port, {"--code", right ? CODE : "11111111", "--send", paired});
        // The script connects to us although it plays the host.
        auto session = std::make_unique<TcpSession>(*net::accept(listener, net::Deadline::after(real, 30'000)),
                                                    PAIRING_DIAL_SECONDS, clock_);
        base::Uuid host;
        const std::string error = message_of(
            [&] { host = request_pairing_code(*b_, std::move(session), std::nullopt, CODE, [&] { ++notices_; }); });
        const auto got = lines.get();
        if (!right) {
            EXPECT_EQ(error, "wrong code or a different device; check the code and try again");
            EXPECT_EQ(dump_b(), before);
            EXPECT_EQ(notices_, 0);
            continue;
        }
        EXPECT_EQ(error, "(no error)");
        EXPECT_EQ(got.count("proof") ? got.at("proof") : "", "ok");
        EXPECT_EQ(got.count("device") ? got.at("device") : "", json::compact(b_device_));
        EXPECT_EQ(host, python_device_.id);
        EXPECT_EQ(b_->context(), context_);
        EXPECT_EQ(notices_, 1);
    }
}

}  // namespace
}  // namespace kelvorn::network::pairing_test
