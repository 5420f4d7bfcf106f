// The Internet route of one logbook: its single relayed node, the relayed
// listener that publishes the node's route and serves the streams peers open
// to it, the relay choice, the transport of a route address, and the text
// that tells the user why a device cannot be reached.
#include <errno.h>
#include <string.h>

#include <array>
#include <optional>
#include <vector>
#include <exception>
#include <system_error>
#include <thread>

#include "base/hex.hpp"
#include "base/thread_name.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/pairing_operator.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "network/session.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// The node in its facade slot: stopping it shuts the node down; whoever still
// holds the node (a transport, the accept thread) keeps it alive until done.
class NodeWorker final : public Worker {
public:
    explicit NodeWorker(std::shared_ptr<relay_route::RelayNode> node) : node_(std::move(node)) {}
    void stop() noexcept override { node_->shutdown(); }
    bool on_own_thread() const noexcept override { return false; }
    void release() noexcept override { node_->shutdown(); }
    const std::shared_ptr<relay_route::RelayNode>& node() const noexcept { return node_; }

private:
    std::shared_ptr<relay_route::RelayNode> node_;
};

std::shared_ptr<relay_route::RelayNode> held_node(const Slot<>& slot) {
    return slot.visit([](const Worker* w) -> std::shared_ptr<relay_route::RelayNode> {
        const auto* n = dynamic_cast<const NodeWorker*>(w);
        return n ? n->node() : nullptr;
    });
}

Error cannot_start(const Error& cause) {
    return Error(i18n::text("nie można uruchomić endpointu trasy internetowej", "cannot start the relayed endpoint"),
                 cause);
}

constexpr std::string_view TURNED_OFF = "relayed endpoint turned off";

Error turned_off() {
    return Error(i18n::text("trasa internetowa została wyłączona", "the Internet route was turned off"),
                 std::string(TURNED_OFF));
}

std::string relay_unreachable(std::string_view relay) {
    return i18n::format(
        "Nie można połączyć się z przekaźnikiem {} w ciągu 30 s. Sieć może go blokować, np. usługa bezpieczeństwa "
        "operatora komórkowego. Spróbuj innej sieci albo ustaw własny przekaźnik w Ustawieniach → Zaawansowane.",
        "Cannot connect to relay {} within 30 s. The network may be blocking it, e.g. a mobile carrier's security "
        "service. Try another network or set your own relay in Settings → Advanced.",
        relay);
}

// The endpoint ids of this logbook's members' relayed routes: the diallers
// the node lets in before strangers when its handshakes' places are full.
std::vector<std::array<std::uint8_t, 32>> member_endpoints(store::Store& store) {
    std::vector<std::array<std::uint8_t, 32>> ids;
    for (const network::PeerRoutes& peer : network::peer_routes(store, network::Unrouted::leave_out))
        for (const std::string& route : peer.routes) {
            if (!relay_route::is_relay_address(route)) continue;
            try {
                ids.push_back(relay_route::decode_address(route).id);
            } catch (const Error&) {
                // An address no dial could use names nobody.
            }
        }
    return ids;
}

