/*
 * Sets up record types, read probes and helpers that let JSON tests compare values and error
 * messages. A record's static read hands its shape and a callback to read_record; the callback
 * gets a field's index and must read that one value from the same Input. Probe does the same for a
 * bare value chosen at compile time. read_from picks the route the text takes to a reader, and
 * probe_error runs a probe through that route and turns the outcome into text by way of error_of,
 * so a table row is just an input and an expected message.
 */
#pragma once
// Small records shared by the suites of the JSON engine. Each is declared the way a
// real record of the system is, so the tests drive read_record, read_list, read_enum
// and the writers through the same calls production code makes.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace kelvorn::json::testing {

// A case whose text reads back as it was written.
inline constexpr std::nullopt_t kSame = std::nullopt;

// The message of the kelvorn::Error that `f` throws. A different exception or none at
// all gives a text that can never equal an expected message.
template <class F>
std::string error_of(F&& f) {
    // Outcomes other than a kelvorn::Error come back in angle brackets, so a failing comparison
    // shows whether f succeeded or threw something else. The handlers run from specific to
    // general; moving std::exception first would hide the full message if Error derives from it.
    try {
        f();
    } catch (const kelvorn::Error& e) {
        return e.full_message();
    } catch (const std::exception& e) {
        return std::string("<not a kelvorn::Error: ") + e.what() + ">";
    } catch (...) {
        return "<not a std::exception>";
    }
    return "<accepted>";
}

inline std::string at(std::string_view message, int line, int column) {
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Covers the parser alone: the tree is thrown away, so no record rules play a part in the message.
inline std::string text_error(std::string_view text) {
    return error_of([&] { (void)json::parse(text); });
}

// ---------------------------------------------------------------------------------
// A unit enumeration.
enum class Side { local, remote };
// The order must follow the enumerators of Side, because the reader and the writer convert between
// the two by index alone: "remote" is index 1, which is Side::remote.
inline constexpr std::array<std::string_view, 2> kSideNames{"local", "remote"};

inline Side read_side(Input& in) { return static_cast<Side>(in.read_enum(kSideNames)); }
inline void write_side(Writer& w, Side s) { w.string(kSideNames[static_cast<std::size_t>(s)]); }

// A nested record: one required text, one defaulted narrow integer.
struct Inner {
    std::string name;
    std::uint16_t port = 0;

    // A rule's position is the index that the callback in read switches on, so the rules and the
    // cases have to be reordered together. A port left out keeps its initial 0.
    static constexpr FieldRule kFields[] = {{"name", true, false}, {"port", false, true}};
    static constexpr RecordShape kShape{"struct Inner", kFields};

    static Inner read(Input& in) {
        Inner r;
        read_record(in, kShape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(r.name, "a string"); break;
                // The limit is the largest value a std::uint16_t holds, so the cast loses nothing
                // for a number within it: 65535 fits, while 65536 would wrap to 0 if it got this
                // far.
                case 1: r.port = static_cast<std::uint16_t>(in.read_unsigned(65535, "u16")); break;
            }
        });
        return r;
    }
    void write(Writer& w) const {
        w.begin_object();
        w.member("name", name);
        w.key("port");
        w.u64(port);
        w.end_object();
    }
    friend bool operator==(const Inner&, const Inner&) = default;
};

// The main record: required text and enum, an optional integer that takes null, a
// defaulted list that refuses null, an optional nested record.
struct Rec {
    std::string id;
    Side side = Side::local;
    std::optional<std::uint64_t> count;
    std::vector<std::string> tags;
    std::optional<Inner> inner;

    // The indexes 0 to 4 are the cases in read below. When an optional member is absent, the
    // record keeps its initial state: no count, no tags, no inner.
    static constexpr FieldRule kFields[] = {
        {"id", true, false}, {"side", true, false}, {"count", false, true}, {"tags", false, true}, {"inner", false, true}};
    static constexpr RecordShape kShape{"struct Rec", kFields};

