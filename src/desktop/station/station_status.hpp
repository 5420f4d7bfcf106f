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
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::desktop {

// The WSJT-X listener writes its own status (wsjtx/wsjtx.hpp).
using WsjtxStatus = wsjtx::Status;

// The holders are shared with the workers that write them (base/held.hpp).
using base::Held;

}  // namespace kelvorn::desktop
