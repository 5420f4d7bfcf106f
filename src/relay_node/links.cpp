// Links: dials and offers, a stream's writes pumped under credit, delivery to
// its reads with the credit returned, and their end.
#include "relay_node/loop.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::relay_route::detail {

// Creates, feeds and ends links, the streams that share one relay connection. A queued dial passes
// from take_commands through dial to open_link, while an offer from the relay enters through
// offered. On an open link pump frames the stream's writes as far as credit allows and deliver
// queues received bytes for its reader. end_task and remove_link then give back the permits and
// places the link held. Links belong to the loop alone, but a stream's queues and flags are shared
// with its users and are touched under the stream's mutex.
void Loop::take_commands() {
    if (seams_.hold_commands && seams_.hold_commands->load()) return;
    std::deque<detail::Command> commands;
    {
        std::lock_guard lock(shared_->mutex);
        // The queue is swapped out whole so that dialling and answering run without the mutex
        // held.
        commands.swap(shared_->commands);
    }
    for (detail::Command& cmd : commands) {
        // dial takes a permit for each command it gets, so this test counts the earlier commands
        // of the same batch. A dial over the limit is answered at once and not queued again.
        if (dial_permits_ >= DIAL_PERMITS) {
            cmd.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("osiągnięto limit sesji przez serwer pośredniczący; spróbuj później", "relayed session limit reached; retry later"))});
            continue;
        }
        dial(PendingDial{std::move(cmd.address), std::move(cmd.reply)});
    }
}

// Finds a connection for the address: the home one if the address names it, then a live connection
// to one of its relays, then a new one to its first relay. The permit taken here is given back on
// each failing path below; once a link exists, remove_link does that.
void Loop::dial(PendingDial d) {
    if (d.address.relays.empty()) {
        d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: adres nie wskazuje serwera", "relayed connect failed: the address names no relay"))});
        return;
    }
    ++dial_permits_;
    Conn* conn = nullptr;
    if (home_ && d.address.relays.contains(home_->url.href)) {
        conn = home_;
    } else if (!home_ && home_wanted_ && d.address.relays.contains(reach_.relays[home_index_].href)) {
        // While the home relay is wanted but not connected, a dial through it fails at once and
        // opens no second connection to the same relay.
        --dial_permits_;
        d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: utracono połączenie z serwerem", "relayed connect failed: relay connection lost"))});
        return;
    } else {
        // The search runs to the end, so of several matches the one with the highest serial is
        // used.
        for (auto& [serial, c] : conns_)
            if (!c->home && c->state != Conn::State::dead && d.address.relays.contains(c->url.href)) conn = c.get();
        if (!conn) {
            try {
                conn = &open_conn(relay_url(*d.address.relays.begin()), false);
            } catch (const Error& e) {
                --dial_permits_;
                d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + e.message())});
                return;
            }
            // The connection can already be dead when open_conn returns; its failure text then
            // becomes the dial's answer.
            if (conn->state == Conn::State::dead) {
                --dial_permits_;
                d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + conn->failure)});
                return;
            }
        }
    }
    if (conn->state != Conn::State::ready) {
        // A waiting dial keeps its permit, and while pending is not empty timers does not close
        // the connection as idle.
        conn->pending.push_back(std::move(d));
        return;
    }
    open_link(*conn, std::move(d));
}

// Needs a ready connection and a permit already taken by dial. The reply moves into the link and
// stays unanswered while the link is opening; timers answers it if session_timeout_ passes first.
void Loop::open_link(Conn& c, PendingDial d) {
    auto l = std::make_unique<Link>();
    l->role = Link::Role::dialler;
    l->state = Link::State::opening;
    l->conn = &c;
    // Clearing RELAY_LINK_BIT keeps the ids chosen here apart from those that have the bit set, as
    // both kinds are keys in the same links map.
    l->id = c.next_link++ & ~wire::RELAY_LINK_BIT;
    l->started = now_ms();
    l->reply = std::move(d.reply);
    Message open;
    open.type = Type::open;
    open.link = l->id;
    open.key = d.address.id;
    open.text = std::string(wire::ALPN);
    c.links.emplace(l->id, std::move(l));
    send(c, open);
}

