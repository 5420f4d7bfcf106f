/*
 * Finds, for one contact, the nearest in time among a list of others. Near groups the list by
 * family key, Loose by station and base call with band and mode checked per entry, and both hand
 * their group to select(). A hit carries the position in the list given to the constructor, so it
 * has meaning only together with that list. NearPair then records how two paired contacts differ
 * and writes that as JSON.
 */
#include "qrz/matching.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "base/time.hpp"
#include "claim/claim.hpp"
#include "json/uuid.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

// (station upper-cased, untrimmed; base call) as one text, each part's length first.
std::string loose_key(const model::Qso& q) {
    const std::string station = unicode::ascii_upper(q.station_callsign);
    const std::string base = claim::base_call(q.call);
    // Only the station needs its length: the base call comes last and runs to the end of the text.
    std::string key = std::to_string(station.size());
    key += ':';
    key += station;
    key += base;
    return key;
}

// The family key as one text, each part's length first: equal exactly when the keys are.
std::string family_text(const model::Qso& q) {
    std::string out;
    for (const std::string& part : family(q)) {
        out += std::to_string(part.size());
        out += ':';
        out += part;
    }
    return out;
}

// The family key's band and mode key: what tells a loose group's entries apart.
struct BandMode {
    std::string band;
    std::string mode;
};
BandMode band_mode(const model::Qso& q) {
    return BandMode{unicode::ascii_lower(unicode::trim(q.band)), mode_key(q)};
}

std::int64_t magnitude(std::int64_t d) noexcept { return d < 0 ? -d : d; }

// The first candidate within the limit, replaced only by a strictly nearer one.
template <class Entries, class Keep>
std::optional<Hit> select(const Entries& entries, std::int64_t minute, std::optional<std::int64_t> limit, Keep keep) {
    // On equal distance the earlier entry stays: asked for minute 102, entries at 100 and 104
    // yield the first. The distance is signed, positive when the entry is later than the contact.
    std::optional<Hit> best;
    for (const auto& e : entries) {
        if (!keep(e)) continue;
        const std::int64_t d = e.minute - minute;
        // The limit itself is still accepted; without a limit `keep` alone decides.
        if (limit && magnitude(d) > *limit) continue;
        if (!best || magnitude(d) < magnitude(best->distance)) best = Hit{e.position, d};
    }
    return best;
}

}  // namespace

// Works on the instant, not the text: 14:05+02:00 and 12:05Z give the same minute. An unreadable
// start gives none instead of an error, which keeps that contact out of the time searches.
std::optional<std::int64_t> start_minute(std::string_view start_utc) {
    try {
        return base::parse_rfc3339(start_utc).unix_seconds / 60;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::int64_t day_number(std::int64_t minute) noexcept {
    // Rounds down before 1970 too: minutes -1 and -1440 both give day -1, and -1441 gives -2.
    return minute >= 0 ? minute / 1440 : -((-minute + 1439) / 1440);
}

// `asked` limits the index to families that will be looked up; its texts must come from key(). A
// contact whose key was left out later finds nothing, even if the list holds a match.
Near::Near(const std::vector<const model::Qso*>& list, const AskedKeys* asked) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Skipped entries still use up their index, so positions keep matching the caller's list.
        if (!list[i]) continue;
        std::string family = family_text(*list[i]);
        if (asked && !asked->contains(family)) continue;
        const std::optional<std::int64_t> m = start_minute(list[i]->start_utc);
        if (!m) continue;
        families_[std::move(family)].push_back(Entry{*m, i});
    }
}

std::string Near::key(const model::Qso& contact) { return family_text(contact); }

std::optional<Hit> Near::nearest(const model::Qso& contact) const {
    const std::optional<std::int64_t> m = start_minute(contact.start_utc);
    if (!m) return std::nullopt;
    const auto it = families_.find(family_text(contact));
    if (it == families_.end()) return std::nullopt;
    // Every entry passes, since the family key has already fixed band and mode.
    return select(it->second, *m, NEAR_MINUTES, [](const Entry&) { return true; });
}

