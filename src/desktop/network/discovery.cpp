// Local-network discovery: one thread per logbook on UDP 7356 that announces
// this logbook's LAN address (and the other open logbooks'), stores the
// addresses its peers announce in the logbook of their collection, answers
// pairing probes while the window is offered, and keeps the window's DNS-SD
// advertisement.
#include <errno.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/thread_name.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/discovery_datagrams.hpp"
#include "desktop/network/lan_socket.hpp"
#include "i18n/i18n.hpp"
#include "network/discovery.hpp"
#include "network/peers.hpp"
#include "pairing_bonjour/pairing_bonjour.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

// Handed to the socket when it is opened. run() looks at its stop flag and its two deadlines
// between receives, so a long wait here would delay both stopping and announcing.
constexpr int RECEIVE_TIMEOUT_MS = 250;
constexpr std::chrono::seconds ADVERTISE_RETRY{5};

// announce() builds this text once per round and gives it either to put_text or to remove_text, so
// a later good round takes back exactly the message a bad one added.
std::string own_announcement_text() {
    return i18n::text("Nie można ogłosić adresu w sieci lokalnej. Sprawdź zaporę systemową i sieć.",
                      "Cannot announce the address on the local network. Check the system firewall and the network.");
}
// Unlike the two other texts, this one replaces whatever network_error held, because the loop ends
// with it.
std::string receiving_text() {
    return i18n::text("Wykrywanie w sieci lokalnej zostało przerwane; włącz je ponownie.",
                      "Local network discovery was interrupted; turn it on again.");
}
std::string bonjour_text() {
    return i18n::text("Nie można ogłosić parowania przez Bonjour. Sprawdź dostęp do sieci lokalnej i zaporę.",
                      "Cannot advertise pairing with Bonjour. Check local network access and the firewall.");
}

// What a held announcement port means, from what this device then does: it
// cannot announce or hear, and still dials the addresses it knows.
std::string announcement_port_taken(const std::string& bind) {
    const std::optional<net::Address> a = lan::parse_address(bind);
    const std::string port = a ? std::to_string(lan::port_of(*a)) : bind;
    return i18n::format(
        "Inny program na tym komputerze (może druga kopia tego programu) nasłuchuje ogłoszeń na porcie UDP {}, więc "
        "to urządzenie ani się nie ogłasza, ani nie słyszy ogłoszeń innych. Urządzenia są nadal znajdowane po "
        "adresach, które to urządzenie pamięta lub które wpiszesz, oraz przez trasę internetową, gdy jest włączona; "
        "to urządzenie samo się z nimi łączy.",
        "Another program on this computer (perhaps a second copy of this program) listens for announcements on UDP "
        "port {}, so this device neither announces itself nor hears others' announcements. Devices are still found "
        "by the addresses this device remembers or that you enter, and over the Internet route when it is on; this "
        "device dials them itself.",
        port);
}

// The grant is looked up under this device's own id; callers take an empty result as "no grant
// yet", not as an error.
std::optional<crypto::Signed<model::Grant>> own_grant(store::Store& store, const store::PublicIdentity& identity) {
    return store::get_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants,
                                                         identity.device.id.to_string());
}

// The state of one discovery thread. The store, socket, buffer and deadlines are used without a
// lock because run() and what it calls work on that thread alone; whatever other threads also see
// lies in net_->state and is touched under its mutex.
class DiscoveryLoop {
public:
    // broadcast_ ends up true for a target that limited_broadcast_or_any accepts and that is not
    // the unspecified address. With any other target, run() skips upkeep(), so no DNS-SD
    // advertisement is made, while announcing and answering probes go on.
    DiscoveryLoop(std::shared_ptr<const NetworkShared> net, std::shared_ptr<std::atomic<bool>> running,
                  store::Store store, net::Socket socket, net::Address target, std::chrono::nanoseconds period,
                  std::uint32_t lifetime)
        : net_(std::move(net)),
          running_(std::move(running)),
          store_(std::move(store)),
          socket_(std::move(socket)),
          target_(target),
          target_text_(target.text()),
          broadcast_(lan::limited_broadcast_or_any(target) && !lan::unspecified(target)),
          period_(period),
          lifetime_(lifetime) {}

