// The map pieces through the command frame: raw bytes, argument errors, and a
// stalled map host that never holds the workers the other commands need.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../support/https_server.hpp"
#include "json/json.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "support.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop::test {
namespace {

// The certificate authority is shared by the suite, the server is new for each test. The shell is
// declared last and so destroyed first, while the gate, dialogs and pool handed to it still exist.
struct MapFixture : ::testing::Test {
    static void SetUpTestSuite() { ca = new kelvorn::test::TestCa("shell-map"); }
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }
    void SetUp() override {
        server = std::make_unique<kelvorn::test::HttpsServer>(*ca);
        // The handler looks at stall when a request arrives, on a server thread, which is why the
        // flag is atomic and a test can set it after SetUp.
        server->server().Get("/map/basemap-v4.pmtiles", [this](const httplib::Request&, httplib::Response& res) {
            if (stall) server->stall();
            res.set_content("0123456789", "application/octet-stream");
        });
        server->start();
        http::set_seam(server->seam(*ca));
        backend->facade->answers["snapshot"] = [](const json::Value&) { return json::parse(R"({"ok":1})"); };
    }
    void TearDown() override {
        http::set_seam(std::nullopt);
        // Handlers still held are let go here, so a test that stopped early does not leave them
        // waiting when the server is destroyed.
        server->release_stalled();
    }

    static kelvorn::test::TestCa* ca;
    std::atomic<bool> stall{false};
    std::unique_ptr<kelvorn::test::HttpsServer> server;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool{16};
    Shell shell{backend, gate, dialogs, [](const std::string&) {}, pool};
};
kelvorn::test::TestCa* MapFixture::ca = nullptr;

TEST_F(MapFixture, AnswersRawBytesOrTheMessage) {
    Reply a = call(shell, "basemap", R"({"part":{"kind":"range","offset":2,"length":3}})");
    ASSERT_TRUE(a.ok);
    // Offset 2 and length 3 cover bytes 2 to 4 of the ten digits. The end of an HTTP range is
    // inclusive, hence 2 + 3 - 1 = 4 in the header.
    EXPECT_EQ(a.bytes, "234");
    EXPECT_EQ(server->seen().back().header("Range"), "bytes=2-4");

    a = call(shell, "basemap", R"({"part":{"kind":"range","offset":0,"length":0}})");
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.bytes);
    EXPECT_EQ(a.json, R"("map range of 0 bytes")");
    a = call(shell, "basemap", R"({"part":{"kind":"range","offset":0}})");
    EXPECT_EQ(a.json, R"("invalid args `part` for command `basemap`: missing field `length`")");

    http::set_seam(std::nullopt);
    EXPECT_EQ(call(shell, "basemap", R"({"part":{"kind":"range","offset":0,"length":1}})").json,
              R"("map download host is not configured")");
}

TEST_F(MapFixture, AStalledHostLeavesTheOtherCommandsAnswering) {
    stall = true;
    std::vector<std::future<Reply>> reads;
    // Sixteen reads match the sixteen workers of the pool, so they would take every worker if
    // nothing limited them. The remainder keeps the offset inside the ten bytes served.
    for (int i = 0; i < 16; ++i)
        reads.push_back(start(shell, "basemap",
                              R"({"part":{"kind":"range","offset":)" + std::to_string(i % 10) + R"(,"length":1}})"));
    // The wait is bounded: 2000 rounds of 5 ms are about ten seconds, after which the next check
    // fails and the test does not hang.
    for (int spins = 0; server->stalled() < 6 && spins < 2000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server->stalled(), 6u);
    Reply snapshot = call(shell, "desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})");
    EXPECT_TRUE(snapshot.ok);
    EXPECT_EQ(snapshot.json, R"({"ok":1})");
    // Checked again after the snapshot, since a seventh read could have reached the host later
    // than the first check.
    EXPECT_EQ(server->stalled(), 6u);
    server->release_stalled();
    // The ten reads that had not reached the host must also finish once the stalled six are
    // released.
    for (auto& r : reads) {
        Reply a = r.get();
        EXPECT_TRUE(a.ok) << a.json;
    }
}

TEST_F(MapFixture, ConfiguredHostsFollowTheBuildOrTheSeam) {
    // The map, support and update entries are answered as true or false, while programs is a host
    // name or null.
    EXPECT_EQ(call(shell, "configured_hosts").json, R"({"map":true,"programs":"programs.test","qrz_logbook":"qrz.test","site":"https://kelvorn.example.org","support":true,"update":true})");
    auto seam = server->seam(*ca);
    seam.hosts["update"] = "";
    seam.hosts["programs"] = "";
    http::set_seam(seam);
    EXPECT_EQ(call(shell, "configured_hosts").json, R"({"map":true,"programs":null,"qrz_logbook":"qrz.test","site":"https://kelvorn.example.org","support":true,"update":false})");
    http::set_seam(std::nullopt);  // this build names neither host
    EXPECT_EQ(call(shell, "configured_hosts").json, R"({"map":false,"programs":null,"qrz_logbook":"logbook.qrz.com","site":"https://kelvorn.example.org","support":true,"update":false})");
}

}  // namespace
}  // namespace kelvorn::desktop::test
