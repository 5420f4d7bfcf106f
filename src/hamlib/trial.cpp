/*
 * Tries a radio setup by running a temporary daemon and polling its status until a reading
 * succeeds, the daemon explains its failure, or time runs out. The daemon is stopped before the
 * result is returned or thrown.
 */
#include "base/error.hpp"
#include "hamlib/models.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"

namespace kelvorn::hamlib {

rig::Reading trial(const Launch& launch, const std::optional<std::string>& folder, TrialOptions options) {
    const std::uint16_t port = net::free_loopback_port();
    Spec spec;
    spec.launch = launch;
    spec.folder = folder;
    spec.port = port;
    spec.tool = Tool::rig;
    check(launch);

    const base::Timing timing = options.timing.filled();
    Options supervisor = std::move(options.supervisor);
    // A supervisor given either a clock or a wait of its own keeps its timing untouched.
    if (!supervisor.timing.clock && !supervisor.timing.wait) supervisor.timing = timing;
    base::Held<DaemonStatus> status = options.status;
    Daemon daemon = Daemon::start(spec, status, [] {}, std::move(supervisor));

    std::optional<rig::Reading> reading;
    std::optional<Error> failure;
    const std::int64_t started = timing.clock->monotonic_millis();
    for (;;) {
        const DaemonStatus now = status.copy();
        // A failed state without a message does not end the trial; polling goes on until the
        // limit.
        if ((now.state == State::missing || now.state == State::failed) && now.message) {
            failure = Error(*now.message);
            break;
        }
        if (now.state == State::running) {
            try {
                reading = rig::read_once("127.0.0.1", port, timing.clock);
                break;
            } catch (const Error& e) {
                // Kept but not final: the radio may answer on a later pass, and a newer error
                // replaces this one.
                failure = e;
            }
        }
        // Checked between attempts only, so a read under way is finished even when it passes the
        // limit.
        if (timing.clock->monotonic_millis() - started > TRIAL_LIMIT_MS) {
            if (!failure)
                failure = Error(i18n::text("Hamlib nie uruchomił się dla tego radia.",
                                           "Hamlib did not start for this radio."));
            break;
        }
        (void)base::wait_out({}, *timing.clock, timing.wait, TRIAL_WAIT_MS, SLICE_MS);
    }

    // Taken before stop(), so that stopping cannot change the explanation reported.
    const std::optional<std::string> message = status.copy().message;
    daemon.stop();
    if (reading) return *reading;
    // The daemon's own explanation says more than the client's failure.
    if (message) throw Error(*message);
    // Each way out of the loop without a reading has set `failure`.
    throw *failure;
}

}  // namespace kelvorn::hamlib
