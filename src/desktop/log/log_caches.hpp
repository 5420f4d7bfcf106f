#pragma once
// The log family's runtime state in one facade: the log cache value the last
// refresh published, what the log view built last, the "Plik" marks and the
// reference directories' code sets. Reading and refreshing them needs the
// facade's store and is its members (log_cache.cpp, marks.cpp, view_cells.cpp).
//
// Locking: the full-load mutex is held across a whole full load, and the
// catalog mutex across a directory's read and build, so that each is done
// once; others wait and then take the result. The log mutex is held only to
// copy or replace the published value.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "desktop/log/log_cache.hpp"

namespace kelvorn::desktop {

class FileMarks;

// The code set of one reference directory: its normalized codes (White_Space
// trimmed, fully upper-cased) to their retired flag, and the directory's
// source text. Shared read-only by every holder.
struct CatalogCodes {
    std::string source;
    std::unordered_map<std::string, bool> codes;
};

class LogCaches {
public:
    // `on_catalog_read` is called each time a reference directory is read for
    // its code set (Seams::on_catalog_read).
    explicit LogCaches(std::function<void()> on_catalog_read);
    LogCaches(const LogCaches&) = delete;
    LogCaches& operator=(const LogCaches&) = delete;

private:
    friend class Desktop;

    mutable std::mutex log_mutex_;
    std::shared_ptr<const LogCache> log_cache_;
    // Held across a full load only: the others wait, then refresh from its result.
    std::mutex full_load_mutex_;
    // Given to every cache value this facade makes.
    const std::shared_ptr<BuiltCells> built_cells_;
    const std::shared_ptr<FileMarks> file_marks_;
    // Directory key -> (summary digest, code set). Entries are only added or replaced.
    std::mutex catalog_mutex_;
    std::map<std::string, std::pair<std::string, std::shared_ptr<const CatalogCodes>>, std::less<>> catalog_cache_;
    std::function<void()> on_catalog_read_;
};

}  // namespace kelvorn::desktop
