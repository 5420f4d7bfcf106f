/*
 * Works out what a contact brings to the log for the first time: a reference program, a DXCC
 * entity, a band or mode on that entity, a grid square, a zone or a state. Seen answers one
 * contact at a time from sets of text keys. firsts answers for a whole log, walking it in time
 * order over a column of word numbers that column_of builds or patches, and ends by filling a Seen
 * with what it met. Both ways must therefore fold case and build keys alike. LogCache runs the
 * walk once and shares the result.
 */
#include "desktop/log/firsts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "bands/bands.hpp"
#include "desktop/log/contact_column.hpp"
#include "rules/channel.hpp"
#include "rules/fields.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// 6 m and every band above it take "GRID_BAND".
constexpr std::uint64_t GRID_BAND_FROM_HZ = 50'000'000;

// Folds ASCII letters alone, whatever the locale, and leaves the bytes of other characters as they
// are, so UTF-8 text stays valid.
void ascii_upper(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}
void ascii_lower(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The NUL between the parts keeps pairs apart that would otherwise join to the same text: "ab"
// with "c" and "a" with "bc" give different keys.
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
    // One sign at most is dropped: "+5" reads as 5, while "++5" fails at its second plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Leaving as soon as the limit is passed also keeps n from overflowing on a long run of
        // digits: with high at 40, n never exceeds 409.
        if (n > high) return std::nullopt;
    }
    if (n < low) return std::nullopt;
    // Writing the number anew drops leading zeros, so "05" and "+5" both give the key "5".
    return std::to_string(n);
}

// Only the argument is folded to lower case here, so a row matches by its name as the table spells
// it. A band that is not in the table, the empty one included, gives false and so never brings
// "GRID_BAND".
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

