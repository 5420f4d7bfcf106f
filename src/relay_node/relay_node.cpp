// The node: the relays it may use, its binding (the key, the endpoint thread,
// the wait for the home relay), accepting, dialling and stopping.
#include "relay_node/relay_node.hpp"

#include <csignal>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/thread_name.hpp"
#include "relay_node/loop.hpp"
#include "i18n/i18n.hpp"

#ifndef KELVORN_DEFAULT_RELAYS
// A build may set a list of relays separated by spaces, commas or semicolons. With this empty
// fallback defaults() names no relay, and bind throws before it starts a thread.
#define KELVORN_DEFAULT_RELAYS ""
#endif

namespace kelvorn::relay_route {

using detail::Loop;

// ---- the node ----------------------------------------------------------------

Reach Reach::custom(RelayUrl url) {
    Reach r;
    r.relays.push_back(std::move(url));
    return r;
}

Reach Reach::defaults() {
    Reach r;
    std::string_view list = KELVORN_DEFAULT_RELAYS;
    while (!list.empty()) {
        // For "a, b" the first pass takes "a", the second finds an empty item between the comma
        // and the space and skips it, and the third takes "b", where sep is npos and the loop
        // ends.
        const std::size_t sep = list.find_first_of(" ,;");
        const std::string_view item = list.substr(0, sep);
        if (!item.empty()) r.relays.push_back(relay_url(item));
        // This must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last item forever.
        if (sep == std::string_view::npos) break;
        list.remove_prefix(sep + 1);
    }
    return r;
}

std::shared_ptr<RelayNode> RelayNode::bind(std::string_view transport_secret_hex, Reach reach) {
    return bind_with_timeout(transport_secret_hex, std::move(reach), SESSION_TIMEOUT_MS);
}

// Everything up to the thread's start runs on the caller's thread, which then blocks on the
// readiness reply. A good report gives a node that owns the thread; a failed or late one goes
// through give_up and throws.
std::shared_ptr<RelayNode> RelayNode::bind_with_timeout(std::string_view transport_secret_hex, Reach reach,
                                                        std::int64_t session_timeout_ms, Seams seams) {
    base::SecretBuffer seed = endpoint_secret(transport_secret_hex);
    if (reach.relays.empty()) throw Error(i18n::text("ta wersja nie ma domyślnego serwera pośredniczącego; ustaw go w Ustawieniach", "this build names no default relay; set a relay in Settings"));
    // sodium_init returns 1 when the library is already running, so a later bind in the same
    // process passes; only a negative result is a failure.
    if (sodium_init() < 0) throw kelvorn::fault("libsodium cannot start");
    std::array<std::uint8_t, 32> id{};
    base::SecretBuffer key(crypto_sign_SECRETKEYBYTES);
    // The pair follows from the seed alone, so the same seed gives the same endpoint id at each
    // start.
    crypto_sign_seed_keypair(id.data(), key.data(), seed.data());

    auto shared = std::make_shared<Shared>();
    shared->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared->wake_fd < 0) throw Error(std::string("cannot create an eventfd: ") + std::strerror(errno));
    // The clock is read here because seams is moved into the loop below.
    shared->clock = seams.clock ? seams.clock : std::make_shared<base::SystemClock>();
    std::promise<detail::Readiness> readiness;
    std::future<detail::Readiness> ready = readiness.get_future();
    auto loop = std::make_shared<Loop>(shared, std::move(reach), session_timeout_ms, std::move(seams), std::move(key), id,
                                       std::move(readiness));
    std::thread thread;
    try {
        // The lambda holds its own reference to the loop, and so to what the loop holds, which
        // lets a detached thread run on after bind has thrown.
        thread = std::thread([loop] {
            base::name_thread("kelvorn-relay");
            // OpenSSL writes a TLS relay's socket with write(2): a relay that
            // went away must give this loop EPIPE, not end the program.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // The mask belongs to this thread alone; the program's other threads keep theirs.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            loop->run();
        });
    } catch (const std::system_error& e) {
        throw Error(e.what());
    }
    // The stop flag is set before the wake-up, so the woken loop finds it. The thread is detached
    // rather than joined, which spares the caller another wait; destroying it while still joinable
    // would terminate the program.
    auto give_up = [&] {
        {
            std::lock_guard lock(shared->mutex);
            shared->bind_waiting = false;
            shared->stop = true;
        }
        shared->wake();
        thread.detach();
    };
    // This wait is 5 s longer than RELAY_WAIT_MS (35 s against 30 s), which leaves the loop time
    // to report its own, more exact error first.
    if (ready.wait_for(std::chrono::milliseconds(READINESS_WAIT_MS)) != std::future_status::ready) {
        give_up();
        throw Error(i18n::text("punkt połączeń przez serwer pośredniczący nie stał się osiągalny na czas", "relayed endpoint did not become reachable in time"));
    }
    detail::Readiness report = ready.get();
    if (report.error) {
        give_up();
        throw *report.error;
    }
    std::string address = std::move(report.address);
    std::shared_ptr<RelayNode> node(new RelayNode());
    node->address_ = std::move(address);
    node->shared_ = std::move(shared);
    // The id is copied before the move, as a thread that has been moved from reports an empty id.
    node->thread_id_ = thread.get_id();
    node->thread_.emplace(std::move(thread));
    return node;
}

