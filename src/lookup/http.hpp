#pragma once
// The shared HTTPS getter of the services the program only reads: the call-sign
// directories, the POTA and WWFF spot feeds, the published index and files.
// Callers hold it as `lookup::Http`, so a test transport stands in for the
// network; `lookup::Web` is the real one.
//
// Every operation sends one GET and answers the body decoded to UTF-8 by the
// charset its Content-Type names (a byte-order mark first), or throws
// kelvorn::Error with a message in the language chosen when it is made:
//   - a status outside 200..299: "the service answered 404 Not Found";
//   - an announced or streamed body past the cap: "the service response
//     exceeds 2 MiB" (the cap in whole MiB); the status is judged first;
//   - a transport failure: the transport's own fixed text;
//   - anything else thrown inside: "the request to the service was interrupted".
// No message ever holds the URL (a directory URL carries a password).
//
// Each call runs on the calling thread and blocks it until the request ends;
// every caller is a blocking worker already.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "unicode/charset.hpp"

namespace kelvorn::lookup {

struct RawAnswer;

// The short limit of get and the bound of get_with_timeout; the long one of download.
inline constexpr std::chrono::milliseconds SHORT_LIMIT{8000};
inline constexpr std::chrono::milliseconds LONG_LIMIT{120000};
// The cap of get and get_with_timeout.
inline constexpr std::size_t ANSWER_CAP = 2 * 1024 * 1024;

class Http {
public:
    virtual ~Http() = default;
    // Within 8 s, at most 2 MiB.
    virtual std::string get(std::string_view url) = 0;
    // Within the smaller of `limit` and 8 s (and at least 1 ms), at most 2 MiB.
    virtual std::string get_with_timeout(std::string_view url, std::chrono::milliseconds limit) = 0;
    // Within 120 s, at most `cap` bytes.
    virtual std::string download(std::string_view url, std::size_t cap) = 0;
    // The same GET with the body left undecoded, for a caller that judges its
    // bytes itself; the network's `fetch` unless a test transport answers.
    virtual RawAnswer raw(std::string_view url, std::chrono::milliseconds limit, std::size_t cap);
};

// The HTTPS implementation. It holds nothing: one instance may serve every
// thread at once.
class Web final : public Http {
public:
    std::string get(std::string_view url) override;
    std::string get_with_timeout(std::string_view url, std::chrono::milliseconds limit) override;
    std::string download(std::string_view url, std::size_t cap) override;
};

// An answer before decoding, for a caller that judges its bytes first (a
// published file must be UTF-8 whatever its label says).
struct RawAnswer {
    std::string body;
    std::string content_type;  // the header as sent, "" without one
};
// The one GET under every operation: the failures above, the body undecoded.
RawAnswer fetch(std::string_view url, std::chrono::milliseconds limit, std::size_t cap);
// The body decoded as the header and a byte-order mark say.
std::string decoded(const RawAnswer& answer);

// The charset a Content-Type names: the first "charset" parameter (after the
// media type) whose label is known; UTF-8 when none is, and for a header that
// holds anything but visible ASCII and tabs.
unicode::Charset charset_of(std::string_view content_type) noexcept;

// The messages, in the current language.
std::string status_message(long status);
std::string size_message(std::size_t cap);
std::string interrupted_message();

}  // namespace kelvorn::lookup
