#pragma once
// The pairing datagrams on the discovery port, one compact JSON object each:
// a joiner's probe {"kelvorn_pairing": id} and a host's offer in answer. The
// readers are strict: one object with exactly the expected keys, each once,
// and only white space after it. Anything else reads as none.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"

namespace kelvorn::desktop {

struct PairingProbe {
    std::string id;

    static std::optional<PairingProbe> parse(std::string_view datagram);
    // Whether the id is a UUID; a probe with another id gets no answer.
    bool valid_id() const noexcept;
    std::string text() const;
};

struct PairingOffer {
    std::string probe;  // "kelvorn_pairing": the probe's id, echoed exactly
    base::Uuid device;
    std::string name;
    std::uint16_t port = 0;

    static std::optional<PairingOffer> parse(std::string_view datagram);
    // Keys in the order "kelvorn_pairing", "device", "name", "port".
    std::string text() const;
    friend bool operator==(const PairingOffer&, const PairingOffer&) = default;
};

// The announce period clamped to 250 ms .. 30 s, and the announcements'
// lifetime for it: three periods in whole seconds, within 5..60 s.
std::chrono::nanoseconds discovery_period(std::chrono::nanoseconds period);
std::uint32_t announcement_lifetime(std::chrono::nanoseconds clamped);

}  // namespace kelvorn::desktop
