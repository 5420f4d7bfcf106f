// Links between two registered endpoints: the offer, forwarding under
// end-to-end credit, and their end at one side or both.
#include "relay_server/server_impl.hpp"

#include <algorithm>

namespace kelvorn::relay_server {

namespace {

// Why a link is closed when its sender's messages would overfill the other
// end's control output.
constexpr std::string_view NOT_READING = "the other end is not reading";

}  // namespace

Link* Server::Impl::own_link(Conn& c, std::uint32_t id) {
    auto it = c.links.find(id);
    return it == c.links.end() ? nullptr : it->second;
}

void Server::Impl::on_open(Conn& c, const Message& m) {
    if ((m.link & wire::RELAY_LINK_BIT) || c.links.contains(m.link))
        return refuse_link(c, m.link, wire::LINK_PROTOCOL, "link id in use");
    if (c.links.size() >= options.max_links) {
        count_refusal("too many links");
        return refuse_link(c, m.link, wire::LINK_LIMIT, "too many links");
    }
    if (stats.buffered > options.buffer_budget) {
        count_refusal("relay busy");
        return refuse_link(c, m.link, wire::LINK_BUSY, "relay busy; retry later");
    }
    // The link's CLOSE toward the dialler must have its room too: one that
    // reads nothing could otherwise pile up the CLOSEs of links it opens
    // and others refuse.
    if (!room_for(c, CLOSE_FRAME)) {
        count_refusal("dialler not reading");
        return refuse_link(c, m.link, wire::LINK_BUSY, "relay busy; retry later");
    }
    Key target = m.key;
    {
        std::lock_guard lock(mutex);
        if (auto it = misroutes.find(target); it != misroutes.end()) target = it->second;
    }
    auto it = registry.find(target);
    if (it == registry.end() || it->second->dead) {
        count_refusal("endpoint not connected");
        return refuse_link(c, m.link, wire::LINK_UNREACHABLE, "endpoint not connected to this relay");
    }
    Conn& b = *it->second;
    if (b.links.size() >= options.max_links) {
        count_refusal("too many links");
        return refuse_link(c, m.link, wire::LINK_LIMIT, "too many links");
    }
    auto link = std::make_unique<Link>();
    link->id = next_link++;
    link->a = &c;
    link->a_link = m.link;
    link->b = &b;
    do {
        link->b_link = wire::RELAY_LINK_BIT | (b.next_relay_link++ & ~wire::RELAY_LINK_BIT);
    } while (b.links.contains(link->b_link));
    link->offered_at = now_ms();
    Message incoming;
    incoming.type = Type::incoming;
    incoming.link = link->b_link;
    incoming.key = c.id;
    incoming.text = m.text;
    // Charged to the dialler: a target that is not reading is not closed
    // for what others send it.
    build(incoming);
    if (!room_for(b, frame.size() + CLOSE_FRAME)) {
        count_refusal("target not reading");
        return refuse_link(c, m.link, wire::LINK_PROTOCOL, NOT_READING);
    }
    Link* raw = link.get();
    links.emplace(raw->id, std::move(link));
    c.links[m.link] = raw;
    b.links[raw->b_link] = raw;
    if (options.verbose) log("link from " + short_id(c.id) + " to " + short_id(b.id));
    queue(b, frame, false);
}

void Server::Impl::on_link_message(Conn& c, const Message& m) {
    Link* link = own_link(c, m.link);
    if (!link) return;  // closed meanwhile
    const bool from_a = &c == link->a;
    Conn& other = from_a ? *link->b : *link->a;
    const std::uint32_t other_id = from_a ? link->b_link : link->a_link;
    // Before ACCEPT the target hears of the link only its INCOMING and,
    // when the dialler gives up, its CLOSE.
    if (!link->open && m.type != Type::accept && m.type != Type::close) {
        if (m.type == Type::data) return end_link_both(*link, wire::LINK_PROTOCOL, "data before the link is open");
        return;
    }
    Message out = m;
    out.link = other_id;
    switch (m.type) {
        case Type::accept: {
            if (from_a || link->open) return;
            link->open = true;
            Message accepted;
            accepted.type = Type::accepted;
            accepted.link = link->a_link;
            if (!forward(*link->a, accepted)) return not_reading(*link, c);
            return;
        }
        case Type::data: {
            std::uint32_t& in_flight = from_a ? link->in_flight_to_b : link->in_flight_to_a;
            if (m.data.size() > wire::WINDOW - in_flight) {
                count_refusal("credit exceeded");
                return end_link_both(*link, wire::LINK_CREDIT, "credit exceeded");
            }
            // The frame's head and the message's type and link, then the bytes as they came.
            frame.clear();
            wire::append_frame_head(frame, wire::Opcode::binary, wire::DATA_HEAD + m.data.size(), nullptr);
            Message head;
            head.type = Type::data;
            head.link = other_id;
            wire::append_message(frame, head);
            const std::size_t size = frame.size() + m.data.size();
            // Past the budget DATA enters only where it fits: the reader's
            // room, else the sender's ASIDE; else the sender is not read on
            // until it fits, this frame left in its socket. (A read begun
            // under the budget is taken whole: its bytes are no longer there.)
            std::uint64_t aside_of = 0;
            if (input_peek && !other.dead && over_budget() && !has_room(other, size)) {
                if (c.aside + size + MARK_COST > ASIDE) {
                    input_held = true;
                    return pause(c, other);
                }
                aside_of = c.serial;
                c.aside += size + MARK_COST;
            }
            in_flight += static_cast<std::uint32_t>(m.data.size());
            stats.data_bytes += m.data.size();
            if (other.dead) return;
            std::size_t& buffered = from_a ? link->buffered_to_b : link->buffered_to_a;
            buffered += m.data.size();
            stats.peak_link_buffered = std::max(stats.peak_link_buffered, buffered);
            append(other, frame.data(), frame.size());
            append(other, m.data.data(), m.data.size());
            queued(other, size, link->id, m.data.size(), false, aside_of);
            return;
        }
        case Type::credit: {
            // Only bytes that have left the relay toward c may be
            // credited: a reader cannot make the relay hold more than
            // its window by returning credit for bytes it never read.
            std::uint32_t& in_flight = from_a ? link->in_flight_to_a : link->in_flight_to_b;
            std::uint32_t& withheld = from_a ? link->withheld_to_b : link->withheld_to_a;
            const std::size_t waiting = from_a ? link->buffered_to_a : link->buffered_to_b;
            const std::uint32_t uncredited = in_flight - withheld;
            if (m.number > uncredited - std::min<std::size_t>(uncredited, waiting)) {
                count_refusal("credit for bytes not delivered");
                return end_link_both(*link, wire::LINK_PROTOCOL, "credit for bytes not delivered");
            }
            if (m.number == 0) return;
            // Past the budget, while c has no room for more, the credit is
            // held back: the sender stops on this link, not on its others.
            if (over_budget() && !has_room(c, MAX_DATA_FRAME)) {
                withheld += m.number;
                c.holding = true;
                return;
            }
            const std::uint32_t n = m.number + withheld;
            in_flight -= n;
            withheld = 0;
            if (!forward_credit(*link, other, other_id, n)) return not_reading(*link, c);
            return;
        }
        case Type::fin:
        case Type::fin_ack:
            if (!forward(other, out)) return not_reading(*link, c);
            return;
        case Type::close: {
            forget_link(*link);
            if (!other.dead) {
                build(out);
                queue(other, frame, false);
            }
            return;
        }
        default: return;
    }
}

// Returns credit toward `to` on `link`: added to the CREDIT still queued
// there, so a flood of them takes the room of one.
bool Server::Impl::forward_credit(Link& link, Conn& to, std::uint32_t to_link, std::uint32_t n) {
    if (to.dead) return true;
    std::uint64_t& at = &to == link.a ? link.credit_at_a : link.credit_at_b;
    const std::uint64_t unsent = to.sending ? to.send_limit : to.out_sent;
    if (at != 0 && at >= unsent && at < to.out_queued) {
        // The frame's 2-byte head, the type and the link, then n.
        const std::uint64_t field = at + 2 + 1 + 4;
        std::uint32_t old = 0;
        for (int i = 0; i < 4; ++i) old = old << 8 | static_cast<std::uint8_t>(out_byte(to, field + i));
        const std::uint32_t sum = old + n;  // both within one window
        for (int i = 0; i < 4; ++i) out_byte(to, field + i) = static_cast<char>(sum >> (24 - 8 * i));
        return true;
    }
    Message m;
    m.type = Type::credit;
    m.link = to_link;
    m.number = n;
    const std::uint64_t start = to.out_queued;
    if (!forward(to, m)) return false;
    at = start;
    return true;
}

// Passes on the credit `reader` returned that was held back on its links.
void Server::Impl::release_credit(Conn& reader) {
    reader.holding = false;
    std::vector<Link*> held;
    for (auto& [id, link] : reader.links)
        if ((&reader == link->a ? link->withheld_to_b : link->withheld_to_a) != 0) held.push_back(link);
    for (Link* link : held) {
        if (reader.dead) return;
        const bool from_a = &reader == link->a;
        std::uint32_t& withheld = from_a ? link->withheld_to_b : link->withheld_to_a;
        const std::uint32_t n = withheld;
        withheld = 0;
        (from_a ? link->in_flight_to_a : link->in_flight_to_b) -= n;
        Conn& other = from_a ? *link->b : *link->a;
        if (!forward_credit(*link, other, from_a ? link->b_link : link->a_link, n)) not_reading(*link, reader);
    }
}

// c's message would overfill the other end's control output: c loses the link.
void Server::Impl::not_reading(Link& link, Conn& c) {
    count_refusal("other end not reading");
    Conn* other = &c == link.a ? link.b : link.a;
    const std::uint32_t own_id = &c == link.a ? link.a_link : link.b_link;
    const std::uint32_t other_id = &c == link.a ? link.b_link : link.a_link;
    forget_link(link);
    refuse_link(c, own_id, wire::LINK_PROTOCOL, NOT_READING);
    if (other && !other->dead) send_close_link(*other, other_id, wire::LINK_PROTOCOL, NOT_READING);
}

void Server::Impl::end_link_both(Link& link, std::uint32_t code, std::string_view reason) {
    Conn* a = link.a;
    Conn* b = link.b;
    const std::uint32_t a_id = link.a_link, b_id = link.b_link;
    forget_link(link);
    if (a && !a->dead) send_close_link(*a, a_id, code, reason);
    if (b && !b->dead) send_close_link(*b, b_id, code, reason);
}

// Removes the link; the end other than `from` gets CLOSE.
void Server::Impl::end_link(Link& link, Conn* from, std::uint32_t code, std::string_view reason) {
    Conn* other = from == link.a ? link.b : link.a;
    const std::uint32_t other_id = from == link.a ? link.b_link : link.a_link;
    if (other && !other->dead) send_close_link(*other, other_id, code, reason);
    forget_link(link);
}

void Server::Impl::forget_link(Link& link) {
    if (link.a) link.a->links.erase(link.a_link);
    if (link.b) link.b->links.erase(link.b_link);
    // Segments still queued keep their bytes; their accounting ends with the link.
    links.erase(link.id);
}

}  // namespace kelvorn::relay_server
