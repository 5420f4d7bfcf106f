// The read stage: record readers written against json::Input reading a YAML node
// tree. Where each message points is fixed:
//   - a type, value or length error: the value's path, where the value starts (an
//     alias: where its anchored node starts);
//   - an unknown key or a key of the wrong kind: the record's path, the key;
//   - a repeated or missing key: the record's path, where its mapping starts.
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "base/error.hpp"
#include "yaml/scalar.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::yaml {

namespace {

using detail::u128;

// Names what was found, for the first half of a type error. Only a plain scalar is described by
// what its text looks like; a quoted or block one is reported as a string, so "5" in quotes is not
// called an integer.
std::string found_of(const Document& d, NodeId id) {
    const Node& n = d.node(id);
    if (n.kind() == NodeKind::mapping) return "map";
    if (n.kind() == NodeKind::sequence) return "sequence";
    if (n.style() != Style::plain) return json::msg::unexpected_string(d.text(id));
    return detail::found_plain(d.text(id));
}

bool is_local_tag(std::string_view tag) {
    // A lone "!" only marks the scalar as text; it names nothing.
    return tag.size() > 1 && tag[0] == '!';
}

// The text a plain-only reader (integers, booleans) takes from the node, if any. A
// literal block scalar explicitly tagged with the reader's type counts as plain,
// without the line breaks its chomping leaves at the end.
std::optional<std::string_view> plain_text(const Document& d, NodeId id, std::string_view type_tag) {
    const Node& n = d.node(id);
    if (n.kind() != NodeKind::scalar) return std::nullopt;
    // A plain scalar is taken whatever its tag; the tag decides only for a literal block.
    if (n.style() == Style::plain) return d.text(id);
    if (n.style() == Style::literal && d.tag(id) == type_tag) {
        std::string_view t = d.text(id);
        while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
        return t;
    }
    return std::nullopt;
}

// A negative zero loses its sign, so the message shows `0`.
std::string integer_text(bool negative, u128 magnitude) {
    return fmt::format("integer `{}{}`", negative && magnitude != 0 ? "-" : "", detail::decimal(magnitude));
}

std::string elements_text(std::size_t n) {
    return fmt::format("sequence of {} element{}", n, n == 1 ? "" : "s");
}

}  // namespace

YamlInput::YamlInput(const Document& doc) : doc_(doc) {
    // The product is capped at the largest 64-bit value. If it wrapped, a very large document
    // could end up with a tiny budget and have its aliases refused.
    budget_ = doc.events() > std::numeric_limits<std::uint64_t>::max() / alias_factor
                  ? std::numeric_limits<std::uint64_t>::max()
                  : doc.events() * alias_factor;
    // Aliases may copy a fixed allowance plus as many bytes as the source has, so a larger
    // document may repeat more.
    byte_budget_ = alias_bytes + doc.source_bytes();
}

// Replaces the byte budget only; the event budget still comes from the document.
YamlInput::YamlInput(const Document& doc, std::uint64_t replay_byte_budget) : YamlInput(doc) {
    byte_budget_ = replay_byte_budget;
}

// ---------------------------------------------------------------------------------
// Messages

std::string YamlInput::path_of(const Place& at) const {
    // Uses the first parent_len bytes of the current path, so a Place is valid only while that
    // prefix still stands in path_. Under the parent "a", key "b" gives "a.b", element 2 gives
    // "a[2]" and a key written as an alias gives "a.?".
    const std::string_view parent = std::string_view(path_).substr(0, at.parent_len);
    switch (at.step) {
    case Place::Step::root: return std::string(parent);
    case Place::Step::key: {
        const std::string_view key = doc_.text(at.key);
        return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
    }
    case Place::Step::alias_key: return parent.empty() ? std::string("?") : fmt::format("{}.?", parent);
    case Place::Step::index: return fmt::format("{}[{}]", parent, at.index);
    }
    return std::string(parent);
}

