// The document stage: libyaml's events of the first document into the flat node
// tree, with the errors that stop the collection kept for the read stage.
#include <yaml.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "base/error.hpp"
#include "yaml/yaml.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::yaml {

namespace {

constexpr std::string_view more_documents_message =
    "deserializing from YAML containing more than one document is not supported";

// libyaml decodes its whole raw buffer ahead of the scanner, so a bad character
// far ahead would be reported before everything written in front of it. Feeding
// it small chunks keeps the reader's errors in text order.
constexpr std::size_t feed_chunk = 1024;

struct Feed {
    const unsigned char* data;
    std::size_t left;
};

int feed(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
    auto* f = static_cast<Feed*>(data);
    const std::size_t n = std::min({size, f->left, feed_chunk});
    std::copy_n(f->data, n, buffer);
    f->data += n;
    f->left -= n;
    *size_read = n;
    return 1;
}

std::uint32_t clamp32(std::size_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

Mark mark_of(const yaml_mark_t& m) { return Mark{clamp32(m.line), clamp32(m.column)}; }

std::string suffix(Mark m) {
    if (m.line == 0 && m.column == 0) return {};
    return fmt::format(" at line {} column {}", std::uint64_t{m.line} + 1, std::uint64_t{m.column} + 1);
}

std::string parser_error(const yaml_parser_t& p) {
    const std::string problem = p.problem ? p.problem : "invalid YAML";
    switch (p.error) {
    case YAML_MEMORY_ERROR: return "out of memory while parsing YAML";
    case YAML_READER_ERROR:
        if (p.problem_offset == 0) return problem;
        return fmt::format("{} at position {}", problem, p.problem_offset);
    default: break;
    }
    const Mark pm = mark_of(p.problem_mark);
    std::string out = problem + suffix(pm);
    if (p.context) {
        const Mark cm = mark_of(p.context_mark);
        out += ", ";
        out += p.context;
        if (!(cm == pm)) out += suffix(cm);
    }
    return out;
}

class Parser {
public:
    Parser() : ok_(yaml_parser_initialize(&p_) != 0) {}
    ~Parser() {
        if (ok_) yaml_parser_delete(&p_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    bool ok() const noexcept { return ok_; }
    yaml_parser_t* get() noexcept { return &p_; }

private:
    yaml_parser_t p_{};
    bool ok_;
};

class Event {
public:
    Event() = default;
    ~Event() {
        if (filled_) yaml_event_delete(&e_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    bool next(yaml_parser_t* p) {
        if (filled_) yaml_event_delete(&e_);
        filled_ = yaml_parser_parse(p, &e_) != 0;
        return filled_;
    }
    const yaml_event_t& operator*() const noexcept { return e_; }

private:
    yaml_event_t e_{};
    bool filled_ = false;
};

std::string_view cstr(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

// Builds a Document from the events; a friend of Document and Node.
struct Builder {
    // Mappings with few keys are checked for repeats by comparing texts; larger
    // ones switch to a set, so a mapping of many keys stays linear.
    static constexpr std::size_t linear_keys = 8;

    struct Open {
        NodeId id;
        std::uint64_t events_before;
        std::size_t texts_before;
        std::vector<NodeId> keys;
        std::unique_ptr<std::unordered_set<std::string>> key_set;
    };

    Document& d;
    std::vector<Open> open;
    std::unordered_map<std::string, NodeId> anchors;
    std::unordered_map<std::string, std::uint32_t> tag_index;

    explicit Builder(Document& doc) : d(doc) {}

    std::uint32_t intern_tag(std::string_view tag) {
        if (tag.empty()) return 0;
        auto [it, inserted] = tag_index.try_emplace(std::string(tag), static_cast<std::uint32_t>(d.tags_.size()));
        if (inserted) d.tags_.emplace_back(tag);
        return it->second;
    }

    // The text a key is compared by: its own, or the anchored scalar's.
    const Node* key_scalar(NodeId id) const {
        const Node* n = &d.nodes_[id];
        if (n->kind_ == NodeKind::alias) n = &d.nodes_[n->b_];
        return n->kind_ == NodeKind::scalar ? n : nullptr;
    }
    std::string_view key_text(const Node& n) const { return std::string_view(d.texts_).substr(n.a_, n.b_); }

    void note_key(Open& m, NodeId id) {
        const Node* k = key_scalar(id);
        if (!k) return;
        const std::string_view text = key_text(*k);
        bool repeated = false;
        if (!m.key_set) {
            for (NodeId other : m.keys)
                if (key_text(*key_scalar(other)) == text) repeated = true;
            m.keys.push_back(id);
            if (m.keys.size() > linear_keys) {
                m.key_set = std::make_unique<std::unordered_set<std::string>>();
                for (NodeId other : m.keys) m.key_set->emplace(key_text(*key_scalar(other)));
                m.keys.clear();
                m.keys.shrink_to_fit();
            }
        } else {
            repeated = !m.key_set->emplace(text).second;
        }
        d.nodes_[id].repeated_ = repeated;
    }

    // Appends a node below the innermost open container (or as the root).
    NodeId add(Node n) {
        const NodeId id = static_cast<NodeId>(d.nodes_.size());
        d.nodes_.push_back(n);
        if (open.empty()) {
            d.root_ = id;
            return id;
        }
        Open& parent = open.back();
        Node& p = d.nodes_[parent.id];
        const bool is_key = p.kind_ == NodeKind::mapping && p.a_ % 2 == 0;
        ++p.a_;
        if (is_key) note_key(parent, id);
        return id;
    }

    void anchor(const yaml_char_t* name, NodeId id) {
        if (name) anchors[std::string(cstr(name))] = id;
    }

    // Returns false when the collection stops.
    bool on_event(const yaml_event_t& e) {
        const Mark mark = mark_of(e.start_mark);
        switch (e.type) {
        case YAML_SCALAR_EVENT: {
            Node n;
            n.kind_ = NodeKind::scalar;
            switch (e.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style_ = Style::single_quoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style_ = Style::double_quoted; break;
            case YAML_LITERAL_SCALAR_STYLE: n.style_ = Style::literal; break;
            case YAML_FOLDED_SCALAR_STYLE: n.style_ = Style::folded; break;
            default: n.style_ = Style::plain; break;
            }
            n.tag_ = intern_tag(cstr(e.data.scalar.tag));
            n.mark_ = mark;
            n.a_ = static_cast<std::uint32_t>(d.texts_.size());
            n.b_ = static_cast<std::uint32_t>(e.data.scalar.length);
            n.bytes_ = n.b_;
            d.texts_.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
            ++d.events_;
            anchor(e.data.scalar.anchor, add(n));
            return true;
        }
        case YAML_ALIAS_EVENT: {
            auto it = anchors.find(std::string(cstr(e.data.alias.anchor)));
            if (it == anchors.end()) {
                d.error_ = "unknown anchor" + suffix(mark);
                return false;
            }
            Node n;
            n.kind_ = NodeKind::alias;
            n.mark_ = mark;
            n.b_ = it->second;
            ++d.events_;
            add(n);
            return true;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            if (open.size() >= max_depth) {
                d.error_ = "recursion limit exceeded" + suffix(mark);
                return false;
            }
            const bool map = e.type == YAML_MAPPING_START_EVENT;
            Node n;
            n.kind_ = map ? NodeKind::mapping : NodeKind::sequence;
            n.tag_ = intern_tag(map ? cstr(e.data.mapping_start.tag) : cstr(e.data.sequence_start.tag));
            n.mark_ = mark;
            n.complete_ = false;
            const std::uint64_t before = d.events_;
            ++d.events_;
            const NodeId id = add(n);
            // Registered at the start, so an alias inside its own anchored node is
            // allowed as the format allows it; the read budgets bound where it leads.
            anchor(map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor, id);
            open.push_back(Open{id, before, d.texts_.size(), {}, nullptr});
            return true;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
            ++d.events_;
            close(true);
            return true;
        }
        default: return true;
        }
    }

    void close(bool complete) {
        Node& n = d.nodes_[open.back().id];
        n.complete_ = complete;
        n.b_ = static_cast<std::uint32_t>(d.nodes_.size());
        n.events_ = clamp32(d.events_ - open.back().events_before);
        // The subtree's scalars are the texts appended since it opened.
        n.bytes_ = clamp32(d.texts_.size() - open.back().texts_before);
        open.pop_back();
    }

    void run(std::string_view text) {
        d.source_bytes_ = text.size();
        Parser parser;
        if (!parser.ok()) throw kelvorn::fault("out of memory while parsing YAML");
        Feed f{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
        yaml_parser_set_input(parser.get(), feed, &f);
        yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
        enum class Phase { before, inside, after } phase = Phase::before;
        bool explicit_end = false;
        Event ev;
        for (;;) {
            if (!ev.next(parser.get())) {
                // What follows an explicit "..." belongs to a further document,
                // broken or not; after an implicit end it is a stray part of the
                // first.
                if (phase == Phase::after && explicit_end) d.more_documents_ = true;
                else d.error_ = parser_error(*parser.get());
                break;
            }
            const yaml_event_t& e = *ev;
            if (e.type == YAML_STREAM_END_EVENT) break;
            if (e.type == YAML_DOCUMENT_START_EVENT) {
                if (phase == Phase::after) {
                    d.more_documents_ = true;
                    break;
                }
                phase = Phase::inside;
                continue;
            }
            if (e.type == YAML_DOCUMENT_END_EVENT) {
                phase = Phase::after;
                explicit_end = e.data.document_end.implicit == 0;
                continue;
            }
            if (open.empty() && e.type == YAML_SCALAR_EVENT && e.start_mark.index == e.end_mark.index) {
                // An empty root has nothing written to point at: like a text
                // without any document, it stands at the start.
                if (!on_event(e)) break;
                d.nodes_[d.root_].mark_ = Mark{};
                continue;
            }
            if (!on_event(e)) break;
        }
        while (!open.empty()) close(false);
        if (phase == Phase::before && d.error_.empty()) {
            // No document at all: its root reads as an empty plain scalar.
            Node n;
            d.root_ = static_cast<NodeId>(d.nodes_.size());
            d.nodes_.push_back(n);
        }
    }
};

std::string_view Document::text(NodeId id) const {
    const Node& n = nodes_[id];
    if (n.kind_ != NodeKind::scalar) return {};
    return std::string_view(texts_).substr(n.a_, n.b_);
}

std::string_view Document::tag(NodeId id) const { return tags_[nodes_[id].tag_]; }

std::vector<NodeId> Document::children(NodeId id) const {
    std::vector<NodeId> out;
    out.reserve(nodes_[id].size());
    for (NodeId c = first_child(id); out.size() < nodes_[id].size(); c = next_sibling(c)) out.push_back(c);
    return out;
}

void Document::check() const {
    if (!error_.empty()) throw Error(error_);
    if (more_documents_) throw Error(std::string(more_documents_message));
}

Document parse(std::string_view text, std::size_t max_bytes) {
    // Offsets inside the tree are 32-bit; escapes can make a text longer than its
    // source by half, so the hard limit leaves room for that.
    constexpr std::size_t hard_limit = std::size_t{1} << 30;
    const std::size_t limit = std::min(max_bytes, hard_limit);
    if (text.size() > limit)
        throw Error(i18n::format("tekst YAML ma {} bajtów; czytamy najwyżej {} bajtów", "the YAML text is {} bytes long; at most {} bytes are read", text.size(), limit));
    Document d;
    Builder b(d);
    b.run(text);
    return d;
}

}  // namespace kelvorn::yaml
