/*
 * Looks a call sign up in the online directories and turns their XML answers into profiles.
 * find_parallel starts a worker per session; each worker runs find_until, which reuses the kept
 * key or logs in, asks, and logs in once more when the key is refused. Both login and ask send
 * through fetch_under, which applies the deadline and assembles the URL, and both cut the answer
 * apart with raw_element and tag. Workers share the session key under its mutex and hand results
 * back through a Channel that outlives the search if they do.
 */
#include "base/utf8.hpp"
#include "lookup/directory.hpp"

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/core.h>

#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "lookup/lookup.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"

#ifndef KELVORN_QRZ_XML_HOST
#define KELVORN_QRZ_XML_HOST "xmldata.qrz.com"
#endif

namespace kelvorn::lookup {

namespace {


// Where the element's text starts and ends in the document, by the rule of `tag`.
std::optional<std::pair<std::size_t, std::size_t>> element_span(std::string_view document, std::string_view name) {
    // Lower-casing ASCII letters keeps every byte in its place, so offsets found in this copy are
    // valid in the original document, which callers cut with them.
    const std::string doc = unicode::ascii_lower(document);
    const std::string lower = unicode::ascii_lower(name);
    // The ">" belongs to the pattern, so asking for "name" skips "<name_fmt>", and an opening tag
    // with attributes is not matched either.
    const std::string open = "<" + lower + ">";
    const std::string close = "</" + lower + ">";
    const std::size_t at = doc.find(open);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + open.size();
    // Searching from `start` ignores a stray closing tag before the element. In "<A>x</a>" the
    // name "a" gives start 3 and end 4, so the text is "x".
    const std::size_t end = doc.find(close, start);
    if (end == std::string::npos) return std::nullopt;
    return std::pair{start, end};
}

// A number of `digits` in `base` with an optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> number(std::string_view digits, int base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Tested after each digit: the value before it is at most UINT32_MAX, so times 16 plus 15
        // still fits 64 bits and a long run of digits is refused before it can wrap.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Refuses surrogates and values above U+10FFFF, which have no valid UTF-8 form, and control
// characters other than tab, line feed and carriage return. A reference to one, such as "&#0;",
// therefore stays in the text as written.
bool acceptable(std::uint32_t cp) noexcept {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return !(cp >= 0x7F && cp <= 0x9F);
}

// Takes the part between "&" and ";". "#x41" is read in base 16 and "#65" in base 10, both giving
// "A"; "#X41" with a capital X, an empty number or an unknown name gives none.
std::optional<std::string> reference(std::string_view name) {
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    std::optional<std::uint32_t> cp;
    if (name.size() >= 2 && name[0] == '#' && name[1] == 'x')
        cp = number(name.substr(2), 16);
    else if (!name.empty() && name[0] == '#' && (name.size() < 2 || name[1] != 'X'))
        cp = number(name.substr(1), 10);
    if (!cp || !acceptable(*cp)) return std::nullopt;
    std::string out;
    base::append_utf8(out, *cp);
    return out;
}

// Works in a single pass and never rereads what it has decoded, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string decode_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        // The window of 13 bytes limits a reference name to 12, enough for "#x10FFFF", and keeps a
        // lone "&" from searching the rest of a long text for its ";".
        const std::size_t semi = text.substr(i + 1, 13).find(';');
        if (semi != std::string_view::npos && semi >= 1) {
            if (std::optional<std::string> decoded = reference(text.substr(i + 1, semi))) {
                out += *decoded;
                // Skips the "&", the `semi` bytes of the name and the ";": for "&amp;" `semi` is 3
                // and the step is 5.
                i += semi + 2;
                continue;
            }
        }
        // Only the "&" is copied when nothing was decoded, so a real reference inside the rejected
        // stretch is still found. In "R&D &lt;" the first "&" stays and the second becomes "<".
        out += '&';
        ++i;
    }
    return out;
}

// Takes an unsigned byte and compares ASCII ranges, so the locale plays no part and each byte of a
// multi-byte UTF-8 character is encoded.
bool unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Must agree byte for byte with encode_to, because callers allocate exactly this much: "SP1/P"
// needs 4 + 3 = 7 bytes.
std::size_t encoded_size(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text) n += unreserved(c) ? 1 : 3;
    return n;
}

// Writes encoded_size(text) bytes without a closing zero and returns the position after the last
// one, so pieces can be written one behind the other. "SP1/P" becomes "SP1%2FP".
char* encode_to(std::string_view text, char* out) noexcept {
    constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (unreserved(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = HEX[c >> 4];
            *out++ = HEX[c & 15];
        }
    }
    return out;
}

