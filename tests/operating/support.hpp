#pragma once
// Shared notation of the operating tests. A refused document is written with the
// mark ‸ (U+2038) where the text readers stop; the " at line L column C" suffix is
// computed from the mark. Every document is read from text, from bytes and from a
// parsed tree, which must accept and refuse alike (the tree without a position).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <algorithm>
#include <functional>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "../model/support.hpp"

namespace kelvorn::operating::testing {

// The marked-document notation of the model tests.
using model::testing::MARK;
using model::testing::Marked;
using model::testing::unmark;

template <class T>
using Outcome = std::variant<T, std::string>;

enum class Source { text, bytes, content };

template <class T>
Outcome<T> read_via(Source source, const std::string& doc) {
    try {
        switch (source) {
            case Source::text: return json::read_text<T>(doc);
            case Source::bytes: return json::read_bytes<T>(doc);
            default: return json::read_content<T>(json::parse(doc));
        }
    } catch (const Error& e) {
        return e.full_message();
    }
}

// `content_error`: what the tree reader says when it differs from the text
// message without its position (empty: the same).
template <class T>
struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: accepted by every reader, giving `expect`
    T expect = {};
    std::string content_error = {};
};

template <class T>
void check_cases(const std::vector<Case<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Marked m = unmark(c.doc);
        for (Source s : {Source::text, Source::bytes, Source::content}) {
            SCOPED_TRACE(static_cast<int>(s));
            Outcome<T> got = read_via<T>(s, m.doc);
            if (c.error.empty()) {
                ASSERT_TRUE(std::holds_alternative<T>(got)) << std::get<std::string>(got);
                EXPECT_TRUE(std::get<T>(got) == c.expect) << json::compact(std::get<T>(got));
            } else {
                std::string want = s == Source::content ? (c.content_error.empty() ? c.error : c.content_error)
                                                        : c.error + m.suffix;
                ASSERT_TRUE(std::holds_alternative<std::string>(got)) << json::compact(std::get<T>(got));
                EXPECT_EQ(std::get<std::string>(got), want);
            }
        }
    }
}

// Runs `f` and gives the message it failed with, or the empty text.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

}  // namespace kelvorn::operating::testing
