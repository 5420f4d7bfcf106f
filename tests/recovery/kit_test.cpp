// The kit file: its exact text, the strict reader, read_kit's limits and
// write_kit's refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../support/file_faults.hpp"
#include "../support/english.hpp"

namespace kelvorn::recovery::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Kits are written, read back and compared with one fixed sample, as text in memory and as files
// in a scratch folder. Refusals are provoked by editing the sample through `replaced`, by placing
// other things at the target path, or by making chosen system calls fail for the length of a
// scope. After a failed write the tests look at the folder as well as the message, because what is
// left on disk decides whether a retry under the same name can work.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    // A pattern that is not in the text is reported here, since otherwise the unedited sample
    // would go on and the case would test nothing. Only the first occurrence is replaced. EXPECT
    // is used because ASSERT cannot return from a function with a result.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(KitText, IsThePrettyKitWithoutAFinalLineFeedAndReadsBack) {
    EXPECT_EQ(kit_text(sample_kit()), SAMPLE_TEXT);
    EXPECT_EQ(json::read_text<Kit>(SAMPLE_TEXT), sample_kit());
    // The header alone, as the commands answer it, and as the associated data.
    EXPECT_EQ(json::read_text<KitHeader>(json::pretty(sample_kit().header)), sample_kit().header);
    // Keys are sorted at both levels, there is no white space, and `sealed` is absent. A kit is
    // authenticated over these bytes, so a change in how they are written would stop existing kits
    // from opening.
    EXPECT_EQ(json::canonical(sample_kit().header),
              R"({"authority":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",)"
              R"("collection":"5f0c6d7e-8a9b-4c1d-9e2f-3a4b5c6d7e8f","created_at":"2025-03-01T18:04:05Z",)"
              R"("fingerprint":"21fe31dfa154a261626bf854","format":"kelvorn.recovery-kit/1",)"
              R"("kdf":{"algorithm":"argon2id","iterations":3,"memory_kib":65536,"parallelism":1,)"
              R"("salt":"AAECAwQFBgcICQoLDA0ODw=="},"nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"})");
}

TEST(KitText, CollectionIsReadInEveryUuidFormAndWrittenLowercaseHyphenated) {
    for (std::string_view form : {"{5F0C6D7E-8A9B-4C1D-9E2F-3A4B5C6D7E8F}", "5F0C6D7E8A9B4C1D9E2F3A4B5C6D7E8F",
                                  "urn:uuid:5f0c6d7e-8a9b-4c1d-9e2f-3a4b5c6d7e8f"}) {
        // The form is lost on reading: the UUID is kept as a value, and writing it gives the one
        // spelling again. The associated data therefore does not depend on how the file spelled
        // it.
        const Kit k = json::read_text<Kit>(replaced(std::string(SAMPLE_TEXT), COLLECTION, form));
        EXPECT_EQ(kit_text(k), SAMPLE_TEXT) << form;
    }
}

