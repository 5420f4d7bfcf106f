#include "eventlog/plan.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "confirmations/confirmations.hpp"

namespace kelvorn::store {

namespace {

// The QRZ logbook's received status is the service's own record: an edit of the
// contact may not set it, only creation and restoring bring one along.
constexpr std::string_view QRZ_RECEIVED = "qrz_rcvd";

void drop_qrz(std::vector<model::Confirmation>& list) {
    std::erase_if(list, [](const model::Confirmation& c) { return c.channel == QRZ_RECEIVED; });
}

}  // namespace

Plan plan_confirmations(sqlite::Connection& conn, const base::Uuid& qso, model::Qso& contact, PlanKind kind,
                        const model::Qso* old) {
    const confirmations::ChannelFields fresh = confirmations::split(contact.fields);

    if (kind == PlanKind::create) {
        Plan plan{true, confirmations::changes(fresh, nullptr, nullptr)};
        confirmations::bind(plan.confirmations, contact);
        return plan;
    }

    const std::map<base::Uuid, confirmations::Winners> held = confirmations::held(conn, qso);
    const auto own = held.find(qso);
    const confirmations::Winners* winners = own == held.end() ? nullptr : &own->second;

    if (kind == PlanKind::correct && old) {
        const confirmations::Winners current = confirmations::current(winners, *old);

        model::Qso old_rest = *old;
        const confirmations::ChannelFields old_split = confirmations::split(old_rest.fields);
        if (old_rest == contact) {
            // Only confirmation fields changed: they alone are written.
            std::vector<model::Confirmation> list = confirmations::changes(fresh, &current, &old_split);
            drop_qrz(list);
            if (!list.empty()) {
                confirmations::bind(list, contact);
                return Plan{false, std::move(list)};
            }
        }

        std::vector<model::Confirmation> list = confirmations::changes(fresh, &current, nullptr);
        drop_qrz(list);
        // A channel the old contact carried unchanged was confirmed for the
        // contact as it was, so it stays bound to that one.
        std::vector<model::Confirmation> as_before;
        std::vector<model::Confirmation> as_now;
        for (model::Confirmation& c : list) {
            const auto same = old_split.find(c.channel);
            if (same != old_split.end() && same->second == c.fields)
                as_before.push_back(std::move(c));
            else
                as_now.push_back(std::move(c));
        }
        confirmations::bind(as_before, *old);
        confirmations::bind(as_now, contact);
        Plan plan{true, std::move(as_before)};
        plan.confirmations.insert(plan.confirmations.end(), std::make_move_iterator(as_now.begin()),
                                  std::make_move_iterator(as_now.end()));
        return plan;
    }

    std::vector<model::Confirmation> list = confirmations::changes(fresh, winners, nullptr);
    if (kind == PlanKind::restore)
        std::erase_if(list,
                      [winners](const model::Confirmation& c) { return winners && winners->contains(c.channel); });
    else
        drop_qrz(list);
    confirmations::bind(list, contact);
    return Plan{true, std::move(list)};
}

}  // namespace kelvorn::store
