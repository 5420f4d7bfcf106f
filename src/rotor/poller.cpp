/*
 * Keeps the shared rotator status current from a background thread. start checks the settings,
 * resets the status and launches run, which connects, asks for name and limits, and hands the
 * connection to follow for the repeated readings. A failure is stored through link and leads back
 * to a new connection after a pause, while a stop request ends both loops. The owner's callback is
 * called only when a failure or a reading changed something worth showing.
 */
#include "rotor/poller.hpp"

#include <cmath>
#include <exception>
#include <optional>

#include <fmt/core.h>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rotor {

namespace {

// Everything the thread needs, held by a shared pointer in its function, so it does not depend on
// the Poller object staying in place.
struct Polling {
    Preferences settings;
    base::Held<Status> status;
    Poller::Notify on_change;
    base::Timing timing;
    Timeouts timeouts;

    bool wait(std::stop_token stop, std::int64_t millis) {
        return base::wait_out(stop, *timing.clock, timing.wait, millis, POLL_SLICE_MS);
    }
    void signal() { base::signal_quietly(on_change); }
    // The link update: stores the connection state; true when it changed.
    bool link(std::optional<std::string> error, bool connected) {
        return status.update([&](Status& s) {
            const bool changed = s.connected != connected || s.error != error;
            s.connected = connected;
            s.error = std::move(error);
            // A lost connection also ends the turn in progress. The last azimuth and elevation
            // stay in the status.
            if (!connected) {
                s.target.reset();
                s.commanded_azimuth.reset();
            }
            return changed;
        });
    }
    // A retry failing with the same text changes nothing in link, so the owner is not notified
    // again on each attempt.
    void failed(const std::exception& e) {
        if (link(std::string(e.what()), false)) signal();
    }

    void run(std::stop_token stop);
    // Reads on one connection until it fails (false) or the poller is stopped.
    bool follow(std::stop_token stop, Link& connection);
};

bool Polling::follow(std::stop_token stop, Link& connection) {
    // Starts at the moment of connection, so a turn already under way gets the full 10 seconds
    // before it counts as stalled.
    std::int64_t last_activity = timing.clock->monotonic_millis();
    std::optional<double> remembered;  // the commanded azimuth at the last activity
    while (!stop.stop_requested()) {
        std::pair<double, double> reading;
        try {
            reading = read(connection);
        } catch (const std::exception& e) {
            failed(e);
            return false;
        }
        bool changed = link(std::nullopt, true);
        const std::int64_t now = timing.clock->monotonic_millis();
        status.update([&](Status& s) {
            const double azimuth = circular(reading.first);
            const std::optional<double> previous = s.azimuth;
            // Movement is measured between neighbouring readings: 0.5 degrees counts, 0.4 does
            // not. A changed command counts as activity too; otherwise a turn ordered after a long
            // idle spell would be ended as stalled at the next reading.
            const bool activity = !previous || circular_distance(*previous, azimuth) >= MOVEMENT_DEGREES ||
                                  s.commanded_azimuth != remembered;
            if (activity) {
                last_activity = now;
                remembered = s.commanded_azimuth;
            }
            // Small changes stay quiet: 41.6 to 42.3 shows 42 both times, while 42.4 to 42.6 goes
            // from 42 to 43 and notifies.
            if (!previous || whole_degree(*previous) != whole_degree(azimuth)) changed = true;
            s.azimuth = azimuth;
            s.elevation = reading.second;
            if (s.target) {
                // Arrival is judged on the azimuth as reported: an overlap
                // rotator commanded to 390 reads near 390, not near 30.
                const bool arrived =
                    s.commanded_azimuth && std::fabs(*s.commanded_azimuth - reading.first) <= ARRIVAL_DEGREES;
                // A command of 390 with a reading of 387.5 is 2.5 away and has arrived. A rotator
                // that stops short is given up once 10 seconds pass without activity.
                if (arrived || now - last_activity >= STALL_MS) {
                    s.target.reset();
                    s.commanded_azimuth.reset();
                    changed = true;
                }
            }
        });
        // Called after the update has returned, so the callback does not run inside it.
        if (changed) signal();
        if (!wait(stop, READING_MS)) return true;
    }
    return true;
}

void Polling::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::optional<Link> connection;
        try {
            connection.emplace(connect(settings.host, settings.port, timeouts));
        } catch (const std::exception& e) {
            failed(e);
            if (!wait(stop, RETRY_MS)) return;
            continue;
        }
        std::optional<Caps> identity;
        try {
            // caps opens a second connection for this while the first stays open for the readings.
            identity = caps(settings.host, settings.port, timeouts);
        } catch (const std::exception&) {
            // Without a name and limits the rotator is still followed.
        }
        status.update([&](Status& s) {
            if (identity) {
                s.model = identity->model;
                s.min_az = identity->limits ? std::optional(identity->limits->first) : std::nullopt;
                s.max_az = identity->limits ? std::optional(identity->limits->second) : std::nullopt;
            } else {
                // Clears what an earlier connection reported, so turn does not fit bearings into
                // limits that may no longer apply.
                s.model.reset();
                s.min_az.reset();
                s.max_az.reset();
            }
        });
        // True means a stop was requested, so the thread ends; false means the connection failed
        // and a new one follows after the pause.
        if (follow(stop, *connection)) return;
        if (!wait(stop, RETRY_MS)) return;
    }
}

}  // namespace

double whole_degree(double azimuth) noexcept { return std::round(azimuth); }

double circular_distance(double a, double b) noexcept {
    double d = std::fmod(a - b, 360.0);
    if (d < 0) d += 360.0;
    // For 350 and 10 the difference is 340, and the shorter way is 20.
    return std::min(d, 360.0 - d);
}

Poller Poller::start(const Preferences& settings, base::Held<Status> status, Notify on_change, base::Timing timing,
                     Timeouts timeouts) {
    const std::string host(unicode::trim(settings.host));
    if (host.empty() || settings.port == 0)
        throw Error(i18n::text("Podaj adres i port rotctld.", "Enter the rotctld address and port."));
    auto polling = std::make_shared<Polling>();
    polling->settings = settings;
    polling->status = status;
    polling->on_change = std::move(on_change);
    polling->timing = timing.filled();
    // Without a clock of its own, network timeouts follow the polling clock, so both advance
    // together.
    if (!timeouts.clock) timeouts.clock = polling->timing.clock;
    polling->timeouts = std::move(timeouts);
    Status fresh;
    fresh.polling = true;
    fresh.address = fmt::format("{}:{}", host, settings.port);
    // Set before the thread starts; done later, it could overwrite what the thread had already
    // stored.
    status.set(std::move(fresh));
    return Poller(base::StatusThread::start("kelvorn-rotor", status, [polling](std::stop_token stop) { polling->run(stop); }));
}

}  // namespace kelvorn::rotor