void YamlInput::fail_here(const std::string& path, Mark mark, std::string_view message) const {
    std::string out;
    if (!path.empty()) {
        out = path;
        out += ": ";
    }
    out += message;
    if (!(mark.line == 0 && mark.column == 0))
        out += fmt::format(" at line {} column {}", std::uint64_t{mark.line} + 1, std::uint64_t{mark.column} + 1);
    throw Error(std::move(out));
}

void YamlInput::fail_at(const Place& at, std::string_view message) const {
    fail_here(path_of(at), at.mark, message);
}

void YamlInput::invalid_type(NodeId id, const Place& at, std::string_view expected) const {
    fail_at(at, json::msg::invalid_type(found_of(doc_, id), expected));
}

// The stored error is thrown as it stands, without a path, since the document stage has already
// put any position into it.
void YamlInput::truncated() const {
    // Only a document-stage error leaves the tree short of what a reader asks for.
    throw Error(doc_.failed() ? doc_.error() : std::string("unexpected end of the YAML document"));
}

// With no key waiting, the message goes to the last value taken, or to the container closed last,
// because pop puts that container's place back into last_.
void YamlInput::fail(std::string message) {
    // Between a key and its value the place is the key's, as for an unknown key.
    if (!frames_.empty() && frames_.back().key_pending) {
        const Frame& f = frames_.back();
        fail_here(path_, f.key_mark, message);
    }
    fail_at(last_, message);
}

void YamlInput::fail_record(std::string message) {
    // fail_at throws, so the frame below is reached only when there is one.
    if (frames_.empty()) fail_at(last_, message);
    const Frame& f = frames_.back();
    fail_here(path_, f.key_pending ? f.key_mark : f.self.mark, message);
}

// ---------------------------------------------------------------------------------
// Moving through the tree

NodeId YamlInput::follow(NodeId id) {
    // Anchors are registered for scalars and containers only, so an alias leads to a real node in
    // one step. The charge is made on every visit: an anchored node of 100 events reached through
    // five aliases costs 500. This also ends a walk through a node that contains an alias to
    // itself.
    while (doc_.node(id).kind() == NodeKind::alias) {
        id = doc_.target(id);
        // A follow is charged with the events it replays, not once: a wide
        // anchored node repeated by many aliases costs what it expands to.
        // Likewise with the bytes: one long scalar repeated by many aliases
        // costs the memory of every copy.
        follows_ += doc_.node(id).events();
        replayed_bytes_ += doc_.node(id).bytes();
        if (follows_ > budget_ || replayed_bytes_ > byte_budget_) throw kelvorn::fault("repetition limit exceeded");
    }
    return id;
}

// The one step by which a value is consumed: it fills in the place, moves the frame past the value
// and remembers the place for later errors. The readers call it before they look at the type, so a
// value of the wrong type has been consumed by the time it is reported.
NodeId YamlInput::take(Place& at, bool follow_alias) {
    NodeId id;
    at = Place{};
    at.parent_len = static_cast<std::uint32_t>(path_.size());
    if (frames_.empty()) {
        if (root_taken_) throw kelvorn::fault("no further value in the YAML document");
        root_taken_ = true;
        id = doc_.root();
        if (id == no_node) truncated();
    } else {
        Frame& f = frames_.back();
        if (f.map) {
            // A mapping value may be taken only after next_key, and only once per key. Calls in
            // another order raise a fault, unlike errors in the text, which throw Error with a
            // position.
            if (!f.key_pending) throw kelvorn::fault("a YAML mapping value was read before its key");
            f.key_pending = false;
            // A key was read but its value never arrived: the collection stopped between the two.
            if (f.left == 0) truncated();
            at.step = f.alias_key ? Place::Step::alias_key : Place::Step::key;
            at.key = f.key;
        } else {
            if (f.left == 0) {
                if (f.complete) throw kelvorn::fault("no further element in the YAML sequence");
                truncated();
            }
            at.step = Place::Step::index;
            at.index = f.index++;
        }
        id = f.next;
        // The sibling is looked up before the alias is followed. Taken from the anchored node
        // instead, it would carry the reader on to that node's neighbours elsewhere in the tree.
        f.next = doc_.next_sibling(id);
        --f.left;
    }
    if (follow_alias) id = follow(id);
    // Read after following, so the place of an aliased value is where its anchored node starts.
    at.mark = doc_.node(id).mark();
    last_ = at;
    return id;
}