// The US state of a contact on `entity` (the contact's, as rules::dxcc reads it).
std::optional<std::string> state_on(const model::Qso& qso, const std::optional<std::string>& entity) {
    // The entity is tested before the field is read, so a STATE on a contact with another entity,
    // or with none, gives no state.
    if (!entity || (*entity != "6" && *entity != "110" && *entity != "291")) return std::nullopt;
    const auto it = qso.fields.find("STATE");
    if (it == qso.fields.end()) return std::nullopt;
    std::string state(unicode::trim(it->second));
    // The length is taken after trimming: " ny " gives "NY", while "N.Y." or a full state name
    // gives nothing.
    if (state.size() != 2) return std::nullopt;
    ascii_upper(state);
    for (const char c : state)
        if (c < 'A' || c > 'Z') return std::nullopt;
    return state;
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

    // The initializers say desktop::square and desktop::zone because the members of the same names
    // hide the functions here. The state is set in the body, from the entity already read, so the
    // DXCC rule runs once per contact.
    explicit Keys(const model::Qso& qso)
        : entity(rules::dxcc(qso, "DXCC")),
          band(qso.band),
          mode(qso.mode),
          square(desktop::square(qso.gridsquare)),
          zone(desktop::zone(qso.fields)) {
        ascii_lower(band);
        ascii_upper(mode);
        state = state_on(qso, entity);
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

// The first four characters in ASCII upper case, or nothing for a text under four bytes: "jo90ab"
// gives "JO90". The cut goes by whole characters, so a multi-byte one is not split. The form of
// the locator is not checked.
std::optional<std::string> square(std::string_view locator) {
    const std::string_view text = unicode::trim(locator);
    if (text.size() < 4) return std::nullopt;
    std::size_t end = 0;
    for (int i = 0; i < 4 && end < text.size(); ++i) (void)unicode::next_character(text, end);
    std::string out(text.substr(0, end));
    ascii_upper(out);
    return out;
}

// A number from 1 to 40 in plain decimal; a missing, malformed or out-of-range CQZ gives nothing.
// column_entry relies on this range when it stores the zone in one byte.
std::optional<std::string> zone(const base::TextMap& fields) {
    const auto it = fields.find("CQZ");
    if (it == fields.end()) return std::nullopt;
    return number_in(it->second, 1, 40);
}

std::optional<std::string> us_state(const model::Qso& qso) { return state_on(qso, rules::dxcc(qso, "DXCC")); }

std::vector<std::string> Seen::news(const model::Qso& qso) const { return news(qso, Keys(qso)); }

void Seen::add(const model::Qso& qso) { add(qso, Keys(qso)); }

// news and add in one: each key is inserted once, and whether it was new is
// what news would have answered before the contact was added (its keys fall
// into different sets, so one insertion never hides another's answer).
std::vector<std::string> Seen::bring(const model::Qso& qso) {
    std::vector<std::string> out;
    for (const model::Reference& r : qso.references) {
        // References on the contact's other side bring nothing, here as in news, add and
        // column_entry.
        if (r.side != model::Side::remote) continue;
        if (!references_.insert(reference_key(r)).second) continue;
        std::string program = r.program;
        ascii_upper(program);
        if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(std::move(program));
    }
    Keys k(qso);
    if (k.entity) {
        // The pairs are recorded even when the entity itself is new, and before its text is moved
        // away. A first contact with an entity on 20m in CW brings "DXCC" alone; a later one on
        // 40m in CW brings "BAND", and a repeat on 20m in CW brings nothing.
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
        // The square is recorded with its band whatever the band is, but the answer is used only
        // from 6 m up. A square first met on 20m brings "GRID", and its first contact on 6m then
        // brings "GRID_BAND".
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

// Asks without recording anything. The rules and the order of the kinds match bring and the walk
// in firsts, so a change to one has to be made in all three.
std::vector<std::string> Seen::news(const model::Qso& qso, const Keys& k) const {
    std::vector<std::string> out;
    for (const model::Reference& r : qso.references) {
        if (r.side != model::Side::remote) continue;
        if (references_.contains(reference_key(r))) continue;
        std::string program = r.program;
        ascii_upper(program);
        // Several new references of one program name that program once.
        if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(std::move(program));
    }
    if (k.entity) {
        // A new entity hides its band and mode: they are news only on an entity already met, and
        // an empty band or mode never is.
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

// Takes the keys by rvalue because it moves their texts into the sets. The pair keys are built
// first, as they still need the entity and the square.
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

// ---- the contact column ---------------------------------------------------------------

namespace {

// The words of a column being built: those of the column it is patched from
// until a text comes that they lack, then a copy of them.
class ColumnWords {
public:
    // Without a column to patch from it starts on an empty set of words, so the lookups need no
    // null test.
    explicit ColumnWords(std::shared_ptr<const ContactColumn::Words> from)
        : shared_(from ? std::move(from) : std::make_shared<const ContactColumn::Words>()) {}

    using List = std::vector<std::string> ContactColumn::Words::*;
    using Ids = std::unordered_map<std::string, std::uint32_t> ContactColumn::Words::*;

    // The number of a text in one of the word lists, added at the end if it is not there. Numbers
    // already given never change, which is what lets a patched column keep its old entries.
    std::uint32_t id(List list, Ids ids, std::string text) {
        const auto& known = (*shared_).*ids;
        if (const auto it = known.find(text); it != known.end()) return it->second;
        // own() may replace the object behind shared_, so the reference known and its iterators
        // must not be used after this call.
        ContactColumn::Words& w = own();
        const auto id = static_cast<std::uint32_t>((w.*list).size());
        (w.*list).push_back(text);
        (w.*ids).emplace(std::move(text), id);
        return id;
    }
    // Keeps references and programs in step: both grow by one here, so a single number indexes the
    // key and its upper-case program.
    std::uint32_t reference(const model::Reference& r) {
        std::string key = reference_key(r);
        if (const auto it = shared_->reference_ids.find(key); it != shared_->reference_ids.end()) return it->second;
        ContactColumn::Words& w = own();
        const auto id = static_cast<std::uint32_t>(w.references.size());
        std::string program = r.program;
        ascii_upper(program);
        w.references.push_back(key);
        w.programs.push_back(std::move(program));
        w.reference_ids.emplace(std::move(key), id);
        return id;
    }
    // Contacts with the same list of references share one stored list, and an entry holds just its
    // number.
    std::uint32_t list(std::vector<std::uint32_t> refs) {
        if (const auto it = shared_->list_ids.find(refs); it != shared_->list_ids.end()) return it->second;
        ContactColumn::Words& w = own();
        const auto id = static_cast<std::uint32_t>(w.reference_lists.size());
        w.reference_lists.push_back(refs);
        w.list_ids.emplace(std::move(refs), id);
        return id;
    }
    // Gives the words away and leaves shared_ null, so this has to be the last call on the
    // builder.
    std::shared_ptr<const ContactColumn::Words> take() { return std::move(shared_); }

private:
    ContactColumn::Words& own() {
        if (!own_) {
            // The copy is made once, at the first new text. Pointing shared_ at it lets later
            // lookups find the words added since, while the earlier column keeps its own words
            // unchanged.
            own_ = std::make_shared<ContactColumn::Words>(*shared_);
            shared_ = own_;
        }
        return *own_;
    }

    std::shared_ptr<const ContactColumn::Words> shared_;
    std::shared_ptr<ContactColumn::Words> own_;
};

// Turns one contact into numbers. Band, mode, submode and activity hold a word's number directly,
// since an empty text is a word too. The activity name, entity, state, square and references hold
// 1 plus the number, so that 0 can mean none.
ContactColumn::Entry column_entry(const model::QsoView& view, ColumnWords& words) {
    using W = ContactColumn::Words;
    ContactColumn::Entry e;
    const model::Qso* qso = view.qso();
    // A view without a contact still takes its place, so that positions in the column match those
    // in the views; the walk skips it because live is not set.
    if (!qso) return e;
    e.live = true;
    e.start_high = leading_word(qso->start_utc);
    e.start_low = leading_word(qso->start_utc, 8);
    e.start_size = static_cast<std::uint8_t>(std::min<std::size_t>(qso->start_utc.size(), 255));
    e.band = words.id(&W::bands, &W::band_ids, qso->band);
    e.mode = words.id(&W::modes, &W::mode_ids, qso->mode);
    e.submode = words.id(&W::submodes, &W::submode_ids, qso->submode);
    e.located = !qso->gridsquare.empty();
    // Bit c stands for the channel at index c, so the order of rules::CHANNELS is part of the
    // column's meaning, and the byte has room for eight of them.
    for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
        if (rules::confirms(rules::CHANNELS[c], *qso, {})) e.field_channels |= static_cast<std::uint8_t>(1u << c);
    e.activity = words.id(&W::activities, &W::activity_ids, std::string(activity_of(*qso)));
    if (const auto name = qso->fields.find("APP_KELVORN_ACTIVITY_NAME"); name != qso->fields.end())
        e.activity_name = 1 + words.id(&W::activity_names, &W::activity_name_ids, name->second);
    const std::optional<std::string> entity = rules::dxcc(*qso, "DXCC");
    if (entity) e.entity = 1 + words.id(&W::entities, &W::entity_ids, *entity);
    if (std::optional<std::string> state = state_on(*qso, entity))
        e.state = 1 + words.id(&W::states, &W::state_ids, std::move(*state));
    if (std::optional<std::string> sq = square(qso->gridsquare))
        e.square = 1 + words.id(&W::squares, &W::square_ids, std::move(*sq));
    // The conversion cannot fail, as zone gives plain decimal from 1 to 40, and that leaves 0 free
    // for no zone.
    if (const std::optional<std::string> z = zone(qso->fields)) e.zone = static_cast<std::uint8_t>(std::stoi(*z));
    std::vector<std::uint32_t> refs;
    for (const model::Reference& r : qso->references)
        if (r.side == model::Side::remote) refs.push_back(words.reference(r));
    if (!refs.empty()) e.references = 1 + words.list(std::move(refs));
    return e;
}

}  // namespace

// Patches the previous column when changed_since can name the positions that differ, and otherwise
// builds a new one from nothing. built_from is not set on the result here, and a column without it
// is not patched from.
ContactColumn column_of(const ViewList& views, const ContactColumn* previous) {
    ContactColumn out;
    std::optional<std::vector<std::uint32_t>> changed;
    if (previous && previous->built_from) changed = changed_since(*previous->built_from, views);
    // The old words go along only with the old entries, whose numbers mean nothing without them. A
    // full build starts with empty words and so drops those no longer used.
    ColumnWords words(changed ? previous->words : nullptr);
    if (changed) {
        out.at = previous->at;
        // A longer list gets blank entries at its end, which are filled only if their positions
        // are among the changed ones.
        out.at.resize(views.size());
        for (const std::uint32_t at : *changed) out.at[at] = column_entry(*views[at], words);
    } else {
        out.at.reserve(views.size());
        for (const auto& view : views) out.at.push_back(column_entry(*view, words));
    }
    out.words = words.take();
    return out;
}

// ---- the walk ------------------------------------------------------------------------------

namespace {

// Which pairs of two small numbers have been met: a flat array of flags while
// the pairs are few enough, else a hash set.
class PairFlags {
public:
    // The limit is 4,194,304 flags of one byte each, so 300 rows by 20 columns, 6,000 flags, stay
    // far within the flat array.
    PairFlags(std::size_t rows, std::size_t columns) : columns_(columns) {
        if (rows * columns <= (std::size_t{1} << 22)) dense_.assign(rows * columns, 0);
        else sparse_ = true;
    }
    // Whether the pair was new.
    bool insert(std::uint32_t row, std::uint32_t column) {
        if (sparse_) return set_.insert(std::uint64_t{row} << 32 | column).second;
        // The numbers are not checked, so row and column must lie below the sizes given to the
        // constructor. With 10 columns, row 3 and column 7 use flag 37, which each turns back into
        // 37 / 10 = 3 and 37 % 10 = 7.
        std::uint8_t& flag = dense_[std::size_t{row} * columns_ + column];
        const bool fresh = flag == 0;
        flag = 1;
        return fresh;
    }
    // Calls f once for each pair met. The order is unspecified for the hash set, so callers must
    // not depend on it.
    template <class F>
    void each(F&& f) const {
        if (sparse_) {
            for (const std::uint64_t key : set_) f(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key));
            return;
        }
        for (std::size_t i = 0; i < dense_.size(); ++i)
            if (dense_[i]) f(static_cast<std::uint32_t>(i / columns_), static_cast<std::uint32_t>(i % columns_));
    }

private:
    std::size_t columns_;
    bool sparse_ = false;
    std::vector<std::uint8_t> dense_;
    std::unordered_set<std::uint64_t> set_;
};

// The texts of a column's words as the firsts key them (ASCII lower-case bands,
// upper-case modes), each once, and the index of each word's key.
struct KeyTexts {
    std::vector<std::string> texts;
    std::vector<std::uint32_t> of_word;

    // The words "20m", "20M" and "40m" give the texts "20m" and "40m" and the indexes 0, 0 and 1,
    // so spellings that differ in case count as one band.
    KeyTexts(const std::vector<std::string>& words, bool upper) {
        std::unordered_map<std::string, std::uint32_t> ids;
        of_word.reserve(words.size());
        for (std::string text : words) {
            if (upper) ascii_upper(text);
            else ascii_lower(text);
            // try_emplace copies the text as its key, which leaves it whole for the move into
            // texts below.
            const auto [it, fresh] = ids.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
            if (fresh) texts.push_back(std::move(text));
            of_word.push_back(it->second);
        }
    }
};

}  // namespace

Firsts firsts(const ViewList& views) { return firsts(column_of(views), views); }

// The column must have been built from these same views: a position in one is used as an index
// into the other.
Firsts firsts(const ContactColumn& column, const ViewList& views) {
    const ContactColumn::Words& words = *column.words;
    // The walk's order is (start_utc, id): the first sixteen bytes of the start
    // (down to the minute) are numbers in the column, and only equal ones fall
    // back to the whole texts.
    struct Step {
        std::uint64_t high, low;
        std::uint32_t at;
    };
    std::vector<Step> walk;
    walk.reserve(column.at.size());
    for (std::size_t at = 0; at < column.at.size(); ++at)
        if (const ContactColumn::Entry& e = column.at[at]; e.live)
            walk.push_back(Step{e.start_high, e.start_low, static_cast<std::uint32_t>(at)});
    // Ids are unique, so the order is total and any sort gives it.
    std::sort(walk.begin(), walk.end(), [&](const Step& a, const Step& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        const model::QsoView& va = *views[a.at];
        const model::QsoView& vb = *views[b.at];
        if (const int c = va.qso()->start_utc.compare(vb.qso()->start_utc); c != 0) return c < 0;
        return va.id < vb.id;
    });

    const KeyTexts bands(words.bands, false);
    const KeyTexts modes(words.modes, true);
    std::vector<std::uint8_t> grid_bands(bands.texts.size());
    // The band table is searched once per distinct band here instead of once per contact in the
    // walk.
    for (std::size_t b = 0; b < bands.texts.size(); ++b) grid_bands[b] = grid_band(bands.texts[b]);
    std::vector<std::uint8_t> references(words.references.size()), entities(words.entities.size()),
        squares(words.squares.size()), states(words.states.size()), zones(41);
    PairFlags entity_bands(words.entities.size(), bands.texts.size());
    PairFlags entity_modes(words.entities.size(), modes.texts.size());
    // Only a band from 6 m up ever asks for a square's band.
    PairFlags square_bands(words.squares.size(), bands.texts.size());
    // Marks a number as met and tells whether this was the first time, like the insert(...).second
    // that bring uses on its sets.
    const auto fresh = [](std::vector<std::uint8_t>& flags, std::uint32_t i) {
        const bool was = flags[i] != 0;
        flags[i] = 1;
        return !was;
    };

    // The table is filled in id order at its end, not in time order all over it.
    std::vector<std::pair<base::Uuid, std::vector<std::string>>> brought;
    std::vector<std::string> kinds;
    for (const Step& step : walk) {
        const ContactColumn::Entry& e = column.at[step.at];
        const std::uint32_t band = bands.of_word[e.band];
        const std::uint32_t mode = modes.of_word[e.mode];
        if (e.references)
            for (const std::uint32_t r : words.reference_lists[e.references - 1]) {
                // The reference is marked before its program is looked for, so a second new
                // reference of the same program still counts as met from here on.
                if (!fresh(references, r)) continue;
                const std::string& program = words.programs[r];
                if (std::find(kinds.begin(), kinds.end(), program) == kinds.end()) kinds.push_back(program);
            }
        if (e.entity) {
            const std::uint32_t entity = e.entity - 1;
            const bool new_band = entity_bands.insert(entity, band);
            const bool new_mode = entity_modes.insert(entity, mode);
            if (fresh(entities, entity)) {
                kinds.emplace_back("DXCC");
            } else {
                if (!bands.texts[band].empty() && new_band) kinds.emplace_back("BAND");
                if (!modes.texts[mode].empty() && new_mode) kinds.emplace_back("MODE");
            }
        }
        if (e.square) {
            const std::uint32_t sq = e.square - 1;
            // Pairs below 6 m are not recorded at all, unlike in Seen::bring. The answers stay the
            // same, because a lower band is refused before the square's bands are asked.
            const bool new_band = grid_bands[band] && square_bands.insert(sq, band);
            if (fresh(squares, sq))
                kinds.emplace_back("GRID");
            else if (new_band)
                kinds.emplace_back("GRID_BAND");
        }
        if (e.zone && fresh(zones, e.zone)) kinds.emplace_back("STREFA");
        if (e.state && fresh(states, e.state - 1)) kinds.emplace_back("STAN");
        // A contact that brought nothing gets no row in the table. The clear() is needed because a
        // moved-from vector is not guaranteed to be empty.
        if (!kinds.empty()) {
            brought.emplace_back(views[step.at]->id, std::move(kinds));
            kinds.clear();
        }
    }
    Firsts out;
    std::sort(brought.begin(), brought.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.table = FirstsTable(std::make_move_iterator(brought.begin()), std::make_move_iterator(brought.end()));

    // What the log has brought, as texts, for the drafts to be asked against.
    Seen& seen = out.seen;
    // The flags decide what goes into Seen, not the word lists: a patched column can still hold
    // words that none of its contacts use any more.
    const auto each_met = [](const std::vector<std::uint8_t>& flags, auto&& f) {
        for (std::size_t i = 0; i < flags.size(); ++i)
            if (flags[i]) f(i);
    };
    each_met(references, [&](std::size_t i) { seen.references_.insert(words.references[i]); });
    each_met(entities, [&](std::size_t i) { seen.entities_.insert(words.entities[i]); });
    each_met(squares, [&](std::size_t i) { seen.squares_.insert(words.squares[i]); });
    each_met(states, [&](std::size_t i) { seen.states_.insert(words.states[i]); });
    // The index is the zone itself, and to_string spells it as zone does, so later lookups match.
    each_met(zones, [&](std::size_t i) { seen.zones_.insert(std::to_string(i)); });
    // The band text is already in lower case, as in Seen::Keys, so this is the same key that news
    // will build for a draft.
    entity_bands.each([&](std::uint32_t e, std::uint32_t b) {
        seen.entity_bands_.insert(pair_key(words.entities[e], bands.texts[b]));
    });
    entity_modes.each([&](std::uint32_t e, std::uint32_t m) {
        seen.entity_modes_.insert(pair_key(words.entities[e], modes.texts[m]));
    });
    square_bands.each([&](std::uint32_t sq, std::uint32_t b) {
        seen.square_bands_.insert(pair_key(words.squares[sq], bands.texts[b]));
    });
    return out;
}

// Callers on several threads wait for one computation and then read the finished value without a
// lock. If it throws, the next caller tries again. The shared pointer keeps the result alive for a
// caller even after the cache is gone.
std::shared_ptr<const Firsts> LogCache::firsts() const {
    std::call_once(firsts_once, [this] {
        compute_counts().firsts.fetch_add(1);
        // desktop:: is needed because the member function hides the free one of the same name.
        firsts_value = std::make_shared<const Firsts>(desktop::firsts(*contact_column(*this), *views));
    });
    return firsts_value;
}

}  // namespace kelvorn::desktop
