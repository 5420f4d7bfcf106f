// The tokenizer: one forward pass over the text, splitting it into the header
// and the record maps, then the builder over every record.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "adif/fields.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::adif {

namespace {

constexpr std::size_t NONE = std::string_view::npos;

// Where the white space at `pos` ends (Unicode White_Space; an ill-formed
// sequence is no white space).
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            if (b == ' ' || (b >= '\t' && b <= '\r')) {
                ++pos;
                continue;
            }
            // U+001C..U+001F are no White_Space; every other ASCII byte stops.
            return pos;
        }
        std::size_t next = pos;
        const auto c = unicode::next_character(text, next);
        if (!c || !unicode::is_white_space(*c)) return pos;
        pos = next;
    }
    return pos;
}

bool only_white_space(std::string_view text) { return skip_white_space(text, 0) == text.size(); }

// Whether the text from `pos` on, white space skipped, is empty or a tag.
bool next_is_tag(std::string_view text, std::size_t pos) {
    // Most fields are followed by the next tag at once.
    if (pos < text.size() && text[pos] == '<') return true;
    pos = skip_white_space(text, pos);
    return pos == text.size() || text[pos] == '<';
}

bool char_boundary(std::string_view text, std::size_t at) noexcept {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The declared length: ASCII digits after at most one "+", at most 2^64 - 1.
std::uint64_t read_length(std::string_view digits, std::string_view name) {
    const char* message = nullptr;
    std::uint64_t n = 0;
    std::string_view d = digits;
    if (d.empty()) {
        message = "cannot parse integer from empty string";
    } else {
        if (d.front() == '+') d.remove_prefix(1);
        if (d.empty()) {
            message = "invalid digit found in string";
        } else {
            for (char c : d)
                if (c < '0' || c > '9') message = "invalid digit found in string";
            if (!message) {
                const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
                if (ec != std::errc() || end != d.data() + d.size()) message = "number too large to fit in target type";
            }
        }
    }
    if (message) throw Error(i18n::format("pole {} ma nieczytelną długość", "field {} has an unreadable length", name), Error(message));
    return n;
}

// The byte after the first `n` characters from `v`, when the text holds them;
// counts at most n characters, so a huge declared length costs no more than
// the rest of the text.
std::size_t after_characters(std::string_view text, std::size_t v, std::uint64_t n) {
    std::size_t pos = v;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (pos >= text.size()) return NONE;
        unicode::next_character(text, pos);
    }
    return pos;
}

void move_into(detail::Fields& from, std::map<std::string, std::string>& to) {
    for (const detail::Field& f : from) to.insert_or_assign(std::string(f.name()), std::string(f.value));
    from.clear();
}

// Hands each record to the builder as it closes; one record is alive at a time.
class Builder {
public:
    Builder(std::string_view station_override, bool require_station_callsign, Sink& sink,
            MissingOperator missing_operator)
        : station_(station_override), require_(require_station_callsign), missing_operator_(missing_operator),
          sink_(sink) {}

    // A record of more names than a contact holds, with validate's own
    // reason; `call` is its last CALL, when it had one.
    void refuse(const std::string_view* call) {
        ++number_;
        sink_.skipped({number_, call ? std::optional<std::string>(*call) : std::nullopt, std::string(model::TOO_MANY_FIELDS)});
    }

    void close(const detail::Fields& record) {
        ++number_;
        if (record.empty() && !require_) {
            sink_.skipped({number_, std::nullopt, detail::empty_record_reason()});
            return;
        }
        const std::string_view* time_on = record.find("TIME_ON");
        const bool minute_only = time_on && time_on->size() == 4;
        const auto call = [&]() -> std::optional<std::string> {
            if (const std::string_view* found = record.find("CALL")) return std::string(*found);
            return std::nullopt;
        };
        if (require_) {
            const std::string_view* station = record.find("STATION_CALLSIGN");
            if (!station || only_white_space(*station)) {
                sink_.skipped({number_, call(), "missing explicit STATION_CALLSIGN"});
                return;
            }
        }
        try {
            detail::build_into(record, station_, qso_, scratch_, missing_operator_);
        } catch (const Error& e) {
            sink_.skipped({number_, call(), e.full_message()});
            return;
        }
        sink_.qso(std::move(qso_), minute_only);
    }

private:
    std::string_view station_;
    bool require_;
    MissingOperator missing_operator_;
    Sink& sink_;
    std::uint64_t number_ = 0;
    // Every record is built here: what a sink leaves of it is reused by the next.
    model::Qso qso_;
    detail::BuildScratch scratch_;
};

// The field name of a specifier, trimmed and upper-cased: the specifier's own
// bytes when they are that already (as nearly always), else upper-cased into
// `spelled`.
// `upper`: the specifier has no lower-case ASCII letter and no byte above
// 0x7F (upper_already).
std::string_view field_name(std::string_view spec, bool upper, std::string& spelled, bool& copied) {
    const std::string_view given = unicode::trim(spec);
    copied = !upper;
    if (upper) return given;
    unicode::to_upper_into(given, spelled);
    return spelled;
}

