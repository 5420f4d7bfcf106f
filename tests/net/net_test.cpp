/*
 * Exercises blocking socket calls over real loopback connections: resolving, connecting,
 * accepting, sending, receiving and probing a port. Every wait is bounded by a deadline tied to a
 * clock. Tests of data transfer use the system clock with a wide margin, while tests of the
 * time-out rules use a manual clock that either stands still or is pushed on by a second thread.
 * Failures are told apart by the marker on the thrown error: timed out, closed or failed.
 */
#include "net/net.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"
#include "../support/english.hpp"

namespace kelvorn::net {
namespace {

using namespace std::chrono_literals;

// Real time for what only the system decides (connecting on loopback); the
// rules under test run on a ManualClock.
constexpr std::int64_t GENEROUS_MS = 10'000;

// Gives the error thrown by the call, or nothing if it returned. Only `Error` is caught; another
// exception leaves the helper and fails the test.
std::optional<Error> failure_of(auto&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// A connected pair over a loopback listener.
struct Pair {
    base::SystemClock clock;
    Listener listener = listen_loopback();
    Socket client;
    Socket server;

    Pair() {
        // One thread can do both steps, because the system completes a loopback connection against
        // the listener's queue before `accept` is called.
        client = connect(loopback(listener.port), Deadline::after(clock, GENEROUS_MS));
        server = *accept(listener, Deadline::after(clock, GENEROUS_MS));
    }
    Deadline soon() { return Deadline::after(clock, GENEROUS_MS); }
};

// Moves `clock` forward in big steps until stopped, while the call under test
// waits on it: each of its poll slices then sees the deadline long gone.
class Mover {
public:
    // The clock is held by reference, so it must outlive the Mover. A deadline 2000 ms ahead is
    // passed after four steps of 500, a few real milliseconds.
    explicit Mover(base::ManualClock& clock)
        : thread_([&clock](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  clock.advance(500);
                  std::this_thread::sleep_for(2ms);
              }
          }) {}

private:
    // Its destructor requests a stop and joins, so once a Mover's scope ends the clock stands
    // still.
    std::jthread thread_;
};

TEST(Net, ResolvesNumericHostsAndBracketedLiterals) {
    struct Case {
        const char* host;
        int family;
        const char* text;
    };
    for (const Case& c : {Case{"127.0.0.1", AF_INET, "127.0.0.1:4532"}, Case{"::1", AF_INET6, "[::1]:4532"},
                          Case{"[::1]", AF_INET6, "[::1]:4532"}}) {
        const auto found = resolve(c.host, 4532);
        ASSERT_FALSE(found.empty()) << c.host;
        EXPECT_EQ(found.front().family(), c.family) << c.host;
        EXPECT_EQ(found.front().text(), c.text) << c.host;
    }
    // A name goes to the system's resolver; localhost is always known.
    EXPECT_FALSE(resolve("localhost", 1).empty());
    EXPECT_EQ(loopback(7).text(), "127.0.0.1:7");
}

TEST(Net, CarriesBytesBothWaysOnSocketsThatCloseOnExec) {
    Pair p;
    for (const Socket* s : {&p.client, &p.server, &p.listener.socket})
        EXPECT_TRUE(::fcntl(s->get(), F_GETFD) & FD_CLOEXEC);
    set_no_delay(p.client);
    quick_ack(p.client);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(p.client.get(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);

    send_all(p.client, "f\nm\n", p.soon());
    char buf[16];
    receive_exact(p.server, buf, 4, p.soon());
    EXPECT_EQ(std::string(buf, 4), "f\nm\n");
    // A megabyte through a small socket buffer: send_all waits for room.
    const std::string big(1 << 20, 'x');
    // Sending needs its own thread: the megabyte may not fit in the socket buffers, and a single
    // thread would wait for room that only its own later read could make. Declared after `p` and
    // `big`, it is joined before either is destroyed.
    std::jthread writer([&] { send_all(p.server, big, p.soon()); });
    std::string got(big.size(), '\0');
    receive_exact(p.client, got.data(), got.size(), p.soon());
    EXPECT_EQ(got, big);
}

TEST(Net, TheEndOfDataIsZeroOrClosed) {
    Pair p;
    p.server.reset();
    char buf[4];
    EXPECT_EQ(receive(p.client, buf, sizeof buf, p.soon()), 0u);
    // The same end of data that `receive` reports as 0 is an error for `receive_exact`, which
    // still owes the caller a byte.
    const auto e = failure_of([&] { receive_exact(p.client, buf, 1, p.soon()); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_marker(CLOSED_MARKER));
}

TEST(Net, WritingToAResetPeerIsClosedNotASignal) {
    Pair p;
    // Linger switched on with zero seconds makes the close abort the connection instead of ending
    // it in the normal way.
    const linger hard{1, 0};
    ASSERT_EQ(::setsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    p.server.reset();  // sends a reset
    std::optional<Error> e;
    // A send can succeed before the reset has been noticed, so it is tried until one fails, at
    // most 100 times.
    for (int i = 0; i < 100 && !e; ++i) e = failure_of([&] { send_all(p.client, "x", p.soon()); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_marker(CLOSED_MARKER)) << e->full_message();
}

TEST(Net, ADeadlineWithNothingLeftIsATimeOutEvenWithBytesWaiting) {
    // The message text is compared below, so its language has to be fixed.
    const kelvorn::test::InEnglish in_english;
    Pair p;
    send_all(p.server, "RPRT 0\n", p.soon());
    base::ManualClock manual(0, 1000);
    char buf[16];
    // The clock stands at 1000: a deadline of 1000 has exactly nothing left and 999 is already
    // past. Both must time out before the waiting bytes are looked at.
    for (std::int64_t at : {1000, 999}) {
        const auto e = failure_of([&] { (void)receive(p.client, buf, sizeof buf, Deadline(manual, at)); });
        ASSERT_TRUE(e) << at;
        EXPECT_TRUE(e->has_marker(TIMED_OUT_MARKER)) << at;
        EXPECT_EQ(e->message(), "timed out");
    }
    // The bytes are still there for a call with time left.
    EXPECT_EQ(receive(p.client, buf, sizeof buf, Deadline(manual, 1001)), 7u);
    EXPECT_TRUE(failure_of([&] { send_all(p.client, "x", Deadline(manual, 1000)); })->has_marker(TIMED_OUT_MARKER));
    EXPECT_TRUE(failure_of([&] { (void)connect(loopback(p.listener.port), Deadline(manual, 1000)); })
                    ->has_marker(TIMED_OUT_MARKER));
    // Unlike the other calls, `accept` reports a passed deadline with an empty result and not with
    // an error.
    EXPECT_FALSE(accept(p.listener, Deadline(manual, 1000)));
}

TEST(Net, ASilentPeerTimesOutOnTheInjectedClock) {
    Pair p;
    base::ManualClock manual;
    const Deadline deadline = Deadline::after(manual, 2000);
    std::optional<Error> e;
    {
        // The inner scope ends the Mover before the clock is read below.
        Mover mover(manual);
        char buf[4];
        e = failure_of([&] { (void)receive(p.client, buf, sizeof buf, deadline); });
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_marker(TIMED_OUT_MARKER));
    EXPECT_GE(manual.monotonic_millis(), 2000);

    base::ManualClock accepting;
    std::optional<Socket> none;
    {
        Mover mover(accepting);
        none = accept(p.listener, Deadline::after(accepting, 2000));
    }
    EXPECT_FALSE(none);
}

TEST(Net, ARefusedConnectionKeepsTheSystemText) {
    base::SystemClock clock;
    const std::uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    const auto e = failure_of([&] { (void)connect(loopback(port), Deadline::after(clock, GENEROUS_MS)); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_marker(FAILED_MARKER));
    EXPECT_EQ(e->message(), "Connection refused");
    // The probe turns a refusal into false, where `connect` throws.
    EXPECT_FALSE(probe_loopback(port, Deadline::after(clock, 300)));

    Listener held = listen_loopback(port);
    EXPECT_EQ(held.port, port);
    EXPECT_TRUE(probe_loopback(port, Deadline::after(clock, GENEROUS_MS)));
    // The port is taken while the listener stands.
    const auto taken = failure_of([&] { (void)listen_loopback(port); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->message(), "Address already in use");
}

}  // namespace
}  // namespace kelvorn::net
