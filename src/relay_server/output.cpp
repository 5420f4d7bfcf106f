// Output: messages queued in pooled blocks with their accounting, and the
// send that drains them with the lock released.
#include "relay_server/server_impl.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvorn::relay_server {

void Server::Impl::append(Conn& c, const void* bytes, std::size_t size) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        if (c.out.empty() || c.out.back().end == OUT_BLOCK) {
            Block b;
            if (!spare.empty()) {
                b.data = std::move(spare.back());
                spare.pop_back();
            } else {
                b.data = std::make_unique_for_overwrite<char[]>(OUT_BLOCK);
            }
            c.out.push_back(std::move(b));
        }
        Block& b = c.out.back();
        const std::size_t take = std::min(size, OUT_BLOCK - b.end);
        std::memcpy(b.data.get() + b.end, p, take);
        b.end += take;
        p += take;
        size -= take;
    }
}

void Server::Impl::release_front(Conn& c) {
    if (spare.size() < SPARE_BLOCKS) spare.push_back(std::move(c.out.front().data));
    c.out.pop_front();
}

// Accounts for `size` bytes just appended to c.out: DATA of `link` with
// `data` payload bytes (taken on the ASIDE of the sender `aside_of` when
// that is not 0), or control when `link` is 0.
void Server::Impl::queued(Conn& c, std::size_t size, std::uint64_t link, std::size_t data, bool own,
                          std::uint64_t aside_of) {
    if (c.out_bytes == 0) c.last_drained = now_ms();
    c.out_bytes += size;
    c.out_queued += size;
    stats.buffered += size + MARK_COST;
    if (link == 0) {
        c.control_bytes += size + MARK_COST;
        if (own) c.own_control += size + MARK_COST;
    }
    c.marks.push_back(Mark{c.out_queued, link, aside_of, static_cast<std::uint32_t>(data),
                           static_cast<std::uint32_t>(size), link == 0 && own});
    if (!c.dirty) {
        c.dirty = true;
        Worker& w = *c.owner;
        w.dirty.push_back(&c);
        if (&w != this_worker && !w.woken) {
            w.woken = true;
            const std::uint64_t one = 1;
            (void)!::write(w.wake_fd, &one, sizeof one);
        }
    }
    stats.peak_buffered = std::max(stats.peak_buffered, stats.buffered);
}

// The accounting of a message that has left c's output, or never will.
void Server::Impl::forget_mark(Conn& c, const Mark& m) {
    stats.buffered -= MARK_COST;
    if (m.link == 0) {
        c.control_bytes -= m.size + MARK_COST;
        if (m.own) c.own_control -= m.size + MARK_COST;
    } else if (auto it = links.find(m.link); it != links.end()) {
        Link& l = *it->second;
        (&c == l.a ? l.buffered_to_a : l.buffered_to_b) -= m.data;
    }
    if (m.aside_of != 0)
        if (auto it = conns.find(m.aside_of); it != conns.end()) {
            Conn& sender = *it->second;
            sender.aside -= m.size + MARK_COST;
            resume(sender);
        }
}

void Server::Impl::queue(Conn& c, std::string_view bytes, bool own) {
    if (c.dead) return;
    append(c, bytes.data(), bytes.size());
    queued(c, bytes.size(), 0, 0, own);
}

// Builds the frame of `m` in `frame`.
void Server::Impl::build(const Message& m) {
    std::string payload;
    wire::append_message(payload, m);
    frame.clear();
    wire::append_frame(frame, wire::Opcode::binary, payload, nullptr);
}

// A message `c` caused itself: past its control cap it is closed.
void Server::Impl::send_message(Conn& c, const Message& m) {
    if (c.dead) return;
    build(m);
    queue(c, frame);
    over_limit(c);
}

// The CLOSE that ends a link at one end. A link gets one at each end, and
// only links another message was let in for, so these are not capped.
void Server::Impl::send_close_link(Conn& c, std::uint32_t link, std::uint32_t code, std::string_view reason) {
    if (c.dead) return;
    build(close_message(link, code, reason));
    queue(c, frame, false);
}

// The CLOSE that answers a connection's own request.
void Server::Impl::refuse_link(Conn& c, std::uint32_t link, std::uint32_t code, std::string_view reason) {
    send_message(c, close_message(link, code, reason));
}

Message Server::Impl::close_message(std::uint32_t link, std::uint32_t code, std::string_view reason) {
    Message m;
    m.type = Type::close;
    m.link = link;
    m.number = code;
    m.text = std::string(reason);
    return m;
}

// Queues `m`, caused by the other end of its link, toward `to`; false
// when `to` has no room for it.
bool Server::Impl::forward(Conn& to, const Message& m) {
    if (to.dead) return true;
    build(m);
    if (!room_for(to, frame.size())) return false;
    queue(to, frame, false);
    return true;
}

// The byte at `pos` of c's output, which is still queued.
char& Server::Impl::out_byte(Conn& c, std::uint64_t pos) {
    std::uint64_t back = c.out_queued - pos;
    for (auto it = c.out.rbegin();; ++it) {
        const std::size_t size = it->end - it->begin;
        if (back <= size) return it->data[it->end - back];
        back -= size;
    }
}

// Sends what c has queued, on its owner's thread, the lock released around
// each sendmsg: it goes on while there is output, or waits for EPOLLOUT.
void Server::Impl::flush(Conn& c, std::unique_lock<StateLock>& lock) {
    if (c.sending || c.dead) return;
    c.sending = true;
    bool failed = false;
    while (!c.out.empty() && !c.dead) {
        iovec iov[64];
        int n = 0;
        for (auto it = c.out.begin(); it != c.out.end() && n < 64; ++it, ++n) {
            iov[n].iov_base = it->data.get() + it->begin;
            iov[n].iov_len = it->end - it->begin;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        c.send_limit = c.out_sent;
        for (int i = 0; i < n; ++i) c.send_limit += iov[i].iov_len;
        // Blocks are appended meanwhile, never released: the ones sent stay.
        lock.unlock();
        const ssize_t sent = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = errno;
        lock.lock();
        if (c.dead) break;
        if (sent < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (error == EINTR) continue;
            failed = true;
            break;
        }
        std::size_t left = static_cast<std::size_t>(sent);
        if (left > 0) c.last_drained = now_ms();
        c.out_sent += left;
        c.out_bytes -= left;
        stats.buffered -= left;
        while (left > 0) {
            Block& b = c.out.front();
            const std::size_t take = std::min(left, b.end - b.begin);
            b.begin += take;
            left -= take;
            if (b.begin == b.end) release_front(c);
        }
        while (!c.marks.empty() && c.marks.front().end <= c.out_sent) {
            forget_mark(c, c.marks.front());
            c.marks.pop_front();
        }
    }
    c.sending = false;
    if (c.dead) {
        while (!c.out.empty()) release_front(c);
        return;
    }
    if (failed) return drop(c);
    after_drain(c);
    if (c.dead) return;
    const bool want = !c.out.empty();
    if (want != c.want_out) {
        c.want_out = want;
        watch(c);
    }
    if (!want && c.state == Conn::State::closing) drop(c);
}

}  // namespace kelvorn::relay_server
