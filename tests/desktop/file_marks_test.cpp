// The facade's "Plik" cell: one computation per key however many callers ask
// at once, and a computation that fails leaves nothing for the next caller.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "desktop/log/view_cells.hpp"
#include "view_support.hpp"

namespace kelvorn::desktop::test {
namespace {

FileMarksKey key_of(std::int64_t cursor) { return FileMarksKey{id_of(1), cursor, {1, 1, 1, 0}}; }

TEST(FileMarksCell, ConcurrentCallersShareOneComputation) {
    FileMarks cell;
    std::atomic<int> computed{0};
    std::latch asked(1);
    std::vector<std::thread> threads;
    std::vector<FileMarks::Proven> got(8);
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            got[t] = cell.get(key_of(7), [&] {
                ++computed;
                asked.wait();  // held until every caller has been started
                return std::set<base::Uuid>{id_of(3)};
            });
        });
    asked.count_down();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(computed.load(), 1);
    for (const FileMarks::Proven& p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(*got[0], std::set<base::Uuid>{id_of(3)});
    // Another key computes again; the key before it is no longer kept.
    (void)cell.get(key_of(8), [&] { ++computed; return std::set<base::Uuid>{}; });
    (void)cell.get(key_of(7), [&] { ++computed; return std::set<base::Uuid>{}; });
    EXPECT_EQ(computed.load(), 3);
}

TEST(FileMarksCell, AFailureKeepsNothing) {
    FileMarks cell;
    EXPECT_THROW(cell.get(key_of(1), []() -> std::set<base::Uuid> { throw Error("damaged"); }), Error);
    int computed = 0;
    const FileMarks::Proven p = cell.get(key_of(1), [&] {
        ++computed;
        return std::set<base::Uuid>{id_of(2)};
    });
    EXPECT_EQ(computed, 1);
    EXPECT_EQ(*p, std::set<base::Uuid>{id_of(2)});
    // A caller waiting on a computation that fails computes itself.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::thread failing([&] {
        try {
            cell.get(key_of(2), [&]() -> std::set<base::Uuid> {
                started.set_value();
                go.wait();
                throw Error("damaged");
            });
        } catch (const Error&) {
        }
    });
    started.get_future().wait();
    std::thread waiting([&] {
        const FileMarks::Proven q = cell.get(key_of(2), [] { return std::set<base::Uuid>{id_of(9)}; });
        EXPECT_EQ(*q, std::set<base::Uuid>{id_of(9)});
    });
    release.set_value();
    failing.join();
    waiting.join();
}

}  // namespace
}  // namespace kelvorn::desktop::test
