#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "adif/adif.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::adif {

namespace {

// A national WWFF programme ("SPFF", "ONFF"): four characters ending in FF.
bool national_wwff(std::string_view upper) noexcept {
    return upper.size() >= 2 && upper.ends_with("FF") && unicode::count_characters(upper) == 4;
}

// Programs with reference fields of their own in ADIF, which the SIG pair is
// only a second home for.
bool own_field_program(std::string_view upper) noexcept {
    return upper == "SOTA" || upper == "POTA" || upper == "WWFF";
}

bool writer_char_boundary(std::string_view text, std::size_t at) noexcept {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// adi_field, inlined where the contacts are written: with the name a literal
// its copy needs no call. One growth of the text and plain copies, the length
// written in place: a whole log's fields go through here.
[[gnu::always_inline]] inline void put(std::string& out, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    const std::size_t n = value.size();
    std::size_t digits = 1;
    for (std::size_t rest = n; rest >= 10; rest /= 10) ++digits;
    const std::size_t at = out.size();
    out.resize(at + name.size() + digits + n + 3);
    char* p = out.data() + at;
    *p++ = '<';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    std::to_chars(p, p + digits, n);
    p += digits;
    *p++ = '>';
    std::memcpy(p, value.data(), n);
}

// A field too long for the buffer, written straight; out of line, since it is
// rare, and inlined GCC would check the copy against the bounds of whatever
// small buffer the value came from.
[[gnu::noinline]] void put_straight(std::string& out, std::string_view name, std::string_view value) {
    put(out, name, value);
}

// A log's fields gathered on the stack and handed to its text in one append
// whenever the buffer fills: growing the text field by field would zero the
// new bytes and call into the library for every field.
class Lines {
public:
    explicit Lines(std::string& out) noexcept : out_(out) {}
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    [[gnu::always_inline]] inline void put(std::string_view name, std::string_view value) {
        if (value.empty()) return;
        const std::size_t n = value.size();
        // "<", ":", ">" and a length of at most 20 digits.
        const std::size_t most = name.size() + n + 23;
        if (most > sizeof buffer_ - used_) {
            flush();
            if (most > sizeof buffer_) {
                put_straight(out_, name, value);
                return;
            }
        }
        char* p = buffer_ + used_;
        *p++ = '<';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = ':';
        if (n < 10) {
            *p++ = static_cast<char>('0' + n);
        } else if (n < 100) {
            *p++ = static_cast<char>('0' + n / 10);
            *p++ = static_cast<char>('0' + n % 10);
        } else {
            p = std::to_chars(p, p + 20, n).ptr;
        }
        *p++ = '>';
        std::memcpy(p, value.data(), n);
        used_ = static_cast<std::size_t>(p + n - buffer_);
    }

    void text(std::string_view s) {
        if (s.size() > sizeof buffer_ - used_) flush();
        std::memcpy(buffer_ + used_, s.data(), s.size());
        used_ += s.size();
    }

    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }

private:
    std::string& out_;
    std::size_t used_ = 0;
    char buffer_[8192];
};

// A locator in its letter case, short ones without allocating.
class GridCase {
public:
    explicit GridCase(std::string_view text) {
        if (const auto shown = model::grid_case_short(text, short_)) view_ = *shown;
        else view_ = long_ = model::grid_case(text);
    }
    std::string_view view() const noexcept { return view_; }

private:
    char short_[16];
    std::string long_;
    std::string_view view_;
};

// megahertz into `text`: whole megahertz, then up to six decimals without
// trailing zeros.
std::string_view megahertz_into(std::uint64_t hz, char (&text)[32]) {
    char* end = std::to_chars(text, text + 24, hz / 1'000'000).ptr;
    std::uint64_t rest = hz % 1'000'000;
    if (rest != 0) {
        char decimals[6];
        for (int i = 5; i >= 0; --i, rest /= 10) decimals[i] = static_cast<char>('0' + rest % 10);
        int kept = 6;
        while (decimals[kept - 1] == '0') --kept;
        *end++ = '.';
        std::memcpy(end, decimals, static_cast<std::size_t>(kept));
        end += kept;
    }
    return {text, static_cast<std::size_t>(end - text)};
}

// An instant's ADIF date (the first 10 bytes without "-") and time (bytes 11
// to 19 without ":"), each empty when the text is too short for it or would be
// cut inside a character; held in the object, without allocating.
class Instant {
public:
    explicit Instant(std::string_view instant) {
        if (instant.size() >= 10 && writer_char_boundary(instant, 10)) date_ = squeeze(instant.substr(0, 10), '-', date_text_);
        if (instant.size() >= 19 && writer_char_boundary(instant, 11) && writer_char_boundary(instant, 19))
            time_ = squeeze(instant.substr(11, 8), ':', time_text_);
    }
    std::string_view date() const noexcept { return {date_text_, date_}; }
    std::string_view time() const noexcept { return {time_text_, time_}; }

private:
    template <std::size_t N>
    static std::size_t squeeze(std::string_view text, char dropped, char (&into)[N]) noexcept {
        std::size_t n = 0;
        for (char c : text)
            if (c != dropped) into[n++] = c;
        return n;
    }

