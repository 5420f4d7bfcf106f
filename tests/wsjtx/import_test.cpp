// The import of logged contacts on a real logbook.
#include <gtest/gtest.h>

#include <map>

#include "../store/support.hpp"
#include "base/error.hpp"
#include "datagrams.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "operating/operating.hpp"
#include "projection/queries.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {
namespace {

using test::record;

class WsjtxImport : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        i18n::set_english(true);
        (void)store::Store::init_with_secure_store(profile(), "shack", true, secure_);
        store::Store s = open();
        operating::Operating op;
        op.station_callsign = "SP1ABC";
        op.operator_ = "SP1XYZ";
        op.my_gridsquare = "JO82";
        op.band = "20m";
        op.mode = "FT8";
        op.references = {{"POTA", "SP-0001", model::Side::local}};
        op.my_rig = "IC-7300";
        op.tx_pwr = "100";
        op.my_city = " Poznan ";
        op.equipment = {{"IC-7300", "100", {{"Yagi", {"20m"}}, {"Dipole", {"40m"}}}}, {"IC-705", "10", {{"EFHW", {}}}}};
        op.resolve_antenna();
        s.set_operating(op);
    }
    void TearDown() override {
        i18n::set_english(false);
        StoreTest::TearDown();
    }
    store::Store open() { return store::Store::open_with_secure_store(profile(), secure_); }
    Logged import(std::string_view adif) {
        store::Store s = open();
        return log_adif(s, adif, &index_);
    }
    std::vector<model::Qso> contacts() {
        std::vector<model::Qso> out;
        for (const model::QsoView& v : open().views())
            if (const model::Qso* q = v.qso()) out.push_back(*q);
        return out;
    }
    model::Qso only_contact() {
        auto all = contacts();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? model::Qso{} : all.front();
    }

    DuplicateIndex index_;
};

TEST_F(WsjtxImport, ContactsAreCompletedFromTheStation) {
    const Logged first = import(record("DL1A"));
    EXPECT_EQ(first, (Logged{{"DL1A · 20m · FT8"}, 0}));
    const model::Qso q = only_contact();
    EXPECT_EQ(q.station_callsign, "SP1ABC");
    EXPECT_EQ(q.operator_, "SP1XYZ");  // no OPERATOR in the record: the context's, as in the form
    EXPECT_EQ(q.my_gridsquare, "JO82");
    EXPECT_EQ(q.references, (std::vector<model::Reference>{{"POTA", "SP-0001", model::Side::local}}));
    EXPECT_EQ(q.fields.at("TX_PWR"), "100");
    EXPECT_EQ(q.fields.at("MY_RIG"), "IC-7300");
    EXPECT_EQ(q.fields.at("MY_ANTENNA"), "Yagi");
    EXPECT_EQ(q.fields.at("MY_CITY"), "Poznan");
    EXPECT_EQ(q.fields.at("DXCC"), "230");  // the country table completed it
    EXPECT_FALSE(q.fields.contains("APP_KELVORN_ACTIVITY_ID"));

    // The same contact again, and twice in one text.
    EXPECT_EQ(import(record("DL1A")), (Logged{{}, 1}));
    EXPECT_EQ(import(record("DL2B") + record("DL2B")), (Logged{{"DL2B · 20m · FT8"}, 1}));
    EXPECT_EQ(contacts().size(), 2u);
}

TEST_F(WsjtxImport, BytesOfACodePageAreStoredReplacedAndCounted) {
    // Field lengths count characters, a byte that is no UTF-8 among them: the
    // name's five are "J", F6, "r", "g", "!" and the comment's cut sequence is one.
    const std::string named = record("DL1A", "20m", "FT8", "120000", "<name:5>J\xF6rg! <comment:4>ab\xE2\x82" "c ");
    const std::string clean = record("DL2B", "20m", "FT8", "120100");
    const std::string bad_call = record("D\xF6L3", "20m", "FT8", "120200");
    const Logged logged = import(named + clean + bad_call);
    EXPECT_EQ(logged.added, (std::vector<std::string>{"DL1A · 20m · FT8", "DL2B · 20m · FT8"}));
    EXPECT_EQ(logged.replaced, 1u);
    EXPECT_EQ(logged.skipped, 1u);  // a call cannot hold U+FFFD: that record still makes no contact
    std::map<std::string, model::Qso> by_call;
    for (model::Qso& q : contacts()) by_call.emplace(q.call, std::move(q));
    ASSERT_EQ(by_call.size(), 2u);
    EXPECT_EQ(by_call.at("DL1A").fields.at("NAME"), "J\xEF\xBF\xBDrg!");
    EXPECT_EQ(by_call.at("DL1A").comment, "ab\xEF\xBF\xBD" "c");
    EXPECT_EQ(by_call.at("DL2B").fields.count("NAME"), 0u);
    // Sent again, the same contacts are duplicates, not second copies.
    const Logged again = import(named + clean);
    EXPECT_EQ(again.added, std::vector<std::string>{});
    EXPECT_EQ(again.duplicates, 2u);
}

