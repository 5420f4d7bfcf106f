/*
 * Stores what confirmation services report about contacts in a SQLite table and lays it over the
 * contacts on reading. Rows are copied out as text in chunks, parsed, and sorted once all are
 * there, since a row may replace one from any chunk; the last live row of a contact and channel
 * wins. A winner may carry the key of the contact it was matched to, and it applies only while
 * that key still fits the contact. In the other direction, confirmation fields are split off a
 * contact and compared with the winners to give new confirmations.
 */
#include "confirmations/confirmations.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "claim/claim.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::confirmations {

namespace {

constexpr std::string_view KEEP_SQL =
    "INSERT OR REPLACE INTO confirmations(digest,qso,channel,timestamp,device,json)\n"
    "         VALUES (?,?,?,?,?,?)";
// parse_rows reads these columns by position, so this query and the next must list them in the
// same order.
constexpr std::string_view ROWS_SQL = "SELECT digest, qso, timestamp, device, json FROM confirmations";
constexpr std::string_view ROWS_OF_SQL = "SELECT digest, qso, timestamp, device, json FROM confirmations WHERE qso=?";
constexpr std::string_view DIGESTS_SQL = "SELECT digest FROM confirmations";
// Beyond this a start time no longer names the same contact for a service.
constexpr std::int64_t START_TOLERANCE_MINUTES = 30;

constexpr std::size_t KEY_PARTS = 5;

// The five parts of a key, or none when it has another number of them. Every
// contact of a whole log is checked through here: no list is allocated.
std::optional<std::array<std::string_view, KEY_PARTS>> parts_of(std::string_view key) {
    // The parts are views into `key`, which must outlive them. "a|b|c|d|e" ends at i = 4 and is
    // accepted, "a|b|c|d" ends at i = 3 and is not, and a sixth part is met at i = 5. Empty parts
    // are allowed.
    std::array<std::string_view, KEY_PARTS> parts;
    for (std::size_t i = 0;; ++i) {
        if (i == KEY_PARTS) return std::nullopt;
        const auto bar = key.find('|');
        parts[i] = key.substr(0, bar);
        if (bar == std::string_view::npos) {
            if (i + 1 != KEY_PARTS) return std::nullopt;
            return parts;
        }
        key.remove_prefix(bar + 1);
    }
}

using unicode::ascii_lower;

bool starts_fit(std::string_view stored, std::string_view now) {
    // The same text is the same time, or the same unreadable text: most
    // contacts of a log, checked without parsing both.
    if (stored == now) return true;
    base::DateTime a, b;
    try {
        a = base::parse_rfc3339(stored);
        b = base::parse_rfc3339(now);
    } catch (const Error&) {
        // Equal texts have already returned, so the result here is false: a start that cannot be
        // read fits nothing but its own text.
        return stored == now;
    }
    // Whole seconds toward zero, without multiplying seconds into nanoseconds
    // (which would overflow for far years).
    std::int64_t seconds = a.unix_seconds - b.unix_seconds;
    const std::int64_t nanos = static_cast<std::int64_t>(a.nanoseconds) - static_cast<std::int64_t>(b.nanoseconds);
    // Seconds and nanoseconds may differ in sign. For 10.2 s against 8.9 s they are 2 and
    // -700,000,000, and the true 1.3 s has to give 1, not 2.
    if (seconds > 0 && nanos < 0) --seconds;
    else if (seconds < 0 && nanos > 0) ++seconds;
    // The division drops the rest, so 1,859 s counts as 30 minutes and fits, while 1,860 s counts
    // as 31 and does not.
    const std::int64_t minutes = seconds / 60;
    return minutes <= START_TOLERANCE_MINUTES && minutes >= -START_TOLERANCE_MINUTES;
}

// Valid until the statement steps again.
std::string_view text_view(sqlite::Statement& st, int column) {
    const std::optional<std::string_view> text = st.column_text_only(column);
    if (!text) throw kelvorn::fault("confirmations column " + std::to_string(column) + " is not text");
    return *text;
}

std::string text_column(sqlite::Statement& st, int column) { return std::string(text_view(st, column)); }

}  // namespace

