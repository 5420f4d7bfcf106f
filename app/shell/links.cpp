/*
 * Builds the addresses that are handed to the desktop's opener, and starts that opener. The site,
 * donation and mail links take a fresh copy of the settings under a lock, so a replacement shows
 * in the next link built, and wording and page paths follow the language at the moment of the
 * call. An invitation is checked before any mail text is composed, and the variable parts of that
 * mail pass through percent_encode.
 */
#include "shell/links.hpp"

#include <fmt/core.h>

#include <mutex>

#include "base/error.hpp"
#include "base/version.hpp"
#include "bounded_process/bounded_process.hpp"
#include "i18n/i18n.hpp"
#include "relay_route/relay_route.hpp"
#include "unicode/unicode.hpp"

#ifndef KELVORN_SITE_URL
#define KELVORN_SITE_URL "https://kelvorn.example.org"
#endif
#ifndef KELVORN_DONATE_URL
#define KELVORN_DONATE_URL "https://kelvorn.example.org/donate"
#endif
#ifndef KELVORN_SUPPORT_MAIL
#define KELVORN_SUPPORT_MAIL "support@kelvorn.example.org"
#endif
#ifndef KELVORN_OSM_URL
// Not part of LinkSettings: set_link_settings does not reach it, and an empty value is not refused
// as the others are.
#define KELVORN_OSM_URL "https://www.openstreetmap.org"
#endif

namespace kelvorn::desktop {

void open_external(const std::string& target) {
    bounded_process::start_detached(bounded_process::Command("xdg-open").arg(target));
}

namespace {
std::mutex settings_mutex;
std::optional<LinkSettings> replaced_settings;

// An empty address is a build that names none: the command fails rather than
// opening "/" or a mail to nobody.
std::string required(const std::string& address, const char* polish, const char* english) {
    if (address.empty()) throw Error(i18n::text(polish, english));
    return address;
}
const char* const NO_SITE_PL = "Ta wersja programu nie ma adresu strony internetowej.";
const char* const NO_SITE_EN = "This build has no web site address.";
}  // namespace

// Returns a copy, so the caller holds no reference into replaced_settings once the lock is gone.
LinkSettings link_settings() {
    std::lock_guard lock(settings_mutex);
    if (replaced_settings) return *replaced_settings;
    return {KELVORN_SITE_URL, KELVORN_DONATE_URL, KELVORN_SUPPORT_MAIL};
}

void set_link_settings(std::optional<LinkSettings> settings) {
    std::lock_guard lock(settings_mutex);
    replaced_settings = std::move(settings);
}

std::string site_link() {
    // The path brings its own slash, so the site must be stored without a trailing one: a site S
    // gives S/en.html in English and S/ otherwise.
    return required(link_settings().site, NO_SITE_PL, NO_SITE_EN) + (i18n::english() ? "/en.html" : "/");
}

std::string download_link() {
    return required(link_settings().site, NO_SITE_PL, NO_SITE_EN) +
           (i18n::english() ? "/en.html#download" : "/#pobierz");
}

std::string support_link() {
    return required(link_settings().donate, "Ta wersja programu nie ma adresu strony wsparcia.",
                    "This build has no support page address.");
}

std::string map_copyright_link() { return std::string(KELVORN_OSM_URL) + "/copyright"; }

std::string mail_link() {
    // The subject is joined from literals and does not pass through percent_encode, which is why
    // its space is already written as %20; the version must be a string literal that needs no
    // encoding.
    return "mailto:" +
           required(link_settings().support_mail, "Ta wersja programu nie ma adresu poczty pomocy.",
                    "This build has no support mail address.") +
           "?subject=kelvorn%20" KELVORN_VERSION;
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, because a byte from 0x80 up in a signed char would be negative and index outside
    // HEX. The byte 0xC3 gives 12 and 3, so it is written as %C3.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

namespace {
// The name without control characters (below 32 and 127..159), at most 64
// characters kept, not trimmed. Ill-formed bytes cannot arrive: the name came
// through the JSON reader.
std::string clean_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0, pos = 0;
    while (pos < name.size() && kept < 64) {
        std::size_t start = pos;
        auto c = unicode::next_character(name, pos);
        if (!c) continue;
        // A dropped character does not count towards the 64: a name of 70 characters with 6
        // control characters among them keeps the other 64. The limit is in characters, so the
        // result may be longer in bytes.
        if (*c < 32 || (*c >= 127 && *c <= 159)) continue;
        out.append(name.substr(start, pos - start));
        ++kept;
    }
    return out;
}
}  // namespace

std::string invite_mail_link(std::string_view invitation, std::string_view logbook_name) {
    std::string_view trimmed = unicode::trim(invitation);
    bool valid = relay_route::is_relay_address(trimmed);
    if (valid) {
        try {
            // Called only to see whether it throws; the decoded value is not needed. Text that
            // fails either check gets the same refusal below.
            relay_route::decode_address(trimmed);
        } catch (const Error&) {
            valid = false;
        }
    }
    if (!valid)
        throw Error(i18n::text("To nie jest zaproszenie kelvorna.",
                               "This is not a kelvorn invitation."));
    std::string name = clean_name(logbook_name);
    std::string subject = i18n::format("kelvorn \u2014 zaproszenie do dziennika {}",
                                       "kelvorn \u2014 invitation to the log {}", name);
    std::string body =
        i18n::text("W kelvornie wybierz Dołączam ten komputer \u2192 Przez Internet, wklej to "
                   "zaproszenie i wpisz kod, który podam Ci osobno:",
                   "In kelvorn choose Join this computer \u2192 Over the internet, paste this "
                   "invitation and enter the code I will give you separately:");
    body += "\n\n";
    body += trimmed;
    body += "\n";
    // Encoding happens once, on the finished texts, so an & or ? in the logbook name cannot start
    // another mail field and the body's line breaks travel as %0A. The address before the ? is
    // empty, leaving the recipient to the user.
    return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

}  // namespace kelvorn::desktop
