// Invitation tickets: issued on the administrator, carried as text, and
// presented by the new device over one peer session.
#include <fmt/core.h>

#include <iterator>
#include <ostream>
#include <vector>
#include <variant>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "membership/membership.hpp"
#include "network/channel.hpp"
#include "network/message.hpp"
#include "network/pairing.hpp"
#include "network/peers.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::network {

namespace {

// Position carries meaning: the index of a rule is its case number in read_field, its bit in the
// seen mask and its element's place in the array form. Moving or inserting a rule therefore means
// changing the switch as well.
constexpr json::FieldRule TICKET_FIELDS[] = {{"protocol", true, false}, {"address", true, false},
                                             {"context", true, false},  {"server", true, false},
                                             {"token", true, false},    {"expires", true, false}};
constexpr json::RecordShape TICKET_SHAPE{"struct Ticket", TICKET_FIELDS};

// Whole seconds, the fraction dropped, also before 1970.
std::int64_t unix_seconds(std::int64_t millis) noexcept {
    // Division truncates toward zero, so a negative remainder needs one second less: -1500 gives
    // -1 with remainder -500, then -2.
    std::int64_t s = millis / 1000;
    if (millis % 1000 < 0) --s;
    return s;
}

}  // namespace

// Takes a ticket either as an array in table order or as an object with its keys in any order;
// both go through read_field, so the values are parsed alike.
Ticket Ticket::read(json::Input& in) {
    Ticket t;
    auto read_field = [&](std::size_t field) {
        switch (field) {
            case 0: in.read_string(t.protocol, "a string"); break;
            case 1: in.read_string(t.address, "a string"); break;
            case 2: t.context = model::Context::read(in); break;
            case 3: t.server = model::Device::read(in); break;
            case 4: in.read_string(t.token, "a string"); break;
            default: t.expires = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
        }
    };
    constexpr std::size_t n = std::size(TICKET_FIELDS);
    if (in.begin_struct(TICKET_SHAPE.expected) == json::Input::Form::array) {
        // Too few and too many elements are both the wrong length of six.
        const std::string expected = json::msg::struct_with(TICKET_SHAPE.expected, n);
        std::size_t given = 0;
        while (given < n && in.next_element()) read_field(given++);
        if (given < n) in.fail_record(json::msg::invalid_length(given, expected));
        std::size_t extra = 0;
        // Surplus elements are skipped and counted rather than refused at the first, so that the
        // error gives the full length: eight elements report 6 + 2 = 8.
        while (in.next_element()) {
            in.skip_value();
            ++extra;
        }
        if (extra > 0) in.fail_record(json::msg::invalid_length(n + extra, expected));
        in.end_seq();
        return t;
    }
    std::uint64_t seen = 0;
    std::string key;
    while (in.next_key(key)) {
        std::size_t i = 0;
        while (i < n && TICKET_FIELDS[i].name != key) ++i;
        if (i == n) {
            std::vector<std::string_view> names;
            for (const auto& f : TICKET_FIELDS) names.push_back(f.name);
            in.fail_record(json::msg::unknown_field(key, names));
        }
        const std::uint64_t bit = std::uint64_t{1} << i;
        // The check comes before the value is read, so a second "token" cannot overwrite the
        // first.
        if (seen & bit) in.fail_record(json::msg::duplicate_field(key));
        seen |= bit;
        read_field(i);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!(seen & (std::uint64_t{1} << i))) in.fail_record(json::msg::missing_field(TICKET_FIELDS[i].name));
    in.end_map();
    return t;
}

void Ticket::write(json::Writer& w) const {
    w.begin_object();
    w.member("protocol", protocol);
    w.member("address", address);
    w.key("context");
    context.write(w);
    w.key("server");
    server.write(w);
    w.member("token", token);
    w.key("expires");
    w.i64(expires);
    w.end_object();
}

// The token shows only as its length, so that printing a ticket does not disclose it.
void PrintTo(const Ticket& t, std::ostream* os) {
    *os << "Ticket{" << t.protocol << ", " << t.address << ", " << t.context.collection.to_string() << ", "
        << t.server.id.to_string() << ", token of " << t.token.size() << " bytes, " << t.expires << "}";
}