// One piece of a URL: as it is, or percent-encoded.
struct Piece {
    // Borrowed: the text must live until fetch_under returns. Temporaries in the braces of the
    // call do, since they last to the end of that full expression.
    std::string_view text;
    bool encoded;
};

std::string connect_message(std::string_view label) {
    return i18n::format("nie udało się połączyć z {}", "could not connect to {}", label);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty pattern is found at every position, so without this return the loop would not end.
    // masked relies on it when login passes an empty key.
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that itself contains the
    // pattern is not replaced again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

constexpr std::size_t MESSAGE_CHARACTERS = 200;

}  // namespace

std::int64_t steady_nanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns a view into `document`, so the document must outlive the result. References stay encoded
// here; ask cuts the record this way so that an escaped "<" in a value cannot look like a tag.
std::optional<std::string_view> raw_element(std::string_view document, std::string_view name) {
    auto span = element_span(document, name);
    if (!span) return std::nullopt;
    return document.substr(span->first, span->second - span->first);
}

std::optional<std::string> tag(std::string_view document, std::string_view name) {
    std::optional<std::string_view> raw = raw_element(document, name);
    if (!raw) return std::nullopt;
    // Trimming comes before decoding, so white space written as a reference, such as "&#32;",
    // survives and counts as text.
    std::string text = decode_references(unicode::trim(*raw));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string encode(std::string_view text) {
    std::string out(encoded_size(text), '\0');
    encode_to(text, out.data());
    return out;
}

// With "fname" A and "name" B the result is "A B"; with only "fname" it equals the first name and
// comes back empty. A "name_fmt" is taken whole and the surname is then not read.
std::string qrz_display_name(std::string_view record) {
    const std::string first = tag(record, "fname").value_or("");
    std::string shown;
    if (std::optional<std::string> fmt = tag(record, "name_fmt")) {
        shown = *fmt;
    } else {
        const std::string last = tag(record, "name").value_or("");
        shown = first;
        if (!last.empty()) shown += (shown.empty() ? "" : " ") + last;
    }
    return shown == first ? std::string() : shown;
}

std::string qrz_xml_host() { return http::endpoint_host(http::QRZ_XML_ENDPOINT, KELVORN_QRZ_XML_HOST); }

std::string hamqth_host() {
    std::string_view site = hamqth_web_site();
    if (site.starts_with("https://")) site.remove_prefix(8);
    site = site.substr(0, site.find('/'));
    return http::endpoint_host(http::HAMQTH_ENDPOINT, site);
}

// Returns at once when the count is already zero. It promises nothing about later searches, so the
// owner must start no new one if it needs the count to stay zero.
void InFlight::wait_idle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return count == 0; });
}

// ---- sessions ----------------------------------------------------------------------

Lookups::Lookups(Provider provider, std::string username, base::SecretBuffer password, std::shared_ptr<Http> http,
                 Monotonic clock)
    : provider_(provider),
      username_(std::move(username)),
      password_(std::move(password)),
      http_(std::move(http)),
      clock_(clock ? std::move(clock) : Monotonic(&steady_nanos)) {}

// Returns a copy made under the lock, so a log-in on another thread cannot change the key while a
// question is being sent with it.
std::optional<std::string> Lookups::key() const {
    std::lock_guard lock(session_mutex_);
    return session_;
}

// ask spells the same path out as pieces for fetch_under, so a change to a parameter here has to
// be made there too.
std::string Lookups::query_path(Provider provider, std::string_view key, std::string_view call) {
    if (provider == Provider::qrz) return "/xml/current/?s=" + encode(key) + "&callsign=" + encode(call);
    return "/xml.php?id=" + encode(key) + "&callsign=" + encode(call) + "&prg=" + std::string(http::USER_AGENT);
}

// Masks before cutting: cut first, a password lying across the limit would leave its beginning
// unmasked. The password is replaced both as typed and percent-encoded, since an answer may quote
// the URL.
std::string Lookups::masked(std::string_view text, std::string_view key) const {
    std::string out(text);
    const std::string_view password = password_.view();
    replace_all(out, password, "***");
    if (!password.empty()) replace_all(out, encode(password), "***");
    replace_all(out, key, "***");
    std::size_t pos = 0, characters = 0;
    while (pos < out.size()) {
        // Checked before each further character, so a text of exactly 200 stays whole and a longer
        // one keeps 200 plus the ellipsis. `pos` is at a character boundary here.
        if (characters == MESSAGE_CHARACTERS) {
            out.resize(pos);
            out += "…";
            break;
        }
        // Steps over one byte when no character can be read, so malformed UTF-8 from the directory
        // cannot stall the loop.
        if (!unicode::next_character(out, pos)) ++pos;
        ++characters;
    }
    return out;
}

