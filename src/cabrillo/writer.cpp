// The Cabrillo writer and the entrant's options.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "base/version.hpp"
#include "cabrillo/cabrillo.hpp"
#include "cabrillo/tables.hpp"
#include "cty/cty.hpp"
#include "json/record.hpp"
#include "unicode/fold.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::cabrillo {

namespace {

// Counted over the calls and the spaces between them, without the "OPERATORS: " tag.
constexpr std::size_t OPERATORS_WIDTH = 75;
// Tells header_value to skip its width limit.
constexpr std::size_t UNLIMITED = std::string::npos;

// The position of an entry is the case number in Options::read, so a field added or moved here
// must be added or moved there too.
constexpr json::FieldRule OPTION_FIELDS[] = {
    {"category", false, true},     {"category_operator", false, true},
    {"category_assisted", false, true}, {"category_band", false, true},
    {"category_mode", false, true}, {"category_power", false, true},
    {"category_transmitter", false, true}, {"name", false, true},
    {"email", false, true},        {"club", false, true},
    {"location", false, true},     {"number", false, true},
    {"cq_zone", false, true},      {"itu_zone", false, true},
    {"locator", false, true},      {"pad", false, true},
    {"spaced", false, true},
};
constexpr json::RecordShape OPTIONS_SHAPE{"struct Options", OPTION_FIELDS};

// These lists give the spelling that is written. The mode and power lists contain every value that
// suggest can produce, so a suggestion taken over as an option survives the check in category.
constexpr std::array<std::string_view, 3> OPERATOR_CATEGORIES{"SINGLE-OP", "MULTI-OP", "CHECKLOG"};
constexpr std::array<std::string_view, 2> ASSISTED_CATEGORIES{"ASSISTED", "NON-ASSISTED"};
constexpr std::array<std::string_view, 6> MODE_CATEGORIES{"CW", "SSB", "FM", "RTTY", "DIGI", "MIXED"};
constexpr std::array<std::string_view, 3> POWER_CATEGORIES{"HIGH", "LOW", "QRP"};
constexpr std::array<std::string_view, 5> TRANSMITTER_CATEGORIES{"ONE", "TWO", "LIMITED", "UNLIMITED", "SWL"};

// The control characters below the space, DEL, and the range from 0x80 to 0x9F.
bool control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The option matched against the allowed values; empty when none matches.
std::string_view category(std::string_view option, std::span<const std::string_view> allowed) {
    // The result is the entry from the list and not the caller's text: " single-op" comes back as
    // "SINGLE-OP".
    const std::string_view t = unicode::trim(option);
    for (std::string_view a : allowed)
        if (unicode::equal_ascii_nocase(t, a)) return a;
    return {};
}

// `text` padded with spaces to `width` characters, on the left or the right.
void pad_into(std::string& out, std::string_view text, std::size_t width, bool right) {
    // Characters are counted rather than bytes, so that a multi-byte letter takes one column. Text
    // wider than the column is never cut; it gets no padding.
    const std::size_t n = unicode::count_characters(text);
    const std::size_t fill = n < width ? width - n : 0;
    if (right) out.append(fill, ' ');
    out += text;
    if (!right) out.append(fill, ' ');
}

// A column that must stay one printable word: white space and controls dropped.
std::string one_word(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(text, pos);
        // Blanks inside the text go as well, so "5 99" becomes "599". Bytes that do not decode to
        // a character are kept.
        if (c && (control(*c) || unicode::is_white_space(*c))) continue;
        out.append(text, at, pos - at);
    }
    return out;
}

// The view points into the contact's own field and lasts only as long as that field is unchanged.
// A field that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> field(const model::Qso& qso, std::string_view name) {
    const auto found = qso.fields.find(std::string(name));
    if (found == qso.fields.end()) return std::nullopt;
    return std::string_view(found->second);
}

