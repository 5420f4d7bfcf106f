/*
 * Turns a spot form into a POTA post and the post's result into a verdict. The function pota at
 * the end drives it: it gathers the form's problems, builds the body, and only when asked to send
 * and with no problems hands the compact JSON to a Post. Web carries that out over HTTP and sorts
 * the result by how far the request got, and judge turns that into an outcome, drawing the
 * service's words from the answer through message. Nothing is kept between calls. Checks and body
 * each start from the same normalised copy, so what was checked is what is posted.
 */
#include "spotting/spotting.hpp"

#include <array>
#include <utility>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "heard/heard.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lookup/http.hpp"
#include "unicode/charset.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::spotting {

namespace {

// The position of each entry is the index that Spot::read switches on, so reordering or inserting
// a field here means changing the cases there too.
constexpr std::array<json::FieldRule, 6> SPOT_FIELDS{{
    {"activator", true, false},
    {"spotter", true, false},
    {"frequency_hz", true, false},
    {"mode", true, false},
    {"reference", true, false},
    {"comment", false, false},
}};
constexpr json::RecordShape SPOT_SHAPE{"struct Spot", SPOT_FIELDS, true, true};

constexpr std::chrono::milliseconds CONNECT_LIMIT{8000};
constexpr std::chrono::milliseconds TOTAL_LIMIT{15000};

// Plain ASCII range tests, independent of the locale: the bytes of a non-ASCII letter fail all
// three, so a call or reference containing one is refused.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) noexcept { return is_upper(c) || (c >= 'a' && c <= 'z'); }

// The first `count` characters of `text` (an ill-formed part counting as one).
std::string first_characters(std::string_view text, std::size_t count) {
    // next_character moves pos past one whole character, so the cut never falls inside a
    // multi-byte sequence; a text shorter than count comes back whole.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) (void)unicode::next_character(text, pos);
    return std::string(text.substr(0, pos));
}

std::string no_connection() {
    return i18n::text("Brak połączenia z POTA — spot nie został wysłany.",
                      "No connection to POTA — the spot was not sent.");
}

std::string fate_unknown() {
    return i18n::text("Nie wiadomo, czy spot dotarł: połączenie urwało się po wysłaniu.",
                      "It is not known whether the spot arrived: the connection broke after sending.");
}

// A member that is not a string, such as a nested object, gives no readable words, so the whole
// body stands in for it.
std::string text_of(const json::Value& member, std::string_view whole) {
    return member.is_string() ? member.as_string() : std::string(whole);
}

std::string_view status_name(Outcome::Status s) noexcept {
    switch (s) {
        case Outcome::Status::accepted: return "accepted";
        case Outcome::Status::rejected: return "rejected";
        case Outcome::Status::not_sent: return "not_sent";
        case Outcome::Status::unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "unknown";
}

}  // namespace

void PotaSpot::write(json::Writer& w) const {
    w.begin_object();
    w.member("activator", activator);
    w.member("spotter", spotter);
    w.member("frequency", frequency);
    w.member("reference", reference);
    w.member("mode", mode);
    w.member("source", source);
    w.member("comments", comments);
    w.end_object();
}

Spot Spot::read(json::Input& in) {
    Spot s;
    json::read_record(in, SPOT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(s.activator, "a string"); break;
            case 1: in.read_string(s.spotter, "a string"); break;
            case 2: s.frequency_hz = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 3: in.read_string(s.mode, "a string"); break;
            case 4: in.read_string(s.reference, "a string"); break;
            // Index 5, the comment. When the key is absent the member keeps its empty initial
            // value.
            default: in.read_string(s.comment, "a string"); break;
        }
    });
    return s;
}

// Works on a copy, leaving the form as typed. The comment is free text, so it is trimmed but keeps
// its case.
Spot Spot::normalized() const {
    Spot n;
    n.activator = unicode::to_upper(unicode::trim(activator));
    n.spotter = unicode::to_upper(unicode::trim(spotter));
    n.frequency_hz = frequency_hz;
    n.mode = unicode::to_upper(unicode::trim(mode));
    n.reference = unicode::to_upper(unicode::trim(reference));
    n.comment = std::string(unicode::trim(comment));
    return n;
}

