/*
 * Carries out single HTTPS exchanges with libcurl and reports how they ended. get turns a Request
 * into an Exchange, transfer runs it on a fresh handle, and libcurl calls on_header and on_body,
 * which fill the Report and stop the transfer early on a refused status or a body over the cap;
 * get then returns a Response or throws an Error with a marker. A process-wide seam, guarded by a
 * mutex and parsed from text by parse_seam, can replace hosts, ports, the CA file and time limits.
 * The encoders at the end are independent of all this.
 */
#include "http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

#ifndef KELVORN_UPDATE_HOST
// Each host can be set by the build. Where the default is empty and the seam names no host either,
// the matching function returns "", which callers can take as "not configured".
#define KELVORN_UPDATE_HOST ""
#endif
#ifndef KELVORN_MAP_HOST
#define KELVORN_MAP_HOST ""
#endif
#ifndef KELVORN_POTA_HOST
#define KELVORN_POTA_HOST ""
#endif
#ifndef KELVORN_PROGRAMS_HOST
#define KELVORN_PROGRAMS_HOST ""
#endif
#ifndef KELVORN_QRZ_LOGBOOK_HOST
#define KELVORN_QRZ_LOGBOOK_HOST "logbook.qrz.com"
#endif
#ifndef KELVORN_EQSL_HOST
#define KELVORN_EQSL_HOST "www.eqsl.cc"
#endif
#ifndef KELVORN_WWFF_HOST
#define KELVORN_WWFF_HOST ""
#endif