std::optional<std::string_view> channel_of(std::string_view field) {
    for (const auto& channel : model::confirmation_channels())
        for (auto f : channel.fields)
            if (f == field) return channel.name;
    return std::nullopt;
}

// The result is stored in `matched` and later compared with a fresh one, so changing a part, its
// order or its clean-up makes confirmations already stored stop applying. Edits that base_call,
// slot_group, trimming or lower case even out leave the key the same.
std::string key(const model::Qso& qso) {
    std::string out = claim::base_call(qso.station_callsign);
    out += '|';
    out += claim::base_call(qso.call);
    out += '|';
    out += ascii_lower(unicode::trim(qso.band));
    out += '|';
    out += bands::slot_group(qso.mode);
    out += '|';
    out += unicode::trim(qso.start_utc);
    return out;
}

bool still(std::string_view stored, const model::Qso& qso) { return fits(stored, key(qso)); }

bool fits(std::string_view stored, std::string_view current) {
    const auto was = parts_of(stored);
    if (!was) return false;
    const auto now = parts_of(current);
    if (!now) return false;  // a "|" inside a call or band: it cannot be the same contact
    // Stations, band and mode group must agree as text; only the start has a tolerance.
    for (std::size_t i = 0; i < 4; ++i)
        if ((*was)[i] != (*now)[i]) return false;
    return starts_fit((*was)[4], (*now)[4]);
}

void bind(std::vector<Confirmation>& list, const model::Qso& qso) {
    std::optional<std::string> bound;
    for (auto& c : list) {
        const auto* channel = model::find_confirmation_channel(c.channel);
        // What is skipped here stays without a key unless it already has one, and a winner without
        // a key applies whatever the contact becomes. That covers cards, unknown channels and
        // confirmations with no fields.
        if (!channel || channel->card || c.fields.empty() || c.matched) continue;
        if (!bound) bound = key(qso);
        c.matched = *bound;
    }
}

ChannelFields split(base::TextMap& fields) {
    ChannelFields out;
    for (auto it = fields.begin(); it != fields.end();) {
        const auto channel = channel_of(it->first);
        if (!channel) {
            ++it;
            continue;
        }
        const std::string_view value = unicode::trim(it->second);
        // A blank value is dropped but still erased from the contact below, so a channel with
        // nothing but blanks gets no entry at all. The value must be copied before the erase, as
        // it is a view into the map.
        if (!value.empty()) out[std::string(*channel)][it->first] = std::string(value);
        it = fields.erase(it);
    }
    return out;
}

ChannelFields of_fields(const base::TextMap& fields) {
    base::TextMap copy = fields;
    return split(copy);
}

// The channel column is not read back by the row queries; parse_rows takes the channel from the
// JSON.
void keep(sqlite::Connection& conn, std::string_view digest, const base::Uuid& qso, std::string_view timestamp,
          const base::Uuid& device, const Confirmation& confirmation) {
    auto st = conn.cached(KEEP_SQL);
    st->bind_text(1, digest)
        .bind_text(2, qso.to_string())
        .bind_text(3, confirmation.channel)
        .bind_text(4, timestamp)
        .bind_text(5, device.to_string())
        .bind_text(6, json::compact(confirmation));
    st->run();
}

std::string_view RowTexts::text(std::size_t row, std::size_t column) const noexcept {
    // All cells lie end to end in one string and `ends_` holds where each stops. With five
    // columns, row 1 column 2 is cell 7 and runs from ends_[6] to ends_[7]. Row and column are not
    // checked.
    const std::size_t at = row * COLUMNS + column;
    const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(bytes_).substr(begin, ends_[at] - begin);
}

