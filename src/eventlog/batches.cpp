#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "eventlog/apply.hpp"
#include "eventlog/plan.hpp"
#include "eventlog/writer.hpp"
#include "projection/chain.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

// Progress is reported every this many items while signing, not per item.
constexpr std::size_t SIGN_STEP = 256;

void signing(const Progress& progress, std::size_t done, std::size_t total) {
    if (progress) progress(Stage::sign, done, total);
}

void check_room(std::int64_t nodes, std::size_t more) {
    if (nodes + static_cast<std::int64_t>(more) > log_event_limit()) throw Error(std::string(LOG_FULL));
}

void project(sqlite::Connection& conn, const model::Context& context, projection::Chain& chain,
             const Progress& progress) {
    const projection::Applied applied =
        projection::apply_prepared(conn, context, chain.take_events(), true, false, progress);
    if (!applied.pending.empty()) throw kelvorn::fault(std::string(MISSING_PREVIOUS));
}

// A large batch adds entries at random places to every index keyed by an id
// or a digest (events, nodes, views, confirmations). Once those indexes
// outgrow the page cache, pages are written out to the log in mid-transaction
// and read back from it again and again, so the time grows faster than the
// batch. While the batch is projected the cache is widened by about the index
// bytes its events add, which the batch itself holds several times over in
// memory already; the connection's own size comes back afterwards. The
// guard is made before the transaction, so that the transaction ends first.
constexpr std::size_t EVENTS_PER_CACHE_KIB = 2;

// The cache a large batch of confirmations is given, per event. Such a batch
// adds entries at random places to the digest and id indexes of the events,
// nodes and confirmations and rewrites a view row per contact, so it dirties
// pages across the whole of those indexes as well as its own rows: about 3 KiB
// per event was measured for a batch over half of a log of 50,000 and of
// 100,000 contacts. Pages spilled to the log before the commit are dirtied
// again and written twice.
constexpr std::size_t CONFIRM_CACHE_KIB = 4;

// What a batch of new contacts is planned for before it is signed: a contact
// event, and about as often a confirmation event beside it.
constexpr std::size_t EVENTS_PER_CONTACT = 2;
// The write-ahead log a batch in steps may grow to before it is copied back:
// 256 MiB of 4 KiB pages, as a sync session lets it.
constexpr std::int64_t STEPS_CHECKPOINT_PAGES = 65536;

// The shares of a step's time its stages take (signing, checking the
// order, saving), as measured for a large batch; they turn a step's own
// reports into contacts done over the whole batch.
constexpr double SIGN_SHARE = 0.55, VERIFY_SHARE = 0.05;

// A step's reports as the whole batch's: `from` contacts before it, `size` in it.
Progress whole_batch(const Progress& progress, std::size_t from, std::size_t size, std::size_t total) {
    if (!progress) return store::quiet;
    return [&progress, from, size, total](Stage stage, std::size_t done, std::size_t of) {
        const double part = of == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(of);
        double share = 1.0;
        switch (stage) {
            case Stage::sign: share = SIGN_SHARE * part; break;
            case Stage::verify: share = SIGN_SHARE + VERIFY_SHARE * part; break;
            case Stage::save:
            case Stage::write: share = SIGN_SHARE + VERIFY_SHARE + (1 - SIGN_SHARE - VERIFY_SHARE) * part; break;
        }
        progress(Stage::write, from + static_cast<std::size_t>(share * static_cast<double>(size)), total);
    };
}

// A batch in steps: the items a step takes, the events that must fit before
// the first step (its items alone not fitting, nothing is written), and the
// page cache the whole batch wants.
struct StepsShape {
    std::size_t step = 1;  // items
    std::size_t room = 0;
    std::int64_t cache_kib = 0;
};

StepsShape contacts_shape(std::size_t n, const BatchSteps& steps) {
    return StepsShape{steps.contacts, n, static_cast<std::int64_t>(n * EVENTS_PER_CONTACT / EVENTS_PER_CACHE_KIB)};
}

