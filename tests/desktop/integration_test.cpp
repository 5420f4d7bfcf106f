/*
 * Makes a facade on an empty folder, initialises its store and checks that the facade then reports
 * the store's collection. It also reopens the store to show that the identity can be read back
 * from its single keyring entry.
 */
#include <gtest/gtest.h>

#include "../secure_store/keyring.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// The facade the logbook list makes, on the system's secure storage: a private
// Secret Service here, never the user's.
TEST(IntegrationDesktop, CreateKeepsTheIdentityInTheSystemSecureStorage) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "logbook";
    fs::create_directories(folder);

    auto d = Desktop::create(folder);
    // The facade exists before the store does, so there is no collection until the store is
    // initialised below.
    EXPECT_EQ(d->collection(), std::nullopt);
    base::Uuid collection;
    {
        store::Store s = store::Store::init_with_secure_store(folder, "Test device", true, d->secure_store());
        collection = s.context().collection;
    }
    EXPECT_EQ(secure_store::test::listed_accounts().size(), 1u);
    {
        store::Store s = d->open();
        EXPECT_TRUE(joined(s));
        EXPECT_NO_THROW((void)s.identity());
    }
    // The same facade object picks up the new collection without being made again.
    EXPECT_EQ(d->collection(), collection);
    EXPECT_NO_THROW(d->two_way());
    d.reset();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
