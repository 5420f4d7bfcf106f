// The handle of a program that runs on: its streams, its group, its end.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "bounded_process/bounded_process.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::bounded_process {
namespace {

using namespace std::chrono_literals;

// Everything the program writes to standard error until the pipe ends; fails
// the test instead of hanging when it never ends.
std::string all_errors(Running& r) {
    Fd fd = r.take_error_output();
    std::string out;
    char buf[512];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0) {
            ADD_FAILURE() << "the error pipe did not end";
            return out;
        }
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The first line the program writes to standard error, without its newline.
std::string first_line(const Fd& fd) {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Whether `pid` still names a live process (a zombie counts as gone).
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_soon(int pid) {
    for (int i = 0; i < 2000 && alive(pid); ++i) std::this_thread::sleep_for(5ms);
    return !alive(pid);
}

TEST(Running, OnlyStandardErrorReachesThePipeAndTheEndIsReaped) {
    Running r = spawn(sh("read x; echo \"out$x\"; echo \"err[$x]\" >&2; exit 3"));
    EXPECT_EQ(::getpgid(r.pid()), r.pid());  // a group of its own
    EXPECT_EQ(all_errors(r), "err[]\n");
    const ExitStatus s = r.wait();
    EXPECT_EQ(s.code(), 3);
    EXPECT_EQ(s.text(), "exit status: 3");
    // Reaped through the handle: asking again changes nothing.
    EXPECT_EQ(r.try_wait()->code(), 3);
}

TEST(Running, TerminateAsksTheGroupAndKillEndsAProgramThatIgnoresIt) {
    Running polite = spawn(sh("echo up >&2; sleep 60 & wait"));
    Fd polite_err = polite.take_error_output();
    ASSERT_EQ(first_line(polite_err), "up");
    polite.terminate();
    EXPECT_EQ(polite.wait().text(), "signal: 15 (SIGTERM)");

    Running stubborn = spawn(sh("trap '' TERM; echo up >&2; while :; do sleep 0.05; done"));
    Fd err = stubborn.take_error_output();
    ASSERT_EQ(first_line(err), "up");
    stubborn.terminate();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stubborn.try_wait());
    stubborn.kill();
    EXPECT_EQ(stubborn.wait().text(), "signal: 9 (SIGKILL)");
}

TEST(Running, WhatTheProgramLeftInItsGroupEndsWithIt) {
    // The program ends by itself; the sleep it started keeps the pipe open.
    Running r = spawn(sh("sleep 60 & echo $! >&2; exit 0"));
    Fd err = r.take_error_output();
    const int child = std::stoi(first_line(err));
    EXPECT_EQ(r.wait().code(), 0);
    EXPECT_TRUE(gone_soon(child));
    char c;
    EXPECT_EQ(::read(err.get(), &c, 1), 0);  // the pipe has ended

    // Dropping the handle of a running program kills its whole group.
    int leader = -1, member = -1;
    {
        Running running = spawn(sh("sleep 60 & echo $! >&2; wait"));
        Fd e = running.take_error_output();
        member = std::stoi(first_line(e));
        leader = running.pid();
    }
    EXPECT_TRUE(gone_soon(member));
    EXPECT_FALSE(alive(leader));
    EXPECT_NE(::waitpid(leader, nullptr, WNOHANG), leader);  // already reaped
}

TEST(Running, AProgramThatCannotStartIsRefused) {
    const kelvorn::test::InEnglish english;  // the texts below are the English ones
    try {
        (void)spawn(Command("/nonexistent/kelvorn-no-such-program"));
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cannot start external program");
        EXPECT_EQ(e.full_message(), "cannot start external program: No such file or directory");
    }
}

TEST(ExitStatusText, NamesTheCodeOrTheSignal) {
    EXPECT_EQ(ExitStatus(1 << 8).text(), "exit status: 1");
    EXPECT_EQ(ExitStatus(0).text(), "exit status: 0");
    EXPECT_EQ(ExitStatus(SIGKILL).text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(ExitStatus(SIGSEGV | 0x80).text(), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace kelvorn::bounded_process
