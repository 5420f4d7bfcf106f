#include "eventlog/reads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "projection/graph.hpp"
#include "projection/parallel_map.hpp"
#include "projection/queries.hpp"
#include "projection/stream_map.hpp"
#include "store/each_row.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

bool carries_contact(const model::Change& change) {
    return change.kind() == model::ChangeKind::put || change.kind() == model::ChangeKind::restore;
}

const confirmations::Winners* entry_of(const std::map<base::Uuid, confirmations::Winners>& held,
                                       const base::Uuid& id) {
    auto found = held.find(id);
    return found == held.end() ? nullptr : &found->second;
}

}  // namespace

void confirm_view(model::QsoView& view, const confirmations::Winners* winners) {
    if (!winners) {
        view.stale.clear();
        return;
    }
    std::vector<std::string> stale;
    // A live view without variants has no current contact either.
    const model::Qso* current = view.qso();
    // The current contact's key, made at most once for the staleness and its
    // own overlay (the overlay changes no field the key is made of).
    std::optional<std::string> current_key;
    if (current) stale = confirmations::stale(*winners, *current, current_key);
    view.stale = std::move(stale);
    // Also for the trash and for conflicts: every variant shows its confirmations.
    for (model::Variant& variant : view.variants) {
        if (!carries_contact(variant.change)) continue;
        model::Qso& qso = *variant.change.qso();
        if (&qso == current) {
            confirmations::overlay(qso, winners, current_key);
        } else {
            std::optional<std::string> key;
            confirmations::overlay(qso, winners, key);
        }
    }
}

namespace {

constexpr std::size_t ROWS_CHUNK = 1024;

using IdOrder = std::vector<std::pair<base::Uuid, std::uint32_t>>;

struct ParseRows {
    std::vector<confirmations::Row> operator()(const confirmations::RowTexts& texts) const {
        return confirmations::parse_rows(texts);
    }
};
using RowsMap = projection::StreamMap<confirmations::RowTexts, ParseRows>;

// Every stored confirmation row as read so far: stepped on the thread that
// owns the connection, parsed on workers, collected by parsed_rows.
struct SteppedRows {
    std::unique_ptr<RowsMap> map;  // none when the rows fit in one chunk
    std::vector<confirmations::RowTexts> first;
    std::exception_ptr failed;  // met while stepping, raised after the rows before it
};

// Steps every stored row, handing them to workers as they come; a table that
// fits in one chunk starts no thread.
SteppedRows step_rows(sqlite::Connection& conn) {
    SteppedRows out;
    const std::size_t waiting = std::max<std::size_t>(projection::stream_workers(), 1);
    try {
        confirmations::read_row_texts(conn, ROWS_CHUNK, [&](confirmations::RowTexts&& texts) {
            if (!out.map && out.first.empty() && texts.size() < ROWS_CHUNK) {
                out.first.push_back(std::move(texts));
                return;
            }
            if (!out.map) out.map = std::make_unique<RowsMap>(projection::stream_workers(), ParseRows{});
            if (!out.first.empty()) out.map->push(std::move(out.first));
            out.first = {};
            std::vector<confirmations::RowTexts> one;
            one.push_back(std::move(texts));
            out.map->push_bounded(std::move(one), waiting);
        });
    } catch (...) {
        // Rows before the one that failed to read are checked first.
        out.failed = std::current_exception();
    }
    return out;
}

// The rows parsed, on any thread; the first row in row order that does not
// read throws, as one loop would.
std::vector<std::vector<confirmations::Row>> parsed_rows(SteppedRows stepped) {
    std::vector<std::vector<confirmations::Row>> rows;
    if (!stepped.map) {
        if (!stepped.first.empty()) rows.push_back(confirmations::parse_rows(stepped.first.front()));
    } else {
        std::vector<projection::Mapped<std::vector<confirmations::Row>>> parsed =
            stepped.map->finish(projection::no_progress);
        stepped.map.reset();
        for (const auto& list : parsed)
            if (!list.ok()) throw list.error();
        rows.reserve(parsed.size());
        for (auto& list : parsed) rows.push_back(std::move(list).value());
    }
    if (stepped.failed) std::rethrow_exception(stepped.failed);
    return rows;
}

std::vector<std::vector<confirmations::Row>> all_rows(sqlite::Connection& conn) {
    return parsed_rows(step_rows(conn));
}

// A whole log's rows, met by its views as each is parsed, on the parsing
// threads. Each contact's winners are taken by its first view; another view
// of the same id (a damaged log) is put aside, to get them again afterwards.
class WholeLog {
public:
    explicit WholeLog(std::vector<std::vector<confirmations::Row>> rows)
        : rows_(std::move(rows)), taken_(std::make_unique<std::atomic<bool>[]>(rows_.size())) {}

