// The advertisement on a real responder, run by netns.sh between two network
// namespaces of the test's own: a zeroconf browser in the peer namespace sees
// the service, its host, port, TXT bytes and addresses, and sees it go; a
// second responder with the same device UUID in the peer namespace reports a
// failure; a start that fails leaves no responder behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "test_paths.hpp"
#include "bounded_process/bounded_process.hpp"
#include "json/json.hpp"
#include "pairing_bonjour/pairing_bonjour.hpp"

namespace kelvorn::pairing_bonjour {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::size_t threads() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

class Namespaces : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = env("KELVORN_PEER_NS");
        ASSERT_FALSE(peer_.empty()) << "run by netns.sh, which makes the namespaces";
        out_ = ::testing::TempDir() + "kelvorn-browse-" + std::to_string(::getpid()) + ".jsonl";
        std::remove(out_.c_str());
    }
    void TearDown() override { std::remove(out_.c_str()); }

    // A command run in the peer namespace.
    bounded_process::Command in_peer(std::string program) const {
        return std::move(bounded_process::Command("nsenter").arg("-t").arg(peer_).arg("-n").arg(std::move(program)));
    }
    std::future<bounded_process::Output> browse(const std::string& full_name, bool removal) {
        bounded_process::Command c = in_peer("/usr/bin/python3");
        c.arg(std::string(KELVORN_NETNS_DATA) + "/browse.py")
            .arg("--type").arg(std::string(SERVICE_TYPE))
            .arg("--name").arg(full_name)
            .arg("--out").arg(out_);
        if (removal) c.arg("--removal");
        return std::async(std::launch::async,
                          [c] { return bounded_process::output(c, std::chrono::seconds(60), 1 << 16); });
    }
    // The browser's lines so far.
    std::vector<json::Value> lines() const {
        std::vector<json::Value> out;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // Waits for the browser's first line, a resolved service or its error.
    json::Value resolved() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < until) {
            const auto got = lines();
            if (!got.empty()) return got.front();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return json::Value("browser wrote nothing");
    }

    std::string peer_, out_;
    const base::Uuid device_ = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
};

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

TEST_F(Namespaces, ABrowserInThePeerSeesTheServiceAndSeesItGo) {
    const std::string name = "Stacja " + std::string(250, 'x');
    std::optional<Advertisement> ad = Advertisement::start(device_, name, 7355);
    EXPECT_EQ(ad->full_name(), "67e55044-10b1-426f-9247-bb680e5fe0c8._kelvorn-pair._tcp.local.");
    auto browser = browse(ad->full_name(), true);
    const json::Value got = resolved();
    ASSERT_TRUE(got.is_object()) << json::to_text(got);
    ASSERT_EQ(got.find("error"), nullptr) << json::to_text(got);
    EXPECT_EQ(got.find("server")->as_string(), "kelvorn-67e55044-10b1-426f-9247-bb680e5fe0c8.local.");
    EXPECT_EQ(got.find("port")->as_integer().bits, 7355u);
    const std::string cut = "name=" + cut_name(name);
    EXPECT_EQ(got.find("text")->as_string(), hex(std::string("\x03v=1") + char(cut.size()) + cut));
    // The address of veth0, and its IPv6 link-local one, which the kernel gives it.
    const json::Array& addresses = got.find("addresses")->as_array();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.front().as_string(), "10.77.0.1");
    for (std::size_t i = 1; i < addresses.size(); ++i) EXPECT_EQ(addresses[i].as_string().substr(0, 5), "fe80:");
    EXPECT_FALSE(ad->failed());

    const auto start = std::chrono::steady_clock::now();
    ad.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const auto done = browser.get();
    EXPECT_TRUE(done.status.success()) << done.err;
    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], json::Value("removed"));
}

TEST_F(Namespaces, ASecondResponderWithTheSameDeviceReportsAFailure) {
    Advertisement ours = Advertisement::start(device_, "ours", 7355);
    // Ours is on the network before the other starts.
    auto browser = browse(ours.full_name(), false);
    ASSERT_EQ(resolved().find("error"), nullptr);
    EXPECT_TRUE(browser.get().status.success());
    bounded_process::Command probe = in_peer(env("KELVORN_BONJOUR_PROBE"));
    probe.arg(device_.to_string()).arg("20");
    const auto out = bounded_process::output(probe, std::chrono::seconds(60), 1 << 16);
    EXPECT_EQ(out.status.code(), 0) << out.out << out.err;
    EXPECT_EQ(out.out, "failed\n");
}

TEST_F(Namespaces, AStartThatFailsLeavesNoResponder) {
    const std::size_t before = threads();
    try {
        (void)Advertisement::start_as("kelvorn-pair.local.", device_, "x", 7355);
        ADD_FAILURE() << "the start did not fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Invalid service type");
    }
    EXPECT_EQ(threads(), before);
    // Nothing holds the mDNS port: a socket without address reuse can bind it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 5353 is still held";
    ::close(fd);
}

}  // namespace
}  // namespace kelvorn::pairing_bonjour