// Shows the value the next take would return, without moving or charging the budgets. It gives
// no_node when the root is already taken, the container has run out, or a mapping is waiting for
// its key.
NodeId YamlInput::peek() const {
    NodeId id;
    if (frames_.empty()) {
        if (root_taken_) return no_node;
        id = doc_.root();
    } else {
        const Frame& f = frames_.back();
        if (f.left == 0 || (f.map && !f.key_pending)) return no_node;
        id = f.next;
    }
    if (id == no_node) return no_node;
    while (doc_.node(id).kind() == NodeKind::alias) id = doc_.target(id);
    return id;
}

void YamlInput::push(NodeId id, const Place& at, bool map, bool empty) {
    // The document stage limits only the nesting as written. Aliases can lead deeper, as with a
    // sequence that contains itself, so the open frames are counted here too.
    if (frames_.size() >= max_depth) fail_at(at, "recursion limit exceeded");
    Frame f;
    f.map = map;
    f.self = at;
    // An empty scalar stands for an empty container and has no children to point at, so the
    // frame's cursor is left untouched.
    if (!empty) {
        const Node& n = doc_.node(id);
        f.next = doc_.first_child(id);
        f.left = n.size();
        f.complete = n.complete();
    }
    path_ = path_of(at);
    frames_.push_back(f);
}

void YamlInput::pop() {
    // Once closed, the container itself is the last value, so a later complaint about it points to
    // its start and not to its last child. Cutting the path to parent_len turns "a.b" back into
    // "a".
    last_ = frames_.back().self;
    path_.resize(last_.parent_len);
    frames_.pop_back();
}

// ---------------------------------------------------------------------------------
// Scalars

std::size_t YamlInput::next_string_bound() {
    // Gives the exact byte length of a coming scalar without consuming it, and 0 for anything
    // else.
    const NodeId id = peek();
    if (id == no_node || doc_.node(id).kind() != NodeKind::scalar) return 0;
    return doc_.text(id).size();
}

void YamlInput::read_string(std::string& out, std::string_view expected) {
    Place at;
    const NodeId id = take(at);
    // Every scalar style is accepted and no tag is looked at, so an unquoted 12 reads as the text
    // "12".
    if (doc_.node(id).kind() != NodeKind::scalar) invalid_type(id, at, expected);
    out.assign(doc_.text(id));
}

bool YamlInput::read_bool() {
    Place at;
    const NodeId id = take(at);
    if (auto t = plain_text(doc_, id, detail::bool_tag)) {
        if (auto b = detail::bool_form(*t)) return *b;
    }
    // invalid_type throws, so no return follows; text that is no boolean form ends here as well as
    // a wrong kind of node.
    invalid_type(id, at, "a boolean");
}

std::uint64_t YamlInput::read_unsigned(std::uint64_t max, std::string_view type) {
    Place at;
    const NodeId id = take(at);
    if (auto t = plain_text(doc_, id, detail::int_tag)) {
        const detail::IntForm f = detail::int_form(*t, false);
        if (f.ok && f.fits) {
            // Too large has two answers. With a maximum of 65535, 70000 is an invalid value, while
            // 18446744073709551616, one past the 64-bit range, is an invalid type named as u128.
            // Text that is no integer, or does not fit even 128 bits, falls through to the plain
            // type error.
            if (f.magnitude > std::numeric_limits<std::uint64_t>::max())
                fail_at(at, json::msg::invalid_type(integer_text(false, f.magnitude) + " as u128", type));
            const auto v = static_cast<std::uint64_t>(f.magnitude);
            if (v > max) fail_at(at, json::msg::invalid_value(integer_text(false, f.magnitude), type));
            return v;
        }
    }
    invalid_type(id, at, type);
}

