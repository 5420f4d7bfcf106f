/*
 * Keeps the shared state that decides which connections are served and ends them in order. An
 * accepted connection first holds a place in HandshakePool; after authentication the place is
 * exchanged for a permit from SessionPermits, while SessionThreads runs the session and can cut it
 * and wait for it. AnswerSender and AnswerReceiver carry one yes or no between threads through a
 * common state. Each of these guards its data with a mutex, and slow work such as joining threads
 * or reading the store is done after that mutex is released. The lan functions at the end parse
 * numeric addresses and open UDP sockets.
 */
#include "desktop/network/network_state.hpp"
#include "i18n/i18n.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "desktop/network/lan_socket.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

std::string kept_text(std::string_view text) { return unicode::cut_marked(text, KEPT_TEXT_LIMIT); }

// Returns the number to pass to end, or none when refused. The limit per source comes first and
// binds known sources too; only then may a known source push out a stranger from a full pool.
std::optional<std::uint64_t> HandshakePool::begin(const std::string& source, bool known, std::function<void()> cancel) {
    std::function<void()> cut;
    std::uint64_t number;
    {
        std::lock_guard lock(mutex_);
        const auto from = from_.find(source);
        if (from != from_.end() && from->second >= per_source_) return std::nullopt;
        if (static_cast<int>(taken_.size()) >= places_) {
            if (!known) return std::nullopt;
            // Numbers only grow, so with taken_ walked in number order the first stranger found is
            // the oldest. If known sources hold all the places, the newcomer is refused.
            auto oldest = std::find_if(taken_.begin(), taken_.end(), [](const auto& p) { return !p.second.known; });
            if (oldest == taken_.end()) return std::nullopt;
            // Moved out before the entry is erased, so that it can still be called once the lock
            // is gone.
            cut = std::move(oldest->second.cancel);
            // A source's count is removed at zero, which keeps from_ down to the sources that hold
            // a place now.
            if (--from_[oldest->second.source] == 0) from_.erase(oldest->second.source);
            taken_.erase(oldest);
        }
        number = next_++;
        taken_.emplace(number, Place{source, known, std::move(cancel)});
        ++from_[source];
    }
    // Outside the lock: cutting a connection is a system call.
    if (cut) cut();
    return number;
}

// False means that the place had already gone to a known source and the connection was cut; the
// caller must then not go on to take a permit.
bool HandshakePool::end(std::uint64_t place) {
    // Declared before the lock and so destroyed after it: whatever the cancel function holds is
    // released with the mutex free.
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    const auto it = taken_.find(place);
    if (it == taken_.end()) return false;
    dropped = std::move(it->second.cancel);
    if (--from_[it->second.source] == 0) from_.erase(it->second.source);
    taken_.erase(it);
    return true;
}

bool HandshakePool::full() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(taken_.size()) >= places_;
}

int HandshakePool::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(taken_.size());
}

// Strangers have a smaller share inside the common limit, so when they have used it up a member
// can still get one of the remaining permits. Nothing is counted on refusal.
bool SessionPermits::take(bool member) {
    std::lock_guard lock(mutex_);
    if (taken_ >= PERMITS || (!member && strangers_ >= STRANGER_PERMITS)) return false;
    ++taken_;
    if (!member) ++strangers_;
    return true;
}

// Needs the same flag that take was given, once per successful take; another value would leave
// strangers_ wrong for good.
void SessionPermits::give(bool member) {
    std::lock_guard lock(mutex_);
    --taken_;
    if (!member) --strangers_;
}

int SessionPermits::free() const {
    std::lock_guard lock(mutex_);
    return PERMITS - taken_;
}

void SessionPermits::learn_host(const std::string& host) {
    std::lock_guard lock(mutex_);
    learned_.insert(host);
}

bool SessionPermits::learned_host(const std::string& host) const {
    std::lock_guard lock(mutex_);
    return learned_.contains(host);
}

// Answers from a copy of the hosts that is reread after five seconds: with a read at 10 s, a call
// at 14.9 s uses the copy and one at 15 s reads again.
bool SessionPermits::stored_host(const std::string& host, std::int64_t now_ns,
                                 const std::function<std::set<std::string>()>& read) {
    constexpr std::int64_t REREAD_NS = 5'000'000'000;
    {
        std::lock_guard lock(mutex_);
        if (stored_at_ && now_ns - *stored_at_ < REREAD_NS) return stored_.contains(host);
        // Stamped before the read, which runs unlocked: callers arriving meanwhile answer from the
        // previous set, empty the first time, rather than all reading at once.
        stored_at_ = now_ns;
    }
    std::set<std::string> hosts = read();
    std::lock_guard lock(mutex_);
    stored_ = std::move(hosts);
    return stored_.contains(host);
}

