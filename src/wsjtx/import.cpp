// Contacts that WSJT-X reports as logged, written into the log at once and
// completed from the operating context as it stands.
#include <map>
#include <mutex>
#include <set>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "claim/claim.hpp"
#include "completion/completion.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "operating/operating.hpp"
#include "operating/text.hpp"
#include "projection/queries.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {

namespace {

constexpr std::string_view SEPARATOR = " \xC2\xB7 ";  // " · "

void add_field(model::Qso& qso, const std::string& name, std::string_view value) {
    const std::string_view v = unicode::trim(value);
    if (v.empty() || qso.fields.contains(name)) return;
    qso.fields.emplace(name, std::string(v));
}

// The first choice of an equipment text, or the text itself when it is the
// operator's own.
std::string equipment_text(const std::string& text, bool custom) {
    if (custom) return text;
    const std::vector<std::string> choices = operating::equipment_choices(text);
    return choices.empty() ? std::string() : choices.front();
}

void fill_from_context(model::Qso& qso, const operating::Operating& context,
                       const std::optional<operating::Activity>& activity) {
    if (qso.my_gridsquare.empty()) qso.my_gridsquare = context.my_gridsquare;
    if (qso.operator_.empty() && !context.operator_.empty()) qso.operator_ = context.operator_;
    for (const model::Reference& r : context.references) {
        if (r.side != model::Side::local) continue;
        const bool held = std::any_of(qso.references.begin(), qso.references.end(), [&](const model::Reference& o) {
            return o.program == r.program && o.code == r.code && o.side == model::Side::local;
        });
        if (!held) qso.references.push_back(r);
    }
    operating::Operating copy = context;
    copy.band = qso.band;
    if (!copy.equipment.empty()) {
        const auto rig = qso.fields.find("MY_RIG");
        if (rig != qso.fields.end() && !unicode::trim(rig->second).empty() &&
            !operating::detail::iequals(rig->second, copy.my_rig)) {
            copy.my_rig = rig->second;
            const operating::RadioEquipment* equipment = copy.radio_equipment();
            copy.tx_pwr = equipment ? equipment->power : std::string();
            copy.antenna_manual = false;
            copy.antenna_custom = false;
        }
        copy.resolve_antenna();
    }
    add_field(qso, "TX_PWR", copy.tx_pwr);
    add_field(qso, "MY_RIG", equipment_text(copy.my_rig, copy.rig_custom));
    add_field(qso, "MY_ANTENNA", equipment_text(copy.my_antenna, copy.antenna_custom));
    add_field(qso, "MY_CITY", context.my_city);
    add_field(qso, "MY_NAME", context.my_name);
    add_field(qso, "MY_COUNTRY", context.my_country);
    add_field(qso, "MY_DXCC", context.my_dxcc);
    if (activity) {
        qso.fields["APP_KELVORN_ACTIVITY_ID"] = activity->id.to_string();
        qso.fields["APP_KELVORN_ACTIVITY_NAME"] = activity->name;
    }
}

}  // namespace

std::string description(std::string_view call, std::string_view band, std::string_view mode,
                        std::string_view submode) {
    std::string out;
    for (std::string_view part : {call, band, submode.empty() ? mode : submode}) {
        if (part.empty()) continue;
        if (!out.empty()) out += SEPARATOR;
        out += part;
    }
    return out;
}

void DuplicateIndex::drop(const base::Uuid& id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    const auto count = counts_.find(it->second);
    if (count != counts_.end() && --count->second == 0) counts_.erase(count);
    by_id_.erase(it);
}

void DuplicateIndex::refresh(store::Store& store) {
    // The keys are taken as each view is parsed and the view's content is let
    // go at once, so that a full load of a large log never holds every
    // contact. Confirmations are not laid over: they never touch a key.
    std::mutex taken_mutex;
    std::map<base::Uuid, std::optional<std::string>> taken;
    const auto large = [&]() -> projection::EachView {
        return [&](model::QsoView& view) {
            std::optional<std::string> key;
            if (const model::Qso* qso = view.qso()) key = adif::duplicate_key(*qso);
            view.variants = {};
            std::lock_guard lock(taken_mutex);
            taken.insert_or_assign(view.id, std::move(key));
        };
    };
    auto read = [&](std::int64_t since) {
        taken.clear();
        return projection::views_since(store.connection(), since, large);
    };
    projection::ViewsSince changed = read(loaded_ ? cursor_ : INT64_MIN);
    // A rebuild (or views that vanished) cannot be followed from a cursor.
    if (loaded_ && (!changed.version || changed.version != version_)) {
        loaded_ = false;
        changed = read(INT64_MIN);
    }
    if (!loaded_) {
        by_id_.clear();
        counts_.clear();
        ++loads_;
    }
    for (const std::shared_ptr<model::QsoView>& view : changed.views) {
        drop(view->id);
        std::optional<std::string> key;
        if (const auto it = taken.find(view->id); it != taken.end())
            key = std::move(it->second);
        else if (const model::Qso* qso = view->qso())
            key = adif::duplicate_key(*qso);
        if (!key) continue;
        ++counts_[*key];
        by_id_.emplace(view->id, std::move(*key));
    }
    version_ = changed.version;
    cursor_ = changed.cursor;
    // Without a views version a later call cannot tell what changed: load again.
    loaded_ = changed.version.has_value();
}

Logged log_adif(store::Store& store, std::string_view adif, DuplicateIndex* index) {
    const operating::Operating context = store.operating();
    adif::Records records = adif::parse_records(adif, context.station_callsign, false);
    const std::optional<operating::Activity> activity = shared_records::active_activity(store.connection());

    // Keys met in this call (the log's, unless the index has them, and this text's).
    std::set<std::string> seen;
    if (index) {
        index->refresh(store);
    } else {
        for (const model::QsoView& view : store.views())
            if (const model::Qso* qso = view.qso()) seen.insert(adif::duplicate_key(*qso));
    }
    const std::string station = claim::base_call(context.station_callsign);
    const bool has_station = !unicode::trim(context.station_callsign).empty();

    Logged logged;
    for (model::Qso& qso : records.import.qsos) {
        if (has_station && claim::base_call(qso.station_callsign) == station) fill_from_context(qso, context, activity);
        if (qso.operator_.empty()) qso.operator_ = qso.station_callsign;
        std::string key = adif::duplicate_key(qso);
        if ((index && index->contains(key)) || !seen.insert(std::move(key)).second) {
            ++logged.duplicates;
            continue;
        }
        qso.lift_reference_fields();
        (void)cty::complete(qso);
        qso.validate();
        std::string text = description(qso.call, qso.band, qso.mode, qso.submode);
        (void)store.create_event(base::Uuid::v4(), model::Change::put(std::move(qso)), {});
        logged.added.push_back(std::move(text));
    }
    return logged;
}

}  // namespace kelvorn::wsjtx
