#pragma once
// What the files of the relay server share: the records of its connections,
// links and serving threads, and the serving state with the steps each file
// gives it. No other module sees it.
#include "relay_server/server.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/hex.hpp"
#include "relay_route/wire.hpp"

namespace kelvorn::relay_server {

namespace wire = relay_route::wire;
using wire::Message;
using wire::Type;

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A read takes up to READ_SIZE bytes; a frame is at most its head and
// MAX_PAYLOAD, an unfinished HTTP head at most MAX_HEAD_BYTES, and either fits
// in READ_FRONT.
constexpr std::size_t READ_SIZE = 256 * 1024;
constexpr std::size_t READ_FRONT = 80 * 1024;
static_assert(READ_FRONT >= 14 + relay_route::wire::MAX_PAYLOAD && READ_FRONT >= relay_route::wire::MAX_HEAD_BYTES);

constexpr std::size_t OUT_BLOCK = 16 * 1024;
// Drained blocks kept for reuse, at most (16 MiB).
constexpr std::size_t SPARE_BLOCKS = 1024;

// The largest CLOSE frame: its head, type, link, code and reason.
constexpr std::size_t CLOSE_FRAME = 2 + 9 + relay_route::wire::MAX_CLOSE_REASON;
// The largest DATA frame the relay writes: a 10-byte head, the message's
// type and link, and 64 KiB.
constexpr std::size_t MAX_DATA_FRAME = 10 + relay_route::wire::DATA_HEAD + relay_route::wire::MAX_DATA;

inline bool is_loopback(std::string_view host) {
    return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

inline std::string short_id(const Key& id) { return base::hex::encode(std::span<const std::uint8_t>(id.data(), 8)); }

// Where a queued message ends in its connection's output, counted from the
// connection's first byte, and what it holds for the accounting.
struct Mark {
    std::uint64_t end = 0;
    std::uint64_t link = 0;      // the link whose DATA this is, 0 for control
    std::uint64_t aside_of = 0;  // the sender whose ASIDE it was taken on (its serial), 0 for none
    std::uint32_t data = 0;      // DATA payload bytes in it
    std::uint32_t size = 0;      // its bytes
    bool own = false;            // control the connection caused itself
};

// Every queued message counts its record besides its bytes, so that a flood
// of tiny messages is held to the budget like a few large ones.
constexpr std::size_t MARK_COST = sizeof(Mark);
constexpr std::size_t CLOSE_COST = CLOSE_FRAME + MARK_COST;
constexpr std::size_t MAX_DATA_COST = MAX_DATA_FRAME + MARK_COST;

// Past the budget a reader's output takes DATA only while it holds less than
// ROOM, its messages and their records counted; a sender whose DATA finds no
// room may still have ASIDE of it waiting toward such readers. Beyond both it
// is not read until there is room: its bytes stay in its socket.
constexpr std::size_t ROOM = 2 * MAX_DATA_COST;
constexpr std::size_t ASIDE = MAX_DATA_COST;
// A read decoded into messages queues at most this many times its bytes (the
// smallest DATA frame, 12 bytes from a client, is 8 toward its reader and its record).
constexpr std::size_t READ_GROWTH = 4;
static_assert(READ_GROWTH * (2 + 4 + relay_route::wire::DATA_HEAD + 1) >= 2 + relay_route::wire::DATA_HEAD + 1 + MARK_COST);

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
    std::size_t out_bytes = 0;  // bytes, without their records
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
    // Not read while a DATA frame of it finds no room past the budget
    // (back-pressure); `waiting` holds the serials of the senders paused on
    // this connection's queue. A paused connection is not silent: its pings
    // wait behind that frame, so its silence counts from when it is read
    // again, and it hears an unsolicited pong now and then meanwhile.
    bool paused = false;
    std::vector<std::uint64_t> waiting;
    std::int64_t last_keepalive = 0;
    // Its DATA waiting toward readers without room, taken on its ASIDE.
    std::size_t aside = 0;
    // CREDIT it returned is held back on some of its links (see Link).
    bool holding = false;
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
    // CREDIT the other end returned and the relay holds back from each end:
    // past the budget, while the end that returned it has no room for more,
    // the sender stops on this link alone instead of filling its socket with
    // DATA that would keep its other links and its pings from being read.
    // Still counted in the in-flight bytes toward that other end.
    std::uint32_t withheld_to_a = 0, withheld_to_b = 0;
};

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
inline thread_local const Worker* this_worker = nullptr;

inline double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
    // The read was peeked (past the budget): its bytes stay in the socket
    // until they are taken, and a DATA frame that finds no room is left
    // there, `input_held` set.
    bool input_peek = false, input_held = false;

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

