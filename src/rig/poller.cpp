/*
 * Keeps the shared status and the stored operating context in step with the radio from a
 * background thread. start checks the settings, resets the status and hands a Polling to the
 * thread; run then connects, learns the radio's abilities and stays in follow until the link fails
 * or a stop is asked for. Each reading goes to the status first and, if it is new, through apply
 * into the store. Errors from the link and from the store are both shown in the status, but only a
 * link error leads to a new connection.
 */
#include "rig/poller.hpp"

#include <exception>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "operating/operating.hpp"
#include "rig/modes.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rig {

namespace {

// What one poller thread works with; shared with nothing but its handles.
struct Polling {
    // A copy taken at start, so later changes to the preferences need a new poller.
    Preferences settings;
    base::Held<Status> status;
    Poller::Notify notify;
    Poller::OpenStore open_store;
    base::Timing timing;

    bool wait(std::stop_token stop, std::int64_t millis) {
        return base::wait_out(stop, *timing.clock, timing.wait, millis, POLL_SLICE_MS);
    }
    void signal() { base::signal_quietly(notify); }
    // Stores the connection state; true when it changed.
    bool report(std::optional<std::string> error, bool connected) {
        return status.update([&](Status& s) {
            // Compared before the move below, which leaves `error` without its text.
            const bool changed = s.connected != connected || s.error != error;
            s.connected = connected;
            s.error = std::move(error);
            return changed;
        });
    }
    void failed(const std::exception& e) {
        // While the daemon stays away, each retry fails with the same text, so listeners are
        // signalled at the first failure only.
        if (report(std::string(e.what()), false)) signal();
    }

    void run(std::stop_token stop);
    // Reads on one link until it fails or the poller is stopped.
    void follow(std::stop_token stop, Link& link, const Abilities& abilities);
};

void Polling::follow(std::stop_token stop, Link& link, const Abilities& abilities) {
    const bool asks = abilities.any();
    // Starts at none for each connection, so the first reading after a reconnect is compared with
    // the store in full.
    std::optional<Reading> applied;  // the last reading written (or found stored)
    for (std::uint32_t counter = 0; !stop.stop_requested(); ++counter) {
        Reading reading;
        std::optional<SplitState> split;
        try {
            reading = read(link);
            // On the readings in between, `split` stays none and the status keeps the last known
            // split state.
            if (asks && counter % SPLIT_EVERY == 0) split = read_second(link, abilities, reading.frequency_hz);
        } catch (const std::exception& e) {
            failed(e);
            return;
        }
        bool changed = false;
        const std::int64_t now = timing.clock->now_unix_millis();
        // Frequency, mode and time are stored without setting `changed`, so a dial turned within
        // one second is not signalled from here.
        status.update([&](Status& s) {
            if (split) {
                changed = s.split != split->split || s.split_tx_hz != split->split_tx_hz;
                s.split = split->split;
                s.split_tx_hz = split->split_tx_hz;
            }
            s.frequency_hz = reading.frequency_hz;
            s.rig_mode = reading.mode;
            // Milliseconds cut to whole seconds: 1700000000999 becomes 1700000000.
            s.read_at = now / 1000;
        });
        // A reading replaces the last one only once it is in the store: a
        // failed write is tried again next time, and its error stays until
        // one succeeds.
        std::optional<std::string> error;
        if (!applied || *applied != reading) {
            try {
                store::Store store = open_store();
                // apply has to stand first: with the operands swapped, a changed split state would
                // skip the write.
                changed = apply(store, applied, reading) || changed;
                // Also set when apply found nothing to write, so the same reading does not open
                // the store again.
                applied = reading;
            } catch (const std::exception& e) {
                error = std::string(e.what());
            }
        }
        // A store error still reports the radio as connected. report stands first so that it runs
        // even when `changed` is already true.
        changed = report(std::move(error), true) || changed;
        if (changed) signal();
        if (!wait(stop, READING_MS)) return;
    }
}

void Polling::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            // Declared inside the try, so the socket is closed before the wait for the next
            // attempt.
            Link link = connect(settings, timing.clock);
            const Abilities found = abilities(link);
            // follow reports its own link failures and returns normally; the catch below serves
            // mainly connect and abilities.
            follow(stop, link, found);
        } catch (const std::exception& e) {
            failed(e);
        }
        if (stop.stop_requested()) break;
        (void)wait(stop, RETRY_MS);
    }
}

}  // namespace

Poller Poller::start(const Preferences& settings, base::Held<Status> status, Notify notify, OpenStore open_store,
                     base::Timing timing) {
    const std::string host(unicode::trim(settings.host));
    if (host.empty() || settings.port == 0)
        throw Error(i18n::text("Podaj adres i port rigctld.", "Enter the rigctld address and port."));
    // Shared ownership, because the thread's function goes on using it after start has returned.
    auto polling = std::make_shared<Polling>();
    polling->settings = settings;
    polling->status = status;
    polling->notify = std::move(notify);
    polling->open_store = std::move(open_store);
    polling->timing = timing.filled();
    Status fresh;
    fresh.polling = true;
    fresh.address = fmt::format("{}:{}", host, settings.port);
    // Must come before the thread starts, or this reset could wipe out the thread's first report.
    status.set(std::move(fresh));
    return Poller(base::StatusThread::start("kelvorn-rig", status, [polling](std::stop_token stop) { polling->run(stop); }));
}

// Compares with the previous reading as well as the store, so only what moved on the radio is
// written. If the user picks another mode in the log and then turns the dial, the frequency
// changes and the chosen mode stays.
bool apply(store::Store& store, const std::optional<Reading>& previous, const Reading& reading) {
    sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
    const operating::Operating stored = store.operating();
    operating::Operating next = stored;
    if (!previous || previous->frequency_hz != reading.frequency_hz) {
        next.frequency_hz = reading.frequency_hz;
        // Outside the known bands the stored band is kept.
        if (const auto band = bands::for_frequency(reading.frequency_hz)) next.band = std::string(*band);
    }
    if (!previous || previous->mode != reading.mode) {
        const auto mapped = adif_mode(reading.mode);
        // A radio in USB or LSB does not override a digital mode such as FT8.
        if (mapped && !(mapped->first == "SSB" && bands::slot_group(stored.mode) == "DATA")) {
            next.mode = mapped->first;
            next.submode = mapped->second;
        }
    }
    // Leaves without a commit, since nothing was written.
    if (next == stored) return false;
    store.set_operating(next);
    tx.commit();
    return true;
}

}  // namespace kelvorn::rig
