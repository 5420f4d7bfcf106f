/*
 * Reads, writes and merges call-sign profile records. Reading and writing share two parallel
 * tables, the JSON field rules and the member pointers, so one index names the same field in both.
 * Merging goes through JSON objects: the free complete fills blank text fields and joins the
 * provider labels, while SourcedProfile::complete first notes which directory each filled field
 * came from and then hands the merge to it. The table of sourced fields drives that bookkeeping
 * and has to agree with the fields the JSON merge may fill.
 */
#include "lookup/profile.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "json/record.hpp"
#include "lookup/lookup.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::lookup {

namespace {

// Indexed by the enumerator's value in both directions, so the order here must follow
// store::LookupProvider.
constexpr std::array<std::string_view, 2> PROVIDER_NAMES{"qrz", "ham_qth"};

// The position is the field's identity: MEMBERS lists the same order, and read and write test 13
// (incomplete) and 2 (display_name) as plain numbers, so inserting a field means moving these
// together.
constexpr std::array<json::FieldRule, 16> PROFILE_FIELDS{{
    {"call", true, false},       {"name", false, false},     {"display_name", false, false},
    {"qth", false, false},       {"gridsquare", false, false}, {"country", false, false},
    {"dxcc", false, false},      {"email", false, false},    {"cq_zone", false, false},
    {"itu_zone", false, false},  {"state", false, false},    {"county", false, false},
    {"iota", false, false},      {"incomplete", false, false}, {"provider", true, false},
    {"observed_at", true, false},
}};
constexpr json::RecordShape PROFILE_SHAPE{"struct Profile", PROFILE_FIELDS, true};

// The text members in field order; index 13 is `incomplete`.
constexpr std::array<std::string Profile::*, 16> MEMBERS{
    &Profile::call,     &Profile::name,    &Profile::display_name, &Profile::qth,    &Profile::gridsquare,
    &Profile::country,  &Profile::dxcc,    &Profile::email,        &Profile::cq_zone, &Profile::itu_zone,
    &Profile::state,    &Profile::county,  &Profile::iota,         nullptr,          &Profile::provider,
    &Profile::observed_at};

constexpr std::string_view SEPARATOR = " + ";

}  // namespace

const std::array<SourcedField, SOURCED_COUNT> SOURCED_FIELDS{{
    {"NAME", &Profile::name},
    {"DISPLAY_NAME", &Profile::display_name},
    {"QTH", &Profile::qth},
    {"GRIDSQUARE", &Profile::gridsquare},
    {"COUNTRY", &Profile::country},
    {"DXCC", &Profile::dxcc},
    {"EMAIL", &Profile::email},
    {"CQZ", &Profile::cq_zone},
    {"ITUZ", &Profile::itu_zone},
    {"STATE", &Profile::state},
    {"CNTY", &Profile::county},
    {"IOTA", &Profile::iota},
}};

Provider read_provider(json::Input& in) { return static_cast<Provider>(in.read_enum(PROVIDER_NAMES)); }

std::string_view provider_name(Provider provider) noexcept {
    return PROVIDER_NAMES[static_cast<std::size_t>(provider)];
}

std::string_view provider_label(Provider provider) noexcept {
    return provider == Provider::qrz ? QRZ_LABEL : HAMQTH_LABEL;
}

bool filled(std::string_view value) noexcept { return !unicode::trim(value).empty(); }

// The result has at least one element: text without a separator comes back whole, and empty text
// gives one empty label.
std::vector<std::string> split_labels(std::string_view provider) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t at = provider.find(SEPARATOR);
        out.emplace_back(provider.substr(0, at));
        if (at == std::string_view::npos) break;
        provider.remove_prefix(at + SEPARATOR.size());
    }
    return out;
}

Profile Profile::read(json::Input& in) {
    Profile p;
    json::read_record(in, PROFILE_SHAPE, [&](std::size_t i) {
        if (i == 13)
            p.incomplete = in.read_bool();
        else
            in.read_string(p.*MEMBERS[i], "a string");
    });
    return p;
}

