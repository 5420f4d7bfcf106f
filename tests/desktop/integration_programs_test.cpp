// The program author key in a real Secret Service (a private one): signing
// files it under the identity service with the record's id as account, and
// erasing the logbook removes it with the device identity.
#include <gtest/gtest.h>

#include "../support/keyring.hpp"
#include "json/json.hpp"
#include "programs/programs.hpp"
#include "rules/rules.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Signs one small rule pack through the command interface, then reads the resulting secret with an
// outside tool to prove that the public key in the answer belongs to it.
TEST(IntegrationPrograms, TheAuthorKeyLivesInTheSecretServiceUntilErase) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-programs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);

    auto handlers = std::make_shared<Handlers>();
    fill_programs(*handlers);
    // The real SystemSecureStore is passed in, so both the identity and the author key go to the
    // private keyring that secret-tool can read below.
    auto d = Desktop::with_seams(folder, std::make_shared<secure_store::SystemSecureStore>(), Seams{handlers, {}, nullptr, nullptr});
    { (void)store::Store::init_with_secure_store(folder, "Test device", true, d->secure_store()); }
    // The one account so far is the device identity, so signing has to bring the count to exactly
    // two.
    ASSERT_EQ(secure_store::test::listed_accounts().size(), 1u);

    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = "dx";
    p.name = "DX";
    p.version = 1;
    p.scoring = rules::Scoring{1, {rules::Field::remote_call}, std::nullopt};
    p.requirements = rules::Requirements{1, {}, {}};
    // The pack is printed as JSON and that text is encoded again as a JSON string, because the
    // command takes the program as text; to_text adds the quotes and escapes.
    const json::Value signed_ = d->execute(Request::from_value(json::parse(
        R"({"command": "sign_program", "text": )" + json::to_text(json::Value(json::pretty(p))) + "}")));
    std::optional<programs::AuthorKey> key;
    {
        store::Store s = d->open();
        key = programs::author_public(s);
    }
    ASSERT_TRUE(key);
    EXPECT_EQ(*signed_.find("publisher"), json::Value(key->public_key));
    const secure_store::test::RunResult lookup = secure_store::test::run(
        {"secret-tool", "lookup", "service", std::string(secure_store::SERVICE), "account", key->id.to_string()});
    ASSERT_EQ(lookup.status, 0) << lookup.output;
    // The first 64 characters are the secret in hex; cutting there drops whatever the tool prints
    // after them.
    EXPECT_EQ(crypto::public_of(lookup.output.substr(0, 64)), key->public_key);
    EXPECT_EQ(secure_store::test::listed_accounts().size(), 2u);

    d->erase();
    EXPECT_TRUE(secure_store::test::listed_accounts().empty());
    d.reset();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
