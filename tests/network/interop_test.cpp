// The channel against an independent Noise implementation (dissononce, in
// tests/network/noise_peer.py) over loopback, in both roles: equal handshake
// hashes, the route binding as sent, peer messages both ways, and the two
// handshake failures.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "../support/real_component.hpp"
#include "base/hex.hpp"
#include "bounded_process/bounded_process.hpp"
#include "i18n/i18n.hpp"
#include "network/tcp.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::test {
namespace {

// An absolute path, so PATH has no say in which interpreter runs the probe and the script.
constexpr const char* PYTHON = "/usr/bin/python3";

// Each test gets its own listener and its own pair of keys. The script runs as a separate process
// holding python_'s secret, while the code under test works in this process with ours_.
class IntegrationNoisePeer : public ::testing::Test {
protected:
    // Importing the module in a short process of its own tells a missing module (a nonzero exit)
    // from an interpreter that could not be run (an Error). Both are reported through the same
    // macro, each with its own text.
    void SetUp() override {
        try {
            const auto probe = bounded_process::output(
                bounded_process::Command(PYTHON).arg("-c").arg("import dissononce"), std::chrono::seconds(20), 4096);
            if (!probe.status.success()) KELVORN_REAL_COMPONENT_UNAVAILABLE("python3-dissononce is not installed");
        } catch (const Error& e) {
            KELVORN_REAL_COMPONENT_UNAVAILABLE(std::string("no python3: ") + e.message());
        }
    }
    // The last test leaves English switched on after its second round; without this reset the next
    // test in the process would start with it.
    void TearDown() override { i18n::set_english(false); }

