#pragma once
// The line reader of Hamlib daemon replies (`rigctld`, `rotctld`), shared by the
// radio and rotator clients. It owns the connection's one socket: the clients
// write their requests through `socket()` and read the answers here.
//
// Every reply is bounded in time and size: `begin` arms a deadline (now plus
// the reply time limit) and a budget of 262,144 bytes for the next reply, and
// no line may pass 8,192 bytes. The clients call `begin` right before each
// request and never in the middle of a reply.
//
// Failures are kelvorn::Error with a marker the clients word for the user
// (rig::silent):
//   net::TIMED_OUT_MARKER   "Hamlib reply deadline exceeded";
//   net::CLOSED_MARKER      the connection was reset or aborted;
//   INVALID_DATA_MARKER     "Hamlib reply exceeds size limits", or a line that
//                           is not UTF-8;
//   net::FAILED_MARKER      anything else, with the system's text.
// After a failure the caller's text is as it was, and the connection is not
// to be used for that reply any more.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "net/net.hpp"

namespace kelvorn::hamlib_io {

inline constexpr std::string_view INVALID_DATA_MARKER = "hamlib-invalid-data";

inline constexpr std::size_t LINE_LIMIT = 8192;
inline constexpr std::size_t REPLY_BUDGET = 262'144;
// The clients' time limit of a connection attempt, a write and a reply.
inline constexpr std::int64_t TIMEOUT_MS = 2000;

inline constexpr std::string_view DEADLINE_TEXT = "Hamlib reply deadline exceeded";
inline constexpr std::string_view SIZE_TEXT = "Hamlib reply exceeds size limits";

class Replies {
public:
    // Takes the connected socket; armed for the first reply.
    Replies(net::Socket socket, std::shared_ptr<base::Clock> clock, std::int64_t timeout_ms = TIMEOUT_MS);
    Replies(Replies&&) noexcept = default;
    Replies& operator=(Replies&&) noexcept = default;

    // A fresh deadline and budget for the next reply.
    void begin();
    // Reads one line and appends it, with its newline when it has one, to
    // `line`; answers the bytes appended. 0: the daemon closed the connection
    // with nothing more sent. A line cut by the end of the connection is
    // returned without its newline.
    std::size_t read_line(std::string& line);
    // Writes `bytes` whole within the time limit.
    void write(std::string_view bytes);

    const net::Socket& socket() const noexcept { return socket_; }
    base::Clock& clock() const noexcept { return *clock_; }

private:
    net::Socket socket_;
    std::shared_ptr<base::Clock> clock_;
    std::int64_t timeout_ms_;
    std::int64_t deadline_ = 0;
    std::size_t budget_ = REPLY_BUDGET;
    std::unique_ptr<std::array<char, LINE_LIMIT>> buffer_;
    std::size_t start_ = 0;  // the unread bytes of buffer_ are [start_, end_)
    std::size_t end_ = 0;
};

}  // namespace kelvorn::hamlib_io