    void confirm(model::QsoView& view) {
        const std::size_t at = rows_.lower_bound(view.id);
        if (at == rows_.size() || rows_.contact(at) != view.id) {
            confirm_view(view, nullptr);
            return;
        }
        if (taken_[at].exchange(true)) {
            std::lock_guard lock(mutex_);
            again_.push_back(&view);
            return;
        }
        confirmations::Winners winners;
        rows_.take_winners(at, winners);
        confirm_view(view, &winners);
    }

    // The views put aside get their winners again, read one contact at a time;
    // once every view has been met.
    void confirm_again(sqlite::Connection& conn) {
        for (model::QsoView* view : again_) {
            const auto held = confirmations::held(conn, view->id);
            confirm_view(*view, entry_of(held, view->id));
        }
        again_.clear();
    }

private:
    confirmations::SortedRows rows_;
    std::unique_ptr<std::atomic<bool>[]> taken_;
    std::mutex mutex_;
    std::vector<model::QsoView*> again_;
};

// A whole log's rows read ahead of views still to be parsed: stepped on the
// calling thread, which owns the connection, then parsed and sorted on a
// thread of their own while the calling thread goes on reading the views. A
// view waits for them only when it is met, on the thread that parsed it.
class RowsAhead {
public:
    explicit RowsAhead(sqlite::Connection& conn)
        : stepped_(step_rows(conn)), finishing_(projection::beside([this] { finish(); })) {}
    RowsAhead(const RowsAhead&) = delete;
    RowsAhead& operator=(const RowsAhead&) = delete;

    // Rows that failed leave the view as parsed: their failure is raised by
    // log(), once the views' own failures have had their turn.
    void confirm(model::QsoView& view) {
        ready_.wait();
        if (log_) log_->confirm(view);
    }

    WholeLog& log() {
        ready_.wait();
        if (failed_) std::rethrow_exception(failed_);
        return *log_;
    }

private:
    void finish() {
        try {
            log_.emplace(parsed_rows(std::move(stepped_)));
        } catch (...) {
            failed_ = std::current_exception();
        }
        ready_.count_down();
    }

    SteppedRows stepped_;
    std::optional<WholeLog> log_;
    std::exception_ptr failed_;
    std::latch ready_{1};
    // Last, so it is joined before what it fills goes.
    std::jthread finishing_;
};

// The work done to each view of a whole log as it is parsed: its rows are
// read ahead into `whole`, and each view is confirmed from them.
projection::EachView confirmed_from(std::optional<RowsAhead>& whole, sqlite::Connection& conn) {
    whole.emplace(conn);
    return [&rows = *whole](model::QsoView& view) { rows.confirm(view); };
}

IdOrder id_order(const std::vector<std::shared_ptr<model::QsoView>>& views) {
    IdOrder by_id;
    by_id.reserve(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) by_id.emplace_back(views[i]->id, static_cast<std::uint32_t>(i));
    std::sort(by_id.begin(), by_id.end());
    return by_id;
}

}  // namespace

void Store::confirm_views(std::vector<model::QsoView>& views) {
    std::vector<model::QsoView*> pointers;
    pointers.reserve(views.size());
    for (model::QsoView& view : views) pointers.push_back(&view);
    confirm_pointed(pointers);
}

void Store::confirm_pointed(const std::vector<model::QsoView*>& views) {
    if (views.size() > CONFIRM_ONE_BY_ONE) {
        WholeLog log(all_rows(conn_));
        for (model::QsoView* view : views) log.confirm(*view);
        log.confirm_again(conn_);
        return;
    }
    std::map<base::Uuid, confirmations::Winners> held;
    for (const model::QsoView* view : views) {
        auto one = confirmations::held(conn_, view->id);
        auto found = one.find(view->id);
        if (found == one.end())
            held.erase(view->id);
        else
            held.insert_or_assign(view->id, std::move(found->second));
    }
    for (model::QsoView* view : views) confirm_view(*view, entry_of(held, view->id));
}

