/*
 * Finds, for each contact, what it was the first to bring: a new reference, an entity, an entity
 * on a band or in a mode, a grid square, a zone or a state. Keys folds a contact's values into one
 * spelling, and the sets in Seen hold the keys met so far. Of Seen's methods, news asks the sets,
 * add fills them and bring does both at once. The free function firsts feeds contacts to bring in
 * order of start, since what counts as new depends on what came before. LogCache keeps the result
 * after the first call.
 */
#include "desktop/firsts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "bands/bands.hpp"
#include "desktop/view_cells.hpp"
#include "rules/fields.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// 6 m and every band above it take "GRID_BAND".
constexpr std::uint64_t GRID_BAND_FROM_HZ = 50'000'000;

// Changes only ASCII letters, whatever the locale; the bytes of other UTF-8 characters pass
// through untouched.
void ascii_upper(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}
void ascii_lower(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The zero byte keeps the two parts apart: without it "1" with "10m" and "11" with "0m" would both
// give "110m".
std::string pair_key(std::string_view a, std::string_view b) {
    std::string key;
    key.reserve(a.size() + b.size() + 1);
    key.append(a);
    key.push_back('\0');
    key.append(b);
    return key;
}

// A whole number of an optional "+" and digits within [low, high], in plain decimal.
std::optional<std::string> number_in(std::string_view text, std::uint32_t low, std::uint32_t high) {
    text = unicode::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n cannot overflow however long the text is: with high at
        // 40, n is at most 40 before the next digit and 409 after it.
        if (n > high) return std::nullopt;
    }
    if (n < low) return std::nullopt;
    // Writing the number afresh drops the plus and leading zeros, so "+05" and "5" share one key.
    return std::to_string(n);
}

// Folds only the given name, so a row matches only if the table spells it in lower case. A band
// not in the table gives false.
bool grid_band(std::string_view band) {
    for (const bands::Band& row : bands::table()) {
        if (row.name.size() != band.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < band.size() && same; ++i) {
            char c = band[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == row.name[i];
        }
        if (same) return row.low_hz >= GRID_BAND_FROM_HZ;
    }
    return false;
}

}  // namespace

// The keys of one contact, derived once for news and add.
struct Seen::Keys {
    std::optional<std::string> entity;
    std::string band;  // ASCII lower case
    std::string mode;  // ASCII upper case
    std::optional<std::string> square;
    std::optional<std::string> zone;
    std::optional<std::string> state;

    // The functions are called as desktop::square and desktop::zone because the members of the
    // same names hide them here.
    explicit Keys(const model::Qso& qso)
        : entity(rules::dxcc(qso, "DXCC")),
          band(qso.band),
          mode(qso.mode),
          square(desktop::square(qso.gridsquare)),
          zone(desktop::zone(qso.fields)) {
        ascii_lower(band);
        ascii_upper(mode);
        // The entity is already known, so this test spares other contacts the second lookup that
        // us_state makes.
        if (entity && (*entity == "6" || *entity == "110" || *entity == "291")) state = us_state(qso);
    }
};

namespace {

std::string reference_key(const model::Reference& r) {
    std::string program = r.program;
    std::string code = r.code;
    ascii_upper(program);
    ascii_upper(code);
    return pair_key(program, code);
}

}  // namespace

std::optional<std::string> square(std::string_view locator) {
    const std::string_view text = unicode::trim(locator);
    if (text.size() < 4) return std::nullopt;
    std::size_t end = 0;
    // Steps by whole characters, so the cut never splits one; end is a byte offset. "jo91ab" gives
    // "JO91", the same key as "JO91".
    for (int i = 0; i < 4 && end < text.size(); ++i) (void)unicode::next_character(text, end);
    std::string out(text.substr(0, end));
    ascii_upper(out);
    return out;
}

std::optional<std::string> zone(const base::TextMap& fields) {
    const auto it = fields.find("CQZ");
    if (it == fields.end()) return std::nullopt;
    return number_in(it->second, 1, 40);
}

// Answers only for these three entities, and only for exactly two ASCII letters: " tx " gives
// "TX", "Texas" gives nothing. The size test counts bytes, so the loop is what turns away a single
// two-byte character.
std::optional<std::string> us_state(const model::Qso& qso) {
    const std::optional<std::string> entity = rules::dxcc(qso, "DXCC");
    if (!entity || (*entity != "6" && *entity != "110" && *entity != "291")) return std::nullopt;
    const auto it = qso.fields.find("STATE");
    if (it == qso.fields.end()) return std::nullopt;
    std::string state(unicode::trim(it->second));
    if (state.size() != 2) return std::nullopt;
    ascii_upper(state);
    for (const char c : state)
        if (c < 'A' || c > 'Z') return std::nullopt;
    return state;
}

std::vector<std::string> Seen::news(const model::Qso& qso) const { return news(qso, Keys(qso)); }

void Seen::add(const model::Qso& qso) { add(qso, Keys(qso)); }

