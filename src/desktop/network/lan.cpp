// The LAN listener on TCP and the sessions it accepts: each connection runs on
// a session thread of its own (at most 8 per facade), is served by the store
// of this logbook, or is handed to the open logbook whose collection its
// route binding names.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/lan_socket.hpp"
#include "desktop/network/pairing_operator.hpp"
#include "i18n/i18n.hpp"
#include "network/session.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

constexpr int ACCEPT_POLL_MS = 100;

}  // namespace

void record_session(const NetworkShared& net, const std::string& source, const std::optional<Error>& failure) {
    const std::int64_t now = net.clock->now_unix_millis() / 1000;
    ListenerState& state = *net.state;
    if (failure) {
        std::string text = kept_text(failure->full_message());
        std::string from = source;
        std::lock_guard lock(state.mutex);
        state.connection_diagnostic = std::move(text);
        state.diagnostic_at = now;
        state.diagnostic_from = std::move(from);
    } else {
        {
            // A session from there worked since: what it left is no longer the news.
            std::lock_guard lock(state.mutex);
            if (state.diagnostic_from == source) {
                state.connection_diagnostic.reset();
                state.diagnostic_at.reset();
                state.diagnostic_from.reset();
            }
        }
        // A member is back: what waits for the peers not reached goes now.
        dial_failed(*net.dial);
    }
    notify_change(net.state);
}

namespace {

std::optional<base::Uuid> collection_of(store::Store& store) {
    try {
        return store.context().collection;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// An address's IP without its port, as the LAN pool counts its sources.
std::string host_text(const sockaddr_storage& from) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (from.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, host, sizeof host);
    else if (from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, host, sizeof host);
    return host;
}

std::string peer_host(int fd) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0) return "?";
    return host_text(from);
}

// The hosts of the direct routes of this logbook's members: where they have
// announced themselves (signed), or where the operator said they are.
std::set<std::string> member_hosts(const NetworkShared& net) {
    std::set<std::string> hosts;
    try {
        store::Store store = store::Store::open_with_secure_store(net.folder, net.secure);
        for (const network::PeerRoutes& peer : network::peer_routes(store, network::Unrouted::leave_out))
            for (const std::string& route : peer.routes)
                if (const std::optional<net::Address> a = lan::parse_address(route)) hosts.insert(host_text(a->storage));
    } catch (const Error&) {
        // Without a readable store nobody is known by it.
    }
    return hosts;
}

// A place in the LAN's pool for a connection from `host`, or none. A source
// is known when a peer from it proved a member's key in this run, or when a
// member's direct route names it; a known one takes the oldest stranger's
// place when all are taken, and that connection is cut through `handle`.
std::optional<std::uint64_t> lan_place(const std::shared_ptr<const NetworkShared>& net, const std::string& host,
                                       const std::shared_ptr<net::Socket>& handle) {
    SessionPermits& permits = *net->permits;
    const bool known = permits.learned_host(host) ||
                       (permits.lan.full() && permits.stored_host(host, net->monotonic(), [&] { return member_hosts(*net); }));
    return permits.lan.begin(host, known, [handle] { ::shutdown(handle->get(), SHUT_RDWR); });
}

// What a LAN session does once its peer is past the handshake: a permit, a
// member's when the peer's key is a member's of the logbook `serving` opens,
// and then the source is known.
network::Authenticated admitting(const std::shared_ptr<const NetworkShared>& net, const std::string& host,
                                 const Admit& admit, std::function<store::Store()> serving) {
    return [net, host, &admit, serving = std::move(serving)](std::string_view remote) {
        bool member = false;
        try {
            store::Store store = serving();
            member = member_key(store, remote);
        } catch (const Error&) {
            // Unreadable: a stranger's share, like any unknown key.
        }
        admit(member);
        if (member) net->permits->learn_host(host);
    };
}

