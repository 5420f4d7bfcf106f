#pragma once
// The floor the event-log benchmarks are measured against: the bare work of an
// append, as many Ed25519 signatures as there are events plus plain inserts of
// the very row texts the store wrote, in one transaction.
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include <sqlite3.h>

#include "sqlite/sqlite.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"

namespace kelvorn::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline long peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The peak resident set since the last reset_peak(), in MB (VmHWM).
inline long peak_since_reset_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb / 1024;
}

// Hands back what the allocator still holds and starts the peak over from the
// current resident set, so that one step's growth can be measured after a
// larger one; returns that starting point.
inline long reset_peak() {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return peak_since_reset_mb();
}

struct Row {
    std::string id;
    std::string json;
};

inline std::vector<Row> rows(sqlite::Connection& conn, std::string_view sql) {
    std::vector<Row> out;
    sqlite::Statement st = conn.prepare(sql);
    while (st.step()) out.push_back(Row{std::string(st.column_text(0)), std::string(st.column_text(1))});
    return out;
}

struct Floor {
    std::size_t signatures = 0;
    double ms = 0;
    long pages = 0;  // pages the inserts wrote to the database's log
};

// The pages `conn` has written to the file or its log since the last call
// (SQLite's count of cache writes), and the count starts over.
inline long pages_written(sqlite::Connection& conn) {
    int current = 0, highest = 0;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    return current;
}

// The floor for what the store holds now: one signature per stored event over
// its body's canonical text, and every event and view row inserted as it is
// into a database of its own under `folder`. The bodies are written before the
// clock starts: only signing and inserting count.
inline Floor floor_of(sqlite::Connection& store, const std::filesystem::path& folder) {
    const std::vector<Row> event_rows = rows(store, "SELECT id, json FROM events");
    const std::vector<Row> view_rows = rows(store, "SELECT id, json FROM views");
    std::vector<std::string> bodies;
    bodies.reserve(event_rows.size());
    for (const Row& r : event_rows) bodies.push_back(crypto::canonical(model::signed_event_from_text(r.json).body));
    const base::SecretBuffer secret = crypto::random_key();
    const crypto::Signer signer = crypto::Signer::from_secret(secret.view());

    sqlite::Connection conn = sqlite::Connection::open(folder / "floor.sqlite3", {sqlite::Mode::read_write_create});
    conn.execute(
        "CREATE TABLE events (id TEXT PRIMARY KEY, json TEXT NOT NULL);"
        "CREATE TABLE views (id TEXT PRIMARY KEY, json TEXT NOT NULL);");

    (void)pages_written(conn);
    const Clock::time_point start = Clock::now();
    std::size_t length = 0;
    for (const std::string& body : bodies) length += signer.sign_tagged(crypto::tag::event, body).size();
    {
        sqlite::Transaction tx(conn, sqlite::Begin::immediate);
        sqlite::Statement events_insert = conn.prepare("INSERT INTO events(id,json) VALUES (?,?)");
        for (const Row& r : event_rows) {
            events_insert.reset();
            events_insert.bind_text(1, r.id).bind_text(2, r.json);
            events_insert.run();
        }
        sqlite::Statement views_insert = conn.prepare("INSERT INTO views(id,json) VALUES (?,?)");
        for (const Row& r : view_rows) {
            views_insert.reset();
            views_insert.bind_text(1, r.id).bind_text(2, r.json);
            views_insert.run();
        }
        tx.commit();
    }
    const double elapsed = ms_since(start);
    if (length == 0) std::printf("(no signature)\n");
    return Floor{bodies.size(), elapsed, pages_written(conn)};
}

inline std::int64_t scalar(sqlite::Connection& conn, std::string_view sql) {
    sqlite::Statement st = conn.prepare(sql);
    st.step();
    return st.column_int64(0);
}

// One batch of new contacts through the store's writer, with the time and the
// peak resident size at which each stage was first reported: where time goes.
struct Batch {
    double ms = 0;
    std::map<store::Stage, double> stage_ms;
    std::map<store::Stage, long> stage_rss;
};

inline Batch write_batch(store::Store& store, std::vector<model::Qso> contacts) {
    Batch batch;
    const Clock::time_point start = Clock::now();
    const store::Progress stages = [&](store::Stage stage, std::size_t, std::size_t) {
        if (batch.stage_ms.try_emplace(stage, ms_since(start)).second) batch.stage_rss[stage] = peak_mb();
    };
    store.create_contacts_with(std::move(contacts), stages);
    batch.ms = ms_since(start);
    return batch;
}

inline void print_against_floor(const Batch& batch, const Floor& floor) {
    // A batch written in steps reports one stage over all of them.
    std::printf("  stages began at:");
    for (const auto& [stage, ms] : batch.stage_ms)
        std::printf(" %s %.0f ms (peak resident size then %ld MB)", std::string(store::stage_text(stage)).c_str(), ms,
                    batch.stage_rss.at(stage));
    std::printf("\n");
    std::printf("floor, %zu signatures and plain inserts of the same rows: %.0f ms\n", floor.signatures, floor.ms);
    std::printf("ratio %.2fx (goal <= 3x)\n", batch.ms / floor.ms);
}

