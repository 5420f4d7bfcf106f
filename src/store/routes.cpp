#include <fmt/core.h>

#include "base/error.hpp"
#include "model/rules.hpp"
#include "relay_route/published.hpp"
#include "store/store.hpp"
#include "store/versions.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

using SignedRoute = crypto::Signed<model::RouteRecord>;

constexpr std::int64_t ROUTE_VERSIONS = 4096;

struct Latest {
    std::string updated_at;
    std::string digest;
    std::string address;
};

}  // namespace

std::set<std::string> row_ids(sqlite::Connection& conn, Table table) {
    sqlite::Statement st = conn.prepare(fmt::format("SELECT id FROM {}", table_name(table).view()));
    std::set<std::string> out;
    while (st.step()) out.emplace(st.column_text(0));
    return out;
}

std::map<base::Uuid, std::string> Store::routes() {
    std::map<base::Uuid, Latest> best;
    for (SignedRoute& r : all_json<SignedRoute>(conn_, Table::routes)) {
        // The digest is taken afresh, never from the row's id: the order must not
        // depend on what a row happens to be stored under.
        std::string digest = crypto::digest(r);
        Latest candidate{std::move(r.body.updated_at), std::move(digest), std::move(r.body.address)};
        auto [it, added] = best.try_emplace(r.body.device, candidate);
        // One device's versions: the device never decides between them.
        if (!added && model::earlier_version({it->second.updated_at, r.body.device, it->second.digest},
                                             {candidate.updated_at, r.body.device, candidate.digest}))
            it->second = std::move(candidate);
    }
    std::map<base::Uuid, std::string> out;
    for (auto& [device, latest] : best) out.emplace(device, std::move(latest.address));
    return out;
}

bool Store::publish_route(std::string_view address) {
    const std::optional<std::string> published = relay_route::published_address(address);
    if (!published) return false;
    const Identity id = identity();

    // One write: the versions looked at and the count are those the insert joins.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const std::map<base::Uuid, std::string> latest = routes();
    if (auto it = latest.find(id.device.id); it != latest.end() && it->second == *published) return false;

    authorize(grant(), id.device.transport_key);
    const model::Context ctx = context();

    // After this device's own latest version even when the clock has gone back
    // since: else the new address would be stored and yet never read.
    VersionTime at(clock_->now_unix_millis());
    for (const SignedRoute& r : all_json<SignedRoute>(conn_, Table::routes))
        if (r.body.device == id.device.id) at.after(r.body.updated_at);

    model::RouteRecord record{ctx.collection, id.device.id, at.text(), *published};
    record.validate();
    const SignedRoute signed_record = SignedRoute::create(std::move(record), id.signing_secret.view(), crypto::tag::route);
    {
        sqlite::Statement count = conn_.prepare("SELECT count(*) FROM routes");
        if (count.step() && count.column_int64(0) >= ROUTE_VERSIONS)
            throw Error(i18n::text("za dużo wersji tras w tym dzienniku", "too many route versions in this collection"));
    }
    insert_json(conn_, Table::routes, crypto::digest(signed_record), signed_record);
    tx.commit();
    return true;
}

}  // namespace kelvorn::store
