// The writers: one record writer, five outputs. Golden texts pin the bytes, since the
// canonical ones are signed and every other format is read by someone else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

// One document that exercises every call of the Writer interface, with members out of
// order and empty containers.
void write_sample(Writer& w) {
    w.begin_object();
    w.key("b");
    w.u64(1);
    w.key("a");
    w.begin_array();
    w.null();
    w.boolean(true);
    w.boolean(false);
    w.i64(-5);
    w.f64(1.5);
    w.string("x");
    w.end_array();
    w.key("e");
    w.begin_array();
    w.end_array();
    w.key("o");
    w.begin_object();
    w.end_object();
    w.key("n");
    w.begin_object();
    w.key("z");
    w.string("\x01");
    w.key("y");
    w.u64(18446744073709551615u);
    w.key("x");
    w.i64(std::numeric_limits<std::int64_t>::min());
    w.end_object();
    w.end_object();
}

const char* const kSampleCompact =
    "{\"b\":1,\"a\":[null,true,false,-5,1.5,\"x\"],\"e\":[],\"o\":{},"
    "\"n\":{\"z\":\"\\u0001\",\"y\":18446744073709551615,\"x\":-9223372036854775808}}";

const char* const kSamplePretty =
    "{\n"
    "  \"b\": 1,\n"
    "  \"a\": [\n"
    "    null,\n"
    "    true,\n"
    "    false,\n"
    "    -5,\n"
    "    1.5,\n"
    "    \"x\"\n"
    "  ],\n"
    "  \"e\": [],\n"
    "  \"o\": {},\n"
    "  \"n\": {\n"
    "    \"z\": \"\\u0001\",\n"
    "    \"y\": 18446744073709551615,\n"
    "    \"x\": -9223372036854775808\n"
    "  }\n"
    "}";

const char* const kSampleCanonical =
    "{\"a\":[null,true,false,-5,1.5,\"x\"],\"b\":1,\"e\":[],"
    "\"n\":{\"x\":-9223372036854775808,\"y\":18446744073709551615,\"z\":\"\\u0001\"},\"o\":{}}";

// Records every write it is handed; refuses the write numbered `refuse_at` (from 1).
class RecordingSink final : public ByteSink {
public:
    explicit RecordingSink(std::size_t refuse_at = 0) : refuse_at_(refuse_at) {}
    void write(std::string_view bytes) override {
        ++calls;
        if (refused) ++calls_after_refusal;
        if (calls == refuse_at_) {
            refused = true;
            throw kelvorn::Error("sink full", "full");
        }
        bytes_written.append(bytes);
    }
    std::string bytes_written;
    std::size_t calls = 0;
    std::size_t calls_after_refusal = 0;
    bool refused = false;

private:
    std::size_t refuse_at_;
};

TEST(JsonWriter, CompactPrettyCanonicalGoldens) {
    CompactWriter c;
    write_sample(c);
    EXPECT_EQ(c.text(), kSampleCompact);
    EXPECT_EQ(c.take(), kSampleCompact);

    PrettyWriter p;
    write_sample(p);
    EXPECT_EQ(p.take(), kSamplePretty);

    CanonicalWriter k;
    write_sample(k);
    EXPECT_EQ(k.take(), kSampleCanonical);

    RecordingSink sink;
    SinkWriter s(sink);
    write_sample(s);
    EXPECT_EQ(sink.bytes_written, kSampleCompact);
}

