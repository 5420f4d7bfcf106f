#include "base/file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::base {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ERRNO_MARKER = "errno:";

int system_rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int system_link(int from_dir, const char* from, int to_dir, const char* to) {
    return ::linkat(from_dir, from, to_dir, to, 0);
}

int system_rename(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}

int system_fsync(int fd) { return ::fsync(fd); }

int system_unlink(int dir, const char* name) { return ::unlinkat(dir, name, 0); }

constexpr MoveCalls SYSTEM_CALLS{system_rename_no_replace, system_link, system_rename, system_fsync, system_unlink};

std::atomic<const MoveCalls*> installed_calls{nullptr};

// The calls in force: those put in place for a test, each missing one the system's.
MoveCalls move_calls() noexcept {
    const MoveCalls* installed = installed_calls.load(std::memory_order_acquire);
    if (installed == nullptr) return SYSTEM_CALLS;
    MoveCalls calls = *installed;
    if (calls.rename_no_replace == nullptr) calls.rename_no_replace = SYSTEM_CALLS.rename_no_replace;
    if (calls.link == nullptr) calls.link = SYSTEM_CALLS.link;
    if (calls.rename == nullptr) calls.rename = SYSTEM_CALLS.rename;
    if (calls.fsync == nullptr) calls.fsync = SYSTEM_CALLS.fsync;
    if (calls.unlink == nullptr) calls.unlink = SYSTEM_CALLS.unlink;
    return calls;
}

}  // namespace

bool not_created(const Error& error) noexcept {
    const std::string_view marker = error.marker();
    return marker.starts_with(FILE_NOT_CREATED_MARKER) &&
           (marker.size() == FILE_NOT_CREATED_MARKER.size() || marker[FILE_NOT_CREATED_MARKER.size()] == ';');
}

