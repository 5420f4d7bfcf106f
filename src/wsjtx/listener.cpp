/*
 * Listens for WSJT-X datagrams on a UDP port and hands logged contacts to an import callback.
 * Listener::start binds the socket on the caller's thread, then starts one thread that receives,
 * decodes and handles datagrams one after another. That thread reports through the held Status and
 * calls the changed callback after every import attempt. Its working state sits in a shared
 * Listening object, so it can outlive the Listener once release has detached it. Stopping is
 * cooperative: the stop token is looked at between datagrams and during the pauses between import
 * tries.
 */
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "base/thread_name.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {

namespace {

Error port_held(std::uint16_t port, const Error& cause) {
    return Error(i18n::text(fmt::format("nie można nasłuchiwać na porcie UDP {}; zajmuje go inny program", port),
                            fmt::format("cannot listen on UDP port {}; another program holds it", port)),
                 cause);
}

struct Listening {
    net::Socket socket;
    base::Held<Status> status;
    Listener::Import import;
    Listener::Changed changed;
    std::shared_ptr<base::Clock> clock;
    Listener::Pause pause;

    void run(std::stop_token stop);
    void handle(Datagram datagram, const std::stop_token& stop);
    Logged import_patiently(const std::string& adif, const std::stop_token& stop);
};

bool busy(const Error& e) noexcept {
    return e.has_marker(sqlite::BUSY_MARKER) || e.has_marker(sqlite::LOCKED_MARKER);
}

// The radio program sends a logged contact once: one that meets a database
// held by another writer (a keyring prompt, a long sync) is tried again before
// its failure is shown, never dropped at the first refusal.
Logged Listening::import_patiently(const std::string& adif, const std::stop_token& stop) {
    for (std::size_t tried = 0;; ++tried) {
        try {
            return import(adif);
        } catch (const Error& e) {
            // The order of the tests matters: the bound is checked before BUSY_PAUSES is indexed,
            // and a pause cut short by a stop returns false. With three pauses the import runs at
            // most four times; then the last busy error goes to the caller. Other errors are
            // rethrown at once.
            if (!busy(e) || tried == BUSY_PAUSES.size() || !pause(BUSY_PAUSES[tried], stop)) throw;
        }
    }
}

// Returns true once the whole pause has passed and false when a stop came first. A pause of 250 ms
// sleeps about 100, 100 and 50 ms, so a stop is noticed within roughly one slice.
bool pause_in_slices(std::chrono::milliseconds pause, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop.stop_requested()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return false;
}

void Listening::handle(Datagram datagram, const std::stop_token& stop) {
    // Whole seconds, taken before the import, so heard_at tells when the datagram was handled and
    // not when a retried import ended.
    const std::int64_t now = clock->now_unix_millis() / 1000;
    if (auto* beat = std::get_if<Heartbeat>(&datagram)) {
        status.update([&](Status& s) {
            s.client = shown(beat->id);
            s.version = beat->version.empty() ? std::nullopt : std::optional(shown(beat->version));
            s.heard_at = now;
        });
        return;
    }
    if (std::holds_alternative<QsoLogged>(datagram)) {
        status.update([&](Status& s) {
            s.heard_at = now;
            // Set only while no import has counted a contact or left an error; the next LoggedAdif
            // clears it again.
            if (s.logged + s.duplicates + s.skipped == 0 && !s.error) s.only_qso_logged = true;
        });
        return;
    }
    if (auto* logged = std::get_if<LoggedAdif>(&datagram)) {
        std::optional<Logged> result;
        std::string failure;
        try {
            // The import and its pauses run outside status.update, which then only records the
            // finished outcome.
            result = import_patiently(logged->adif, stop);
        } catch (const std::exception& e) {
            failure = std::string(e.what());
        }
        status.update([&](Status& s) {
            s.client = shown(logged->id);
            s.heard_at = now;
            s.only_qso_logged = false;
            if (result) {
                s.logged += static_cast<std::uint32_t>(result->added.size());
                s.duplicates += result->duplicates;
                s.skipped += result->skipped;
                s.replaced += result->replaced;
                // An import that skipped nothing leaves the earlier skip reason and call in place.
                if (result->skipped_reason) {
                    s.skipped_reason = shown(*result->skipped_reason);
                    s.skipped_call = result->skipped_call ? std::optional(shown(*result->skipped_call)) : std::nullopt;
                }
                if (!result->added.empty()) s.last = result->added.back();
                // Any import that returned clears the error, even one that added no contact; a
                // failed one keeps the counts gathered so far.
                s.error.reset();
            } else {
                s.error = failure;
            }
        });
        if (changed) {
            try {
                changed();
            } catch (...) {
                // The change signal must never end the listening.
            }
        }
        return;
    }
    status.update([&](Status& s) { s.heard_at = now; });
}

void Listening::run(std::stop_token stop) {
    base::SystemClock waiting;  // the receive limit is real time whatever clock stamps the status
    std::vector<char> buffer(BUFFER_BYTES);
    while (!stop.stop_requested()) {
        std::size_t n = 0;
        try {
            // The deadline bounds the wait so that the loop gets back to the stop token even when
            // nothing arrives.
            n = net::receive_datagram(socket, buffer.data(), buffer.size(), net::Deadline::after(waiting, RECEIVE_MS));
        } catch (const Error&) {
            continue;  // the time-out among them
        }
        Datagram datagram;
        try {
            datagram = decode(std::string_view(buffer.data(), n));
        } catch (const Error&) {
            // A datagram that is foreign or cut short leaves the status untouched, heard_at
            // included.
            continue;
        }
        handle(std::move(datagram), stop);
    }
}

}  // namespace

