/*
 * Tests the file layer: writing a whole file in one step, creating without replacing, capped
 * reading, flushing folders and writing to a path the user chose. Each test gets an empty
 * temporary folder, and after a call it checks mainly the bytes at the target, the names left in
 * the folder and the error text. Failures that a healthy disk does not give are forced through a
 * size limit, replaced rename and link calls, or fsync faults. Each of these is held by a scope
 * object, so its lifetime decides which calls are affected.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "../support/file_faults.hpp"
#include "../support/english.hpp"

namespace {

namespace fs = std::filesystem;
using kelvorn::Error;
using kelvorn::base::create_new_file;
using kelvorn::base::FILE_EXISTS_MARKER;
using kelvorn::base::FILE_TOO_LARGE_MARKER;
using kelvorn::base::read_file;
using kelvorn::base::write_file_atomic;
using testing::HasSubstr;

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(testing::TempDir()) / "kelvorn-base-XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl, so dir_ must be taken after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Read back with the standard library, not with the code under test.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    static ::mode_t mode_of(const fs::path& p) {
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link would show its own mode, not its
        // target's. The mask below drops the file-type bits: 0100644 becomes 0644.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    static ::mode_t umask_now() {
        // umask returns the old mask only while setting a new one, so 0 goes in for a moment and
        // the old value goes straight back.
        const ::mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }
    // The message a failing call throws; a test failure when it does not throw.
    template <class F>
    static std::string failure_of(F&& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        // ADD_FAILURE marks the test as failed but lets it go on, so the caller still gets a
        // string to compare.
        ADD_FAILURE() << "no error thrown";
        return {};
    }

    fs::path dir_;
};

TEST_F(FileTest, WriteAtomicCreatesThenReplacesWholeFile) {
    const fs::path target = dir_ / "log.adi";
    write_file_atomic(target, std::string_view("first version, rather long"));
    EXPECT_EQ(slurp(target), "first version, rather long");
    // The requested mode is filtered by the umask: with 022, 0644 stays 0644; with 077 it becomes
    // 0600.
    EXPECT_EQ(mode_of(target), 0644 & ~umask_now());

    // A reader that opened the old file keeps seeing the old contents whole: the
    // new contents arrive as a new file, not as a rewrite in place.
    const int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    // A zero byte and 0xFF show that contents are handled as bytes, not as a C string or as text.
    // The comparison below gives the length 5 for the same reason: without it the literal would
    // end at the zero.
    const std::vector<std::uint8_t> binary = {'n', 0, 'e', 0xFF, 'w'};
    write_file_atomic(target, binary, 0640);
    char buf[64] = {};
    const ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
    ::close(old_fd);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "first version, rather long");

    EXPECT_EQ(slurp(target), std::string("n\0e\xFFw", 5));
    EXPECT_EQ(mode_of(target), 0640 & ~umask_now());
    write_file_atomic(target, std::string_view());
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(), std::set<std::string>{"log.adi"});  // no temporary left behind
}

TEST_F(FileTest, WriteAtomicWithoutFolderUsesTheWorkingDirectory) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    // A bare name has an empty parent path, which must be taken as the current folder.
    write_file_atomic("plain.txt", std::string_view("here"));
    // The working directory belongs to the whole process, so it goes back before dir_ is removed.
    fs::current_path(previous);
    EXPECT_EQ(slurp(dir_ / "plain.txt"), "here");
}

// Sets a file-size limit so that writes fail with EFBIG (a stand-in for a full
// disk), and restores the limit and the signal it would raise afterwards.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG
        // instead. This has to come before the limit is lowered.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        // Only the soft limit changes. An unprivileged process could not raise a lowered hard
        // limit again, and the destructor would then fail to restore it.
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // The limit is lifted first, so the signal's old handling returns only when no write can
        // hit the small limit.
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(FileTest, WriteAtomicFailureKeepsOldContentsAndLeavesNoTemporary) {
    const kelvorn::test::InEnglish in_english;
    const fs::path target = dir_ / "station.json";
    write_file_atomic(target, std::string_view("old contents"));
    std::string message;
    {
        // The limit covers the whole process, so the scope holds just the one write: 65536 bytes
        // against 4096, which fails partway.
        FileSizeLimit limit(4096);
        message = failure_of([&] { write_file_atomic(target, std::string(64 * 1024, 'x')); });
    }
    EXPECT_THAT(message, HasSubstr("could not write `" + target.string() + "`"));
    EXPECT_THAT(message, HasSubstr("File too large"));
    EXPECT_EQ(slurp(target), "old contents");
    EXPECT_EQ(entries(), std::set<std::string>{"station.json"});
}

TEST_F(FileTest, WriteAtomicFailuresNameThePathAndTheReason) {
    const kelvorn::test::InEnglish in_english;
    fs::create_directory(dir_ / "folder");
    struct Case {
        fs::path path;
        std::string reason;
    };
    // The last two paths have no usable file name: one ends in a slash, the other in `..`.
    const Case cases[] = {
        {dir_ / "missing" / "x.json", "No such file or directory"},
        {dir_ / "folder", "Is a directory"},  // the rename over a folder fails
        {dir_ / "folder" / "", "does not name a file"},
        {dir_ / "folder" / "..", "does not name a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string message = failure_of([&] { write_file_atomic(c.path, std::string_view("x")); });
        EXPECT_THAT(message, HasSubstr("`" + c.path.string() + "`"));
        EXPECT_THAT(message, HasSubstr(c.reason));
    }
    // The failed write into `missing` must not create that folder, and no temporary may remain in
    // either place.
    EXPECT_EQ(entries(), std::set<std::string>{"folder"});
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

// The page shows these as they stand: the whole sentence, cause included, is in
// the page's language.
TEST_F(FileTest, FailuresSpeakTheCurrentLanguageToTheEnd) {
    fs::create_directory(dir_ / "folder");
    const fs::path missing = dir_ / "missing" / "x.json";
    const fs::path taken = dir_ / "taken";
    write_file_atomic(taken, std::string_view("x"));
    struct Case {
        const char* name;
        // Kept as a function because each case runs twice, once per language.
        std::function<void()> act;
        std::string polish;
        std::string english;
    };
    const Case cases[] = {
        {"write into a missing folder", [&] { write_file_atomic(missing, std::string_view("x")); },
         "nie można zapisać `" + missing.string() + "`: nie można otworzyć jego folderu: nie ma takiego pliku ani katalogu",
         "could not write `" + missing.string() + "`: could not open its folder: No such file or directory"},
        {"write a folder's name", [&] { write_file_atomic(dir_ / "folder" / "..", std::string_view("x")); },
         "nie można zapisać `" + (dir_ / "folder" / "..").string() + "`: ścieżka nie wskazuje pliku",
         "could not write `" + (dir_ / "folder" / "..").string() + "`: the path does not name a file"},
        {"create what exists", [&] { create_new_file(taken, std::string_view("y")); },
         "nie można utworzyć `" + taken.string() + "`: już istnieje",
         "could not create `" + taken.string() + "`: it already exists"},
        {"read a folder", [&] { (void)read_file(dir_ / "folder", 16); },
         "nie można odczytać `" + (dir_ / "folder").string() + "`: to nie jest zwykły plik",
         "could not read `" + (dir_ / "folder").string() + "`: it is not a regular file"},
        {"read past the cap", [&] { (void)read_file(taken, 0); },
         "nie można odczytać `" + taken.string() + "`: plik ma ponad 0 bajtów",
         "could not read `" + taken.string() + "`: it is larger than the limit of 0 bytes"},
    };
    for (const Case& c : cases) {
        // Polish is the language in force without InEnglish. The scope object below lasts to the
        // end of this pass, so the next case starts in Polish again.
        EXPECT_EQ(failure_of(c.act), c.polish) << c.name;
        const kelvorn::test::InEnglish in_english;
        EXPECT_EQ(failure_of(c.act), c.english) << c.name;
    }
}

TEST_F(FileTest, PathsThatAreNotUtf8AreShownReadably) {
    const fs::path bad = dir_ / "caf\xE9" / "x";  // Latin-1 byte in a folder name
    // The folder does not exist, so the write fails and its path lands in the message, where the
    // lone byte E9 is shown as the replacement character U+FFFD (EF BF BD).
    const std::string message = failure_of([&] { write_file_atomic(bad, std::string_view("x")); });
    EXPECT_TRUE(kelvorn::base::valid_utf8(message));
    EXPECT_THAT(message, HasSubstr("caf\xEF\xBF\xBD/x"));
}

TEST_F(FileTest, CreateNewFileNeverReplaces) {
    const kelvorn::test::InEnglish in_english;
    const fs::path target = dir_ / "identity.key";
    create_new_file(target, std::string_view("secret one"));
    EXPECT_EQ(slurp(target), "secret one");
    // create_new_file makes files for the owner only, where write_file_atomic uses 0644 unless
    // told otherwise.
    EXPECT_EQ(mode_of(target), 0600 & ~umask_now());

    // Neither an existing file nor a symbolic link (even a dangling one, which
    // would otherwise lead the write elsewhere) is replaced.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.key");
    for (const fs::path& existing : {target, dir_ / "link.key"}) {
        SCOPED_TRACE(existing.string());
        try {
            create_new_file(existing, std::string_view("secret two"));
            ADD_FAILURE() << "replaced";
        } catch (const Error& e) {
            EXPECT_TRUE(e.has_marker(FILE_EXISTS_MARKER));
            EXPECT_EQ(e.message(), "could not create `" + existing.string() + "`: it already exists");
        }
    }
    EXPECT_EQ(slurp(target), "secret one");
    // Had the link been followed, the bytes would have ended up under this name.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(entries(), (std::set<std::string>{"identity.key", "link.key"}));
}

TEST_F(FileTest, CreateNewFileFailuresNameThePath) {
    const kelvorn::test::InEnglish in_english;
    const fs::path target = dir_ / "missing" / "new.key";
    const std::string message = failure_of([&] { create_new_file(target, std::string_view("x")); });
    EXPECT_THAT(message, HasSubstr("could not create `" + target.string() + "`"));
    EXPECT_THAT(message, HasSubstr("No such file or directory"));
    EXPECT_TRUE(entries().empty());
}

// Stand-ins for the two calls, each file system's answers: the real call, or a
// refusal with a fixed errno. What was asked is recorded for the checks.
namespace move_fake {
// These globals outlast a single test, so each test that installs the fakes sets both numbers
// before its calls, and clears `calls` where the list is compared.
int rename_errno = 0;  // 0: the real renameat2
int link_errno = 0;    // 0: the real linkat
std::vector<std::string> calls;
std::string last_from;

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    calls.push_back("rename");
    last_from = from;
    // system() gives the real calls even while a fake is installed; going through the installed
    // set would come back to this function.
    if (rename_errno == 0) return kelvorn::base::MoveCallsForTesting::system().rename_no_replace(from_dir, from, to_dir, to);
    // errno is set last, right before returning, as the vector and string work above may change
    // it.
    errno = rename_errno;
    return -1;
}
int link(int from_dir, const char* from, int to_dir, const char* to) {
    calls.push_back("link");
    last_from = from;
    if (link_errno == 0) return kelvorn::base::MoveCallsForTesting::system().link(from_dir, from, to_dir, to);
    errno = link_errno;
    return -1;
}
}  // namespace move_fake

TEST_F(FileTest, CreateNewFileOnFileSystemsThatRefuseOneOfTheCalls) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        const char* file_system;
        int rename_errno;
        int link_errno;
        std::vector<std::string> calls;
        const char* failure;  // nullptr: the file is created
    };
    // EINVAL and ENOSYS mean that the rename cannot do this here and lead on to the link; EIO is a
    // real failure and stops at once. The FAT row shows that a refusing link does not matter when
    // the rename works. When both refuse, the link's error is the one reported.
    const std::vector<Case> cases{
        {"ext4", 0, 0, {"rename"}, nullptr},
        {"FAT: no hard links", 0, EPERM, {"rename"}, nullptr},
        {"NFS: no flag", EINVAL, 0, {"rename", "link"}, nullptr},
        {"old kernel", ENOSYS, 0, {"rename", "link"}, nullptr},
        {"neither", EINVAL, EPERM, {"rename", "link"}, "could not put the new file in place: Operation not permitted"},
        {"disk error", EIO, 0, {"rename"}, "could not put the new file in place: Input/output error"},
    };
    // The fake stays in force for the whole loop; rows change its answers through the two globals,
    // not by installing a new one.
    const kelvorn::base::MoveCallsForTesting fake({move_fake::rename_no_replace, move_fake::link});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_system);
        move_fake::rename_errno = c.rename_errno;
        move_fake::link_errno = c.link_errno;
        move_fake::calls.clear();
        const fs::path target = dir_ / "pair.kelvorn";
        // The previous row may have created the target, and create_new_file would then report it
        // as existing.
        fs::remove(target);
        if (c.failure == nullptr) {
            create_new_file(target, std::string_view("new pair"));
            EXPECT_EQ(slurp(target), "new pair");
            EXPECT_EQ(mode_of(target), 0600 & ~umask_now());
        } else {
            EXPECT_EQ(failure_of([&] { create_new_file(target, std::string_view("new pair")); }),
                      "could not create `" + target.string() + "`: " + c.failure);
            EXPECT_FALSE(fs::exists(target));
        }
        // Compared before the second attempt below, which adds calls of its own.
        EXPECT_EQ(move_fake::calls, c.calls);
        // The temporary sits beside the target under a hidden name ending in "tmp",
        // and is gone afterwards on every path.
        EXPECT_THAT(move_fake::last_from, testing::MatchesRegex(R"(\.pair\.kelvorn\.[0-9a-f-]{36}\.tmp)"));
        EXPECT_EQ(entries(), c.failure == nullptr ? std::set<std::string>{"pair.kelvorn"} : std::set<std::string>{});

        // An existing target is never replaced, whichever call puts the file in place.
        if (c.failure == nullptr) {
            try {
                create_new_file(target, std::string_view("other pair"));
                ADD_FAILURE() << "replaced";
            } catch (const Error& e) {
                EXPECT_TRUE(e.has_marker(FILE_EXISTS_MARKER));
            }
            EXPECT_EQ(slurp(target), "new pair");
            EXPECT_EQ(entries(), std::set<std::string>{"pair.kelvorn"});
        }
    }
}

TEST_F(FileTest, MoveNoReplaceReportsWithoutThrowing) {
    const kelvorn::base::MoveCallsForTesting fake({move_fake::rename_no_replace, move_fake::link});
    std::ofstream(dir_ / "a") << "a";
    std::ofstream(dir_ / "b") << "b";
    // 0 goes through the real rename and EINVAL through the link. Either way a taken name must
    // come back as EEXIST in the result, with both files left as they were.
    for (int rename_errno : {0, EINVAL}) {
        SCOPED_TRACE(rename_errno);
        move_fake::rename_errno = rename_errno;
        move_fake::link_errno = 0;
        const auto moved = kelvorn::base::move_no_replace(AT_FDCWD, (dir_ / "a").c_str(), AT_FDCWD, (dir_ / "b").c_str());
        EXPECT_EQ(moved.error, EEXIST);
        EXPECT_EQ(slurp(dir_ / "a"), "a");
        EXPECT_EQ(slurp(dir_ / "b"), "b");
    }
    // The link fallback leaves no second name behind.
    move_fake::rename_errno = EINVAL;
    // The link way gives the file a second name and then has to remove the first, so the test
    // wants both error fields 0 and `a` gone from the folder.
    const auto moved = kelvorn::base::move_no_replace(AT_FDCWD, (dir_ / "a").c_str(), AT_FDCWD, (dir_ / "c").c_str());
    EXPECT_EQ(moved.error, 0);
    EXPECT_EQ(moved.old_name_error, 0);
    EXPECT_EQ(entries(), (std::set<std::string>{"b", "c"}));
}

namespace rename_fake {
// Takes the place of the plain rename, which write_file_atomic uses because it may replace a file;
// the fakes further up stand for the calls that must not.
int refuse(int, const char*, int, const char*) {
    errno = EIO;
    return -1;
}
}  // namespace rename_fake

TEST_F(FileTest, WriteAtomicKeepsTheOldFileWhenTheRenameFails) {
    const kelvorn::test::InEnglish in_english;
    const fs::path target = dir_ / "backup.json";
    write_file_atomic(target, std::string_view("old"));
    {
        kelvorn::base::MoveCalls calls;
        calls.rename = rename_fake::refuse;
        const kelvorn::base::MoveCallsForTesting fake(calls);
        EXPECT_EQ(failure_of([&] { write_file_atomic(target, std::string_view("new")); }),
                  "could not write `" + target.string() + "`: could not put the new file in place: Input/output error");
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entries(), std::set<std::string>{"backup.json"});
    // The system's rename is back once the fake is gone.
    write_file_atomic(target, std::string_view("new"));
    EXPECT_EQ(slurp(target), "new");
}

// Once the file stands at its name the write has succeeded: only what fails
// before that undoes it, and a folder flush that fails afterwards says the file
// is there.
TEST_F(FileTest, TheWriteIsDoneOnceTheFileIsInPlace) {
    const kelvorn::test::InEnglish in_english;
    using kelvorn::base::FILE_NOT_DURABLE_MARKER;
    using kelvorn::test::FileFaults;
    struct Case {
        const char* name;
        FileFaults faults;
        const char* created;  // create_new_file's message after "`path` ", or "" for none
        const char* written;  // write_file_atomic's, likewise
        bool in_place;        // the new bytes stand at the path afterwards
        bool second_name;     // a temporary name stays beside it, for the sweep
    };
    // A folder that cannot flush at all (EINVAL, ENOTSUP) counts as success. EIO means that the
    // flush was tried and failed, so the caller is told, although the file stays in place. Only a
    // fault before the move leaves no file.
    const std::vector<Case> cases{
        {"the temporary file's fsync fails", FileFaults::temporary_fsync_fails(EIO),
         "could not create: fsync of the temporary file failed: Input/output error",
         "could not write: fsync of the temporary file failed: Input/output error", false, false},
        {"the folder does not support fsync", FileFaults::folder_fsync_fails(EINVAL), "", "", true, false},
        {"the folder does not support fsync (ENOTSUP)", FileFaults::folder_fsync_fails(ENOTSUP), "", "", true, false},
        {"the folder's fsync fails", FileFaults::folder_fsync_fails(EIO),
         "was created, but fsync of its folder failed: Input/output error",
         "was written, but fsync of its folder failed: Input/output error", true, false},
        {"the temporary name cannot be removed after the link",
         FileFaults::temporary_name_stays(EPERM), "", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions run against each fault, and the same row holds the expected message for
        // each.
        for (const bool create : {true, false}) {
            SCOPED_TRACE(create ? "create_new_file" : "write_file_atomic");
            const fs::path target = dir_ / "pair.adi";
            std::string message;
            bool durable_marker = false;
            {
                // The faults end with this block, so the checks and the clean-up below use the
                // real system calls.
                const kelvorn::test::FileFaultsScope faults(c.faults);
                try {
                    if (create)
                        create_new_file(target, std::string_view("new log"));
                    else
                        write_file_atomic(target, std::string_view("new log"));
                } catch (const Error& e) {
                    message = e.message();
                    durable_marker = e.has_marker(FILE_NOT_DURABLE_MARKER);
                }
            }
            const std::string expected = create ? c.created : c.written;
            if (expected.empty()) {
                EXPECT_EQ(message, "");
            } else if (expected.starts_with("could not")) {
                // Cuts at the first colon to fit the path in: `could not create`, then the path,
                // then `: fsync of the temporary file failed: Input/output error`. The later colon
                // stays in the second piece.
                const std::size_t colon = expected.find(':');
                EXPECT_EQ(message, expected.substr(0, colon) + " `" + target.string() + "`" + expected.substr(colon));
                EXPECT_FALSE(durable_marker);
            } else {
                EXPECT_EQ(message, "`" + target.string() + "` " + expected);
                // The marker lets a caller tell a file that is there but perhaps not durable from
                // one that was not written.
                EXPECT_TRUE(durable_marker);
            }
            EXPECT_EQ(fs::exists(target), c.in_place);
            if (c.in_place) {
                EXPECT_EQ(slurp(target), "new log");
            }
            std::set<std::string> left = entries();
            left.erase("pair.adi");
            // write_file_atomic puts the file in place by a rename, which leaves no old name to
            // remove, so it must pass this row without a leftover.
            if (c.second_name && create) {
                ASSERT_EQ(left.size(), 1u);
                EXPECT_TRUE(kelvorn::base::is_left_temporary(*left.begin(), ".adi")) << *left.begin();
                EXPECT_EQ(slurp(dir_ / *left.begin()), "new log");
            } else {
                EXPECT_EQ(left, std::set<std::string>{});
            }
            // create_new_file runs first for the next row and would fail on a pair.adi left from
            // this one.
            for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
        }
    }
}

TEST_F(FileTest, SyncFolderIgnoresOnlyWhatIsNotSupported) {
    const kelvorn::test::InEnglish in_english;
    using kelvorn::base::sync_folder;
    sync_folder(dir_);
    for (const int err : {EINVAL, ENOTSUP}) {
        const kelvorn::test::FileFaultsScope faults(kelvorn::test::FileFaults::folder_fsync_fails(err));
        EXPECT_NO_THROW(sync_folder(dir_));
    }
    {
        const kelvorn::test::FileFaultsScope faults(kelvorn::test::FileFaults::folder_fsync_fails(EIO));
        try {
            sync_folder(dir_);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "could not flush the folder `" + dir_.string() + "` to disk: Input/output error");
            EXPECT_TRUE(e.has_marker(kelvorn::base::FILE_NOT_DURABLE_MARKER));
        }
    }
    // A folder that cannot be opened fails earlier, with another message than a failed flush.
    EXPECT_EQ(failure_of([&] { sync_folder(dir_ / "gone"); }),
              "could not open the folder `" + (dir_ / "gone").string() + "`: No such file or directory");
}

TEST_F(FileTest, LeftTemporaryNamesAreOnlyTheProgramsOwn) {
    using kelvorn::base::is_left_temporary;
    const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        std::string name;
        bool left;
    };
    // The accepted form is a dot, a target name ending in the given suffix, a dot, a lower-case
    // UUID with hyphens, and `.tmp`. The refused names break at least one part of it, so a file
    // that merely looks similar is not taken for a leftover.
    const std::vector<Case> cases{
        {".2026-11-24 18-05-09.123456789--x.kelvorn." + uuid + ".tmp", true},
        {".a.adi." + uuid + ".tmp", false},  // another target suffix
        {"2026.kelvorn." + uuid + ".tmp", false},
        {"..kelvorn." + uuid + ".tmp", false},  // no target name before the suffix
        {".a.kelvorn." + uuid + ".tmp.x", false},
        {".a.kelvorn.67E55044-10B1-426F-9247-BB680E5FE0C8.tmp", false},
        {".a.kelvorn.67e5504410b1426f9247bb680e5fe0c8.tmp", false},
        {".a.kelvorn-" + uuid + ".tmp", false},
        {".a.kelvorn." + uuid + ".partial", false},
        {".kelvorn-abcdef.partial", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_left_temporary(c.name, ".kelvorn"), c.left) << c.name;

    // What create_new_file really leaves when killed is of that pattern.
    const kelvorn::test::FileFaultsScope faults(kelvorn::test::FileFaults::temporary_name_stays(EPERM));
    create_new_file(dir_ / "x.kelvorn", std::string_view("x"));
    std::set<std::string> left = entries();
    left.erase("x.kelvorn");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_left_temporary(*left.begin(), ".kelvorn"));
    EXPECT_TRUE(is_left_temporary(*left.begin(), ""));
}

TEST_F(FileTest, ReadFileHonoursTheCap) {
    const kelvorn::test::InEnglish in_english;
    const fs::path p = dir_ / "contacts.adi";
    const std::string body("<EOR>\0\xFF", 7);
    std::ofstream(p, std::ios::binary) << body;

    // The cap is inclusive: the body is five characters plus a zero byte and 0xFF, 7 bytes in all,
    // so 7 passes and 6 fails.
    EXPECT_EQ(read_file(p, 7), body);
    EXPECT_EQ(read_file(p, 1 << 20), body);
    EXPECT_EQ(failure_of([&] { read_file(p, 6); }),
              "could not read `" + p.string() + "`: it is larger than the limit of 6 bytes");
    // A missing throw would already have failed the test in failure_of above, so this block looks
    // only at the marker.
    try {
        read_file(p, 6);
    } catch (const kelvorn::Error& e) {
        EXPECT_TRUE(e.has_marker(FILE_TOO_LARGE_MARKER));
    }

    const fs::path empty = dir_ / "empty";
    std::ofstream(empty).close();
    // A cap of 0 still admits an empty file; it is the first byte that goes over.
    EXPECT_EQ(read_file(empty, 0), "");
}

TEST_F(FileTest, ReadFileCapsWhatItReadsNotOnlyWhatStatSays) {
    const kelvorn::test::InEnglish in_english;
    // Kernel files report size 0 and still have contents, like a file that grew
    // after it was measured: the cap must hold while reading too.
    const fs::path status = "/proc/self/status";
    EXPECT_THAT(read_file(status, 1 << 20), HasSubstr("Name:"));
    // The file reports 0 bytes, so checking the reported size against 16 would let it through; the
    // refusal has to come from counting the bytes read.
    EXPECT_THAT(failure_of([&] { read_file(status, 16); }),
                HasSubstr("larger than the limit of 16 bytes"));
    try {
        read_file(status, 16);
    } catch (const kelvorn::Error& e) {
        EXPECT_TRUE(e.has_marker(FILE_TOO_LARGE_MARKER));
    }
}

TEST_F(FileTest, ReadFileRefusesWhatIsNotARegularFile) {
    const kelvorn::test::InEnglish in_english;
    const fs::path fifo = dir_ / "pipe";
    // Nothing opens the other end, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string reason;
    };
    const Case cases[] = {
        {dir_ / "absent", "No such file or directory"},
        {dir_, "it is not a regular file"},
        {fifo, "it is not a regular file"},  // and is refused without waiting for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string message = failure_of([&] { read_file(c.path, 1024); });
        EXPECT_THAT(message, HasSubstr("could not read `" + c.path.string() + "`"));
        EXPECT_THAT(message, HasSubstr(c.reason));
    }
}

}  // namespace

namespace {

// A file the user chose: written through its link, keeping its mode, and a
// folder that fails its flush after the rename is a warning beside success.
TEST_F(FileTest, AChosenFile) {
    using kelvorn::base::write_chosen_file;
    using kelvorn::test::FileFaults;
    struct Row {
        const char* name;
        // Run inside the loop, so each row's files appear only when its turn comes.
        std::function<fs::path()> make;  // the path to write, after making what stands there
        FileFaults faults;
        fs::path written;                // relative to the folder
        ::mode_t mode;                   // of the written file
        bool warned;
    };
    // The mode for a file that did not exist is the default filtered by the umask, in contrast to
    // an existing file, which keeps its own.
    const ::mode_t fresh = 0644 & ~umask_now();
    const auto spill = [&](const char* name, const char* text, ::mode_t mode) {
        std::ofstream(dir_ / name) << text;
        // Set explicitly, since the stream creates the file under the umask: with 022, creation
        // alone could not give 0664.
        fs::permissions(dir_ / name, static_cast<fs::perms>(mode));
    };
    const std::vector<Row> rows{
        {"a new file", [&] { return dir_ / "new.adi"; }, FileFaults::none(), "new.adi", fresh, false},
        {"a private file", [&] { spill("private.adi", "old", 0600); return dir_ / "private.adi"; }, FileFaults::none(),
         "private.adi", 0600, false},
        {"a file open to the group", [&] { spill("group.adi", "old", 0664); return dir_ / "group.adi"; },
         FileFaults::none(), "group.adi", 0664, false},
        {"a link to a private file",
         [&] {
             fs::create_directories(dir_ / "logs");
             std::ofstream(dir_ / "logs" / "real.adi") << "old";
             fs::permissions(dir_ / "logs" / "real.adi", static_cast<fs::perms>(0600));
             fs::create_symlink("logs/real.adi", dir_ / "link.adi");
             // Two links in a row: link2.adi leads to link.adi and that to logs/real.adi, each
             // target being relative to the folder that holds the link. The write must land in the
             // last one and leave link2.adi a link.
             fs::create_symlink("link.adi", dir_ / "link2.adi");
             return dir_ / "link2.adi";
         },
         FileFaults::none(), "logs/real.adi", 0600, false},
        {"a link to a file not made yet",
         [&] {
             // The target does not exist, so the write has to create later.adi beside the link,
             // with the mode of a new file.
             fs::create_symlink("later.adi", dir_ / "dangling.adi");
             return dir_ / "dangling.adi";
         },
         FileFaults::none(), "later.adi", fresh, false},
        {"a folder that fails its flush", [&] { spill("flush.adi", "old", 0600); return dir_ / "flush.adi"; },
         FileFaults::folder_fsync_fails(EIO), "flush.adi", 0600, true},
        {"a folder that cannot flush", [&] { return dir_ / "nfs.adi"; }, FileFaults::folder_fsync_fails(EINVAL),
         "nfs.adi", fresh, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path path = r.make();
        // Noted before the write, to compare afterwards: a rename onto the link's own name would
        // turn it into a regular file. is_symlink does not follow the link, so a dangling one
        // counts too.
        const bool link = fs::is_symlink(path);
        std::optional<std::string> warning;
        {
            // Installed after make(), so the faults reach only the write and not the files made
            // for the row.
            const kelvorn::test::FileFaultsScope faults(r.faults);
            const kelvorn::base::ChosenWrite done = write_chosen_file(path, "new text");
            // `written` is the file at the end of the links, not the path passed in.
            EXPECT_EQ(done.written, dir_ / r.written);
            warning = done.warning;
        }
        EXPECT_EQ(slurp(dir_ / r.written), "new text");
        EXPECT_EQ(mode_of(dir_ / r.written), r.mode);
        EXPECT_EQ(fs::is_symlink(path), link);
        EXPECT_EQ(warning.has_value(), r.warned);
        if (r.warned) {
            // The warning names the real file too. The call returned normally despite the failed
            // flush, unlike create_new_file and write_file_atomic, which throw in that case.
            EXPECT_EQ(*warning, "`" + (dir_ / r.written).string() +
                                    "` was written, but fsync of its folder failed: Input/output error");
        }
    }
    // Runs once after the loop, over what all the rows left in the folder.
    for (const std::string& name : entries()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

}  // namespace
