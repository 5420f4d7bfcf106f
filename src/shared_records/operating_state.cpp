#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "model/validate.hpp"
#include "shared_records/shared_records.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

// Preset to the contest serial it had when another preset was activated after it.
using Serials = std::map<base::Uuid, std::uint64_t>;
using shared_records::active_activity;
using shared_records::find_preset;

}  // namespace

void Store::activate_preset(const base::Uuid& id) {
    const PublicIdentity pub = get_meta<PublicIdentity>(conn_, IDENTITY_KEY);
    authorize(grant(), pub.device.transport_key);
    // Immediate: the serial recorded for the preset left behind is the one the
    // state holds at the write, not one another writer has since moved on.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    activate_preset_in(tx, id);
    tx.commit();
}

void Store::activate_preset_in(sqlite::Transaction& tx, const base::Uuid& id) {
    (void)tx;  // the caller's transaction decides what is kept
    const std::vector<operating::Preset> live = presets();
    const operating::Operating current = operating();
    Serials serials = get_json<Serials>(conn_, Table::meta, shared_records::SERIALS_KEY).value_or(Serials{});

    // Each preset keeps its own contest serial across switches.
    if (auto active = active_activity(conn_))
        serials.insert_or_assign(active->id, current.serial);

    const operating::Preset* preset = find_preset(live, id);
    if (!preset) throw Error(i18n::text("nie znaleziono przygotowanych ustawień", "prepared settings not found"));
    operating::Operating next = preset->operating;
    next.select_first_equipment();
    if (auto kept = serials.find(id); kept != serials.end() && kept->second <= UINT32_MAX)
        next.serial = static_cast<std::uint32_t>(kept->second);
    // What the radio is on stays, when the state knows both band and mode.
    if (!current.band.empty() && !current.mode.empty()) shared_records::keep_tuning(next, current);
    next.resolve_antenna();

    set_meta(conn_, shared_records::OPERATING_KEY, next);
    set_meta(conn_, shared_records::ACTIVITY_KEY, operating::Activity{preset->id, preset->name});
    set_meta(conn_, shared_records::SERIALS_KEY, serials);
}

bool Store::activate_only_preset() {
    // Every build of the status view asks, so the usual answer (nothing to do) is
    // found without the write lock. When there is something to do, the look is
    // taken again under the lock, so the activation follows from what it saw.
    auto only = [this]() -> std::optional<base::Uuid> {
        if (active_activity(conn_)) return std::nullopt;
        const std::vector<operating::Preset> live = presets();
        if (live.size() != 1) return std::nullopt;
        return live.front().id;
    };
    if (!only()) return false;
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const std::optional<base::Uuid> id = only();
    if (!id) return false;
    activate_preset(*id);
    tx.commit();
    return true;
}

}  // namespace kelvorn::store
