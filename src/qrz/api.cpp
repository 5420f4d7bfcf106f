/*
 * Sends form requests to the QRZ logbook service and turns the replies into named fields or
 * readable errors. exchange() puts the key and action in front of the caller's fields, has the
 * transport post them, and parses the text with parse_answer(); it does not judge the outcome.
 * That is left to verdict(), which returns an accepted answer and throws for the rest. Text from
 * the service can repeat the key, so verdict() and echoed() mask it with redact() before they
 * shorten it for a message. Web is the transport that does the real HTTP work.
 */
#include "qrz/api.hpp"

#include <chrono>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <optional>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

constexpr std::chrono::milliseconds TOTAL_LIMIT{25000};
constexpr std::string_view PLACEHOLDER = "[klucz]";

std::string too_large() { return i18n::text("Odpowiedź QRZ jest za duża.", "The QRZ response is too large."); }

bool name_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value -1 marks a character that is no hex digit; form_decode tests for it before it combines
// two digits.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty `what` never matches; without that, redact() would advance by zero bytes and loop
// forever on an empty key. `at` must not exceed the text's size, or the unsigned subtraction wraps
// round; redact() calls this with an index inside the text.
bool same_nocase_at(std::string_view text, std::size_t at, std::string_view what) noexcept {
    if (what.empty() || text.size() - at < what.size()) return false;
    for (std::size_t i = 0; i < what.size(); ++i)
        if (ascii_lower(text[at + i]) != ascii_lower(what[i])) return false;
    return true;
}

// Undoes form encoding in one pass: "a%2Bb+c" becomes "a+b c", and the decoded "+" is not looked
// at again. The result can hold arbitrary bytes, so parse_answer checks it for UTF-8 afterwards.
std::string form_decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A page of records is mostly plain text: it goes over in runs.
        const std::size_t special = raw.find_first_of("+%", i);
        if (special == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, special - i));
        i = special;
        const char c = raw[i];
        if (c == '+') {
            // A percent sign without two hex digits after it is kept as an ordinary character, so
            // "5%" and "%zz" come through unchanged instead of failing the answer.
            out += ' ';
        } else if (i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The code point of "&#digits;" (an optional "+" first), when it names a character.
std::optional<std::uint32_t> decimal_reference(std::string_view digits) noexcept {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping here keeps the next multiplication far inside 64 bits, however many digits
        // follow.
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    // Numbers past the last code point and the surrogate range D800 to DFFF name no character. The
    // caller then leaves the reference in the text as it stands.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Replaces five named references and the decimal ones in a single pass, so its output is never
// unescaped twice: "&amp;lt;" gives "&lt;", not "<".
std::string html_unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '&') {
            // The text up to the next reference goes over at once.
            const std::size_t amp = raw.find('&', i);
            const std::size_t end = amp == std::string_view::npos ? raw.size() : amp;
            out.append(raw.substr(i, end - i));
            i = end;
            continue;
        }
        const std::size_t semi = raw.find(';', i + 1);
        if (semi != std::string_view::npos) {
            const std::string_view ref = raw.substr(i, semi - i + 1);
            std::optional<std::string_view> plain;
            if (ref == "&lt;") plain = "<";
            else if (ref == "&gt;") plain = ">";
            else if (ref == "&amp;") plain = "&";
            else if (ref == "&quot;") plain = "\"";
            else if (ref == "&apos;" || ref == "&#39;") plain = "'";
            if (plain) {
                out += *plain;
                i = semi + 1;
                continue;
            }
            // More than 3 bytes means that something stands between "&#" and ";". For "&#65;", 5
            // bytes long, the substring is "65" and the result is "A". A hex form such as "&#x41;"
            // fails the digit test and stays as text.
            if (ref.size() > 3 && ref[1] == '#')
                if (auto cp = decimal_reference(ref.substr(2, ref.size() - 3))) {
                    base::append_utf8(out, *cp);
                    i = semi + 1;
                    continue;
                }
        }
        // Just the "&" is copied when nothing matched, and scanning resumes right after it. In "a
        // & b &lt;" the first "&" pairs with the distant ";" and is no known reference, yet the
        // real one behind it is still found.
        out += raw[i++];
    }
    return out;
}

