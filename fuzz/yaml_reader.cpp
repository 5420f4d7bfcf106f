// Any bytes into the YAML reader: the node tree must hang together, a small record
// and a whole value must be taken or refused with a kelvorn::Error, and a record
// that reads must come back equal from its pretty JSON read as YAML.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "yaml/yaml.hpp"
#include "fault.hpp"

namespace json = kelvorn::json;
namespace yaml = kelvorn::yaml;

using kelvorn::fuzz_support::fault;

namespace {

// The same limit of 65536 goes to parse() and to each read(), so the tree walked and the records
// read come from one text under one limit.
constexpr std::size_t kCap = 1 << 16;

// Small keeps a position in this array, not the text: read_enum() gives the index and write()
// looks it up again. "activator" is held as 1, and any index must stay below 3.
constexpr std::array<std::string_view, 3> kKinds{"hunter", "activator", "participant"};

struct Inner {
    std::string unit;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;

    // The position of a rule here is the number read_record() hands to the callback, so this order
    // and the tests on i must change together.
    static constexpr json::FieldRule kFields[] = {{"unit", true, false}, {"range", false, true}};
    static constexpr json::RecordShape kShape{"struct Inner", kFields};
    static Inner read(json::Input& in) {
        Inner r;
        json::read_record(in, kShape, [&](std::size_t i) {
            if (i == 0) return in.read_string(r.unit, "a string");
            if (in.take_null()) return r.range.reset();
            in.begin_seq("an array of length 2");
            std::pair<std::uint32_t, std::uint32_t> p;
            // Each missing element is refused with the count found so far: [] fails with length 0
            // and [7] with length 1. Whatever follows the second element is left to end_seq().
            if (!in.next_element()) in.fail_record(json::msg::invalid_length(0, "an array of length 2"));
            // The bound passed in is the largest 32-bit value, so the narrowing cast loses
            // nothing.
            p.first = static_cast<std::uint32_t>(in.read_unsigned(0xffffffffu, "u32"));
            if (!in.next_element()) in.fail_record(json::msg::invalid_length(1, "an array of length 2"));
            p.second = static_cast<std::uint32_t>(in.read_unsigned(0xffffffffu, "u32"));
            in.end_seq();
            r.range = p;
        });
        return r;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("unit", unit);
        w.key("range");
        // An empty range is written as null, which read() turns back into an empty one.
        if (range) {
            w.begin_array();
            w.u64(range->first);
            w.u64(range->second);
            w.end_array();
        } else {
            w.null();
        }
        w.end_object();
    }
    friend bool operator==(const Inner&, const Inner&) = default;
};

// One field for each way of reading: text, unsigned, bool, enum, nullable text, list, nested
// record and signed. The defaults are what a field keeps when the text leaves it out.
struct Small {
    std::string id;
    std::uint64_t version = 0;
    bool flag = false;
    std::size_t kind = 0;
    std::optional<std::string> note;
    std::vector<std::uint16_t> list;
    std::optional<Inner> inner;
    std::int64_t offset = 0;

