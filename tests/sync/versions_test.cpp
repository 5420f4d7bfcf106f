// Versions of one setting key, one device's route and one preset written with
// the time in different valid RFC 3339 forms: every reader picks the same one,
// by instant, whether the versions arrived in a merged page or came back in a
// restored bundle, and a new version written here sorts after all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "../relay_route/addresses.hpp"
#include "operating/operating.hpp"
#include "support.hpp"

namespace kelvorn::sync::testing_support {
namespace {

namespace rr = relay_route::testing;

constexpr std::size_t BY_DIGEST = std::numeric_limits<std::size_t>::max();

struct Row {
    const char* name;
    std::vector<std::string> times;
    // Index of the latest version; BY_DIGEST when every time is one instant and
    // the greater digest decides.
    std::size_t latest;
    // What a version written here afterwards carries, its clock far behind.
    const char* next;
};

// Compared as texts, every row but the last would pick another version.
const Row ROWS[] = {
    {"an offset is older than a later instant in Z",
     {"2026-03-01T10:00:00+02:00", "2026-03-01T09:00:00.500Z"}, 1, "2026-03-01T09:00:00.501Z"},
    {"no fraction is older than one millisecond after it",
     {"2026-03-01T09:00:00Z", "2026-03-01T09:00:00.001Z"}, 1, "2026-03-01T09:00:00.002Z"},
    {"nine fraction digits", {"2026-03-01T09:00:00.000000001Z", "2026-03-01T09:00:00Z"}, 0,
     "2026-03-01T09:00:00.001Z"},
    {"lower-case t and z", {"2026-03-01t09:00:00.100z", "2026-03-01T09:00:00.200Z"}, 1,
     "2026-03-01T09:00:00.201Z"},
    {"all forms at once",
     {"2026-03-01T10:00:00+02:00", "2026-03-01T09:00:00.500Z", "2026-03-01T09:00:00Z",
      "2026-03-01T09:00:00.499999999Z", "2026-03-01t09:00:00.400z", "2026-03-01T11:00:00.4+02:00"},
     1, "2026-03-01T09:00:00.501Z"},
    {"one instant in three spellings",
     {"2026-03-01T09:00:00Z", "2026-03-01T11:00:00.000+02:00", "2026-03-01t09:00:00.000000000z"}, BY_DIGEST,
     "2026-03-01T09:00:00.001Z"},
};

class Versions : public SyncTest {
protected:
    // One row's versions, all written by one device of their own.
    struct Written {
        Member by;
        std::string key;
        base::Uuid preset;
        store::Bundle page;
        std::size_t latest = 0;
    };

    static std::string address(std::size_t i) {
        return rr::relayed(rr::endpoint_json(rr::relay_entry("https://r" + std::to_string(i) + ".example/")));
    }

    Written write(std::size_t row) {
        const Row& r = ROWS[row];
        Written w{member(), "k/" + std::to_string(row), base::Uuid::v4(), {}, 0};
        w.page.grants = {w.by.grant};
        for (std::size_t i = 0; i < r.times.size(); ++i) {
            const std::string& at = r.times[i];
            w.page.settings.push_back(crypto::Signed<model::SettingRecord>::create(
                {context_.collection, w.key, w.by.device.id, at, "v" + std::to_string(i)}, *w.by.signer,
                crypto::tag::setting));
            w.page.routes.push_back(crypto::Signed<model::RouteRecord>::create(
                {context_.collection, w.by.device.id, at, address(i)}, *w.by.signer, crypto::tag::route));
            operating::PresetRecord p;
            p.collection = context_.collection;
            p.id = w.preset;
            p.device = w.by.device.id;
            p.updated_at = at;
            p.name = "p" + std::to_string(i);
            w.page.presets.push_back(crypto::Signed<operating::PresetRecord>::create(p, *w.by.signer,
                                                                                   crypto::tag::preset));
        }
        w.latest = r.latest;
        return w;
    }

    static std::size_t latest_of(const std::vector<std::string>& digests) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < digests.size(); ++i)
            if (digests[i] > digests[best]) best = i;
        return best;
    }

