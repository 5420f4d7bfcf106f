// Signed settings: which version is current, when a new version is timed, and
// the limits of the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::shared_records::testing {
namespace {

using SignedSetting = crypto::Signed<model::SettingRecord>;

// Each test starts from a fresh profile whose manual clock stands at T0. No test here moves the
// clock, so any difference between two stamps comes from the writer and not from passing time.
class Settings : public SharedTest {};

// Two versions of one key, stored in either order: which value is current.
TEST_F(Settings, LatestVersionByTimeThenDeviceThenDigest) {
    const std::string t = base::format_utc_millis(T0);
    // The ids differ in their first digit, 1 against f, so high is the greater one. Each Peer also
    // draws its own random signing key.
    Peer low{base::Uuid::parse("10000000-0000-4000-8000-000000000000")};
    Peer high{base::Uuid::parse("f0000000-0000-4000-8000-000000000000")};
    struct Case {
        const char* name;
        const Peer* first_device;
        std::string first_time;
        const Peer* second_device;
        std::string second_time;
        // "first", "second", or "digest": the one with the greater digest.
        std::string winner;
    };
    // The rows isolate one rule at a time. In the first, low is stamped T0 + 1 ms and high T0, and
    // low wins, so time outranks the device id. With equal times the greater id wins, and with
    // equal ids too the digest decides.
    const std::vector<Case> cases = {
        {"later_time_from_lower_device", &low, base::format_utc_millis(T0 + 1), &high, t, "first"},
        {"equal_time_greater_device", &low, t, &high, t, "second"},
        {"equal_time_and_device", &low, t, &low, t, "digest"},
        // Instants, not texts: as texts, "Z" would sort after "." and "14" after "12".
        {"instant_not_text", &low, "2026-03-01T12:00:00.500Z", &high, "2026-03-01T12:00:00Z", "first"},
        {"one_instant_two_spellings", &high, "2026-03-01T12:00:00Z", &low, "2026-03-01T14:00:00+02:00", "first"},
    };
    for (const Case& c : cases) {
        // Storing the pair in both orders catches a reader that takes the last inserted row. The
        // plain key must run first: settings_under matches by prefix, so a stored "k/name/r" would
        // also turn up under "k/name".
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reversed ? " reversed" : ""));
            const std::string key = std::string("k/") + c.name + (reversed ? "/r" : "");
            std::string d1, d2;
            if (!reversed) {
                d1 = put_setting(*c.first_device, key, "first", c.first_time);
                d2 = put_setting(*c.second_device, key, "second", c.second_time);
            } else {
                d2 = put_setting(*c.second_device, key, "second", c.second_time);
                d1 = put_setting(*c.first_device, key, "first", c.first_time);
            }
            // The digests depend on a random key, so the winner of a full tie cannot be written
            // down in the table. It is worked out from the digests that put_setting returned.
            const std::string want = c.winner != "digest" ? c.winner : (d1 > d2 ? "first" : "second");
            EXPECT_EQ(s().setting(key), want);
            EXPECT_EQ(s().settings_under(key), (std::map<std::string, std::string>{{key, want}}));
        }
    }
}

TEST_F(Settings, MissingKeysAndPrefixes) {
    // A key that was never written gives an empty optional, which a caller can tell apart from a
    // stored empty text.
    EXPECT_FALSE(s().setting("logbook_name").has_value());
    s().write_setting("preset_place:" + self_.to_string(), "everywhere");
    s().write_setting("preset_placeholder", "x");
    s().write_setting("logbook_name", "Dom");
    // The colon belongs to the prefix: "preset_placeholder" begins with "preset_place" but not
    // with "preset_place:", so it stays out.
    EXPECT_EQ(s().settings_under("preset_place:"),
              (std::map<std::string, std::string>{{"preset_place:" + self_.to_string(), "everywhere"}}));
    // An empty prefix matches the three keys written above.
    EXPECT_EQ(s().settings_under("").size(), 3u);
    // "logbook" is a prefix of a stored key, and an exact lookup must not accept it.
    EXPECT_FALSE(s().setting("logbook").has_value());
}