namespace {

// One GET under the deadline, every failure under "could not connect to {label}".
std::string fetch_under(Http& http, const Monotonic& clock, std::string_view label, const std::string& host,
                        std::initializer_list<Piece> path, std::optional<std::int64_t> deadline) {
    // The try spans the checks as well as the request, so a missing host or a spent deadline also
    // reaches the caller under the directory's label, with the original error passed on as the
    // cause.
    try {
        if (host.empty())
            throw Error(i18n::text("ta wersja programu nie ma adresu tego katalogu",
                                   "this directory is not configured in this build"));
        std::vector<Piece> pieces{{"https://", false}, {host, false}};
        pieces.insert(pieces.end(), path.begin(), path.end());
        std::optional<std::chrono::milliseconds> limit;
        if (deadline) {
            const std::int64_t left = *deadline - clock();
            if (left <= 0) throw Error(i18n::text("wyszukiwanie w katalogu trwało za długo", "directory lookup deadline exceeded"));
            // Rounds up, so a remainder below one millisecond does not become a limit of zero: 1
            // ns gives 1 ms and 2,500,000 ns gives 3 ms.
            limit = std::chrono::milliseconds((left + 999'999) / 1'000'000);
        }
        // Built only now: nothing is assembled for a request that is not sent.
        std::size_t size = 0;
        for (const auto& p : pieces) size += p.encoded ? encoded_size(p.text) : p.text.size();
        // The URL can carry the password or the session key, hence a secret buffer and not a plain
        // string. The extra byte holds the closing zero, which the view passed to the request
        // leaves out.
        base::SecretBuffer buffer(size + 1);
        char* out = reinterpret_cast<char*>(buffer.data());
        for (const auto& p : pieces) {
            if (p.encoded) {
                out = encode_to(p.text, out);
            } else {
                // An empty view may hold a null pointer, which memcpy must not be given even for
                // zero bytes.
                if (!p.text.empty()) std::memcpy(out, p.text.data(), p.text.size());
                out += p.text.size();
            }
        }
        *out = 0;
        const std::string_view url = buffer.view().substr(0, size);
        return limit ? http.get_with_timeout(url, *limit) : http.get(url);
    } catch (const Error& e) {
        throw Error(connect_message(label), e);
    }
}

}  // namespace

// The request runs without the session lock; the lock is taken only to store the key. A failed
// log-in throws before that and leaves the earlier key in place. When two threads log in together
// the later key is kept, but each goes on with the one it was returned.
std::string Lookups::login(std::optional<std::int64_t> deadline) {
    const std::string_view label = this->label();
    std::string answer;
    if (provider_ == Provider::qrz)
        answer = fetch_under(*http_, clock_, label, qrz_xml_host(),
                             {{"/xml/current/?username=", false},
                              {username_, true},
                              {";password=", false},
                              {password_.view(), true},
                              {";agent=", false},
                              {http::USER_AGENT, false}},
                             deadline);
    else
        answer = fetch_under(*http_, clock_, label, hamqth_host(),
                             {{"/xml.php?u=", false}, {username_, true}, {"&p=", false}, {password_.view(), true}},
                             deadline);
    if (std::optional<std::string> error = tag(answer, "error"))
        throw Error(fmt::format("{}: {}", label, masked(*error, "")));
    std::optional<std::string> key = tag(answer, provider_ == Provider::qrz ? "key" : "session_id");
    if (!key) throw Error(i18n::format("{} nie zwróciło klucza sesji", "{} did not return a session key", label));
    std::lock_guard lock(session_mutex_);
    session_ = *key;
    return *key;
}

void Lookups::check() { (void)login(std::nullopt); }

Reply Lookups::ask(std::string_view key, std::string_view call, std::string_view observed_at,
                   std::optional<std::int64_t> deadline) {
    const std::string_view label = this->label();
    const bool qrz = provider_ == Provider::qrz;
    std::string answer;
    if (qrz)
        answer = fetch_under(*http_, clock_, label, qrz_xml_host(),
                             {{"/xml/current/?s=", false}, {key, true}, {"&callsign=", false}, {call, true}}, deadline);
    else
        answer = fetch_under(*http_, clock_, label, hamqth_host(),
                             {{"/xml.php?id=", false},
                              {key, true},
                              {"&callsign=", false},
                              {call, true},
                              {"&prg=", false},
                              {http::USER_AGENT, false}},
                             deadline);
    if (std::optional<std::string> error = tag(answer, "error")) {
        // The error's wording decides the outcome, compared in lower case. An error such as
        // "Session Timeout" gives session_refused, which makes find_until log in again, while a
        // text that matches none of the phrases is thrown with the password and key masked.
        const std::string lower = unicode::to_lower(*error);
        if (contains(lower, "not found") || contains(lower, "nie znaleziono")) return Reply{ReplyKind::not_found, {}};
        if (contains(lower, "session") || contains(lower, "timeout")) return Reply{ReplyKind::session_refused, {}};
        if (contains(lower, "subscription"))
            throw Error(i18n::format(
                "{} udostępnia te dane tylko w płatnej subskrypcji XML; możesz zamiast tego wybrać HamQTH",
                "{} offers this data only with a paid XML subscription; you can choose HamQTH instead", label));
        throw Error(fmt::format("{}: {}", label, masked(*error, key)));
    }
    std::optional<std::string_view> record = raw_element(answer, qrz ? "callsign" : "search");
    // An answer with neither an error nor a record counts as an unknown call, not as a failure.
    if (!record) return Reply{ReplyKind::not_found, {}};
    auto field = [&](std::string_view name) { return tag(*record, name).value_or(""); };

    Profile p;
    if (qrz) {
        p.call = tag(*record, "call").value_or(std::string(call));
        p.name = field("fname");
        p.display_name = qrz_display_name(*record);
        p.qth = field("addr2");
        p.dxcc = field("dxcc");
        p.cq_zone = field("cqzone");
        p.itu_zone = field("ituzone");
        p.state = field("state");
        p.county = field("county");
        // Read from the whole answer, not from the record: a message that mentions a subscription
        // marks the profile as incomplete, though the fields that did arrive are kept.
        const std::optional<std::string> message = tag(answer, "message");
        p.incomplete = message && contains(unicode::to_lower(*message), "subscription");
    } else {
        const std::optional<std::string> sign = tag(*record, "callsign");
        p.call = sign ? unicode::to_upper(*sign) : std::string(call);
        p.name = field("nick");
        p.qth = field("qth");
        p.dxcc = field("adif");
        p.cq_zone = field("cq");
        p.itu_zone = field("itu");
        p.state = field("us_state");
        p.county = field("us_county");
    }
    p.gridsquare = model::grid_case(field("grid"));
    p.country = field("country");
    p.email = field("email");
    p.iota = field("iota");
    p.provider = std::string(label);
    p.observed_at = std::string(observed_at);
    return Reply{ReplyKind::found, std::move(p)};
}

// One deadline covers the whole exchange, which can take four requests: log-in, question, log-in,
// question. A second refusal throws instead of looping.
std::optional<Profile> Lookups::find_until(std::string_view call, std::string_view observed_at,
                                           std::optional<std::int64_t> deadline) {
    const std::string asked = unicode::to_upper(unicode::trim(call));
    if (asked.empty()) throw Error(i18n::text("podaj znak do wyszukania", "enter a call to look up"));
    std::optional<std::string> kept = key();
    const std::string first = kept ? *kept : login(deadline);
    Reply reply = ask(first, asked, observed_at, deadline);
    if (reply.kind == ReplyKind::session_refused) {
        const std::string fresh = login(deadline);
        reply = ask(fresh, asked, observed_at, deadline);
        if (reply.kind == ReplyKind::session_refused)
            throw Error(i18n::format("{} odrzuca sesję mimo logowania", "{} rejects the session despite signing in",
                                     label()));
    }
    if (reply.kind == ReplyKind::found) return std::move(reply.profile);
    return std::nullopt;
}

// ---- the parallel search ------------------------------------------------------------

namespace {

// Many senders, one receiver; once the receiver has returned, sends are dropped.
struct Channel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Found> messages;  // under mutex
    std::size_t senders = 0;     // under mutex
    bool closed = false;         // under mutex

    // Every worker calls this exactly once, with no message when it has nothing to report, because
    // the call also signs it off from `senders`. The receiver stops waiting when that count
    // reaches zero.
    void send(std::optional<Found> message) {
        {
            std::lock_guard lock(mutex);
            if (message && !closed) messages.push_back(std::move(*message));
            --senders;
        }
        arrived.notify_one();
    }
};

std::string timeout_message() {
    return i18n::text("Katalog nie odpowiedział w ciągu 3 sekund.", "The directory did not respond within 3 seconds.");
}

bool has_data(const Profile& p) {
    for (const SourcedField& f : SOURCED_FIELDS)
        if (!(p.*f.member).empty()) return true;
    return false;
}

}  // namespace

std::optional<SourcedProfile> find_parallel(const std::vector<std::shared_ptr<Lookups>>& sessions,
                                            std::string_view call, std::string_view observed_at,
                                            std::chrono::milliseconds limit, const Monotonic& clock,
                                            std::shared_ptr<InFlight> in_flight) {
    const Monotonic now = clock ? clock : Monotonic(&steady_nanos);
    const std::int64_t start = now();
    // Counted on `clock`, while each session compares it with its own clock, so both must share
    // the same starting point.
    const std::int64_t deadline = start + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    // The condition variable needs a real steady-clock instant, so the same length of time is
    // measured again from that clock.
    const auto steady_deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - start);