RelayNode::~RelayNode() {
    shutdown();
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    // The join waits until the loop has returned, so shutdown must come first, and it runs outside
    // thread_mutex_.
    if (thread && thread->joinable()) thread->join();
}

void RelayNode::shutdown() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stop) return;
        shared_->stop = true;
    }
    shared_->wake();
}

std::unique_ptr<RelayStream> RelayNode::accept() {
    // Callers queue on inbox_turn, and only the one holding it waits on inbox_cv. That wait
    // releases inbox_mutex, which the loop needs to add a stream. The order is inbox_turn first,
    // then inbox_mutex.
    std::lock_guard turn(shared_->inbox_turn);
    std::unique_lock lock(shared_->inbox_mutex);
    shared_->inbox_cv.wait(lock, [&] { return !shared_->inbox.empty() || shared_->inbox_closed; });
    // Closing does not discard what is queued: with two streams left, two more calls return them
    // and the third throws.
    if (shared_->inbox.empty()) throw Error(i18n::text("połączenie przez serwer pośredniczący jest zamknięte", "relayed endpoint closed"));
    std::unique_ptr<RelayStream> stream = std::move(shared_->inbox.front());
    shared_->inbox.pop_front();
    return stream;
}

std::size_t RelayNode::queued() const {
    std::lock_guard lock(shared_->inbox_mutex);
    return shared_->inbox.size();
}

void RelayNode::know(const std::vector<std::array<std::uint8_t, 32>>& ids) {
    std::lock_guard lock(shared_->mutex);
    // Ids are only added, and one already present changes nothing.
    shared_->known.insert(ids.begin(), ids.end());
}

std::unique_ptr<RelayStream> RelayNode::dial(const EndpointAddress& address) {
    std::future<detail::Dialled> reply;
    {
        std::lock_guard lock(shared_->mutex);
        // The checks and the push share one lock, so a stop cannot slip in between them.
        if (shared_->commands_closed || shared_->stop) throw Error(i18n::text("punkt połączeń przez serwer pośredniczący nie działa", "relayed endpoint is not running"));
        if (shared_->commands.size() >= COMMAND_QUEUE) throw Error(i18n::text("kolejka połączeń przez serwer pośredniczący jest pełna; spróbuj później", "relayed dial queue full; retry later"));
        detail::Command command{address, {}};
        // The future is taken before the command is moved, since a promise that has been moved
        // from has none to give.
        reply = command.reply.get_future();
        shared_->commands.push_back(std::move(command));
    }
    shared_->wake();
    detail::Dialled outcome;
    try {
        // There is no time limit here: the wait ends with a reply, or with a future_error when the
        // command is destroyed unanswered.
        outcome = reply.get();
    } catch (const std::future_error&) {
        throw Error(i18n::text("punkt połączeń przez serwer pośredniczący zatrzymał się przed połączeniem", "relayed endpoint stopped before dialling"));
    }
    if (outcome.error) throw *outcome.error;
    return std::move(outcome.stream);
}

std::unique_ptr<network::PeerStream> RelayTransport::dial(std::string_view address) {
    const EndpointAddress endpoint = decode_address(address);
    return node_->dial(endpoint);
}

}  // namespace kelvorn::relay_route
