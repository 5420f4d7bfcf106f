/*
 * Answers the list, statistics, totals and vocabulary commands as JSON. The first three open the
 * store, take one shared value of the log cache from the facade and derive marks, firsts or the
 * contact column from that same value, so that the parts of an answer agree with each other. The
 * list and the statistics put the contacts through a FilterTest; the list then counts facets,
 * narrows by them, sorts and cuts out a page. The totals skip the filter and count over the
 * column's numbers, while the vocabulary comes from the band tables alone.
 */
#include "desktop/log/log_view.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "bands/bands.hpp"
#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log/facets.hpp"
#include "desktop/log/firsts.hpp"
#include "desktop/log/log_filter.hpp"
#include "desktop/log/view_cells.hpp"
#include "json/json.hpp"
#include "model/validate.hpp"
#include "rules/channel.hpp"
#include "statistics/statistics.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {


// A conflict outranks a deletion, so a view belongs to exactly one page: one that is both deleted
// and in conflict shows under conflicts and not in the trash. The last return covers a value
// outside the enumeration.
bool on_page(const model::QsoView& view, LogPage page) {
    switch (page) {
        case LogPage::active: return !view.deleted && !view.conflict;
        case LogPage::trash: return view.deleted && !view.conflict;
        case LogPage::conflicts: return view.conflict;
    }
    return false;
}

json::Value marks_value(const std::vector<std::string>& marks) {
    json::Value out = json::Value::array();
    for (const std::string& m : marks) out.push(m);
    return out;
}

// A total and today's count under a text key.
using Tally = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>, TextHash, std::equal_to<>>;

// The table hashes and compares string views directly, so a std::string is built only for a key
// not met before. Counts add up: {5, 1} and then {2, 0} under one key leave {7, 1}.
void tally(Tally& t, std::string_view key, std::pair<std::uint64_t, std::uint64_t> counts) {
    auto it = t.find(key);
    if (it == t.end()) it = t.emplace(std::string(key), std::pair<std::uint64_t, std::uint64_t>{0, 0}).first;
    it->second.first += counts.first;
    it->second.second += counts.second;
}

// Whether a column entry's start begins with a text of at most sixteen bytes,
// told from the entry's numbers alone.
class StartPrefix {
public:
    explicit StartPrefix(std::string_view prefix)
        : size_(prefix.size()), high_(leading_word(prefix)), low_(leading_word(prefix, 8)) {}

    // Compares whole words instead of characters. The shift drops the bytes beyond the prefix: for
    // a date of ten bytes, start_high must match in full, and 128 - 80 = 48 leaves the top two
    // bytes of start_low to compare. An empty prefix is answered before the shift, since shifting
    // a 64-bit word by 64 is undefined.
    bool begins(const ContactColumn::Entry& e) const {
        if (e.start_size < size_) return false;
        if (size_ <= 8) return size_ == 0 || (e.start_high ^ high_) >> (64 - 8 * size_) == 0;
        if (e.start_high != high_) return false;
        return size_ == 16 || (e.start_low ^ low_) >> (128 - 8 * size_) == 0;
    }

private:
    std::size_t size_;
    std::uint64_t high_, low_;
};

json::Value tally_list(const Tally& t, std::string_view name) {
    // Pointers to the table's own entries are sorted, which copies no text and replaces the hash
    // table's unspecified order with byte order. An empty name gets no row, so the rows' totals
    // can add up to less than the overall total.
    std::vector<const Tally::value_type*> entries;
    for (const auto& entry : t)
        if (!entry.first.empty()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    json::Value out = json::Value::array();
    for (const auto* e : entries) {
        json::Value row = json::Value::object();
        row.set(std::string(name), e->first);
        row.set("today", e->second.second);
        row.set("total", e->second.first);
        json::sort_members(row.as_object());
        out.push(std::move(row));
    }
    return out;
}

// The text in the asked case, without a copy when it already is (as almost
// every band and mode is).
std::string_view in_case(std::string_view text, bool upper, std::string& buffer) {
    // The first letter of the case that has to change. Asked for upper case, "SSB" comes back as
    // the given view, while "Ssb" stops at its first small letter and is converted. A byte from
    // 0x80 up also goes to the Unicode conversion, as its case cannot be told here. The result
    // points into either the text or the buffer, so it holds only until the buffer is used again.
    const char from = upper ? 'a' : 'A';
    bool plain = true;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= from && c <= from + 25)) {
            plain = false;
            break;
        }
    if (plain) return text;
    if (upper)
        unicode::to_upper_into(text, buffer);
    else
        unicode::to_lower_into(text, buffer);
    return buffer;
}

}  // namespace

