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
        for (const char* name : SAVED)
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
        for (const char* name : SAVED) {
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
    // The run of a location TQSL knows, without a certificate: TQSL signs
    // nothing (8), nothing is marked, and the row quotes TQSL's reason in its
    // English, not its closing lines.
    void expect_no_certificate(const base::Uuid& id) {
        const std::vector<Sent> rows = send("Home & Away");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].sent, 0u);
        EXPECT_TRUE(rows[0].skipped);
        ASSERT_TRUE(rows[0].error);
        EXPECT_TRUE(rows[0].error->starts_with("TQSL signed nothing — ")) << *rows[0].error;
        EXPECT_NE(rows[0].error->find("(There are no valid callsign certificates for callsign SP1ABC"), std::string::npos)
            << *rows[0].error;
        EXPECT_EQ(field(id, "LOTW_QSL_SENT"), "");
    }
    // What TQSL says, run straight as a user would run it, over a file of one contact.
    std::string tqsl_says(const std::string& location) {
        const fs::path file = root_ / "one.adi";
        test::write_all(file, "<CALL:5>DL1AA<QSO_DATE:8>20240501<TIME_ON:6>120000<BAND:3>20m<MODE:2>CW<EOR>\n");
        const std::string command =
            "'" + wrapper_.string() + "' -d -q -u -a compliant -l '" + location + "' '" + file.string() + "' 2>&1";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
            ::pclose(p);
        }
        fs::remove(file);
        return out;
    }
    static constexpr const char* SAVED[] = {"DISPLAY", "HOME", "TQSLDIR", "TMPDIR", "LOCPATH", "LC_ALL", "LANG", "LANGUAGE"};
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

    // The location TQSL knows, but no certificate.
    expect_no_certificate(id);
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

// TQSL translates what it prints: under a German locale, and with German
// chosen in TQSL's own preferences (which win over the locale), its answer to
// a run that signs nothing is German. The upload reads it all the same, and
// the user's preferences stay as they were.
TEST_F(IntegrationRealTqsl, ReadsTqslInAnyLanguage) {
    const fs::path locales = root_ / "locales";
    fs::create_directories(locales);
    const std::string made = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0) KELVORN_REAL_COMPONENT_UNAVAILABLE("localedef cannot make de_DE.UTF-8");
    ::setenv("LOCPATH", locales.c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ::setenv("LANGUAGE", "de", 1);
    const std::string german = "Nichts zum Hochladen da";
    // The locale alone makes TQSL speak German.
    EXPECT_NE(tqsl_says("Home & Away").find(german), std::string::npos) << tqsl_says("Home & Away");

    // German chosen in TQSL (its language numbers of wxWidgets: 88 is German),
    // which makes it German in the C locale too.
    const std::string preferences = "Language=88\nSomething=kept\n[Group]\nLanguage=1\n";
    test::write_all(root_ / "home/.tqslapp", preferences);
    ::setenv("LC_ALL", "C", 1);
    EXPECT_NE(tqsl_says("Home & Away").find(german), std::string::npos) << tqsl_says("Home & Away");
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);

    const base::Uuid id = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    expect_no_certificate(id);
    EXPECT_EQ(test::read_all(root_ / "home/.tqslapp"), preferences);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST(TqslPreferences, WithoutTheLanguage) {
    struct Case {
        std::string given;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"Other=1\n", std::nullopt},
        {"Language=88\n", ""},
        {"A=1\n Language = 88 \r\nB=2", "A=1\nB=2"},
        {"[Group]\nLanguage=88\n", std::nullopt},
        {"Languages=1\nLanguage\n", std::nullopt},
        {"Language=88\n[Group]\nLanguage=88\n", "[Group]\nLanguage=88\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_language(c.given), c.kept) << c.given;
}

}  // namespace
}  // namespace kelvorn::lotw