// A zone from the contact's field, else from the country table.
std::string zone(const model::Qso& qso, std::string_view name, bool cq) {
    std::optional<unsigned> value;
    if (const auto given = field(qso, name)) {
        std::string_view t = unicode::trim(*given);
        if (t.starts_with('+')) t.remove_prefix(1);
        unsigned n = 0;
        if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            // Text with other characters, a number too large for unsigned or one above 255 leaves
            // value unset, and the country table decides instead.
            if (ec == std::errc() && end == t.data() + t.size() && n <= 255) value = n;
        }
    }
    if (!value)
        if (const std::optional<cty::Location> at = cty::locate(qso.station_callsign))
            value = cq ? at->cq_zone : at->itu_zone;
    if (!value) return {};
    // At least two digits: zone 5 becomes "05" and 14 stays "14".
    return fmt::format("{:02}", *value);
}

// Tries the band's designator first, then the stored frequency, then the lower edge of the band.
// With none of these the column stays blank.
std::string frequency_column(const model::Qso& qso) {
    const std::string_view band = unicode::trim(qso.band);
    for (const Designator& d : designators())
        if (unicode::equal_ascii_nocase(band, d.band)) return std::string(d.designator);
    // Whole kilohertz, rounded down: 14'025'500 Hz gives 14025.
    if (qso.frequency_hz) return std::to_string(*qso.frequency_hz / 1000);
    for (const bands::Band& b : bands::table())
        if (unicode::equal_ascii_nocase(band, b.name)) return std::to_string(b.low_hz / 1000);
    return {};
}

std::string date_column(std::string_view start) {
    // The date is the first ten bytes of the instant. The boundary check keeps malformed text from
    // being cut inside a character.
    if (start.size() < 10 || !char_boundary(start, 10)) return {};
    return std::string(start.substr(0, 10));
}

std::string time_column(std::string_view start) {
    auto pair = [&](std::size_t at) -> std::string_view {
        if (start.size() < at + 2 || !char_boundary(start, at) || !char_boundary(start, at + 2)) return "00";
        return start.substr(at, 2);
    };
    // Bytes 11 and 14 are where hours and minutes begin, so "2000-01-02T13:45:00Z" gives "1345". A
    // pair that is cut short or splits a character becomes "00".
    std::string out(pair(11));
    out += pair(14);
    return out;
}

void tag(std::vector<std::string>& lines, std::string_view name, std::string_view value) {
    // A header without a value is left out altogether. This is how an option that category did not
    // recognize disappears from the log.
    if (value.empty()) return;
    lines.push_back(fmt::format("{}: {}", name, value));
}

}  // namespace

// ---- options --------------------------------------------------------------------------

Options Options::read(json::Input& in) {
    Options o;
    // The record reader passes the index of the field in OPTION_FIELDS. Fields it does not report
    // keep the defaults of Options.
    json::read_record(in, OPTIONS_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(o.category, "a string"); break;
            case 1: in.read_string(o.category_operator, "a string"); break;
            case 2: in.read_string(o.category_assisted, "a string"); break;
            case 3: in.read_string(o.category_band, "a string"); break;
            case 4: in.read_string(o.category_mode, "a string"); break;
            case 5: in.read_string(o.category_power, "a string"); break;
            case 6: in.read_string(o.category_transmitter, "a string"); break;
            case 7: in.read_string(o.name, "a string"); break;
            case 8: in.read_string(o.email, "a string"); break;
            case 9: in.read_string(o.club, "a string"); break;
            case 10: in.read_string(o.location, "a string"); break;
            case 11: o.number = in.read_bool(); break;
            case 12: o.cq_zone = in.read_bool(); break;
            case 13: o.itu_zone = in.read_bool(); break;
            case 14: o.locator = in.read_bool(); break;
            case 15: o.pad = static_cast<std::uint8_t>(in.read_unsigned(UINT8_MAX, "u8")); break;
            default: o.spaced = in.read_bool(); break;
        }
    });
    return o;
}

