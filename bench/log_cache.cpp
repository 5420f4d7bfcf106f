// The facade's log cache on logbooks of 50,000 and 100,000 imported contacts,
// beside the floor measured in the same run: every row of `SELECT json FROM
// views` parsed into a vector of views in a plain loop.
// Goals: a cold load within 1.5x of the floor; a refresh after one correction
// within 2% of it and one with nothing changed within 0.2%; from 50,000 to
// 100,000 contacts, cold within 2.2x and the refresh within 2.5x; the cold
// load's peak resident size within 1.5x of the floor's and what it keeps after
// the load within 1.2x (each measured in a forked child of its own, since the
// peak size only grows, forked before this process has written or read a
// logbook, so that no freed memory of its own hides what a load takes).
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "model/view.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "imported.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr std::size_t SIZES[] = {50'000, 100'000};
constexpr int RUNS = 3;
constexpr int REFRESHES = 20;

// The resident size now, in kB.
long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// On a connection with the settings every connection of the program has (its
// page cache among them), so that only the work differs.
std::vector<model::QsoView> floor_load(const fs::path& profile) {
    sqlite::Connection conn =
        sqlite::Connection::open(profile / store::DATABASE_FILE, {sqlite::Mode::read_write});
    std::vector<model::QsoView> views;
    sqlite::Statement st = conn.prepare("SELECT json FROM views");
    while (st.step()) views.push_back(model::QsoView::from_text(st.column_text(0)));
    return views;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    std::size_t contacts = 0;
    double floor_ms = 0, cold_ms = 0, changed_ms = 0, unchanged_ms = 0;
    long floor_peak_kb = 0, cold_peak_kb = 0, floor_kept_kb = 0, cold_kept_kb = 0;
};

