// The registry on a real database file: installing, updating, switching and
// removing programs, the limits, the order of the list and the legacy list.
#include <gtest/gtest.h>

#include "model/rules.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::programs {
namespace {

using namespace testing_support;

std::vector<std::pair<std::string, std::string>> names_of(const std::vector<Program>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Program& p : list) out.emplace_back(p.rules.name, p.station_callsign);
    return out;
}

class Registry : public ProgramsTest {
protected:
    base::ManualClock clock{1'740'852'245'000};

    std::int64_t setting_rows() { return count("SELECT count(*) FROM settings"); }
    std::int64_t pack_rows() { return count("SELECT count(*) FROM packs"); }
    void kept_report(const Program& p) { (void)calculate(store(), p, clock); }
};

TEST_F(Registry, InstallingANewProgramSwitchesItOffAndTheSameFileChangesNothing) {
    const std::string file = file_of(pack("dx", "DX"));
    const Program p = install(store(), file, "");
    EXPECT_FALSE(p.active);
    ASSERT_EQ(list(store()).size(), 1u);
    EXPECT_EQ(list(store()).front(), p);
    EXPECT_EQ(settings(), (std::map<std::string, std::string>{{state_key(p.digest, ""), "off"}}));

    const std::int64_t versions = setting_rows();
    EXPECT_EQ(install(store(), file, ""), p);
    EXPECT_EQ(setting_rows(), versions);
    // For another station: a second program on the same pack.
    const Program other = install(store(), file, "sp1abc");
    EXPECT_EQ(other.station_callsign, "SP1ABC");
    EXPECT_EQ(list(store()).size(), 2u);
    EXPECT_EQ(pack_rows(), 1);
    // Installed again after it was switched on, it stays on.
    (void)set_active(store(), p.digest, "", true);
    EXPECT_TRUE(install(store(), file, "").active);
}

TEST_F(Registry, OnlyOnIsOnAndRemovedHides) {
    const Program p = install(store(), file_of(pack("dx", "DX")), "");
    EXPECT_TRUE(set_active(store(), p.digest, "", true).active);
    EXPECT_TRUE(list(store()).front().active);
    EXPECT_FALSE(set_active(store(), p.digest, "", false).active);
    EXPECT_FALSE(list(store()).front().active);
    // The same state again is one more version.
    const std::int64_t versions = setting_rows();
    (void)set_active(store(), p.digest, "", false);
    EXPECT_EQ(setting_rows(), versions + 1);
    remove(store(), p.digest, "");
    EXPECT_TRUE(list(store()).empty());
    EXPECT_EQ(thrown([&] { remove(store(), p.digest, ""); }).full, "program nie jest dodany do tego logu");
    EXPECT_EQ(thrown([&] { (void)set_active(store(), p.digest, "", true); }).full,
              "Program nie jest dodany do tego dziennika");
    English english;
    EXPECT_EQ(thrown([&] { remove(store(), p.digest, ""); }).full, "program nie jest dodany do tego logu");
    // The pack stays; the same file brings the program back, switched off.
    EXPECT_EQ(pack_rows(), 1);
    EXPECT_FALSE(install(store(), file_of(pack("dx", "DX")), "").active);
    EXPECT_EQ(list(store()).size(), 1u);
}

// Listings keep what they have parsed for the process; a connection that
// listed before must still see each change another connection makes.
TEST_F(Registry, AnotherConnectionListsEveryChangeAtOnce) {
    store::Store other = reopen();
    EXPECT_TRUE(list(other).empty());
    rules::RulePack v1 = pack("dx", "DX");
    const Program p = install(store(), file_of(v1), "");
    EXPECT_EQ(list(other), std::vector<Program>{p});
    (void)set_active(store(), p.digest, "", true);
    ASSERT_EQ(list(other).size(), 1u);
    EXPECT_TRUE(list(other).front().active);
    rules::RulePack v2 = v1;
    v2.version = 2;
    v2.name = "DX 2";
    const Program updated = install(store(), file_of(v2), "");
    EXPECT_EQ(list(other), std::vector<Program>{updated});
    remove(store(), updated.digest, "");
    EXPECT_TRUE(list(other).empty());
    EXPECT_EQ(list(store()), list(other));
}

TEST_F(Registry, TheListIsSortedByNameThenStationAsBytes) {
    (void)install(store(), file_of(pack("b", "awards")), "SP2");
    (void)install(store(), file_of(pack("a", "Awards")), "");
    (void)install(store(), file_of(pack("b", "awards")), "SP1");
    (void)install(store(), file_of(pack("c", "Zeta")), "");
    EXPECT_EQ(names_of(list(store())), (std::vector<std::pair<std::string, std::string>>{
                                           {"Awards", ""}, {"Zeta", ""}, {"awards", "SP1"}, {"awards", "SP2"}}));
}