// The checks don't stop at the first failure, so the operator sees everything to correct at once.
// An empty result is what lets pota send.
std::vector<std::string> Spot::problems() const {
    const Spot n = normalized();
    std::vector<std::string> out;
    if (!plausible_call(n.activator)) out.push_back(i18n::text("Podaj znak aktywatora.", "Enter the activator's call."));
    if (!plausible_call(n.spotter)) out.push_back(i18n::text("Podaj znak spotującego.", "Enter the spotter's call."));
    if (!bands::for_frequency(n.frequency_hz))
        out.push_back(i18n::text("Częstotliwość nie leży w żadnym paśmie.", "The frequency is not in any band."));
    if (n.mode.empty()) out.push_back(i18n::text("Wybierz emisję.", "Choose the mode."));
    if (!pota_reference(n.reference))
        out.push_back(i18n::text("Referencja POTA ma postać SP-0123.", "A POTA reference looks like SP-0123."));
    // Counted in characters after trimming, not in bytes, so accented letters cost one each;
    // exactly 200 still passes.
    if (unicode::count_characters(n.comment) > COMMENT_MAX_CHARACTERS)
        out.push_back(i18n::format("Komentarz może mieć do {} znaków.", "The comment can have up to {} characters.",
                                   COMMENT_MAX_CHARACTERS));
    return out;
}

PotaSpot Spot::pota() const {
    Spot n = normalized();
    return PotaSpot{std::move(n.activator), std::move(n.spotter), pota_frequency(n.frequency_hz),
                    std::move(n.reference), std::move(n.mode),    "kelvorn",
                    std::move(n.comment)};
}

void Outcome::write(json::Writer& w) const {
    w.begin_object();
    w.member("status", status_name(status));
    // An accepted outcome has no message member at all, rather than an empty one.
    if (status != Status::accepted) w.member("message", message);
    w.end_object();
}

std::string spot_url() {
    // An empty host gives an empty address, which pota reports as not sent without calling the
    // transport.
    const std::string host = http::pota_host();
    if (host.empty()) return {};
    return "https://" + host + std::string(SPOT_PATH);
}

bool plausible_call(std::string_view call) noexcept {
    if (call.size() < 3 || call.size() > 20) return false;
    bool digit = false, letter = false;
    for (char c : call) {
        if (is_digit(c))
            digit = true;
        else if (is_letter(c))
            letter = true;
        else if (c != '/')
            return false;
    }
    // Slashes count as neither, so "SP/" lacks a digit and "123" lacks a letter; "SP9ABC/P"
    // passes.
    return digit && letter;
}

bool pota_reference(std::string_view reference) noexcept {
    if (reference == "K-TEST") return true;
    // Splits at the first dash. A second dash lands in the number part and fails the digit test,
    // so "SP-01-23" is refused.
    const std::size_t dash = reference.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view prefix = reference.substr(0, dash), number = reference.substr(dash + 1);
    if (prefix.empty() || prefix.size() > 4 || number.size() < 4 || number.size() > 5) return false;
    for (char c : prefix)
        if (!is_upper(c) && !is_digit(c)) return false;
    for (char c : number)
        if (!is_digit(c)) return false;
    return true;
}

std::string pota_frequency(std::uint64_t hz) {
    const std::uint64_t khz = hz / 1000, rest = hz % 1000;
    std::string text = std::to_string(khz);
    // Below ten hertz both decimals would be zero, and stripping them would leave a bare trailing
    // point.
    if (rest <= 9) return text;
    const std::uint64_t tens = rest / 10;
    // Both digits are written before trailing zeros go, which keeps a leading zero: 14,074,050 Hz
    // has rest 50 and tens 5, giving "05" and "14074.05", while 14,074,500 Hz gives "50", cut to
    // "14074.5".
    std::string fraction{static_cast<char>('0' + tens / 10), static_cast<char>('0' + tens % 10)};
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return text + "." + fraction;
}

std::string message(std::string_view body) {
    // The raw body is the fallback for JSON of other kinds too, such as a number, an array or an
    // object with neither key.
    std::string found(body);
    try {
        const json::Value v = json::parse(body);
        if (v.is_string()) {
            found = v.as_string();
        } else if (v.is_object()) {
            // "message" wins when both keys are present; "error" is looked at only when it is
            // missing.
            if (const json::Value* m = v.find("message"))
                found = text_of(*m, body);
            else if (const json::Value* e = v.find("error"))
                found = text_of(*e, body);
        }
    } catch (const Error&) {
        // Not JSON: the whole body is the service's message.
    }
    // Trimmed before cutting, so leading blanks don't use up the limit.
    return first_characters(unicode::trim(found), MESSAGE_MAX_CHARACTERS);
}

