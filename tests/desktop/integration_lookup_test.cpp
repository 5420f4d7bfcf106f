/*
 * Stores a lookup password by command, then checks from two sides where it went: an outside
 * program must find it in the secret service, and the raw database files must not contain it. The
 * account row supplies the identifier that ties the two together. Clearing the provider must then
 * remove the stored entry.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../support/keyring.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// set_lookup files the password in the system's secure storage (a private
// Secret Service here) under the program's service, and nowhere in the database.
TEST(IntegrationLookup, ThePasswordLivesOnlyInSecureStorage) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-lookup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);
    auto d = Desktop::create(folder);
    { store::Store s = store::Store::init_with_secure_store(folder, "Test device", true, d->secure_store()); }

    // The non-ASCII letters check that UTF-8 passes unchanged through JSON, the storage and the
    // command-line tool.
    const std::string password = "pw-7f3a-łódź";
    (void)d->execute(Request::from_value(json::parse(
        R"({"command":"set_lookup","provider":"ham_qth","username":"sp5abc","password":")" + password + R"("})")));
    store::LookupAccount account;
    {
        store::Store s = d->open();
        // at(0) throws if set_lookup left no account, which ends the test here.
        account = s.lookup_accounts().at(0);
        s.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // secret-tool reads the entry without this program's own storage code, so a matching mistake
    // in writing and reading cannot hide.
    const secure_store::test::RunResult found = secure_store::test::run(
        {"secret-tool", "lookup", "service", std::string(secure_store::SERVICE), "account", account.secret.to_string()});
    ASSERT_EQ(found.status, 0) << found.output;
    std::string filed = found.output;
    // Drops a single trailing newline, so that only the password itself is compared.
    if (!filed.empty() && filed.back() == '\n') filed.pop_back();
    EXPECT_EQ(filed, password);
    for (const char* name : {"kelvorn.sqlite3", "kelvorn.sqlite3-wal"}) {
        std::ifstream file(folder / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(password), std::string::npos) << name;
    }

    (void)d->execute(Request::from_value(json::parse(R"({"command":"clear_lookup","provider":"ham_qth"})")));
    EXPECT_EQ(secure_store::test::listed_accounts().size(), 1u);  // the identity alone
    d.reset();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
