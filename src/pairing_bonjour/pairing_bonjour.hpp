#pragma once
// The DNS-SD advertisement of an open pairing window: while it exists, the
// service "<device uuid>._kelvorn-pair._tcp.local." points at the host
// "kelvorn-<device uuid>.local." and the pairing port, with the TXT entries
// "v=1" and "name=<display name>" in that order.
//
// Each advertisement runs its own mDNS responder (avahi-core, embedded, on a
// thread of its own; no avahi daemon or D-Bus is involved). The responder
// publishes the host's addresses as the interfaces have them and follows
// their changes. The owner starts one, polls `failed` on each turn of its
// loop and drops it when the window closes or a failure is seen; dropping
// withdraws the service at once and stops the responder.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"

namespace kelvorn::pairing_bonjour {

inline constexpr std::string_view SERVICE_TYPE = "_kelvorn-pair._tcp.local.";
inline constexpr std::size_t MAX_NAME = 240;

// The display name cut to at most 240 bytes at a character boundary.
std::string cut_name(std::string_view name);

// What is published, worked out before any responder exists.
struct Description {
    std::string instance;   // the device UUID text
    std::string host_name;  // "kelvorn-<uuid>.local."
    std::string full_name;  // "<uuid>._kelvorn-pair._tcp.local."
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // "v=1", then "name=<cut name>"
};
Description describe(const base::Uuid& device, std::string_view name, std::uint16_t port);

// What the responder reports. Collisions and failures, of the host name or
// of the service, are errors; the other kinds only say how far it got.
enum class Event { registering, running, established, error };

// The responder's reports, filled on its thread, read by the owner's.
class Events {
public:
    void push(Event e);
    // Takes the reports up to and including the first error: true when there
    // was one. Later reports stay for the next call.
    bool take_error();

private:
    std::mutex mutex_;
    std::deque<Event> queue_;
};

class Advertisement {
public:
    // Starts a responder and registers the service; the responder's error
    // (avahi's own text) when it cannot, and then nothing is left running.
    static Advertisement start(const base::Uuid& device, std::string_view name, std::uint16_t port);

    Advertisement(Advertisement&&) noexcept;
    Advertisement& operator=(Advertisement&&) noexcept;
    // Withdraws the service and stops the responder; never fails.
    ~Advertisement();

    // Whether the responder reported an error since the last call. Never waits.
    bool failed();

    const std::string& full_name() const noexcept;

    struct State;
    // `start` with another service type: a test's way to make registration fail.
    static Advertisement start_as(std::string_view service_type, const base::Uuid& device, std::string_view name,
                                  std::uint16_t port);

private:
    explicit Advertisement(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kelvorn::pairing_bonjour
