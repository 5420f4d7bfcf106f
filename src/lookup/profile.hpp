#pragma once
// The call-sign profile records: one station as a directory answered it (or as
// several answers merged), the same with the directory each field came from,
// and their JSON forms. Unlike most readers of the system these skip keys they
// do not know, so an older program reads a newer cache row.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "store/lookup.hpp"

namespace kelvorn::lookup {

// Which directory an account belongs to: "qrz" or "ham_qth" in JSON.
using Provider = store::LookupProvider;
Provider read_provider(json::Input& in);
std::string_view provider_name(Provider provider) noexcept;
// The fixed label a directory writes into its profiles.
std::string_view provider_label(Provider provider) noexcept;

struct Profile {
    std::string call;
    std::string name;
    std::string display_name;
    std::string qth;
    std::string gridsquare;
    std::string country;
    std::string dxcc;
    std::string email;
    std::string cq_zone;
    std::string itu_zone;
    std::string state;
    std::string county;
    std::string iota;
    bool incomplete = false;
    std::string provider;     // a label, or labels joined by " + "
    std::string observed_at;  // RFC 3339 text, kept as written

    // Unknown keys skipped; the positional form of exactly sixteen values;
    // "call", "provider" and "observed_at" required.
    static Profile read(json::Input& in);
    // Keys in field order; "display_name" left out when empty.
    void write(json::Writer& w) const;
    friend bool operator==(const Profile&, const Profile&) = default;
};

// The twelve sourced fields in table order: the field key and the member.
struct SourcedField {
    std::string_view key;
    std::string Profile::*member;
};
inline constexpr std::size_t SOURCED_COUNT = 12;
extern const std::array<SourcedField, SOURCED_COUNT> SOURCED_FIELDS;

// Filled: not empty after trimming Unicode white space.
bool filled(std::string_view value) noexcept;

// Splits a provider text at " + ".
std::vector<std::string> split_labels(std::string_view provider);

struct SourcedProfile {
    Profile profile;
    std::map<std::string, std::string> sources;  // field key → label, byte order

    // One entry per filled sourced field, each the profile's own provider.
    static SourcedProfile of(Profile profile);
    // Fills the blank sourced fields from `other`; answers their keys in table order.
    std::vector<std::string> complete(const SourcedProfile& other);
    // The same from a cached record, with the cached display name dropped when
    // the two names differ (a call sign that changed hands).
    std::vector<std::string> complete_cached(const SourcedProfile& cached);

    // The cache record's two keys: "profile" required, "sources" optional.
    static SourcedProfile from_cache(const json::Value& profile, const std::map<std::string, std::string>& sources);
    json::Value profile_value() const;
    friend bool operator==(const SourcedProfile&, const SourcedProfile&) = default;
};

// A copy of `profile` with its blank fields filled from `other`, by way of
// their JSON objects; the receiver's call, observed_at and incomplete stay.
Profile complete(const Profile& profile, const Profile& other);

}  // namespace kelvorn::lookup
