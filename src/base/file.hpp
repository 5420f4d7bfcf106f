#pragma once
// Files are written whole or not at all: after a crash or a full disk a reader
// finds either the old contents or the new, never a mixture or a stub. Every
// failure is a kelvorn::Error naming the path and the system's reason.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvorn::base {

// Marker of the error create_new_file throws when the target already exists, so
// a caller can offer another name without reading the message.
inline constexpr std::string_view FILE_EXISTS_MARKER = "file-exists";
// Marker of the error create_new_file and write_file_atomic throw when the new
// file already stands at its name but its folder could not be flushed to disk:
// the write took place, only its survival of a crash is in doubt, so a caller
// never treats the file as missing.
inline constexpr std::string_view FILE_NOT_DURABLE_MARKER = "file-not-durable";
// Marker of the error read_file throws when the file is over its limit, so a
// caller can give its own message for an oversized file.
inline constexpr std::string_view FILE_TOO_LARGE_MARKER = "file-too-large";

// Marker of the errors create_new_file and write_file_atomic throw before any
// byte was written (the folder could not be opened, no temporary file could be
// made there, the path names no file): nothing was made, so a caller may ask for
// another name or folder. A system call's errno follows it (system_error_of).
inline constexpr std::string_view FILE_NOT_CREATED_MARKER = "file-not-created";
bool not_created(const Error& error) noexcept;

// The failures that a system call reported carry the call's errno in their
// marker, so that a caller may show the system's own reason alone: the number,
// or none for a failure of another kind.
std::optional<int> system_error_of(const Error& error) noexcept;

// Whether create_new_file flushes the folder itself, or the caller does once for
// several new names (sync_folder).
enum class FolderSync { now, by_caller };

// Replaces (or creates) `path` with `bytes`: a temporary file beside it, fsync,
// rename over the target, fsync of the folder. The mode is that of a new file,
// so the process umask applies. Once the rename succeeded the write has
// succeeded: a folder that does not support fsync is no failure (sync_folder),
// and any other failure of that fsync is reported with FILE_NOT_DURABLE_MARKER.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       ::mode_t mode = 0644);
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       ::mode_t mode = 0644);

// How write_chosen_file ended: the file written, and the warning of a folder
// that could not be flushed once the file stood at its name.
struct ChosenWrite {
    std::filesystem::path written;        // `path`, or the file its symbolic links lead to
    std::optional<std::string> warning;   // the new text stands; only its survival of a crash is in doubt
};

// write_file_atomic for a file the user chose (an export, a Cabrillo log):
// through a symbolic link to the file it names, which the link keeps naming;
// an existing file keeps its permission bits (a 0600 log stays private);
// and a failure to flush the folder after the rename is no failure, for the
// file holds the new text: it comes back as the warning.
ChosenWrite write_chosen_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` with `bytes`, failing (marker FILE_EXISTS_MARKER) when it
// already exists: a temporary file ".<name>.<uuid>.tmp" beside it, fsync, then
// move_no_replace to the target and (unless the caller does it) fsync of the
// folder. Until the move, whatever fails leaves the temporary name gone and an
// existing target untouched. Once the move succeeded the file is written: a
// temporary second name the link fallback could not remove is left for
// is_left_temporary's sweep, and the folder's fsync fails as in write_file_atomic.
void create_new_file(const std::filesystem::path& path, std::string_view bytes,
                     ::mode_t mode = 0600, FolderSync sync = FolderSync::now);
void create_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     ::mode_t mode = 0600, FolderSync sync = FolderSync::now);

// Flushes `folder` to disk, so that the names made in it survive a crash. Some
// network and shared-folder file systems refuse fsync on a folder (EINVAL,
// ENOTSUP): there it is not supported, which is no failure. Any other failure
// is thrown with FILE_NOT_DURABLE_MARKER.
void sync_folder(const std::filesystem::path& folder);

// Whether `name` (a file name without folder) is one of the temporary names
// create_new_file and write_file_atomic make for a target named like `target_suffix`
// (such as ".kelvorn", for targets of at most 100 bytes): ".<target>.<uuid>.tmp".
// A writer killed midway leaves one behind; a sweep of a folder the program
// owns removes the old ones.
bool is_left_temporary(std::string_view name, std::string_view target_suffix);

// How move_no_replace ended.
struct NoReplaceMove {
    int error = 0;               // 0, or the errno of the failed move (EEXIST: the target exists)
    int old_name_error = 0;      // after the link fallback: the errno of removing the old name
};

// Gives the file `from` (relative to folder descriptor `from_dir`, or AT_FDCWD)
// the name `to` without ever replacing an existing `to`: renameat2 with
// RENAME_NOREPLACE (vfat, exfat, ext4 and CIFS take it; FAT refuses hard links),
// else, where the file system refuses the flag (EINVAL on NFS and FUSE, ENOSYS),
// a hard link followed by removing the old name. Never throws.
NoReplaceMove move_no_replace(int from_dir, const char* from, int to_dir, const char* to) noexcept;

// A plain rename that may replace `to`, through the calls in force (below), so
// that a test can make one of several renames fail. Returns 0, or -1 with errno.
int rename_at(int from_dir, const char* from, int to_dir, const char* to) noexcept;

// The system calls that put a finished file in place: the two move_no_replace
// is made of, the replacing rename of write_file_atomic, the fsync of the
// temporary file and of the folder, and the removal of a temporary name. Tests
// replace them, for the failures a file system they can reach never shows; each
// returns 0, or -1 with errno set, as the system call does. A null member is
// the system call.
struct MoveCalls {
    int (*rename_no_replace)(int from_dir, const char* from, int to_dir, const char* to) = nullptr;
    int (*link)(int from_dir, const char* from, int to_dir, const char* to) = nullptr;
    int (*rename)(int from_dir, const char* from, int to_dir, const char* to) = nullptr;
    int (*fsync)(int fd) = nullptr;
    int (*unlink)(int dir, const char* name) = nullptr;
};

// Puts `calls` in place until destroyed (then the previous ones come back).
// Process-wide: for tests that run one thread through these functions.
class MoveCallsForTesting {
public:
    explicit MoveCallsForTesting(const MoveCalls& calls);
    MoveCallsForTesting(const MoveCallsForTesting&) = delete;
    MoveCallsForTesting& operator=(const MoveCallsForTesting&) = delete;
    ~MoveCallsForTesting();

    // The real calls, for a replacement that fails only sometimes.
    static MoveCalls system() noexcept;

private:
    MoveCalls previous_;
};

// The whole contents of the regular file `path`, refused when larger than
// `max_bytes` (before reading, and again while reading, for a file that grows).
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The path as a message shows it: bytes that are not UTF-8 become U+FFFD.
std::string shown_path(const std::filesystem::path& path);

}  // namespace kelvorn::base