// news and add in one: each key is inserted once, and whether it was new is
// what news would have answered before the contact was added (its keys fall
// into different sets, so one insertion never hides another's answer).
std::vector<std::string> Seen::bring(const model::Qso& qso) {
    std::vector<std::string> out;
    for (const model::Reference& r : qso.references) {
        if (r.side != model::Side::remote) continue;
        if (!references_.insert(reference_key(r)).second) continue;
        std::string program = r.program;
        ascii_upper(program);
        // Two new references of one program add its name once, though both keys are remembered.
        if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(std::move(program));
    }
    Keys k(qso);
    if (k.entity) {
        // Both pairs go in before the entity is looked at. They must be built before the entity is
        // moved from, and they must be kept even when the answer is "DXCC", or the next contact
        // with that entity on the same band would wrongly count as "BAND".
        const bool new_band = entity_bands_.insert(pair_key(*k.entity, k.band)).second;
        const bool new_mode = entity_modes_.insert(pair_key(*k.entity, k.mode)).second;
        if (entities_.insert(std::move(*k.entity)).second) {
            out.emplace_back("DXCC");
        } else {
            if (!k.band.empty() && new_band) out.emplace_back("BAND");
            if (!k.mode.empty() && new_mode) out.emplace_back("MODE");
        }
    }
    if (k.square) {
        // Recorded for every band, though "GRID_BAND" is answered only for a square already known
        // and a band that grid_band accepts.
        const bool new_band = square_bands_.insert(pair_key(*k.square, k.band)).second;
        if (squares_.insert(std::move(*k.square)).second)
            out.emplace_back("GRID");
        else if (grid_band(qso.band) && new_band)
            out.emplace_back("GRID_BAND");
    }
    if (k.zone && zones_.insert(std::move(*k.zone)).second) out.emplace_back("STREFA");
    if (k.state && states_.insert(std::move(*k.state)).second) out.emplace_back("STAN");
    return out;
}

// Must give the same kinds in the same order as bring, but leaves the sets alone; a rule changed
// in one has to change in the other.
std::vector<std::string> Seen::news(const model::Qso& qso, const Keys& k) const {
    std::vector<std::string> out;
    for (const model::Reference& r : qso.references) {
        if (r.side != model::Side::remote) continue;
        if (references_.contains(reference_key(r))) continue;
        std::string program = r.program;
        ascii_upper(program);
        if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(std::move(program));
    }
    if (k.entity) {
        if (!entities_.contains(*k.entity)) {
            out.emplace_back("DXCC");
        } else {
            if (!k.band.empty() && !entity_bands_.contains(pair_key(*k.entity, k.band))) out.emplace_back("BAND");
            if (!k.mode.empty() && !entity_modes_.contains(pair_key(*k.entity, k.mode))) out.emplace_back("MODE");
        }
    }
    if (k.square) {
        if (!squares_.contains(*k.square))
            out.emplace_back("GRID");
        else if (grid_band(qso.band) && !square_bands_.contains(pair_key(*k.square, k.band)))
            out.emplace_back("GRID_BAND");
    }
    if (k.zone && !zones_.contains(*k.zone)) out.emplace_back("STREFA");
    if (k.state && !states_.contains(*k.state)) out.emplace_back("STAN");
    return out;
}

// Uses up k: the pair keys are built first because the entity and the square are then moved into
// their sets. It leaves the sets as bring would.
void Seen::add(const model::Qso& qso, Keys&& k) {
    for (const model::Reference& r : qso.references)
        if (r.side == model::Side::remote) references_.insert(reference_key(r));
    if (k.entity) {
        entity_bands_.insert(pair_key(*k.entity, k.band));
        entity_modes_.insert(pair_key(*k.entity, k.mode));
        entities_.insert(std::move(*k.entity));
    }
    if (k.square) {
        square_bands_.insert(pair_key(*k.square, k.band));
        squares_.insert(std::move(*k.square));
    }
    if (k.zone) zones_.insert(std::move(*k.zone));
    if (k.state) states_.insert(std::move(*k.state));
}

Firsts firsts(const ViewList& views) {
    // The walk's order is (start_utc, id). The first sixteen bytes of the start
    // (down to the minute) are held beside each contact as two big-endian words,
    // so that almost every comparison is of two numbers rather than of two texts
    // reached through two pointers; equal words fall back to the whole texts.
    struct Step {
        std::uint64_t high, low;
        const base::Uuid* id;
        const model::Qso* qso;
    };
    std::vector<Step> walk;
    walk.reserve(views.size());
    // Views without a contact are skipped. The steps point into the views and copy nothing, so the
    // views must outlive the walk.
    for (const auto& view : views)
        if (const model::Qso* qso = view->qso())
            walk.push_back(Step{leading_word(qso->start_utc), leading_word(qso->start_utc, 8), &view->id, qso});
    // Ids are unique, so the order is total and any sort gives it.
    std::sort(walk.begin(), walk.end(), [](const Step& a, const Step& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        if (const int c = a.qso->start_utc.compare(b.qso->start_utc); c != 0) return c < 0;
        return *a.id < *b.id;
    });
    Firsts out;
    // The table is filled in id order at its end, not in time order all over it.
    std::vector<std::pair<base::Uuid, std::vector<std::string>>> brought;
    for (const Step& step : walk) {
        std::vector<std::string> kinds = out.seen.bring(*step.qso);
        // A contact that brought nothing new gets no row in the table.
        if (!kinds.empty()) brought.emplace_back(*step.id, std::move(kinds));
    }
    std::sort(brought.begin(), brought.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.table = FirstsTable(std::make_move_iterator(brought.begin()), std::make_move_iterator(brought.end()));
    return out;
}

std::shared_ptr<const Firsts> LogCache::firsts() const {
    // Callers arriving together wait for one computation and share its result. If it throws, the
    // flag stays unset and the next call tries again; the counter, raised first, counts that
    // attempt too.
    std::call_once(firsts_once, [this] {
        compute_counts().firsts.fetch_add(1);
        firsts_value = std::make_shared<const Firsts>(desktop::firsts(*views));
    });
    return firsts_value;
}

}  // namespace kelvorn::desktop