void DiscoveryStatus::write(json::Writer& w) const {
    w.begin_object();
    w.member("endpoint", endpoint);
    w.key("announced");
    announced ? w.string(*announced) : w.null();
    w.key("last_seen");
    last_seen ? w.i64(*last_seen) : w.null();
    w.end_object();
}

void RouteFailure::write(json::Writer& w) const {
    w.begin_object();
    w.member("route", route);
    w.key("address");
    address ? w.string(*address) : w.null();
    w.member("reason", reason);
    w.end_object();
}

std::string_view asking_text(Asking asking) noexcept {
    return asking == Asking::connecting ? "connecting" : "authenticated";
}

// Stores the answer only while the receiver lives. The receiver's destructor clears the flag under
// the same mutex, so false tells the sender that nobody will read it.
bool AnswerSender::send(bool value) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->answer = value;
    }
    state_->changed.notify_all();
    return true;
}

AnswerReceiver::AnswerReceiver() : state_(std::make_shared<AnswerState>()) {}

AnswerReceiver::~AnswerReceiver() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
}

// Returns the answer, or none at the deadline or when the session is ending. The answer is looked
// at first, so one that is already there wins over both.
std::optional<bool> AnswerReceiver::wait(const MonotonicClock& clock, std::int64_t until,
                                         const std::atomic<bool>* ending) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
        if (state_->answer) return state_->answer;
        if (ending && ending->load()) return std::nullopt;
        const std::int64_t left = until - clock();
        if (left <= 0) return std::nullopt;
        // Sleeps in slices of at most 50 ms, because neither the ending flag nor the given clock
        // wakes the condition variable. With 120 s left it waits 50 ms, with 20 ms left just
        // those.
        state_->changed.wait_for(lock, std::chrono::nanoseconds(std::min<std::int64_t>(left, 50'000'000)));
    }
}

SessionThreads::~SessionThreads() { close(); }

// Runs body on a new thread and returns true, or returns false without running it when the set is
// closed or being stopped. Threads that have ended are collected here, on the next start. A thread
// that cannot be created throws std::system_error.
bool SessionThreads::start(std::function<void()> cut, Body body) {
    std::vector<Entry> ended;
    // The ended threads are joined outside the lock, whatever happens here.
    struct Reaped {
        std::vector<Entry>& entries;
        ~Reaped() {
            for (Entry& e : entries) e.thread.join();
        }
    } reaped{ended};
    // Taken after reaped is declared, so on every way out the lock is released first and the joins
    // follow.
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](Entry& e) {
        // The order is mutex_ first, then a cell's mutex. The moved entry takes its cell along, so
        // the mutex held here outlives the move.
        std::lock_guard held(e.cell->mutex);
        if (!e.cell->done) return false;
        ended.push_back(std::move(e));
        return true;
    });
    if (closed_ || stopping_ > 0) return false;
    auto cell = std::make_shared<Cell>();
    cell->cut = std::move(cut);
    std::thread thread([cell, body = std::move(body)]() mutable {
        try {
            body(cell->ending);
        } catch (...) {
            // A session records its own failures; nothing may end the program.
        }
        // What the body captured is destroyed before done is set, so a session that counts as
        // ended no longer holds it.
        body = nullptr;
        std::function<void()> dropped;
        std::lock_guard held(cell->mutex);
        dropped = std::exchange(cell->cut, nullptr);
        cell->done = true;
    });
    entries_.push_back(Entry{std::move(thread), std::move(cell)});
    return true;
}

// The source is left without a set, so only one of the two objects reports the visit's end.
SessionThreads::Visit::Visit(Visit&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), number_(other.number_) {}

SessionThreads::Visit::~Visit() {
    if (set_) set_->left(number_);
}

// Registers work that runs on a thread this set does not own. end can cut it and wait for it, but
// has no thread to join; the returned object signs the visit off when destroyed.
std::optional<SessionThreads::Visit> SessionThreads::visit(const std::shared_ptr<SessionThreads>& set,
                                                           std::function<void()> cut) {
    auto cell = std::make_shared<Cell>();
    cell->cut = std::move(cut);
    std::lock_guard lock(set->mutex_);
    if (set->closed_ || set->stopping_ > 0) return std::nullopt;
    const std::uint64_t number = set->next_visit_++;
    set->visits_.emplace(number, std::move(cell));
    return Visit(set, number);
}

void SessionThreads::left(std::uint64_t visit) noexcept {
    std::shared_ptr<Cell> cell;
    {
        std::lock_guard lock(mutex_);
        const auto it = visits_.find(visit);
        if (it == visits_.end()) return;
        cell = std::move(it->second);
        visits_.erase(it);
    }
    {
        // Clearing the cut needs the cell's mutex, so a visit that leaves while end is calling its
        // cut waits until that call is over.
        std::function<void()> dropped;
        std::lock_guard held(cell->mutex);
        dropped = std::exchange(cell->cut, nullptr);
        cell->done = true;
    }
    visit_ended_.notify_all();
}