net::Socket bind(const Preferences& preferences) {
    const std::string group(unicode::trim(preferences.multicast));
    if (group.empty()) {
        // Without a group only this computer can reach the port, and it is not shared with another
        // socket.
        net::Socket socket = net::udp_socket(net::Reuse::none);
        try {
            net::bind_udp(socket, "127.0.0.1", preferences.port);
        } catch (const Error& e) {
            throw port_held(preferences.port, e);
        }
        return socket;
    }
    const auto octets = net::parse_ipv4(group);
    if (!octets)
        throw Error(i18n::text(fmt::format("nieprawidłowy adres multicast {}", group),
                               fmt::format("invalid multicast address {}", group)));
    const std::string read_as = fmt::format("{}.{}.{}.{}", (*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
    if ((*octets)[0] < 224 || (*octets)[0] > 239)
        throw Error(
            i18n::text(fmt::format("{} nie jest adresem multicast (224.0.0.0–239.255.255.255)", read_as),
                       fmt::format("{} is not a multicast address (224.0.0.0–239.255.255.255)", read_as)));
    // Reuse lets several programs on this computer bind the same group and port.
    net::Socket socket = net::udp_socket(net::Reuse::address_and_port);
    try {
        // The group's own address: unicast to this computer's addresses on the
        // port does not arrive here.
        net::bind_udp(socket, read_as, preferences.port);
    } catch (const Error& e) {
        throw port_held(preferences.port, e);
    }
    // The default route's interface, and loopback too: programs on this
    // computer share a group there. Either one is enough to listen; where
    // loopback is the default route's interface it is joined once.
    std::optional<Error> refused;
    try {
        net::join_group(socket, read_as);
    } catch (const Error& e) {
        refused = e;
    }
    try {
        net::join_group(socket, read_as, "127.0.0.1");
    } catch (const Error&) {
        // A loopback failure counts only when the first join failed too, and the first error is
        // then the cause reported.
        if (refused)
            throw Error(i18n::text(fmt::format("nie można dołączyć do grupy multicast {}", read_as),
                                   fmt::format("cannot join the multicast group {}", read_as)),
                        *refused);
    }
    return socket;
}

Listener Listener::start(const Preferences& preferences, base::Held<Status> status, Import import, Changed changed,
                         std::shared_ptr<base::Clock> clock, Pause pause) {
    auto listening = std::make_shared<Listening>();
    // Bound before the thread exists, so a bad address or a held port is thrown to the caller of
    // start and the status is not yet replaced.
    listening->socket = bind(preferences);
    listening->status = status;
    listening->import = std::move(import);
    listening->changed = std::move(changed);
    listening->clock = clock ? std::move(clock) : std::make_shared<base::SystemClock>();
    listening->pause = pause ? std::move(pause) : Listener::Pause(pause_in_slices);
    Status fresh;
    fresh.listening = true;
    // Set before the thread starts; afterwards it could wipe out what the first datagram recorded.
    status.set(std::move(fresh));
    try {
        std::jthread thread([listening](std::stop_token stop) {
            base::name_thread("kelvorn-wsjtx");
            try {
                listening->run(stop);
            } catch (...) {
                // An import that threw past its catch: the thread ends quietly.
            }
            listening->socket.reset();
            // What the import keeps (an open store) goes before the stop returns.
            listening->import = nullptr;
        });
        return Listener(std::move(thread));
    } catch (const std::system_error& e) {
        // No thread means no listening, so the status set above is taken back.
        status.reset();
        throw Error(e.code().message());
    }
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        stop();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Listener::~Listener() { stop(); }

// Waits for the thread to finish its current receive or import. It must not run on the listening
// thread, for instance from the changed callback, since a thread cannot join itself.
void Listener::stop() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

// Asks for the stop without waiting. The thread keeps its share of Listening and ends by itself; a
// later stop or the destructor finds nothing to join.
void Listener::release() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.detach();
}

// False after release or stop, whichever thread asks, because thread_ then no longer stands for a
// thread.
bool Listener::on_own_thread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }

}  // namespace kelvorn::wsjtx
