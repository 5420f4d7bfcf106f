// The map's answer: the located contacts a filter keeps, one station per call
// and grid.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/log/facets.hpp"
#include "desktop/log/firsts.hpp"
#include "desktop/log/log_filter.hpp"
#include "desktop/log/log_view.hpp"
#include "desktop/log/view_cells.hpp"
#include "json/json.hpp"
#include "rules/channel.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

// ---- the map -------------------------------------------------------------------------

json::Value map_rows(Desktop& desktop, const LogFilter& filter) {
    store::Store store = desktop.open();
    const std::shared_ptr<const LogCache> log = desktop.log(store);
    const std::shared_ptr<const CachedMarks> marks = cached_marks(desktop, *log, store);
    const std::shared_ptr<const Firsts> firsts = firsts_for(*log, filter);

    const std::shared_ptr<const MapStations> map = map_stations(*log);
    const MapStations::Layout& layout = *map->layout;

    const std::shared_ptr<const ContactColumn> column = contact_column(*log);
    // Each view is an allocation of its own, and a large log is nowhere in the
    // processor's cache: views read one by one are fetched some turns ahead.
    constexpr std::size_t AHEAD = 8;
    std::int32_t total = 0;
    std::int32_t unlocated = 0;
    FilterTest test(filter);
    const ViewList& views = *log->views;
    std::vector<std::uint8_t> shown(views.size(), 0);
    Facets counted;
    if (test.keeps_every_shown()) {
        // Every current contact is selected: the selection, the facet
        // choices and the facet menus' counts are read from the value's
        // column, without a contact, in one walk over it.
        const FacetWords choices(filter, *column->words);
        FacetTally tally(*column->words);
        for (std::size_t at = 0; at < views.size(); ++at) {
            const ContactColumn::Entry& e = column->at[at];
            if (!e.live) continue;
            const bool in_band = choices.in_band(e);
            const bool in_mode = choices.in_mode(e);
            const bool in_activity = choices.in_activity(e);
            tally.add(e, in_band, in_mode, in_activity);
            if (!in_band || !in_mode || !in_activity) continue;
            ++total;
            if (e.located)
                shown[at] = 1;
            else
                ++unlocated;
        }
        counted = tally.counted(store);
    } else {
        std::vector<const model::Qso*> current;
        // One walk in cache order: the selection, and which located contacts pass the facet choices.
        for (std::size_t at = 0; at < views.size(); ++at) {
            if (at + AHEAD < views.size()) __builtin_prefetch(views[at + AHEAD].get());
            const model::QsoView& view = *views[at];
            if (view.deleted || view.conflict) continue;
            const model::Qso* qso = view.qso();
            if (!test.keeps_shown(view, qso, firsts->table, marks->by_id) || !qso) continue;
            current.push_back(qso);
            if (!test.in_facets(*qso)) continue;
            ++total;
            if (qso->gridsquare.empty())
                ++unlocated;
            else
                shown[at] = 1;
        }
        counted = facets(store, filter, current);
    }

    // A station per located call and grid, in the order kept for this cache
    // value: tens of thousands of whole views, as the texts kept for them
    // instead of a tree of them.
    struct Station {
        std::uint32_t count = 0;
        std::uint32_t row_at = 0;
        std::uint32_t row_i = 0;  // the row's index in layout.order
        std::array<bool, rules::CHANNELS.size()> channels{};
    };
    std::vector<Station> in_order;
    in_order.reserve(layout.order.size());
    // By the starts' first bytes in the column; only equal ones read the texts.
    const auto starts_before = [&](std::uint32_t a, std::uint32_t b) {
        const ContactColumn::Entry& x = column->at[a];
        const ContactColumn::Entry& y = column->at[b];
        if (x.start_high != y.start_high) return x.start_high < y.start_high;
        if (x.start_low != y.start_low) return x.start_low < y.start_low;
        return views[a]->qso()->start_utc < views[b]->qso()->start_utc;
    };
    // The sources confirm through their own channels whatever the fields hold,
    // so a contact without fields asks them alone.
    static const model::Qso no_fields;
    bool open = false;
    // The order is by call, so positions come at random: a position's marks
    // are fetched ahead, the pointer first, then its list, and so is its
    // column entry when its station has more than one contact to compare.
    const std::size_t located = layout.order.size();
    for (std::size_t i = 0; i < located; ++i) {
        if (i + 2 * AHEAD < located) __builtin_prefetch(&marks->at[layout.order[i + 2 * AHEAD]]);
        if (i + AHEAD < located) {
            const std::uint32_t ahead = layout.order[i + AHEAD];
            if (const std::vector<std::string>* m = marks->at[ahead]) __builtin_prefetch(m);
            if (!layout.starts[i + AHEAD] || (i + AHEAD + 1 < located && !layout.starts[i + AHEAD + 1]))
                __builtin_prefetch(&column->at[ahead]);
        }
        if (layout.starts[i]) open = false;
        const std::uint32_t at = layout.order[i];
        if (!shown[at]) continue;
        if (!open) {
            in_order.push_back(Station{0, at, static_cast<std::uint32_t>(i), {}});
            open = true;
        }
        Station& g = in_order.back();
        // The latest contact is the station's row; of equal starts, the first
        // in cache order. Most stations have one contact, which is not read here.
        if (g.count > 0 && starts_before(g.row_at, at)) {
            g.row_at = at;
            g.row_i = static_cast<std::uint32_t>(i);
        }
        ++g.count;
        const std::span<const std::string> sources = marks->of(at);
        for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
            if (!g.channels[c] && ((map->order_channels[i] >> c & 1u) != 0 ||
                                   (!sources.empty() && rules::confirms(rules::CHANNELS[c], no_fields, sources))))
                g.channels[c] = true;
    }
    // The rows' texts are most of the answer (tens of megabytes in a large
    // log): they are not copied here but stand in the answer as the texts kept
    // for this cache value, copied once, into the text the page is sent.
    json::Written written;
    written.keep = map->texts;
    written.inserts.reserve(in_order.size());
    std::string& out = written.text;
    out.reserve(2 + 128 * in_order.size());
    out += '[';
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        const Station& g = in_order[i];
        if (out.size() > 1) out += ',';
        out += R"({"call":)";
        json::append_escaped(out, layout.order_call[g.row_i]);
        out += R"(,"channels":[)";
        bool first_channel = true;
        for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
            if (g.channels[c]) {
                if (!first_channel) out += ',';
                first_channel = false;
                json::append_escaped(out, rules::CHANNEL_NAMES[c]);
            }
        out += R"(],"count":)";
        out += std::to_string(g.count);
        out += R"(,"grid":)";
        json::append_escaped(out, layout.order_grid[g.row_i]);
        out += R"(,"row":)";
        if (const std::string_view text = map->order_text[g.row_i]; text.data())
            written.inserts.push_back({out.size(), text});
        else
            out += value_form_text(*views[g.row_at]);
        out += '}';
    }
    out += ']';
    json::Value stations(std::move(written));
    json::Value answer = json::Value::object();
    counted.put_into(answer);
    answer.set("stations", std::move(stations));
    answer.set("total", total);
    answer.set("unlocated", unlocated);
    json::sort_members(answer.as_object());
    return answer;
}

}  // namespace kelvorn::desktop