void RowTexts::add(std::string_view column) {
    bytes_.append(column);
    ends_.push_back(bytes_.size());
}

void RowTexts::drop_partial_row() {
    // With five columns, 12 cells are two rows and two loose cells: the ends are cut to 10 and the
    // bytes to where the tenth cell stops. The ends must go first, since the second line reads the
    // last one left.
    ends_.resize(size() * COLUMNS);
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
}

void RowTexts::reserve(std::size_t rows, std::size_t bytes) {
    ends_.reserve(rows * COLUMNS);
    bytes_.reserve(bytes);
}

namespace {

void read_texts(sqlite::Statement& st, std::size_t chunk, const std::function<void(RowTexts&&)>& take) {
    RowTexts texts;
    std::size_t expected = 0;
    const auto hand_over = [&] {
        // The next chunk is about as long: a little more saves growing it.
        expected = texts.bytes() + texts.bytes() / 8;
        take(std::move(texts));
        // A moved-from object has no promised content, and the loop asks texts.empty() again on
        // the next row.
        texts = {};
    };
    while (st.step()) {
        if (texts.empty()) texts.reserve(chunk, expected);
        for (int column = 0; column < static_cast<int>(RowTexts::COLUMNS); ++column) {
            std::string_view text;
            try {
                text = text_view(st, column);
            } catch (...) {
                // The whole rows read so far are handed over first.
                texts.drop_partial_row();
                // If `take` itself throws on these earlier rows, its error goes out instead of the
                // column's.
                if (!texts.empty()) take(std::move(texts));
                throw;
            }
            texts.add(text);
        }
        if (texts.size() == chunk) hand_over();
    }
    if (!texts.empty()) take(std::move(texts));
}

// Every row of the contact, or of every contact, then the winners contact by
// contact in ascending id order.
void winners_in_order(sqlite::Connection& conn, const std::optional<base::Uuid>& qso,
                      const std::function<void(const base::Uuid&, Winners&&)>& each) {
    std::vector<std::vector<Row>> rows;
    {
        // The statement goes out of scope before the winners are worked out and `each` is called,
        // so the callback does not run in the middle of a read.
        auto st = conn.cached(qso ? ROWS_OF_SQL : ROWS_SQL);
        if (qso) st->bind_text(1, qso->to_string());
        read_texts(*st, 1024, [&](RowTexts&& texts) { rows.push_back(parse_rows(texts)); });
    }
    SortedRows sorted(std::move(rows));
    for (std::size_t begin = 0; begin < sorted.size();) {
        const base::Uuid id = sorted.contact(begin);
        Winners contact;
        begin = sorted.take_winners(begin, contact);
        each(id, std::move(contact));
    }
}

}  // namespace

void read_row_texts(sqlite::Connection& conn, std::size_t chunk, const std::function<void(RowTexts&&)>& take) {
    auto st = conn.cached(ROWS_SQL);
    read_texts(*st, chunk, take);
}

// The rows hold copies of their texts, because winners_in_order keeps them after the chunk is
// gone.
std::vector<Row> parse_rows(const RowTexts& texts) {
    std::vector<Row> rows;
    rows.reserve(texts.size());
    for (std::size_t r = 0; r < texts.size(); ++r) {
        Row row;
        row.digest = texts.text(r, 0);
        row.timestamp = texts.text(r, 2);
        row.device = texts.text(r, 3);
        row.confirmation = Confirmation::from_text(texts.text(r, 4));
        row.qso = base::Uuid::parse(texts.text(r, 1));
        rows.push_back(std::move(row));
    }
    return rows;
}

