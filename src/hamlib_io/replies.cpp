/*
 * Cuts the daemon's byte stream into lines under limits that span a whole reply. begin() sets the
 * deadline and the budget, and each read_line() spends from both; bytes received beyond a line
 * wait in the buffer for the next call.
 */
#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "hamlib_io/hamlib_io.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::hamlib_io {

namespace {

[[noreturn]] void past_deadline() { throw Error(i18n::text("Hamlib nie odpowiedział na czas", DEADLINE_TEXT), std::string(net::TIMED_OUT_MARKER)); }

[[noreturn]] void too_large() { throw Error(i18n::text("odpowiedź Hamlib przekracza dopuszczalny rozmiar", SIZE_TEXT), std::string(INVALID_DATA_MARKER)); }

}  // namespace

Replies::Replies(net::Socket socket, std::shared_ptr<base::Clock> clock, std::int64_t timeout_ms)
    : socket_(std::move(socket)),
      clock_(std::move(clock)),
      timeout_ms_(timeout_ms),
      buffer_(std::make_unique<std::array<char, LINE_LIMIT>>()) {
    begin();
}

// Unread bytes stay in the buffer, so the previous reply must be read to its end first or its rest
// is taken for the next one.
void Replies::begin() {
    deadline_ = clock_->monotonic_millis() + timeout_ms_;
    budget_ = REPLY_BUDGET;
}

std::size_t Replies::read_line(std::string& line) {
    // Collected apart, so that `line` is unchanged when anything below throws.
    std::string gathered;
    for (;;) {
        // First on every pass, also with a whole line already buffered.
        const net::Deadline deadline(*clock_, deadline_);
        if (deadline.remaining() <= 0) past_deadline();
        if (start_ == end_) {
            std::size_t n = 0;
            try {
                n = net::receive(socket_, buffer_->data(), buffer_->size(), deadline);
            } catch (const Error& e) {
                if (e.has_marker(net::TIMED_OUT_MARKER)) past_deadline();
                throw;
            }
            net::quick_ack(socket_);
            if (n == 0) break;
            start_ = 0;
            end_ = n;
        }
        const char* from = buffer_->data() + start_;
        const std::size_t available = end_ - start_;
        const void* newline = std::memchr(from, '\n', available);
        // The newline counts: "RPRT 0\n" takes 7 bytes.
        const std::size_t taken =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : available;
        // Checked before appending: 5,000 bytes gathered and 4,000 more make 9,000, past 8,192,
        // and fail without waiting for a newline.
        if (taken > budget_ || gathered.size() + taken > LINE_LIMIT) too_large();
        gathered.append(from, taken);
        budget_ -= taken;
        start_ += taken;
        if (newline) break;
    }
    // Checked on the whole line, since one character may arrive split over two receives.
    const std::size_t bad = base::first_invalid_utf8(gathered);
    if (bad != std::string::npos)
        throw Error(i18n::text("nieprawidłowy znak UTF-8 w odpowiedzi na bajcie ", "invalid UTF-8 in the reply at byte ") + std::to_string(bad), std::string(INVALID_DATA_MARKER));
    line += gathered;
    return gathered.size();
}

void Replies::write(std::string_view bytes) {
    // The write has a limit of its own, but the reply's deadline runs on meanwhile: after begin(),
    // a write of 500 ms leaves 1,500 of 2,000 for the answer.
    net::send_all(socket_, bytes, net::Deadline::after(*clock_, timeout_ms_));
    net::quick_ack(socket_);
}

}  // namespace kelvorn::hamlib_io
