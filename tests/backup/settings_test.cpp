/*
 * Checks how backup settings are saved to and loaded from `backup.json` in a data folder. Each
 * test works in its own temporary folder: it writes through save or puts raw bytes in place with
 * spill, then compares what load returns or what slurp finds on disk. The sample settings and
 * their literal text form a pair, so a change to one needs the same change in the other. Tests
 * that compare a whole error message switch to English first, because the wording follows the
 * language in force.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::backup::testing_support {
namespace {

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-backup-XXXXXX").string();
        // mkdtemp fills in the X characters in the string's own buffer, so the folder's real name
        // is known only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        data_ = tmpl;
    }
    void TearDown() override { fs::remove_all(data_); }
    fs::path file() const { return data_ / "backup.json"; }

    fs::path data_;
};

const base::Uuid A = base::Uuid::parse("0f1e2d3c-4b5a-4968-8776-655443322110");
const base::Uuid B = base::Uuid::parse("8a1e2d3c-4b5a-4968-8776-655443322110");

Settings sample() {
    Settings s;
    s.folder = "/media/usb/Kopie";
    Record good;
    good.name = "Główny";
    good.at = 1740852245;
    good.contacts = 1200;
    good.file = "/media/usb/Kopie/kelvorn/a.kelvorn";
    good.state = "ab12";
    Record failed;
    failed.name = "Zawody";
    failed.error = "The backup folder /media/usb/Kopie is not available — is the disk connected?";
    failed.missing = true;
    // B goes in before A, yet SAMPLE_TEXT has A first, since 0f sorts before 8a: the text must
    // follow key order, not insertion order.
    s.logbooks = {{B, failed}, {A, good}};
    return s;
}

// Keys in their declared order, records by collection, two-space indentation,
// no line feed at the end.
const std::string SAMPLE_TEXT = R"({
  "folder": "/media/usb/Kopie",
  "logbooks": {
    "0f1e2d3c-4b5a-4968-8776-655443322110": {
      "name": "Główny",
      "at": 1740852245,
      "contacts": 1200,
      "file": "/media/usb/Kopie/kelvorn/a.kelvorn",
      "state": "ab12",
      "error": null,
      "warning": null,
      "missing": false
    },
    "8a1e2d3c-4b5a-4968-8776-655443322110": {
      "name": "Zawody",
      "at": null,
      "contacts": 0,
      "file": null,
      "state": "",
      "error": "The backup folder /media/usb/Kopie is not available — is the disk connected?",
      "warning": null,
      "missing": true
    }
  }
})";

TEST_F(SettingsFile, SavedTextIsExactAndReadsBack) {
    backup::save(data_, sample());
    EXPECT_EQ(slurp(file()), SAMPLE_TEXT);
    EXPECT_EQ(backup::load(data_), sample());

    // The second save replaces a longer file, so leftover bytes of the sample would show up in the
    // comparison.
    backup::save(data_, Settings{});
    EXPECT_EQ(slurp(file()), "{\n  \"folder\": null,\n  \"logbooks\": {}\n}");
    EXPECT_EQ(backup::load(data_), Settings{});
}

TEST_F(SettingsFile, DamagedOrMissingFilesGiveDefaults) {
    EXPECT_EQ(backup::load(data_), Settings{});
    EXPECT_EQ(backup::load(data_ / "not" / "there"), Settings{});
    const std::string a = A.to_string();
    // One broken entry voids the whole file: several of these hold a usable folder `/x`, yet load
    // must return plain defaults rather than keep that part.
    const std::vector<std::pair<const char*, std::string>> damaged{
        {"not json", "{\"folder\": \"/x\","},
        {"empty", ""},
        {"wrong type", R"({"folder": 5})"},
        {"folder twice", R"({"folder": "/x", "folder": "/y"})"},
        {"record twice", R"({"folder": "/x", "logbooks": {")" + a + R"(": {}, ")" + a + R"(": {}}})"},
        {"key not a UUID", R"({"folder": "/x", "logbooks": {"main": {}}})"},
        {"not UTF-8", "{\"folder\": \"/\xff\"}"},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        // spill truncates, so nothing of the previous case's text remains.
        spill(file(), text);
        EXPECT_EQ(backup::load(data_), Settings{});
    }
}

TEST_F(SettingsFile, UnknownKeysAreSkippedAndDropped) {
    const std::string upper = "0F1E2D3C4B5A49688776655443322110";  // any UUID form reads
    spill(file(), R"({"version": 2, "folder": "/x", "logbooks": {")" + upper +
                      R"(": {"name": "Main", "colour": {"r": 1}, "at": 5}}})");
    Settings loaded = backup::load(data_);
    ASSERT_EQ(loaded.logbooks.size(), 1u);
    // Finding A proves that the key without hyphens was read as the same UUID; `file` and
    // `missing` were absent from the text and must hold their defaults.
    const Record& r = loaded.logbooks.at(A);
    EXPECT_EQ(r.name, "Main");
    EXPECT_EQ(r.at, 5);
    EXPECT_EQ(r.file, std::nullopt);
    EXPECT_FALSE(r.missing);
    backup::save(data_, loaded);
    const std::string text = slurp(file());
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("colour")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("version")));
    EXPECT_THAT(text, ::testing::HasSubstr("\"" + A.to_string() + "\""));
}

namespace refuse {
// Fails as a disk error would: errno carries the reason that ends up in the message as
// Input/output error.
int rename(int, const char*, int, const char*) {
    errno = EIO;
    return -1;
}
}  // namespace refuse

TEST_F(SettingsFile, AFailedReplaceKeepsTheOldFile) {
    const kelvorn::test::InEnglish in_english;
    backup::save(data_, sample());
    // The fake goes in after the first save, which needs the real rename to create the file this
    // test expects to survive.
    base::MoveCalls calls;
    calls.rename = refuse::rename;
    const base::MoveCallsForTesting fake(calls);
    try {
        backup::save(data_, Settings{});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "could not write `" + file().string() +
                                        "`: could not put the new file in place: Input/output error");
    }
    EXPECT_EQ(slurp(file()), SAMPLE_TEXT);
    // Only the file itself: the temporary went with the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, SaveMakesTheDataFolderAndLoadReportsOtherReadFailures) {
    const kelvorn::test::InEnglish in_english;
    // Neither `new` nor `data` exists yet, so save has to create both levels.
    backup::save(data_ / "new" / "data", sample());
    EXPECT_EQ(backup::load(data_ / "new" / "data"), sample());
    // A folder where the file should be cannot be read, which is not "missing".
    fs::create_directory(data_ / "odd");
    fs::create_directory(data_ / "odd" / "backup.json");
    try {
        backup::load(data_ / "odd");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "could not read `" + (data_ / "odd" / "backup.json").string() +
                                        "`: it is not a regular file");
    }
}

}  // namespace
}  // namespace kelvorn::backup::testing_support