// `write(from, size, reports)` over items [0, n): at once when they fit in a
// step, else a step at a time. The steps share one write transaction until a
// writer of this process waits for the lock (the entry logging a contact):
// then the transaction commits after the step that runs, the waiting writers
// take their turn, and the next step begins a new one. Committing every step
// would write the leaves each step dirties across every index again at every
// commit. A step that fails after others were committed throws PartWritten;
// the steps since the last commit are undone with it.
template <class Write>
void in_steps(sqlite::Connection& conn, std::size_t n, const Progress& progress, const StepsShape& shape,
              const Write& write) {
    const std::size_t step = std::max<std::size_t>(1, shape.step);
    if (n <= step) {
        if (n > 0) write(0, n, progress);
        return;
    }
    check_room(node_count(conn), shape.room);
    // A cache as wide as the batch alone would want keeps the leaves the steps
    // dirty, and a longer write-ahead log copies the latest of each back into
    // the database once in many commits instead of at every one. Both come
    // back when the batch ends.
    const sqlite::RaisedSetting cache(conn, sqlite::Setting::cache_kib, shape.cache_kib);
    const sqlite::RaisedSetting checkpoint(conn, sqlite::Setting::autocheckpoint_pages, STEPS_CHECKPOINT_PAGES);
    std::optional<sqlite::Transaction> open;
    std::size_t committed = 0;
    for (std::size_t from = 0; from < n;) {
        const std::size_t size = std::min(step, n - from);
        try {
            if (!open) {
                // The lock was let go: those that waited for it go first.
                if (from > 0) sqlite::give_way(conn);
                open.emplace(conn, sqlite::Begin::immediate);
            }
            write(from, size, whole_batch(progress, from, size, n));
            from += size;
            if (from == n || sqlite::writers_waiting(conn) > 0) {
                open->commit();
                open.reset();
                committed = from;
            }
        } catch (const Error& e) {
            open.reset();
            if (committed == 0) throw;
            throw PartWritten(e, committed, n);
        }
        if (progress) progress(Stage::write, from, n);
    }
}

}  // namespace

std::vector<base::Uuid> Store::create_contacts_with(std::vector<model::Qso> contacts, const Progress& progress,
                                                    const BatchSteps& steps) {
    const Writer w = writer(*this);
    const std::size_t n = contacts.size();
    for (const model::Qso& contact : contacts) contact.validate();
    std::vector<base::Uuid> ids;
    ids.reserve(n);

    // One step: signed onto the chain as it stands when the step begins, so
    // that a contact another writer logged between steps is simply the
    // predecessor of the step's first event.
    in_steps(conn_, n, progress, contacts_shape(n, steps), [&](std::size_t from, std::size_t size,
                                                               const Progress& reports) {
        std::optional<sqlite::RaisedSetting> cache;
        sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
        const std::int64_t nodes = node_count(conn_);
        check_room(nodes, size);
        projection::Chain chain(conn_, w.context, w.identity, *clock_);
        chain.reserve(size);
        std::vector<base::Uuid> made;
        made.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            if (i % SIGN_STEP == 0) signing(reports, i, size);
            model::Qso& contact = contacts[from + i];
            const base::Uuid id = base::Uuid::v4();
            // A new contact holds no confirmation yet: nothing is read.
            Plan plan = plan_confirmations(conn_, id, contact, PlanKind::create, nullptr);
            chain.push(id, model::EventType::qso_created, model::Change::put(std::move(contact)), {});
            chain.confirm(id, plan.confirmations);
            made.push_back(id);
        }
        check_room(nodes, chain.events().size());
        signing(reports, size, size);
        // Every contact of a batch written at once now lives in its signed event.
        if (size == n) std::vector<model::Qso>().swap(contacts);

        cache.emplace(conn_, sqlite::Setting::cache_kib,
                      static_cast<std::int64_t>(chain.events().size() / EVENTS_PER_CACHE_KIB));
        project(conn_, w.context, chain, reports);
        if (steps.before_commit) steps.before_commit(from + size);
        tx.commit();
        ids.insert(ids.end(), made.begin(), made.end());
    });
    return ids;
}