std::string utc_today(Desktop& desktop) {
    // The first ten characters of the formatted time are the date.
    return base::format_utc_millis(desktop.clock().now_unix_millis()).substr(0, 10);
}

// ---- the contact list --------------------------------------------------------------

json::Value rows(Desktop& desktop, const RowsRequest& request) {
    const LogFilter& filter = request.filter;
    store::Store store = desktop.open();
    // Holding this pointer keeps alive the views that Kept and Key refer to until the answer is
    // built.
    const std::shared_ptr<const LogCache> log = desktop.log(store);
    const std::shared_ptr<const CachedMarks> cell = cached_marks(desktop, *log, store);
    const qrz::Marks& marks = cell->by_id;
    std::map<base::Uuid, model::Qso> remembered;
    // Filled for the trash page and left empty for the others. Kept and the sort keys point into
    // this map, so it must outlive them and stay unchanged once the selection starts.
    if (request.page == LogPage::trash) remembered = store.trashed();
    const std::shared_ptr<const Firsts> firsts = log->firsts();

    struct Kept {
        const model::QsoView* view;
        const model::Qso* shown;
    };
    std::vector<Kept> selected;
    FilterTest test(filter);
    for (const auto& holder : *log->views) {
        const model::QsoView& view = *holder;
        if (!on_page(view, request.page)) continue;
        const model::Qso* shown = view.qso();
        if (!shown) {  // only the trash page remembers contents
            const auto it = remembered.find(view.id);
            if (it != remembered.end()) shown = &it->second;
        }
        if (test.keeps_shown(view, shown, firsts->table, marks)) selected.push_back(Kept{&view, shown});
    }

    std::vector<const model::Qso*> shown_qsos;
    shown_qsos.reserve(selected.size());
    for (const Kept& k : selected)
        if (k.shown) shown_qsos.push_back(k.shown);
    // Counted before in_facets narrows the selection, so contacts outside the chosen facets still
    // take part. Contacts without contents cannot be counted here.
    const Facets counted = facets(store, filter, shown_qsos);

    std::vector<Kept> kept;
    kept.reserve(selected.size());
    // A view without contents has nothing to hold against a facet and stays in, so the total can
    // be larger than the number of contacts the facets were counted from.
    for (const Kept& k : selected)
        if (!k.shown || test.in_facets(*k.shown)) kept.push_back(k);
    const std::uint64_t total = kept.size();

    // The sort texts point into the stored contacts, except the lower-cased bands.
    std::vector<std::string> bands_lowered;
    // Sized in full before the keys take views of these strings; growing the vector later could
    // move the texts and leave the views dangling.
    if (request.sort == SortBy::band) {
        bands_lowered.resize(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i].shown) bands_lowered[i] = unicode::to_lower(kept[i].shown->band);
    }
    struct Key {
        bool missing;
        std::string_view text;
        const model::QsoView* view;
    };
    std::vector<Key> keys;
    keys.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const model::Qso* q = kept[i].shown;
        std::string_view text;
        if (q) switch (request.sort) {
                case SortBy::time: text = q->start_utc; break;
                case SortBy::call: text = q->call; break;
                case SortBy::mode: text = q->mode; break;
                case SortBy::band: text = bands_lowered[i]; break;
            }
        keys.push_back(Key{q == nullptr, text, kept[i].view});
    }
    // Contacts without contents come after the others, then the sort text decides, then the id.
    // The id matters because partial_sort is not stable: without it, contacts with equal texts
    // could change places between two requests and show up on two pages or on none.
    const auto before = [](const Key& a, const Key& b) {
        if (a.missing != b.missing) return !a.missing;
        if (const int c = a.text.compare(b.text); c != 0) return c < 0;
        return a.view->id < b.view->id;
    };
    // Only the page is needed in order: sort just far enough to reach its end.
    const std::uint64_t wanted = std::min(request.limit, ROWS_PAGE_MAX);
    // Both ends are held within the total, so a huge offset or limit can neither overflow nor run
    // past the keys. With 3200 contacts, offset 2500 and limit 5000, wanted is 1000, count is 700
    // and end is 3200. Offset 4000 gives first 3200 and an empty page, still with the full total.
    const std::uint64_t first = std::min(request.offset, total);
    const std::uint64_t count = std::min(wanted, total - first);
    const std::size_t end = static_cast<std::size_t>(first + count);  // first + count <= total
    if (request.descending) {
        // Swapping the arguments turns the whole order round, ids included, and puts contacts
        // without contents first.
        const auto after = [&](const Key& a, const Key& b) { return before(b, a); };
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end(), after);
    } else {
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end(), before);
    }

    json::Value rows = json::Value::array();
    json::Value news = json::Value::object();
    json::Value confirmations = json::Value::object();
    json::Value kept_contents = json::Value::object();
    // The side maps cover this page's ids alone, and an id without news, marks or remembered
    // contents is left out of the map concerned.
    for (std::size_t i = static_cast<std::size_t>(first); i < end; ++i) {
        const model::QsoView& view = *keys[i].view;
        rows.push(json::to_value(view));
        const std::string id = view.id.to_string();
        if (const auto it = firsts->table.find(view.id); it != firsts->table.end())
            news.set(id, marks_value(it->second));
        if (const auto it = marks.find(view.id); it != marks.end()) confirmations.set(id, marks_value(it->second));
        if (const auto it = remembered.find(view.id); it != remembered.end())
            kept_contents.set(id, json::to_value(it->second));
    }
    // The ids were added in page order, which follows the chosen sort, so the keys still have to
    // be put in byte order.
    for (json::Value* map : {&news, &confirmations, &kept_contents}) json::sort_members(map->as_object());

    json::Value answer = json::Value::object();
    counted.put_into(answer);
    answer.set("confirmations", std::move(confirmations));
    answer.set("news", std::move(news));
    answer.set("remembered", std::move(kept_contents));
    answer.set("rows", std::move(rows));
    answer.set("total", total);
    json::sort_members(answer.as_object());
    return answer;
}