    // Each round does the timed work first and then waits in receive(), which sets the pace of the
    // loop. The loop ends when either flag asks for it, or when announce() or receive() returns
    // false.
    void run() {
        while (running_->load() && !net_->shutting_down->load()) {
            if (broadcast_) upkeep();
            if (!announce()) break;
            if (!receive()) break;
        }
        // Lowered here as well, since the loop may have ended by itself; the flag is shared with
        // Desktop, which would otherwise go on seeing a running discovery.
        running_->store(false);
        notify_change(net_->state);
        // The service is withdrawn before the thread ends.
        advertisement_.reset();
    }

private:
    using Steady = std::chrono::steady_clock;

    // The window's port while it is offered to joiners.
    std::optional<std::uint16_t> offered_port() {
        // Address and window are read under one lock, so the port belongs to the moment at which
        // the window was found open. Empty when the window is closed, no LAN address is set, the
        // address does not parse, or its port is 0.
        std::lock_guard lock(net_->state->mutex);
        const ListenerState& s = *net_->state;
        if (!s.pairing.offered(net_->monotonic()) || !s.lan_address) return std::nullopt;
        const std::optional<net::Address> a = lan::parse_address(*s.lan_address);
        if (!a || lan::port_of(*a) == 0) return std::nullopt;
        return lan::port_of(*a);
    }

    void bonjour_error(bool failed) {
        const std::string text = bonjour_text();
        bool changed = false;
        {
            // The lock covers just the text change; the notification goes out after the block, and
            // only if the text really changed, so repeated rounds in the same condition stay
            // quiet.
            std::lock_guard lock(net_->state->mutex);
            changed = failed ? put_text(net_->state->network_error, text)
                             : remove_text(net_->state->network_error, text);
        }
        if (changed) notify_change(net_->state);
    }

    // Brings the advertisement in line with the pairing window: started when a port is offered,
    // dropped when none is, and started anew after a failure. Called every round, so it must be
    // cheap when nothing changed.
    void upkeep() {
        // A service that failed after its start is dropped here, and the code below may replace it
        // in this same round if the retry time has passed.
        if (advertisement_ && advertisement_->failed()) {
            advertisement_.reset();
            bonjour_error(true);
        }
        const std::optional<std::uint16_t> port = offered_port();
        if (!port) {
            // With the window closed there is nothing left to advertise, so an earlier Bonjour
            // error no longer applies and is removed too.
            advertisement_.reset();
            bonjour_error(false);
            return;
        }
        // The deadline counts from the last start, even a successful one. Started at 0 s, closed
        // at 2 s and offered again at 3 s, the service comes back at about 5 s.
        if (advertisement_ || Steady::now() < next_advertisement_) return;
        // Set before the attempt, so that one that throws also waits the five seconds instead of
        // being repeated every round.
        next_advertisement_ = Steady::now() + ADVERTISE_RETRY;
        try {
            const auto identity = store::get_meta<store::PublicIdentity>(store_.connection(), store::IDENTITY_KEY);
            const model::Device device = store_.named(identity.device);
            advertisement_.emplace(pairing_bonjour::Advertisement::start(device.id, device.name, *port));
            bonjour_error(false);
        } catch (const Error&) {
            bonjour_error(true);
        }
    }

