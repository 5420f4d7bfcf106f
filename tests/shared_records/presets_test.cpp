// Presets: saving, listing, placing and deleting them, the versions behind
// them, and the operating state that activation writes.
#include "equipment/equipment.hpp"
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::shared_records::testing {
namespace {

using SignedPreset = crypto::Signed<operating::PresetRecord>;

// Fields not passed in keep their defaults, so a context with no band and mode stands for a radio
// whose state is unknown.
operating::Operating context(std::string call, std::string band = "", std::string mode = "") {
    operating::Operating o;
    o.station_callsign = std::move(call);
    o.band = std::move(band);
    o.mode = std::move(mode);
    return o;
}

class Presets : public SharedTest {
protected:
    // A null id asks for a new preset, and a null hardware pointer saves the preset without
    // hardware settings.
    base::Uuid create(std::string_view name, const operating::Operating& o = context("SP1ABC")) {
        return s().write_equipment_preset(std::nullopt, name, o, nullptr);
    }
    // Keeps the order in which the store lists the presets, which the ordering test relies on.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : s().presets()) out.push_back(p.name);
        return out;
    }
    // Read straight from the meta table; empty when no preset is active.
    std::optional<operating::Activity> activity() {
        return store::get_json<operating::Activity>(conn(), store::Table::meta, ACTIVITY_KEY);
    }
    // Each save and each deletion adds a row, so an unchanged count shows that a refused call
    // wrote nothing.
    std::int64_t versions() { return rows("SELECT count(*) FROM presets"); }
    // This device's own grant again, for a second device of the collection.
    void grant(const Peer& peer) {
        const store::Identity id = s().identity();
        // The x25519 key comes from a random secret that is dropped at once, as these tests need
        // only its public half.
        model::Device d{peer.id, "second", crypto::public_of(peer.secret.view()),
                        crypto::x25519_public_of(crypto::random_key().view())};
        // Signed with the collection's authority secret, which this device's identity holds, and
        // not with the peer's own key.
        auto g = crypto::Signed<model::Grant>::create(model::Grant{collection_, d}, id.authority_secret->view(),
                                                      crypto::tag::grant);
        store::insert_json(conn(), store::Table::grants, peer.id.to_string(), g);
    }
    // The grant row stays in place. A revoked device is one with rows in both tables, so a reader
    // that looked only at grants would still accept it.
    void revoke(const base::Uuid& device) {
        const store::Identity id = s().identity();
        auto r = crypto::Signed<model::Revocation>::create(model::Revocation{collection_, device, 0, {}},
                                                           id.authority_secret->view(), crypto::tag::revocation);
        store::insert_json(conn(), store::Table::revocations, device.to_string(), r);
    }
};

// Length is measured before trimming: a blank, 63 letters and a blank make 65 bytes and are
// refused, though 63 would remain. The next_line case is the control character U+0085 in UTF-8;
// its literal is split so that the A is not read as another hex digit.
TEST_F(Presets, NamesAreCheckedAsTypedAndStoredTrimmed) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"64_bytes", std::string(64, 'n'), ""},
        {"65_bytes", std::string(65, 'n'), "invalid preset name"},
        {"65_bytes_with_blanks", " " + std::string(63, 'n') + " ", "invalid preset name"},
        {"blanks_only", "   ", "invalid preset name"},
        {"tab", "Park\tA", "invalid preset name"},
        {"next_line", "Park\xc2\x85" "A", "invalid preset name"},
        {"not_utf8", "Park\xff", "invalid preset name"},
        {"polish", "Park \xc5\xbc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of([&] { create(c.text); }), c.error.empty() ? "(no error)" : c.error);
    }
    // Only 64_bytes and polish were accepted, and the refused names left no row.
    EXPECT_EQ(versions(), 2);
    const base::Uuid id = create("  Park  ");
    for (const auto& p : s().presets())
        if (p.id == id) {
            EXPECT_EQ(p.name, "Park");
        }
}

// Each refusal happens before anything is stored, which the zero count at the end confirms.
// Updating an unknown id is an error and does not create a preset under that id.
TEST_F(Presets, SavingNeedsAStationAndValidSettings) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(message_of([&] { create("Home", context("")); }), "preset needs a station callsign");
    EXPECT_EQ(message_of([&] { create("Home", context("sp1abc")); }),
              "callsigns must be uppercase ASCII, digits or /");
    EXPECT_EQ(message_of([&] { create("Home", context("SP1-123")); }),
              "A call with a dash is a listener's number — it belongs in a listener's logbook only.");
    EXPECT_EQ(message_of([&] { s().update_preset(base::Uuid::v4(), "Home", context("SP1ABC")); }),
              "prepared settings not found");
    EXPECT_EQ(versions(), 0);
}