std::int64_t YamlInput::read_signed(std::int64_t min, std::int64_t max, std::string_view type) {
    Place at;
    const NodeId id = take(at);
    if (auto t = plain_text(doc_, id, detail::int_tag)) {
        const detail::IntForm f = detail::int_form(*t, true);
        if (f.ok && f.fits) {
            constexpr u128 i64_min_magnitude = u128{1} << 63;
            constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
            if (f.negative) {
                if (f.magnitude > i64_min_magnitude)
                    fail_at(at, json::msg::invalid_type(integer_text(true, f.magnitude) + " as i128", type));
                // The lowest value is returned directly because its magnitude,
                // 9223372036854775808, is one more than the largest signed value and cannot be
                // cast and then negated.
                const std::int64_t v = f.magnitude == i64_min_magnitude
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(f.magnitude);
                if (v < min) fail_at(at, json::msg::invalid_value(integer_text(true, f.magnitude), type));
                return v;
            }
            if (f.magnitude > u64_max)
                fail_at(at, json::msg::invalid_type(integer_text(false, f.magnitude) + " as u128", type));
            // The sign of the maximum is tested first: cast to u128, a maximum of -1 would become
            // the largest number there is and let everything pass.
            if (max < 0 || f.magnitude > static_cast<u128>(max))
                fail_at(at, json::msg::invalid_value(integer_text(false, f.magnitude), type));
            return static_cast<std::int64_t>(f.magnitude);
        }
    }
    invalid_type(id, at, type);
}

// Decides by peeking, so on false nothing is consumed and the caller can read the same value as
// something else. take then moves on and charges for an alias.
bool YamlInput::take_null() {
    const NodeId id = peek();
    if (id == no_node) return false;
    const Node& n = doc_.node(id);
    if (n.kind() != NodeKind::scalar || n.style() != Style::plain) return false;
    const std::string_view tag = doc_.tag(id);
    const std::string_view text = doc_.text(id);
    if (tag.empty()) {
        if (!detail::is_null_form(text)) return false;
        Place at;
        take(at);
        return true;
    }
    // Another tag means the value is not null. The null tag on text that is no null form is an
    // error, since the writer asked for null explicitly.
    if (tag != detail::null_tag) return false;
    Place at;
    take(at);
    if (!detail::is_null_form(text)) fail_at(at, json::msg::invalid_value(json::msg::unexpected_string(text), "null"));
    return true;
}

// ---------------------------------------------------------------------------------
// Containers

namespace {
// A key with nothing after its colon has such a value; the container readers take it as an empty
// sequence, map or record.
bool is_empty_plain(const Document& d, NodeId id) {
    const Node& n = d.node(id);
    return n.kind() == NodeKind::scalar && n.style() == Style::plain && d.text(id).empty();
}
}  // namespace

void YamlInput::begin_seq(std::string_view expected) {
    Place at;
    const NodeId id = take(at);
    if (doc_.node(id).kind() == NodeKind::sequence) return push(id, at, false, false);
    if (is_empty_plain(doc_, id)) return push(id, at, false, true);
    invalid_type(id, at, expected);
}

bool YamlInput::next_element() {
    const Frame& f = frames_.back();
    // The elements collected before an error are still handed out, so a mistake in one of them is
    // reported ahead of the error that stopped the collection.
    if (f.left > 0) return true;
    if (!f.complete) truncated();
    return false;
}

void YamlInput::end_seq() {
    const Frame& f = frames_.back();
    if (!f.complete) truncated();
    // Refuses a sequence with more elements than the caller read. After two of five, index 2 and
    // left 3 give a length of 5 against "sequence of 2 elements".
    if (f.left > 0) fail_at(f.self, json::msg::invalid_length(f.index + f.left, elements_text(f.index)));
    pop();
}