// Uses the same names as OPTION_FIELDS, so that the output can be read back by Options::read.
void Options::write(json::Writer& w) const {
    w.begin_object();
    w.member("category", category);
    w.member("category_operator", category_operator);
    w.member("category_assisted", category_assisted);
    w.member("category_band", category_band);
    w.member("category_mode", category_mode);
    w.member("category_power", category_power);
    w.member("category_transmitter", category_transmitter);
    w.member("name", name);
    w.member("email", email);
    w.member("club", club);
    w.member("location", location);
    w.key("number");
    w.boolean(number);
    w.key("cq_zone");
    w.boolean(cq_zone);
    w.key("itu_zone");
    w.boolean(itu_zone);
    w.key("locator");
    w.boolean(locator);
    w.key("pad");
    w.u64(pad);
    w.key("spaced");
    w.boolean(spaced);
    w.end_object();
}

// ---- columns --------------------------------------------------------------------------

std::string_view mode(std::string_view given) {
    std::string upper = ascii_upper(unicode::trim(given));
    // These modes are tested before the slot group, which only tells phone from the rest. The
    // results are literals, so the returned view does not depend on the local string.
    if (upper == "CW") return "CW";
    if (upper == "FM") return "FM";
    if (upper == "RTTY") return "RY";
    return bands::slot_group(given) == "PHONE" ? "PH" : "DG";
}

std::string report(std::string_view stored, std::string_view qso_mode) {
    std::string word = one_word(stored);
    if (!word.empty()) return word;
    // An empty report gets the usual default for its mode: "59" for PH and FM, "599" for CW, RY
    // and DG.
    const std::string_view m = mode(qso_mode);
    return m == "PH" || m == "FM" ? "59" : "599";
}

std::string join(std::span<const std::string> parts, bool spaced) {
    std::string out;
    for (const std::string& part : parts) {
        const std::string_view t = unicode::trim(part);
        // Empty parts are skipped before the separator is added, so a missing zone leaves no
        // double space. "05" and "KO02" give "05 KO02" when spaced and "05KO02" otherwise.
        if (t.empty()) continue;
        if (spaced && !out.empty()) out += ' ';
        out += t;
    }
    return out;
}

// The words of an exchange field, each one printable word, upper-cased.
std::string exchange_words(std::string_view text, const Options& options) {
    std::vector<std::string> words;
    // Upper-cased in full, so that the line's folding to ASCII gives "LODZ"
    // for "łódź", as it would after folding.
    for (std::string_view word : words_of(text)) words.push_back(one_word(unicode::to_upper(word)));
    return join(words, options.spaced);
}

// Builds the exchange from the parts the options ask for, in the fixed order serial, CQ zone, ITU
// zone, locator. The contact's STX_STRING is used only when all of them come out empty.
std::string sent(const model::Qso& qso, const Options& options) {
    std::vector<std::string> parts;
    if (options.number)
        if (const auto stx = field(qso, "STX")) {
            const std::string serial = one_word(*stx);
            if (!serial.empty()) {
                const std::size_t n = unicode::count_characters(serial);
                // With a pad of 3, "7" becomes "007" and "1234" stays as it is. The comparison
                // comes first because the unsigned difference would otherwise wrap around.
                std::string padded(n < options.pad ? options.pad - n : 0, '0');
                padded += serial;
                parts.push_back(std::move(padded));
            }
        }
    if (options.cq_zone) parts.push_back(zone(qso, "MY_CQ_ZONE", true));
    if (options.itu_zone) parts.push_back(zone(qso, "MY_ITU_ZONE", false));
    if (options.locator) parts.push_back(one_word(ascii_upper(unicode::trim(qso.my_gridsquare))));
    std::string out = join(parts, options.spaced);
    // Another logger's contest log keeps the sent exchange in STX_STRING.
    if (out.empty())
        if (const auto stx = field(qso, "STX_STRING")) out = exchange_words(*stx, options);
    return out;
}

// SRX_STRING goes first, and SRX is tried when that field is missing or holds nothing printable.
std::string received(const model::Qso& qso, const Options& options) {
    // Most loggers write the received serial as SRX alone.
    for (const std::string_view name : {"SRX_STRING", "SRX"})
        if (const auto given = field(qso, name))
            if (std::string out = exchange_words(*given, options); !out.empty()) return out;
    return {};
}

