/*
 * Supplies sample records and helpers that turn a YAML read into something a test can compare as a
 * value or a string. Filter, Presentation, Export and Pack each pair a field table with a read
 * that dispatches on the field's index in it and a write that emits JSON, and Pack nests the other
 * three. Probe covers the single-value case: its template argument picks which json::Input call
 * runs, and the result lands in one json::Value. The probe function ties this together by reading
 * text into a Probe, printing it compactly and letting error_of turn a thrown error into text, so
 * success and failure both come back as a string.
 */
#pragma once
// Records shaped like the ones the YAML readers serve (a rule-pack template with a
// filter, a pair, an enumeration and nested lists), each written against json::Input
// as production readers are, so the suites drive the YAML source through the same
// calls the JSON sources get.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::yaml::testing {

// Equal to 1,048,576; probe passes it as the second argument of yaml::read.
inline constexpr std::size_t kCap = 1 << 20;

// Runs f and reduces the outcome to a string: the full message of a kelvorn::Error, a marked text
// for any other std::exception, or "<accepted>" when nothing is thrown. The marker keeps an
// unexpected exception type from passing as a reader's own message. Something thrown that is
// neither type still propagates. probe compares against the exact "<accepted>" text, so the two
// must change together.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const kelvorn::Error& e) {
        return e.full_message();
    } catch (const std::exception& e) {
        return std::string("<not a kelvorn::Error: ") + e.what() + ">";
    }
    return "<accepted>";
}

// Held as 64-bit because it is passed as the upper bound of read_unsigned; the casts to
// std::uint32_t at the call sites rely on that bound to lose no bits.
inline constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// Enumerator values double as indexes into kRoleNames, for reading and writing alike. Reading
// "activator" gives index 1, which is cast to Role::activator, and write_role turns that back into
// kRoleNames[1]. Reordering one list without the other would silently swap names.
enum class Role { hunter, activator, participant };
inline constexpr std::array<std::string_view, 3> kRoleNames{"hunter", "activator", "participant"};

inline void write_role(json::Writer& w, Role r) { w.string(kRoleNames[static_cast<std::size_t>(r)]); }

// A pair of bounds with the length messages of a two-element array.
using Range = std::pair<std::uint32_t, std::uint32_t>;

// Asks next_element before each bound, so the failure can report how many elements were present:
// [] fails with length 0 and [7] with length 1. Both numbers share the u32 limit, and their order
// is not compared, so [9, 3] is kept as first 9, second 3.
inline Range read_range(json::Input& in) {
    constexpr std::string_view expected = "an array of length 2";
    in.begin_seq(expected);
    Range r;
    if (!in.next_element()) in.fail_record(json::msg::invalid_length(0, expected));
    r.first = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32"));
    if (!in.next_element()) in.fail_record(json::msg::invalid_length(1, expected));
    r.second = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32"));
    // No third next_element call is made; after two bounds, closing the sequence is left to
    // end_seq.
    in.end_seq();
    return r;
}

struct Filter {
    std::vector<std::uint16_t> dxcc;
    bool confirmed_only = false;
    // Empty for both an explicit null and a key that never reached the reader, so the two cases
    // compare equal.
    std::optional<Range> range;
    std::vector<std::string> bands;

    // The position of an entry here is the index the read lambda switches on, so a reordered or
    // inserted field needs its case numbers changed too.
    static constexpr json::FieldRule kFields[] = {
        {"dxcc", false, true}, {"confirmed_only", false, true}, {"range", false, true}, {"bands", false, true}};
    static constexpr json::RecordShape kShape{"struct Filter", kFields};

    static Filter read(json::Input& in) {
        Filter f;
        json::read_record(in, kShape, [&](std::size_t i) {
            switch (i) {
            case 0:
                // The 65535 limit matches the 16-bit element type, which is what makes the
                // narrowing cast lossless.
                json::read_list(in, [&] { f.dxcc.push_back(static_cast<std::uint16_t>(in.read_unsigned(65535, "u16"))); });
                break;
            case 1: f.confirmed_only = in.read_bool(); break;
            case 2:
                // take_null has to be tried first, because read_range starts by opening a sequence
                // and has no branch for null.
                if (in.take_null())
                    f.range.reset();
                else
                    f.range = read_range(in);
                break;
            case 3: json::read_list(in, [&] { f.bands.push_back(in.read_string()); }); break;
            }
        });
        return f;
    }
    // Writes all four keys whatever their state: empty lists come out as [] and a missing range as
    // null. A default Filter therefore gives
    // {"dxcc":[],"confirmed_only":false,"range":null,"bands":[]} in compact form.
    void write(json::Writer& w) const {
        w.begin_object();
        w.key("dxcc");
        w.begin_array();
        for (auto d : dxcc) w.u64(d);
        w.end_array();
        w.key("confirmed_only");
        w.boolean(confirmed_only);
        w.key("range");
        if (range) {
            w.begin_array();
            w.u64(range->first);
            w.u64(range->second);
            w.end_array();
        } else {
            w.null();
        }
        w.key("bands");
        w.begin_array();
        for (const auto& b : bands) w.string(b);
        w.end_array();
        w.end_object();
    }
    friend bool operator==(const Filter&, const Filter&) = default;
};

