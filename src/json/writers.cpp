#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/error.hpp"
#include "json/input.hpp"
#include "json/json.hpp"
#include "json/plain.hpp"
#include "json/writer.hpp"

namespace kelvorn::json {

namespace {

const char HEX[] = "0123456789abcdef";

// A growable byte buffer whose appends inline (std::string's members are compiled
// once in the library and called, which costs more than the copying itself on the
// canonical writer's path). It keeps its capacity from one record to the next.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(p_); }
    void clear() noexcept { n_ = 0; }
    std::size_t size() const noexcept { return n_; }
    std::string_view view() const noexcept { return {p_, n_}; }
    void resize(std::size_t n) noexcept { n_ = n; }  // only ever shrinks
    char* data() noexcept { return p_; }
    void push_back(char c) {
        if (n_ == cap_) grow(1);
        p_[n_++] = c;
    }
    void append(const char* s, std::size_t k) {
        if (cap_ - n_ < k) grow(k);
        std::memcpy(p_ + n_, s, k);
        n_ += k;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void reserve_more(std::size_t k) {
        if (cap_ - n_ < k) grow(k);
    }
    // A pooled buffer does not keep the memory of one unusually large record.
    void release_if_large() noexcept {
        if (cap_ > (std::size_t{1} << 20)) {
            std::free(p_);
            p_ = nullptr;
            n_ = cap_ = 0;
        }
    }

private:
    char* p_ = nullptr;
    std::size_t n_ = 0, cap_ = 0;
    void grow(std::size_t k) {
        std::size_t cap = std::max<std::size_t>({cap_ * 2, n_ + k, 256});
        char* p = static_cast<char*>(std::realloc(p_, cap));
        if (!p) throw std::bad_alloc();
        p_ = p;
        cap_ = cap;
    }
};

inline void put_text(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }
inline void put_text(Buffer& out, std::string_view s) { out.append(s.data(), s.size()); }

template <class Out>
void append_u64(Out& out, std::uint64_t u) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    put_text(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <class Out>
void append_i64(Out& out, std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    put_text(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <class Out>
void append_f64(Out& out, double d) {
    if (!std::isfinite(d)) return put_text(out, "null");
    put_text(out, msg::float_text(d));
}

// Marks the bytes of `w` that must be escaped: below 0x20, a quote or a backslash.
// The lowest marked byte is exact (higher marks may be spurious after it), which is
// all the scan below uses: whole words of plain text are copied untouched.
inline std::uint64_t escape_marks(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    const std::uint64_t quote = (q - ones) & ~q & highs;
    const std::uint64_t backslash = (b - ones) & ~b & highs;
    return below_space | quote | backslash;
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

char* escape_one(char* d, unsigned char c) {
    *d++ = '\\';
    switch (c) {
    case '"': *d++ = '"'; return d;
    case '\\': *d++ = '\\'; return d;
    case '\b': *d++ = 'b'; return d;
    case '\f': *d++ = 'f'; return d;
    case '\n': *d++ = 'n'; return d;
    case '\r': *d++ = 'r'; return d;
    case '\t': *d++ = 't'; return d;
    default:
        *d++ = 'u';
        *d++ = '0';
        *d++ = '0';
        *d++ = HEX[c >> 4];
        *d++ = HEX[c & 15];
        return d;
    }
}

// Writes the escaped form of p[0, n) at d, which must have room for 6 n bytes, and
// returns the end. Plain words are stored whole; only marked bytes are looked at.
char* escape_raw(char* d, const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::memcpy(d, &w, 8);
        const std::uint64_t m = escape_marks(w);
        if (!m) {
            d += 8;
            i += 8;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(m) >> 3);
        d += k;
        i += k;
        d = escape_one(d, static_cast<unsigned char>(p[i++]));
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (needs_escape(c)) d = escape_one(d, c);
        else *d++ = static_cast<char>(c);
    }
    return d;
}

// Long texts are escaped a slice at a time, so the room set aside stays small.
constexpr std::size_t ESCAPE_SLICE = 16 * 1024;

void escape_into(Buffer& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t at = 0; at < s.size(); at += ESCAPE_SLICE) {
        const std::size_t len = std::min(ESCAPE_SLICE, s.size() - at);
        out.reserve_more(6 * len);
        char* end = escape_raw(out.data() + out.size(), s.data() + at, len);
        out.resize(static_cast<std::size_t>(end - out.data()));
    }
    out.push_back('"');
}

// The part of a slice after its first escape goes through a buffer on the
// stack this many bytes at a time.
constexpr std::size_t ESCAPE_PIECE = 1024;

// A std::string cannot grow without filling what it grows by, so the plain
// start of each slice is appended as it is and the rest is escaped on the
// stack and appended as it came out: the string is never asked for the room of
// the worst case, so a text given a buffer of its exact length is not grown
// past it. A long text makes its room once.
void escape_into(std::string& out, std::string_view s) {
    if (s.size() > ESCAPE_SLICE && out.capacity() - out.size() < s.size() + 2) out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    char escaped[6 * ESCAPE_PIECE];
    for (std::size_t at = 0; at < s.size(); at += ESCAPE_SLICE) {
        const std::size_t len = std::min(ESCAPE_SLICE, s.size() - at);
        const char* p = s.data() + at;
        const std::size_t plain = plain_length(p, len);
        out.append(p, plain);
        for (std::size_t i = plain; i < len; i += ESCAPE_PIECE) {
            const char* end = escape_raw(escaped, p + i, std::min(ESCAPE_PIECE, len - i));
            out.append(escaped, static_cast<std::size_t>(end - escaped));
        }
    }
    out.push_back('"');
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) { escape_into(out, s); }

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
    case Kind::written: written(v.as_written()); return;
    }
}

void Writer::written(std::string_view text) { value(parse(text)); }
void Writer::written(const Written& part) {
    if (part.inserts.empty())
        written(std::string_view(part.text));
    else
        written(std::string_view(part.joined()));
}

// ---- compact ----

void CompactWriter::sep() {
    if (need_comma_) *out_ += ',';
}
void CompactWriter::begin_object() { sep(); *out_ += '{'; need_comma_ = false; }
void CompactWriter::key(std::string_view k) {
    sep();
    append_escaped(*out_, k);
    *out_ += ':';
    need_comma_ = false;
}
void CompactWriter::end_object() { *out_ += '}'; need_comma_ = true; }
void CompactWriter::begin_array() { sep(); *out_ += '['; need_comma_ = false; }
void CompactWriter::end_array() { *out_ += ']'; need_comma_ = true; }
void CompactWriter::null() { sep(); *out_ += "null"; need_comma_ = true; }
void CompactWriter::boolean(bool b) { sep(); *out_ += b ? "true" : "false"; need_comma_ = true; }
void CompactWriter::u64(std::uint64_t u) { sep(); append_u64(*out_, u); need_comma_ = true; }
void CompactWriter::i64(std::int64_t i) { sep(); append_i64(*out_, i); need_comma_ = true; }
void CompactWriter::f64(double d) { sep(); append_f64(*out_, d); need_comma_ = true; }
void CompactWriter::string(std::string_view s) { sep(); append_escaped(*out_, s); need_comma_ = true; }
void CompactWriter::written(std::string_view text) { sep(); *out_ += text; need_comma_ = true; }
void CompactWriter::written(const Written& part) {
    sep();
    // A large part is most of the text: room for it at once, and some for
    // what follows it, instead of copying the buffer as it doubles.
    const std::size_t need = out_->size() + part.size();
    if (need > out_->capacity()) out_->reserve(std::max(need + need / 16, 2 * out_->capacity()));
    part.each_piece([&](std::string_view piece) { *out_ += piece; });
    need_comma_ = true;
}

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
// Members are written as the compact writer writes them ("key":value, comma
// separated), and the place of every key is noted. When an object closes, its
// members are checked for order; only an object whose keys are not already in
// ascending byte order of their key texts is rearranged, through one copy of its
// region. Nested objects are final by the time their parent closes.

struct CanonicalWriter::Scratch {
    struct Open {
        bool object;
        bool need_comma;
        std::size_t start;       // offset just past the opening bracket
        std::size_t first_span;  // index into spans of this object's first member
    };
    struct Span {
        std::size_t key;      // offset of the key text (its opening quote)
        std::size_t key_end;  // offset just past its closing quote
        // The first eight bytes after the opening quote, big-endian, zero-padded:
        // comparing these orders most keys without looking at the text again.
        std::uint64_t prefix;
    };
    std::vector<Open> open;
    std::vector<Span> spans;
    std::vector<std::uint32_t> order;
    Buffer out;
    Buffer text;
    bool busy = false;
};

namespace {
// Writers are made for every record digested; reusing one set of working
// vectors per thread keeps allocation out of that path.
thread_local CanonicalWriter::Scratch canonical_pool;
}  // namespace

CanonicalWriter::CanonicalWriter() {
    if (!canonical_pool.busy) {
        s_ = &canonical_pool;
        pooled_ = true;
        s_->open.clear();
        s_->spans.clear();
        s_->out.clear();
    } else {
        s_ = new Scratch();
        pooled_ = false;
    }
    s_->busy = true;
}

CanonicalWriter::~CanonicalWriter() {
    if (pooled_) {
        s_->out.release_if_large();
        s_->text.release_if_large();
        s_->busy = false;
    }
    else delete s_;
}

void CanonicalWriter::sep() {
    if (s_->open.empty()) return;
    auto& top = s_->open.back();
    if (top.need_comma) s_->out.push_back(',');
    top.need_comma = true;
}

// A value after its key takes no separator; an array element does.
void CanonicalWriter::value_sep() {
    if (s_->open.empty() || !s_->open.back().object) sep();
}

void CanonicalWriter::begin_object() {
    value_sep();
    s_->out.push_back('{');
    s_->open.push_back(Scratch::Open{true, false, s_->out.size(), s_->spans.size()});
}

void CanonicalWriter::key(std::string_view k) {
    if (s_->open.empty() || !s_->open.back().object) throw kelvorn::fault("a key outside an object");
    sep();
    if (!odd_keys_)
        for (const char c : k)
            if (static_cast<unsigned char>(c) <= '"' || c == '\\') {
                odd_keys_ = true;
                break;
            }
    const std::size_t at = s_->out.size();
    escape_into(s_->out, k);
    const std::size_t end = s_->out.size();
    std::uint64_t prefix = 0;
    const char* text = s_->out.data() + at + 1;
    const std::size_t len = std::min<std::size_t>(8, end - at - 1);
    for (std::size_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < len ? static_cast<unsigned char>(text[i]) : 0u);
    s_->spans.push_back(Scratch::Span{at, end, prefix});
    s_->out.push_back(':');
}

void CanonicalWriter::end_object() {
    auto& open = s_->open;
    auto& spans = s_->spans;
    if (open.empty() || !open.back().object) throw kelvorn::fault("an object closed without having been opened");
    const Scratch::Open o = open.back();
    open.pop_back();
    const std::size_t first = o.first_span, count = spans.size() - first;
    auto key_of = [&](std::size_t i) {
        const auto& sp = spans[first + i];
        return s_->out.view().substr(sp.key, sp.key_end - sp.key);
    };
    // -1, 0, 1 as key texts compare by their bytes.
    auto compare = [&](std::size_t a, std::size_t b) -> int {
        const auto pa = spans[first + a].prefix, pb = spans[first + b].prefix;
        if (pa != pb) return pa < pb ? -1 : 1;
        const auto ka = key_of(a), kb = key_of(b);
        if (ka.size() <= 9 && kb.size() <= 9) return 0;  // quotes and the whole key compared
        return ka.compare(kb) < 0 ? -1 : (ka == kb ? 0 : 1);
    };
    bool ordered = true;
    for (std::size_t i = 1; i < count && ordered; ++i) ordered = compare(i - 1, i) < 0;
    if (!ordered) {
        auto& order = s_->order;
        order.resize(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
        // Insertion sort: records have few members, and it is stable, so of a key
        // written twice the later one stays last among its equals.
        for (std::size_t i = 1; i < count; ++i) {
            const std::uint32_t x = order[i];
            std::size_t j = i;
            while (j > 0 && compare(x, order[j - 1]) < 0) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = x;
        }
        auto member_end = [&](std::size_t i) {
            // A member ends at the comma before the next member, or at the region's end.
            return i + 1 < count ? spans[first + i + 1].key - 1 : s_->out.size();
        };
        Buffer& text = s_->text;
        text.clear();
        bool comma = false;
        for (std::size_t n = 0; n < count; ++n) {
            const std::uint32_t i = order[n];
            // Of a key written twice, the value written last stands.
            if (n + 1 < count && compare(order[n + 1], i) == 0) continue;
            if (comma) text.push_back(',');
            comma = true;
            const std::size_t from = spans[first + i].key;
            text.append(s_->out.view().substr(from, member_end(i) - from));
        }
        // Dropping a repeated key can only shorten the region.
        std::memcpy(s_->out.data() + o.start, text.view().data(), text.size());
        s_->out.resize(o.start + text.size());
    }
    spans.resize(first);
    s_->out.push_back('}');
    if (!open.empty()) open.back().need_comma = true;
}

void CanonicalWriter::begin_array() {
    value_sep();
    s_->out.push_back('[');
    s_->open.push_back(Scratch::Open{false, false, s_->out.size(), s_->spans.size()});
}

void CanonicalWriter::end_array() {
    if (s_->open.empty() || s_->open.back().object) throw kelvorn::fault("an array closed without having been opened");
    s_->open.pop_back();
    s_->out.push_back(']');
    if (!s_->open.empty()) s_->open.back().need_comma = true;
}

void CanonicalWriter::null() { value_sep(); put_text(s_->out, "null"); }
void CanonicalWriter::boolean(bool b) { value_sep(); put_text(s_->out, b ? "true" : "false"); }
void CanonicalWriter::u64(std::uint64_t u) { value_sep(); append_u64(s_->out, u); }
void CanonicalWriter::i64(std::int64_t i) { value_sep(); append_i64(s_->out, i); }
void CanonicalWriter::f64(double d) { value_sep(); append_f64(s_->out, d); }
void CanonicalWriter::string(std::string_view s) { value_sep(); escape_into(s_->out, s); }

std::string CanonicalWriter::take() {
    if (!s_->open.empty()) throw kelvorn::fault("an object or array was left open");
    return std::string(s_->out.view());
}

// ---- value ----

void ValueWriter::put(Value v) {
    if (open_.empty()) {
        root_ = std::move(v);
        done_ = true;
        return;
    }
    Open& top = open_.back();
    if (!top.object) {
        entries_.push_back(Member{std::string(), std::move(v)});
        return;
    }
    if (!top.keyed) throw kelvorn::fault("a value without a key inside an object");
    entries_.back().value = std::move(v);
    top.keyed = false;
}

void ValueWriter::begin_object() { open_.push_back(Open{true, false, entries_.size()}); }
void ValueWriter::key(std::string_view k) {
    if (open_.empty() || !open_.back().object) throw kelvorn::fault("a key outside an object");
    if (open_.back().keyed) throw kelvorn::fault("two keys without a value between them");
    entries_.push_back(Member{std::string(k), Value()});
    open_.back().keyed = true;
}
void ValueWriter::end_object() {
    if (open_.empty() || !open_.back().object) throw kelvorn::fault("an object closed without having been opened");
    const std::size_t start = open_.back().start;
    open_.pop_back();
    Object members;
    members.reserve(entries_.size() - start);
    std::move(entries_.begin() + static_cast<std::ptrdiff_t>(start), entries_.end(), std::back_inserter(members));
    entries_.resize(start);
    sort_members(members);
    put(Value(std::move(members)));
}
void ValueWriter::begin_array() { open_.push_back(Open{false, false, entries_.size()}); }
void ValueWriter::end_array() {
    if (open_.empty() || open_.back().object) throw kelvorn::fault("an array closed without having been opened");
    const std::size_t start = open_.back().start;
    open_.pop_back();
    Array items;
    items.reserve(entries_.size() - start);
    for (std::size_t i = start; i < entries_.size(); ++i) items.push_back(std::move(entries_[i].value));
    entries_.resize(start);
    put(Value(std::move(items)));
}
void ValueWriter::null() { put(Value()); }
void ValueWriter::boolean(bool b) { put(Value(b)); }
void ValueWriter::u64(std::uint64_t u) { put(Value(u)); }
void ValueWriter::i64(std::int64_t i) { put(Value(i)); }
void ValueWriter::f64(double d) { put(Value(d)); }
void ValueWriter::string(std::string_view s) { put(Value(s)); }

Value ValueWriter::take() {
    if (!open_.empty()) throw kelvorn::fault("an object or array was left open");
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
    if (s.size() <= ESCAPE_PIECE) {
        piece_.clear();
        append_escaped(piece_, s);
        emit(piece_);
    } else {
        // A long text goes out a piece at a time: its escaped copy is never
        // held whole.
        char escaped[6 * ESCAPE_PIECE];
        emit("\"");
        for (std::size_t at = 0; at < s.size(); at += ESCAPE_PIECE) {
            const char* end = escape_raw(escaped, s.data() + at, std::min(ESCAPE_PIECE, s.size() - at));
            emit(std::string_view(escaped, static_cast<std::size_t>(end - escaped)));
        }
        emit("\"");
    }
    need_comma_ = true;
}
void SinkWriter::written(std::string_view text) {
    sep();
    emit(text);
    need_comma_ = true;
}
void SinkWriter::written(const Written& part) {
    sep();
    part.each_piece([&](std::string_view piece) {
        if (!piece.empty()) emit(piece);
    });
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
