/*
 * Tests how QRZ logbook keys and upload receipts are kept. Configuring an account checks the
 * input, has the service confirm the key, puts the key into the secret store under a fresh id, and
 * records callsign and id in a map in the meta table. Later calls find the key through that map,
 * so the tests compare map and secret store after each step, including steps made to fail. Each
 * test gets its own fake service, while the certificate authority behind it is shared by the
 * suite.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "qrz/accounts.hpp"
#include "qrz/api.hpp"
#include "secure_store/memory.hpp"
#include "store/secrets.hpp"
#include "support.hpp"
#include "../support/fake_qrz.hpp"

namespace kelvorn::qrz {
namespace {

using test::KEY;

// Every request through qrz::Web, against the fake behind the loopback server.
class Accounts_ : public test::QrzStore {
protected:
    static void SetUpTestSuite() {
        projection::register_rebuild();
        ca_ = new kelvorn::test::TestCa("qrz-accounts");
    }
    // Each test has already released its service in TearDown, so no service still uses the
    // authority when it is deleted.
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        QrzStore::SetUp();
        service_ = std::make_unique<test::FakeService>(*ca_);
    }
    // Undoes SetUp in reverse: the service goes before the store beneath it is taken down.
    void TearDown() override {
        service_.reset();
        QrzStore::TearDown();
    }
    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<test::FakeService> service_;
    Web web_;
    // Gives the full message of a thrown Error, or an empty string when nothing was thrown, so
    // comparing with "" means success. Other exception types pass through and fail the test.
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.full_message();
        }
        return "";
    }
};

TEST_F(Accounts_, InputChecksComeFirst) {
    const std::string call_message = "Enter the QRZ logbook callsign, including /P if you use it.";
    const std::string key_message = "Enter the Logbook API key from the QRZ logbook settings.";
    // Each row breaks one input and keeps the other valid, so the message shows which check
    // refused. The lengths are 33 for the callsign and 129 for the key; a key of blanks counts as
    // empty, and an underscore or an inner space is refused.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", std::string(KEY), call_message},
        {std::string(33, 'A'), std::string(KEY), call_message},
        {"SP1-ABC", std::string(KEY), call_message},
        {"SP1ABC", "", key_message},
        {"SP1ABC", "  ", key_message},
        {"SP1ABC", std::string(129, 'a'), key_message},
        {"SP1ABC", "abc_def", key_message},
        {"SP1ABC", "ABCD 1234", key_message},
    };
    for (const auto& [call, key, message] : cases) {
        SCOPED_TRACE(call + "|" + key);
        // The init-captures are needed because C++17 lambdas cannot capture structured bindings
        // directly.
        EXPECT_EQ(failure([&, &call = call, &key = key] { configure(s(), web_, call, key); }), message);
    }
    // Neither the fake nor its server saw a request, so bad input is refused before any network
    // traffic.
    EXPECT_TRUE(service_->fake.seen().empty());
    EXPECT_EQ(service_->server().requests(), 0u);
    EXPECT_EQ(service_secrets().size(), 0u);
}

TEST_F(Accounts_, ConfigureReplaceAndDisconnect) {
    EXPECT_TRUE(configured(s()).empty());
    // Disconnecting a callsign that was never configured is not an error.
    EXPECT_EQ(failure([&] { disconnect(s(), "SP1ABC"); }), "");

    // A refused key leaves nothing.
    EXPECT_EQ(failure([&] { configure(s(), web_, "sp1abc", "WRONG-KEY"); }).substr(0, 29), "QRZ did not recognise the key");
    EXPECT_EQ(service_secrets().size(), 0u);
    EXPECT_TRUE(configured(s()).empty());

    // The callsign is trimmed and upper-cased, so "  sp1abc/p " is stored as "SP1ABC/P". The key
    // loses the blanks and the tab around it.
    configure(s(), web_, "  sp1abc/p ", std::string("  ") + std::string(KEY) + "\t");
    EXPECT_EQ(configured(s()), std::vector<std::string>{"SP1ABC/P"});
    const base::Uuid first = accounts(s()).at("SP1ABC/P").secret;
    EXPECT_EQ(std::string(secure_->read(first).view()), KEY);

    // Even the same key gets a new id. The old entry is removed, so the secret store and the map
    // agree on exactly one.
    configure(s(), web_, "SP1ABC/P", KEY);
    const base::Uuid second = accounts(s()).at("SP1ABC/P").secret;
    EXPECT_NE(first, second);
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{second});
    EXPECT_EQ(secrets(s()), std::vector<base::Uuid>{second});

    // Unlike configure, disconnect takes the callsign as it is stored: the lower-case form matches
    // nothing and the key stays.
    disconnect(s(), "sp1abc/p");
    EXPECT_EQ(service_secrets().size(), 1u);
    disconnect(s(), "SP1ABC/P");
    EXPECT_EQ(service_secrets().size(), 0u);
    EXPECT_TRUE(configured(s()).empty());

    // The key never reaches the database. The whole key is looked for: a
    // part as short as "1234" turns up in a random identifier now and then.
    configure(s(), web_, "SP1ABC", KEY);
    EXPECT_EQ(collection_support::count(s().connection(), "SELECT count(*) FROM meta WHERE json LIKE ?",
                                        {"%" + std::string(KEY) + "%"}),
              0);
}

TEST_F(Accounts_, TheSwapsThreeFailures) {
    configure(s(), web_, "SP1ABC", KEY);
    const base::Uuid old = accounts(s()).at("SP1ABC").secret;

    // Creating the entry fails: nothing changes.
    secure_->fail(secure_store::Operation::create, Error("create refused"), 1);
    EXPECT_EQ(failure([&] { configure(s(), web_, "SP1ABC", KEY); }), "create refused");
    EXPECT_EQ(accounts(s()).at("SP1ABC").secret, old);
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{old});

    // Writing the map fails: the new entry goes again.
    s().connection().execute(
        "CREATE TRIGGER no_accounts BEFORE UPDATE ON meta WHEN NEW.id = 'qrz_logbook_accounts_v1' "
        "BEGIN SELECT RAISE(ABORT, 'map refused'); END");
    // Looks for the trigger's text within the message, which may carry more than that text.
    EXPECT_NE(failure([&] { configure(s(), web_, "SP1ABC", KEY); }).find("map refused"), std::string::npos);
    EXPECT_EQ(accounts(s()).at("SP1ABC").secret, old);
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{old});
    // With the trigger still in place, the next case would stop at the map and never reach the
    // removal.
    s().connection().execute("DROP TRIGGER no_accounts");

    // Removing the old entry fails: reported, the new account stands.
    secure_->fail(secure_store::Operation::remove, Error("remove refused"), 1);
    // The old entry is removed last, after the map already names the new one. A failure there
    // leaves a working account plus the old key, as the checks below show.
    EXPECT_EQ(failure([&] { configure(s(), web_, "SP1ABC", KEY); }), "remove refused");
    const base::Uuid now = accounts(s()).at("SP1ABC").secret;
    EXPECT_NE(now, old);
    EXPECT_TRUE(secure_->contains(now));
    EXPECT_TRUE(secure_->contains(old));
}

TEST_F(Accounts_, StoredForms) {
    auto& conn = s().connection();
    const std::string id = base::Uuid::v4().to_string();
    // The unknown field "later" is ignored on reading.
    store::detail::set_meta_text(conn, ACCOUNTS_KEY, R"({"SP1ABC":{"later":1,"secret":")" + id + R"("}})");
    EXPECT_EQ(configured(s()), std::vector<std::string>{"SP1ABC"});
    store::detail::set_meta_text(conn, ACCOUNTS_KEY, R"({"SP1ABC":{"other":1}})");
    // Column 21 is the inner closing brace, the point where the object ends without the required
    // field.
    EXPECT_EQ(failure([&] { (void)configured(s()); }), "missing field `secret` at line 1 column 21");
    store::detail::set_meta_text(conn, RECEIPTS_KEY, R"({"not-a-uuid":{"fingerprint":"f","confirmed":true,"checked_at":"x"}})");
    EXPECT_NE(failure([&] { (void)receipts(s()); }), "");

    const base::Uuid contact = base::Uuid::v4();
    save_receipts(s(), Receipts{{contact, Receipt{"f", true, "2025-01-31T12:34:56Z"}}});
    // Fixes the stored text exactly: no spaces, and the fields in this order.
    EXPECT_EQ(*store::detail::row_text(conn, store::Table::meta, RECEIPTS_KEY),
              R"({")" + contact.to_string() + R"(":{"fingerprint":"f","confirmed":true,"checked_at":"2025-01-31T12:34:56Z"}})");

    // The map is read and written as the store reads and writes any value,
    // failures and their texts included, whatever the length of its receipts.
    const std::vector<std::string> damaged = {
        R"({"not-a-uuid":{"fingerprint":"f","confirmed":true,"checked_at":"x"}})",
        R"({")" + contact.to_string() + R"(":{"fingerprint":1,"confirmed":true,"checked_at":"x"}})",
        R"({")" + contact.to_string() + R"(":{"fingerprint":"f","confirmed":true}})",
        R"({"a":)",
        "[]",
        "{} {}",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        store::detail::set_meta_text(conn, RECEIPTS_KEY, text);
        // The store's general reader supplies the expected message. Checking that it is not empty
        // makes sure the text really is refused, since two successes would also compare equal.
        const std::string stored = failure([&] { (void)store::get_json<Receipts>(conn, store::Table::meta, RECEIPTS_KEY); });
        EXPECT_NE(stored, "");
        EXPECT_EQ(failure([&] { (void)receipts(s()); }), stored);
    }
    Receipts many;
    // Fingerprints run from 0 to 1521 characters (39 times 39) and times from 0 to 39, so empty
    // and long values are both written.
    for (std::size_t n = 0; n < 40; ++n)
        many.emplace(base::Uuid::v4(), Receipt{std::string(n * n, 'a'), n % 2 == 0, std::string(n, 'T')});
    save_receipts(s(), many);
    EXPECT_EQ(*store::detail::row_text(conn, store::Table::meta, RECEIPTS_KEY), store::detail::compact_text(many));
    EXPECT_EQ(receipts(s()), many);
}

TEST_F(Accounts_, KeyReadFailures) {
    const base::Uuid id = account("SP1ABC");
    // Removes only the secret; the account still names its id, which is how a lost key looks to
    // key_of.
    secure_->remove(id);
    const Account a{id};
    EXPECT_EQ(failure([&] { (void)key_of(s(), a, "SP1ABC"); }),
              "the QRZ Logbook (SP1ABC) password is missing from system secure storage; enter it again in Settings");
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { (void)key_of(s(), a, "SP1ABC"); }),
              "brak hasła QRZ Logbook (SP1ABC) w systemowym magazynie kluczy; wpisz je ponownie w Ustawieniach");
    // Back to English, because the message checked below is compared with English text.
    i18n::set_english(true);
    const base::Uuid bad = base::Uuid::v4();
    // The bytes ff and fe never occur in valid UTF-8, so the key cannot be read as text. The
    // readable parts on both sides let the checks below notice if the error repeats any of the
    // key.
    secure_->create(bad, base::SecretBuffer(std::string_view("SECRET\xff\xfeTAIL")));
    const std::string message = failure([&] { (void)key_of(s(), Account{bad}, "SP1ABC"); });
    EXPECT_EQ(message.substr(0, 24), "Cannot read the QRZ key.");
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
    EXPECT_EQ(message.find("TAIL"), std::string::npos);
}

}  // namespace
}  // namespace kelvorn::qrz