    static Rec read(Input& in) {
        Rec r;
        read_record(in, kShape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(r.id, "a string"); break;
                case 1: r.side = read_side(in); break;
                case 2:
                    // Null has to be tried before the number, since read_unsigned is only meant to
                    // see a real value. A null and an absent count both end as an empty optional,
                    // which stays distinct from a count of 0.
                    if (in.take_null())
                        r.count.reset();
                    else
                        r.count = in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
                    break;
                case 3:
                    // The callback below only appends, so the list is emptied first to make the
                    // value read replace what was there.
                    r.tags.clear();
                    read_list(in, [&] { r.tags.push_back(in.read_string()); });
                    break;
                case 4:
                    if (in.take_null())
                        r.inner.reset();
                    else
                        r.inner = Inner::read(in);
                    break;
            }
        });
        return r;
    }
    // The two optionals are written differently: an empty count becomes an explicit null, while an
    // empty inner is left out with its key. With only id set, the output holds id, side "local",
    // count null and tags as an empty array. Both forms read back to an equal record.
    void write(Writer& w) const {
        w.begin_object();
        w.member("id", id);
        w.key("side");
        write_side(w, side);
        w.key("count");
        if (count)
            w.u64(*count);
        else
            w.null();
        w.key("tags");
        w.begin_array();
        for (const auto& t : tags) w.string(t);
        w.end_array();
        if (inner) {
            w.key("inner");
            inner->write(w);
        }
        w.end_object();
    }
    // Compares member by member, including the nested record, so a round trip can be checked with
    // a single comparison.
    friend bool operator==(const Rec&, const Rec&) = default;
};

// A required value after one the positional form may leave off: a short array names
// the position of the first value without a default, not the array's length.
struct Gap {
    std::string a;
    bool b = false;
    std::int64_t c = 0;

    // For the array ["x"], b is the first value missing but has a default, so the error concerns c
    // at index 2, although the array's length is 1.
    static constexpr FieldRule kFields[] = {{"a", true, false}, {"b", false, true}, {"c", true, false}};
    static constexpr RecordShape kShape{"struct Gap", kFields};

    static Gap read(Input& in) {
        Gap r;
        read_record(in, kShape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(r.a, "a string"); break;
                case 1: r.b = in.read_bool(); break;
                case 2:
                    r.c = in.read_signed(std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), "i64");
                    break;
            }
        });
        return r;
    }
};

// The smallest record with a required member; the callback ignores the index because 0 is the only
// one there is.
struct One {
    std::string a;
    static constexpr FieldRule kFields[] = {{"a", true, false}};
    static constexpr RecordShape kShape{"struct One", kFields};
    static One read(Input& in) {
        One r;
        read_record(in, kShape, [&](std::size_t) { in.read_string(r.a, "a string"); });
        return r;
    }
};

// Two required numbers of the same kind. The fields are 64 bits wide but the limit passed is that
// of 32 bits, so 4294967295 is the largest value meant to be accepted.
struct Two {
    std::uint64_t a = 0, b = 0;
    static constexpr FieldRule kFields[] = {{"a", true, false}, {"b", true, false}};
    static constexpr RecordShape kShape{"struct Two", kFields};
    static Two read(Input& in) {
        Two r;
        read_record(in, kShape, [&](std::size_t i) {
            (i == 0 ? r.a : r.b) = in.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
        });
        return r;
    }
};

// A record with an empty rule list, so the callback has nothing to read and the result carries no
// data.
struct NoFields {
    static constexpr RecordShape kShape{"struct NoFields", {}};
    static NoFields read(Input& in) {
        read_record(in, kShape, [](std::size_t) {});
        return {};
    }
};

// A lenient record: unknown keys are skipped, their values still checked for syntax.
struct Loose {
    std::string a;
    static constexpr FieldRule kFields[] = {{"a", true, false}};
    // The third argument is what makes this record lenient; the other shapes here leave it out.
    static constexpr RecordShape kShape{"struct Loose", kFields, true};
    static Loose read(Input& in) {
        Loose r;
        read_record(in, kShape, [&](std::size_t) { in.read_string(r.a, "a string"); });
        return r;
    }
};

// Content set aside: `body` is kept as a tree and read later as buffered content.
struct Envelope {
    std::string type;
    Value body;
    static constexpr FieldRule kFields[] = {{"type", true, false}, {"body", true, false}};
    static constexpr RecordShape kShape{"struct Envelope", kFields};
    static Envelope read(Input& in) {
        Envelope r;
        read_record(in, kShape, [&](std::size_t i) {
            if (i == 0)
                in.read_string(r.type, "a string");
            else
                r.body = in.read_value();
        });
        return r;
    }
};

// ---------------------------------------------------------------------------------
// One scalar or container read at the top level, for tables of type errors.
enum class What { str, opt_str, boolean, u16, u32, u64, i8, i64, seq, map, any, skip, side, three, single, none };

inline constexpr std::array<std::string_view, 3> kThreeNames{"hunter", "activator", "participant"};
inline constexpr std::array<std::string_view, 1> kSingleName{"adif"};

