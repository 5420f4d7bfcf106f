// Registration: the HTTP upgrade, the signed challenge and HELLO, and the
// registry of endpoints.
#include "relay_server/server_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <optional>

#include "base/error.hpp"

namespace kelvorn::relay_server {

namespace {

// An IPv4 or IPv6 address in its text form.
bool is_address(const std::string& text) {
    in6_addr v6;
    in_addr v4;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

// Works on the unread part of the current input. While the head is unfinished it returns without
// moving input_used, so the same bytes are looked at again once more have come. A complete head
// ends in a refusal with the state set to closing, or in the upgrade response followed by the
// challenge that on_hello checks.
void Server::Impl::on_head(Conn& c) {
    const std::string_view buffer(reinterpret_cast<const char*>(input + input_used), input_size - input_used);
    const auto end = wire::head_end(buffer);
    if (!end) {
        if (buffer.size() > wire::MAX_HEAD_BYTES) {
            refuse("HTTP head too large", who(c));
            queue(c, wire::plain_response(431, "Request Header Fields Too Large", "the request head is over 8 KiB\n"));
            c.state = Conn::State::closing;
            c.closing_since = now_ms();
        }
        return;
    }
    // One read can bring far more than the limit at once, so a head that is complete may still be
    // too long; the check above sees only unfinished ones.
    if (*end > wire::MAX_HEAD_BYTES) {
        refuse("HTTP head too large", who(c));
        queue(c, wire::plain_response(431, "Request Header Fields Too Large", "the request head is over 8 KiB\n"));
        c.state = Conn::State::closing;
        c.closing_since = now_ms();
        return;
    }
    wire::Answer answer;
    std::optional<std::string> real_ip;
    try {
        const wire::Head head = wire::parse_head(buffer.substr(0, *end));
        answer = wire::answer_upgrade(head);
        if (const auto v = head.header("x-real-ip")) real_ip = std::string(*v);
    } catch (const Error&) {
        // A parse error is turned into an ordinary answer, so it takes the same path below as an
        // upgrade that answer_upgrade turned down.
        answer.status = 400;
        answer.response = wire::plain_response(400, "Bad Request", "malformed HTTP head\n", "Sec-WebSocket-Version: 13\r\n");
    }
    // Only the head is consumed. Bytes the client sent right behind it stay in the input, to be
    // read as frames.
    input_used += *end;
    if (answer.status == 101) {
        // Only the proxy on loopback may name the client; anyone else's header is ignored.
        if (real_ip && is_loopback(c.peer) && is_address(*real_ip)) c.client = address_key(*real_ip);
        // The caps are checked after c.client has its final value; before that, clients behind the
        // proxy would be counted together under the loopback address. The 503 takes the place of
        // the prepared 101 response, which is then not queued.
        if (over_address_caps(c.client, &c)) {
            refuse("too many connections from one address", who(c));
            queue(c, wire::plain_response(503, "Service Unavailable", "too many connections from this address\n"));
            c.state = Conn::State::closing;
            c.closing_since = now_ms();
            return;
        }
    }
    queue(c, std::move(answer.response));
    if (answer.status != 101) {
        refuse(answer.status == 426 ? "not a WebSocket request" : "bad upgrade", who(c));
        c.state = Conn::State::closing;
        c.closing_since = now_ms();
        return;
    }
    // From here on the bytes of this connection are WebSocket frames, and state_since starts
    // afresh so that the time spent on the head does not count toward the wait for HELLO.
    c.state = Conn::State::hello;
    c.framing = true;
    c.state_since = now_ms();
    // The nonce is fresh for each connection and stays in c.nonce, because on_hello builds the
    // signed transcript from it. A signature made for another connection's nonce therefore does
    // not verify here.
    randombytes_buf(c.nonce.data(), c.nonce.size());
    Message challenge;
    challenge.type = Type::challenge;
    challenge.number = wire::VERSION;
    challenge.key = c.nonce;
    send_message(c, challenge);
}

// The reason serves as the key of the refusal count, the text of the DENIED message and the reason
// of the close frame. DENIED is queued before the close frame, since a WebSocket peer expects no
// more messages after a close.
void Server::Impl::deny(Conn& c, wire::Denied code, std::string_view reason) {
    refuse(std::string(reason), who(c));
    Message m;
    m.type = Type::denied;
    m.number = static_cast<std::uint32_t>(code);
    m.text = std::string(reason);
    send_message(c, m);
    close_ws(c, wire::CLOSE_POLICY, reason);
}

// Takes a connection from hello to ready. The checks go from cheap to costly, and nothing in the
// registry changes until the signature has verified, so a failed HELLO cannot displace an endpoint
// that is already registered.
void Server::Impl::on_hello(Conn& c, const Message& m) {
    if (c.state == Conn::State::ready) return deny(c, wire::Denied::protocol, "second HELLO");
    if (m.type != Type::hello) return deny(c, wire::Denied::protocol, "HELLO expected");
    if (crypto_core_ed25519_is_valid_point(m.key.data()) != 1)
        return deny(c, wire::Denied::not_a_point, "endpoint id is not a valid key");
    // Without an allow list any valid key may register; a list that is set but empty admits none.
    if (options.allow && !options.allow->contains(m.key)) return deny(c, wire::Denied::not_allowed, "endpoint not allowed here");
    bool verified = false;
    // The client signs one URL and does not say which, so each of the relay's own is tried. With
    // two URLs and a signature over the second, the first pass fails and the second sets verified.
    // A signature over some other URL matches none of them.
    for (const std::string& url : options.urls) {
        const std::string transcript = wire::hello_transcript(c.nonce, url);
        if (crypto_sign_verify_detached(m.signature.data(), reinterpret_cast<const unsigned char*>(transcript.data()),
                                        transcript.size(), m.key.data()) == 0) {
            verified = true;
            break;
        }
    }
    if (!verified) return deny(c, wire::Denied::bad_signature, "registration signature does not verify");
    // The latest valid registration of an id wins.
    if (auto it = registry.find(m.key); it != registry.end() && it->second != &c) {
        // The reference is taken before the erase, which invalidates the iterator. Clearing
        // old.registered keeps the older connection from being treated as the holder of this id
        // when it is closed later.
        Conn& old = *it->second;
        registry.erase(it);
        old.registered = false;
        Message replaced;
        replaced.type = Type::denied;
        replaced.number = static_cast<std::uint32_t>(wire::Denied::replaced);
        replaced.text = "replaced";
        // This is sent directly and not through deny(), so a replacement does not appear among the
        // refusals.
        send_message(old, replaced);
        log("endpoint " + short_id(m.key) + " registered again; the older connection is replaced");
        close_ws(old, wire::CLOSE_POLICY, "replaced");
    }
    c.id = m.key;
    c.registered = true;
    c.state = Conn::State::ready;
    registry[c.id] = &c;
    ++stats.registrations;
    if (options.verbose) log("endpoint " + short_id(c.id) + " registered");
    // READY is queued after the registry entry is in place, so a client that has read it can
    // already be found by its id.
    Message ready;
    ready.type = Type::ready;
    send_message(c, ready);
}

// Also right for a connection that never registered or was replaced: the registry step is skipped,
// and its links are ended all the same.
void Server::Impl::unregister(Conn& c, std::uint32_t code, std::string_view reason) {
    if (c.registered) {
        auto it = registry.find(c.id);
        // The entry goes only if it still points at this connection; the id may by now belong to a
        // newer one.
        if (it != registry.end() && it->second == &c) registry.erase(it);
        c.registered = false;
    }
    // The links are copied first so that the loop does not depend on c.links staying unchanged
    // while end_link runs.
    std::vector<Link*> own;
    for (auto& [id, link] : c.links) own.push_back(link);
    for (Link* link : own) end_link(*link, &c, code, reason);
}

// Before registration there is no proven id, so the log names the serial and the client address
// the caps count.
std::string Server::Impl::who(const Conn& c) const {
    return c.registered ? "endpoint " + short_id(c.id) : "connection " + std::to_string(c.serial) + " (" + c.client + ")";
}

}  // namespace kelvorn::relay_server
