// The record builder: one record map into one validated contact.
#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "bands/bands.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::adif {

namespace {

constexpr std::size_t MAX_KEPT = 4096;
constexpr std::uint64_t MAX_FREQUENCY_HZ = 1'000'000'000'000;

bool digits_only(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_alnum(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Moves the field out of the record; empty when it is absent.
std::string take(RecordMap& record, std::string_view name) {
    const auto found = record.find(name);
    if (found == record.end()) return {};
    std::string value = std::move(found->second);
    record.erase(found);
    return value;
}

std::optional<std::string> take_optional(RecordMap& record, std::string_view name) {
    const auto found = record.find(name);
    if (found == record.end()) return std::nullopt;
    std::string value = std::move(found->second);
    record.erase(found);
    return value;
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
        throw Error(fmt::format("frequency is not a number: {}", value));
    std::uint64_t mhz = 0;
    if (std::from_chars(whole.data(), whole.data() + whole.size(), mhz).ec != std::errc())
        throw Error("number too large to fit in target type");
    std::uint64_t micro = 0;
    for (std::size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    std::uint64_t hz = 0;
    if (__builtin_mul_overflow(mhz, std::uint64_t{1'000'000}, &hz) || __builtin_add_overflow(hz, micro, &hz))
        throw Error("frequency exceeds numeric limits");
    if (hz < 1 || hz > MAX_FREQUENCY_HZ) throw Error("invalid frequency");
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

void sig_pair(RecordMap& record, std::string_view sig, std::string_view info, model::Side side, model::Qso& qso) {
    const std::optional<std::string> program_given = take_optional(record, sig);
    const std::optional<std::string> information = take_optional(record, info);
    const std::string program = program_given ? upper(unicode::trim(*program_given)) : std::string();
    const bool has_information = information && !unicode::trim(*information).empty();
    if (!program.empty() && has_information) {
        each_item(*information, [&](std::string_view code) {
            qso.references.push_back({program, std::string(code), side});
        });
    } else if (!program.empty()) {
        qso.fields.insert_or_assign(std::string(sig), program);
    } else if (has_information) {
        qso.fields.insert_or_assign(std::string(info), *information);
    }
}

// A locator as given, made the stored form; what is no locator is kept aside
// under `given_field` so nothing the file said is lost.
void grid(std::string& field, std::string_view given_field, model::Qso& qso) {
    std::string squeezed;
    for (std::size_t pos = 0; pos < field.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(field, pos);
        if (c && unicode::is_white_space(*c)) continue;
        squeezed.append(field, at, pos - at);
    }
    squeezed = upper(squeezed);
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

std::string instant(std::string_view date, std::string_view time) {
    if (date.size() != 8 || !digits_only(date)) throw Error(fmt::format("QSO_DATE must be YYYYMMDD, got {}", date));
    if ((time.size() != 4 && time.size() != 6) || !digits_only(time))
        throw Error(fmt::format("time must be HHMM or HHMMSS, got {}", time));
    std::string out;
    out.reserve(20);
    out.append(date, 0, 4);
    out += '-';
    out.append(date, 4, 2);
    out += '-';
    out.append(date, 6, 2);
    out += 'T';
    out.append(time, 0, 2);
    out += ':';
    out.append(time, 2, 2);
    out += ':';
    if (time.size() == 6)
        out.append(time, 4, 2);
    else
        out += "00";
    out += 'Z';
    return out;
}

std::optional<std::string> kept(std::string_view value) {
    std::string out;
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
    if (unicode::trim(out).empty()) return std::nullopt;
    if (out.size() > MAX_KEPT) {
        std::size_t cut = MAX_KEPT;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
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
    std::string band;
    unicode::to_upper_into(qso.band, band);
    std::string out;
    out.reserve(qso.station_callsign.size() + qso.call.size() + band.size() + qso.mode.size() + qso.start_utc.size() +
                4);
    out += qso.station_callsign;
    out += '|';
    out += qso.call;
    out += '|';
    out += band;
    out += '|';
    out += qso.mode;
    out += '|';
    out += qso.start_utc;
    return out;
}

model::Qso build(RecordMap record, std::string_view station_override) {
    model::Qso qso;
    unicode::to_upper_into(take(record, "CALL"), qso.call);
    unicode::to_upper_into(take(record, "STATION_CALLSIGN"), qso.station_callsign);
    unicode::to_upper_into(take(record, "OPERATOR"), qso.operator_);
    unicode::to_upper_into(take(record, "MODE"), qso.mode);
    unicode::to_upper_into(take(record, "SUBMODE"), qso.submode);
    unicode::to_upper_into(take(record, "GRIDSQUARE"), qso.gridsquare);
    unicode::to_upper_into(take(record, "MY_GRIDSQUARE"), qso.my_gridsquare);
    qso.band = take(record, "BAND");
    qso.rst_sent = take(record, "RST_SENT");
    qso.rst_rcvd = take(record, "RST_RCVD");
    qso.comment = take(record, "COMMENT");
    const std::string date = take(record, "QSO_DATE");
    const std::string time_on = take(record, "TIME_ON");
    const std::optional<std::string> date_off = take_optional(record, "QSO_DATE_OFF");
    const std::optional<std::string> time_off = take_optional(record, "TIME_OFF");
    const std::optional<std::string> freq = take_optional(record, "FREQ");

    qso.start_utc = instant(date, time_on);

    if (qso.station_callsign.empty())
        qso.station_callsign = !qso.operator_.empty() ? qso.operator_ : upper(station_override);
    if (qso.station_callsign.empty()) throw Error(std::string(NO_OWNER));
    if (qso.operator_.empty()) qso.operator_ = qso.station_callsign;

    if (freq) {
        qso.frequency_hz = frequency(*freq);
        if (qso.band.empty())
            if (const std::optional<std::string_view> band = bands::for_frequency(*qso.frequency_hz))
                qso.band = std::string(*band);
    }

    if (date_off) qso.end_utc = instant(*date_off, time_off ? *time_off : time_on);

    sig_pair(record, "SIG", "SIG_INFO", model::Side::remote, qso);
    sig_pair(record, "MY_SIG", "MY_SIG_INFO", model::Side::local, qso);

    for (auto& [name, value] : record) {
        const std::string_view whole = name;
        const bool local = whole.size() >= 3 && whole.starts_with("MY_");
        const std::string_view rest = local ? whole.substr(3) : whole;
        const model::Side side = local ? model::Side::local : model::Side::remote;
        std::string_view program;
        if (whole.size() >= 3 && rest == "IOTA")
            program = "IOTA";
        else if (whole.size() >= 3 && rest.size() > 4 && rest.ends_with("_REF"))
            program = rest.substr(0, rest.size() - 4);
        if (program.empty()) {
            if (std::optional<std::string> cleaned = kept(value)) qso.fields.insert_or_assign(name, std::move(*cleaned));
            continue;
        }
        const bool wwff = program == "WWFF";
        each_item(value, [&](std::string_view code) {
            std::optional<std::string> national = wwff ? wwff_program(code) : std::nullopt;
            qso.references.push_back({national ? std::move(*national) : std::string(program), std::string(code), side});
        });
    }

    grid(qso.gridsquare, "APP_KELVORN_GRIDSQUARE_GIVEN", qso);
    grid(qso.my_gridsquare, "APP_KELVORN_MY_GRIDSQUARE_GIVEN", qso);

    if (qso.references.size() >= 2) {
        // The first of references equal once trimmed and upper-cased, per side.
        std::vector<model::Reference> unique;
        std::vector<std::tuple<std::string, std::string, model::Side>> seen;
        unique.reserve(qso.references.size());
        for (model::Reference& ref : qso.references) {
            auto key = std::make_tuple(upper(unicode::trim(ref.program)), upper(unicode::trim(ref.code)), ref.side);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(std::move(key));
            unique.push_back(std::move(ref));
        }
        qso.references = std::move(unique);
        std::stable_sort(qso.references.begin(), qso.references.end(), model::reference_before);
    }

    qso.validate();
    return qso;
}

}  // namespace kelvorn::adif
