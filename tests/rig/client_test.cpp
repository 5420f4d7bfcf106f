// The radio client against a scripted daemon, and its line rules alone.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/ports.hpp"
#include "../support/scripted_daemon.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "rig/client.hpp"

namespace kelvorn::rig {
namespace {

using test_support::Answer;
using test_support::ScriptedDaemon;
using test_support::table;
using Lines = std::vector<std::string>;

// The blanks around the host are deliberate: each test that connects through here also needs the
// client to trim the setting.
Preferences at(std::uint16_t port) {
    Preferences p;
    p.enabled = true;
    p.host = " 127.0.0.1 ";
    p.port = port;
    return p;
}

// Turns a thrown Error into its full text, so that a case can compare failures as strings. Other
// exception types pass through and fail the test.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    // Matches none of the expected texts, so a call that wrongly succeeds shows up as a mismatch.
    return "(no failure)";
}

// The language is global state. Expected texts here are English unless a test switches, and
// TearDown puts the setting back to false even when an assertion has ended the test early.
class Client : public testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override { i18n::set_english(false); }
};

TEST_F(Client, ReadsFrequencyModeAndRequiresThePassband) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> script;
        std::optional<Reading> reading;
        const char* error;
    };
    // The reply to m has two lines, mode and passband. The passband must arrive but does not
    // appear in the Reading.
    const std::string mode = "USB\n2400\n";
    const Case cases[] = {
        {"fraction and plus sign", {{"f", "+14074000.000000\n"}, {"m", mode}}, Reading{"USB", 14'074'000}, ""},
        {"blanks and CR", {{"f", " 7074000 \r\n"}, {"m", " LSB \r\n 0\n"}}, Reading{"LSB", 7'074'000}, ""},
        {"zero", {{"f", "0\n"}, {"m", mode}}, {}, "rigctld gave a frequency that cannot be read: 0"},
        {"negative", {{"f", "-5\n"}, {"m", mode}}, {}, "rigctld gave a frequency that cannot be read: -5"},
        {"empty", {{"f", "\n"}, {"m", mode}}, {}, "rigctld gave a frequency that cannot be read: "},
        {"a status instead", {{"f", "RPRT -11\n"}, {"m", mode}}, {},
         "rigctld could not read the radio (code -11). Check the radio is on and connected."},
        {"no passband", {{"f", "14074000\n"}, {"m", "USB\n"}}, {}, "rigctld closed the connection."},
    };
    for (const Case& c : cases) {
        test_support::Script script = table(c.script);
        // Here the daemon must hang up after the lone mode line. With the connection left open,
        // the client would go on waiting for the passband instead of reporting a closed
        // connection.
        if (std::string_view(c.name) == "no passband")
            script = [inner = script](const std::string& line) {
                Answer a = inner(line);
                a.close = line == "m";
                return a;
            };
        ScriptedDaemon daemon(script);
        Link link = connect(at(daemon.port()));
        if (c.reading)
            EXPECT_EQ(read(link), *c.reading) << c.name;
        else
            EXPECT_EQ(failure([&] { read(link); }), c.error) << c.name;
        // Both requests are expected even where the frequency is unusable, so read() must send m
        // before it reports a bad reply to f.
        EXPECT_EQ(daemon.received(2), (Lines{"f", "m"})) << c.name;
    }
}

TEST_F(Client, AReplyInManySegmentsIsOneReading) {
    ScriptedDaemon daemon([](const std::string& line) {
        // Cuts fall inside the number, the mode and the passband, and the mode already begins in
        // the answer to f. Joined with the answer to m, the bytes are 14074000, USB and 2400 on
        // three lines, so the client must keep what it received beyond the line it was reading.
        if (line == "f") return Answer{{"1407", "4000\nU", "SB\n24"}, std::chrono::milliseconds(15)};
        return Answer{{"00\n"}};
    });
    Link link = connect(at(daemon.port()));
    EXPECT_EQ(read(link), (Reading{"USB", 14'074'000}));
    EXPECT_EQ(read(link), (Reading{"USB", 14'074'000}));  // the link serves the next reading too
}

