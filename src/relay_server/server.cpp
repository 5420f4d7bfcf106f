#include "relay_server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/thread_name.hpp"
#include "relay_route/wire.hpp"

namespace kelvorn::relay_server {

namespace wire = relay_route::wire;
using wire::Message;
using wire::Type;

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A read takes up to READ_SIZE bytes; a frame is at most its head and
// MAX_PAYLOAD, an unfinished HTTP head at most MAX_HEAD_BYTES, and either fits
// in READ_FRONT.
constexpr std::size_t READ_SIZE = 256 * 1024;
constexpr std::size_t READ_FRONT = 80 * 1024;
static_assert(READ_FRONT >= 14 + relay_route::wire::MAX_PAYLOAD && READ_FRONT >= relay_route::wire::MAX_HEAD_BYTES);

// Past the budget a reader holding this much, or whose socket takes no more,
// does not drain: its senders are paused until it holds less.
constexpr std::size_t DRAINED = 64 * 1024;

constexpr std::size_t OUT_BLOCK = 16 * 1024;
// Drained blocks kept for reuse, at most (16 MiB).
constexpr std::size_t SPARE_BLOCKS = 1024;

// The largest CLOSE frame: its head, type, link, code and reason.
constexpr std::size_t CLOSE_FRAME = 2 + 9 + relay_route::wire::MAX_CLOSE_REASON;

// Why a link is closed when its sender's messages would overfill the other
// end's control output.
constexpr std::string_view NOT_READING = "the other end is not reading";

bool is_loopback(std::string_view host) {
    return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

// An IPv4 or IPv6 address in its text form.
bool is_address(const std::string& text) {
    in6_addr v6;
    in_addr v4;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string short_id(const Key& id) { return base::hex::encode(std::span<const std::uint8_t>(id.data(), 8)); }

// Where a queued message ends in its connection's output, counted from the
// connection's first byte, and what it holds for the accounting.
struct Mark {
    std::uint64_t end = 0;
    std::uint64_t link = 0;     // the link whose DATA this is, 0 for control
    std::uint32_t data = 0;     // DATA payload bytes in it
    std::uint32_t control = 0;  // its size when it is a control message
    bool own = false;           // control the connection caused itself
};

// Output is kept in blocks of OUT_BLOCK bytes; a drained block goes back to
// the server's pool for any connection, so no connection keeps room it once
// needed.
struct Block {
    std::unique_ptr<char[]> data;
    std::size_t begin = 0, end = 0;
};

struct Link;
struct Worker;

struct Conn {
    int fd = -1;
    // The thread that reads and writes it; others only queue output for it.
    // So a CREDIT it sends is read after its thread has counted the bytes
    // sent before, and no link is seen holding more than its window.
    Worker* owner = nullptr;
    int epoll = -1;  // the owner's epoll set
    std::uint64_t serial = 0;
    enum class State { head, hello, ready, closing } state = State::head;
    std::string in;  // the start of a frame (or of the HTTP head) the last read ended in
    // Frames waiting for the socket, in blocks from the server's pool.
    std::deque<Block> out;
    std::uint64_t out_queued = 0, out_sent = 0;  // bytes since the connection began
    std::deque<Mark> marks;
    std::size_t out_bytes = 0;
    // Control messages queued, and those among them the connection caused
    // itself (pongs, answers to its own requests): a connection is closed for
    // its own only, and what others would queue beyond the cap costs them
    // their link instead.
    std::size_t control_bytes = 0, own_control = 0;
    // Where the sendmsg in progress ends: bytes before it may be on their way,
    // bytes after it can still be rewritten.
    std::uint64_t send_limit = 0;
    bool want_out = false;
    bool dirty = false;  // on its owner's list to flush
    bool dead = false;
    // Its thread is in recv or sendmsg on it without the lock: its output
    // blocks and the record itself stay until that call is back.
    bool reading = false, sending = false;
    // Past its HTTP head; only its reading thread sets and reads it.
    bool framing = false;
    Key id{};
    Key nonce{};
    bool registered = false;
    std::int64_t state_since = 0;
    std::int64_t last_heard = 0;
    std::int64_t closing_since = 0;
    std::string peer;
    // The client's address the per-address caps count: the peer's, or the
    // proxy's X-Real-IP header when the peer is a loopback address.
    std::string client;
    // When its output last moved, or began to wait.
    std::int64_t last_drained = 0;
    // Not read while the readers it sends DATA to do not drain (back-pressure
    // once the buffer budget is reached); `waiting` holds the serials of the
    // senders paused on this connection's queue.
    bool paused = false;
    std::vector<std::uint64_t> waiting;
    std::unordered_map<std::uint32_t, Link*> links;  // by this end's link id
    std::uint32_t next_relay_link = 0;
};

struct Link {
    std::uint64_t id = 0;
    Conn* a = nullptr;  // the dialler
    std::uint32_t a_link = 0;
    Conn* b = nullptr;  // the target
    std::uint32_t b_link = 0;
    bool open = false;
    std::int64_t offered_at = 0;
    // DATA forwarded toward each end and not yet credited back by it.
    std::uint32_t in_flight_to_a = 0, in_flight_to_b = 0;
    // DATA bytes waiting in each end's output: credit from an end may only
    // return bytes that left the relay toward it.
    std::size_t buffered_to_a = 0, buffered_to_b = 0;
    // Where the CREDIT last queued toward each end starts in its output (0
    // for none), so that a later one can be added to it while it waits.
    std::uint64_t credit_at_a = 0, credit_at_b = 0;
};

// Unmasks the whole frames at the start of `p` in place, up to the first one
// unfinished or at fault; returns where they end.
std::size_t unmask_frames(std::uint8_t* p, std::size_t size) {
    std::size_t at = 0;
    for (;;) {
        const wire::FrameRead r = wire::read_frame(std::span<const std::uint8_t>(p + at, size - at), true);
        if (r.status != wire::FrameStatus::ready) return at;
        wire::apply_mask(p + at + r.head.header_size, r.head.payload_size, r.head.mask);
        at += r.head.header_size + r.head.payload_size;
    }
}

// The serving state's lock. Its holders keep it only between system calls, so
// a thread that finds it taken spins a little before it sleeps: with many
// small messages a sleep and wake-up for each would cost more than the wait.
class StateLock {
public:
    StateLock() noexcept {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~StateLock() { pthread_mutex_destroy(&mutex_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// Event keys besides the connections' serials, which start at 1.
constexpr std::uint64_t LISTEN_KEY = ~std::uint64_t(0);
constexpr std::uint64_t WAKE_KEY = LISTEN_KEY - 1;

// One serving thread: its own epoll set, wake-up and read area, and the
// connections it owns that have output to flush.
struct Worker {
    int epoll_fd = -1;
    int wake_fd = -1;
    std::vector<Conn*> dirty;
    bool woken = false;  // wake_fd written and not read yet
    // Reads land after READ_FRONT bytes; what a connection kept from its last
    // read is put just before them, so its frames are read in one place.
    std::string read_buffer = std::string(READ_FRONT + READ_SIZE, '\0');
    std::thread thread;
    double cpu = 0;
};

// The worker of the calling thread, when it is one.
thread_local const Worker* this_worker = nullptr;

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

struct Server::Impl {
    Options options;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;
    std::string address;
    // By serial: a descriptor number can come back while a thread still
    // holds an event for the connection that had it.
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::vector<std::unique_ptr<Worker>> workers;  // workers[0] runs on the caller of run()
    std::size_t next_worker = 0;
    std::atomic<bool> halt{false};
    std::atomic<bool> running{false};
    double cpu = 0;
    std::map<Key, Conn*> registry;
    std::unordered_map<std::uint64_t, std::unique_ptr<Link>> links;
    std::uint64_t next_serial = 1, next_link = 1;
    std::vector<std::unique_ptr<char[]>> spare;  // drained output blocks
    std::string frame;  // a frame being built before it is queued
    // Dropped connections (serials) whose descriptors close once no thread is
    // in a call on them.
    std::vector<std::uint64_t> graveyard;
    // Refusals by reason; copied out only when they change.
    std::map<std::string, std::uint64_t> refusals;
    bool refusals_changed = false;
    std::map<std::string, std::uint64_t> shared_refusals;
    // The connection's bytes being read now: input[input_used..input_size),
    // the whole frames before input_clear already unmasked.
    std::size_t input_clear = 0;
    std::uint8_t* input = nullptr;
    std::size_t input_size = 0, input_used = 0;

    // Guards the serving state above and below; a thread holds it except in
    // epoll_wait, recv and sendmsg. Taken before `mutex` when both are.
    StateLock state;
    mutable std::mutex mutex;  // guards what other threads ask for
    Stats shared;
    bool stop_asked = false;
    std::map<Key, Key> misroutes;
    std::vector<Key> cuts;
    Stats stats;
    std::int64_t last_stats = 0;

    void log(const std::string& line) {
        if (options.log)
            options.log(line);
        else
            std::cerr << "kelvorn-relay: " << line << std::endl;
    }
    void count_refusal(const std::string& reason) {
        ++refusals[reason];
        refusals_changed = true;
    }
    void refuse(const std::string& reason, const std::string& who) {
        count_refusal(reason);
        log("refused " + who + ": " + reason);
    }

    void watch(Conn& c) {
        epoll_event ev{};
        ev.events = (c.paused ? 0u : std::uint32_t(EPOLLIN)) | (c.want_out ? std::uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = c.serial;
        epoll_ctl(c.epoll, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void append(Conn& c, const void* bytes, std::size_t size) {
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
    void release_front(Conn& c) {
        if (spare.size() < SPARE_BLOCKS) spare.push_back(std::move(c.out.front().data));
        c.out.pop_front();
    }

    // Accounts for `size` bytes just appended to c.out: DATA of `link` with
    // `data` payload bytes, or control when `link` is 0.
    void queued(Conn& c, std::size_t size, std::uint64_t link = 0, std::size_t data = 0, bool own = true) {
        if (c.out_bytes == 0) c.last_drained = now_ms();
        c.out_bytes += size;
        c.out_queued += size;
        stats.buffered += size;
        if (link == 0) {
            c.control_bytes += size;
            if (own) c.own_control += size;
        }
        c.marks.push_back(Mark{c.out_queued, link, static_cast<std::uint32_t>(data),
                               link == 0 ? static_cast<std::uint32_t>(size) : 0u, link == 0 && own});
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
    void queue(Conn& c, std::string_view bytes, bool own = true) {
        if (c.dead) return;
        append(c, bytes.data(), bytes.size());
        queued(c, bytes.size(), 0, 0, own);
    }

    // Builds the frame of `m` in `frame`.
    void build(const Message& m) {
        std::string payload;
        wire::append_message(payload, m);
        frame.clear();
        wire::append_frame(frame, wire::Opcode::binary, payload, nullptr);
    }

    // A message `c` caused itself: past its control cap it is closed.
    void send_message(Conn& c, const Message& m) {
        if (c.dead) return;
        build(m);
        queue(c, frame);
        over_limit(c);
    }
    void over_limit(Conn& c) {
        if (c.own_control > options.control_cap) {
            refuse("output over its limit", who(c));
            drop(c);
        }
    }

    // The CLOSE that ends a link at one end. A link gets one at each end, and
    // only links another message was let in for, so these are not capped.
    void send_close_link(Conn& c, std::uint32_t link, std::uint32_t code, std::string_view reason) {
        if (c.dead) return;
        build(close_message(link, code, reason));
        queue(c, frame, false);
    }
    // The CLOSE that answers a connection's own request.
    void refuse_link(Conn& c, std::uint32_t link, std::uint32_t code, std::string_view reason) {
        send_message(c, close_message(link, code, reason));
    }
    static Message close_message(std::uint32_t link, std::uint32_t code, std::string_view reason) {
        Message m;
        m.type = Type::close;
        m.link = link;
        m.number = code;
        m.text = std::string(reason);
        return m;
    }

    // Room for a message of `size` that someone else sends to `c`, leaving
    // room for the CLOSE of each of its links.
    bool room_for(const Conn& c, std::size_t size) const {
        return c.control_bytes + size + CLOSE_FRAME * c.links.size() <= options.control_cap;
    }

    // Queues `m`, caused by the other end of its link, toward `to`; false
    // when `to` has no room for it.
    bool forward(Conn& to, const Message& m) {
        if (to.dead) return true;
        build(m);
        if (!room_for(to, frame.size())) return false;
        queue(to, frame, false);
        return true;
    }

    // The byte at `pos` of c's output, which is still queued.
    char& out_byte(Conn& c, std::uint64_t pos) {
        std::uint64_t back = c.out_queued - pos;
        for (auto it = c.out.rbegin();; ++it) {
            const std::size_t size = it->end - it->begin;
            if (back <= size) return it->data[it->end - back];
            back -= size;
        }
    }

    // Returns credit toward `to` on `link`: added to the CREDIT still queued
    // there, so a flood of them takes the room of one.
    bool forward_credit(Link& link, Conn& to, std::uint32_t to_link, std::uint32_t n) {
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

    std::string who(const Conn& c) const {
        return c.registered ? "endpoint " + short_id(c.id) : "connection " + std::to_string(c.serial) + " (" + c.client + ")";
    }

    // Closes the WebSocket with `code` after what is queued, then the socket.
    void close_ws(Conn& c, std::uint16_t code, std::string_view reason) {
        if (c.dead || c.state == Conn::State::closing) return;
        if (c.state != Conn::State::head) {
            frame.clear();
            wire::append_frame(frame, wire::Opcode::close, wire::close_payload(code, reason), nullptr);
            queue(c, frame);
        }
        unregister(c);
        c.state = Conn::State::closing;
        c.closing_since = now_ms();
    }

    void unregister(Conn& c, std::uint32_t code = wire::LINK_GONE, std::string_view reason = "peer connection lost") {
        if (c.registered) {
            auto it = registry.find(c.id);
            if (it != registry.end() && it->second == &c) registry.erase(it);
            c.registered = false;
        }
        std::vector<Link*> own;
        for (auto& [id, link] : c.links) own.push_back(link);
        for (Link* link : own) end_link(*link, &c, code, reason);
    }

    // Stops reading `sender` until `reader`'s queue drains.
    void pause(Conn& sender, Conn& reader) {
        if (sender.paused || sender.dead) return;
        sender.paused = true;
        reader.waiting.push_back(sender.serial);
        watch(sender);
    }
    // Reads again the senders paused on c's queue.
    void resume_waiting(Conn& c) {
        std::vector<std::uint64_t> waiting;
        waiting.swap(c.waiting);
        for (const std::uint64_t serial : waiting) {
            auto it = conns.find(serial);
            if (it == conns.end() || it->second->dead || !it->second->paused) continue;
            it->second->paused = false;
            watch(*it->second);
        }
    }
    bool over_budget() const { return stats.buffered >= options.buffer_budget; }

    // Removes the link; the end other than `from` gets CLOSE.
    void end_link(Link& link, Conn* from, std::uint32_t code, std::string_view reason) {
        Conn* other = from == link.a ? link.b : link.a;
        const std::uint32_t other_id = from == link.a ? link.b_link : link.a_link;
        if (other && !other->dead) send_close_link(*other, other_id, code, reason);
        forget_link(link);
    }

    void forget_link(Link& link) {
        if (link.a) link.a->links.erase(link.a_link);
        if (link.b) link.b->links.erase(link.b_link);
        // Segments still queued keep their bytes; their accounting ends with the link.
        links.erase(link.id);
    }

    void drop(Conn& c, std::uint32_t code = wire::LINK_GONE, std::string_view reason = "peer connection lost") {
        if (c.dead) return;
        unregister(c, code, reason);
        resume_waiting(c);
        c.dead = true;
        epoll_ctl(c.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        ::shutdown(c.fd, SHUT_RDWR);
        graveyard.push_back(c.serial);
        stats.buffered -= c.out_bytes;
        // A sender still in sendmsg reads these blocks; it releases them.
        if (!c.sending)
            while (!c.out.empty()) release_front(c);
        c.marks.clear();
        c.out_bytes = 0;
        c.control_bytes = c.own_control = 0;
    }

    // Sends what c has queued, on its owner's thread, the lock released around
    // each sendmsg: it goes on while there is output, or waits for EPOLLOUT.
    void flush(Conn& c, std::unique_lock<StateLock>& lock) {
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
                const Mark& m = c.marks.front();
                c.control_bytes -= m.control;
                if (m.own) c.own_control -= m.control;
                if (m.link != 0) {
                    auto it = links.find(m.link);
                    if (it != links.end()) {
                        Link& l = *it->second;
                        (&c == l.a ? l.buffered_to_a : l.buffered_to_b) -= m.data;
                    }
                }
                c.marks.pop_front();
            }
        }
        c.sending = false;
        if (c.dead) {
            while (!c.out.empty()) release_front(c);
            return;
        }
        if (failed) return drop(c);
        if (!c.waiting.empty() && (c.out_bytes < DRAINED || !over_budget())) resume_waiting(c);
        const bool want = !c.out.empty();
        if (want != c.want_out) {
            c.want_out = want;
            watch(c);
        }
        if (!want && c.state == Conn::State::closing) drop(c);
    }

    void accept_all() {
        for (;;) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            char host[INET6_ADDRSTRLEN] = "?";
            if (from.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, host, sizeof host);
            else if (from.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, host, sizeof host);
            if (conns.size() >= options.max_clients) {
                const std::string busy = wire::plain_response(503, "Service Unavailable", "relay busy; retry later\n");
                (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                count_refusal("too many clients");
                continue;
            }
            // A peer that is not the proxy is counted at once; one behind the
            // proxy once its head names it.
            if (!is_loopback(host) && over_address_caps(host, nullptr)) {
                const std::string busy =
                    wire::plain_response(503, "Service Unavailable", "too many connections from this address\n");
                (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                count_refusal("too many connections from one address");
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->serial = next_serial++;
            c->owner = workers[next_worker++ % workers.size()].get();
            c->epoll = c->owner->epoll_fd;
            c->state_since = c->last_heard = now_ms();
            c->peer = c->client = host;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = c->serial;
            const int epoll = c->epoll;
            if (options.verbose) log("connection " + std::to_string(c->serial) + " from " + c->peer);
            conns.emplace(c->serial, std::move(c));
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    // Whether one more connection from `client`, besides `self`, would pass
    // the per-address caps (all, and those not registered yet).
    bool over_address_caps(const std::string& client, const Conn* self) const {
        std::size_t all = 0, unregistered = 0;
        for (const auto& [serial, o] : conns) {
            if (o.get() == self || o->dead || o->state == Conn::State::closing || o->client != client) continue;
            ++all;
            if (o->state != Conn::State::ready) ++unregistered;
        }
        return all >= options.max_per_address || unregistered >= options.max_unregistered_per_address;
    }

    void on_head(Conn& c) {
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
            answer.status = 400;
            answer.response = wire::plain_response(400, "Bad Request", "malformed HTTP head\n", "Sec-WebSocket-Version: 13\r\n");
        }
        input_used += *end;
        if (answer.status == 101) {
            // Only the proxy on loopback may name the client; anyone else's header is ignored.
            if (real_ip && is_loopback(c.peer) && is_address(*real_ip)) c.client = *real_ip;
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
        c.state = Conn::State::hello;
        c.framing = true;
        c.state_since = now_ms();
        randombytes_buf(c.nonce.data(), c.nonce.size());
        Message challenge;
        challenge.type = Type::challenge;
        challenge.number = wire::VERSION;
        challenge.key = c.nonce;
        send_message(c, challenge);
    }

    void deny(Conn& c, wire::Denied code, std::string_view reason) {
        refuse(std::string(reason), who(c));
        Message m;
        m.type = Type::denied;
        m.number = static_cast<std::uint32_t>(code);
        m.text = std::string(reason);
        send_message(c, m);
        close_ws(c, wire::CLOSE_POLICY, reason);
    }

    void on_hello(Conn& c, const Message& m) {
        if (c.state == Conn::State::ready) return deny(c, wire::Denied::protocol, "second HELLO");
        if (m.type != Type::hello) return deny(c, wire::Denied::protocol, "HELLO expected");
        if (crypto_core_ed25519_is_valid_point(m.key.data()) != 1)
            return deny(c, wire::Denied::not_a_point, "endpoint id is not a valid key");
        if (options.allow && !options.allow->contains(m.key)) return deny(c, wire::Denied::not_allowed, "endpoint not allowed here");
        bool verified = false;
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
            Conn& old = *it->second;
            registry.erase(it);
            old.registered = false;
            Message replaced;
            replaced.type = Type::denied;
            replaced.number = static_cast<std::uint32_t>(wire::Denied::replaced);
            replaced.text = "replaced";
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
        Message ready;
        ready.type = Type::ready;
        send_message(c, ready);
    }

    Link* own_link(Conn& c, std::uint32_t id) {
        auto it = c.links.find(id);
        return it == c.links.end() ? nullptr : it->second;
    }

    void on_open(Conn& c, const Message& m) {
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

    void on_link_message(Conn& c, const Message& m) {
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
                in_flight += static_cast<std::uint32_t>(m.data.size());
                stats.data_bytes += m.data.size();
                if (other.dead) return;
                std::size_t& buffered = from_a ? link->buffered_to_b : link->buffered_to_a;
                buffered += m.data.size();
                stats.peak_link_buffered = std::max(stats.peak_link_buffered, buffered);
                // The frame's head and the message's type and link, then the bytes as they came.
                frame.clear();
                wire::append_frame_head(frame, wire::Opcode::binary, wire::DATA_HEAD + m.data.size(), nullptr);
                Message head;
                head.type = Type::data;
                head.link = other_id;
                wire::append_message(frame, head);
                append(other, frame.data(), frame.size());
                append(other, m.data.data(), m.data.size());
                queued(other, frame.size() + m.data.size(), link->id, m.data.size());
                // Past the budget no new byte enters toward a reader that
                // does not drain: its sender is not read until it does.
                if (over_budget() && (other.want_out || other.out_bytes >= DRAINED)) pause(c, other);
                return;
            }
            case Type::credit: {
                // Only bytes that have left the relay toward c may be
                // credited: a reader cannot make the relay hold more than
                // its window by returning credit for bytes it never read.
                std::uint32_t& in_flight = from_a ? link->in_flight_to_a : link->in_flight_to_b;
                const std::size_t waiting = from_a ? link->buffered_to_a : link->buffered_to_b;
                if (m.number > in_flight - std::min<std::size_t>(in_flight, waiting)) {
                    count_refusal("credit for bytes not delivered");
                    return end_link_both(*link, wire::LINK_PROTOCOL, "credit for bytes not delivered");
                }
                in_flight -= m.number;
                if (m.number == 0) return;
                if (!forward_credit(*link, other, other_id, m.number)) return not_reading(*link, c);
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

    // c's message would overfill the other end's control output: c loses the link.
    void not_reading(Link& link, Conn& c) {
        count_refusal("other end not reading");
        Conn* other = &c == link.a ? link.b : link.a;
        const std::uint32_t own_id = &c == link.a ? link.a_link : link.b_link;
        const std::uint32_t other_id = &c == link.a ? link.b_link : link.a_link;
        forget_link(link);
        refuse_link(c, own_id, wire::LINK_PROTOCOL, NOT_READING);
        if (other && !other->dead) send_close_link(*other, other_id, wire::LINK_PROTOCOL, NOT_READING);
    }

    void end_link_both(Link& link, std::uint32_t code, std::string_view reason) {
        Conn* a = link.a;
        Conn* b = link.b;
        const std::uint32_t a_id = link.a_link, b_id = link.b_link;
        forget_link(link);
        if (a && !a->dead) send_close_link(*a, a_id, code, reason);
        if (b && !b->dead) send_close_link(*b, b_id, code, reason);
    }

    void on_message(Conn& c, std::span<const std::uint8_t> payload) {
        Message m;
        try {
            m = wire::read_message(payload);
        } catch (const Error&) {
            refuse("malformed relay message", who(c));
            return close_ws(c, wire::CLOSE_PROTOCOL, "malformed relay message");
        }
        if (c.state == Conn::State::hello || m.type == Type::hello) return on_hello(c, m);
        switch (m.type) {
            case Type::open: return on_open(c, m);
            case Type::accept:
            case Type::data:
            case Type::credit:
            case Type::fin:
            case Type::fin_ack:
            case Type::close: return on_link_message(c, m);
            default:
                refuse("unexpected relay message", who(c));
                return close_ws(c, wire::CLOSE_PROTOCOL, "unexpected relay message");
        }
    }

    void on_frames(Conn& c) {
        while (!c.dead && c.state != Conn::State::closing) {
            std::uint8_t* start = input + input_used;
            const std::size_t size = input_size - input_used;
            const wire::FrameRead r = wire::read_frame(std::span<const std::uint8_t>(start, size), true);
            if (r.status == wire::FrameStatus::need_more) return;
            if (r.status == wire::FrameStatus::fault) {
                refuse(std::string(r.reason), who(c));
                return close_ws(c, r.close_code, r.reason);
            }
            std::uint8_t* payload = start + r.head.header_size;
            if (input_used + r.head.header_size + r.head.payload_size > input_clear)
                wire::apply_mask(payload, r.head.payload_size, r.head.mask);
            input_used += r.head.header_size + r.head.payload_size;
            const std::span<const std::uint8_t> body(payload, r.head.payload_size);
            switch (r.head.opcode) {
                case wire::Opcode::binary: on_message(c, body); break;
                case wire::Opcode::ping: {
                    frame.clear();
                    wire::append_frame(frame, wire::Opcode::pong,
                                       std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), nullptr);
                    queue(c, frame);
                    over_limit(c);
                    break;
                }
                case wire::Opcode::pong: break;
                case wire::Opcode::close: close_ws(c, wire::CLOSE_NORMAL, ""); break;
                default: break;
            }
        }
    }

    // Reads c on its own thread `w`, the lock released around each recv.
    void on_readable(Worker& w, Conn& c, std::unique_lock<StateLock>& lock) {
        for (int rounds = 0; rounds < 4 && !c.dead; ++rounds) {
            char* const area = w.read_buffer.data() + READ_FRONT;
            const std::size_t want = READ_SIZE;
            c.reading = true;
            lock.unlock();
            const ssize_t n = ::recv(c.fd, area, want, MSG_DONTWAIT);
            const int error = errno;
            // The kept start of a frame goes in front, and the whole frames
            // are unmasked here, without the lock: c.in and c.framing are
            // this thread's alone.
            const std::size_t kept = c.in.size();
            std::size_t clear = 0;
            if (n > 0 && kept <= READ_FRONT) {
                std::memcpy(area - kept, c.in.data(), kept);
                if (c.framing) clear = unmask_frames(reinterpret_cast<std::uint8_t*>(area - kept), kept + static_cast<std::size_t>(n));
            }
            lock.lock();
            c.reading = false;
            if (c.dead) return;
            if (n == 0) return drop(c);
            if (n < 0) {
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (error == EINTR) continue;
                return drop(c);
            }
            if (c.state == Conn::State::closing) continue;  // read and ignored until the socket closes
            c.last_heard = now_ms();
            // What is kept is less than one frame or an unfinished head under
            // its limit, so it fits in front of the read.
            if (kept > READ_FRONT) return drop(c);
            input = reinterpret_cast<std::uint8_t*>(area - kept);
            input_size = kept + static_cast<std::size_t>(n);
            input_used = 0;
            input_clear = clear;
            if (c.state == Conn::State::head) on_head(c);
            if (c.state == Conn::State::hello || c.state == Conn::State::ready) on_frames(c);
            if (c.dead || c.state == Conn::State::closing || input_used == input_size)
                std::string().swap(c.in);
            else
                c.in.assign(reinterpret_cast<const char*>(input + input_used), input_size - input_used);
            input = nullptr;
            input_size = input_used = input_clear = 0;
            if (static_cast<std::size_t>(n) < want || c.paused) break;
        }
    }

    void timers() {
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

    void reap() {
        std::vector<std::uint64_t> later;
        for (const std::uint64_t serial : graveyard) {
            auto it = conns.find(serial);
            if (it == conns.end()) continue;
            const Conn& c = *it->second;
            // Still in a call of another thread, or on the list to flush.
            if (c.reading || c.sending || c.dirty) {
                later.push_back(serial);
                continue;
            }
            if (options.verbose) log(who(c) + " closed");
            ::close(c.fd);
            conns.erase(it);
        }
        graveyard.swap(later);
    }

    // Flushes the connections of `w` given output since they were last flushed.
    void flush_dirty(Worker& w, std::unique_lock<StateLock>& lock) {
        while (!w.dirty.empty()) {
            Conn* c = w.dirty.back();
            w.dirty.pop_back();
            c->dirty = false;
            if (!c->dead) flush(*c, lock);
        }
    }

    // One batch of events of `w`, under the lock.
    void serve(Worker& w, const epoll_event* events, int n, std::unique_lock<StateLock>& lock) {
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == LISTEN_KEY) {
                accept_all();
                continue;
            }
            if (key == WAKE_KEY) {
                std::uint64_t v;
                (void)!::read(w.wake_fd, &v, sizeof v);
                w.woken = false;
                continue;
            }
            auto it = conns.find(key);
            if (it == conns.end() || it->second->dead) continue;
            Conn& c = *it->second;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(w, c, lock);
            if (!c.dead && (events[i].events & EPOLLOUT)) flush(c, lock);
        }
        flush_dirty(w, lock);
    }

    void work(Worker& w) {
        base::name_thread("kelvorn-relay-w");
        this_worker = &w;
        epoll_event events[256];
        while (!halt.load(std::memory_order_acquire)) {
            const int n = epoll_wait(w.epoll_fd, events, 256, 100);
            std::unique_lock lock(state);
            serve(w, events, n, lock);
        }
        w.cpu = thread_cpu_seconds();
    }

    void publish() {
        std::lock_guard lock(mutex);
        shared = stats;
        if (refusals_changed) {
            shared_refusals = refusals;
            refusals_changed = false;
        }
        shared.connections = conns.size();
        shared.registered = registry.size();
        shared.links = links.size();
    }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    if (options.urls.empty()) throw Error("kelvorn-relay needs at least one --url");
    s.options = std::move(options);
    const std::string& listen = s.options.listen;
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) throw Error("invalid listen address " + listen);
    std::string host = listen.substr(0, colon);
    const int port = std::atoi(listen.c_str() + colon + 1);
    if (port < 0 || port > 65535) throw Error("invalid listen address " + listen);
    const bool v6 = host.starts_with('[');
    if (v6) host = host.substr(1, host.size() - 2);
    s.listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) throw Error(std::string("cannot create the listening socket: ") + std::strerror(errno));
    const int one = 1;
    setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) throw Error("invalid listen address " + listen);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) throw Error("invalid listen address " + listen);
        length = sizeof *a;
    }
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(s.listen_fd, 1024) != 0) {
        const std::string why = std::strerror(errno);
        ::close(s.listen_fd);
        throw Error("cannot listen on " + listen + ": " + why);
    }
    length = sizeof addr;
    getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    s.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    s.address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(s.port);
    std::size_t threads = s.options.threads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (std::size_t i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (w->epoll_fd < 0 || w->wake_fd < 0) {
            const std::string why = std::strerror(errno);
            for (auto& o : s.workers) ::close(o->epoll_fd), ::close(o->wake_fd);
            if (w->epoll_fd >= 0) ::close(w->epoll_fd);
            if (w->wake_fd >= 0) ::close(w->wake_fd);
            ::close(s.listen_fd);
            throw Error("cannot start the relay's loop: " + why);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = WAKE_KEY;
        epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &ev);
        s.workers.push_back(std::move(w));
    }
    s.epoll_fd = s.workers[0]->epoll_fd;
    s.wake_fd = s.workers[0]->wake_fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTEN_KEY;
    epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);
    if (sodium_init() < 0) throw Error("libsodium cannot start");
}

Server::~Server() {
    Impl& s = *impl_;
    // Dropped connections not reaped yet still hold their descriptors.
    for (auto& [fd, c] : s.conns) ::close(fd);
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    for (auto& w : s.workers) {
        if (w->thread.joinable()) {  // run() left by an exception
            s.halt = true;
            const std::uint64_t one = 1;
            (void)!::write(w->wake_fd, &one, sizeof one);
            w->thread.join();
        }
        if (w->epoll_fd >= 0) ::close(w->epoll_fd);
        if (w->wake_fd >= 0) ::close(w->wake_fd);
    }
}

std::uint16_t Server::port() const noexcept { return impl_->port; }
std::size_t Server::threads() const noexcept { return impl_->workers.size(); }
bool Server::running() const noexcept { return impl_->running; }
double Server::cpu_seconds() const noexcept { return impl_->cpu; }
std::string Server::listening() const { return impl_->address; }

void Server::run() {
    Impl& s = *impl_;
    std::string urls;
    for (const std::string& u : s.options.urls) urls += " --url " + u;
    s.log(fmt::format("listening on {}{} --max-clients {} links {} budget {} threads {}{}", s.address, urls,
                      s.options.max_clients, s.options.max_links, s.options.buffer_budget, s.workers.size(),
                      s.options.allow ? " --allow (list)" : ""));
    s.last_stats = now_ms();
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
        Worker& w = *s.workers[i];
        w.thread = std::thread([&s, &w] { s.work(w); });
    }
    Worker& main = *s.workers[0];
    this_worker = &main;
    s.running = true;
    epoll_event events[256];
    std::int64_t last_timers = now_ms();
    for (;;) {
        const int n = epoll_wait(s.epoll_fd, events, 256, 100);
        std::unique_lock lock(s.state);
        s.serve(main, events, n, lock);
        bool stopping = false;
        {
            std::vector<Key> cuts;
            {
                std::lock_guard guard(s.mutex);
                cuts.swap(s.cuts);
                stopping = s.stop_asked;
            }
            for (const Key& id : cuts)
                if (auto it = s.registry.find(id); it != s.registry.end()) s.drop(*it->second);
        }
        if (now_ms() - last_timers >= 100) {
            last_timers = now_ms();
            s.timers();
        }
        s.flush_dirty(main, lock);
        s.reap();
        s.publish();
        if (stopping) break;
    }
    // Stop: the other threads end their round; their connections move here.
    s.halt = true;
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
        Worker& w = *s.workers[i];
        const std::uint64_t one = 1;
        (void)!::write(w.wake_fd, &one, sizeof one);
    }
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
        Worker& w = *s.workers[i];
        w.thread.join();
        s.cpu += w.cpu;
    }
    std::unique_lock lock(s.state);
    for (auto& [serial, c] : s.conns) {
        if (c->dead || c->owner == &main) continue;
        epoll_ctl(c->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        c->owner = &main;
        c->epoll = s.epoll_fd;
        epoll_event ev{};
        ev.events = EPOLLIN | (c->want_out ? std::uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = c->serial;
        epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
    }
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
        Worker& w = *s.workers[i];
        main.dirty.insert(main.dirty.end(), w.dirty.begin(), w.dirty.end());
        w.dirty.clear();
    }
    // No more connections; every client hears 1001 and has 2 s to go.
    epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, s.listen_fd, nullptr);
    ::close(s.listen_fd);
    s.listen_fd = -1;
    for (auto& [serial, c] : s.conns) {
        if (c->dead) continue;
        if (c->state == Conn::State::head) {
            s.drop(*c);
            continue;
        }
        s.close_ws(*c, wire::CLOSE_GOING_AWAY, "relay shutting down");
        s.flush(*c, lock);
    }
    const std::int64_t until = now_ms() + 2'000;
    while (now_ms() < until) {
        bool pending = false;
        for (auto& [serial, c] : s.conns)
            if (!c->dead) pending = true;
        if (!pending) break;
        lock.unlock();
        const int n = epoll_wait(s.epoll_fd, events, 256, 50);
        lock.lock();
        for (int i = 0; i < n; ++i) {
            auto it = s.conns.find(events[i].data.u64);
            if (it == s.conns.end() || it->second->dead) continue;
            if (events[i].events & EPOLLOUT) s.flush(*it->second, lock);
            if (!it->second->dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                s.on_readable(main, *it->second, lock);
        }
        s.flush_dirty(main, lock);
    }
    for (auto& [serial, c] : s.conns)
        if (!c->dead) s.drop(*c);
    for (auto& w : s.workers) w->dirty.clear();
    for (auto& [serial, c] : s.conns) c->dirty = false;
    this_worker = nullptr;
    s.reap();
    s.publish();
    s.cpu += thread_cpu_seconds();
    s.log("stopped");
}

void Server::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_asked = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
}

Stats Server::stats() const {
    std::lock_guard lock(impl_->mutex);
    Stats out = impl_->shared;
    out.refusals = impl_->shared_refusals;
    return out;
}

void Server::misroute(const Key& from, const Key& to) {
    std::lock_guard lock(impl_->mutex);
    impl_->misroutes[from] = to;
}

void Server::cut(const Key& id) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cuts.push_back(id);
    }
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace kelvorn::relay_server