    // Rule n is case n in read(), from id at 0 to offset at 7. A new field needs a rule, a case
    // and a line in write(), and one holding text also needs a test in yaml_safe(), or the round
    // trip breaks.
    static constexpr json::FieldRule kFields[] = {{"id", true, false},   {"version", false, true},
                                                  {"flag", false, true}, {"kind", false, true},
                                                  {"note", false, true}, {"list", false, true},
                                                  {"inner", false, true}, {"offset", false, true}};
    static constexpr json::RecordShape kShape{"struct Small", kFields};
    static Small read(json::Input& in) {
        Small r;
        json::read_record(in, kShape, [&](std::size_t i) {
            switch (i) {
            case 0: in.read_string(r.id, "a string"); break;
            case 1: r.version = in.read_unsigned(~std::uint64_t{0}, "u64"); break;
            case 2: r.flag = in.read_bool(); break;
            case 3: r.kind = in.read_enum(kKinds); break;
            case 4:
                if (in.take_null())
                    r.note.reset();
                else
                    r.note = in.read_string();
                break;
            case 5:
                r.list.clear();
                json::read_list(in, [&] { r.list.push_back(static_cast<std::uint16_t>(in.read_unsigned(65535, "u16"))); });
                break;
            case 6:
                if (in.take_null())
                    r.inner.reset();
                else
                    r.inner = Inner::read(in);
                break;
            case 7: r.offset = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
            }
        });
        return r;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("id", id);
        w.key("version");
        w.u64(version);
        w.key("flag");
        w.boolean(flag);
        w.key("kind");
        w.string(kKinds[kind]);
        w.key("note");
        if (note)
            w.string(*note);
        else
            w.null();
        w.key("list");
        w.begin_array();
        for (auto v : list) w.u64(v);
        w.end_array();
        // An empty inner is left out altogether, unlike note, which becomes null. Both come back
        // empty, so equality holds either way.
        if (inner) {
            w.key("inner");
            inner->write(w);
        }
        w.key("offset");
        w.i64(offset);
        w.end_object();
    }
    friend bool operator==(const Small&, const Small&) = default;
};

// Takes a document of any shape as a plain value tree, without a record's field rules.
struct Whole {
    json::Value v;
    static Whole read(json::Input& in) { return Whole{in.read_value()}; }
};

// Characters YAML does not take raw (DEL, C1 controls, U+FFFE/U+FFFF) or reads as
// line breaks (NEL, U+2028, U+2029): the JSON writers put them out as they are, so
// a text holding one cannot come back from YAML unchanged.
bool yaml_safe(std::string_view s) {
    // Works on UTF-8 bytes: in well-formed text the lead bytes C2, E2 and EF never stand inside
    // another character, so each match is a whole character.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x7f) return false;
        // C2 80 to C2 9F are U+0080 to U+009F, NEL (C2 85) among them. C2 A0, the no-break space,
        // passes.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
        // The three-byte views compare as unsigned bytes, so only E2 80 A8 and E2 80 A9 fall in
        // this range.
        if (c == 0xe2 && s.substr(i, 3) >= "\xe2\x80\xa8" && s.substr(i, 3) <= "\xe2\x80\xa9") return false;
        if (c == 0xef && (s.substr(i, 3) == "\xef\xbf\xbe" || s.substr(i, 3) == "\xef\xbf\xbf")) return false;
    }
    return true;
}

// Looks at each free text a Small can hold; kind is left out because its names are fixed ASCII.
// False only skips the round trip, it is no fault.
bool yaml_safe(const Small& r) {
    return yaml_safe(r.id) && (!r.note || yaml_safe(*r.note)) && (!r.inner || yaml_safe(r.inner->unit));
}

// Nodes lie in one row with a parent directly before its subtree, so the walk needs only id + 1
// and next_sibling(). The id is checked before node() uses it, and the depth before going further
// down.
void walk(const yaml::Document& d, yaml::NodeId id, std::size_t depth) {
    if (id >= d.node_count()) fault("yaml_reader", "a node id outside the tree", "");
    if (depth > yaml::max_depth) fault("yaml_reader", "a tree deeper than the budget", "");
    const yaml::Node& n = d.node(id);
    // An alias may only point to a smaller id, so following targets always moves backwards and
    // cannot loop.
    if (n.kind() == yaml::NodeKind::alias && d.target(id) >= id) fault("yaml_reader", "an alias to a node after it", "");
    if (!n.is_container()) return;
    yaml::NodeId c = id + 1;  // where the first child stands, or the subtree ends
    for (std::uint32_t i = 0; i < n.size(); ++i) {
        walk(d, c, depth + 1);
        c = d.next_sibling(c);
    }
    // For a container at 4 with two leaf children at 5 and 6, c ends at 7, and next_sibling(4)
    // must say 7 too. An empty one ends at id + 1.
    if (n.complete() && c != d.next_sibling(id)) fault("yaml_reader", "a subtree that does not end where its container does", "");
}

}  // namespace

// Three separate passes over the same text, each with its own try, so a refusal by one does not
// keep the others from running. An exception that is no kelvorn::Error is not caught and ends the
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const yaml::Document d = yaml::parse(text, kCap);
        // A document may have no root, and then there is nothing to walk.
        if (d.root() != yaml::no_node) walk(d, d.root(), 0);
    } catch (const kelvorn::Error&) {
    }
    try {
        (void)yaml::read<Whole>(text, kCap);
    } catch (const kelvorn::Error&) {
    }
    std::optional<Small> r;
    try {
        r = yaml::read<Small>(text, kCap);
    } catch (const kelvorn::Error&) {
    }
    if (r && yaml_safe(*r)) {
        const std::string pretty = json::pretty(*r);
        // Here an Error is a fault, not a refusal: the text was written from a record that had
        // already been read.
        try {
            if (!(yaml::read<Small>(pretty, kCap) == *r)) fault("yaml_reader", "pretty JSON reads back to another record", pretty);
        } catch (const kelvorn::Error& e) {
            fault("yaml_reader", "pretty JSON of a record read does not read back", e.full_message() + "\n" + pretty);
        }
    }
    return 0;
}
