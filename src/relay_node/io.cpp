// The bytes of a relay connection: socket or TLS reads and writes, frames in
// and out.
#include "relay_node/loop.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kelvorn::relay_route::detail {

// Moves bytes between a relay connection's socket and its buffers as epoll reports readiness.
// Input goes through receive into the loop's one read buffer, where on_readable cuts it into
// frames and hands binary ones to on_message. Output is framed onto the end of c.out by send and
// send_frame and leaves through flush and transmit, with out_offset marking where the unsent part
// begins. A read or write may end the connection, so the dead state is checked again before going
// on.
void Loop::on_event(Conn& c, std::uint32_t events) {
    if (c.state == Conn::State::connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int err = 0;
        socklen_t len = sizeof err;
        // A nonblocking connect leaves its outcome in SO_ERROR once the socket is writable or in
        // error; zero means it is connected.
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            c.failure = std::strerror(err);
            // The descriptor leaves epoll and by_fd_ before it is closed: the kernel may give the
            // same number to the next socket, whose events would then be looked up under a stale
            // entry.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            by_fd_.erase(c.fd);
            ::close(c.fd);
            c.fd = -1;
            // watch skips its system call when this flag already matches, so a value left from the
            // closed socket would describe an interest that no longer exists.
            c.want_out = false;
            try_connect(c);
            return;
        }
        if (c.url.tls) return start_tls(c);
        return start_upgrade(c);
    }
    if (c.state == Conn::State::handshaking) return step_handshake(c);
    // Worked out before the read below, since receive clears read_wants_write. A TLS write that
    // stopped for want of input can go on when the socket is readable, so EPOLLIN alone then leads
    // to a flush too.
    const bool tls_crossed = c.tls && ((c.read_wants_write && (events & EPOLLOUT)) || (c.write_wants_read && (events & EPOLLIN)));
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (c.read_wants_write && (events & EPOLLOUT))) on_readable(c);
    if (c.state != Conn::State::dead && ((events & EPOLLOUT) || tls_crossed)) {
        flush(c);
        // Links are pumped again only below HIGH_WATER, the mark at which pump itself stops, so
        // with a slow relay the data waits in the streams' queues instead of growing c.out.
        if (c.out.size() - c.out_offset < HIGH_WATER)
            for (auto& [id, l] : c.links)
                if (l->state == Link::State::open) pump(*l);
    }
}