// One accepted LAN connection, on its session thread; `cut` ends it soon.
void lan_session(const std::shared_ptr<const NetworkShared>& net, net::Socket socket, const std::string& source,
                 const Admit& admit, const std::atomic<bool>& ending, const std::function<void()>& cut) {
    std::optional<Error> failure;
    try {
        store::Store store = store::Store::open_with_secure_store(net->folder, net->secure);
        network::Incoming incoming = network::Incoming::accept(std::move(socket), net->clock);
        const std::optional<base::Uuid> own = collection_of(store);
        if (incoming.route && (!own || *incoming.route != *own)) {
            std::shared_ptr<Desktop> target;
            if (const std::shared_ptr<Neighbours> n = net->neighbours->get()) target = n->find(*incoming.route);
            if (target) {
                // The target records its own outcome; this logbook's record stays.
                target->serve_routed(std::move(incoming), source,
                                     admitting(net, source, admit, [target] { return target->open(); }), cut);
                notify_change(net->state);
                return;
            }
        }
        PairingOperator approver(net, &ending);
        network::serve_incoming(store, std::move(incoming), approver,
                                admitting(net, source, admit, [net] {
                                    return store::Store::open_with_secure_store(net->folder, net->secure);
                                }));
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    record_session(*net, source, failure);
}

void lan_thread(const std::shared_ptr<const NetworkShared>& net, const std::shared_ptr<std::atomic<bool>>& stop,
                const std::shared_ptr<std::atomic<bool>>& done, net::Socket listening) {
    base::name_thread("kelvorn-lan");
    bool failed = false;
    while (!net->shutting_down->load() && !stop->load()) {
        if (net->fail_accept && net->fail_accept()) {
            failed = true;
            break;
        }
        pollfd p{listening.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, ACCEPT_POLL_MS);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        const int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Would block (another thread took it) or a connection gone before
            // it was taken: the next poll.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            failed = true;
            break;
        }
        auto accepted = std::make_shared<net::Socket>(fd);
        const std::string source = peer_host(fd);
        // A descriptor of its own to cut the connection by: by the time it is
        // cut the session may have closed its socket, and another connection
        // may have its number.
        auto handle = std::make_shared<net::Socket>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        const std::optional<std::uint64_t> place = lan_place(net, source, handle);
        if (!place) continue;  // the connection closes here
        const std::function<void()> cut = [handle] { ::shutdown(handle->get(), SHUT_RDWR); };
        spawn_session(net, *net->lan_sessions, place, cut,
                      [net, accepted, source, cut](const Admit& admit, const std::atomic<bool>& ending) {
                          lan_session(net, std::move(*accepted), source, admit, ending, cut);
                      });
    }
    listening.reset();
    if (failed) {
        std::string text = i18n::text("Nasłuch LAN został przerwany; włącz go ponownie.",
                                      "LAN listening was interrupted; turn it on again.");
        {
            std::lock_guard lock(net->state->mutex);
            net->state->lan_address.reset();
            net->state->network_error = std::move(text);
        }
        notify_change(net->state);
    }
    done->store(true);
}

// 0.0.0.0:`port`, non-blocking, with SO_REUSEADDR: the TIME_WAIT entries of
// the sessions just served must not refuse the port for a minute.
net::Socket bind_lan(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Error(lan::system_text(errno));
    net::Socket s(fd);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw Error(lan::system_text(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        const int err = errno;
        throw Error(i18n::text("nie można włączyć LAN; port jest zajęty lub blokowany",
                               "cannot turn on LAN; the port is in use or blocked"),
                    Error(lan::system_text(err)), err == EADDRINUSE ? std::string(lan::IN_USE) : std::string());
    }
    return s;
}

}  // namespace

std::string closing_text() { return i18n::text("ten dziennik jest właśnie zamykany", "this logbook is closing"); }

bool member_key(store::Store& store, std::string_view remote) {
    for (const auto& grant : store::all_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants)) {
        if (grant.body.device.transport_key != remote) continue;
        try {
            store.authorize(grant, remote);
            return true;
        } catch (const Error&) {
            // Revoked, or a grant this collection does not vouch for.
        }
    }
    return false;
}

void spawn_session(const std::shared_ptr<const NetworkShared>& shared, SessionThreads& threads,
                   std::optional<std::uint64_t> lan_place, std::function<void()> cut, Session session) {
    const std::shared_ptr<SessionPermits> permits = shared->permits;
    // The handshake's place until the peer is authenticated, then a permit;
    // each released when the thread ends, whatever the outcome, or here when
    // it cannot start (the listener is stopping, or no thread is left).
    struct Admission {
        std::shared_ptr<SessionPermits> permits;
        std::optional<std::uint64_t> place;
        std::optional<bool> permit;  // a member's, or a stranger's
        void authenticated(bool member) {
            // A known source took the place meanwhile, and cut the connection.
            const bool kept = !place || permits->lan.end(*place);
            place.reset();
            if (!kept || !permits->take(member))
                throw Error(i18n::text("osiągnięto limit sesji; spróbuj ponownie później",
                                       "session limit reached; try again later"));
            permit = member;
        }
        ~Admission() {
            if (place) permits->lan.end(*place);
            if (permit) permits->give(*permit);
        }
    };
    // Built in place: a moved-from temporary would release on its own destruction.
    // Shared only so that the thread's body can be a std::function: one owner.
    std::shared_ptr<Admission> admission(new Admission{permits, lan_place, std::nullopt});
    try {
        (void)threads.start(std::move(cut), [admission = std::move(admission), session = std::move(session)](
                                                const std::atomic<bool>& ending) mutable {
            base::name_thread("kelvorn-session");
            Admission& a = *admission;
            session([&a](bool member) { a.authenticated(member); }, ending);
            session = nullptr;
            admission.reset();
        });
    } catch (const std::system_error&) {
        std::string text = i18n::text("Nie można uruchomić obsługi połączenia.", "Cannot start connection handling.");
        std::lock_guard lock(shared->state->mutex);
        shared->state->network_error = std::move(text);
    }
}