// Each case fixes the result and the exact list of questions, so one needless request fails it.
// The receive frequency passed in is 14074000 throughout, and a transmit frequency is reported
// only when the replies can tell it apart from that one.
TEST_F(Client, SplitAsksOnlyWhatTheAbilitiesAllow) {
    const std::string rx_line = "get_vfo_info: Main\nFreq: 14074000\nRPRT 0\n";
    struct Case {
        const char* name;
        Abilities abilities;
        std::map<std::string, std::string> script;
        SplitState want;
        Lines asked;
    };
    // Without split_freq the client cannot use +i and has to compare the Main and Sub frequencies.
    // If Main is at 14074000, Sub is the transmit side and its 14076000 is the answer. If Main is
    // at 14080000 while Sub has 14074000, reception is on Sub, and split is reported without a
    // transmit frequency.
    const Abilities main_sub{.freq_targetable = true, .split_vfo = true, .main_sub = true};
    // With split_freq the client asks +i directly. An answer of 14075500 is taken, but 14074000
    // equals the receive frequency, so the transmit frequency stays empty while split is still
    // reported as on.
    const Abilities a_b{.freq_targetable = true, .split_vfo = true, .split_freq = true, .vfo_a_b = true};
    const std::string on = "get_split_vfo:\nSplit: 1\nTX VFO: VFOB\nRPRT 0\n";
    const Case cases[] = {
        {"Main at the receive frequency: Sub transmits",
         main_sub,
         {{"+s", on},
          {"+\\get_vfo_info Sub", "get_vfo_info: Sub\nFreq: 14076000.000000\nRPRT 0\n"},
          {"+\\get_vfo_info Main", rx_line}},
         {true, 14'076'000},
         {"+s", "+\\get_vfo_info Sub", "+\\get_vfo_info Main"}},
        {"Main away: receiving on Sub",
         main_sub,
         {{"+s", on},
          {"+\\get_vfo_info Sub", "Freq: 14074000\nRPRT 0\n"},
          {"+\\get_vfo_info Main", "Freq: 14080000\nRPRT 0\n"}},
         {true, std::nullopt},
         {"+s", "+\\get_vfo_info Sub", "+\\get_vfo_info Main"}},
        {"+i equal to the receive frequency",
         a_b,
         {{"+s", on}, {"+i", "get_split_freq:\nTX Frequency: 14074000\nRPRT 0\n"}},
         {true, std::nullopt},
         {"+s", "+i"}},
        {"+i elsewhere", a_b, {{"+s", on}, {"+i", "TX Frequency: 14075500\nRPRT 0\n"}}, {true, 14'075'500},
         {"+s", "+i"}},
        {"split refused with -9", main_sub, {{"+s", "RPRT -9\n"}}, {}, {"+s"}},
        {"split off", main_sub, {{"+s", "Split: 0\nRPRT 0\n"}}, {false, std::nullopt}, {"+s"}},
        {"no targetable frequency: only +s",
         Abilities{.split_vfo = true, .split_freq = true, .vfo_a_b = true, .main_sub = true},
         {{"+s", on}},
         {true, std::nullopt},
         {"+s"}},
        {"no split VFO: nothing asked", Abilities{.freq_targetable = true, .main_sub = true}, {}, {}, {}},
        {"an unreadable transmit frequency", a_b, {{"+s", on}, {"+i", "TX Frequency: -\nRPRT 0\n"}}, {true, {}},
         {"+s", "+i"}},
    };
    for (const Case& c : cases) {
        ScriptedDaemon daemon(table(c.script));
        Link link = connect(at(daemon.port()));
        EXPECT_EQ(read_second(link, c.abilities, 14'074'000), c.want) << c.name;
        // Compared in order and in full: after a refusal or `Split: 0` nothing may follow +s, and
        // without split_vfo not even +s is sent.
        EXPECT_EQ(daemon.received(), c.asked) << c.name;
    }
}

