/*
 * Keeps a Hamlib daemon running on a loopback port and reports its state. Daemon::start checks the
 * spec and starts one thread, which runs Supervision::run: find the program, look whether the port
 * already answers, spawn the child, watch it, and begin again after a pause when it ends. A second
 * thread reads the child's error output into ErrorSlots, where the supervisor picks up
 * explanations for the status. Every status goes through set, which calls back only on a change. A
 * Daemon must be stopped or released before its thread handle goes away, and its destructor stops
 * it.
 */
#include "base/thread_name.hpp"
#include "hamlib/daemon.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::hamlib {

namespace {

constexpr std::size_t READ_BUFFER = 8192;
constexpr std::int64_t LEFTOVER_PROBE_MS = 200;
constexpr std::int64_t EXIT_POLL_MS = 50;

using unicode::ascii_lower;

// What the error-output reader of one run leaves for its supervisor.
struct ErrorSlots {
    std::mutex mutex;
    std::optional<std::string> explanation;
    std::deque<std::string> recent;

    // Runs on the reader thread while the supervisor reads the slots, hence the mutex; the text
    // work is done before it is taken. An explanation stays until a later line brings another, so
    // ordinary output after the real cause does not erase it.
    void take(std::string_view line, std::string_view device) {
        std::optional<std::string> explained = explain(line, device);
        const std::string_view kept = first_characters(unicode::trim(line), RECENT_CHARACTERS);
        std::lock_guard lock(mutex);
        if (explained) explanation = std::move(explained);
        if (!kept.empty()) {
            recent.emplace_back(kept);
            while (recent.size() > RECENT_LINES) recent.pop_front();
        }
    }
    std::optional<std::string> explained() {
        std::lock_guard lock(mutex);
        return explanation;
    }
    // The last non-blank line, used for the message when no line could be explained.
    std::optional<std::string> newest() {
        std::lock_guard lock(mutex);
        if (recent.empty()) return std::nullopt;
        return recent.back();
    }
};

// Reads the daemon's standard error line by line until it ends, fails, or
// brings a line that is not UTF-8. A line longer than the buffer is taken in
// pieces of its size.
void read_errors(bounded_process::Fd fd, const std::shared_ptr<ErrorSlots>& slots, const std::string& device,
                 const char* thread_name) {
    base::name_thread(thread_name);
    std::string pending;
    char buffer[READ_BUFFER];
    // Answers false for text that is not UTF-8, which ends the reading; the slots thus hold valid
    // text only.
    auto line = [&](std::string_view text) {
        if (!base::valid_utf8(text)) return false;
        slots->take(text, device);
        return true;
    };
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read can bring several lines or part of one, so this takes out all complete lines
        // and leaves the rest in pending for the next read.
        for (;;) {
            const std::size_t nl = pending.find('\n');
            if (nl == std::string::npos && pending.size() < READ_BUFFER) break;
            // A newline at 10 gives a cut of 10, and 11 bytes are erased to drop the newline too.
            // Without a newline in 9000 bytes the cut is 8192, exactly that many are erased, and
            // 808 stay in pending.
            const std::size_t cut = nl == std::string::npos ? READ_BUFFER : std::min(nl, READ_BUFFER);
            if (!line(std::string_view(pending).substr(0, cut))) return;
            pending.erase(0, nl != std::string::npos && cut == nl ? cut + 1 : cut);
        }
    }
    // The output may end without a newline, and that last piece often tells why the daemon quit.
    if (!pending.empty()) (void)line(pending);
}

// What the supervising thread needs, copied or moved in before it starts. The thread holds it
// through a shared_ptr, so it outlives a Daemon that has been released.
struct Supervision {
    Spec spec;
    base::Held<DaemonStatus> status;
    StatusCallback callback;
    base::Timing timing;
    std::filesystem::path records;
    std::vector<std::string> folders;

    base::Clock& clock() { return *timing.clock; }
    std::int64_t now() { return timing.clock->monotonic_millis(); }
    // Waits in slices so that a stop request is noticed early; false means that the wait was cut
    // short.
    bool wait(std::stop_token stop, std::int64_t millis) {
        return base::wait_out(stop, *timing.clock, timing.wait, millis, SLICE_MS);
    }
    bool probe() { return net::probe_loopback(spec.port, net::Deadline::after(clock(), PROBE_MS)); }
    void publish(State state, std::optional<std::string> message = std::nullopt,
                 std::optional<std::string> program = std::nullopt, std::optional<std::uint32_t> pid = std::nullopt) {
        set(status, DaemonStatus{state, std::move(message), std::move(program), pid}, callback);
    }

