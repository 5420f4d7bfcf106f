// The record builder: one record map into one validated contact.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <tuple>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "adif/fields.hpp"
#include "bands/bands.hpp"
#include "base/time.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::adif {

std::string no_owner() {
    return i18n::text("plik nie podaje STATION_CALLSIGN ani OPERATOR; przy imporcie wskaż, czyj to dziennik", NO_OWNER);
}

namespace {

constexpr std::size_t MAX_KEPT = 4096;

constexpr std::uint64_t MAX_FREQUENCY_HZ = 1'000'000'000'000;

bool digits_only(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_alnum(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `out = text`, each byte through `map`. A contact is built over the one
// before, whose fields are mostly as long as this record's: then the bytes are
// written in place, with none of the general assignment's checks and calls.
// `text` must not lie in `out`.
template <class Map>
void assign_mapped(std::string& out, std::string_view text, Map&& map) {
    if (out.size() != text.size()) out.resize(text.size());
    char* const to = out.data();
    for (std::size_t i = 0; i < text.size(); ++i) to[i] = map(text[i]);
}

void assign(std::string& out, std::string_view text) {
    assign_mapped(out, text, [](char c) { return c; });
}

// unicode::to_upper_into, with ASCII text (nearly every value of a file)
// upper-cased here on the way: `text` must not lie in `out`.
void upper_into(std::string_view text, std::string& out) {
    bool ascii = true;
    assign_mapped(out, text, [&](char c) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        return c >= 'a' && c <= 'z' ? static_cast<char>(c ^ 0x20) : c;
    });
    // Text beyond ASCII is mapped again, whole, over what was written.
    if (!ascii) unicode::to_upper_into(text, out);
}

std::string upper(std::string_view text) {
    std::string out;
    unicode::to_upper_into(text, out);
    return out;
}

// FREQ in MHz read by hand: digits, an optional point and digits, nothing else
// (strtoull would take signs and blanks). Digits past the sixth decimal are
// dropped, not rounded.
std::uint64_t frequency(std::string_view given) {
    const std::string_view value = unicode::trim(given);
    const std::size_t point = value.find('.');
    const std::string_view whole = value.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
    if (whole.empty() || !digits_only(whole) || !digits_only(fraction))
        throw Error(i18n::format("częstotliwość nie jest liczbą: {}", "frequency is not a number: {}", value));
    std::uint64_t mhz = 0;
    if (std::from_chars(whole.data(), whole.data() + whole.size(), mhz).ec != std::errc())
        throw Error(i18n::text("liczba jest za duża", "number too large to fit in target type"));
    std::uint64_t micro = 0;
    for (std::size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    std::uint64_t hz = 0;
    if (__builtin_mul_overflow(mhz, std::uint64_t{1'000'000}, &hz) || __builtin_add_overflow(hz, micro, &hz))
        throw Error(i18n::text("częstotliwość przekracza zakres liczb", "frequency exceeds numeric limits"));
    if (hz < 1 || hz > MAX_FREQUENCY_HZ) throw Error(i18n::text("nieprawidłowa częstotliwość", "invalid frequency"));
    return hz;
}

// Items of a reference list: split at ",", each trimmed, empty ones dropped.
template <class F>
void each_item(std::string_view value, F&& f) {
    for (std::size_t start = 0; start <= value.size();) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view item = unicode::trim(value.substr(start, comma - start));
        start = comma + 1;
        if (!item.empty()) f(item);
    }
}

// The references of a record in the order it gives them, the first of each
// group equal once trimmed and upper-cased (per side) kept. A contact holds at
// most MOST: once one more is kept the record is refused with validate's
// reason, and the rest of the record's references (a crafted POTA_REF may
// list a hundred thousand) are neither kept nor compared, so each costs a
// comparison with at most MOST + 1 earlier ones.
class References {
public:
    explicit References(model::References& out) : out_(out) {}

    void add(std::string program, std::string_view code, model::Side side) {
        if (out_.size() > MOST) return;
        Key key{upper(unicode::trim(program)), upper(unicode::trim(code)), side};
        if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
        keys_.push_back(std::move(key));
        out_.push_back({std::move(program), std::string(code), side});
    }

private:
    // Qso::validate's most references of one contact.
    static constexpr std::size_t MOST = 32;
    using Key = std::tuple<std::string, std::string, model::Side>;
    model::References& out_;
    std::vector<Key> keys_;
};

void read_sig_pair(const std::string_view* program_given, const std::string_view* information, std::string_view sig,
              std::string_view info, model::Side side, model::Qso& qso, References& references) {
    const std::string program = program_given ? upper(unicode::trim(*program_given)) : std::string();
    const bool has_information = information && !unicode::trim(*information).empty();
    if (!program.empty() && has_information) {
        each_item(*information, [&](std::string_view code) { references.add(program, code, side); });
    } else if (!program.empty()) {
        qso.fields.insert_or_assign(std::string(sig), program);
    } else if (has_information) {
        qso.fields.insert_or_assign(std::string(info), std::string(*information));
    }
}

// The fields the builder reads by name; every other field is a reference or
// an extra field.
enum Slot : std::uint8_t {
    CALL,
    STATION_CALLSIGN,
    OPERATOR,
    MODE,
    SUBMODE,
    GRIDSQUARE,
    MY_GRIDSQUARE,
    BAND,
    RST_SENT,
    RST_RCVD,
    COMMENT,
    QSO_DATE,
    TIME_ON,
    QSO_DATE_OFF,
    TIME_OFF,
    FREQ,
    SIG,
    SIG_INFO,
    MY_SIG,
    MY_SIG_INFO,
    SLOTS
};
static_assert(SLOTS == detail::NAMED_FIELDS);

// The slot of a field name, SLOTS for any other name. By length first: each
// comparison is then of a fixed size, which needs no call of memcmp.
// `n`, known to be as long as `name`, is that name.
template <std::size_t N>
bool is(std::string_view n, const char (&name)[N]) noexcept {
    return std::memcmp(n.data(), name, N - 1) == 0;
}

Slot slot_of(std::string_view n) noexcept {
    switch (n.size()) {
        case 3:
            if (is(n, "SIG")) return SIG;
            break;
        case 4:
            if (is(n, "CALL")) return CALL;
            if (is(n, "MODE")) return MODE;
            if (is(n, "BAND")) return BAND;
            if (is(n, "FREQ")) return FREQ;
            break;
        case 6:
            if (is(n, "MY_SIG")) return MY_SIG;
            break;
        case 7:
            if (is(n, "SUBMODE")) return SUBMODE;
            if (is(n, "COMMENT")) return COMMENT;
            if (is(n, "TIME_ON")) return TIME_ON;
            break;
        case 8:
            if (is(n, "OPERATOR")) return OPERATOR;
            if (is(n, "RST_SENT")) return RST_SENT;
            if (is(n, "RST_RCVD")) return RST_RCVD;
            if (is(n, "QSO_DATE")) return QSO_DATE;
            if (is(n, "SIG_INFO")) return SIG_INFO;
            if (is(n, "TIME_OFF")) return TIME_OFF;
            break;
        case 10:
            if (is(n, "GRIDSQUARE")) return GRIDSQUARE;
            break;
        case 11:
            if (is(n, "MY_SIG_INFO")) return MY_SIG_INFO;
            break;
        case 12:
            if (is(n, "QSO_DATE_OFF")) return QSO_DATE_OFF;
            break;
        case 13:
            if (is(n, "MY_GRIDSQUARE")) return MY_GRIDSQUARE;
            break;
        case 16:
            if (is(n, "STATION_CALLSIGN")) return STATION_CALLSIGN;
            break;
        default:
            break;
    }
    return SLOTS;
}

// The program a reference field names ("SOTA_REF", "MY_IOTA"), empty for an
// extra field.
std::string_view reference_program(std::string_view whole) noexcept {
    const bool local = whole.size() >= 3 && whole.starts_with("MY_");
    const std::string_view rest = local ? whole.substr(3) : whole;
    if (whole.size() >= 3 && rest == "IOTA") return "IOTA";
    if (whole.size() >= 3 && rest.size() > 4 && rest.ends_with("_REF")) return rest.substr(0, rest.size() - 4);
    return {};
}

// A locator as given, made the stored form in `field`; what is no locator is
// kept aside, upper-cased, under `given_field` so nothing the file said is lost.
void grid(std::string_view given, std::string& field, std::string_view given_field, model::Qso& qso) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (unicode::is_ascii(given) && std::none_of(given.begin(), given.end(), blank)) {
        // No white space to squeeze out, as most locators come: the letters'
        // case matters neither to valid_grid nor to the case grid_case gives
        // the letters of a locator, so the text is judged and cased as given.
        std::string_view locator = given;
        if (locator.size() == 10 && model::valid_grid(locator.substr(0, 8))) locator = locator.substr(0, 8);
        if (locator.empty() || model::valid_grid(locator)) {
            char cased[16];
            // A locator is ASCII of at most 8 bytes, which grid_case_short takes.
            if (const std::optional<std::string_view> c = model::grid_case_short(locator, cased))
                assign(field, *c);
            else
                field = model::grid_case(locator);
            return;
        }
    }
    upper_into(given, field);
    std::string squeezed;
    if (unicode::is_ascii(field) && std::none_of(field.begin(), field.end(), blank)) {
        squeezed = field;
    } else {
        for (std::size_t pos = 0; pos < field.size();) {
            const std::size_t at = pos;
            const auto c = unicode::next_character(field, pos);
            if (c && unicode::is_white_space(*c)) continue;
            squeezed.append(field, at, pos - at);
        }
        squeezed = upper(squeezed);
    }
    if (squeezed.size() == 10 && unicode::is_ascii(squeezed) && model::valid_grid(std::string_view(squeezed).substr(0, 8)))
        squeezed.resize(8);
    if (squeezed.empty() || model::valid_grid(squeezed)) {
        field = model::grid_case(squeezed);
        return;
    }
    if (std::optional<std::string> value = kept(field)) qso.fields.insert_or_assign(std::string(given_field), *value);
    field.clear();
}

}  // namespace