// An offer of a link to this node: a handshake's place, or a refusal. The
// dialler's id is the one the relay checked at its registration, so a
// stranger cannot offer under a known id.
void Loop::offered(Conn& c, const Message& m) {
    // Refuses by a close message alone; no link or count exists yet, so there is nothing to undo.
    const auto refuse = [&](std::string text) {
        Message close;
        close.type = Type::close;
        close.link = m.link;
        close.number = wire::LINK_REFUSED;
        close.text = std::move(text);
        send(c, close);
    };
    // A link id already in use must be refused here: emplace below would keep the old link, yet
    // the handshake counts would have gone up.
    if (m.text != wire::ALPN || c.links.contains(m.link)) return refuse("refused");
    std::string source = base::hex::encode(m.key);
    bool known;
    {
        std::lock_guard lock(shared_->mutex);
        known = shared_->known.contains(m.key);
    }
    // The limit per dialler holds for known diallers too, and comes before the overall one so that
    // a dialler over its own limit does not push a stranger out.
    if (auto from = handshakes_from_.find(source);
        from != handshakes_from_.end() && from->second >= seams_.handshakes_per_dialler)
        return refuse("too many relayed handshakes from this endpoint; retry later");
    if (handshakes_ >= HANDSHAKE_PLACES) {
        // A known dialler never waits behind strangers, and a stranger never
        // takes a place from anyone.
        Link* stranger = known ? oldest_stranger() : nullptr;
        if (!stranger) return refuse("relayed session limit reached; retry later");
        // Ending the stranger's link runs through remove_link to leave_handshake, which lowers
        // handshakes_ by one; the new link then takes that place and the total stays at
        // HANDSHAKE_PLACES.
        end_task(*stranger, true, wire::LINK_REFUSED, "relayed session limit reached; retry later");
    }
    auto l = std::make_unique<Link>();
    l->role = Link::Role::acceptor;
    l->state = Link::State::offered;
    l->conn = &c;
    l->id = m.link;
    l->handshaking = true;
    l->known = known;
    l->started = now_ms();
    // Both counts go up together with the handshaking flag set, and leave_handshake lowers both by
    // means of l->source, so source must stay as it is while the flag is set.
    ++handshakes_;
    ++handshakes_from_[source];
    l->source = std::move(source);
    c.links.emplace(m.link, std::move(l));
    Message accept;
    accept.type = Type::accept;
    accept.link = m.link;
    send(c, accept);
}

// Whether the link's peer is authenticated; its handshake's place is given
// back once the loop sees it.
bool Loop::settled(Link& l) {
    // An offered link has no stream until one is opened on it, and so no authenticated peer.
    if (!l.stream) return false;
    bool authenticated;
    {
        std::lock_guard lock(l.stream->mutex);
        authenticated = l.stream->authenticated;
    }
    if (authenticated) leave_handshake(l);
    return authenticated;
}

// Called from settled, pump and remove_link, possibly for the same link; the flag makes sure its
// place is given back once only.
void Loop::leave_handshake(Link& l) {
    if (!l.handshaking) return;
    l.handshaking = false;
    --handshakes_;
    auto from = handshakes_from_.find(l.source);
    // An entry that reaches zero is erased, so the map holds only diallers with places taken: 2
    // becomes 1 and stays, 1 becomes 0 and goes.
    if (from != handshakes_from_.end() && --from->second == 0) handshakes_from_.erase(from);
}

// The stranger's link that has held its handshake's place longest.
Link* Loop::oldest_stranger() {
    // The search also calls settled, so strangers found to be authenticated give up their places
    // on the way. The result is null when no unauthenticated stranger is left, and offered then
    // refuses.
    Link* oldest = nullptr;
    for (auto& [serial, c] : conns_)
        for (auto& [id, l] : c->links)
            if (l->handshaking && !l->known && !settled(*l) && (!oldest || l->started < oldest->started))
                oldest = l.get();
    return oldest;
}

std::shared_ptr<StreamShared> Loop::new_stream() {
    auto s = std::make_shared<StreamShared>();
    s->node = shared_;
    // The session time runs from the stream's creation, not from its first byte.
    s->deadline = network::SessionDeadline::after(shared_->clock, session_timeout_);
    return s;
}

