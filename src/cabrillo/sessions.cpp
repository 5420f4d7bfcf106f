// Contest sessions and the categories they suggest.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/time.hpp"
#include "cabrillo/cabrillo.hpp"
#include "cabrillo/tables.hpp"
#include "cty/cty.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::cabrillo {

namespace {

// The longest pause allowed between neighbouring contacts of one session. The test in groups is
// strict, so a gap of exactly 86'400 seconds continues the session and 86'401 opens a new one.
constexpr std::int64_t DAY_SECONDS = 86'400;

// An instant as the sessions compare them; unreadable text counts as the epoch.
std::int64_t seconds(std::string_view instant) {
    try {
        return base::parse_rfc3339(instant).unix_seconds;
    } catch (const Error&) {
        return 0;
    }
}

// A contact with its normalized contest name, worked out once so that the sort need not trim and
// upper-case again at every comparison.
struct Pair {
    std::string contest;
    const model::Qso* qso;
};

// A session together with its contacts in start order. Session itself keeps only their count, but
// suggest needs the contacts. The pointers are borrowed from the caller's list.
struct Group {
    Session session;
    std::vector<const model::Qso*> qsos;
};

// The sessions in walking order (by contest, then start), without suggestions.
std::vector<Group> groups(Contacts qsos) {
    std::vector<Pair> pairs;
    // Contacts without a contest name are left out here and so belong to no session.
    for (const model::Qso* qso : qsos)
        if (std::optional<std::string> name = contest(*qso)) pairs.push_back({std::move(*name), qso});
    // Sorting by contest first keeps two contests worked in the same hours from cutting up each
    // other's sessions. Starts are compared as text, and equal ones keep their input order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        if (a.contest != b.contest) return a.contest < b.contest;
        return a.qso->start_utc < b.qso->start_utc;
    });
    std::vector<Group> out;
    // The initial 0 is never compared: the first contact stops at out.empty(), and a change of
    // contest is caught before the gap is looked at.
    std::int64_t last_end = 0;
    for (Pair& pair : pairs) {
        const std::int64_t start = seconds(pair.qso->start_utc);
        // The gap runs from the previous contact, not from the start of the session, so a session
        // may last longer than a day: contacts at hours 0, 20 and 43 stay together (gaps of 20 and
        // 23), and one at hour 68 opens the next.
        if (out.empty() || out.back().session.contest != pair.contest || start - last_end > DAY_SECONDS) {
            Group g;
            // Moving the name out is possible because the comparison above is done and each pair
            // is visited once.
            g.session.contest = std::move(pair.contest);
            g.session.start = pair.qso->start_utc;
            g.session.end = pair.qso->start_utc;
            g.session.station = pair.qso->station_callsign;
            out.push_back(std::move(g));
        } else {
            out.back().session.end = pair.qso->start_utc;
        }
        last_end = start;
        ++out.back().session.count;
        out.back().qsos.push_back(pair.qso);
    }
    return out;
}

// Reorders whole groups and leaves the contacts inside them alone. Sessions with equal starts stay
// in contest order.
void newest_first(std::vector<Group>& groups) {
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.session.start > b.session.start; });
}

std::string_view mode_category(std::string_view cabrillo_mode) {
    if (cabrillo_mode == "PH") return "SSB";
    if (cabrillo_mode == "RY") return "RTTY";
    if (cabrillo_mode == "DG") return "DIGI";
    return cabrillo_mode;  // CW, FM
}

// TX_PWR in watts: the whole text one decimal number (a comma as its point).
// from_chars, because strtod and streams follow the process locale, which
// GTK sets from the environment: under pl_PL strtod stops at the point.
std::optional<double> watts(std::string_view given) {
    std::string text(unicode::trim(given));
    std::replace(text.begin(), text.end(), ',', '.');
    std::string_view t = text;
    // from_chars takes a minus sign but no plus, so the plus is removed by hand.
    if (t.starts_with('+')) t.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    // The number must use up the whole text: "1,5" gives 1.5, while "100 W" stops at the space and
    // gives nothing.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan", and a NaN would pass the test against zero.
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

// The entities for which suggest leaves the location empty; another located entity gets "DX".
bool north_american(std::uint16_t dxcc) noexcept { return dxcc == 1 || dxcc == 6 || dxcc == 110 || dxcc == 291; }

}  // namespace