TEST_F(Registry, UpdatesNeedTheSameAuthorAndAHigherVersion) {
    rules::RulePack v1 = pack("dx", "DX");
    const Program old = installed(v1);
    kept_report(old);
    rules::RulePack v2 = v1;
    v2.version = 2;
    v2.name = "DX 2";
    English english;
    EXPECT_EQ(thrown([&] { (void)install(store(), file_of(v2, OTHER_SECRET), ""); }).full,
              "A program update must come from the same author key");
    rules::RulePack same_version = v1;
    same_version.name = "DX again";
    EXPECT_EQ(thrown([&] { (void)install(store(), file_of(same_version), ""); }).full,
              "another template with this identifier is already added; raise the version or use a different id");

    const std::string old_report = *meta(report_key(old.digest, ""));
    const Program updated = install(store(), file_of(v2), "");
    EXPECT_TRUE(updated.active);
    EXPECT_EQ(list(store()), std::vector<Program>{updated});
    EXPECT_EQ(settings().at(state_key(old.digest, "")), "removed");
    EXPECT_EQ(settings().at(state_key(updated.digest, "")), "on");
    // The kept report moves over unchanged (still naming the old version); the
    // old row stays.
    EXPECT_EQ(*meta(report_key(updated.digest, "")), old_report);
    EXPECT_EQ(*meta(report_key(old.digest, "")), old_report);
    // The first version now has a lower version than the listed one.
    EXPECT_TRUE(thrown([&] { (void)install(store(), file_of(v1), ""); }).full.starts_with("another template"));
}