// The rounds are bounded so that one busy connection cannot hold the loop: a plain socket gives at
// most 4 reads of 256 KiB, 1 MiB, per event. Each round ends with the bytes of an unfinished
// frame, if there are some, back in c.in.
void Loop::on_readable(Conn& c) {
    // A TLS read returns one record (16 KiB at most): more rounds for the same bytes.
    const int rounds = c.tls ? 32 : 4;
    for (int round = 0; round < rounds && c.state != Conn::State::dead; ++round) {
        std::size_t got = 0;
        const Io io = receive(c, got);
        if (io == Io::again) return;
        if (io == Io::lost) return fail_conn(c, "relay connection lost", false);
        const std::size_t n = got;
        c.last_heard = now_ms();
        char* const area = read_buffer_.data() + READ_FRONT;
        // The HTTP answer gathers in c.in; after it, frames are read where
        // recv put them, behind what was kept, and only an unfinished one is kept.
        const bool direct = c.state != Conn::State::upgrading;
        const std::size_t kept = c.in.size();
        // The kept bytes are copied to just before area, so more than READ_FRONT of them would
        // start ahead of the buffer.
        if (direct && kept > READ_FRONT) return fail_conn(c, "relay connection lost", false);
        if (direct)
            std::memcpy(area - kept, c.in.data(), kept);
        else
            c.in.append(area, n);
        // Taken after the append above, which may move c.in's storage. With 100 bytes kept and 500
        // read directly, base is area - 100 and size is 600.
        auto* const base = reinterpret_cast<std::uint8_t*>(direct ? area - kept : c.in.data());
        const std::size_t size = direct ? kept + n : c.in.size();
        std::size_t offset = 0;
        if (c.state == Conn::State::upgrading) {
            const auto end = wire::head_end(c.in);
            if (!end) {
                if (c.in.size() > wire::MAX_HEAD_BYTES) return fail_conn(c, "the relay's answer is too long", true);
                continue;
            }
            try {
                wire::check_upgrade_response(wire::parse_head(std::string_view(c.in).substr(0, *end)), c.key);
            } catch (const Error& e) {
                return fail_conn(c, e.message(), true);
            }
            // Bytes behind the HTTP head already belong to frames, so the loop below starts there
            // in this same round.
            offset = *end;
            c.state = Conn::State::challenge;
        }
        while (c.state != Conn::State::dead) {
            std::uint8_t* start = base + offset;
            const wire::FrameRead r = wire::read_frame(std::span<const std::uint8_t>(start, size - offset), false);
            if (r.status == wire::FrameStatus::need_more) break;
            if (r.status == wire::FrameStatus::fault) return fail_conn(c, std::string(r.reason), false);
            // The body is a view into the read buffer or c.in, both of which change in the next
            // round; on_message must be done with it, or have copied it, when it returns.
            const std::span<const std::uint8_t> body(start + r.head.header_size, r.head.payload_size);
            offset += r.head.header_size + r.head.payload_size;
            switch (r.head.opcode) {
                case wire::Opcode::binary: on_message(c, body); break;
                case wire::Opcode::ping:
                    // The pong carries the ping's own payload back and is flushed at once, not
                    // left for the end of the round.
                    send_frame(c, wire::Opcode::pong, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
                    flush(c);
                    break;
                case wire::Opcode::close: return fail_conn(c, "relay connection lost", false);
                default: break;
            }
        }
        if (c.state == Conn::State::dead) return;
        if (direct)
            c.in.assign(reinterpret_cast<const char*>(base + offset), size - offset);
        else
            c.in.erase(0, offset);
        // A short read from a plain socket means it was drained, which saves a recv that would
        // only say EAGAIN. A short TLS read says nothing of the kind, as it ends with its record.
        if (!c.tls && n < READ_SIZE) return;
    }
}

// Makes one read into read_buffer_ at READ_FRONT, leaving the front free for kept bytes. The count
// in got is meaningful only with Io::moved; an orderly close by the peer is reported as Io::lost.
Loop::Io Loop::receive(Conn& c, std::size_t& got) {
    if (c.tls) {
        const bool waited = c.read_wants_write;
        c.read_wants_write = false;
        const http::TlsStream::Result r =
            c.tls->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(read_buffer_.data() + READ_FRONT), READ_SIZE));
        switch (r.status) {
            case http::TlsStream::Status::done: got = r.bytes; break;
            case http::TlsStream::Status::want_read: got = 0; break;
            case http::TlsStream::Status::want_write: c.read_wants_write = true; got = 0; break;
            default: return Io::lost;
        }
        // The epoll interest is touched only when the need to write has changed; watch adds
        // read_wants_write to the argument by itself.
        if (waited != c.read_wants_write) watch(c, c.out_offset < c.out.size() && !c.write_wants_read);
        return got > 0 ? Io::moved : Io::again;
    }
    for (;;) {
        const ssize_t n = ::recv(c.fd, read_buffer_.data() + READ_FRONT, READ_SIZE, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Io::moved;
        }
        if (n == 0) return Io::lost;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::again;
        return Io::lost;
    }
}

