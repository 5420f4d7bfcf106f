#include "bounded_process/bounded_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

extern char** environ;

namespace kelvorn::bounded_process {

namespace {

// How long the run may go without looking at the clock: the deadline is noticed
// this late at most, also when a test moves its clock.
constexpr std::int64_t SLICE_MS = 100;
// Without a pidfd the end of the child is only seen by asking; this often.
constexpr std::int64_t EXIT_POLL_MS = 10;

std::string os_error(int err) {
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

[[noreturn]] void throw_os(int err) { throw Error(os_error(err)); }

struct Pipe {
    Fd read, write;
};

// Both ends close on exec, so that a program started by another thread at the
// same moment does not keep our write end open (and our reader waiting).
Pipe make_pipe(const char* unavailable, bool blocking_reads = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(unavailable, Error(os_error(errno)));
    Pipe p{Fd(fds[0]), Fd(fds[1])};
    if (blocking_reads) return p;
    // The reader is only woken by poll; a read must never block it.
    const int flags = ::fcntl(p.read.get(), F_GETFL);
    if (flags < 0 || ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw Error(unavailable, Error(os_error(errno)));
    return p;
}

// The started program. Until the run has ended normally, leaving this scope
// kills the program's whole group and reaps the program: on a limit, a read
// failure or an exception alike.
class Child {
public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (finished_) return;
        // The group outlives its first member while something it started runs;
        // its number cannot be handed out again while it is in use.
        ::kill(-pid_, SIGKILL);
        if (!reaped_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    pid_t pid() const noexcept { return pid_; }
    bool reaped() const noexcept { return reaped_; }
    int status() const noexcept { return status_; }

    // Reaps the program if it has ended.
    void poll_exit() {
        if (reaped_) return;
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0) throw_os(errno);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
        }
    }
    void finish() noexcept { finished_ = true; }

private:
    pid_t pid_;
    bool reaped_ = false;
    bool finished_ = false;
    int status_ = 0;
};

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `command`. Not detached, its standard input is /dev/null and its
// output goes to `out` and `err` (/dev/null for an `out` below 0), in a process
// group of its own; detached, it keeps this process's standard streams, in a
// session of its own. Answers the pid, or the error code of the failed start.
int spawn(const Command& command, int out, int err, bool detached, pid_t& pid) {
    SpawnSettings s;
    int rc = 0;
    if (!detached) {
        rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0)
            rc = out >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, out, 1)
                          : posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err, 2);
    }
    if (rc == 0 && command.working_directory())
        rc = posix_spawn_file_actions_addchdir_np(&s.actions, command.working_directory()->c_str());

    // A group of its own, no blocked signals, and default handling of every
    // signal: this process may ignore SIGPIPE, the program must not inherit that.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    const short grouping = detached ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    if (rc == 0)
        rc = posix_spawnattr_setflags(&s.attr, static_cast<short>(grouping | POSIX_SPAWN_SETSIGMASK |
                                                                  POSIX_SPAWN_SETSIGDEF));
    if (rc == 0 && !detached) rc = posix_spawnattr_setpgroup(&s.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    if (rc != 0) return rc;

    std::vector<std::string> argv{command.program()};
    argv.insert(argv.end(), command.arguments().begin(), command.arguments().end());
    std::vector<std::string> env = command.environment();
    auto argp = pointers(argv);
    auto envp = pointers(env);

    pid = -1;
    const bool path = command.program().find('/') != std::string::npos;
    // glibc reports a failed exec (missing, not executable, bad folder) here,
    // having reaped the failed child itself.
    return path ? ::posix_spawn(&pid, argp[0], &s.actions, &s.attr, argp.data(), envp.data())
                : ::posix_spawnp(&pid, argp[0], &s.actions, &s.attr, argp.data(), envp.data());
}

pid_t start(const Command& command, int out, int err) {
    pid_t pid = -1;
    int rc = spawn(command, out, err, false, pid);
    if (rc != 0)
        throw Error(i18n::text("nie można uruchomić programu zewnętrznego", "cannot start external program"),
                    Error(os_error(rc), std::string(CANNOT_START_MARKER)));
    return pid;
}

// One output stream, read up to one byte past the limit.
struct Capture {
    Fd fd;
    std::string bytes;

