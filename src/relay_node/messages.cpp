// What the relay tells this node: the challenge, READY and DENIED, and the
// messages of its links.
#include "relay_node/loop.hpp"

#include <sodium.h>

#include <algorithm>

#include "i18n/i18n.hpp"

namespace kelvorn::relay_route::detail {

// Each message is handled by its type together with the state of the connection or link it names.
// The handshake cases accept only their own turn (challenge, then hello, then ready); the link
// cases look m.link up in c.links and ignore an id that is not there. Every fail_conn is returned
// at once, so nothing here touches c after it.
void Loop::on_message(Conn& c, std::span<const std::uint8_t> payload) {
    Message m;
    try {
        m = wire::read_message(payload);
    } catch (const Error& e) {
        return fail_conn(c, e.message(), false);
    }
    switch (m.type) {
        case Type::challenge: {
            // A repeated challenge fails here as well: the first one has already moved the state
            // to hello, so it is not signed again.
            if (c.state != Conn::State::challenge || m.number != wire::VERSION)
                return fail_conn(c, "unexpected challenge", true);
            const std::string transcript = wire::hello_transcript(m.key, c.signed_url);
            Message hello;
            hello.type = Type::hello;
            hello.key = id_;
            // The length pointer may be null because a detached signature has a fixed size,
            // crypto_sign_BYTES, which hello.signature must hold.
            crypto_sign_detached(hello.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(transcript.data()),
                                 transcript.size(), key_.data());
            c.state = Conn::State::hello;
            send(c, hello);
            return;
        }
        case Type::ready:
            if (c.state != Conn::State::hello) return fail_conn(c, "unexpected READY", true);
            c.state = Conn::State::ready;
            on_ready(c);
            return;
        case Type::denied: return fail_conn(c, m.text, true);
        case Type::incoming:
            if (c.state == Conn::State::ready) offered(c, m);
            return;
        case Type::accepted: {
            auto it = c.links.find(m.link);
            // A second accepted for the same link finds it open and returns here; past this line
            // it would dereference the reply that was reset below.
            if (it == c.links.end() || it->second->state != Link::State::opening) return;
            Link& l = *it->second;
            l.state = Link::State::open;
            l.stream = new_stream();
            // The stream is entered before it is handed out, as its new owner may use it from
            // another thread at once.
            by_stream_[l.stream.get()] = &l;
            auto reply = std::move(*l.reply);
            l.reply.reset();
            // This wakes the thread blocked in RelayNode::dial.
            reply.set_value(detail::Dialled{std::make_unique<RelayStream>(l.stream), std::nullopt});
            return;
        }
        case Type::data: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            if (l.state == Link::State::opening) return;
            // With 100 bytes left, a message of 100 brings the count to 0 and one of 101 ends up
            // in credit_exceeded. The check must come before the subtraction, which is unsigned
            // and would wrap.
            if (m.data.size() > l.receive_left) return credit_exceeded(l);
            l.receive_left -= static_cast<std::uint32_t>(m.data.size());
            if (l.state == Link::State::offered) {
                // The first bytes open the stream, which goes to accept.
                l.state = Link::State::open;
                l.stream = new_stream();
                l.stream->source = l.source;
                by_stream_[l.stream.get()] = &l;
                // The bytes are delivered before the stream enters the inbox, so whoever accepts
                // it gets a stream that already has its opening data.
                deliver(l, m.data);
                bool queued = false;
                {
                    std::lock_guard lock(shared_->inbox_mutex);
                    // The RelayStream is made only when there is a place for it: with INBOX
                    // streams waiting, or the inbox closed, the link is refused below, after the
                    // lock is released.
                    if (!shared_->inbox_closed && shared_->inbox.size() < INBOX) {
                        shared_->inbox.push_back(std::make_unique<RelayStream>(l.stream));
                        queued = true;
                    }
                }
                if (queued)
                    shared_->inbox_cv.notify_all();
                else
                    end_task(l, true, wire::LINK_REFUSED, "refused");
                return;
            }
            deliver(l, m.data);
            return;
        }
        case Type::credit: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            // The grant is added in 64 bits and capped before it is narrowed: a credit of WINDOW -
            // 10 with a grant of 50 becomes WINDOW. A grant that comes before the link is open is
            // counted too, but only an open link is pumped.
            l.credit = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(l.credit) + m.number, wire::WINDOW));
            if (l.state == Link::State::open) pump(l);
            return;
        }
        case Type::fin: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            // Every byte before the FIN is held here: the end of the peer's
            // stream reaches a read only when the whole task ends.
            l.peer_fin = true;
            Message ack;
            ack.type = Type::fin_ack;
            ack.link = m.link;
            send(c, ack);
            return;
        }
        case Type::fin_ack: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            it->second->fin_acked = true;
            pump(*it->second);
            return;
        }
        case Type::close: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            if (l.state == Link::State::opening) {
                // No stream exists yet, so the waiting dialler learns of the failure through its
                // reply, and dial throws it.
                l.reply->set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + m.text)});
                l.reply.reset();
                remove_link(l);
            } else if (l.state == Link::State::offered) {
                remove_link(l);
            } else {
                {
                    std::lock_guard lock(l.stream->mutex);
                    // The error goes behind the data already queued in reads; once the RelayStream
                    // is gone there is nobody left to read it. The lock is released before
                    // end_task runs.
                    if (!l.stream->dropped)
                        l.stream->reads.push_back(
                            {{}, "relayed read failed: closed by peer (" + std::to_string(m.number) + "): " + m.text});
                }
                end_task(l, false, 0, {});
            }
            return;
        }
        // Types without a case of their own, such as hello, which this node only sends, end the
        // connection.
        default: return fail_conn(c, "unexpected relay message", false);
    }
}

}  // namespace kelvorn::relay_route::detail