TEST(JsonWriter, ValueWriterSortsAndTheValueFormMatches) {
    ValueWriter v;
    write_sample(v);
    const Value tree = v.take();
    const Value want(Object{
        {"a", Value(Array{Value(), Value(true), Value(false), Value(-5), Value(1.5), Value("x")})},
        {"b", Value(1)},
        {"e", Value::array()},
        {"n", Value(Object{{"x", Value(std::numeric_limits<std::int64_t>::min())},
                           {"y", Value(std::uint64_t{18446744073709551615u})},
                           {"z", Value("\x01")}})},
        {"o", Value::object()},
    });
    EXPECT_TRUE(tree == want) << to_compact(tree);
    EXPECT_EQ(to_text(tree), kSampleCanonical);
    // A tree written back through each writer gives the same bytes as the calls did.
    const Value stored = parse(kSampleCompact);
    EXPECT_EQ(to_compact(stored), kSampleCompact);
    EXPECT_EQ(to_pretty(stored), kSamplePretty);
    EXPECT_EQ(to_text(stored), kSampleCanonical);
    CanonicalWriter k;
    k.value(stored);
    EXPECT_EQ(k.take(), kSampleCanonical);
}

TEST(JsonWriter, PrettyShapes) {
    struct Shape {
        const char* compact;
        const char* pretty;
    };
    const std::vector<Shape> shapes = {
        {"[]", "[]"},
        {"{}", "{}"},
        {"5", "5"},
        {"\"s\"", "\"s\""},
        {"[[]]", "[\n  []\n]"},
        {"[{}]", "[\n  {}\n]"},
        {"[[1],[]]", "[\n  [\n    1\n  ],\n  []\n]"},
        {"{\"a\":{\"b\":{\"c\":[null]}}}",
         "{\n  \"a\": {\n    \"b\": {\n      \"c\": [\n        null\n      ]\n    }\n  }\n}"},
        {"{\"k\":\"a: b, c\"}", "{\n  \"k\": \"a: b, c\"\n}"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.compact);
        EXPECT_EQ(to_pretty(parse(s.compact)), s.pretty);
        EXPECT_EQ(to_compact(parse(s.pretty)), s.compact);
    }
}

// A record written inside another pretty text: members one level deeper, the closing
// bracket at the level given, the opening one where the caller left off.
TEST(JsonWriter, PrettyAtAnIndentLevel) {
    Inner inner{"n", 7};
    EXPECT_EQ(pretty(inner), "{\n  \"name\": \"n\",\n  \"port\": 7\n}");
    EXPECT_EQ(pretty(inner, 1), "{\n    \"name\": \"n\",\n    \"port\": 7\n  }");
    EXPECT_EQ(pretty(inner, 2), "{\n      \"name\": \"n\",\n      \"port\": 7\n    }");
    const std::string outer = to_pretty(parse("{\"k\":{\"name\":\"n\",\"port\":7}}"));
    EXPECT_EQ(outer, "{\n  \"k\": " + pretty(inner, 1) + "\n}");
}

struct Escape {
    std::string raw;
    std::string escaped;  // between the quotes
};