// Needs l.stream to be set. Readers are not woken here: the stream is noted in delivered_, and
// wake_readers notifies it after the round's events.
void Loop::deliver(Link& l, std::span<const std::uint8_t> data) {
    bool credit_now = false;
    {
        std::lock_guard lock(l.stream->mutex);
        if (l.stream->dropped) {
            credit_now = true;  // nobody reads: the bytes are dropped and credited at once
        } else {
            // Coalesced into chunks of up to 64 KiB: the read queue's 8 items
            // then hold the whole window however small the messages are.
            std::size_t at = 0;
            auto& reads = l.stream->reads;
            // An item that carries an error is never added to; bytes after it start a new item.
            if (!reads.empty() && !reads.back().error && reads.back().bytes.size() < CHUNK) {
                auto& back = reads.back().bytes;
                // With 64 KiB chunks, 60,000 bytes in the last item and 10,000 arriving, 5,536
                // fill that item up to 65,536 and the other 4,464 start a new one.
                const std::size_t take = std::min(CHUNK - back.size(), data.size());
                back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
                at = take;
            }
            while (at < data.size()) {
                const std::size_t take = std::min(CHUNK, data.size() - at);
                detail::Item item;
                if (!l.stream->spare_reads.empty()) {
                    item.bytes = std::move(l.stream->spare_reads.back());
                    l.stream->spare_reads.pop_back();
                } else {
                    // Reserving at least 4096 bytes leaves room for later small messages to join
                    // this item without a new allocation each time.
                    item.bytes.reserve(std::min<std::size_t>(CHUNK, std::max<std::size_t>(take, 4096)));
                }
                item.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + take));
                reads.push_back(std::move(item));
                at += take;
            }
        }
    }
    if (credit_now) {
        send_credit(l, data.size());
    } else if (std::find(delivered_.begin(), delivered_.end(), l.stream) == delivered_.end()) {
        delivered_.push_back(l.stream);
    }
}

// receive_left grows by the very number sent to the peer, so both sides count the same window. n
// must fit in 32 bits, the width of the message's field.
void Loop::send_credit(Link& l, std::uint64_t n) {
    Message credit;
    credit.type = Type::credit;
    credit.link = l.id;
    credit.number = static_cast<std::uint32_t>(n);
    l.receive_left += credit.number;
    send(*l.conn, credit);
}

void Loop::credit_exceeded(Link& l) {
    if (l.stream) {
        std::lock_guard lock(l.stream->mutex);
        // The error goes behind the bytes already queued, and end_task clears only the writes, so
        // a reader still gets the earlier data before the error.
        if (!l.stream->dropped) l.stream->reads.push_back({{}, "relayed read failed: credit exceeded"});
    }
    end_task(l, true, wire::LINK_CREDIT, "credit exceeded");
}

void Loop::wake_readers() {
    // delivered_ holds shared pointers, so a stream is still there to notify even if its link was
    // removed during the round.
    for (const auto& s : delivered_) s->readable.notify_all();
    delivered_.clear();
}

