#pragma once
// One harness for the reader tables of the model: every case is read from JSON
// text, from JSON bytes and from buffered content, which must accept and refuse
// the same documents with the same message (buffered content without a position,
// and in the few forms where a tree reports the fault in its own words).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support.hpp"

namespace kelvorn::model::testing {

inline const std::string SAME = "<same>";      // content: the text message without its position
inline const std::string ACCEPTS = "<accepts>";  // content: read, and gives `expect`
inline const std::string UNPARSED = "<unparsed>";  // content: json::parse refuses it as the text reader does

template <class T>
struct Case {
    std::string name;
    std::string doc;           // marked with ‸ where the text readers stop, when refused
    std::string error;         // empty: accepted by every reader
    std::string content = SAME;
    T expect = {};

    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

template <class T>
void check_case(const Case<T>& c, Source source) {
    Marked m = unmark(c.doc);
    Outcome<T> got = read_via<T>(source, m.doc);
    bool text_source = source != Source::content;

    std::string want_error;
    if (text_source) {
        want_error = c.error.empty() ? "" : c.error + m.suffix;
    } else if (c.content == UNPARSED) {
        want_error = "<does not parse: " + c.error + m.suffix + ">";
    } else if (c.content == ACCEPTS) {
        want_error = "";
    } else if (c.content == SAME) {
        want_error = c.error;
    } else {
        want_error = c.content;
    }

    if (want_error.empty()) {
        ASSERT_TRUE(std::holds_alternative<T>(got)) << "refused: " << std::get<std::string>(got);
        EXPECT_TRUE(std::get<T>(got) == c.expect) << "read to another value: " << json::compact(std::get<T>(got));
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(got))
            << "accepted as " << json::compact(std::get<T>(got)) << ", wanted: " << want_error;
        EXPECT_EQ(std::get<std::string>(got), want_error);
    }
}

template <class T>
std::string case_name(const ::testing::TestParamInfo<std::tuple<Case<T>, Source>>& info) {
    return std::get<0>(info.param).name + "_" + source_name(std::get<1>(info.param));
}

inline const auto ALL_SOURCES = ::testing::Values(Source::text, Source::bytes, Source::content);

}  // namespace kelvorn::model::testing