model::QsoView Store::raw_view(const base::Uuid& id) {
    std::optional<model::QsoView> view = get_json<model::QsoView>(conn_, Table::views, id.to_string());
    if (!view) throw Error(i18n::text("nie znaleziono QSO", "QSO not found"));
    return std::move(*view);
}

model::QsoView Store::view(const base::Uuid& id) {
    model::QsoView view = raw_view(id);
    const auto held = confirmations::held(conn_, id);
    confirm_view(view, entry_of(held, id));
    return view;
}

std::vector<model::QsoView> Store::views() {
    // Parsed row by row as SQLite steps: the texts of a whole log are never
    // held beside its views.
    std::vector<model::QsoView> all;
    each_json<model::QsoView>(conn_, Table::views, [&](model::QsoView& view) { all.push_back(std::move(view)); });
    confirm_views(all);
    return all;
}

std::vector<model::QsoView> Store::views_as_stored() {
    sqlite::Transaction read(conn_, sqlite::Begin::deferred);
    std::optional<RowsAhead> whole;
    const auto large = [&] { return confirmed_from(whole, conn_); };
    std::vector<model::QsoView> all;
    try {
        all = projection::every_view(conn_, large);
        if (whole) whole->log();
    } catch (const Error&) {
        // The first row that fails in stored order need not be the first by
        // id; reading again by id finds the one views() would have failed on.
        all = views();
        read.commit();
        return all;
    }
    if (whole) {
        whole->log().confirm_again(conn_);
    } else {
        confirm_views(all);
    }
    read.commit();
    return all;
}

std::map<base::Uuid, model::Qso> Store::trashed() {
    std::map<base::Uuid, model::Qso> out;
    // Only the rows of deleted contacts that are not in conflict: a trash page
    // must not parse and overlay the whole log to find them.
    // One read transaction: one committed state, and one lock for all the reads.
    sqlite::Transaction read(conn_, sqlite::Begin::deferred);
    std::vector<std::string> deleted;
    {
        sqlite::CachedStatement st = conn_.cached("SELECT id FROM views WHERE state = 1");
        while (st->step()) deleted.emplace_back(st->column_text(0));
    }
    for (const std::string& id_text : deleted) {
        const base::Uuid id = base::Uuid::parse(id_text);
        const model::Event* last = nullptr;
        // Only the events that carry a contact are parsed: the confirmations
        // and the deletion itself are most of a trashed contact's events.
        std::vector<model::SignedEvent> events;
        {
            sqlite::CachedStatement st = conn_.cached(
                "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest "
                "WHERE n.entity_id = ? AND n.stub = 0 AND n.kind IN ('put', 'restore')");
            st->bind_text(1, id_text);
            while (st->step()) events.push_back(model::signed_event_from_text(st->column_text(0)));
        }
        for (const model::SignedEvent& event : events) {
            const model::Event& e = event.body;
            if (!carries_contact(e.payload)) continue;
            // The later of equal (time, sequence) pairs wins.
            if (!last || std::pair(std::string_view(e.timestamp), e.sequence) >=
                             std::pair(std::string_view(last->timestamp), last->sequence))
                last = &e;
        }
        if (!last) continue;
        model::Qso qso = *last->payload.qso();
        const auto held = confirmations::held(conn_, id);
        confirmations::overlay(qso, entry_of(held, id));
        out.emplace(id, std::move(qso));
    }
    read.commit();
    return out;
}

Store::ChangedViews Store::views_since(std::int64_t since) {
    // The confirmations are read in the same read transaction as the views, so
    // that the answer is one committed state even while writers go on. A whole
    // log's rows are stepped before the rest of its views and sorted while
    // those are read; each view meets them as it is parsed, so that the rows
    // go while the views come.
    sqlite::Transaction read_all(conn_, sqlite::Begin::deferred);
    std::optional<RowsAhead> whole;
    const auto large = [&] { return confirmed_from(whole, conn_); };
    projection::ViewsSince read = projection::views_since(conn_, since, large);
    ChangedViews out{std::move(read.views), read.version, read.cursor, {}};
    if (whole) {
        whole->log().confirm_again(conn_);
        whole.reset();
        out.by_id = id_order(out.views);
    } else {
        std::vector<model::QsoView*> views;
        views.reserve(out.views.size());
        for (const std::shared_ptr<model::QsoView>& view : out.views) views.push_back(view.get());
        confirm_pointed(views);
    }
    read_all.commit();
    return out;
}

}  // namespace kelvorn::store