// The escaping is part of the canonical bytes: exactly these two-character escapes,
// \u00xx in lowercase for the other controls, everything else as its own UTF-8 bytes.
const std::vector<Escape>& escapes() {
    static const std::vector<Escape> e = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\b", "\\b"},
        {"\f", "\\f"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\t", "\\t"},
        {std::string("\0", 1), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x0b", "\\u000b"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {"\x0e", "\\u000e"},
        {"/", "/"},
        {"\x7f", "\x7f"},
        {" ~", " ~"},
        {"\xc2\x80", "\xc2\x80"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {std::string("a\"b\\c\x1f\x7f/\0", 9), std::string("a\\\"b\\\\c\\u001f\x7f/\\u0000")},
    };
    return e;
}

TEST(JsonWriter, EscapesInEveryWriter) {
    for (const auto& e : escapes()) {
        SCOPED_TRACE(show(e.raw));
        const std::string str = "\"" + e.escaped + "\"";
        std::string appended = "prefix";
        append_escaped(appended, e.raw);
        ASSERT_EQ(appended.substr(0, 6), "prefix");
        const std::string tail = appended.substr(6);
        EXPECT_TRUE(tail == str || tail == e.escaped) << show(tail);

        auto run = [&](Writer& w) {
            w.begin_object();
            w.key(e.raw);
            w.string(e.raw);
            w.end_object();
        };
        const std::string one = "{" + str + ":" + str + "}";
        CompactWriter c;
        run(c);
        EXPECT_EQ(c.take(), one);
        CanonicalWriter k;
        run(k);
        EXPECT_EQ(k.take(), one);
        PrettyWriter p;
        run(p);
        EXPECT_EQ(p.take(), "{\n  " + str + ": " + str + "\n}");
        RecordingSink sink;
        SinkWriter s(sink);
        run(s);
        EXPECT_EQ(sink.bytes_written, one);
        const Value back = parse(one);
        EXPECT_EQ(to_text(back), one);
        ASSERT_TRUE(back.is_object());
        ASSERT_EQ(back.as_object().size(), 1u);
        EXPECT_EQ(back.as_object()[0].key, e.raw);
        EXPECT_TRUE(back.as_object()[0].value == Value(e.raw));
    }
}

// Long texts are escaped a slice at a time and scanned sixteen bytes at a
// time: one special byte is escaped wherever it falls, around block and
// slice edges, and bytes at and above 0x7f are left as they are. A compact
// writer given a buffer writes after what the buffer holds.
TEST(JsonWriter, ALongTextEscapesEveryClassAtEveryEdgeIntoAnyBuffer) {
    const std::vector<std::pair<std::string, std::string>> specials = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\b", "\\b"}, {"\f", "\\f"}, {"\n", "\\n"},
        {"\r", "\\r"}, {"\t", "\\t"}, {std::string(1, '\0'), "\\u0000"}, {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"}, {" ", " "}, {"/", "/"}, {"\x7f", "\x7f"}, {"\x80", "\x80"},
        {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xff"},
    };
    const std::size_t size = 40'000;
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{15},
                                 std::size_t{16}, std::size_t{17}, std::size_t{31}, std::size_t{32}, std::size_t{16'383},
                                 std::size_t{16'384}, std::size_t{16'385}, std::size_t{32'767}, size - 2}) {
        for (const auto& [raw, escaped] : specials) {
            SCOPED_TRACE("byte " + show(raw) + " at " + std::to_string(at));
            std::string text(size, 'a');
            text.replace(at, raw.size(), raw);
            const std::string want = "\"" + std::string(at, 'a') + escaped +
                                     std::string(size - at - raw.size(), 'a') + "\"";
            CompactWriter own;
            own.string(text);
            EXPECT_EQ(own.text(), want);
            std::string buffer = "[1,";
            buffer.reserve(64);  // grows while the text is written
            {
                CompactWriter into(buffer);
                into.string(text);
                into.u64(2);
            }
            EXPECT_EQ(buffer, "[1," + want + ",2");
            if (raw != "\x80" && raw != "\xff") {
                EXPECT_TRUE(parse(want) == Value(text));
            }
        }
    }
}

// A buffer given the exact length of what is written into it is not grown:
// the escaping of a long text asks for no room beyond what it writes.
TEST(JsonWriter, AnExactBufferTakesALongEscapedTextWithoutGrowing) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{16'384}, std::size_t{40'000}, std::size_t{1'000'000}}) {
        SCOPED_TRACE(size);
        std::string text(size, 'a');
        for (std::size_t i = 7; i < size; i += 300) text[i] = '\n';
        text.back() = '"';
        CompactWriter exact;
        exact.string(text);
        std::string buffer;
        buffer.reserve(exact.text().size());
        const std::size_t room = buffer.capacity();
        {
            CompactWriter into(buffer);
            into.string(text);
        }
        EXPECT_EQ(buffer, exact.text());
        EXPECT_EQ(buffer.capacity(), room);
    }
}

// A sink is handed a long text in pieces of a few kilobytes, never as one
// escaped copy; the bytes are the compact text's.
TEST(JsonWriter, ASinkTakesALongTextInSmallPieces) {
    class Largest final : public ByteSink {
    public:
        void write(std::string_view bytes) override {
            all += bytes;
            largest = std::max(largest, bytes.size());
        }
        std::string all;
        std::size_t largest = 0;
    };
    for (const std::size_t size : {std::size_t{1023}, std::size_t{1024}, std::size_t{1025}, std::size_t{1'000'000}}) {
        SCOPED_TRACE(size);
        std::string text(size, 'a');
        for (std::size_t i = 3; i < size; i += 97) text[i] = i % 2 ? '\x01' : '"';
        Largest sink;
        SinkWriter w(sink);
        w.begin_array();
        w.string(text);
        w.u64(1);
        w.end_array();
        CompactWriter c;
        c.begin_array();
        c.string(text);
        c.u64(1);
        c.end_array();
        EXPECT_EQ(sink.all, c.text());
        EXPECT_LE(sink.largest, 6u * 1024u + 2u);
    }
}

// Integers are written exactly at both ends of both ranges.
TEST(JsonWriter, ExactIntegers) {
    struct Int {
        std::function<void(Writer&)> put;
        const char* text;
    };
    const std::vector<Int> ints = {
        {[](Writer& w) { w.u64(0); }, "0"},
        {[](Writer& w) { w.u64(18446744073709551615u); }, "18446744073709551615"},
        {[](Writer& w) { w.u64(9007199254740993u); }, "9007199254740993"},
        {[](Writer& w) { w.i64(0); }, "0"},
        {[](Writer& w) { w.i64(-1); }, "-1"},
        {[](Writer& w) { w.i64(std::numeric_limits<std::int64_t>::min()); }, "-9223372036854775808"},
        {[](Writer& w) { w.i64(std::numeric_limits<std::int64_t>::max()); }, "9223372036854775807"},
        {[](Writer& w) { w.value(Value(std::int64_t{-9007199254740993})); }, "-9007199254740993"},
    };
    for (const auto& i : ints) {
        SCOPED_TRACE(i.text);
        CompactWriter c;
        i.put(c);
        EXPECT_EQ(c.take(), i.text);
        CanonicalWriter k;
        i.put(k);
        EXPECT_EQ(k.take(), i.text);
        PrettyWriter p;
        i.put(p);
        EXPECT_EQ(p.take(), i.text);
        ValueWriter v;
        i.put(v);
        EXPECT_EQ(to_compact(v.take()), i.text);
    }
}

// Floats have no fixed text, but whatever is written must read back as the same float.
TEST(JsonWriter, FloatsReadBackAsTheSameFloat) {
    for (double d : {1.5, 2.0, -2.0, 0.1, 0.30000000000000004, 1e300, 1e-300, 5e-324, 2.2250738585072014e-308,
                     1.7976931348623157e308, 1e21, 1e22, 123456789012345680000.0, 18446744073709551616.0, -0.5,
                     9007199254740993.0, 1e-7, 100.0}) {
        SCOPED_TRACE(d);
        CompactWriter c;
        c.f64(d);
        CanonicalWriter k;
        k.f64(d);
        for (const std::string& text : {c.take(), k.take()}) {
            const Value v = parse(text);
            ASSERT_TRUE(v.is_float()) << text;
            EXPECT_EQ(v.as_f64(), d) << text;
        }
    }
}

// Canonical order is the byte order of the escaped key texts, quotes included, at
// every depth, which differs from UTF-16 order for escaped characters and for
// characters above U+FFFF.
TEST(JsonWriter, CanonicalOrderIsTheByteOrderOfEscapedKeys) {
    // Ascending in that order; each key holds its rank.
    const std::vector<Escape> keys = {
        {" ", " "},
        {"!", "!"},
        {"#", "#"},
        {"/", "/"},
        {"A", "A"},
        {"\"", "\\\""},             // 5C 22
        {"\\", "\\\\"},           // 5C 5C
        {"\b", "\\b"},              // 5C 62
        {"\f", "\\f"},              // 5C 66
        {"\n", "\\n"},              // 5C 6E
        {"\r", "\\r"},              // 5C 72
        {"\t", "\\t"},              // 5C 74
        {"\x01", "\\u0001"},        // 5C 75 30 30 30 31
        {"\x1f", "\\u001f"},        // 5C 75 30 30 31 66
        {"a", "a"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD: EF, before the F0 of a four-byte character
        {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},  // U+10000: first in UTF-16 order (a surrogate)
    };
    std::string want = "{";
    for (std::size_t i = 0; i < keys.size(); ++i)
        want += (i ? ",\"" : "\"") + keys[i].escaped + "\":" + std::to_string(i);
    want += "}";

    // Written in reverse and interleaved, so no input order happens to be the answer.
    std::vector<std::size_t> order;
    for (std::size_t i = keys.size(); i-- > 0;)
        if (i % 2) order.push_back(i);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (i % 2 == 0) order.push_back(i);

    CanonicalWriter k;
    k.begin_object();
    for (std::size_t i : order) {
        k.key(keys[i].raw);
        k.u64(i);
    }
    k.end_object();
    EXPECT_EQ(show(k.take()), show(want));

    Value tree = Value::object();
    for (std::size_t i : order) tree.as_object().push_back({keys[i].raw, Value(static_cast<std::uint64_t>(i))});
    CanonicalWriter kt;
    kt.value(tree);
    EXPECT_EQ(show(kt.take()), show(want));
}

// A key's closing quote takes part in the comparison, so "a!" and "a " sort before "a".
TEST(JsonWriter, CanonicalOrderComparesTheClosingQuote) {
    CanonicalWriter k;
    k.begin_object();
    for (const char* key : {"ab", "a", "a#", "a!", "a "}) {
        k.key(key);
        k.null();
    }
    k.end_object();
    EXPECT_EQ(k.take(), "{\"a \":null,\"a!\":null,\"a\":null,\"a#\":null,\"ab\":null}");
}

TEST(JsonWriter, CanonicalSortsEveryDepthAndKeepsTheLastRepeat) {
    CanonicalWriter k;
    k.begin_object();
    k.key("b");
    k.begin_array();
    k.begin_object();
    k.key("y");
    k.u64(1);
    k.key("x");
    k.begin_object();
    k.key("q");
    k.null();
    k.key("p");
    k.null();
    k.end_object();
    k.end_object();
    k.u64(3);
    k.end_array();
    k.key("a");
    k.begin_object();
    k.key("old");
    k.u64(1);
    k.end_object();
    k.key("c");
    k.string("c");
    k.key("a");  // written twice: the second value stands
    k.begin_array();
    k.end_array();
    k.key("c");
    k.begin_object();
    k.key("z");
    k.boolean(true);
    k.key("z");
    k.boolean(false);
    k.end_object();
    k.end_object();
    EXPECT_EQ(k.take(), "{\"a\":[],\"b\":[{\"x\":{\"p\":null,\"q\":null},\"y\":1},3],\"c\":{\"z\":false}}");
}

TEST(JsonWriter, CanonicalRefusesAnUnfinishedDocument) {
    CanonicalWriter open_object;
    open_object.begin_object();
    open_object.key("a");
    open_object.u64(1);
    EXPECT_ANY_THROW((void)open_object.take());
    CanonicalWriter open_array;
    open_array.begin_array();
    EXPECT_ANY_THROW((void)open_array.take());
}

// The value form (to_text, ValueWriter) keeps keys in byte order with the last repeat;
// the stored-order writers keep the tree as it is.
TEST(JsonWriter, ValueFormAndStoredOrder) {
    const Value tree(Object{
        {"b", Value(1)},
        {"\xf0\x90\x80\x80", Value(2)},
        {"\xef\xbf\xbd", Value(3)},
        {"a", Value(Object{{"z", Value(4)}, {"y", Value(5)}, {"z", Value(6)}})},
        {"B", Value(7)},
        {"b", Value(8)},
    });
    EXPECT_EQ(to_text(tree),
              "{\"B\":7,\"a\":{\"y\":5,\"z\":6},\"b\":8,\"\xef\xbf\xbd\":3,\"\xf0\x90\x80\x80\":2}");
    EXPECT_EQ(to_compact(tree),
              "{\"b\":1,\"\xf0\x90\x80\x80\":2,\"\xef\xbf\xbd\":3,\"a\":{\"z\":4,\"y\":5,\"z\":6},\"B\":7,\"b\":8}");
    ValueWriter v;
    v.value(tree);
    const Value built = v.take();
    EXPECT_TRUE(built == normalized(tree)) << to_compact(built);
    ASSERT_TRUE(built.is_object());
    std::vector<std::string> order;
    for (const auto& m : built.as_object()) order.push_back(m.key);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "\xef\xbf\xbd", "\xf0\x90\x80\x80"}));
    EXPECT_EQ(to_text(Value()), "null");
    EXPECT_EQ(to_text(Value::object()), "{}");
}