void Profile::write(json::Writer& w) const {
    w.begin_object();
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
        if (i == 13) {
            w.key("incomplete");
            w.boolean(incomplete);
            continue;
        }
        const std::string& value = this->*MEMBERS[i];
        if (i == 2 && value.empty()) continue;
        w.member(PROFILE_FIELDS[i].name, value);
    }
    w.end_object();
}

SourcedProfile SourcedProfile::of(Profile profile) {
    SourcedProfile s;
    for (const SourcedField& f : SOURCED_FIELDS)
        if (filled(profile.*f.member)) s.sources.emplace(std::string(f.key), profile.provider);
    // Moved only now, since the loop above still reads the fields and the provider.
    s.profile = std::move(profile);
    return s;
}

// When a conversion fails, or the merged object does not read back, the receiver is returned
// unchanged rather than an error thrown.
Profile complete(const Profile& profile, const Profile& other) {
    json::Value mine, theirs;
    try {
        mine = json::to_value(profile);
        theirs = json::to_value(other);
    } catch (const Error&) {
        return profile;
    }
    bool set = false;
    for (const auto& [key, value] : theirs.as_object()) {
        if (key == "call" || key == "provider" || key == "observed_at") continue;
        // A key can be missing from the receiver, as display_name is when empty; own is then null
        // and the field counts as blank.
        const json::Value* own = mine.find(key);
        if (own && own->is_string() && filled(own->as_string())) continue;
        // A member that is not text, such as incomplete, keeps the receiver's value.
        if (own && !own->is_string()) continue;
        if (value.is_string() && filled(value.as_string())) {
            mine.set(key, value);
            set = true;
        }
    }
    // Labels are joined only when a field was really taken, and without repeats: "qrz.com"
    // completed from "qrz.com + hamqth.com" becomes "qrz.com + hamqth.com".
    if (set) {
        std::vector<std::string> labels = split_labels(profile.provider);
        for (std::string& label : split_labels(other.provider))
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
        std::string joined;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i) joined += SEPARATOR;
            joined += labels[i];
        }
        mine.set("provider", json::Value(std::move(joined)));
    }
    try {
        return json::read_content<Profile>(mine);
    } catch (const Error&) {
        return profile;
    }
}

std::vector<std::string> SourcedProfile::complete(const SourcedProfile& other) {
    std::vector<std::string> taken;
    // Runs before the merge, because afterwards the filled fields could no longer be told from
    // those the receiver already had.
    for (const SourcedField& f : SOURCED_FIELDS) {
        if (filled(profile.*f.member)) continue;
        if (!filled(other.profile.*f.member)) continue;
        auto it = other.sources.find(std::string(f.key));
        // A field without its own source entry is credited to the other record's whole provider
        // text, which may be a joined label.
        sources.insert_or_assign(std::string(f.key), it != other.sources.end() ? it->second : other.profile.provider);
        taken.emplace_back(f.key);
    }
    profile = lookup::complete(profile, other.profile);
    return taken;
}

std::vector<std::string> SourcedProfile::complete_cached(const SourcedProfile& cached) {
    SourcedProfile copy = cached;
    // A blank name here proves nothing, so the cached display name then stays. Case and outer
    // white space do not count: "ANNA" and " anna " are the same name.
    if (filled(profile.name) &&
        unicode::to_lower(unicode::trim(profile.name)) != unicode::to_lower(unicode::trim(copy.profile.name)))
        copy.profile.display_name.clear();
    return complete(copy);
}

SourcedProfile SourcedProfile::from_cache(const json::Value& profile, const std::map<std::string, std::string>& sources) {
    return SourcedProfile{json::read_content<Profile>(profile), sources};
}

json::Value SourcedProfile::profile_value() const { return json::to_value(profile); }

}  // namespace kelvorn::lookup