namespace {

std::string date_refusal(std::string_view date) { return fmt::format("QSO_DATE must be YYYYMMDD, got {}", date); }

// instant() into `out`, whose buffer is reused.
void instant_into(std::string_view date, std::string_view time, std::string& out) {
    if (date.size() != 8 || !digits_only(date)) throw Error(date_refusal(date));
    if ((time.size() != 4 && time.size() != 6) || !digits_only(time))
        throw Error(i18n::format("czas musi mieć postać HHMM albo HHMMSS, jest {}", "time must be HHMM or HHMMSS, got {}", time));
    const char text[20] = {date[0], date[1], date[2], date[3], '-',     date[4], date[5],
                           '-',     date[6], date[7], 'T',     time[0], time[1], ':',
                           time[2], time[3], ':',     time.size() == 6 ? time[4] : '0',
                           time.size() == 6 ? time[5] : '0', 'Z'};
    assign(out, std::string_view(text, sizeof text));
}

}  // namespace

std::string instant(std::string_view date, std::string_view time) {
    std::string out;
    instant_into(date, time, out);
    return out;
}

namespace {

// The end of a contact. Many loggers write TIME_OFF without QSO_DATE_OFF: the
// contact ends on the day it began, or on the next when the end is earlier (a
// contact over midnight). A time of HHMM says only the minute, so the two
// times are compared at the coarser of their precisions: TIME_OFF 1230 after
// TIME_ON 123015 is the same minute, not a contact of a day. An end earlier
// than the start by less than its own precision is the start. The start has
// been read, so its date and time are of the right shape.
std::string end_instant(std::string_view date, std::string_view time_on, const std::string_view* date_off,
                        std::string_view time_off, std::string_view start) {
    std::string end = instant(date_off ? *date_off : date, time_off);
    const std::size_t coarse = std::min(time_on.size(), time_off.size());
    if (!date_off && time_off.substr(0, coarse) < time_on.substr(0, coarse)) {
        const auto number = [&](std::size_t at, std::size_t n) {
            unsigned v = 0;
            for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(date[i] - '0');
            return v;
        };
        // An impossible date stays as given, for validate to refuse with its reason.
        if (number(4, 2) < 1 || number(4, 2) > 12 || number(6, 2) < 1 || number(6, 2) > 31 || date.substr(0, 4) == "9999")
            return end;
        const std::int64_t day = base::days_from_civil(number(0, 4), number(4, 2), number(6, 2));
        const std::string next = base::format_utc_seconds((day + 1) * 86'400'000);
        end.replace(0, 10, next, 0, 10);
        return end;
    }
    // Both instants are of one form, so their texts compare as the instants
    // do; an end of HHMM within the start's minute is "YYYY-MM-DDTHH:MM" alike.
    constexpr std::size_t MINUTE = 16;
    if (time_off.size() == 4 && end < start && end.compare(0, MINUTE, start, 0, MINUTE) == 0) end = start;
    return end;
}

}  // namespace

