#include "qrz/state.hpp"

#include <map>
#include <string>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "model/confirmation.hpp"
#include "qrz/accounts.hpp"
#include "qrz/qrz.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::qrz {

namespace {

constexpr std::size_t ONE_BY_ONE = 64;

bool holds(const model::QsoView& view, std::string_view field) {
    const model::Qso* qso = view.qso();
    if (!qso) return false;
    const auto it = qso->fields.find(std::string(field));
    return it != qso->fields.end() && it->second == "Y";
}

}  // namespace

std::set<base::Uuid> holding(store::Store& store, const std::optional<std::set<base::Uuid>>& ids,
                             std::string_view channel, std::string_view field) {
    (void)channel;  // the field belongs to the channel: the overlay puts only its winner's fields there
    std::set<base::Uuid> out;
    if (ids && ids->empty()) return out;
    if (ids && ids->size() <= ONE_BY_ONE) {
        for (const base::Uuid& id : *ids) {
            sqlite::CachedStatement st = store.connection().cached("SELECT 1 FROM views WHERE id = ?");
            st->bind_text(1, id.to_string());
            if (!st->step()) continue;
            if (holds(store.view(id), field)) out.insert(id);
        }
        return out;
    }
    for (const model::QsoView& view : store.views())
        if ((!ids || ids->contains(view.id)) && holds(view, field)) out.insert(view.id);
    return out;
}

std::size_t record(store::Store& store, const std::vector<base::Uuid>& confirm,
                   const std::vector<base::Uuid>& withdraw, std::string_view date) {
    std::set<base::Uuid> all(confirm.begin(), confirm.end());
    all.insert(withdraw.begin(), withdraw.end());
    if (all.empty()) return 0;
    const std::set<base::Uuid> held = holding(store, all, RCVD_CHANNEL, RCVD_FIELD);
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs;
    for (const base::Uuid& id : confirm) {
        if (held.contains(id)) continue;
        const model::QsoView view = store.raw_view(id);
        const model::Qso* qso = view.qso();
        if (!qso) continue;
        model::Confirmation c;
        c.channel = std::string(RCVD_CHANNEL);
        c.fields = {{std::string(RCVD_FIELD), "Y"}, {std::string(RCVD_DATE_FIELD), std::string(date)}};
        c.matched = confirmations::key(*qso);
        pairs.emplace_back(id, std::move(c));
    }
    for (const base::Uuid& id : withdraw) {
        if (!held.contains(id)) continue;
        model::Confirmation c;
        c.channel = std::string(RCVD_CHANNEL);
        pairs.emplace_back(id, std::move(c));
    }
    if (pairs.empty()) return 0;
    return store.confirm_contacts(std::move(pairs));
}

void adopt_receipts(store::Store& store) {
    if (store::get_json<bool>(store.connection(), store::Table::meta, ADOPTED_KEY)) return;
    const Receipts stored = receipts(store);
    std::map<std::string, std::vector<base::Uuid>> by_day;
    for (const auto& [id, receipt] : stored) {
        if (!receipt.confirmed) continue;
        std::optional<model::QsoView> view;
        try {
            view = store.raw_view(id);
        } catch (const Error&) {
            continue;
        }
        const model::Qso* qso = view->qso();
        if (!qso) continue;
        try {
            if (fingerprint(*qso) != receipt.fingerprint) continue;
        } catch (const Error&) {
            continue;
        }
        const std::string& at = receipt.checked_at;
        // The tenth byte must end a character: the next one is no continuation byte.
        if (at.size() < 10 || (at.size() > 10 && (static_cast<unsigned char>(at[10]) & 0xC0) == 0x80)) continue;
        std::string day;
        for (char c : std::string_view(at).substr(0, 10))
            if (c != '-') day += c;
        // A receipt without a day would make its group's confirmation fail on
        // every open, for ever: it is passed over.
        if (day.empty()) continue;
        by_day[day].push_back(id);
    }
    for (const auto& [day, ids] : by_day) (void)record(store, ids, {}, day);
    store::set_meta(store.connection(), ADOPTED_KEY, true);
}

}  // namespace kelvorn::qrz