TEST_F(WsjtxImport, RecordsTheReaderCannotUseAreCounted) {
    const std::string impossible = "<call:4>DL2B <mode:3>FT8 <band:3>20m <qso_date:8>20241345 <time_on:6>120000 <eor>";
    const std::string no_call = "<mode:3>FT8 <band:3>20m <qso_date:8>20240501 <time_on:6>120100 <eor>";
    const Logged logged = import(record("DL1A") + impossible + no_call);
    EXPECT_EQ(logged.added, std::vector<std::string>{"DL1A · 20m · FT8"});
    EXPECT_EQ(logged.skipped, 2u);
    ASSERT_TRUE(logged.skipped_reason);
    EXPECT_EQ(logged.skipped_reason->find("DL2B"), std::string::npos);  // the last one had no call
    const Logged one = import(impossible);
    EXPECT_EQ(one.skipped, 1u);
    EXPECT_EQ(one.skipped_call, "DL2B");
    EXPECT_EQ(logged.skipped_call, std::nullopt);
}

TEST_F(WsjtxImport, AnOperatorTheRecordCarriesIsKept) {
    (void)import(record("DL1A", "20m", "FT8", "120000", "<operator:6>sp2qqq "));
    EXPECT_EQ(only_contact().operator_, "SP2QQQ");
    // Without an operator in the context the station operated it.
    store::Store s = open();
    operating::Operating op = s.operating();
    op.operator_.clear();
    s.set_operating(op);
    (void)import(record("DL2B", "20m", "FT8", "120100"));
    for (const model::Qso& c : contacts()) {
        if (c.call == "DL2B") {
            EXPECT_EQ(c.operator_, "SP1ABC");
        }
    }
}

TEST_F(WsjtxImport, RecordsKeepWhatTheyCarry) {
    // TX_PWR kept; MY_RIG of another listed radio picks its power and antenna
    // and stays as the record wrote it; FT4 shows under MFSK.
    (void)import(record("DL1A", "40m", "MFSK", "120000", "<submode:3>FT4 <tx_pwr:2>50 "));
    (void)import(record("DL2B", "20m", "FT8", "120100", "<my_rig:6>ic-705 "));
    const Logged bandless = import(record("DL3C", "", "FT8", "120200", "<freq:9>14.074000 "));
    for (const model::Qso& q : contacts()) {
        if (q.call == "DL1A") {
            EXPECT_EQ(q.fields.at("TX_PWR"), "50");
            EXPECT_EQ(q.fields.at("MY_ANTENNA"), "Dipole");  // the 40 m antenna of the IC-7300
        } else if (q.call == "DL2B") {
            EXPECT_EQ(q.fields.at("MY_RIG"), "ic-705");
            EXPECT_EQ(q.fields.at("TX_PWR"), "10");
            EXPECT_EQ(q.fields.at("MY_ANTENNA"), "EFHW");
        }
    }
    EXPECT_EQ(description("DL1A", "40m", "MFSK", "FT4"), "DL1A · 40m · FT4");
    ASSERT_EQ(bandless.added.size(), 1u);
    // The reader takes the band from the frequency when the record has none.
    EXPECT_TRUE(bandless.added[0] == "DL3C · 20m · FT8" || bandless.added[0] == "DL3C · FT8") << bandless.added[0];
}

TEST_F(WsjtxImport, TheEndTimeIsKeptWithoutAnEndDate) {
    (void)import(record("DL1A", "20m", "FT8", "235945", "<time_off:6>000015 "));
    EXPECT_EQ(only_contact().end_utc, std::optional<std::string>("2024-05-02T00:00:15Z"));
}

