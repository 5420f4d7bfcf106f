#pragma once
// The call-sign directory accounts of a logbook (passwords only in secure
// storage) and the per-call cache of looked-up profiles, both in meta rows.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {

enum class LookupProvider { qrz, ham_qth };

struct LookupAccount {
    LookupProvider provider = LookupProvider::qrz;
    std::string username;
    base::Uuid secret;  // names the secure-storage entry that holds the password

    // Skips members it does not know, so older programs read newer lists.
    static LookupAccount read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const LookupAccount&, const LookupAccount&) = default;
};

inline constexpr std::uint32_t CACHED_PROFILE_VERSION = 2;

// The profile is kept as the directory answer's JSON (with its "call" and
// "observed_at"); the lookup module owns its fields.
struct CachedProfile {
    std::uint32_t version = CACHED_PROFILE_VERSION;
    json::Value profile;
    std::map<std::string, std::string> sources;  // ADIF field name to the source of its value

    static CachedProfile read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const CachedProfile&, const CachedProfile&) = default;
};

}  // namespace kelvorn::store
