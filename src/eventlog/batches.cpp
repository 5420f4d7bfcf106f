#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "eventlog/apply.hpp"
#include "eventlog/plan.hpp"
#include "eventlog/writer.hpp"
#include "projection/chain.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"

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
    if (!applied.pending.empty()) throw Error(std::string(MISSING_PREVIOUS));
}

}  // namespace

std::vector<base::Uuid> Store::create_contacts_with(std::vector<model::Qso> contacts, const Progress& progress) {
    const Writer w = writer(*this);
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const std::int64_t nodes = node_count(conn_);
    const std::size_t n = contacts.size();
    check_room(nodes, n);

    projection::Chain chain(conn_, w.context, w.identity, *clock_);
    chain.reserve(n);
    std::vector<base::Uuid> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % SIGN_STEP == 0) signing(progress, i, n);
        model::Qso& contact = contacts[i];
        contact.validate();
        const base::Uuid id = base::Uuid::v4();
        // A new contact holds no confirmation yet: nothing is read.
        Plan plan = plan_confirmations(conn_, id, contact, PlanKind::create, nullptr);
        chain.push(id, model::EventType::qso_created, model::Change::put(std::move(contact)), {});
        chain.confirm(id, plan.confirmations);
        ids.push_back(id);
    }
    check_room(nodes, chain.events().size());
    signing(progress, n, n);
    // Every contact now lives in its signed event.
    std::vector<model::Qso>().swap(contacts);

    project(conn_, w.context, chain, progress);
    tx.commit();
    return ids;
}

void Store::change_contacts_with(std::vector<ContactChange> items, const Progress& progress) {
    const Writer w = writer(*this);
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const std::int64_t nodes = node_count(conn_);
    const std::size_t n = items.size();
    check_room(nodes, n);

    projection::Chain chain(conn_, w.context, w.identity, *clock_);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % SIGN_STEP == 0) signing(progress, i, n);
        ContactChange& item = items[i];
        std::sort(item.parents.begin(), item.parents.end());
        const std::optional<model::QsoView> view =
            get_json<model::QsoView>(conn_, Table::views, item.id.to_string());
        // A live view without variants has nothing to correct either.
        if (!view || (!view->deleted && !view->conflict && view->variants.empty()))
            throw Error("cannot correct an absent QSO");
        if (view->heads() != item.parents) throw Error(std::string(STALE_HEADS));
        if (view->deleted || view->conflict)
            throw Error("a QSO in the trash or in conflict is corrected one at a time");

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
            default: throw Error("only corrections and moves to the trash go in a batch");
        }
    }
    check_room(nodes, chain.events().size());
    signing(progress, n, n);

    project(conn_, w.context, chain, progress);
    tx.commit();
}

std::size_t Store::confirm_contacts(std::vector<std::pair<base::Uuid, model::Confirmation>> pairs) {
    if (pairs.empty()) return 0;
    const Writer w = writer(*this);
    // The write lock from the start, as every writer takes it: a deferred
    // transaction would fail at once, without waiting, when another connection
    // commits between the first read here and the first event written.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    projection::Chain chain(conn_, w.context, w.identity, *clock_);

    for (auto& [id, confirmation] : pairs) {
        const std::optional<model::QsoView> view = get_json<model::QsoView>(conn_, Table::views, id.to_string());
        // Nothing to confirm: no contact, the trash, a conflict, or no content.
        const model::Qso* contact = view ? view->qso() : nullptr;
        if (!contact) continue;

        std::vector<model::Confirmation> one{std::move(confirmation)};
        confirmations::bind(one, *contact);
        model::Confirmation& c = one.front();

        const auto held = confirmations::held(conn_, id);
        const auto own = held.find(id);
        const confirmations::Winners* winners = own == held.end() ? nullptr : &own->second;
        const confirmations::Winners current = confirmations::current(winners, *contact);

        confirmations::Fields fields;
        std::optional<std::string> matched;
        if (auto winner = current.find(c.channel); winner != current.end()) {
            fields = winner->second.fields;
            matched = winner->second.matched;
        } else {
            const confirmations::ChannelFields own_fields = confirmations::of_fields(contact->fields);
            if (auto found = own_fields.find(c.channel); found != own_fields.end()) fields = found->second;
        }
        if (c.fields == fields && c.matched == matched) continue;

        c.replaces.clear();
        if (winners)
            if (auto group = winners->find(c.channel); group != winners->end()) c.replaces = group->second.digests;
        chain.confirm(id, one);
    }

    const std::size_t written = chain.events().size();
    if (written) project(conn_, w.context, chain, store::quiet);
    tx.commit();
    return written;
}

}  // namespace kelvorn::store