TEST_F(WsjtxImport, AnotherStationGetsOnlyItsOperator) {
    (void)import(record("DL1A", "20m", "FT8", "120000", "<station_callsign:5>DL9ZZ "));
    const model::Qso q = only_contact();
    EXPECT_EQ(q.station_callsign, "DL9ZZ");
    EXPECT_EQ(q.operator_, "DL9ZZ");
    EXPECT_TRUE(q.my_gridsquare.empty());
    EXPECT_TRUE(q.references.empty());
    EXPECT_FALSE(q.fields.contains("TX_PWR"));
    EXPECT_FALSE(q.fields.contains("MY_CITY"));
    // A portable suffix keeps the base call: the station's details apply.
    (void)import(record("DL2B", "20m", "FT8", "120100", "<station_callsign:8>SP1ABC/P "));
    for (const model::Qso& c : contacts())
        if (c.call == "DL2B") {
            EXPECT_EQ(c.my_gridsquare, "JO82");
        }
}

TEST_F(WsjtxImport, ATrashedContactIsLoggedAgain) {
    (void)import(record("DL1A"));
    {
        store::Store s = open();
        const std::vector<model::QsoView> views = s.views();
        ASSERT_EQ(views.size(), 1u);
        (void)s.create_event(views[0].id, model::Change::deletion(), views[0].heads());
    }
    EXPECT_EQ(import(record("DL1A")), (Logged{{"DL1A · 20m · FT8"}, 0}));
    EXPECT_EQ(contacts().size(), 1u);
}

TEST_F(WsjtxImport, ActivityFieldsReplaceTheRecords) {
    const operating::Activity activity{base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "Field Day"};
    {
        store::Store s = open();
        store::set_meta(s.connection(), "active_activity", activity);
    }
    (void)import(record("DL1A", "20m", "FT8", "120000", "<app_kelvorn_activity_name:3>old "));
    const model::Qso q = only_contact();
    EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVITY_ID"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(q.fields.at("APP_KELVORN_ACTIVITY_NAME"), "Field Day");
}

TEST_F(WsjtxImport, AValidationFailureKeepsTheEarlierContactsUnreported) {
    // A record at the limit of extra fields passes the reader; the station's
    // fields then take it past the limit.
    std::string many;
    for (int i = 0; i < 124; ++i) many += "<app_t_" + std::to_string(i) + ":1>x ";
    const std::string text = record("DL1A", "20m", "FT8", "120000", "<station_callsign:5>DL9ZZ ") +
                             record("DL2B", "20m", "FT8", "120100", many) +
                             record("DL3C", "20m", "FT8", "120200", "<station_callsign:5>DL9ZZ ");
    EXPECT_THROW((void)import(text), Error);
    const auto all = contacts();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].call, "DL1A");
}

TEST_F(WsjtxImport, TheIndexFollowsOtherWritersAndRebuilds) {
    (void)import(record("DL1A"));
    EXPECT_EQ(index_.loads(), 1u);
    {
        // Another connection logs a contact between two datagrams.
        store::Store s = open();
        DuplicateIndex own;
        (void)log_adif(s, record("DL2B"), &own);
    }
    EXPECT_EQ(import(record("DL2B")), (Logged{{}, 1}));
    EXPECT_EQ(index_.loads(), 1u);
    {
        store::Store s = open();
        sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
        projection::touch(s.connection());
        tx.commit();
    }
    EXPECT_EQ(import(record("DL1A")), (Logged{{}, 1}));
    EXPECT_EQ(index_.loads(), 2u);
    EXPECT_EQ(index_.size(), 2u);
    // Without an index every view is read: the same answer.
    store::Store s = open();
    EXPECT_EQ(log_adif(s, record("DL1A") + record("DL4D")), (Logged{{"DL4D · 20m · FT8"}, 1}));
}