std::optional<int> system_error_of(const Error& error) noexcept {
    std::string_view rest = error.marker();
    if (not_created(error)) rest.remove_prefix(std::min(rest.size(), FILE_NOT_CREATED_MARKER.size() + 1));
    if (!rest.starts_with(ERRNO_MARKER)) return std::nullopt;
    rest.remove_prefix(ERRNO_MARKER.size());
    if (rest.empty()) return std::nullopt;
    int n = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9' || n > 100000) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

namespace {

// A path is bytes, a message is UTF-8 (it ends up in JSON for the front end):
// bytes that are not UTF-8 are shown as U+FFFD.
std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

// What the user asked for (write, create, read) and on which path: every
// failure message starts from it.
struct JobVerb {
    std::string_view pl;
    std::string_view en;
};
constexpr JobVerb JOB_WRITE{"zapisać", "write"};
constexpr JobVerb JOB_CREATE{"utworzyć", "create"};
constexpr JobVerb JOB_READ{"odczytać", "read"};
// What was done when only the folder could not be flushed.
constexpr JobVerb JOB_WRITTEN{"został zapisany", "written"};
constexpr JobVerb JOB_CREATED{"został utworzony", "created"};

struct Job {
    JobVerb verb;
    const fs::path& path;

    std::string head(std::string_view what) const {
        return i18n::format("nie można {} `{}`: {}", "could not {} `{}`: {}", i18n::english() ? verb.en : verb.pl,
                            shown(path), what);
    }
    static std::string with_cause(std::string head, int err) { return head + ": " + i18n::system_text(err); }

    [[noreturn]] void fail(std::string_view what) const { throw Error(head(what)); }
    [[noreturn]] void fail_errno(std::string_view what, int err) const {
        throw Error(with_cause(head(what), err), std::string(ERRNO_MARKER) + std::to_string(err));
    }
    // Before any byte was written: nothing was made.
    [[noreturn]] void fail_not_created(std::string_view what) const {
        throw Error(head(what), std::string(FILE_NOT_CREATED_MARKER));
    }
    [[noreturn]] void fail_not_created(std::string_view what, int err) const {
        throw Error(with_cause(head(what), err),
                    std::string(FILE_NOT_CREATED_MARKER) + ";" + std::string(ERRNO_MARKER) + std::to_string(err));
    }
};

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for the callers that must see close's verdict.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

struct Place {
    Fd folder;
    std::string name;  // the last component, looked up in `folder`
};

// Every later step works relative to the folder's descriptor, so the temporary
// file, the rename and the fsync all meet the same folder even if the path's
// parents are moved meanwhile.
Place open_place(const Job& job) {
    const fs::path name = job.path.filename();
    if (name.empty() || name == "." || name == "..") job.fail_not_created(i18n::text("ścieżka nie wskazuje pliku", "the path does not name a file"));
    fs::path folder = job.path.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) job.fail_not_created(i18n::text("nie można otworzyć jego folderu", "could not open its folder"), errno);
    return {Fd(fd), name.native()};
}

// A uniquely named file beside the target that removes itself unless released:
// whatever fails before the final rename or link leaves nothing behind.
class TempFile {
public:
    // `exact`: the file gets exactly `mode`, whatever the umask.
    TempFile(const Job& job, const Place& place, ::mode_t mode, bool exact = false)
        : job_(job), folder_(place.folder.get()) {
        // The target's name is kept short enough that the temporary name stays
        // within NAME_MAX; the leading dot keeps it out of ordinary listings.
        const std::string stem = place.name.substr(0, 100);
        for (int attempt = 0;; ++attempt) {
            std::string candidate = "." + stem + "." + Uuid::v4().to_string() + ".tmp";
            const int fd = ::openat(folder_, candidate.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd >= 0) {
                // Owner-only files get exactly their bits whatever the umask (a
                // umask of 0200 would leave a package unreadable); a wider mode
                // still goes through the umask.
                if ((exact || (mode & 077) == 0) && ::fchmod(fd, mode) != 0) {
                    const int err = errno;
                    ::close(fd);
                    move_calls().unlink(folder_, candidate.c_str());
                    job.fail_errno(i18n::text("nie można ustawić uprawnień pliku tymczasowego", "could not set the temporary file's mode"), err);
                }
                fd_.reset(fd);
                name_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST || attempt == 3)
                job.fail_not_created(i18n::text("nie można utworzyć pliku tymczasowego w jego folderze", "could not create a temporary file in its folder"), errno);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!name_.empty()) move_calls().unlink(folder_, name_.c_str());
    }

    const std::string& name() const noexcept { return name_; }

    void write_all_and_sync(std::string_view bytes) {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_.get(), p, left < (1u << 30) ? left : (1u << 30));
            if (n < 0) {
                if (errno == EINTR) continue;
                job_.fail_errno(i18n::text("zapis pliku tymczasowego nie powiódł się", "writing the temporary file failed"), errno);
            }
            if (n == 0) job_.fail_errno(i18n::text("zapis pliku tymczasowego nie powiódł się", "writing the temporary file failed"), EIO);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (move_calls().fsync(fd_.get()) != 0) job_.fail_errno(i18n::text("utrwalenie pliku tymczasowego na dysku nie powiodło się", "fsync of the temporary file failed"), errno);
        // On Linux a failed close still frees the descriptor; an error here (EIO on
        // network file systems) means the data may be lost, so it is not ignored.
        if (fd_.close() != 0) job_.fail_errno(i18n::text("zamknięcie pliku tymczasowego nie powiodło się", "closing the temporary file failed"), errno);
    }

    // The temporary name no longer needs removing (it was renamed away).
    void release() noexcept { name_.clear(); }

private:
    const Job& job_;
    int folder_;
    Fd fd_;
    std::string name_;
};

// 0, or the errno of a failed fsync of the folder that is more than "not supported".
int folder_sync_error(int folder) {
    if (move_calls().fsync(folder) == 0) return 0;
    const int err = errno;
    return err == EINVAL || err == ENOTSUP ? 0 : err;
}

