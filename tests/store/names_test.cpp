// Signed settings and the names built on them: which version is current, what
// each name check refuses, and which writes are skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;

// Writes settings and names through a store whose clock the test holds, then checks which value is
// current and how many rows were added. A setting is never overwritten: each write adds a signed
// row with its own time, so the row count tells a skipped write from a repeated one. Names are
// settings too, read back with fallbacks to older or built-in values. The last tests cover the
// grant a device needs before it may write at all. This constant, in milliseconds since 1970, is
// where the clock starts.
constexpr std::int64_t T0 = 1'700'000'000'000;

class Names : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The profile is made with a collection, which gives the device its own grant. Without one
        // write_setting refuses, as the last test shows.
        store_.emplace(Store::init_with_secure_store(profile(), "radio", true, secure_));
        // Shared with the store, so a test can move the time after the store has taken the clock.
        clock_ = std::make_shared<base::ManualClock>(T0);
        store_->set_clock(clock_);
    }
    void TearDown() override {
        i18n::set_english(false);
        store_.reset();
        StoreTest::TearDown();
    }
    Store& s() { return *store_; }
    // Counts stored versions, not keys: writing one key twice gives 2.
    std::int64_t setting_rows() { return std::stoll(pragma_text(s().connection(), "SELECT count(*) FROM settings")); }
    // A version the setting checks would refuse, as a peer might still send it.
    void store_unchecked(const std::string& key, const std::string& value) {
        // Signed with this device's real key, so the row differs from an ordinary one only in
        // skipping the checks on its value. Its time, T0 - 5, lies before the first write made
        // through the store, so a later write_setting wins.
        Identity id = s().identity();
        model::SettingRecord r{s().context().collection, key, id.device.id, base::format_utc_millis(T0 - 5), value};
        auto signed_record =
            crypto::Signed<model::SettingRecord>::create(r, id.signing_secret.view(), crypto::tag::setting);
        insert_json(s().connection(), Table::settings, crypto::digest(signed_record), signed_record);
    }

    std::optional<Store> store_;
    std::shared_ptr<base::ManualClock> clock_;
};

TEST_F(Names, LatestVersionWinsAndTimeNeverGoesBack) {
    EXPECT_FALSE(s().setting("k").has_value());
    s().write_setting("k", "one");
    s().write_setting("k", "two");  // same clock reading: moved 1 ms on
    clock_->set_unix_millis(T0 - 60'000);  // a clock behind the stored versions
    // The newest stored version is at T0 + 1, so this one gets T0 + 2 although the clock reads a
    // minute before T0. With the clock's own time it would lose to "two".
    s().write_setting("k", "three");
    s().write_setting("k/other", "x");
    EXPECT_EQ(s().setting("k"), "three");

    std::vector<std::string> times;
    for (const auto& r : all_json<crypto::Signed<model::SettingRecord>>(s().connection(), Table::settings))
        if (r.body.key == "k") times.push_back(r.body.updated_at);
    // The test relies on no order of the rows, so the times are sorted before they are compared.
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (std::vector<std::string>{base::format_utc_millis(T0), base::format_utc_millis(T0 + 1),
                                               base::format_utc_millis(T0 + 2)}));
    // The argument is a plain text prefix: "k" finds itself and "k/other", while "k/" leaves "k"
    // out.
    EXPECT_EQ(s().settings_under("k"), (std::map<std::string, std::string>{{"k", "three"}, {"k/other", "x"}}));
    EXPECT_EQ(s().settings_under("k/"), (std::map<std::string, std::string>{{"k/other", "x"}}));
}

TEST_F(Names, ListenerOnlyForExactlyYes) {
    EXPECT_FALSE(s().listener());
    for (const char* value : {"no", "YES"}) {
        // After the second pass both values carry the same time. Whichever of them counts as
        // current, neither is exactly "yes".
        store_unchecked("listener", value);
        EXPECT_FALSE(s().listener()) << value;
    }
    s().write_setting("listener", "yes");
    EXPECT_TRUE(s().listener());
}