    // Reads what is there now; false once the stream has ended.
    void read_available(std::size_t limit) {
        const std::size_t cap =
            limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
        std::array<char, 65536> buf;
        while (fd.open()) {
            const std::size_t room = std::min(buf.size(), cap - bytes.size());
            const ssize_t n = ::read(fd.get(), buf.data(), room);
            if (n > 0) {
                bytes.append(buf.data(), static_cast<std::size_t>(n));
                if (bytes.size() > limit)
                    throw Error(i18n::text("Program zewnętrzny przekroczył limit odpowiedzi.",
                                           "The external program exceeded its output limit."),
                                std::string(OUTPUT_LIMIT_MARKER));
            } else if (n == 0) {
                fd.reset();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else if (errno != EINTR) {
                throw_os(errno);
            }
        }
    }
};

}  // namespace

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Command& Command::env(std::string name, std::string value) {
    changes_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::env_remove(std::string name) {
    changes_.emplace_back(std::move(name), std::nullopt);
    return *this;
}

Command& Command::env_clear() {
    clear_ = true;
    changes_.clear();
    return *this;
}

std::vector<std::string> Command::environment() const {
    std::vector<std::string> env;
    if (!clear_)
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& change : changes_) {
        const std::string& name = change.first;
        const auto& value = change.second;
        std::erase_if(env, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

void remove_appimage_libraries(Command& command) {
    if (!std::getenv("APPIMAGE")) return;
    command.env_remove("LD_LIBRARY_PATH").env_remove("LD_PRELOAD");
}

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

std::string ExitStatus::text() const {
    if (const auto c = code()) return "exit status: " + std::to_string(*c);
    if (const auto sig = signal()) {
        const char* abbrev = ::sigabbrev_np(*sig);
        std::string out = "signal: " + std::to_string(*sig);
        if (abbrev) out += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(raw_)) out += " (core dumped)";
        return out;
    }
    return "wait status: " + std::to_string(raw_);
}

Output output(const Command& command, Duration time_limit, std::size_t output_limit,
              base::Clock& clock) {
    Pipe out = make_pipe("stdout pipe unavailable");
    Pipe err = make_pipe("stderr pipe unavailable");
    Child child(start(command, out.write.get(), err.write.get()));
    // Only the program may hold the write ends now, so its end (and that of
    // whatever inherited them) shows as the end of the streams.
    out.write.reset();
    err.write.reset();

    // The deadline counts from the moment the program runs and its pipes are ours.
    const std::int64_t started = clock.monotonic_millis();
    std::optional<std::int64_t> deadline;
    const std::int64_t limit_ms = std::max<std::int64_t>(time_limit.count(), 0);
    if (limit_ms <= std::numeric_limits<std::int64_t>::max() - started)
        deadline = started + limit_ms;

    // Wakes the wait when the program ends, even while something it started
    // keeps the pipes open. Not every kernel has it; then the end is polled.
    // (Through syscall: glibc 2.36's <sys/pidfd.h> is not usable from C++.)
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

    Capture streams[2] = {{std::move(out.read), {}}, {std::move(err.read), {}}};
    for (;;) {
        child.poll_exit();
        if (child.reaped() && !streams[0].fd.open() && !streams[1].fd.open()) break;

        const std::int64_t now = clock.monotonic_millis();
        if (deadline && now >= *deadline)
            throw Error(i18n::text("Program zewnętrzny przekroczył limit czasu.",
                                   "The external program exceeded its time limit."),
                        std::string(TIME_LIMIT_MARKER));
        std::int64_t wait_ms = SLICE_MS;
        if (deadline) wait_ms = std::min(wait_ms, *deadline - now);

        std::array<pollfd, 3> fds{};
        std::array<Capture*, 3> owner{};
        nfds_t n = 0;
        for (auto& s : streams) {
            if (!s.fd.open()) continue;
            fds[n] = {s.fd.get(), POLLIN, 0};
            owner[n++] = &s;
        }
        if (!child.reaped()) {
            if (exit_fd.open())
                fds[n++] = {exit_fd.get(), POLLIN, 0};
            else
                wait_ms = std::min(wait_ms, EXIT_POLL_MS);
        }
        const int ready = ::poll(fds.data(), n, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_os(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (owner[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                owner[i]->read_available(output_limit);
        }
    }

    child.finish();
    return Output{ExitStatus(child.status()), std::move(streams[0].bytes),
                  std::move(streams[1].bytes)};
}

Output output(const Command& command, Duration time_limit, std::size_t output_limit) {
    base::SystemClock clock;
    return output(command, time_limit, output_limit, clock);
}

Running::Running(int pid, Fd error_output) noexcept : pid_(pid), error_output_(std::move(error_output)) {}

Running::Running(Running&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      status_(o.status_),
      error_output_(std::move(o.error_output_)) {}

Running& Running::operator=(Running&& o) noexcept {
    if (this != &o) {
        end();
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = o.reaped_;
        status_ = o.status_;
        error_output_ = std::move(o.error_output_);
    }
    return *this;
}

Running::~Running() { end(); }

void Running::end() noexcept {
    if (pid_ < 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    (void)collect(true);
}

bool Running::collect(bool block) noexcept {
    if (reaped_) return true;
    // Seen ended but not reaped yet: the group's number cannot be handed out
    // again, so what the program left in it can still be killed safely.
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid == 0) return false;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = status;
    return true;
}

std::optional<ExitStatus> Running::try_wait() {
    if (pid_ < 0) return std::nullopt;
    if (!collect(false)) return std::nullopt;
    return ExitStatus(status_);
}

ExitStatus Running::wait() {
    if (pid_ >= 0) (void)collect(true);
    return ExitStatus(status_);
}

void Running::terminate() noexcept {
    if (pid_ >= 0 && !reaped_) ::kill(-pid_, SIGTERM);
}

void Running::kill() noexcept {
    if (pid_ >= 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

Running spawn(const Command& command) {
    Pipe err = make_pipe("stderr pipe unavailable", true);
    pid_t pid = -1;
    const int rc = spawn(command, -1, err.write.get(), false, pid);
    if (rc != 0)
        throw Error(i18n::text("nie można uruchomić programu zewnętrznego", "cannot start external program"), Error(os_error(rc), std::string(CANNOT_START_MARKER)));
    return Running(pid, std::move(err.read));
}

void start_detached(const Command& command) {
    pid_t pid = -1;
    int rc = spawn(command, -1, -1, true, pid);
    if (rc != 0) throw Error(os_error(rc), std::string(CANNOT_START_MARKER));
    // Nobody looks at its status, but someone must collect it, or it stays a
    // zombie for the life of this process.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace kelvorn::bounded_process