TEST_F(Client, ExtendedRepliesAreLookedUpByName) {
    // The first reply covers the line rules: a name with nothing after the colon gets an empty
    // value, a line with no colon is dropped, and only the first colon divides, so `A: b: c` gives
    // A and `b: c`. The RPRT line ends the reply and is not a pair.
    ScriptedDaemon daemon(table({
        {"+s", "get_split_vfo:\nSplit: 1\nTX VFO: VFOB\nno colon here\nA: b: c\nRPRT 0\n"},
        {"+x", "RPRT -9\n"},
        {"+long", [] {
             std::string s;
             // Seventy lines and no status line, so only the limit on lines can end this read.
             for (int i = 0; i < 70; ++i) s += "K" + std::to_string(i) + ": v\n";
             return s;
         }()},
    }));
    Link link = connect(at(daemon.port()));
    const Pairs pairs = extended(link, "s");
    EXPECT_EQ(pairs, (Pairs{{"get_split_vfo", ""}, {"Split", "1"}, {"TX VFO", "VFOB"}, {"A", "b: c"}}));
    ASSERT_TRUE(find(pairs, "Split"));
    EXPECT_EQ(*find(pairs, "Split"), "1");
    // Names are matched with their case.
    EXPECT_FALSE(find(pairs, "split"));
    EXPECT_TRUE(extended(link, "x").empty());
    // After 64 lines the pairs so far, without waiting for the status line.
    const Pairs capped = extended(link, "long");
    // K0 to K63 were taken and six lines of the reply were not, so this request comes last on the
    // link.
    ASSERT_EQ(capped.size(), 64u);
    EXPECT_EQ(capped.back().first, "K63");
}

TEST_F(Client, TheDumpGivesAbilitiesAndTheName) {
    // The features are spread over differently shaped lines: values follow tabs or blanks, and
    // there are two VFO lists, the second one indented. Both lists must count, since vfo_a_b comes
    // from the first and main_sub from the second.
    const std::string dump =
        "Caps dump for model: 1\nModel name:\tIC-9700\nMfg name:\tIcom\nTargetable features: FREQ MODE\n"
        "Can get Split VFO:\tY\nCan get Split Freq:\tN\nVFO list: VFOA VFOB \n\t\tVFO list: Main Sub\nRPRT 0\n";
    ScriptedDaemon daemon(table({{"\\dump_caps", dump}}));
    {
        Link link = connect(at(daemon.port()));
        EXPECT_EQ(abilities(link), (Abilities{.freq_targetable = true, .split_vfo = true, .split_freq = false,
                                              .vfo_a_b = true, .main_sub = true}));
    }  // the daemon serves one connection at a time
    // The maker comes first in the name although the dump lists the model first. identify() opens
    // its own connection from the host and port.
    EXPECT_EQ(identify("127.0.0.1", daemon.port()), "Icom IC-9700");

    struct Case {
        std::string dump;
        const char* result;  // the name, or the failure
    };
    // A model is enough for a name, but a maker alone is not. A bare error status gives the same
    // text as a failed reading.
    const Case names[] = {
        {"Model name: FT-991\nRPRT 0\n", "FT-991"},
        {"Mfg name: Yaesu\nRPRT 0\n", "rigctld did not name the radio."},
        {"RPRT -1\n", "rigctld could not read the radio (code -1). Check the radio is on and connected."},
    };
    for (const Case& c : names) {
        ScriptedDaemon d(table({{"\\dump_caps", c.dump}}));
        std::string got;
        try {
            got = identify("127.0.0.1", d.port());
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.result) << c.dump;
    }
    // A dump that ends without a status line still gives what it named.
    ScriptedDaemon closing([](const std::string&) { return Answer{{"Can get Split VFO: Y\n"}, {}, true}; });
    Link l = connect(at(closing.port()));
    EXPECT_TRUE(abilities(l).split_vfo);
}

// Order matters here: the frequency goes first, and the mode follows only once the frequency has
// been accepted. The second argument of table() is the reply to lines that the script does not
// list.
TEST_F(Client, TuningSendsFrequencyThenModeAndStopsAtARefusal) {
    {
        ScriptedDaemon daemon(table({}, "RPRT 0\n"));
        tune(at(daemon.port()), 7'074'000, "LSB");
        // The 0 after the mode is the passband.
        EXPECT_EQ(daemon.received(), (Lines{"F 7074000", "M LSB 0"}));
    }
    {
        ScriptedDaemon daemon(table({}, "RPRT 0\n"));
        tune(at(daemon.port()), 0, std::nullopt);  // connects, sends nothing
        EXPECT_EQ(daemon.received(), Lines{});
    }
    {
        ScriptedDaemon daemon(table({{"F 14074000", "RPRT -1\n"}}, "RPRT 0\n"));
        EXPECT_EQ(failure([&] { tune(at(daemon.port()), 14'074'000, "USB"); }),
                  "The radio did not accept “F 14074000” (RPRT -1).");
        // No M line: after the refusal the mode is not attempted, so the radio is not left half
        // tuned by a later command.
        EXPECT_EQ(daemon.received(), Lines{"F 14074000"});
    }
    // A mode from outside is never written as it is.
    for (const char* mode : {"USB\nF 1", "FOO", "usb", ""}) {
        ScriptedDaemon daemon(table({}, "RPRT 0\n"));
        EXPECT_EQ(failure([&] { tune(at(daemon.port()), 14'074'000, std::string(mode)); }),
                  "The radio cannot be set to this mode.");
        // No connection at all, although the frequency is valid: the mode has to be checked before
        // connecting, or the frequency would be set before the failure.
        EXPECT_EQ(daemon.connections(), 0) << mode;
    }
}