namespace kelvorn::http {
namespace {

struct Reason {
    long code;
    std::string_view text;
};
// HTTP/2 sends no reason phrase, so the message uses the standard ones.
constexpr Reason REASONS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// Guards current_seam. seam() hands out a copy, so nobody reads the settings after the lock is
// gone.
std::mutex seam_mutex;
std::optional<Seam> current_seam;

// call_once makes threads that arrive together wait until libcurl's global set-up has finished,
// which must come before the first handle.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks share during one transfer. It lives on the stack of run and points at the
// caller's Exchange and Report, so it is valid only while run is active.
struct Progress {
    const Exchange* exchange;
    Report* report;
    CURL* curl;
    // The Content-Length of the current head; empty when there was none or it could not be read as
    // a number.
    std::optional<std::uint64_t> announced;
    // Set by a callback that caught an exception, since it cannot throw through libcurl; run turns
    // it into the error text.
    bool out_of_memory = false;
};

bool default_accept(long status) { return status >= 200 && status <= 299; }

// Without an accept function of its own, an exchange takes any status from 200 to 299.
bool accepted(const Exchange& e, long status) { return e.accept ? e.accept(status) : default_accept(status); }

// Only the line is folded to lower case, so the prefix must be given in lower case already.
bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// name_size includes the colon: with 15, "Content-Length: 42\r\n" gives "42". The result points
// into the line and must be copied to outlive the callback.
std::string_view header_value(std::string_view line, std::size_t name_size) {
    std::string_view v = line.substr(name_size);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// The callbacks run inside libcurl's C code: nothing may leave them as an exception.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    // libcurl passes one header line per call, without a closing NUL. Returning anything but the
    // line's full length makes it abort the transfer.
    auto& p = *static_cast<Progress*>(user);
    Report& r = *p.report;
    std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            // A new head (after a 100 Continue): nothing of the one before counts.
            const std::size_t space = line.find(' ');
            // The first digit of the status tells an interim head from a final one: "HTTP/1.1 100
            // Continue" leaves the flag alone, "HTTP/2 200" sets it. get later uses it to choose
            // the marker of a failure.
            if (space != std::string_view::npos && space + 1 < line.size() && line[space + 1] != '1')
                r.status_seen = true;
            p.announced.reset();
            r.content_type.clear();
            r.headers_complete = false;
            return line.size();
        }
        if (starts_with_nocase(line, "content-length:")) {
            std::string_view v = header_value(line, 15);
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // A length too big for 64 bits counts as the largest value, so the cap test below
            // still sees a huge body instead of an unknown one.
            if (ec == std::errc::result_out_of_range) n = UINT64_MAX;
            if (ec == std::errc() || ec == std::errc::result_out_of_range) p.announced = n;
            (void)end;
            return line.size();
        }
        if (starts_with_nocase(line, "content-type:")) {
            r.content_type = header_value(line, 13);
            return line.size();
        }
        // The empty line ends the head. The verdict waits for it because only then is a
        // Content-Length known, wherever it stood among the headers.
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(p.curl, CURLINFO_RESPONSE_CODE, &status);
            // An interim head is passed over; the final one follows and is judged on its own.
            if (status >= 100 && status < 200) return line.size();
            r.status = status;
            r.headers_complete = true;
            // The status decides first: a refused answer that announces a
            // large body is told by its status.
            if (!accepted(*p.exchange, status)) {
                r.refused_status = true;
                // Zero is a deliberate stop. refused_status keeps run from reporting the resulting
                // libcurl error as a transport failure.
                return 0;
            }
            // Saves fetching a body that is known to be too large. With keep_head the transfer
            // goes on, as its first bytes are wanted; a body of unannounced length is caught in
            // on_body.
            if (p.exchange->over_cap == OverCap::fail && p.announced && *p.announced > p.exchange->max_bytes) {
                r.over_cap = true;
                return 0;
            }
        }
    } catch (...) {
        p.out_of_memory = true;
        return 0;
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& p = *static_cast<Progress*>(user);
    Report& r = *p.report;
    const std::size_t n = size * count;
    // No append goes past room, so the body never exceeds max_bytes and this subtraction cannot
    // wrap.
    const std::size_t room = p.exchange->max_bytes - r.body.size();
    try {
        // A body that fills the cap exactly is accepted. With a cap of 10, 8 bytes held and 5
        // arriving, room is 2: keep_head stores those 2, the other mode none, and both stop the
        // transfer.
        if (n > room) {
            r.over_cap = true;
            if (p.exchange->over_cap == OverCap::keep_head) append_wiped(r.body, data, room);
            return 0;
        }
        append_wiped(r.body, data, n);
    } catch (...) {
        p.out_of_memory = true;
        return 0;
    }
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// A list of header or connect lines, freed with its owner.
class Lines {
public:
    Lines() = default;
    // Two owners of one list would free it twice.
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    ~Lines() { curl_slist_free_all(head_); }
    void add(const std::string& item) {
        // libcurl copies the string and returns null when it cannot. head_ changes only after that
        // check, so the lines gathered so far are still freed by the destructor.
        curl_slist* next = curl_slist_append(head_, item.c_str());
        if (!next) throw std::bad_alloc();
        head_ = next;
    }
    curl_slist* get() const noexcept { return head_; }

private:
    curl_slist* head_ = nullptr;
};

// libcurl reads 0 as "no limit": the smallest limit it is given is 1 ms.
long limit_ms(std::chrono::milliseconds limit) { return static_cast<long>(std::max<std::int64_t>(1, limit.count())); }

// An absent limit means "no limit", so the one that is set wins, and two absent ones give none.
std::optional<std::chrono::milliseconds> smaller(std::optional<std::chrono::milliseconds> a,
                                                 std::optional<std::chrono::milliseconds> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Sets up one handle, performs the transfer and leaves the outcome in r. libcurl keeps plain
// pointers to the line lists, the Progress and the post body, so these must all live until
// curl_easy_perform returns.
void run(const Exchange& e, Report& r) {
    global_init();
    const std::optional<Seam> s = seam();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        r.error = "the HTTP client could not be made";
        return;
    }
    CURL* c = curl.get();
    Progress p{&e, &r, c, {}, false};

    Lines headers;
    // A name with nothing after the colon removes a header libcurl would add itself: here "Expect:
    // 100-continue", which can hold back a larger post while it waits for the server's go-ahead.
    headers.add("Expect:");
    for (const std::string& h : e.headers) headers.add(h);
    // A seam entry for a.test with port 8443 sends connections meant for a.test port 443 to that
    // port on this machine. The URL and the certificate check still use the name a.test.
    Lines connect_to;
    if (s)
        for (const auto& [host, port] : s->loopback) connect_to.add(host + ":443:127.0.0.1:" + std::to_string(port));

    // The seam can shorten a limit but never lengthen it: 30000 ms against a seam of 500 ms gives
    // 500. The dereference relies on smaller giving a value whenever either side has one.
    const std::chrono::milliseconds total = *smaller(e.timeout, s ? s->timeout : std::nullopt);
    const std::optional<std::chrono::milliseconds> connect =
        smaller(e.connect_timeout, s ? s->connect_timeout : std::nullopt);
    const std::string agent(USER_AGENT);
    curl_easy_setopt(c, CURLOPT_URL, e.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is not followed but reaches on_header as a plain 3xx status, which the default
    // accept test refuses.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms(total));
    if (connect) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(*connect));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Null means no compression is asked for and nothing is decoded, so Content-Length and
    // max_bytes count the same bytes.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &p);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &p);
    if (e.method == Method::post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes. The explicit size lets the body hold NUL bytes and
        // end without one.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, e.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e.body.size()));
    }
    if (connect_to.get()) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    // With no file named, libcurl keeps its default set of certificate authorities.
    if (s && !s->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s->ca_file.c_str());

    const CURLcode rc = curl_easy_perform(c);
    curl_off_t pretransfer = 0;
    // This time stays 0 until the connection is ready and the request is about to go out. A value
    // above 0 therefore means that the server may have received the request, even if the transfer
    // failed afterwards.
    if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK)
        r.may_have_left = pretransfer > 0;
    // Tested first, because a callback that ran out of memory also stops the transfer and rc would
    // show only a write error. Stops for a refused status or the cap give an rc error too, but are
    // told by their own flags.
    if (p.out_of_memory) {
        r.error = "out of memory";
    } else if (rc != CURLE_OK && !r.refused_status && !r.over_cap) {
        // The transport's own names of its failures: fixed texts without the URL.
        r.error = curl_easy_strerror(rc);
    }
}

}  // namespace

