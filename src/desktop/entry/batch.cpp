/*
 * Applies one edit to many selected contacts. The factory functions check their arguments and
 * return a closure that judges a single contact; Desktop::batch runs it on a copy of each contact,
 * collects the resulting changes and hands them to the store in one call. A dry run takes the same
 * path up to the write, so its counts come from the real edit. One trashed or conflicted contact
 * in the selection refuses the whole batch.
 */
#include "desktop/entry/batch.hpp"

#include <fmt/core.h>

#include <cctype>
#include <utility>

#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// The fields one confirmation channel owns.
struct ChannelFields {
    std::string_view status;
    std::string_view date;
    std::string_view via;  // empty: the channel has no route
};

constexpr ChannelFields fields_of(Channel channel) noexcept {
    switch (channel) {
        case Channel::card_received:
            return {"QSL_RCVD", "QSLRDATE", "QSL_RCVD_VIA"};
        case Channel::card_sent:
            return {"QSL_SENT", "QSLSDATE", "QSL_SENT_VIA"};
        case Channel::lotw:
            return {"LOTW_QSL_RCVD", "LOTW_QSLRDATE", ""};
        case Channel::eqsl:
            return {"EQSL_QSL_RCVD", "EQSL_QSLRDATE", ""};
    }
    return {};
}

// "Y" or "V" once trimmed and upper-cased.
bool confirmed(std::string_view value) {
    const std::string_view t = unicode::trim(value);
    // Exactly one character counts, so "YES" and an empty value are not confirmed.
    if (t.size() != 1) return false;
    // The cast to unsigned char is needed because toupper is undefined for negative char values,
    // which bytes outside ASCII can be.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return c == 'Y' || c == 'V';
}

// Refusing empty text and signs means std::stoi in adif_date gets only digits and cannot throw on
// the two to four it is given.
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// "YYYY-MM-DD" of a real calendar day, as the eight digits "YYYYMMDD".
std::optional<std::string> adif_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
    const int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)), day = std::stoi(std::string(d));
    // The month must be in range before it indexes DAYS below.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not. So "2024-02-29" gives "20240229", while
    // "2023-02-29" exceeds the limit of 28 and gives nothing.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : DAYS[month - 1];
    if (day > last) return std::nullopt;
    return std::string(y) + std::string(m) + std::string(d);
}

// Returns a copy, and keeps an absent field (none) apart from one that is present but empty.
std::optional<std::string> field(const model::Qso& qso, std::string_view name) {
    auto it = qso.fields.find(std::string(name));
    if (it == qso.fields.end()) return std::nullopt;
    return it->second;
}

}  // namespace

json::Value BatchOutcome::to_json() const {
    json::Value out = json::Value::object();
    out.set("changed", static_cast<std::uint64_t>(changed));
    out.set("dry_run", dry_run);
    json::Value list = json::Value::array();
    for (const base::Uuid& id : ids) list.push(id.to_string());
    out.set("ids", std::move(list));
    out.set("unchanged", static_cast<std::uint64_t>(unchanged));
    return out;
}

BatchEdit confirmation_edit(std::vector<Channel> channels, const std::string& date, std::optional<CardVia> via) {
    if (channels.empty()) throw Error(i18n::text("nie wybrano potwierdzenia", "no confirmation chosen"));
    std::optional<std::string> day = adif_date(unicode::trim(date));
    if (!day)
        throw Error(i18n::text(fmt::format("nieprawidłowa data: {}", date), fmt::format("invalid date: {}", date)));
    // The closure owns the channels and the converted day, so it does not depend on the arguments
    // after this function returns.
    return [channels = std::move(channels), day = std::move(*day), via](const model::QsoView&,
                                                                          model::Qso& qso) {
        bool changed = false;
        auto put = [&](std::string_view key, const std::string& value) {
            base::TextMap::Slot slot = qso.fields[key];
            // Only a real difference sets changed; writing the same value again leaves the contact
            // counted as unchanged.
            if (slot != value) {
                slot = value;
                changed = true;
            }
        };
        for (Channel channel : channels) {
            const ChannelFields f = fields_of(channel);
            // A channel already confirmed keeps its date and route. A status of "v" is left alone,
            // while "N" or no status becomes "Y" with the new day.
            if (std::optional<std::string> status = field(qso, f.status); status && confirmed(*status)) continue;
            put(f.status, "Y");
            put(f.date, day);
            // Without a chosen route, an existing one stays as it was.
            if (!f.via.empty() && via) put(f.via, *via == CardVia::bureau ? "B" : "D");
        }
        return changed ? Edit::put : Edit::unchanged;
    };
}

