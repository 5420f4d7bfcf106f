// Round trips over generated trees and records: every writer's text reads back as
// what was written, and the canonical text is a fixed point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

// A deterministic generator: the raw output of mt19937_64 is fixed by the standard,
// and only plain arithmetic is used on it, so every machine sees the same cases.
class Gen {
public:
    // One seed fixes the whole run. All the helpers draw from the same rng_, so adding, removing
    // or reordering a single draw changes every case that follows it.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1; n must not be zero. A plain remainder is used because
    // std::uniform_int_distribution may give different results on different standard libraries.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

    // Encodes without checking: the caller must pass no surrogate and nothing above U+10FFFF,
    // which code_point() ensures. U+00E9 takes the second branch: 0xe9 >> 6 is 3, giving 0xc3, and
    // the low six bits 0x29 give 0xa9.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Each numbered case has one chance in eight, and the default takes the remaining two. The
    // result is always a code point that UTF-8 can encode.
    std::uint32_t code_point() {
        switch (below(8)) {
            case 0: return static_cast<std::uint32_t>(below(0x20));  // controls, NUL included
            // The index stops at 3, so the literal's own terminating NUL is not picked.
            case 1: return "\"\\/\x7f"[below(4)];
            case 2: return static_cast<std::uint32_t>(0x80 + below(0x780));
            case 3: {
                // Covers 0x800 to 0xffff, the three-byte forms. Surrogates lie inside that range
                // but have no UTF-8 encoding, so they become U+FFFD.
                std::uint32_t cp = static_cast<std::uint32_t>(0x800 + below(0xf800));
                return (cp >= 0xd800 && cp <= 0xdfff) ? 0xfffd : cp;
            }
            case 4: return static_cast<std::uint32_t>(0x10000 + below(0x100000));  // up to U+10FFFF
            case 5: {
                // Both sides of each change in encoded length and of the surrogate gap, where an
                // off-by-one in a range test would show.
                static const std::uint32_t edges[] = {0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfffd, 0xffff, 0x10000, 0x10ffff, 0x2028};
                return edges[below(std::size(edges))];
            }
            default: return static_cast<std::uint32_t>(0x20 + below(0x5f));
        }
    }

    // The limit counts code points, not bytes: the default of 12 can give up to 48 bytes.
    std::string text(std::size_t max_len = 12) {
        std::string s;
        const std::size_t n = below(max_len + 1);
        for (std::size_t i = 0; i < n; ++i) put_utf8(s, code_point());
        return s;
    }

    std::string key() {
        // A small pool so that repeats and shared prefixes are common.
        static const char* const pool[] = {"a", "b", "a!", "a ", "", "\xc3\xa9", "\x01", "\\", "\"", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "B"};
        // One key in three is random. The pool holds both U+FFFD (ef bf bd) and U+1F600 (f0 9f 98
        // 80), which sort one way by bytes and the other way by UTF-16 units.
        if (below(3) == 0) return text(4);
        return pool[below(std::size(pool))];
    }

    Value integer() {
        static const std::uint64_t positive[] = {0, 1, 9007199254740993u, 9223372036854775807u, 9223372036854775808u,
                                                 18446744073709551614u, 18446744073709551615u};
        static const std::int64_t negative[] = {-1, -9007199254740993, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::min() + 1};
        switch (below(4)) {
            case 0: return Value(positive[below(std::size(positive))]);
            case 1: return Value(negative[below(std::size(negative))]);
            // The shift is 0 to 63, so it stays defined and yields numbers of every bit length.
            // Since C++17 the left operand of >> is evaluated first, which keeps the two draws in
            // a fixed order.
            case 2: return Value(rng_() >> below(64));
            default: {
                // Shifting by at least one leaves at most 2^63 - 1, which fits the signed type.
                // Negating and then subtracting one reaches down to -2^63 without overflow, and a
                // shifted value of 0 gives -1, so the result is always negative.
                const std::int64_t v = -static_cast<std::int64_t>(rng_() >> (1 + below(63))) - 1;
                return Value(v);
            }
        }
    }

