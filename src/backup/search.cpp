// Finding pairs under a folder, pruning one logbook folder, and sweeping the
// temporary files killed writes left in the layout.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"

namespace kelvorn::backup {

namespace fs = std::filesystem;

namespace {

constexpr int SEARCH_DEPTH = 3;

bool is_backup_name(const fs::path& path) { return path.extension() == ".kelvorn"; }

void walk(const fs::path& folder, int depth, std::vector<Found>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            if (depth > 0) walk(path, depth - 1, out);
            continue;
        }
        if (type_ec || !is_backup_name(path)) continue;
        // The page names a found file by its text: a path that is not UTF-8
        // would reach it replaced, and come back naming another file or none.
        if (!base::valid_utf8(path.native())) continue;
        std::optional<Manifest> m = manifest_of(path);
        if (!m) continue;
        out.push_back(Found{path.native(), path, m->collection, std::move(m->logbook), m->device,
                            std::move(m->device_name), m->created_at, m->contacts});
    }
}

}  // namespace

std::vector<Found> find(const fs::path& folder) noexcept {
    std::vector<Found> out;
    try {
        walk(folder, SEARCH_DEPTH, out);
    } catch (...) {
        // Out of memory part way: what was found so far is still an answer.
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Found& a, const Found& b) { return a.created_at > b.created_at; });
    return out;
}

void prune(const fs::path& logbook_folder, const base::Uuid& collection, const base::Uuid& device,
           const fs::path& written) noexcept {
    try {
        struct Own {
            fs::path path;
            std::string name;
            std::int64_t created_at;
        };
        std::vector<Own> own;
        std::error_code ec;
        fs::directory_iterator it(logbook_folder, ec);
        if (ec) return;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            if (!is_backup_name(path)) continue;
            const std::optional<Manifest> m = manifest_of(path);
            if (!m || m->collection != collection || m->device != device) continue;
            own.push_back(Own{path, path.filename().native(), m->created_at});
        }
        // Newest by the signed time, not by the name: the name's local time
        // goes back at the autumn clock change and with a move west, and a
        // pair written then must not be the one that goes.
        std::sort(own.begin(), own.end(), [](const Own& a, const Own& b) {
            if (a.created_at != b.created_at) return a.created_at > b.created_at;
            return a.name > b.name;
        });
        // The pair just written counts among the kept whatever its time (a
        // clock set back): its record names it.
        if (!written.empty()) {
            const auto just = std::find_if(own.begin(), own.end(), [&](const Own& o) {
                return o.name == written.filename().native();
            });
            if (just != own.end()) std::rotate(own.begin(), just, just + 1);
        }
        for (std::size_t i = KEPT_PAIRS; i < own.size(); ++i) {
            fs::path twin = own[i].path;
            twin.replace_extension("adi");
            fs::remove(twin, ec);
            fs::remove(own[i].path, ec);
        }
    } catch (...) {
        // Pruning is tidying: a failure leaves more pairs than needed, never fewer.
    }
}

namespace {

// The folders one level below `folder`, symbolic links not followed: the
// sweep removes files, so it never walks out of the layout.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
    }
    return out;
}

void sweep_logbook_folder(const fs::path& folder, std::int64_t now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!base::is_left_temporary(name, ".kelvorn") && !base::is_left_temporary(name, ".adi")) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtim.tv_sec >= now - LEFT_TEMPORARY_SECONDS) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace

void sweep(const fs::path& folder, std::int64_t now) noexcept {
    try {
        for (const fs::path& device : subfolders(folder / "kelvorn"))
            for (const fs::path& logbook : subfolders(device)) sweep_logbook_folder(logbook, now);
    } catch (...) {
        // Tidying: what is left stays for the next pass.
    }
}

}  // namespace kelvorn::backup
