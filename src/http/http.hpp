#pragma once
// The one HTTPS client of the program. Every request is a GET over HTTPS with the
// peer's certificate checked, no redirect followed, no cookie kept and the
// "Expect:" header cleared; each has its own time-out and byte cap, the cap
// checked on the announced length and again while the body arrives. Failure
// texts never carry the URL: they are fixed texts (the transport's own error
// names and a table of reason phrases), so a host name in a message comes only
// from the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.hpp"

namespace kelvorn::http {

inline constexpr std::string_view USER_AGENT = "kelvorn/" KELVORN_VERSION;

// Markers of the failures a caller renames in its own words.
inline constexpr std::string_view TOO_LARGE_MARKER = "http-too-large";
inline constexpr std::string_view STATUS_MARKER = "http-status";

struct Request {
    std::string url;  // https only
    // An inclusive byte range, sent as "Range: bytes=first-last".
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    std::size_t max_bytes = 0;
    std::chrono::milliseconds timeout{8000};
    // Which statuses are an answer; the default takes 200 to 299.
    std::function<bool(long)> accept;
    // Who answers, in "{who} answered 302 Found".
    std::string_view who = "server";
};

struct Response {
    long status = 0;
    std::string body;
};

// "200 OK", "206 Partial Content", "302 Found"; a code outside the table is
// the number alone.
std::string status_text(long status);

// Fetches `request.url`. Failures throw kelvorn::Error:
// - the transport's error name ("Couldn't connect to server", "Timeout was reached");
// - "{who} answered {status}" (marker STATUS_MARKER) for a refused status;
// - "answer too large" (marker TOO_LARGE_MARKER) past the cap.
Response get(const Request& request);

// What tests change: a CA file to trust instead of the system's, host names sent
// to a loopback port instead of their address, a shorter time-out and the two
// endpoint hosts. Production code never sets it.
struct Seam {
    std::string ca_file;
    std::map<std::string, std::uint16_t> loopback;  // host → port on 127.0.0.1
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> update_host;
    std::optional<std::string> map_host;
};
void set_seam(std::optional<Seam> seam);
std::optional<Seam> seam();

// Reads the seam from its text form, one setting a line: "ca=FILE",
// "host=NAME:PORT", "timeout_ms=N", "update_host=NAME", "map_host=NAME".
Seam parse_seam(std::string_view text);

// The endpoint hosts: the seam's when set, else the build's (empty when the
// build names none, and then nothing is asked).
std::string update_host();
std::string map_host();

}  // namespace kelvorn::http
