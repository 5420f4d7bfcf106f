/*
 * Keeps one small file per tool and port that says which process runs there, as "pid start". A
 * file lock tells a live record from a leftover: the writer holds it for as long as its HeldRecord
 * is open, and the system drops it when the descriptor closes, also after a crash. A later start
 * takes an unlocked record with take_leftover_record and asks own_leftover whether that process is
 * still the same daemon. The start time guards against a pid that was given to another process
 * since.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/core.h>

#include "base/file.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "hamlib/hamlib.hpp"

namespace kelvorn::hamlib {

namespace {

// A small file of /proc, read whole; empty when it cannot be read.
std::string proc_file(std::uint32_t pid, const char* name) {
    // Read to the end of the stream, since /proc files report no useful size.
    std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
    if (!in) return {};
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.size() > 65'536 ? std::string() : text;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12x", "12 " and a trailing newline are all refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The record "pid start" as written, or none.
std::optional<Record> parse_record(std::string_view text) {
    // "4711 98765" splits into pid 4711 and start 98765; a second blank stays in the start and
    // makes it unreadable.
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto pid = number<std::uint32_t>(text.substr(0, blank));
    const auto started = number<std::uint64_t>(text.substr(blank + 1));
    if (!pid || !started || *pid == 0) return std::nullopt;
    return Record{*pid, *started};
}

// The whole (small) file behind `fd`, read from its start.
std::optional<std::string> read_fd(int fd) {
    std::string text;
    char buffer[256];
    for (off_t at = 0;;) {
        // pread leaves the descriptor's own offset alone, so the record can be read again at any
        // time.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // A file of 256 bytes still passes; a longer one is no record of ours and is refused
        // whole.
        if (text.size() > 256) return std::nullopt;
        at += n;
    }
}

// Whether `fd` is still the file at `path` (not replaced or removed since).
bool stands_at(int fd, const std::filesystem::path& path) {
    // Device and inode together name a file, and an inode is not reused while `fd` keeps it open.
    // lstat makes a link at `path` count as a different file.
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// The record file at `path`, opened (never through a link) and locked without
// waiting; -1 when it is missing or a live holder has it.
int lock_record(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::filesystem::path record_folder(const std::filesystem::path& data_folder) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Without a runtime folder the records lie beside the data, where no digest is needed to tell
    // data folders apart.
    if (!runtime || !*runtime) return data_folder / "run";
    // One name for one folder, however the path was written.
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(data_folder, ec);
    // Each fallback asks less of the file system; the last works on the text of the path alone.
    if (ec) resolved = std::filesystem::absolute(data_folder, ec).lexically_normal();
    if (ec) resolved = data_folder.lexically_normal();
    // "/a/b/" has an empty last name and would hash differently from "/a/b"; the root is left as
    // it is.
    if (resolved.filename().empty() && resolved.has_relative_path()) resolved = resolved.parent_path();
    const std::string digest = crypto::hash_bytes(resolved.string()).substr(0, 32);
    return std::filesystem::path(runtime) / "kelvorn" / digest;
}

bool private_folder(const std::filesystem::path& folder) noexcept {
    // The runtime folder's own "kelvorn" folder is made the same way; only the
    // records' folder itself must pass the checks.
    const std::filesystem::path parent = folder.parent_path();
    // The result is ignored because a parent that is still missing makes the next mkdir fail.
    if (!parent.empty() && parent != folder) (void)::mkdir(parent.c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat, so a link to a folder is refused even when its target would pass.
    if (::lstat(folder.c_str(), &st) != 0) return false;
    // 0700 passes and 0750 does not: group and others may have no rights at all, and the folder
    // must belong to the effective user.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::filesystem::path record_path(const std::filesystem::path& folder, Tool tool, std::uint16_t port) {
    return folder / fmt::format("{}-{}.pid", program(tool), port);
}

std::optional<std::uint64_t> start_time(std::uint32_t pid) noexcept {
    try {
        struct stat st {};
        // A process of another user reads as none, so its pid can never match a record.
        if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
        const std::string stat = proc_file(pid, "stat");
        // The name in parentheses may hold blanks and parentheses of its own.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::string_view rest = std::string_view(stat).substr(close + 1);
        // Field 22 is the 20th after the name (fields 3, 4, ...).
        for (int field = 3;; ++field) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            const std::size_t end = rest.find(' ');
            const std::string_view word = rest.substr(0, end);
            if (word.empty()) return std::nullopt;
            if (field == 22) return number<std::uint64_t>(word);
            if (end == std::string_view::npos) return std::nullopt;
            rest.remove_prefix(end);
        }
    } catch (...) {
        return std::nullopt;
    }
}

HeldRecord::HeldRecord(int fd, std::filesystem::path path, std::uint32_t pid) noexcept
    : fd_(fd), path_(std::move(path)), pid_(pid) {}

// The source gives up its descriptor, so one object alone closes it and ends the lock.
HeldRecord::HeldRecord(HeldRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), pid_(other.pid_) {}

HeldRecord& HeldRecord::operator=(HeldRecord&& other) noexcept {
    if (this != &other) {
        // The record held so far is let go first; its file stays behind, unlocked, as a leftover.
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        pid_ = other.pid_;
    }
    return *this;
}

HeldRecord::~HeldRecord() { release(); }

void HeldRecord::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void HeldRecord::remove() noexcept {
    if (fd_ < 0) return;
    try {
        const std::optional<std::string> text = read_fd(fd_);
        const std::optional<Record> record = text ? parse_record(*text) : std::nullopt;
        // Removed only while it still names this pid and is still the file at the path; a newer
        // record put there stays. The unlink comes before release(), while the lock still keeps
        // take_leftover_record away.
        if (record && record->pid == pid_ && stands_at(fd_, path_)) ::unlink(path_.c_str());
    } catch (...) {
        // Left in place: unlocked, the next start judges it.
    }
    release();
}

// Answers an empty HeldRecord when any step fails, so a caller learns of failure by that and not
// by an exception.
HeldRecord write_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port,
                        std::uint32_t pid) noexcept {
    try {
        const std::optional<std::uint64_t> started = start_time(pid);
        if (!started || !private_folder(folder)) return {};
        const std::filesystem::path path = record_path(folder, tool, port);
        // Locked before it takes the record's name, so it is never seen unheld.
        const std::filesystem::path temporary =
            folder / fmt::format(".{}.{}.tmp", path.filename().string(), base::Uuid::v4().to_string());
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        // From here `held` owns the descriptor, and every way out but the successful return closes
        // it.
        HeldRecord held(fd, path, pid);
        const std::string text = fmt::format("{} {}", pid, *started);
        // The order matters: lock, write, flush, then rename. A reader of the final name thus
        // finds a whole record, and a short write counts as a failure. The rename replaces an
        // older record of the same port.
        const bool written = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                             ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             ::fsync(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
        if (!written) {
            ::unlink(temporary.c_str());
            return {};
        }
        return held;
    } catch (...) {
        return {};
    }
}

std::optional<Record> read_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept {
    try {
        if (!private_folder(folder)) return std::nullopt;
        // Read without the lock, so a record can be looked at while its daemon runs.
        return parse_record(base::read_file(record_path(folder, tool, port), 256));
    } catch (...) {
        return std::nullopt;
    }
}

bool record_held(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept {
    try {
        const std::filesystem::path path = record_path(folder, tool, port);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        // A shared lock is refused by the writer's exclusive one but not by another caller asking
        // the same question. Failures other than EWOULDBLOCK count as not held.
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    } catch (...) {
        return false;
    }
}

std::optional<Record> take_leftover_record(const std::filesystem::path& folder, Tool tool,
                                           std::uint16_t port) noexcept {
    try {
        if (!private_folder(folder)) return std::nullopt;
        const std::filesystem::path path = record_path(folder, tool, port);
        const int fd = lock_record(path);
        if (fd < 0) return std::nullopt;
        std::optional<Record> record;
        // Replaced while it was being locked: a fresh record, held by its writer.
        if (stands_at(fd, path)) {
            const std::optional<std::string> text = read_fd(fd);
            record = text ? parse_record(*text) : std::nullopt;
            // Unlinked under the lock, so of several callers one gets the record; the others fail
            // to lock it or find that it no longer stands at the path. Text that does not parse is
            // left in place.
            if (record) ::unlink(path.c_str());
        }
        ::close(fd);
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

// Looks at neither lock nor content, unlike HeldRecord::remove; a missing file is no error.
void remove_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept {
    std::error_code ignored;
    std::filesystem::remove(record_path(folder, tool, port), ignored);
}

bool own_leftover(const Record& record, Tool tool, std::uint16_t port) noexcept {
    try {
        // A process that is gone gives no start time, which never equals the recorded one.
        if (start_time(record.pid) != record.start_time) return false;
        const std::string cmdline = proc_file(record.pid, "cmdline");
        std::vector<std::string_view> argv;
        // Arguments are separated by NUL bytes: "a\0--port=4532\0" gives two, the last NUL adding
        // no empty one.
        for (std::string_view rest = cmdline; !rest.empty();) {
            const std::size_t nul = rest.find('\0');
            argv.push_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
        if (argv.empty()) return false;
        const std::string_view first = argv.front();
        const std::size_t slash = first.rfind('/');
        // Only the last part of the path is compared, so the folder the program was started from
        // does not matter.
        if (first.substr(slash == std::string_view::npos ? 0 : slash + 1) != program(tool)) return false;
        const std::string port_argument = fmt::format("--port={}", port);
        bool has_port = false, has_address = false;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            has_port = has_port || argv[i] == port_argument;
            has_address = has_address || argv[i] == "--listen-addr=127.0.0.1";
        }
        // Both arguments must match whole: "--port=45321" does not pass for port 4532.
        return has_port && has_address;
    } catch (...) {
        return false;
    }
}

}  // namespace kelvorn::hamlib