// ---- statistics and totals -------------------------------------------------------------

json::Value statistics(Desktop& desktop, const LogFilter& filter) {
    store::Store store = desktop.open();
    const std::shared_ptr<const LogCache> log = desktop.log(store);
    const std::shared_ptr<const CachedMarks> marks = cached_marks(desktop, *log, store);
    const std::shared_ptr<const Firsts> firsts = firsts_for(*log, filter);
    const std::string today = utc_today(desktop);
    const operating::Operating operating = store.operating();

    FilterTest test(filter);
    std::vector<statistics::Contact> contacts;
    const ViewList& views = *log->views;
    contacts.reserve(views.size());
    // Walked by position because marks->of takes the place of a view in this same list; views that
    // are skipped must still advance it.
    for (std::size_t at = 0; at < views.size(); ++at) {
        const model::QsoView& view = *views[at];
        if (view.deleted || view.conflict) continue;
        const model::Qso* qso = view.qso();
        if (!qso || !test.keeps(view, firsts->table, marks->by_id)) continue;
        contacts.push_back(statistics::Contact{*qso, marks->of(at)});
    }
    // Cut from fixed places in the date: "2024-05-07" gives year 2024, month 5 and day 7.
    // std::stoi reads decimal, so a leading zero does no harm.
    statistics::Date date;
    date.year = std::stoi(today.substr(0, 4));
    date.month = static_cast<unsigned>(std::stoi(today.substr(5, 2)));
    date.day = static_cast<unsigned>(std::stoi(today.substr(8, 2)));
    return json::to_value(
        statistics::compute(contacts, operating.my_gridsquare, date));
}