Loose::Loose(const std::vector<const model::Qso*>& list, const AskedKeys* asked) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        std::string group = loose_key(*list[i]);
        if (asked && !asked->contains(group)) continue;
        const std::optional<std::int64_t> m = start_minute(list[i]->start_utc);
        if (!m) continue;
        BandMode f = band_mode(*list[i]);
        // Band and mode are kept beside the entry instead of in the group key, and the searches
        // compare them for each candidate.
        groups_[std::move(group)].push_back(Entry{*m, i, std::move(f.band), std::move(f.mode)});
    }
}

std::string Loose::key(const model::Qso& contact) { return loose_key(contact); }

const std::vector<Loose::Entry>& Loose::candidates(const model::Qso& contact) const {
    // Gives a miss something lasting to refer to, as the function returns a reference.
    static const std::vector<Entry> none;
    const auto it = groups_.find(loose_key(contact));
    return it == groups_.end() ? none : it->second;
}

// Wider than Near in the call, which is reduced to its base call, but band and mode key must still
// be equal.
std::optional<Hit> Loose::matching(const model::Qso& contact) const {
    const std::optional<std::int64_t> m = start_minute(contact.start_utc);
    if (!m) return std::nullopt;
    const BandMode own = band_mode(contact);
    return select(candidates(contact), *m, LOOSE_MINUTES,
                  [&](const Entry& e) { return e.band == own.band && e.mode == own.mode; });
}

// Has no limit in minutes, only the UTC day: 00:00 and 23:59 of one day match at a distance of
// 1439, while 23:59 and 00:01 of the next day do not.
std::optional<Hit> Loose::same_day(const model::Qso& contact) const {
    const std::optional<std::int64_t> m = start_minute(contact.start_utc);
    if (!m) return std::nullopt;
    const BandMode own = band_mode(contact);
    const std::int64_t day = day_number(*m);
    return select(candidates(contact), *m, std::nullopt, [&](const Entry& e) {
        return e.band == own.band && e.mode == own.mode && day_number(e.minute) == day;
    });
}

// `differs` is decided on the reduced keys while the fields keep the texts as written, so X1YZ and
// X1YZ/P are shown as they are without "call" being listed. `minutes` is taken from the caller,
// not computed, and `kind` is not set here.
NearPair NearPair::of(const base::Uuid& id, const model::Qso& here, const model::Qso& there, std::int64_t minutes) {
    NearPair p;
    p.id = id;
    if (call_key(here.call) != call_key(there.call)) p.differs.emplace_back("call");
    // The slot's minute text: one instant under two offsets differs here.
    if (slot(here)[4] != slot(there)[4]) p.differs.emplace_back("time");
    if (mode_key(here) != mode_key(there)) p.differs.emplace_back("mode");
    if (!unicode::equal_ascii_nocase(unicode::trim(here.band), unicode::trim(there.band))) p.differs.emplace_back("band");
    p.call = here.call;
    p.band = here.band;
    p.here_utc = here.start_utc;
    p.here_mode = written_mode(here);
    p.there_call = there.call;
    p.there_utc = there.start_utc;
    p.there_mode = written_mode(there);
    p.there_band = there.band;
    p.minutes = minutes;
    return p;
}

// Members are written in alphabetical order; a new one belongs in its place in that order.
void NearPair::write(json::Writer& w) const {
    w.begin_object();
    w.member("band", band);
    w.member("call", call);
    w.key("differs");
    w.begin_array();
    for (const std::string& d : differs) w.string(d);
    w.end_array();
    w.member("here_mode", here_mode);
    w.member("here_utc", here_utc);
    json::write_uuid_member(w, "id", id);
    // Without a kind the member is left out, not written as null.
    if (kind) w.member("kind", *kind);
    w.key("minutes");
    w.i64(minutes);
    w.member("there_band", there_band);
    w.member("there_call", there_call);
    w.member("there_mode", there_mode);
    w.member("there_utc", there_utc);
    w.end_object();
}

}  // namespace kelvorn::qrz