// Whether a name is upper-case already: no a-z and no byte above 0x7F.
bool upper_already(std::string_view name) noexcept {
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; });
}

// Where the name of a specifier ends.
struct NameEnd {
    std::size_t at;  // the first ":" or ">" from the name's start on, the text's size when there is none
    bool plain;      // no byte up to 0x20, none of a-z, none above 0x7F: trimming and upper-casing keep the name
};

// A name is a few bytes, but there is one in every field of a file: eight of
// its bytes are judged at once while the text holds eight more, as bits of one
// word. Every byte's test keeps within its own eight bits: no carry or borrow
// crosses into the next byte but past the first ":" or ">", which is all that
// is read of that test.
NameEnd name_end(std::string_view text, std::size_t from) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
    const auto odd_byte = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || (b >= 'a' && b <= 'z') || b >= 0x80;
    };
    bool plain = true;
    std::size_t at = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; text.size() - at >= 8; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            // ":" (0x3A) and ">" (0x3E) are the bytes that become 0x3E with bit 2
            // set: those bytes are zero after the XOR, and the lowest byte that
            // is zero is the lowest whose high bit the subtraction leaves set.
            const std::uint64_t folded = (word | 0x04 * ONES) ^ (0x3E * ONES);
            const std::uint64_t ends = (folded - ONES) & ~folded & HIGH;
            // Of the low seven bits of each byte: at least 0x61 but not 0x7B
            // (a-z), or below 0x21; or the byte's own high bit.
            const std::uint64_t low = word & ~HIGH;
            const std::uint64_t odd =
                (word | ((low + 0x1F * ONES) & ~(low + 0x05 * ONES)) | ~(low + 0x5F * ONES)) & HIGH;
            if (ends != 0) {
                const unsigned before = static_cast<unsigned>(__builtin_ctzll(ends)) / 8;
                const std::uint64_t mask = (std::uint64_t{1} << (8 * before)) - 1;
                return {at + before, plain && (odd & mask) == 0};
            }
            plain = plain && odd == 0;
        }
    }
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ':' || c == '>') break;
        plain = plain && !odd_byte(c);
    }
    return {at, plain};
}

