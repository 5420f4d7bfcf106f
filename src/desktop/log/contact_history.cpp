// The entry screen's history of the call being typed: the earlier contacts of
// its base call, B4 and today's repeats, and the worked and confirmed slots of
// the station and of its DXCC entity.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "bands/bands.hpp"
#include "claim/claim.hpp"
#include "cty/cty.hpp"
#include "desktop/programs/contest_programs.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log/firsts.hpp"
#include "desktop/log/log_filter.hpp"
#include "desktop/log/log_view.hpp"
#include "desktop/log/view_cells.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "rules/channel.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

const std::string CONTEST_ID = "CONTEST_ID";

using SlotKey = std::pair<std::string, std::string>;  // band lower-cased, slot group

// Reads nothing but the band and the mode, which is why the entity walk below can call it with a
// probe that has only those two set.
SlotKey slot_of(const model::Qso& qso) {
    return {unicode::to_lower(qso.band), std::string(bands::slot_group(qso.mode))};
}

// True as soon as one channel confirms, from the contact's fields or from the given sources. An
// empty contact therefore asks about the sources alone.
bool confirmed_by_any(const model::Qso& qso, std::span<const std::string> sources) {
    return std::any_of(rules::CHANNELS.begin(), rules::CHANNELS.end(),
                       [&](rules::Channel c) { return rules::confirms(c, qso, sources); });
}

// Points into the cached views, so a match is valid only while the log that holds them is kept.
struct Match {
    const model::QsoView* view;
    const model::Qso* qso;
    std::uint32_t at;  // position in the cache
};

}  // namespace