    // ---- logging, refusals and the published counters ----
    void log(const std::string& line);
    void count_refusal(const std::string& reason);
    void refuse(const std::string& reason, const std::string& who);
    void publish();

    // ---- connections: accepted, read and dispatched on their threads, closed and reaped ----
    void accept_all();
    void watch(Conn& c);
    void serve(Worker& w, const epoll_event* events, int n, std::unique_lock<StateLock>& lock);
    void work(Worker& w);
    void flush_dirty(Worker& w, std::unique_lock<StateLock>& lock);
    void on_readable(Worker& w, Conn& c, std::unique_lock<StateLock>& lock);
    void on_frames(Conn& c);
    void on_message(Conn& c, std::span<const std::uint8_t> payload);
    void close_ws(Conn& c, std::uint16_t code, std::string_view reason);
    void drop(Conn& c, std::uint32_t code = wire::LINK_GONE, std::string_view reason = "peer connection lost");
    void reap();

    // ---- output: its blocks, its accounting and the send ----
    void append(Conn& c, const void* bytes, std::size_t size);
    void release_front(Conn& c);
    void queued(Conn& c, std::size_t size, std::uint64_t link = 0, std::size_t data = 0, bool own = true,
                std::uint64_t aside_of = 0);
    void forget_mark(Conn& c, const Mark& m);
    void queue(Conn& c, std::string_view bytes, bool own = true);
    void build(const Message& m);
    void send_message(Conn& c, const Message& m);
    void send_close_link(Conn& c, std::uint32_t link, std::uint32_t code, std::string_view reason);
    void refuse_link(Conn& c, std::uint32_t link, std::uint32_t code, std::string_view reason);
    static Message close_message(std::uint32_t link, std::uint32_t code, std::string_view reason);
    bool forward(Conn& to, const Message& m);
    char& out_byte(Conn& c, std::uint64_t pos);
    void flush(Conn& c, std::unique_lock<StateLock>& lock);

    // ---- registration: the HTTP upgrade, the challenge and HELLO ----
    void on_head(Conn& c);
    void deny(Conn& c, wire::Denied code, std::string_view reason);
    void on_hello(Conn& c, const Message& m);
    void unregister(Conn& c, std::uint32_t code = wire::LINK_GONE, std::string_view reason = "peer connection lost");
    std::string who(const Conn& c) const;

    // ---- links and their credit ----
    Link* own_link(Conn& c, std::uint32_t id);
    void on_open(Conn& c, const Message& m);
    void on_link_message(Conn& c, const Message& m);
    bool forward_credit(Link& link, Conn& to, std::uint32_t to_link, std::uint32_t n);
    void release_credit(Conn& reader);
    void not_reading(Link& link, Conn& c);
    void end_link_both(Link& link, std::uint32_t code, std::string_view reason);
    void end_link(Link& link, Conn* from, std::uint32_t code, std::string_view reason);
    void forget_link(Link& link);

    // ---- the limits: caps, the buffer budget and the timeouts ----
    void over_limit(Conn& c);
    bool room_for(const Conn& c, std::size_t size) const;
    bool over_address_caps(const std::string& client, const Conn* self) const;
    bool over_budget() const;
    static std::size_t held(const Conn& c) { return c.out_bytes + c.marks.size() * MARK_COST; }
    static bool has_room(const Conn& c, std::size_t size) { return held(c) + size + MARK_COST <= ROOM; }
    void pause(Conn& sender, Conn& reader);
    void resume(Conn& c);
    void resume_waiting(Conn& c);
    void after_drain(Conn& c);
    void timers();
};

}  // namespace kelvorn::relay_server
