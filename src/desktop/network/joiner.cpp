// The joining device's side of code pairing: the search for hosts with an open
// window on the local network, and the request that runs the code exchange on
// a thread of its own.
#include <errno.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/thread_name.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/discovery_datagrams.hpp"
#include "desktop/network/lan_socket.hpp"
#include "i18n/i18n.hpp"
#include "json/uuid.hpp"
#include "network/pairing.hpp"
#include "network/peers.hpp"
#include "relay_route/relay_route.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// The joiner's connection, cut from another thread: a descriptor of its own
// once the stream is dialled, shut down at once when the cut came first.
class Cutting {
public:
    // The copy and the look at cut_ happen under one lock, so whichever of arm and cut comes
    // second does the shutdown; a cut made while the dial was still running is not lost.
    void arm(int fd) {
        std::lock_guard lock(mutex_);
        // The copy names the same connection under its own number, so shutting it down wakes the
        // stream even though the stream keeps and closes its own descriptor.
        handle_ = net::Socket(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (cut_) ::shutdown(handle_.get(), SHUT_RDWR);
    }
    void cut() {
        std::lock_guard lock(mutex_);
        cut_ = true;
        if (handle_.get() >= 0) ::shutdown(handle_.get(), SHUT_RDWR);
    }

private:
    std::mutex mutex_;
    net::Socket handle_;
    bool cut_ = false;
};

// This device's request to the host at `target`, on the joiner's thread: its
// outcome goes into the pairing state.
void request_run(const std::shared_ptr<const NetworkShared>& net, const std::string& target,
                 const std::optional<std::string>& own, const std::shared_ptr<base::SecretBuffer>& secret,
                 const std::shared_ptr<relay_route::RelayNode>& relayed, Cutting& cutting) {
    base::name_thread("kelvorn-pairing");
    std::optional<Error> failure;
    try {
        store::Store store = store::Store::open_with_secure_store(net->folder, net->secure);
        std::unique_ptr<network::PeerStream> stream =
            relayed ? relay_route::RelayTransport(relayed).dial(target) : network::dial_pairing(target, net->clock);
        // A relayed stream fails this cast and is not armed; the cut given to the joiner in
        // request_pairing shuts the relay node down instead.
        if (const auto* tcp = dynamic_cast<const network::TcpSession*>(stream.get()))
            cutting.arm(tcp->socket().get());
        const base::Uuid host =
            network::request_pairing_code(store, std::move(stream), own, secret->view(), [&net] {
                {
                    std::lock_guard lock(net->state->mutex);
                    net->state->pairing.asking = Asking::authenticated;
                }
                notify_change(net->state);
            });
        // Reached only when the exchange returned the host's id. An exception here still counts as
        // a failed request.
        network::remember_peer(store, network::Peer{host, target});
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    std::optional<std::string> text;
    if (failure) text = kept_text(failure->full_message());
    {
        std::lock_guard lock(net->state->mutex);
        // The outer optional says that a request has finished, the inner one why it failed: an
        // empty inner text is success. It is set in the same locked step that clears asking, so a
        // reader sees either a running request or its outcome.
        net->state->pairing.failed.emplace(std::move(text));
        net->state->pairing.asking.reset();
    }
    secret->clear();
    notify_change(net->state);
}

constexpr std::size_t MAX_CANDIDATES = 32;
constexpr std::size_t MAX_CANDIDATE_NAME = 256;
constexpr std::size_t MAX_ADDRESS = 1024;
// With the socket's 100 ms receive time-out, the last wait can start just before the deadline, so
// a search takes up to about one second.
constexpr auto COLLECT = std::chrono::milliseconds(900);

// Refuses the control characters below 0x20, DEL and the two-byte range named below. For example
// 61 C2 85 is refused at C2 because 85 lies in 80..9F, while C2 A0, the no-break space, passes.
bool printable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// Zeroes the bytes before clearing, since clear alone only resets the length and leaves them in
// the buffer. sodium_memzero is used because the compiler may drop a plain memset whose result is
// not read.
void wipe(std::string& text) noexcept {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace

void PairingCandidate::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.member("address", address);
    w.end_object();
}

// Sends one probe and gathers the offers until the deadline, then returns at most MAX_CANDIDATES
// of them, one per device. An empty result means nobody answered; exceptions are kept for a bad
// target or a socket error.
std::vector<PairingCandidate> find_pairing(std::string_view target_text) {
    const std::optional<net::Address> target = lan::parse_address(target_text);
    if (!target || target->family() != AF_INET) throw Error(i18n::text("wyszukiwanie do parowania wymaga adresu IPv4", "the pairing search needs an IPv4 target"));
    net::Address any;
    {
        auto* in = reinterpret_cast<sockaddr_in*>(&any.storage);
        in->sin_family = AF_INET;
        any.length = sizeof(sockaddr_in);
    }
    const net::Socket socket = lan::udp_socket(any, 100);
    // A fresh id for each search: offers that carry another id, such as late answers to an earlier
    // probe, are dropped below.
    const PairingProbe probe{base::Uuid::v4().to_string()};
    const std::string bytes = probe.text();
    // Returns 0 once the datagram is handed over, else the errno value; an interrupted call is
    // repeated.
    auto send = [&](const net::Address& to) -> int {
        for (;;) {
            if (::sendto(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to.storage), to.length) >= 0)
                return 0;
            if (errno != EINTR) return errno;
        }
    };
    // A broadcast fails where no interface but loopback is up, or where the
    // LAN has no default route; a host on this computer still answers the copy
    // sent to loopback, so only a search that sent nothing at all fails.
    const int broadcast_error = send(*target);
    const auto until = std::chrono::steady_clock::now() + COLLECT;
    int loopback_error = broadcast_error;
    if (lan::limited_broadcast_or_any(*target)) loopback_error = send(net::loopback(lan::port_of(*target)));
    if (broadcast_error && loopback_error) throw Error(lan::system_text(broadcast_error));

    std::map<base::Uuid, PairingCandidate> found;
    char buffer[1024];
    while (std::chrono::steady_clock::now() < until) {
        net::Address from;
        // recvfrom reads this as the room available and overwrites it with the sender's length, so
        // it is set anew on each round.
        from.length = sizeof from.storage;
        const ssize_t n =
            ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) {
            // The receive time-out arrives here as EAGAIN, which transient accepts; going round
            // again is what lets the loop look at the deadline.
            if (errno == EINTR || lan::transient(errno)) continue;
            throw Error(lan::system_text(errno));
        }
        const std::optional<PairingOffer> offer = PairingOffer::parse(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!offer || offer->probe != probe.id || offer->port == 0 || offer->name.size() > MAX_CANDIDATE_NAME) continue;
        // Once the list is full new devices are ignored, but a device already listed may still
        // replace its entry.
        if (found.size() >= MAX_CANDIDATES && !found.contains(offer->device)) continue;
        found.insert_or_assign(offer->device,
                               PairingCandidate{offer->name, lan::with_port(from, offer->port).text()});
    }
    std::vector<PairingCandidate> out;
    out.reserve(found.size());
    for (auto& [device, candidate] : found) out.push_back(std::move(candidate));
    return out;
}

