/*
 * Counts the contacts behind each choice of the log's band, mode and activity menus. There are two
 * ways in: facets walks the contacts themselves, while FacetTally::counted starts from counts
 * already kept per column word, with FacetWords answering the filter for such words. Both fold the
 * spelling of bands and modes, gather into FacetCounts and end in ordered, which adds the stored
 * presets and sorts the menus. Activity labels are borrowed views until ordered copies them, so
 * the contacts, words and presets they point into must live that long.
 */
#include "desktop/log/facets.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "bands/bands.hpp"
#include "desktop/log/log_filter.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

const std::string ACTIVITY_NAME = "APP_KELVORN_ACTIVITY_NAME";

using Counter = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

// An activity's count and the name it is shown with (the last one met).
struct Tally {
    // A count of 0 is possible: a preset without any counted contact gets an entry in ordered.
    std::uint64_t count = 0;
    std::optional<std::string_view> label;
};

using ActivityCounter = std::unordered_map<std::string, Tally, TextHash, std::equal_to<>>;

// Both views point into the contact's own fields and are valid only as long as it is.
struct ActivityFields {
    std::string_view id;  // empty when absent
    std::optional<std::string_view> name;
};

// The contact's activity id and name with one search of its fields: the name's
// key sorts right after the id's.
ActivityFields activity_fields(const model::Qso& qso) {
    ActivityFields out;
    // lower_bound lands on the id or, when that is absent, on the first key after it, so the name
    // is still found for a contact that has no id.
    auto it = qso.fields.lower_bound(ACTIVITY_ID);
    const auto end = qso.fields.end();
    if (it != end && it->first == ACTIVITY_ID) {
        out.id = it->second;
        ++it;
    }
    while (it != end && it->first < ACTIVITY_NAME) ++it;
    if (it != end && it->first == ACTIVITY_NAME) out.name = it->second;
    return out;
}

// Looks up by view and builds a string only for a key not met before, which spares an allocation
// for nearly every contact of a large log.
void bump(Counter& counter, std::string_view key, std::uint64_t by = 1) {
    auto it = counter.find(key);
    if (it == counter.end()) it = counter.emplace(std::string(key), 0).first;
    it->second += by;
}

// The upper-case mode in `key` followed by the separator and the upper-case submode.
void submode_key(std::string& key, std::string_view submode) {
    // Needs the upper-case mode in the key already: "MFSK" with the submode "ft4" becomes "MFSK ·
    // FT4". Only the appended part is folded, and only its ASCII letters.
    key.append(SUBMODE_SEPARATOR);
    const std::size_t at = key.size();
    key.append(submode);
    for (std::size_t i = at; i < key.size(); ++i)
        if (key[i] >= 'a' && key[i] <= 'z') key[i] = static_cast<char>(key[i] - 'a' + 'A');
}

// Overwrites out, so one buffer can serve a whole walk. In ASCII the two cases of a letter differ
// just in bit 0x20: 'a' is 0x61 and 'A' is 0x41. Other bytes are left as they are.
void map_ascii(std::string_view text, std::string& out, bool upper) {
    out.assign(text);
    const char from = upper ? 'a' : 'A';
    for (char& c : out)
        if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
}

// The hash map has no order of its own. Sorting by name first gives the later stable sorts a fixed
// order for ties.
std::vector<Count> in_key_order(const Counter& counter) {
    std::vector<Count> out;
    out.reserve(counter.size());
    for (const auto& [name, count] : counter) out.push_back(Count{name, std::nullopt, count});
    std::sort(out.begin(), out.end(), [](const Count& a, const Count& b) { return a.name < b.name; });
    return out;
}

// A name missing from the band table gets the position after its last entry, so unknown bands sort
// behind the known ones.
std::size_t band_position(std::string_view name) {
    const auto table = bands::table();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (equal_ascii_nocase(table[i].name, name)) return i;
    return table.size();
}

}  // namespace

json::Value Count::to_value() const {
    json::Value v = json::Value::object();
    v.set("count", count);
    if (label) v.set("label", *label);
    v.set("name", name);
    return v;
}

void Facets::put_into(json::Value& answer) const {
    const auto list = [](const std::vector<Count>& counts) {
        json::Value out = json::Value::array();
        for (const Count& c : counts) out.push(c.to_value());
        return out;
    };
    answer.set("activities", list(activities));
    answer.set("bands", list(bands));
    answer.set("modes", list(modes));
}