void Store::change_contacts_with(std::vector<ContactChange> items, const Progress& progress) {
    change_contacts_with(std::move(items), progress, BatchSteps{.contacts = SIZE_MAX});
}

void Store::change_contacts_with(std::vector<ContactChange> items, const Progress& progress, const BatchSteps& steps) {
    const Writer w = writer(*this);
    const StepsShape shape = contacts_shape(items.size(), steps);
    in_steps(conn_, items.size(), progress, shape, [&](std::size_t from, std::size_t n, const Progress& reports) {
        sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
        const std::int64_t nodes = node_count(conn_);
        check_room(nodes, n);

        projection::Chain chain(conn_, w.context, w.identity, *clock_);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % SIGN_STEP == 0) signing(reports, i, n);
            ContactChange& item = items[from + i];
            std::sort(item.parents.begin(), item.parents.end());
            const std::optional<model::QsoView> view =
                get_json<model::QsoView>(conn_, Table::views, item.id.to_string());
            // A live view without variants has nothing to correct either.
            if (!view || (!view->deleted && !view->conflict && view->variants.empty()))
                throw Error(i18n::text("nie można poprawić QSO, którego nie ma", "cannot correct an absent QSO"));
            if (view->heads() != item.parents) throw Error(std::string(STALE_HEADS));
            if (view->deleted || view->conflict)
                throw Error(i18n::text("QSO z kosza albo z konfliktem poprawia się pojedynczo", "a QSO in the trash or in conflict is corrected one at a time"));

            switch (item.change.kind()) {
                case model::ChangeKind::put: {
                    model::Qso& contact = *item.change.qso();
                    contact.lift_reference_fields();
                    contact.validate();
                    Plan plan = plan_confirmations(conn_, item.id, contact, PlanKind::correct, view->qso());
                    if (plan.write_contact)
                        chain.push(item.id, model::EventType::qso_updated, std::move(item.change), item.parents);
                    chain.confirm(item.id, plan.confirmations);
                    break;
                }
                case model::ChangeKind::delete_:
                    chain.push(item.id, model::EventType::qso_deleted, std::move(item.change), item.parents);
                    break;
                default: throw kelvorn::fault("only corrections and moves to the trash go in a batch");
            }
        }
        check_room(nodes, chain.events().size());
        signing(reports, n, n);

        project(conn_, w.context, chain, reports);
        if (steps.before_commit) steps.before_commit(from + n);
        tx.commit();
    });
}

std::size_t Store::confirm_contacts(std::vector<std::pair<base::Uuid, model::Confirmation>> pairs) {
    std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists;
    lists.push_back(std::move(pairs));
    if (lists.front().empty()) return 0;
    return confirm_lists(lists, writer(*this));
}

std::size_t Store::confirm_contacts_in_turn(
    std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists) {
    return confirm_contacts_in_turn(std::move(lists), BatchSteps{.confirmations = SIZE_MAX});
}