struct Presentation {
    std::string unit;
    std::string icon;

    static constexpr json::FieldRule kFields[] = {{"unit", true, false}, {"icon", true, false}};
    static constexpr json::RecordShape kShape{"struct Presentation", kFields};

    static Presentation read(json::Input& in) {
        Presentation p;
        // Index 0 is unit and anything else goes to icon, which holds only while kFields has two
        // entries.
        json::read_record(in, kShape, [&](std::size_t i) { in.read_string(i == 0 ? p.unit : p.icon, "a string"); });
        return p;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("unit", unit);
        w.member("icon", icon);
        w.end_object();
    }
    friend bool operator==(const Presentation&, const Presentation&) = default;
};

struct Export {
    std::string id;
    std::vector<std::string> group_by;

    static constexpr json::FieldRule kFields[] = {{"id", true, false}, {"group_by", false, true}};
    static constexpr json::RecordShape kShape{"struct Export", kFields};

    static Export read(json::Input& in) {
        Export e;
        // Every index other than 0 is read as the group_by list, so a third field would need a
        // branch of its own.
        json::read_record(in, kShape, [&](std::size_t i) {
            if (i == 0)
                in.read_string(e.id, "a string");
            else
                json::read_list(in, [&] { e.group_by.push_back(in.read_string()); });
        });
        return e;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("id", id);
        w.key("group_by");
        w.begin_array();
        for (const auto& g : group_by) w.string(g);
        w.end_array();
        w.end_object();
    }
    friend bool operator==(const Export&, const Export&) = default;
};

// Exercises the reading styles together: plain strings, a bounded number, an enumeration, nullable
// scalars, nested records and a list of records. Members with initializers or empty defaults keep
// them when their key is not read.
struct Pack {
    std::string format;
    std::string id;
    std::uint32_t version = 0;
    Role role = Role::hunter;
    std::optional<std::string> based_on;
    Filter filter;
    std::optional<Presentation> presentation;
    std::vector<Export> exports;
    std::optional<std::uint64_t> minimum_score;
    std::optional<Role> received;

    // Entry order fixes the case numbers in read, from format at 0 to received at 9.
    static constexpr json::FieldRule kFields[] = {
        {"format", true, false},       {"id", true, false},          {"version", true, false},
        {"role", true, false},         {"based_on", false, true},    {"filter", false, true},
        {"presentation", false, true}, {"exports", false, true},     {"minimum_score", false, true},
        {"received", false, true}};
    static constexpr json::RecordShape kShape{"struct Pack", kFields};