TEST_F(Registry, AFailedUpdateLeavesEverythingAsItWas) {
    const Program old = installed(pack("dx", "DX"));
    kept_report(old);
    rules::RulePack v2 = pack("dx", "DX");
    v2.version = 2;
    conn().execute(
        "CREATE TEMP TRIGGER no_removal BEFORE INSERT ON settings WHEN json_extract(NEW.json, '$.body.value') = "
        "'removed' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const std::int64_t versions = setting_rows(), packs = pack_rows();
    EXPECT_EQ(thrown([&] { (void)install(store(), file_of(v2), ""); }).full, "refused by the test");
    ASSERT_EQ(list(store()).size(), 1u);
    EXPECT_EQ(list(store()).front().digest, old.digest);
    EXPECT_EQ(setting_rows(), versions);
    EXPECT_EQ(pack_rows(), packs);
    EXPECT_FALSE(meta(report_key(digest_of(v2), "")));
    conn().execute("DROP TRIGGER no_removal");
}

TEST_F(Registry, TheLimitOf256CountsNewProgramsOnly) {
    // 63 packs for 4 stations each, and a 64th pack (the second version of the
    // first) for 4 more: 256 programs on the 64 packs the collection may hold.
    const store::Identity identity = store().identity();
    rules::RulePack second = pack("p0", "P0");
    second.version = 2;
    {
        sqlite::Transaction tx(conn());
        for (int i = 0; i < 64; ++i) {
            const Program p = parse(file_of(i < 63 ? pack("p" + std::to_string(i), "P" + std::to_string(i)) : second), "");
            store().keep_pack(*p.signed_pack);
            for (const char* station : {"", "SP1", "SP2", "SP3"})
                store().write_setting(state_key(p.digest, i < 63 ? station : std::string("SP9") + station), "off", identity);
        }
        tx.commit();
    }
    ASSERT_EQ(list(store()).size(), 256u);
    ASSERT_EQ(pack_rows(), 64);
    English english;
    EXPECT_EQ(thrown([&] { (void)install(store(), file_of(pack("new", "New")), "SP1"); }).full,
              "the limit of 256 programs in a log has been reached");
    // An update is no new program; its pack is one the collection holds already.
    const Program updated = install(store(), file_of(second), "SP2");
    EXPECT_EQ(updated.rules.version, 2u);
    EXPECT_EQ(list(store()).size(), 256u);
    // An update whose pack is new finds the table of packs full.
    rules::RulePack third = pack("p1", "P1");
    third.version = 3;
    EXPECT_EQ(thrown([&] { (void)install(store(), file_of(third), ""); }).full, "collection limit exceeded for packs");
    EXPECT_EQ(pack_rows(), 64);
}

TEST_F(Registry, SwitchingOnNeedsAVerifiedProgram) {
    // A legacy entry that was never signed.
    Program legacy = parse(file_of(pack("old", "Old")), "");
    legacy.signed_pack.reset();
    legacy.active = true;
    put_meta(LEGACY_KEY, "[" + json::compact(legacy) + "]");
    ASSERT_EQ(list(store()).size(), 1u);
    English english;
    EXPECT_EQ(thrown([&] { (void)set_active(store(), legacy.digest, "", true); }).full,
              "This program has no author signature. Import the signed definition.");
    // Off is written in the legacy list, where the listing reads it.
    EXPECT_FALSE(set_active(store(), legacy.digest, "", false).active);
    EXPECT_FALSE(list(store()).front().active);
    EXPECT_TRUE(settings().empty());
}

TEST_F(Registry, RemovingDeletesTheReportsOfEveryVersionForThatStation) {
    const Program v1 = installed(pack("dx", "DX"));
    const Program here = installed(pack("dx", "DX"), "SP1ABC");
    kept_report(v1);
    kept_report(here);
    rules::RulePack next = pack("dx", "DX");
    next.version = 2;
    const Program v2 = install(store(), file_of(next), "");
    kept_report(v2);
    // An unreadable row of another version stays; the program's own goes.
    put_meta(report_key(std::string(64, 'e'), ""), "{ not a report");
    put_meta(report_key(v2.digest, "") + "x", "{}");
    remove(store(), v2.digest, "");
    EXPECT_FALSE(meta(report_key(v1.digest, "")));
    EXPECT_FALSE(meta(report_key(v2.digest, "")));
    EXPECT_TRUE(meta(report_key(here.digest, "SP1ABC")));
    EXPECT_TRUE(meta(report_key(std::string(64, 'e'), "")));

    // The program's own row goes even when it does not read.
    put_meta(report_key(here.digest, "SP1ABC"), "[broken");
    remove(store(), here.digest, "SP1ABC");
    EXPECT_FALSE(meta(report_key(here.digest, "SP1ABC")));
}

TEST_F(Registry, TheLegacyListMovesOnceAndWhatCannotMoveStaysListed) {
    Program signed_on = parse(file_of(pack("a", "A")), "");
    signed_on.active = true;
    Program unsigned_ = parse(file_of(pack("b", "B")), "");
    unsigned_.signed_pack.reset();
    Program revived = parse(file_of(pack("c", "C")), "");
    revived.active = true;
    // Legacy entries are read by their own reader: a station part no setting key
    // can hold cannot move, and stays.
    Program bad_station = parse(file_of(pack("d", "D")), "");
    bad_station.station_callsign = "SP-1";
    const Program removed_before = install(store(), file_of(pack("c", "C")), "");
    remove(store(), removed_before.digest, "");
    put_meta(LEGACY_KEY, "[" + json::compact(signed_on) + "," + json::compact(unsigned_) + "," + json::compact(revived) +
                             "," + json::compact(bad_station) + "]");
    const std::int64_t versions = setting_rows();

    const std::vector<Program> listed = list(store());
    EXPECT_EQ(names_of(listed), (std::vector<std::pair<std::string, std::string>>{{"A", ""}, {"B", ""}, {"D", "SP-1"}}));
    EXPECT_TRUE(listed[0].active);
    EXPECT_TRUE(listed[0].signed_pack);
    EXPECT_EQ(*meta(MIGRATED_KEY), "true");
    EXPECT_EQ(settings().at(state_key(signed_on.digest, "")), "on");
    EXPECT_EQ(settings().at(state_key(revived.digest, "")), "removed");
    EXPECT_EQ(setting_rows(), versions + 1);
    EXPECT_EQ(*meta(LEGACY_KEY), "[" + json::compact(unsigned_) + "," + json::compact(bad_station) + "]");
    // It does not run again.
    EXPECT_EQ(list(store()), listed);
    EXPECT_EQ(setting_rows(), versions + 1);
    // A legacy entry leaves its list when removed.
    remove(store(), unsigned_.digest, "");
    EXPECT_EQ(*meta(LEGACY_KEY), "[" + json::compact(bad_station) + "]");
}

TEST_F(Registry, NothingIsMovedInsideAReadTransaction) {
    Program entry = parse(file_of(pack("a", "A")), "");
    put_meta(LEGACY_KEY, "[" + json::compact(entry) + "]");
    {
        sqlite::Transaction read(conn(), sqlite::Begin::deferred);
        EXPECT_EQ(list(store()).size(), 1u);
        EXPECT_NE(conn().holds(), sqlite::Connection::Holds::write);
        read.commit();
    }
    EXPECT_FALSE(meta(MIGRATED_KEY));
    EXPECT_EQ(pack_rows(), 0);
    migrate_legacy(store());
    EXPECT_EQ(*meta(MIGRATED_KEY), "true");
    EXPECT_EQ(pack_rows(), 1);
}

TEST_F(Registry, AnUnjoinedLogbookHasNoPrograms) {
    const kelvorn::test::InEnglish in_english;
    std::filesystem::create_directories(root_ / "unjoined");
    store::Store s = store::Store::init_with_secure_store(root_ / "unjoined", "d", false, secure_);
    for (const auto& op : std::initializer_list<std::function<void()>>{
             [&] { (void)list(s); }, [&] { (void)install(s, file_of(pack("a", "A")), ""); },
             [&] { remove(s, std::string(64, 'a'), ""); }}) {
        const Thrown t = thrown(op);
        EXPECT_EQ(t.message, "device has not joined a collection");
        EXPECT_EQ(t.full, "device has not joined a collection: missing metadata");
    }
    migrate_legacy(s);  // nothing to do, nothing thrown
}

}  // namespace
}  // namespace kelvorn::programs
