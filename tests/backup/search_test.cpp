/*
 * Tests what happens to pairs once they are written: pruning in a logbook's folder, the sweep of
 * leftover temporary files, and the search that lists backups under a folder. Pruning runs as part
 * of a write, so its tests write at chosen times, in chosen zones, and look at what remains. The
 * sweep test sets file times by hand and passes in the moment to count from. The search tests
 * start at several levels and copy a real pair to other depths and names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "backup/backup.hpp"
#include "base/time.hpp"
#include "support.hpp"

namespace kelvorn::backup::testing_support {
namespace {

using ::testing::ElementsAre;

// 2026-10-25 00:00:00 UTC: the night European clocks go back at 01:00 UTC.
const std::int64_t AUTUMN = base::days_from_civil(2026, 10, 25) * 86'400'000;
constexpr std::int64_t MINUTE = 60'000;
// A POSIX zone rule: one hour east of UTC in winter, with summer time from the last Sunday of
// March to the last Sunday of October at 03:00 summer time, which is 01:00 UTC.
constexpr const char* EUROPE = "CET-1CEST,M3.5.0,M10.5.0/3";

class Pruning : public BackupTest {
protected:
    std::set<std::string> kelvorn_files(const fs::path& dir) {
        std::set<std::string> out;
        for (const std::string& name : files(dir))
            if (name.ends_with(".kelvorn")) out.insert(name);
        return out;
    }
};

TEST_F(Pruning, KeepsTheThreeNewestBySignedTimeAndAlwaysTheOneJustWritten) {
    struct Write {
        const char* zone;
        std::int64_t millis;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::size_t> kept;  // positions in `writes`
    };
    // Pruning goes by the time in the manifest, not by name. "EST5" makes the fourth name read
    // 19:03 on the day before, yet its pair is the newest. With the clock set back 1440 minutes,
    // the fourth pair has the oldest time: by time alone 0, 1 and 2 would stay, but the one just
    // written is kept and 0 goes instead.
    const std::vector<Case> cases{
        {"five ordinary pairs",
         {{"UTC0", AUTUMN - 90 * MINUTE}, {"UTC0", AUTUMN - 80 * MINUTE}, {"UTC0", AUTUMN - 70 * MINUTE},
          {"UTC0", AUTUMN - 60 * MINUTE}, {"UTC0", AUTUMN - 50 * MINUTE}},
         {2, 3, 4}},
        // Local 02:20, 02:40 and 02:55 summer time, then 02:05 winter time: the
        // last name sorts first, yet it is the newest pair.
        {"autumn clock change",
         {{EUROPE, AUTUMN + 20 * MINUTE}, {EUROPE, AUTUMN + 40 * MINUTE}, {EUROPE, AUTUMN + 55 * MINUTE},
          {EUROPE, AUTUMN + 65 * MINUTE}},
         {1, 2, 3}},
        {"the user moves west",
         {{"CET-1", AUTUMN}, {"CET-1", AUTUMN + MINUTE}, {"CET-1", AUTUMN + 2 * MINUTE}, {"EST5", AUTUMN + 3 * MINUTE}},
         {1, 2, 3}},
        {"the clock is set back a day",
         {{"UTC0", AUTUMN}, {"UTC0", AUTUMN + MINUTE}, {"UTC0", AUTUMN + 2 * MINUTE}, {"UTC0", AUTUMN - 1440 * MINUTE}},
         {1, 2, 3}},
    };
    // Stands around the whole loop, since ZoneScope::set below switches the zone without a scope
    // of its own.
    const ZoneScope restore_zone("UTC0");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh disk folder, because pairs left by an earlier row would count
        // towards the three.
        disk_ = root_ / ("disk" + std::to_string(++n));
        fs::create_directories(disk_);
        std::vector<fs::path> written;
        for (const Write& w : c.writes) {
            ZoneScope::set(w.zone);
            written.push_back(write_at(w.millis).path);
            // Whatever else goes, the record's file is there.
            EXPECT_TRUE(fs::exists(written.back()));
        }
        std::set<std::string> expected;
        // The names are taken from the returned paths, as their random half cannot be known
        // beforehand.
        for (std::size_t i : c.kept) expected.insert(written[i].filename().string());
        EXPECT_EQ(kelvorn_files(logbook_dir()), expected);
        // Every kept pair has its twin; nothing else is left.
        EXPECT_EQ(files(logbook_dir()).size(), 2 * expected.size());
    }
}

// At 00:55 UTC summer time still holds, two hours ahead, so the name reads 02:55. At 01:05 UTC it
// is winter time, one hour ahead, and the name reads 02:05: the later pair sorts first.
TEST_F(Pruning, AutumnNamesAreLocalTime) {
    const ZoneScope zone(EUROPE);
    const fs::path before = write_at(AUTUMN + 55 * MINUTE).path;
    const fs::path after = write_at(AUTUMN + 65 * MINUTE).path;
    EXPECT_THAT(before.filename().string(), ::testing::StartsWith("2026-10-25 02-55-00.000000000--"));
    EXPECT_THAT(after.filename().string(), ::testing::StartsWith("2026-10-25 02-05-00.000000000--"));
}

TEST_F(Pruning, LeavesEverythingButOwnPairsAlone) {
    const ZoneScope zone("UTC0");
    const fs::path first = write_at(AUTUMN).path;
    const fs::path dir = logbook_dir();
    const std::string line = slurp(first).substr(0, slurp(first).find('\n') + 1);
    // Puts a fresh id in place of one in the manifest line. Both texts have the same length and
    // form, so the line still reads as a manifest, but of another device or collection.
    auto replaced = [&](const base::Uuid& from) {
        std::string out = line;
        const std::string text = from.to_string();
        out.replace(out.find(text), text.size(), base::Uuid::v4().to_string());
        return out;
    };
    // Written into the same folder by hand, with times older than any pair.
    spill(dir / "0 other device.kelvorn", replaced(own_device()));
    spill(dir / "0 other collection.kelvorn", replaced(context_.collection));
    spill(dir / "0 broken.kelvorn", "{\"body\":\n");
    spill(dir / "0 orphan.adi", ADIF);
    // An own pair whose twin was deleted by hand is pruned all the same.
    fs::path twin = first;
    // replace_extension changes `twin` itself and not `first`, which is still needed below.
    fs::remove(twin.replace_extension("adi"));

    for (int i = 1; i <= 4; ++i) write_at(AUTUMN + i * MINUTE);
    const std::vector<std::string> names = files(dir);
    for (const char* kept : {"0 other device.kelvorn", "0 other collection.kelvorn", "0 broken.kelvorn", "0 orphan.adi"})
        EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
    EXPECT_FALSE(fs::exists(first));
    // Five own pairs were written and three stay, which makes six files beside the four put there
    // by hand.
    EXPECT_EQ(names.size(), 4 + 6u);
}

class Sweep : public BackupTest {
protected:
    // Sets the file's times to `seconds` since 1970-01-01 UTC.
    static void age(const fs::path& p, std::int64_t seconds) {
        const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        // The two entries are the access and the modification time. AT_SYMLINK_NOFOLLOW ages a
        // link itself; without it, ageing the link below would change the pair it points to.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
};

// Only the program's own temporary files of pair writes that are over an hour
// old go; everything else in the layout stays, also what only looks alike.
TEST_F(Sweep, RemovesOnlyOldTemporaryFilesOfPairWrites) {
    const ZoneScope zone("UTC0");
    const fs::path pair = write_at(AUTUMN).path;
    const fs::path dir = logbook_dir();
    // A fixed moment in seconds, one day after the pair; AUTUMN is in milliseconds. Ages counted
    // from it are exact, whatever the real clock says.
    const std::int64_t now = AUTUMN / 1000 + 86'400;
    const std::string uuid = "0f1e2d3c-4b5a-4968-8776-655443322110";
    const std::string stem = pair.stem().string();
    struct Case {
        std::string name;
        std::int64_t age;  // seconds before `now`
        bool swept;
    };
    // A swept name has a leading point, a stem, ".kelvorn" or ".adi", a UUID and ".tmp". The stem
    // need not look like a pair's, as ".x" shows. The limit is strict: 3601 seconds is swept, 3600
    // is not. Where stem and ending repeat, the UUID differs so that the names do not collide.
    const std::vector<Case> cases{
        {"." + stem + ".kelvorn." + uuid + ".tmp", 3601, true},
        {"." + stem + ".adi." + uuid + ".tmp", 7200, true},
        {".x.kelvorn." + uuid + ".tmp", 86'400 * 30, true},
        {"." + stem + ".kelvorn.1f1e2d3c-4b5a-4968-8776-655443322110.tmp", 3600, false},  // one hour exactly
        {"." + stem + ".adi.2f1e2d3c-4b5a-4968-8776-655443322110.tmp", 60, false},
        {"." + stem + ".adif." + uuid + ".tmp", 7200, false},  // not a pair's file
        {".notes.txt." + uuid + ".tmp", 7200, false},
        {".kelvorn-abcdef.partial", 7200, false},
        {"0 orphan.adi", 7200, false},
    };
    for (const Case& c : cases) {
        spill(dir / c.name, "left");
        // Has to follow the write, which sets the modification time to the present.
        age(dir / c.name, now - c.age);
    }
    // Named like a temporary file, but a folder and a link: neither goes.
    const std::string folder_name = ".y.kelvorn." + uuid + ".tmp";
    // Name and age would both qualify, so the file type alone must keep the folder and the link.
    fs::create_directory(dir / folder_name);
    age(dir / folder_name, now - 7200);
    const std::string link_name = ".z.adi." + uuid + ".tmp";
    fs::create_symlink(pair, dir / link_name);
    age(dir / link_name, now - 7200);
    // Beside the layout, where the program writes no temporary files.
    const std::string beside = "." + stem + ".kelvorn.3f1e2d3c-4b5a-4968-8776-655443322110.tmp";
    spill(disk_ / beside, "left");
    age(disk_ / beside, now - 7200);

    backup::sweep(disk_, now);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / folder_name));
    EXPECT_TRUE(fs::is_symlink(dir / link_name));
    EXPECT_TRUE(fs::exists(disk_ / beside));
    EXPECT_NO_THROW(backup::check(pair, context_));
    // A folder that does not exist is no error for the sweep.
    EXPECT_NO_THROW(backup::sweep(root_ / "nowhere", now));
}

class Search : public BackupTest {};

TEST_F(Search, FindsPairsUpToThreeLevelsDownNewestFirst) {
    const ZoneScope zone("UTC0");
    const fs::path old_pair = write_at(AUTUMN).path;
    const fs::path new_pair = write_at(AUTUMN + MINUTE).path;
    const fs::path device_dir = logbook_dir().parent_path();

    // The written layout is three levels below the chosen folder.
    auto files_of = [](const std::vector<Found>& found) {
        std::vector<fs::path> out;
        for (const Found& f : found) out.push_back(f.path);
        return out;
    };
    // These searches start three, one and no levels above the logbook's folder and must agree.
    // ElementsAre checks the order as well.
    EXPECT_THAT(files_of(backup::find(disk_)), ElementsAre(new_pair, old_pair));
    EXPECT_THAT(files_of(backup::find(device_dir)), ElementsAre(new_pair, old_pair));
    EXPECT_THAT(files_of(backup::find(logbook_dir())), ElementsAre(new_pair, old_pair));
    EXPECT_TRUE(backup::find(root_).empty());  // four levels
    EXPECT_TRUE(backup::find(root_ / "nowhere").empty());

    const std::vector<Found> found = backup::find(disk_);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].file, new_pair.string());
    EXPECT_EQ(found[0].collection, context_.collection);
    EXPECT_EQ(found[0].logbook, "Main log");
    EXPECT_EQ(found[0].device, own_device());
    EXPECT_EQ(found[0].device_name, "radio");
    EXPECT_EQ(found[0].created_at, (AUTUMN + MINUTE) / 1000);
    EXPECT_EQ(found[0].contacts, 2u);
    EXPECT_EQ(json::compact(found[0]), "{\"file\":\"" + new_pair.string() + "\",\"collection\":\"" +
                                           context_.collection.to_string() +
                                           "\",\"logbook\":\"Main log\",\"device\":\"" + own_device().to_string() +
                                           "\",\"device_name\":\"radio\",\"created_at\":" +
                                           std::to_string((AUTUMN + MINUTE) / 1000) + ",\"contacts\":2}");
}

TEST_F(Search, SkipsDamagedFilesFifosAndDeeperFolders) {
    const ZoneScope zone("UTC0");
    const fs::path pair = write_at(AUTUMN).path;
    const fs::path searched = root_ / "search";
    fs::create_directories(searched / "a" / "b" / "c" / "d");
    // "a/b/c" is three folders down and still searched, "a/b/c/d" is four and is not. The file in
    // it can be found through "linked" alone, where "linked/c/d" is three down.
    fs::copy_file(pair, searched / "a" / "b" / "c" / "three.kelvorn");
    fs::copy_file(pair, searched / "a" / "b" / "c" / "d" / "four.kelvorn");
    fs::copy_file(pair, searched / "top.kelvorn");
    // The ending is matched by case, so this copy is passed over. The next one ends in ".tmp" and
    // is passed over too.
    fs::copy_file(pair, searched / "upper.KELVORN");
    fs::copy_file(pair, searched / ".top.kelvorn.0f1e2d3c-4b5a-4968-8776-655443322110.tmp");
    // The manifest is cut short, so the file is left out without ending the search.
    spill(searched / "damaged.kelvorn", "{\"body\":{\"format\":\"kelvorn-backup/1\"\n");
    // Has the right ending and lies at a permitted depth, so its file type must rule it out.
    ASSERT_EQ(::mkfifo((searched / "a" / "waiting.kelvorn").c_str(), 0600), 0);
    fs::create_directory_symlink(searched / "a" / "b", searched / "linked");

    ::alarm(30);  // a FIFO opened for reading would wait here for ever
    std::set<std::string> names;
    // lexically_relative works on the text of a path and does not resolve links, so a file reached
    // through "linked" keeps that name and is told apart from the same file under "a/b".
    for (const Found& f : backup::find(searched)) names.insert(f.path.lexically_relative(searched).string());
    ::alarm(0);
    // Links to folders are followed: "linked" is "a/b" seen again one level up.
    EXPECT_EQ(names, (std::set<std::string>{"a/b/c/three.kelvorn", "top.kelvorn", "linked/c/three.kelvorn",
                                            "linked/c/d/four.kelvorn"}));
}

}  // namespace
}  // namespace kelvorn::backup::testing_support
