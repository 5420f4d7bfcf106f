// Contacts that WSJT-X reports as logged, written into the log at once and
// completed from the operating context as it stands.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "claim/claim.hpp"
#include "completion/completion.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "operating/operating.hpp"
#include "operating/text.hpp"
#include "projection/queries.hpp"
#include "shared_records/shared_records.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::wsjtx {

namespace {

constexpr std::string_view SEPARATOR = " \xC2\xB7 ";  // " · "
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t FULL_LOAD_WORKERS = 2;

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

// The full load passes every page of the views once: a page cache the size a
// connection keeps for its other work would only fill with them (tens of MB
// on a large log) for nothing. The connection's own size comes back after.
class SmallCache {
public:
    explicit SmallCache(sqlite::Connection& conn) : conn_(conn) {
        sqlite::Statement st = conn_.prepare("PRAGMA cache_size");
        if (!st.step()) throw kelvorn::fault("PRAGMA cache_size returned no row");
        kept_ = st.column_int64(0);
        conn_.execute("PRAGMA cache_size=-1024");
    }
    SmallCache(const SmallCache&) = delete;
    SmallCache& operator=(const SmallCache&) = delete;
    ~SmallCache() {
        try {
            conn_.execute(fmt::format("PRAGMA cache_size={}", kept_));
        } catch (const Error&) {
            // Only speed depends on it; the connection is dropped after the import.
        }
    }

private:
    sqlite::Connection& conn_;
    std::int64_t kept_ = 0;
};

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

std::uint32_t DuplicateIndex::find(std::string_view key, std::uint64_t hash) const noexcept {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t entry = slots_[i];
        if (entry == NONE) return NONE;
        const Entry& e = entries_[entry];
        if (e.hash == hash && key_of(e) == key) return entry;
    }
}

void DuplicateIndex::place(std::uint32_t entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = entries_[entry].hash & mask;
    while (slots_[i] != NONE) i = (i + 1) & mask;
    slots_[i] = entry;
}

std::uint32_t DuplicateIndex::intern(std::string_view key) {
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    if (const std::uint32_t found = find(key, hash); found != NONE) return found;
    if (entries_.size() >= NONE - 1 || key.size() > UINT32_MAX) throw Error(i18n::text("za dużo łączności dla indeksu duplikatów", "too many contacts for the duplicate index"));
    // At most half full, so that a probe ends soon.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        slots_.assign(std::max<std::size_t>(slots_.size() * 2, 1024), NONE);
        for (std::uint32_t e = 0; e < entries_.size(); ++e) place(e);
    }
    entries_.push_back(Entry{keys_.size(), static_cast<std::uint32_t>(key.size()), 0, hash});
    keys_.append(key);
    const auto entry = static_cast<std::uint32_t>(entries_.size() - 1);
    place(entry);
    return entry;
}

bool DuplicateIndex::contains(std::string_view key) const {
    const std::uint32_t entry = find(key, std::hash<std::string_view>{}(key));
    return entry != NONE && entries_[entry].count > 0;
}

void DuplicateIndex::add(const base::Uuid& id, std::string_view key) {
    const std::size_t before = entries_.size();
    const std::uint32_t entry = intern(key);
    Entry& e = entries_[entry];
    if (e.count == 0 && entries_.size() == before) --unused_;  // a key nobody held, held again
    ++e.count;
    ids_.insert_or_assign(id, entry);
}

void DuplicateIndex::drop(const base::Uuid& id) {
    const auto it = ids_.find(id);
    if (it == ids_.end()) return;
    if (--entries_[it->second].count == 0) ++unused_;
    ids_.erase(it);
    // Edits leave keys nobody holds; once they are most of the table, it is
    // made again from the held ones (after as many drops as keys it keeps).
    if (unused_ > 64 && unused_ * 2 > entries_.size()) compact();
}