    // False when discovery ends (this device is no longer authorized).
    bool announce() {
        // Not being due counts as success, so that run() goes on to receive().
        if (Steady::now() < next_announcement_) return true;
        try {
            // Identity and grant are read again for every announcement, so a grant that stopped
            // being valid ends discovery at the next period. The inner catch is for a refused
            // grant and ends the loop; the outer one is for a failed read and does not.
            const auto identity = store::get_meta<store::PublicIdentity>(store_.connection(), store::IDENTITY_KEY);
            if (const auto grant = own_grant(store_, identity)) {
                try {
                    store_.authorize(*grant, identity.device.transport_key);
                } catch (const Error&) {
                    {
                        std::lock_guard lock(net_->state->mutex);
                        // The status is removed before returning false, so that the notification
                        // run() sends on its way out already shows discovery as gone.
                        net_->state->discovery.reset();
                    }
                    return false;
                }
            }
        } catch (const Error&) {
            // The grant cannot be read now: announcing is tried all the same.
        }
        std::optional<std::string> lan;
        {
            std::lock_guard lock(net_->state->mutex);
            lan = net_->state->lan_address;
        }
        // Empty without a listener address or when reachable_address finds none for this target.
        // Nothing is sent then and failed stays false, so an older announcement error is removed
        // below.
        const std::optional<std::string> announced = lan ? reachable_address(*lan, target_text_) : std::nullopt;
        bool failed = false;
        if (announced) {
            try {
                const std::string datagram = network::announcement_datagram(store_, *announced, lifetime_);
                // Only a lasting send error counts as failed; a transient one loses this datagram,
                // and the next period sends a fresh one.
                failed = !send(datagram, target_);
            } catch (const Error&) {
                failed = true;
            }
            // The other open logbooks are announced at the same address through this socket. Each
            // builds its datagram from its own store, and a logbook that has none to give is
            // passed over. Their send results are dropped, so network_error speaks for this
            // logbook's announcement alone.
            if (const std::shared_ptr<Neighbours> n = net_->neighbours->get()) {
                for (const std::shared_ptr<Desktop>& other : n->others()) {
                    if (!other) continue;
                    if (const auto datagram = other->routed_announcement(*announced, lifetime_))
                        (void)send(*datagram, target_);
                }
            }
        }
        bool changed = false;
        {
            std::lock_guard lock(net_->state->mutex);
            // Written and notified just when the address differs from the one last shown. The
            // status can be empty, so it is tested before use.
            if (net_->state->discovery && net_->state->discovery->announced != announced) {
                // Copied first and then moved in, so that a failed allocation leaves the shown
                // address as it was.
                std::optional<std::string> copy = announced;
                net_->state->discovery->announced = std::move(copy);
                changed = true;
            }
        }
        if (changed) notify_change(net_->state);
        const std::string text = own_announcement_text();
        {
            std::lock_guard lock(net_->state->mutex);
            changed = failed ? put_text(net_->state->network_error, text)
                             : remove_text(net_->state->network_error, text);
        }
        if (changed) notify_change(net_->state);
        // Counted from the end of the work and not from the old deadline: a round that was held up
        // is followed by a full period, not by a burst of catching up.
        next_announcement_ = Steady::now() + period_;
        return true;
    }

