#pragma once
// The host's answers to the three pairing requests, called by the session
// server once the first message has said which. Each ends with a grant issued
// for the joiner and "paired" sent, or throws; the server then sends the fixed
// refusal. Every request is bound to the Noise session: the device record to
// be granted must carry the very key that authenticated the channel.
#include "network/approve.hpp"
#include "network/channel.hpp"
#include "network/message.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

// An invitation ticket's token.
void serve_pair(store::Store& store, Channel& channel, const message::Pair& request);
// Operator approval by the six-digit pairing number of the session.
void serve_pair_request(store::Store& store, Channel& channel, Approve& approver,
                        const message::PairRequest& request);
// The open pairing window's code, by SPAKE2 and two proofs, then the operator.
void serve_pair_code_request(store::Store& store, Channel& channel, Approve& approver,
                             const message::PairCodeRequest& request);

}  // namespace kelvorn::network
