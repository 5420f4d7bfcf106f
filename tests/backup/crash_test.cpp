// A backup writer killed at any moment leaves only whole pairs behind: every
// pair a search lists still verifies, and the next backup goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/backup.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::backup::testing_support {
namespace {

class Crash : public BackupTest {};

// In the child: backs up for ever, one byte down the pipe after each pair.
[[noreturn]] void write_until_killed(const fs::path& profile, std::shared_ptr<secure_store::SecureStore> secure,
                                     const fs::path& disk, int done_fd) {
    try {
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

    // Moments after the first complete pair: at once, then ever later into the next.
    for (const useconds_t delay : {0u, 300u, 1'000u, 2'500u, 5'000u, 9'000u, 15'000u, 25'000u}) {
        SCOPED_TRACE(delay);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            write_until_killed(profile(), secure_, disk_, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        const ssize_t got = ::read(pipe_fds[0], &byte, 1);
        ::usleep(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipe_fds[0]);
        ASSERT_EQ(got, 1) << "the child stopped before its first pair, status " << status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    const std::vector<Found> found = backup::find(disk_);
    EXPECT_GE(found.size(), 1u);
    for (const Found& f : found) {
        SCOPED_TRACE(f.file);
        // A kill while pruning may have taken a twin already (twins go first,
        // so no ADIF file is ever left without its partner): the pair still verifies.
        EXPECT_NO_THROW(backup::check(f.path, context_));
    }
    const Checked next = backup::write(*store_, disk_, "Main log", ADIF, 2, *clock_);
    EXPECT_TRUE(fs::exists(next.path));
}

}  // namespace
}  // namespace kelvorn::backup::testing_support
