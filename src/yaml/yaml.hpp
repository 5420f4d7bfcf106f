#pragma once
// The strict YAML reader: one document over libyaml's events, kept as a flat node
// tree, and an adapter that lets the record readers written for JSON read it.
//
// Reading happens in two stages, and the order of their errors is part of what the
// user sees:
//   - the document stage (parse) collects the first document's nodes. A syntax
//     error, an alias without an earlier anchor or a 130th nested level stops the
//     collection and is kept inside the Document instead of thrown, so that a
//     record reader that fails on something written before it reports that first;
//   - the read stage (YamlInput) reads the nodes. Reaching past the last collected
//     node throws the kept error; a finished read throws it too, and then refuses
//     a second document (YamlInput::finish).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"

namespace kelvorn::yaml {

// 0-based; the column counts characters (code points), not bytes. Messages show
// both plus 1.
struct Mark {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
};

enum class NodeKind : std::uint8_t { scalar, sequence, mapping, alias };
enum class Style : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

// Nodes sit in document order (a container before its children), so a subtree is a
// contiguous run and a node's next sibling is where its subtree ends.
using NodeId = std::uint32_t;
inline constexpr NodeId no_node = 0xFFFFFFFFu;

class Node {
public:
    NodeKind kind() const noexcept { return kind_; }
    bool is_container() const noexcept { return kind_ == NodeKind::sequence || kind_ == NodeKind::mapping; }
    // Scalars only.
    Style style() const noexcept { return style_; }
    // Where the node starts: at its anchor or tag when it has one; a block
    // container at its first key or "-", a flow one at its bracket.
    Mark mark() const noexcept { return mark_; }
    // Containers: false when the text ended (or broke) before the container's end.
    bool complete() const noexcept { return complete_; }
    // A mapping key whose text an earlier key of the same mapping already has.
    bool repeated_key() const noexcept { return repeated_; }
    // Containers: the number of children; a mapping holds key, value, key, value…
    // (odd when the text broke between a key and its value).
    std::uint32_t size() const noexcept { return is_container() ? a_ : 0; }
    // The node and everything below it, in events: one per scalar and alias, two
    // per container (one when it was cut off).
    std::uint32_t events() const noexcept { return events_; }
    // The bytes of every scalar text in the node and below it (aliases count
    // nothing here: they are charged when followed).
    std::uint32_t bytes() const noexcept { return bytes_; }

private:
    friend class Document;
    friend struct Builder;
    NodeKind kind_ = NodeKind::scalar;
    Style style_ = Style::plain;
    bool complete_ = true;
    bool repeated_ = false;
    std::uint32_t tag_ = 0;  // index into the document's tags; 0 is no tag
    Mark mark_;
    // scalar: offset and length of the text; container: children and end of the
    // subtree; alias: the anchored node.
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
    std::uint32_t events_ = 1;
    std::uint32_t bytes_ = 0;
};

class Document {
public:
    // The root node; no_node when the text broke before it. A text without any
    // document has an empty plain scalar at 1:1 as its root.
    NodeId root() const noexcept { return root_; }
    const Node& node(NodeId id) const { return nodes_[id]; }
    std::size_t node_count() const noexcept { return nodes_.size(); }

    // A scalar's text after unquoting, escapes, folding and chomping.
    std::string_view text(NodeId id) const;
    // The tag as libyaml resolved it ("!!int" reads "tag:yaml.org,2002:int",
    // "!name" stays "!name"); empty when none was written.
    std::string_view tag(NodeId id) const;
    // An alias's anchored node.
    NodeId target(NodeId id) const { return nodes_[id].b_; }
    NodeId first_child(NodeId id) const { return nodes_[id].size() ? id + 1 : no_node; }
    NodeId next_sibling(NodeId id) const { return nodes_[id].is_container() ? nodes_[id].b_ : id + 1; }
    // A container's children in order.
    std::vector<NodeId> children(NodeId id) const;

    // Node events of the first document (what the alias budget is measured by).
    std::uint64_t events() const noexcept { return events_; }
    // The length of the text parsed (what the alias byte budget adds to).
    std::uint64_t source_bytes() const noexcept { return source_bytes_; }

