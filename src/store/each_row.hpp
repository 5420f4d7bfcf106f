#pragma once
// A table's rows read one at a time, for callers that keep only part of each
// record: unlike all_json, neither every row's text nor every record is held
// at once.
#include <cstddef>
#include <functional>
#include <string_view>

#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"

namespace kelvorn::store {

namespace detail {
// Hands `each` the text of every row of `table` by id, as the row is stepped.
void each_text(sqlite::Connection& conn, Table table, const std::function<void(std::string_view)>& each);
}  // namespace detail

// The number of rows of `table`: what a caller reading them one at a time
// reserves room for.
std::size_t row_count(sqlite::Connection& conn, Table table);

// Every row of `table` in byte order of its id, read strictly as T and handed
// to `each` as it is read; the first row that fails to read ends the listing
// with its error, as it fails all_json.
template <class T, class F>
void each_json(sqlite::Connection& conn, Table table, F&& each) {
    detail::each_text(conn, table, [&](std::string_view text) {
        T value = detail::read_whole<T>(text);
        each(value);
    });
}

}  // namespace kelvorn::store
