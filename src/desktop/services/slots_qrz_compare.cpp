// The whole-logbook QRZ comparison and what follows it: the comparison held by
// the facade, the import of the records the log lacks, the trash of spare
// local copies, and the stored reports of the three confirmation services.
#include <algorithm>
#include <utility>
#include <vector>

#include "completion/completion.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/services/qrz_held.hpp"
#include "desktop/services/reviews.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "qrz/api.hpp"
#include "qrz/compare.hpp"
#include "qrz/qrz.hpp"
#include "qrz/state.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

constexpr std::string_view QRZ = "qrz";

qrz::Http& compare_web() {
    static qrz::Web transport;
    return transport;
}

using Records = std::vector<QrzHeld::Record>;

// Puts records taken by a failed import back in their places, unless a newer
// comparison replaced the lists meanwhile.
void put_back(QrzHeld& held, std::uint64_t generation, Records taken, bool absent) {
    std::lock_guard lock(held.mutex);
    // A newer comparison has its own records; adding the taken ones would mix two results, so they
    // are dropped.
    if (!held.lists || held.lists->generation != generation) return;
    Records& into = absent ? held.lists->absent : held.lists->close;
    into.insert(into.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    // The returned records were appended behind those left in the list, so sorting by order
    // restores the sequence: 0, 2, 4 with 1, 3 put back becomes 0, 1, 2, 3, 4.
    std::stable_sort(into.begin(), into.end(),
                     [](const QrzHeld::Record& a, const QrzHeld::Record& b) { return a.order < b.order; });
}

// Rewrites the stored "qrz" report with `correct` in one write transaction,
// when one is stored and `still` holds inside it.
template <class Correct, class Still>
void correct_report(Desktop& d, store::Store& s, Correct correct, Still still) {
    // An immediate transaction takes SQLite's write lock before the report is read, so no other
    // connection can replace the report between the read and the rewrite.
    sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
    std::optional<KeptReview> kept = kept_review(s, QRZ);
    // `still` is asked only once the write lock is held; asked earlier, its answer could be out of
    // date by the time of the write. Returning here leaves the report as it was.
    if (!kept || !still()) return;
    json::Value answer = std::move(kept->answer);
    correct(answer);
    // keep_review stamps the current time, so a correction also replaces the report's "at".
    keep_review(s, d.clock(), QRZ, answer);
    tx.commit();
}

// Removes the entries for which `drop` returns true from the array member named `list`, keeping
// the order of the rest. An answer that is no object, or a member that is no array, is left alone.
void drop_entries(json::Value& answer, std::string_view list, const auto& drop) {
    if (!answer.is_object()) return;
    for (json::Member& m : answer.as_object()) {
        if (m.key != list || !m.value.is_array()) continue;
        json::Array& entries = m.value.as_array();
        entries.erase(std::remove_if(entries.begin(), entries.end(), drop), entries.end());
    }
}

// Tests an unsigned integer member of `entry`: with `exact`, at_least is the value required,
// otherwise the lower bound. For 2 without `exact` a 3 passes; for 1 with `exact` a 2 fails. A
// missing member or another type of value gives false.
bool integer_is(const json::Value& entry, std::string_view key, std::uint64_t at_least, bool exact) {
    const json::Value* v = entry.is_object() ? entry.find(key) : nullptr;
    if (!v || !v->is_u64()) return false;
    return exact ? v->as_u64() == at_least : v->as_u64() >= at_least;
}

// Runs the full comparison, then holds its record lists in the facade for a later import and
// stores its report for review. If an exception leaves the comparison step, neither happens, so
// the previous lists and report remain.
json::Value qrz_compare(Desktop& d, Request&) {
    store::Store s = d.open();
    qrz::FullComparison full;
    // The downloads write nothing; the confirmations and marks after them tell
    // their total when they begin, and are recorded from their second step.
    Desktop::LongRun run(d, s, store::LongKind::comparison, "QRZ", 0);
    telling_what_was_written([&] {
        full = qrz::compare_full(s, compare_web(), d.clock(), run.steps(d.batch_steps()),
                                 run.progress(d.progress_reporter()));
    },
                             "Porównanie zapisało potwierdzenia i znaczniki wysłania {0} z {1} łączności; "
                             "pozostałych ({2}) nie zapisano: {3}. Ponowne porównanie zapisze resztę.",
                             "The comparison saved the confirmations and sent marks of {0} of {1} contacts; the "
                             "rest ({2}) were not saved: {3}. Comparing again saves the rest.");
    QrzHeld& held = d.services.qrz_comparison;
    {
        QrzHeld::Lists lists;
        // The index becomes the order that put_back sorts by; the kind stays empty because only
        // close records are chosen by kind.
        for (std::size_t i = 0; i < full.absent.size(); ++i)
            lists.absent.push_back(QrzHeld::Record{i, std::move(full.absent[i]), {}});
        for (std::size_t i = 0; i < full.close.size(); ++i)
            lists.close.push_back(QrzHeld::Record{i, std::move(full.close[i].qso), std::move(full.close[i].kind)});
        // The lists are built before the lock, which is held just for the exchange. The exchange
        // must come before keep_review: an import that finds the new report in the store then also
        // finds the new generation, and so knows that the report is not the one it took from.
        std::lock_guard lock(held.mutex);
        lists.generation = ++held.generations;
        held.lists = std::move(lists);
    }
    json::Value answer = json::to_value(full.comparison);
    keep_review(s, d.clock(), QRZ, answer);
    return answer;
}

// Imports held records as contacts: the absent ones when "close_kinds" is empty, otherwise the
// close ones of the named kinds. The records first leave the held lists under the lock, so two
// imports running together cannot take the same record; if the conversion or the import call
// throws, they are put back. After that the stored report loses the matching entries.
json::Value qrz_import_missing(Desktop& d, Request& r) {
    store::Store s = d.open();
    const std::optional<base::Uuid> activity = r.maybe<base::Uuid>("activity");
    const std::vector<std::string> kinds = r.get<std::vector<std::string>>("close_kinds");
    const bool absent = kinds.empty();

    // The activity first: a request that cannot succeed takes nothing.
    std::optional<operating::Preset> preset;
    if (activity) {
        for (operating::Preset& p : s.presets())
            if (p.id == *activity) {
                preset = std::move(p);
                break;
            }
        if (!preset) throw Error(i18n::text("nie ma takiego profilu pracy", "there is no such work profile"));
    }

    QrzHeld& held = d.services.qrz_comparison;
    Records taken;
    std::uint64_t generation = 0;
    std::vector<model::Qso> contacts;
    {
        std::lock_guard lock(held.mutex);
        if (!held.lists) throw Error(i18n::text("Najpierw porównaj dziennik z QRZ.", "Compare the log with QRZ first."));
        generation = held.lists->generation;
        if (absent) {
            taken = std::move(held.lists->absent);
            held.lists->absent.clear();
        } else {
            Records kept;
            // Splits the close list without changing its order: with kinds a, b, a and only a
            // asked for, records 0 and 2 are taken and 1 is kept.
            for (QrzHeld::Record& rec : held.lists->close)
                (std::find(kinds.begin(), kinds.end(), rec.kind) != kinds.end() ? taken : kept).push_back(std::move(rec));
            held.lists->close = std::move(kept);
        }
        std::vector<model::Qso> records;
        records.reserve(taken.size());
        // Copied, not moved: `taken` must stay whole in case it has to be put back.
        for (const QrzHeld::Record& rec : taken) records.push_back(rec.qso);
        try {
            contacts = absent ? qrz::absent_contacts(s, records) : qrz::close_contacts(s, records);
        } catch (...) {
            // put_back would lock held.mutex again, which this thread already holds and std::mutex
            // does not allow, so the restore is done in place. It needs no generation check, as
            // the lists cannot be replaced under the lock.
            Records& into = absent ? held.lists->absent : held.lists->close;
            into.insert(into.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
            std::stable_sort(into.begin(), into.end(),
                             [](const QrzHeld::Record& a, const QrzHeld::Record& b) { return a.order < b.order; });
            throw;
        }
    }

    // QRZ holds these records: each contact is created with its sent mark, in
    // the one transaction that creates it, so none counts as waiting meanwhile.
    const std::string sent_on = qrz::today(d.clock());
    const std::string sent = "Y";
    for (model::Qso& q : contacts) {
        (void)cty::complete(q);
        q.fields.insert_or_assign(std::string(qrz::SENT_FIELD), sent);
        q.fields.insert_or_assign(std::string(qrz::SENT_DATE_FIELD), sent_on);
        if (preset) {
            q.fields.insert_or_assign("APP_KELVORN_ACTIVITY_ID", preset->id.to_string());
            q.fields.insert_or_assign("APP_KELVORN_ACTIVITY_NAME", preset->name);
        }
    }
    const std::size_t added = contacts.size();
    // With no contacts to create the import is skipped, but the report is still corrected below.
    if (!contacts.empty()) {
        try {
            (void)d.import_contacts(s, std::move(contacts), store::LongKind::comparison, "QRZ");
        } catch (...) {
            // The lock was released before the import, so a newer comparison may have come in; the
            // generation lets put_back notice it.
            put_back(held, generation, std::move(taken), absent);
            throw;
        }
    }
    d.services.after_import();

    correct_report(
        d, s,
        [&](json::Value& answer) {
            if (absent) {
                if (!answer.is_object()) return;
                answer.set("not_in_log", json::Value::array());
                // review_count adds this number and does not look at the "not_in_log" array, so
                // both are reset together.
                answer.set("not_in_log_count", json::Value(std::uint64_t{0}));
            } else {
                drop_entries(answer, "close", [&](const json::Value& entry) {
                    const json::Value* kind = entry.is_object() ? entry.find("kind") : nullptr;
                    return kind && kind->is_string() &&
                           std::find(kinds.begin(), kinds.end(), kind->as_string()) != kinds.end();
                });
            }
        },
        [&] {
            // A comparison stored since holds the newer report: it stays.
            std::lock_guard lock(held.mutex);
            return held.lists && held.lists->generation == generation;
        });
    json::Value answer = json::Value::object();
    answer.set("added", json::Value(static_cast<std::uint64_t>(added)));
    return answer;
}

// Deletes the spare local copies that qrz::spare_copies finds for the requested groups, handing
// all deletions to the store in one call. The report is corrected even when no spare was found,
// and "trashed" is then 0.
json::Value qrz_trash_spares(Desktop& d, Request& r) {
    store::Store s = d.open();
    const std::vector<qrz::Spare> spares = qrz::spare_copies(s, r.get<std::vector<std::vector<base::Uuid>>>("groups"));
    if (!spares.empty()) {
        std::vector<store::Store::ContactChange> changes;
        changes.reserve(spares.size());
        for (const qrz::Spare& spare : spares) changes.push_back({spare.id, spare.heads, model::Change::deletion()});
        s.change_contacts_with(std::move(changes), d.progress_reporter());
    }
    correct_report(
        d, s,
        [](json::Value& answer) {
            drop_entries(answer, "ambiguous_list", [](const json::Value& entry) {
                return integer_is(entry, "there", 1, true) && integer_is(entry, "here", 2, false);
            });
        },
        [] { return true; });
    json::Value answer = json::Value::object();
    answer.set("trashed", json::Value(static_cast<std::uint64_t>(spares.size())));
    return answer;
}

json::Value review_value(const KeptReview& kept, bool with_answer) {
    json::Value v = json::Value::object();
    if (with_answer) v.set("answer", kept.answer);
    v.set("at", json::Value(kept.at));
    v.set("count", json::Value(kept.count));
    return v;
}

// A service without a kept report has no key in the answer. Unlike in review_total, an Error from
// reading one report is not caught here and ends the whole command.
json::Value reviews(Desktop& d, Request&) {
    store::Store s = d.open();
    std::map<std::string, json::Value> found;  // byte order of the names
    for (std::string_view service : {"lotw", "eqsl", "qrz"})
        if (const std::optional<KeptReview> kept = kept_review(s, service))
            found.emplace(std::string(service), review_value(*kept, false));
    json::Value answer = json::Value::object();
    for (auto& [service, v] : found) answer.set(service, std::move(v));
    return answer;
}

json::Value review(Desktop& d, Request& r) {
    store::Store s = d.open();
    const std::optional<KeptReview> kept = kept_review(s, r.get<std::string>("service"));
    return kept ? review_value(*kept, true) : json::Value();
}

}  // namespace

void fill_qrz_comparison(Handlers& h) {
    h.set("qrz_compare", qrz_compare);
    h.set("qrz_import_missing", qrz_import_missing);
    h.set("qrz_trash_spares", qrz_trash_spares);
    h.set("reviews", reviews);
    h.set("review", review);
}

}  // namespace kelvorn::desktop