Report transfer(const Exchange& exchange) noexcept {
    Report r;
    try {
        run(exchange, r);
    } catch (...) {
        // Only memory can run out here; what was learnt of the transfer stays.
        r.error = "out of memory";
    }
    return r;
}

// 404 gives "404 Not Found"; a code outside the table, such as 599, gives the bare number.
std::string status_text(long status) {
    for (const auto& reason : REASONS)
        if (reason.code == status) return std::to_string(status) + " " + std::string(reason.text);
    return std::to_string(status);
}

Response get(const Request& request) {
    Exchange e;
    // A secret URL's copy, with the NUL libcurl needs, is wiped when the call ends.
    base::SecretBuffer url_copy;
    // A secret URL takes precedence over request.url.
    if (request.secret_url) {
        const std::string_view text = request.secret_url->view();
        url_copy = base::SecretBuffer(text.size() + 1);
        std::copy(text.begin(), text.end(), reinterpret_cast<char*>(url_copy.data()));
        url_copy.data()[text.size()] = 0;
        // The view leaves out the NUL, which stands right behind it in url_copy.
        e.url = TerminatedText::before_nul(url_copy.view().substr(0, text.size()));
    } else {
        e.url = TerminatedText(request.url);
    }
    e.method = request.method;
    if (request.body) e.body = request.body->view();
    if (!request.content_type.empty()) e.headers.push_back("Content-Type: " + request.content_type);
    // Both ends are inclusive in HTTP: the pair 0 and 1023 asks for 1024 bytes.
    if (request.range)
        e.headers.push_back("Range: bytes=" + std::to_string(request.range->first) + "-" +
                            std::to_string(request.range->second));
    e.timeout = request.timeout;
    e.max_bytes = request.max_bytes;
    e.accept = request.accept;
    Report r = transfer(e);
    auto refused = [&] {
        return Error(std::string(request.who) + " answered " + status_text(r.status), std::string(STATUS_MARKER));
    };
    // The checks run from the most telling to the least: a status the server gave, then the cap,
    // then the transport's own error.
    if (r.refused_status) throw refused();
    if (r.over_cap) throw Error(i18n::text("odpowiedź jest za duża", "answer too large"), std::string(TOO_LARGE_MARKER));
    // The marker tells the caller whether a final status line had come: a connection that never
    // opened gets the one, a timeout in the middle of a body the other.
    if (!r.error.empty())
        throw Error(r.error, std::string(r.status_seen ? AFTER_STATUS_MARKER : BEFORE_STATUS_MARKER));
    // on_header has normally judged the status by now; this catches a transfer that ended without
    // an error before its head was complete.
    if (!accepted(e, r.status)) throw refused();
    return Response{r.status, std::move(r.body)};
}

