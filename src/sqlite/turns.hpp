#pragma once
// The writers of this process waiting for a database file's write lock (see
// give_way in sqlite.hpp).
#include <cstdint>
#include <string>

struct sqlite3;

namespace kelvorn::sqlite::detail {

// Counts one writer of `db`'s file as waiting while it lives. A private or
// temporary database has no file another connection could wait for.
class Waiting {
public:
    explicit Waiting(sqlite3* db);
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting();

private:
    std::string file_;
    std::uint64_t ticket_ = 0;
};

}  // namespace kelvorn::sqlite::detail