// Byte order puts every capital before every small letter: A is 0x41, B is 0x42 and a is 0x61, so
// B comes before a.
TEST_F(Presets, ListedByNameBytesThenId) {
    for (const char* n : {"b", "A", "a", "B"}) create(n);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "a", "b"}));
    // Two presets may share a name. Their ids are not known beforehand, so the expected order is
    // worked out with min and max.
    const base::Uuid one = create("same");
    const base::Uuid two = create("same");
    std::vector<base::Uuid> same;
    for (const auto& p : s().presets())
        if (p.name == "same") same.push_back(p.id);
    EXPECT_EQ(same, (std::vector<base::Uuid>{std::min(one, two), std::max(one, two)}));
}

// Versions are put in directly, with chosen devices and times, so that each rule of precedence
// decides one case by itself.
TEST_F(Presets, LatestVersionByTimeThenDeviceThenDigest) {
    const kelvorn::test::InEnglish in_english;
    Peer low{base::Uuid::parse("10000000-0000-4000-8000-000000000000")};
    Peer high{base::Uuid::parse("f0000000-0000-4000-8000-000000000000")};
    const std::string t = base::format_utc_millis(T0);
    const std::string later = base::format_utc_millis(T0 + 1);

    // Both versions have the same time, so the greater device id wins. The winner is stored first,
    // which shows that the order of insertion does not count.
    const base::Uuid by_device = base::Uuid::v4();
    put_preset(high, by_device, "high", t);
    put_preset(low, by_device, "low", t);

    // Device and time are both equal here, which leaves the digest. The greater one wins, and the
    // expected name is picked by comparing the two returned digests.
    const base::Uuid by_digest = base::Uuid::v4();
    const std::string d1 = put_preset(low, by_digest, "one", t);
    const std::string d2 = put_preset(low, by_digest, "two", t);

    // A deletion hides the preset; a later version from anywhere brings it back.
    const base::Uuid revived = base::Uuid::v4();
    put_preset(low, revived, "first", t);
    put_preset(high, revived, "first", later, true);
    // The deletion is stored first but is timed one millisecond after the live version, so the
    // preset stays hidden.
    const base::Uuid deleted = base::Uuid::v4();
    put_preset(low, deleted, "gone", later, true);
    put_preset(high, deleted, "old", t);

    std::map<base::Uuid, std::string> listed;
    for (const auto& p : s().presets()) listed.emplace(p.id, p.name);
    EXPECT_EQ(listed, (std::map<base::Uuid, std::string>{{by_device, "high"},
                                                         {by_digest, d1 > d2 ? "one" : "two"}}));
    // A deleted preset gets the same answer as an id that never existed.
    EXPECT_EQ(message_of([&] { s().place_preset(deleted, true); }), "prepared settings not found");

    // T0 + 2 is later than the deletion at T0 + 1, so the preset is back and the list holds
    // by_device, by_digest and revived.
    put_preset(low, revived, "back", base::format_utc_millis(T0 + 2));
    EXPECT_EQ(names().size(), 3u);
}

// An edit made while another device's clock runs ahead is the one listed: its
// version is timed after every version already stored for the preset.
TEST_F(Presets, EditWinsOverAPeerVersionFromTheFuture) {
    const base::Uuid id = create("Home");
    Peer peer{base::Uuid::v4()};
    // The peer's version is five minutes ahead of this device's clock. An edit timed by that clock
    // alone would be stored and never listed.
    put_preset(peer, id, "Peer", base::format_utc_millis(T0 + FIVE_MINUTES));
    s().update_preset(id, "Mine", context("SP1ABC"));
    EXPECT_EQ(names(), (std::vector<std::string>{"Mine"}));
    s().delete_preset(id);
    EXPECT_TRUE(s().presets().empty());

    std::vector<std::string> mine;
    // Only versions made by this device are collected. They are sorted because the table's order
    // says nothing about time.
    for (const auto& v : store::all_json<SignedPreset>(conn(), store::Table::presets))
        if (v.body.device == self_) mine.push_back(v.body.updated_at);
    std::sort(mine.begin(), mine.end());
    // The first save has the clock's own time T0. The edit is one millisecond after the peer's
    // version, and the deletion one millisecond after the edit.
    EXPECT_EQ(mine, (std::vector<std::string>{base::format_utc_millis(T0),
                                              base::format_utc_millis(T0 + FIVE_MINUTES + 1),
                                              base::format_utc_millis(T0 + FIVE_MINUTES + 2)}));
}

