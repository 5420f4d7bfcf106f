// The server's face: it binds, runs its threads and stops them, keeps the log
// and the refusal counts, and hands out a copy of its counters.
#include "relay_server/server_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/core.h>

#include "base/error.hpp"

namespace kelvorn::relay_server {

// Refusals and registrations are logged while the serving state is locked, so a slow sink holds up
// the other serving threads too.
void Server::Impl::log(const std::string& line) {
    if (options.log)
        options.log(line);
    else
        std::cerr << "kelvorn-relay: " << line << std::endl;
}

// Each distinct reason becomes a map entry that stays, so reasons should be fixed texts and not
// contain anything a client sent.
void Server::Impl::count_refusal(const std::string& reason) {
    ++refusals[reason];
    refusals_changed = true;
}

void Server::Impl::refuse(const std::string& reason, const std::string& who) {
    count_refusal(reason);
    log("refused " + who + ": " + reason);
}

// Call it with the serving state locked: it reads stats, refusals and the three containers, and
// takes only `mutex` itself, in the order state before mutex. Readers then need `mutex` alone and
// do not wait for the serving threads.
void Server::Impl::publish() {
    std::lock_guard lock(mutex);
    shared = stats;
    // The map is copied only after a change, because this runs in each round of the loop. It is
    // kept apart from `shared`, which the assignment above overwrites as a whole.
    if (refusals_changed) {
        shared_refusals = refusals;
        refusals_changed = false;
    }
    shared.connections = conns.size();
    shared.registered = registry.size();
    shared.links = links.size();
}

// Opens the listening socket and one epoll set with a wake-up descriptor per worker, but starts no
// thread; run() does that. Clients can connect to the socket from here on and wait in its backlog
// until run() accepts them.
Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    if (options.urls.empty()) throw Error("kelvorn-relay needs at least one --url");
    s.options = std::move(options);
    const std::string& listen = s.options.listen;
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:7357"
    // splits into "[::1]" and 7357, and the brackets come off below.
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
    // Lets a restarted relay bind again while connections of the previous run are still in
    // TIME_WAIT.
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
        // The error text is taken before close(), which may change errno.
        const std::string why = std::strerror(errno);
        ::close(s.listen_fd);
        throw Error("cannot listen on " + listen + ": " + why);
    }
    // getsockname reads length as the room it has, so it is set back to the full size. Asking for
    // the address is what yields the real port when the configured one is 0 and the kernel picks.
    length = sizeof addr;
    getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    s.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    s.address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(s.port);
    std::size_t threads = s.options.threads;
    // 16 processors give 8, cut to 4; a single one gives 0, raised to 1. An unknown count is
    // reported as 0 and also ends as 1.
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (std::size_t i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (w->epoll_fd < 0 || w->wake_fd < 0) {
            const std::string why = std::strerror(errno);
            // The worker being built is not in the list yet, so its descriptors are closed
            // separately, and only those that were opened.
            for (auto& o : s.workers) ::close(o->epoll_fd), ::close(o->wake_fd);
            if (w->epoll_fd >= 0) ::close(w->epoll_fd);
            if (w->wake_fd >= 0) ::close(w->wake_fd);
            ::close(s.listen_fd);
            throw Error("cannot start the relay's loop: " + why);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Events carry a 64-bit key instead of a pointer, so an event for a connection that is
        // gone is a failed lookup and not a dangling access.
        ev.data.u64 = WAKE_KEY;
        epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &ev);
        s.workers.push_back(std::move(w));
    }
    // Worker 0 runs on the caller of run(), and its descriptors double as the server's own: stop()
    // and cut() wake it, and it alone watches the listening socket.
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
    // run() sets this to -1 once it has closed the socket on its way out, so the descriptor is not
    // closed twice.
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    for (auto& w : s.workers) {
        if (w->thread.joinable()) {  // run() left by an exception
            s.halt = true;
            const std::uint64_t one = 1;
            (void)!::write(w->wake_fd, &one, sizeof one);
            // The thread is joined before its epoll set and wake-up descriptor are closed, as it
            // may still be using them.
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

// The caller's thread serves as worker 0 and also does the work that belongs to one thread only
// here: cuts, timers and noticing stop(). After stop() it takes over the other workers'
// connections and says goodbye to the clients alone.
void Server::run() {
    Impl& s = *impl_;
    std::string urls;
    for (const std::string& u : s.options.urls) urls += " --url " + u;
    s.log(fmt::format("listening on {}{} --max-clients {} links {} budget {} threads {}{}", s.address, urls,
                      s.options.max_clients, s.options.max_links, s.options.buffer_budget, s.workers.size(),
                      s.options.allow ? " --allow (list)" : ""));
    s.last_stats = now_ms();
    // Starts at 1 because worker 0 is the calling thread and never gets a std::thread.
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
        // The 100 ms limit keeps the timers running when no event comes. The wait is done without
        // the state lock, which is taken right after it and released at the end of each round.
        const int n = epoll_wait(s.epoll_fd, events, 256, 100);
        std::unique_lock lock(s.state);
        s.serve(main, events, n, lock);
        bool stopping = false;
        {
            std::vector<Key> cuts;
            {
                std::lock_guard guard(s.mutex);
                // The requests are swapped out under `mutex` and carried out after it is released,
                // so a thread calling cut() does not wait for the drops.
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
        // Flushing comes after the events, cuts and timers so that output they queued leaves in
        // the same round; publish() comes last and shows the result of all of them.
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
    // The joins happen without the state lock, which the workers need to finish their round. w.cpu
    // is a plain double, read only once its thread has ended.
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
        Worker& w = *s.workers[i];
        w.thread.join();
        s.cpu += w.cpu;
    }
    std::unique_lock lock(s.state);
    for (auto& [serial, c] : s.conns) {
        // Worker 0's own connections are already in the right epoll set, and dead ones need no
        // more events.
        if (c->dead || c->owner == &main) continue;
        epoll_ctl(c->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        c->owner = &main;
        c->epoll = s.epoll_fd;
        epoll_event ev{};
        // A connection in the middle of waiting for its socket to take more output must keep
        // EPOLLOUT, or the rest of that output would get no event to continue on.
        ev.events = EPOLLIN | (c->want_out ? std::uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = c->serial;
        epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
    }
    // The connections in these lists are still marked dirty, which means they are on their owner's
    // list. As the owner is now worker 0, the lists must move too, or their queued output would be
    // left behind.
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
        // Before the upgrade there is no WebSocket to send a close frame on, so the connection is
        // simply dropped.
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
        // flush() and on_readable() below expect the lock held, while waiting is done without it,
        // as in the main loop.
        lock.unlock();
        const int n = epoll_wait(s.epoll_fd, events, 256, 50);
        lock.lock();
        // A failed wait returns -1 and skips this loop. Keys that belong to no connection, such as
        // WAKE_KEY, fail the lookup and are passed over.
        for (int i = 0; i < n; ++i) {
            auto it = s.conns.find(events[i].data.u64);
            if (it == s.conns.end() || it->second->dead) continue;
            if (events[i].events & EPOLLOUT) s.flush(*it->second, lock);
            // The flush just above may have ended the connection, so dead is checked again before
            // reading.
            if (!it->second->dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                s.on_readable(main, *it->second, lock);
        }
        s.flush_dirty(main, lock);
    }
    for (auto& [serial, c] : s.conns)
        if (!c->dead) s.drop(*c);
    // The lists hold raw pointers to connection records, so they are emptied before reap() can
    // free those records.
    for (auto& w : s.workers) w->dirty.clear();
    for (auto& [serial, c] : s.conns) c->dirty = false;
    this_worker = nullptr;
    s.reap();
    s.publish();
    s.cpu += thread_cpu_seconds();
    s.log("stopped");
}

// The flag is set before the wake-up, so the round that the write triggers finds it. Called before
// run(), it lets run() go through one round and then shut down.
void Server::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_asked = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
}

// Returns what the last publish() left, not live values, so it can lag behind the serving threads
// slightly.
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

// Only queues the request; the loop in run() carries it out in its next round, and an id that is
// not registered by then is ignored.
void Server::cut(const Key& id) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cuts.push_back(id);
    }
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace kelvorn::relay_server