// An empty optional removes the seam. A transfer already under way keeps the copy it took at its
// start.
void set_seam(std::optional<Seam> s) {
    std::lock_guard lock(seam_mutex);
    current_seam = std::move(s);
}

std::optional<Seam> seam() {
    std::lock_guard lock(seam_mutex);
    return current_seam;
}

namespace {

// The names a "NAME_host" key may use. For an endpoint not listed here, parse_seam does not take
// the key as its own.
constexpr std::string_view ENDPOINTS[] = {UPDATE_ENDPOINT, MAP_ENDPOINT,     POTA_ENDPOINT,
                                          WWFF_ENDPOINT,   QRZ_XML_ENDPOINT, HAMQTH_ENDPOINT,
                                          PROGRAMS_ENDPOINT, QRZ_LOGBOOK_ENDPOINT, EQSL_ENDPOINT,
                                          LOTW_ENDPOINT};

// The endpoint a "NAME_host" key of the text form sets, or null.
const std::string_view* endpoint_of(std::string_view key) {
    // 5 is the length of "_host". The size test makes name and ending meet exactly, with nothing
    // between them and no overlap. The pointer leads into the static table and stays valid.
    for (const std::string_view& e : ENDPOINTS)
        if (key.size() == e.size() + 5 && key.starts_with(e) && key.ends_with("_host")) return &e;
    return nullptr;
}

std::string host_of(std::string_view endpoint, std::string_view built) {
    auto s = seam();
    if (s) {
        auto it = s->hosts.find(endpoint);
        // An entry in the seam wins even when its value is empty, so a test can also take a
        // built-in host away.
        if (it != s->hosts.end()) return it->second;
    }
    return std::string(built);
}

}  // namespace

std::uint64_t seam_number(std::string_view v, std::uint64_t max) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be digits: "", "-1" and "12x" throw. max itself is allowed, so with
    // 65535 the port 65535 passes and 65536 does not.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty() || n > max) throw kelvorn::fault("not a number");
    return n;
}

std::pair<std::string, std::uint16_t> seam_loopback(std::string_view value) {
    // Split at the last colon: "a.test:8443" gives the name "a.test" and 8443. The limit passed to
    // seam_number is what makes the cast to 16 bits lossless.
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) throw kelvorn::fault("host without a port");
    return {std::string(value.substr(0, colon)), static_cast<std::uint16_t>(seam_number(value.substr(colon + 1), 65535))};
}

