#include <algorithm>
#include <set>
#include <tuple>

#include "base/error.hpp"
#include "model/rules.hpp"
#include "shared_records/shared_records.hpp"
#include "equipment/equipment.hpp"
#include "store/versions.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

using SignedPreset = crypto::Signed<operating::PresetRecord>;
using shared_records::active_activity;
using shared_records::find_preset;
using shared_records::PresetVersion;

constexpr std::size_t MAX_PRESET_NAME = 64;

std::optional<base::Uuid> uuid_of(std::string_view text) {
    try {
        return base::Uuid::parse(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The name exactly as the user typed it; the stored record carries it trimmed.
// C0 and C1 controls and DEL are refused, as is text that is not UTF-8.
bool valid_preset_name(std::string_view name) {
    if (unicode::trim(name).empty() || name.size() > MAX_PRESET_NAME) return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const auto c = unicode::next_character(name, pos);
        if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return false;
    }
    return true;
}

}  // namespace

std::vector<operating::Preset> Store::presets() {
    std::vector<operating::Preset> out;
    for (auto& [id, version] : shared_records::latest_presets(conn_)) {
        if (version.record.deleted) continue;
        out.push_back(operating::Preset{id, std::move(version.record.name), std::move(version.record.operating)});
    }
    // Byte order of the names (capitals before small letters), then the id's bytes.
    std::stable_sort(out.begin(), out.end(), [](const operating::Preset& a, const operating::Preset& b) {
        return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    });
    return out;
}

std::map<base::Uuid, base::Uuid> Store::preset_places() {
    std::set<base::Uuid> granted;
    for (const auto& g : all_json<crypto::Signed<model::Grant>>(conn_, Table::grants)) granted.insert(g.body.device.id);
    std::set<base::Uuid> revoked;
    for (const auto& r : all_json<crypto::Signed<model::Revocation>>(conn_, Table::revocations))
        revoked.insert(r.body.device);

    const std::string_view prefix = shared_records::PLACE_PREFIX;
    std::map<base::Uuid, base::Uuid> out;
    // Ascending by key: of two spellings of one preset's UUID the later key wins.
    for (const auto& [key, value] : settings_under(prefix)) {
        if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::optional<base::Uuid> preset = uuid_of(std::string_view(key).substr(prefix.size()));
        const std::optional<base::Uuid> device = uuid_of(value);  // "everywhere" never reads as one
        if (!preset || !device || !granted.contains(*device) || revoked.contains(*device)) continue;
        out.insert_or_assign(*preset, *device);
    }
    return out;
}

void Store::append_preset(sqlite::Transaction& tx, const Identity& identity_now, const base::Uuid& id,
                          std::string_view name, operating::Operating operating, bool deleted) {
    // The count and the insert run through the caller's transaction, which decides
    // what is kept.
    (void)tx;
    const model::Context ctx = context();

    // After every stored version of this preset, whatever device wrote it: a
    // version timed before one already known would be stored and never be current.
    VersionTime at(clock_->now_unix_millis());
    for (const auto& v : all_json<SignedPreset>(conn_, Table::presets))
        if (v.body.id == id) at.after(v.body.updated_at);

    operating::PresetRecord record{ctx.collection, id, identity_now.device.id, at.text(), deleted,
                                   std::string(unicode::trim(name)), std::move(operating)};
    record.validate();
    const SignedPreset signed_record =
        SignedPreset::create(std::move(record), identity_now.signing_secret.view(), crypto::tag::preset);
    {
        sqlite::Statement count = conn_.prepare("SELECT count(*) FROM presets");
        if (count.step() && count.column_int64(0) >= shared_records::MAX_PRESET_VERSIONS)
            throw Error(i18n::text("za dużo wersji ustawień w tym dzienniku", "too many preset versions in this collection"));
    }
    insert_json(conn_, Table::presets, crypto::digest(signed_record), signed_record);
}

void Store::place_preset(const base::Uuid& id, bool here) {
    // The places read and the setting written are one write; the signing key
    // is read before it, never under the write lock.
    const Identity own = identity();
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    if (!find_preset(presets(), id)) throw Error(i18n::text("nie znaleziono przygotowanych ustawień", "prepared settings not found"));
    const base::Uuid self = get_meta<PublicIdentity>(conn_, IDENTITY_KEY).device.id;
    const std::map<base::Uuid, base::Uuid> places = preset_places();
    const auto placed = places.find(id);
    const std::string key = std::string(shared_records::PLACE_PREFIX) + id.to_string();
    if (here) {
        if (placed != places.end() && placed->second == self) return;
        write_setting(key, self.to_string(), own);
    } else {
        if (placed == places.end()) return;
        write_setting(key, "everywhere", own);
    }
    tx.commit();
}

base::Uuid Store::write_equipment_preset(const std::optional<base::Uuid>& id, std::string_view name,
                                         const operating::Operating& operating, const equipment::Hardware* hardware) {
    if (!valid_preset_name(name)) throw Error(i18n::text("nieprawidłowa nazwa ustawień", "invalid preset name"));
    const PublicIdentity pub = get_meta<PublicIdentity>(conn_, IDENTITY_KEY);
    authorize(grant(), pub.device.transport_key);
    operating.validate();
    if (operating.station_callsign.empty()) throw Error(i18n::text("ustawienia wymagają znaku stacji", "preset needs a station callsign"));
    own_calls_fit(operating.station_callsign, operating.operator_);
    if (hardware) hardware->validate();

    // The signing key first, never under the write lock: a locked keyring's
    // prompt would hold the lock, and every contact logged meanwhile would fail.
    const Identity own = identity();
    // Immediate: the live presets read below are those the new version joins; a
    // deferred transaction would take the write lock only at the insert, after
    // another writer could have changed them.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const std::vector<operating::Preset> live = presets();
    base::Uuid preset_id;
    if (id) {
        if (!find_preset(live, *id)) throw Error(i18n::text("nie znaleziono przygotowanych ustawień", "prepared settings not found"));
        preset_id = *id;
    } else {
        if (live.size() >= shared_records::MAX_LIVE_PRESETS) throw Error(i18n::text("najwyżej 128 zestawów ustawień", "at most 128 presets"));
        preset_id = base::Uuid::v4();
    }
    append_preset(tx, own, preset_id, name, operating, false);

    if (id) {
        if (const auto active = active_activity(conn_); active && active->id == preset_id) {
            // The station settings follow the saved preset; what the radio is on stays.
            const operating::Operating current = this->operating();
            operating::Operating next = operating;
            shared_records::keep_tuning(next, current);
            next.select_first_equipment();
            set_meta(conn_, shared_records::OPERATING_KEY, next);
            set_meta(conn_, shared_records::ACTIVITY_KEY,
                     operating::Activity{preset_id, std::string(unicode::trim(name))});
        }
    }
    if (hardware) hardware->write(*this);
    tx.commit();
    return preset_id;
}

void Store::update_preset(const base::Uuid& id, std::string_view name, const operating::Operating& operating) {
    (void)write_equipment_preset(id, name, operating, nullptr);
}

void Store::delete_preset(const base::Uuid& id) {
    const PublicIdentity pub = get_meta<PublicIdentity>(conn_, IDENTITY_KEY);
    authorize(grant(), pub.device.transport_key);

    // The signing key before the write lock, as every setting writer reads it.
    const Identity own = identity();
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const std::vector<operating::Preset> live = presets();
    const operating::Preset* preset = find_preset(live, id);
    if (!preset) throw Error(i18n::text("nie znaleziono przygotowanych ustawień", "prepared settings not found"));
    append_preset(tx, own, id, preset->name, preset->operating, true);
    if (const auto active = active_activity(conn_); active && active->id == id) {
        // The operating state stays as it is: only the link to the preset goes.
        sqlite::Statement st = conn_.prepare("DELETE FROM meta WHERE id='active_activity'");
        st.run();
    }
    tx.commit();
}

}  // namespace kelvorn::store

