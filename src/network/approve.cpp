#include "network/approve.hpp"

namespace kelvorn::network {

void PairingRequest::write(json::Writer& w) const {
    w.begin_object();
    w.member("number", number);
    w.key("device");
    device.write(w);
    w.end_object();
}

bool TimedApproval::approve_code(const PairingRequest& request, const base::SecretBuffer& code) {
    // The cell's lock is held for the store alone, never while the operator decides.
    deadline_->set(deadline_->now() + OPERATOR_WAIT_MILLIS);
    return approver_->approve_code(request, code);
}

}  // namespace kelvorn::network