// Returns due credit to the peer, then frames queued writes until the queue, the credit or the
// room below HIGH_WATER runs out. What is left waits in the stream or in l.current for the next
// call.
void Loop::pump(Link& l) {
    if (l.state != Link::State::open || !l.stream) return;
    Conn& c = *l.conn;
    std::uint64_t due = 0;
    bool dropped = false;
    bool freed = false;
    bool authenticated = false;
    {
        std::lock_guard lock(l.stream->mutex);
        // Read and zeroed under one lock, so credit added by a reader meanwhile is neither lost
        // nor sent twice.
        due = l.stream->credit_due;
        l.stream->credit_due = 0;
        dropped = l.stream->dropped;
        authenticated = l.stream->authenticated;
    }
    if (authenticated) leave_handshake(l);
    if (due > 0) send_credit(l, due);
    while (c.state == Conn::State::ready && l.credit > 0 && c.out.size() - c.out_offset < HIGH_WATER) {
        if (!l.has_current) {
            std::lock_guard lock(l.stream->mutex);
            if (l.stream->writes.empty()) break;
            detail::keep(l.stream->spare_writes, std::move(l.current));
            l.current = std::move(l.stream->writes.front());
            l.stream->writes.pop_front();
            l.current_offset = 0;
            l.has_current = true;
            freed = true;
        }
        const std::size_t left = l.current.size() - l.current_offset;
        // An empty write item is used up without sending a frame.
        if (left == 0) {
            l.has_current = false;
            continue;
        }
        // With 500 bytes left, a credit of 200 and a MAX_DATA above both, 200 go out; the credit
        // reaches 0, the loop ends, and the next call resumes at offset 200.
        const std::size_t n = std::min<std::size_t>({left, l.credit, wire::MAX_DATA});
        Message data;
        data.type = Type::data;
        data.link = l.id;
        data.data = std::span<const std::uint8_t>(l.current.data() + l.current_offset, n);
        send(c, data);
        if (c.out.size() - c.out_offset >= FLUSH_AT) flush(c);
        // flush can fail the connection, so this is checked before the link is used again.
        if (c.state == Conn::State::dead) return;
        l.current_offset += n;
        l.credit -= static_cast<std::uint32_t>(n);
        if (l.current_offset == l.current.size()) l.has_current = false;
    }
    // Writers are notified once for the items taken, outside the stream's mutex so that they do
    // not wake only to wait for it.
    if (freed) l.stream->writable.notify_all();
    if (c.state == Conn::State::dead) return;
    bool writes_empty;
    {
        std::lock_guard lock(l.stream->mutex);
        writes_empty = l.stream->writes.empty();
    }
    // The fin must follow the last data byte, so it waits until the queue and l.current are both
    // used up, and fin_sent keeps it to one.
    if (dropped && writes_empty && !l.has_current && !l.fin_sent && c.state == Conn::State::ready) {
        l.fin_sent = true;
        Message fin;
        fin.type = Type::fin;
        fin.link = l.id;
        send(c, fin);
    }
    // Dropped and every byte held by the peer: the task is done.
    if (dropped && l.fin_acked) end_task(l, true, wire::LINK_APPLICATION, "session ended");
}

// Ends the link for both sides: a close to the peer if the connection is ready, then the ended
// flag and a wake-up for local waiters. Queued reads are kept and unsent writes dropped. The link
// is destroyed on return, so callers must not use l afterwards.
void Loop::end_task(Link& l, bool send_close, std::uint32_t code, std::string_view reason) {
    if (send_close && l.conn->state == Conn::State::ready) {
        Message close;
        close.type = Type::close;
        close.link = l.id;
        close.number = code;
        close.text = std::string(reason);
        send(*l.conn, close);
    }
    if (l.stream) {
        {
            std::lock_guard lock(l.stream->mutex);
            // Set under the mutex before the notifications, so a waiter that tests it under the
            // same mutex cannot miss the change.
            l.stream->ended = true;
            l.stream->writes.clear();
        }
        l.stream->readable.notify_all();
        l.stream->writable.notify_all();
    }
    remove_link(l);
}

// Gives back what the link held: a dialler's permit, or an acceptor's handshake place and, once
// authenticated, its permit in shared_. The erase at the end destroys l.
void Loop::remove_link(Link& l) {
    if (l.role == Link::Role::dialler) {
        --dial_permits_;
    } else {
        leave_handshake(l);
        if (l.stream) {
            bool permitted, member;
            {
                // Ended under the same lock: no permit can be taken after this.
                std::lock_guard lock(l.stream->mutex);
                l.stream->ended = true;
                permitted = l.stream->authenticated;
                member = l.stream->member;
            }
            if (permitted) shared_->give(member);
        }
    }
    // The map is keyed by raw address, so the entry must go before the stream can be freed; a
    // later stream at that address would otherwise lead to a destroyed link.
    if (l.stream) by_stream_.erase(l.stream.get());
    Conn& c = *l.conn;
    // The link is still in the map here, so a size of 1 means the last one is leaving and the idle
    // time starts.
    if (c.links.empty() || c.links.size() == 1) c.idle_since = now_ms();
    c.links.erase(l.id);
}

}  // namespace kelvorn::relay_route::detail
