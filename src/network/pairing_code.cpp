// The joiner's half of pairing by code, and the proofs both halves compute.
#include <variant>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "crypto/spake2.hpp"
#include "i18n/i18n.hpp"
#include "network/channel.hpp"
#include "network/message.hpp"
#include "network/pairing.hpp"
#include "network/tcp.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::network {

namespace {

// Borrows the characters without copying them, so the result is only valid while the text behind
// the view lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Tests the text itself, not a number, so leading zeros count: "00001234" passes, while "1234 567"
// and "1234567" fail.
bool is_code(std::string_view code) {
    if (code.size() != 8) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The parts are hashed one after another in this fixed order, and both devices must feed them
// identically or the proofs won't match. Within one session the key and binding are shared, so the
// role alone makes the two proofs differ: a host proof sent back as the joiner's fails.
CodeMac::CodeMac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> binding, std::string_view role) {
    crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state_, bytes_of(CODE_PROOF_LABEL).data(), CODE_PROOF_LABEL.size());
    crypto_auth_hmacsha256_update(&state_, binding.data(), binding.size());
    crypto_auth_hmacsha256_update(&state_, bytes_of(role).data(), role.size());
}

// The state is derived from the SPAKE2 key. sodium_memzero is used because a plain memset just
// before the object dies may be optimized away.
CodeMac::~CodeMac() { sodium_memzero(&state_, sizeof state_); }

// Finalizing consumes the HMAC state, so each object serves one call of either finish or verify; a
// second proof needs a new CodeMac.
std::array<std::uint8_t, 32> CodeMac::finish() {
    std::array<std::uint8_t, 32> out{};
    crypto_auth_hmacsha256_final(&state_, out.data());
    return out;
}

bool CodeMac::verify(std::span<const std::uint8_t> received) {
    // The length has to be settled first, since crypto_verify_32 reads 32 bytes from both pointers
    // whatever the span says.
    if (received.size() != 32) return false;
    std::array<std::uint8_t, 32> expected = finish();
    const bool same = crypto_verify_32(expected.data(), received.data()) == 0;
    sodium_memzero(expected.data(), expected.size());
    return same;
}

CodeMac code_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> binding, std::string_view role) {
    // Returned as a temporary built directly in the caller's storage, which is why this compiles
    // although CodeMac can't be copied.
    return CodeMac(key, binding, role);
}

std::unique_ptr<PeerStream> dial_pairing(std::string_view address, std::shared_ptr<base::Clock> clock,
                                         const net::Resolver& resolver) {
    // The clock is lent to the dial here and handed over to the session only on the next line; the
    // order can't be swapped.
    net::Socket socket = dial_tcp(address, *clock, resolver);
    return std::make_unique<TcpSession>(std::move(socket), PAIRING_DIAL_SECONDS, std::move(clock));
}

// Local refusals come first, then the handshake, the SPAKE2 exchange, the two proofs and the
// operator's answer. The store is joined only at the very end, so a throw at any earlier step
// leaves no membership behind.
base::Uuid request_pairing_code(store::Store& store, std::unique_ptr<PeerStream> stream,
                                const std::optional<std::string>& own_address, std::string_view code,
                                const std::function<void()>& waiting) {
    bool joined = false;
    try {
        (void)store::get_meta<model::Context>(store.connection(), store::CONTEXT_KEY);
        joined = true;
    } catch (const Error&) {
        // No context, or one that does not read: this device may pair.
    }
    if (joined) throw Error(i18n::text("urządzenie już należy do dziennika", "the device already belongs to the log"));
    if (!is_code(code)) throw Error(i18n::text("kod musi mieć 8 cyfr", "the code must have 8 digits"));
    // Held on the heap so that reset() can drop the identity, with its transport secret, right
    // after the handshake instead of keeping it through the long wait for the operator.
    auto identity = std::make_unique<store::Identity>(store.identity());

    // Fetched before the stream is moved into the channel, because the pointer is null afterwards.
    std::shared_ptr<base::Clock> clock = stream->deadline()->clock();
    Channel channel =
        Channel::handshake_with(std::move(stream), identity->transport_secret.view(), std::nullopt, {}, clock);
    // Copied out before the reset; this record is sent to the host and later compared with the
    // grants.
    const model::Device own = identity->device;
    identity.reset();

    const base::SecretBuffer password(code);
    crypto::Spake2 spake(crypto::Spake2::Side::a, password.bytes(), SPAKE2_JOINER, SPAKE2_HOST);
    // start() supplies this side's SPAKE2 message and must precede finish(), which needs the
    // host's message from the reply.
    channel.send(message::PairCodeRequest{own, spake.start(), own_address});

    Message answer = channel.recv();
    auto* exchange = std::get_if<message::PairCodeExchange>(&answer);
    if (!exchange)
        throw Error(i18n::text("parowanie niedostępne; otwórz je ponownie na drugim urządzeniu",
                               "pairing unavailable; open it again on the other device"));
    base::SecretBuffer key;
    try {
        key = spake.finish(exchange->exchange);
    } catch (const Error&) {
        throw Error(i18n::text("nieprawidłowa wymiana kodu", "invalid code exchange"));
    }
    // The host proves itself first. A wrong code gives a different key, and a relay running two
    // separate handshakes gives two different hashes; either way the proof fails here, before this
    // device sends its own.
    if (!code_mac(key.bytes(), channel.handshake_hash(), "host").verify(exchange->proof))
        throw Error(i18n::text("nieprawidłowy kod lub inne urządzenie; sprawdź kod i spróbuj ponownie",
                               "wrong code or a different device; check the code and try again"));
    const std::array<std::uint8_t, 32> proof = code_mac(key.bytes(), channel.handshake_hash(), "joiner").finish();
    channel.send(message::PairCodeProof{std::vector<std::uint8_t>(proof.begin(), proof.end())});

    // The host's operator has up to 90 s: the channel, and the stream under it
    // (a relayed stream would otherwise end 30 s after it was built), wait 120 s.
    channel.wait_for_operator();
    const std::shared_ptr<SessionDeadline> cell = channel.stream().deadline();
    // The new deadline is a point in time, counted from now rather than from when the stream was
    // built.
    cell->extend(cell->now() + Channel::OPERATOR_WAIT_MILLIS);
    // The callback is optional, and calling an empty std::function would throw.
    if (waiting) waiting();

    Message last = channel.recv();
    auto* paired = std::get_if<message::Paired>(&last);
    if (!paired)
        throw Error(i18n::text("drugie urządzenie odrzuciło parowanie lub upłynął czas",
                               "the other device rejected pairing or the time ran out"));
    // The device record is compared, not just its id, so a grant that reuses this id with other
    // keys doesn't count.
    bool granted = false;
    for (const auto& grant : paired->grants) granted |= grant.body.device == own;
    if (!granted) throw Error(i18n::text("brak uprawnień dla tego urządzenia", "no permission for this device"));
    // The host is recognized by the key that authenticated the channel, not by an id it claims.
    // The pointer refers into the received message, which stays alive until the function returns.
    const crypto::Signed<model::Grant>* host = nullptr;
    for (const auto& grant : paired->grants)
        if (grant.body.device.transport_key == channel.remote()) {
            host = &grant;
            break;
        }
    if (!host) throw Error(i18n::text("brak uprawnień gospodarza", "no host permission"));
    const base::Uuid host_id = host->body.device.id;
    store.join(paired->context, paired->grants);
    return host_id;
}

}  // namespace kelvorn::network
