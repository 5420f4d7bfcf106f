#pragma once
// How a host decides a pairing: it never does so itself but asks an approver
// for the open window's code and for the operator's answer. Approvers are
// called from session threads and must be safe to call from any thread.
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "json/writer.hpp"
#include "model/collection.hpp"
#include "network/deadline.hpp"

namespace kelvorn::network {

// What the operator is asked about.
struct PairingRequest {
    // The session's six-digit pairing number in operator approval; empty in
    // pairing by code.
    std::string number;
    model::Device device;  // the joining device as it presented itself

    // {"number","device"}, for the pairing status of the front end.
    void write(json::Writer& w) const;
    PairingRequest clone() const { return *this; }
    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

class Approve {
public:
    virtual ~Approve() = default;
    // Operator approval of a "pair_request".
    virtual bool approve(const PairingRequest& request) = 0;
    // The open window's code, or none when pairing by code is not possible now.
    virtual std::optional<base::SecretBuffer> pairing_code() { return std::nullopt; }
    // The final approval of a pairing by code, once both proofs have checked.
    virtual bool approve_code(const PairingRequest& request, const base::SecretBuffer& code) {
        (void)request;
        (void)code;
        return false;
    }
};

// Refuses everything: sessions routed to a logbook other than the one whose
// window is open.
class RefuseAll final : public Approve {
public:
    bool approve(const PairingRequest&) override { return false; }
};

// The approver of a local-network session: before the operator is asked for
// a code pairing, the TCP session's deadline is set to now + 120 s (set, not
// extended: a later deadline moves earlier), so the session lives while the
// operator decides and no longer.
class TimedApproval final : public Approve {
public:
    static constexpr std::int64_t OPERATOR_WAIT_MILLIS = 120'000;

    TimedApproval(std::shared_ptr<Approve> approver, std::shared_ptr<SessionDeadline> deadline)
        : approver_(std::move(approver)), deadline_(std::move(deadline)) {}

    bool approve(const PairingRequest& request) override { return approver_->approve(request); }
    std::optional<base::SecretBuffer> pairing_code() override { return approver_->pairing_code(); }
    bool approve_code(const PairingRequest& request, const base::SecretBuffer& code) override;

private:
    std::shared_ptr<Approve> approver_;
    std::shared_ptr<SessionDeadline> deadline_;
};

}  // namespace kelvorn::network