BatchEdit activity_edit(std::optional<operating::Preset> profile) {
    return [profile = std::move(profile)](const model::QsoView&, model::Qso& qso) {
        const std::string id_key(operating::ACTIVITY_ID_FIELD), name_key(operating::ACTIVITY_NAME_FIELD);
        if (!profile) {
            // Both keys are erased whether or not the other exists; finding either one is enough
            // to write the contact.
            const std::size_t removed = qso.fields.erase(id_key) + qso.fields.erase(name_key);
            return removed ? Edit::put : Edit::unchanged;
        }
        const std::string id = profile->id.to_string();
        // Called before the comparison and kept in a variable, so the station data is filled in
        // even when the tag already matches.
        const bool filled = profile->operating.fill_station(qso);
        const std::optional<std::string> had_id = field(qso, id_key), had_name = field(qso, name_key);
        if (!filled && had_id == id && had_name == profile->name) return Edit::unchanged;
        qso.fields[id_key] = id;
        qso.fields[name_key] = profile->name;
        return Edit::put;
    };
}

BatchEdit trash_edit() {
    return [](const model::QsoView&, model::Qso&) { return Edit::trash; };
}

BatchOutcome Desktop::batch(const Selection& selection, bool dry_run, const BatchEdit& edit) {
    store::Store store = open();
    const std::vector<std::shared_ptr<const model::QsoView>> views = resolve(store, selection);
    BatchOutcome outcome;
    outcome.dry_run = dry_run;
    std::vector<store::Store::ContactChange> changes;
    // A separate pass, so the refusal comes before any edit runs, wherever in the selection the
    // contact stands.
    for (const auto& view : views)
        if (view->deleted || view->conflict)
            throw Error(i18n::text("wśród zaznaczonych jest łączność w koszu albo w konflikcie",
                                   "the selection holds a contact in the trash or in conflict"));
    for (const auto& view : views) {
        const model::Qso* current = view->qso();
        // A view without a current contact is left out of both counts.
        if (!current) continue;
        model::Qso copy = *current;
        switch (edit(*view, copy)) {
            case Edit::unchanged:
                ++outcome.unchanged;
                break;
            case Edit::put:
                // An edit may report put and still end with the same contact. Comparing here
                // avoids writing a correction that corrects nothing.
                if (copy == *current) {
                    ++outcome.unchanged;
                    break;
                }
                changes.push_back({view->id, view->heads(), model::Change::put(std::move(copy))});
                break;
            case Edit::trash:
                changes.push_back({view->id, view->heads(), model::Change::deletion()});
                outcome.ids.push_back(view->id);
                break;
        }
    }
    // Taken now because the list is moved into the store call below.
    outcome.changed = changes.size();
    if (dry_run) {
        // Nothing was moved to the trash, so no ids are reported; the counts remain.
        outcome.ids.clear();
        return outcome;
    }
    if (changes.empty()) return outcome;
    // Its steps are known to a close while they run, and recorded when there are more than one.
    LongRun run(*this, store, store::LongKind::edit, std::string(), changes.size());
    // The write can stop part way, and what is already written stays. If 40 of 100 went through,
    // the message speaks of 40 changed, 100 in all and 60 left.
    telling_what_was_written(
        [&] { store.change_contacts_with(std::move(changes), run.progress(progress_reporter()), run.steps(batch_steps_)); },
        "Zmieniono {0} z {1} łączności; pozostałych ({2}) nie zmieniono: {3}. Zmienionych nie cofnięto.",
        "Changed {0} of {1} contacts; the rest ({2}) were not changed: {3}. The changed ones stay changed.");
    return outcome;
}

}  // namespace kelvorn::desktop
