// The Cabrillo reader: header tags and QSO lines, each line made an ADIF
// field map for adif::build.
#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "cabrillo/cabrillo.hpp"
#include "cabrillo/tables.hpp"
#include "i18n/i18n.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::cabrillo {

namespace {

// The UTF-8 encoding of U+FEFF. Left in place it would stick to the first tag, so START-OF-LOG:
// would not be recognised.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Pairs the mode column's code with the ADIF MODE value. Codes are kept in upper case because the
// lookup upper-cases the column first and then compares exactly.
struct ModeCode {
    std::string_view code;
    std::string_view adif;
};
// As TQSL's cab_modes.dat maps them.
constexpr std::array<ModeCode, 5> MODES{{{"CW", "CW"}, {"PH", "SSB"}, {"FM", "FM"}, {"RY", "RTTY"}, {"DG", "DATA"}}};

// Loops because a text may begin with several marks. The result is a view into the caller's text,
// so nothing is copied.
std::string_view skip_marks(std::string_view text) {
    while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    return text;
}

// Calls f(line) for each line split at LF, a trailing CR removed.
template <class F>
void each_line(std::string_view text, F&& f) {
    // A text ending in LF yields no extra empty line after it, while blank lines in between are
    // passed on as empty views. f returns false to stop early.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t lf = text.find('\n', start);
        // The last line may lack its LF; it then runs to the end of the text, and start moves past
        // the size, which ends the loop.
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = lf + 1;
        if (!f(line)) return;
    }
}

// True for an empty string as well, so callers that need at least one digit test for emptiness
// themselves.
bool digits_only(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// BAND or FREQ from the frequency column. The MHz text is built without
// multiplying, so no column can wrap into a plausible frequency; one whose
// kHz do not fit 64 bits is no frequency at all.
void frequency(std::string_view column, adif::RecordMap& fields) {
    // Band designators are tried before the numeric form, since some columns name only a band.
    // Such a contact gets BAND and no FREQ.
    for (const Designator& d : designators())
        if (unicode::equal_ascii_nocase(column, d.designator)) {
            fields.insert_or_assign("BAND", std::string(d.band));
            return;
        }
    const std::size_t point = column.find('.');
    const std::string_view whole = column.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : column.substr(point + 1);
    std::uint64_t khz = 0;
    // The column is kHz with at most three decimals. An empty fraction is accepted ("14025."), an
    // empty whole part is not. from_chars reports a number too large for 64 bits as an error,
    // which lands here too.
    if (whole.empty() || !digits_only(whole) || fraction.size() > 3 || !digits_only(fraction) ||
        std::from_chars(whole.data(), whole.data() + whole.size(), khz).ec != std::errc())
        throw Error(i18n::format("nieznana częstotliwość {}", "unknown frequency {}", column));
    std::uint64_t hz = 0;
    // Pads the fraction on the right to three digits, so it counts Hz: "5" becomes 500 and "05"
    // becomes 50.
    for (std::size_t i = 0; i < 3; ++i) hz = hz * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // Splits kHz into MHz and a six-digit remainder in Hz. For "14025.5" khz is 14025 and hz is
    // 500, giving 14 and 25 * 1000 + 500, so "14.025500".
    fields.insert_or_assign("FREQ", fmt::format("{}.{:06}", khz / 1000, (khz % 1000) * 1000 + hz));
}

// Two or three digits, the first 1 to 5 and the others 1 to 9, as in 59 or 599. Serials such as 12
// or 123 pass too, so shape alone does not settle it and callers also weigh the rest of the line.
// A zero anywhere rules a word out: 001 and 10 are no reports.
bool report_shape(std::string_view w) noexcept {
    if (w.size() < 2 || w.size() > 3 || w[0] < '1' || w[0] > '5') return false;
    return std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '1' && c <= '9'; });
}

bool locator_shape(std::string_view w) noexcept {
    auto letter = [](char c, char last) {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return u >= 'A' && u <= last;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (w.size() != 4 && w.size() != 6) return false;
    if (!letter(w[0], 'R') || !letter(w[1], 'R') || !digit(w[2]) || !digit(w[3])) return false;
    return w.size() == 4 || (letter(w[4], 'Z') && letter(w[5], 'Z'));
}

// Bytes from 0x80 up, the parts of non-ASCII UTF-8 characters, count as letters, so a call written
// with such characters is not turned away here.
bool has_letter(std::string_view word) noexcept {
    return std::any_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
    });
}

