// What keeps the relay bounded whatever a client does: the control cap, the
// per-address caps, the buffer budget with its paused senders, and the timeouts.
#include "relay_server/server_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/core.h>

namespace kelvorn::relay_server {

std::string address_key(const std::string& host) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, std::uint8_t{0});
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

std::uint64_t connection_overflow(const Options& options) {
    return ROOM + ASIDE + 2 * (std::uint64_t(options.control_cap) + CLOSE_COST);
}

std::uint64_t output_bound(const Options& options, std::size_t threads) {
    return options.buffer_budget + threads * READ_GROWTH * (READ_FRONT + READ_SIZE) +
           options.max_clients * connection_overflow(options);
}

std::uint64_t memory_bound(const Options& options, std::size_t threads) {
    return output_bound(options, threads) + options.max_clients * (READ_FRONT + 2 * OUT_BLOCK) +
           std::uint64_t(SPARE_BLOCKS) * OUT_BLOCK + threads * (READ_FRONT + READ_SIZE);
}

void Server::Impl::over_limit(Conn& c) {
    if (c.own_control > options.control_cap) {
        refuse("output over its limit", who(c));
        drop(c);
    }
}

// Room for a message of `size` that someone else sends to `c`, leaving
// room for the CLOSE of each of its links.
bool Server::Impl::room_for(const Conn& c, std::size_t size) const {
    return c.control_bytes + size + MARK_COST + CLOSE_COST * c.links.size() <= options.control_cap;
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

// Stops reading `sender` until `reader`'s queue has room, its own ASIDE
// frees, or the budget is no longer reached.
void Server::Impl::pause(Conn& sender, Conn& reader) {
    if (sender.dead) return;
    if (!sender.paused) {
        sender.paused = true;
        sender.last_keepalive = now_ms();
        watch(sender);
    }
    if (std::find(reader.waiting.begin(), reader.waiting.end(), sender.serial) == reader.waiting.end())
        reader.waiting.push_back(sender.serial);
}

void Server::Impl::resume(Conn& c) {
    if (c.dead || !c.paused) return;
    c.paused = false;
    // Its pings were not read meanwhile: its silence counts from now.
    c.last_heard = now_ms();
    watch(c);
}

// Reads again the senders paused on c's queue.
void Server::Impl::resume_waiting(Conn& c) {
    std::vector<std::uint64_t> waiting;
    waiting.swap(c.waiting);
    for (const std::uint64_t serial : waiting)
        if (auto it = conns.find(serial); it != conns.end()) resume(*it->second);
}

// c's output has moved: once it has room again (or the budget is not
// reached) its senders are read and the credit it returned goes on.
void Server::Impl::after_drain(Conn& c) {
    if (c.waiting.empty() && !c.holding) return;
    if (over_budget() && !has_room(c, MAX_DATA_FRAME)) return;
    resume_waiting(c);
    if (c.holding) release_credit(c);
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
        } else if (c.state == Conn::State::ready && !c.paused && now - c.last_heard > options.silence_ms) {
            refuse("silent for too long", who(c));
            drop(c);
        } else if (c.state == Conn::State::ready && c.out_bytes > 0 && now - c.last_drained > options.slow_reader_ms) {
            // Pings do not help: its output must move.
            refuse("slow reader", who(c));
            drop(c, wire::LINK_TIMEOUT, "slow reader");
        } else if (c.state == Conn::State::closing && now - c.closing_since > 2'000) {
            drop(c);
        } else if (c.paused && c.state == Conn::State::ready && c.out_bytes == 0 &&
                   now - c.last_keepalive >= options.silence_ms / 3) {
            // An unsolicited pong (RFC 6455, 5.5.3): the client hears the
            // relay while its own pings wait unread.
            c.last_keepalive = now;
            frame.clear();
            wire::append_frame(frame, wire::Opcode::pong, "", nullptr);
            queue(c, frame);
        }
    }
    // Under the budget again: every paused sender is read, all credit held back goes on.
    if (!over_budget()) {
        std::vector<Conn*> drained;
        for (auto& [serial, cp] : conns)
            if (!cp->dead && (!cp->waiting.empty() || cp->holding)) drained.push_back(cp.get());
        for (Conn* c : drained) after_drain(*c);
    }
    std::vector<Link*> stale;
    for (auto& [id, link] : links)
        if (!link->open && now - link->offered_at > options.open_timeout_ms) stale.push_back(link.get());
    for (Link* link : stale) end_link_both(*link, wire::LINK_TIMEOUT, "link not accepted in time");
    if (now - last_stats >= options.stats_interval_ms) {
        last_stats = now;
        std::string refusals;
        for (const auto& [reason, n] : this->refusals) refusals += fmt::format(" {}={}", reason, n);
        log(fmt::format("stats: clients {} registered {} links {} bytes {} buffered {} peak {}{}{}", conns.size(),
                        registry.size(), links.size(), stats.data_bytes, stats.buffered, stats.peak_buffered,
                        refusals.empty() ? "" : " refusals:", refusals));
    }
}

}  // namespace kelvorn::relay_server
