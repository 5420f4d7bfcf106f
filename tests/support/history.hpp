#pragma once
// Seeded histories of a collection's devices and what their projections
// derived, shared by the suites that bring devices level (bundles in the sync
// suite, sessions in the network suite): the driver that creates, edits,
// conflicts, deletes, restores, confirms and purges, and the comparison of
// derived tables against one full rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/confirmation.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"
#include "../store/support.hpp"
#include "collection.hpp"

namespace kelvorn::history_support {

using collection_support::contact;
using collection_support::rows_of;

// What the projection derived, without what only records when a row was
// written: the node order of arrival and the views' change counter.
struct Derived {
    std::string views;
    std::string nodes;
    std::string confirmations;
    std::string events;
    std::string state_hash;
};

inline Derived derived(store::Store& s) {
    Derived d;
    d.views = rows_of(s.connection(), "SELECT id, json, digest, state FROM views ORDER BY id");
    d.nodes = rows_of(s.connection(),
                      "SELECT digest, device_id, sequence, previous, entity_id, event_id, parents, kind, creation, "
                      "stub, valid, refused FROM nodes ORDER BY digest");
    d.confirmations = rows_of(s.connection(), "SELECT * FROM confirmations ORDER BY digest");
    d.events = rows_of(s.connection(), "SELECT id, json FROM events ORDER BY id");
    d.state_hash = s.state_hash();
    return d;
}

// The lines of `text` that `other` does not hold, as often as they are missing.
inline std::vector<std::string> only_in(const std::string& text, const std::string& other) {
    auto lines = [](const std::string& t) {
        std::multiset<std::string> out;
        std::size_t at = 0;
        while (at < t.size()) {
            const std::size_t end = t.find('\n', at);
            out.insert(t.substr(at, end - at));
            at = end == std::string::npos ? t.size() : end + 1;
        }
        return out;
    };
    const std::multiset<std::string> a = lines(text);
    const std::multiset<std::string> b = lines(other);
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// "-" what was got, "+" what was wanted: the dumps run to hundreds of lines,
// of which a failure changes a few.
inline std::string difference(const std::string& got, const std::string& want) {
    std::string out;
    for (const std::string& line : only_in(got, want)) out += "- " + line + '\n';
    for (const std::string& line : only_in(want, got)) out += "+ " + line + '\n';
    return out;
}

inline void expect_same(store::Store& got, store::Store& want, const std::string& what) {
    const Derived g = derived(got);
    const Derived w = derived(want);
    EXPECT_TRUE(g.views == w.views) << what << ": views\n" << difference(g.views, w.views);
    EXPECT_TRUE(g.nodes == w.nodes) << what << ": nodes\n" << difference(g.nodes, w.nodes);
    EXPECT_TRUE(g.confirmations == w.confirmations)
        << what << ": confirmations\n" << difference(g.confirmations, w.confirmations);
    EXPECT_TRUE(g.events == w.events) << what << ": events\n" << difference(g.events, w.events);
    EXPECT_EQ(g.state_hash, w.state_hash) << what;
}

inline model::Confirmation card(std::string received) {
    model::Confirmation c;
    c.channel = "card_rcvd";
    c.fields = {{"QSL_RCVD", std::move(received)}};
    return c;
}

// ---- a random history --------------------------------------------------------

// Drives a seeded sequence of operations over the three devices. Device 2 is
// revoked by the administrator late in the history; until a sync tells it so
// it goes on writing, and those events stop counting everywhere.
class History {
public:
    History(std::vector<std::unique_ptr<store::Store>>& devices, unsigned seed) : devices_(devices), rng_(seed) {}

    void run(int steps) {
        const int revoke_at = steps * 2 / 3 + pick(steps / 6);
        for (int step = 0; step < steps; ++step) {
            if (step == revoke_at) revoke();
            const std::size_t d = writer();
            switch (pick(12)) {
                case 0:
                case 1: create(d); break;
                case 2:
                case 3: edit(d); break;
                case 4: concurrent_edit(); break;
                case 5: resolve(d); break;
                case 6: remove(d); break;
                case 7: restore(d); break;
                case 8: confirm(d); break;
                case 9: purge(d); break;
                default: sync(); break;
            }
        }
        if (!revoked_) revoke();
        // The revoked device learns of its revocation and can no longer write.
        devices_[REVOKED]->merge(devices_[0]->bundle());
        EXPECT_EQ(store::testing_support::message_of([&] {
                      devices_[REVOKED]->create_contacts_with({contact("OK1LATE")}, store::quiet);
                  }),
                  "urządzenie zostało odłączone");
        told_ = true;
    }

    // One random change on device `d` alone (a creation, an edit, a conflict's
    // resolution, a delete, a restore, a confirmation or a purge), for a
    // caller that moves records between the devices itself.
    void write(std::size_t d) {
        switch (pick(9)) {
            case 0:
            case 1: create(d); break;
            case 2:
            case 3: edit(d); break;
            case 4: resolve_or_create(d); break;
            case 5: remove(d); break;
            case 6: restore(d); break;
            case 7: confirm(d); break;
            default: purge(d); break;
        }
    }

    // A purge on device `d` of a contact it holds in the trash (a delete first
    // when it has none).
    void erase(std::size_t d) { purge(d); }

    // What the history exercised, so the test can tell it was not trivial.
    std::map<std::string, int> done;

private:
    static constexpr std::size_t REVOKED = 2;

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    std::size_t writer() { return told_ ? pick(2) : pick(devices_.size()); }

    std::string call() {
        static constexpr std::array<const char*, 8> calls = {"DL1AA", "OK2BB", "G3CC",  "F4DD",
                                                             "SP5EE", "HA6FF", "OE7GG", "PA8HH"};
        return std::string(calls[pick(calls.size())]) + std::to_string(pick(10));
    }

    // Views of device `d` that pass `want`, one of them at random.
    template <class F>
    std::optional<model::QsoView> any_view(std::size_t d, F want) {
        std::vector<model::QsoView> fit;
        for (model::QsoView& v : devices_[d]->views())
            if (want(v)) fit.push_back(std::move(v));
        if (fit.empty()) return std::nullopt;
        return fit[pick(fit.size())];
    }
    static bool plain(const model::QsoView& v) { return !v.deleted && !v.conflict && v.qso(); }

    void create(std::size_t d) {
        std::vector<model::Qso> batch;
        for (std::size_t n = 1 + pick(3); n > 0; --n) {
            model::Qso q = contact(call());
            // Some contacts arrive with a card already received: the writer
            // turns that into a confirmation event of its own.
            if (coin()) q.fields["QSL_RCVD"] = "Y";
            batch.push_back(std::move(q));
        }
        devices_[d]->create_contacts_with(std::move(batch), store::quiet);
        ++done["create"];
    }

    void edit(std::size_t d) {
        const auto v = any_view(d, plain);
        if (!v) return create(d);
        model::Qso q = *v->qso();
        q.call = call();
        if (coin()) q.comment = "edited " + std::to_string(pick(100));
        if (coin()) {
            devices_[d]->create_event(v->id, model::Change::put(std::move(q)), v->heads());
        } else {
            devices_[d]->change_contacts_with({{v->id, v->heads(), model::Change::put(std::move(q))}}, store::quiet);
        }
        ++done["edit"];
    }

    // Two devices change one contact from the same heads: a conflict once both
    // changes meet.
    void concurrent_edit() {
        const std::size_t first = writer();
        std::size_t second = writer();
        if (second == first) second = (first + 1) % (told_ ? 2 : devices_.size());
        if (second == first) return;
        if (!merge_allowed(first, second)) return;
        merge(first, second);
        if (told_ && (first == REVOKED || second == REVOKED)) return;
        const auto v = any_view(first, plain);
        if (!v) return;
        // The revoked device's contacts written after the revocation stay its own.
        const std::vector<model::QsoView> there = devices_[second]->views();
        const bool same = std::any_of(there.begin(), there.end(), [&](const model::QsoView& t) {
            return t.id == v->id && t.heads() == v->heads();
        });
        if (!same) return;
        model::Qso a = *v->qso();
        a.call = call();
        devices_[first]->create_event(v->id, model::Change::put(std::move(a)), v->heads());
        if (coin()) {
            devices_[second]->create_event(v->id, model::Change::deletion(), v->heads());
        } else {
            model::Qso b = *v->qso();
            b.comment = "other side";
            devices_[second]->create_event(v->id, model::Change::put(std::move(b)), v->heads());
        }
        ++done["concurrent"];
    }

    void resolve(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return v.conflict; });
        if (!v) return sync();
        model::Qso q = contact(call());
        for (const model::Variant& variant : v->variants)
            if (const model::Qso* kept = variant.change.qso()) q = *kept;
        q.comment = "resolved";
        // A conflict with a delete among its heads is in the trash: only a
        // restore brings it back.
        model::Change change = v->deleted ? model::Change::restore(std::move(q)) : model::Change::put(std::move(q));
        devices_[d]->create_event(v->id, std::move(change), v->heads());
        ++done["resolve"];
    }