// The listener's importer opens its store once and keeps it; any failure
// closes it, and the next datagram opens the logbook again. Another writer's
// contacts are seen through the kept store.
TEST_F(WsjtxImport, TheImporterKeepsItsStoreUntilAFailure) {
    int opens = 0;
    bool refuse = false;
    Importer importer([&] {
        ++opens;
        if (refuse) throw Error("the logbook cannot be opened");
        return open();
    });
    EXPECT_FALSE(importer.holds_store());
    EXPECT_EQ(importer(record("DL1A")), (Logged{{"DL1A · 20m · FT8"}, 0}));
    EXPECT_EQ(importer(record("DL2B", "20m", "FT8", "120100")), (Logged{{"DL2B · 20m · FT8"}, 0}));
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(importer.holds_store());
    {
        store::Store other = open();
        DuplicateIndex own;
        (void)log_adif(other, record("DL3C"), &own);
    }
    EXPECT_EQ(importer(record("DL3C")), (Logged{{}, 1}));

    // A locked keyring fails the contact and closes the store.
    secure_->set_locked(true);
    EXPECT_THROW((void)importer(record("DL4D")), Error);
    secure_->set_locked(false);
    EXPECT_FALSE(importer.holds_store());
    // An open that fails is tried again at the next datagram.
    refuse = true;
    EXPECT_THROW((void)importer(record("DL4D")), Error);
    refuse = false;
    EXPECT_EQ(importer(record("DL4D")), (Logged{{"DL4D · 20m · FT8"}, 0}));
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(contacts().size(), 4u);
}

TEST_F(WsjtxImport, ALargeLogIsIndexedAsItIsRead) {
    // More views than one chunk of the projection's read: the keys are taken
    // while the views are parsed on workers.
    std::vector<model::Qso> batch;
    for (int i = 0; i < 1500; ++i) {
        model::Qso q;
        q.station_callsign = "SP1ABC";
        q.call = "DL" + std::to_string(i) + "A";
        q.operator_ = "SP1ABC";
        q.start_utc = "2024-05-01T12:00:00Z";
        q.band = "20m";
        q.mode = "FT8";
        batch.push_back(std::move(q));
    }
    std::vector<base::Uuid> ids = open().create_contacts_with(std::move(batch), store::quiet);
    {
        store::Store s = open();
        (void)s.create_event(ids[7], model::Change::deletion(), s.raw_view(ids[7]).heads());
    }
    EXPECT_EQ(import(record("DL3A") + record("DL7A")), (Logged{{"DL7A · 20m · FT8"}, 1}));
    EXPECT_EQ(index_.size(), 1499u);  // as read at the start of the call
    EXPECT_EQ(import(record("DL7A")), (Logged{{}, 1}));
    EXPECT_EQ(index_.size(), 1500u);
    EXPECT_EQ(index_.loads(), 1u);
}

TEST_F(WsjtxImport, KeysOfTrashedContactsAreLetGoAndTheRestStayFound) {
    // Enough trashed keys that the index sheds them and renumbers the rest
    // between two datagrams; a key two contacts share stays while one holds it.
    std::vector<model::Qso> batch;
    for (int i = 0; i < 101; ++i) {
        model::Qso q;
        q.station_callsign = "SP1ABC";
        q.call = "DL" + std::to_string(i == 100 ? 0 : i) + "A";
        q.operator_ = "SP1ABC";
        q.start_utc = "2024-05-01T12:00:00Z";
        q.band = "20m";
        q.mode = "FT8";
        batch.push_back(std::move(q));
    }
    const std::vector<base::Uuid> ids = open().create_contacts_with(std::move(batch), store::quiet);
    EXPECT_EQ(import(record("DL1ZZ")), (Logged{{"DL1ZZ · 20m · FT8"}, 0}));
    EXPECT_EQ(index_.size(), 101u);  // as read at the start of the call
    {
        store::Store s = open();
        for (int i = 1; i <= 70; ++i) (void)s.create_event(ids[i], model::Change::deletion(), s.raw_view(ids[i]).heads());
        (void)s.create_event(ids[100], model::Change::deletion(), s.raw_view(ids[100]).heads());
    }
    const struct {
        std::string call;
        bool duplicate;
    } cases[] = {
        {"DL0A", true},  {"DL1A", false}, {"DL70A", false}, {"DL71A", true},
        {"DL99A", true}, {"DL1ZZ", true}, {"DL100A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const Logged logged = import(record(c.call));
        EXPECT_EQ(logged.duplicates, c.duplicate ? 1u : 0u);
        EXPECT_EQ(logged.added.size(), c.duplicate ? 0u : 1u);
    }
    // 30 kept, the first import's and the three added now.
    EXPECT_EQ(import(record("DL100A")), (Logged{{}, 1}));
    EXPECT_EQ(index_.size(), 34u);
    EXPECT_EQ(index_.loads(), 1u);
    // The same answers from a full read of the log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        store::Store s = open();
        EXPECT_EQ(log_adif(s, record(c.call)).duplicates, 1u);
    }
}

}  // namespace
}  // namespace kelvorn::wsjtx
