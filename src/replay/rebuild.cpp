#include "replay/rebuild.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <system_error>
#include <thread>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "projection/buckets.hpp"
#include "projection/derive.hpp"
#include "projection/graph.hpp"
#include "projection/parallel_map.hpp"
#include "projection/queries.hpp"
#include "replay/replay.hpp"
#include "store/bundle.hpp"
#include "store/schema.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

namespace {

constexpr std::size_t PROGRESS_STEP = 1024;

// Whatever record type the bundle keeps a list as, the stored rows are read
// with its strict reader, so a damaged row fails the rebuild.
template <class T>
void load(std::vector<T>& out, sqlite::Connection& conn, store::Table table) {
    out = store::all_json<T>(conn, table);
}

// Every record the replay reads: the events with their digests (worked out
// while the rows are read), then the other lists. Presets, settings and routes
// are not replayed; nor are links, claims and proofs, whose number alone is
// bounded here as a bundle's is. Their rows are judged by their own readers
// wherever they are read, so a damaged one fails that reading, not the
// rebuild of the log.
store::Bundle gather(sqlite::Connection& conn, std::vector<std::string>& digests,
                     const std::function<void()>& meanwhile) {
    store::Bundle bundle;
    DigestedEvents read = load_digested_events(conn, meanwhile);
    bundle.events = std::move(read.events);
    digests = std::move(read.digests);
    load(bundle.grants, conn, store::Table::grants);
    load(bundle.revocations, conn, store::Table::revocations);
    load(bundle.packs, conn, store::Table::packs);
    for (const store::Table table :
         {store::Table::links, store::Table::claims, store::Table::peer_claims, store::Table::proofs}) {
        sqlite::Statement st =
            conn.prepare(fmt::format("SELECT count(*) FROM {}", store::table_name(table).view()));
        st.step();
        if (static_cast<std::uint64_t>(st.column_int64(0)) > store::collection_limit(table).value_or(0))
            throw kelvorn::fault("prototype collection limit exceeded");
    }
    return bundle;
}

// The tables are written while the signatures are still being verified, so
// the stage "verify" goes on being reported, from this thread, until every
// signature is checked; the save steps reached meanwhile are held and told
// after it, so the caller hears the two stages in order. They are held, too,
// until the total is known: it counts the views, which are derived while the
// node rows are written.
class Saving {
public:
    Saving(const store::Progress& progress, store::Replay& replay) : progress_(progress), replay_(replay) {}

    bool knows_total() const noexcept { return total_ != 0; }
    void total(std::size_t total) {
        total_ = total + 1;
        release();
    }

    void operator()(std::size_t done) {
        if (!verified_ && !replay_.verifying()) verified();
        if (verified_ && held_.empty() && knows_total()) {
            progress_(store::Stage::save, done, total_ - 1);
            return;
        }
        if (!verified_) {
            const std::size_t checked = replay_.verified();
            if (checked != told_) progress_(store::Stage::verify, checked, replay_.size());
            told_ = checked;
        }
        held_.push_back(done);
    }

    // Waits for the last signatures; a bad one throws.
    void finish() {
        if (!verified_) verified();
    }

private:
    void verified() {
        replay_.finish();
        verified_ = true;
        release();
    }
    void release() {
        if (!verified_ || !knows_total()) return;
        for (const std::size_t done : held_) progress_(store::Stage::save, done, total_ - 1);
        held_.clear();
    }

    const store::Progress& progress_;
    store::Replay& replay_;
    bool verified_ = false;
    std::size_t told_ = 0;
    std::size_t total_ = 0;  // one more than the total, once known
    std::vector<std::size_t> held_;
};

// A rebuild dirties every page of the derived tables; a cache that holds them
// saves writing pages out and reading them back before the commit. Restored
// afterwards, which gives the memory back.
class LargerCache {
public:
    static constexpr std::int64_t KIB = 262144;