// The column of the other station's call among columns 5 .. end - 1: the even
// split of the exchanges, unless the word there cannot be the call. A call has
// a letter, and in a line whose sent exchange begins with a report the
// received report follows it; an exchange left blank (as the writer leaves a
// contact without a received exchange) moves it off the middle. Then the
// column nearest the middle that fits is taken, a later one first.
std::size_t call_column(const std::vector<std::string_view>& columns, std::size_t middle, std::size_t end,
                        bool without_reports) {
    // Column 5 is the first word after the station's own call. The caller guarantees at least
    // seven columns, so it exists.
    const bool reported = !without_reports && report_shape(columns[5]);
    const auto fits = [&](std::size_t j) {
        return has_letter(columns[j]) && (!reported || (j + 1 < end && report_shape(columns[j + 1])));
    };
    // In "599 001 SP1ABC 599 002" the five words are columns 5 to 9 and the middle is 7, the call,
    // with a report after it. It is accepted without a search.
    if (fits(middle)) return middle;
    for (std::size_t d = 1; d < end; ++d) {
        if (middle + d < end && fits(middle + d)) return middle + d;
        // The test middle >= 5 + d keeps the unsigned subtraction from reaching the fixed columns
        // before 5.
        if (middle >= 5 + d && fits(middle - d)) return middle - d;
    }
    // No column satisfied both conditions, so the report condition is dropped. With a blank
    // received exchange, "599 001 SP1ABC" has its middle at 001 and nothing after the call; this
    // pass finds the call one column later.
    if (has_letter(columns[middle])) return middle;
    for (std::size_t d = 1; d < end; ++d) {
        if (middle + d < end && has_letter(columns[middle + d])) return middle + d;
        if (middle >= 5 + d && has_letter(columns[middle - d])) return middle - d;
    }
    // No word has a letter. The middle is returned all the same, and read_into skips the line on
    // its own letter test.
    return middle;
}

// "007" becomes "7", and a word of zeros alone becomes "0" instead of an empty string.
std::string without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Gives a name only when the tag holds exactly one. With several operators the tag cannot tell who
// made a given contact, so OPERATOR stays unset.
std::optional<std::string> one_operator(std::string_view tag) {
    std::vector<std::string_view> names;
    std::size_t begin = 0;
    // Runs one step past the end so that the last piece is closed like the others. Neighbouring
    // separators, as in ", ", give empty pieces, which are dropped.
    for (std::size_t i = 0; i <= tag.size(); ++i) {
        if (i < tag.size() && tag[i] != ' ' && tag[i] != ',') continue;
        std::string_view piece = tag.substr(begin, i - begin);
        begin = i + 1;
        while (piece.starts_with('@')) piece.remove_prefix(1);
        if (!piece.empty()) names.push_back(piece);
    }
    if (names.size() != 1) return std::nullopt;
    return unicode::to_upper(names.front());
}

// Null when the tag is absent. The pointer refers into the map, so it holds only as long as that
// entry does.
const std::string* header_tag(const std::map<std::string, std::string>& header, const char* name) {
    const auto found = header.find(name);
    return found == header.end() ? nullptr : &found->second;
}