std::map<std::string, std::string> tokenize(std::string_view text, Builder& records) {
    std::map<std::string, std::string> header;
    detail::Fields current;
    std::size_t pos = skip_white_space(text, 0);
    bool in_header = pos == text.size() || text[pos] != '<';
    pos = 0;
    std::string spelled;
    bool copied = false;
    // Once the current fields hold more names than a contact can (MOST_NAMES),
    // no more are stored: among the records they are refused at their EOR,
    // keeping only their last CALL for the skip entry. In the header, where
    // fields are a record only if an EOR follows, they go on into an ordered
    // map, which no names can make slow, until EOH, EOR or the text's end says
    // what they were.
    bool over = false;
    std::optional<std::string_view> over_call;
    std::map<std::string, std::string> spilled;
    // Sets a field of the current record: the value is a view into the text,
    // and so is the name unless it had to be upper-cased.
    const auto set = [&](std::string_view name, std::string_view value) {
        if (over) [[unlikely]] {
            if (in_header)
                spilled.insert_or_assign(std::string(name), std::string(value));
            else if (name == "CALL")
                over_call = value;
            return;
        }
        if (copied)
            current.set_copying_name(name, value);
        else
            current.set(name, value);
        if (current.size() > detail::MOST_NAMES) [[unlikely]] {
            over = true;
            if (in_header) move_into(current, spilled);
        }
    };
    const auto close_record = [&] {
        if (!over) {
            records.close(current);
        } else if (in_header) {
            const auto call = spilled.find("CALL");
            const std::string_view given = call != spilled.end() ? std::string_view(call->second) : std::string_view();
            records.refuse(call != spilled.end() ? &given : nullptr);
        } else {
            records.refuse(over_call ? &*over_call : current.find("CALL"));
        }
        current.clear();
        spilled.clear();
        over_call.reset();
        over = false;
    };
    const auto close_header = [&] {
        for (auto& [name, value] : spilled) header.insert_or_assign(name, std::move(value));
        spilled.clear();
        move_into(current, header);
        over = false;
    };
    while (true) {
        // A field most often starts right where the one before ended.
        const std::size_t open = pos < text.size() && text[pos] == '<' ? pos : text.find('<', pos);
        if (open == NONE) break;
        // The closing ">" and the first two ":" before it. The name and the
        // length are a few bytes, read in one loop each; only what follows a
        // second ":" (a type indicator, or stray text) is searched by memchr.
        const char* const data = text.data();
        const std::size_t size = text.size();
        const NameEnd name_ends = name_end(text, open + 1);
        std::size_t close = name_ends.at, colon = NONE, type = NONE;
        // The length's digits are read on the way: a length of only ASCII
        // digits, at most 19 of them (so it fits), is that number, which
        // read_length would give it without any of its checks.
        std::uint64_t digits_value = 0;
        bool only_digits = true;
        if (close < size && data[close] == ':') {
            colon = close;
            for (++close; close < size && data[close] != ':' && data[close] != '>'; ++close) {
                const unsigned digit = static_cast<unsigned char>(data[close]) - unsigned{'0'};
                only_digits = only_digits && digit <= 9;
                digits_value = digits_value * 10 + digit;
            }
            if (close < size && data[close] == ':') {
                type = close;
                const void* const end = std::memchr(data + close, '>', size - close);
                close = end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) : size;
            }
        }
        if (close == size) throw Error(i18n::text("opis pola nie jest nigdzie zamknięty", "a field specifier is never closed"));
        const std::string_view written = text.substr(open + 1, (colon == NONE ? close : colon) - open - 1);
        copied = false;
        const std::string_view name =
            name_ends.plain ? written : field_name(written, upper_already(written), spelled, copied);
        const std::size_t v = close + 1;
        if (name == "EOH") {
            // Among the records, fields past the bound were not kept: the
            // header takes those that were.
            over_call.reset();
            close_header();
            in_header = false;
            pos = v;
            continue;
        }
        if (name == "EOR") {
            close_record();
            pos = v;
            continue;
        }
        if (name.empty()) throw Error(i18n::text("opis pola nie ma nazwy", "a field specifier has no name"));
        if (colon == NONE) {
            const std::size_t next = text.find('<', v);
            const std::string_view until = text.substr(v, next == NONE ? NONE : next - v);
            if (in_header) {
                const std::string_view value = unicode::trim(until);
                if (!value.empty()) set(name, value);
                pos = next == NONE ? text.size() : next;
                continue;
            }
            if (!current.empty() || !only_white_space(until)) throw Error(i18n::format("pole {} nie ma długości", "field {} has no length", name));
            pos = v;
            continue;
        }
        const std::string_view length = text.substr(colon + 1, (type == NONE ? close : type) - colon - 1);
        const bool plain_length = only_digits && !length.empty() && length.size() <= 19;
        const std::uint64_t n = plain_length ? digits_value : read_length(unicode::trim(length), name);

        // The length counted in bytes, then in characters, then bytes that stray
        // text follows. A length beyond the text is compared, never added to v.
        const std::size_t rest = text.size() - v;
        const bool bytes_fit = n <= rest && char_boundary(text, v + static_cast<std::size_t>(n));
        std::size_t value_end = NONE;
        std::size_t resume = NONE;
        if (bytes_fit && next_is_tag(text, v + static_cast<std::size_t>(n))) {
            value_end = resume = v + static_cast<std::size_t>(n);
        } else if (const std::size_t after = after_characters(text, v, n); after != NONE && next_is_tag(text, after)) {
            value_end = resume = after;
        } else if (bytes_fit && text.substr(v, static_cast<std::size_t>(n)).find('<') == NONE) {
            value_end = v + static_cast<std::size_t>(n);
            const std::size_t next = text.find('<', value_end);
            resume = next == NONE ? text.size() : next;
        } else {
            throw Error(i18n::format("nie można odczytać wartości pola {}", "cannot read the value of field {}", name),
                        Error(fmt::format("its declared length of {} does not reach the next field, read either as "
                                          "bytes or as characters",
                                          n)));
        }
        if (value_end > v) set(name, text.substr(v, value_end - v));
        pos = resume;
    }
    if (in_header)
        close_header();
    else if (!current.empty())
        close_record();
    return header;
}

class Collect final : public Sink {
public:
    explicit Collect(Records& out) : out_(out) {}
    void qso(model::Qso&& qso, bool minute_only) override {
        out_.import.qsos.push_back(std::move(qso));
        out_.minute_only.push_back(minute_only);
    }
    void skipped(Skipped skipped) override { out_.import.skipped.push_back(std::move(skipped)); }

private:
    Records& out_;
};

}  // namespace

void Skipped::write(json::Writer& w) const {
    w.begin_object();
    w.key("record");
    w.u64(record);
    w.key("call");
    if (call)
        w.string(*call);
    else
        w.null();
    w.key("reason");
    w.string(reason);
    w.end_object();
}

std::map<std::string, std::string> parse_into(std::string_view text, std::string_view station_override,
                                              bool require_station_callsign, Sink& sink,
                                              MissingOperator missing_operator) {
    Builder records(station_override, require_station_callsign, sink, missing_operator);
    return tokenize(text, records);
}

Records parse_records(std::string_view text, std::string_view station_override, bool require_station_callsign,
                      MissingOperator missing_operator) {
    Records out;
    Collect collect(out);
    out.import.header = parse_into(text, station_override, require_station_callsign, collect, missing_operator);
    return out;
}

Import parse(std::string_view text, std::string_view station_override) {
    return std::move(parse_records(text, station_override, false).import);
}

}  // namespace kelvorn::adif