    // The script in `role`, connecting to our listener; its lines by name.
    std::future<std::map<std::string, std::string>> peer(std::string role, std::vector<std::string> extra = {}) {
        bounded_process::Command c(PYTHON);
        c.arg(std::string(KELVORN_TEST_DATA) + "/noise_peer.py")
            .arg("--role").arg(std::move(role))
            .arg("--port").arg(std::to_string(listener_.port))
            .arg("--static").arg(std::string(python_.secret.view()))
            .arg("--ephemeral").arg(std::string(crypto::random_key().view()))
            .args(std::move(extra));
        // The script has to run while the test thread accepts and answers it, hence a thread of
        // its own. The command is captured by copy because the task outlives this call.
        return std::async(std::launch::async, [c] {
            const auto out = bounded_process::output(c, std::chrono::seconds(30), 1 << 20);
            EXPECT_TRUE(out.status.success()) << out.err;
            std::map<std::string, std::string> lines;
            std::istringstream in(out.out);
            for (std::string line; std::getline(in, line);) {
                // A line is a name, one space and the rest. A bare `eof` has no space, so substr
                // takes the whole line as the name and the value stays empty.
                const auto space = line.find(' ');
                lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
            }
            return lines;
        });
    }
    // Another process takes real time to connect, so this deadline runs on real_ and not on the
    // manual clock that the channel gets.
    net::Socket accepted() { return *net::accept(listener_, net::Deadline::after(real_, 30'000)); }

    base::SystemClock real_;
    std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(1'740'000'000'000, 3'000'000);
    // Port 0 lets the system pick a free port; peer() hands the chosen one to the script.
    net::Listener listener_ = net::listen_loopback(0);
    TransportKey ours_, python_;
    const base::Uuid collection_ = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
};

TEST_F(IntegrationNoisePeer, TheirInitiatorReachesOurResponderWithItsRouteBinding) {
    const auto binding = route_binding(collection_);
    auto lines = peer("initiator", {"--payload", base::hex::encode(binding)});
    // The route is known before Channel::respond runs. The stream is then moved into the channel,
    // so the route is all that may still be read from `in`.
    Incoming in = Incoming::accept(accepted(), clock_);
    EXPECT_EQ(in.route, collection_);
    Channel channel = Channel::respond(std::move(in.stream), ours_.secret.view(), clock_);
    EXPECT_EQ(channel.remote(), python_.public_key);
    EXPECT_EQ(channel.recv(), Message(message::Ack{"from-python"}));
    channel.send(message::Ack{"from-kelvorn"});
    // get() waits for the script to exit, so it has to follow our send: the script can print `got`
    // only once it has our Ack.
    const auto got = lines.get();
    EXPECT_EQ(got.at("hash"), base::hex::encode(channel.handshake_hash()));
    EXPECT_EQ(got.at("remote"), ours_.public_key);
    EXPECT_EQ(got.at("got"), R"({"type":"ack","state_hash":"from-kelvorn"})");
}

TEST_F(IntegrationNoisePeer, OurInitiatorReachesTheirResponder) {
    const auto binding = route_binding(collection_);
    // A message of two chunks back from them.
    const std::string long_hash(70'000, 'h');
    // A Noise message holds at most 65,535 bytes, so the 70,000 characters of the hash cannot
    // travel in one.
    auto lines = peer("responder", {"--send", R"({"type":"ack","state_hash":")" + long_hash + "\"}"});
    auto session = std::make_unique<TcpSession>(accepted(), 30, clock_);
    Channel channel = Channel::handshake_with(std::move(session), ours_.secret.view(), python_.public_key, binding,
                                              clock_);
    EXPECT_EQ(channel.recv(), Message(message::Ack{long_hash}));
    // The quotes and the line feed have to leave as escapes. The text expected below keeps both
    // escaped, which also keeps `got` on a single line for the reader in peer().
    channel.send(message::Error{"from \"kelvorn\"\n"});
    const auto got = lines.get();
    EXPECT_EQ(got.at("payload"), base::hex::encode(binding));
    EXPECT_EQ(got.at("hash"), base::hex::encode(channel.handshake_hash()));
    EXPECT_EQ(got.at("remote"), ours_.public_key);
    EXPECT_EQ(got.at("got"), R"({"type":"error","message":"from \"kelvorn\"\n"})");
}

TEST_F(IntegrationNoisePeer, AResponderWithAnotherPrologueFailsOurHandshake) {
    const kelvorn::test::InEnglish in_english;
    auto lines = peer("responder", {"--prologue", "kelvorn/mesh/14"});
    // No expected key is given below, so a key mismatch cannot be what fails. Both sides mix the
    // prologue into the handshake hash, and that hash authenticates the encrypted static key in
    // message 2.
    auto session = std::make_unique<TcpSession>(accepted(), 30, clock_);
    EXPECT_EQ(message_of([&] {
                  (void)Channel::handshake_with(std::move(session), ours_.secret.view(), std::nullopt, {}, clock_);
              }),
              HANDSHAKE_FAILED);
    EXPECT_TRUE(lines.get().count("eof"));
}

// In the XX pattern the responder's static key arrives in message 2 and the initiator's leaves in
// message 3. Stopping between the two keeps our static key from a device we did not mean to reach;
// the script sees the stream end and has no hash to print.
TEST_F(IntegrationNoisePeer, AResponderWithAnotherKeyGetsNoThirdMessage) {
    const TransportKey expected;
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        auto lines = peer("responder");
        auto session = std::make_unique<TcpSession>(accepted(), 30, clock_);
        const std::string error = message_of([&] {
            (void)Channel::handshake_with(std::move(session), ours_.secret.view(), expected.public_key, {}, clock_);
        });
        EXPECT_EQ(error, english ? "a different device answers at this address — usually the same computer with "
                                   "kelvorn installed again"
                                 : "pod tym adresem odpowiada inne urządzenie — zwykle ten sam komputer z kelvornem "
                                   "zainstalowanym od nowa");
        const auto got = lines.get();
        EXPECT_TRUE(got.count("eof")) << "the script got past message 2";
        EXPECT_FALSE(got.count("hash"));
    }
}

}  // namespace
}  // namespace kelvorn::network::test
