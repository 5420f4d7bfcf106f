#pragma once
// The answer of one call-sign lookup as the front end receives it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "lookup/profile.hpp"

namespace kelvorn::desktop {

// A cached record counts while 0 <= now - observed_at < 72 h.
inline constexpr std::int64_t LOOKUP_CACHE_LIFETIME_MS = 259'200'000;
// The directories' deadline.
inline constexpr std::chrono::milliseconds LOOKUP_LIMIT{3000};
// The cache prune runs at a facade's first cache write, then at most once an hour.
inline constexpr std::int64_t LOOKUP_PRUNE_INTERVAL_NS = 3'600'000'000'000;

struct LookupAnswer {
    std::optional<lookup::Profile> profile;
    bool cached = false;  // the whole answer came from the cache
    std::map<std::string, std::string> sources;
    std::vector<std::string> cached_fields;  // field-table order
    std::optional<std::string> cache_observed_at;

    // {profile, cached, sources, cached_fields, cache_observed_at}.
    void write(json::Writer& w) const;
};

// Whether a cached profile observed at `observed_at` is fresh at `now_millis`;
// a time that does not parse is not.
bool fresh_lookup(std::string_view observed_at, std::int64_t now_millis);

}  // namespace kelvorn::desktop
