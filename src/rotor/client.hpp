#pragma once
// The client of the Hamlib rotator daemon `rotctld`: one TCP connection with
// its line protocol, every step bounded (2 s to connect, for each write and
// for each reply; tests shorten them). Failures are kelvorn::Error with user
// texts in the language of the moment.
//
// Requests sent: "p" (position), "P <az> <el>" (turn, one decimal place, no
// locale), "S" (stop), "+\dump_caps" (name) and "+\dump_state" (limits).
//
// caps, turn, stop and park open a connection of their own and close it before
// returning, so they run beside the poller's. turn and stop touch the shared
// status only for a moment, never across I/O.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/held.hpp"
#include "base/time.hpp"
#include "hamlib_io/hamlib_io.hpp"
#include "rotor/rotor.hpp"
#include "rotor/status.hpp"

namespace kelvorn::rotor {

// How long a connection attempt, a write and a reply may take, and on which
// clock (the system's when none).
struct Timeouts {
    std::int64_t timeout_ms = hamlib_io::TIMEOUT_MS;
    std::shared_ptr<base::Clock> clock;
};

// What `+\dump_caps` and `+\dump_state` say: the maker and model, and the
// azimuth limits when both came and the maximum is above the minimum.
struct Caps {
    std::string model;
    std::optional<std::pair<double, double>> limits;
    friend bool operator==(const Caps&, const Caps&) = default;
};

// An open connection; dropping it closes the socket.
struct Link {
    hamlib_io::Replies replies;
};

// Connects to the trimmed host and port (the first address it resolves to).
Link connect(std::string_view host, std::uint16_t port, const Timeouts& timeouts = {});
// One trimmed reply line under the "RPRT" convention.
std::string line(hamlib_io::Replies& replies);
// The data lines of an extended reply (up to its "RPRT " line), at most 1999.
std::vector<std::string> query(Link& link, std::string_view command);
// Azimuth and elevation as the daemon reports them.
std::pair<double, double> read(Link& link);
Caps caps(std::string_view host, std::uint16_t port, const Timeouts& timeouts = {});
// The same asked on an open connection.
Caps caps(Link& link);

// Turns toward `bearing`, fitted into the limits the status reports.
void turn(const Preferences& settings, base::Held<Status> status, double bearing, const Timeouts& timeouts = {});
void stop(const Preferences& settings, base::Held<Status> status, const Timeouts& timeouts = {});
// Validates the settings, then turns to the parking azimuth.
void park(const Preferences& settings, base::Held<Status> status, const Timeouts& timeouts = {});

// ---- the pure rules ---------------------------------------------------------------

// A decimal number, whole text, locale-free; a leading "+" is accepted; none
// for anything else or a value that is not finite.
std::optional<double> number(std::string_view text) noexcept;
// A bearing in [0, 360] stays; any other becomes its remainder by 360 in [0, 360).
double reduced(double bearing) noexcept;
// The remainder by 360 in [0, 360), 360 itself giving 0.
double circular(double degrees) noexcept;
// The first of g, g - 360, g + 360 within [lo, hi], bounds included.
std::optional<double> fitted(double g, double lo, double hi) noexcept;
// "P -90.0 0.0\n".
std::string turn_command(double azimuth, double elevation);

}  // namespace kelvorn::rotor
