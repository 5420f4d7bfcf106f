/*
 * Builds one validated contact from the operating context and a filled-in entry form, and holds
 * the equipment and reference parsing this rests on. contact copies the context, lets
 * resolve_antenna settle the antenna on that copy, and then sets references, main values and named
 * fields before the final check. my_rig and band must be current before resolve_antenna is called,
 * since it reads both. station_fields turns a context into named fields for contact and for
 * fill_station alike.
 */
#include <string>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "model/validate.hpp"
#include "operating/operating.hpp"
#include "operating/text.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::operating {

using detail::ascii_upper;
using detail::iequals;
using detail::trimmed;

namespace {

constexpr std::size_t MAX_REMOTE_REFERENCES = 32;
constexpr std::size_t MAX_REFERENCE_PART = 128;

void set_if_not_empty(model::Qso& q, const char* name, std::string value) {
    if (!value.empty()) q.fields[name] = std::move(value);
}

std::string first_choice(std::string_view text) {
    auto choices = equipment_choices(text);
    return choices.empty() ? std::string() : std::move(choices.front());
}

}  // namespace

// Custom text is taken whole, commas included, while other equipment text is cut to its first
// choice: "Loop; Dipole" gives "Loop". Empty values are returned too, so callers have to skip
// them.
std::vector<std::pair<const char*, std::string>> detail::station_fields(const Operating& o) {
    return {
        {"TX_PWR", trimmed(o.tx_pwr)},
        {"MY_RIG", o.rig_custom ? trimmed(o.my_rig) : first_choice(o.my_rig)},
        {"MY_ANTENNA", o.antenna_custom ? trimmed(o.my_antenna) : first_choice(o.my_antenna)},
        {"MY_CITY", trimmed(o.my_city)},
        {"MY_NAME", trimmed(o.my_name)},
        {"MY_COUNTRY", trimmed(o.my_country)},
        {"MY_DXCC", trimmed(o.my_dxcc)},
    };
}

std::vector<std::string> equipment_choices(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // start may equal the size, as after a trailing comma, and then yields one empty part that is
    // dropped. "a,,A;b" gives a and b.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view chunk = unicode::trim(text.substr(start, end - start));
        bool seen = chunk.empty();
        for (const auto& taken : out)
            if (!seen && iequals(taken, chunk)) seen = true;
        if (!seen) out.emplace_back(chunk);
        start = end + 1;
    }
    return out;
}

const RadioEquipment* Operating::radio_equipment() const {
    for (const auto& r : equipment)
        if (iequals(r.name, my_rig)) return &r;
    return nullptr;
}

void Operating::resolve_antenna() {
    if (equipment.empty()) return;
    const RadioEquipment* radio = radio_equipment();
    if (!radio) {
        antenna_choices.clear();
        // With an unknown radio a manual custom antenna survives, but one picked from the list is
        // cleared, as no list remains to hold it.
        if (!(antenna_manual && antenna_custom)) {
            my_antenna.clear();
            antenna_manual = false;
            antenna_custom = false;
        }
        return;
    }
    std::vector<std::string> choices;
    for (const auto& a : radio->antennas) {
        bool usable = a.bands.empty();
        for (const auto& b : a.bands)
            if (!usable && iequals(b, band)) usable = true;
        if (usable) choices.push_back(a.name);
    }
    // A lone usable antenna is chosen by itself; with none or several there is no automatic
    // choice. With A for 20m and B without bands, 40m gives B, while 20m offers both and leaves
    // the name empty.
    std::string fallback = choices.size() == 1 ? choices.front() : std::string();
    bool keep = false;
    if (antenna_manual && antenna_custom) {
        keep = true;
    } else if (antenna_manual) {
        // A pick from the list stays only while the radio still offers it on this band.
        for (const auto& c : choices)
            if (c == my_antenna) keep = true;
    }
    if (!keep) {
        antenna_manual = false;
        antenna_custom = false;
        my_antenna = std::move(fallback);
    }
    antenna_choices = std::move(choices);
}