TEST(KitReader, RefusesEveryDeviationFromTheRecord) {
    const std::string good(SAMPLE_TEXT);
    struct Case {
        std::string text;
        std::string cause;
    };
    // Each row makes one edit and names the error it must cause. 4294967296 is 2^32, one more than
    // a u32 holds, and `65536.0` is refused for its type although its value is whole. In the last
    // `kdf` row the real object is renamed `x` to keep the JSON well formed; the reader stops at
    // the array before it can complain about `x`.
    const std::vector<Case> cases = {
        {replaced(good, "\"format\"", "\"extra\": 1,\n  \"format\""), "unknown field `extra`, expected one of `format`"},
        {replaced(good, "\"algorithm\"", "\"pepper\": \"x\", \"algorithm\""), "unknown field `pepper`, expected one of `algorithm`"},
        {replaced(good, ",\n  \"sealed\": \"c2VhbGVk\"", ""), "missing field `sealed`"},
        {replaced(good, "    \"parallelism\": 1\n", "    \"parallelism\": 1, \"salt\": \"AA==\"\n"), "duplicate field `salt`"},
        {replaced(good, "\"format\"", "\"nonce\": \"x\", \"format\""), "duplicate field `nonce`"},
        {replaced(good, "65536", "65536.0"), "invalid type: floating point `65536.0`, expected u32"},
        {replaced(good, "\"iterations\": 3", "\"iterations\": -1"), "invalid value: integer `-1`, expected u32"},
        {replaced(good, "\"parallelism\": 1", "\"parallelism\": 4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {replaced(good, "\"memory_kib\": 65536", "\"memory_kib\": \"65536\""), "invalid type: string \"65536\", expected u32"},
        {good + "\n}", "trailing characters"},
        {good + " x", "trailing characters"},
        {replaced(good, "\"c2VhbGVk\"", "null"), "invalid type: null, expected a string"},
        {replaced(good, COLLECTION, "not-a-uuid"), "UUID parsing failed"},
        {"[\"kelvorn.recovery-kit/1\"]", "invalid type: sequence, expected struct Kit"},
        {replaced(good, "\"kdf\": {", "\"kdf\": [\"argon2id\"], \"x\": {"), "invalid type: sequence, expected struct Kdf"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        try {
            (void)json::read_text<Kit>(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Error& e) {
            // Only a part is compared, so the error may carry more text around the cause.
            EXPECT_THAT(e.message(), HasSubstr(c.cause)) << c.text;
        }
    }
}

// The secret's JSON has a single field, and every refused input below contains the secret except
// `{}`. That lets the loop check both that the input is refused and that the message does not give
// the key away.
TEST(KitReader, SecretsAreReadStrictlyWithoutQuotingTheSecret) {
    const std::string good = "{\"authority_secret\":\"" + std::string(SECRET) + "\"}";
    EXPECT_EQ(Secrets::from_bytes(base::SecretBuffer(good)).authority_secret.view(), SECRET);
    const Secrets s{base::SecretBuffer(SECRET)};
    const base::SecretBuffer bytes = s.to_bytes();
    // 21 characters up to and including the opening quotation mark, 64 of key, and 2 to close: 87
    // bytes.
    EXPECT_EQ(bytes.size(), 87u);
    EXPECT_EQ(bytes.view(), good);
    for (const std::string& bad : {good + "x", std::string("{}"), "{\"authority_secret\":\"" +
                                       std::string(SECRET) + "\",\"authority_secret\":\"" + std::string(SECRET) + "\"}",
                                   "{\"authority_secret\":\"" + std::string(SECRET) + "\",\"x\":1}",
                                   "{\"authority_secret\":[\"" + std::string(SECRET) + "\"]}",
                                   "[\"" + std::string(SECRET) + "\"]"}) {
        const std::string message = error_of([&] { (void)Secrets::from_bytes(base::SecretBuffer(bad)); });
        EXPECT_FALSE(message.empty()) << bad;
        // The first 16 digits are enough to look for: a message that quoted the key from its
        // start, even cut short, would contain them.
        EXPECT_THAT(message, ::testing::Not(HasSubstr(SECRET.substr(0, 16)))) << bad;
    }
    // A quotation mark copied into the JSON string would end it early, so to_bytes must refuse
    // such a value.
    EXPECT_EQ(error_of([] { (void)Secrets{base::SecretBuffer("ab\"cd")}.to_bytes(); }),
              "secret key must be 64 hexadecimal characters");
}

using ReadKit = Scratch;

TEST_F(ReadKit, ReadsUpTo16KiBOfARegularFile) {
    const kelvorn::test::InEnglish in_english;
    const fs::path p = dir_ / "kit.json";
    std::string padded(SAMPLE_TEXT);
    // White space after the closing brace is valid, so blanks bring the file to exactly
    // MAX_KIT_BYTES without changing the kit it holds.
    padded.append(MAX_KIT_BYTES - padded.size(), ' ');
    put_file(p, padded);
    EXPECT_EQ(read_kit(p), sample_kit());

    // One more blank would still be valid JSON; only the size can refuse this file.
    put_file(p, padded + " ");
    EXPECT_EQ(error_of([&] { (void)read_kit(p); }), "recovery kit exceeds 16 KiB");

    put_file(p, replaced(std::string(SAMPLE_TEXT), "\"format\"", "\"extra\": 1, \"format\""));
    try {
        (void)read_kit(p);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid kelvorn recovery kit");
        // ASSERT, because the next line indexes the first cause.
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_THAT(e.causes()[0], HasSubstr("unknown field `extra`"));
    }
}

TEST_F(ReadKit, NamesThePathItCannotReadWithTheSystemsReason) {
    const kelvorn::test::InEnglish in_english;
    const fs::path missing = dir_ / "nowhere.json";
    try {
        (void)read_kit(missing);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cannot read recovery kit " + missing.string());
        EXPECT_THAT(e.full_message(), HasSubstr("No such file or directory"));
    }
    // A FIFO would block a plain read until a writer came.
    const fs::path fifo = dir_ / "pipe";
    // The FIFO has no writer. If read_kit opened it in the plain way, this test would hang instead
    // of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { (void)read_kit(fifo); }), "cannot read recovery kit " + fifo.string());
    // A folder exists and can be opened, yet it gets the same message as the FIFO: anything but a
    // regular file counts as unreadable.
    EXPECT_EQ(error_of([&] { (void)read_kit(dir_); }), "cannot read recovery kit " + dir_.string());
}

using WriteKit = Scratch;

// The whole sentence is compared, so a refusal for some other reason, such as a failed open,
// cannot pass for this one.
std::string exists_message(const fs::path& p) {
    return p.string() +
           " already exists; recovery kits are never overwritten, because the file already there may be the "
           "only copy of another key";
}

TEST_F(WriteKit, WritesTheExactTextAsANewOwnerOnlyFileMakingItsFolders) {
    // Neither `usb` nor `kits` exists yet, so write_kit has to make two levels of folders.
    const fs::path p = dir_ / "usb" / "kits" / "recovery.kelvorn-kit";
    write_kit(p, sample_kit());
    EXPECT_EQ(file_text(p), SAMPLE_TEXT);
    struct stat st {};
    // lstat does not follow links, so a symbolic link left at the path would show up as a link and
    // fail the next check.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-id and sticky bits too, so the mode must be 0600 with nothing
    // added.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing else was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(read_kit(p), sample_kit());
}

TEST_F(WriteKit, NeverReplacesWhatStandsAtThePath) {
    const fs::path file = dir_ / "kit";
    put_file(file, "another key");
    const fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    const fs::path link = dir_ / "link";
    fs::create_symlink(file, link);
    const fs::path dangling = dir_ / "dangling";
    // A test for existence that follows links would find nothing here, and a plain create would
    // then make `gone` through the link. The write must count the link itself as occupying the
    // path.
    fs::create_symlink(dir_ / "gone", dangling);

    for (const fs::path& p : {file, folder, link, dangling})
        EXPECT_EQ(error_of([&] { write_kit(p, sample_kit()); }), exists_message(p));
    EXPECT_EQ(file_text(file), "another key");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(fs::read_symlink(link), file);
    EXPECT_EQ(fs::read_symlink(dangling), dir_ / "gone");
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    // The file, the folder and the two links. A fifth entry would be a temporary file left behind
    // by a refused write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

// Behaves as a failing system call does, with -1 returned and the reason in errno. One function
// serves for both replaced calls because they share this signature.
int fails_with_eio(int, const char*, int, const char*) {
    errno = EIO;
    return -1;
}

// A stick pulled or full at the last step: nothing may stand at the path
// afterwards, or every retry under that name would be refused as "already exists".
TEST_F(WriteKit, AFailedWriteLeavesNothingAndTheRetrySucceeds) {
    const fs::path p = dir_ / "recovery.kelvorn-kit";
    {
        // Both calls fail, so falling back from one to the other cannot put the file in place. The
        // enclosing block ends the replacement before the retry below, which needs the real calls.
        base::MoveCallsForTesting broken(base::MoveCalls{.rename_no_replace = &fails_with_eio, .link = &fails_with_eio});
        const std::string message = error_of([&] { write_kit(p, sample_kit()); });
        EXPECT_THAT(message, HasSubstr(p.string()));
        EXPECT_THAT(message, HasSubstr("Input/output error"));
    }
    EXPECT_TRUE(fs::is_empty(dir_));
    write_kit(p, sample_kit());
    EXPECT_EQ(file_text(p), SAMPLE_TEXT);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// On a folder that refuses fsync (network and shared folders) a kit is written;
// once it stands at its path nothing reports it as missing.
TEST_F(WriteKit, AKitThatStandsAtItsPathIsWritten) {
    const kelvorn::test::InEnglish in_english;
    using test::FileFaults;
    // `written` tells whether the kit must stand at its path afterwards, and `failure` whether an
    // error is expected although it does. A row with `written` false is checked against the fixed
    // message about the temporary file, so its `failure` stays null.
    struct Case {
        const char* name;
        FileFaults faults;
        const char* failure;  // after "`path` ", or nullptr
        bool written;
    };
    // EINVAL and ENOTSUP say that the folder cannot be synced at all, and the write counts as
    // done. EIO is a real failure and is reported, but the kit is already at its path, so the
    // message has to say that it was created. Before that point, with the temporary file's own
    // fsync, an error leaves no kit.
    const std::vector<Case> cases{
        {"the temporary file's fsync fails", FileFaults::temporary_fsync_fails(EIO), nullptr, false},
        {"the folder does not support fsync", FileFaults::folder_fsync_fails(EINVAL), nullptr, true},
        {"the folder does not support fsync (ENOTSUP)", FileFaults::folder_fsync_fails(ENOTSUP), nullptr, true},
        {"the folder's fsync fails", FileFaults::folder_fsync_fails(EIO),
         "was created, but fsync of its folder failed: Input/output error", true},
        {"the temporary name stays after the link", FileFaults::temporary_name_stays(EPERM), nullptr,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir_ / "recovery.kelvorn-kit";
        std::string message;
        {
            // The faults last only for the write; reading the kit back and clearing the folder run
            // on the real calls.
            const test::FileFaultsScope faults(c.faults);
            message = error_of([&] { write_kit(p, sample_kit()); });
        }
        if (!c.written)
            EXPECT_EQ(message, "could not create `" + p.string() +
                                   "`: fsync of the temporary file failed: Input/output error");
        else if (c.failure)
            EXPECT_EQ(message, "`" + p.string() + "` " + c.failure);
        else
            EXPECT_EQ(message, "");
        EXPECT_EQ(fs::exists(p), c.written);
        if (c.written) {
            EXPECT_EQ(read_kit(p), sample_kit());
        }
        // Every row uses the same path. A kit left from the row before would be refused as already
        // existing, and a temporary name may have stayed too.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

TEST_F(WriteKit, AFolderThatCannotBeMadeIsTheSystemsError) {
    const kelvorn::test::InEnglish in_english;
    // A regular file stands where a folder is needed, so making `sub` below it fails with ENOTDIR
    // whatever the user's rights.
    put_file(dir_ / "plain", "x");
    const std::string message = error_of([&] { write_kit(dir_ / "plain" / "sub" / "kit", sample_kit()); });
    EXPECT_THAT(message, HasSubstr("could not create the folder"));
    EXPECT_THAT(message, HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace kelvorn::recovery::testing
