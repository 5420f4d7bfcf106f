// The host side of pairing. Texts are English only (they go to the host's own
// caller, never to the peer), except the closed window's pair, which the
// desktop shows its operator.
#include "network/pairing_host.hpp"

#include <variant>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "crypto/spake2.hpp"
#include "i18n/i18n.hpp"
#include "membership/membership.hpp"
#include "network/pairing.hpp"
#include "network/peers.hpp"
#include "store/store.hpp"

namespace kelvorn::network {

namespace {

void check_binding(const model::Device& device, const Channel& channel) {
    if (device.transport_key != channel.remote()) throw kelvorn::fault("pairing transport binding mismatch");
}

void check_device(const model::Device& device) {
    if (device.id.is_nil() || device.name.empty() || device.name.size() > membership::MAX_DEVICE_NAME)
        throw kelvorn::fault("invalid device");
    (void)crypto::public_key(device.signing_key);
    (void)crypto::public_key(device.transport_key);
}

// A bad address or a failed store costs the pairing nothing: it only goes
// without a remembered route.
void remember_address(store::Store& store, const model::Device& device, const std::optional<std::string>& address) {
    if (!address) return;
    try {
        validate_peer_address(*address);
        remember_peer(store, Peer{device.id, *address});
    } catch (const Error&) {
    }
}

void answer(store::Store& store, Channel& channel, std::vector<crypto::Signed<model::Grant>> grants) {
    const model::Context context = store.context();
    channel.send(message::Paired{context, std::move(grants)});
}

}  // namespace

void serve_pair(store::Store& store, Channel& channel, const message::Pair& request) {
    if (request.protocol != MESH_PROTOCOL || request.token.size() != 64) throw kelvorn::fault("invalid pairing request");
    check_binding(request.device, channel);
    auto grants = store.issue_grant(request.device, request.token);
    remember_address(store, request.device, request.address);
    answer(store, channel, std::move(grants));
}

void serve_pair_request(store::Store& store, Channel& channel, Approve& approver,
                        const message::PairRequest& request) {
    if (request.protocol != MESH_PROTOCOL) throw kelvorn::fault("invalid pairing request");
    check_binding(request.device, channel);
    check_device(request.device);
    const auto& hash = channel.handshake_hash();
    const std::string number =
        crypto::pairing_number(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
    if (!approver.approve(PairingRequest{number, request.device}))
        throw Error(i18n::text("parowanie odrzucono na drugim urządzeniu", "pairing refused on the other device"));
    auto grants = store.issue_grant(request.device, std::nullopt);
    remember_address(store, request.device, request.address);
    answer(store, channel, std::move(grants));
}

void serve_pair_code_request(store::Store& store, Channel& channel, Approve& approver,
                             const message::PairCodeRequest& request) {
    // Both checks come before the code is asked for, so a mismatch costs no attempt.
    check_binding(request.device, channel);
    check_device(request.device);
    std::optional<base::SecretBuffer> code = approver.pairing_code();
    if (!code)
        throw Error(i18n::text("parowanie zamknięte lub limit prób wyczerpany",
                               "pairing closed or attempt limit reached"));
    crypto::Spake2 spake(crypto::Spake2::Side::b, code->bytes(), SPAKE2_JOINER, SPAKE2_HOST);
    std::vector<std::uint8_t> outbound = spake.start();
    const base::SecretBuffer key = spake.finish(request.exchange);
    const std::array<std::uint8_t, 32> proof = code_mac(key.bytes(), channel.handshake_hash(), "host").finish();
    channel.send(message::PairCodeExchange{std::move(outbound), std::vector<std::uint8_t>(proof.begin(), proof.end())});

    Message reply = channel.recv();
    auto* joiner = std::get_if<message::PairCodeProof>(&reply);
    if (!joiner) throw kelvorn::fault("missing code proof");
    if (!code_mac(key.bytes(), channel.handshake_hash(), "joiner").verify(joiner->proof))
        throw Error(i18n::text("kod parowania się nie zgadza", "invalid code proof"));

    const PairingRequest asked{std::string(), request.device};
    // The channel waits for the operator; the stream's own deadline is moved by
    // the approver's wrapper (set on the local network, extended on a relay).
    channel.wait_for_operator();
    if (!approver.approve_code(asked, *code)) throw Error(i18n::text("parowanie odrzucone", "pairing refused"));
    auto grants = store.issue_grant(request.device, std::nullopt);
    remember_address(store, request.device, request.address);
    answer(store, channel, std::move(grants));
}

}  // namespace kelvorn::network