    explicit LargerCache(sqlite::Connection& conn) : conn_(conn) {
        {
            sqlite::Statement st = conn_.prepare("PRAGMA cache_size");
            if (st.step()) before_ = st.column_int64(0);
        }
        if (before_ < 0 && -before_ >= KIB) return;
        conn_.execute(fmt::format("PRAGMA cache_size=-{}", KIB));
        changed_ = true;
    }
    ~LargerCache() {
        if (!changed_) return;
        try {
            conn_.execute(fmt::format("PRAGMA cache_size={}", before_));
        } catch (const Error&) {
            // Only the memory is not given back early; the connection works on.
        }
    }
    LargerCache(const LargerCache&) = delete;
    LargerCache& operator=(const LargerCache&) = delete;

private:
    sqlite::Connection& conn_;
    std::int64_t before_ = 0;
    bool changed_ = false;
};

// A record may write its contact's id in any of the UUID forms, so ids are
// compared as UUIDs; a value that is no UUID names no erased contact.
bool names_erased(std::string_view text, const std::set<base::Uuid>& erased) {
    try {
        return erased.contains(base::Uuid::parse(text));
    } catch (const Error&) {
        return false;
    }
}

std::size_t forget_in(sqlite::Connection& conn, store::Table table, std::string_view path,
                      const std::set<base::Uuid>& erased) {
    const std::string_view name = store::table_name(table).view();
    std::vector<std::string> ids;
    {
        sqlite::Statement st = conn.prepare(fmt::format("SELECT id, json_extract(json, ?1) FROM {}", name));
        st.bind_text(1, path);
        while (st.step()) {
            const sqlite::Type type = st.column_type(1);
            if (type == sqlite::Type::null) continue;
            if (type != sqlite::Type::text)
                throw kelvorn::fault(fmt::format("the contact of {} row {} is not text", name, st.column_text(0)));
            if (names_erased(st.column_text(1), erased)) ids.emplace_back(st.column_text(0));
        }
    }
    std::size_t count = 0;
    sqlite::Statement del = conn.prepare(fmt::format("DELETE FROM {} WHERE id=?", name));
    for (const std::string& id : ids) {
        del.bind_text(1, id);
        count += static_cast<std::size_t>(del.run());
    }
    return count;
}

}  // namespace

std::size_t forget_purged(sqlite::Connection& conn) {
    std::set<base::Uuid> erased;
    {
        sqlite::CachedStatement st =
            conn.cached("SELECT DISTINCT entity_id FROM nodes WHERE kind='purge' AND valid=1 AND refused=0");
        while (st->step()) erased.insert(base::Uuid::parse(st->column_text(0)));
    }
    if (erased.empty()) return 0;
    // Claims received from peers are theirs to keep or drop.
    return forget_in(conn, store::Table::claims, "$.qso_id", erased) +
           forget_in(conn, store::Table::proofs, "$.body.qso_id", erased);
}

namespace {

// What the full rebuild writes beside the node rows, worked out on a thread of
// its own while the node rows are written.
struct Derived {
    store::Projection* result;
    std::vector<Mapped<ViewRow>> rows;
    std::size_t views = 0;
    // Set last: then the views may be counted from the writing thread.
    std::atomic<bool> ready{false};
};

void derive(store::Replay& replay, Derived& derived) {
    replay.project_views(*derived.result);
    // On this thread alone: the node rows are being written meanwhile, and the
    // signatures verified, on every other processor.
    derived.rows = parallel_map_on(1, std::span<const model::QsoView>(derived.result->views),
                                   [](const model::QsoView& view) { return view_row(view); }, no_progress);
    derived.views = derived.rows.size();
    // The rows say all the views said.
    std::vector<model::QsoView>().swap(derived.result->views);
    derived.ready.store(true, std::memory_order_release);
}

// Empties the tables the rebuild fills again. Rows in apply order would land
// at random places in most node indexes; an index made over the filled table
// sorts its keys once, which costs far less, so they are dropped here unless a
// caller part-way through reading rows needs the schema kept as it is. Whether
// they were dropped is returned.
bool empty_derived(sqlite::Connection& conn) {
    conn.execute("DELETE FROM nodes");
    const bool remake_indexes = !conn.reading();
    if (remake_indexes)
        for (const store::NodeIndex& index : store::node_indexes())
            conn.execute(fmt::format("DROP INDEX IF EXISTS {}", index.name));
    conn.execute("DELETE FROM confirmations");
    conn.execute("DELETE FROM views");
    return remake_indexes;
}

std::size_t write_nodes(sqlite::Connection& conn, const store::Projection& result, const Derived& derived,
                        bool remake_indexes, Saving& saving) {
    std::size_t count = 0;
    {
        sqlite::CachedStatement st = conn.cached("DELETE FROM events WHERE id=?");
        for (const std::string& digest : result.erased_events) {
            st->bind_text(1, digest);
            count += static_cast<std::size_t>(st->run());
        }
    }

    const std::size_t n = result.nodes.size();
    std::optional<NodeInserter> inserter(std::in_place, conn);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % PROGRESS_STEP == 0) {
            if (!saving.knows_total() && derived.ready.load(std::memory_order_acquire))
                saving.total(n + derived.views);
            saving(i);
        }
        const NodeRow& row = result.nodes[i];
        // The graph keeps an erased event as a stub, so chains and parents
        // stay whole once its content is gone.
        if (result.erased_events.contains(row.digest)) {
            NodeRow stub = row;
            stub.stub = true;
            inserter->insert(stub, static_cast<std::int64_t>(i) + 1);
        } else {
            inserter->insert(row, static_cast<std::int64_t>(i) + 1);
        }
    }
    // Given back before the schema changes under it.
    inserter.reset();
    if (remake_indexes)
        for (const store::NodeIndex& index : store::node_indexes()) conn.execute(index.create);
    return count + forget_purged(conn);
}