    // True when sent or failed transiently.
    bool send(std::string_view bytes, const net::Address& to) {
        // Repeats only after EINTR, when a signal broke off the call before anything was sent.
        for (;;) {
            const ssize_t n = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&to.storage), to.length);
            if (n >= 0) return true;
            if (errno == EINTR) continue;
            return lan::transient(errno);
        }
    }

    // False when discovery ends (a receive error that is not transient).
    bool receive() {
        net::Address from;
        // recvfrom reads this length as the room available and overwrites it with the size of the
        // sender's address, so it has to be set before each call.
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket_.get(), buffer_.data(), buffer_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) {
            // A wait that ends without a datagram also comes back as an error. It has to count as
            // transient, or the first quiet moment would end discovery.
            if (errno == EINTR || lan::transient(errno)) return true;
            std::string text = receiving_text();
            {
                std::lock_guard lock(net_->state->mutex);
                net_->state->discovery.reset();
                net_->state->network_error = std::move(text);
            }
            return false;
        }
        const std::string_view datagram(buffer_.data(), static_cast<std::size_t>(n));
        // Probes are tried first. Their parser accepts one exact object shape and nothing else, so
        // an announcement falls through to take_announcement().
        if (const std::optional<PairingProbe> probe = PairingProbe::parse(datagram)) {
            answer_probe(*probe, from);
            return true;
        }
        take_announcement(datagram);
        return true;
    }

    // Answers the sender alone, not the discovery target. The probe's id is echoed so the joiner
    // can match the offer to its question, and the port is the LAN listener's, not that of this
    // socket.
    void answer_probe(const PairingProbe& probe, const net::Address& from) {
        if (!probe.valid_id()) return;
        const std::optional<std::uint16_t> port = offered_port();
        if (!port) return;
        try {
            const auto identity = store::get_meta<store::PublicIdentity>(store_.connection(), store::IDENTITY_KEY);
            const model::Device device = store_.named(identity.device);
            const PairingOffer offer{probe.id, device.id, device.name, *port};
            (void)send(offer.text(), from);
        } catch (const Error&) {
            // Nothing is offered without this device's record.
        }
    }

    // Decides which open logbook a datagram belongs to, stores it there, and reports the peer if
    // something about it is new.
    void take_announcement(std::string_view datagram) {
        std::optional<base::Uuid> own;
        try {
            // Without a readable context own stays empty, and a datagram that names a collection
            // is then first looked up among the neighbours.
            own = store_.context().collection;
        } catch (const Error&) {
        }
        const std::optional<base::Uuid> named = network::announced_collection(datagram);
        // Handed over only when another open logbook holds the named collection. If none does, the
        // datagram goes on to this logbook's store, where accept_datagram decides about it.
        if (named && (!own || *named != *own)) {
            if (const std::shared_ptr<Neighbours> n = net_->neighbours->get()) {
                if (const std::shared_ptr<Desktop> target = n->find(*named)) {
                    target->adopt_announcement(datagram);
                    return;
                }
            }
        }
        std::vector<network::Peer> before;
        try {
            // Has to be read before accept_datagram, which stores the peer; read afterwards, every
            // peer would look known. If the read fails the list is empty and the peer counts as
            // new.
            before = network::peers(store_);
        } catch (const Error&) {
        }
        network::Peer peer;
        try {
            // A datagram that is refused leaves no trace: last_seen stays as it was and nobody is
            // notified.
            peer = network::accept_datagram(store_, datagram);
        } catch (const Error&) {
            return;
        }
        // Whole seconds, cut off: 12999 ms becomes 12.
        const std::int64_t now = net_->clock->now_unix_millis() / 1000;
        bool first = false;
        {
            std::lock_guard lock(net_->state->mutex);
            if (net_->state->discovery) {
                // Only the first datagram heard in this run of discovery is notified for its time;
                // later ones update last_seen silently, so that frequent announcements do not
                // flood the listeners.
                first = !net_->state->discovery->last_seen;
                net_->state->discovery->last_seen = now;
            }
        }
        if (first) notify_change(net_->state);
        bool known = false;
        // Peers are compared with ==, not by device id alone, so a stored device whose entry now
        // differs is treated as new and notified again.
        for (const network::Peer& p : before) known = known || p == peer;
        heard_from(*net_, peer.device, !known);
        if (!known) notify_change(net_->state);
    }

    std::shared_ptr<const NetworkShared> net_;
    // Shared with Desktop: stop_discovery() lowers it to end the loop, and run() lowers it when
    // the loop ends by itself.
    std::shared_ptr<std::atomic<bool>> running_;
    store::Store store_;
    net::Socket socket_;
    net::Address target_;
    std::string target_text_;
    bool broadcast_;
    std::chrono::nanoseconds period_;
    std::uint32_t lifetime_;
    // Reused for each datagram. The view that receive() passes on points into it and is good only
    // until the next recvfrom.
    std::array<char, network::MAX_DATAGRAM> buffer_{};
    // Both deadlines start as already due, so the first round announces at once and does not wait
    // a period.
    Steady::time_point next_announcement_ = Steady::now();
    Steady::time_point next_advertisement_ = Steady::now();
    std::optional<pairing_bonjour::Advertisement> advertisement_;
};

// The discovery target of the settings as an IPv4 address.
net::Address target_address(const DiscoverySettings& settings) {
    const std::optional<net::Address> a = lan::parse_address(settings.target);
    if (!a)
        throw Error(i18n::text(fmt::format("cel wykrywania {} musi być adresem IP z portem", settings.target),
                               fmt::format("discovery target {} must be an IP address with a port", settings.target)));
    // Desktop::discovery() asks the same of the bind address, so the socket and its target are of
    // one address family.
    if (a->family() != AF_INET)
        throw Error(i18n::text("wykrywanie w sieci lokalnej używa IPv4", "local network discovery uses IPv4"));
    return *a;
}

}  // namespace

std::chrono::nanoseconds discovery_period(std::chrono::nanoseconds period) {
    // For example, 100 ms becomes 250 ms and 2 min becomes 30 s, while 10 s stays.
    return std::clamp<std::chrono::nanoseconds>(period, std::chrono::milliseconds(250), std::chrono::seconds(30));
}