// One relayed stream, on a session thread: always served by this logbook.
// Once its peer is past the handshake the stream takes one of the node's
// permits, then one of the facade's (a member's or a stranger's); a peer that
// proves a member's key makes its dialler id known to the node.
void relayed_session(const std::shared_ptr<const NetworkShared>& net,
                     const std::shared_ptr<relay_route::RelayNode>& node,
                     std::unique_ptr<relay_route::RelayStream> stream, const std::string& source, const Admit& admit,
                     const std::atomic<bool>& ending) {
    std::optional<Error> failure;
    try {
        store::Store store = store::Store::open_with_secure_store(net->folder, net->secure);
        PairingOperator approver(net, &ending);
        relay_route::RelayStream& relayed = *stream;
        // The dialler's endpoint id, which the relay checked at its registration.
        std::optional<std::array<std::uint8_t, 32>> dialler;
        try {
            dialler.emplace();
            base::hex::decode_to(relayed.source(), *dialler);
        } catch (const Error&) {
            dialler.reset();
        }
        network::serve_connection_approved(store, std::move(stream), approver, [&](std::string_view remote) {
            const bool member = member_key(store, remote);
            if (!relayed.authenticated(member))
                throw Error(i18n::text("osiągnięto limit sesji przez serwer pośredniczący; spróbuj później",
                                       "relayed session limit reached; retry later"));
            admit(member);
            if (dialler && member) node->know({*dialler});
        });
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    record_session(*net, source, failure);
}

// What ends a relayed thread: the node's shut-down, which ends its streams
// and its accept; none once the node is gone.
std::function<void()> shutting(const std::shared_ptr<relay_route::RelayNode>& node) {
    return [weak = std::weak_ptr<relay_route::RelayNode>(node)] {
        if (const std::shared_ptr<relay_route::RelayNode> n = weak.lock()) n->shutdown();
    };
}

void accept_thread(const std::shared_ptr<const NetworkShared>& net,
                   const std::shared_ptr<relay_route::RelayNode>& node, std::uint64_t listener) {
    base::name_thread("kelvorn-relayacc");
    while (!net->shutting_down->load()) {
        std::unique_ptr<relay_route::RelayStream> stream;
        try {
            stream = node->accept();
        } catch (...) {
            // Closed (shut down) or failed: the listener ends either way.
            break;
        }
        // The dialler's endpoint id, which the relay verified, is the source;
        // its handshake's place is the node's.
        const std::string source = "relayed " + stream->source();
        auto held = std::make_shared<std::unique_ptr<relay_route::RelayStream>>(std::move(stream));
        spawn_session(net, *net->relayed_sessions, std::nullopt, shutting(node),
                      [net, node, held, source](const Admit& admit, const std::atomic<bool>& ending) {
                          relayed_session(net, node, std::move(*held), source, admit, ending);
                      });
    }
    {
        // Only this listener's address: one started on a new node since (the
        // same identity gives the same address) keeps its own.
        std::lock_guard lock(net->state->mutex);
        if (net->state->relayed_listener == listener) net->state->relayed_address.reset();
        --net->state->relayed_accepting;
    }
    notify_change(net->state);
}

}  // namespace

std::string default_relays_label() {
    return i18n::text(relay_route::DEFAULT_RELAYS_LABEL_PL, relay_route::DEFAULT_RELAYS_LABEL_EN);
}

std::shared_ptr<relay_route::RelayNode> Desktop::node() {
    // Read before waiting: a start that ends while this caller waits has been
    // this caller's attempt too.
    const std::uint64_t seen = networking.relay_generation_.load();
    const std::uint64_t stops = networking.relay_stops_.load();
    std::unique_lock start(networking.relay_start_);
    // Turned off while this caller waited: what it asked for is no longer wanted.
    if (networking.relay_stops_.load() != stops) throw turned_off();
    if (std::shared_ptr<relay_route::RelayNode> held = held_node(networking.relay_node)) return held;
    if (networking.relay_generation_.load() != seen && networking.relay_failure_) throw *networking.relay_failure_;
    try {
        std::optional<std::string> stored;
        std::optional<store::Identity> identity;
        {
            store::Store store = open();
            stored = store::get_json<std::string>(store.connection(), store::Table::meta, "relay");
            identity.emplace(store.identity());
        }
        relay_route::Reach reach;
        try {
            if (stored)
                reach = relay_route::Reach::custom(relay_route::relay_url(*stored));
            else
                reach = networking.relay_settings_.defaults ? *networking.relay_settings_.defaults
                                                             : relay_route::Reach::defaults();
        } catch (const Error& e) {
            throw cannot_start(e);
        }
        std::shared_ptr<relay_route::RelayNode> node;
        try {
            if (networking.relay_settings_.on_bind) networking.relay_settings_.on_bind();
            node = relay_route::RelayNode::bind_with_timeout(identity->transport_secret.view(), std::move(reach),
                                                             networking.relay_settings_.session_timeout_ms,
                                                             networking.relay_settings_.node);
        } catch (const Error& e) {
            if (e.has_marker(relay_route::RELAY_UNREACHABLE))
                throw Error(relay_unreachable(stored ? *stored : default_relays_label()));
            throw cannot_start(e);
        } catch (const std::exception& e) {
            throw cannot_start(Error(e.what()));
        }
        // Shut-down began during the start: nothing may keep this node running.
        if (networking.shared_->shutting_down->load()) {
            node->shutdown();
            throw Error(i18n::text("połączenie przez serwer pośredniczący jest zamknięte", "relayed endpoint closed"));
        }
        if (networking.relay_stops_.load() != stops) {
            node->shutdown();
            throw turned_off();
        }
        std::unique_ptr<Worker> previous = networking.relay_node.put(std::make_unique<NodeWorker>(node));
        if (previous) previous->stop();
        if (networking.shared_->shutting_down->load()) {
            // prepare_shutdown emptied the slot before this node went in.
            networking.relay_node.stop();
            throw Error(i18n::text("połączenie przez serwer pośredniczący jest zamknięte", "relayed endpoint closed"));
        }
        if (networking.relay_stops_.load() != stops) {
            // stop_relayed emptied the slot before this node went in.
            networking.relay_node.stop();
            throw turned_off();
        }
        networking.relay_failure_.reset();
        networking.relay_generation_.fetch_add(1);
        return node;
    } catch (const Error& e) {
        // An undone start is no failure to share: a caller that came after the
        // stop starts its own node.
        if (e.has_marker(TURNED_OFF)) throw;
        networking.relay_failure_ = e;
        networking.relay_generation_.fetch_add(1);
        throw;
    }
}