namespace kelvorn::shared_records {

std::map<base::Uuid, PresetVersion> latest_presets(sqlite::Connection& conn) {
    std::map<base::Uuid, PresetVersion> best;
    for (auto& v : store::all_json<crypto::Signed<operating::PresetRecord>>(conn, store::Table::presets)) {
        // Taken afresh from the record, never from the row's id.
        std::string digest = crypto::digest(v);
        const base::Uuid id = v.body.id;
        PresetVersion candidate{std::move(v.body), std::move(digest)};
        auto it = best.find(id);
        if (it == best.end()) {
            best.emplace(id, std::move(candidate));
            continue;
        }
        // Strictly greater only, so the outcome does not depend on the reading order.
        const PresetVersion& kept = it->second;
        if (model::earlier_version({kept.record.updated_at, kept.record.device, kept.digest},
                                   {candidate.record.updated_at, candidate.record.device, candidate.digest}))
            it->second = std::move(candidate);
    }
    return best;
}

const operating::Preset* find_preset(const std::vector<operating::Preset>& live, const base::Uuid& id) {
    for (const operating::Preset& p : live)
        if (p.id == id) return &p;
    return nullptr;
}

std::optional<operating::Activity> active_activity(sqlite::Connection& conn) {
    return store::get_json<operating::Activity>(conn, store::Table::meta, ACTIVITY_KEY);
}

}  // namespace kelvorn::shared_records