    auto channel = std::make_shared<Channel>();
    std::size_t started = 0;
    for (const std::shared_ptr<Lookups>& session : sessions) {
        {
            std::lock_guard lock(channel->mutex);
            // Counted before the thread exists: a quick worker could otherwise sign off first and
            // take the unsigned count below zero.
            ++channel->senders;
        }
        if (in_flight) {
            std::lock_guard lock(in_flight->mutex);
            ++in_flight->count;
        }
        try {
            // The worker is detached and may outlive this call, so it owns copies of the texts and
            // shares the session, the channel and the counter.
            std::thread([session, channel, in_flight, call = std::string(call),
                         observed = std::string(observed_at), deadline] {
                std::optional<Found> result;
                try {
                    result = Found(session->find_until(call, observed, deadline));
                } catch (const Error& e) {
                    result = Found(e);
                } catch (...) {
                    // Sends nothing: the search treats the directory as silent.
                }
                channel->send(std::move(result));
                if (in_flight) {
                    std::lock_guard lock(in_flight->mutex);
                    if (--in_flight->count == 0) in_flight->idle.notify_all();
                }
            }).detach();
            ++started;
        } catch (const std::system_error&) {
            // No thread for this directory: the search goes on with the others.
            {
                std::lock_guard lock(channel->mutex);
                --channel->senders;
            }
            if (in_flight) {
                std::lock_guard lock(in_flight->mutex);
                if (--in_flight->count == 0) in_flight->idle.notify_all();
            }
        }
    }