inline double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Makes every large buffer after the first turn come from memory the process
// already holds, at every size alike. By default glibc maps a large allocation
// afresh or takes it from the heap by a threshold that it moves as chunks are
// freed (up to 32 MiB), and gives heap memory back past another: whether a
// turn paid for faulting in fresh pages, over ten microseconds a page on a
// virtual machine, depended on the sizes and the order of earlier frees, not
// on the work measured. At 100,000 contacts every export turn faulted its
// 29 MB text in while at 50,000 no turn after the first did. Called at the
// start of a child that times turns; a child that measures its peak keeps the
// defaults.
inline void reuse_freed_memory() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Merges what glibc keeps of small freed chunks now. It keeps them in fast
// bins and merges them all at the next allocation over a kilobyte, wherever
// that falls. A floor that frees a copy of every located view left that work
// to the request timed after it, where it landed in the store's open and grew
// with the heap rather than with the request's own work. A timed turn calls
// this at its end, so that it pays for what it freed itself.
inline void merge_freed_chunks() {
    void* volatile block = std::malloc(4096);
    std::free(block);
}

// The operation and its floor in turns, so that the shared machine's load falls
// on both alike; their medians in ms.
template <class F, class G>
std::pair<double, double> paired(F&& op, G&& floor, int runs) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        Clock::time_point start = Clock::now();
        op();
        a.push_back(ms_since(start));
        start = Clock::now();
        floor();
        b.push_back(ms_since(start));
    }
    return {median(std::move(a)), median(std::move(b))};
}

// Runs `work` in a child process and hands back the numbers it returned; a
// child that fails hands back none, and the bench stops.
template <class F>
std::vector<double> in_child_values(F&& work) {
    int fds[2];
    if (::pipe(fds) != 0) throw Error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw Error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::vector<double> out;
        try {
            out = work();
        } catch (const Error& e) {
            std::fprintf(stderr, "%s\n", e.full_message().c_str());
            out.clear();
        }
        const char* bytes = reinterpret_cast<const char*>(out.data());
        std::size_t left = out.size() * sizeof(double);
        while (left > 0) {
            const ssize_t n = ::write(fds[1], bytes, left);
            if (n <= 0) _exit(2);
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    ::close(fds[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (bytes.empty() || bytes.size() % sizeof(double) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Error("a measuring child failed");
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// Runs `work` in a child process and hands back the two numbers it wrote, -1
// and -1 from a child that failed: a child's peak resident size counts only
// what it allocated itself, when it is forked from a parent that has not yet
// read or written a logbook.
template <class F>
std::pair<long, long> in_child(F&& work) {
    try {
        const std::vector<double> out = in_child_values([&] {
            const auto [a, b] = work();
            return std::vector<double>{static_cast<double>(a), static_cast<double>(b)};
        });
        if (out.size() == 2) return {static_cast<long>(out[0]), static_cast<long>(out[1])};
    } catch (const Error&) {
    }
    return {-1, -1};
}

// The larger size's time over the smaller's, for each round in which both
// were measured side by side.
inline std::vector<double> round_ratios(const std::vector<double>& small, const std::vector<double>& large) {
    std::vector<double> out;
    for (std::size_t r = 0; r < small.size() && r < large.size(); ++r) out.push_back(large[r] / small[r]);
    return out;
}

inline void print_ratios(const char* what, const std::vector<double>& ratios) {
    std::printf("  %s per round:", what);
    for (double x : ratios) std::printf(" %.2fx", x);
    std::printf("\n");
}

// Runs the benchmark in a private folder that is removed afterwards.
inline int in_private_folder(int (*run)(const std::filesystem::path&)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvorn-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path folder = tmpl;
    int rc = 1;
    try {
        rc = run(folder);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.full_message().c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return rc;
}

// A page-for-page copy of a store's database into `folder`, made with the
// folder if need be: a second logbook that starts as this one is, without
// writing its events again.
inline void copy_database(store::Store& from, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    sqlite::Connection dest =
        sqlite::Connection::open(folder / store::DATABASE_FILE, {sqlite::Mode::read_write_create});
    sqlite3_backup* b = sqlite3_backup_init(dest.handle(), "main", from.connection().handle(), "main");
    if (!b) throw Error(std::string("backup failed: ") + sqlite3_errmsg(dest.handle()));
    const int step = sqlite3_backup_step(b, -1);
    const int done = sqlite3_backup_finish(b);
    if (step != SQLITE_DONE || done != SQLITE_OK)
        throw Error(std::string("backup failed: ") + sqlite3_errstr(step != SQLITE_DONE ? step : done));
}

}  // namespace kelvorn::bench
