#pragma once
// The one HTTPS client of the program. Every request is a GET or a POST over
// HTTPS with the peer's certificate checked, no redirect followed, no cookie
// kept and the "Expect:" header cleared; each has its own time limits and byte
// cap, the cap checked on the announced length and again while the body
// arrives. Failure texts never carry the URL: they are fixed texts (the
// transport's own error names and a table of reason phrases), so a host name in
// a message comes only from the caller.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "base/version.hpp"

namespace kelvorn::http {

inline constexpr std::string_view USER_AGENT = "kelvorn/" KELVORN_VERSION;

// Markers of the failures a caller renames in its own words.
inline constexpr std::string_view TOO_LARGE_MARKER = "http-too-large";
inline constexpr std::string_view STATUS_MARKER = "http-status";
// A transport failure, by how far the answer got: before its status line
// (name resolution, connecting, TLS, a time-out before the status) or after it
// (the head or body cut off, a time-out while reading).
inline constexpr std::string_view BEFORE_STATUS_MARKER = "http-before-status";
inline constexpr std::string_view AFTER_STATUS_MARKER = "http-after-status";

// Text followed by a NUL byte, as libcurl takes a URL: a std::string's, or a
// buffer (a base::SecretBuffer holding a URL with a password) the caller filled
// with one after the text. No copy is made.
class TerminatedText {
public:
    TerminatedText(const std::string& text) noexcept : data_(text.c_str()), size_(text.size()) {}
    // `text` must be followed in memory by a NUL byte, which it does not count.
    static TerminatedText before_nul(std::string_view text) noexcept { return {text.data(), text.size()}; }
    const char* c_str() const noexcept { return data_; }
    std::string_view view() const noexcept { return {data_, size_}; }

private:
    TerminatedText(const char* data, std::size_t size) noexcept : data_(data), size_(size) {}
    const char* data_;
    std::size_t size_;
};

enum class Method : std::uint8_t { get, post };

// What a body past the cap does: fails the transfer, or ends it early keeping
// the first `max_bytes` (an answer read for its head only).
enum class OverCap : std::uint8_t { fail, keep_head };

// One request, as the transfer call takes it.
struct Exchange {
    Method method = Method::get;
    TerminatedText url = TerminatedText::before_nul("");  // https only
    std::string_view body;                              // POST only, sent as is
    std::vector<std::string> headers;                   // extra "Name: value" lines
    std::chrono::milliseconds timeout{8000};            // total, connecting included
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::size_t max_bytes = 0;
    OverCap over_cap = OverCap::fail;
    // Which statuses have their body read; the default takes 200 to 299. The
    // transfer of another status ends after its head.
    std::function<bool(long)> accept;
};

// How far one transfer got. Nothing in it holds the URL.
struct Report {
    long status = 0;           // of the final answer; 0 when none came
    std::string body;          // what was read (the head of it past a kept cap)
    std::string content_type;  // the Content-Type header as sent, "" without one
    // The transport's own fixed name of its failure ("Couldn't connect to
    // server"); empty when it did not fail, or failed only because of what
    // this side stopped (a refused status, a cap).
    std::string error;
    bool refused_status = false;  // the status was not accepted; the body was not read
    // The body (announced or streamed) passed the cap: under OverCap::fail
    // nothing was kept, under keep_head `body` holds the first max_bytes.
    bool over_cap = false;
    bool headers_complete = false;  // the final answer's head arrived whole
    bool status_seen = false;       // a final (not 1xx) status line arrived
    // The request may have reached the server: the transfer got past its TLS
    // handshake and began to send (the transport's pre-transfer time is above
    // zero). False proves that nothing was sent.
    bool may_have_left = false;
};

// Appends `n` bytes to `body`, growing it into fresh memory by doubling and
// wiping the bytes it leaves: an answer may echo a key or a password, and the
// allocator would otherwise hand the outgrown copies on unwiped. The body of
// every transfer grows this way.
template <class Text>
void append_wiped(Text& body, const char* data, std::size_t n) {
    if (body.size() + n > body.capacity()) {
        Text grown(body.get_allocator());
        grown.reserve(std::max(body.capacity() * 2, body.size() + n));
        grown.append(body);
        ::explicit_bzero(body.data(), body.size());
        body.swap(grown);
    }
    body.append(data, n);
}

// Runs one transfer: HTTPS only, the peer's certificate checked, no redirect
// followed, no cookie kept, "Expect:" cleared, no compression asked for, the
// user agent USER_AGENT. Never throws; every outcome is in the report.
Report transfer(const Exchange& exchange) noexcept;

struct Request {
    std::string url;  // https only
    // A URL that holds a secret (a password in its query): used instead of
    // `url` when set. It is copied only into a wiped buffer, for libcurl,
    // which keeps its own copy until the handle is cleaned up at the end of
    // the call.
    const base::SecretBuffer* secret_url = nullptr;
    Method method = Method::get;
    // A POST body that may hold a secret: handed to libcurl in place (never
    // copied by it), sent with `content_type`.
    const base::SecretBuffer* body = nullptr;
    std::string content_type;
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

// Fetches `request.url` with transfer. Failures throw kelvorn::Error:
// - the transport's error name ("Couldn't connect to server", "Timeout was
//   reached"), marked BEFORE_STATUS_MARKER or AFTER_STATUS_MARKER;
// - "{who} answered {status}" (marker STATUS_MARKER) for a refused status;
// - "answer too large" (marker TOO_LARGE_MARKER) past the cap.
Response get(const Request& request);

// The services a host setting names, as the seam's map keys them.
inline constexpr std::string_view UPDATE_ENDPOINT = "update";
inline constexpr std::string_view MAP_ENDPOINT = "map";
inline constexpr std::string_view POTA_ENDPOINT = "pota";
inline constexpr std::string_view WWFF_ENDPOINT = "wwff";
inline constexpr std::string_view QRZ_XML_ENDPOINT = "qrz_xml";
inline constexpr std::string_view HAMQTH_ENDPOINT = "hamqth";
inline constexpr std::string_view PROGRAMS_ENDPOINT = "programs";
inline constexpr std::string_view QRZ_LOGBOOK_ENDPOINT = "qrz";
inline constexpr std::string_view EQSL_ENDPOINT = "eqsl";
inline constexpr std::string_view LOTW_ENDPOINT = "lotw";

// What tests change: a CA file to trust instead of the system's, host names sent
// to a loopback port instead of their address, caps on the time limits (the
// smaller of the seam's and the request's wins) and the endpoint hosts.
// Production code never sets it.
struct Seam {
    std::string ca_file;
    std::map<std::string, std::uint16_t> loopback;  // host → port on 127.0.0.1
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::map<std::string, std::string, std::less<>> hosts;  // endpoint → host, "" for none
};
void set_seam(std::optional<Seam> seam);
std::optional<Seam> seam();

// Reads the seam from its text form, one setting a line: "ca=FILE",
// "host=NAME:PORT", "timeout_ms=N", "connect_timeout_ms=N", and
// "ENDPOINT_host=NAME" for update, map, pota, wwff, qrz_xml, hamqth, programs,
// qrz (the QRZ logbook API), eqsl (its upload and inbox) and lotw.
// The same file carries the settings of other clients (the relayed node's):
// `other` is given each key this reader does not know with its value, and
// answers whether it took it; a value it refuses, it throws on. A line
// without "=", a key nobody took and a refused value fail the whole text
// ("test network settings: KEY: why" for a value), so that a test run never
// goes on with half its settings.
using SeamKeys = std::function<bool(std::string_view key, std::string_view value)>;
Seam parse_seam(std::string_view text, const SeamKeys& other = nullptr);
// The value forms of the text, for the readers of its other keys: a decimal
// number of at most `max` ("not a number"), and "NAME:PORT" ("host without a
// port").
std::uint64_t seam_number(std::string_view value, std::uint64_t max);
std::pair<std::string, std::uint16_t> seam_loopback(std::string_view value);

// The endpoint hosts: the seam's when set, else the build's (empty when the
// build names none, and then nothing is asked).
std::string update_host();
std::string map_host();
std::string pota_host();
std::string wwff_host();
// The host of any endpoint: the seam's when it names one, else `built`.
std::string endpoint_host(std::string_view endpoint, std::string_view built);
// The download host of the published programs and directories.
std::string programs_host();
// The host of the QRZ logbook API.
std::string qrz_logbook_host();
// The eQSL site, which takes uploads and serves the inbox.
std::string eqsl_host();

// Form encoding of one name or value: ASCII letters, digits and "-", ".", "_",
// "~" are kept; every other byte becomes "%" and two upper-case hex digits (a
// space is "%20", never "+"). A form decoder reads it back byte for byte.
std::string form_encode(std::string_view text);
// The size form_encode gives, and the same encoding written to `out`, which
// has that room: for a caller that encodes a secret into a wiped buffer.
std::size_t form_encoded_size(std::string_view text) noexcept;
char* form_encode_to(std::string_view text, char* out) noexcept;

}  // namespace kelvorn::http