    std::optional<SourcedProfile> merged;
    std::optional<Error> first_error;
    bool answered = false;
    std::size_t received = 0;
    while (received < started) {
        std::unique_lock lock(channel->mutex);
        // The condition is tested before the time, so messages already queued at the deadline are
        // still taken.
        channel->arrived.wait_until(lock, steady_deadline,
                                    [&] { return !channel->messages.empty() || channel->senders == 0; });
        // Empty here means that the time ran out or that the remaining workers ended without a
        // message.
        if (channel->messages.empty()) break;
        Found message = std::move(channel->messages.front());
        channel->messages.pop_front();
        lock.unlock();
        ++received;
        if (Error* e = std::get_if<Error>(&message)) {
            if (!first_error) first_error = std::move(*e);
            continue;
        }
        // "Not known" and a profile without data also count as answers, although they add nothing
        // to the merge.
        answered = true;
        std::optional<Profile>& profile = std::get<std::optional<Profile>>(message);
        if (!profile || !has_data(*profile)) continue;
        SourcedProfile sourced = SourcedProfile::of(std::move(*profile));
        if (!merged)
            merged = std::move(sourced);
        else
            (void)merged->complete(sourced);
    }
    {
        std::lock_guard lock(channel->mutex);
        // Late workers still sign off but their results are dropped, so nothing gathers in a queue
        // that is no longer read.
        channel->closed = true;
        channel->messages.clear();
    }
    if (received < started && !first_error) first_error = Error(timeout_message());
    // Any answer outweighs the failures: one directory failing and the other not knowing the call
    // gives none, not an exception. Without an answer the first failure is thrown, and with no
    // worker started the result is none.
    if (answered) return merged;
    if (first_error) throw *first_error;
    return std::nullopt;
}

}  // namespace kelvorn::lookup