    void run(std::stop_token stop);
    // Something answers on the port: ends this program's leftover there and
    // answers true, or answers false for anyone else's listener.
    bool end_leftover(std::stop_token stop);
    std::string ended_message(const ErrorSlots& slots, const bounded_process::ExitStatus& status);
};

// No signal is sent unless there is a record for this tool and port and own_leftover confirms that
// its process is still ours, because a process id may since belong to another program. After
// SIGTERM it waits until the port falls silent, the grace time is over or a stop is requested. It
// answers true even if the port still answers, and the caller then probes again.
bool Supervision::end_leftover(std::stop_token stop) {
    const std::optional<Record> record = take_leftover_record(records, spec.tool, spec.port);
    if (!record) return false;
    if (!own_leftover(*record, spec.tool, spec.port)) return false;
    (void)::kill(static_cast<pid_t>(record->pid), SIGTERM);
    const std::int64_t killed = now();
    while (probe() && now() - killed <= KILL_GRACE_MS)
        if (!wait(stop, LEFTOVER_PROBE_MS)) break;
    return true;
}

void Supervision::run(std::stop_token stop) {
    const std::string name(program(spec.tool));
    const std::string device(unicode::trim(spec.launch.device));
    const char* reader_name = spec.tool == Tool::rig ? "kelvorn-rig-err" : "kelvorn-rot-err";
    std::size_t failures = 0;
    // Waits longer after repeated failures: the first takes PAUSES_MS[0], the next one
    // PAUSES_MS[1], and once the table is used up its last entry repeats.
    auto pause = [&] {
        (void)wait(stop, PAUSES_MS[std::min(failures, std::size(PAUSES_MS) - 1)]);
        ++failures;
    };

    while (!stop.stop_requested()) {
        // Searched anew in each round, so a program installed while the status is missing gets
        // picked up without a restart.
        const std::optional<std::string> path = locate_in(spec.tool, folders);
        if (!path) {
            publish(State::missing, install_hint(spec.tool));
            (void)wait(stop, MISSING_WAIT_MS);
            continue;
        }
        // Done before spawning, since a daemon started on a taken port could not listen there, and
        // a later probe would take the other listener's answer for its own.
        if (probe()) {
            if (end_leftover(stop)) continue;
            // Carries no program path and no process id, as the listener is not a child of this
            // supervisor.
            publish(State::external);
            (void)wait(stop, EXTERNAL_WAIT_MS);
            continue;
        }

        bounded_process::Command command(*path);
        command.args(arguments(spec.tool, spec, spec.port));
        // valid_limits has let limits through for a rotor only, so a rig never gets this option.
        if (spec.limits) command.arg(limits_argument(spec.limits->first, spec.limits->second));
        command.arg(std::string(VERBOSITY));
        bounded_process::remove_appimage_libraries(command);

        // The reader is joined after the child is gone: the child's end kills
        // its group, which ends the pipe the reader waits on.
        std::jthread reader;
        std::optional<bounded_process::Running> child;
        try {
            child.emplace(bounded_process::spawn(command));
        } catch (const Error& e) {
            const std::vector<std::string> causes = e.causes();
            // The last cause is the innermost one and names the actual reason; the error's own
            // message serves when there is no cause.
            publish(State::failed, *path + ": " + (causes.empty() ? e.message() : causes.back()), *path);
            pause();
            continue;
        }
        const auto pid = static_cast<std::uint32_t>(child->pid());
        // Written as soon as the process id is known. Should this program die without ending the
        // child, the next start finds the record in end_leftover.
        HeldRecord record = write_record(records, spec.tool, spec.port, pid);
        auto slots = std::make_shared<ErrorSlots>();
        if (bounded_process::Fd err = child->take_error_output(); err.open()) {
            try {
                // The thread gets its own copies of the device text and the shared slots, and owns
                // the descriptor, so nothing it uses depends on this round's locals.
                reader = std::jthread([fd = std::move(err), slots, device, reader_name]() mutable {
                    read_errors(std::move(fd), slots, device, reader_name);
                });
            } catch (const std::system_error&) {
                // Without the reader there are only no explanations.
            }
        }
        const std::int64_t started = now();

        bool answered = false;
        std::optional<bounded_process::ExitStatus> ended;
        while (!stop.stop_requested()) {
            ended = child->try_wait();
            if (ended) break;
            // Probing stops after the first answer, and the state remains running until the
            // process ends.
            if (!answered) answered = probe();
            // Published on every turn so that a new explanation reaches the status; repeated equal
            // statuses cause no callback.
            publish(answered ? State::running : State::starting, slots->explained(), *path, pid);
            (void)wait(stop, WATCH_MS);
        }

        if (!ended) {
            // Asked to stop: a polite request first, then no choice.
            child->terminate();
            const std::int64_t asked = now();
            // The inner wait gets an empty stop token, because the real one has already fired and
            // would turn the pause between polls into a busy loop. When the grace time is over the
            // child is killed and then waited for, so no zombie is left.
            while (!child->try_wait()) {
                if (now() - asked >= KILL_GRACE_MS) {
                    child->kill();
                    (void)child->wait();
                    break;
                }
                (void)wait(std::stop_token{}, EXIT_POLL_MS);
            }
            record.remove();
            break;
        }

        record.remove();
        // The order counts: a process left in the child's group could hold the pipe open and keep
        // join waiting. Joining before the message is built also makes sure that the last lines of
        // output are in the slots.
        child.reset();
        if (reader.joinable()) reader.join();
        // A run longer than LONG_RUN_MS clears the count, so one crash after hours of work gets
        // the shortest pause again, while quick crashes in a row keep lengthening it.
        if (now() - started > LONG_RUN_MS) failures = 0;
        // From the most to the least telling: an explained cause, then the newest line of output,
        // then the exit status alone.
        std::string message;
        if (auto explained = slots->explained())
            message = std::move(*explained);
        else if (auto newest = slots->newest())
            message = i18n::text(fmt::format("{} zakończył pracę: {}", name, *newest),
                                 fmt::format("{} stopped: {}", name, *newest));
        else
            message = i18n::text(fmt::format("{} zakończył pracę ({}).", name, ended->text()),
                                 fmt::format("{} stopped ({}).", name, ended->text()));
        publish(State::failed, std::move(message), *path);
        pause();
    }
    // Reached on every regular way out of the loop, so off is the last status after a stop.
    publish(State::off);
}