std::optional<model::Reference> Operating::their_reference(std::string_view text) const {
    std::string_view t = unicode::trim(text);
    if (t.empty()) return std::nullopt;
    model::Reference ref;
    ref.side = model::Side::remote;
    // The split is at the first colon, so later ones stay in the code: "pga: WA01" gives program
    // PGA and code WA01. Without a colon the program comes from the first own reference, or is
    // SIG.
    if (auto colon = t.find(':'); colon != std::string_view::npos) {
        ref.program = unicode::to_upper(unicode::trim(t.substr(0, colon)));
        ref.code = trimmed(t.substr(colon + 1));
    } else {
        ref.code = std::string(t);
        ref.program = references.empty() ? std::string("SIG") : unicode::to_upper(references.front().program);
    }
    auto fits = [](const std::string& s) { return !s.empty() && s.size() <= MAX_REFERENCE_PART; };
    // This also catches "PGA:" and ":WA01", where one part is empty.
    if (!fits(ref.program) || !fits(ref.code))
        throw Error(i18n::text("wpisz referencję jako KOD albo PROGRAM:KOD, np. PGA:WA01",
                               "enter the reference as CODE or PROGRAM:CODE, e.g. PGA:WA01"));
    return ref;
}

model::Qso Operating::contact(const Entry& entry, std::string_view now) const {
    Operating station = *this;
    station.resolve_antenna();

    const std::string& mode_typed = entry.mode ? *entry.mode : mode;

    model::Qso q;
    q.references = references;
    if (entry.remote_references.size() > MAX_REMOTE_REFERENCES) throw kelvorn::fault("too many remote references");
    for (const auto& r : entry.remote_references) {
        if (r.side != model::Side::remote) throw kelvorn::fault("expected remote reference");
        q.references.push_back(r);
    }
    if (auto theirs = their_reference(entry.their_reference)) q.references.push_back(std::move(*theirs));

    q.station_callsign = ascii_upper(unicode::trim(station_callsign));
    q.call = ascii_upper(unicode::trim(entry.call));
    q.operator_ = ascii_upper(unicode::trim(operator_));
    q.start_utc = entry.start_utc ? *entry.start_utc : std::string(now);
    q.band = band;
    q.mode = unicode::to_upper(mode_typed);
    q.submode = bands::submode_for(mode_typed, band, submode);
    q.frequency_hz = frequency_hz;
    q.rst_sent = trimmed(entry.rst_sent);
    q.rst_rcvd = trimmed(entry.rst_rcvd);
    q.gridsquare = model::grid_case(entry.gridsquare);
    q.my_gridsquare = model::grid_case(my_gridsquare);
    q.comment = entry.comment;
    // Only a context operator of length zero falls back: one of blanks stays blank,
    // so that the record check names it instead of silently logging the station call.
    if (operator_.empty()) q.operator_ = q.station_callsign;

    // The resolved copy differs from the context only in its antenna, so the four
    // description texts come out the same from either.
    for (auto& [name, value] : detail::station_fields(station)) set_if_not_empty(q, name, std::move(value));
    set_if_not_empty(q, "NAME", trimmed(entry.name));
    set_if_not_empty(q, "QTH", trimmed(entry.qth));
    // Outside a contest a received exchange is not logged. The serial is written but not advanced
    // here.
    if (!contest_id.empty()) {
        q.fields["CONTEST_ID"] = contest_id;
        q.fields["STX"] = std::to_string(serial);
        set_if_not_empty(q, "SRX_STRING", trimmed(entry.exchange_received));
    }
    // These come last and only fill gaps, so a form field cannot replace a station value such as
    // MY_RIG that is already set.
    for (const auto& [key, value] : entry.fields) {
        std::string v = trimmed(value);
        if (!v.empty() && !q.fields.count(key)) q.fields.emplace(key, std::move(v));
    }

    // Both calls follow the last field, so that the checks see the finished record.
    q.lift_reference_fields();
    q.validate();
    return q;
}

}  // namespace kelvorn::operating
