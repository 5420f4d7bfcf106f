/*
 * Checks how eQSL accounts are validated, stored, replaced and removed. An account lives in two
 * places: a JSON map under one meta key holds the user name, the nickname and a secret's id, while
 * the password itself sits in secure storage under that id. The tests therefore compare both
 * places after a step, so that neither a map entry without its password nor a password without its
 * entry goes unnoticed. The stored JSON is also written directly to see which forms can be read,
 * and the last tests cover the choice of an account for a station call and unreadable passwords.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::eqsl::test {
namespace {

// Compared word for word. Each field has one message for all its refusals, so the text also tells
// which field was checked first.
constexpr std::string_view USER_MESSAGE = "Enter the eQSL user name — usually your callsign.";
constexpr std::string_view PASSWORD_MESSAGE = "Enter the eQSL password.";
constexpr std::string_view NICKNAME_MESSAGE = "The QTH nickname may have at most 64 characters.";

using Accounts_ = EqslStore;

// The checks run in the order user name, password, nickname, and the first failure decides the
// message. A refused call must leave neither a map entry nor a secret behind.
TEST_F(Accounts_, ConfigureChecksInOrder) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string nickname;
        bool listener;
        std::string_view message;  // empty: accepted
        // The key expected in the account map after trimming and upper-casing; empty for refused
        // input.
        std::string stored_as;
    };
    const std::string two_byte(33, 'x');
    std::string thirty_three_two_byte;
    // Each "ż" takes two bytes in UTF-8, so 33 of them are 66 bytes. That is over the limit of 64
    // although there are only 33 characters: the limit counts bytes.
    for (int i = 0; i < 33; ++i) thirty_three_two_byte += "ż";
    // Limits are tried from both sides: 32 and 33 bytes for the user name, 128 and 129 for the
    // password, 64 and 65 for the nickname. Rows with two bad fields show which message wins.
    const Case cases[] = {
        {"trimmed and upper-cased", " sp1abc ", "pw", "", false, "", "SP1ABC"},
        {"32 bytes", std::string(32, 'A'), "pw", "", false, "", std::string(32, 'A')},
        {"33 bytes", std::string(33, 'A'), "pw", "", false, USER_MESSAGE, ""},
        {"empty", "  ", "pw", "", false, USER_MESSAGE, ""},
        {"inner space", "SP1 ABC", "pw", "", false, USER_MESSAGE, ""},
        {"dot", "SP1.ABC", "pw", "", false, USER_MESSAGE, ""},
        {"underscore", "SP1_ABC", "pw", "", false, USER_MESSAGE, ""},
        {"non-ASCII letter", "SPŁABC", "pw", "", false, USER_MESSAGE, ""},
        {"slash", "sp1abc/p", "pw", "", false, "", "SP1ABC/P"},
        {"dash outside a listener's logbook", "SP-12345", "pw", "", false, USER_MESSAGE, ""},
        {"user name wins over the password", "", "", "", false, USER_MESSAGE, ""},
        {"empty password", "SP1ABC", "", "", false, PASSWORD_MESSAGE, ""},
        {"128-byte password", "SP1ABC", std::string(128, 'p'), "", false, "", "SP1ABC"},
        {"129-byte password", "SP1ABC", std::string(129, 'p'), "", false, PASSWORD_MESSAGE, ""},
        {"password wins over the nickname", "SP1ABC", "", std::string(65, 'n'), false, PASSWORD_MESSAGE, ""},
        {"64-byte nickname", "SP1ABC", "pw", std::string(64, 'n'), false, "", "SP1ABC"},
        {"65-byte nickname", "SP1ABC", "pw", std::string(65, 'n'), false, NICKNAME_MESSAGE, ""},
        {"33 two-byte characters", "SP1ABC", "pw", thirty_three_two_byte, false, NICKNAME_MESSAGE, ""},
        {"tab inside", "SP1ABC", "pw", "home\tQTH", false, NICKNAME_MESSAGE, ""},
        {"C1 control inside", "SP1ABC", "pw", "home\xC2\x85QTH", false, NICKNAME_MESSAGE, ""},
        {"tab at the ends is trimmed", "SP1ABC", "pw", "\thome QTH\t", false, "", "SP1ABC"},
        {"non-ASCII nickname", "SP1ABC", "pw", "Łódź dom", false, "", "SP1ABC"},
        // Last: the setting is not taken back.
        {"dash in a listener's logbook", "sp-12345", "pw", "", true, "", "SP-12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting changes the rule for the user name: "SP-12345" is refused in the row without
        // it, and "sp-12345" is accepted as "SP-12345" here.
        if (c.listener) s().write_setting("listener", "yes");
        const std::string got = message([&] { configure(s(), c.user, c.password, c.nickname); });
        if (c.message.empty()) {
            EXPECT_EQ(got, "(no error)");
            // Fatal on purpose: disconnect matches the stored name exactly, so a wrong key would
            // leave the account in place for the cases after it.
            ASSERT_TRUE(accounts(s()).contains(c.stored_as));
            // Removing the accepted account lets the two emptiness checks below serve both
            // outcomes and gives the next case a clean start.
            disconnect(s(), c.stored_as);
        } else {
            EXPECT_EQ(got, c.message);
        }
        EXPECT_TRUE(accounts(s()).empty());
        EXPECT_TRUE(service_secrets().empty());
    }
}

TEST_F(Accounts_, ListingStoringAndPasswordsKeptAsGiven) {
    // The user name is trimmed and upper-cased, but the spaces around the password are part of it
    // and must come back unchanged.
    account(" sp1abc ", " pass word ");
    account("SP2XYZ", "other", "  Home QTH ");
    EXPECT_EQ(configured(s()), (std::vector<AccountView>{{"SP1ABC", ""}, {"SP2XYZ", "Home QTH"}}));
    const Accounts list = accounts(s());
    EXPECT_EQ(password_of(s(), "SP1ABC", list.at("SP1ABC")).view(), " pass word ");
    // Compact, members in field order, users ascending.
    const std::string text = *store::detail::row_text(s().connection(), store::Table::meta, ACCOUNTS_KEY);
    // The ids are made anew for each account, so the expected text is put together from the ids
    // that were read back.
    EXPECT_EQ(text, R"({"SP1ABC":{"secret":")" + list.at("SP1ABC").secret.to_string() +
                        R"(","nickname":""},"SP2XYZ":{"secret":")" + list.at("SP2XYZ").secret.to_string() +
                        R"(","nickname":"Home QTH"}})");
    // The listing shown to callers has no secret id, and its members come in alphabetical order,
    // unlike the stored record with secret before nickname.
    EXPECT_EQ(json::to_text(json::to_value(configured(s())[1])), R"({"nickname":"Home QTH","user":"SP2XYZ"})");
    EXPECT_EQ(secrets(s()), (std::vector<base::Uuid>{list.at("SP1ABC").secret, list.at("SP2XYZ").secret}));
}

// "sp1abc" normalises to the existing key, so the entry is replaced and not doubled. The new
// password gets an id of its own instead of overwriting the old secret, which is removed
// afterwards.
TEST_F(Accounts_, ConfiguringAgainMovesToANewSecret) {
    account("SP1ABC", "first", "one");
    const base::Uuid first = accounts(s()).at("SP1ABC").secret;
    account("sp1abc", "second", "two");
    const Accounts list = accounts(s());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list.at("SP1ABC").secret, first);
    EXPECT_EQ(list.at("SP1ABC").nickname, "two");
    EXPECT_FALSE(secure_->contains(first));
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{list.at("SP1ABC").secret});
}

// Replacing a password has three steps: create the new secret, write the map, remove the old
// secret. Each is made to fail in turn. Up to the map write a failure must leave the old account
// as it was; after it the new account is the valid one.
TEST_F(Accounts_, TheSwapsFailureBranches) {
    account("SP1ABC", "first");
    const Accounts before = accounts(s());
    // The keyring refuses the new entry: nothing changes.
    secure_->fail(secure_store::Operation::create, Error("secure storage unavailable; unlock the system credential store"), 1);
    EXPECT_EQ(message([&] { account("SP1ABC", "second"); }),
              "secure storage unavailable; unlock the system credential store");
    EXPECT_EQ(accounts(s()), before);
    EXPECT_EQ(service_secrets().size(), 1u);

    // The map cannot be written: the new entry goes again.
    for (const char* when : {"INSERT", "UPDATE"})
        s().connection().execute(std::string("CREATE TRIGGER no_meta_") + when + " BEFORE " + when +
                                 " ON meta WHEN NEW.key = 'eqsl_accounts_v1' BEGIN SELECT RAISE(ABORT, 'meta refused'); END");
    // The triggers refuse both INSERT and UPDATE of this one key, so the write fails whichever
    // statement is used. Only the presence of an error is checked, not its wording.
    EXPECT_NE(message([&] { account("SP1ABC", "second"); }), "(no error)");
    EXPECT_EQ(accounts(s()), before);
    // The secret created for "second" must be gone again, or it would stay in the keyring with no
    // map entry pointing to it.
    EXPECT_EQ(service_secrets(), std::vector<base::Uuid>{before.at("SP1ABC").secret});
    // With the triggers still in place the next attempt would stop at the map write and never
    // reach the removal of the old secret.
    s().connection().execute("DROP TRIGGER no_meta_INSERT");
    s().connection().execute("DROP TRIGGER no_meta_UPDATE");

    // The old entry cannot be removed: the new account stays, the error is told.
    secure_->fail(secure_store::Operation::remove, Error("cannot remove identity from system secure storage"), 1);
    EXPECT_EQ(message([&] { account("SP1ABC", "second"); }), "cannot remove identity from system secure storage");
    const Accounts after = accounts(s());
    EXPECT_NE(after.at("SP1ABC").secret, before.at("SP1ABC").secret);
    // The caller gets an error, yet the map already points to the new secret and the new password
    // is the one in use.
    EXPECT_EQ(password_of(s(), "SP1ABC", after.at("SP1ABC")).view(), "second");
}

// Unlike configure, disconnect does not normalise the name. "sp1abc" and an unknown user are
// passed over without an error.
TEST_F(Accounts_, DisconnectTakesTheExactName) {
    account("SP1ABC");
    // Taken before the account goes, because the map entry is the only link to the secret's id.
    const base::Uuid id = accounts(s()).at("SP1ABC").secret;
    disconnect(s(), "sp1abc");
    disconnect(s(), "SP9ZZZ");
    EXPECT_EQ(accounts(s()).size(), 1u);
    disconnect(s(), "SP1ABC");
    EXPECT_TRUE(accounts(s()).empty());
    EXPECT_FALSE(secure_->contains(id));
}

// Writes the map's text straight into the meta row, past configure, to fix what the reader
// accepts. A missing nickname reads as empty but a null one is refused; a repeated user keeps the
// later entry but a repeated member inside one entry is refused.
TEST_F(Accounts_, StoredForms) {
    const std::string id = base::Uuid::v4().to_string();
    struct Case {
        const char* name;
        std::string text;
        std::optional<Accounts> read;  // none: refused
    };
    const base::Uuid u = base::Uuid::parse(id);
    const Case cases[] = {
        {"no nickname", R"({"SP1ABC":{"secret":")" + id + R"("}})", Accounts{{"SP1ABC", {u, ""}}}},
        {"unknown member skipped", R"({"SP1ABC":{"secret":")" + id + R"(","nickname":"x","since":1}})",
         Accounts{{"SP1ABC", {u, "x"}}}},
        {"array form", R"({"SP1ABC":[")" + id + R"(","home"]})", Accounts{{"SP1ABC", {u, "home"}}}},
        {"array form without the nickname", R"({"SP1ABC":[")" + id + R"("]})", Accounts{{"SP1ABC", {u, ""}}}},
        {"a user named twice keeps the later", R"({"SP1ABC":{"secret":")" + id + R"(","nickname":"a"},"SP1ABC":{"secret":")" +
                                                    id + R"(","nickname":"b"}})",
         Accounts{{"SP1ABC", {u, "b"}}}},
        {"repeated member", R"({"SP1ABC":{"secret":")" + id + R"(","secret":")" + id + R"("}})", std::nullopt},
        {"missing secret", R"({"SP1ABC":{"nickname":"x"}})", std::nullopt},
        {"null nickname", R"({"SP1ABC":{"secret":")" + id + R"(","nickname":null}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store::detail::set_meta_text(s().connection(), ACCOUNTS_KEY, c.text);
        if (c.read) {
            EXPECT_EQ(accounts(s()), *c.read);
        } else {
            EXPECT_THROW((void)accounts(s()), Error);
        }
    }
}

TEST(AccountKeys, KeyAndAccountFor) {
    // The key trims, upper-cases and drops dashes but keeps the slash part.
    EXPECT_EQ(account_key("  sp-1234/p "), "SP1234/P");
    const Accounts list{{"SP-1234", {base::Uuid::v4(), ""}}, {"SP1234", {base::Uuid::v4(), ""}}, {"SP1ABC", {}}};
    struct Case {
        std::string station;
        const char* user;  // null: none
    };
    // Both sides are compared by key, and the whole key must match: "SP1ABC/P" does not fall back
    // to "SP1ABC", and the prefix "SP1AB" finds nothing.
    const Case cases[] = {
        {"SP1234", "SP-1234"},  // both keys are SP1234: the first by name
        {"sp-1234", "SP-1234"},
        {" sp1abc ", "SP1ABC"},
        {"SP1ABC/P", nullptr},
        {"SP1AB", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.station);
        const std::string* user = account_for(list, c.station);
        if (c.user) {
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(*user, c.user);
        } else {
            EXPECT_EQ(user, nullptr);
        }
    }
}

TEST_F(Accounts_, MissingAndNonTextPasswords) {
    account("SP1ABC");
    const Accounts list = accounts(s());
    // Takes the secret away while the map still lists the account. The error has to name the
    // account, so that the user knows which password to enter again.
    secure_->remove(list.at("SP1ABC").secret);
    EXPECT_NE(message([&] { (void)password_of(s(), "SP1ABC", list.at("SP1ABC")); }).find("eQSL (SP1ABC)"),
              std::string::npos);
    account("SP2XYZ", "x");
    // Changes what reads return, not what was stored. The byte 0xFF can occur nowhere in UTF-8,
    // hence the error at byte 0.
    secure_->alter_reads([](base::SecretBuffer& b) { b.assign(std::string_view("\xFF\xFE")); });
    EXPECT_EQ(message([&] { (void)password_of(s(), "SP2XYZ", accounts(s()).at("SP2XYZ")); }),
              "invalid UTF-8 sequence at byte 0");
}

}  // namespace
}  // namespace kelvorn::eqsl::test
