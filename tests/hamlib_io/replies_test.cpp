/*
 * Exercises the reader of daemon replies over a real loopback connection, with the test writing at
 * the other end. A read appends one line to the caller's text and returns the number of bytes
 * added, or throws and leaves that text untouched. Size and time limits span all the lines of a
 * reply, and begin() opens a new one. The reader's time moves only when a test advances the manual
 * clock, so deadlines are hit to the millisecond, while the peer's own sends are bounded by the
 * real clock.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"
#include "hamlib_io/hamlib_io.hpp"
#include "net/net.hpp"
#include "../support/english.hpp"

namespace kelvorn::hamlib_io {
namespace {

using namespace std::chrono_literals;

// The reader on one end of a loopback connection, the test's peer on the other.
// The reader's deadlines run on a manual clock; the peer writes in real time.
class Reader : public testing::Test {
protected:
    void SetUp() override {
        // One thread can do both ends, because the system completes the connection in the
        // listener's queue before accept is called.
        net::Listener listener = net::listen_loopback();
        net::Socket client = net::connect(net::loopback(listener.port), net::Deadline::after(real_, 10'000));
        peer_ = std::move(*net::accept(listener, net::Deadline::after(real_, 10'000)));
        replies_.emplace(std::move(client), clock_);
    }
    void send(std::string_view bytes) { net::send_all(peer_, bytes, net::Deadline::after(real_, 10'000)); }

    // The result of one read_line, or its failure, with the text as it ended.
    struct Outcome {
        std::optional<std::size_t> appended;
        std::optional<Error> error;
        std::string text;
    };
    // The "kept|" prefix shows both that a line is appended rather than assigned and that a
    // failure takes back what it added.
    Outcome read(std::string text = "kept|") {
        Outcome o;
        try {
            o.appended = replies_->read_line(text);
        } catch (const Error& e) {
            o.error = e;
        }
        o.text = std::move(text);
        return o;
    }

    base::SystemClock real_;
    std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(0, 1'000'000);
    net::Socket peer_;
    std::optional<Replies> replies_;
};

// The parameter is auto because Outcome is a protected type of the fixture and cannot be named
// here. The ASSERT leaves only this helper, before the empty error would be dereferenced.
void expect_failure(const auto& o, std::string_view text, std::string_view marker) {
    ASSERT_TRUE(o.error) << "appended " << o.appended.value_or(0);
    EXPECT_EQ(o.error->message(), text);
    EXPECT_TRUE(o.error->has_marker(marker)) << o.error->marker();
    EXPECT_EQ(o.text, "kept|");  // the caller's text is as it was
}

TEST_F(Reader, ALineMayFillTheLimitExactly) {
    const kelvorn::test::InEnglish in_english;
    // The newline counts towards the limit: LINE_LIMIT - 1 letters and "\n" fit exactly, and the
    // extra "b" in the second line is one byte too many.
    const std::string full(LINE_LIMIT - 1, 'a');
    std::jthread writer([&] { send(full + "\n" + full + "b\n"); });
    const Outcome ok = read();
    EXPECT_EQ(ok.appended, LINE_LIMIT);
    EXPECT_EQ(ok.text, "kept|" + full + "\n");
    expect_failure(read(), SIZE_TEXT, INVALID_DATA_MARKER);
}

TEST_F(Reader, TheBudgetCoversEveryLineOfOneReply) {
    const kelvorn::test::InEnglish in_english;
    // 256 lines of 1,024 bytes: exactly the budget.
    const std::string line = std::string(1023, 'x') + "\n";
    std::string reply;
    for (int i = 0; i < 256; ++i) reply += line;
    // A separate thread writes, since a send this large may block until the reader drains it. The
    // 256 lines use up 262,144 bytes, so even the two bytes of "y\n" are refused.
    std::jthread writer([&] { send(reply + "y\n" + line); });
    for (int i = 0; i < 256; ++i) ASSERT_EQ(read().appended, 1024u) << i;
    expect_failure(read(), SIZE_TEXT, INVALID_DATA_MARKER);  // the line that crosses it
}

TEST_F(Reader, HalfALineThenSilenceEndsAtTheDeadlineAndNotLater) {
    const kelvorn::test::InEnglish in_english;
    send("14074");
    auto pending = std::async(std::launch::async, [&] { return read(); });
    // One millisecond before the limit the read must still be waiting, which is watched for 300 ms
    // of real time. The last millisecond ends it, and the partial "14074" does not reach the
    // caller.
    clock_->advance(TIMEOUT_MS - 1);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    clock_->advance(1);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    expect_failure(pending.get(), DEADLINE_TEXT, net::TIMED_OUT_MARKER);
}

TEST_F(Reader, APassedDeadlineFailsAtOnceEvenWithALineBuffered) {
    const kelvorn::test::InEnglish in_english;
    send("145000000\nFM\n");
    EXPECT_EQ(read().text, "kept|145000000\n");
    // The deadline is tested before the buffer, so "FM" is withheld although it may have arrived
    // already. It is not lost: begin() renews the time and keeps the buffered bytes.
    clock_->advance(TIMEOUT_MS);
    expect_failure(read(), DEADLINE_TEXT, net::TIMED_OUT_MARKER);
    replies_->begin();
    EXPECT_EQ(read().text, "kept|FM\n");
}

// An orderly close is no error: the unfinished line is returned without a newline, and after that
// 0 means the end. An empty line would count 1 for its newline.
TEST_F(Reader, TheEndOfTheConnectionEndsTheLine) {
    send("RPRT");
    peer_.reset();
    const Outcome half = read();
    EXPECT_EQ(half.appended, 4u);
    EXPECT_EQ(half.text, "kept|RPRT");
    const Outcome none = read();
    EXPECT_EQ(none.appended, 0u);
    EXPECT_EQ(none.text, "kept|");
}

TEST_F(Reader, BytesThatAreNotUtf8AreInvalidData) {
    const kelvorn::test::InEnglish in_english;
    send("Model name:\xff\xfe\n");
    // The offset counts from 0 within the line: "Model name:" fills bytes 0 to 10, so ff is byte
    // 11.
    expect_failure(read(), "invalid UTF-8 in the reply at byte 11", INVALID_DATA_MARKER);
}

TEST_F(Reader, SegmentsAreJoinedAndLinesComeOneACall) {
    std::jthread writer([&] {
        // The pieces split a word and a CR LF pair, and the last one carries two further lines
        // that must wait for later calls. The CR stays in the text.
        for (std::string_view piece : {"Mfg na", "me: Ham", "lib\r", "\nModel name: Dummy\nRPRT 0\n"}) {
            send(piece);
            std::this_thread::sleep_for(10ms);  // separate segments
        }
    });
    std::string text;
    for (std::string_view want : {"Mfg name: Hamlib\r\n", "Model name: Dummy\n", "RPRT 0\n"}) {
        text.clear();
        ASSERT_EQ(replies_->read_line(text), want.size());
        EXPECT_EQ(text, want);
    }
}

TEST_F(Reader, AResetConnectionIsClosed) {
    // Lingering for zero seconds makes the close send a reset instead of a normal end, so the read
    // fails rather than returning 0.
    const linger hard{1, 0};
    ASSERT_EQ(::setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    peer_.reset();
    const Outcome o = read();
    expect_failure(o, "Connection reset by peer", net::CLOSED_MARKER);
}

}  // namespace
}  // namespace kelvorn::hamlib_io