// The limit is on live presets, not on saves: the 128th is accepted, the next is refused, and a
// deletion frees a place at once.
TEST_F(Presets, AtMost128LivePresets) {
    const kelvorn::test::InEnglish in_english;
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 128; ++i) ids.push_back(create("P" + std::to_string(i)));
    EXPECT_EQ(message_of([&] { create("one more"); }), "at most 128 presets");
    // Saving an existing one is not making a new one.
    s().update_preset(ids.front(), "renamed", context("SP1ABC"));
    s().delete_preset(ids.back());
    // The freed place is filled by a preset with an id of its own; the deleted id is not used
    // again.
    EXPECT_NE(create("one more"), ids.back());
    EXPECT_EQ(s().presets().size(), 128u);
}

// The table is filled up to 8191 rows, the first save included, so the update brings it to exactly
// 8192 and is the last write that fits.
TEST_F(Presets, AtMost8192VersionsDeletionsIncluded) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid id = create("Home");
    fill(store::Table::presets, 8191);
    s().update_preset(id, "Home 2", context("SP1ABC"));
    EXPECT_EQ(versions(), 8192);
    // A deletion is stored as one more version, so a full table refuses it too and the preset
    // stays listed under its latest name.
    EXPECT_EQ(message_of([&] { s().delete_preset(id); }), "too many preset versions in this collection");
    EXPECT_EQ(versions(), 8192);
    EXPECT_EQ(names(), (std::vector<std::string>{"Home 2"}));
}

// The serial each preset had is kept when another is activated and handed back
// when it is activated again.
TEST_F(Presets, EachPresetKeepsItsContestSerial) {
    const base::Uuid a = create("A", context("SP1ABC"));
    const base::Uuid b = create("B", context("SP1ABC"));
    s().activate_preset(a);
    operating::Operating logged = s().operating();
    logged.serial = 57;  // what logging contacts under A has counted to
    s().set_operating(logged);

    s().activate_preset(b);
    // B has no serial of its own yet and starts from 0; the 57 counted under A must not carry
    // over.
    EXPECT_EQ(s().operating().serial, 0u);
    EXPECT_EQ(activity(), (operating::Activity{b, "B"}));
    logged = s().operating();
    logged.serial = 3;
    s().set_operating(logged);

    s().activate_preset(a);
    EXPECT_EQ(s().operating().serial, 57u);
    s().activate_preset(b);
    EXPECT_EQ(s().operating().serial, 3u);
    using Serials = std::map<base::Uuid, std::uint64_t>;
    // Both counts are kept in one map by preset id, and the active preset has its entry there too.
    EXPECT_EQ(store::get_json<Serials>(conn(), store::Table::meta, SERIALS_KEY), (Serials{{a, 57}, {b, 3}}));
}

TEST_F(Presets, ActivationKeepsWhatTheRadioIsOnOnlyWhenBandAndModeAreKnown) {
    operating::Operating on_40m = context("SP1ABC", "40m", "CW");
    on_40m.frequency_hz = 7'030'000;
    const base::Uuid id = create("Park", on_40m);

    // The band is known but the mode is empty, so activation takes the whole preset: 40m CW on
    // 7.030 MHz replaces 20m on 14.200 MHz.
    operating::Operating band_only = context("SP9XYZ", "20m");
    band_only.frequency_hz = 14'200'000;
    s().set_operating(band_only);
    s().activate_preset(id);
    EXPECT_EQ(s().operating(), on_40m);

    // With band and mode both set, the four radio fields survive activation and the station
    // callsign still comes from the preset.
    operating::Operating radio = context("SP9XYZ", "20m", "SSB");
    radio.submode = "USB";
    radio.frequency_hz = 14'200'000;
    s().set_operating(radio);
    s().activate_preset(id);
    const operating::Operating now = s().operating();
    EXPECT_EQ(now.station_callsign, "SP1ABC");
    EXPECT_EQ(std::tie(now.band, now.mode, now.submode, now.frequency_hz),
              std::tie(radio.band, radio.mode, radio.submode, radio.frequency_hz));
}