json::Value log_stats(Desktop& desktop) {
    const std::string today = utc_today(desktop);
    // Ten bytes (utc_today cuts it so), within the sixteen the column tells.
    std::shared_ptr<const LogCache> log;
    {
        // The store is closed at the end of this block; counting needs only the shared log value,
        // which outlives it.
        store::Store store = desktop.open();
        log = desktop.log(store);
    }
    // Over the value's column: each contact is a few numbers in one array, and
    // only the few distinct bands and modes are read as texts, at the end.
    const std::shared_ptr<const ContactColumn> column = contact_column(*log);
    const ContactColumn::Words& words = *column->words;
    std::uint64_t total = 0;
    std::uint64_t of_today = 0;
    using Counts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // total and today's, by word
    // An entry's band and mode are positions in the word lists, so these vectors need one slot for
    // every word.
    Counts band_counts(words.bands.size()), mode_counts(words.modes.size());
    const StartPrefix today_prefix(today);
    for (const ContactColumn::Entry& e : column->at) {
        if (!e.live) continue;
        // The flag is added as 0 or 1 below, which spares a branch for each contact.
        const bool is_today = today_prefix.begins(e);
        ++total;
        of_today += is_today;
        ++band_counts[e.band].first;
        band_counts[e.band].second += is_today;
        ++mode_counts[e.mode].first;
        mode_counts[e.mode].second += is_today;
    }
    Tally bands, modes;
    std::string key;
    // Different spellings of a word meet under one key here: "20m" with {5, 1} and "20M" with {2,
    // 0} become "20m" with {7, 1}. Words without a live contact are passed over. The buffer is
    // shared between rounds, which works because tally copies the key whenever it adds one.
    const auto merge = [&](Tally& t, const Counts& counts, const std::vector<std::string>& texts, bool upper) {
        for (std::size_t i = 0; i < counts.size(); ++i)
            if (counts[i].first > 0) tally(t, in_case(texts[i], upper, key), counts[i]);
    };
    merge(bands, band_counts, words.bands, false);
    merge(modes, mode_counts, words.modes, true);
    json::Value answer = json::Value::object();
    answer.set("bands", tally_list(bands, "band"));
    answer.set("modes", tally_list(modes, "mode"));
    answer.set("today", of_today);
    answer.set("total", total);
    return answer;
}

json::Value vocabulary() {
    json::Value band_rows = json::Value::array();
    for (const bands::Band& b : bands::table()) band_rows.push(json::to_value(b));
    json::Value modes = json::Value::array();
    // An ordered map, so that the submode object gets its keys in byte order, while the mode list
    // keeps the order of the table. Modes without submodes have no key in it.
    std::map<std::string_view, json::Value> submodes;
    for (const std::string_view mode : bands::modes()) {
        modes.push(mode);
        const auto list = bands::submodes(mode);
        if (list.empty()) continue;
        json::Value names = json::Value::array();
        for (const std::string_view s : list) names.push(s);
        submodes.insert_or_assign(mode, std::move(names));
    }
    json::Value submode_map = json::Value::object();
    for (auto& [mode, list] : submodes) submode_map.set(std::string(mode), std::move(list));
    json::Value lower = json::Value::array();
    for (const std::string_view b : bands::lower_sideband_bands()) lower.push(b);
    json::Value answer = json::Value::object();
    answer.set("bands", std::move(band_rows));
    answer.set("lower_sideband_bands", std::move(lower));
    answer.set("modes", std::move(modes));
    answer.set("submodes", std::move(submode_map));
    return answer;
}

}  // namespace kelvorn::desktop