void DuplicateIndex::compact() {
    std::string keys;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> renumbered(entries_.size(), NONE);
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
        const Entry& old = entries_[e];
        if (old.count == 0) continue;
        renumbered[e] = static_cast<std::uint32_t>(entries.size());
        entries.push_back(Entry{keys.size(), old.length, old.count, old.hash});
        keys.append(key_of(old));
    }
    keys_ = std::move(keys);
    entries_ = std::move(entries);
    std::size_t slots = 1024;
    while (slots < entries_.size() * 2 + 2) slots *= 2;
    slots_.assign(slots, NONE);
    for (std::uint32_t e = 0; e < entries_.size(); ++e) place(e);
    for (auto& [id, entry] : ids_) entry = renumbered[entry];
    unused_ = 0;
}

void DuplicateIndex::clear() {
    keys_ = {};
    entries_ = {};
    slots_ = {};
    ids_ = {};
    unused_ = 0;
}

void DuplicateIndex::refresh(store::Store& store) {
    // Each view is keyed as it is parsed (on the read's workers for a large
    // read) and let go at once, so that a full load of a large log never holds
    // every contact. Confirmations are not laid over: they never touch a key.
    std::mutex mutex;
    if (loaded_) {
        // The views changed since the cursor: few, unless another program
        // wrote many. Applied only once the version shows the cursor holds.
        std::vector<std::pair<base::Uuid, std::optional<std::string>>> changed;
        const projection::ViewsSince read =
            projection::each_view_since(store.connection(), cursor_, [&](model::QsoView& view) {
                std::optional<std::string> key;
                if (const model::Qso* qso = view.qso()) key = adif::duplicate_key(*qso);
                std::lock_guard lock(mutex);
                changed.emplace_back(view.id, std::move(key));
            });
        // A rebuild (or views that vanished) cannot be followed from a cursor.
        if (read.version && read.version == version_) {
            for (const auto& [id, key] : changed) {
                drop(id);
                if (key) add(id, *key);
            }
            cursor_ = read.cursor;
            return;
        }
        loaded_ = false;
    }
    clear();
    ++loads_;
    const SmallCache small(store.connection());
    // The reading thread sets the pace (at 100,000 contacts one worker and
    // seven took about as long), and every worker more holds more rows in flight.
    const projection::ViewsSince read = projection::each_view_since(
        store.connection(), INT64_MIN,
        [&](model::QsoView& view) {
            const model::Qso* qso = view.qso();
            if (!qso) return;
            const std::string key = adif::duplicate_key(*qso);
            std::lock_guard lock(mutex);
            add(view.id, key);
        },
        FULL_LOAD_WORKERS);
    version_ = read.version;
    cursor_ = read.cursor;
    // Without a views version a later call cannot tell what changed: load again.
    loaded_ = read.version.has_value();
}

Logged log_adif(store::Store& store, std::string_view adif, DuplicateIndex* index) {
    const operating::Operating context = store.operating();
    std::size_t ill_formed = 0;
    const std::string well_formed = base::valid_utf8(adif) ? std::string() : unicode::replace_ill_formed(adif, &ill_formed);
    if (ill_formed > 0) adif = well_formed;
    // A record without OPERATOR takes the context's operator, as a typed contact does.
    adif::Records records =
        adif::parse_records(adif, context.station_callsign, false, adif::MissingOperator::left_empty);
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
    logged.skipped = static_cast<std::uint32_t>(records.import.skipped.size());
    if (!records.import.skipped.empty()) {
        const adif::Skipped& last = records.import.skipped.back();
        logged.skipped_reason = last.reason;
        logged.skipped_call = last.call;
    }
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
        if (ill_formed > 0 && json::compact(qso).find(REPLACEMENT) != std::string::npos) ++logged.replaced;
        (void)store.create_event(base::Uuid::v4(), model::Change::put(std::move(qso)), {});
        logged.added.push_back(std::move(text));
    }
    return logged;
}

Importer::Importer(Open open) : open_(std::move(open)) {}

Importer::~Importer() = default;

Logged Importer::operator()(std::string_view adif) {
    try {
        if (!store_) store_ = std::make_unique<store::Store>(open_());
        Logged logged = log_adif(*store_, adif, &index_);
        store_->connection().release_memory();
        return logged;
    } catch (...) {
        store_.reset();
        throw;
    }
}

}  // namespace kelvorn::wsjtx
