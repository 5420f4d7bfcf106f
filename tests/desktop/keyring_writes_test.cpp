// No keyring call runs while a logbook's write lock is held: a Secret Service
// may hold a call on an unlock prompt for as long as the person takes, and a
// contact logged meanwhile from another connection must still be stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../store/support.hpp"
#include "../support/collection.hpp"
#include "../support/keyring_watch.hpp"
#include "equipment/equipment.hpp"
#include "eqsl/eqsl.hpp"
#include "lotw/lotw.hpp"
#include "operating/operating.hpp"
#include "qrz/accounts.hpp"
#include "qrz/api.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

using ::testing::IsEmpty;

// QRZ's answer to the key check.
class StatusOk final : public qrz::Http {
public:
    base::SecretBuffer post(const qrz::Form&) override { return base::SecretBuffer(std::string_view("RESULT=OK&COUNT=0")); }
};

class KeyringWrites : public DesktopTest {
protected:
    fs::path database() const { return folder() / store::DATABASE_FILE; }
};

TEST_F(KeyringWrites, EveryAccountSetterLetsAnotherConnectionLogWhileTheKeyringWaits) {
    struct Case {
        const char* name;
        std::function<void(store::Store&)> set;
        std::function<bool(store::Store&)> is_set;
    };
    StatusOk qrz_service;
    const std::vector<Case> cases = {
        {"QRZ", [&](store::Store& s) { qrz::configure(s, qrz_service, "SP1ABC", "ABCD-1234-EF56-7890"); },
         [](store::Store& s) { return qrz::accounts(s).contains("SP1ABC"); }},
        {"LoTW", [](store::Store& s) { lotw::configure(s, "SP1ABC", "lotw password"); },
         [](store::Store& s) { return lotw::accounts(s).contains("SP1ABC"); }},
        {"eQSL", [](store::Store& s) { eqsl::configure(s, "SP1ABC", "eqsl password", "home"); },
         [](store::Store& s) { return eqsl::accounts(s).contains("SP1ABC"); }},
        {"lookup", [](store::Store& s) { (void)s.set_lookup_account(store::LookupProvider::qrz, "sp1abc", "pw"); },
         [](store::Store& s) { return !s.lookup_accounts().empty(); }},
    };
    store::Store own = init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<base::Uuid> logged;
        bool set_while_waiting = true;
        {
            // While the entry is being made, another connection logs a contact;
            // with the write lock held it would wait out the busy time and fail.
            kelvorn::test::KeyringWatch watch(secure_, {database()}, [&](secure_store::Operation op) {
                if (op != secure_store::Operation::create) return;
                store::Store other = store::Store::open_with_secure_store(folder(), secure_);
                set_while_waiting = c.is_set(other);
                const base::Uuid id = base::Uuid::v4();
                other.create_event(id, model::Change::put(collection_support::contact("DL2XYZ")), {});
                logged.push_back(id);
            });
            c.set(own);
            EXPECT_THAT(watch.inside(), IsEmpty());
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_FALSE(own.raw_view(logged[0]).deleted);
        EXPECT_FALSE(set_while_waiting);
        EXPECT_TRUE(c.is_set(own));
    }
}

// The signed settings read the signing key before their write lock, also
// where the read of the current value and the new version are one write.
TEST_F(KeyringWrites, SettingWritersReadTheKeyBeforeTheirLock) {
    store::Store own = init();
    operating::Operating op;
    op.station_callsign = "SP1ABC";
    kelvorn::test::KeyringWatch watch(secure_, {database()});
    // A work profile saved new, saved again with the station's hardware, and deleted.
    const base::Uuid preset = own.write_equipment_preset(std::nullopt, "Field day", op, nullptr);
    op.my_rig = "IC-705";
    const equipment::Hardware hardware = equipment::Hardware::read(own);
    (void)own.write_equipment_preset(preset, "Field day", op, &hardware);
    own.set_logbook_name("Shack log");
    own.rename_device("Shack");
    own.place_preset(preset, true);
    own.place_preset(preset, false);
    own.write_setting("listener", "yes");
    own.delete_preset(preset);
    EXPECT_GE(watch.calls(), 8u);
    EXPECT_THAT(watch.inside(), IsEmpty());
}

// A batch written in steps reads the signing key once, before its write lock:
// its later steps run while the lock is held, where a locked keyring's prompt
// would keep the entry out.
TEST_F(KeyringWrites, BatchesInStepsReadTheKeyBeforeTheirLock) {
    store::Store own = init();
    kelvorn::test::KeyringWatch watch(secure_, {database()});
    std::vector<model::Qso> contacts;
    for (const char* call : {"DL1AA", "DL2BB", "DL3CC"}) contacts.push_back(collection_support::contact(call));
    const std::vector<base::Uuid> ids = own.create_contacts_with(contacts, store::quiet, {.contacts = 1});
    std::vector<store::Store::ContactChange> changes;
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs;
    for (const base::Uuid& id : ids) {
        const model::QsoView v = own.raw_view(id);
        model::Qso q = *v.qso();
        q.comment = "checked";
        changes.push_back({id, v.heads(), model::Change::put(std::move(q))});
        model::Confirmation c;
        c.channel = "lotw_sent";
        c.fields = {{"LOTW_QSL_SENT", "Y"}, {"LOTW_QSLSDATE", "20240510"}};
        pairs.emplace_back(id, std::move(c));
    }
    own.change_contacts_with(std::move(changes), store::quiet, {.contacts = 1});
    std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists;
    lists.push_back(std::move(pairs));
    EXPECT_EQ(own.confirm_contacts_in_turn(std::move(lists), {.confirmations = 1}), 3u);
    EXPECT_GE(watch.calls(), 3u);
    EXPECT_THAT(watch.inside(), IsEmpty());
}

TEST_F(KeyringWrites, AFailedSaveRemovesTheNewEntryAndKeepsTheOldAccount) {
    store::Store own = init();
    lotw::configure(own, "SP1ABC", "first");
    const base::Uuid first = lotw::accounts(own).at("SP1ABC").secret;
    const std::size_t entries = secure_->size();
    // The other connection takes the write lock while the new entry is made
    // and keeps it: the swap's transaction cannot begin.
    std::optional<sqlite::Connection> holder;
    {
        kelvorn::test::KeyringWatch watch(secure_, {}, [&](secure_store::Operation op) {
            if (op != secure_store::Operation::create || holder) return;
            holder.emplace(sqlite::Connection::open(database()));
            holder->execute("BEGIN IMMEDIATE");
        });
        own.connection().execute("PRAGMA busy_timeout = 0");
        EXPECT_THAT(store::testing_support::message_of([&] { lotw::configure(own, "SP1ABC", "second"); }),
                    ::testing::HasSubstr("locked"));
    }
    holder->execute("ROLLBACK");
    EXPECT_EQ(secure_->size(), entries);
    EXPECT_EQ(lotw::accounts(own).at("SP1ABC").secret, first);
    EXPECT_TRUE(secure_->contains(first));
}

}  // namespace
}  // namespace kelvorn::desktop::test