void write_views(sqlite::Connection& conn, const Derived& derived, std::size_t n, Saving& saving) {
    const store::Projection& result = *derived.result;
    for (const store::ConfirmationRow& c : result.confirmations)
        confirmations::keep(conn, c.digest, c.qso, c.timestamp, c.device, c.confirmation);

    const std::size_t total = n + derived.rows.size();
    if (!saving.knows_total()) saving.total(total);
    const std::int64_t change = next_change(conn);
    for (std::size_t j = 0; j < derived.rows.size(); ++j) {
        if (j % PROGRESS_STEP == 0) saving(n + j);
        if (!derived.rows[j].ok()) throw derived.rows[j].error();
        const ViewRow& row = derived.rows[j].value();
        sqlite::CachedStatement st =
            conn.cached("INSERT INTO views(id,json,digest,state,changed) VALUES (?,?,?,?,?)");
        st->bind_text(1, row.id).bind_text(2, row.json).bind_text(3, row.digest);
        st->bind_int64(4, row.state).bind_int64(5, change);
        st->run();
    }
    saving(total);

    all_stale(conn);
    touch(conn);
}

// Runs `derive` on a thread of its own; on this one when none can be had.
// The thread then lets go of the graph, which nobody waits for.
class Deriving {
public:
    Deriving(store::Replay& replay, Derived& derived) : replay_(replay), derived_(derived) {
        try {
            thread_ = std::jthread([this] {
                run();
                replay_.release();
            });
        } catch (const std::system_error&) {
            run();
        }
    }
    // Until the rows are derived; the thread's failure, if any, thrown here.
    void wait() {
        std::unique_lock lock(mutex_);
        derived_cv_.wait(lock, [this] { return done_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    // For a caller that already has a failure of its own to report.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() noexcept {
        std::exception_ptr failure;
        try {
            derive(replay_, derived_);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            failure_ = failure;
            done_ = true;
        }
        derived_cv_.notify_all();
    }

    store::Replay& replay_;
    Derived& derived_;
    std::mutex mutex_;
    std::condition_variable derived_cv_;
    bool done_ = false;
    std::exception_ptr failure_;
    std::jthread thread_;  // last: joined before the rest goes
};

// Large lists freed on a thread of their own; on this one when none can be had.
template <class... Lists>
void drop(std::optional<std::jthread>& thread, Lists&&... lists) {
    auto spent = std::make_unique<std::tuple<std::decay_t<Lists>...>>(std::move(lists)...);
    try {
        thread.emplace([spent = std::move(spent)]() mutable { spent.reset(); });
    } catch (const std::system_error&) {
    }
}

}  // namespace

std::size_t rebuild(sqlite::Connection& conn, const model::Context& context, const store::Progress& given) {
    const store::Progress progress = given ? given : store::Progress(store::quiet);
    // Joined last, once everything else here is gone.
    std::optional<std::jthread> dropping;
    // The tables are written while the replay runs (emptied while the events
    // are parsed, filled while the last signatures are verified): in a
    // savepoint of their own, so a refusal found meanwhile leaves them as they
    // were even before the caller rolls back. The larger cache starts with the
    // emptying; the event rows before it are read only once.
    std::optional<LargerCache> cache;
    sqlite::Transaction written(conn);
    bool remake_indexes = false;
    std::vector<std::string> digests;
    store::Bundle bundle = gather(conn, digests, [&conn, &cache, &remake_indexes] {
        cache.emplace(conn);
        remake_indexes = empty_derived(conn);
    });
    store::Replay replay(context, bundle, std::move(digests), progress);
    store::Projection result;
    replay.project_nodes(result);

    Saving saving(progress, replay);
    std::size_t count = 0;
    Derived derived{&result, {}};
    try {
        Deriving deriving(replay, derived);
        try {
            count = write_nodes(conn, result, derived, remake_indexes, saving);
        } catch (...) {
            deriving.join();
            throw;
        }
        deriving.wait();
        saving.finish();
        // The events and the node rows are spent: they are let go on a thread
        // of their own while the views are written.
        const std::size_t nodes = result.nodes.size();
        drop(dropping, std::move(bundle.events), std::move(result.nodes));
        write_views(conn, derived, nodes, saving);
    } catch (const Error&) {
        // The replay's own refusal comes first.
        saving.finish();
        throw;
    }
    saving.finish();
    written.commit();
    return count;
}

void register_rebuild() {
    store::set_projection_rebuild([](sqlite::Connection& conn, const model::Context& context) {
        rebuild(conn, context, store::quiet);
    });
}

}  // namespace kelvorn::projection