    static Pack read(json::Input& in) {
        Pack p;
        json::read_record(in, kShape, [&](std::size_t i) {
            switch (i) {
            case 0: in.read_string(p.format, "a string"); break;
            case 1: in.read_string(p.id, "a string"); break;
            case 2: p.version = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32")); break;
            case 3: p.role = static_cast<Role>(in.read_enum(kRoleNames)); break;
            case 4:
                if (in.take_null())
                    p.based_on.reset();
                else
                    p.based_on = in.read_string();
                break;
            case 5: p.filter = Filter::read(in); break;
            case 6:
                if (in.take_null())
                    p.presentation.reset();
                else
                    p.presentation = Presentation::read(in);
                break;
            case 7: json::read_list(in, [&] { p.exports.push_back(Export::read(in)); }); break;
            // Null is consumed before the number is tried, so a score of 0 stays distinct from no
            // score: the first is stored as 0, the second leaves the optional empty.
            case 8:
                if (in.take_null())
                    p.minimum_score.reset();
                else
                    p.minimum_score = in.read_unsigned(kU64, "u64");
                break;
            case 9:
                if (in.take_null())
                    p.received.reset();
                else
                    p.received = static_cast<Role>(in.read_enum(kRoleNames));
                break;
            }
        });
        return p;
    }
    // Absent optionals are written in two ways. based_on and minimum_score always appear, as null
    // when empty, while presentation and received are left out altogether. Expected JSON has to
    // follow this split, since making them uniform would change the output for packs lacking those
    // fields.
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("format", format);
        w.member("id", id);
        w.key("version");
        w.u64(version);
        w.key("role");
        write_role(w, role);
        w.key("based_on");
        if (based_on)
            w.string(*based_on);
        else
            w.null();
        w.key("filter");
        filter.write(w);
        if (presentation) {
            w.key("presentation");
            presentation->write(w);
        }
        w.key("exports");
        w.begin_array();
        for (const auto& e : exports) e.write(w);
        w.end_array();
        w.key("minimum_score");
        if (minimum_score)
            w.u64(*minimum_score);
        else
            w.null();
        if (received) {
            w.key("received");
            write_role(w, *received);
        }
        w.end_object();
    }
    // Compares member by member, including nested records and the order of list elements; a null
    // and an omitted optional are indistinguishable here.
    friend bool operator==(const Pack&, const Pack&) = default;
};

// One value read at the root, for tables of scalar typing.
enum class What { str, opt_str, boolean, u16, u32, u64, i8, i64, seq, map, any, skip, role, opt_role, range };

// The if constexpr chain compiles just the branch for W, so each instantiation makes one kind of
// read at the root. The opt_ variants and range accept null by leaving got default-constructed.
template <What W>
struct Probe {
    json::Value got;
    static Probe read(json::Input& in) {
        Probe p;
        if constexpr (W == What::str) {
            p.got = in.read_string();
        } else if constexpr (W == What::opt_str) {
            if (!in.take_null()) p.got = in.read_string();
        } else if constexpr (W == What::boolean) {
            p.got = in.read_bool();
        } else if constexpr (W == What::u16) {
            p.got = in.read_unsigned(65535, "u16");
        } else if constexpr (W == What::u32) {
            p.got = in.read_unsigned(kU32, "u32");
        } else if constexpr (W == What::u64) {
            p.got = in.read_unsigned(kU64, "u64");
        } else if constexpr (W == What::i8) {
            // Signed reads take both ends of the range, so -128 and 127 are the extremes allowed
            // here.
            p.got = in.read_signed(-128, 127, "i8");
        } else if constexpr (W == What::i64) {
            p.got = in.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                   "i64");
        } else if constexpr (W == What::seq) {
            p.got = json::Value::array();
            json::read_list(in, [&] { p.got.push(in.read_string()); });
        } else if constexpr (W == What::map) {
            p.got = json::Value::object();
            // Values are read as strings, whatever the key, so this case tests string typing
            // inside a mapping as well as the keys.
            json::read_map(in, [&](const std::string& k) { p.got.set(k, in.read_string()); });
        } else if constexpr (W == What::any) {
            p.got = in.read_value();
        } else if constexpr (W == What::skip) {
            // Leaves got default-constructed, so the printed result shows only that the skip
            // succeeded, not what was skipped.
            in.skip_value();
        } else if constexpr (W == What::role) {
            // The index is mapped back to its name, so the output shows the role as text instead
            // of a number.
            p.got = json::Value(kRoleNames[in.read_enum(kRoleNames)]);
        } else if constexpr (W == What::opt_role) {
            if (!in.take_null()) p.got = json::Value(kRoleNames[in.read_enum(kRoleNames)]);
        } else if constexpr (W == What::range) {
            if (!in.take_null()) {
                Range r = read_range(in);
                // Rebuilds the pair as a two-element array, so the text [1, 2] prints as [1,2].
                p.got = json::Value(json::Array{json::Value(r.first), json::Value(r.second)});
            }
        }
        return p;
    }
};

// What a root read of `text` gives: the value as compact JSON, or the error text.
template <What W>
std::string probe(std::string_view text) {
    std::string out;
    std::string err = error_of([&] {
        json::CompactWriter w;
        w.value(yaml::read<Probe<W>>(text, kCap).got);
        // Reached only when both the read and the printing finished without throwing; otherwise
        // out stays empty and the error text is returned instead.
        out = w.take();
    });
    return err == "<accepted>" ? out : err;
}

}  // namespace kelvorn::yaml::testing