    static std::string preset_name(store::Store& s, const base::Uuid& id) {
        for (const operating::Preset& p : s.presets())
            if (p.id == id) return p.name;
        return "(none)";
    }

    // The latest version of every family, as `s` reads them.
    static void expect_latest(store::Store& s, const Written& w, std::size_t setting, std::size_t route,
                              std::size_t preset) {
        EXPECT_EQ(s.setting(w.key), "v" + std::to_string(setting));
        EXPECT_EQ(s.settings_under(w.key).at(w.key), "v" + std::to_string(setting));
        EXPECT_EQ(s.routes().at(w.by.device.id), address(route));
        EXPECT_EQ(preset_name(s, w.preset), "p" + std::to_string(preset));
    }

    // Each family's winner; on one instant (and one device) each family's own
    // digests decide.
    std::vector<std::size_t> winners(const Written& w, std::size_t row) {
        if (ROWS[row].latest != BY_DIGEST) return {w.latest, w.latest, w.latest};
        std::vector<std::string> settings, routes, presets;
        for (const auto& x : w.page.settings) settings.push_back(crypto::digest(x));
        for (const auto& x : w.page.routes) routes.push_back(crypto::digest(x));
        for (const auto& x : w.page.presets) presets.push_back(crypto::digest(x));
        return {latest_of(settings), latest_of(routes), latest_of(presets)};
    }
};

TEST_F(Versions, EveryReaderPicksTheLatestInstantWhateverTheForm) {
    std::vector<Written> rows;
    for (std::size_t row = 0; row < std::size(ROWS); ++row) {
        SCOPED_TRACE(ROWS[row].name);
        rows.push_back(write(row));
        // The page carrying these forms merges, in either order of its versions.
        store::Bundle page = rows.back().page;
        std::reverse(page.settings.begin(), page.settings.end());
        std::reverse(page.routes.begin(), page.routes.end());
        std::reverse(page.presets.begin(), page.presets.end());
        a_->merge(page);
        const std::vector<std::size_t> win = winners(rows.back(), row);
        expect_latest(*a_, rows.back(), win[0], win[1], win[2]);
    }

    // A backup holding them restores, and the restored profile reads the same.
    const fs::path target = root_ / "restored";
    store::Store::restore_bundle_with_secure_store(target, "again", a_->bundle(), context_.collection,
                                                   base::SecretBuffer(std::string_view(authority_)), secure_);
    store::Store restored = store::Store::open_with_secure_store(target, secure_);
    for (std::size_t row = 0; row < std::size(ROWS); ++row) {
        SCOPED_TRACE(ROWS[row].name);
        const std::vector<std::size_t> win = winners(rows[row], row);
        expect_latest(restored, rows[row], win[0], win[1], win[2]);
    }

    // A version written here, its clock far behind, goes one millisecond past the
    // latest instant of the key, in this program's own form.
    const auto behind = std::make_shared<base::ManualClock>(0);
    restored.set_clock(behind);
    for (std::size_t row = 0; row < std::size(ROWS); ++row) {
        SCOPED_TRACE(ROWS[row].name);
        const Written& w = rows[row];
        restored.write_setting(w.key, "new");
        EXPECT_EQ(restored.setting(w.key), "new");
        operating::Operating station;
        station.station_callsign = "SP5ABC";
        restored.update_preset(w.preset, "renamed", station);
        EXPECT_EQ(preset_name(restored, w.preset), "renamed");
        const base::Uuid self = restored.identity().device.id;
        for (const auto& s : store::all_json<crypto::Signed<model::SettingRecord>>(restored.connection(),
                                                                                  store::Table::settings))
            if (s.body.key == w.key && s.body.device == self) {
                EXPECT_EQ(s.body.updated_at, ROWS[row].next);
            }
        for (const auto& p : store::all_json<crypto::Signed<operating::PresetRecord>>(restored.connection(),
                                                                                     store::Table::presets))
            if (p.body.id == w.preset && p.body.device == self) {
                EXPECT_EQ(p.body.updated_at, ROWS[row].next);
            }
    }
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
