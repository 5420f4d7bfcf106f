// Directory accounts with their passwords in secure storage, and the cache of
// looked-up profiles.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;
using P = LookupProvider;

// Runs the directory accounts and the lookup cache against a real profile and checks both places a
// change can reach: rows of the meta table and entries of secure storage. The account list is one
// JSON row that names each password by the id of its secure entry, so the tests compare the order
// of providers, the number of entries and the raw row text. SetUp makes a fresh store and counts
// the entries it starts with; the helpers build on that count. Cache tests also write or damage
// rows directly, to reach states the store would not write itself.
class Lookup : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.emplace(Store::init_with_secure_store(profile(), "d", false, secure_));
        // Taken after the profile is made and before any account is set, so passwords() leaves out
        // the entries that belong to the profile itself.
        identity_entries_ = secure_->size();
    }
    void TearDown() override {
        // The language is set outside the store, so a test that switched it could hand English to
        // the next one. TearDown also runs after a failed assertion.
        i18n::set_english(false);
        store_.reset();
        StoreTest::TearDown();
    }
    Store& s() { return *store_; }
    std::vector<P> order() {
        std::vector<P> out;
        for (const auto& a : s().lookup_accounts()) out.push_back(a.provider);
        return out;
    }
    // The subtraction is unsigned: if a test lost one of the starting entries, the result would
    // wrap to a huge number and the comparison would fail.
    std::size_t passwords() { return secure_->size() - identity_entries_; }
    // Copies the text out, because the view points into a temporary that is gone at the end of the
    // statement.
    std::string password(const LookupAccount& a) { return std::string(s().lookup_password_of(a).view()); }

    std::optional<Store> store_;
    std::size_t identity_entries_ = 0;
};

TEST_F(Lookup, InputChecksComeFirstAndInBothLanguages) {
    struct Case {
        const char* user;
        const char* pass;
        const char* pl;
        const char* en;
    };
    // In the first row both values are missing and the message is about the name, so the name is
    // checked before the password. A name of spaces counts as empty.
    const Case cases[] = {
        {"   ", "", "podaj nazwę użytkownika", "enter a user name"},
        {"", "secret", "podaj nazwę użytkownika", "enter a user name"},
        {"sp5abc", "", "podaj hasło", "enter a password"},
    };
    for (bool english : {false, true}) {
        i18n::set_english(english);
        for (const Case& c : cases)
            EXPECT_EQ(message_of([&] { s().set_lookup_account(P::qrz, c.user, c.pass); }), english ? c.en : c.pl);
    }
    // A refusal leaves no secure entry behind, and the list row is not even created as an empty
    // list.
    EXPECT_EQ(passwords(), 0u);
    EXPECT_FALSE(detail::row_text(s().connection(), Table::meta, "lookup_accounts").has_value());
}

TEST_F(Lookup, ReplacingKeepsThePlaceAndDropsTheOldPassword) {
    // The name is stored trimmed, but three spaces are a valid password: only an empty one is
    // refused.
    const LookupAccount h = s().set_lookup_account(P::ham_qth, "  me  ", "   ");
    EXPECT_EQ(h.username, "me");
    EXPECT_EQ(password(h), "   ") << "passwords are not trimmed";
    const LookupAccount q1 = s().set_lookup_account(P::qrz, "me", "one");
    // Setting a provider that is already listed replaces its account in place. The new password
    // gets a new entry and the old entry is deleted, so two accounts leave two entries after three
    // calls.
    const LookupAccount q2 = s().set_lookup_account(P::qrz, "me2", "two");
    EXPECT_EQ(order(), (std::vector<P>{P::ham_qth, P::qrz}));
    EXPECT_FALSE(secure_->contains(q1.secret));
    EXPECT_EQ(password(q2), "two");
    EXPECT_EQ(passwords(), 2u);
    // The single-account call answers with the first of the list, here the HamQTH account that was
    // set first.
    EXPECT_EQ(s().lookup_account(), h);

    const std::string stored = *detail::row_text(s().connection(), Table::meta, "lookup_accounts");
    EXPECT_EQ(stored.find("two"), std::string::npos) << "no password in the database";
    // The exact text fixes the order of the members and shows that the secret is stored as the id
    // of the secure entry.
    EXPECT_EQ(stored, "[{\"provider\":\"ham_qth\",\"username\":\"me\",\"secret\":\"" + h.secret.to_string() +
                          "\"},{\"provider\":\"qrz\",\"username\":\"me2\",\"secret\":\"" + q2.secret.to_string() +
                          "\"}]");
}

