// The network commands: the LAN switches, listener and discovery, the pairing
// window and the joiner's requests, remember (a peer's address typed by
// hand), the Internet route (its switch, listener, relay and the sync run),
// invitations and joining by ticket, and the revocation and hiding of devices.
#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/lan_socket.hpp"
#include "desktop/handlers.hpp"
#include "desktop/network/sync_preferences.hpp"
#include "i18n/i18n.hpp"
#include "json/value.hpp"
#include "network/pairing.hpp"
#include "network/peers.hpp"
#include "relay_route/relay_route.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// A socket address as the commands take it: "a.b.c.d:port" or "[v6]:port",
// numeric only. False when the text is neither; `usable` false for an
// unspecified or multicast address or port 0.
bool parse_socket_address(std::string_view text, bool& usable) {
    // A std::string rather than a view, because inet_pton needs a terminated C string.
    std::string host;
    std::string_view port;
    bool v6 = false;
    if (text.starts_with('[')) {
        // For "[::1]:4000" the match is at 4, so the host is the three characters "::1" and the
        // port starts at 6. The brackets are what tell the colons of the address from the one
        // before the port.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return false;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // The last colon splits host from port. An IPv6 address without brackets gets this far,
        // but is refused below: "::1:4000" gives the host "::1", which is not a dotted IPv4
        // address.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // Five characters hold the largest port and keep the number far below the limit of unsigned.
    // Leading zeros count towards the length: "00080" is read as 80, "000080" is refused.
    if (port.empty() || port.size() > 5 || port.front() == '+') return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so the end must be
    // compared too; otherwise "80x" would pass as 80.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
    unsigned char bytes[16] = {};
    // inet_pton does no name lookup, so "localhost:4000" is refused here. Only the first 4 bytes
    // are filled for IPv4, all 16 for IPv6.
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) return false;
    bool unspecified = true;
    for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) unspecified = unspecified && bytes[i] == 0;
    // IPv4 multicast is 224 to 239 in the first byte, that is 1110 in its upper four bits: 239 is
    // 0xef, and masking gives 0xe0. IPv6 multicast starts with the byte 0xff.
    const bool multicast = v6 ? bytes[0] == 0xff : (bytes[0] & 0xf0) == 0xe0;
    usable = !unspecified && !multicast && value != 0;
    return true;
}

// What a typed peer address must be before it is stored: a relayed route
// address that decodes, or a usable IP socket address.
void check_typed_address(std::string_view address) {
    // The relayed form is recognised first and never reaches the socket parser. Decoding serves
    // only as a check: its result is dropped and its error becomes the cause of the one shown.
    if (relay_route::is_relay_address(address)) {
        try {
            (void)relay_route::decode_address(address);
        } catch (const Error& e) {
            throw Error(i18n::text("nieprawidłowy adres trasy internetowej", "invalid relayed address"), e);
        }
        return;
    }
    bool usable = false;
    // Polish in both languages: the text has no English twin.
    if (!parse_socket_address(address, usable)) throw Error(i18n::text("podaj adres IP:port lub adres trasy internetowej", "enter an IP:port address or an internet route address"));
    if (!usable) throw Error(i18n::text("nieprawidłowy adres peera", "invalid peer address"));
}

// Compared with the size of the pasted text in join, before decoding, so an oversized paste is
// never parsed. Exactly this many bytes still pass.
constexpr std::size_t MAX_TICKET_BYTES = 16384;
// The lifetime given to each invitation, five minutes; the resulting end is reported to the user
// as "expires".
constexpr std::uint32_t INVITATION_SECONDS = 300;

// Returns the error instead of throwing it, so the call site reads "throw in_progress()" and the
// compiler sees that control ends there.
Error in_progress() {
    return Error(i18n::text("trwa inne połączenie; spróbuj ponownie", "another connection is in progress; try again"));
}

