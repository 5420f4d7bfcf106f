#pragma once
// Failures of the calls that put a finished file in place, as the file systems
// a test cannot reach give them (a network folder that refuses fsync on a
// folder, a disk that fails the flush, a share that keeps a name it was asked
// to remove), put in place through base::MoveCalls for the life of a scope.
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"

namespace kelvorn::test {

struct FileFaults {
    int temporary_fsync = 0;     // errno of the fsync of a temporary file; 0: the real call
    int folder_fsync = 0;        // errno of the fsync of a folder; 0: the real call
    bool no_rename_flag = false; // the no-replace rename is refused (EINVAL), so the link fallback runs
    int temporary_unlink = 0;    // errno of removing a temporary name; 0: the real call
    // The temporary faults hit only temporary files of targets ending so ("" for all).
    std::string target_suffix;

    static FileFaults none() { return {}; }
    static FileFaults temporary_fsync_fails(int err, std::string target_suffix = "") {
        FileFaults f;
        f.temporary_fsync = err;
        f.target_suffix = std::move(target_suffix);
        return f;
    }
    static FileFaults folder_fsync_fails(int err) {
        FileFaults f;
        f.folder_fsync = err;
        return f;
    }
    // A share without the no-replace flag whose removal of the temporary name
    // after the link fails.
    static FileFaults temporary_name_stays(int err) {
        FileFaults f;
        f.no_rename_flag = true;
        f.temporary_unlink = err;
        return f;
    }
};

class FileFaultsScope {
public:
    explicit FileFaultsScope(FileFaults faults) : seam_(install(std::move(faults))) {}
    ~FileFaultsScope() { faults() = std::nullopt; }
    FileFaultsScope(const FileFaultsScope&) = delete;
    FileFaultsScope& operator=(const FileFaultsScope&) = delete;

    // How many temporary names were asked to go and stayed.
    static int kept_names() { return kept(); }

private:
    static std::optional<FileFaults>& faults() {
        static std::optional<FileFaults> f;
        return f;
    }
    static int& kept() {
        static int n = 0;
        return n;
    }
    static base::MoveCalls install(FileFaults f) {
        faults() = std::move(f);
        kept() = 0;
        base::MoveCalls calls;
        calls.rename_no_replace = &rename_no_replace;
        calls.fsync = &fsync;
        calls.unlink = &unlink;
        return calls;
    }
    static bool hits(std::string_view name) { return base::is_left_temporary(name, faults()->target_suffix); }
    static int fail(int err) {
        errno = err;
        return -1;
    }
    static int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
        if (faults()->no_rename_flag) return fail(EINVAL);
        return base::MoveCallsForTesting::system().rename_no_replace(from_dir, from, to_dir, to);
    }
    static int fsync(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (faults()->folder_fsync != 0) return fail(faults()->folder_fsync);
            } else if (faults()->temporary_fsync != 0) {
                char path[PATH_MAX];
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
                if (n > 0) {
                    const std::string_view text(path, static_cast<std::size_t>(n));
                    if (hits(text.substr(text.rfind('/') + 1))) return fail(faults()->temporary_fsync);
                }
            }
        }
        return base::MoveCallsForTesting::system().fsync(fd);
    }
    static int unlink(int dir, const char* name) {
        if (faults()->temporary_unlink != 0 && hits(name)) {
            ++kept();
            return fail(faults()->temporary_unlink);
        }
        return base::MoveCallsForTesting::system().unlink(dir, name);
    }

    base::MoveCallsForTesting seam_;
};

}  // namespace kelvorn::test