// Absent limits are fine for either tool, present ones for a rotor only. From -180 to 540 passes
// with a span of exactly 720, while -360 to 720 fails with 1080, although each end is allowed by
// itself. Equal limits are refused.
bool valid_limits(const Spec& spec) {
    if (!spec.limits) return true;
    const int minimum = spec.limits->first, maximum = spec.limits->second;
    return spec.tool == Tool::rotor && maximum - minimum <= 720 && maximum <= 720 && minimum < maximum &&
           minimum >= -360;
}

}  // namespace

void set(base::Held<DaemonStatus>& status, DaemonStatus next, const StatusCallback& callback) {
    // The comparison and the replacement happen in one update, whose result tells whether anything
    // changed. The callback runs after it returns, so it may read the status itself.
    const bool changed = status.update([&](DaemonStatus& current) {
        if (current == next) return false;
        current = std::move(next);
        return true;
    });
    if (changed && callback) {
        try {
            callback();
        } catch (...) {
            // A signal of change must never end the supervision.
        }
    }
}

// Turns a line of the daemon's output into advice for the user, or nullopt when it is not about
// the port or the device. Matching is done on a lower-case copy, but the line is shown with its
// own spelling.
std::optional<std::string> explain(std::string_view line, std::string_view device) {
    const std::string lower = ascii_lower(line);
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    // Hamlib 4.5 says "main: bind error - no available interface" when the port is taken.
    if (has("address already in use") || (has("bind") && (has("fail") || has("error"))))
        return i18n::text("Port TCP jest już zajęty przez inny program.",
                          "The TCP port is already taken by another program.");
    // The causes below count only in a line about a failed opening; "permission denied" elsewhere
    // stays unexplained. An opening failure that fits none of them is reported with the line
    // itself.
    if (!has("unable to open") && !has("open failed")) return std::nullopt;
    if (has("permission denied"))
        return i18n::text(
            fmt::format("Brak dostępu do portu {}. Dodaj się do grupy dialout (sudo usermod -aG dialout $USER) i "
                        "zaloguj ponownie.",
                        device),
            fmt::format("No access to port {}. Add yourself to the dialout group (sudo usermod -aG dialout $USER) "
                        "and log in again.",
                        device));
    if (has("no such file") || has("cannot find the file"))
        return i18n::text(fmt::format("Nie ma portu {}. Czy radio jest włączone i podłączone kablem?", device),
                          fmt::format("There is no port {}. Is the device switched on and connected?", device));
    if (has("busy") || has("access is denied"))
        return i18n::text(
            fmt::format("Port {} jest zajęty przez inny program, np. WSJT-X albo program producenta.", device),
            fmt::format("Port {} is taken by another program, e.g. WSJT-X or the maker's software.", device));
    const std::string_view shown = unicode::trim(line);
    return i18n::text(fmt::format("Nie można otworzyć portu {}: {}", device, shown),
                      fmt::format("Cannot open port {}: {}", device, shown));
}