void Suggested::write(json::Writer& w) const {
    w.begin_object();
    w.member("category_operator", category_operator);
    w.member("category_band", category_band);
    w.member("category_mode", category_mode);
    w.member("category_power", category_power);
    w.member("location", location);
    w.end_object();
}

void Session::write(json::Writer& w) const {
    w.begin_object();
    w.member("contest", contest);
    w.member("start", start);
    w.member("end", end);
    w.key("count");
    w.u64(count);
    w.member("station", station);
    w.key("suggested");
    suggested.write(w);
    w.end_object();
}

// Trimmed and upper-cased, so that spellings differing only in ASCII case or outer blanks fall
// into one session. A blank field counts as a missing one.
std::optional<std::string> contest(const model::Qso& qso) {
    const auto found = qso.fields.find("CONTEST_ID");
    if (found == qso.fields.end()) return std::nullopt;
    const std::string_view t = unicode::trim(found->second);
    if (t.empty()) return std::nullopt;
    return ascii_upper(t);
}

std::vector<Session> sessions(Contacts qsos) {
    std::vector<Group> found = groups(qsos);
    // Suggestions are made while the contacts are still at hand; afterwards only the Session part
    // of each group is moved out.
    for (Group& g : found) g.session.suggested = suggest(g.qsos);
    newest_first(found);
    std::vector<Session> out;
    out.reserve(found.size());
    for (Group& g : found) out.push_back(std::move(g.session));
    return out;
}

std::vector<const model::Qso*> session_qsos(Contacts qsos, std::string_view wanted, std::string_view start) {
    std::vector<Group> found = groups(qsos);
    newest_first(found);
    const std::string_view name = unicode::trim(wanted);
    const Group* session = nullptr;
    // The name matches without regard to ASCII case, but the start must be the very text that
    // sessions reported. No match gives an empty list.
    for (const Group& g : found)
        if (unicode::equal_ascii_nocase(g.session.contest, name) && g.session.start == start) {
            session = &g;
            break;
        }
    if (!session) return {};
    std::vector<const model::Qso*> out;
    for (const model::Qso* qso : qsos) {
        // Both ends belong to the session, because its end is the start of its last contact. A
        // session of one contact has equal ends and still yields that contact.
        if (qso->start_utc < session->session.start || qso->start_utc > session->session.end) continue;
        const std::optional<std::string> c = contest(*qso);
        if (c && *c == session->session.contest) out.push_back(qso);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const model::Qso* a, const model::Qso* b) { return a->start_utc < b->start_utc; });
    return out;
}

Suggested suggest(Contacts qsos) {
    Suggested s;
    const std::size_t ops = operators(qsos).size();
    // operators falls back to the station callsign, so 0 means that no contact names either.
    s.category_operator = ops == 0 ? "" : ops == 1 ? "SINGLE-OP" : "MULTI-OP";

    std::vector<std::string_view> bands;  // an empty entry: contacts without a category
    std::vector<std::string_view> modes;
    std::optional<double> power;
    for (const model::Qso* qso : qsos) {
        const std::string_view band = band_category(unicode::trim(qso->band));
        if (std::find(bands.begin(), bands.end(), band) == bands.end()) bands.push_back(band);
        const std::string_view m = mode_category(mode(qso->mode));
        if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
        if (const auto tx = qso->fields.find("TX_PWR"); tx != qso->fields.end())
            if (const std::optional<double> w = watts(tx->second); w && (!power || *w > *power)) power = w;
    }
    // One band without a category leaves a single empty entry and still suggests "ALL", as does
    // 20M together with such a band.
    if (!bands.empty()) s.category_band = bands.size() == 1 && !bands.front().empty() ? bands.front() : "ALL";
    if (!modes.empty()) s.category_mode = modes.size() == 1 ? modes.front() : "MIXED";
    // The highest readable power decides, and the limits are inclusive: 5 W is QRP, 5.5 W and 100
    // W are LOW, 101 W is HIGH.
    if (power) s.category_power = *power <= 5 ? "QRP" : *power <= 100 ? "LOW" : "HIGH";
    if (!qsos.empty())
        if (const std::optional<cty::Location> at = cty::locate(qsos.front()->station_callsign);
            at && !north_american(at->dxcc))
            s.location = "DX";
    return s;
}

}  // namespace kelvorn::cabrillo
