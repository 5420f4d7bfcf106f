/*
 * Follows one LoTW account from set_lotw to clear_lotw, with one contact confirmed in between. The
 * account's secret identifier is read from the store early and kept, because it is needed to
 * recognise the entry both while it exists and after the account is gone. The fake service gets
 * its password and report only after the contact is logged, just before the receive.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../support/fake_lotw.hpp"
#include "../support/https_server.hpp"
#include "../support/keyring.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "model/event.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// set_lotw files the password in the system's secure storage (a private
// Secret Service here), lotw_receive reads it back for the report (the fake
// LoTW behind a loopback HTTPS server sees it), clear_lotw removes the entry.
TEST(IntegrationLotw, ThePasswordLivesOnlyInSecureStorage) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    // The literal is split because a hex escape takes every hex digit that follows: joined up, the
    // d of "dz" would become part of \xB3.
    const std::string password = "kr-pass \xC5\x82\xC3\xB3" "dz&=+";
    kelvorn::test::TestCa ca("lotw-keyring");
    kelvorn::test::HttpsServer server(ca);
    kelvorn::test::FakeLotw fake;
    fake.route(server.server());
    server.start();
    http::set_seam(server.seam(ca));

    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-lotw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);
    auto d = Desktop::create(folder);
    { store::Store s = store::Store::init_with_secure_store(folder, "Test device", true, d->secure_store()); }
    const std::size_t identity = secure_store::test::listed_accounts().size();
    auto run = [&](const std::string& text) { return d->execute(Request::from_value(json::parse(text))); };

    (void)run(R"({"command":"set_lotw","user":" sp1abc ","password":")" + password + R"("})");
    base::Uuid secret;
    {
        store::Store s = d->open();
        // The command sent the user as " sp1abc ", so finding SP1ABC here shows the name was
        // trimmed and put in capitals; at() throws otherwise.
        secret = lotw::accounts(s).at("SP1ABC").secret;
        model::Qso q;
        q.station_callsign = "SP1ABC";
        q.call = "DL1AA";
        q.operator_ = "SP1ABC";
        q.start_utc = "2024-05-01T12:00:00Z";
        q.band = "20m";
        q.mode = "FT8";
        s.create_event(base::Uuid::v4(), model::Change::put(q), {});
    }
    const auto listed = secure_store::test::listed_accounts();
    EXPECT_EQ(listed.size(), identity + 1);
    // The count alone could be met by an unrelated entry, so the new one is also looked up by the
    // account's identifier.
    EXPECT_NE(std::find(listed.begin(), listed.end(), secret.to_string()), listed.end());

    // The record repeats the contact's station, call, date and time, 20240501 and 120000 against
    // 2024-05-01T12:00:00Z, so exactly one confirmation is expected.
    fake.set("SP1ABC", {password, kelvorn::test::lotw_report("2024-05-03 08:00:00",
                                                             {kelvorn::test::lotw_record("SP1ABC", "DL1AA", "20240501", "120000")})});
    const json::Value received = run(R"({"command":"lotw_receive"})");
    EXPECT_EQ(received.find("confirmed")->as_u64(), 1u);
    ASSERT_EQ(fake.queries().size(), 1u);
    // The query must hold the same bytes as the original, with the space, ampersand, equals and
    // plus signs intact.
    EXPECT_EQ(fake.queries()[0].find("password")->second, password);
    {
        store::Store s = d->open();
        // Empties the write-ahead log into the main file, so pages still waiting there are
        // searched too.
        s.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* name : {"kelvorn.sqlite3", "kelvorn.sqlite3-wal"}) {
        std::ifstream file(folder / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(password), std::string::npos) << name;
    }

    (void)run(R"({"command":"clear_lotw","user":"SP1ABC"})");
    const auto after = secure_store::test::listed_accounts();
    EXPECT_EQ(after.size(), identity);
    // Checks that the entry removed is this account's own, which an equal count would not prove.
    EXPECT_EQ(std::find(after.begin(), after.end(), secret.to_string()), after.end());
    http::set_seam(std::nullopt);
    server.shutdown();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