    char date_text_[10];
    char time_text_[8];
    std::size_t date_ = 0;
    std::size_t time_ = 0;
};

std::string prefixed(model::Side side, std::string_view name) {
    std::string out = side == model::Side::local ? "MY_" : "";
    out += name;
    return out;
}

std::string reference_field(model::Side side, std::string_view program) {
    std::string name(program);
    name += "_REF";
    return prefixed(side, name);
}

// The reference fields of one contact, by field name: a few names, kept in
// ascending order (the order they are written in) in lists that one thread
// reuses from contact to contact, where a map would take a node and a list of
// codes for every name of every contact.
class ReferenceGroups {
public:
    ReferenceGroups() = default;
    ReferenceGroups(const ReferenceGroups&) = delete;
    ReferenceGroups& operator=(const ReferenceGroups&) = delete;

    std::vector<std::string_view>& operator[](std::string name) {
        std::size_t at = 0;
        for (; at < used_; ++at) {
            if (groups_[at].name == name) return groups_[at].codes;
            if (name < groups_[at].name) break;
        }
        if (used_ == groups_.size()) groups_.emplace_back();
        Group& free = groups_[used_];
        free.name = std::move(name);
        free.codes.clear();
        std::rotate(groups_.begin() + static_cast<std::ptrdiff_t>(at), groups_.begin() + static_cast<std::ptrdiff_t>(used_),
                    groups_.begin() + static_cast<std::ptrdiff_t>(used_ + 1));
        ++used_;
        return groups_[at].codes;
    }
    template <class F>
    void each(F&& f) const {
        for (std::size_t i = 0; i < used_; ++i) f(groups_[i].name, groups_[i].codes);
    }
    void clear() noexcept { used_ = 0; }

private:
    struct Group {
        std::string name;
        std::vector<std::string_view> codes;
    };
    std::vector<Group> groups_;
    std::size_t used_ = 0;
};

void write_references(Lines& out, const model::Qso& qso, const std::optional<std::string>& preferred,
                      std::vector<std::string>& written) {
    if (qso.references.empty()) return;
    const SigChoice remote = sig_pair(qso, model::Side::remote, preferred);
    const SigChoice local = sig_pair(qso, model::Side::local, preferred);
    bool remote_sig_written = false;
    bool local_sig_written = false;
    thread_local ReferenceGroups groups;
    groups.clear();

    for (std::size_t position = 0; position < qso.references.size(); ++position) {
        const model::Reference& ref = qso.references[position];
        const std::string program = unicode::to_upper(ref.program);
        const bool is_local = ref.side == model::Side::local;
        const SigChoice& choice = is_local ? local : remote;
        const auto* chosen_program = std::get_if<std::string>(&choice);
        const auto* chosen_position = std::get_if<std::size_t>(&choice);
        const bool in_pair = (chosen_program != nullptr && *chosen_program == program) ||
                             (chosen_position != nullptr && *chosen_position == position);
        bool& sig_written = is_local ? local_sig_written : remote_sig_written;
        if (in_pair && !sig_written) {
            const std::string sig = prefixed(ref.side, "SIG");
            out.put(sig, program);
            written.push_back(sig);
            sig_written = true;
        }
        std::string group;
        if (own_field_program(program)) {
            group = reference_field(ref.side, program);
            if (in_pair) groups[prefixed(ref.side, "SIG_INFO")].push_back(qso.references.code(position));
        } else if (program == "IOTA") {
            group = prefixed(ref.side, "IOTA");
        } else if (national_wwff(program)) {
            group = prefixed(ref.side, "WWFF_REF");
        } else {
            group = in_pair ? prefixed(ref.side, "SIG_INFO") : reference_field(ref.side, program);
        }
        // The list's own text: `ref` is a copy, gone with this round.
        groups[std::move(group)].push_back(qso.references.code(position));
    }

    std::string value;
    thread_local std::vector<std::string> seen;
    groups.each([&](const std::string& name, const std::vector<std::string_view>& codes) {
        value.clear();
        seen.clear();
        for (std::string_view code : codes) {
            std::string key = unicode::to_upper(unicode::trim(code));
            bool repeated = false;
            for (const std::string& s : seen) repeated = repeated || s == key;
            if (repeated) continue;
            seen.push_back(std::move(key));
            if (!value.empty()) value += ',';
            value += code;
        }
        out.put(name, value);
        written.push_back(name);
    });
}

void write_qso(Lines& out, const model::Qso& qso, const std::optional<std::string>& preferred,
               std::vector<std::string>& written, std::string_view dropped) {
    out.put("CALL", qso.call);
    out.put("STATION_CALLSIGN", qso.station_callsign);
    out.put("OPERATOR", qso.operator_);
    {
        const Instant start(qso.start_utc);
        out.put("QSO_DATE", start.date());
        out.put("TIME_ON", start.time());
    }
    if (qso.end_utc) {
        const Instant end(*qso.end_utc);
        out.put("QSO_DATE_OFF", end.date());
        out.put("TIME_OFF", end.time());
    }
    out.put("BAND", qso.band);
    out.put("MODE", qso.mode);
    out.put("SUBMODE", qso.submode);
    if (qso.frequency_hz) {
        char text[32];
        out.put("FREQ", megahertz_into(*qso.frequency_hz, text));
    }
    out.put("RST_SENT", qso.rst_sent);
    out.put("RST_RCVD", qso.rst_rcvd);
    out.put("GRIDSQUARE", GridCase(qso.gridsquare).view());
    out.put("MY_GRIDSQUARE", GridCase(qso.my_gridsquare).view());
    out.put("COMMENT", qso.comment);
    written.clear();
    write_references(out, qso, preferred, written);
    for (const auto& [name, value] : qso.fields) {
        bool skip = !dropped.empty() && name.starts_with(dropped);
        for (const std::string& w : written) skip = skip || w == name;
        if (!skip) out.put(name, value);
    }
    out.text("<EOR>\n");
}

}  // namespace

