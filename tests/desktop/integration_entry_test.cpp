// log_entry against the system secure store: a real gnome-keyring in a private
// D-Bus session, started the way the secure-store suite starts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../support/keyring.hpp"
#include "../support/collection.hpp"
#include "desktop/desktop.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/secure_store.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// An empty CI variable counts as unset, so running with CI= still lets the test skip.
bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

struct Answer {
    std::string text;  // the answer, or the message
    // Stays false on success as well; it turns true only for an error marked ENTRY_REJECTED.
    bool completed = false;
};

// The id is spliced into the JSON unescaped, so it must hold no quote or backslash. An Error
// becomes the answer's text; other exceptions reach the test.
Answer log(Desktop& d, std::string_view id) {
    Answer a;
    try {
        a.text = json::to_text(d.execute(Request::from_value(json::parse(
            std::string(R"({"command": "log_entry", "id": ")") + std::string(id) + R"(", "entry": {"call": "DL2XYZ"}})"))));
    } catch (const Error& e) {
        a.text = e.message();
        a.completed = e.has_marker(ENTRY_REJECTED);
    }
    return a;
}

TEST(IntegrationEntry, LogsThroughTheSystemKeyringOnceAndSettlesALockedOne) {
    auto keyring = ::kelvorn::secure_store::test::PrivateKeyring::enter();
    if (keyring.skipped()) {
        if (in_ci()) GTEST_FAIL() << "CI is set, so the keyring must run, but: " << keyring.skip_reason();
        GTEST_SKIP() << keyring.skip_reason();
    }
    if (!keyring.inside()) return;

    projection::register_rebuild();
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-entry-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so from here tmpl names the real directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);
    auto secure = std::make_shared<secure_store::SystemSecureStore>();
    {
        // The entries logged below carry only a call, so station, band and mode are set here
        // first. The scope closes this store before Desktop takes over the folder.
        store::Store s = store::Store::init_with_secure_store(folder, "Radio room", true, secure);
        operating::Operating o;
        o.station_callsign = "SP1ABC";
        o.band = "20m";
        o.mode = "SSB";
        s.set_operating(o);
    }
    auto d = Desktop::create(folder);
    constexpr std::string_view ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    EXPECT_EQ(log(*d, ID).text, R"({"saved":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    // Repeating an id must give the same answer as the first time, not an error.
    EXPECT_EQ(log(*d, ID).text, R"({"saved":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");

    keyring.lock_default_collection();
    // A new id, so this cannot pass as a repeat of the entry already saved.
    const Answer locked = log(*d, "a1e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_TRUE(locked.completed) << locked.text;

    store::Store s = store::Store::open_with_secure_store(folder, secure);
    // Three calls leave one row: the repeat added none and neither did the locked attempt.
    EXPECT_EQ(collection_support::count(s.connection(), "SELECT COUNT(*) FROM views"), 1);
    // With an error code, a failed cleanup does not throw and fail the test.
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