// The address an invitation names, checked against what this device listens on.
std::string invitation_address(Desktop& d, const std::optional<std::string>& given) {
    std::optional<std::string> lan;
    std::optional<std::string> relayed;
    {
        // Both addresses are copied under one lock, so they belong to the same moment; the checks
        // below then run on the copies with the mutex released.
        std::lock_guard lock(d.listener_state()->mutex);
        lan = d.listener_state()->lan_address;
        relayed = d.listener_state()->relayed_address;
    }
    std::optional<std::string> address = given;
    // An address typed by the user wins; this device's own guess is asked for only when none was
    // given. Both go through the same checks below.
    if (!address) address = d.own_address();
    if (!address)
        throw Error(i18n::text("nie można ustalić adresu tego komputera; włącz połączenia lub wpisz adres ręcznie",
                               "cannot determine this computer's address; turn on connections or enter the address "
                               "by hand"));
    // While a relayed endpoint runs, only its exact address is accepted, even if the LAN listener
    // is up as well. The IP checks below do not apply to it.
    if (relayed) {
        if (*address != *relayed)
            throw Error(i18n::text("adres zaproszenia musi być adresem uruchomionego endpointu trasy internetowej",
                                   "the invitation address must be the address of a running relayed endpoint"));
        return *address;
    }
    if (!lan) throw Error(i18n::text("najpierw włącz połączenia", "turn on connections first"));
    bool usable = false;
    // Polish in both languages: the text has no English twin.
    if (!parse_socket_address(*address, usable)) throw Error(i18n::text("podaj adres IPv4:port lub [IPv6]:port tego komputera", "enter an IPv4:port or [IPv6]:port address of this computer"));
    if (!usable)
        throw Error(i18n::text("adres zaproszenia musi wskazywać ten komputer",
                               "the invitation address must point to this computer"));
    const std::optional<net::Address> listening = lan::parse_address(*lan);
    if (!listening) throw Error(i18n::format("nie można odczytać adresu nasłuchu: {}", "the listening address cannot be read: {}", *lan));
    if (lan::port_of(*lan::parse_address(*address)) != lan::port_of(*listening))
        throw Error(i18n::text("port zaproszenia różni się od portu nasłuchu",
                               "the invitation port differs from the listening port"));
    return *address;
}

}  // namespace