// Checks everything on the caller's thread and throws for what it refuses; once the joiner's
// thread has started, the outcome is reported through the pairing state instead.
void Desktop::request_pairing(std::string address, std::string code_text) {
    // The code leaves the request's text at once; every refusal wipes it.
    base::SecretBuffer code(code_text);
    wipe(code_text);
    {
        store::Store store = open();
        if (joined(store))
            throw Error(i18n::text("urządzenie już należy do dziennika", "the device already belongs to the log"));
    }
    bool digits = code.size() == 8;
    for (std::uint8_t c : code.bytes()) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw Error(i18n::text("kod musi mieć 8 cyfr", "the code must have 8 digits"));
    std::string target(unicode::trim(address));
    if (target.empty() || target.size() > MAX_ADDRESS || !printable(target))
        throw Error(i18n::format("adres drugiego urządzenia musi być drukowalny i mieć najwyżej {} znaków", "peer address must be printable and at most {} characters", MAX_ADDRESS));
    std::shared_ptr<relay_route::RelayNode> relayed;
    if (relay_route::is_relay_address(target)) {
        // Decoded here only to refuse a damaged invitation early; the result is dropped, and the
        // decoding error travels along as the cause.
        try {
            (void)relay_route::decode_address(target);
        } catch (const Error& e) {
            throw Error(i18n::text("To nie jest poprawne zaproszenie kelvorna. Skopiuj je jeszcze raz w całości.",
                                   "This is not a valid kelvorn invitation. Copy it again in full."),
                        e);
        }
        relayed = node();
    }
    std::optional<std::string> own;
    if (relayed) {
        // The host reaches this device back through its route.
        own = relayed->address();
    } else {
        // The flag is copied out and the lock released first, because listen takes the same mutex
        // itself. Port 0 lets the system choose a free port, which own_address can then report.
        bool listening = false;
        {
            std::lock_guard lock(listener_->mutex);
            listening = listener_->lan_address.has_value();
        }
        if (!listening) listen(0);
        own = own_address();
    }
    {
        // Testing and setting asking under one lock lets only one of two simultaneous requests
        // through. From here on each way out has to clear it again: refused does so when no thread
        // starts, request_run when one does.
        std::lock_guard lock(listener_->mutex);
        Pairing& p = listener_->pairing;
        if (p.asking) throw Error(i18n::text("parowanie jest już w toku", "pairing is already in progress"));
        p.asking = Asking::connecting;
        p.failed.reset();
    }
    // Shared, so that refused and the thread's body clear the same buffer, whichever of them ends
    // the request.
    auto secret = std::make_shared<base::SecretBuffer>(std::move(code));
    const auto refused = [&](std::string_view why) {
        std::string text = kept_text(why);
        {
            std::lock_guard lock(listener_->mutex);
            listener_->pairing.asking.reset();
            listener_->pairing.failed.emplace(std::move(text));
        }
        secret->clear();
    };
    auto cutting = std::make_shared<Cutting>();
    // Weak, so that the stored cut does not keep the relay node alive; a node already gone needs
    // no shutdown.
    const std::weak_ptr<relay_route::RelayNode> node = relayed;
    bool started = false;
    try {
        // Cut and joined when the logbook closes: the wait for the host's
        // operator lasts up to 120 s.
        started = networking.shared_->joiner->start(
            [cutting, node] {
                cutting->cut();
                if (const std::shared_ptr<relay_route::RelayNode> n = node.lock()) n->shutdown();
            },
            [net = network(), target, own, secret, relayed, cutting](const std::atomic<bool>&) {
                request_run(net, target, own, secret, relayed, *cutting);
            });
    } catch (const std::system_error& e) {
        refused(e.what());
        throw Error(e.what());
    }
    // A false return means the body was dropped without running, so request_run will not clear
    // asking and refused must.
    if (!started) {
        const std::string text = closing_text();
        refused(text);
        throw Error(text);
    }
}

}  // namespace kelvorn::desktop