std::uint32_t announcement_lifetime(std::chrono::nanoseconds clamped) {
    // Fractions of a second are dropped before multiplying: 250 ms gives 0 and is lifted to 5, 7.9
    // s gives 7 and so 21, 30 s gives 90 and is cut to 60. At the longest period the lifetime thus
    // spans two announcements, not three.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clamped).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(3 * seconds, 5), 60));
}

// Throws when the configured target is no IPv4 address with a port; own_address() turns that into
// an empty result.
std::string Desktop::discovery_target() const { return target_address(networking.shared_->discovery).text(); }

// Turning on while a worker runs changes nothing. The checks that can throw come before the status
// and the flag are set, so a refused start leaves no discovery shown as running.
void Desktop::discovery(bool enabled) {
    if (!enabled) {
        stop_discovery();
        return;
    }
    store::Store store = open();
    (void)store.identity();
    // Called only for its exception: a store without a collection has nothing to announce, and the
    // user is told so in plain words.
    try {
        (void)store.context();
    } catch (const Error& e) {
        throw Error(i18n::text("wykrywanie działa dopiero po utworzeniu lub dołączeniu do logu",
                               "discovery works only after creating or joining a log"),
                    e);
    }
    const net::Address target = target_address(networking.shared_->discovery);

    // Keeps starting and stopping apart, so two callers cannot both find the slot empty. The
    // listener mutex is taken inside this one, never the other way round in this function.
    std::lock_guard serial(networking.discovery_mutex_);
    if (networking.discovery_thread.filled()) {
        // A filled slot can hold a loop that ended by itself; it is cleared before a new worker
        // takes its place.
        if (!networking.discovery_thread.finished()) return;
        networking.discovery_thread.stop();
    }
    const std::string& bind_text = networking.shared_->discovery.bind;
    net::Socket socket;
    // Every failure in this block is wrapped with one of two markers, by which connect_lan() tells
    // a port held by another program from other trouble.
    try {
        const std::optional<net::Address> bind = lan::parse_address(bind_text);
        if (!bind || bind->family() != AF_INET) throw Error(i18n::text("to nie jest adres IPv4 z portem", "not an IPv4 socket address"));
        socket = lan::udp_socket(*bind, RECEIVE_TIMEOUT_MS);
    } catch (const Error& e) {
        throw Error(i18n::text(fmt::format("nie można nasłuchiwać ogłoszeń na {}; port jest zajęty lub blokowany",
                                           bind_text),
                               fmt::format("cannot listen for announcements on {}; the port is in use or blocked",
                                           bind_text)),
                    e, std::string(e.has_marker(lan::IN_USE) ? ANNOUNCEMENT_PORT_TAKEN : ANNOUNCEMENTS_UNAVAILABLE));
    }
    net::Address local;
    local.length = sizeof local.storage;
    // Asks for the address really bound, which differs from the configured one when that leaves
    // the port as 0 for the system to choose.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0)
        throw Error(lan::system_text(errno));
    const std::chrono::nanoseconds period = discovery_period(networking.shared_->discovery.period);
    const std::uint32_t lifetime = announcement_lifetime(period);
    {
        // Set before the thread starts, because the loop only fills in a status that exists and
        // never creates one.
        DiscoveryStatus status{local.text(), std::nullopt, std::nullopt};
        std::lock_guard lock(listener_->mutex);
        listener_->discovery = std::move(status);
    }
    // Must be true before the thread starts, or run() would leave at its first check.
    networking.discovery_running_->store(true);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto worker = std::make_unique<FlagWorker>(networking.discovery_running_, false, done);
    try {
        auto loop = std::make_shared<DiscoveryLoop>(network(), networking.discovery_running_, std::move(store),
                                                    std::move(socket), target, period, lifetime);
        worker->start(std::thread([loop, done]() mutable {
            base::name_thread("kelvorn-discov");
            // An exception that left the thread function would end the whole process through
            // std::terminate.
            try {
                loop->run();
            } catch (...) {
            }
            // The thread gives up its hold on the loop, and with it the socket and store, before
            // done reports it as finished.
            loop.reset();
            done->store(true);
        }));
    } catch (const std::system_error& e) {
        // No thread came to be, so the flag and the status set above are taken back.
        networking.discovery_running_->store(false);
        {
            std::lock_guard lock(listener_->mutex);
            listener_->discovery.reset();
        }
        throw Error(i18n::text("nie można uruchomić wykrywania", "cannot start discovery"), Error(e.what()));
    }
    (void)networking.discovery_thread.put(std::move(worker));
}

