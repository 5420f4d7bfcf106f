/*
 * Takes one eQSL account through its whole life by JSON commands: password stored, one contact
 * uploaded, its confirmation received, account cleared. The HTTP seam is set before the first
 * command, so the traffic goes to the loopback server, and it is taken away again at the end.
 * Stored entries are counted against a baseline, and the database files are searched for the
 * password while the account still exists.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../support/fake_eqsl_site.hpp"
#include "../support/https_server.hpp"
#include "../support/keyring.hpp"
#include "eqsl/eqsl.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// set_eqsl files the password in the system's secure storage (a private
// Secret Service here); the send and the receive read it from there for the
// fake site behind a loopback HTTPS server; clear_eqsl removes the entry.
TEST(IntegrationEqsl, ThePasswordComesFromTheSecretService) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    // Space, ampersand, percent and hash all have a meaning in URLs or forms, so an exact match at
    // the site shows the password was encoded properly. It has no quote or backslash because it is
    // spliced into JSON as it stands.
    const std::string password = "Gd7 q&Wx%zz#Lodz";
    kelvorn::test::TestCa ca("eqsl-keyring");
    kelvorn::test::HttpsServer server(ca);
    server.keep_multipart_raw();
    kelvorn::test::FakeEqslSite site;
    site.route(server.server());
    server.start();
    http::set_seam(server.seam(ca));
    site.account("SP1ABC", password);
    site.inbox("SP1ABC", "<EOH><CALL:5>DL1AA<QSO_DATE:8>20240501<TIME_ON:4>1200<BAND:3>20M<MODE:3>FT8<EOR>");

    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-eqsl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);
    auto d = Desktop::create(folder);
    { store::Store s = store::Store::init_with_secure_store(folder, "Test device", true, d->secure_store()); }
    // Counted after the store is created, so entries made by that step are in the baseline and
    // set_eqsl must add exactly one.
    const std::size_t identity = secure_store::test::listed_accounts().size();
    auto run = [&](const std::string& text) { return d->execute(Request::from_value(json::parse(text))); };

    (void)run(R"({"command":"set_eqsl","user":"sp1abc","password":")" + password + R"(","nickname":"Home"})");
    EXPECT_EQ(secure_store::test::listed_accounts().size(), identity + 1);
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL1AA";
    q.operator_ = "SP1ABC";
    // The inbox record says 1200 with no seconds, while this contact starts at 12:00:20; the two
    // must still match for the receive to confirm one.
    q.start_utc = "2024-05-01T12:00:20Z";
    q.band = "20m";
    q.mode = "FT8";
    const base::Uuid id = base::Uuid::v4();
    d->open().create_event(id, model::Change::put(q), {});

    EXPECT_EQ(run(R"({"command":"eqsl_send"})").find("added")->as_u64(), 1u);
    ASSERT_EQ(site.uploads().size(), 1u);
    EXPECT_EQ(site.uploads()[0].password, password);
    EXPECT_EQ(run(R"({"command":"eqsl_receive"})").find("confirmed")->as_u64(), 1u);
    // Looks at the last request only, which follows the receive: its target must not carry the
    // password field.
    EXPECT_EQ(site.hits().back().target.find("Password"), std::string::npos);
    {
        store::Store s = d->open();
        EXPECT_EQ(s.view(id).qso()->fields.at("EQSL_QSL_RCVD"), "Y");
        // Moves the write-ahead log into the main file and empties it, so the search below covers
        // everything written so far.
        s.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* name : {"kelvorn.sqlite3", "kelvorn.sqlite3-wal"}) {
        std::ifstream file(folder / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(password), std::string::npos) << name;
    }
    (void)run(R"({"command":"clear_eqsl","user":"SP1ABC"})");
    EXPECT_EQ(secure_store::test::listed_accounts().size(), identity);
    http::set_seam(std::nullopt);
    server.shutdown();
    // Desktop is released before its folder is deleted.
    d.reset();
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace kelvorn::desktop::test