TEST_F(Client, ConnectionFailuresAreWordedForTheUser) {
    const std::uint16_t closed = test_support::private_port();
    Preferences p = at(closed);
    // The address in the text has no blanks although the preferences do, so the trimmed host is
    // what gets shown.
    EXPECT_EQ(failure([&] { (void)connect(p); }),
              "No connection to rigctld at 127.0.0.1:" + std::to_string(closed) + ". Is rigctld running?");
    // The same preferences now fail in Polish, which shows that the text is chosen when the
    // failure occurs.
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { (void)connect(p); }),
              "Brak połączenia z rigctld na 127.0.0.1:" + std::to_string(closed) + ". Czy rigctld jest uruchomiony?");
    i18n::set_english(true);

    // The daemon closes at once: the closed-connection text.
    ScriptedDaemon hanging_up([](const std::string&) { return Answer{{}, {}, true}; });
    Link link = connect(at(hanging_up.port()));
    EXPECT_EQ(failure([&] { read(link); }), "rigctld closed the connection.");
}

// silent() chooses by the marker of the error and not by its message. Closed and timed-out errors
// get new wording, with the flag selecting rotctld instead of rigctld. An error with another
// marker keeps both its message and its marker.
TEST(Silent, WordsClosedAndTimedOutForRadioAndRotator) {
    // This test does not use the Client fixture, so it sets the language itself and leaves it at
    // false at the end.
    i18n::set_english(true);
    const Error closed("Connection reset by peer", std::string(net::CLOSED_MARKER));
    const Error late("Hamlib reply deadline exceeded", std::string(net::TIMED_OUT_MARKER));
    const Error other("Hamlib reply exceeds size limits", "hamlib-invalid-data");
    EXPECT_EQ(silent(closed, false).message(), "rigctld closed the connection.");
    EXPECT_EQ(silent(closed, true).message(), "rotctld closed the connection.");
    EXPECT_EQ(silent(late, false).message(),
              "rigctld is running, but the radio does not answer it. Check the radio is on and connected, and the COM "
              "port, model and speed in the radio settings.");
    EXPECT_EQ(silent(late, true).message(),
              "rotctld is running, but the rotator controller does not answer it. Check the controller is on and "
              "connected, and the COM port, model and speed in the rotator settings.");
    EXPECT_EQ(silent(other, false).message(), "Hamlib reply exceeds size limits");
    EXPECT_EQ(silent(other, true).marker(), "hamlib-invalid-data");
    i18n::set_english(false);
    EXPECT_EQ(silent(closed, false).message(), "rigctld zamknął połączenie.");
    // substr counts bytes: the compared opening has 53 characters, but ł takes two bytes in UTF-8,
    // which makes 54.
    EXPECT_EQ(silent(late, true).message().substr(0, 54), "rotctld działa, ale sterownik rotora mu nie odpowiada");
}

TEST(LineRules, FrequencyValues) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> hz;
    };
    // The value is whole hertz with the fraction cut off, not rounded, so 7.9 gives 7 and 0.5
    // gives 0, which is refused like a plain 0. The largest 64-bit value is accepted and one more
    // gives nothing instead of wrapping. One leading plus is allowed, but a digit must come before
    // the point, and inner blanks and exponents are refused.
    for (const Case& c : {Case{"14074000", 14'074'000}, Case{"+14074000.5", 14'074'000}, Case{"7.9", 7},
                          Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709551616", {}}, Case{"0", {}},
                          Case{"0.5", {}}, Case{"-5", {}}, Case{"+", {}}, Case{"-", {}}, Case{"", {}},
                          Case{".5", {}}, Case{"14 074", {}}, Case{"1e6", {}}, Case{"++1", {}}})
        EXPECT_EQ(frequency(c.text), c.hz) << c.text;
}

}  // namespace
}  // namespace kelvorn::rig