TEST_F(Names, LogbookNameFallsBackToLegacyMetaThenDefault) {
    // With neither a setting nor the older meta value, the built-in name is given.
    EXPECT_EQ(s().logbook_name(), "Osobisty");
    set_meta(s().connection(), "logbook_name", std::string("Stary"));
    EXPECT_EQ(s().logbook_name(), "Stary");
    // The signed setting takes precedence over the meta value, which is still there. Spaces and
    // tabs at both ends are dropped.
    s().set_logbook_name("  Zawody 2024 \t");
    EXPECT_EQ(s().logbook_name(), "Zawody 2024");
    // Unlike a device name, a log name is written again even when it is the same, hence two rows.
    s().set_logbook_name("Zawody 2024");
    EXPECT_EQ(setting_rows(), 2) << "a new version even when unchanged";
}

TEST_F(Names, NameLimitsAndMessagesInBothLanguages) {
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "\xc5\xbc";  // ż: 64 characters, 128 bytes
    struct Case {
        const char* label;
        bool device;
        std::string name;
        const char* pl;  // empty: accepted
        const char* en;
    };
    // The two limits count differently. The 64 wide letters, 128 bytes, pass as a log name, which
    // is measured in characters, but are too long for a device, whose name is measured in bytes.
    const std::vector<Case> cases = {
        {"log name of spaces", false, "   ", "podaj nazwę dziennika", "enter a log name"},
        {"log name of 64 wide letters", false, wide, "", ""},
        {"log name of 65 letters", false, std::string(65, 'a'), "nazwa dziennika jest za długa",
         "the log name is too long"},
        {"device name empty", true, "", "podaj nazwę urządzenia", "enter a device name"},
        {"device name of 64 wide letters", true, wide, "nazwa urządzenia jest za długa",
         "the device name is too long"},
        {"device name of 64 ASCII letters", true, std::string(64, 'a'), "", ""},
    };
    for (bool english : {false, true}) {
        i18n::set_english(english);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (english ? " (en)" : " (pl)"));
            // Counted anew for each case, because the accepted names before it add rows.
            const std::int64_t before = setting_rows();
            const std::string msg = message_of([&] {
                if (c.device)
                    s().rename_device(c.name);
                else
                    s().set_logbook_name(c.name);
            });
            const std::string expected = *c.pl ? (english ? c.en : c.pl) : "(no error)";
            EXPECT_EQ(msg, expected);
            // No count is checked for accepted names: in the second language the device already
            // shows the 64-letter name, so that rename adds no row.
            if (*c.pl) {
                EXPECT_EQ(setting_rows(), before) << "nothing written on a refusal";
            }
        }
    }
}

TEST_F(Names, RenamingWritesOnlyWhatChangesTheShownName) {
    const base::Uuid self = s().identity().device.id;
    // The device record keeps the name given when the profile was made. Renames go to settings,
    // and named() lays the current one over a copy of the record.
    model::Device record = s().identity().device;
    EXPECT_EQ(s().named(record).name, "radio");

    s().rename_device("radio");  // the record's own name, but no setting yet
    EXPECT_EQ(setting_rows(), 1);
    s().rename_device("  radio ");
    EXPECT_EQ(setting_rows(), 1) << "already the shown name";
    s().rename_device("shack");
    EXPECT_EQ(setting_rows(), 2);
    EXPECT_EQ(s().device_names(), (std::map<base::Uuid, std::string>{{self, "shack"}}));
    EXPECT_EQ(s().named(record).name, "shack");
    // Only the name is replaced; the keys must stay those of the record.
    EXPECT_EQ(s().named(record).signing_key, record.signing_key);

    // Any text can be a settings key, so device_names() has to skip one whose end is not a device
    // id instead of failing on it.
    s().write_setting("device_name:not-a-uuid", "ghost");
    s().write_setting("device_name:", "nobody");
    EXPECT_EQ(s().device_names().size(), 1u);

    // The upper-case spelling sorts before the lower-case one, so the
    // lower-case key's value stays.
    std::string upper = self.to_string();
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An id without any letter has no second spelling. Writing it would then change the real name
    // and fail the check for no reason.
    if (upper != self.to_string()) {
        s().write_setting("device_name:" + upper, "shouted");
        EXPECT_EQ(s().device_names().at(self), "shack");
    }
}