// Builds the ADIF map for one line from the split columns and the header tags gathered so far.
// Needs call_at between 5 and the last exchange column; otherwise the span lengths below would
// wrap. Throws Error for an unknown frequency or mode, which read_into turns into a skipped line.
adif::RecordMap qso_fields(const std::vector<std::string_view>& columns, std::size_t call_at, bool transmitter,
                           const std::map<std::string, std::string>& header) {
    adif::RecordMap fields;
    frequency(columns[0], fields);
    const std::string code = ascii_upper(columns[1]);
    const auto mode = std::find_if(MODES.begin(), MODES.end(), [&](const ModeCode& m) { return m.code == code; });
    if (mode == MODES.end()) throw Error(i18n::format("nieznana emisja Cabrillo {}", "unknown Cabrillo mode {}", code));
    fields.insert_or_assign("MODE", std::string(mode->adif));
    std::string date(columns[2]);
    // ADIF dates carry no hyphens: 2024-05-01 becomes 20240501.
    date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    fields.insert_or_assign("QSO_DATE", std::move(date));
    fields.insert_or_assign("TIME_ON", std::string(columns[3]));
    fields.insert_or_assign("STATION_CALLSIGN", unicode::to_upper(columns[4]));
    fields.insert_or_assign("CALL", unicode::to_upper(columns[call_at]));
    if (const std::string* c = header_tag(header, "CONTEST")) fields.insert_or_assign("CONTEST_ID", ascii_upper(*c));
    if (const std::string* ops = header_tag(header, "OPERATORS"))
        if (std::optional<std::string> op = one_operator(*ops)) fields.insert_or_assign("OPERATOR", std::move(*op));
    if (const std::string* grid = header_tag(header, "GRID-LOCATOR")) {
        const std::string_view g = unicode::trim(*grid);
        // Set before the exchanges are read. exchange() does not overwrite a locator already in
        // the map, so a valid header locator wins over one sent in the exchange.
        if (model::valid_grid(g)) fields.insert_or_assign("MY_GRIDSQUARE", std::string(g));
    }
    // The transmitter number is left out of the received exchange, where it would otherwise be
    // taken for a serial or join SRX_STRING.
    const std::size_t end = columns.size() - (transmitter ? 1 : 0);
    const std::span<const std::string_view> sent = std::span(columns).subspan(5, call_at - 5);
    const std::span<const std::string_view> received = std::span(columns).subspan(call_at + 1, end - call_at - 1);
    // A layout with reports has one at the head of both exchanges; in one
    // without, a serial such as 12 has the same shape.
    const std::string* contest = header_tag(header, "CONTEST");
    // Both exchanges must begin with a report shape. If only one does, neither is read as a report
    // and the word stays in the exchange.
    const bool reported = !(contest && contest_without_reports(*contest)) && !sent.empty() && !received.empty() &&
                          report_shape(sent.front()) && report_shape(received.front());
    const Reports reports = reported ? Reports::taken : Reports::none;
    exchange(sent, Side::sent, fields, reports);
    exchange(received, Side::received, fields, reports);
    if (transmitter) fields.insert_or_assign("APP_KELVORN_CABRILLO_TX", std::string(columns.back()));
    return fields;
}

}  // namespace

// Only the first non-blank line decides: the callback returns true to pass over blank lines and
// false to stop. An empty text gives false.
bool is_cabrillo(std::string_view text) {
    bool found = false;
    each_line(skip_marks(text), [&](std::string_view line) {
        const std::string_view t = unicode::trim(line);
        if (t.empty()) return true;
        found = t.size() >= 13 && unicode::equal_ascii_nocase(t.substr(0, 13), "START-OF-LOG:");
        return false;
    });
    return found;
}

// Words "599 0012 KO02MD" on the sent side give RST_SENT 599, STX 12, MY_GRIDSQUARE KO02MD and
// STX_STRING "0012 KO02MD". The string keeps the words as written, without the report.
void exchange(std::span<const std::string_view> given, Side side, adif::RecordMap& fields, Reports reports) {
    const bool sent = side == Side::sent;
    std::span<const std::string_view> words = given;
    const bool report = !words.empty() && report_shape(words.front()) &&
                        (reports == Reports::taken || (reports == Reports::by_shape && words.size() >= 2));
    if (report) {
        fields.insert_or_assign(sent ? "RST_SENT" : "RST_RCVD", std::string(words.front()));
        words = words.subspan(1);
    }
    // An exchange of a report alone, or of nothing, sets no serial, locator or string.
    if (words.empty()) return;
    for (std::string_view w : words)
        if (digits_only(w) && !w.empty()) {
            // Only the first all-digit word becomes the serial; later ones, such as a zone, remain
            // visible in the whole exchange.
            fields.insert_or_assign(sent ? "STX" : "SRX", without_leading_zeros(w));
            break;
        }
    const char* locator = sent ? "MY_GRIDSQUARE" : "GRIDSQUARE";
    for (std::string_view w : words)
        if (locator_shape(w)) {
            if (!fields.contains(locator)) fields.insert_or_assign(locator, std::string(w));
            break;
        }
    std::string whole;
    for (std::string_view w : words) {
        if (!whole.empty()) whole += ' ';
        whole += w;
    }
    fields.insert_or_assign(sent ? "STX_STRING" : "SRX_STRING", std::move(whole));
}