// After the file stands at its name: a failure says so, and carries the marker
// that keeps callers from taking the file for missing.
void sync_placed(const Job& job, const JobVerb& done, const Place& place) {
    if (const int err = folder_sync_error(place.folder.get()); err != 0)
        throw Error(i18n::format("plik `{}` {}, ale utrwalenie jego folderu na dysku nie powiodło się: {}",
                                 "`{}` was {}, but fsync of its folder failed: {}", shown(job.path),
                                 i18n::english() ? done.en : done.pl, i18n::system_text(err)),
                    std::string(FILE_NOT_DURABLE_MARKER));
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace


void write_file_atomic(const fs::path& path, std::string_view bytes, ::mode_t mode) {
    const Job job{JOB_WRITE, path};
    const Place place = open_place(job);
    TempFile temp(job, place, mode);
    temp.write_all_and_sync(bytes);
    if (move_calls().rename(place.folder.get(), temp.name().c_str(), place.folder.get(), place.name.c_str()) != 0)
        job.fail_errno(i18n::text("nie można umieścić nowego pliku na miejscu", "could not put the new file in place"), errno);
    temp.release();
    sync_placed(job, JOB_WRITTEN, place);
}

void write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, ::mode_t mode) {
    write_file_atomic(path, as_chars(bytes), mode);
}

ChosenWrite write_chosen_file(const fs::path& path, std::string_view bytes) {
    ChosenWrite out{path, std::nullopt};
    std::error_code ec;
    // Along the chain of links, to a file not made yet too; as many as the
    // system follows (MAXSYMLINKS).
    for (int hops = 0; fs::is_symlink(fs::symlink_status(out.written, ec)); ++hops) {
        if (hops == 40) Job{JOB_WRITE, path}.fail_not_created(i18n::text("nie można podążyć za jego dowiązaniem symbolicznym", "could not follow its symbolic link"), ELOOP);
        const fs::path target = fs::read_symlink(out.written, ec);
        if (ec) Job{JOB_WRITE, path}.fail_not_created(i18n::text("nie można podążyć za jego dowiązaniem symbolicznym", "could not follow its symbolic link"), ec.value());
        out.written = (target.is_absolute() ? target : out.written.parent_path() / target).lexically_normal();
    }
    const Job job{JOB_WRITE, out.written};
    const Place place = open_place(job);
    struct stat st {};
    const bool existing = ::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode);
    TempFile temp(job, place, existing ? st.st_mode & 07777 : 0644, existing);
    temp.write_all_and_sync(bytes);
    if (move_calls().rename(place.folder.get(), temp.name().c_str(), place.folder.get(), place.name.c_str()) != 0)
        job.fail_errno(i18n::text("nie można umieścić nowego pliku na miejscu", "could not put the new file in place"), errno);
    temp.release();
    if (const int err = folder_sync_error(place.folder.get()); err != 0)
        out.warning = fmt::format("`{}` was written, but fsync of its folder failed: {}", shown(out.written),
                                  std::system_category().message(err));
    return out;
}

void create_new_file(const fs::path& path, std::string_view bytes, ::mode_t mode, FolderSync sync) {
    const Job job{JOB_CREATE, path};
    const Place place = open_place(job);
    TempFile temp(job, place, mode);
    temp.write_all_and_sync(bytes);
    const NoReplaceMove moved =
        move_no_replace(place.folder.get(), temp.name().c_str(), place.folder.get(), place.name.c_str());
    if (moved.error == EEXIST)
        throw Error(i18n::format("nie można utworzyć `{}`: już istnieje", "could not create `{}`: it already exists", shown(path)),
                    std::string(FILE_EXISTS_MARKER));
    if (moved.error != 0) job.fail_errno(i18n::text("nie można umieścić nowego pliku na miejscu", "could not put the new file in place"), moved.error);
    // The file is complete at its name from here on. A second name the link
    // fallback could not remove is one of the program's temporary names, which
    // the sweep of the folder takes later; removing the target instead would
    // undo a write that succeeded.
    temp.release();
    if (sync == FolderSync::now) sync_placed(job, JOB_CREATED, place);
}