bool Desktop::endpoint_started() {
    std::unique_lock start(networking.relay_start_, std::try_to_lock);
    if (!start.owns_lock()) return true;
    return networking.relay_node.filled();
}

bool Desktop::names_default_relay() const {
    if (networking.relay_settings_.defaults) return !networking.relay_settings_.defaults->relays.empty();
    try {
        return !relay_route::Reach::defaults().relays.empty();
    } catch (const Error&) {
        return false;
    }
}

void Desktop::listen_relay() {
    // Each call (every background tick) tells the node the members it may
    // have learnt of since; one open of the logbook serves that and the check.
    std::optional<std::vector<std::array<std::uint8_t, 32>>> members;
    {
        store::Store store = open();
        // A device without an identity cannot listen.
        (void)store.identity();
        try {
            members = member_endpoints(store);
        } catch (const Error&) {
            // The next call tells it.
        }
    }
    const std::uint64_t stops = networking.relay_stops_.load();
    std::shared_ptr<relay_route::RelayNode> node;
    try {
        node = this->node();
    } catch (const Error& e) {
        // The Internet was turned off meanwhile: the stop's outcome stands.
        if (e.has_marker(TURNED_OFF)) return;
        throw;
    }
    if (members) node->know(*members);
    std::lock_guard serial(networking.listen_relay_mutex_);
    {
        std::lock_guard lock(listener_->mutex);
        if (listener_->relayed_address || networking.relay_stops_.load() != stops) return;
    }
    const std::string address = node->address();
    // Published with no lock held: a signed write may wait behind a merge.
    try {
        store::Store store = open();
        (void)store.publish_route(address);
    } catch (const Error&) {
        // Peers learn the route at the next publication; the listener runs anyway.
    }
    std::lock_guard lock(listener_->mutex);
    // stop_relayed clears the address under this lock after it counts the
    // stop: a stop seen here is one whose clearing would come too early.
    if (networking.relay_stops_.load() != stops) return;
    const std::uint64_t listener = listener_->relayed_listener + 1;
    try {
        // Refused while the relayed threads stop or once the facade shuts
        // down: what is stopping them is the newer wish.
        if (!networking.shared_->relayed_sessions->start(
                shutting(node), [net = network(), node, listener](const std::atomic<bool>&) {
                    accept_thread(net, node, listener);
                }))
            return;
    } catch (const std::system_error& e) {
        throw Error(e.what());
    }
    listener_->relayed_listener = listener;
    ++listener_->relayed_accepting;
    listener_->relayed_address = address;
    listener_->network_error.reset();
    // Peers that learnt nothing yet of this route are dialled over it now.
    dial_all(*networking.shared_->dial);
}

void Desktop::relay(const std::optional<std::string>& url) {
    if (endpoint_started())
        throw Error(i18n::text("trasa internetowa już działa; zmiana przekaźnika zadziała po ponownym uruchomieniu "
                               "aplikacji",
                               "the Internet route is already running; a relay change takes effect after restarting "
                               "the application"));
    std::optional<std::string> canonical;
    if (url) {
        const std::string_view trimmed = unicode::trim(*url);
        if (!trimmed.empty()) canonical = relay_route::relay_url(trimmed).href;
    }
    store::Store store = open();
    store.set_relay(canonical);
}

