// The loop's rounds on the endpoint thread: events, resolved names, dial
// commands and streams to pump, the timers, and the stop.
#include "relay_node/loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include "i18n/i18n.hpp"

namespace kelvorn::relay_route::detail {

// Runs the node on one thread until stop is set. A round waits up to 50 ms for socket events,
// handles them, wakes readers, applies resolved names, takes dials and pumps streams marked dirty;
// what these steps framed is flushed at its end. When 50 ms have passed since the last timers, a
// pass runs those instead of waiting. Other threads hand in work through mutex-guarded lists,
// which are swapped out whole, and wake_fd cuts the wait short. After the loop stop_all closes
// everything down.
void Loop::run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = shared_->wake_fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_->wake_fd, &ev);
    bind_started_ = now_ms();
    retry_at_ = 0;
    epoll_event events[64];
    // Zero makes the timers due on the first pass; with retry_at_ also zero, that pass opens the
    // home connection before the first wait.
    std::int64_t last_timers = 0;
    for (;;) {
        bool stop;
        {
            std::lock_guard lock(shared_->mutex);
            stop = shared_->stop;
        }
        if (stop) break;
        if (now_ms() - last_timers >= 50) {
            last_timers = now_ms();
            timers();
            flush_all();
            continue;
        }
        // An interrupted wait returns -1, so the event loop below is skipped and the rest of the
        // round still runs.
        const int n = epoll_wait(epoll_, events, 64, 50);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == shared_->wake_fd) {
                // Reading the descriptor empties it; epoll would otherwise report it again on each
                // wait.
                std::uint64_t v;
                (void)!::read(fd, &v, sizeof v);
                continue;
            }
            // Looked up afresh for each event, because an earlier one in the same batch may have
            // closed this descriptor.
            auto it = by_fd_.find(fd);
            if (it != by_fd_.end()) on_event(*it->second, events[i].events);
        }
        wake_readers();
        std::vector<Resolved> resolved;
        {
            std::lock_guard lock(resolutions_->mutex);
            resolved.swap(resolutions_->done);
        }
        for (Resolved& r : resolved) {
            // Results are matched by serial and not by pointer, as the connection may have failed
            // or gone while its name was being resolved; such late results are dropped.
            auto it = conns_.find(r.serial);
            if (it == conns_.end() || it->second->state != Conn::State::resolving) continue;
            if (!r.error.empty()) {
                fail_conn(*it->second, r.error, false);
                continue;
            }
            it->second->addresses = std::move(r.addresses);
            it->second->state = Conn::State::connecting;
            try_connect(*it->second);
        }
        // Dials stay queued until readiness has been reported.
        if (ready_reported_) take_commands();
        std::vector<std::shared_ptr<StreamShared>> dirty;
        {
            std::lock_guard lock(shared_->mutex);
            dirty.swap(shared_->dirty);
            // Cleared under the same lock that empties the list, so the flag and the list never
            // disagree for a thread that holds the mutex.
            shared_->dirty_woken = false;
        }
        for (const auto& s : dirty) {
            // A stream whose link has ended is no longer in the map and is skipped. The shared
            // pointer in dirty keeps its address from being reused meanwhile.
            auto it = by_stream_.find(s.get());
            if (it != by_stream_.end()) pump(*it->second);
        }
        flush_all();
    }
    stop_all();
    // The promise is answered here only if nothing was reported before, since a second set_value
    // would throw.
    if (!ready_reported_) readiness_.set_value(detail::Readiness{{}, Error(i18n::text("punkt połączeń przez serwer pośredniczący został zatrzymany", "relayed endpoint stopped"))});
    ::close(epoll_);
}

