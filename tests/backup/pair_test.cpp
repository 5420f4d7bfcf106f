/*
 * Tests the pair a backup is made of: a .kelvorn file, which holds a signed manifest line followed
 * by the bundle, and its twin, the plain .adi file. Most tests write a real pair through the
 * fixture, read its bytes back and compare paths, contents and error texts. Damaged variants are
 * built from such a pair's own bytes, so a verdict can be traced to one change. File system
 * failures are injected by scopes that replace calls for the length of one write, and the folder
 * is listed afterwards to see what was left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../support/file_faults.hpp"

namespace kelvorn::backup::testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class Pair : public BackupTest {};

// The zone is pinned because file names carry local time. The manifest carries seconds since 1970
// and does not depend on it.
TEST_F(Pair, WritesTheExactBytesUnderTheLayout) {
    const ZoneScope zone("UTC0");
    const Checked checked = write_at(NOW_MILLIS);

    // <disk>/kelvorn/<device>--<id>/<logbook>--<collection>/<stem>.{kelvorn,adi}
    const fs::path dir = disk_ / "kelvorn" / ("radio--" + own_device().to_string()) /
                         ("Main log--" + context_.collection.to_string());
    ASSERT_TRUE(fs::is_directory(dir));
    const std::vector<std::string> names = files(dir);
    ASSERT_EQ(names.size(), 2u);
    // Relies on files() returning sorted names: for one stem ".adi" comes before ".kelvorn", so
    // cutting four characters off the first name leaves the stem.
    const std::string stem = names[0].substr(0, names[0].size() - 4);
    // The time has nine digits of fraction and is followed by a random version 4 UUID. That half
    // can be matched by its form alone, so the full names are compared with the stem read here.
    EXPECT_THAT(stem, MatchesRegex(R"(2025-03-01 18-04-05\.750000000--[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})"));
    EXPECT_EQ(names[0], stem + ".adi");
    EXPECT_EQ(names[1], stem + ".kelvorn");
    const fs::path file = dir / names[1];

    EXPECT_EQ(slurp(dir / names[0]), ADIF);
    const std::string bytes = slurp(file);
    const std::string bundle = store_->bundle().to_json();
    // The first line feed is the border between manifest and bundle. The bundle's digest covers
    // the exact bytes after it, so one more byte there would fail the check.
    const std::size_t lf = bytes.find('\n');
    ASSERT_NE(lf, std::string::npos);
    // Nothing after the bundle, not even a line feed.
    EXPECT_EQ(bytes.substr(lf + 1), bundle);

    const auto envelope = crypto::Signed<Manifest>::from_bytes(bytes.substr(0, lf));
    // The signature is copied from the parsed line, so this comparison fixes the other bytes and
    // the verify call below has to prove the signature.
    EXPECT_EQ(bytes.substr(0, lf),
              "{\"body\":{\"format\":\"kelvorn-backup/1\",\"collection\":\"" + context_.collection.to_string() +
                  "\",\"logbook\":\"Main log\",\"device\":\"" + own_device().to_string() +
                  "\",\"device_name\":\"radio\",\"created_at\":1740852245,\"contacts\":2,\"bundle_sha256\":\"" +
                  crypto::hash_bytes(bundle) + "\",\"adif_sha256\":\"" + crypto::hash_bytes(ADIF) +
                  "\"},\"signer\":\"" + identity_->device.signing_key + "\",\"signature\":\"" + envelope.signature +
                  "\"}");
    EXPECT_THAT(envelope.signature, MatchesRegex("[0-9a-f]{128}"));
    envelope.verify(identity_->device.signing_key, crypto::tag::backup);
    // The format text is not the signing tag.
    EXPECT_THROW(envelope.verify(identity_->device.signing_key, FORMAT), Error);

    EXPECT_EQ(checked.file, file.string());
    EXPECT_EQ(checked.path, file);
    // The time is cut to whole seconds, not rounded: the name above shows 05.750, and rounding
    // would give 1740852246.
    EXPECT_EQ(checked.created_at, 1740852245);
    EXPECT_EQ(checked.contacts, 2u);
    EXPECT_EQ(checked.adif, true);
    EXPECT_EQ(json::compact(checked), "{\"file\":\"" + file.string() +
                                          "\",\"created_at\":1740852245,\"contacts\":2,\"adif\":true}");
    EXPECT_EQ(backup::bundle(file, context_), store_->bundle());
}

TEST_F(Pair, NamesTakeTheDeviceNameAndTheLocalTime) {
    // In a POSIX zone rule the sign is reversed: "CET-1" is one hour east of UTC, so 18:04 UTC
    // reads 19:04.
    const ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // ":" and "/" each become "-" in the folder name, while the blank stays. The id after "--"
    // still tells apart devices whose names come out the same.
    store_->rename_device("Shack: PC/2");
    write_at(NOW_MILLIS + 1);  // 19:04:05.751 local, winter time
    const fs::path dir = logbook_dir();
    EXPECT_EQ(dir.parent_path().filename().string(), "Shack- PC-2--" + own_device().to_string());
    EXPECT_THAT(files(dir)[0], ::testing::StartsWith("2025-03-01 19-04-05.751000000--"));
}

TEST_F(Pair, TamperedFilesGetTheirVerdicts) {
    const fs::path original = write_at(NOW_MILLIS).path;
    const std::string bytes = slurp(original);
    const std::size_t lf = bytes.find('\n');
    const std::string manifest_line = bytes.substr(0, lf);
    const std::string bundle = bytes.substr(lf + 1);
    auto envelope = crypto::Signed<Manifest>::from_bytes(manifest_line);

    const std::string CHANGED = "The backup was changed outside kelvorn — it does not match its signature.";
    const std::string NOT_A_BACKUP = "This is not a kelvorn backup.";
    // Each context differs from the real one in one half. A wrong collection is reported as
    // another logbook, but a wrong authority gets the same text as a changed file.
    const model::Context other_collection{base::Uuid::v4(), context_.authority};
    const model::Context other_authority{context_.collection, collection_support::new_device("x").device.signing_key};

    // Signs the edited manifest again with the device's own key. Under the backup tag the
    // signature is then valid, so a row fails because of the edited field and not because of a
    // broken signature.
    auto with_body = [&](auto edit, std::string_view tag) {
        Manifest body = envelope.body;
        edit(body);
        return json::compact(crypto::Signed<Manifest>::create(body, identity_->signing_secret.view(), tag));
    };
    std::string upper = envelope.body.bundle_sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        std::string file;
        model::Context context;
        std::string failure;  // empty: checks
        std::optional<bool> adif = true;
        const char* twin = nullptr;  // replaces the twin; "" deletes it
    };
    std::string edited_contacts = manifest_line;
    // The search text and its replacement are both 12 characters long, so one digit of the signed
    // line changes while the old signature stays.
    edited_contacts.replace(edited_contacts.find("\"contacts\":2"), 12, "\"contacts\":3");
    std::string upper_hash = manifest_line;
    upper_hash.replace(upper_hash.find(envelope.body.bundle_sha256), 64, upper);
    const std::vector<Case> cases{
        {"intact", bytes, context_, ""},
        {"one byte appended", bytes + " ", context_, CHANGED},
        {"contacts edited", edited_contacts + "\n" + bundle, context_, CHANGED},
        {"uppercase bundle digest", upper_hash + "\n" + bundle, context_, CHANGED},
        {"another collection", bytes, other_collection, "This backup is of another logbook."},
        {"grant of another authority", bytes, other_authority, CHANGED},
        {"no line feed", manifest_line + " " + bundle, context_, NOT_A_BACKUP},
        {"foreign first line", "{\"hello\":1}\n" + bundle, context_, NOT_A_BACKUP},
        {"another format", with_body([](Manifest& m) { m.format = "kelvorn-backup/2"; }, crypto::tag::backup) + "\n" + bundle,
         context_, NOT_A_BACKUP},
        {"signed under the format as tag", with_body([](Manifest&) {}, FORMAT) + "\n" + bundle, context_, CHANGED},
        {"no grant of the signing device",
         with_body([](Manifest& m) { m.device = base::Uuid::v4(); }, crypto::tag::backup) + "\n" + bundle, context_,
         CHANGED},
        {"twin deleted", bytes, context_, "", std::nullopt, ""},
        {"twin edited", bytes, context_, "", false, "ADIF export from KELVorn\n<EOH>\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / ("case" + std::to_string(++n) + ".kelvorn");
        spill(file, c.file);
        fs::path twin = file;
        twin.replace_extension("adi");
        // A null pointer means the true ADIF text and an empty string means no file, so the
        // pointer must be tested before its first character is read. Neither a missing nor an
        // edited twin fails the check: `adif` is then empty or false.
        if (c.twin == nullptr)
            spill(twin, ADIF);
        else if (*c.twin != '\0')
            spill(twin, c.twin);
        if (c.failure.empty()) {
            const Checked checked = backup::check(file, c.context);
            EXPECT_EQ(checked.adif, c.adif);
            EXPECT_EQ(checked.contacts, 2u);
        } else {
            EXPECT_EQ(failure_of([&] { backup::check(file, c.context); }), c.failure);
        }
    }
    // The cause travels beneath the one text.
    EXPECT_THAT(full_failure_of([&] { backup::check(original, other_authority); }),
                ::testing::StartsWith(CHANGED + ": "));
    // A missing file is neither changed nor foreign: it gets a read error that names the path,
    // with the cause after it.
    EXPECT_THAT(full_failure_of([&] { backup::check(root_ / "missing.kelvorn", context_); }),
                ::testing::StartsWith("Cannot read the backup " + (root_ / "missing.kelvorn").string() + ".: "));
}

TEST_F(Pair, MessagesInPolish) {
    i18n::set_english(false);
    EXPECT_EQ(backup::changed(), "Kopia była zmieniana poza kelvornem — nie zgadza się z podpisem.");
    EXPECT_EQ(backup::unavailable("/media/usb").message(),
              "Folder kopii /media/usb jest niedostępny — czy dysk jest podłączony?");
    spill(root_ / "x.kelvorn", "no line");
    EXPECT_EQ(failure_of([&] { backup::check(root_ / "x.kelvorn", context_); }), "To nie jest kopia zapasowa kelvorna.");
}

TEST_F(Pair, FolderNames) {
    // The results fit this order: blanks off both ends, then points, then blanks again. So ". . ."
    // becomes " . " and then ".", and a name with nothing left falls back to "kelvorn". Forbidden
    // and control characters give one hyphen each, so a tab at the end is not trimmed as a blank,
    // and the two bytes of U+0085 give a single hyphen.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  .My log.  ", "My log"},
        {" .. ", "kelvorn"},
        // One pass of each trim: a point between blanks stays.
        {". . .", "."},
        {"", "kelvorn"},
        {"\tlog\t", "-log-"},
        {"a/b:c", "a-b-c"},
        {"\\*?\"<>|", "-------"},
        {"x\x7f" "y\xc2\x85z", "x-y-z"},
        {"Zawody \xe2\x80\x83SP ", "Zawody \xe2\x80\x83SP"},
    };
    for (const auto& [name, folder] : cases) EXPECT_EQ(backup::folder_name(name), folder) << name;
    // "ż" takes two bytes in UTF-8, so the name has 200 bytes and its first 160 are 80 characters.
    // The limit counts characters: 79 letters and a blank below fill it too, and the "b" is
    // dropped.
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "ż";
    const std::string cut = backup::folder_name(long_name);
    EXPECT_EQ(cut.size(), 160u);
    EXPECT_EQ(cut, long_name.substr(0, 160));
    // The cut is not trimmed again.
    EXPECT_EQ(backup::folder_name(std::string(79, 'a') + " b"), std::string(79, 'a') + " ");
}

TEST_F(Pair, WriteFailures) {
    // The chosen folder must already exist. A write reports it as unavailable instead of creating
    // it, so an unplugged disk does not pass for an empty one.
    EXPECT_EQ(failure_of([&] { backup::write(*store_, root_ / "unplugged", "Main log", ADIF, 2, *clock_); }),
              "The backup folder " + (root_ / "unplugged").string() + " is not available — is the disk connected?");
    spill(root_ / "plain", "x");
    EXPECT_EQ(failure_of([&] { backup::write(*store_, root_ / "plain", "Main log", ADIF, 2, *clock_); }),
              "The backup folder " + (root_ / "plain").string() + " is not available — is the disk connected?");

    // A device that has not joined a collection has nothing to back up.
    store::Store waiting = store::Store::init_with_secure_store(root_ / "waiting", "radio", false, secure_);
    // This error comes without the text about the folder, because the disk is not at fault.
    EXPECT_EQ(failure_of([&] { backup::write(waiting, disk_, "Main log", ADIF, 0, *clock_); }),
              "device has not joined a collection");

    // A "kelvorn" file where the folder should be.
    spill(disk_ / "kelvorn", "x");
    // The chosen folder exists here, so the failure comes later, when a folder of the layout is to
    // be created inside it. The cause follows the text, hence the match on the beginning.
    EXPECT_THAT(full_failure_of([&] { write_at(NOW_MILLIS); }),
                ::testing::StartsWith("The backup folder " + disk_.string() +
                                      " is not available — is the disk connected?: cannot create the folder "));
}

namespace refuse_one {
// The replacement function has the fixed signature of the call it stands in for, so the suffix
// reaches it through this variable. It has to be set before a move runs.
std::string suffix;  // the target whose move fails
// Fails in the manner of the system call, with -1 and errno, and passes other targets on to the
// real one. One half of a pair can thus be refused while the other is truly moved.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    if (std::string_view(to).ends_with(suffix)) {
        errno = ENOSPC;
        return -1;
    }
    return base::MoveCallsForTesting::system().rename_no_replace(from_dir, from, to_dir, to);
}
}  // namespace refuse_one

// Whatever a file system refuses, a pair is written whole or not at all: no
// ADIF file is left without its backup file, and a pair that stands is never
// reported as missing.
TEST_F(Pair, APairIsWholeOrNotThereWhateverTheFileSystemRefuses) {
    using test::FileFaults;
    struct Case {
        const char* name;
        FileFaults faults;
        const char* refused_move;  // a target suffix whose move fails with ENOSPC, or nullptr
        const char* failure;       // what the write reports after the folder's "unavailable" text, or nullptr
        bool pair;                 // a new pair stands afterwards
        int second_names;          // temporary names the sweep takes later
        const char* warning = nullptr;  // beside a pair that stands
    };
    const std::string unavailable_text = "The backup folder " + disk_.string() + " is not available — is the disk connected?: ";
    // A failed fsync or move of either half must leave neither file. EINVAL and ENOTSUP from the
    // folder's fsync count as "not supported" and pass without a warning, while EIO leaves the
    // pair standing with one. In the last row both halves keep their temporary name beside the
    // final one, hence two.
    const std::vector<Case> cases{
        {"the backup file's temporary fsync fails", FileFaults::temporary_fsync_fails(EIO, ".kelvorn"), nullptr,
         "could not create `{kelvorn}`: fsync of the temporary file failed: Input/output error", false, 0},
        {"the twin's temporary fsync fails", FileFaults::temporary_fsync_fails(EIO, ".adi"), nullptr,
         "could not create `{adi}`: fsync of the temporary file failed: Input/output error", false, 0},
        {"the backup file cannot be moved into place", FileFaults::none(), ".kelvorn",
         "could not create `{kelvorn}`: could not put the new file in place: No space left on device", false, 0},
        {"the twin cannot be moved into place", FileFaults::none(), ".adi",
         "could not create `{adi}`: could not put the new file in place: No space left on device", false, 0},
        {"the folder does not support fsync", FileFaults::folder_fsync_fails(EINVAL), nullptr, nullptr, true, 0},
        {"the folder does not support fsync (ENOTSUP)", FileFaults::folder_fsync_fails(ENOTSUP), nullptr, nullptr, true, 0},
        // The pair stands: it is a backup, pruned and recorded, with a warning.
        {"the folder's fsync fails", FileFaults::folder_fsync_fails(EIO), nullptr, nullptr, true, 0,
         "could not flush the folder `{dir}` to disk: Input/output error"},
        {"the temporary names cannot be removed after the links", FileFaults::temporary_name_stays(EPERM),
         nullptr, nullptr, true, 2},
    };
    // Gives the first row a logbook folder to list.
    write_at(NOW_MILLIS);
    std::int64_t at = NOW_MILLIS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = files(logbook_dir());
        // Moves the time on by one second per row, so a new pair is newer than those before it and
        // pruning takes the older ones.
        at += 1000;
        std::string failure;
        std::optional<std::string> warning;
        {
            // The inner block bounds the faults: they are lifted before the folder is listed, so
            // the checks below use the real calls. Locals go in reverse order, so the refused move
            // is lifted first and the faults beneath it last.
            const test::FileFaultsScope faults(c.faults);
            // Put in place over the faults, for the rows that refuse a move instead.
            std::optional<base::MoveCallsForTesting> refuse;
            if (c.refused_move) {
                refuse_one::suffix = c.refused_move;
                refuse.emplace(base::MoveCalls{.rename_no_replace = refuse_one::rename_no_replace});
            }
            // The warning is assigned only if the write returns. After a throw it stays empty, so
            // the failing rows expect no warning too.
            failure = full_failure_of([&] { warning = write_at(at).warning; });
        }
        if (c.warning) {
            std::string expected = c.warning;
            expected.replace(expected.find("{dir}"), 5, logbook_dir().string());
            EXPECT_EQ(warning, expected);
        } else {
            EXPECT_EQ(warning, std::nullopt);
        }
        const std::vector<std::string> after = files(logbook_dir());
        std::vector<std::string> added;
        // std::set_difference needs both lists sorted. It yields the names that are new in
        // `after`, so older pairs removed by pruning do not upset the counts.
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        std::vector<std::string> pair_names, temporaries;
        for (const std::string& name : added)
            (name.starts_with(".") ? temporaries : pair_names).push_back(name);
        // A mismatch must end the test here, since the names are taken by index below.
        ASSERT_EQ(pair_names.size(), c.pair ? 2u : 0u) << ::testing::PrintToString(added);
        EXPECT_EQ(temporaries.size(), static_cast<std::size_t>(c.second_names));
        for (const std::string& t : temporaries)
            EXPECT_TRUE(base::is_left_temporary(t, ".kelvorn") || base::is_left_temporary(t, ".adi")) << t;
        if (c.pair) {
            EXPECT_TRUE(pair_names[0].ends_with(".adi"));
            EXPECT_EQ(pair_names[1], pair_names[0].substr(0, pair_names[0].size() - 4) + ".kelvorn");
            EXPECT_NO_THROW(backup::check(logbook_dir() / pair_names[1], context_));
        }
        if (c.failure == nullptr) {
            EXPECT_EQ(failure, "(no error)");
        } else {
            // The stem's random half is only known to the writer.
            const std::string shown = std::regex_replace(
                failure, std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.\d{9}--[0-9a-f-]{36})"), "<stem>");
            std::string expected = c.failure;
            const bool bare = expected.front() == '!';
            if (bare) expected.erase(0, 1);
            // Fills a slot if the row has it. The test for npos is needed, because a row does not
            // use all the slots and std::string::replace throws for a position past the end.
            auto put = [&](std::string_view slot, const std::string& text) {
                if (const std::size_t at = expected.find(slot); at != std::string::npos)
                    expected.replace(at, slot.size(), text);
            };
            put("{dir}", logbook_dir().string());
            // Built with the same "<stem>" that the regular expression put into the reported text,
            // so the two can be equal.
            put("{kelvorn}", (logbook_dir() / "<stem>.kelvorn").string());
            put("{adi}", (logbook_dir() / "<stem>.adi").string());
            EXPECT_EQ(shown, (bare ? "" : unavailable_text) + expected);
        }
        // Whatever happened, no ADIF file stands without its backup file.
        for (const std::string& name : after) {
            // Goes through all names in `after`, not just the new ones, so an older backup file
            // pruned without its twin would show here too.
            if (name.ends_with(".adi") && !name.starts_with(".")) {
                EXPECT_TRUE(fs::exists(logbook_dir() / (name.substr(0, name.size() - 4) + ".kelvorn"))) << name;
            }
        }
    }
}

TEST_F(Pair, WriteNewNeverReplaces) {
    const fs::path target = root_ / "taken.adi";
    spill(target, "first");
    EXPECT_THROW(backup::write_new(target, "second"), Error);
    EXPECT_EQ(slurp(target), "first");
    // A bare name has an empty parent path. It is refused before a file appears in the current
    // directory.
    EXPECT_EQ(failure_of([] { backup::write_new("bare.adi", "x"); }), "backup path has no parent");
    EXPECT_FALSE(fs::exists("bare.adi"));
}

TEST_F(Pair, ManifestOfPeeksAtTheFirstLineOnly) {
    const fs::path file = write_at(NOW_MILLIS).path;
    const std::string bytes = slurp(file);
    const std::string line = bytes.substr(0, bytes.find('\n'));
    const Manifest expected = crypto::Signed<Manifest>::from_bytes(line).body;
    EXPECT_EQ(backup::manifest_of(file), expected);

    struct Case {
        const char* name;
        std::string content;
        bool found;
    };
    // The line may end in CR LF or at the end of the file, and what follows it is not parsed. A
    // logbook name of MANIFEST_PEEK characters pushes the end of the line beyond the peek, so even
    // sound JSON is given up. Another format, other text and an empty file give an empty result
    // too.
    const std::vector<Case> cases{
        {"line with CR LF and junk after", line + "\r\n{{{not json", true},
        {"only the line, no line feed", line, true},
        {"a manifest longer than the peek",
         std::string(line).replace(line.find("Main log"), 8, std::string(MANIFEST_PEEK, 'x')) + "\n", false},
        {"another format", std::string(line).replace(line.find("kelvorn-backup/1"), 16, "kelvorn-backup/9") + "\n",
         false},
        {"not json", "kelvorn\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spill(root_ / "peek.kelvorn", c.content);
        EXPECT_EQ(backup::manifest_of(root_ / "peek.kelvorn").has_value(), c.found);
    }
    // A missing file, or a folder in place of a file, gives an empty result and no exception.
    EXPECT_FALSE(backup::manifest_of(root_ / "missing.kelvorn"));
    EXPECT_FALSE(backup::manifest_of(root_));
}

}  // namespace
}  // namespace kelvorn::backup::testing_support
