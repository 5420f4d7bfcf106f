// The line reader both Hamlib clients share, on whatever a daemon sends through
// a socket pair: the first byte repeats the rest (1 to 64 times) so that the
// reply budget is within reach. Every line read is at most 8 KiB and UTF-8,
// one reply never passes 256 KiB, and a refusal is one of the reader's errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "daemon_pair.hpp"
#include "hamlib_io/hamlib_io.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::size_t copies = (data[0] & 63) + 1;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string said;
    for (std::size_t i = 0; i < copies; ++i) said += body;
    fuzz_support::DaemonPair daemon(said);
    hamlib_io::Replies replies(daemon.take_client(), std::make_shared<base::ManualClock>());
    std::size_t total = 0, in_reply = 0;
    for (int reply = 0;; ++reply) {
        // A new reply every fourth line, as the clients begin one per request.
        if (reply % 4 == 0) {
            replies.begin();
            in_reply = 0;
        }
        std::string line;
        std::size_t n = 0;
        try {
            n = replies.read_line(line);
        } catch (const Error& e) {
            if (!e.has_marker(hamlib_io::INVALID_DATA_MARKER) && !e.has_marker(net::CLOSED_MARKER) &&
                !e.has_marker(net::FAILED_MARKER) && !e.has_marker(net::TIMED_OUT_MARKER))
                std::abort();
            break;
        }
        if (n == 0) break;
        if (n != line.size() || n > hamlib_io::LINE_LIMIT || !base::valid_utf8(line)) std::abort();
        in_reply += n;
        total += n;
        if (in_reply > hamlib_io::REPLY_BUDGET || total > said.size()) std::abort();
        if (said.compare(total - n, n, line) != 0) std::abort();
    }
    return 0;
}