TEST_F(Lookup, AFailedSaveLeavesNeitherPasswordNorChange) {
    // This first save must succeed: it creates the row that the trigger below guards, and that
    // trigger fires on updates, not on inserts.
    const LookupAccount kept = s().set_lookup_account(P::qrz, "me", "old");
    const std::string before = *detail::row_text(s().connection(), Table::meta, "lookup_accounts");
    s().connection().execute(
        "CREATE TRIGGER refuse_accounts BEFORE UPDATE ON meta WHEN NEW.id = 'lookup_accounts' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    // The first provider would replace the stored account, the second would add one. In both cases
    // the new password's entry has to be taken back, and the old one may go only once the new list
    // is saved, so the count stays at 1.
    for (P p : {P::qrz, P::ham_qth}) {
        EXPECT_NE(message_of([&] { s().set_lookup_account(p, "me", "new"); }).find("disk full"), std::string::npos);
        EXPECT_EQ(passwords(), 1u);
        EXPECT_TRUE(secure_->contains(kept.secret)) << "the old password stays with the old list";
        EXPECT_EQ(*detail::row_text(s().connection(), Table::meta, "lookup_accounts"), before);
    }
    // A transaction left open by the failure would swallow the writes that follow.
    EXPECT_FALSE(s().connection().in_transaction());
}

TEST_F(Lookup, TheOlderSingleAccountRowIsReadAndReplacedByTheFirstSave) {
    const base::Uuid old_secret = base::Uuid::v4();
    secure_->create(old_secret, base::SecretBuffer(std::string_view("legacy")));
    // The older form is one account object under the singular id, not a list. It reads as a list
    // of one.
    set_meta(s().connection(), "lookup_account", LookupAccount{P::ham_qth, "old", old_secret});
    EXPECT_EQ(order(), std::vector<P>{P::ham_qth});

    // The first save carries the old account over in first place, appends the new one and deletes
    // the singular row, so there are not two sources to disagree. The old password stays readable.
    s().set_lookup_account(P::qrz, "new", "pw");
    EXPECT_EQ(order(), (std::vector<P>{P::ham_qth, P::qrz}));
    EXPECT_FALSE(detail::row_text(s().connection(), Table::meta, "lookup_account").has_value());
    EXPECT_EQ(password(s().lookup_accounts().front()), "legacy");
}

TEST_F(Lookup, MovingAndRemoving) {
    s().set_lookup_account(P::qrz, "a", "1");
    s().set_lookup_account(P::ham_qth, "b", "2");
    const std::string before = *detail::row_text(s().connection(), Table::meta, "lookup_accounts");
    // True moves towards the front. Moving the first account up or the last one down changes
    // nothing, which the raw row text confirms.
    s().move_lookup_account(P::qrz, true);
    s().move_lookup_account(P::ham_qth, false);
    EXPECT_EQ(*detail::row_text(s().connection(), Table::meta, "lookup_accounts"), before);
    s().move_lookup_account(P::ham_qth, true);
    EXPECT_EQ(order(), (std::vector<P>{P::ham_qth, P::qrz}));

    s().remove_lookup_account(P::qrz);
    EXPECT_EQ(order(), std::vector<P>{P::ham_qth});
    EXPECT_EQ(passwords(), 1u);
    // The provider is no longer listed, so removing or moving it does nothing and raises no error.
    s().remove_lookup_account(P::qrz);
    s().move_lookup_account(P::qrz, true);
    s().set_lookup_account(P::qrz, "c", "3");
    // No provider means all accounts: both the HamQTH and the new QRZ entry go, with their
    // passwords.
    s().remove_lookup_account(std::nullopt);
    EXPECT_TRUE(s().lookup_accounts().empty());
    EXPECT_EQ(passwords(), 0u);
}

TEST_F(Lookup, AccountsReaderSkipsUnknownMembersButNotRepeats) {
    const std::string id = base::Uuid::v4().to_string();
    // Written directly, since the store would not produce a member it does not know. Such a member
    // is skipped.
    run_bound(s().connection(), "INSERT INTO meta(id,json) VALUES ('lookup_accounts', ?)",
              {"[{\"provider\":\"qrz\",\"new\":[1],\"username\":\"u\",\"secret\":\"" + id + "\"}]"});
    EXPECT_EQ(order(), std::vector<P>{P::qrz});
    run_bound(s().connection(), "UPDATE meta SET json=? WHERE id='lookup_accounts'",
              {"[{\"provider\":\"qrz\",\"username\":\"u\",\"username\":\"v\",\"secret\":\"" + id + "\"}]"});
    // A member given twice is an error; neither "u" nor "v" is silently preferred.
    EXPECT_NE(message_of([&] { s().lookup_accounts(); }).find("duplicate field"), std::string::npos);
}

TEST_F(Lookup, DamagedPasswordEntry) {
    const LookupAccount a = s().set_lookup_account(P::qrz, "u", "p");
    // The hook changes what is read, not what is stored. The byte 0xff cannot occur in UTF-8, so
    // the password is no longer valid text.
    secure_->alter_reads([](base::SecretBuffer& b) { b.data()[0] = 0xff; });
    EXPECT_EQ(message_of([&] { s().lookup_password_of(a); }), "hasło w magazynie kluczy jest uszkodzone");
    secure_->alter_reads({});
}

// A lost password is no lost identity: the message says which password to type
// again, in both languages, and keeps the marker a caller acts on.
TEST_F(Lookup, AMissingPasswordNamesTheServiceNotTheIdentity) {
    struct Case {
        P provider;
        bool english;
        const char* message;
    };
    const Case cases[] = {
        {P::qrz, true, "the QRZ password is missing from system secure storage; enter it again in Settings"},
        {P::ham_qth, true, "the HamQTH password is missing from system secure storage; enter it again in Settings"},
        {P::qrz, false, "brak hasła QRZ w systemowym magazynie kluczy; wpisz je ponownie w Ustawieniach"},
        {P::ham_qth, false, "brak hasła HamQTH w systemowym magazynie kluczy; wpisz je ponownie w Ustawieniach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const LookupAccount a = s().set_lookup_account(c.provider, "u", "p");
        // Takes the entry away behind the store's back; the account row still names it.
        secure_->remove(a.secret);
        i18n::set_english(c.english);
        std::optional<Error> failure;
        try {
            s().lookup_password_of(a);
        } catch (const Error& e) {
            // The error is kept whole rather than reduced to its text, because the marker is
            // checked as well.
            failure = e;
        }
        i18n::set_english(false);
        ASSERT_TRUE(failure.has_value());
        // The text shown to the user is equal to the expected message, so the marker does not
        // appear in it.
        EXPECT_EQ(failure->full_message(), c.message);
        EXPECT_TRUE(failure->has_marker(secure_store::MISSING_MARKER));
    }
    // Other failures of the storage pass unchanged.
    const LookupAccount a = s().set_lookup_account(P::qrz, "u", "p");
    // A locked storage still holds the password. Reporting it as missing would ask the user to
    // type it again for nothing.
    secure_->set_locked(true);
    EXPECT_EQ(message_of([&] { s().lookup_password_of(a); }), secure_store::UNAVAILABLE);
    secure_->set_locked(false);
}

TEST_F(Lookup, CacheByTrimmedUpperCaseCallAndMissesOnOldOrDamagedEntries) {
    const json::Value profile = json::parse(R"({"call":"sp5abc","observed_at":"2024-05-01T12:00:00Z"})");
    // The row's id comes from the profile's own call in upper case, while the profile itself is
    // kept as given, with "sp5abc".
    s().cache_lookup(profile, {{"NAME", "qrz"}});
    const auto hit = s().cached_lookup(" SP5ABC ");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->profile, profile);
    EXPECT_EQ(hit->sources.at("NAME"), "qrz");
    EXPECT_EQ(*detail::row_text(s().connection(), Table::meta, "lookup_cache/SP5ABC"),
              R"({"version":2,"profile":{"call":"sp5abc","observed_at":"2024-05-01T12:00:00Z"},"sources":{"NAME":"qrz"}})");

    EXPECT_FALSE(s().cached_lookup("SP9XYZ").has_value());
    // A record of another version is a miss, not an error, so the caller can simply look the call
    // up again. The same holds for text that is not JSON, below.
    s().connection().execute("UPDATE meta SET json = replace(json, '\"version\":2', '\"version\":1')");
    EXPECT_FALSE(s().cached_lookup("sp5abc").has_value());
    s().connection().execute("UPDATE meta SET json = '{not json' WHERE id = 'lookup_cache/SP5ABC'");
    EXPECT_FALSE(s().cached_lookup("sp5abc").has_value());
}

TEST_F(Lookup, CacheRecordWithoutSourcesOrWithUnknownKeysReads) {
    // A record may lack "sources", which then reads as empty, and may hold members this code does
    // not know.
    detail::set_meta_text(s().connection(), "lookup_cache/SP5ABC",
                          R"({"version":2,"profile":{"call":"SP5ABC"},"later":{"x":1}})");
    const auto hit = s().cached_lookup("sp5abc");
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(hit->sources.empty());
    EXPECT_EQ(hit->profile, json::parse(R"({"call":"SP5ABC"})"));
}

TEST_F(Lookup, PruneDeletesOnlyCacheRowsTheCallerDoesNotKeep) {
    // The caller's freshness: the profile's "call" says it.
    const std::pair<std::string, std::string> rows[] = {
        {"lookup_cache/FRESH", R"({"version":2,"profile":{"call":"FRESH"},"sources":{}})"},
        {"lookup_cache/OLD", R"({"version":2,"profile":{"call":"OLD"},"sources":{}})"},
        {"lookup_cache/V1", R"({"version":1,"profile":{"call":"FRESH"},"sources":{}})"},
        {"lookup_cache/BROKEN", "{not json"},
        {"lookupXcache/A", "{not json"},
        {"lookup_cachf", "{not json"},
    };
    for (const auto& [id, text] : rows) detail::set_meta_text(s().connection(), id, text);
    const std::size_t gone = s().prune_lookup_cache(
        [](const CachedProfile& c) { return c.profile.find("call")->as_string() == "FRESH"; });
    // OLD goes because the caller declines it. V1 and BROKEN go because they do not read as
    // current records, even though V1 carries the call the caller would keep.
    EXPECT_EQ(gone, 3u);
    for (const auto& [id, text] : rows) {
        // The last two ids are near misses of the prefix: an underscore taken as a LIKE wildcard
        // would match the X, and a range with too wide an end would take in "lookup_cachf".
        const bool kept = id == "lookup_cache/FRESH" || id == "lookupXcache/A" || id == "lookup_cachf";
        EXPECT_EQ(detail::row_text(s().connection(), Table::meta, id).has_value(), kept) << id;
    }
}

}  // namespace
}  // namespace kelvorn::store