void Desktop::stop_discovery() {
    {
        std::lock_guard serial(networking.discovery_mutex_);
        // The flag goes down first, so the loop leaves at its next check while stop() deals with
        // the worker. The status is cleared last, after the worker has been stopped.
        networking.discovery_running_->store(false);
        networking.discovery_thread.stop();
    }
    std::lock_guard lock(listener_->mutex);
    listener_->discovery.reset();
}

// Starts the listener and then discovery. A held announcement port is no failure, since known
// addresses can still be dialled: it becomes a notice. Other trouble with the announcement socket
// is returned as text, and any other error is thrown.
std::optional<std::string> Desktop::connect_lan() {
    bool has_context = false;
    {
        store::Store store = open();
        const auto identity = store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY);
        // Without a grant the listener still runs, and serves nobody.
        if (const auto grant = own_grant(store, identity)) store.authorize(*grant, identity.device.transport_key);
        has_context = joined(store);
    }
    listen_lan();
    // discovery(true) would throw without a collection, so a logbook that has not joined one stops
    // here with just its listener.
    if (!has_context) return std::nullopt;
    std::optional<std::string> notice;
    try {
        discovery(true);
    } catch (const Error& e) {
        if (!e.has_marker(ANNOUNCEMENT_PORT_TAKEN)) {
            if (!e.has_marker(ANNOUNCEMENTS_UNAVAILABLE)) throw;
            return e.full_message();
        }
        notice = announcement_port_taken(networking.shared_->discovery.bind);
    }
    std::lock_guard lock(listener_->mutex);
    // After a clean start notice is empty, so this also clears the notice of an earlier attempt.
    listener_->network_notice = std::move(notice);
    return std::nullopt;
}

std::optional<std::string> Desktop::own_address() {
    std::optional<std::string> lan;
    {
        std::lock_guard lock(listener_->mutex);
        // A relayed address takes precedence over the LAN one and needs no discovery target.
        if (listener_->relayed_address) return listener_->relayed_address;
        lan = listener_->lan_address;
    }
    if (!lan) return std::nullopt;
    std::string target;
    try {
        target = discovery_target();
    } catch (const Error&) {
        return std::nullopt;
    }
    return reachable_address(*lan, target);
}

// Like own_address(), but the LAN address is chosen for this one peer and not for the discovery
// target. A multicast peer names no single host, so it gets none.
std::optional<std::string> Desktop::advertise(std::string_view peer) {
    std::optional<std::string> lan;
    {
        std::lock_guard lock(listener_->mutex);
        if (listener_->relayed_address) return listener_->relayed_address;
        lan = listener_->lan_address;
    }
    const std::optional<net::Address> p = lan::parse_address(peer);
    if (!p || lan::multicast(*p) || !lan) return std::nullopt;
    return reachable_address(*lan, peer);
}

// Called from the discovery thread of another logbook, so it works on a store of its own from
// on_lan(). A refused datagram is dropped, and the calling loop goes on.
void Desktop::adopt_announcement(std::string_view datagram) {
    std::optional<store::Store> store = on_lan();
    if (!store) return;
    try {
        heard_from(*network(), network::accept_datagram(*store, datagram).device, false);
    } catch (const Error&) {
    }
}

// Also runs on another logbook's thread. A missing or refused grant gives an empty result, which
// leaves this logbook out of the round without ending the caller's discovery.
std::optional<std::string> Desktop::routed_announcement(const std::string& address, std::uint32_t lifetime) {
    std::optional<store::Store> store = on_lan();
    if (!store) return std::nullopt;
    try {
        const auto identity = store::get_meta<store::PublicIdentity>(store->connection(), store::IDENTITY_KEY);
        const auto grant = own_grant(*store, identity);
        if (!grant) return std::nullopt;
        store->authorize(*grant, identity.device.transport_key);
        return network::announcement_datagram(*store, address, lifetime);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace kelvorn::desktop
