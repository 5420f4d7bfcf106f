// A backup writer killed at any moment leaves only whole pairs behind: every
// pair a search lists still verifies, no ADIF file stands without its backup
// file, and the next pass (sweep, then a write) leaves nothing of the killed
// writes behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::backup::testing_support {
namespace {

class Crash : public BackupTest {};

// In the child, the target whose move into place waits to be killed (none: every
// move goes through), and the pipe that tells the parent it waits there.
const char* stop_before = nullptr;
int stop_fd = -1;

int rename_or_wait(int from_dir, const char* from, int to_dir, const char* to) {
    if (stop_before && std::string_view(to).ends_with(stop_before)) {
        if (::write(stop_fd, "m", 1) != 1) ::_exit(4);
        for (;;) ::pause();
    }
    return base::MoveCallsForTesting::system().rename_no_replace(from_dir, from, to_dir, to);
}

// In the child: backs up for ever, one byte down the pipe after each pair.
[[noreturn]] void write_until_killed(const fs::path& profile, std::shared_ptr<secure_store::SecureStore> secure,
                                     const fs::path& disk, int done_fd, const char* stop) {
    try {
        stop_before = stop;
        stop_fd = done_fd;
        const base::MoveCallsForTesting waiting(base::MoveCalls{.rename_no_replace = rename_or_wait});
        // A connection of its own: the parent's must not be used across fork.
        store::Store store = store::Store::open_with_secure_store(profile, std::move(secure));
        base::SystemClock clock;
        const std::string adif(400'000, 'x');
        for (;;) {
            backup::write(store, disk, "Main log", adif, 3000, clock);
            if (::write(done_fd, "x", 1) != 1) ::_exit(3);
        }
    } catch (...) {
        ::_exit(2);
    }
}

TEST_F(Crash, KilledWritersLeaveOnlyWholePairs) {
    std::vector<model::Qso> contacts;
    for (int i = 0; i < 3000; ++i) contacts.push_back(collection_support::contact("DL" + std::to_string(i % 10) + "ABC"));
    store_->create_contacts_with(std::move(contacts), store::quiet);

    struct Kill {
        useconds_t delay;  // after the first pair, or after the child stopped at its move
        const char* stop;  // the file whose move the child waits at; nullptr: none
    };
    // Moments after the first complete pair: at once, then ever later into the
    // next; then inside a write, with the whole temporary file written and
    // flushed, before the backup file and before its twin is put in place.
    const std::vector<Kill> kills{{0, nullptr},      {300, nullptr},   {1'000, nullptr},  {2'500, nullptr},
                                  {5'000, nullptr},  {9'000, nullptr}, {15'000, nullptr}, {25'000, nullptr},
                                  {0, ".kelvorn"},   {0, ".adi"}};
    for (const Kill& k : kills) {
        SCOPED_TRACE(::testing::Message() << k.delay << " " << (k.stop ? k.stop : ""));
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            write_until_killed(profile(), secure_, disk_, pipe_fds[1], k.stop);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        const ssize_t got = ::read(pipe_fds[0], &byte, 1);
        ::usleep(k.delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipe_fds[0]);
        ASSERT_EQ(got, 1) << "the child stopped before its first pair, status " << status;
        EXPECT_EQ(byte, k.stop ? 'm' : 'x');
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // The writes killed inside left their temporary files, and the one killed
    // before its twin a backup file alone. A timed kill on a slow machine can
    // land inside a write as well and leave one more: the sweep below takes all.
    std::size_t temporaries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(disk_))
        if (entry.path().filename().string().starts_with(".")) ++temporaries;
    EXPECT_GE(temporaries, 2u);

    const std::vector<Found> found = backup::find(disk_);
    EXPECT_GE(found.size(), 1u);
    for (const Found& f : found) {
        SCOPED_TRACE(f.file);
        // A kill while pruning may have taken a twin already (twins go first,
        // so no ADIF file is ever left without its partner): the pair still verifies.
        EXPECT_NO_THROW(backup::check(f.path, context_));
    }
    // The next pass, over an hour later.
    const auto real_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    clock_->set_unix_millis(real_now + 2 * 3'600'000);
    backup::sweep(disk_, clock_->now_unix_millis() / 1000);
    const Checked next = backup::write(*store_, disk_, "Main log", ADIF, 2, *clock_);
    EXPECT_TRUE(fs::exists(next.path));
    const fs::path dir = next.path.parent_path();
    std::size_t backups = 0;
    // A backup file killed before its twin stays a backup (its check says the
    // twin cannot be read) until pruning takes it; a twin never stays alone.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.starts_with(".")) << "a temporary file of a killed write";
        fs::path partner = entry.path();
        if (name.ends_with(".adi")) {
            EXPECT_TRUE(fs::exists(partner.replace_extension("kelvorn")));
        } else {
            ASSERT_TRUE(name.ends_with(".kelvorn"));
            EXPECT_NO_THROW(backup::check(entry.path(), context_));
            ++backups;
        }
    }
    EXPECT_LE(backups, KEPT_PAIRS);
}

}  // namespace
}  // namespace kelvorn::backup::testing_support