// Reads lines of the form key=value and skips empty ones. The first bad line throws, so a caller
// never gets half-read settings.
Seam parse_seam(std::string_view text, const SeamKeys& other) {
    Seam s;
    // Whether the key is known; a value it refuses throws.
    auto take = [&](std::string_view key, std::string_view value) {
        if (key == "ca") {
            s.ca_file = value;
        } else if (key == "host") {
            auto [name, port] = seam_loopback(value);
            // The key "host" may be repeated, one entry for each name; a later line for the same
            // name replaces the earlier one.
            s.loopback.insert_or_assign(std::move(name), port);
        } else if (key == "timeout_ms") {
            // At most 600000 ms, ten minutes. A 0 is accepted here and becomes 1 ms in limit_ms.
            s.timeout = std::chrono::milliseconds(seam_number(value, 600000));
        } else if (key == "connect_timeout_ms") {
            s.connect_timeout = std::chrono::milliseconds(seam_number(value, 600000));
        } else if (const std::string_view* endpoint = endpoint_of(key)) {
            s.hosts.insert_or_assign(std::string(*endpoint), std::string(value));
        } else {
            // Keys not known here are offered to the caller's function; without one, or when it
            // returns false, the key is reported as unknown below.
            return other && other(key, value);
        }
        return true;
    };
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack its newline; the rest then becomes empty and ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // The first "=" separates, so a value may contain more of them.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) throw kelvorn::fault("test network settings: a line without \"=\"");
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        bool known = false;
        // Adds the key to the message of a refused value: "timeout_ms=abc" fails with "test
        // network settings: timeout_ms: not a number".
        try {
            known = take(key, value);
        } catch (const Error& e) {
            throw kelvorn::fault("test network settings: " + std::string(key) + ": " + e.message());
        }
        if (!known) throw kelvorn::fault("test network settings: unknown key \"" + std::string(key) + "\"");
    }
    return s;
}

// The seam is consulted on each call, so a change shows the next time a host is asked for.
std::string update_host() { return host_of(UPDATE_ENDPOINT, KELVORN_UPDATE_HOST); }
std::string map_host() { return host_of(MAP_ENDPOINT, KELVORN_MAP_HOST); }
std::string pota_host() { return host_of(POTA_ENDPOINT, KELVORN_POTA_HOST); }
std::string wwff_host() { return host_of(WWFF_ENDPOINT, KELVORN_WWFF_HOST); }
// For endpoints whose built-in host the caller supplies instead of a macro above.
std::string endpoint_host(std::string_view endpoint, std::string_view built) { return host_of(endpoint, built); }
std::string programs_host() { return host_of(PROGRAMS_ENDPOINT, KELVORN_PROGRAMS_HOST); }
std::string qrz_logbook_host() { return host_of(QRZ_LOGBOOK_ENDPOINT, KELVORN_QRZ_LOGBOOK_HOST); }
std::string eqsl_host() { return host_of(EQSL_ENDPOINT, KELVORN_EQSL_HOST); }

namespace {
// Everything outside this set is written as a percent sign and two hex digits, so a space becomes
// "%20" and not "+".
bool unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
}  // namespace

// Must agree with form_encode_to on which bytes take one place and which three: "a b" counts 5,
// for "a%20b".
std::size_t form_encoded_size(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char c : text) n += unreserved(static_cast<unsigned char>(c)) ? 1 : 3;
    return n;
}

// The caller provides at least form_encoded_size(text) bytes at out. No NUL is written; the
// returned pointer stands just past the last character, so more can be appended there.
char* form_encode_to(std::string_view text, char* out) noexcept {
    constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        // As an unsigned value, a byte above 127 gives two indexes from 0 to 15: 0xC3 becomes
        // "%C3". A negative char would index outside HEX.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            *out++ = ch;
        } else {
            *out++ = '%';
            *out++ = HEX[c >> 4];
            *out++ = HEX[c & 0x0F];
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    std::string out(form_encoded_size(text), '\0');
    form_encode_to(text, out.data());
    return out;
}

}  // namespace kelvorn::http