std::size_t Store::confirm_contacts_in_turn(
    std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists, const BatchSteps& steps,
    const Progress& progress) {
    // The contacts named, in id order: a step takes a run of them with every
    // confirmation each list gives them, so that none of a contact's lands in
    // a later step than another of its own.
    std::vector<base::Uuid> ids;
    std::size_t total = 0;
    for (const auto& pairs : lists) {
        total += pairs.size();
        for (const auto& pair : pairs) ids.push_back(pair.first);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return 0;
    // Once, before any write lock: the identity asks the keyring.
    const Writer w = writer(*this);
    if (progress) progress(Stage::write, 0, ids.size());
    if (ids.size() > std::max<std::size_t>(1, steps.confirmations)) {
        // Each list's pairs in id order, a contact's keeping the order given.
        std::vector<std::vector<std::size_t>> order(lists.size());
        for (std::size_t list = 0; list < lists.size(); ++list) {
            const auto& pairs = lists[list];
            order[list].resize(pairs.size());
            for (std::size_t i = 0; i < pairs.size(); ++i) order[list][i] = i;
            std::stable_sort(order[list].begin(), order[list].end(),
                             [&](std::size_t a, std::size_t b) { return pairs[a].first < pairs[b].first; });
        }
        std::vector<std::size_t> next(lists.size(), 0);
        std::size_t written = 0;
        // A confirmation the contact already holds writes nothing: no room is
        // asked for up front, and the log's limit is met by the step that passes it.
        const StepsShape shape{steps.confirmations, 0, static_cast<std::int64_t>(total * CONFIRM_CACHE_KIB)};
        in_steps(conn_, ids.size(), progress, shape, [&](std::size_t from, std::size_t n, const Progress&) {
            const base::Uuid& last = ids[from + n - 1];
            std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> part(lists.size());
            for (std::size_t list = 0; list < lists.size(); ++list)
                for (std::size_t& k = next[list];
                     k < order[list].size() && !(last < lists[list][order[list][k]].first); ++k)
                    part[list].push_back(std::move(lists[list][order[list][k]]));
            written += confirm_lists(part, w, [&] {
                if (steps.before_commit) steps.before_commit(from + n);
            });
        });
        return written;
    }
    try {
        const std::size_t written = confirm_lists(lists, w, [&] {
            if (steps.before_commit) steps.before_commit(ids.size());
        });
        if (progress) progress(Stage::write, ids.size(), ids.size());
        return written;
    } catch (const Error&) {
        if (lists.size() < 2) throw;
    }
    // Nothing was written: the lists again, one transaction each, so that the
    // failing one leaves those before it written, as calls of their own do.
    std::size_t written = 0;
    for (auto& pairs : lists) {
        std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> one;
        one.push_back(std::move(pairs));
        written += confirm_lists(one, w);
    }
    return written;
}

std::size_t Store::confirm_lists(const std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>>& lists,
                                 const Writer& w, const std::function<void()>& before_commit) {
    std::size_t total = 0;
    for (const auto& pairs : lists) total += pairs.size();
    if (total == 0) return 0;
    std::optional<sqlite::RaisedSetting> cache;
    // The write lock from the start, as every writer takes it: a deferred
    // transaction would fail at once, without waiting, when another connection
    // commits between the first read here and the first event written.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    cache.emplace(conn_, sqlite::Setting::cache_kib, static_cast<std::int64_t>(total * CONFIRM_CACHE_KIB));
    projection::Chain chain(conn_, w.context, w.identity, *clock_);

    // The contacts and channels of the queued events not yet projected. A
    // confirmation reads only what its own contact holds in its own channel
    // (the content, which confirmations never change, and that channel's
    // winner), so it need wait for the projection of none of the others.
    std::set<std::pair<base::Uuid, std::string>> queued;
    std::size_t written = 0;
    const auto flush = [&] {
        if (!chain.events().empty()) {
            written += chain.events().size();
            project(conn_, w.context, chain, store::quiet);
        }
        queued.clear();
    };

    // One confirmation against what the contact holds now, as a call of its own would see it.
    const auto confirm = [&](const base::Uuid& id, const model::Qso& contact, const model::Confirmation& confirmation) {
        if (queued.contains({id, confirmation.channel})) flush();
        std::vector<model::Confirmation> one{confirmation};
        confirmations::bind(one, contact);
        model::Confirmation& c = one.front();

        const auto held = confirmations::held(conn_, id);
        const auto own = held.find(id);
        const confirmations::Winners* winners = own == held.end() ? nullptr : &own->second;
        const confirmations::Winners current = confirmations::current(winners, contact);

        confirmations::Fields fields;
        std::optional<std::string> matched;
        if (auto winner = current.find(c.channel); winner != current.end()) {
            fields = winner->second.fields;
            matched = winner->second.matched;
        } else {
            const confirmations::ChannelFields own_fields = confirmations::of_fields(contact.fields);
            if (auto found = own_fields.find(c.channel); found != own_fields.end()) fields = found->second;
        }
        if (c.fields == fields && c.matched == matched) return;

        c.replaces.clear();
        if (winners)
            if (auto group = winners->find(c.channel); group != winners->end()) c.replaces = group->second.digests;
        chain.confirm(id, one);
        queued.emplace(id, c.channel);
    };

    // Each list's ids in id order: a contact named by a later list too keeps
    // the view its first list read, since confirm events never change a
    // contact's content nor whether it has one. A comparison names most
    // contacts in two lists, and reading and parsing a view costs more than
    // confirming it takes outside the signature.
    std::vector<std::vector<base::Uuid>> ids_of(lists.size());
    if (lists.size() > 1)
        for (std::size_t list = 0; list < lists.size(); ++list) {
            std::vector<base::Uuid>& ids = ids_of[list];
            ids.reserve(lists[list].size());
            for (const auto& pair : lists[list]) ids.push_back(pair.first);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
    const auto named_later = [&](std::size_t list, const base::Uuid& id) {
        for (std::size_t later = list + 1; later < lists.size(); ++later)
            if (std::binary_search(ids_of[later].begin(), ids_of[later].end(), id)) return true;
        return false;
    };
    // The views read for later lists; none, for a contact without one.
    std::unordered_map<base::Uuid, std::optional<model::QsoView>> carried;

    for (std::size_t list = 0; list < lists.size(); ++list) {
        const auto& pairs = lists[list];
        if (pairs.empty()) continue;
        // Each list's events carry the time its own call would have given them.
        if (list > 0) chain.stamp(*clock_);

        // Contacts in id order, so that their views, held rows and index entries are
        // met on neighbouring pages; each contact's confirmations keep the order given.
        std::vector<std::size_t> order(pairs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return pairs[a].first < pairs[b].first; });
        struct Contact {
            std::size_t first = 0, count = 0;  // its run in `order`
            // Kept only when the contact is named again: confirm events never change
            // the content, so later rounds need not read the view again.
            std::optional<model::Qso> content;
            bool skipped = false;
        };
        std::vector<Contact> contacts;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k == 0 || pairs[order[k]].first != pairs[order[k - 1]].first)
                contacts.push_back(Contact{k, 0, {}, false});
            ++contacts.back().count;
        }

        // Round r takes each contact's r-th confirmation. A contact named again thus
        // meets, in the next round, the projected result of the one before, exactly
        // as separate calls in the given order would leave it; a batch without
        // repeated contacts is one round and one projection. The last round's
        // events wait for the next list's, which are projected with them unless
        // they name the same contact and channel.
        for (std::size_t round = 0;; ++round) {
            bool more = false;
            {
                // Room for the round's events at once, as a batch of new contacts
                // makes it: a growing queue moves every event it holds at each step.
                std::size_t events = chain.events().size();
                for (const Contact& entry : contacts) events += !entry.skipped && round < entry.count ? 1 : 0;
                chain.reserve(events);
            }
            for (Contact& entry : contacts) {
                if (entry.skipped || round >= entry.count) continue;
                const auto& [id, confirmation] = pairs[order[entry.first + round]];
                if (round == 0) {
                    std::optional<model::QsoView> read;
                    const std::optional<model::QsoView>* view = &read;
                    if (const auto kept = carried.find(id); kept != carried.end()) {
                        view = &kept->second;
                    } else {
                        read = get_json<model::QsoView>(conn_, Table::views, id.to_string());
                        if (named_later(list, id)) view = &carried.emplace(id, std::move(read)).first->second;
                    }
                    // Nothing to confirm: no contact, the trash, a conflict, or no content.
                    const model::Qso* contact = *view ? (*view)->qso() : nullptr;
                    if (!contact) {
                        entry.skipped = true;
                        continue;
                    }
                    if (entry.count > 1) {
                        entry.content = *contact;
                        more = true;
                    }
                    confirm(id, *contact, confirmation);
                } else {
                    if (round + 1 < entry.count) more = true;
                    confirm(id, *entry.content, confirmation);
                }
            }
            if (!more) break;
            flush();
        }
    }
    flush();
    if (before_commit) before_commit();
    tx.commit();
    return written;
}

}  // namespace kelvorn::store