// Lays out one contact in padded columns. The widths are minimums: a longer value pushes the rest
// to the right, and the explicit space after each column keeps the values apart even then.
std::string qso_line(const model::Qso& qso, const Options& options, bool reports) {
    std::string out = "QSO: ";
    pad_into(out, frequency_column(qso), 5, true);
    out += ' ';
    out += mode(qso.mode);
    out += ' ';
    out += date_column(qso.start_utc);
    out += ' ';
    out += time_column(qso.start_utc);
    out += ' ';
    pad_into(out, one_word(ascii_upper(unicode::trim(qso.station_callsign))), 13, false);
    out += ' ';
    // Both report columns are present or absent together, by the one flag that write sets for the
    // whole log.
    if (reports) {
        pad_into(out, report(qso.rst_sent, qso.mode), 3, false);
        out += ' ';
    }
    pad_into(out, sent(qso, options), 10, false);
    out += ' ';
    pad_into(out, one_word(ascii_upper(unicode::trim(qso.call))), 13, false);
    out += ' ';
    if (reports) {
        pad_into(out, report(qso.rst_rcvd, qso.mode), 3, false);
        out += ' ';
    }
    // With nothing received, the line would end in the padding of the columns before it, which is
    // stripped here.
    out += received(qso, options);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Lists each call once, in order of first appearance. suggest counts the result and write prints
// it.
std::vector<std::string> operators(Contacts qsos) {
    std::vector<std::string> out;
    for (const model::Qso* qso : qsos) {
        std::string_view op = unicode::trim(qso->operator_);
        // A contact without an operator counts as worked by the holder of the station callsign.
        if (op.empty()) op = unicode::trim(qso->station_callsign);
        std::string call = ascii_upper(op);
        // The comparison works on upper-cased calls, so two spellings of one call do not make a
        // second operator.
        if (call.empty() || std::find(out.begin(), out.end(), call) != out.end()) continue;
        out.push_back(std::move(call));
    }
    return out;
}

std::string file_name(std::string_view station_callsign) {
    std::string call(unicode::trim(station_callsign));
    if (call.empty()) return "kelvorn.cbr";
    // A slash, as in a portable call, would be taken for a directory separator: "CALL/P" becomes
    // "CALL-P.cbr".
    std::replace(call.begin(), call.end(), '/', '-');
    return call + ".cbr";
}

// Makes a free text fit for one header line: first it turns runs of white space and controls into
// single spaces, then it cuts the result to max columns. Without the first step, a line break in
// an option would begin a new line in the log.
std::string header_value(std::string_view value, std::size_t max) {
    std::string out;
    out.reserve(value.size());
    bool gap = false;
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(value, pos);
        if (c && (control(*c) || unicode::is_white_space(*c))) {
            gap = true;
            continue;
        }
        // The space is added only once another character follows, so gaps at either end vanish: "
        // A \n B " becomes "A B".
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(value, at, pos - at);
    }
    if (max == UNLIMITED) return out;
    // Counted as the line is written, folded to ASCII: a letter may fold to
    // two (Æ to AE), and the folded value must still fit.
    std::size_t pos = 0;
    for (std::size_t width = 0; pos < out.size();) {
        std::size_t next = pos;
        const auto c = unicode::next_character(out, next);
        const std::size_t n =
            c && *c >= 0x80 ? unicode::fold_to_ascii(std::string_view(out).substr(pos, next - pos)).size() : 1;
        // Stops before the character that would not fit, so none is split: at width 31 with a max
        // of 32, Æ needs two columns and is left out.
        if (width + n > max) break;
        width += n;
        pos = next;
    }
    // pos is a byte offset at a character boundary; when everything fitted it equals the size and
    // nothing is cut.
    out.resize(pos);
    return out;
}