// Makes one write, which may take only part of the pending bytes; out_offset is left alone, and
// flush advances it by sent.
Loop::Io Loop::transmit(Conn& c, std::size_t& sent) {
    const std::span<const std::uint8_t> pending(reinterpret_cast<const std::uint8_t*>(c.out.data()) + c.out_offset,
                                                c.out.size() - c.out_offset);
    if (c.tls) {
        c.write_wants_read = false;
        const http::TlsStream::Result r = c.tls->write(pending);
        switch (r.status) {
            case http::TlsStream::Status::done: sent = r.bytes; return Io::moved;
            case http::TlsStream::Status::want_write: return Io::again;
            case http::TlsStream::Status::want_read: c.write_wants_read = true; return Io::again;
            default: return Io::lost;
        }
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // and MSG_DONTWAIT keeps a full socket from blocking the loop.
        const ssize_t n = ::send(c.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return Io::moved;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::again;
        return Io::lost;
    }
}

// Only appends to c.out, so the caller flushes when the frame cannot wait. Each frame gets a fresh
// four-byte mask, as WebSocket asks of a client.
void Loop::send_frame(Conn& c, wire::Opcode op, std::string_view payload) {
    std::array<std::uint8_t, 4> mask;
    const std::uint64_t r = rng_();
    std::memcpy(mask.data(), &r, 4);
    wire::append_frame(c.out, op, payload, &mask);
}

void Loop::send(Conn& c, const Message& m) {
    if (c.state == Conn::State::dead) return;
    if (m.type == Type::data) {
        // Built in place: the head, then the message, masked in one pass.
        std::array<std::uint8_t, 4> mask;
        const std::uint64_t r = rng_();
        std::memcpy(mask.data(), &r, 4);
        // The frame's length is written before its body, so DATA_HEAD plus the data size must be
        // exactly what append_message adds; otherwise the receiver would lose the frame
        // boundaries.
        wire::append_frame_head(c.out, wire::Opcode::binary, wire::DATA_HEAD + m.data.size(), &mask);
        // An index and not a pointer, because append_message may reallocate c.out.
        const std::size_t at = c.out.size();
        wire::append_message(c.out, m);
        wire::apply_mask(reinterpret_cast<std::uint8_t*>(c.out.data() + at), c.out.size() - at, mask);
    } else {
        std::string payload;
        wire::append_message(payload, m);
        send_frame(c, wire::Opcode::binary, payload);
    }
    // Sent by the pump once enough is framed, or at the end of the round.
}

// While the socket is connecting or in its TLS handshake nothing is written, and framed bytes stay
// in c.out for a later flush.
void Loop::flush(Conn& c) {
    if (c.fd < 0 || c.state == Conn::State::connecting || c.state == Conn::State::handshaking) return;
    while (c.out_offset < c.out.size()) {
        std::size_t sent = 0;
        const Io io = transmit(c, sent);
        if (io == Io::again) break;
        if (io == Io::lost) return fail_conn(c, "relay connection lost", false);
        c.out_offset += sent;
    }
    // A full send empties the buffer cheaply. After a partial one the sent front is cut off only
    // past 1 MiB, since each erase moves the remaining bytes down.
    if (c.out_offset == c.out.size()) {
        c.out.clear();
        c.out_offset = 0;
    } else if (c.out_offset > (1u << 20)) {
        c.out.erase(0, c.out_offset);
        c.out_offset = 0;
    }
    // A write waiting for a read is woken by the socket being readable.
    watch(c, c.out_offset < c.out.size() && !c.write_wants_read);
}

void Loop::flush_all() {
    // A connection with want_out set is waiting for EPOLLOUT, and that event calls flush itself.
    for (auto& [serial, c] : conns_)
        if (c->state != Conn::State::dead && c->out_offset < c->out.size() && !c->want_out) flush(*c);
}

void Loop::watch(Conn& c, bool out) {
    // A TLS read that must write first needs EPOLLOUT even when c.out has nothing to send.
    out = out || c.read_wants_write;
    if (c.fd < 0 || out == c.want_out) return;
    c.want_out = out;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? std::uint32_t(EPOLLOUT) : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

}  // namespace kelvorn::relay_route::detail