namespace {

// kept() into `out`, which it replaces; false when nothing is kept, and `out`
// is then to be dropped. The builder fills a new field's place in the map with
// it, so a value costs no string of its own on the way.
bool kept_into(std::string_view value, std::string& out) {
    // Printable ASCII, TAB and LF are kept as they are: most values are only that.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n';
    });
    if (plain) {
        if (unicode::trim(value).empty()) return false;
        assign(out, value.substr(0, std::min(value.size(), MAX_KEPT)));
        return true;
    }
    out.clear();
    out.reserve(value.size());
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(value, pos);
        if (c) {
            if (*c == U'\r' && pos < value.size() && value[pos] == '\n') continue;  // CR LF: the LF follows
            if (*c < 0x20 && *c != U'\t' && *c != U'\n') continue;
            if (*c >= 0x7F && *c <= 0x9F) continue;
        }
        out.append(value, at, pos - at);
    }
    if (unicode::trim(out).empty()) return false;
    if (out.size() > MAX_KEPT) out.resize(unicode::prefix_within(out, MAX_KEPT).size());
    return true;
}

}  // namespace

std::optional<std::string> kept(std::string_view value) {
    std::string out;
    if (!kept_into(value, out)) return std::nullopt;
    return out;
}

std::optional<std::string> wwff_program(std::string_view code) {
    const std::size_t dash = code.find('-');
    if (dash == std::string_view::npos || dash + 1 >= code.size()) return std::nullopt;
    std::string prefix = upper(code.substr(0, dash));
    if (prefix.size() != 4 || !prefix.ends_with("FF") || !ascii_alnum(prefix[0]) || !ascii_alnum(prefix[1]))
        return std::nullopt;
    return prefix;
}