    // The kept document-stage error, empty when there is none.
    const std::string& error() const noexcept { return error_; }
    bool failed() const noexcept { return !error_.empty(); }
    // True when anything follows the first document.
    bool more_documents() const noexcept { return more_documents_; }
    // For callers that use the tree itself: throws the kept error, then refuses a
    // second document.
    void check() const;

private:
    friend struct Builder;
    std::vector<Node> nodes_;
    std::string texts_;
    std::vector<std::string> tags_{std::string()};
    NodeId root_ = no_node;
    std::uint64_t events_ = 0;
    std::uint64_t source_bytes_ = 0;
    std::string error_;
    bool more_documents_ = false;
};

// At most this many nested mappings and sequences, the outermost counted.
inline constexpr std::size_t max_depth = 128;
// A read may follow aliases for at most this many times the document's events,
// and replay through them at most this many scalar bytes beyond the document's
// own length; past either it fails with "repetition limit exceeded".
inline constexpr std::uint64_t alias_factor = 100;
inline constexpr std::uint64_t alias_bytes = std::uint64_t{1} << 20;

// Parses `text` (UTF-8). A text longer than `max_bytes` is refused before libyaml
// sees it; callers with a limit of their own check it first with their message.
// Document-stage errors are kept in the result, not thrown.
Document parse(std::string_view text, std::size_t max_bytes);

// The record-reader source over a document. Messages are
//     "{path}: {message} at line L column C"
// with the path of keys joined by "." and list elements as "[i]" ("?" for a key
// written as an alias), no "path: " at the root and no suffix at line 1 column 1.
class YamlInput final : public json::Input {
public:
    explicit YamlInput(const Document& doc);
    // With a byte budget of the caller's own in place of alias_bytes plus the
    // text's length: for a record whose valid documents replay more, and whose
    // reader bounds what it keeps by other means.
    YamlInput(const Document& doc, std::uint64_t replay_byte_budget);

    void read_string(std::string& out, std::string_view expected) override;
    using Input::read_string;
    bool read_bool() override;
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view type) override;
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view type) override;
    bool take_null() override;
    void begin_seq(std::string_view expected) override;
    bool next_element() override;
    void end_seq() override;
    void begin_map(std::string_view expected) override;
    bool next_key(std::string& key) override;
    void end_map() override;
    Form begin_struct(std::string_view expected) override;
    std::size_t read_enum(std::span<const std::string_view> names) override;
    json::Value read_value() override;
    void skip_value() override;
    [[noreturn]] void fail(std::string message) override;
    [[noreturn]] void fail_record(std::string message) override;

    // After the root value: the kept document-stage error, then a second document.
    void finish();

private:
    // Where a value stands: the path of its container (a prefix of path_) and its
    // own step below it.
    struct Place {
        enum class Step : std::uint8_t { root, key, alias_key, index };
        std::uint32_t parent_len = 0;
        Step step = Step::root;
        NodeId key = no_node;
        std::uint32_t index = 0;
        Mark mark;
    };
    struct Frame {
        NodeId next = no_node;  // next child to hand out
        std::uint32_t left = 0;  // children not handed out yet
        std::uint32_t index = 0;  // sequences: elements handed out
        bool map = false;
        bool complete = true;
        bool key_pending = false;  // a key was handed out; its value is next
        bool alias_key = false;
        NodeId key = no_node;
        Mark key_mark;
        Place self;
    };

    const Document& doc_;
    std::vector<Frame> frames_;
    std::string path_;  // the path of the innermost open container
    Place last_;        // the value read last, for fail()
    bool root_taken_ = false;
    std::uint64_t follows_ = 0;
    std::uint64_t budget_ = 0;
    std::uint64_t replayed_bytes_ = 0;
    std::uint64_t byte_budget_ = 0;

    NodeId take(Place& at, bool follow = true);
    NodeId peek() const;
    NodeId follow(NodeId id);
    void push(NodeId id, const Place& at, bool map, bool empty);
    void pop();
    std::string path_of(const Place& at) const;
    [[noreturn]] void truncated() const;
    [[noreturn]] void fail_at(const Place& at, std::string_view message) const;
    [[noreturn]] void fail_here(const std::string& path, Mark mark, std::string_view message) const;
    [[noreturn]] void invalid_type(NodeId id, const Place& at, std::string_view expected) const;
    json::Value to_value(NodeId id, const Place& at, std::size_t depth);
};

// A record from one whole YAML text (JSON text included).
template <class T>
T read(std::string_view text, std::size_t max_bytes) {
    const Document doc = parse(text, max_bytes);
    YamlInput in(doc);
    T value = T::read(in);
    in.finish();
    return value;
}

}  // namespace kelvorn::yaml
