// Merging one page of a peer's or a backup's records. Every family is judged
// against the collection before anything of it is stored, in an order that lets
// a page carry a new device's grant together with what that device signed, and
// the whole page is kept or nothing: in a write transaction of its own, or in a
// savepoint of a group of received pages.
#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "eventlog/apply.hpp"
#include "projection/buckets.hpp"
#include "relay_route/relay_route.hpp"
#include "replay/rebuild.hpp"
#include "rules/signed_pack.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace kelvorn::store {

namespace {

template <class T>
bool longer(const std::vector<T>& list, Table table) noexcept {
    return list.size() > collection_limit(table).value_or(0);
}

// The words of the refusals of one family of device-written records.
struct Family {
    std::string_view name;  // "preset", "setting", "route"
    std::string_view not_signed;
};

// The signer of a device-written record must be the signing key of that
// device's stored grant, compared as text; only then is the signature checked
// under that key. A revoked device's grant stays stored, so its records pass.
template <class T>
void check_signed_by_device(sqlite::Connection& conn, const crypto::Signed<T>& record, const base::Uuid& device,
                            const Family& family, std::string_view tag) {
    const std::optional<crypto::Signed<model::Grant>> grant =
        get_json<crypto::Signed<model::Grant>>(conn, Table::grants, device.to_string());
    if (!grant) throw kelvorn::fault(fmt::format("{} from a device this collection does not know", family.name));
    if (record.signer != grant->body.device.signing_key) throw Error(std::string(family.not_signed));
    record.verify(grant->body.device.signing_key, tag);
}

template <class T>
bool store_by_digest(sqlite::Connection& conn, Table table, const T& record) {
    return insert_json(conn, table, crypto::digest(record), record);
}

}  // namespace

bool page_too_large(const Bundle& page) noexcept {
    return page.events.size() > MAX_PAGE_EVENTS || longer(page.grants, Table::grants) ||
           longer(page.packs, Table::packs) || longer(page.revocations, Table::revocations) ||
           longer(page.links, Table::links) || longer(page.presets, Table::presets) ||
           longer(page.settings, Table::settings) || longer(page.routes, Table::routes) ||
           longer(page.claims, Table::claims) || longer(page.peer_claims, Table::peer_claims) ||
           longer(page.proofs, Table::proofs);
}

std::vector<model::SignedEvent> Store::merge_page(Bundle page, const Progress& progress) {
    return merge_page(std::move(page), {}, progress);
}

namespace {

bool purges(const model::SignedEvent& event) { return event.body.payload.kind() == model::ChangeKind::purge; }

}  // namespace

bool Store::page_erases(const Bundle& page, const std::vector<projection::Incoming>& ahead) {
    return std::any_of(page.events.begin(), page.events.end(), purges) ||
           std::any_of(ahead.begin(), ahead.end(), [](const projection::Incoming& item) { return purges(item.event); });
}

std::vector<model::SignedEvent> Store::merge_page(Bundle page, std::vector<projection::Incoming> ahead,
                                                  const Progress& progress) {
    PageMerged merged;
    {
        sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
        merged = merge_in_transaction(std::move(page), std::move(ahead), progress);
        tx.commit();
    }
    // Erased content must leave the write-ahead log too, not only the tables.
    if (merged.erased) checkpoint_after_erasure(conn_);
    return std::move(merged.pending);
}

Store::PageGroup::PageGroup(Store& store, Limits limits) : store_(store), limits_(std::move(limits)) {
    if (!limits_.now) limits_.now = [] { return std::chrono::steady_clock::now(); };
}

Store::PageGroup::~PageGroup() {
    try {
        close();
    } catch (const std::exception&) {
        // The transaction rolls back as its guard goes: those pages come again.
    }
}

void Store::PageGroup::close() {
    if (!tx_) return;
    pages_ = 0;
    // Emptied even when the commit fails: its guard then rolls back.
    struct Empty {
        std::optional<sqlite::Transaction>& tx;
        ~Empty() { tx.reset(); }
    } empty{tx_};
    tx_->commit();
}

std::vector<model::SignedEvent> Store::PageGroup::merge(Bundle page, std::vector<projection::Incoming> ahead,
                                                        const Progress& progress) {
    // An erasing page commits alone, so that the checkpoint after it runs
    // outside any transaction (inside one it fails, "database table is locked").
    const bool erasing = page_erases(page, ahead);
    if (erasing) close();
    if (!tx_) {
        tx_.emplace(store_.conn_, sqlite::Begin::immediate);
        started_ = limits_.now();
    }
    PageMerged merged;
    try {
        sqlite::Transaction savepoint(store_.conn_);
        merged = store_.merge_in_transaction(std::move(page), std::move(ahead), progress);
        savepoint.commit();
    } catch (...) {
        // Only this page is undone: the pages before it stay, committed now
        // as a lone page's commit would have left them.
        try {
            close();
        } catch (const std::exception&) {
        }
        throw;
    }
    ++pages_;
    if (erasing || merged.rebuilt || pages_ >= limits_.pages || limits_.now() - started_ >= limits_.span) close();
    if (merged.erased) checkpoint_after_erasure(store_.conn_);
    return std::move(merged.pending);
}

