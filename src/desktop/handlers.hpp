#pragma once
// The handler slots of the commands, and how a module fills them.
//
// Every command of the table (commands.cpp) has one slot here, by its index. A
// slot left empty answers the command with
//     Error("not built yet: <capability> (command `<name>`)", NOT_BUILT_MARKER)
// so a command whose subsystem is missing is never answered with a made-up value.
//
// Filling slots. Each family of commands owns one fill function, declared below
// and defined in that family's own file of src/desktop (src/desktop/slots_<family>.cpp
// holds it until the family is built):
//
//     void fill_log_view(Handlers& h) {
//         h.set("rows", [](Desktop& d, Request& r) -> json::Value {
//             store::Store s = d.open();
//             std::shared_ptr<const LogCache> log = d.log(s);
//             ...
//             return answer;
//         });
//         h.set_snapshot(...);   // only the Entry family builds the snapshot view
//     }
//
// The snapshot command has no slot of its own: it answers with the snapshot
// view, which `set_snapshot` fills (the Entry family builds it). The other 56
// commands whose answer is the snapshot run their slot first, then the view.
//
// `built_handlers()` (handlers.cpp) calls every fill function once per process;
// a new family adds its declaration here and its call there. `Handlers::set`
// refuses a name that is not a command, so a typo fails at start-up (and in the
// suite, which builds the table).
//
// What a handler does and may rely on:
//   - It runs on a worker thread, several at a time for one facade; it holds no
//     facade lock and opens its own store with `Desktop::open` when it needs one
//     (the store is a local, dropped when it returns).
//   - It reads its fields from the request (request.hpp) and may move them out.
//   - A command whose answer is the snapshot returns anything (json::Value()):
//     the frame drops it and builds the snapshot after the handler returned.
//   - It reports failures by throwing kelvorn::Error; any other exception is
//     answered as an internal error. The change signal, the rejection record of
//     log_entry and the mobile refusal are the frame's, never the handler's.
#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "desktop/request.hpp"
#include "json/value.hpp"

namespace kelvorn::store {
class Store;
}
namespace kelvorn::rig {
struct Preferences;
}
namespace kelvorn::rotor {
struct Preferences;
}

namespace kelvorn::desktop {

class Desktop;

using Handler = std::function<json::Value(Desktop&, Request&)>;
// Builds the snapshot view as JSON on a connection of its own.
using SnapshotBuilder = std::function<json::Value(Desktop&)>;
// The sync preferences' "enabled", read from an open store; none when they are
// not stored (which counts as enabled).
using SyncEnabled = std::function<std::optional<bool>(store::Store&)>;
// Work a later subsystem does at a fixed point of the facade's life.
using Hook = std::function<void(Desktop&)>;

struct Handlers {
    std::array<Handler, COMMAND_COUNT> commands{};
    SnapshotBuilder snapshot;
    // Read after set_sync_preferences and sync on the mobile entry.
    SyncEnabled sync_enabled;
    // Parks the rotator at shut-down while its poller still runs; may throw.
    Hook park_rotor;
    // Adopts pending QRZ receipts when a store of a joined logbook opens; may throw.
    std::function<void(store::Store&)> adopt_qrz_receipts;
    // Closes the pairing window, wipes the code and refuses a waiting request.
    Hook close_pairing;
    // Makes sure the relayed listener runs, before a background sync run of a
    // logbook whose preferences use the Internet route; may throw (dropped).
    Hook ensure_relayed;
    // Whether a pairing request is being answered now (its asking stage is set);
    // an erase waits for its outcome. None: no pairing runs.
    std::function<bool(Desktop&)> pairing_asking;
    // Restart radio polling on these settings, with the command's store open.
    std::function<void(Desktop&, store::Store&, const rig::Preferences&)> rig_poll;
    // Restart rotator polling on these settings; no store is open any more.
    std::function<void(Desktop&, const rotor::Preferences&)> rotor_poll;
    // Radio polling follows the radio the stored operating context names.
    std::function<void(Desktop&, store::Store&)> follow_rig;

    // Fills the slot of the named command; throws for a name that is none.
    void set(std::string_view command, Handler handler);
    void set_snapshot(SnapshotBuilder builder) { snapshot = std::move(builder); }
    const Handler& of(std::size_t index) const { return commands[index]; }
};

// The fill functions of the command families (see above).
void fill_recovery(Handlers& h);
void fill_log_view(Handlers& h);
void fill_entry(Handlers& h);
void fill_backups(Handlers& h);
void fill_update(Handlers& h);
void fill_page(Handlers& h);
void fill_claims(Handlers& h);
void fill_station(Handlers& h);
void fill_network(Handlers& h);
void fill_programs(Handlers& h);
void fill_files(Handlers& h);
void fill_export(Handlers& h);
void fill_lookup(Handlers& h);
void fill_directories(Handlers& h);
void fill_marks(Handlers& h);
void fill_notes(Handlers& h);
void fill_qsl_files(Handlers& h);
void fill_qrz(Handlers& h);
// The QRZ comparison, its import and trash, and the services' stored reports.
void fill_qrz_comparison(Handlers& h);
void fill_eqsl(Handlers& h);
void fill_lotw(Handlers& h);

// Every slot the program has built, filled once per process.
std::shared_ptr<const Handlers> built_handlers();

}  // namespace kelvorn::desktop
