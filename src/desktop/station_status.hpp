#pragma once
// The facade's holders of the station's live state: the WSJT-X listener, the
// radio, the rotator and the two Hamlib daemons. Each sits behind its own lock,
// held only to copy, replace or update the value, never two at once; the
// workers writing them hold handles, never the facade. Until the station
// workers run they hold the idle values, which is what the views then show.
#include <cstdint>
#include <optional>
#include <string>

#include "base/held.hpp"
#include "hamlib/daemon_status.hpp"
#include "json/writer.hpp"
#include "rig/status.hpp"
#include "rotor/status.hpp"

namespace kelvorn::desktop {

// The WSJT-X listener's state: every key written each time, absent values as null.
struct WsjtxStatus {
    bool listening = false;
    std::optional<std::string> client;
    std::optional<std::string> version;
    std::optional<std::int64_t> heard_at;
    std::uint32_t logged = 0;
    std::uint32_t duplicates = 0;
    std::optional<std::string> last;
    std::optional<std::string> error;

    void write(json::Writer& w) const {
        auto text = [&](std::string_view key, const std::optional<std::string>& v) {
            w.key(key);
            v ? w.string(*v) : w.null();
        };
        w.begin_object();
        w.key("listening");
        w.boolean(listening);
        text("client", client);
        text("version", version);
        w.key("heard_at");
        heard_at ? w.i64(*heard_at) : w.null();
        w.key("logged");
        w.u64(logged);
        w.key("duplicates");
        w.u64(duplicates);
        text("last", last);
        text("error", error);
        w.end_object();
    }

    friend bool operator==(const WsjtxStatus&, const WsjtxStatus&) = default;
};

// The holders are shared with the workers that write them (base/held.hpp).
using base::Held;

}  // namespace kelvorn::desktop