// Collects the log as separate lines, folds them to ASCII and only then joins them, because
// folding reports line numbers. Contacts are written in the order given, and the first one
// supplies the callsign and the locator of the header. folded may be null.
std::string write(Contacts qsos, std::string_view contest, const Options& options, std::vector<Folded>* folded) {
    std::vector<std::string> lines;
    lines.reserve(24 + qsos.size());
    lines.emplace_back("START-OF-LOG: 3.0");
    // The contest as the robot reads it: one line whatever the caller passed.
    lines.push_back("CONTEST: " + unicode::to_upper(header_value(unicode::trim(contest), UNLIMITED)));
    // Added directly and not through tag, so the CALLSIGN line is present even for a log without
    // contacts.
    lines.push_back("CALLSIGN: " +
                    (qsos.empty() ? std::string() : one_word(ascii_upper(unicode::trim(qsos.front()->station_callsign)))));
    tag(lines, "LOCATION", header_value(options.location, 32));
    const std::string_view op = category(options.category_operator, OPERATOR_CATEGORIES);
    tag(lines, "CATEGORY-OPERATOR", op);
    tag(lines, "CATEGORY-ASSISTED", category(options.category_assisted, ASSISTED_CATEGORIES));
    tag(lines, "CATEGORY-BAND", category(options.category_band, band_categories()));
    tag(lines, "CATEGORY-MODE", category(options.category_mode, MODE_CATEGORIES));
    tag(lines, "CATEGORY-POWER", category(options.category_power, POWER_CATEGORIES));
    // The transmitter category is written only for multi-operator entries, even if the option is
    // set for another kind.
    if (op == "MULTI-OP")
        tag(lines, "CATEGORY-TRANSMITTER", category(options.category_transmitter, TRANSMITTER_CATEGORIES));
    tag(lines, "CATEGORY", header_value(options.category, 75));
    if (!qsos.empty()) tag(lines, "GRID-LOCATOR", one_word(ascii_upper(unicode::trim(qsos.front()->my_gridsquare))));
    tag(lines, "CLUB", header_value(options.club, 75));
    tag(lines, "NAME", header_value(options.name, 75));
    tag(lines, "EMAIL", header_value(options.email, 75));
    std::string value;
    std::size_t width = 0;
    for (const std::string& call : operators(qsos)) {
        const std::size_t n = unicode::count_characters(call);
        // A call that would pass the limit starts another OPERATORS line. Ten calls of six
        // characters take 69 columns, and an eleventh would need 76. The test for an empty value
        // gives a call longer than the limit a line of its own.
        if (!value.empty() && width + 1 + n > OPERATORS_WIDTH) {
            tag(lines, "OPERATORS", value);
            value.clear();
            width = 0;
        }
        if (!value.empty()) {
            value += ' ';
            ++width;
        }
        value += call;
        width += n;
    }
    // Writes the calls left over from the loop; with no operators at all, tag writes nothing.
    tag(lines, "OPERATORS", value);
    lines.push_back(fmt::format("CREATED-BY: kelvorn {}", base::VERSION));
    // The reader drops the report columns of the same contests, by the same table.
    const bool reports = !contest_without_reports(contest);
    for (const model::Qso* qso : qsos) lines.push_back(qso_line(*qso, options, reports));
    lines.emplace_back("END-OF-LOG:");
    // Runs after the last line has been added, so that i + 1 is the line's number in the finished
    // log, counted from 1.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (unicode::is_ascii(lines[i])) continue;
        std::string written = unicode::fold_to_ascii(lines[i]);
        // The original text is moved into the report, but the folded text is copied because the
        // line itself still needs it.
        if (folded) folded->push_back(Folded{i + 1, std::move(lines[i]), written});
        lines[i] = std::move(written);
    }
    std::size_t size = 0;
    // The two extra bytes are the CR and LF added to each line, so the reserved size is exact.
    for (const std::string& line : lines) size += line.size() + 2;
    std::string out;
    out.reserve(size);
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

}  // namespace kelvorn::cabrillo
