#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/error.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::json {

namespace {

const char HEX[] = "0123456789abcdef";

void append_u64(std::string& out, std::uint64_t u) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_i64(std::string& out, std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_f64(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    out += msg::float_text(d);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(v.as_bool()); return;
    case Kind::integer:
        if (v.as_integer().negative) i64(v.as_i64());
        else u64(v.as_u64());
        return;
    case Kind::floating: f64(v.as_f64()); return;
    case Kind::string: string(v.as_string()); return;
    case Kind::array:
        begin_array();
        for (const auto& item : v.as_array()) value(item);
        end_array();
        return;
    case Kind::object:
        begin_object();
        for (const auto& m : v.as_object()) {
            key(m.key);
            value(m.value);
        }
        end_object();
        return;
    }
}

// ---- compact ----

void CompactWriter::sep() {
    if (need_comma_) out_ += ',';
}
void CompactWriter::begin_object() { sep(); out_ += '{'; need_comma_ = false; }
void CompactWriter::key(std::string_view k) {
    sep();
    append_escaped(out_, k);
    out_ += ':';
    need_comma_ = false;
}
void CompactWriter::end_object() { out_ += '}'; need_comma_ = true; }
void CompactWriter::begin_array() { sep(); out_ += '['; need_comma_ = false; }
void CompactWriter::end_array() { out_ += ']'; need_comma_ = true; }
void CompactWriter::null() { sep(); out_ += "null"; need_comma_ = true; }
void CompactWriter::boolean(bool b) { sep(); out_ += b ? "true" : "false"; need_comma_ = true; }
void CompactWriter::u64(std::uint64_t u) { sep(); append_u64(out_, u); need_comma_ = true; }
void CompactWriter::i64(std::int64_t i) { sep(); append_i64(out_, i); need_comma_ = true; }
void CompactWriter::f64(double d) { sep(); append_f64(out_, d); need_comma_ = true; }
void CompactWriter::string(std::string_view s) { sep(); append_escaped(out_, s); need_comma_ = true; }

// ---- pretty ----
// A container's entries each stand on a line of their own; the container
// remembers whether it has an entry yet through `empty_` (saved on the call
// stack of the writer as levels are opened and closed).

void PrettyWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (level_stack_.empty()) return;  // the top-level value
    out_ += empty_ ? "\n" : ",\n";
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    empty_ = false;
}

void PrettyWriter::open(char c) {
    before_value();
    out_ += c;
    level_stack_.push_back(empty_);
    ++level_;
    empty_ = true;
}

void PrettyWriter::close(char c) {
    --level_;
    if (!empty_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    out_ += c;
    level_stack_.pop_back();
    empty_ = false;
}

void PrettyWriter::begin_object() { open('{'); }
void PrettyWriter::key(std::string_view k) {
    out_ += empty_ ? "\n" : ",\n";
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    empty_ = false;
    append_escaped(out_, k);
    out_ += ": ";
    after_key_ = true;
}
void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::begin_array() { open('['); }
void PrettyWriter::end_array() { close(']'); }
void PrettyWriter::null() { before_value(); out_ += "null"; }
void PrettyWriter::boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
void PrettyWriter::u64(std::uint64_t u) { before_value(); append_u64(out_, u); }
void PrettyWriter::i64(std::int64_t i) { before_value(); append_i64(out_, i); }
void PrettyWriter::f64(double d) { before_value(); append_f64(out_, d); }
void PrettyWriter::string(std::string_view s) { before_value(); append_escaped(out_, s); }

// ---- canonical ----
// Members of an open object are laid out in the buffer as key text followed by
// value text, with no separators; when the object closes they are sorted by the
// bytes of their key texts and written back with ':' and ','. Nested objects are
// already final by the time their parent closes, so one pass per object suffices.

void CanonicalWriter::sep() {
    if (open_.empty() || !open_.back().object) {
        if (!open_.empty()) {
            if (open_.back().need_comma) out_ += ',';
            open_.back().need_comma = true;
        }
    }
}

void CanonicalWriter::begin_object() {
    sep();
    out_ += '{';
    open_.push_back(Open{true, false, out_.size(), spans_.size()});
}

void CanonicalWriter::key(std::string_view k) {
    if (open_.empty() || !open_.back().object) throw Error("a key outside an object");
    Span s{out_.size(), 0};
    append_escaped(out_, k);
    s.value = out_.size();
    spans_.push_back(s);
}

void CanonicalWriter::end_object() {
    if (open_.empty() || !open_.back().object) throw Error("an object closed without having been opened");
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t first = o.first_span, count = spans_.size() - first;
    if (count > 1) {
        struct Entry {
            std::string_view key, value;
            std::size_t order;
        };
        std::vector<Entry> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const Span& s = spans_[first + i];
            const std::size_t end = i + 1 < count ? spans_[first + i + 1].key : out_.size();
            entries.push_back(Entry{std::string_view(out_).substr(s.key, s.value - s.key),
                                    std::string_view(out_).substr(s.value, end - s.value), i});
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
        scratch_.clear();
        bool comma = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Of a key written twice, the value written last stands.
            if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
            if (comma) scratch_ += ',';
            comma = true;
            scratch_ += entries[i].key;
            scratch_ += ':';
            scratch_ += entries[i].value;
        }
        out_.replace(o.start, out_.size() - o.start, scratch_);
    } else if (count == 1) {
        out_.insert(spans_[first].value, 1, ':');
    }
    spans_.resize(first);
    out_ += '}';
}