// Works in one pass, so a QSO line sees only the header tags above it.
std::map<std::string, std::string> read_into(std::string_view text, std::string_view station_override,
                                             adif::Sink& sink) {
    std::map<std::string, std::string> header;
    std::uint64_t lines = 0;
    each_line(skip_marks(text), [&](std::string_view raw) {
        const std::string_view line = unicode::trim(raw);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string tag = ascii_upper(unicode::trim(line.substr(0, colon)));
        const std::string_view value = line.substr(colon + 1);
        if (tag != "QSO" && tag != "X-QSO") {
            const std::string_view v = unicode::trim(value);
            if (v.empty()) return true;
            // A repeated tag is joined to its earlier value with a space, so two OPERATORS lines
            // read as one list of names.
            auto [at, fresh] = header.try_emplace(tag, v);
            if (!fresh) {
                at->second += ' ';
                at->second += v;
            }
            return true;
        }
        // Counted before any check, so skipped lines keep their number and a log whose lines all
        // fail still counts as having QSO lines.
        const std::uint64_t number = ++lines;
        const std::vector<std::string_view> columns = words_of(value);
        const std::size_t n = columns.size();
        // Five fixed columns plus at least two more words, the least that can hold a call and one
        // exchange word.
        if (n < 7) {
            sink.skipped({number, std::nullopt, "QSO: line is too short"});
            return true;
        }
        const std::string_view last = columns.back();
        // A transmitter number follows exchanges of two words or more (CQWW:
        // report and zone); after shorter ones a last word of one or two
        // digits is the received serial, as the writer writes a contact whose
        // sent exchange is blank.
        const bool transmitter = n % 2 == 1 && n >= 11 && last.size() <= 2 && digits_only(last);
        // m counts the words of both exchanges plus the call. With "599 15 SP1ABC 599 14 0" n is
        // 11 and the final 0 is the transmitter, so m is 5 and the middle column is 5 + 2 = 7, the
        // call.
        const std::size_t m = n - 5 - (transmitter ? 1 : 0);
        const std::string* contest = header_tag(header, "CONTEST");
        const std::size_t call_at = call_column(columns, 5 + (m - 1) / 2, n - (transmitter ? 1 : 0),
                                                contest && contest_without_reports(*contest));  // 0-based
        std::optional<std::string> call = unicode::to_upper(columns[call_at]);
        if (!has_letter(columns[call_at])) {
            sink.skipped({number, std::move(call), "call sign without a letter"});
            return true;
        }
        std::optional<model::Qso> qso;
        try {
            qso = adif::build(qso_fields(columns, call_at, transmitter, header), station_override);
        } catch (const Error& e) {
            sink.skipped({number, std::move(call), e.full_message()});
            return true;
        }
        // Called outside the try block, so an Error thrown by the sink ends the reading instead of
        // being recorded as a bad line. The flag is true for a four-character time, which has no
        // seconds.
        sink.qso(std::move(*qso), columns[3].size() == 4);
        return true;
    });
    if (lines == 0) throw Error(i18n::text("w pliku Cabrillo nie ma linii QSO:", "the Cabrillo file has no QSO: lines"));
    return header;
}

adif::Import read(std::string_view text, std::string_view station_override) {
    // Gathers contacts and skipped lines into the Import it refers to, which must outlive it; the
    // flag about the time is ignored.
    struct Collect final : adif::Sink {
        adif::Import& out;
        explicit Collect(adif::Import& o) : out(o) {}
        void qso(model::Qso&& qso, bool) override { out.qsos.push_back(std::move(qso)); }
        void skipped(adif::Skipped skipped) override { out.skipped.push_back(std::move(skipped)); }
    };
    adif::Import out;
    Collect collect(out);
    out.header = read_into(text, station_override, collect);
    return out;
}

}  // namespace kelvorn::cabrillo