TEST(JsonWriter, ValueWriterRefusesMisplacedCalls) {
    const std::vector<std::pair<std::string, std::function<void(ValueWriter&)>>> cases = {
        {"a value without a key", [](ValueWriter& w) { w.begin_object(); w.u64(1); }},
        {"two keys in a row", [](ValueWriter& w) { w.begin_object(); w.key("a"); w.key("b"); }},
        {"a key in an array", [](ValueWriter& w) { w.begin_array(); w.key("a"); }},
        {"an array closed as an object", [](ValueWriter& w) { w.begin_array(); w.end_object(); }},
        {"an object closed as an array", [](ValueWriter& w) { w.begin_object(); w.end_array(); }},
        {"an unfinished object", [](ValueWriter& w) { w.begin_object(); (void)w.take(); }},
    };
    for (const auto& [name, calls] : cases) {
        SCOPED_TRACE(name);
        ValueWriter w;
        EXPECT_ANY_THROW(calls(w));
    }
    // Nested containers after keys land under their keys.
    ValueWriter w;
    w.begin_object();
    w.key("o");
    w.begin_object();
    w.key("l");
    w.begin_array();
    w.begin_array();
    w.end_array();
    w.u64(2);
    w.end_array();
    w.end_object();
    w.key("a");
    w.u64(1);
    w.end_object();
    EXPECT_EQ(to_compact(w.take()), "{\"a\":1,\"o\":{\"l\":[[],2]}}");
}

