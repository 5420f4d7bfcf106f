#pragma once
// The activators on the air now, from the POTA activator feed and the WWFF spot
// feed: each feed body becomes rows of one shape (stale, off-band and closed
// spots dropped) and the rows of all feeds merge into one list, newest first,
// a station spotted by both services listed once with the references of both.
// Everything but `read` is pure computation on text with the time passed in.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::lookup {
class Http;
}

namespace kelvorn::heard {

// The feed to read; written "pota" / "wwff".
enum class Source : std::uint8_t { pota, wwff };
// Only "pota" and "wwff" (or a one-key map of either name holding null).
Source read_source(json::Input& in);
std::vector<Source> read_sources(json::Input& in);
// "POTA" / "WWFF": the name a failed feed is reported under.
std::string_view name_of(Source source) noexcept;

// The addresses of the feeds, each made here alone from its host setting
// (http::pota_host, http::wwff_host); "" when the build names no host.
inline constexpr std::string_view POTA_FEED_PATH = "/spot/activator";
inline constexpr std::string_view WWFF_FEED_PATH = "/static/spots.json";
std::string feed_url(Source source);
// "the POTA spot service is not configured in this build", in the current language.
std::string not_configured(Source source);

struct HeardReference {
    std::string program;  // "POTA" or "WWFF"
    std::string code;
    std::string name;

    void write(json::Writer& w) const;
    friend bool operator==(const HeardReference&, const HeardReference&) = default;
};

struct Heard {
    std::string call;
    std::uint64_t frequency_hz = 0;
    std::string band;
    std::string mode;
    std::int64_t at = 0;  // seconds since 1970
    std::vector<HeardReference> references;
    std::string place;
    std::string comment;

    void write(json::Writer& w) const;
    friend bool operator==(const Heard&, const Heard&) = default;
};

struct Failed {
    std::string source;  // "POTA" or "WWFF"
    std::string error;   // the failure's outermost message

    void write(json::Writer& w) const;
    friend bool operator==(const Failed&, const Failed&) = default;
};

struct HeardSpots {
    std::vector<Heard> spots;
    std::vector<Failed> failed;
    std::int64_t at = 0;

    void write(json::Writer& w) const;
};

// The text of one member of a feed item: a string trimmed, a number's decimal
// text; "" for anything else and for a missing member.
std::string text(const json::Value& item, std::string_view member);

// A frequency in kilohertz as text ("14074.5", "+7150"): finite and above 0, in
// whole hertz (halves away from zero, capped at the largest 64-bit value).
std::optional<std::uint64_t> frequency_of(std::string_view khz) noexcept;

struct Kept {
    std::string band;
    std::uint64_t frequency_hz = 0;
    std::int64_t at = 0;
    friend bool operator==(const Kept&, const Kept&) = default;
};
// The keep test of one spot: a frequency inside a band, a time, a call, at most
// an hour old (a time ahead of `now` passes), no word QRT in the comment.
std::optional<Kept> kept(std::string_view call, std::optional<std::uint64_t> frequency_hz,
                         std::optional<std::int64_t> at, std::string_view comment, std::int64_t now);

// The rows of one feed body, in feed order. A body that is not a JSON array
// fails with the message "POTA" (or "WWFF") over the reader's error; a bad item
// never fails the feed.
std::vector<Heard> pota(std::string_view body, std::int64_t now);
std::vector<Heard> wwff(std::string_view body, std::int64_t now);

// One list, newest first, each station and frequency (within 1,000 Hz) once,
// POTA references before the others.
std::vector<Heard> merge(std::vector<std::vector<Heard>> feeds);

// Reads the feeds in the order given (a source named twice is read twice), on
// the calling thread; never fails: a feed that cannot be fetched or read, or
// whose host the build does not name (then nothing is asked), is listed in
// `failed` and the other feed's spots stay.
HeardSpots read(std::span<const Source> sources, lookup::Http& http, std::int64_t now);

}  // namespace kelvorn::heard
