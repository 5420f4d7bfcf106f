// What a follow-up of the comparison touches, decided against the log as it is
// now: the spare local copies of a group, and which QRZ records are still to
// be imported. Nothing here writes.
#include <algorithm>
#include <set>
#include <utility>

#include "projection/graph.hpp"
#include "qrz/compare.hpp"
#include "qrz/qrz.hpp"
#include "store/store.hpp"

namespace kelvorn::qrz {

namespace {

// The earliest event of a contact: (timestamp text, sequence), ("", 0) without one.
using CreationKey = std::pair<std::string, std::uint64_t>;

// Timestamps are compared as text, and the sequence decides only between equal ones. A contact
// without events gets the smallest key and so sorts as the oldest.
CreationKey creation_key(store::Store& store, const base::Uuid& id) {
    const std::vector<model::SignedEvent> events = projection::entity_events(store.connection(), id);
    // Optional, because a default key would be smaller than every real one and would always win.
    std::optional<CreationKey> least;
    for (const model::SignedEvent& e : events) {
        CreationKey k{e.body.timestamp, e.body.sequence};
        if (!least || k < *least) least = std::move(k);
    }
    return least.value_or(CreationKey{});
}

// The current contacts of the log, then the trash in id order.
struct Local {
    // `list` borrows from `views` and `trash`, so it is usable only while they live. Moving the
    // struct keeps the elements in place; a copy's `list` would still point into the original.
    std::vector<model::QsoView> views;
    std::map<base::Uuid, model::Qso> trash;
    std::vector<const model::Qso*> list;
};

Local local_contacts(store::Store& store) {
    Local l;
    l.views = store.views();
    l.trash = store.trashed();
    l.list.reserve(l.views.size() + l.trash.size());
    for (const model::QsoView& v : l.views)
        if (const model::Qso* q = v.qso()) l.list.push_back(q);
    // With the trash included, a record that matches a deleted contact counts as present and is
    // not listed for import again.
    for (const auto& [id, q] : l.trash) l.list.push_back(&q);
    return l;
}

}  // namespace

std::vector<Spare> spare_copies(store::Store& store, const std::vector<std::vector<base::Uuid>>& groups) {
    std::vector<Spare> out;
    struct Member {
        base::Uuid id;
        CreationKey created;
        std::vector<std::string> heads;
        SlotKey slot;
    };
    for (const std::vector<base::Uuid>& group : groups) {
        std::vector<Member> live;
        for (const base::Uuid& id : group) {
            const model::QsoView view = store.view(id);
            const model::Qso* q = view.qso();
            // Ids that no longer have a contact drop out, and the group is judged by those left.
            if (!q) continue;
            live.push_back(Member{id, creation_key(store, id), view.heads(), slot(*q)});
        }
        if (live.size() < 2) continue;
        // One member in another slot disqualifies the whole group, for instance when a start was
        // edited from 14:05 to 14:06.
        if (!std::all_of(live.begin(), live.end(), [&](const Member& m) { return m.slot == live.front().slot; }))
            continue;
        // Stable, so that among equal creation keys the one listed first in the group is kept.
        std::stable_sort(live.begin(), live.end(), [](const Member& a, const Member& b) { return a.created < b.created; });
        // Index 0, the earliest copy, stays; every later one is reported with the heads read in
        // the same view as its slot.
        for (std::size_t i = 1; i < live.size(); ++i) out.push_back(Spare{live[i].id, std::move(live[i].heads)});
    }
    return out;
}

// A record is absent only if all three searches miss. One whose start cannot be parsed gets no hit
// from them and is therefore listed.
std::vector<model::Qso> absent_contacts(store::Store& store, const std::vector<model::Qso>& records) {
    const Local local = local_contacts(store);
    const Near near(local.list);
    const Loose loose(local.list);
    std::vector<model::Qso> out;
    std::set<SlotKey> kept;
    for (const model::Qso& r : records) {
        if (near.nearest(r) || loose.matching(r) || loose.same_day(r)) continue;
        // Of several records in one slot only the first is returned.
        if (!kept.insert(slot(r)).second) continue;
        out.push_back(r);
    }
    return out;
}

// Stricter about what counts as held than absent_contacts(): only an identical slot does, so a
// record at 14:06 is listed although the log has the contact at 14:05.
std::vector<model::Qso> close_contacts(store::Store& store, const std::vector<model::Qso>& records) {
    const Local local = local_contacts(store);
    std::set<SlotKey> held;
    for (const model::Qso* q : local.list) held.insert(slot(*q));
    std::vector<model::Qso> out;
    // The set starts with the log's slots and grows with each record, so one insert rejects both
    // what the log holds and repeats among the records.
    for (const model::Qso& r : records)
        if (held.insert(slot(r)).second) out.push_back(r);
    return out;
}

}  // namespace kelvorn::qrz