// Rejected is kept for answers that clearly refuse the spot. Whatever leaves its fate open, such
// as a redirect status or a 503, ends as unknown, so the operator isn't told that it failed when
// it may have been posted.
Outcome judge(const Sent& sent) {
    if (sent.kind == Sent::Kind::not_sent) return {Outcome::Status::not_sent, sent.message};
    if (sent.kind == Sent::Kind::unknown) return {Outcome::Status::unknown, sent.message};
    const unsigned status = sent.status;
    if (status >= 200 && status <= 299) return {Outcome::Status::accepted, {}};
    if (status >= 400 && status <= 499) {
        std::string said = message(sent.body);
        // An empty or blank body, including one dropped because it broke off, would leave the
        // operator without a reason, so the status number is given instead.
        if (said.empty())
            said = i18n::format("POTA odrzuciło spot (HTTP {}).", "POTA refused the spot (HTTP {}).", status);
        return {Outcome::Status::rejected, std::move(said)};
    }
    // A 500 counts as a refusal only when its body is a JSON string with some text in it: "bad
    // reference" in quotes is rejected, while an HTML page, an object or a blank string falls
    // through to unknown.
    if (status == 500) {
        bool json_text = false;
        try {
            const json::Value v = json::parse(sent.body);
            json_text = v.is_string() && !unicode::trim(v.as_string()).empty();
        } catch (const Error&) {
        }
        if (json_text) return {Outcome::Status::rejected, message(sent.body)};
    }
    return {Outcome::Status::unknown, i18n::format("POTA odpowiedziało HTTP {}.", "POTA answered HTTP {}.", status)};
}

Sent Web::post_json(std::string_view url, std::string_view body) {
    try {
        // A string_view need not end in a null byte; this copy does, and it outlives the transfer
        // that uses it.
        const std::string address(url);
        http::Exchange e;
        e.method = http::Method::post;
        e.url = http::TerminatedText(address);
        e.body = body;
        e.headers.push_back("Content-Type: application/json");
        e.timeout = TOTAL_LIMIT;
        e.connect_timeout = CONNECT_LIMIT;
        // A broken or hostile service could stream without end: the answer is
        // read only as far as any 4,096 characters can reach.
        e.max_bytes = ANSWER_READ_CAP;
        e.over_cap = http::OverCap::keep_head;
        // Returns true whatever number it is given; weighing the status is left to judge.
        e.accept = [](long) { return true; };
        const http::Report r = http::transfer(e);
        // The order of these tests matters: first whether the request can have left, then whether
        // an answer began, and only then whether its body is whole. Each later test relies on the
        // earlier ones having passed.
        if (!r.may_have_left) return Sent::not_sent(no_connection());
        if (!r.headers_complete) return Sent::unknown(fate_unknown());
        const auto status = static_cast<std::uint16_t>(r.status);
        // A body that broke off is no answer text; a kept head is.
        if (!r.error.empty()) return Sent::answered(status, {});
        const std::string text = unicode::decode_replacing(r.body, lookup::charset_of(r.content_type));
        return Sent::answered(status, first_characters(text, ANSWER_MAX_CHARACTERS));
    } catch (...) {
        // An exception may come after the request went out, for instance while the answer is
        // decoded, so it can't be reported as not sent.
        return Sent::unknown(fate_unknown());
    }
}

json::Value pota(const Spot& spot, bool send, Post& post) {
    const std::vector<std::string> problems = spot.problems();
    // Built even when there are problems or nothing is to be sent, because the answer always shows
    // the body.
    const PotaSpot body = spot.pota();
    // Stays as constructed unless a send was attempted; a missing host counts as an attempt and
    // yields a not_sent verdict.
    json::Value outcome;
    if (send && problems.empty()) {
        const std::string url = spot_url();
        const Sent sent =
            url.empty() ? Sent::not_sent(heard::not_configured(heard::Source::pota)) : post.post_json(url, json::compact(body));
        outcome = json::to_value(judge(sent));
    }
    json::Value list = json::Value::array();
    for (const std::string& p : problems) list.push(json::Value(p));
    json::Value answer = json::Value::object();
    answer.set("body", json::to_value(body));
    answer.set("outcome", std::move(outcome));
    answer.set("problems", std::move(list));
    answer.set("server", json::Value(http::pota_host()));
    answer.set("test_server", json::Value(false));
    return answer;
}

}  // namespace kelvorn::spotting