// The preset is saved with 10m FM while the radio is on 20m SSB. The operating state takes the new
// callsign and city but keeps the radio's fields, and the activity takes the trimmed name.
TEST_F(Presets, SavingTheActivePresetRenamesTheActivityAndKeepsTheRadio) {
    const base::Uuid id = create("Home", context("SP1ABC", "40m", "CW"));
    s().activate_preset(id);
    operating::Operating radio = s().operating();
    radio.band = "20m";
    radio.mode = "SSB";
    radio.submode = "USB";
    radio.frequency_hz = 14'250'000;
    s().set_operating(radio);

    operating::Operating changed = context("SP1ABC/P", "10m", "FM");
    changed.my_city = "Poznan";
    s().update_preset(id, "  Field  ", changed);
    EXPECT_EQ(activity(), (operating::Activity{id, "Field"}));
    const operating::Operating now = s().operating();
    EXPECT_EQ(now.station_callsign, "SP1ABC/P");
    EXPECT_EQ(now.my_city, "Poznan");
    EXPECT_EQ(std::tie(now.band, now.mode, now.submode, now.frequency_hz),
              std::tie(radio.band, radio.mode, radio.submode, radio.frequency_hz));

    // Saving another preset leaves the activity and the state alone.
    const base::Uuid other = create("Other", context("SP2XYZ"));
    s().update_preset(other, "Other 2", context("SP2XYZ"));
    EXPECT_EQ(activity(), (operating::Activity{id, "Field"}));
    EXPECT_EQ(s().operating(), now);
}

// Deleting another preset leaves the activity alone. Deleting the active one removes the activity
// but not the operating state, so the station stays set up as it was.
TEST_F(Presets, DeletingTheActivePresetEndsTheActivityOnly) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid id = create("Home", context("SP1ABC", "40m", "CW"));
    const base::Uuid other = create("Other");
    s().activate_preset(id);
    const operating::Operating before = s().operating();
    s().delete_preset(other);
    EXPECT_TRUE(activity().has_value());
    s().delete_preset(id);
    EXPECT_FALSE(activity().has_value());
    EXPECT_EQ(s().operating(), before);
    // A second deletion is refused as not found, just like activating the deleted preset.
    EXPECT_EQ(message_of([&] { s().delete_preset(id); }), "prepared settings not found");
    EXPECT_EQ(message_of([&] { s().activate_preset(id); }), "prepared settings not found");
}

// The call returns true only when it has activated something. With no preset, with two to choose
// from, or with one already active, it returns false and changes nothing.
TEST_F(Presets, OnlyPresetIsActivatedWhenNoneIsActive) {
    EXPECT_FALSE(s().activate_only_preset());
    const base::Uuid id = create("Home");
    EXPECT_TRUE(s().activate_only_preset());
    EXPECT_EQ(activity(), (operating::Activity{id, "Home"}));
    EXPECT_FALSE(s().activate_only_preset());

    // Deleting the active preset also ends the activity, so the two presets that follow are tried
    // with none active.
    s().delete_preset(id);
    create("One");
    create("Two");
    EXPECT_FALSE(s().activate_only_preset());
    EXPECT_FALSE(activity().has_value());
}

TEST_F(Presets, PlacesNameOnlyGrantedUnrevokedDevices) {
    const base::Uuid home = create("Home");
    const base::Uuid park = create("Park");
    const std::string home_key = std::string(PLACE_PREFIX) + home.to_string();
    // Each write of a setting adds a row, so an unchanged count proves that a call found nothing
    // to do.
    auto place_versions = [&] { return rows("SELECT count(*) FROM settings"); };

    s().place_preset(home, false);  // no place yet: nothing to release
    EXPECT_EQ(place_versions(), 0);
    s().place_preset(home, true);
    s().place_preset(home, true);  // already here
    EXPECT_EQ(place_versions(), 1);
    EXPECT_EQ(s().preset_places(), (std::map<base::Uuid, base::Uuid>{{home, self_}}));
    // Releasing a place does not remove the setting; it writes a new version with the value
    // "everywhere", which preset_places leaves out.
    s().place_preset(home, false);
    EXPECT_EQ(s().setting(home_key), "everywhere");
    EXPECT_TRUE(s().preset_places().empty());

    // Both peers are named by a setting, but only the second one has a grant, so the place of park
    // is ignored.
    Peer second{base::Uuid::v4()};
    Peer stranger{base::Uuid::v4()};
    grant(second);
    s().write_setting(home_key, second.id.to_string());
    s().write_setting(std::string(PLACE_PREFIX) + park.to_string(), stranger.id.to_string());
    EXPECT_EQ(s().preset_places(), (std::map<base::Uuid, base::Uuid>{{home, second.id}}));
    // Placing here a preset that is placed on another device moves it.
    s().place_preset(home, true);
    EXPECT_EQ(s().preset_places(), (std::map<base::Uuid, base::Uuid>{{home, self_}}));

    s().write_setting(home_key, second.id.to_string());
    // The setting still names the second device. Its place disappears because grants and
    // revocations are looked up when the places are read.
    revoke(second.id);
    EXPECT_TRUE(s().preset_places().empty());
    const std::int64_t before = place_versions();
    s().place_preset(home, false);  // its place names a revoked device: no place
    EXPECT_EQ(place_versions(), before);
}

