#pragma once
// Directory texts built in code and a logbook on a real database file, joined to
// a collection or not, for the directory suites.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "../store/support.hpp"

namespace kelvorn::catalog::testing_support {

// A directory file in YAML block style with `entries` (a YAML block sequence,
// each line indented by two) and any further top-level lines.
inline std::string yaml_file(std::string_view entries, std::string_view program = "PGA",
                             std::string_view extra = "") {
    std::string out = "format: hamcatalog/1\nid: pga-2024\nname: Example directory\nprogram: ";
    out += program;
    out += "\nversion: 3\n";
    out += extra;
    out += "entries:\n";
    out += entries;
    return out;
}

// A JSON directory of `n` entries with codes C0, C1, ... of the program.
inline std::string json_file(std::string_view program, std::size_t n, std::string_view id = "d") {
    std::string out = R"({"format":"hamcatalog/1","id":")" + std::string(id) + R"(","name":"Directory )" +
                      std::string(program) + R"(","program":")" + std::string(program) + R"(","version":1,"entries":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += R"({"code":"C)" + std::to_string(i) + R"("})";
    }
    return out + "]}";
}

// The outermost message and the whole chain of what `f` threw; "" when nothing.
struct Thrown {
    std::string message;
    std::string full;
};
inline Thrown thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return {e.message(), e.full_message()};
    }
    return {};
}

// Runs the rest of a test in English and puts Polish back afterwards.
struct English {
    English() { i18n::set_english(true); }
    ~English() { i18n::set_english(false); }
};

class LogbookTest : public store::testing_support::StoreTest {
protected:
    // A logbook of a collection made here.
    store::Store joined() { return store::Store::init_with_secure_store(profile(), "Test device", true, secure_); }
    // A logbook that has not joined any collection.
    store::Store unjoined() { return store::Store::init_with_secure_store(profile(), "Test device", false, secure_); }
    store::Store reopen() { return store::Store::open_with_secure_store(profile(), secure_); }
};

}  // namespace kelvorn::catalog::testing_support