NoReplaceMove move_no_replace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    const MoveCalls calls = move_calls();
    NoReplaceMove out;
    if (calls.rename_no_replace(from_dir, from, to_dir, to) == 0) return out;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
        out.error = err;
        return out;
    }
    // A new link fails where the name exists, so it never replaces either.
    if (calls.link(from_dir, from, to_dir, to) != 0) {
        out.error = errno;
        return out;
    }
    if (calls.unlink(from_dir, from) != 0) out.old_name_error = errno;
    return out;
}

namespace {
MoveCalls testing_calls{};
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    return move_calls().rename(from_dir, from, to_dir, to);
}

MoveCallsForTesting::MoveCallsForTesting(const MoveCalls& calls) {
    const MoveCalls* before = installed_calls.load(std::memory_order_acquire);
    previous_ = before != nullptr ? *before : SYSTEM_CALLS;
    testing_calls = calls;
    installed_calls.store(&testing_calls, std::memory_order_release);
}

MoveCallsForTesting::~MoveCallsForTesting() {
    testing_calls = previous_;
}

MoveCalls MoveCallsForTesting::system() noexcept { return SYSTEM_CALLS; }

void create_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, ::mode_t mode, FolderSync sync) {
    create_new_file(path, as_chars(bytes), mode, sync);
}

void sync_folder(const fs::path& folder) {
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw Error(i18n::format("nie można otworzyć folderu `{}`: {}", "could not open the folder `{}`: {}", shown(folder),
                                 i18n::system_text(errno)),
                    std::string(FILE_NOT_DURABLE_MARKER));
    if (const int err = folder_sync_error(fd.get()); err != 0)
        throw Error(i18n::format("nie można utrwalić folderu `{}` na dysku: {}", "could not flush the folder `{}` to disk: {}",
                                 shown(folder), i18n::system_text(err)),
                    std::string(FILE_NOT_DURABLE_MARKER));
}

bool is_left_temporary(std::string_view name, std::string_view target_suffix) {
    // "." + target + "." + 36-character UUID + ".tmp"
    constexpr std::size_t UUID_TEXT = 36;
    constexpr std::string_view TAIL = ".tmp";
    if (name.size() < 1 + target_suffix.size() + 1 + UUID_TEXT + TAIL.size() + 1) return false;
    if (name.front() != '.' || !name.ends_with(TAIL)) return false;
    name.remove_suffix(TAIL.size());
    const std::string_view uuid = name.substr(name.size() - UUID_TEXT);
    // As Uuid::to_string writes it: hyphenated lowercase.
    for (std::size_t i = 0; i < UUID_TEXT; ++i) {
        const char c = uuid[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    name.remove_suffix(UUID_TEXT);
    if (!name.ends_with('.')) return false;
    name.remove_suffix(1);
    // The leading dot, then a target name that is more than the suffix.
    return name.size() > 1 + target_suffix.size() && name.ends_with(target_suffix);
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    const Job job{JOB_READ, path};
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
    // before the regular-file check below could refuse it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) job.fail_errno(i18n::text("nie można go otworzyć", "could not open it"), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) job.fail_errno(i18n::text("nie można odczytać jego atrybutów", "could not read its attributes"), errno);
    if (!S_ISREG(st.st_mode)) job.fail(i18n::text("to nie jest zwykły plik", "it is not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto too_large = [&] {
        throw Error(i18n::format("nie można odczytać `{}`: plik ma ponad {} bajtów",
                                 "could not read `{}`: it is larger than the limit of {} bytes",
                                shown(path), max_bytes),
                    std::string(FILE_TOO_LARGE_MARKER));
    };
    if (size > max_bytes) too_large();

    // One byte beyond the cap is asked for, so a file that grew since fstat is
    // caught rather than silently cut.
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::string out;
    out.resize(static_cast<std::size_t>(size) < limit ? static_cast<std::size_t>(size) + 1 : limit);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() >= limit) break;
            out.resize(std::min(limit, out.size() * 2 + 4096));
        }
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            job.fail_errno(i18n::text("odczyt nie powiódł się", "reading it failed"), errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) too_large();
    out.resize(used);
    return out;
}

std::string shown_path(const fs::path& path) { return shown(path); }

}  // namespace kelvorn::base
