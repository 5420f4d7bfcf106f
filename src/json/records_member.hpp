#pragma once
#include <string_view>

#include "json/writer.hpp"

namespace kelvorn::json {

// Writes `key` and an array of records, each written by its own `write`.
template <class Records>
void write_records(Writer& w, std::string_view key, const Records& records) {
    w.key(key);
    w.begin_array();
    for (const auto& record : records) record.write(w);
    w.end_array();
}

}  // namespace kelvorn::json