SortedRows::SortedRows(std::vector<std::vector<Row>> rows) : rows_(std::move(rows)) {
    // A whole log is read through here on each full load: one sort of the rows
    // that nothing replaces, by contact, channel and then the winner order,
    // instead of a node per group.
    std::set<std::string_view> replaced;
    std::size_t count = 0;
    for (const auto& list : rows_) {
        count += list.size();
        // Rows that are themselves replaced count too. If B replaces A and C replaces B, only C
        // stays live; skipping B here would bring A back.
        for (const auto& row : list)
            for (const auto& r : row.confirmation.replaces) replaced.insert(r);
    }
    live_.reserve(count);
    // `live_` points into the lists of `rows_`, so these must not grow or be reordered from here
    // on.
    for (auto& list : rows_)
        for (auto& row : list)
            if (replaced.empty() || !replaced.count(row.digest)) live_.push_back(&row);
    // Within a contact and channel the latest timestamp sorts last, compared as text. Device and
    // digest settle ties, so the winner does not depend on the order in which rows were read.
    std::sort(live_.begin(), live_.end(), [](const Row* a, const Row* b) {
        return std::tie(a->qso, a->confirmation.channel, a->timestamp, a->device, a->digest) <
               std::tie(b->qso, b->confirmation.channel, b->timestamp, b->device, b->digest);
    });
}

// For an id without live rows this gives the place of the next higher contact, or the end, so the
// caller has to check whose rows it found.
std::size_t SortedRows::lower_bound(const base::Uuid& id) const noexcept {
    return static_cast<std::size_t>(
        std::lower_bound(live_.begin(), live_.end(), id, [](const Row* row, const base::Uuid& v) { return row->qso < v; }) -
        live_.begin());
}

// `begin` must be a valid index at the first row of a contact; the result is where the next
// contact starts. The rows are emptied on the way, so a contact can be taken only once.
std::size_t SortedRows::take_winners(std::size_t begin, Winners& contact) {
    const base::Uuid id = live_[begin]->qso;
    while (begin < live_.size() && live_[begin]->qso == id) {
        std::size_t end = begin + 1;
        while (end < live_.size() && live_[end]->qso == id &&
               live_[end]->confirmation.channel == live_[begin]->confirmation.channel)
            ++end;
        // With three rows of one channel at 0 to 2, `end` stops at 3 and row 2 wins. All three
        // digests are kept, so that a later change can replace the losing rows along with the
        // winner.
        Row& last = *live_[end - 1];
        Winner w;
        w.digests.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            Row& row = *live_[i];
            w.digests.push_back(std::move(row.digest));
            // Only the order needed them: a whole log's go as its contacts are met.
            std::string().swap(row.timestamp);
            std::string().swap(row.device);
        }
        w.digest = w.digests.back();
        w.matched = std::move(last.confirmation.matched);
        w.fields = std::move(last.confirmation.fields);
        // The channel may be moved only now, as the search for `end` compares it. The contact ids
        // stay in place, so lower_bound still works on rows already taken.
        contact.emplace(std::move(last.confirmation.channel), std::move(w));
        begin = end;
    }
    return begin;
}

std::map<base::Uuid, Winners> held(sqlite::Connection& conn, const std::optional<base::Uuid>& qso) {
    std::map<base::Uuid, Winners> out;
    // Contacts come in ascending order: each new one goes at the end.
    winners_in_order(conn, qso, [&](const base::Uuid& id, Winners&& w) { out.emplace_hint(out.end(), id, std::move(w)); });
    return out;
}

// The winners are dropped when the callback returns, so `each` must copy what it wants to keep.
void each_held(sqlite::Connection& conn, const std::function<void(const base::Uuid&, const Winners&)>& each) {
    winners_in_order(conn, std::nullopt, [&](const base::Uuid& id, Winners&& w) { each(id, w); });
}

Winners current(const Winners* winners, const model::Qso& qso) {
    Winners out;
    if (!winners) return out;
    // A winner without a key is taken as it is; one with a key must still fit the contact.
    for (const auto& [channel, winner] : *winners)
        if (!winner.matched || still(*winner.matched, qso)) out.emplace(channel, winner);
    return out;
}