void write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) _exit(2);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the logbook in a child process, so that this process's heap stays as
// small as it was and the children that measure memory, forked from it, find
// no freed pages of the writing to fill without growing. The secrets the child
// stored come back over a pipe.
void write_logbook(const fs::path& profile, std::size_t count, secure_store::MemorySecureStore& secure) {
    int fds[2];
    if (pipe(fds) != 0) throw Error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        try {
            auto own = std::make_shared<secure_store::MemorySecureStore>();
            store::Store store = store::Store::init_with_secure_store(profile, "bench", true, own);
            std::vector<model::Qso> contacts;
            contacts.reserve(count);
            for (std::size_t i = 0; i < count; ++i) contacts.push_back(bench::imported_contact(i));
            store.create_contacts_with(std::move(contacts), store::quiet);
            for (const base::Uuid& id : own->ids()) {
                const base::SecretBuffer secret = own->read(id);
                const std::uint64_t size = secret.size();
                write_all(fds[1], id.bytes().data(), id.bytes().size());
                write_all(fds[1], &size, sizeof size);
                write_all(fds[1], secret.view().data(), secret.size());
            }
        } catch (const Error& e) {
            std::fprintf(stderr, "%s\n", e.full_message().c_str());
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    for (;;) {
        base::Uuid::Bytes id{};
        std::uint64_t size = 0;
        if (!read_all(fds[0], id.data(), id.size()) || !read_all(fds[0], &size, sizeof size)) break;
        std::string bytes(size, '\0');
        if (!read_all(fds[0], bytes.data(), bytes.size())) break;
        secure.create(base::Uuid(id), base::SecretBuffer(std::string_view(bytes)));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("writing the logbook failed");
}

// Peak and kept sizes of the floor and of a cold load, each in a child forked
// from this process before it has read anything.
void measure_memory(Figures& f, const fs::path& profile, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    const std::size_t count = f.contacts;
    std::tie(f.floor_peak_kb, f.floor_kept_kb) = bench::in_child([&] {
        const long start_peak = peak_kb(), start = resident_kb();
        std::vector<model::QsoView> views = floor_load(profile);
        malloc_trim(0);
        const long kept = resident_kb() - start;
        if (views.size() != count) throw Error("the floor read another count");
        return std::pair<long, long>{peak_kb() - start_peak, kept};
    });
    std::tie(f.cold_peak_kb, f.cold_kept_kb) = bench::in_child([&] {
        const long start_peak = peak_kb(), start = resident_kb();
        auto desktop = desktop::Desktop::with_secure_store(profile, secure);
        std::shared_ptr<const desktop::LogCache> cache;
        {
            store::Store store = desktop->open();
            cache = desktop->log(store);
        }
        malloc_trim(0);
        const long kept = resident_kb() - start;
        if (cache->views->size() != count) throw Error("the cache holds another count");
        return std::pair<long, long>{peak_kb() - start_peak, kept};
    });
}

void measure_time(Figures& f, const fs::path& profile, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    f.floor_ms = 1e300;
    for (int run = 0; run < RUNS; ++run) {
        const Clock::time_point start = Clock::now();
        std::vector<model::QsoView> views = floor_load(profile);
        f.floor_ms = std::min(f.floor_ms, ms_since(start));
    }
    f.cold_ms = 1e300;
    for (int run = 0; run < RUNS; ++run) {
        auto desktop = desktop::Desktop::with_secure_store(profile, secure);
        store::Store store = desktop->open();
        const Clock::time_point start = Clock::now();
        std::shared_ptr<const desktop::LogCache> cache = desktop->log(store);
        f.cold_ms = std::min(f.cold_ms, ms_since(start));
    }

    auto desktop = desktop::Desktop::with_secure_store(profile, secure);
    store::Store store = desktop->open();
    std::shared_ptr<const desktop::LogCache> cache = desktop->log(store);
    std::vector<double> changed, unchanged;
    for (int run = 0; run < REFRESHES; ++run) {
        const auto& view = (*cache->views)[static_cast<std::size_t>(run) * 997 % cache->views->size()];
        model::Qso qso = *view->qso();
        qso.comment = "corrected " + std::to_string(run);
        store.create_event(view->id, model::Change::put(std::move(qso)), view->heads());
        const Clock::time_point start = Clock::now();
        std::shared_ptr<const desktop::LogCache> next = desktop->log(store);
        changed.push_back(ms_since(start));
        if (next == cache) throw Error("a correction was not seen");
        cache = std::move(next);
    }
    for (int run = 0; run < REFRESHES; ++run) {
        const Clock::time_point start = Clock::now();
        std::shared_ptr<const desktop::LogCache> next = desktop->log(store);
        unchanged.push_back(ms_since(start));
        if (next != cache) throw Error("nothing changed, yet the cache did");
    }
    f.changed_ms = median(changed);
    f.unchanged_ms = median(unchanged);
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

int run(const fs::path& folder) {
    projection::register_rebuild();
    std::vector<Figures> all;
    std::vector<fs::path> profiles;
    std::vector<std::shared_ptr<secure_store::MemorySecureStore>> secrets;
    for (std::size_t count : SIZES) {
        profiles.push_back(folder / ("logbook-" + std::to_string(count)));
        secrets.push_back(std::make_shared<secure_store::MemorySecureStore>());
        write_logbook(profiles.back(), count, *secrets.back());
        all.push_back(Figures{});
        all.back().contacts = count;
    }
    // Memory first, while this process has read nothing yet.
    for (std::size_t i = 0; i < all.size(); ++i) measure_memory(all[i], profiles[i], secrets[i]);
    for (std::size_t i = 0; i < all.size(); ++i) measure_time(all[i], profiles[i], secrets[i]);
    for (const Figures& f : all) {
        std::printf("%zu contacts\n", f.contacts);
        std::printf("  floor, SELECT json FROM views parsed into views: %.1f ms, peak +%ld kB, kept %ld kB\n",
                    f.floor_ms, f.floor_peak_kb, f.floor_kept_kb);
        std::printf("  cold Desktop::log: %.1f ms, %.2fx the floor (goal <= 1.5x) %s\n", f.cold_ms,
                    f.cold_ms / f.floor_ms, verdict(f.cold_ms <= 1.5 * f.floor_ms));
        std::printf("  refresh after one correction, median of %d: %.3f ms, %.3f%% of the floor (goal <= 2%%) %s\n",
                    REFRESHES, f.changed_ms, 100 * f.changed_ms / f.floor_ms,
                    verdict(f.changed_ms <= 0.02 * f.floor_ms));
        std::printf("  refresh with nothing changed, median of %d: %.3f ms, %.4f%% of the floor (goal <= 0.2%%) %s\n",
                    REFRESHES, f.unchanged_ms, 100 * f.unchanged_ms / f.floor_ms,
                    verdict(f.unchanged_ms <= 0.002 * f.floor_ms));
        const double peak = static_cast<double>(f.cold_peak_kb) / static_cast<double>(f.floor_peak_kb);
        const double kept = static_cast<double>(f.cold_kept_kb) / static_cast<double>(f.floor_kept_kb);
        std::printf("  cold load peak +%ld kB, %.2fx the floor's (goal <= 1.5x) %s\n", f.cold_peak_kb, peak,
                    verdict(peak <= 1.5));
        std::printf("  kept after the load %ld kB, %.2fx the floor's (goal <= 1.2x) %s\n", f.cold_kept_kb, kept,
                    verdict(kept <= 1.2));
    }
    const Figures& small = all[0];
    const Figures& large = all[1];
    const double cold_growth = large.cold_ms / small.cold_ms;
    const double changed_growth = large.changed_ms / small.changed_ms;
    std::printf("from %zu to %zu contacts: cold %.2fx (goal <= 2.2x) %s, refresh after a correction %.2fx (goal <= "
                "2.5x) %s\n",
                small.contacts, large.contacts, cold_growth, verdict(cold_growth <= 2.2), changed_growth,
                verdict(changed_growth <= 2.5));
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