// Every writer writes `value` as it writes `like`, and both read back alike.
void expect_written_alike(const Value& value, const Value& like) {
    EXPECT_EQ(to_text(value), to_text(like));
    EXPECT_EQ(to_compact(value), to_compact(like));
    EXPECT_EQ(to_pretty(value), to_pretty(like));
    CanonicalWriter from_value, from_like;
    from_value.value(value);
    from_like.value(like);
    EXPECT_EQ(from_value.take(), from_like.take());
    ValueWriter v;
    v.value(value);
    EXPECT_TRUE(v.take() == normalized(like));
    RecordingSink sink;
    SinkWriter s(sink);
    s.value(value);
    EXPECT_EQ(sink.bytes_written, to_compact(like));
    EXPECT_TRUE(normalized(value) == normalized(like));
}

// A written part stands for the tree of its text: every writer gives what it
// gives for that tree, the compact ones by copying the text.
TEST(JsonWriter, AWrittenPartWritesAsItsTree) {
    const Value tree = parse(kSampleCanonical);
    const auto holding = [](Value inner) { return Value(Object{{"w", std::move(inner)}, {"k", Value(1)}}); };
    const Value with_written = holding(Value(Written{kSampleCanonical}));
    const Value with_tree = holding(tree);
    EXPECT_TRUE(with_written.find("w")->is_written());
    EXPECT_FALSE(with_written == with_tree);  // a written part is a value of its own kind

    expect_written_alike(with_written, with_tree);

    // The separators around a written part are the writer's.
    const Value list(Array{Value(1), Value(Written{"[]"}), Value(Written{"\"x\""}), Value(Written{"{}"})});
    EXPECT_EQ(to_text(list), "[1,[],\"x\",{}]");
    EXPECT_EQ(to_pretty(list), "[\n  1,\n  [],\n  \"x\",\n  {}\n]");
    CompactWriter c;
    c.begin_object();
    c.key("a");
    c.written("[1,2]");
    c.key("b");
    c.written("null");
    c.end_object();
    EXPECT_EQ(c.take(), "{\"a\":[1,2],\"b\":null}");
}