template <What W>
struct Probe {
    // Holds the result where there is one. It stays default constructed for What::skip, and for
    // What::opt_str when the input is null.
    Value got;
    static Probe read(Input& in) {
        Probe p;
        // W is a compile-time constant, so each instantiation keeps just one branch. An enumerator
        // added to What without a branch here would compile and read nothing.
        if constexpr (W == What::str) {
            p.got = in.read_string();
        } else if constexpr (W == What::opt_str) {
            if (!in.take_null()) p.got = in.read_string();
        } else if constexpr (W == What::boolean) {
            p.got = in.read_bool();
        } else if constexpr (W == What::u16) {
            p.got = in.read_unsigned(65535, "u16");
        } else if constexpr (W == What::u32) {
            p.got = in.read_unsigned(0xffffffffu, "u32");
        } else if constexpr (W == What::u64) {
            p.got = in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
        } else if constexpr (W == What::i8) {
            p.got = in.read_signed(-128, 127, "i8");
        } else if constexpr (W == What::i64) {
            p.got = in.read_signed(std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), "i64");
        } else if constexpr (W == What::seq) {
            p.got = Value::array();
            // Elements are themselves read as u64, so errors can come from the container or from
            // an element inside it.
            read_list(in, [&] { p.got.push(in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64")); });
        } else if constexpr (W == What::map) {
            p.got = Value::object();
            read_map(in, [&](const std::string& k) {
                p.got.set(k, in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
            });
        } else if constexpr (W == What::any) {
            p.got = in.read_value();
        } else if constexpr (W == What::skip) {
            in.skip_value();
        } else if constexpr (W == What::side) {
            // The enum probes store the index of the matched name, not its text: "remote" gives 1.
            p.got = static_cast<std::uint64_t>(in.read_enum(kSideNames));
        } else if constexpr (W == What::three) {
            p.got = static_cast<std::uint64_t>(in.read_enum(kThreeNames));
        } else if constexpr (W == What::single) {
            p.got = static_cast<std::uint64_t>(in.read_enum(kSingleName));
        } else if constexpr (W == What::none) {
            // With an empty list of names no input can match, which exercises the error for an
            // enumeration without variants.
            p.got = static_cast<std::uint64_t>(in.read_enum(std::span<const std::string_view>{}));
        }
        return p;
    }
};

// The three sources of a record, by name, for tables that run every row through each.
enum class Source { text, bytes, content, command };

template <class T>
T read_from(Source s, std::string_view text) {
    // The text and bytes routes read straight from the input. The other two parse a whole tree
    // first, so malformed text fails in parse before T is involved, and command also passes the
    // tree through normalized.
    switch (s) {
        case Source::text: return read_text<T>(text);
        case Source::bytes: return read_bytes<T>(text);
        case Source::content: return read_content<T>(parse(text));
        case Source::command: return read_content<T>(normalized(parse(text)));
    }
    // Reached only if s holds a value outside the enumerators.
    return read_text<T>(text);
}

template <What W>
std::string probe_error(Source s, std::string_view text) {
    return error_of([&] { (void)read_from<Probe<W>>(s, text); });
}

// Turns a runtime What into the template argument Probe needs, so tables can store the probe as
// plain data. A new enumerator needs its own case here, or its rows get the "<unknown probe>"
// text.
inline std::string probe_error(What w, Source s, std::string_view text) {
    switch (w) {
        case What::str: return probe_error<What::str>(s, text);
        case What::opt_str: return probe_error<What::opt_str>(s, text);
        case What::boolean: return probe_error<What::boolean>(s, text);
        case What::u16: return probe_error<What::u16>(s, text);
        case What::u32: return probe_error<What::u32>(s, text);
        case What::u64: return probe_error<What::u64>(s, text);
        case What::i8: return probe_error<What::i8>(s, text);
        case What::i64: return probe_error<What::i64>(s, text);
        case What::seq: return probe_error<What::seq>(s, text);
        case What::map: return probe_error<What::map>(s, text);
        case What::any: return probe_error<What::any>(s, text);
        case What::skip: return probe_error<What::skip>(s, text);
        case What::side: return probe_error<What::side>(s, text);
        case What::three: return probe_error<What::three>(s, text);
        case What::single: return probe_error<What::single>(s, text);
        case What::none: return probe_error<What::none>(s, text);
    }
    return "<unknown probe>";
}

inline const char* source_name(Source s) {
    switch (s) {
        case Source::text: return "text";
        case Source::bytes: return "bytes";
        case Source::content: return "content";
        case Source::command: return "command";
    }
    return "?";
}

// Escapes bytes outside printable ASCII, so a failing row can be told apart from its neighbours.
inline std::string show(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // hex[c >> 4] would index before the table.
    for (unsigned char c : s) {
        // The backslash is escaped too, so an escape in the output cannot be confused with literal
        // text. A newline, 0x0a, becomes \x0a and a backslash becomes \x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // The limit counts escaped characters, not input bytes, so the cut may fall inside an escape;
    // 51 newlines make 204 characters and are already shortened.
    if (out.size() > 200) out = out.substr(0, 200) + "...";
    return out;
}

}  // namespace kelvorn::json::testing