namespace {

// The three menus' counts before they are ordered.
struct FacetCounts {
    Counter band_counts, mode_counts, submode_counts;
    ActivityCounter activity_counts;
};

Facets ordered(store::Store& store, FacetCounts&& counts);

}  // namespace

// Each menu is counted under the other two filters but not under its own, so the alternatives to
// the current choice keep their numbers. With only the band 20m chosen, the band menu still counts
// the 40m contacts, while modes and activities count 20m alone.
Facets facets(store::Store& store, const LogFilter& filter, std::span<const model::Qso* const> qsos) {
    FacetCounts counts;
    auto& [band_counts, mode_counts, submode_counts, activity_counts] = counts;
    std::string key;
    // The contacts of a large log are nowhere in the processor's cache: each is fetched some turns ahead.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < qsos.size(); ++i) {
        // The bound keeps the last eight turns from reading past the end of qsos.
        if (i + AHEAD < qsos.size()) __builtin_prefetch(qsos[i + AHEAD]);
        const model::Qso* qso = qsos[i];
        const ActivityFields activity = activity_fields(*qso);
        const bool in_band = among(filter.bands, qso->band);
        const bool in_mode = among_modes(filter.modes, *qso);
        const bool in_activity = among(filter.activities, activity.id);
        if (in_mode && in_activity && !qso->band.empty()) {
            map_ascii(qso->band, key, false);
            bump(band_counts, key);
        }
        if (in_band && in_activity && !qso->mode.empty()) {
            map_ascii(qso->mode, key, true);
            bump(mode_counts, key);
            if (!qso->submode.empty()) {
                // The key still holds the upper-case mode from the count just above, so these
                // steps can't be swapped. A submode logged without a mode is not counted.
                submode_key(key, qso->submode);
                bump(submode_counts, key);
            }
        }
        // Contacts without an activity are counted as well, under the empty id.
        if (in_band && in_mode) {
            auto it = activity_counts.find(activity.id);
            if (it == activity_counts.end()) it = activity_counts.emplace(std::string(activity.id), Tally{}).first;
            ++it->second.count;
            // A later contact's name replaces an earlier one, while a contact without a name
            // leaves the label alone.
            if (activity.name) it->second.label = activity.name;
        }
    }
    return ordered(store, std::move(counts));
}

// Asks the filter once per distinct band and activity word, so that a walk over many contacts can
// look the answer up by index.
FacetWords::FacetWords(const LogFilter& filter, const ContactColumn::Words& words)
    : filter_(filter), words_(words), bands_(words.bands.size()), activities_(words.activities.size()) {
    for (std::size_t i = 0; i < bands_.size(); ++i) bands_[i] = among(filter.bands, words.bands[i]);
    for (std::size_t i = 0; i < activities_.size(); ++i) activities_[i] = among(filter.activities, words.activities[i]);
}

bool FacetWords::in_mode(const ContactColumn::Entry& e) const {
    if (filter_.modes.empty()) return true;
    // Mode and submode are judged together, and the result is remembered per pair, so among_modes
    // runs once for each pair met. The mode index takes the high 32 bits and the submode index the
    // low 32.
    const std::uint64_t key = std::uint64_t{e.mode} << 32 | e.submode;
    if (const auto it = modes_.find(key); it != modes_.end()) return it->second;
    model::Qso probe;
    probe.mode = words_.modes[e.mode];
    probe.submode = words_.submodes[e.submode];
    return modes_[key] = among_modes(filter_.modes, probe);
}

// One counter per word, addressed by the word's index, so the tally fits only entries whose
// indices come from these same words.
FacetTally::FacetTally(const ContactColumn::Words& words)
    : words_(words),
      bands_(words.bands.size()),
      modes_(words.modes.size()),
      activities_(words.activities.size()),
      labels_(words.activities.size()) {}

