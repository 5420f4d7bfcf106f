#include "http/http.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"

#ifndef KELVORN_UPDATE_HOST
#define KELVORN_UPDATE_HOST ""
#endif
#ifndef KELVORN_MAP_HOST
#define KELVORN_MAP_HOST ""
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

std::mutex seam_mutex;
std::optional<Seam> current_seam;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const Request* request;
    std::size_t cap;
    std::string body;
    std::optional<std::uint64_t> announced;
    bool refused_status = false;
    bool too_large = false;
    CURL* curl = nullptr;
};

bool default_accept(long status) { return status >= 200 && status <= 299; }

bool accepted(const Transfer& t, long status) {
    return t.request->accept ? t.request->accept(status) : default_accept(status);
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t.announced.reset();  // a new header block (after a 100 Continue)
        return line.size();
    }
    if (starts_with_nocase(line, "content-length:")) {
        std::string_view v = line.substr(15);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc::result_out_of_range) n = UINT64_MAX;
        if (ec == std::errc() || ec == std::errc::result_out_of_range) t.announced = n;
        (void)end;
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return line.size();
        if (!accepted(t, status)) {
            t.refused_status = true;
            return 0;
        }
        if (t.announced && *t.announced > t.cap) {
            t.too_large = true;
            return 0;
        }
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (n > t.cap - t.body.size()) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void append(curl_slist*& list, const std::string& item) {
    curl_slist* next = curl_slist_append(list, item.c_str());
    if (!next) throw Error("out of memory");
    list = next;
}

}  // namespace

std::string status_text(long status) {
    for (const auto& r : REASONS)
        if (r.code == status) return std::to_string(status) + " " + std::string(r.text);
    return std::to_string(status);
}

Response get(const Request& request) {
    global_init();
    std::optional<Seam> s = seam();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Error("the HTTP client could not be made");
    Transfer t{&request, request.max_bytes, {}, {}, false, false, curl.get()};
    CURL* c = curl.get();

    curl_slist* headers_raw = nullptr;
    append(headers_raw, "Expect:");
    if (request.range)
        append(headers_raw, "Range: bytes=" + std::to_string(request.range->first) + "-" +
                                std::to_string(request.range->second));
    std::unique_ptr<curl_slist, ListDeleter> headers(headers_raw);

    curl_slist* connect_raw = nullptr;
    if (s)
        for (const auto& [host, port] : s->loopback)
            append(connect_raw, host + ":443:127.0.0.1:" + std::to_string(port));
    std::unique_ptr<curl_slist, ListDeleter> connect_to(connect_raw);

    auto timeout = s && s->timeout ? *s->timeout : request.timeout;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    if (s && !s->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s->ca_file.c_str());

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (t.refused_status)
        throw Error(std::string(request.who) + " answered " + status_text(status),
                    std::string(STATUS_MARKER));
    if (t.too_large) throw Error("answer too large", std::string(TOO_LARGE_MARKER));
    // The transport's own names of its failures: fixed texts without the URL.
    if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
    if (!accepted(t, status))
        throw Error(std::string(request.who) + " answered " + status_text(status),
                    std::string(STATUS_MARKER));
    return Response{status, std::move(t.body)};
}

void set_seam(std::optional<Seam> s) {
    std::lock_guard lock(seam_mutex);
    current_seam = std::move(s);
}

std::optional<Seam> seam() {
    std::lock_guard lock(seam_mutex);
    return current_seam;
}

Seam parse_seam(std::string_view text) {
    Seam s;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) throw Error("test network settings: a line without \"=\"");
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        auto number = [](std::string_view v, std::uint64_t max) {
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || v.empty() || n > max)
                throw Error("test network settings: not a number");
            return n;
        };
        if (key == "ca") {
            s.ca_file = value;
        } else if (key == "host") {
            auto colon = value.rfind(':');
            if (colon == std::string_view::npos || colon == 0)
                throw Error("test network settings: host without a port");
            s.loopback[std::string(value.substr(0, colon))] =
                static_cast<std::uint16_t>(number(value.substr(colon + 1), 65535));
        } else if (key == "timeout_ms") {
            s.timeout = std::chrono::milliseconds(number(value, 600000));
        } else if (key == "update_host") {
            s.update_host = std::string(value);
        } else if (key == "map_host") {
            s.map_host = std::string(value);
        } else {
            throw Error("test network settings: unknown key");
        }
    }
    return s;
}

std::string update_host() {
    auto s = seam();
    if (s && s->update_host) return *s->update_host;
    return KELVORN_UPDATE_HOST;
}

std::string map_host() {
    auto s = seam();
    if (s && s->map_host) return *s->map_host;
    return KELVORN_MAP_HOST;
}

}  // namespace kelvorn::http
