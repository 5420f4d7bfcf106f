// A restore against the real Secret Service, in a private keyring: the founder
// logs contacts and exports a kit; a fresh folder is restored from the kit and
// the founder's records as a new device holding the key, with exactly one new
// keyring item, and a restore whose merge fails leaves no item, no database and
// no temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../secure_store/keyring.hpp"
#include "../support/collection.hpp"
#include "recovery/commands.hpp"
#include "secure_store/secure_store.hpp"
#include "support.hpp"

namespace kelvorn::recovery::testing {
namespace {

namespace fs = std::filesystem;

std::size_t active_contacts(store::Store& s) {
    std::size_t n = 0;
    for (const model::QsoView& v : s.views()) n += !v.deleted;
    return n;
}

TEST(IntegrationRecoveryKit, RestoresIntoTheKeyringAsANewAdministratorOrLeavesNothing) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    const fs::path root = fs::temp_directory_path() / ("kelvorn-recovery-keyring-" + base::Uuid::v4().to_string());
    auto secure = std::make_shared<secure_store::SystemSecureStore>();
    auto open_in = [&](const fs::path& folder) {
        return [folder, secure] { return store::Store::open_with_secure_store(folder, secure); };
    };

    store::Store a = store::Store::init_with_secure_store(root / "a", "alpha", true, secure);
    (void)a.create_contacts_with({collection_support::contact("DL1AA"), collection_support::contact("OK2BB"),
                                  collection_support::contact("G3CC")},
                                 store::quiet);
    base::ManualClock clock(1'740'852'245'750);
    (void)export_recovery(root / "kit.json", PASSPHRASE, clock, open_in(root / "a"));
    const store::Bundle full = a.bundle();
    const base::Uuid a_device = a.identity().device.id;
    const std::vector<std::string> before = secure_store::test::listed_accounts();

    // The middle of A's chain taken out: the later event waits for it and the
    // merge fails after the new device's keyring item was made.
    store::Bundle broken = full;
    std::erase_if(broken.events, [](const model::SignedEvent& e) { return e.body.sequence == 2; });
    ASSERT_EQ(broken.events.size(), full.events.size() - 1);
    const fs::path failed = root / "failed";
    EXPECT_EQ(error_of([&] {
                  restore_recovery(root / "kit.json", PASSPHRASE, "laptop", root / "a.kelvorn", failed, secure,
                                   [&](const fs::path&, const model::Context&) { return broken; });
              }),
              "missing previous event; retry complete sync");
    EXPECT_EQ(secure_store::test::listed_accounts(), before);
    EXPECT_TRUE(!fs::exists(failed) || fs::is_empty(failed));

    const fs::path restored_folder = root / "restored";
    restore_recovery(root / "kit.json", PASSPHRASE, " laptop ", root / "a.kelvorn", restored_folder, secure,
                     [&](const fs::path&, const model::Context& context) {
                         EXPECT_EQ(context, a.context());
                         return full;
                     });
    std::vector<std::string> after = secure_store::test::listed_accounts();
    ASSERT_EQ(after.size(), before.size() + 1);
    store::Store restored = store::Store::open_with_secure_store(restored_folder, secure);
    const store::Identity identity = restored.identity();
    EXPECT_EQ(restored.context(), a.context());
    EXPECT_NE(identity.device.id, a_device);
    EXPECT_EQ(identity.device.name, "laptop");
    EXPECT_TRUE(identity.authority_secret.has_value());
    EXPECT_EQ(active_contacts(restored), 3u);
    // The one new item is the new device's entry.
    for (const std::string& account : before) std::erase(after, account);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], store::get_meta<store::PublicIdentity>(restored.connection(), store::IDENTITY_KEY)
                            .secret_id.to_string());

    // The restored device makes a kit of its own at once.
    (void)export_recovery(root / "again.json", PASSPHRASE, clock, open_in(restored_folder));
    EXPECT_EQ(open(read_kit(root / "again.json"), PASSPHRASE).size(), 64u);

    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kelvorn::recovery::testing