void YamlInput::begin_map(std::string_view expected) {
    Place at;
    const NodeId id = take(at);
    if (doc_.node(id).kind() == NodeKind::mapping) return push(id, at, true, false);
    if (is_empty_plain(doc_, id)) return push(id, at, true, true);
    invalid_type(id, at, expected);
}

// Consumes the key and leaves it pending, which is what allows take to read the value and lets
// fail point at the key meanwhile.
bool YamlInput::next_key(std::string& key) {
    Frame& f = frames_.back();
    if (f.left == 0) {
        if (!f.complete) truncated();
        return false;
    }
    const NodeId written = f.next;
    f.next = doc_.next_sibling(written);
    --f.left;
    // Noted before following, since the node reached is an ordinary scalar. The repeat mark below
    // is also read from the written node: the anchored scalar may be a key of another mapping with
    // a mark of its own.
    const bool alias = doc_.node(written).kind() == NodeKind::alias;
    const NodeId k = follow(written);
    const Node& n = doc_.node(k);
    if (n.kind() != NodeKind::scalar)
        fail_here(path_, n.mark(), json::msg::invalid_type(found_of(doc_, k), "field identifier"));
    key.assign(doc_.text(k));
    // Repeats are found here rather than left to the record reader, whose refusal
    // would stand at the key: a repeated key stands where its mapping starts.
    if (doc_.node(written).repeated_key()) fail_here(path_, f.self.mark, json::msg::duplicate_field(key));
    f.key_pending = true;
    f.alias_key = alias;
    f.key = k;
    f.key_mark = n.mark();
    return true;
}

void YamlInput::end_map() {
    // Unlike end_seq, unread entries are passed over here; an error that stopped the collection is
    // then still raised by finish.
    if (!frames_.back().complete && frames_.back().left == 0) truncated();
    pop();
}

json::Input::Form YamlInput::begin_struct(std::string_view expected) {
    // YAML has no positional form of a record: a sequence is refused as a type.
    Place at;
    const NodeId id = take(at);
    if (doc_.node(id).kind() == NodeKind::mapping) {
        push(id, at, true, false);
        return Form::object;
    }
    if (is_empty_plain(doc_, id)) {
        push(id, at, true, true);
        return Form::object;
    }
    invalid_type(id, at, expected);
}

// A variant is written as its bare name, in any scalar style, or as a local tag on a null value:
// `name` and `!name` give the same index, while `!name text` is refused.
std::size_t YamlInput::read_enum(std::span<const std::string_view> names) {
    Place at;
    const NodeId id = take(at);
    const Node& n = doc_.node(id);
    auto lookup = [&](std::string_view name) -> std::size_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        fail_at(at, json::msg::unknown_variant(name, names));
    };
    const std::string_view tag = doc_.tag(id);
    const bool local = is_local_tag(tag);
    if (n.kind() == NodeKind::scalar) {
        const std::string_view text = doc_.text(id);
        if (!local) return lookup(text);
        const std::size_t index = lookup(tag.substr(1));
        if (n.style() != Style::plain || !detail::is_null_form(text))
            fail_at(at, json::msg::invalid_value(json::msg::unexpected_string(text), "unit"));
        return index;
    }
    if (local) {
        // Called for its error alone: an unknown name is reported as such before the container is
        // refused for carrying content.
        lookup(tag.substr(1));
        invalid_type(id, at, "unit");
    }
    invalid_type(id, at, "a YAML tag starting with '!'");
}

// ---------------------------------------------------------------------------------
// Whole values

