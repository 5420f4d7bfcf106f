/*
 * Turns signed events and the settled graph into digests, node rows, contact views and
 * confirmation rows. A node is either a stub, read through its erased_kind, or a holder of a full
 * event, so the stub flag is tested before node.event is followed. The functions for whole lists
 * walk their container and leave each decision to a function for one item, which takes the node
 * together with its validity or with the sets of refused or erased ids. Output order comes from
 * the input: event order, the given digest order, or the key order of the maps.
 */
#include "replay/helpers.hpp"

#include <utility>

#include "base/error.hpp"
#include "projection/parallel_map.hpp"

namespace kelvorn::store {

std::string Node::kind() const {
    if (stub) return std::string(model::to_string(erased_kind));
    return std::string(model::to_string(event->body.payload.kind()));
}

bool Node::is_delete() const noexcept {
    return stub ? erased_kind == model::ErasedKind::delete_
                : event->body.payload.kind() == model::ChangeKind::delete_;
}

// A stub answers false here whatever its erased_kind, and the short circuit keeps its event from
// being read.
bool Node::is_purge() const noexcept { return !stub && event->body.payload.kind() == model::ChangeKind::purge; }

bool Node::is_confirm() const noexcept {
    return stub ? erased_kind == model::ErasedKind::confirm
                : event->body.payload.kind() == model::ChangeKind::confirm;
}

std::vector<std::string> check_events_on(std::size_t threads, std::span<const model::SignedEvent> events,
                                         const GrantedDevices& granted, const model::Context& context,
                                         const Progress& progress) {
    const std::size_t total = events.size();
    // Workers share the grants and the context read-only; each result is a
    // digest of its own event.
    auto results = projection::parallel_map_on(
        threads, events,
        [&granted, &context](const model::SignedEvent& event) {
            // The check comes before the digest, so only an event that passed yields one; a
            // failure travels back inside the result for the loop below to throw.
            check_event(event, granted, context, true);
            return model::event_digest(event);
        },
        [&progress, total](std::size_t done) {
            if (progress) progress(Stage::verify, done, total);
        });
    std::vector<std::string> digests;
    digests.reserve(total);
    // Results are walked by event position, not by finishing time: if events 3 and 7 both fail,
    // the error of 3 is thrown and the digests gathered so far are discarded.
    for (auto& result : results) {
        if (!result.ok()) throw result.error();
        digests.push_back(std::move(result).value());
    }
    return digests;
}

std::vector<std::string> check_events(std::span<const model::SignedEvent> events, const GrantedDevices& granted,
                                      const model::Context& context, const Progress& progress) {
    return check_events_on(projection::usable_threads(), events, granted, context, progress);
}

projection::NodeRow node_row(const std::string& digest, const Node& node, bool valid, bool refused) {
    projection::NodeRow row;
    row.digest = digest;
    row.device_id = node.device;
    row.sequence = static_cast<std::int64_t>(node.sequence);
    row.previous = node.previous;
    row.entity_id = node.entity;
    row.event_id = node.event_id;
    row.parents = node.parents;
    row.kind = node.kind();
    // A full event goes by its event type alone, whatever its parents. A stub is judged by its
    // shape: a put with no parents gives true, a put with one parent gives false.
    row.creation = node.stub ? node.erased_kind == model::ErasedKind::put && node.parents.empty()
                             : node.event->body.event_type == model::EventType::qso_created;
    row.stub = node.stub;
    row.valid = valid;
    row.refused = refused;
    return row;
}

std::vector<projection::NodeRow> node_rows(const std::vector<std::string>& order, const NodeMap& nodes,
                                           const Validity& validity, const std::set<std::string>& refused) {
    std::vector<projection::NodeRow> rows;
    rows.reserve(order.size());
    // A digest absent from nodes or validity makes at() throw std::out_of_range, while absence
    // from refused simply means not refused.
    for (const std::string& digest : order)
        rows.push_back(node_row(digest, nodes.at(digest), validity.at(digest), refused.contains(digest)));
    return rows;
}

std::optional<model::QsoView> contact_view(const base::Uuid& entity, std::span<const Head> heads,
                                           const std::set<std::string>& refused) {
    model::QsoView view;
    view.id = entity;
    for (const Head& head : heads) {
        const Node& node = *head.node;
        // Skipped before the event is followed; a contact whose heads are all stubs ends with no
        // variants and so has no view.
        if (node.stub) continue;
        const model::Change& change = node.event->body.payload;
        switch (change.kind()) {
            case model::ChangeKind::put:
            case model::ChangeKind::restore:
            case model::ChangeKind::confirm:
                view.variants.push_back(model::Variant{std::string(head.digest), node.device, change});
                break;
            // A fresh deletion stands in for the event's own change, so a delete and a refused
            // purge give variants of the same form.
            case model::ChangeKind::delete_:
                view.variants.push_back(
                    model::Variant{std::string(head.digest), node.device, model::Change::deletion()});
                break;
            case model::ChangeKind::purge:
                // A refused purge erased nothing: the contact stays in the trash.
                if (refused.contains(std::string(head.digest)))
                    view.variants.push_back(
                        model::Variant{std::string(head.digest), node.device, model::Change::deletion()});
                break;
        }
    }
    if (view.variants.empty()) return std::nullopt;
    // One deletion is enough to mark the whole contact: a put head beside a delete head gives two
    // variants, with both deleted and conflict set.
    for (const model::Variant& v : view.variants)
        if (v.change.kind() == model::ChangeKind::delete_) view.deleted = true;
    // Counts variants, not heads, so a put head beside a stub head is no conflict.
    view.conflict = view.variants.size() > 1;
    return view;
}

std::vector<model::QsoView> contact_views(const Heads& heads, const std::set<std::string>& refused) {
    std::vector<model::QsoView> views;
    std::vector<Head> own;
    for (const auto& [entity, digests] : heads) {
        own.clear();
        // Each Head borrows the digest from the map key, so heads must outlive its use; the inner
        // map's ascending keys give the order contact_view expects.
        for (const auto& [digest, node] : digests) own.push_back(Head{digest, node});
        if (std::optional<model::QsoView> view = contact_view(entity, own, refused)) views.push_back(std::move(*view));
    }
    return views;
}

std::optional<ConfirmationRow> confirmation_row(const std::string& digest, const Node& node, bool valid,
                                                const std::set<std::string>& erased_events,
                                                const std::set<base::Uuid>& erased_contacts) {
    // The stub test also guards the read of node.event below.
    if (node.stub || !valid || erased_events.contains(digest) || erased_contacts.contains(node.entity))
        return std::nullopt;
    const model::Event& event = node.event->body;
    const model::Confirmation* confirmation = event.payload.confirmation();
    if (!confirmation) return std::nullopt;
    return ConfirmationRow{digest, node.entity, event.timestamp, node.device, *confirmation};
}

std::vector<ConfirmationRow> confirmation_rows(const NodeMap& nodes, const Validity& validity,
                                               const std::set<std::string>& erased_events,
                                               const std::set<base::Uuid>& erased_contacts) {
    std::vector<ConfirmationRow> rows;
    // Validity is looked up before the node's kind is known, so it needs an entry for every node,
    // not just for confirmations; a missing one throws.
    for (const auto& [digest, node] : nodes)
        if (auto row = confirmation_row(digest, node, validity.at(digest), erased_events, erased_contacts))
            rows.push_back(std::move(*row));
    return rows;
}

void write_stage(json::Writer& w, Stage stage) { w.string(stage_text(stage)); }

}  // namespace kelvorn::store
