// What keeps the relay bounded whatever a client does: the control cap, the
// per-address caps, the buffer budget with its paused senders, and the timeouts.
#include "relay_server/server_impl.hpp"

#include <fmt/core.h>

namespace kelvorn::relay_server {

void Server::Impl::over_limit(Conn& c) {
    if (c.own_control > options.control_cap) {
        refuse("output over its limit", who(c));
        drop(c);
    }
}

// Room for a message of `size` that someone else sends to `c`, leaving
// room for the CLOSE of each of its links.
bool Server::Impl::room_for(const Conn& c, std::size_t size) const {
    return c.control_bytes + size + CLOSE_FRAME * c.links.size() <= options.control_cap;
}

// Whether one more connection from `client`, besides `self`, would pass
// the per-address caps (all, and those not registered yet).
bool Server::Impl::over_address_caps(const std::string& client, const Conn* self) const {
    std::size_t all = 0, unregistered = 0;
    for (const auto& [serial, o] : conns) {
        if (o.get() == self || o->dead || o->state == Conn::State::closing || o->client != client) continue;
        ++all;
        if (o->state != Conn::State::ready) ++unregistered;
    }
    return all >= options.max_per_address || unregistered >= options.max_unregistered_per_address;
}

bool Server::Impl::over_budget() const { return stats.buffered >= options.buffer_budget; }

// Stops reading `sender` until `reader`'s queue drains.
void Server::Impl::pause(Conn& sender, Conn& reader) {
    if (sender.paused || sender.dead) return;
    sender.paused = true;
    reader.waiting.push_back(sender.serial);
    watch(sender);
}

// Reads again the senders paused on c's queue.
void Server::Impl::resume_waiting(Conn& c) {
    std::vector<std::uint64_t> waiting;
    waiting.swap(c.waiting);
    for (const std::uint64_t serial : waiting) {
        auto it = conns.find(serial);
        if (it == conns.end() || it->second->dead || !it->second->paused) continue;
        it->second->paused = false;
        watch(*it->second);
    }
}

void Server::Impl::timers() {
    const std::int64_t now = now_ms();
    for (auto& [fd, cp] : conns) {
        Conn& c = *cp;
        if (c.dead) continue;
        if (c.state == Conn::State::head && now - c.state_since > options.head_timeout_ms) {
            refuse("HTTP head not complete in time", who(c));
            drop(c);
        } else if (c.state == Conn::State::hello && now - c.state_since > options.hello_timeout_ms) {
            deny(c, wire::Denied::too_late, "HELLO not received in time");
        } else if (c.state == Conn::State::ready && now - c.last_heard > options.silence_ms) {
            refuse("silent for too long", who(c));
            drop(c);
        } else if (c.state == Conn::State::ready && c.out_bytes > 0 && now - c.last_drained > options.slow_reader_ms) {
            // Pings do not help: its output must move.
            refuse("slow reader", who(c));
            drop(c, wire::LINK_TIMEOUT, "slow reader");
        } else if (c.state == Conn::State::closing && now - c.closing_since > 2'000) {
            drop(c);
        }
    }
    // Under the budget again: every paused sender is read.
    if (!over_budget())
        for (auto& [serial, cp] : conns)
            if (!cp->waiting.empty()) resume_waiting(*cp);
    std::vector<Link*> stale;
    for (auto& [id, link] : links)
        if (!link->open && now - link->offered_at > options.open_timeout_ms) stale.push_back(link.get());
    for (Link* link : stale) end_link_both(*link, wire::LINK_TIMEOUT, "link not accepted in time");
    if (now - last_stats >= options.stats_interval_ms) {
        last_stats = now;
        std::string refusals;
        for (const auto& [reason, n] : this->refusals) refusals += fmt::format(" {}={}", reason, n);
        log(fmt::format("stats: clients {} registered {} links {} bytes {}{}{}", conns.size(), registry.size(),
                        links.size(), stats.data_bytes, refusals.empty() ? "" : " refusals:", refusals));
    }
}

}  // namespace kelvorn::relay_server
