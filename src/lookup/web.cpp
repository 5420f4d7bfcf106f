/*
 * Performs the blocking GETs behind lookup::Http and turns their answers into UTF-8 text. The Web
 * methods pick a time limit and a cap, fetch runs the transfer and maps a failed report to one
 * error message, and decoded takes the charset from the header and converts the body. Http::raw
 * stops after fetch. Nothing is kept between calls, so the functions share only constants.
 */
#include <algorithm>
#include <cstring>
#include <exception>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "lookup/http.hpp"

namespace kelvorn::lookup {

namespace {

constexpr std::size_t MIB = 1024 * 1024;

bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) noexcept {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Header parameter names ignore case; only ASCII letters are folded, so the locale plays no part.
bool is_charset_name(std::string_view name) noexcept {
    constexpr std::string_view CHARSET = "charset";
    if (name.size() != CHARSET.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != CHARSET[i]) return false;
    }
    return true;
}

}  // namespace

std::string status_message(long status) {
    const std::string text = http::status_text(status);
    return i18n::format("usługa odpowiedziała {}", "the service answered {}", text);
}

std::string size_message(std::size_t cap) {
    return i18n::format("odpowiedź usługi przekracza {} MiB", "the service response exceeds {} MiB", cap / MIB);
}

std::string interrupted_message() {
    return i18n::text("zapytanie do usługi zostało przerwane", "the request to the service was interrupted");
}

unicode::Charset charset_of(std::string_view content_type) noexcept {
    for (char c : content_type)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return unicode::Charset::utf8;
    // The first piece is the media type; a charset standing there is no parameter.
    const std::size_t first = content_type.find(';');
    if (first == std::string_view::npos) return unicode::Charset::utf8;
    std::string_view rest = content_type.substr(first + 1);
    for (;;) {
        const std::size_t next = rest.find(';');
        const std::string_view piece = rest.substr(0, next);
        const std::size_t eq = piece.find('=');
        // For text/html; Charset="iso-8859-2" the name matches despite its capital, and the label
        // is looked up without its quotes.
        if (eq != std::string_view::npos && is_charset_name(trimmed(piece.substr(0, eq)))) {
            std::string_view label = trimmed(piece.substr(eq + 1));
            while (!label.empty() && label.front() == '"') label.remove_prefix(1);
            while (!label.empty() && label.back() == '"') label.remove_suffix(1);
            // An unknown label does not end the search: a later charset parameter may still name a
            // known one.
            if (std::optional<unicode::Charset> known = unicode::charset_of_label(label)) return *known;
        }
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    return unicode::Charset::utf8;
}

RawAnswer fetch(std::string_view url, std::chrono::milliseconds limit, std::size_t cap) {
    try {
        // The URL may hold a password: its copy, with the NUL libcurl needs,
        // is wiped when the call ends.
        base::SecretBuffer text(url.size() + 1);
        // The copy is skipped for an empty URL, whose view may hold a null pointer.
        if (!url.empty()) std::memcpy(text.data(), url.data(), url.size());
        text.data()[url.size()] = 0;

        http::Exchange e;
        e.url = http::TerminatedText::before_nul(text.view().substr(0, url.size()));
        // Only the lower bound is set here; an upper one is the caller's choice, which is how
        // download gets its 120 s.
        e.timeout = std::max(limit, std::chrono::milliseconds(1));
        e.max_bytes = cap;
        http::Report r = http::transfer(e);
        // The order decides the message when several apply: status, then cap, then transport
        // error.
        if (r.refused_status) throw Error(status_message(r.status));
        if (r.over_cap) throw Error(size_message(cap));
        if (!r.error.empty()) throw Error(r.error);
        return RawAnswer{std::move(r.body), std::move(r.content_type)};
    } catch (const Error&) {
        // Passed on unchanged, or the handler below would replace its message with the general
        // one.
        throw;
    } catch (...) {
        throw Error(interrupted_message());
    }
}

std::string decoded(const RawAnswer& answer) {
    try {
        return unicode::decode_replacing(answer.body, charset_of(answer.content_type));
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error(interrupted_message());
    }
}

RawAnswer Http::raw(std::string_view url, std::chrono::milliseconds limit, std::size_t cap) {
    return fetch(url, limit, cap);
}

std::string Web::get(std::string_view url) { return decoded(fetch(url, SHORT_LIMIT, ANSWER_CAP)); }

std::string Web::get_with_timeout(std::string_view url, std::chrono::milliseconds limit) {
    // A limit of 20000 ms becomes 8000, and one of 0 or less becomes 1.
    return decoded(fetch(url, std::clamp(limit, std::chrono::milliseconds(1), SHORT_LIMIT), ANSWER_CAP));
}

std::string Web::download(std::string_view url, std::size_t cap) { return decoded(fetch(url, LONG_LIMIT, cap)); }

}  // namespace kelvorn::lookup
