// The radio client against Debian's real rigctld (the dummy radio, and a real
// model on a terminal that never answers).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../support/real_component.hpp"
#include "../support/rigctld.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "rig/client.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rig {
namespace {

using test_support::Rigctld;

class IntegrationClient : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = Rigctld::missing()) KELVORN_REAL_COMPONENT_UNAVAILABLE(*why);
        i18n::set_english(true);
        daemon_.emplace();
    }
    void TearDown() override { i18n::set_english(false); }

    Preferences settings() const {
        Preferences p;
        p.enabled = true;
        p.host = "127.0.0.1";
        p.port = daemon_->port();
        return p;
    }
    // One raw command and the first line of its answer, trimmed.
    static std::string raw(Link& link, const std::string& command) {
        link.replies.begin();
        link.replies.write(command + "\n");
        std::string line;
        link.replies.read_line(line);
        return std::string(unicode::trim(line));
    }

    std::optional<Rigctld> daemon_;
};

TEST_F(IntegrationClient, ReadsAndTunesTheDummyRadio) {
    Link link = connect(settings());
    EXPECT_EQ(read(link), (Reading{"FM", 145'000'000}));
    EXPECT_EQ(raw(link, "F 14074000"), "RPRT 0");
    EXPECT_EQ(raw(link, "M USB 0"), "RPRT 0");
    EXPECT_EQ(read(link), (Reading{"USB", 14'074'000}));

    EXPECT_EQ(identify("127.0.0.1", daemon_->port()), "Hamlib Dummy");
    tune(settings(), 7'074'000, "LSB");
    EXPECT_EQ(read(link), (Reading{"LSB", 7'074'000}));
    for (const char* mode : {"USB\nF 1", "FOO"}) {
        EXPECT_THROW(tune(settings(), 3'573'000, std::string(mode)), Error);
        EXPECT_EQ(read(link), (Reading{"LSB", 7'074'000})) << mode;
    }
    EXPECT_EQ(read_once("127.0.0.1", daemon_->port()), (Reading{"LSB", 7'074'000}));
}

TEST_F(IntegrationClient, WhatTheDaemonAcceptsAndRefuses) {
    Link link = connect(settings());
    // A frequency it should not take is taken, and then cannot be read back.
    EXPECT_EQ(raw(link, "F -5"), "RPRT 0");
    try {
        (void)read(link);
        ADD_FAILURE() << "read";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "rigctld gave a frequency that cannot be read: -5");
    }
    Link other = connect(settings());
    EXPECT_EQ(raw(other, "F abc"), "RPRT -1");
    // What it answers to a mode it does not know has varied (one or two status
    // lines); tuning never sends such a mode, and this link is dropped.
    EXPECT_TRUE(raw(other, "M FOO 0").starts_with("RPRT"));
}

TEST_F(IntegrationClient, TheDummyHasSplitButNoTargetableFrequency) {
    Link link = connect(settings());
    const Abilities a = abilities(link);
    EXPECT_EQ(a, (Abilities{.freq_targetable = false, .split_vfo = true, .split_freq = true, .vfo_a_b = true,
                            .main_sub = true}));
    EXPECT_EQ(read_second(link, a, 145'000'000), (SplitState{false, std::nullopt}));
    EXPECT_EQ(raw(link, "S 1 VFOB"), "RPRT 0");
    EXPECT_EQ(read_second(link, a, 145'000'000), (SplitState{true, std::nullopt}));
    // The extended replies open with an echo line before their pairs.
    const Pairs pairs = extended(link, "s");
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"get_split_vfo", ""}));
    const Pairs sub = extended(link, "\\get_vfo_info Sub");
    EXPECT_EQ(sub.front(), (std::pair<std::string, std::string>{"get_vfo_info", "Sub"}));
    ASSERT_TRUE(find(sub, "Freq"));
    EXPECT_EQ(frequency(*find(sub, "Freq")), 146'000'000u);
}

TEST_F(IntegrationClient, AClosedPortIsNoConnection) {
    const std::uint16_t port = daemon_->port();
    daemon_->stop();
    Preferences p = settings();
    p.port = port;
    try {
        (void)connect(p);
        ADD_FAILURE() << "connected";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No connection to rigctld at 127.0.0.1:" + std::to_string(port) +
                                   ". Is rigctld running?");
    }
}

TEST(IntegrationSilentRadio, ARealModelOnASilentTerminalDoesNotAnswer) {
    if (auto why = Rigctld::missing()) KELVORN_REAL_COMPONENT_UNAVAILABLE(*why);
    i18n::set_english(true);
    test_support::SilentPty pty;
    // A TS-2000 (model 2028): its daemon waits far longer than the client's 2 s
    // before it gives up on the radio. (An FT-847, 1001, answers "RPRT -5" on
    // this terminal within about 1.3 s, which is the could-not-read text.)
    Rigctld daemon(2028, pty.path());
    try {
        (void)read_once("127.0.0.1", daemon.port());
        ADD_FAILURE() << "read";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  "rigctld is running, but the radio does not answer it. Check the radio is on and connected, and the "
                  "COM port, model and speed in the radio settings.");
    }
    i18n::set_english(false);
}

}  // namespace
}  // namespace kelvorn::rig