std::string duplicate_key(const model::Qso& qso) {
    std::string out;
    duplicate_key_into(qso, out);
    return out;
}

void duplicate_key_into(const model::Qso& qso, std::string& out) {
    std::string wide_band;
    const bool ascii_band = unicode::is_ascii(qso.band);
    if (!ascii_band) unicode::to_upper_into(qso.band, wide_band);
    const std::string_view band = ascii_band ? std::string_view(qso.band) : std::string_view(wide_band);
    // Written in place: the keys of a file's records are mostly as long as the
    // one before, whose buffer this is.
    const std::size_t size =
        qso.station_callsign.size() + qso.call.size() + band.size() + qso.mode.size() + qso.start_utc.size() + 4;
    if (out.size() != size) out.resize(size);
    char* to = out.data();
    const auto put = [&](std::string_view text, bool last) {
        to = std::copy(text.begin(), text.end(), to);
        if (!last) *to++ = '|';
    };
    put(qso.station_callsign, false);
    put(qso.call, false);
    if (ascii_band) {
        for (const char c : band) *to++ = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        *to++ = '|';
    } else {
        put(band, false);
    }
    put(qso.mode, false);
    put(qso.start_utc, true);
}

model::Qso build(RecordMap record, std::string_view station_override) {
    detail::Fields fields;
    for (const auto& [name, value] : record) fields.set(name, value);
    return detail::build(fields, station_override);
}

std::string detail::empty_record_reason() { return date_refusal(""); }

model::Qso detail::build(const Fields& record, std::string_view station_override) {
    model::Qso qso;
    BuildScratch scratch;
    build_into(record, station_override, qso, scratch);
    return qso;
}