void Desktop::listen(std::uint16_t port, std::optional<std::uint16_t> taken) {
    {
        // A device without an identity cannot listen.
        store::Store store = open();
        (void)store.identity();
    }
    std::unique_ptr<Worker> previous;
    {
        std::lock_guard lock(listener_->mutex);
        if (listener_->lan_address) return;
        net::Socket socket = bind_lan(port);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            throw Error(lan::system_text(errno));
        net::Address a;
        std::memcpy(&a.storage, &bound, sizeof bound);
        a.length = sizeof bound;
        std::string address = a.text();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto worker = std::make_unique<FlagWorker>(stop, true, done);
        try {
            worker->start(std::thread([net = network(), stop, done, s = std::move(socket)]() mutable {
                lan_thread(net, stop, done, std::move(s));
            }));
        } catch (const std::system_error& e) {
            throw Error(e.what());
        }
        listener_->lan_address = std::move(address);
        listener_->lan_port_taken = taken;
        listener_->network_error.reset();
        // An earlier thread that ended by itself is joined once the lock is released.
        previous = networking.lan_listener.put(std::move(worker));
    }
    if (previous) previous->stop();
    dial_all(*networking.shared_->dial);
}

void Desktop::listen_lan() {
    const std::uint16_t preferred = networking.shared_->lan_port;
    try {
        listen(preferred);
        return;
    } catch (const Error& e) {
        if (!e.has_marker(lan::IN_USE)) throw;
    }
    // Another program holds the port (a second copy of this program, say):
    // any port serves, since the announcements and the pairing answers carry it.
    listen(networking.shared_->lan_fallback_port, preferred);
}

void Desktop::stop_lan(bool notify) {
    // Nothing is accepted any more, then the sessions under way are cut and joined.
    networking.lan_listener.stop();
    networking.shared_->lan_sessions->stop();
    {
        std::lock_guard lock(listener_->mutex);
        listener_->lan_address.reset();
        listener_->lan_port_taken.reset();
        // Without the LAN nothing is announced: what the notice explains is gone.
        listener_->network_notice.reset();
    }
    if (notify) notify_change(listener_);
}

void Desktop::serve_routed(network::Incoming incoming, const std::string& source,
                           const network::Authenticated& authenticated, std::function<void()> cut) {
    std::optional<Error> failure;
    try {
        // Counted among this logbook's sessions: closing it cuts this one and
        // waits for it before its files are let go.
        const std::optional<SessionThreads::Visit> visit =
            SessionThreads::visit(networking.shared_->lan_sessions, std::move(cut));
        if (!visit) throw Error(closing_text());
        std::optional<store::Store> store = on_lan();
        if (!store)
            throw Error(i18n::text("sieć lokalna jest w tym dzienniku wyłączona",
                                   "the local network is off in this logbook"));
        // A routed logbook answers sync but refuses every kind of pairing.
        network::RefuseAll refuse;
        network::serve_incoming(*store, std::move(incoming), refuse, authenticated);
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    record_session(*networking.shared_, source, failure);
}

std::optional<store::Store> Desktop::on_lan() {
    if (!collection()) return std::nullopt;
    try {
        store::Store store = store::Store::open_with_secure_store(folder_, secure_);
        // Without the migration: a record of the earlier format keeps the LAN on.
        const std::optional<SyncPreferences> p = stored_sync_preferences(store);
        if (p && (!p->enabled || (p->version != 0 && !p->lan))) return std::nullopt;
        return store;
    } catch (const Error&) {
        return std::nullopt;
    }
}

void Desktop::route_preference(const std::function<void(SyncPreferences&)>& change) {
    store::Store store = open();
    change_sync_preferences(store, change);
}

std::optional<std::string> reachable_address(std::string_view address, std::string_view target) {
    const std::optional<net::Address> a = lan::parse_address(address);
    if (!a) return std::nullopt;
    if (!lan::unspecified(*a)) return a->text();
    const std::optional<net::Address> t = lan::parse_address(target);
    if (!t || t->family() != AF_INET || lan::unspecified(*t) || lan::port_of(*t) == 0) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    net::Socket s(fd);
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    // Connecting a UDP socket only picks the route; nothing is sent.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&t->storage), t->length) != 0) return std::nullopt;
    net::Address local;
    local.length = sizeof local.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) return std::nullopt;
    if (lan::unspecified(local)) return std::nullopt;
    return lan::with_port(local, lan::port_of(*a)).text();
}

}  // namespace kelvorn::desktop