// Only the token's hash goes into the invites table, while the token itself leaves in the returned
// ticket; a lost ticket cannot be rebuilt from its row.
Ticket invite(store::Store& store, std::string_view address, std::uint32_t lifetime) {
    const store::Identity identity = store.identity();
    if (!identity.authority_secret) throw Error(i18n::text("zaproszenia może wystawiać tylko administrator wspólnego dziennika", "only collection administrator can issue invitations"));
    if (lifetime < 1 || lifetime > MAX_INVITATION_SECONDS)
        throw Error(i18n::text("ważność zaproszenia musi wynosić od 1 do 3600 sekund", "invitation lifetime must be 1..3600 seconds"));
    model::Context context;
    try {
        context = store::get_meta<model::Context>(store.connection(), store::CONTEXT_KEY);
    } catch (const Error& e) {
        throw Error(i18n::text("urządzenie nie dołączyło do wspólnego dziennika", "device has not joined a collection"), e);
    }
    // random_key wipes its 32 bytes once their hex text exists.
    const base::SecretBuffer token = crypto::random_key();
    // A clock at 1700000000900 ms with a lifetime of 600 gives 1700000000 + 600 = 1700000600; the
    // stored row and the ticket carry this same value.
    const std::int64_t expires = unix_seconds(store.clock().now_unix_millis()) + lifetime;
    // The very hash issue_grant looks the token up by.
    const std::string token_hash = crypto::hash_bytes(token.view());
    sqlite::Statement insert = store.connection().prepare("INSERT INTO invites(token_hash,expires) VALUES (?,?)");
    insert.bind_text(1, token_hash).bind_int64(2, expires);
    insert.run();
    return Ticket{std::string(MESH_PROTOCOL), std::string(address), context, identity.device,
                  std::string(token.view()), expires};
}

std::string encode_ticket(const Ticket& ticket) { return json::pretty(ticket); }

// Protocol, expiry and authority are not judged here; join_with_transport does that, so an expired
// ticket still decodes.
Ticket decode_ticket(std::string_view text) { return json::read_text<Ticket>(text); }

// What can be judged locally is judged before dialling, and the store is written only after the
// answer has passed its checks, so a refusal before then leaves the device's membership as it was.
void join_with_transport(store::Store& store, const Ticket& ticket, std::string_view fingerprint,
                         PeerTransport& transport, const std::optional<std::string>& own_address) {
    if (own_address) validate_peer_address(*own_address);
    if (ticket.protocol != MESH_PROTOCOL) throw Error(i18n::text("zaproszenie jest nieprawidłowe albo wygasło", "invalid or expired ticket"));
    // The last second still counts: with expires 1000 a clock at 1000999 ms passes, and one at
    // 1001000 ms is refused.
    if (ticket.expires < unix_seconds(store.clock().now_unix_millis())) throw Error(i18n::text("zaproszenie jest nieprawidłowe albo wygasło", "invalid or expired ticket"));
    // The expected fingerprint comes as a separate argument, since a ticket cannot vouch for the
    // authority key it carries itself.
    if (crypto::fingerprint(ticket.context.authority) != fingerprint) throw Error(i18n::text("odcisk klucza administratora się nie zgadza", "authority fingerprint mismatch"));
    const model::Device& server = ticket.server;
    if (server.id.is_nil() || server.name.empty() || server.name.size() > membership::MAX_DEVICE_NAME)
        throw kelvorn::fault("invalid device");
    (void)crypto::public_key(server.signing_key);
    (void)crypto::public_key(server.transport_key);
    std::optional<model::Context> own_context;
    try {
        own_context = store::get_meta<model::Context>(store.connection(), store::CONTEXT_KEY);
    } catch (const Error&) {
        // No context, or one that does not read: the join may go on.
    }
    if (own_context && !(*own_context == ticket.context)) throw Error(i18n::text("urządzenie należy już do innego wspólnego dziennika", "device already belongs to another collection"));
    // Held by pointer so that reset can drop this copy of the identity, with its transport secret,
    // right after the handshake instead of at the end of the function.
    auto identity = std::make_unique<store::Identity>(store.identity());

    std::unique_ptr<PeerStream> stream;
    try {
        stream = transport.dial(ticket.address);
    } catch (const Error& e) {
        throw Error(i18n::format("trasa {} do {} zawiodła", "{} route to {} failed", transport.route(), ticket.address), e);
    }
    // The clock is fetched in its own statement because the next one moves stream away, and the
    // order in which arguments are evaluated is not fixed.
    std::shared_ptr<base::Clock> clock = stream->deadline()->clock();
    Channel channel = Channel::handshake_with(std::move(stream), identity->transport_secret.view(),
                                              server.transport_key, {}, std::move(clock));
    const model::Device own = identity->device;
    identity.reset();

    // The token is sent only over the channel set up with server.transport_key, after the
    // handshake has returned.
    channel.send(message::Pair{std::string(MESH_PROTOCOL), ticket.token, own, own_address});
    Message answer = channel.recv();
    auto* paired = std::get_if<message::Paired>(&answer);
    if (!paired) throw kelvorn::fault("unexpected pairing response");
    if (!(paired->context == ticket.context)) throw kelvorn::fault("pairing context mismatch");
    // The whole device record must match, not just its id, and an empty grant list fails.
    bool server_granted = false;
    for (const auto& grant : paired->grants) server_granted |= grant.body.device == server;
    if (!server_granted) throw kelvorn::fault("missing server grant");
    store.join(paired->context, paired->grants);
    // Comes after join so that a join that throws leaves no peer behind.
    remember_peer(store, Peer{server.id, ticket.address});
}

}  // namespace kelvorn::network