std::unique_ptr<network::PeerTransport> Desktop::transport(std::string_view address) {
    if (relay_route::is_relay_address(address)) return std::make_unique<relay_route::RelayTransport>(node());
    return std::make_unique<network::TcpTransport>(clock_);
}

void Desktop::stop_relayed() {
    // Counted first: a start still binding sees it and undoes itself.
    networking.relay_stops_.fetch_add(1);
    // Shut down outside the slot's lock: the accept thread and the sessions
    // end with the node's streams, and are joined.
    networking.relay_node.stop();
    networking.shared_->relayed_sessions->stop();
    {
        std::lock_guard lock(listener_->mutex);
        listener_->relayed_address.reset();
    }
    notify_change(listener_);
}

std::string no_route(const std::vector<std::string>& routes, bool lan, bool internet) {
    bool relayed = false;
    bool direct = false;
    for (const std::string& r : routes) (relay_route::is_relay_address(r) ? relayed : direct) = true;
    std::string out;
    auto add = [&](std::string sentence) {
        if (!out.empty()) out += ' ';
        out += sentence;
    };
    if (internet && !relayed)
        add(i18n::text("Trasa internetowa tego urządzenia jest jeszcze nieznana. Zsynchronizuj je raz w tej samej "
                       "sieci, z włączonym Internetem na obu komputerach, albo wklej jego adres w „Szczegółach "
                       "połączenia”.",
                       "This device's Internet route is not known yet. Sync it once on the same network with the "
                       "Internet on on both computers, or paste its address in “Connection details”."));
    if (!internet && relayed) add(i18n::text("Internet jest wyłączony w Ustawieniach.", "The Internet is off in Settings."));
    if (direct && !lan)
        add(i18n::text("Sieć lokalna jest wyłączona w Ustawieniach.", "The local network is off in Settings."));
    if (out.empty()) add(i18n::text("Brak znanego adresu tego urządzenia.", "No known address for this device."));
    return out;
}

namespace {

// The text the socket layer gives a failed system call: the same call, so the
// same text in whatever language the process runs.
std::string socket_text(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

bool mentions(const Error& e, std::string_view text) { return e.full_message().find(text) != std::string::npos; }

}  // namespace

RouteFailure route_failure(const std::string& route, const Error& e) {
    const bool relayed = relay_route::is_relay_address(route);
    RouteFailure out{relayed ? "internet" : "lan", relayed ? std::nullopt : std::optional<std::string>(route), {}};
    if (mentions(e, network::REQUEST_REJECTED)) {
        out.reason = i18n::text("drugie urządzenie odrzuciło wymianę z tym komputerem",
                                "the other device turned down the exchange with this computer");
    } else if (e.has_marker(net::TIMED_OUT_MARKER)) {
        out.reason = relayed ? i18n::text("przez przekaźnik nic nie odpowiedziało na czas: urządzenie jest wyłączone "
                                          "albo nie ma włączonego Internetu",
                                          "nothing answered through the relay in time: the device is off or has "
                                          "the Internet off")
                             : i18n::text("brak odpowiedzi na czas: urządzenie jest wyłączone, w innej sieci albo "
                                          "za zaporą",
                                          "no answer in time: the device is off, on another network or behind a "
                                          "firewall");
    } else if (e.has_marker(net::CLOSED_MARKER)) {
        out.reason = i18n::text("połączenie urwało się w trakcie wymiany", "the connection broke off during the exchange");
    } else if (!relayed && mentions(e, socket_text(ECONNREFUSED))) {
        out.reason = i18n::text("pod tym adresem nic nie przyjmuje połączeń: kelvorn nie działa tam albo ma "
                                "wyłączoną sieć lokalną",
                                "nothing takes connections at this address: kelvorn is not running there or has "
                                "its local network off");
    } else if (!relayed && (mentions(e, socket_text(EHOSTUNREACH)) || mentions(e, socket_text(ENETUNREACH)))) {
        out.reason = i18n::text("z tej sieci nie ma drogi do tego adresu: urządzenie jest w innej sieci albo "
                                "zmieniło adres",
                                "this network has no way to this address: the device is on another network or "
                                "has changed its address");
    } else {
        out.reason = e.message();
    }
    return out;
}

}  // namespace kelvorn::desktop
