/*
 * Turns a list of contacts into one Statistics record. A single loop normalises each contact's
 * call, band and mode and adds it to running counters and to maps keyed by that text; only after
 * the loop are distinct values counted, year gaps filled and rows sorted into output order. The
 * helpers above compute return none, zero or false for text they cannot read, so a bad field drops
 * out of its own tally without stopping the others. Distances come from locator_centre, which
 * gives a point for each end, and great_circle_km between them.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "model/validate.hpp"
#include "rules/fields.hpp"
#include "statistics/statistics.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::statistics {

namespace {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

using unicode::ascii_lower;

// None means the contact lacks the field; a field that is present but empty comes back as an empty
// view.
std::optional<std::string_view> field(const model::Qso& qso, std::string_view name) {
    const auto it = qso.fields.find(name);
    if (it == qso.fields.end()) return std::nullopt;
    return it->second;
}

// A field the services and the card log mark as "Y" (or "V", verified).
bool yes(const model::Qso& qso, std::string_view name) {
    // Exactly one character must remain after trimming, so " y " counts and "YES" does not.
    const std::optional<std::string_view> value = field(qso, name);
    if (!value) return false;
    const std::string_view t = unicode::trim(*value);
    return t.size() == 1 && (t[0] == 'Y' || t[0] == 'y' || t[0] == 'V' || t[0] == 'v');
}

bool has_label(std::span<const std::string> labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Whether byte `at` of `text` starts a character (or is its end), so that a
// slice up to it holds whole characters only.
bool boundary(std::string_view text, std::size_t at) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. An
    // offset past the end is refused, so a true result also means a slice up to it is in range.
    return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Decimal digits after an optional sign; at least one digit, nothing else.
std::optional<std::int64_t> decimal(std::string_view text, bool minus_allowed) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || (minus_allowed && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Nine digits at most keeps the value within 32 bits, so neither the loop nor the cast in
    // year_of can overflow. A lone sign is empty by now and is refused too.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Reads just the first four bytes and ignores what follows: "2024-05-01" gives 2024. A sign uses
// up one of the four, so results lie between -999 and 9999, which bounds the year-filling loop in
// compute.
std::optional<std::int32_t> year_of(std::string_view start) {
    if (start.size() < 4 || !boundary(start, 4)) return std::nullopt;
    const auto year = decimal(start.substr(0, 4), true);
    if (!year) return std::nullopt;
    return static_cast<std::int32_t>(*year);
}

// Whole years completed between the date that opens `earliest` and today, or 0 when that date is
// unreadable or in the future. From 2001-06-15 to 2024-06-14 the years differ by 23, but June 14
// comes before June 15, so the result is 22.
std::uint32_t years_since(std::string_view earliest, Date today) {
    if (earliest.size() < 10) return 0;
    for (std::size_t at : {4, 5, 7, 8, 10})
        if (!boundary(earliest, at)) return 0;
    const auto year = decimal(earliest.substr(0, 4), false);
    const auto month = decimal(earliest.substr(5, 2), false);
    const auto day = decimal(earliest.substr(8, 2), false);
    if (!year || !month || !day) return 0;
    std::int64_t years = static_cast<std::int64_t>(today.year) - *year;
    if (std::pair<std::int64_t, std::int64_t>(today.month, today.day) < std::pair(*month, *day)) --years;
    if (years <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(years, std::numeric_limits<std::uint32_t>::max()));
}

// The band's row in the band table, or the table's size for a band it does not have.
std::size_t band_position(std::string_view band) {
    const auto table = bands::table();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (unicode::equal_ascii_nocase(table[i].name, band)) return i;
    return table.size();
}

// Sorts first because std::unique only drops equal neighbours. The vector is left reordered with
// unspecified values in its tail, so it is good for nothing but this count.
std::uint64_t distinct(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    return static_cast<std::uint64_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
}

constexpr std::uint64_t VHF_FROM_HZ = 50'000'000;

// Haversine distance between two (latitude, longitude) points in degrees, with 12742 km as the
// sphere's diameter. From (0, 0) to (0, 90), a is 0.5, asin(sqrt(0.5)) is about 0.7854, and the
// result is 10008 km.
std::uint32_t great_circle_km(std::pair<double, double> own, std::pair<double, double> other) {
    constexpr double radians = 0.017453292519943295;
    const double phi1 = own.first * radians;
    const double phi2 = other.first * radians;
    const double dphi = phi2 - phi1;
    const double dlambda = (other.second - own.second) * radians;
    const double a = std::sin(dphi / 2) * std::sin(dphi / 2) +
                     std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
    // Rounding can push the root slightly above 1, where asin would return NaN.
    const double km = std::round(12742.0 * std::asin(std::min(1.0, std::sqrt(a))));
    // Written as a negation so that NaN also ends here; converting it to an integer would be
    // undefined.
    if (!(km >= 0)) return 0;
    if (km >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(km);
}

}  // namespace

// Each pair of characters narrows the cell, and half a cell is added at the end to reach its
// centre. For "JO90", J and O give longitude 0 and latitude 50, the digits 9 and 0 add 18 and 0,
// and half a square adds 1 and 0.5: (50.5, 19).
std::optional<std::pair<double, double>> locator_centre(std::string_view text) {
    const std::string t = ascii_upper(unicode::trim(text));
    const std::size_t n = t.size();
    if (n != 2 && n != 4 && n != 6 && n != 8) return std::nullopt;
    // Positions beyond the text pass, so one condition serves all four lengths.
    const auto in = [&](std::size_t i, char lo, char hi) { return i >= n || (t[i] >= lo && t[i] <= hi); };
    if (!in(0, 'A', 'R') || !in(1, 'A', 'R') || !in(2, '0', '9') || !in(3, '0', '9') || !in(4, 'A', 'X') ||
        !in(5, 'A', 'X') || !in(6, '0', '9') || !in(7, '0', '9'))
        return std::nullopt;
    double lon = -180.0 + 20.0 * (t[0] - 'A');
    double lat = -90.0 + 10.0 * (t[1] - 'A');
    if (n == 2) return std::pair(lat + 5.0, lon + 10.0);
    lon += 2.0 * (t[2] - '0');
    lat += t[3] - '0';
    if (n == 4) return std::pair(lat + 0.5, lon + 1.0);
    lon += (t[4] - 'A') / 12.0;
    lat += (t[5] - 'A') / 24.0;
    if (n == 6) return std::pair(lat + 1.0 / 48.0, lon + 1.0 / 24.0);
    lon += (t[6] - '0') / 120.0;
    lat += (t[7] - '0') / 240.0;
    return std::pair(lat + 1.0 / 480.0, lon + 1.0 / 240.0);
}

Statistics compute(std::span<const Contact> contacts, std::string_view my_gridsquare, Date today) {
    Statistics out;
    // Only the number of distinct calls and squares is kept, so they are
    // gathered and counted once at the end: a tree of 100,000 texts built one
    // insert at a time costs more than the rest of the pass.
    std::vector<std::string> calls;
    std::vector<std::string> squares;
    calls.reserve(contacts.size());
    std::map<std::int32_t, std::uint64_t> years;
    struct BandEntry {
        BandRow row;
        std::size_t position;  // in the band table
    };
    // These maps share the trimmed lower-case band as key, which lets the distances be matched to
    // their VHF rows at the end.
    std::map<std::string, BandEntry> band_rows;
    std::map<std::string, ModeRow> mode_rows;
    std::map<std::string, std::set<std::string>> vhf_squares;
    std::map<std::string, Odx> odx;
    // A view into the caller's contact, valid after the loop because Contact holds its Qso by
    // reference.
    std::optional<std::string_view> earliest;
    const std::string today_text = fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day);
    const auto own_default = locator_centre(my_gridsquare);
    Confirmations& conf = out.confirmations;

    for (const Contact& contact : contacts) {
        const model::Qso& qso = contact.qso;
        ++out.qsos;

        const bool card = yes(qso, "QSL_RCVD");
        const bool lotw = yes(qso, "LOTW_QSL_RCVD");
        const bool eqsl = yes(qso, "EQSL_QSL_RCVD");
        const bool qrz = has_label(contact.sources, "QRZ");
        const bool file = has_label(contact.sources, "Plik");
        conf.card += card;
        conf.lotw += lotw;
        conf.eqsl += eqsl;
        conf.qrz += qrz;
        conf.file += file;
        // A contact confirmed through several channels adds to each channel's count but only once
        // to the total.
        const bool confirmed = card || lotw || eqsl || qrz || file;
        conf.confirmed += confirmed;

        if (const std::optional<std::string_view> sent = field(qso, "QSL_SENT")) {
            const std::string_view t = unicode::trim(*sent);
            if (t == "Y" || t == "y") {
                ++conf.cards_sent;
                conf.cards_awaited += !card;
            }
        }

        calls.push_back(ascii_upper(unicode::trim(qso.call)));
        const std::vector<std::string> contact_squares = rules::squares(qso);
        squares.insert(squares.end(), contact_squares.begin(), contact_squares.end());

        if (const auto year = year_of(qso.start_utc)) ++years[*year];
        if (!earliest || std::string_view(qso.start_utc) < *earliest) earliest = qso.start_utc;

        const std::string band = ascii_lower(unicode::trim(qso.band));
        const bool is_today = std::string_view(qso.start_utc).starts_with(today_text);
        out.today += is_today;

        const std::string mode = ascii_upper(unicode::trim(qso.mode));
        if (!mode.empty()) {
            ModeRow& row = mode_rows.try_emplace(mode, ModeRow{mode, 0, 0}).first->second;
            ++row.total;
            row.today += is_today;
        }

        // Without a band the contact still counts in the totals, calls, squares, years and modes
        // above; everything below is kept per band.
        if (band.empty()) continue;

        auto entry = band_rows.find(band);
        if (entry == band_rows.end())
            entry = band_rows.emplace(band, BandEntry{BandRow{band, 0, 0, 0, 0, 0}, band_position(band)}).first;
        BandRow& row = entry->second.row;
        ++row.total;
        row.today += is_today;
        const std::string_view group = bands::slot_group(qso.mode);
        if (group == "CW") ++row.cw;
        else if (group == "PHONE") ++row.phone;
        else if (group == "DATA") ++row.data;

        if (const auto entity = rules::dxcc(qso, "DXCC")) {
            // try_emplace leaves an existing slot alone, so a later unconfirmed contact cannot
            // lower it; a later confirmed one raises it.
            auto [slot, fresh] = out.dxcc[*entity].try_emplace(band, confirmed ? Slot::confirmed : Slot::worked);
            if (!fresh && confirmed) slot->second = Slot::confirmed;
        }

        const std::size_t position = entry->second.position;
        // The size test must come first: an unknown band's position is one past the table's end.
        if (position == bands::table().size() || bands::table()[position].low_hz < VHF_FROM_HZ) continue;
        // Creates the band's entry even when the contact has no squares, so the band still gets a
        // row.
        vhf_squares[band].insert(contact_squares.begin(), contact_squares.end());

        // A contact's own locator takes precedence even when unreadable: it then yields no
        // distance instead of falling back to the default.
        const auto own = unicode::trim(qso.my_gridsquare).empty() ? own_default : locator_centre(qso.my_gridsquare);
        if (!own) continue;
        const auto other = locator_centre(qso.gridsquare);
        if (!other) continue;
        const std::uint32_t km = great_circle_km(*own, *other);
        const auto best = odx.find(band);
        // Strictly greater, so of equal distances the contact that came first in the input stays.
        if (best == odx.end() || km > best->second.km)
            odx.insert_or_assign(band, Odx{km, qso.call, model::grid_case(qso.gridsquare), qso.start_utc});
    }

    out.calls = distinct(calls);
    out.squares = distinct(squares);
    if (!years.empty()) {
        for (std::int32_t y = years.begin()->first;; ++y) {
            const auto it = years.find(y);
            out.years.push_back({y, it == years.end() ? 0 : it->second});
            // Tested after the push so that the last year is included.
            if (y == years.rbegin()->first) break;
        }
    }
    if (earliest) out.years_on_air = years_since(*earliest, today);

    for (auto& entry : band_rows) out.bands.push_back(std::move(entry.second.row));
    // The map already holds rows in band-text order, which orders the unknown
    // bands among themselves.
    std::stable_sort(out.bands.begin(), out.bands.end(), [](const BandRow& a, const BandRow& b) {
        return band_position(a.band) < band_position(b.band);
    });

    for (auto& entry : mode_rows) out.modes.push_back(std::move(entry.second));
    // Stable, so modes with equal totals keep the map's alphabetical order.
    std::stable_sort(out.modes.begin(), out.modes.end(),
                     [](const ModeRow& a, const ModeRow& b) { return a.total > b.total; });

    for (auto& entry : vhf_squares) {
        VhfRow row{entry.first, entry.second.size(), std::nullopt};
        if (const auto it = odx.find(entry.first); it != odx.end()) row.odx = std::move(it->second);
        out.vhf.push_back(std::move(row));
    }
    std::stable_sort(out.vhf.begin(), out.vhf.end(), [](const VhfRow& a, const VhfRow& b) {
        return band_position(a.band) < band_position(b.band);
    });
    return out;
}

}  // namespace kelvorn::statistics