    double floating() {
        static const double edges[] = {0.0, -0.0, 0.1, 1.5, 2.0, -2.0, 1e300, 5e-324, 1.7976931348623157e308,
                                       2.2250738585072014e-308, 18446744073709551616.0, 1e21, 1e-7};
        if (below(3) == 0) return edges[below(std::size(edges))];
        // Random bits reach subnormals and extreme exponents alike. About one pattern in 2048 is
        // an infinity or a NaN, which JSON cannot write, so it is drawn again.
        for (;;) {
            const std::uint64_t bits = rng_();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }

    // The depth is the number of container levels still allowed. At 0 the pick stops at 5, which
    // leaves only scalars and ends the recursion.
    Value value(int depth) {
        const std::uint64_t pick = below(depth > 0 ? 9 : 6);
        switch (pick) {
            case 0: return Value();
            case 1: return Value(below(2) == 0);
            case 2: return integer();
            case 3: return Value(floating());
            case 4:
            case 5: return Value(text());
            case 6:
            case 7: {
                Value o = Value::object();
                const std::size_t n = below(6);
                // A braced list is evaluated left to right, so the key is drawn before its value
                // with any compiler. As ordinary function arguments the two could swap and change
                // the cases.
                for (std::size_t i = 0; i < n; ++i) o.as_object().push_back({key(), value(depth - 1)});
                return o;
            }
            default: {
                Value a = Value::array();
                const std::size_t n = below(6);
                for (std::size_t i = 0; i < n; ++i) a.push(value(depth - 1));
                return a;
            }
        }
    }

    Rec record() {
        Rec r;
        r.id = text(20);
        r.side = below(2) ? Side::remote : Side::local;
        if (below(2)) r.count = integer().as_u64();
        const std::size_t tags = below(4);
        for (std::size_t i = 0; i < tags; ++i) r.tags.push_back(text());
        if (below(2)) r.inner = Inner{text(), static_cast<std::uint16_t>(below(65536))};
        return r;
    }

private:
    std::mt19937_64 rng_;
};

class CollectingSink final : public ByteSink {
public:
    // Appends, so the text comes out whole however many pieces it is delivered in.
    void write(std::string_view bytes) override { out.append(bytes); }
    std::string out;
};

std::string canonical_of(const Value& v) {
    CanonicalWriter w;
    w.value(v);
    return w.take();
}

TEST(JsonRoundTrip, GeneratedTrees) {
    Gen g(0x6b656c766f726e);
    for (int i = 0; i < 3000; ++i) {
        const Value v = g.value(5);
        const std::string compact_text = to_compact(v);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + show(compact_text));

        Value back;
        ASSERT_EQ(error_of([&] { back = parse(compact_text); }), "<accepted>");
        ASSERT_TRUE(back == v) << show(to_compact(back));
        // Comparing the text as well keeps the check from resting on Value's == alone.
        ASSERT_EQ(to_compact(back), compact_text);

        ASSERT_EQ(error_of([&] { back = parse(to_pretty(v)); }), "<accepted>");
        ASSERT_TRUE(back == v) << show(to_pretty(v));

        // The stream reader's tree is the parser's tree.
        ASSERT_TRUE(read_text<Probe<What::any>>(compact_text).got == v);

        const std::string canon = canonical_of(v);
        Value reread;
        ASSERT_EQ(error_of([&] { reread = parse(canon); }), "<accepted>");
        ASSERT_EQ(canonical_of(reread), canon);
        // Sorting loses nothing but earlier repeats.
        ASSERT_TRUE(normalized(reread) == normalized(v)) << show(canon);

        ASSERT_EQ(to_text(v), to_compact(normalized(v)));
        ValueWriter vw;
        vw.value(v);
        ASSERT_TRUE(vw.take() == normalized(v));

        // The sink is read while sw is still alive and without any closing call, so value() must
        // have delivered the complete text by the time it returns.
        CollectingSink sink;
        SinkWriter sw(sink);
        sw.value(v);
        ASSERT_EQ(sink.out, compact_text);
    }
}

TEST(JsonRoundTrip, GeneratedRecords) {
    Gen g(1701);
    for (int i = 0; i < 2000; ++i) {
        const Rec r = g.record();
        const std::string c = compact(r);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + show(c));
        for (const std::string& text : {c, canonical(r), pretty(r), pretty(r, 3)}) {
            Rec back;
            ASSERT_EQ(error_of([&] { back = read_text<Rec>(text); }), "<accepted>") << show(text);
            ASSERT_TRUE(back == r) << show(text);
            ASSERT_TRUE(read_content<Rec>(parse(text)) == r);
            // The same record from sorted members: the reader may not depend on the order in which
            // a writer puts the fields.
            ASSERT_TRUE(read_content<Rec>(normalized(parse(text))) == r);
        }
        ASSERT_TRUE(read_content<Rec>(to_value(r)) == r);
        // A tree built straight from the record must agree with one that went through text, once
        // both are in sorted order.
        ASSERT_EQ(to_text(to_value(r)), to_compact(normalized(parse(c))));
        ASSERT_EQ(canonical(read_text<Rec>(canonical(r))), canonical(r));
    }
}

}  // namespace
}  // namespace kelvorn::json::testing