// Works in three passes: mark and cut all sessions, join the threads, then wait for the visits.
// Returns when those present at the start have ended.
void SessionThreads::end(bool close) noexcept {
    std::vector<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        if (close) closed_ = true;
        // A count, not a flag, because calls may overlap: starts and visits stay refused until the
        // last of them is through.
        ++stopping_;
        taken = std::exchange(entries_, {});
        // Visits join the list with an empty thread, which is not joinable, so they are cut below
        // but passed over by the joins.
        for (const auto& [number, cell] : visits_) taken.push_back(Entry{std::thread(), cell});
    }
    for (Entry& e : taken) {
        std::lock_guard held(e.cell->mutex);
        // Set before the cut, so that a session woken by it already finds the flag.
        e.cell->ending.store(true);
        if (e.cell->done || !e.cell->cut) continue;
        try {
            e.cell->cut();
        } catch (...) {
            // The session still ends by its deadline.
        }
    }
    // Joining starts after all have been cut, so the sessions wind down side by side: three that
    // need a second each take about one second, not three.
    for (Entry& e : taken) {
        if (!e.thread.joinable()) continue;
        // A thread that dropped the last reference to what owns the set never joins itself.
        if (e.thread.get_id() == std::this_thread::get_id())
            e.thread.detach();
        else
            e.thread.join();
    }
    std::unique_lock lock(mutex_);
    // The visits' threads are their own facades' to join; this one waits
    // only until they have left.
    visit_ended_.wait(lock, [&] {
        return std::none_of(visits_.begin(), visits_.end(), [&](const auto& v) {
            return std::any_of(taken.begin(), taken.end(), [&](const Entry& e) { return e.cell == v.second; });
        });
    });
    --stopping_;
}

void SessionThreads::stop() noexcept { end(false); }

void SessionThreads::close() noexcept { end(true); }

// Includes threads that have ended but wait to be joined by the next start or stop.
std::size_t SessionThreads::held() const {
    std::lock_guard lock(mutex_);
    return entries_.size() + visits_.size();
}

// Returns whether the slot changed, so a caller can tell a repeated text from a new one.
bool put_text(std::optional<std::string>& slot, const std::string& text) {
    if (slot == text) return false;
    slot = text;
    return true;
}

// Clears the slot only if it still holds this text; a different message put there since stays.
bool remove_text(std::optional<std::string>& slot, std::string_view text) {
    if (!slot || *slot != text) return false;
    slot.reset();
    return true;
}

namespace lan {

// Splits at "]:" or at the last colon: "[::1]:80" gives host "::1" and port "80". An IPv6 address
// without brackets is refused, since "::1:80" leaves "::1" for the IPv4 parser. Port 0 is
// accepted, so callers that need a real port check for it.
std::optional<net::Address> parse_address(std::string_view text) {
    std::string host;
    std::string_view port;
    bool v6 = false;
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        v6 = true;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.front() == '+') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits and fit 16 bits: "80x" stops early and 65536 is too large.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    net::Address a;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(value));
        a.length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return std::nullopt;
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(value));
        a.length = sizeof(sockaddr_in);
    }
    return a;
}

bool unspecified(const net::Address& a) noexcept {
    if (a.family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
}

bool multicast(const net::Address& a) noexcept {
    if (a.family() == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr) & 0xF0000000u) == 0xE0000000u;
    return reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr.s6_addr[0] == 0xff;
}

bool limited_broadcast_or_any(const net::Address& a) noexcept {
    if (a.family() != AF_INET) return false;
    const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr);
    return ip == 0xFFFFFFFFu || ip == 0;
}

std::uint16_t port_of(const net::Address& a) noexcept {
    if (a.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

net::Address with_port(net::Address a, std::uint16_t port) noexcept {
    if (a.family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    return a;
}

bool transient(int error) noexcept {
    return error == ECONNREFUSED || error == ECONNRESET || error == EAGAIN || error == EWOULDBLOCK ||
           error == ETIMEDOUT;
}

std::string system_text(int error) { return i18n::system_text(error); }

net::Socket udp_socket(const net::Address& bind, int receive_timeout_ms) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error(system_text(errno));
    net::Socket s(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind.storage), bind.length) != 0) {
        // Saved at once, since building the error text may change errno.
        const int err = errno;
        throw Error(system_text(err), err == EADDRINUSE ? std::string(IN_USE) : std::string());
    }
    const int on = 1;
    // Broadcast is best effort: a socket without it still reaches its peers.
    (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A zero
    // time-out would make receives wait without limit.
    tv.tv_sec = receive_timeout_ms / 1000;
    tv.tv_usec = (receive_timeout_ms % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw Error(system_text(errno));
    return s;
}


}  // namespace lan

}  // namespace kelvorn::desktop