Store::PageMerged Store::merge_in_transaction(Bundle page, std::vector<projection::Incoming> ahead,
                                              const Progress& progress) {
    if (page_too_large(page) || page.events.size() + ahead.size() > MAX_PAGE_EVENTS)
        throw kelvorn::fault("bundle too large");
    const model::Context ctx = context();

    bool membership_changed = false;

    for (const auto& grant : page.grants) {
        check_grant(grant, ctx);
        insert_json(conn_, Table::grants, grant.body.device.id.to_string(), grant);
    }

    for (const auto& revocation : page.revocations) {
        revocation.verify(ctx.authority, crypto::tag::revocation);
        if (revocation.body.collection != ctx.collection) throw kelvorn::fault("wrong revocation collection");
        if (insert_json(conn_, Table::revocations, revocation.body.device.to_string(), revocation))
            membership_changed = true;
    }

    // Links verify under the key they name; whether it is a device of the
    // collection is asked whenever links are read.
    for (const auto& link : page.links) {
        link.body.validate();
        if (link.body.collection != ctx.collection) throw kelvorn::fault("link belongs to another collection");
        link.verify(link.signer, crypto::tag::peer_link);
        store_by_digest(conn_, Table::links, link);
    }

    for (const auto& preset : page.presets) {
        preset.body.validate();
        if (preset.body.collection != ctx.collection) throw kelvorn::fault("preset belongs to another collection");
        check_signed_by_device(conn_, preset, preset.body.device,
                               {"preset", "preset not signed by the device that claims to have written it"},
                               crypto::tag::preset);
        store_by_digest(conn_, Table::presets, preset);
    }

    for (const auto& setting : page.settings) {
        setting.body.validate();
        if (setting.body.collection != ctx.collection) throw kelvorn::fault("setting belongs to another collection");
        check_signed_by_device(conn_, setting, setting.body.device,
                               {"setting", "setting not signed by the device that claims to have written it"},
                               crypto::tag::setting);
        store_by_digest(conn_, Table::settings, setting);
    }

    for (const auto& route : page.routes) {
        route.body.validate();
        if (route.body.collection != ctx.collection) throw kelvorn::fault("route belongs to another collection");
        check_signed_by_device(conn_, route, route.body.device, {"route", "route not signed by the device it describes"},
                               crypto::tag::route);
        store_by_digest(conn_, Table::routes, route);
    }

    // A new own claim or proof may name a contact an earlier page erased: it is
    // forgotten again before the commit.
    bool claims_changed = false;
    for (const auto& claim : page.claims) {
        claim::check_local_claim(claim, ctx.authority);
        if (store_by_digest(conn_, Table::claims, claim)) claims_changed = true;
    }
    for (const auto& envelope : page.peer_claims) {
        claim::check_peer_claim(envelope, ctx.authority);
        store_by_digest(conn_, Table::peer_claims, envelope);
    }
    for (const auto& proof : page.proofs) {
        claim::check_proof(proof, ctx.authority);
        if (store_by_digest(conn_, Table::proofs, proof)) claims_changed = true;
    }

    // Packs are judged by the same check as those kept here.
    for (const auto& pack : page.packs) {
        rules::validate_signed(pack);
        store_by_digest(conn_, Table::packs, pack);
    }

    const bool erases = page_erases(page, ahead);
    // Every page reaches the projection, also one without events: a new
    // revocation must rebuild it even then.
    std::vector<projection::Incoming> events = projection::incoming_of(std::move(page.events), progress);
    if (events.empty()) {
        events = std::move(ahead);
    } else {
        events.reserve(events.size() + ahead.size());
        std::move(ahead.begin(), ahead.end(), std::back_inserter(events));
    }
    std::vector<projection::Incoming>().swap(ahead);
    projection::Applied applied =
        projection::apply_prepared(conn_, ctx, std::move(events), false, membership_changed, progress);
    check_pending_events(applied.pending);
    if (claims_changed) projection::forget_purged(conn_);

    return PageMerged{std::move(applied.pending), erases && applied.applied > 0, membership_changed};
}

std::string Store::state_hash() {
    const model::Context ctx = context();
    return projection::state_hash(conn_, ctx);
}

}  // namespace kelvorn::store
