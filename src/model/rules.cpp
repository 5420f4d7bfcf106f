/*
 * Decides whether a shared setting or a published route may be accepted, and which of two versions
 * is the older. The validate methods return quietly or throw an Error with a fixed message. Times
 * go through one parser, version_instant, so a record's time is accepted exactly when the ordering
 * can read it as an instant.
 */
#include "model/rules.hpp"

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "relay_route/relay_route.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::model {

namespace {

constexpr std::string_view PROGRAM_PREFIX = "program:";
constexpr std::string_view PLACE_PREFIX = "preset_place:";
constexpr std::string_view DEVICE_NAME_PREFIX = "device_name:";

constexpr std::size_t MAX_KEY_BYTES = 128;
constexpr std::size_t MAX_VALUE_CHARACTERS = 64;
constexpr std::size_t MAX_DEVICE_NAME_BYTES = 64;

[[noreturn]] void refuse(std::string_view message) { throw Error(std::string(message)); }

bool key_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
}

// Turns the parser's Error into an empty result, so callers can treat "not a UUID" as an answer
// instead of a failure.
std::optional<base::Uuid> uuid_of(std::string_view text) {
    try {
        return base::Uuid::parse(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<VersionInstant> version_instant(std::string_view text) noexcept {
    // The function is noexcept, so an exception leaving it would end the program; hence the wide
    // catch.
    try {
        const base::DateTime t = base::parse_rfc3339(text);
        return VersionInstant{t.unix_seconds, t.nanoseconds};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_version_time(std::string_view text) noexcept { return version_instant(text).has_value(); }

bool earlier_version(const VersionKey& a, const VersionKey& b) noexcept {
    const std::optional<VersionInstant> at = version_instant(a.updated_at);
    const std::optional<VersionInstant> bt = version_instant(b.updated_at);
    // With one readable time, the unreadable one is the earlier. With two,
    // "2024-01-01T01:00:00+01:00" and "2024-01-01T00:00:00Z" are the same instant, so device and
    // digest decide.
    if (at.has_value() != bt.has_value()) return !at.has_value();
    if (at && *at != *bt) return *at < *bt;
    if (!at && a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
    return std::tie(a.device, a.digest) < std::tie(b.device, b.digest);
}

std::optional<ProgramKey> program_setting(std::string_view key) noexcept {
    if (!starts_with(key, PROGRAM_PREFIX)) return std::nullopt;
    std::string_view rest = key.substr(PROGRAM_PREFIX.size());
    // The first colon must stand right after 64 digest bytes; the code then starts at 65 and may
    // be empty.
    if (rest.find(':') != 64) return std::nullopt;
    std::string_view digest = rest.substr(0, 64);
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    std::string_view code = rest.substr(65);
    if (code.size() > 32) return std::nullopt;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/')) return std::nullopt;
    return ProgramKey{digest, code};
}

void SettingRecord::validate() const {
    if (key.empty() || key.size() > MAX_KEY_BYTES) refuse("invalid logbook setting");
    for (char c : key)
        if (!key_byte(c)) refuse("invalid logbook setting");

    if (starts_with(key, PLACE_PREFIX)) {
        // A bad suffix is refused here, unlike after the device name prefix, where it leaves an
        // ordinary key.
        bool place_ok = uuid_of(std::string_view(key).substr(PLACE_PREFIX.size())).has_value() &&
                        (value == "everywhere" || uuid_of(value).has_value());
        if (!place_ok) refuse("invalid profile place");
    }

    // Only a UUID after the prefix makes a name key; anything else there is an
    // ordinary key, so a typo cannot lock a device out of its own setting space.
    bool device_name = false;
    if (starts_with(key, DEVICE_NAME_PREFIX)) {
        if (auto named = uuid_of(std::string_view(key).substr(DEVICE_NAME_PREFIX.size()))) {
            if (*named != device) refuse("a device can rename only itself");
            device_name = true;
        }
    }

    // This limit counts characters, the one for device names below counts bytes: 40 two-byte
    // letters pass here but, at 80 bytes, are refused as a device name.
    if (unicode::trim(value).empty() || unicode::count_characters(value) > MAX_VALUE_CHARACTERS)
        refuse("invalid logbook setting value");
    // A key that only resembles a program key yields nothing from program_setting and may hold any
    // ordinary value.
    if (program_setting(key) && value != "on" && value != "off" && value != "removed")
        refuse("invalid logbook setting value");
    if (key == "listener" && value != "yes") refuse("invalid logbook setting value");
    if (device_name && (value.size() > MAX_DEVICE_NAME_BYTES || unicode::trim(value).size() != value.size()))
        refuse("invalid logbook setting value");

    if (!is_version_time(updated_at)) refuse("invalid setting timestamp");
}

void RouteRecord::validate() const {
    // The result is not used, so an address can be refused here only by an exception.
    relay_route::check_published(address);
    if (!is_version_time(updated_at)) refuse("invalid route timestamp");
}

}  // namespace kelvorn::model