// The first `limit` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut falls
        // before a first byte. With a limit of 2, "aéb" is cut at "b" and gives "aé", which is 3
        // bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return text.substr(0, i);
        ++count;
    }
    return text;
}

}  // namespace

std::string endpoint() { return "https://" + http::qrz_logbook_host() + "/api"; }

std::string encode(std::string_view text) { return http::form_encode(text); }

// Measures the encoded form first and then writes it into a buffer of exactly that size, so the
// key is not left behind in outgrown buffers. KEY=AB&ACTION=STATUS takes 6 + 1 + 13 = 20 bytes.
// Both passes must count the same separators and use matching encoders, because the writing pass
// has no bounds check of its own.
base::SecretBuffer Web::post(const Form& form) {
    std::size_t size = 0;
    for (const FormPair& p : form)
        size += (size ? 1 : 0) + http::form_encoded_size(p.name) + 1 + http::form_encoded_size(p.value.view());
    // The body holds the key in clear: it is wiped when the call ends.
    base::SecretBuffer body(size);
    char* out = reinterpret_cast<char*>(body.data());
    bool first = true;
    for (const FormPair& p : form) {
        if (!first) *out++ = '&';
        first = false;
        out = http::form_encode_to(p.name, out);
        *out++ = '=';
        out = http::form_encode_to(p.value.view(), out);
    }
    const std::string url = endpoint();
    http::Exchange e;
    e.method = http::Method::post;
    e.url = http::TerminatedText(url);
    // The request borrows the body as a view, so `body` has to stay alive and unchanged until
    // transfer() has returned.
    e.body = body.view();
    e.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    e.timeout = TOTAL_LIMIT;
    e.max_bytes = ANSWER_CAP;
    http::Report r = http::transfer(e);
    if (r.refused_status)
        throw Error(i18n::format("QRZ zwrócił błąd HTTP {}.", "QRZ returned HTTP error {}.", r.status));
    // The order of these tests chooses the message: a report that is over the cap and also carries
    // an error is told as too large, not as incomplete.
    if (r.over_cap) throw Error(too_large());
    if (!r.error.empty()) {
        // With no status seen, the service never began to answer; with one, the answer broke off
        // on the way.
        if (!r.status_seen)
            throw Error(i18n::text("Nie można połączyć się z QRZ. Spróbuj ponownie.", "Cannot connect to QRZ. Try again."));
        throw Error(i18n::text("Niepełna odpowiedź QRZ.", "Incomplete QRZ response."));
    }
    if (r.status < 200 || r.status > 299)
        throw Error(i18n::format("QRZ zwrócił błąd HTTP {}.", "QRZ returned HTTP error {}.", r.status));
    // The body grew without leaving copies behind (the transport wipes what it
    // outgrows); this is its one copy, and the report's bytes are wiped now.
    base::SecretBuffer answer(std::string_view(r.body));
    ::explicit_bzero(r.body.data(), r.body.size());
    // This covers the bytes as sent. Percent escapes can still decode to invalid UTF-8, which
    // parse_answer checks for each form-decoded value.
    if (!base::valid_utf8(answer.view()))
        throw Error(i18n::text("Nieprawidłowe kodowanie odpowiedzi QRZ.", "Invalid QRZ response encoding."));
    return answer;
}