void detail::build_into(const Fields& record, std::string_view station_override, model::Qso& qso, BuildScratch& scratch,
                        MissingOperator missing_operator) {
    // What the record may not set is cleared; every other member is assigned
    // below. The extra fields' buffers are reused for this record's own.
    qso.end_utc.reset();
    qso.frequency_hz.reset();
    qso.references.clear();

    std::array<const std::string_view*, SLOTS> slot{};
    // The fields of references, which the builder reads in name order as the
    // record map gave them. Most records have none or one, which needs no list.
    const Field* first_reference = nullptr;
    std::vector<const Field*> more_references;
    // The extra fields, set once the record is read through. Files list them
    // mostly in name order, as the writer does: each then joins the end of
    // the contact's fields.
    constexpr std::size_t LISTED_EXTRAS = 32;
    std::array<const Field*, LISTED_EXTRAS> extras;
    std::size_t extra_count = 0;
    std::vector<const Field*> more_extras;
    for (const Field& f : record) {
        if (const Slot at = slot_of(f.name()); at != SLOTS) {
            slot[at] = &f.value;
        } else if (!reference_program(f.name()).empty()) {
            if (!first_reference)
                first_reference = &f;
            else
                more_references.push_back(&f);
        } else {
            if (extra_count < LISTED_EXTRAS)
                extras[extra_count] = &f;
            else
                more_extras.push_back(&f);
            ++extra_count;
        }
    }
    // Before the locators and the SIG pairs: one that is no locator replaces
    // its APP_KELVORN_..._GIVEN field from the file.
    qso.fields.clear();
    const auto set_extra = [&](const Field& f) {
        // Past the most a contact holds validate refuses the record for their
        // number alone, which one more gives: a crafted record of a hundred
        // thousand fields builds no list of them. SWL, which validate reads
        // before counting, is kept whatever the count.
        if (qso.fields.size() > model::MAX_FIELDS && f.name() != "SWL") return;
        if (kept_into(f.value, scratch.value)) qso.fields.insert_or_assign(f.name(), scratch.value);
        else qso.fields.erase(f.name());
    };
    for (std::size_t i = 0; i < std::min(extra_count, LISTED_EXTRAS); ++i) set_extra(*extras[i]);
    for (const Field* f : more_extras) set_extra(*f);
    const auto value = [&](Slot at) -> std::string_view { return slot[at] ? *slot[at] : std::string_view(); };

    upper_into(value(CALL), qso.call);
    upper_into(value(STATION_CALLSIGN), qso.station_callsign);
    upper_into(value(OPERATOR), qso.operator_);
    upper_into(value(MODE), qso.mode);
    upper_into(value(SUBMODE), qso.submode);
    assign(qso.band, value(BAND));
    assign(qso.rst_sent, value(RST_SENT));
    assign(qso.rst_rcvd, value(RST_RCVD));
    assign(qso.comment, value(COMMENT));
    const std::string_view time_on = value(TIME_ON);

    instant_into(value(QSO_DATE), time_on, qso.start_utc);

    if (qso.station_callsign.empty())
        qso.station_callsign = !qso.operator_.empty() ? qso.operator_ : upper(station_override);
    if (qso.station_callsign.empty()) throw Error(no_owner());
    const bool no_operator = qso.operator_.empty();
    if (no_operator) qso.operator_ = qso.station_callsign;

    if (slot[FREQ]) {
        qso.frequency_hz = frequency(*slot[FREQ]);
        if (qso.band.empty())
            if (const std::optional<std::string_view> band = bands::for_frequency(*qso.frequency_hz))
                qso.band = std::string(*band);
    }

    if (slot[QSO_DATE_OFF] || slot[TIME_OFF])
        qso.end_utc = end_instant(value(QSO_DATE), time_on, slot[QSO_DATE_OFF], slot[TIME_OFF] ? *slot[TIME_OFF] : time_on,
                                  qso.start_utc);

    References references(qso.references);
    read_sig_pair(slot[SIG], slot[SIG_INFO], "SIG", "SIG_INFO", model::Side::remote, qso, references);
    read_sig_pair(slot[MY_SIG], slot[MY_SIG_INFO], "MY_SIG", "MY_SIG_INFO", model::Side::local, qso, references);

    const auto add_references = [&](const Field& f) {
        const std::string_view whole = f.name();
        const model::Side side = whole.starts_with("MY_") ? model::Side::local : model::Side::remote;
        const std::string_view program = reference_program(whole);
        const bool wwff = program == "WWFF";
        each_item(f.value, [&](std::string_view code) {
            std::optional<std::string> national = wwff ? wwff_program(code) : std::nullopt;
            references.add(national ? std::move(*national) : std::string(program), code, side);
        });
    };
    if (more_references.empty()) {
        if (first_reference) add_references(*first_reference);
    } else {
        more_references.push_back(first_reference);
        std::sort(more_references.begin(), more_references.end(),
                  [](const Field* a, const Field* b) { return a->name() < b->name(); });
        for (const Field* f : more_references) add_references(*f);
    }

    grid(value(GRIDSQUARE), qso.gridsquare, "APP_KELVORN_GRIDSQUARE_GIVEN", qso);
    grid(value(MY_GRIDSQUARE), qso.my_gridsquare, "APP_KELVORN_MY_GRIDSQUARE_GIVEN", qso);

    qso.references.sort();

    qso.validate();
    if (no_operator && missing_operator == MissingOperator::left_empty) qso.operator_.clear();
}

}  // namespace kelvorn::adif
