// Canonical texts of a contact and of the manifest's lists, without a sorting
// writer: the member names are written in ascending byte order as they stand.
#include "export/canonical.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/json.hpp"

namespace kelvorn::export_::detail {

namespace {

// Whether no byte of `s` is one JSON escapes (below 0x20, a quote or a
// backslash). Whole words are tested at once: a subtraction borrows past a
// byte only when that byte itself matched, so a word is marked exactly when
// one of its bytes is. `~w` serves all three tests, since `q` and `b` have the
// high bit of `w` wherever it has it: a byte from 0x80 up marks none of them.
bool plain(std::string_view s) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        if (((w - ones * 0x20) | (q - ones) | (b - ones)) & ~w & highs) return false;
    }
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

// A name whose escaped text orders as its bytes do: canonical order compares
// escaped names with their closing quote, which differs from byte order only
// for a name holding a byte up to '"' or a backslash.
bool plain_name(std::string_view name) noexcept {
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= '"' || c == '\\') return false;
    return true;
}

// Bytes gathered on the stack and appended to the text whenever the buffer
// fills, and once at the end: most of a contact's strings need no escape and
// go in as they are, with their quotes.
class Sink {
public:
    explicit Sink(std::string& out) noexcept : out_(out) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { flush(); }

    void raw(std::string_view s) {
        if (s.size() > sizeof buffer_ - used_) {
            flush();
            if (s.size() > sizeof buffer_) {
                out_.append(s);
                return;
            }
        }
        std::memcpy(buffer_ + used_, s.data(), s.size());
        used_ += s.size();
    }
    void raw(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void text(std::string_view s) {
        if (!plain(s)) {
            flush();
            json::append_escaped(out_, s);
            return;
        }
        raw('"');
        raw(s);
        raw('"');
    }
    // `name` holds the comma, the quoted name and the colon: a literal.
    void member(std::string_view name, std::string_view value) {
        raw(name);
        text(value);
    }
    void number(std::uint64_t u) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, u);
        raw(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
    void uuid(const base::Uuid& id) {
        const std::array<char, 36> t = id.text();
        raw('"');
        raw(std::string_view(t.data(), t.size()));
        raw('"');
    }
    void texts(std::span<const std::string> items) {
        raw('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) raw(',');
            text(items[i]);
        }
        raw(']');
    }
    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }
    // The text written so far, the buffer included.
    std::size_t size() const noexcept { return out_.size() + used_; }
    // Drops everything after `size` bytes of the text.
    void cut(std::size_t size) {
        flush();
        out_.resize(size);
    }

private:
    std::string& out_;
    std::size_t used_ = 0;
    char buffer_[4096];
};

}  // namespace

void append_canonical(std::string& out, const model::Qso& q) {
    const std::size_t start = out.size();
    {
        Sink w(out);
        w.member(R"({"band":)", q.band);
        w.member(R"(,"call":)", q.call);
        w.member(R"(,"comment":)", q.comment);
        if (q.end_utc) w.member(R"(,"end_utc":)", *q.end_utc);
        if (!q.fields.empty()) {
            w.raw(R"(,"fields":{)");
            bool first = true;
            for (const auto& [name, value] : q.fields) {
                // Field names are ADIF names in a validated contact; any other
                // is left to the general writer, which sorts by escaped texts.
                if (!plain_name(name)) {
                    w.cut(start);
                    break;
                }
                if (!first) w.raw(',');
                first = false;
                w.raw('"');
                w.raw(name);
                w.raw(R"(":)");
                w.text(value);
            }
            if (w.size() == start) {
                out += json::canonical(q);
                return;
            }
            w.raw('}');
        }
        w.raw(R"(,"frequency_hz":)");
        if (q.frequency_hz)
            w.number(*q.frequency_hz);
        else
            w.raw("null");
        if (!q.gridsquare.empty()) w.member(R"(,"gridsquare":)", q.gridsquare);
        w.member(R"(,"mode":)", q.mode);
        if (!q.my_gridsquare.empty()) w.member(R"(,"my_gridsquare":)", q.my_gridsquare);
        w.member(R"(,"operator":)", q.operator_);
        w.raw(R"(,"references":[)");
        for (std::size_t i = 0; i < q.references.size(); ++i) {
            const model::Reference& r = q.references[i];
            if (i) w.raw(',');
            w.member(R"({"code":)", r.code);
            w.member(R"(,"program":)", r.program);
            w.member(R"(,"side":)", model::to_string(r.side));
            w.raw('}');
        }
        w.raw(']');
        if (!q.rst_rcvd.empty()) w.member(R"(,"rst_rcvd":)", q.rst_rcvd);
        if (!q.rst_sent.empty()) w.member(R"(,"rst_sent":)", q.rst_sent);
        w.member(R"(,"start_utc":)", q.start_utc);
        w.member(R"(,"station_callsign":)", q.station_callsign);
        if (!q.submode.empty()) w.member(R"(,"submode":)", q.submode);
        w.raw('}');
    }
}

void append_canonical(std::string& out, std::span<const SourceRecord> sources) {
    Sink w(out);
    w.raw('[');
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const SourceRecord& s = sources[i];
        if (i) w.raw(',');
        w.raw(R"({"heads":)");
        w.texts(s.heads);
        w.raw(R"(,"id":)");
        w.uuid(s.id);
        w.member(R"(,"qso_digest":)", s.qso_digest);
        w.raw('}');
    }
    w.raw(']');
}

void append_canonical(std::string& out, std::span<const ExportFile> files) {
    Sink w(out);
    w.raw('[');
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ExportFile& f = files[i];
        if (i) w.raw(',');
        w.member(R"({"digest":)", f.digest);
        w.raw(R"(,"group":)");
        w.texts(f.group);
        w.member(R"(,"name":)", f.name);
        w.raw(R"(,"records":)");
        w.number(f.records);
        w.raw(R"(,"source_ids":[)");
        for (std::size_t k = 0; k < f.source_ids.size(); ++k) {
            if (k) w.raw(',');
            w.uuid(f.source_ids[k]);
        }
        w.raw("]}");
    }
    w.raw(']');
}

}  // namespace kelvorn::export_::detail