// Counts characters, not bytes, so the cut never splits a valid UTF-8 sequence. For "aéb" and 2
// characters the loop passes a and both bytes of é, then breaks at b with i at 3. A shorter line
// is returned whole. The result points into the line and must not outlive it.
std::string_view first_characters(std::string_view line, std::size_t characters) noexcept {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < line.size(); ++i) {
        // A lead byte (not 10xxxxxx) begins the next character.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && seen++ == characters) break;
    }
    return line.substr(0, i);
}

Daemon::Daemon(Spec spec, std::jthread thread) noexcept : spec_(std::move(spec)), thread_(std::move(thread)) {}

Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        // The daemon held so far has to end first: assigning over a running jthread would also
        // stop and join it, but only after spec_ already described the new one.
        stop();
        spec_ = std::move(other.spec_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Daemon::~Daemon() { stop(); }

// Checks everything before the thread exists, so a bad spec throws here and never reaches the
// status. Failing to create the thread is turned into the program's own Error.
Daemon Daemon::start(Spec spec, base::Held<DaemonStatus> status, StatusCallback callback, Options options) {
    check(spec.launch);
    if (!valid_limits(spec)) throw Error(i18n::text("nieprawidłowe granice obrotu rotora", "invalid rotor limits"));
    auto supervision = std::make_shared<Supervision>();
    supervision->spec = spec;
    supervision->status = std::move(status);
    supervision->callback = std::move(callback);
    supervision->timing = options.timing.filled();
    supervision->records = std::move(options.records);
    if (options.search) {
        supervision->folders = std::move(*options.search);
    } else {
        // PATH is read once, on the caller's thread; the supervisor searches the same folders for
        // its whole life.
        const char* path = std::getenv("PATH");
        supervision->folders = search_folders(spec.folder, path ? std::optional<std::string>(path) : std::nullopt);
    }
    const char* thread_name = spec.tool == Tool::rig ? "kelvorn-rigctld" : "kelvorn-rotctld";
    try {
        std::jthread thread([supervision, thread_name](std::stop_token stop) {
            base::name_thread(thread_name);
            try {
                supervision->run(stop);
            } catch (...) {
                // Nothing it runs should throw; if something does, the daemon
                // has been ended on the way out and the status says so.
                try {
                    supervision->publish(State::off);
                } catch (...) {
                }
            }
        });
        // The spec can be moved now, because the supervision was given its own copy before the
        // thread started.
        return Daemon(std::move(spec), std::move(thread));
    } catch (const std::system_error& e) {
        throw Error(e.code().message());
    }
}

// Blocks until the supervisor has ended its child and published off. Calling it again, or on a
// moved-from Daemon, does nothing. It must not run on the supervising thread, which would be
// joining itself; on_own_thread tells.
void Daemon::stop() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

// Asks for the stop without waiting, so it also works from the status callback, where stop()
// cannot. The detached thread still ends the child and publishes off, and the destructor then
// finds nothing to join.
void Daemon::release() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.detach();
}

// True inside a status callback made by the supervisor, where release() has to take the place of
// stop().
bool Daemon::on_own_thread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }

}  // namespace kelvorn::hamlib