TEST_F(Settings, VersionTimePassesEveryStoredVersionOfTheKey) {
    s().write_setting("logbook_name", "one");
    Peer peer{base::Uuid::v4()};
    // Another device's version stamped five minutes ahead of this device's clock.
    put_setting(peer, "logbook_name", "peer", base::format_utc_millis(T0 + FIVE_MINUTES));
    // An older program may have admitted a time that does not read; it is passed over.
    put_setting(peer, "logbook_name", "old", "2026-03-01T12:00:00+01:00x");
    // The clock still reads 12:00:00.123, five minutes behind the peer's version. Stamped with the
    // clock alone, this write would lose to "peer" at once, so the writer has to go past the
    // stored time.
    s().write_setting("logbook_name", "mine");
    EXPECT_EQ(s().setting("logbook_name"), "mine");

    std::vector<std::string> mine;
    // Reads the stored records themselves, because setting() returns the value and not the time
    // under test.
    for (const auto& v : store::all_json<SignedSetting>(conn(), store::Table::settings))
        if (v.body.device == self_) mine.push_back(v.body.updated_at);
    std::sort(mine.begin(), mine.end());
    // The first write took the clock's time. The second took the peer's 12:05:00.123 plus one
    // millisecond, 12:05:00.124, the smallest step that makes it newer.
    EXPECT_EQ(mine, (std::vector<std::string>{"2026-03-01T12:00:00.123Z",
                                              base::format_utc_millis(T0 + FIVE_MINUTES + 1)}));
}

TEST_F(Settings, AtMost4096VersionsOfAllKeys) {
    const kelvorn::test::InEnglish in_english;
    s().write_setting("logbook_name", "one");
    // One row exists already, so this adds 4094 copies of it and leaves room for exactly one more
    // version.
    fill(store::Table::settings, 4095);
    s().write_setting("logbook_name", "two");  // the 4096th
    EXPECT_EQ(rows("SELECT count(*) FROM settings"), 4096);
    // A key without any version yet is refused as well, so the limit counts rows of the whole
    // table and not versions per key.
    EXPECT_EQ(message_of([&] { s().write_setting("device_name:" + self_.to_string(), "Radio"); }),
              "too many setting versions in this collection");
    EXPECT_EQ(rows("SELECT count(*) FROM settings"), 4096);
    EXPECT_EQ(s().setting("logbook_name"), "two");
}

TEST_F(Settings, WriterNeedsItsOwnUnrevokedGrantForItsOwnKey) {
    const store::Identity id = s().identity();
    const model::Context ctx = s().context();
    // Signs the replacement with the collection's authority secret and overwrites this device's
    // grant row in place. The signature is therefore genuine, and a refusal can come only from
    // what the grant says.
    auto regrant = [&](model::Device device) {
        auto g = crypto::Signed<model::Grant>::create(model::Grant{ctx.collection, std::move(device)},
                                                      id.authority_secret->view(), crypto::tag::grant);
        store::testing_support::run_bound(conn(), "UPDATE grants SET json=? WHERE id=?",
                                          {store::detail::canonical_text(g), self_.to_string()});
    };
    // A grant naming another transport key is not this profile's to write with.
    model::Device other = id.device;
    other.transport_key = crypto::x25519_public_of(crypto::random_key().view());
    regrant(other);
    EXPECT_EQ(message_of([&] { s().write_setting("logbook_name", "x"); }),
              "transport key does not match device grant");

    // The matching transport key goes back first, so that the next refusal is due to the
    // revocation and not to the grant.
    regrant(id.device);
    auto revocation = crypto::Signed<model::Revocation>::create(model::Revocation{ctx.collection, self_, 0, {}},
                                                                id.authority_secret->view(), crypto::tag::revocation);
    store::insert_json(conn(), store::Table::revocations, self_.to_string(), revocation);
    EXPECT_EQ(message_of([&] { s().write_setting("logbook_name", "x"); }), "urządzenie zostało odłączone");
    // Neither refused write left a row behind.
    EXPECT_EQ(rows("SELECT count(*) FROM settings"), 0);
}

}  // namespace
}  // namespace kelvorn::shared_records::testing