// A part whose text is partly kept elsewhere writes, compares and reads as
// the part of its whole text, wherever its pieces fall, and its copies keep
// the pieces' memory after every other owner has let it go.
TEST(JsonWriter, APartInPiecesIsThePartOfItsWholeText) {
    const std::string whole = kSampleCanonical;
    struct Case {
        const char* name;
        // Pieces of `whole` in order: true where the piece is kept elsewhere.
        std::vector<std::pair<std::size_t, bool>> cuts;  // (length, kept); the last piece takes the rest
    };
    const std::vector<Case> cases = {
        {"one kept piece inside", {{5, false}, {20, true}, {0, false}}},
        {"kept pieces at both ends", {{1, true}, {30, false}, {0, true}}},
        {"two kept pieces side by side", {{10, false}, {7, true}, {9, true}, {0, false}}},
        {"an empty kept piece", {{12, false}, {0, true}, {0, false}}},
        {"all of it kept", {{0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value copy;
        {
            auto held = std::make_shared<std::vector<std::string>>();
            Written part;
            std::size_t from = 0;
            for (std::size_t i = 0; i < c.cuts.size(); ++i) {
                const auto [length, kept] = c.cuts[i];
                const std::string piece = whole.substr(from, i + 1 == c.cuts.size() ? std::string::npos : length);
                from += piece.size();
                if (kept)
                    held->push_back(piece);
                else
                    part.text += piece;
            }
            ASSERT_EQ(from, whole.size());
            // The kept strings do not move once all are in: views into them stay valid.
            std::size_t next = 0, own = 0;
            from = 0;
            for (std::size_t i = 0; i < c.cuts.size(); ++i) {
                const std::size_t length = i + 1 == c.cuts.size() ? whole.size() - from : c.cuts[i].first;
                if (c.cuts[i].second)
                    part.inserts.push_back({own, (*held)[next++]});
                else
                    own += length;
                from += length;
            }
            part.keep = std::move(held);
            EXPECT_EQ(part.size(), whole.size());
            EXPECT_EQ(part.joined(), whole);
            EXPECT_TRUE(part == Written(whole));
            copy = Value(Object{{"w", Value(std::move(part))}, {"k", Value(1)}});
        }
        const Value with_whole(Object{{"w", Value(Written(whole))}, {"k", Value(1)}});
        EXPECT_TRUE(copy == with_whole);
        expect_written_alike(copy, with_whole);
        // After what a buffer held before, between the writer's own separators.
        std::string buffer = "head:";
        CompactWriter into(buffer);
        into.begin_array();
        into.u64(1);
        into.value(*copy.find("w"));
        into.null();
        into.end_array();
        EXPECT_EQ(buffer, "head:[1," + whole + ",null]");
    }
}

// A record written as a part is the text of its tree, whatever its keys: in
// order or not, needing escapes, sorting apart by their closing quotes, or
// outside ASCII, at any depth and with a repeated key.
TEST(JsonWriter, ARecordWrittenAsTextIsTheTextOfItsTree) {
    struct Keyed {
        std::vector<std::string> keys;
        void write(Writer& w) const {
            w.begin_object();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                w.key(keys[i]);
                w.u64(i);
            }
            w.key("nested");
            w.begin_array();
            w.begin_object();
            for (std::size_t i = keys.size(); i-- > 0;) {
                w.key(keys[i]);
                w.f64(0.5 + static_cast<double>(i));
            }
            w.end_object();
            w.end_array();
            w.end_object();
        }
    };
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a", "b", "c"},
        {"zeta", "alpha", "mid", "alpha"},
        {"a", "a ", "a!", "a#", "ab"},
        {"x\"y", "x", "x#", "x\\"},
        {"\n", "A", "\x01", "a"},
        {"\xc3\xa9", "e", "\xf0\x90\x80\x80", "\xef\xbf\xbd", "\x7f"},
    };
    for (const auto& keys : cases) {
        const Keyed record{keys};
        const Written part = written(record);
        EXPECT_EQ(show(part.text), show(to_text(to_value(record)))) << ::testing::PrintToString(keys);
        EXPECT_EQ(to_text(Value(part)), part.text);
    }
}

Rec golden_rec() {
    Rec r;
    r.id = "a\"b";
    r.side = Side::remote;
    r.count = 18446744073709551615u;
    r.tags = {"x", "y"};
    r.inner = Inner{"n", 7};
    return r;
}

TEST(JsonWriter, RecordInEveryFormat) {
    const Rec r = golden_rec();
    const std::string compact_text =
        "{\"id\":\"a\\\"b\",\"side\":\"remote\",\"count\":18446744073709551615,\"tags\":[\"x\",\"y\"],"
        "\"inner\":{\"name\":\"n\",\"port\":7}}";
    const std::string canonical_text =
        "{\"count\":18446744073709551615,\"id\":\"a\\\"b\",\"inner\":{\"name\":\"n\",\"port\":7},"
        "\"side\":\"remote\",\"tags\":[\"x\",\"y\"]}";
    EXPECT_EQ(compact(r), compact_text);
    EXPECT_EQ(canonical(r), canonical_text);
    EXPECT_EQ(pretty(r),
              "{\n  \"id\": \"a\\\"b\",\n  \"side\": \"remote\",\n  \"count\": 18446744073709551615,\n"
              "  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n  \"inner\": {\n    \"name\": \"n\",\n    \"port\": 7\n  }\n}");
    EXPECT_EQ(to_text(to_value(r)), canonical_text);
    RecordingSink sink;
    write_to(r, sink);
    EXPECT_EQ(sink.bytes_written, compact_text);

    Rec empty;
    EXPECT_EQ(compact(empty), "{\"id\":\"\",\"side\":\"local\",\"count\":null,\"tags\":[]}");
    EXPECT_EQ(canonical(empty), "{\"count\":null,\"id\":\"\",\"side\":\"local\",\"tags\":[]}");
    EXPECT_EQ(pretty(empty), "{\n  \"id\": \"\",\n  \"side\": \"local\",\n  \"count\": null,\n  \"tags\": []\n}");
}

// The sink's refusal ends the write at once and reaches the caller unchanged, whichever
// write it falls on; what was handed over before is a prefix of the compact bytes.
TEST(JsonWriter, SinkStopsAtTheFirstRefusal) {
    const Rec r = golden_rec();
    const std::string whole = compact(r);
    RecordingSink counter;
    write_to(r, counter);
    ASSERT_GT(counter.calls, 1u);
    for (std::size_t k = 1; k <= counter.calls; ++k) {
        SCOPED_TRACE(k);
        RecordingSink sink(k);
        std::string message, marker;
        try {
            write_to(r, sink);
        } catch (const kelvorn::Error& e) {
            message = e.full_message();
            marker = e.marker();
        }
        EXPECT_EQ(message, "sink full");
        EXPECT_EQ(marker, "full");
        EXPECT_EQ(sink.calls, k);
        EXPECT_EQ(sink.calls_after_refusal, 0u);
        EXPECT_EQ(whole.substr(0, sink.bytes_written.size()), sink.bytes_written);
        EXPECT_LT(sink.bytes_written.size(), whole.size());
    }
}

}  // namespace
}  // namespace kelvorn::json::testing