void overlay(model::Qso& qso, const Winners* winners) {
    std::optional<std::string> now;
    overlay(qso, winners, now);
}

// `now` caches the contact's key, worked out when a winner first needs it. The caller may pass it
// on to `stale` for the same contact, but must clear it before another contact or after changing a
// part of the key.
void overlay(model::Qso& qso, const Winners* winners, std::optional<std::string>& now) {
    if (!winners) return;
    // The winners that apply, decided on the contact as it was given (as
    // `current` does), without copying them.
    std::vector<std::pair<const model::ConfirmationChannel*, const Winner*>> applying;
    for (const auto& [name, winner] : *winners) {
        if (winner.matched) {
            if (!now) now = key(qso);
            if (!fits(*winner.matched, *now)) continue;
        }
        // A winner whose channel is not in the model's table is passed over, leaving the contact's
        // fields alone.
        if (const auto* channel = model::find_confirmation_channel(name)) applying.emplace_back(channel, &winner);
    }
    for (const auto& [channel, winner] : applying) {
        // The channel's fields are all removed before the winner's are set, so a field the winner
        // lacks does not survive from the contact. A winner with no fields therefore clears the
        // channel.
        for (auto f : channel->fields) {
            auto it = qso.fields.find(std::string(f));
            if (it != qso.fields.end()) qso.fields.erase(it);
        }
        for (const auto& [field, value] : winner->fields) qso.fields[field] = value;
    }
}

std::vector<std::string> stale(const Winners& winners, const model::Qso& qso) {
    std::optional<std::string> now;
    return stale(winners, qso, now);
}

std::vector<std::string> stale(const Winners& winners, const model::Qso& qso, std::optional<std::string>& now) {
    std::vector<std::string> out;
    for (const auto& [channel, winner] : winners) {
        // Only a winner with both fields and a key can go stale: without fields there is nothing
        // to lose, and without a key nothing to compare.
        if (winner.fields.empty() || !winner.matched) continue;
        if (!now) now = key(qso);
        if (!fits(*winner.matched, *now)) out.push_back(channel);
    }
    return out;
}

// Compares the wanted fields with what holds now, channel by channel in the table's order.
// `winners` and `old` may both be null, in which case every channel in `fresh` that has fields is
// a change.
std::vector<Confirmation> changes(const ChannelFields& fresh, const Winners* winners, const ChannelFields* old) {
    static const Fields none;
    std::vector<Confirmation> out;
    for (const auto& channel : model::confirmation_channels()) {
        const std::string name(channel.name);
        const auto target_it = fresh.find(name);
        const Fields& target = target_it == fresh.end() ? none : target_it->second;

        const Winner* winner = nullptr;
        if (winners) {
            const auto w = winners->find(name);
            if (w != winners->end()) winner = &w->second;
        }
        const Fields* baseline = &none;
        // A winner is the baseline even when its fields are empty; `old` counts only for a channel
        // that has no winner.
        if (winner) {
            baseline = &winner->fields;
        } else if (old) {
            const auto o = old->find(name);
            if (o != old->end()) baseline = &o->second;
        }
        if (target == *baseline) continue;

        Confirmation c;
        c.channel = name;
        // An empty target is a change too: when the winner has fields and `fresh` lacks the
        // channel, this confirmation withdraws them. `matched` stays unset here and is left to
        // `bind`.
        c.fields = target;
        // Naming every live digest of the channel, not just the winning one, keeps a losing row
        // from becoming the winner once this one is stored.
        if (winner) c.replaces = winner->digests;
        out.push_back(std::move(c));
    }
    return out;
}

// Includes the digests of replaced and losing rows, since the table is read without choosing
// winners.
std::set<std::string> digests(sqlite::Connection& conn) {
    std::set<std::string> out;
    auto st = conn.cached(DIGESTS_SQL);
    while (st->step()) out.insert(text_column(*st, 0));
    return out;
}

}  // namespace kelvorn::confirmations
