#pragma once
// The facade's pairing approver over the network state: it hands the open
// window's code to a joiner's session and asks the operator to accept the
// device that proved it.
#include <atomic>
#include <memory>
#include <optional>

#include "desktop/network/network_state.hpp"
#include "network/approve.hpp"

namespace kelvorn::desktop {

class PairingOperator final : public network::Approve {
public:
    // `ending`: the session thread's flag; once set the wait for the operator ends with a no.
    explicit PairingOperator(std::shared_ptr<const NetworkShared> net, const std::atomic<bool>* ending = nullptr)
        : net_(std::move(net)), ending_(ending) {}

    // Pairing by operator approval without a code is never accepted.
    bool approve(const network::PairingRequest&) override { return false; }
    // The code while the window is offered, counting one attempt; none otherwise.
    std::optional<base::SecretBuffer> pairing_code() override;
    // Waits up to 90 s for the operator's answer; true only for a yes while
    // the code still matches. The window ends closed whatever the result.
    bool approve_code(const network::PairingRequest& request, const base::SecretBuffer& code) override;

private:
    std::shared_ptr<const NetworkShared> net_;
    const std::atomic<bool>* ending_;
};

// The snapshot's "pairing" view, from a copy taken under the state lock.
struct PairingView {
    std::optional<std::string> code;  // while the window is open
    std::vector<std::string> addresses;
    std::uint8_t attempts = 0;
    std::optional<std::int64_t> open_seconds;
    std::optional<network::PairingRequest> pending;
    std::optional<Asking> asking;
    std::optional<std::string> failed;

    // {"code","addresses","attempts_remaining","open_seconds","pending","asking","failed"}.
    void write(json::Writer& w) const;
};

}  // namespace kelvorn::desktop
