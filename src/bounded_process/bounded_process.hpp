#pragma once
// Runs an outside program to completion with a time limit for the whole run and
// a limit on the bytes read from each of its output streams. Outside programs
// may hang, wait for input or print without end; whatever they do, the call
// returns within the limit plus the time to kill them, and leaves nothing of
// the run behind when it fails.
//
// The program starts without a shell (its arguments are passed as they are), in
// a process group of its own (so that whatever it starts can be killed with
// it), with standard input from /dev/null. Blocking: the calling thread waits.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace kelvorn::bounded_process {

// Markers of the failures a caller may act on without reading the message.
inline constexpr std::string_view CANNOT_START_MARKER = "external-cannot-start";
inline constexpr std::string_view TIME_LIMIT_MARKER = "external-time-limit";
inline constexpr std::string_view OUTPUT_LIMIT_MARKER = "external-output-limit";

// A program with its arguments, environment and working folder, as the caller
// prepares them; running it changes none of them.
class Command {
public:
    // A path, or a name looked up in this process's PATH.
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string a) {
        args_.push_back(std::move(a));
        return *this;
    }
    Command& args(std::vector<std::string> as) {
        for (auto& a : as) args_.push_back(std::move(a));
        return *this;
    }
    Command& env(std::string name, std::string value);
    Command& env_remove(std::string name);
    // Starts from an empty environment instead of this process's.
    Command& env_clear();
    Command& current_dir(std::filesystem::path dir) {
        dir_ = std::move(dir);
        return *this;
    }

    const std::string& program() const noexcept { return program_; }
    const std::vector<std::string>& arguments() const noexcept { return args_; }
    const std::optional<std::filesystem::path>& working_directory() const noexcept { return dir_; }
    // "NAME=value" entries the program will get: this process's environment as
    // it is now (unless cleared), with the changes applied in the order made.
    std::vector<std::string> environment() const;

private:
    std::string program_;
    std::vector<std::string> args_;
    bool clear_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
    std::optional<std::filesystem::path> dir_;
};

// When this process runs from an AppImage (APPIMAGE is set), the bundle's own
// libraries must not be forced on system programs: LD_LIBRARY_PATH and
// LD_PRELOAD are removed from the command. For the Hamlib programs only; TQSL
// and xdg-open keep their environment as it is.
void remove_appimage_libraries(Command& command);

// How the program ended, as the caller judges it: a non-zero status is not a
// failure of the run.
class ExitStatus {
public:
    explicit ExitStatus(int wait_status = 0) noexcept : raw_(wait_status) {}
    // The exit code, when the program ended by itself.
    std::optional<int> code() const noexcept;
    // The signal that ended it, when one did.
    std::optional<int> signal() const noexcept;
    bool success() const noexcept { return code() == 0; }
    int raw() const noexcept { return raw_; }
    // "exit status: 1", or "signal: 15 (SIGTERM)" with " (core dumped)" when
    // the program left a core.
    std::string text() const;

private:
    int raw_;
};

// An open descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept;
    int get() const noexcept { return fd_; }
    bool open() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Output {
    ExitStatus status;
    std::string out;  // standard output, bytes as read
    std::string err;  // standard error
};

using Duration = std::chrono::milliseconds;
// A time limit that never runs out.
inline constexpr Duration NO_TIME_LIMIT = Duration::max();

// Runs `command` until it has ended and both of its output streams are closed.
// Fails (kelvorn::Error) when it cannot start ("cannot start external program",
// with the system's reason), when the time limit passes, or when either stream
// carries more than `output_limit` bytes (exactly that many are accepted); on
// any failure the program's whole process group is killed and the program
// reaped. A time limit too large to add to the clock's time means no limit.
//
// The deadline is read from `clock` (its monotonic time) at least every 100 ms,
// so a test can move a manual clock past it.
Output output(const Command& command, Duration time_limit, std::size_t output_limit,
              base::Clock& clock);
Output output(const Command& command, Duration time_limit, std::size_t output_limit);

// A program that runs on while the caller watches it (a daemon): started by
// `spawn` with the rules above, standard output to /dev/null and standard
// error to a pipe whose read end the caller takes. The program's pid stays
// valid (and cannot name another process) until it is reaped through this
// handle. Whenever the program is seen to have ended, whatever it left running
// in its group is killed before it is reaped, so the error pipe then ends.
// Dropping the handle kills the whole group and reaps the program. One thread
// at a time.
class Running {
public:
    Running(Running&& other) noexcept;
    Running& operator=(Running&& other) noexcept;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    int pid() const noexcept { return pid_; }
    // The read end of the program's standard error (blocking reads); an empty
    // descriptor once taken.
    Fd take_error_output() noexcept { return std::move(error_output_); }
    // How the program ended, reaping it; none while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits until the program has ended and reaps it.
    ExitStatus wait();
    // Asks the group to end (SIGTERM) / ends it outright (SIGKILL); nothing once reaped.
    void terminate() noexcept;
    void kill() noexcept;

private:
    friend Running spawn(const Command& command);
    Running(int pid, Fd error_output) noexcept;
    bool collect(bool block) noexcept;
    void end() noexcept;

    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    Fd error_output_;
};

// Starts `command` as a Running program. Fails like `output` when it cannot
// start ("cannot start external program", CANNOT_START_MARKER).
Running spawn(const Command& command);

// Starts `command` and does not wait for it: in a session of its own, with this
// process's standard streams, never killed. Its end is collected in the
// background so that no zombie stays. Fails (marker CANNOT_START_MARKER) with
// the system's description alone when it cannot start. For the desktop's
// opener, which may stay running as the browser it started.
void start_detached(const Command& command);

}  // namespace kelvorn::bounded_process