// Turns counts per word into counts per menu entry. Words that differ only in case are added
// together: 3 under "20M" and 5 under "20m" give 8 under "20m". Words with no count are skipped,
// so they don't appear in a menu with 0.
Facets FacetTally::counted(store::Store& store) const {
    const ContactColumn::Words& words = words_;
    FacetCounts counts;
    std::string key;
    for (std::size_t i = 0; i < bands_.size(); ++i)
        if (bands_[i] && !words.bands[i].empty()) {
            map_ascii(words.bands[i], key, false);
            bump(counts.band_counts, key, bands_[i]);
        }
    for (std::size_t i = 0; i < modes_.size(); ++i)
        if (modes_[i] && !words.modes[i].empty()) {
            map_ascii(words.modes[i], key, true);
            bump(counts.mode_counts, key, modes_[i]);
        }
    for (const auto& [pair, n] : submodes_) {
        // Undoes the packed pair: the high half is the mode's index, and the cast keeps the low
        // half, the submode's index.
        const std::string& mode = words.modes[pair >> 32];
        const std::string& submode = words.submodes[static_cast<std::uint32_t>(pair)];
        if (mode.empty() || submode.empty()) continue;
        map_ascii(mode, key, true);
        submode_key(key, submode);
        bump(counts.submode_counts, key, n);
    }
    for (std::size_t i = 0; i < activities_.size(); ++i)
        if (activities_[i]) {
            Tally& t = counts.activity_counts[words.activities[i]];
            t.count += activities_[i];
            // Labels are stored as 1 plus the index of the name, with 0 for none, hence the
            // subtraction.
            if (labels_[i]) t.label = std::string_view(words.activity_names[labels_[i] - 1]);
        }
    return ordered(store, std::move(counts));
}

namespace {

Facets ordered(store::Store& store, FacetCounts&& counts) {
    auto& [band_counts, mode_counts, submode_counts, activity_counts] = counts;
    const std::vector<operating::Preset> presets = store.presets();
    // Gives a preset's stored name precedence over the name found in the contacts. Indexing also
    // creates the missing entries, so a preset not yet used is listed with a count of 0.
    for (const operating::Preset& preset : presets) activity_counts[preset.id.to_string()].label = preset.name;

    Facets out;
    out.activities.reserve(activity_counts.size());
    for (const auto& [name, tally] : activity_counts)
        out.activities.push_back(
            Count{name, tally.label ? std::optional<std::string>(*tally.label) : std::nullopt, tally.count});
    // Sorting by id first settles the ties of the next sort, which puts the entry without an
    // activity last, then goes by falling count and then by label.
    std::sort(out.activities.begin(), out.activities.end(),
              [](const Count& a, const Count& b) { return a.name < b.name; });
    std::stable_sort(out.activities.begin(), out.activities.end(), [](const Count& a, const Count& b) {
        if (a.name.empty() != b.name.empty()) return !a.name.empty();
        if (a.count != b.count) return a.count > b.count;
        return a.label < b.label;  // none before any label, labels in byte order
    });
    const bool any_named =
        std::any_of(out.activities.begin(), out.activities.end(), [](const Count& c) { return !c.name.empty(); });
    // With no presets and no contact under an activity, the single entry left would be the one
    // without an id, so the menu is emptied.
    if (presets.empty() && !any_named) out.activities.clear();

    out.bands = in_key_order(band_counts);
    // Follows the order of the band table; sorting by text alone would put "160m" before "20m".
    std::stable_sort(out.bands.begin(), out.bands.end(), [](const Count& a, const Count& b) {
        return band_position(a.name) < band_position(b.name);
    });
    const auto by_count = [](const Count& a, const Count& b) { return a.count > b.count; };
    std::vector<Count> modes = in_key_order(mode_counts);
    std::stable_sort(modes.begin(), modes.end(), by_count);
    std::vector<Count> submodes = in_key_order(submode_counts);
    std::stable_sort(submodes.begin(), submodes.end(), by_count);
    // Each mode, then the submodes logged under it ("MFSK · FT4"), which a
    // choice takes apart from the rest of the mode.
    out.modes.reserve(modes.size() + submodes.size());
    for (Count& mode : modes) {
        // Built before the mode is moved away below. The separator belongs to the prefix so that a
        // mode whose name merely begins another's doesn't collect that one's submodes: "PSK" must
        // not match the entries of "PSK31".
        const std::string prefix = mode.name + std::string(SUBMODE_SEPARATOR);
        out.modes.push_back(std::move(mode));
        for (const Count& sub : submodes)
            if (sub.name.starts_with(prefix)) out.modes.push_back(sub);
    }
    return out;
}

}  // namespace

}  // namespace kelvorn::desktop