// Works in three passes. The contacts sharing the base call are listed and grouped into slots,
// then counted as B4 and as today's repeats, and last the contacts of the call's DXCC entity are
// tallied by the same slot key, so that both tallies can be joined row by row.
json::Value contact_history(Desktop& desktop, const HistoryRequest& request) {
    const std::string call = unicode::to_upper(unicode::trim(request.call));
    // The limit is in bytes and applies after trimming, so surrounding blanks don't count against
    // it.
    if (call.size() > CALL_MAX_BYTES) throw Error(i18n::text("nieprawidłowy znak wywoławczy", "invalid callsign"));

    store::Store store = desktop.open();
    const std::shared_ptr<const LogCache> log = desktop.log(store);
    const std::shared_ptr<const HistoryIndex> index = history_index(*log);
    const ViewList& views = *log->views;

    std::vector<Match> matches;
    // The index is keyed by base call, so contacts made under other forms of the call are listed
    // too. The contest test further down compares the whole call again.
    if (const auto it = index->by_base_call.find(claim::base_call(call)); it != index->by_base_call.end())
        for (const std::uint32_t at : it->second) matches.push_back(Match{views[at].get(), views[at]->qso(), at});
    // Newest first; contacts with equal starts keep their order from the index. The first element
    // is later answered as "last".
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.qso->start_utc > b.qso->start_utc; });

    const std::shared_ptr<const CachedMarks> marks = cached_marks(desktop, *log, store);

    json::Value contacts = json::Value::array();
    json::Value ids = json::Value::array();
    json::Value channels = json::Value::array();
    struct CallSlot {
        json::Value ids = json::Value::array();
        std::uint64_t confirmed = 0;
    };
    // An ordered map, so the slot rows come out by band text and then by group, the same on every
    // request.
    std::map<SlotKey, CallSlot> slots;
    for (const Match& m : matches) {
        const std::span<const std::string> sources = marks->of(m.at);
        json::Value names = json::Value::array();
        // The position in CHANNELS also picks the name from CHANNEL_NAMES, so the two tables must
        // stay in the same order.
        for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
            if (rules::confirms(rules::CHANNELS[c], *m.qso, sources)) names.push(rules::CHANNEL_NAMES[c]);
        const bool confirmed = !names.as_array().empty();
        const std::string id = m.view->id.to_string();
        CallSlot& slot = slots[slot_of(*m.qso)];
        slot.ids.push(id);
        if (confirmed) ++slot.confirmed;
        // contacts, ids and channels each grow by one here per match, so an index means the same
        // contact in all three.
        contacts.push(json::to_value(*m.qso));
        ids.push(id);
        channels.push(std::move(names));
    }

    const std::string_view group = bands::slot_group(request.mode);
    const std::string today = utc_today(desktop);
    const std::string_view contest = unicode::trim(request.contest);
    // Read on every request: a stored record that is not an activity fails it.
    const std::optional<operating::Activity> activity = shared_records::active_activity(store.connection());
    // Kept as a string of its own because the repeat test below is given a view of it.
    const std::optional<std::string> activity_id =
        activity ? std::optional<std::string>(activity->id.to_string()) : std::nullopt;
    // Stays empty when no contest is given or none is found for it, and then the ordinary B4 and
    // repeat rules apply.
    std::optional<std::pair<std::string, std::string>> window;
    if (!contest.empty()) window = contest_window(listed_programs(store), contest, today);

    const std::string_view band = unicode::trim(request.band);
    std::uint64_t b4 = 0;
    std::uint64_t repeats = 0;
    // Without a band, or with a mode that has no slot group, b4 stays 0.
    if (!band.empty() && !group.empty()) {
        for (const Match& m : matches) {
            const model::Qso& q = *m.qso;
            if (!window) {
                if (operating::worked_before(q, call, request.band, request.mode)) ++b4;
                continue;
            }
            // Inside a contest window a contact counts only with the same full call, band, slot
            // group and contest id. The window includes its start and excludes its end, so a
            // contact at exactly window->second is left out.
            const auto contest_field = q.fields.find(CONTEST_ID);
            if (equal_ascii_nocase(q.call, call) && equal_ascii_nocase(unicode::trim(q.band), band) &&
                bands::slot_group(q.mode) == group && contest_field != q.fields.end() &&
                equal_ascii_nocase(contest_field->second, contest) && window->first <= q.start_utc &&
                q.start_utc < window->second)
                ++b4;
        }
    }
    // Repeats are counted only outside a contest window; within one, "today" is answered as 0.
    if (!window)
        for (const Match& m : matches)
            if (operating::repeat(*m.qso, call, request.band, request.mode, today,
                                  activity_id ? std::optional<std::string_view>(*activity_id) : std::nullopt))
                ++repeats;

    // Both stay null when the call can't be located, and the country list is then empty.
    json::Value dxcc;
    json::Value place;
    struct EntitySlot {
        std::uint64_t count = 0;
        std::uint64_t confirmed = 0;
    };
    std::map<SlotKey, EntitySlot> entity_slots;
    if (const std::optional<cty::Location> located = cty::locate(call)) {
        const std::string entity = std::to_string(located->dxcc);
        dxcc = entity;
        place = json::Value::object();
        // The location is held in hundredths of a degree: 5225 becomes 52.25.
        place.set("latitude", static_cast<double>(located->latitude) / 100.0);
        place.set("longitude", static_cast<double>(located->longitude) / 100.0);
        if (const auto it = index->by_entity.find(entity); it != index->by_entity.end()) {
            // A large entity is a good part of the log: its contacts are read
            // from the value's column, and each band and mode pair is made a
            // slot once. The fields confirm through their channels and the
            // sources through theirs, so the two are asked apart.
            const std::shared_ptr<const ContactColumn> column = contact_column(*log);
            const ContactColumn::Words& words = *column->words;
            // A contact without fields, so that confirmed_by_any answers for the sources alone;
            // the fields' own answer is already in field_channels.
            static const model::Qso no_fields;
            std::unordered_map<std::uint64_t, EntitySlot*> slot_of_words;
            for (const std::uint32_t at : it->second) {
                const ContactColumn::Entry& e = column->at[at];
                // Packs the two indices into one key, band in the high half: band 2 and mode 5
                // give 0x0000000200000005. The cast to 64 bits has to come before the shift.
                EntitySlot*& slot = slot_of_words[std::uint64_t{e.band} << 32 | e.mode];
                // Words are kept as written, so "20m" and "20M" are different pairs that lead to
                // the same slot. The pointer stays valid because a std::map doesn't move its
                // elements when others are inserted.
                if (!slot) {
                    model::Qso probe;
                    probe.band = words.bands[e.band];
                    probe.mode = words.modes[e.mode];
                    slot = &entity_slots[slot_of(probe)];
                }
                ++slot->count;
                const std::span<const std::string> sources = marks->of(at);
                if (e.field_channels != 0 || (!sources.empty() && confirmed_by_any(no_fields, sources)))
                    ++slot->confirmed;
            }
        }
    }

    json::Value slot_list = json::Value::array();
    for (auto& [key, slot] : slots) {
        // Joins the call's slot with the entity's slot of the same band and group. Where the
        // entity has none, the country figures are 0.
        const auto same = entity_slots.find(key);
        json::Value row = json::Value::object();
        row.set("band", key.first);
        row.set("confirmed", slot.confirmed);
        row.set("country", same == entity_slots.end() ? 0 : same->second.count);
        row.set("country_confirmed", same == entity_slots.end() ? 0 : same->second.confirmed);
        row.set("group", key.second);
        row.set("ids", std::move(slot.ids));
        slot_list.push(std::move(row));
    }
    json::Value country = json::Value::array();
    // Lists every slot of the entity, including those where this call has not been worked.
    for (const auto& [key, slot] : entity_slots) {
        json::Value row = json::Value::object();
        row.set("band", key.first);
        row.set("confirmed", slot.confirmed);
        row.set("count", slot.count);
        row.set("group", key.second);
        country.push(std::move(row));
    }

    json::Value answer = json::Value::object();
    answer.set("b4", b4);
    answer.set("channels", std::move(channels));
    answer.set("count", static_cast<std::uint64_t>(matches.size()));
    answer.set("country", std::move(country));
    answer.set("dxcc", std::move(dxcc));
    answer.set("group", group);
    answer.set("ids", std::move(ids));
    // Copies the first contact, so it must come before contacts is moved into the answer below.
    answer.set("last", matches.empty() ? json::Value() : contacts.as_array().front());
    answer.set("place", std::move(place));
    answer.set("slots", std::move(slot_list));
    answer.set("today", repeats);
    answer.set("contacts", std::move(contacts));
    // Puts the members into their final order, so the order of the set calls above doesn't show in
    // the answer.
    json::sort_members(answer.as_object());
    return answer;
}

}  // namespace kelvorn::desktop