void CanonicalWriter::begin_array() {
    sep();
    out_ += '[';
    open_.push_back(Open{false, false, out_.size(), spans_.size()});
}

void CanonicalWriter::end_array() {
    if (open_.empty() || open_.back().object) throw Error("an array closed without having been opened");
    open_.pop_back();
    out_ += ']';
}

void CanonicalWriter::null() { sep(); out_ += "null"; }
void CanonicalWriter::boolean(bool b) { sep(); out_ += b ? "true" : "false"; }
void CanonicalWriter::u64(std::uint64_t u) { sep(); append_u64(out_, u); }
void CanonicalWriter::i64(std::int64_t i) { sep(); append_i64(out_, i); }
void CanonicalWriter::f64(double d) { sep(); append_f64(out_, d); }
void CanonicalWriter::string(std::string_view s) { sep(); append_escaped(out_, s); }

std::string CanonicalWriter::take() {
    if (!open_.empty()) throw Error("an object or array was left open");
    return std::move(out_);
}

// ---- value ----

namespace {

void sort_object(Object& members) {
    bool sorted = true;
    for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = members[i - 1].key < members[i].key;
    if (sorted) return;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    Object out;
    out.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        out.push_back(std::move(members[i]));
    }
    members = std::move(out);
}

}  // namespace

void ValueWriter::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        done_ = true;
        return;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
        top.as_array().push_back(std::move(v));
    } else {
        top.as_object().push_back(Member{std::move(keys_.back()), std::move(v)});
        keys_.pop_back();
    }
}

void ValueWriter::begin_object() { stack_.push_back(Value::object()); }
void ValueWriter::key(std::string_view k) {
    if (stack_.empty() || !stack_.back().is_object()) throw Error("a key outside an object");
    keys_.emplace_back(k);
}
void ValueWriter::end_object() {
    if (stack_.empty() || !stack_.back().is_object()) throw Error("an object closed without having been opened");
    Value v = std::move(stack_.back());
    stack_.pop_back();
    sort_object(v.as_object());
    put(std::move(v));
}
void ValueWriter::begin_array() { stack_.push_back(Value::array()); }
void ValueWriter::end_array() {
    if (stack_.empty() || !stack_.back().is_array()) throw Error("an array closed without having been opened");
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}
void ValueWriter::null() { put(Value()); }
void ValueWriter::boolean(bool b) { put(Value(b)); }
void ValueWriter::u64(std::uint64_t u) { put(Value(u)); }
void ValueWriter::i64(std::int64_t i) { put(Value(i)); }
void ValueWriter::f64(double d) { put(Value(d)); }
void ValueWriter::string(std::string_view s) { put(Value(s)); }

Value ValueWriter::take() {
    if (!stack_.empty()) throw Error("an object or array was left open");
    return std::move(root_);
}

// ---- sink ----

void SinkWriter::sep() {
    if (need_comma_) emit(",");
}
void SinkWriter::begin_object() { sep(); emit("{"); need_comma_ = false; }
void SinkWriter::key(std::string_view k) {
    sep();
    piece_.clear();
    append_escaped(piece_, k);
    piece_ += ':';
    emit(piece_);
    need_comma_ = false;
}
void SinkWriter::end_object() { emit("}"); need_comma_ = true; }
void SinkWriter::begin_array() { sep(); emit("["); need_comma_ = false; }
void SinkWriter::end_array() { emit("]"); need_comma_ = true; }
void SinkWriter::null() { sep(); emit("null"); need_comma_ = true; }
void SinkWriter::boolean(bool b) { sep(); emit(b ? "true" : "false"); need_comma_ = true; }
void SinkWriter::u64(std::uint64_t u) { sep(); piece_.clear(); append_u64(piece_, u); emit(piece_); need_comma_ = true; }
void SinkWriter::i64(std::int64_t i) { sep(); piece_.clear(); append_i64(piece_, i); emit(piece_); need_comma_ = true; }
void SinkWriter::f64(double d) { sep(); piece_.clear(); append_f64(piece_, d); emit(piece_); need_comma_ = true; }
void SinkWriter::string(std::string_view s) {
    sep();
    piece_.clear();
    append_escaped(piece_, s);
    emit(piece_);
    need_comma_ = true;
}

// ---- trees ----

namespace {

void write_sorted(Writer& w, const Value& v) {
    if (v.is_array()) {
        w.begin_array();
        for (const auto& item : v.as_array()) write_sorted(w, item);
        w.end_array();
        return;
    }
    if (!v.is_object()) return w.value(v);
    const auto& members = v.as_object();
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    w.begin_object();
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        w.key(order[i]->key);
        write_sorted(w, order[i]->value);
    }
    w.end_object();
}

}  // namespace

std::string to_text(const Value& v) {
    CompactWriter w;
    write_sorted(w, v);
    return w.take();
}

std::string to_pretty(const Value& v) {
    PrettyWriter w;
    w.value(v);
    return w.take();
}

std::string to_compact(const Value& v) {
    CompactWriter w;
    w.value(v);
    return w.take();
}

}  // namespace kelvorn::json