    void resolve_or_create(std::size_t d) {
        if (!any_view(d, [](const model::QsoView& v) { return v.conflict; })) return create(d);
        resolve(d);
    }

    void remove(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return !v.deleted; });
        if (!v) return create(d);
        // The batch writer takes a conflict only one contact at a time.
        if (v->conflict)
            devices_[d]->create_event(v->id, model::Change::deletion(), v->heads());
        else
            devices_[d]->change_contacts_with({{v->id, v->heads(), model::Change::deletion()}}, store::quiet);
        ++done["delete"];
    }

    void restore(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return v.deleted && !v.conflict; });
        if (!v) return remove(d);
        const std::map<base::Uuid, model::Qso> trash = devices_[d]->trashed();
        model::Qso q = trash.contains(v->id) ? trash.at(v->id) : contact(call());
        q.comment = "restored";
        devices_[d]->create_event(v->id, model::Change::restore(std::move(q)), v->heads());
        ++done["restore"];
    }

    void confirm(std::size_t d) {
        const auto v = any_view(d, plain);
        if (!v) return create(d);
        static constexpr std::array<const char*, 3> values = {"Y", "N", "R"};
        devices_[d]->confirm_contacts({{v->id, card(values[pick(values.size())])}});
        ++done["confirm"];
    }

    void purge(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return v.deleted && !v.conflict; });
        if (!v) return remove(d);
        EXPECT_EQ(devices_[d]->purge({{v->id, v->heads()}}), 1u);
        ++done["purge"];
    }

    // After its revocation the revoked device's bundle goes only to the
    // administrator, which knows it: another device would otherwise build on
    // events that stop counting, and every later event of its own chain with
    // them, which is the rule but leaves little history to compare.
    bool merge_allowed(std::size_t from, std::size_t to) const {
        return !(revoked_ && from == REVOKED && to != 0);
    }

    void sync() {
        const std::size_t from = pick(devices_.size());
        std::size_t to = pick(devices_.size());
        if (to == from) to = (from + 1) % devices_.size();
        if (!merge_allowed(from, to)) return;
        merge(from, to);
        ++done["sync"];
    }

    // The revoked device may also hear of its revocation from a device that
    // the administrator told.
    void merge(std::size_t from, std::size_t to) {
        devices_[to]->merge(devices_[from]->bundle());
        if (to == REVOKED && !devices_[to]->bundle().revocations.empty()) told_ = true;
    }

    void revoke() {
        // Most often the administrator has heard from the device shortly before.
        if (coin()) merge(REVOKED, 0);
        devices_[0]->revoke(devices_[REVOKED]->identity().device.id);
        revoked_ = true;
        ++done["revoke"];
        // Not told yet, the device writes on: this event stops counting.
        devices_[REVOKED]->create_contacts_with({contact(call())}, store::quiet);
    }

    std::vector<std::unique_ptr<store::Store>>& devices_;
    std::mt19937 rng_;
    bool revoked_ = false;
    bool told_ = false;  // the revoked device holds its revocation
};

}  // namespace kelvorn::history_support