void fill_network(Handlers& h) {
    // Three answers: none while no record is stored, otherwise on or off. The raw record has to be
    // asked for first, because sync_preferences fills in defaults and would hide the difference.
    h.sync_enabled = [](store::Store& s) -> std::optional<bool> {
        if (!stored_sync_preferences(s)) return std::nullopt;
        return sync_preferences(s).enabled;
    };
    h.ensure_relayed = [](Desktop& d) { d.listen_relay(); };
    h.set("set_sync_preferences", [](Desktop& d, Request& r) -> json::Value {
        SyncPreferences p = r.take<SyncPreferences>("preferences");
        // Both ends are allowed: 60 and 3600 pass, 59 and 3601 do not. Checked before the store is
        // opened, so a refused record leaves the stored one as it was.
        if (p.retry_seconds < 60 || p.retry_seconds > 3600)
            throw Error(i18n::text("odstęp ponawiania musi wynosić od 60 do 3600 sekund", "retry interval must be between 60 and 3600 seconds"));
        // Whatever version the request carries is overwritten. Left at 0, the record would be
        // migrated on its next reading, and a LAN switch the user had turned off would come back
        // on.
        p.version = 1;
        store::Store s = d.open();
        store::set_meta(s.connection(), SYNC_PREFERENCES_KEY, p);
        return json::Value();
    });
    h.set("listen_relay", [](Desktop& d, Request&) -> json::Value {
        // The preference changes before the listener is started, and nothing here turns it back if
        // starting throws: the switch records what the user wants, not what is running.
        d.route_preference([](SyncPreferences& p) { p.internet = true; });
        d.start_dialling();
        d.listen_relay();
        return json::Value();
    });
    h.set("relay", [](Desktop& d, Request& r) -> json::Value {
        d.relay(r.maybe<std::string>("url"));
        return json::Value();
    });
    h.set("invite", [](Desktop& d, Request& r) -> json::Value {
        // Resolved before the store is opened, so no invitation is made for an address that fails
        // the checks.
        const std::string address = invitation_address(d, r.maybe<std::string>("address"));
        network::Ticket ticket;
        {
            store::Store s = d.open();
            ticket = network::invite(s, address, INVITATION_SECONDS);
        }
        json::ValueWriter w;
        w.begin_object();
        w.key("expires");
        w.i64(ticket.expires);
        // The fingerprint is a field of its own beside the ticket, because join asks for the two
        // separately.
        w.member("fingerprint", crypto::fingerprint(ticket.context.authority));
        w.member("ticket", network::encode_ticket(ticket));
        w.end_object();
        return w.take();
    });
    h.set("join", [](Desktop& d, Request& r) -> json::Value {
        const std::string& text = r.get<std::string>("ticket");
        if (text.size() > MAX_TICKET_BYTES) throw Error(i18n::text("zaproszenie jest za długie", "invitation too large"));
        network::Ticket ticket;
        try {
            ticket = network::decode_ticket(text);
        } catch (const Error& e) {
            throw Error(i18n::text("nieprawidłowe zaproszenie JSON", "invalid JSON invitation"), e);
        }
        // Tries the lock without waiting, so a command issued during another connection fails at
        // once instead of hanging. Once taken, the lock is held until the handler returns and so
        // covers the whole join.
        std::unique_lock guard(d.networking.guard, std::try_to_lock);
        if (!guard.owns_lock()) throw in_progress();
        // The ticket's address decides which transport is built, so this cannot come before
        // decoding.
        std::unique_ptr<network::PeerTransport> transport = d.transport(ticket.address);
        store::Store s = d.open();
        const std::string fingerprint(unicode::trim(r.get<std::string>("fingerprint")));
        // The address this device offers in return depends on the one being dialled; it may be
        // none, and the join still goes ahead.
        const std::optional<std::string> own = d.advertise(ticket.address);
        network::join_with_transport(s, ticket, fingerprint, *transport, own);
        return json::Value();
    });
    h.set("sync", [](Desktop& d, Request&) -> json::Value {
        const std::vector<SyncOutcome> outcomes = d.sync_all();
        json::ValueWriter w;
        w.begin_array();
        // One entry for each outcome, in the order sync_all gave them; no outcomes make an empty
        // array, not null.
        for (const SyncOutcome& o : outcomes) o.write(w);
        w.end_array();
        return w.take();
    });
    h.close_pairing = [](Desktop& d) { d.close_pairing(); };
    // Either side of a pairing exchange running on this logbook.
    h.pairing_asking = [](Desktop& d) {
        // Both sides are read under one lock, so the answer describes a single moment of the
        // exchange.
        std::lock_guard lock(d.listener_state()->mutex);
        return d.listener_state()->pairing.asking.has_value() || d.listener_state()->pairing.pending.has_value();
    };
    h.set("listen", [](Desktop& d, Request& r) -> json::Value {
        // Read before the preference is touched, so a port that cannot be read leaves the LAN
        // switch unchanged.
        const auto port = r.get<std::uint16_t>("port");
        d.route_preference([](SyncPreferences& p) { p.lan = true; });
        d.start_dialling();
        d.listen(port);
        return json::Value();
    });
    h.set("connect", [](Desktop& d, Request&) -> json::Value {
        d.route_preference([](SyncPreferences& p) { p.lan = true; });
        d.start_dialling();
        // A notice is not a failure: it is kept as the network error for the user to see, while
        // the command itself succeeds.
        if (std::optional<std::string> notice = d.connect_lan()) {
            std::lock_guard lock(d.listener_state()->mutex);
            d.listener_state()->network_error = kept_text(*notice);
        }
        return json::Value();
    });
    h.set("network", [](Desktop& d, Request& r) -> json::Value {
        const bool lan = r.get<bool>("lan");
        const bool internet = r.get<bool>("internet");
        // Both switches are set in one change, so no state with only one of them updated is
        // recorded.
        d.route_preference([&](SyncPreferences& p) {
            p.lan = lan;
            p.internet = internet;
        });
        if (lan || internet) d.start_dialling();
        // Each route starts on its own: a LAN port taken by another program
        // does not keep the Internet route off, nor the other way round.
        std::vector<Error> failures;
        std::optional<std::string> notice;
        // Runs one step and keeps its Error for later, so the next step still gets its turn.
        // Exceptions of other types are not caught and end the command.
        auto apply = [&](const std::function<void()>& step) {
            try {
                step();
            } catch (const Error& e) {
                failures.push_back(e);
            }
        };
        apply([&] {
            if (lan) {
                notice = d.connect_lan();
            } else {
                d.stop_discovery();
                d.stop_lan();
            }
        });
        apply([&] {
            if (internet)
                d.listen_relay();
            else
                d.stop_relayed();
        });
        // With nothing to report, network_error is left alone here.
        if (failures.empty() && !notice) return json::Value();
        // Set after both steps: a relayed listener that starts clears the
        // error, which would hide the LAN's failure.
        std::string text;
        // Messages are joined by line breaks, with none in front of the first: failures "a" and
        // "b" with the notice "c" give "a", "b" and "c" on three lines.
        for (const Error& e : failures) text += (text.empty() ? "" : "\n") + e.full_message();
        if (notice) text += (text.empty() ? "" : "\n") + *notice;
        {
            // Locked only now, after both steps have finished, so the mutex is not held while
            // listeners start or stop.
            std::lock_guard lock(d.listener_state()->mutex);
            d.listener_state()->network_error = kept_text(text);
        }
        // Only the first failure can be thrown, LAN before Internet; the full text is already in
        // network_error. A notice alone still answers normally.
        if (!failures.empty()) throw failures.front();
        return json::Value();
    });
    h.set("discovery", [](Desktop& d, Request& r) -> json::Value {
        d.discovery(r.get<bool>("enabled"));
        return json::Value();
    });
    h.set("open_pairing", [](Desktop& d, Request&) -> json::Value {
        d.open_pairing();
        return json::Value();
    });
    h.set("close_pairing", [](Desktop& d, Request&) -> json::Value {
        d.close_pairing();
        return json::Value();
    });
    h.set("answer_pairing", [](Desktop& d, Request& r) -> json::Value {
        d.answer_pairing(r.get<bool>("accept"));
        return json::Value();
    });
    h.set("find_pairing", [](Desktop& d, Request&) -> json::Value {
        const std::vector<PairingCandidate> found = find_pairing(d.discovery_target());
        json::ValueWriter w;
        w.begin_array();
        for (const PairingCandidate& c : found) c.write(w);
        w.end_array();
        return w.take();
    });
    h.set("request_pairing", [](Desktop& d, Request& r) -> json::Value {
        std::string address = r.take<std::string>("address");
        std::string code = r.take<std::string>("code");
        d.request_pairing(std::move(address), std::move(code));
        return json::Value();
    });
    h.set("remember", [](Desktop& d, Request& r) -> json::Value {
        network::Peer peer{r.get<base::Uuid>("device"), r.take<std::string>("address")};
        // Checked before the store is opened, so a refused address is never stored. The text is
        // not trimmed: a trailing space after the port makes it invalid.
        check_typed_address(peer.address);
        store::Store s = d.open();
        network::remember_peer(s, peer);
        return json::Value();
    });
    h.set("revoke", [](Desktop& d, Request& r) -> json::Value {
        const base::Uuid device = r.get<base::Uuid>("device");
        const std::string name = r.take<std::string>("name");
        store::Store s = d.open();
        // Grants are keyed by the device's id in text form, so a missing row means the device was
        // never granted access to this logbook.
        const auto grant =
            store::get_json<crypto::Signed<model::Grant>>(s.connection(), store::Table::grants, device.to_string());
        if (!grant)
            throw Error(i18n::text("to urządzenie nie należy do tego logu", "this device does not belong to this log"));
        // The user types the name to confirm; only the surrounding white space is forgiven.
        if (unicode::trim(name) != s.named(grant->body.device).name)
            throw Error(i18n::text("nazwa nie zgadza się z odwoływanym urządzeniem",
                                   "the name does not match the device being revoked"));
        // Reached only once the grant exists and the typed name matches. A failure keeps its
        // original error as the cause.
        try {
            (void)s.revoke(device);
        } catch (const Error& e) {
            throw Error(i18n::text("nie można odwołać dostępu urządzenia", "cannot revoke the device's access"), e);
        }
        return json::Value();
    });
    h.set("peers", [](Desktop& d, Request&) -> json::Value {
        const PeerView view = d.peers();
        json::ValueWriter w;
        view.write(w);
        return w.take();
    });
    h.set("hide_device", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        // Hiding and unhiding are the same call with the opposite flag.
        s.set_device_hidden(r.get<base::Uuid>("device"), true);
        return json::Value();
    });
    h.set("unhide_device", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        s.set_device_hidden(r.get<base::Uuid>("device"), false);
        return json::Value();
    });
}

}  // namespace kelvorn::desktop