TEST_F(Names, DashedCallsNeedAListenersLogbook) {
    const char* const REFUSED =
        "Znak z myślnikiem to numer nasłuchowca — pasuje tylko do dziennika nasłuchowca.";
    struct Case {
        const char* station;
        const char* op;
        bool refused_in_ordinary;
    };
    // Either call can cause the refusal: a dash in the operator's call, or one in the station's
    // call with no operator given. Two empty calls fit any logbook.
    const Case cases[] = {
        {"SP5ABC", "SP5ABC", false},
        {"SP5ABC", "SP-0001", true},
        {"SP-0001", "", true},
        {"", "", false},
    };
    for (bool listener : {false, true}) {
        // The ordinary round has to come first, since the setting stays in force for the rest of
        // the test.
        if (listener) s().write_setting("listener", "yes");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.station) + "/" + c.op + (listener ? " listener" : " ordinary"));
            const std::string msg = message_of([&] { s().own_calls_fit(c.station, c.op); });
            EXPECT_EQ(msg, (c.refused_in_ordinary && !listener) ? REFUSED : "(no error)");
        }
    }
}

TEST_F(Names, RelayIsALocalMetaValue) {
    // Clearing a relay that was never set is no error.
    s().set_relay(std::nullopt);
    EXPECT_FALSE(get_json<std::string>(s().connection(), Table::meta, "relay").has_value());
    s().set_relay(std::string("relay.example:443"));
    // The value is stored as JSON, so the quotation marks are part of the row's text.
    EXPECT_EQ(detail::row_text(s().connection(), Table::meta, "relay"), "\"relay.example:443\"");
    s().set_relay(std::nullopt);
    EXPECT_FALSE(get_json<std::string>(s().connection(), Table::meta, "relay").has_value());
}

TEST_F(Names, SettingsNeedAnAuthorizedGrant) {
    const crypto::Signed<model::Grant> own = s().grant();
    const model::Context ctx = s().context();
    EXPECT_NO_THROW(s().authorize(own, own.body.device.transport_key));
    // The grant is valid, but it names one transport key; a peer that presents another is refused.
    EXPECT_EQ(message_of([&] { s().authorize(own, std::string(64, '0')); }),
              "transport key does not match device grant");

    auto other_collection = own;
    // The body is changed under the old signature, so the refusal does not depend on which
    // collection it now names.
    other_collection.body.collection = base::Uuid::v4();
    EXPECT_NE(message_of([&] { check_grant(other_collection, ctx); }), "(no error)") << "signature covers it";

    Identity id = s().identity();
    // Signs the altered body again with the authority's key. The signature then holds, and a
    // refusal must come from the check of the contents. The authority's key is present because
    // this profile created the collection.
    auto resign = [&](model::Grant g) {
        return crypto::Signed<model::Grant>::create(std::move(g), id.authority_secret->view(), crypto::tag::grant);
    };
    model::Grant wrong = own.body;
    wrong.collection = base::Uuid::v4();
    EXPECT_EQ(message_of([&] { check_grant(resign(wrong), ctx); }), "wrong collection");
    model::Grant unnamed = own.body;
    unnamed.device.name = "";
    EXPECT_EQ(message_of([&] { check_grant(resign(unnamed), ctx); }), "invalid device");
    model::Grant nil = own.body;
    nil.device.id = base::Uuid::nil();
    EXPECT_EQ(message_of([&] { check_grant(resign(nil), ctx); }), "invalid device");

    // The revocation is found by the device's id alone: an empty JSON object is enough for it to
    // count.
    run_bound(s().connection(), "INSERT INTO revocations(id, json) VALUES (?, '{}')",
              {own.body.device.id.to_string()});
    EXPECT_EQ(message_of([&] { s().write_setting("k", "v"); }), "urządzenie zostało odłączone");
    // The grant is checked before the write, so the refused setting leaves no row.
    EXPECT_EQ(setting_rows(), 0);

    // A profile made without a collection has an identity but no grant yet, so it cannot sign
    // settings.
    Store member = Store::init_with_secure_store(root_ / "member", "m", false, secure_);
    EXPECT_EQ(message_of([&] { member.write_setting("k", "v"); }), "no device grant");
}

}  // namespace
}  // namespace kelvorn::store
