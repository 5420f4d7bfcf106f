// The server side of a peer session: this device's own membership, the
// responder handshake, the dispatch on the first message, and the sync request.

#include <optional>
#include <variant>

#include "base/error.hpp"
#include "network/delta.hpp"
#include "network/discovery.hpp"
#include "network/inventory.hpp"
#include "network/message.hpp"
#include "network/pairing_host.hpp"
#include "network/session.hpp"
#include "projection/buckets.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::network {

namespace {

// The approver of a stream that is not a TCP session: a code pairing first
// extends the stream's own deadline to now + 120 s, so that the session lives
// while the operator decides.
class ExtendedApproval final : public Approve {
public:
    ExtendedApproval(Approve& inner, std::shared_ptr<SessionDeadline> deadline)
        : inner_(inner), deadline_(std::move(deadline)) {}

    bool approve(const PairingRequest& request) override { return inner_.approve(request); }
    std::optional<base::SecretBuffer> pairing_code() override { return inner_.pairing_code(); }
    bool approve_code(const PairingRequest& request, const base::SecretBuffer& code) override {
        deadline_->extend(deadline_->now() + TimedApproval::OPERATOR_WAIT_MILLIS);
        return inner_.approve_code(request, code);
    }

private:
    Approve& inner_;
    std::shared_ptr<SessionDeadline> deadline_;
};

// A device that is no member, or a revoked one, serves nobody.
void check_own_membership(store::Store& store) {
    const crypto::Signed<model::Grant> own = store.grant();
    store.authorize(own, own.body.device.transport_key);
}

// The responder handshake with this device's transport secret; the identity
// and its secrets are dropped before the caller dispatches.
// The handshake within HANDSHAKE_MILLIS; the stream's deadline is `until`
// (its own when none) once it is done.
Channel respond(store::Store& store, std::unique_ptr<PeerStream> stream, const Authenticated& authenticated,
                std::optional<std::int64_t> until = std::nullopt) {
    const std::shared_ptr<SessionDeadline> deadline = stream->deadline();
    const std::int64_t after = until.value_or(deadline->at());
    deadline->set(std::min(deadline->at(), deadline->now() + HANDSHAKE_MILLIS));
    std::shared_ptr<base::Clock> clock = deadline->clock();
    auto identity = std::make_unique<store::Identity>(store.identity());
    Channel channel = Channel::respond(std::move(stream), identity->transport_secret.view(), std::move(clock));
    identity.reset();
    deadline->set(after);
    if (authenticated) authenticated(channel.remote());
    return channel;
}

// The real error goes to the caller; the peer learns only of the refusal.
void dispatch(store::Store& store, Channel& channel, Approve& approver) {
    base::Clock& clock = *channel.stream().deadline()->clock();
    try {
        handle(store, channel, approver, clock);
    } catch (...) {
        try {
            channel.send(message::Error{std::string(REQUEST_REJECTED)});
        } catch (...) {
            // The peer may be gone or the deadline past: the session's own error counts.
        }
        throw;
    }
}

void serve_sync(store::Store& store, Channel& channel, message::Sync request, base::Clock& clock) {
    if (request.protocol != MESH_PROTOCOL) throw kelvorn::fault("unsupported protocol");
    Inventory::validate(request.inventory);
    const model::Context context = store.context();
    const crypto::Signed<model::Grant>& grant = request.grant;
    store::check_grant(grant, context);
    if (grant.body.device.transport_key != channel.remote())
        throw kelvorn::fault("transport key does not match device grant");
    const base::Uuid client = grant.body.device.id;
    if (auto revocation = store::get_json<crypto::Signed<model::Revocation>>(
            store.connection(), store::Table::revocations, client.to_string())) {
        channel.send(message::Revoked{std::move(*revocation)});
        return;
    }
    store.authorize(grant, channel.remote());
    store.merge(store::Bundle{.grants = {grant}});

    message::Inventory answer;
    answer.inventory = Inventory::of(store);
    answer.metadata.grants = store::all_json<crypto::Signed<model::Grant>>(store.connection(), store::Table::grants);
    answer.metadata.revocations =
        store::all_json<crypto::Signed<model::Revocation>>(store.connection(), store::Table::revocations);
    channel.send(answer);
    channel.progress();

    receive_delta(channel, store);
    // A revocation of the client that came in its own pages ends the session
    // before anything is sent to it.
    store.authorize(grant, channel.remote());
    send_delta(channel, store, request.inventory);
    // The digest's commits copy no log back before the answer goes out; the
    // one that keeps the agreement does, once the peer has its answer.
    SessionSettings settings(store);
    // Nothing more of this session enters the digest here: the buckets are
    // hashed while the client merges these pages and hashes its own, so that
    // the digest after its answer is left with little to do.
    projection::refresh_stale(store.connection());

    Message last = channel.recv();
    auto* ack = std::get_if<message::Ack>(&last);
    if (!ack) throw kelvorn::fault("expected receiver acknowledgement");
    const std::string local = store.state_hash();
    // The answer goes out before the agreement is kept: a session that fails
    // in that last send leaves this side's record as it was.
    channel.send(message::Ack{local});
    settings.end();
    if (ack->state_hash == local) record_sync(store, client, local, clock);
}

}  // namespace

void handle(store::Store& store, Channel& channel, Approve& approver, base::Clock& clock) {
    // A first message of another type is refused before its body is read:
    // a peer that has only passed the handshake cannot make this side hold
    // a parsed copy of what it may not send now.
    Message first = channel.recv(variants<message::Sync, message::PairCodeRequest, message::Pair, message::PairRequest>,
                                 "unexpected initial request");
    if (auto* sync = std::get_if<message::Sync>(&first)) return serve_sync(store, channel, std::move(*sync), clock);
    if (auto* code = std::get_if<message::PairCodeRequest>(&first))
        return serve_pair_code_request(store, channel, approver, *code);
    if (auto* pair = std::get_if<message::Pair>(&first)) return serve_pair(store, channel, *pair);
    if (auto* request = std::get_if<message::PairRequest>(&first))
        return serve_pair_request(store, channel, approver, *request);
    throw kelvorn::fault("unexpected initial request");
}

void serve_incoming(store::Store& store, Incoming incoming, Approve& approver, const Authenticated& authenticated) {
    check_own_membership(store);
    Channel channel = respond(store, std::move(incoming.stream), authenticated,
                              incoming.session_until ? std::optional(incoming.session_until) : std::nullopt);
    // The wrapper shares the approver without owning it.
    TimedApproval timed(std::shared_ptr<Approve>(std::shared_ptr<Approve>(), &approver), incoming.deadline);
    dispatch(store, channel, timed);
}

void serve_connection_approved(store::Store& store, std::unique_ptr<PeerStream> stream, Approve& approver,
                               const Authenticated& authenticated) {
    check_own_membership(store);
    std::shared_ptr<SessionDeadline> deadline = stream->deadline();
    Channel channel = respond(store, std::move(stream), authenticated);
    ExtendedApproval extended(approver, std::move(deadline));
    dispatch(store, channel, extended);
}

}  // namespace kelvorn::network
