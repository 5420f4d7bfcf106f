// From a kit and a backup pair to a logbook on a new computer, through the
// facade's commands only: export the kit, back up, find the pair on the disk,
// restore from it.
#include <gtest/gtest.h>

#include <atomic>

#include "../support/collection.hpp"
#include "backup/backup.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "store/long_writes.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

constexpr std::string_view PASSPHRASE = "correct horse battery staple";

class RestoreFromBackup : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        fill_recovery(*handlers_);
        fill_backups(*handlers_);
        handlers_->set_snapshot([](Desktop& d) {
            json::Value v = json::Value::object();
            const std::optional<base::Uuid> c = d.collection();
            v.set("collection", c ? json::Value(c->to_string()) : json::Value());
            return v;
        });
    }
    std::shared_ptr<Desktop> at(const fs::path& folder) {
        auto d = Desktop::with_seams(folder, secure_, Seams{handlers_, clock_.clock()});
        d->set_data_folder(root_ / "data");
        return d;
    }
    static json::Value run(Desktop& d, const std::string& text) { return d.execute(request(text)); }
};

TEST_F(RestoreFromBackup, AFoundPairRestoresTheLogbookAndTheViewShowsTheKit) {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "usb");
    base::Uuid collection;
    {
        store::Store s = init();
        s.set_logbook_name("Main log");
        (void)s.create_contacts_with({collection_support::contact("DL1AAA"), collection_support::contact("DL2BBB")},
                                     store::quiet);
        collection = s.context().collection;
    }
    auto founder = at(folder());
    auto kit_of = [&] {
        return run(*founder, R"({"command":"backup"})").find("logbooks")->as_array().at(0).find("kit")->as_bool();
    };
    EXPECT_FALSE(kit_of());
    (void)run(*founder, R"({"command":"export_recovery","path":)" + quoted(root_ / "usb" / "kit.json") +
                            R"(,"passphrase":")" + std::string(PASSPHRASE) + "\"}");
    EXPECT_TRUE(kit_of());
    (void)run(*founder, R"({"command":"set_backup_folder","folder":)" + quoted(root_ / "usb") + "}");
    (void)run(*founder, R"({"command":"back_up_now"})");

    // The new computer sees only the disk.
    const fs::path fresh = root_ / "fresh";
    fs::create_directories(fresh);
    auto laptop = at(fresh);
    const json::Value found = run(*laptop, R"({"command":"find_backups","folder":)" + quoted(root_ / "usb") + "}");
    // Choosing the folder backed up too: newest first.
    ASSERT_EQ(found.as_array().size(), 2u);
    const json::Value& pair = found.as_array().at(0);
    EXPECT_EQ(pair.find("collection")->as_string(), collection.to_string());
    EXPECT_EQ(pair.find("contacts")->as_u64(), 2u);

    // While the restore runs (its secret goes to the keyring after the backup
    // was read) a close is told of it, with the backup's contacts and none
    // saved: the logbook is moved in whole at the end, and nothing is recorded
    // for the next start.
    std::vector<store::LongWrite> during;
    secure_->watch([&](secure_store::Operation op) {
        if (op == secure_store::Operation::create) during = laptop->running_writes();
    });
    const json::Value snapshot =
        run(*laptop, R"({"command":"restore_recovery","path":)" + quoted(root_ / "usb" / "kit.json") +
                         R"(,"passphrase":")" + std::string(PASSPHRASE) + R"(","name":"laptop","backup":)" +
                         quoted(fs::path(pair.find("file")->as_string())) + "}");
    EXPECT_EQ(snapshot.find("collection")->as_string(), collection.to_string());
    store::Store restored = laptop->open();
    EXPECT_EQ(restored.logbook_name(), "Main log");
    EXPECT_EQ(laptop->log(restored)->views->size(), 2u);
    secure_->watch(nullptr);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0], (store::LongWrite{during[0].id, store::LongKind::restore, "", 0, 2}));
    EXPECT_TRUE(laptop->running_writes().empty());
    EXPECT_TRUE(store::recorded_long_writes(restored.connection()).empty());
}

}  // namespace
}  // namespace kelvorn::desktop::test