json::Value YamlInput::to_value(NodeId id, const Place& at, std::size_t depth) {
    // Children arrive here unfollowed, so their aliases are charged at this point. The outermost
    // node was already followed by take and costs nothing more.
    id = follow(id);
    const Node& n = doc_.node(id);
    if (n.kind() == NodeKind::scalar) {
        const std::string_view text = doc_.text(id);
        const std::string_view tag = doc_.tag(id);
        if (n.style() != Style::plain || tag == detail::str_tag || tag == "!") return json::Value(text);
        // A variant named by its tag stays readable as a name by the tree reader.
        if (is_local_tag(tag)) return json::Value(detail::is_null_form(text) ? tag.substr(1) : text);
        // The order decides the type: null, boolean, integer, float, and text when nothing fits.
        // Quoted text has left before this, so it never turns into a number.
        if (detail::is_null_form(text)) return json::Value();
        if (auto b = detail::bool_form(text)) return json::Value(*b);
        const detail::IntForm f = detail::int_form(text, true);
        if (f.ok && f.fits) {
            constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
            constexpr u128 i64_min_magnitude = u128{1} << 63;
            // Integers from zero up are stored unsigned and those below zero signed; a negative
            // zero joins the unsigned ones.
            if (!f.negative && f.magnitude <= u64_max) return json::Value(static_cast<std::uint64_t>(f.magnitude));
            if (f.negative && f.magnitude == 0) return json::Value(std::uint64_t{0});
            if (f.negative && f.magnitude < i64_min_magnitude)
                return json::Value(-static_cast<std::int64_t>(f.magnitude));
            if (f.negative && f.magnitude == i64_min_magnitude)
                return json::Value(std::numeric_limits<std::int64_t>::min());
        }
        // A decimal integer outside the 64-bit ranges is kept approximately as a double. One in
        // another notation stays text, because the float form is tried only on what is no integer.
        if (f.ok && f.decimal) return json::Value(detail::to_double(text));
        if (!f.ok) {
            if (auto d = detail::float_form(text)) return json::Value(*d);
        }
        return json::Value(text);
    }
    // Depth includes the frames already open, so a whole value read inside nested records meets
    // the same limit as push sets.
    if (depth > max_depth) fail_at(at, "recursion limit exceeded");
    if (n.kind() == NodeKind::sequence) {
        json::Array items;
        items.reserve(n.size());
        for (NodeId c = doc_.first_child(id), i = 0; i < n.size(); c = doc_.next_sibling(c), ++i)
            items.push_back(to_value(c, at, depth + 1));
        if (!n.complete()) truncated();
        return json::Value(std::move(items));
    }
    json::Object members;
    members.reserve(n.size() / 2);
    NodeId c = doc_.first_child(id);
    // Children alternate between key and value. When the collection stopped after a key, five
    // children give two pairs, the lone key is skipped, and the completeness test after the loop
    // raises the error.
    for (std::uint32_t i = 0; i + 1 < n.size(); i += 2) {
        const NodeId k = follow(c);
        if (doc_.node(k).kind() != NodeKind::scalar)
            fail_here(path_of(at), doc_.node(k).mark(),
                      json::msg::invalid_type(found_of(doc_, k), "field identifier"));
        // Moves on from the key as written, not from the scalar its alias led to, for the reason
        // given in take.
        c = doc_.next_sibling(c);
        members.push_back(json::Member{std::string(doc_.text(k)), to_value(c, at, depth + 1)});
        c = doc_.next_sibling(c);
    }
    if (!n.complete()) truncated();
    return json::Value(std::move(members));
}

json::Value YamlInput::read_value() {
    Place at;
    const NodeId id = take(at);
    return to_value(id, at, frames_.size() + 1);
}

void YamlInput::skip_value() {
    // Skipping needs no replay, so an alias skipped is not followed.
    Place at;
    // The sibling step passes the whole subtree without visiting it. A skipped alias is no
    // container, so the test below does not look at the node it names.
    const NodeId id = take(at, false);
    const Node& n = doc_.node(id);
    if (n.is_container() && !n.complete()) truncated();
}

// Call it after the last read: an error that stopped the collection, or a second document, is
// raised here even when all the values asked for were read well.
void YamlInput::finish() { doc_.check(); }

}  // namespace kelvorn::yaml