void adi_field(std::string& out, std::string_view name, std::string_view value) { put(out, name, value); }

std::string megahertz(std::uint64_t hz) {
    char text[32];
    return std::string(megahertz_into(hz, text));
}

void adi_contact_key(std::string& out, const model::Qso& q) {
    const auto [date, time] = split_instant(q.start_utc);
    put(out, "CALL", q.call);
    put(out, "QSO_DATE", date);
    put(out, "TIME_ON", time);
    put(out, "BAND", q.band);
    put(out, "MODE", q.mode);
    put(out, "SUBMODE", q.submode);
    if (q.frequency_hz) {
        char text[32];
        put(out, "FREQ", megahertz_into(*q.frequency_hz, text));
    }
}

std::pair<std::string, std::string> split_instant(std::string_view instant) {
    const Instant parts(instant);
    return {std::string(parts.date()), std::string(parts.time())};
}

SigChoice sig_pair(const model::Qso& qso, model::Side side, const std::optional<std::string>& preferred) {
    if (preferred) {
        const std::string upper = unicode::to_upper(*preferred);
        if (upper != "IOTA" && !national_wwff(upper))
            for (const model::Reference& ref : qso.references)
                if (ref.side == side && unicode::equal_ascii_nocase(ref.program, *preferred)) return upper;
    }
    for (std::size_t i = 0; i < qso.references.size(); ++i) {
        const model::Reference& ref = qso.references[i];
        if (ref.side != side) continue;
        const std::string upper = unicode::to_upper(ref.program);
        if (!own_field_program(upper) && upper != "IOTA" && !national_wwff(upper)) return i;
    }
    const bool local = side == model::Side::local;
    if (qso.fields.contains(local ? "MY_SIG" : "SIG") || qso.fields.contains(local ? "MY_SIG_INFO" : "SIG_INFO"))
        return std::monostate{};
    for (const model::Reference& ref : qso.references)
        if (ref.side == side && unicode::equal_ascii_nocase(ref.program, "POTA")) return std::string("POTA");
    return std::monostate{};
}

void append_line(std::string& out, const model::Qso& qso, const std::optional<std::string>& preferred_sig,
                 std::string_view dropped_prefix) {
    // One contact at a time: the names its references wrote keep their list.
    thread_local std::vector<std::string> written;
    Lines lines(out);
    write_qso(lines, qso, preferred_sig, written, dropped_prefix);
    lines.flush();
}

std::string export_for(std::span<const model::Qso* const> qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig) {
    std::string out;
    // A contact line is rarely longer than this; one reservation saves the
    // regrowth of a whole log's text, which would copy it and hold the old and
    // the new buffer at once. What a shorter log leaves unused is never touched,
    // so it takes address space, not memory.
    out.reserve(128 + qsos.size() * 384);
    out += "ADIF export from KELVorn\n";
    adi_field(out, "ADIF_VER", "3.1.5");
    adi_field(out, "PROGRAMID", "KELVorn");
    adi_field(out, "CREATED_TIMESTAMP", created);
    out += "<EOH>\n";
    std::vector<std::string> written;
    Lines lines(out);
    for (const model::Qso* qso : qsos) write_qso(lines, *qso, preferred_sig, written, {});
    lines.flush();
    return out;
}

std::string export_for(const std::vector<model::Qso>& qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig) {
    std::vector<const model::Qso*> pointers;
    pointers.reserve(qsos.size());
    for (const model::Qso& qso : qsos) pointers.push_back(&qso);
    return export_for(std::span<const model::Qso* const>(pointers), created, preferred_sig);
}

}  // namespace kelvorn::adif