void Loop::timers() {
    const std::int64_t now = now_ms();
    // The home relay: the Reach's relays in turn until one answers, and
    // after a loss the same relay again, under the same address.
    if (!ready_reported_ && now - bind_started_ >= seams_.relay_wait_ms) {
        report_error(Error(i18n::text("żaden serwer pośredniczący nie odpowiedział w ciągu 30 s", "no relay answered within 30 s"), std::string(RELAY_UNREACHABLE)));
        return;
    }
    if (!home_ && home_wanted_) {
        Conn* trying = nullptr;
        Conn* last = nullptr;
        // conns_ is ordered by serial, so last ends up as the newest home connection, dead or not.
        for (auto& [serial, c] : conns_) {
            if (!c->home) continue;
            last = c.get();
            if (c->state != Conn::State::dead) trying = c.get();
        }
        if (!trying) {
            // Before readiness a refusal marked fatal ends the bind with its reason; after it, the
            // same relay is tried again.
            if (last && last->fatal && !ready_reported_) {
                report_error(Error(i18n::text("nie można uruchomić punktu połączeń przez serwer pośredniczący: ", "relayed endpoint bind failed: ") + last->failure));
                return;
            }
            if (now >= retry_at_) {
                // With three relays, index 2 is followed by 0. Once ready the index no longer
                // moves, so the node keeps its relay.
                if (last && !ready_reported_) home_index_ = (home_index_ + 1) % reach_.relays.size();
                // Dead home connections are kept until this point because last reads their failure
                // and fatal fields above.
                for (auto it = conns_.begin(); it != conns_.end();)
                    it = it->second->home && it->second->state == Conn::State::dead ? conns_.erase(it) : std::next(it);
                retry_at_ = now + backoff_;
                // From the initial 250 ms, the least time between attempts doubles through 500,
                // 1000, 2000 and 4000 and then stays at 5000.
                backoff_ = std::min<std::int64_t>(backoff_ * 2, 5'000);
                open_conn(reach_.relays[home_index_], true);
            }
        }
    }
    for (auto& [serial, cp] : conns_) {
        Conn& c = *cp;
        if (c.state == Conn::State::dead) continue;
        // A connection still being set up may be silent for 10 s. A ready one gets 30 s with a
        // ping every 15 s, so a quiet relay has had the chance to answer a ping before it is given
        // up.
        if (c.state != Conn::State::ready && now - c.last_heard > 10'000)
            fail_conn(c, "the relay did not answer", false);
        else if (c.state == Conn::State::ready && now - c.last_heard > SILENCE_MS)
            fail_conn(c, "relay connection lost", false);
        else if (c.state == Conn::State::ready && now - c.last_ping >= PING_MS) {
            c.last_ping = now;
            send_frame(c, wire::Opcode::ping, "");
            flush(c);
        }
        if (c.state == Conn::State::dead) continue;
        // Collected first, because remove_link and end_task below erase from c.links and would
        // break an iteration over it.
        std::vector<Link*> links;
        for (auto& [id, l] : c.links) links.push_back(l.get());
        for (Link* l : links) {
            if (l->state == Link::State::opening && now - l->started >= session_timeout_) {
                l->reply->set_value(detail::Dialled{nullptr, Error(i18n::text("upłynął czas połączenia przez serwer pośredniczący", "relayed connection timed out"))});
                // An answered promise must not be set again, so it is dropped at once.
                l->reply.reset();
                Message close;
                close.type = Type::close;
                close.link = l->id;
                close.number = wire::LINK_TIMEOUT;
                close.text = "relayed connection timed out";
                send(c, close);
                remove_link(*l);
            } else if (l->handshaking && now - l->started >= handshake_ms() &&
                       (l->state == Link::State::offered || HANDSHAKE_MS < session_timeout_) && !settled(*l)) {
                // Its handshake's time ran out (a stream whose session time is
                // shorter ends by its deadline, below).
                end_task(*l, true, wire::LINK_TIMEOUT,
                         l->state == Link::State::offered ? "no stream opened in time" : "handshake not finished in time");
            } else if (l->state == Link::State::open && l->stream->deadline->remaining(1) <= 0) {
                end_task(*l, true, 0, "session deadline exceeded");
            }
        }
        // Only connections opened for dials end for idleness; idle_since was set when the last
        // link left.
        if (!c.home && c.links.empty() && c.pending.empty() && now - c.idle_since >= seams_.idle_relay_ms) {
            fail_conn(c, "idle", false);
        }
    }
    // Dead connections are erased after the pass, so references taken above stay valid. Dead home
    // ones remain for the retry step.
    for (auto it = conns_.begin(); it != conns_.end();)
        it = !it->second->home && it->second->state == Conn::State::dead ? conns_.erase(it) : std::next(it);
}

// Closes everything in an order that leaves no waiter behind: the command queue first, then each
// connection with its streams, then the inbox.
void Loop::stop_all() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->commands_closed = true;
        shared_->commands.clear();  // their diallers see the reply channel closed
        shared_->dirty.clear();
    }
    for (auto& [serial, c] : conns_) {
        if (c->state == Conn::State::ready) {
            send_frame(*c, wire::Opcode::close, wire::close_payload(wire::CLOSE_NORMAL, "endpoint stopped"));
            // Tries to get the close frame out without waiting; what the socket does not take now
            // is lost when it is closed below.
            flush(*c);
        }
        // Dials under way and pending are dropped with the loop.
        c->pending.clear();
        for (auto& [id, l] : c->links) {
            // Destroying an unanswered promise makes its future fail with broken_promise, so the
            // dialler does not wait on.
            l->reply.reset();
            if (l->stream) {
                {
                    std::lock_guard lock(l->stream->mutex);
                    l->stream->ended = true;
                    l->stream->writes.clear();
                }
                l->stream->readable.notify_all();
                l->stream->writable.notify_all();
            }
        }
        c->links.clear();
        if (c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
        }
        c->state = Conn::State::dead;
    }
    conns_.clear();
    {
        std::lock_guard lock(shared_->inbox_mutex);
        // Set under the mutex before the notification, so a thread waiting on the inbox sees it
        // closed when it wakes.
        shared_->inbox_closed = true;
    }
    shared_->inbox_cv.notify_all();
}

}  // namespace kelvorn::relay_route::detail