// Splits the reply at "&" while allowing for values that contain a bare "&" themselves. In
// "RESULT=OK&ADIF=&lt;call:2&gt;AB" the pieces "lt;call:2" and "gt;AB" have no valid name, so they
// rejoin ADIF, whose value becomes "&lt;call:2&gt;AB" and is then unescaped to "<call:2>AB". An
// empty reply gives an empty Answer, which verdict() reports as having no result.
Answer parse_answer(std::string_view text) {
    if (text.size() > ANSWER_CAP) throw Error(too_large());
    text = unicode::trim(text);
    struct Raw {
        std::string_view name;
        std::string_view value;
    };
    std::vector<Raw> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = piece.find('=');
        // A name is one or more letters, digits or underscores before the first "=". A piece like
        // "gt;x=1" has an "=", but the ";" in front of it shows that it continues a value.
        bool named = eq != std::string_view::npos && eq > 0;
        for (std::size_t i = 0; named && i < eq; ++i) named = name_char(piece[i]);
        if (named) {
            fields.push_back(Raw{piece.substr(0, eq), piece.substr(eq + 1)});
        } else if (!fields.empty()) {
            // An "&" and a piece that names nothing belong to the value before:
            // it runs on in the text up to the end of this piece.
            std::string_view& value = fields.back().value;
            // Both views point into the same text, so extending the length takes in the "&"
            // between them without a copy. Empty pieces count too: "A=1&&B=2" gives A the value
            // "1&".
            value = std::string_view(value.data(), static_cast<std::size_t>(piece.data() + piece.size() - value.data()));
        } else if (!piece.empty()) {
            throw Error(i18n::text("Nieprawidłowa odpowiedź QRZ.", "Invalid QRZ response."));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    Answer answer;
    for (Raw& f : fields) {
        std::string name(f.name);
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string value;
        // An ADIF value with "&lt;" in it is HTML-escaped, not form-encoded. Sending it through
        // form_decode would turn each "+" in the records into a space and leave the references
        // standing.
        if (name == "ADIF" && f.value.find("&lt;") != std::string::npos) {
            value = html_unescape(f.value);
        } else {
            value = form_decode(f.value);
            // Form decoding can build any byte, so its result is checked. The ADIF branch copies
            // text and adds whole characters, and so relies on the input already being UTF-8, as
            // Web::post ensures.
            if (!base::valid_utf8(value)) throw Error(i18n::text("Nieprawidłowe kodowanie QRZ.", "Invalid QRZ encoding."));
        }
        // Names are upper-cased before they are inserted, so "result" and "RESULT" in one reply
        // count as a repeat and are refused instead of one silently winning.
        if (!answer.emplace(std::move(name), std::move(value)).second)
            throw Error(i18n::text("Powtórzone pole odpowiedzi QRZ.", "Repeated QRZ response field."));
    }
    return answer;
}

// Returns the parsed fields whatever RESULT says, so a caller that needs success passes them on to
// verdict(). The extra fields are taken by value and moved into the form, which avoids copying
// secret buffers.
Answer exchange(Http& transport, std::string_view key, std::string_view action, Form further) {
    Form form;
    form.reserve(2 + further.size());
    form.push_back(FormPair{"KEY", base::SecretBuffer(key)});
    form.push_back(FormPair{"ACTION", base::SecretBuffer(action)});
    for (FormPair& p : further) form.push_back(std::move(p));
    const base::SecretBuffer text = transport.post(form);
    return parse_answer(text.view());
}

// Masks the key wherever it appears, ignoring ASCII case, both as given and without its hyphens.
// For the key "AB-CD", the text "bad key abcd" becomes "bad key [klucz]".
std::string redact(std::string_view text, std::string_view key) {
    std::string bare;
    for (char c : key)
        if (c != '-') bare += c;
    // A key without hyphens equals its bare form, so a second search would find nothing new; a key
    // made of hyphens alone leaves no bare form to look for.
    const bool second = !bare.empty() && bare.size() != key.size();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // One pass for both search texts, so an inserted placeholder is never searched.
        if (same_nocase_at(text, i, key)) {
            out += PLACEHOLDER;
            i += key.size();
        } else if (second && same_nocase_at(text, i, bare)) {
            out += PLACEHOLDER;
            i += bare.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string echoed(std::string_view text, std::string_view key) { return echoed(text, key, ECHO_LIMIT); }

std::string echoed(std::string_view text, std::string_view key, std::size_t limit) {
    // Masking has to come before the cut. Cutting first could leave the front part of a key at the
    // end of the text, where it no longer matches the whole key and would be shown.
    const std::string masked = redact(text, key);
    // A value that is not UTF-8 never reaches here (the parser refuses it);
    // the cut only keeps whole characters.
    return std::string(first_characters(masked, limit));
}

// Takes the answer by value and hands it back when RESULT is exactly "OK"; the other outcomes
// throw. The reason is prepared first because several of the errors below use it.
Answer verdict(Answer answer, std::string_view key) {
    std::string reason;
    if (auto it = answer.find("REASON"); it != answer.end()) {
        std::string masked = redact(it->second, key);
        std::string_view r = masked;
        // The reason may wrap the useful words in labels. From "x REASON: invalid api key
        // EXTENDED: y" the last "REASON:", 7 bytes long, and all before it go, then "EXTENDED:"
        // and what follows, and trimming leaves "invalid api key".
        if (const std::size_t at = r.rfind("REASON:"); at != std::string_view::npos) r = r.substr(at + 7);
        if (const std::size_t at = r.find("EXTENDED:"); at != std::string_view::npos) r = r.substr(0, at);
        r = unicode::trim(r);
        reason = std::string(first_characters(r, ECHO_LIMIT));
    }
    const auto result = answer.find("RESULT");
    if (result == answer.end())
        throw Error(i18n::text("QRZ odpowiedział bez wyniku. Spróbuj ponownie.",
                               "QRZ answered without a result. Try again."));
    // Field names were upper-cased by the parser but values were not, so this comparison is exact
    // and "ok" does not count as success. A REASON sent along with "OK" is ignored here.
    if (result->second == "OK") return answer;
    if (result->second == "AUTH") {
        if (reason.empty())
            throw Error(i18n::text(
                "QRZ odmówił dostępu. Logbook API wymaga aktywnego abonamentu QRZ (XML lub wyższego) właściciela "
                "dziennika.",
                "QRZ refused access. The Logbook API needs an active QRZ subscription (XML or higher) of the "
                "logbook's owner."));
        // The lower-case copy serves the search alone; the message further down quotes the reason
        // in its original case.
        std::string lower = reason;
        for (char& c : lower) c = ascii_lower(c);
        if (lower.find("invalid api key") != std::string::npos) {
            const std::string host = http::qrz_logbook_host();
            throw Error(i18n::format(
                "QRZ nie rozpoznał klucza. Skopiuj klucz API z ustawień dziennika na {} — to nie jest hasło do QRZ "
                "ani klucz wyszukiwania XML.",
                "QRZ did not recognise the key. Copy the API key from the logbook settings at {} — it is not your "
                "QRZ password or XML lookup key.",
                host));
        }
        throw Error(i18n::format(
            "QRZ odmówił dostępu ({}). Logbook API wymaga aktywnego abonamentu QRZ (XML lub wyższego) właściciela "
            "dziennika.",
            "QRZ refused access ({}). The Logbook API needs an active QRZ subscription (XML or higher) of the "
            "logbook's owner.",
            reason));
    }
    // Other results than "OK" and "AUTH" end here with the service's own words, already masked and
    // shortened above.
    if (!reason.empty()) throw Error("QRZ: " + reason);
    // The value as QRZ sent it, masked and cut like the reason: it could echo
    // the key, and one answer may be 8 MiB.
    throw Error(i18n::format("QRZ odrzucił zapytanie ({}) i nie podał powodu.",
                             "QRZ turned the request down ({}) without saying why.", echoed(result->second, key)));
}

}  // namespace kelvorn::qrz
