/*
 * Runs set_qrz with malformed, refused and accepted keys, then looks for the accepted key in the
 * places where it could have been written. The HTTP seam sends the requests to a local fake, whose
 * record of requests shows whether a command got as far as the network. Keyring counts are
 * compared with a baseline taken after the store is initialised, so the steps build on one another
 * and their order matters. The last part removes the secret directly from secure storage and
 * checks the error that a confirmation then reports.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../support/fake_qrz.hpp"
#include "../support/https_server.hpp"
#include "../support/keyring.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "qrz/accounts.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// set_qrz tries the key with QRZ (the fake behind a loopback HTTPS server) and
// files it in the system's secure storage (a private Secret Service here),
// nowhere in the database.
TEST(IntegrationQrz, TheKeyLivesOnlyInSecureStorage) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    const std::string key = "9F3A-77QK-ZZ12-LODZ";
    kelvorn::test::TestCa ca("qrz-keyring");
    kelvorn::test::HttpsServer server(ca);
    kelvorn::test::FakeQrz fake(key);
    fake.route(server.server());
    server.start();
    http::set_seam(server.seam(ca));

    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-qrz-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);
    auto d = Desktop::create(folder);
    { store::Store s = store::Store::init_with_secure_store(folder, "Test device", true, d->secure_store()); }
    // The device identity is already in the keyring, so later counts are relative to this number.
    const std::size_t identity = secure_store::test::listed_accounts().size();
    auto run = [&](const std::string& text) { return d->execute(Request::from_value(json::parse(text))); };
    // Gives the message of a thrown Error, or an empty string when the command succeeds; an
    // exception of another type escapes and fails the test.
    auto failure = [&](const std::string& text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.message();
        }
        return std::string();
    };

    // The input table: nothing is sent.
    for (const char* text : {R"({"command":"set_qrz","call":"","key":"K"})",
                                    R"({"command":"set_qrz","call":"SP1-ABC","key":"K"})",
                                    R"({"command":"set_qrz","call":"SP1ABC","key":"a b"})",
                                    R"({"command":"set_qrz","call":"SP1ABC","key":""})"})
        EXPECT_FALSE(failure(text).empty()) << text;
    EXPECT_EQ(fake.seen().size(), 0u);

    // A refused key leaves no entry.
    EXPECT_FALSE(failure(R"({"command":"set_qrz","call":"SP1ABC","key":"WRONG-KEY"})").empty());
    // The refused key did reach the fake, so this shows that nothing is filed before QRZ has
    // accepted the key.
    EXPECT_EQ(secure_store::test::listed_accounts().size(), identity);

    (void)run(R"({"command":"set_qrz","call":"SP1ABC","key":")" + key + R"("})");
    (void)run(R"({"command":"set_qrz","call":"SP1ABC","key":")" + key + R"("})");
    // The account record holds just this id; the key itself is filed in secure storage under the
    // id as account name. Setting the same key twice must still leave a single entry beyond the
    // identity.
    base::Uuid secret;
    {
        store::Store s = d->open();
        secret = qrz::accounts(s).at("SP1ABC").secret;
        // In WAL mode fresh pages may sit in the side file. The checkpoint moves them into the
        // main database and cuts the WAL to zero length, so the byte search below reads what was
        // really committed.
        s.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const auto listed = secure_store::test::listed_accounts();
    EXPECT_EQ(listed.size(), identity + 1);
    EXPECT_NE(std::find(listed.begin(), listed.end(), secret.to_string()), listed.end());
    for (const char* name : {"kelvorn.sqlite3", "kelvorn.sqlite3-wal"}) {
        std::ifstream file(folder / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(key), std::string::npos) << name;
    }
    (void)run(R"({"command":"clear_qrz","call":"sp1abc"})");
    EXPECT_EQ(secure_store::test::listed_accounts().size(), identity + 1);

    // A deleted entry: the check names the QRZ logbook key, in both languages.
    const base::Uuid contact = base::Uuid::v4();
    {
        // The station callsign matches the account set above, which makes the confirmation look
        // for that account's key.
        model::Qso q;
        q.station_callsign = "SP1ABC";
        q.call = "DL1AA";
        q.operator_ = "SP1ABC";
        q.start_utc = "2024-05-01T12:00:00Z";
        q.band = "20m";
        q.mode = "FT8";
        d->open().create_event(contact, model::Change::put(q), {});
    }
    // The secret is removed without going through a command, so the account record stays and
    // points at an entry that no longer exists.
    d->secure_store()->remove(secret);
    const std::string check = R"({"command":"qrz_confirm","upload":false,"ids":[")" + contact.to_string() + R"("]})";
    for (bool english : {true, false}) {
        i18n::set_english(english);
        const json::Value out = run(check);
        const std::string error = out.as_array().at(0).find("error")->as_string();
        EXPECT_NE(error.find("QRZ Logbook (SP1ABC)"), std::string::npos) << error;
        EXPECT_NE(error.find(english ? "password is missing" : "brak hasła"), std::string::npos) << error;
    }
    // The language is a process-wide setting, so it goes back to Polish for the tests that follow.
    i18n::set_english(false);

    // The desktop goes first, while the seam and the server it may still use are in place.
    d.reset();
    http::set_seam(std::nullopt);
    server.shutdown();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