TEST_F(Presets, OperatingStateIsWrittenWithItsLocatorInOneCase) {
    // Before the first write the operating state reads as a default value and not as an error.
    EXPECT_EQ(s().operating(), operating::Operating{});
    operating::Operating o = context("SP1ABC", "20m", "CW");
    // The locator is stored with its first letters in capitals and its last two in small letters:
    // jo82LK becomes JO82lk.
    o.my_gridsquare = "jo82LK";
    s().set_operating(o);
    EXPECT_EQ(s().operating().my_gridsquare, "JO82lk");
    // The whole write is refused, and the state saved before it stays. The text is Polish because
    // this test does not switch to English.
    o.station_callsign = "SP1-123";
    EXPECT_EQ(message_of([&] { s().set_operating(o); }),
              "Znak z myślnikiem to numer nasłuchowca — pasuje tylko do dziennika nasłuchowca.");
    EXPECT_EQ(s().operating().station_callsign, "SP1ABC");
    // Writing the operating state directly does not make any preset active.
    EXPECT_FALSE(activity().has_value());
}

// The preset version and the hardware rows are one transaction, so a bad address or a failed row
// must leave neither behind.
TEST_F(Presets, HardwareSettingsAreSavedWithThePresetOrNotAtAll) {
    const kelvorn::test::InEnglish english;  // the texts below are the English ones
    equipment::Hardware hw;
    hw.rig.host = "";
    EXPECT_EQ(message_of([&] { s().write_equipment_preset(std::nullopt, "Home", context("SP1ABC"), &hw); }),
              "invalid hardware address");
    hw.rig.host = "127.0.0.1";
    hw.rig.port = 4600;
    // A write of the rows that fails takes the preset version with it.
    conn().execute(
        "CREATE TEMP TRIGGER refuse_rig BEFORE INSERT ON meta WHEN NEW.id = 'rig' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The trigger's text is searched for within the message, since the error may carry more around
    // it.
    EXPECT_NE(message_of([&] { s().write_equipment_preset(std::nullopt, "Home", context("SP1ABC"), &hw); })
                  .find("disk full"),
              std::string::npos);
    EXPECT_EQ(versions(), 0);
    EXPECT_FALSE(store::get_json<json::Value>(conn(), store::Table::meta, "rig").has_value());

    // The same call now succeeds, so the trigger alone had stopped it, and the failed attempt left
    // nothing in the way.
    conn().execute("DROP TRIGGER refuse_rig");
    s().write_equipment_preset(std::nullopt, "Home", context("SP1ABC"), &hw);
    EXPECT_EQ(versions(), 1);
    EXPECT_EQ(equipment::Hardware::read(s()), hw);
}

// For SQLITE_TRACE_STMT the last argument is the SQL text. Only statements that open a transaction
// or savepoint are kept, and they are copied because the text belongs to SQLite.
int record_begin(unsigned, void* context, void*, void* sql) {
    std::string_view text(static_cast<const char*>(sql));
    if (text.substr(0, 5) == "BEGIN" || text.substr(0, 9) == "SAVEPOINT")
        static_cast<std::vector<std::string>*>(context)->emplace_back(text);
    return 0;
}

// The writers read the live presets and then write: they take the write lock
// before the read, or another device's command could change what was read.
TEST_F(Presets, WritersBeginImmediate) {
    // Created before tracing starts, so its own BEGIN is not in the list.
    const base::Uuid id = create("Home");
    std::vector<std::string> begins;
    // SQLite keeps the address of the vector, so the vector must outlive the tracing.
    sqlite3_trace_v2(conn().handle(), SQLITE_TRACE_STMT, record_begin, &begins);
    create("Park");
    s().update_preset(id, "Home 2", context("SP1ABC"));
    s().activate_preset(id);
    s().place_preset(id, true);
    s().delete_preset(id);
    // A zero mask and a null callback switch tracing off. The connection outlives this test body,
    // and a later statement would otherwise write into a destroyed vector.
    sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
    // place_preset's setting write nests as a savepoint.
    EXPECT_EQ(begins, (std::vector<std::string>{"BEGIN IMMEDIATE", "BEGIN IMMEDIATE", "BEGIN IMMEDIATE",
                                                "BEGIN IMMEDIATE", "SAVEPOINT kelvorn_sp1", "BEGIN IMMEDIATE"}));
}

}  // namespace
}  // namespace kelvorn::shared_records::testing
