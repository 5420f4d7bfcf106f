#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/time.hpp"
#include "lotw/lotw.hpp"
#include "support.hpp"
#include "../support/real_component.hpp"

namespace kelvorn::lotw {
namespace {

// A display of its own: Xvfb tells the number it took through -displayfd, so
// another run on the machine never collides with it.
class OwnDisplay {
public:
    OwnDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~OwnDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The real TQSL of the system, on runs that need no certificate, in a network
// namespace of its own so that it cannot reach LoTW, with a private HOME and
// TQSLDIR holding one hand-written station location.
namespace fs = std::filesystem;

class IntegrationRealTqsl : public test::LotwStore {
protected:
    void SetUp() override {
        LotwStore::SetUp();
        if (!fs::is_regular_file("/usr/bin/tqsl")) KELVORN_REAL_COMPONENT_UNAVAILABLE("no /usr/bin/tqsl (trustedqsl)");
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
            KELVORN_REAL_COMPONENT_UNAVAILABLE("unshare -rn cannot make a network namespace here");
        display_.emplace();
        if (display_->display().empty()) KELVORN_REAL_COMPONENT_UNAVAILABLE("Xvfb did not start");
        for (const char* name : {"DISPLAY", "HOME", "TQSLDIR", "TMPDIR"})
            if (const char* v = std::getenv(name)) saved_[name] = v;
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tqsldir");
        fs::create_directories(root_ / "tmp");
        test::write_all(root_ / "tqsldir/station_data", R"(<?xml version="1.0"?>
<StationDataFile>
<StationData name="Home &amp; Away">
  <CALL>SP1ABC</CALL>
  <DXCC>269</DXCC>
</StationData>
</StationDataFile>
)");
        wrapper_ = root_ / "tqsl-isolated";
        test::write_all(wrapper_, "#!/bin/sh\nexec unshare -rn /usr/bin/tqsl \"$@\"\n");
        fs::permissions(wrapper_, fs::perms::owner_all);
        ::setenv("DISPLAY", display_->display().c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("TQSLDIR", (root_ / "tqsldir").c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        set_tqsl(s(), wrapper_.string());
    }
    void TearDown() override {
        for (const char* name : {"DISPLAY", "HOME", "TQSLDIR", "TMPDIR"}) {
            auto it = saved_.find(name);
            if (it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
            else ::unsetenv(name);
        }
        display_.reset();
        LotwStore::TearDown();
    }
    std::vector<Sent> send(const std::string& location) {
        base::SystemClock clock;
        Tqsl tqsl(clock);
        return send_among(s(), tqsl, store_views(s()), {{"SP1ABC", location}}, "2024-05-10", {}, std::nullopt);
    }
    std::optional<OwnDisplay> display_;
    std::map<std::string, std::string> saved_;
    fs::path wrapper_;
};

TEST_F(IntegrationRealTqsl, RunsThatNeedNoCertificate) {
    const base::Uuid id = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));

    // An unknown location: TQSL's syntax error, its reason in the row.
    std::vector<Sent> rows = send("Nowhere");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sent, 0u);
    EXPECT_FALSE(rows[0].skipped);
    EXPECT_EQ(rows[0].error, "TQSL did not understand the command — check the station location's name (The selected "
                             "station location could not be found)");
    EXPECT_EQ(field(id, "LOTW_QSL_SENT"), "");

    // The location TQSL knows, but no certificate: TQSL signs nothing (8),
    // nothing is marked, and the row quotes TQSL's reason, not its closing lines.
    rows = send("Home & Away");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sent, 0u);
    EXPECT_TRUE(rows[0].skipped);
    ASSERT_TRUE(rows[0].error);
    EXPECT_TRUE(rows[0].error->starts_with("TQSL signed nothing")) << *rows[0].error;
    EXPECT_NE(rows[0].error->find("(There are no valid callsign certificates for callsign SP1ABC"), std::string::npos)
        << *rows[0].error;
    EXPECT_EQ(field(id, "LOTW_QSL_SENT"), "");
    // The same location TQSL itself found in that file.
    EXPECT_EQ(locations(), (std::vector<Location>{{"Home & Away", "SP1ABC"}}));

    // Without a display TQSL cannot start its toolkit.
    ::unsetenv("DISPLAY");
    rows = send("Home & Away");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].error);
    EXPECT_TRUE(rows[0].error->starts_with("TQSL error (")) << *rows[0].error;
    EXPECT_TRUE(rows[0].error->ends_with("Unable to initialize GTK+, is DISPLAY set properly?)")) << *rows[0].error;
    EXPECT_EQ(field(id, "LOTW_QSL_SENT"), "");
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
}  // namespace kelvorn::lotw
